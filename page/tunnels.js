// The Tunnels tab: one row per tunnel, each starting and stopping its own
// frpc process through the native side, and the reports of those processes.

import { showMessage } from "./dom.js";
import { errorText, outcome } from "./shell.js";

const TEXT = {
  connect: "Подключить",
  disconnect: "Отключить",
  noFreeSubdomain: "нет доступного поддомена для этой строки",
  badPort: "порт — число от 1 до 65535",
  killed: "процесс завершился по сигналу",
};

// "error" as a whole word: not inside an identifier such as "errors" or "no_error".
// The share proxy's policy (src/core/sharing.cpp) still takes "error"
// anywhere in a line: the two rules grew apart and stay as they are until one
// rule serves both, so a line such as "errors: 0" marks a share but no tunnel.
const ERROR_WORD = /(^|[^A-Za-z0-9_])error($|[^A-Za-z0-9_])/i;

// The port field as a port number, or null when it holds none.
function portNumber(text) {
  if (!/^\d+$/.test(text.trim())) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

// `session()` is the signed-in session ({ domain, authtoken, subdomains,
// planMaxTunnels }) or null.
export function tunnelSection({ el, call, resizeToContent, session }) {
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
    if (session() === null) return;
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
      const labels = session().subdomains.map((entry) => entry.subdomain);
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
    if (session() === null) return;
    const held = new Set();
    for (const row of rows.values()) if (row.subdomain !== null) held.add(row.subdomain);
    el.addRowBtn.hidden =
      rows.size >= session().planMaxTunnels || session().subdomains.length - held.size <= 0;
  }

  // `running` ({ id, subdomain, local_port, connected }, from list_tunnels): a
  // tunnel the native side runs; the row takes its id, port and subdomain and
  // runs, with its link when its success line came before.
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
      if (running.connected === true) showRowLink(row);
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
    const [failed, running] = await outcome(call("list_tunnels"));
    if (failed !== null) {
      console.error("list_tunnels failed", failed);
      return;
    }
    if (session() === null || !Array.isArray(running)) return;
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
    if (session().subdomains.length > 0) {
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
    showMessage(rowParts(row).error, message);
    // The tunnel form changes height; the pane must follow or cut the form.
    resizeToContent();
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
        domain: session().domain,
        authtoken: session().authtoken,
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

  // The row's public address, once its tunnel reported success.
  function showRowLink(row) {
    const { link } = rowParts(row);
    const url = `https://${row.subdomain}.${session().domain}`;
    link.setAttribute("href", url);
    link.textContent = url;
    link.title = url;
    link.hidden = false;
    resizeToContent();
  }

  function onFrpcLog({ payload }) {
    if (!payload || !rows.has(payload.id)) return;
    const row = rows.get(payload.id);
    const line = String(payload.line ?? "");
    if (line.includes("start proxy success")) {
      setRowError(payload.id, "");
      showRowLink(row);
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

  // After the service listed the subdomains again.
  function subdomainsChanged() {
    if (rows.size === 0) {
      renderTunnelRows();
    } else {
      refreshRowOptions();
      refreshAddButton();
    }
  }

  // The subdomains' choices after a share took or left one.
  function refreshChoices() {
    refreshRowOptions();
    refreshAddButton();
  }

  // Stops every row's tunnel, each once its start or stop on the way is
  // answered; rejects at the first that would not stop.
  async function stopAll() {
    for (const [id, row] of [...rows]) {
      // A start on its way may yet leave the row running.
      await settleRow(row);
      if (row.running) await stopRow(id);
    }
  }

  // Runs a sign-out's `work`; rows start nothing meanwhile.
  async function whileSigningOut(work) {
    signOutsRunning += 1;
    try {
      return await work();
    } finally {
      signOutsRunning -= 1;
    }
  }

  return {
    addRow,
    renderTunnelRows,
    adoptRunningTunnels,
    subdomainsChanged,
    refreshChoices,
    runningSubdomains: usedSubdomainsByRunningRows,
    stopAll,
    whileSigningOut,
    onFrpcLog,
    onFrpcExit,
  };
}
