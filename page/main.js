// The oxlet page's entry: finds the elements, makes the sections (the
// account, the Tunnels tab, the Files tab, the tabs and the window height),
// hands each the calls it needs from the others, and starts. Variable text
// reaches the document only through textContent, value and attributes.

import { accountSection } from "./account.js";
import { pageElements } from "./dom.js";
import { fileSection } from "./files.js";
import { heightLoop } from "./height-loop.js";
import { serviceApi } from "./service-api.js";
import { outcome, shellCalls } from "./shell.js";
import { tabSwitch } from "./tabs.js";
import { tunnelSection } from "./tunnels.js";

const SERVER_DOMAIN = "oxlet.dev";

const DASHBOARD_URL = `https://my.${SERVER_DOMAIN}`;

const { call, openExternal, subscribe } = shellCalls(window.oxletShell);
const apiPost = serviceApi({
  send: (url, init) => fetch(url, init),
  origin: window.location.origin,
});

const el = pageElements();
const height = heightLoop({ el, call, activeTab: () => tabs.activeTab() });
const { resizeToContent } = height;
const tabs = tabSwitch({ el, resizeToContent });
const session = () => account.session();
const tunnels = tunnelSection({ el, call, resizeToContent, session });
const files = fileSection({
  el,
  call,
  resizeToContent,
  session,
  runningSubdomains: tunnels.runningSubdomains,
  refreshTunnelChoices: tunnels.refreshChoices,
});
const account = accountSection({
  el,
  call,
  apiPost,
  openExternal,
  resizeToContent,
  selectTab: tabs.selectTab,
  tunnels,
  files,
  domain: SERVER_DOMAIN,
  dashboardUrl: DASHBOARD_URL,
});

// ---------------------------------------------------------------------------
// Start-up

function loadBuildStamp() {
  import("./build-info.js").then(
    ({ BUILD }) => {
      if (!BUILD || !BUILD.commit) return;
      const stamp = document.createElement("span");
      stamp.className = "build-stamp";
      stamp.textContent = `сборка ${BUILD.commit} · ${BUILD.builtAt}`;
      el.bottomLinks.append(stamp);
    },
    () => {},
  );
}

async function restoreSession() {
  const [failed, saved] = await outcome(call("load_authtoken"));
  if (failed !== null) {
    // An unreadable stored file is left for the user to sign in over.
    console.error("load_authtoken failed", failed);
    resizeToContent();
    return;
  }
  if (saved === null || saved === undefined) {
    resizeToContent();
    return;
  }
  await account.restore(saved.authtoken);
}

function wire() {
  el.tabTunnels.addEventListener("click", () => tabs.selectTab("tunnels"));
  el.tabFiles.addEventListener("click", () => tabs.selectTab("files"));

  el.authForm.addEventListener("submit", account.onAuthSubmit);
  el.verifyResendBtn.addEventListener("click", account.onResend);
  el.forgotPasswordBtn.addEventListener("click", account.onForgotPassword);
  el.logoutBtn.addEventListener("click", account.signOut);

  // Enter in a lone field would submit these forms and reload the page.
  el.tunnelForm.addEventListener("submit", (event) => event.preventDefault());
  el.shareForm.addEventListener("submit", (event) => event.preventDefault());

  el.addRowBtn.addEventListener("click", () => tunnels.addRow());
  el.refreshSubdomainsBtn.addEventListener("click", account.refreshSubdomains);
  el.tunnelRows.addEventListener("click", (event) => {
    const link = event.target.closest(".row-link");
    if (!link) return;
    event.preventDefault();
    openExternal(link.getAttribute("href"));
  });

  el.sharePickFiles.addEventListener("click", () => files.pickAndShare("pick_shared_files"));
  el.sharePickFolder.addEventListener("click", () => files.pickAndShare("pick_shared_folder"));
  el.shareBrowse.addEventListener("change", files.onBrowseSwitch);
  el.shareBrowseCopy.addEventListener("click", files.copyBrowseLink);

  el.dashboardLink.setAttribute("href", DASHBOARD_URL);
  el.dashboardLink.addEventListener("click", (event) => {
    event.preventDefault();
    openExternal(DASHBOARD_URL);
  });

  window.addEventListener("resize", height.followWindowResize);
  window.addEventListener("focus", files.refreshShareCounters);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) files.refreshShareCounters();
  });

  return Promise.all([
    subscribe("frpc-log", tunnels.onFrpcLog),
    subscribe("frpc-exit", tunnels.onFrpcExit),
    subscribe("share-status", files.onShareStatus),
    subscribe("drag-enter", () => {
      if (tabs.activeTab() === "files") el.shareDrop.classList.add("active");
    }),
    subscribe("drag-leave", () => el.shareDrop.classList.remove("active")),
    subscribe("drag-drop", ({ payload }) => {
      el.shareDrop.classList.remove("active");
      // A drop over the Tunnels tab never publishes anything.
      if (tabs.activeTab() !== "files" || session() === null) return;
      files.shareDropped(payload);
    }),
  ]);
}

const subscribed = wire();
loadBuildStamp();
account.focusSignIn();
// Last: the handlers are in place before a restored session can use them.
subscribed.then(restoreSession);
