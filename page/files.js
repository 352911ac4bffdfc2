// The Files tab: what is shared, added by the pickers or by a drop, with
// its link, download counter and proxy status, and the file browser switch.

import { showMessage } from "./dom.js";
import { outcome } from "./shell.js";

const COUNTER_POLL_MS = 3000;
const COPY_FEEDBACK_MS = 1500;

const TEXT = {
  noReservedSubdomain:
    "нет ни одного зарезервированного поддомена — зарезервируйте его в панели управления",
  copied: "Скопировано",
  copiedShort: "✓",
  copyItem: "копир.",
  copyBrowse: "Скопировать",
  folder: "папка",
  file: "файл",
};

function droppedPaths(payload) {
  const paths = payload ? payload.paths : undefined;
  if (!Array.isArray(paths) || !paths.every((p) => typeof p === "string")) return [];
  return paths;
}

// `session()` is the signed-in session or null; the share goes out on a
// subdomain with a tunnel among `runningSubdomains()` when it can;
// `refreshTunnelChoices` after the shares changed.
export function fileSection({ el, call, resizeToContent, session, runningSubdomains, refreshTunnelChoices }) {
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
    showMessage(el.shareError, message);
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
    const labels = session().subdomains.map((entry) => entry.subdomain);
    if (labels.length === 0) return null;
    const shared = new Set([...shares.values()].map((record) => record.subdomain));
    const withShares = labels.find((label) => shared.has(label));
    if (withShares !== undefined) return withShares;
    const running = runningSubdomains();
    const withTunnel = labels.find((label) => running.has(label));
    if (withTunnel !== undefined) return withTunnel;
    return labels[0];
  }

  async function startShare(paths) {
    if (session() === null || !Array.isArray(paths) || paths.length === 0) return;
    setShareError("");
    const subdomain = shareSubdomain();
    if (subdomain === null) {
      setShareError(TEXT.noReservedSubdomain);
      return;
    }
    const [failed, added] = await outcome(
      call("start_share", {
        paths,
        subdomain,
        domain: session().domain,
        authtoken: session().authtoken,
      }),
    );
    if (failed !== null) {
      setShareError(failed);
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
    const [failed, paths] = await outcome(call(cmd));
    if (failed !== null) {
      setShareError(failed);
      return;
    }
    await startShare(paths);
  }

  function itemUrl(info) {
    return `https://${info.subdomain}.${session().domain}/files?id=${info.id}`;
  }

  function browseUrl() {
    return `https://${shareDomain}.${session().domain}/files?id=${shareBrowseId}`;
  }

  // `copied` is what the button reads for a moment; a short mark keeps the
  // whole word in its tooltip.
  async function copyWithFeedback(button, label, copied, text, errorTarget) {
    const [failed] = await outcome(call("copy_text", { text }));
    if (failed !== null) {
      setShareRowError(errorTarget, failed);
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
    if (session() === null) return;
    const asked = ++shareClock;
    const [failed, data] = await outcome(call("list_shares"));
    if (failed !== null) {
      console.error("list_shares failed", failed);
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
    refreshTunnelChoices();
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
    const [failed] = await outcome(call("remove_share", { id }));
    // The row goes anyway.
    if (failed !== null) console.error("remove_share failed", failed);
    removedShares.set(id, ++shareClock);
    dropShareRecord(id);
    refreshShareChrome();
    refreshTunnelChoices();
    resizeToContent();
  }

  async function onBrowseSwitch() {
    const enabled = el.shareBrowse.checked;
    const [failed] = await outcome(call("set_file_browser", { enabled }));
    if (failed !== null) {
      el.shareBrowse.checked = !enabled;
      setShareError(failed);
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
    if (session() === null || shares.size === 0 || document.hidden) return;
    const [failed, counts] = await outcome(call("share_counters"));
    if (failed !== null) {
      console.error("share_counters failed", failed);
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

  // Removes every share and turns the file browser off, for a sign-out.
  async function removeAllShares() {
    for (const id of [...shares.keys()]) await removeShare(id);
    const [failed] = await outcome(call("set_file_browser", { enabled: false }));
    if (failed !== null) console.error("set_file_browser failed", failed);
    el.shareBrowse.checked = false;
    refreshShareChrome();
  }

  function shareDropped(payload) {
    const paths = droppedPaths(payload);
    if (paths.length > 0) startShare(paths);
  }

  function copyBrowseLink() {
    copyWithFeedback(el.shareBrowseCopy, TEXT.copyBrowse, TEXT.copied, el.shareBrowseLink.value, null);
  }

  return {
    setShareError,
    loadSharesFromBackend,
    startCounterPolling,
    stopCounterPolling,
    refreshShareCounters,
    removeAllShares,
    pickAndShare,
    shareDropped,
    copyBrowseLink,
    onBrowseSwitch,
    onShareStatus,
  };
}
