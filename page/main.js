// All behaviour of the oxlet page: the account, the Tunnels tab, the Files tab
// and the window height. Variable text reaches the document only through
// textContent, value and attributes.

import { serviceApi } from "./service-api.js";
import { errorText, shellCalls } from "./shell.js";
import { PANE_FLOOR, contentLayout, windowLayout } from "./window-height.js";

const SERVER_DOMAIN = "oxlet.dev";

const DASHBOARD_URL = `https://my.${SERVER_DOMAIN}`;
const COUNTER_POLL_MS = 3000;
const COPY_FEEDBACK_MS = 1500;
const HEIGHT_SAMPLE_MS = 150;
const MAX_HEIGHT_SAMPLES = 20;
const MAX_FRAME_OVERHEAD = 64;

const TEXT = {
  signIn: "Войти",
  signingIn: "Вход...",
  restoreFailed: "Сохранённая сессия больше не действительна — войдите заново.",
  resent: "Письмо отправлено — проверьте входящие.",
  connect: "Подключить",
  disconnect: "Отключить",
  noFreeSubdomain: "нет доступного поддомена для этой строки",
  noReservedSubdomain:
    "нет ни одного зарезервированного поддомена — зарезервируйте его в панели управления",
  badPort: "порт — число от 1 до 65535",
  killed: "процесс завершился по сигналу",
  copied: "Скопировано",
  copiedShort: "✓",
  copyItem: "копир.",
  copyBrowse: "Скопировать",
  folder: "папка",
  file: "файл",
};

const { call, openExternal, subscribe } = shellCalls(window.oxletShell);
const apiPost = serviceApi({
  send: (url, init) => fetch(url, init),
  origin: window.location.origin,
});

// ---------------------------------------------------------------------------
// Elements

const byId = (id) => document.getElementById(id);

const el = {
  container: document.querySelector(".container"),
  brand: document.querySelector(".brand"),
  bottomLinks: document.querySelector(".bottom-links"),
  tabs: document.querySelector(".tabs"),
  authForm: byId("auth-form"),
  email: byId("email"),
  password: byId("password"),
  authBtn: byId("auth-btn"),
  verifyNote: byId("verify-note"),
  verifyActions: byId("verify-actions"),
  verifyResendBtn: byId("verify-resend-btn"),
  verifyResendStatus: byId("verify-resend-status"),
  authError: byId("auth-error"),
  forgotPasswordBtn: byId("forgot-password-btn"),
  workspace: byId("workspace"),
  accountBar: byId("account-bar"),
  accountEmail: byId("account-email"),
  logoutBtn: byId("logout-btn"),
  tabTunnels: byId("tab-tunnels"),
  tabFiles: byId("tab-files"),
  tabFilesBadge: byId("tab-files-badge"),
  paneTunnels: byId("pane-tunnels"),
  paneFiles: byId("pane-files"),
  tunnelForm: byId("tunnel-form"),
  tunnelRows: byId("tunnel-rows"),
  emptySubdomains: byId("empty-subdomains"),
  addRowBtn: byId("add-row-btn"),
  refreshSubdomainsBtn: byId("refresh-subdomains-btn"),
  shareForm: byId("share-form"),
  shareDrop: byId("share-drop"),
  sharePickFiles: byId("share-pick-files"),
  sharePickFolder: byId("share-pick-folder"),
  shareBrowse: byId("share-browse"),
  shareBrowseLine: byId("share-browse-line"),
  shareBrowseLink: byId("share-browse-link"),
  shareBrowseCopy: byId("share-browse-copy"),
  shareError: byId("share-error"),
  shareList: byId("share-list"),
  shareRows: byId("share-rows"),
  shareEmpty: byId("share-empty"),
  dashboardLink: byId("dashboard-link"),
  rowTemplate: byId("row-template"),
  shareRowTemplate: byId("share-row-template"),
};

// ---------------------------------------------------------------------------
// Service API and session

let session = null;
let unverifiedEmail = null;

async function loginWithPassword(domain, email, password) {
  const login = await apiPost(domain, "/v1/auth/login", { email, password });
  if (login.email_verified === false) return { verified: false, email };
  const issued = await apiPost(domain, "/v1/tokens", { label: "GUI" }, login.access_token);
  const token = issued.token;
  await call("save_authtoken", { domain, authtoken: token });
  await resolveAndShowTunnels(domain, token);
  return { verified: true, email };
}

async function resolveAndShowTunnels(domain, token) {
  const data = await apiPost(domain, "/v1/tokens/resolve", { token });
  showTunnelStep({ ...data, token });
}

function showVerifyNotice(email) {
  unverifiedEmail = email;
  el.verifyNote.textContent = `Почта не подтверждена — мы отправили ссылку на ${email}. Проверьте входящие.`;
  el.verifyNote.hidden = false;
  el.verifyActions.hidden = false;
  el.verifyResendStatus.hidden = true;
  el.verifyResendStatus.textContent = "";
  resizeToContent();
}

function hideVerifyNotice() {
  unverifiedEmail = null;
  el.verifyNote.hidden = true;
  el.verifyActions.hidden = true;
  el.verifyResendStatus.hidden = true;
  el.verifyResendStatus.textContent = "";
}

function showAuthStep(errorMessage) {
  el.workspace.hidden = true;
  el.accountBar.hidden = true;
  el.refreshSubdomainsBtn.hidden = true;
  el.authForm.hidden = false;
  el.authBtn.disabled = false;
  el.authBtn.textContent = TEXT.signIn;
  stopCounterPolling();
  hideVerifyNotice();
  if (errorMessage) {
    el.authError.textContent = errorMessage;
    el.authError.hidden = false;
  } else {
    el.authError.hidden = true;
  }
  focusSignIn();
  resizeToContent();
}

// Typing goes into the card at once; a field the user is in keeps the focus.
function focusSignIn() {
  if (document.activeElement === el.email || document.activeElement === el.password) return;
  el.email.focus();
}

function showTunnelStep(data) {
  session = {
    domain: SERVER_DOMAIN,
    authtoken: data.token,
    subdomains: data.subdomains,
    planMaxTunnels: data.plan_max_tunnels,
  };
  hideVerifyNotice();
  el.authForm.hidden = true;
  el.workspace.hidden = false;
  el.accountBar.hidden = false;
  el.refreshSubdomainsBtn.hidden = false;
  setShareError("");
  selectTab("tunnels");
  el.accountEmail.textContent = data.email;
  renderTunnelRows();
  loadSharesFromBackend();
  adoptRunningTunnels();
  startCounterPolling();
  resizeToContent();
}

async function onAuthSubmit(event) {
  event.preventDefault();
  el.authError.hidden = true;
  el.authBtn.disabled = true;
  el.authBtn.textContent = TEXT.signingIn;
  try {
    const result = await loginWithPassword(SERVER_DOMAIN, el.email.value, el.password.value);
    el.password.value = "";
    if (!result.verified) {
      showAuthStep();
      showVerifyNotice(result.email);
    }
  } catch (e) {
    showAuthStep(errorText(e));
  }
}

async function onResend() {
  if (unverifiedEmail === null) return;
  el.verifyResendBtn.disabled = true;
  const status = el.verifyResendStatus;
  try {
    await apiPost(SERVER_DOMAIN, "/v1/auth/resend", { email: unverifiedEmail });
    status.className = "form-hint";
    status.textContent = TEXT.resent;
  } catch (e) {
    status.className = "form-error";
    status.textContent = errorText(e);
  }
  status.hidden = false;
  el.verifyResendBtn.disabled = false;
  resizeToContent();
}

function onForgotPassword() {
  const address = el.email.value.trim();
  const base = `${DASHBOARD_URL}/#reset-request`;
  openExternal(address === "" ? base : `${base}=${encodeURIComponent(address)}`);
}

async function restoreSession() {
  let saved;
  try {
    saved = await call("load_authtoken");
  } catch (e) {
    // An unreadable stored file is left for the user to sign in over.
    console.error("load_authtoken failed", errorText(e));
    resizeToContent();
    return;
  }
  if (saved === null || saved === undefined) {
    resizeToContent();
    return;
  }
  try {
    await resolveAndShowTunnels(SERVER_DOMAIN, saved.authtoken);
  } catch (e) {
    console.error("restore failed", errorText(e));
    try {
      await call("clear_authtoken");
    } catch (clearError) {
      console.error("clear_authtoken failed", errorText(clearError));
    }
    showAuthStep(TEXT.restoreFailed);
  }
}

async function signOut() {
  const current = session;
  if (current === null) return;
  signOutsRunning += 1;
  try {
    for (const [id, row] of [...rows]) {
      // A start on its way may yet leave the row running.
      await settleRow(row);
      if (row.running) await stopRow(id);
    }
    for (const id of [...shares.keys()]) await removeShare(id);
    try {
      await call("set_file_browser", { enabled: false });
    } catch (e) {
      console.error("set_file_browser failed", errorText(e));
    }
    el.shareBrowse.checked = false;
    refreshShareChrome();
    try {
      await apiPost(current.domain, "/v1/tokens/revoke-self", { token: current.authtoken });
    } catch (e) {
      console.error("revoke-self failed", errorText(e));
    }
    await call("clear_authtoken");
  } catch (e) {
    // A tunnel that would not stop or a token that stays stored: stay signed in.
    console.error("sign-out stopped", errorText(e));
    return;
  } finally {
    signOutsRunning -= 1;
  }
  session = null;
  el.email.value = "";
  el.password.value = "";
  showAuthStep();
  el.email.focus();
}

async function refreshSubdomains() {
  try {
    const data = await apiPost(session.domain, "/v1/tokens/resolve", { token: session.authtoken });
    session.subdomains = data.subdomains;
    session.planMaxTunnels = data.plan_max_tunnels;
    if (rows.size === 0) {
      renderTunnelRows();
    } else {
      refreshRowOptions();
      refreshAddButton();
    }
    resizeToContent();
  } catch (e) {
    console.error("refresh subdomains failed", errorText(e));
  }
}

// ---------------------------------------------------------------------------
// Tabs

let activeTab = "tunnels";

function selectTab(name) {
  activeTab = name;
  const files = name === "files";
  el.tabTunnels.setAttribute("aria-selected", files ? "false" : "true");
  el.tabFiles.setAttribute("aria-selected", files ? "true" : "false");
  el.paneTunnels.hidden = files;
  el.paneFiles.hidden = !files;
  resizeToContent();
}

// ---------------------------------------------------------------------------
// Tunnels tab

// A row record: `el`, `running`, `subdomain` (the select's label), and
//   `held`: the label the row's process runs under, from the start until it
//     ends; the row keeps showing it even when the service no longer lists it;
//   `pending`: the row's start or stop while it is on its way; one at a time,
//     so that each "frpc-exit" can be matched to its process by order;
//   `staleExits`: ends still to be reported by processes the user stopped;
//   `earlyExit`: the code of an end reported before the start was answered;
//   `removing`: the row is waiting to be removed.
const rows = new Map();

// Sign-outs under way; rows start nothing meanwhile, so that every process
// they started is stopped by the sign-out.
let signOutsRunning = 0;

const rowParts = (row) => ({
  select: row.el.querySelector(".row-subdomain"),
  port: row.el.querySelector(".row-port"),
  toggle: row.el.querySelector(".row-toggle"),
  remove: row.el.querySelector(".row-remove"),
  error: row.el.querySelector(".row-error"),
  link: row.el.querySelector(".row-link"),
});

function usedSubdomains(exceptId) {
  const used = new Set();
  for (const [id, row] of rows) {
    if (id !== exceptId && row.subdomain !== null) used.add(row.subdomain);
  }
  return used;
}

function usedSubdomainsByRunningRows() {
  const used = new Set();
  for (const row of rows.values()) {
    if (row.running && row.subdomain !== null) used.add(row.subdomain);
  }
  return used;
}

function refreshRowOptions() {
  if (session === null) return;
  // The first pass settles the choices; the second drops from earlier rows
  // the labels that later rows took in the first.
  rebuildRowOptions();
  rebuildRowOptions();
}

// In order, storing each row's choice before the next: a new row gets the
// first label nobody else holds.
function rebuildRowOptions() {
  for (const [id, row] of rows) {
    const used = usedSubdomains(id);
    const { select } = rowParts(row);
    const current = row.held ?? select.value;
    const labels = session.subdomains.map((entry) => entry.subdomain);
    if (row.held !== null && !labels.includes(row.held)) labels.unshift(row.held);
    const options = [];
    for (const label of labels) {
      if (used.has(label) && label !== current) continue;
      const option = document.createElement("option");
      option.value = label;
      option.textContent = label;
      options.push(option);
    }
    select.replaceChildren(...options);
    if (current !== "" && options.some((o) => o.value === current)) {
      select.value = current;
    } else if (options.length > 0) {
      select.selectedIndex = 0;
    }
    row.subdomain = select.value === "" ? null : select.value;
    // A long label ends in an ellipsis; the tooltip has it whole.
    select.title = select.value;
  }
}

function refreshAddButton() {
  if (session === null) return;
  const held = new Set();
  for (const row of rows.values()) if (row.subdomain !== null) held.add(row.subdomain);
  el.addRowBtn.hidden =
    rows.size >= session.planMaxTunnels || session.subdomains.length - held.size <= 0;
}

// `running` ({ id, subdomain, local_port }, from list_tunnels): a tunnel the
// native side runs; the row takes its id, port and subdomain and runs.
function addRow(running) {
  const id = running ? running.id : crypto.randomUUID();
  const rowEl = el.rowTemplate.content.querySelector(".tunnel-row").cloneNode(true);
  el.tunnelRows.append(rowEl);
  const row = {
    el: rowEl,
    running: false,
    subdomain: null,
    held: null,
    pending: null,
    staleExits: 0,
    earlyExit: undefined,
    removing: false,
  };
  rows.set(id, row);
  const parts = rowParts(row);
  parts.port.value = String(running ? running.local_port : 3000 + rows.size - 1);
  if (running) row.held = running.subdomain;
  parts.select.addEventListener("change", () => {
    row.subdomain = parts.select.value === "" ? null : parts.select.value;
    refreshRowOptions();
    refreshAddButton();
  });
  parts.toggle.addEventListener("click", () => {
    if (row.pending !== null || row.removing) return;
    if (row.running) {
      stopRow(id).catch((e) => console.error("stop_tunnel failed", errorText(e)));
    } else {
      startRow(id);
    }
  });
  parts.remove.addEventListener("click", () => removeRow(id));
  if (running) {
    setRowRunning(id, true);
    return;
  }
  refreshRowOptions();
  refreshAddButton();
  resizeToContent();
}

// Processes outlive the page: after a reload (or a restarted web process)
// the tunnels that still run come back as running rows, so that they can be
// stopped from here. They take the place of rows that run nothing.
async function adoptRunningTunnels() {
  let running;
  try {
    running = await call("list_tunnels");
  } catch (e) {
    console.error("list_tunnels failed", errorText(e));
    return;
  }
  if (session === null || !Array.isArray(running)) return;
  const adopted = running.filter((t) => t && typeof t.id === "string" && !rows.has(t.id));
  if (adopted.length === 0) return;
  for (const [id, row] of [...rows]) {
    if (!row.running && row.pending === null && !row.removing) {
      row.el.remove();
      rows.delete(id);
    }
  }
  for (const tunnel of adopted) addRow(tunnel);
  el.emptySubdomains.hidden = true;
}

function renderTunnelRows() {
  el.tunnelRows.replaceChildren();
  rows.clear();
  if (session.subdomains.length > 0) {
    el.emptySubdomains.hidden = true;
    el.addRowBtn.hidden = false;
    addRow();
  } else {
    el.emptySubdomains.hidden = false;
    el.addRowBtn.hidden = true;
  }
}

// Waits until the row's start or stop has been answered; its outcome is
// then in the row's state.
async function settleRow(row) {
  while (row.pending !== null) await row.pending;
}

async function removeRow(id) {
  const row = rows.get(id);
  if (!row || row.removing) return;
  row.removing = true;
  try {
    // A start still on its way would leave a process with no row to stop it.
    await settleRow(row);
    if (row.running) await stopRow(id);
  } catch (e) {
    row.removing = false;
    console.error("stop_tunnel failed", errorText(e));
    return;
  }
  row.el.remove();
  rows.delete(id);
  refreshRowOptions();
  refreshAddButton();
  resizeToContent();
}

function setRowRunning(id, running) {
  const row = rows.get(id);
  if (!row) return;
  row.running = running;
  if (!running) row.held = null;
  const parts = rowParts(row);
  parts.select.disabled = running;
  parts.port.disabled = running;
  parts.toggle.textContent = running ? TEXT.disconnect : TEXT.connect;
  parts.toggle.classList.toggle("disconnect", running);
  parts.toggle.classList.toggle("connect", !running);
  parts.remove.hidden = running || rows.size === 1;
  if (!running) parts.link.hidden = true;
  refreshRowOptions();
  refreshAddButton();
  resizeToContent();
}

function setRowError(id, message) {
  const row = rows.get(id);
  if (!row) return;
  const { error } = rowParts(row);
  error.textContent = message;
  error.hidden = !message;
  // The tunnel form changes height; the pane must follow or cut the form.
  resizeToContent();
}

// The port field as a port number, or null when it holds none.
function portNumber(text) {
  if (!/^\d+$/.test(text.trim())) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

function trackPending(row, promise) {
  const settled = promise.then(
    () => {},
    () => {},
  );
  row.pending = settled;
  settled.then(() => {
    if (row.pending === settled) row.pending = null;
  });
  return promise;
}

function startRow(id) {
  const row = rows.get(id);
  if (!row || signOutsRunning > 0) return;
  setRowError(id, "");
  const { select, port } = rowParts(row);
  if (select.value === "") {
    setRowError(id, TEXT.noFreeSubdomain);
    return;
  }
  const localPort = portNumber(port.value);
  if (localPort === null) {
    setRowError(id, TEXT.badPort);
    return;
  }
  row.held = select.value;
  row.earlyExit = undefined;
  // What the process is started with stays on show while the start runs.
  select.disabled = true;
  port.disabled = true;
  trackPending(row, startTunnel(id, row, localPort));
}

async function startTunnel(id, row, localPort) {
  try {
    await call("start_tunnel", {
      id,
      domain: session.domain,
      authtoken: session.authtoken,
      subdomain: row.held,
      localPort,
    });
  } catch (e) {
    setRowRunning(id, false);
    setRowError(id, errorText(e));
    return;
  }
  if (row.earlyExit !== undefined) {
    // The process ended before its start was answered.
    endRow(id, row.earlyExit);
    row.earlyExit = undefined;
    return;
  }
  setRowRunning(id, true);
}

// Rejects when the tunnel would not stop; the row then stays running.
function stopRow(id) {
  const row = rows.get(id);
  // The stopped process still reports its end; that report is no news.
  row.staleExits += 1;
  const stopped = call("stop_tunnel", { id }).then(
    () => setRowRunning(id, false),
    (e) => {
      row.staleExits = Math.max(0, row.staleExits - 1);
      throw e;
    },
  );
  return trackPending(row, stopped);
}

function endRow(id, code) {
  setRowRunning(id, false);
  if (code === null || code === undefined) {
    setRowError(id, TEXT.killed);
  } else if (code !== 0) {
    setRowError(id, `процесс завершился с кодом ${code}`);
  }
}

// "error" as a whole word: not inside an identifier such as "errors" or "no_error".
const ERROR_WORD = /(^|[^A-Za-z0-9_])error($|[^A-Za-z0-9_])/i;

function onFrpcLog({ payload }) {
  if (!payload || !rows.has(payload.id)) return;
  const row = rows.get(payload.id);
  const line = String(payload.line ?? "");
  if (line.includes("start proxy success")) {
    setRowError(payload.id, "");
    const { link } = rowParts(row);
    const url = `https://${row.subdomain}.${session.domain}`;
    link.setAttribute("href", url);
    link.textContent = url;
    link.title = url;
    link.hidden = false;
    resizeToContent();
  } else if (
    line.includes("login to server error") ||
    line.includes("[E]") ||
    ERROR_WORD.test(line)
  ) {
    setRowError(payload.id, line.trim());
  }
}

function onFrpcExit({ payload }) {
  if (!payload || !rows.has(payload.id)) return;
  const row = rows.get(payload.id);
  if (row.staleExits > 0) {
    row.staleExits -= 1;
    return;
  }
  const code = payload.code ?? null;
  if (row.pending !== null && !row.running) {
    // The start is not answered yet; it ends the row when it is.
    row.earlyExit = code;
    return;
  }
  endRow(payload.id, code);
}

// ---------------------------------------------------------------------------
// Files tab

const shares = new Map();
let shareDomain = null;
let shareBrowseId = null;
let counterTimer = null;
const copyTimers = new WeakMap();

// Share lists and removals in the order the page saw them: each list_shares
// request and each removal takes the next tick. An answer older than one
// already applied is dropped, and an answer never brings back an item that
// the page removed after asking.
let shareClock = 0;
let appliedShareList = 0;
const removedShares = new Map();

function setShareError(message) {
  el.shareError.textContent = message;
  el.shareError.hidden = !message;
}

function setShareRowError(target, message) {
  if (!target || !target.classList.contains("share-item-error")) {
    setShareError(message);
    return;
  }
  target.querySelector(".share-error").textContent = message;
  target.hidden = !message;
}

function shareSubdomain() {
  const labels = session.subdomains.map((entry) => entry.subdomain);
  if (labels.length === 0) return null;
  const shared = new Set([...shares.values()].map((record) => record.subdomain));
  const withShares = labels.find((label) => shared.has(label));
  if (withShares !== undefined) return withShares;
  const running = usedSubdomainsByRunningRows();
  const withTunnel = labels.find((label) => running.has(label));
  if (withTunnel !== undefined) return withTunnel;
  return labels[0];
}

async function startShare(paths) {
  if (session === null || !Array.isArray(paths) || paths.length === 0) return;
  setShareError("");
  const subdomain = shareSubdomain();
  if (subdomain === null) {
    setShareError(TEXT.noReservedSubdomain);
    return;
  }
  let added;
  try {
    added = await call("start_share", {
      paths,
      subdomain,
      domain: session.domain,
      authtoken: session.authtoken,
    });
  } catch (e) {
    setShareError(errorText(e));
    return;
  }
  shareDomain = subdomain;
  await loadSharesFromBackend();
  const first = Array.isArray(added) && added.length > 0 ? shares.get(added[0]?.id) : undefined;
  if (first) revealShareRow(first);
}

// A full list would take new items below its fold with only the badge
// changing; the first one is scrolled into view, below the sticky header,
// once the pane has its height.
function revealShareRow(record) {
  requestAnimationFrame(() => {
    if (!record.el.isConnected) return;
    const list = el.shareList;
    const box = list.getBoundingClientRect();
    const head = list.querySelector("thead").getBoundingClientRect().height;
    const row = record.el.getBoundingClientRect();
    if (row.bottom > box.bottom) {
      list.scrollTop += row.bottom - box.bottom;
    } else if (row.top < box.top + head) {
      list.scrollTop -= box.top + head - row.top;
    }
  });
}

async function pickAndShare(cmd) {
  let paths;
  try {
    paths = await call(cmd);
  } catch (e) {
    setShareError(errorText(e));
    return;
  }
  await startShare(paths);
}

function droppedPaths(payload) {
  const paths = payload ? payload.paths : undefined;
  if (!Array.isArray(paths) || !paths.every((p) => typeof p === "string")) return [];
  return paths;
}

function itemUrl(info) {
  return `https://${info.subdomain}.${session.domain}/files?id=${info.id}`;
}

function browseUrl() {
  return `https://${shareDomain}.${session.domain}/files?id=${shareBrowseId}`;
}

// `copied` is what the button reads for a moment; a short mark keeps the
// whole word in its tooltip.
async function copyWithFeedback(button, label, copied, text, errorTarget) {
  try {
    await call("copy_text", { text });
  } catch (e) {
    setShareRowError(errorTarget, errorText(e));
    return;
  }
  clearTimeout(copyTimers.get(button));
  button.textContent = copied;
  if (copied !== TEXT.copied) button.title = TEXT.copied;
  copyTimers.set(
    button,
    setTimeout(() => {
      button.textContent = label;
      button.removeAttribute("title");
    }, COPY_FEEDBACK_MS),
  );
}

function renderShareRow(info, sizeText) {
  const fragment = el.shareRowTemplate.content.cloneNode(true);
  const itemEl = fragment.querySelector(".share-item");
  const errorEl = fragment.querySelector(".share-item-error");
  const name = itemEl.querySelector(".share-file-name");
  name.textContent = info.name;
  name.title = info.name;
  itemEl.querySelector(".share-kind").textContent = info.kind === "folder" ? TEXT.folder : TEXT.file;
  itemEl.querySelector(".share-file-size").textContent = sizeText ?? "";
  itemEl.querySelector(".share-downloads").textContent = String(info.downloads);
  const copyBtn = itemEl.querySelector(".share-copy-link");
  copyBtn.addEventListener("click", () =>
    copyWithFeedback(copyBtn, TEXT.copyItem, TEXT.copiedShort, itemUrl(info), errorEl),
  );
  itemEl.querySelector(".share-stop").addEventListener("click", () => removeShare(info.id));
  el.shareRows.append(itemEl, errorEl);
  shares.set(info.id, { el: itemEl, errorEl, kind: info.kind, subdomain: info.subdomain });
  refreshShareBadge();
}

function dropShareRecord(id) {
  const record = shares.get(id);
  if (!record) return;
  record.el.remove();
  record.errorEl.remove();
  shares.delete(id);
}

async function loadSharesFromBackend() {
  if (session === null) return;
  const asked = ++shareClock;
  let data;
  try {
    data = await call("list_shares");
  } catch (e) {
    console.error("list_shares failed", errorText(e));
    return;
  }
  if (asked < appliedShareList) return;
  appliedShareList = asked;
  for (const [id, removedAt] of removedShares) {
    // Every answer from here on was asked for after this removal.
    if (removedAt < asked) removedShares.delete(id);
  }
  el.shareBrowse.checked = data.browse_enabled === true;
  shareDomain = data.subdomain ?? null;
  shareBrowseId = data.browse_id ? data.browse_id : null;
  const sizes = data.sizes ?? {};
  const listed = new Set();
  for (const info of data.items) {
    if (removedShares.has(info.id)) continue;
    listed.add(info.id);
    const sizeText = Object.hasOwn(sizes, info.id) ? sizes[info.id] : "";
    const record = shares.get(info.id);
    if (record) {
      record.el.querySelector(".share-downloads").textContent = String(info.downloads);
      record.el.querySelector(".share-file-size").textContent = sizeText;
    } else {
      renderShareRow(info, sizeText);
    }
  }
  for (const id of [...shares.keys()]) {
    if (!listed.has(id)) dropShareRecord(id);
  }
  refreshShareChrome();
  refreshRowOptions();
  refreshAddButton();
  resizeToContent();
}

function refreshShareBadge() {
  el.tabFilesBadge.textContent = String(shares.size);
  // A "0" would read like an error.
  el.tabFilesBadge.hidden = shares.size === 0;
}

function refreshShareChrome() {
  const any = shares.size > 0;
  if (any) shareDomain = shares.values().next().value.subdomain;
  refreshShareBadge();
  el.shareEmpty.hidden = any;
  el.shareBrowse.disabled = !any;
  const showLink = any && el.shareBrowse.checked && !!shareDomain && !!shareBrowseId;
  el.shareBrowseLine.hidden = !showLink;
  if (showLink) el.shareBrowseLink.value = browseUrl();
}

async function removeShare(id) {
  try {
    await call("remove_share", { id });
  } catch (e) {
    // The row goes anyway.
    console.error("remove_share failed", errorText(e));
  }
  removedShares.set(id, ++shareClock);
  dropShareRecord(id);
  refreshShareChrome();
  refreshRowOptions();
  refreshAddButton();
  resizeToContent();
}

async function onBrowseSwitch() {
  const enabled = el.shareBrowse.checked;
  try {
    await call("set_file_browser", { enabled });
  } catch (e) {
    el.shareBrowse.checked = !enabled;
    setShareError(errorText(e));
  }
  // The native side issues or drops the link; take its state, not the field's.
  await loadSharesFromBackend();
  resizeToContent();
}

function onShareStatus({ payload }) {
  if (!payload) return;
  for (const record of shares.values()) {
    if (record.subdomain === payload.subdomain) {
      setShareRowError(record.errorEl, payload.ok ? "" : String(payload.message ?? ""));
    }
  }
  resizeToContent();
}

function startCounterPolling() {
  if (counterTimer !== null) return;
  counterTimer = setInterval(refreshShareCounters, COUNTER_POLL_MS);
}

function stopCounterPolling() {
  if (counterTimer === null) return;
  clearInterval(counterTimer);
  counterTimer = null;
}

// Downloads produce no event, so the page asks; a changed cell never changes
// the window height, so no re-computation follows.
async function refreshShareCounters() {
  if (session === null || shares.size === 0 || document.hidden) return;
  let counts;
  try {
    counts = await call("share_counters");
  } catch (e) {
    console.error("share_counters failed", errorText(e));
    return;
  }
  if (counts === null || typeof counts !== "object") return;
  for (const [id, record] of shares) {
    if (!Object.hasOwn(counts, id)) continue;
    const text = String(counts[id]);
    const cell = record.el.querySelector(".share-downloads");
    if (cell.textContent !== text) cell.textContent = text;
  }
}

// ---------------------------------------------------------------------------
// Window height

let windowHeightApplied = 0;
let lastRequestedHeight = 0;
let frameOverhead = 0;
let heightCheckTimer = null;
let stableViewport = -1;
let heightSamples = 0;
let resizeScheduled = false;

const cssNumber = (text) => {
  const value = parseFloat(text);
  return Number.isFinite(value) ? value : 0;
};

// Fractional: a rounded height could leave the window a pixel short.
function boxHeight(element) {
  if (!element || element.hidden) return 0;
  const style = getComputedStyle(element);
  return (
    element.getBoundingClientRect().height +
    cssNumber(style.marginTop) +
    cssNumber(style.marginBottom)
  );
}

// The page around the step shown: padding, brand, footer and the gaps
// between them.
function pageChromeHeight() {
  const container = getComputedStyle(el.container);
  return (
    cssNumber(container.paddingTop) +
    cssNumber(container.paddingBottom) +
    boxHeight(el.brand) +
    boxHeight(el.bottomLinks) +
    2 * cssNumber(container.rowGap)
  );
}

// Everything always visible except the pane; the pane (or the workspace that
// holds it) in here would feed its own height back into itself.
function chromeHeight() {
  const workspaceGap = cssNumber(getComputedStyle(el.workspace).rowGap);
  return pageChromeHeight() + boxHeight(el.accountBar) + boxHeight(el.tabs) + 2 * workspaceGap;
}

// The Files pane never gets lower than its card plus the list's minimum, so
// that a few rows stay in view; when the screen cannot hold that, the page
// scrolls.
function filesPaneFloor() {
  const gap = cssNumber(getComputedStyle(el.paneFiles).rowGap);
  const listMin = cssNumber(getComputedStyle(el.shareList).minHeight);
  return Math.max(PANE_FLOOR, boxHeight(el.shareForm) + gap + listMin);
}

// As compact as the content, which is never cut: a form that the room
// below the ceiling cannot hold keeps its height, and the page scrolls.
function compactLayout(availHeight, chrome, form) {
  const content = form.getBoundingClientRect().height;
  return contentLayout({ availHeight, chrome, content, paneFloor: Math.max(PANE_FLOOR, content) });
}

function currentLayout() {
  const availHeight = window.screen.availHeight;
  // The sign-in card by the Tunnels tab's rule.
  if (el.workspace.hidden) return compactLayout(availHeight, pageChromeHeight(), el.authForm);
  const chrome = chromeHeight();
  return activeTab === "files"
    ? windowLayout({ availHeight, chrome, paneFloor: filesPaneFloor() })
    : compactLayout(availHeight, chrome, el.tunnelForm);
}

function applyWindowHeight() {
  const layout = currentLayout();
  if (!el.workspace.hidden) {
    el.paneTunnels.style.height = `${layout.paneHeight}px`;
    el.paneFiles.style.height = `${layout.paneHeight}px`;
  }
  const requested = layout.windowHeight + frameOverhead;
  // Every request is a system call with a visible flicker.
  if (requested === windowHeightApplied) return;
  windowHeightApplied = requested;
  lastRequestedHeight = requested;
  call("resize_window", { height: requested }).then(scheduleHeightCheck, (e) =>
    console.error("resize_window failed", errorText(e)),
  );
}

// Callers have usually just shown something that measures 0 until the next
// layout pass.
function resizeToContent() {
  if (resizeScheduled) return;
  resizeScheduled = true;
  requestAnimationFrame(() => {
    resizeScheduled = false;
    applyWindowHeight();
  });
}

function scheduleHeightCheck() {
  clearTimeout(heightCheckTimer);
  stableViewport = -1;
  heightSamples = 0;
  heightCheckTimer = setTimeout(sampleWindowHeight, HEIGHT_SAMPLE_MS);
}

// Only two equal readings in a row count: a window still moving towards its
// height would pass for a shortfall and cut the content.
function sampleWindowHeight() {
  heightCheckTimer = null;
  const viewport = (document.scrollingElement || document.documentElement).clientHeight;
  heightSamples += 1;
  if (viewport !== stableViewport) {
    stableViewport = viewport;
    if (heightSamples < MAX_HEIGHT_SAMPLES) {
      heightCheckTimer = setTimeout(sampleWindowHeight, HEIGHT_SAMPLE_MS);
    }
    return;
  }
  const measured = lastRequestedHeight - viewport;
  if (measured >= 0 && measured <= MAX_FRAME_OVERHEAD && measured !== frameOverhead) {
    frameOverhead = measured;
    applyWindowHeight();
  }
}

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

function wire() {
  el.tabTunnels.addEventListener("click", () => selectTab("tunnels"));
  el.tabFiles.addEventListener("click", () => selectTab("files"));

  el.authForm.addEventListener("submit", onAuthSubmit);
  el.verifyResendBtn.addEventListener("click", onResend);
  el.forgotPasswordBtn.addEventListener("click", onForgotPassword);
  el.logoutBtn.addEventListener("click", signOut);

  // Enter in a lone field would submit these forms and reload the page.
  el.tunnelForm.addEventListener("submit", (event) => event.preventDefault());
  el.shareForm.addEventListener("submit", (event) => event.preventDefault());

  el.addRowBtn.addEventListener("click", () => addRow());
  el.refreshSubdomainsBtn.addEventListener("click", refreshSubdomains);
  el.tunnelRows.addEventListener("click", (event) => {
    const link = event.target.closest(".row-link");
    if (!link) return;
    event.preventDefault();
    openExternal(link.getAttribute("href"));
  });

  el.sharePickFiles.addEventListener("click", () => pickAndShare("pick_shared_files"));
  el.sharePickFolder.addEventListener("click", () => pickAndShare("pick_shared_folder"));
  el.shareBrowse.addEventListener("change", onBrowseSwitch);
  el.shareBrowseCopy.addEventListener("click", () =>
    copyWithFeedback(el.shareBrowseCopy, TEXT.copyBrowse, TEXT.copied, el.shareBrowseLink.value, null),
  );

  el.dashboardLink.setAttribute("href", DASHBOARD_URL);
  el.dashboardLink.addEventListener("click", (event) => {
    event.preventDefault();
    openExternal(DASHBOARD_URL);
  });

  window.addEventListener("resize", () => {
    if (lastRequestedHeight !== 0) scheduleHeightCheck();
  });
  window.addEventListener("focus", refreshShareCounters);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) refreshShareCounters();
  });

  return Promise.all([
    subscribe("frpc-log", onFrpcLog),
    subscribe("frpc-exit", onFrpcExit),
    subscribe("share-status", onShareStatus),
    subscribe("drag-enter", () => {
      if (activeTab === "files") el.shareDrop.classList.add("active");
    }),
    subscribe("drag-leave", () => el.shareDrop.classList.remove("active")),
    subscribe("drag-drop", ({ payload }) => {
      el.shareDrop.classList.remove("active");
      // A drop over the Tunnels tab never publishes anything.
      if (activeTab !== "files" || session === null) return;
      const paths = droppedPaths(payload);
      if (paths.length > 0) startShare(paths);
    }),
  ]);
}

const subscribed = wire();
loadBuildStamp();
focusSignIn();
// Last: the handlers are in place before a restored session can use them.
subscribed.then(restoreSession);
