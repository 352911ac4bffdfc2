// The Tunnels tab: rows, subdomain hand-out, limits, connect and disconnect,
// and the frpc events.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  PageFixture,
  accountApi,
  enterKeepsPage,
  fakeCalls,
  fire,
  release,
  script,
  signIn,
} from "./support.mjs";

const fx = new PageFixture();
before(() => fx.start());
after(() => fx.stop());

function account(labels, planMaxTunnels) {
  return accountApi({
    "/v1/tokens/resolve": () => ({
      json: {
        email: "user@example.com",
        subdomains: labels.map((subdomain) => ({ subdomain, id: 7 })),
        plan_max_tunnels: planMaxTunnels,
      },
    }),
  });
}

// Per row: [selected label, offered labels, port, "×" shown].
const rowsState = (page) =>
  page.$$eval(".tunnel-row", (rows) =>
    rows.map((r) => [
      r.querySelector(".row-subdomain").value,
      [...r.querySelectorAll(".row-subdomain option")].map((o) => o.value),
      r.querySelector(".row-port").value,
      !r.querySelector(".row-remove").hidden,
    ]),
  );
const addHidden = (page) => page.$eval("#add-row-btn", (b) => b.hidden);

test("rows within the plan and the subdomains; labels handed out in order", async () => {
  // Three subdomains, plan of 2: the second row takes the second label, then
  // the button goes.
  {
    const { page } = await fx.open({ api: account(["a", "b", "c"], 2) });
    await signIn(page);
    assert.deepEqual(await rowsState(page), [["a", ["a", "b", "c"], "3000", true]]);
    assert.equal(await addHidden(page), false);
    await page.click("#add-row-btn");
    assert.deepEqual(await rowsState(page), [
      ["a", ["a", "c"], "3000", true],
      ["b", ["b", "c"], "3001", true],
    ]);
    assert.equal(await addHidden(page), true);
    // Choosing c in the first row frees a for the second.
    await page.selectOption(".tunnel-row:nth-child(1) .row-subdomain", "c");
    assert.deepEqual(await rowsState(page), [
      ["c", ["a", "c"], "3000", true],
      ["b", ["a", "b"], "3001", true],
    ]);
    // Removing the first row offers its label to the other again.
    await page.click(".tunnel-row:nth-child(1) .row-remove");
    assert.deepEqual(await rowsState(page), [["b", ["a", "b", "c"], "3001", true]]);
    assert.equal(await addHidden(page), false);
  }
  // One subdomain: one row and no add button, although the plan allows more.
  {
    const { page } = await fx.open({ api: account(["solo"], 5) });
    await signIn(page);
    assert.deepEqual(await rowsState(page), [["solo", ["solo"], "3000", true]]);
    assert.equal(await addHidden(page), true);
    assert.equal(await page.$eval("#empty-subdomains", (e) => e.hidden), true);
  }
  // No subdomains: no row, the hint, no add button.
  {
    const { page } = await fx.open({ api: account([], 5) });
    await signIn(page);
    assert.deepEqual(await rowsState(page), []);
    assert.equal(await addHidden(page), true);
    assert.equal(
      await page.$eval("#empty-subdomains", (e) => (e.hidden ? null : e.textContent)),
      "Поддоменов нет — зарезервируйте через ссылку «Панель управления» внизу.",
    );
  }
});

test("connect and disconnect a row; refused starts and a row without a label", async () => {
  const { page } = await fx.open({ api: account(["a", "b"], 3) });
  await signIn(page);
  await page.click("#add-row-btn");
  await page.fill(".tunnel-row:nth-child(2) .row-port", "8080");
  await page.click(".tunnel-row:nth-child(2) .row-toggle");
  await page.waitForSelector(".tunnel-row:nth-child(2) .row-toggle.disconnect");

  const [start] = await fakeCalls(page, "start_tunnel");
  assert.match(start.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(start, {
    id: start.id,
    domain: fx.domain,
    authtoken: "tunnel-token-1",
    subdomain: "b",
    localPort: 8080,
  });
  const second = ".tunnel-row:nth-child(2)";
  assert.equal(await page.textContent(`${second} .row-toggle`), "Отключить");
  assert.equal(await page.isDisabled(`${second} .row-subdomain`), true);
  assert.equal(await page.isDisabled(`${second} .row-port`), true);
  assert.equal(await page.$eval(`${second} .row-remove`, (b) => b.hidden), true);

  await page.click(`${second} .row-toggle`);
  await page.waitForSelector(`${second} .row-toggle.connect`);
  assert.deepEqual(await fakeCalls(page, "stop_tunnel"), [{ id: start.id }]);
  assert.equal(await page.textContent(`${second} .row-toggle`), "Подключить");
  assert.equal(await page.isEnabled(`${second} .row-port`), true);
  assert.equal(await page.$eval(`${second} .row-remove`, (b) => b.hidden), false);

  // A failed stop leaves the row running and shows nothing.
  await page.click(`${second} .row-toggle`);
  await page.waitForSelector(`${second} .row-toggle.disconnect`);
  await script(page, "stop_tunnel", [{ err: "нет" }]);
  await page.click(`${second} .row-toggle`);
  await page.waitForFunction(() => window.__fake.calls("stop_tunnel").length === 2);
  await page.waitForTimeout(50);
  assert.equal(await page.textContent(`${second} .row-toggle`), "Отключить");
  assert.equal(await page.$eval(`${second} .row-error`, (e) => e.hidden), true);

  // A refused start: the native text in the row, the fields free again.
  const first = ".tunnel-row:nth-child(1)";
  await script(page, "start_tunnel", [{ err: "некорректный поддомен" }]);
  await page.click(`${first} .row-toggle`);
  await page.waitForSelector(`${first} .row-error:not([hidden])`);
  assert.equal(await page.textContent(`${first} .row-error`), "некорректный поддомен");
  assert.equal(await page.textContent(`${first} .row-toggle`), "Подключить");
  assert.equal(await page.isEnabled(`${first} .row-port`), true);
  assert.equal(await page.isEnabled(`${first} .row-subdomain`), true);

  // Only two labels: a third row would have none; forced in, it says so and
  // sends nothing.
  await page.evaluate(() => {
    const select = document.querySelector(".tunnel-row:nth-child(1) .row-subdomain");
    select.replaceChildren();
  });
  const starts = (await fakeCalls(page, "start_tunnel")).length;
  await page.click(`${first} .row-toggle`);
  await page.waitForFunction(
    () =>
      document.querySelector(".tunnel-row:nth-child(1) .row-error").textContent ===
      "нет доступного поддомена для этой строки",
  );
  assert.equal((await fakeCalls(page, "start_tunnel")).length, starts);
});

test("frpc-log and frpc-exit reach their row only", async () => {
  const { page } = await fx.open({ api: account(["a", "b"], 3) });
  await signIn(page);
  await page.click("#add-row-btn");
  for (const n of [1, 2]) {
    await page.click(`.tunnel-row:nth-child(${n}) .row-toggle`);
    await page.waitForSelector(`.tunnel-row:nth-child(${n}) .row-toggle.disconnect`);
  }
  const [idA, idB] = (await fakeCalls(page, "start_tunnel")).map((s) => s.id);
  const rowOf = (n) => ({
    error: () => page.$eval(`.tunnel-row:nth-child(${n}) .row-error`, (e) => (e.hidden ? null : e.textContent)),
    link: () =>
      page.$eval(`.tunnel-row:nth-child(${n}) .row-link`, (a) =>
        a.hidden ? null : [a.getAttribute("href"), a.textContent, a.target],
      ),
  });
  const a = rowOf(1);
  const b = rowOf(2);

  const lines = [
    // [line, error shown afterwards (null: hidden; undefined: unchanged)]
    ["2026/12/15 06:30:00 [I] [service.go:301] login to server success", null],
    ["  2026/12/15 [W] [proxy] [E] proxy [web] start error: port already used \t", "2026/12/15 [W] [proxy] [E] proxy [web] start error: port already used"],
    ["login to server error: dial tcp: i/o timeout", "login to server error: dial tcp: i/o timeout"],
    ["Error: config broken", "Error: config broken"],
    ["something failed (ERROR)", "something failed (ERROR)"],
    ["no_error here", "something failed (ERROR)"], // not a whole word: unchanged
    ["errors: 0", "something failed (ERROR)"],
    ["error_count=3", "something failed (ERROR)"],
    ["[I] [proxy.go:204] [web] start proxy success", null],
  ];
  for (const [line, expected] of lines) {
    await fire(page, "frpc-log", { id: idA, line });
    assert.equal(await a.error(), expected, line);
  }
  assert.deepEqual(await a.link(), [`https://a.${fx.domain}`, `https://a.${fx.domain}`, "_blank"]);
  assert.equal(await b.error(), null);
  assert.equal(await b.link(), null);

  // A click on the link opens the system browser, not the web view.
  const url = page.url();
  await page.click(".tunnel-row:nth-child(1) .row-link");
  await page.waitForFunction(() => window.__fake.calls("@openUrl").length === 1);
  assert.deepEqual(await fakeCalls(page, "@openUrl"), [{ url: `https://a.${fx.domain}` }]);
  assert.equal(page.url(), url);

  // Events of unknown ids change nothing.
  await fire(page, "frpc-log", { id: "no-such-row", line: "[E] boom" });
  await fire(page, "frpc-exit", { id: "no-such-row", code: 3 });
  assert.equal(await a.error(), null);
  assert.equal(await page.textContent(".tunnel-row:nth-child(1) .row-toggle"), "Отключить");

  // Exits: code 1 shows the code, null (killed) says so, 0 only resets the toggle.
  await fire(page, "frpc-exit", { id: idA, code: 1 });
  assert.equal(await a.error(), "процесс завершился с кодом 1");
  assert.equal(await a.link(), null);
  assert.equal(await page.textContent(".tunnel-row:nth-child(1) .row-toggle"), "Подключить");
  await fire(page, "frpc-log", { id: idB, line: "[E] before the end" });
  await fire(page, "frpc-exit", { id: idB, code: null });
  assert.equal(await b.error(), "процесс завершился по сигналу");
  assert.equal(await page.textContent(".tunnel-row:nth-child(2) .row-toggle"), "Подключить");
  await page.click(".tunnel-row:nth-child(2) .row-toggle");
  await page.waitForSelector(".tunnel-row:nth-child(2) .row-toggle.disconnect");
  assert.equal(await b.error(), null); // a new start clears it
  await fire(page, "frpc-exit", { id: idB, code: 0 });
  assert.equal(await b.error(), null);
  assert.equal(await page.textContent(".tunnel-row:nth-child(2) .row-toggle"), "Подключить");
});

test("tab switches keep rows and inputs; the subdomain refresh updates choices", async () => {
  let labels = ["a"];
  const { page } = await fx.open({
    api: accountApi({
      "/v1/tokens/resolve": () => ({
        json: {
          email: "u@example.com",
          subdomains: labels.map((subdomain) => ({ subdomain })),
          plan_max_tunnels: 2,
        },
      }),
    }),
  });
  await signIn(page);
  await page.fill(".row-port", "5173");
  await page.click("#tab-files");
  assert.equal(await page.$eval("#pane-tunnels", (p) => p.hidden), true);
  assert.equal(await page.getAttribute("#tab-files", "aria-selected"), "true");
  assert.equal(await page.getAttribute("#tab-tunnels", "aria-selected"), "false");
  await page.click("#tab-tunnels");
  assert.equal(await page.$eval("#pane-files", (p) => p.hidden), true);
  assert.equal(await page.inputValue(".row-port"), "5173");
  assert.equal(await addHidden(page), true);

  labels = ["a", "b"];
  await page.click("#refresh-subdomains-btn");
  await page.waitForFunction(() => !document.querySelector("#add-row-btn").hidden);
  assert.deepEqual(await rowsState(page), [["a", ["a", "b"], "5173", true]]);

  // A failed refresh changes nothing.
  await page.route(`https://my.${fx.domain}/v1/tokens/resolve`, (route) => route.abort());
  await page.click("#refresh-subdomains-btn");
  await page.waitForTimeout(100);
  assert.deepEqual(await rowsState(page), [["a", ["a", "b"], "5173", true]]);
});

const toggleText = (page, n) => page.textContent(`.tunnel-row:nth-child(${n}) .row-toggle`);
const rowError = (page, n) =>
  page.$eval(`.tunnel-row:nth-child(${n}) .row-error`, (e) => (e.hidden ? null : e.textContent));
const rowCount = (page) => page.$$eval(".tunnel-row", (r) => r.length);

// Two rows, the second one's start held until released as "start".
async function secondRowStarting() {
  const { page } = await fx.open({ api: account(["a", "b"], 3) });
  await signIn(page);
  await page.click("#add-row-btn");
  await script(page, "start_tunnel", [{ hold: "start" }]);
  await page.click(".tunnel-row:nth-child(2) .row-toggle");
  await page.waitForFunction(() => window.__fake.calls("start_tunnel").length === 1);
  return page;
}

test("a start still on its way: removal and sign-out wait and stop what it started", async () => {
  // Removing the row: a start that succeeds is stopped, one that fails is not.
  for (const outcome of [{ ok: null }, { err: "нет" }]) {
    const page = await secondRowStarting();
    // The fields show what is being started and cannot change meanwhile.
    assert.equal(await page.isDisabled(".tunnel-row:nth-child(2) .row-port"), true);
    assert.equal(await page.isDisabled(".tunnel-row:nth-child(2) .row-subdomain"), true);
    await page.click(".tunnel-row:nth-child(2) .row-remove");
    await page.waitForTimeout(100);
    assert.equal(await rowCount(page), 2, "the row waits for its start");
    assert.deepEqual(await fakeCalls(page, "stop_tunnel"), []);
    await release(page, "start", outcome);
    await page.waitForFunction(() => document.querySelectorAll(".tunnel-row").length === 1);
    const [{ id }] = await fakeCalls(page, "start_tunnel");
    assert.deepEqual(await fakeCalls(page, "stop_tunnel"), "ok" in outcome ? [{ id }] : []);
  }

  // A stop that fails during the removal keeps the row, shown running.
  {
    const page = await secondRowStarting();
    await script(page, "stop_tunnel", [{ err: "не остановился" }]);
    await page.click(".tunnel-row:nth-child(2) .row-remove");
    await release(page, "start", { ok: null });
    await page.waitForFunction(() => window.__fake.calls("stop_tunnel").length === 1);
    await page.waitForTimeout(50);
    assert.equal(await rowCount(page), 2);
    assert.equal(await toggleText(page, 2), "Отключить");
  }

  // Signing out: the sign-out waits for the start, stops it first, and no
  // new start goes out while it runs.
  {
    const page = await secondRowStarting();
    await script(page, "stop_tunnel", [{ hold: "stop" }]);
    await page.click("#logout-btn");
    await page.waitForTimeout(100);
    assert.deepEqual(await fakeCalls(page, "stop_tunnel"), []);
    assert.deepEqual(await fakeCalls(page, "clear_authtoken"), []);
    await release(page, "start", { ok: null });
    await page.waitForFunction(() => window.__fake.calls("stop_tunnel").length === 1);
    await page.click(".tunnel-row:nth-child(1) .row-toggle");
    await release(page, "stop", { ok: null });
    await page.waitForSelector("#auth-form:not([hidden])");
    const starts = await fakeCalls(page, "start_tunnel");
    assert.equal(starts.length, 1, "no start while signing out");
    assert.deepEqual(await fakeCalls(page, "stop_tunnel"), [{ id: starts[0].id }]);
    const order = await page.evaluate(() =>
      window.__fake.log.map((e) => e.cmd).filter((c) => ["stop_tunnel", "clear_authtoken"].includes(c)),
    );
    assert.deepEqual(order, ["stop_tunnel", "clear_authtoken"]);
  }
});

test("exits: one before the start's answer, a stopped process's late one, a killed tunnel", async () => {
  const { page } = await fx.open({ api: account(["a"], 3) });
  await signIn(page);
  const start = async (outcome) => {
    await script(page, "start_tunnel", [{ hold: "start" }]);
    await page.click(".row-toggle");
    await page.waitForFunction(() => document.querySelector(".row-port").disabled);
    const id = await page.evaluate(() => window.__fake.calls("start_tunnel").at(-1).id);
    return { id, answer: () => release(page, "start", outcome) };
  };
  const state = () =>
    page.$eval(".tunnel-row", (r) => [
      r.querySelector(".row-toggle").textContent,
      r.querySelector(".row-port").disabled,
      r.querySelector(".row-error").hidden ? null : r.querySelector(".row-error").textContent,
    ]);

  // A process that dies at once: its end comes before the start's answer.
  for (const [code, message] of [
    [1, "процесс завершился с кодом 1"],
    [null, "процесс завершился по сигналу"],
  ]) {
    const { id, answer } = await start({ ok: null });
    await fire(page, "frpc-exit", { id, code });
    await answer();
    await page.waitForFunction(() => !document.querySelector(".row-port").disabled);
    assert.deepEqual(await state(), ["Подключить", false, message], `code ${code}`);
  }

  // Stopped by the user: its end (code null) says nothing, also when it
  // comes while the stop is still on its way.
  for (const late of [false, true]) {
    const { answer } = await start({ ok: null });
    await answer();
    await page.waitForSelector(".row-toggle.disconnect");
    const id = (await fakeCalls(page, "start_tunnel")).at(-1).id;
    if (late) {
      await page.click(".row-toggle");
      await page.waitForSelector(".row-toggle.connect");
      await fire(page, "frpc-exit", { id, code: null });
    } else {
      await script(page, "stop_tunnel", [{ hold: "stop" }]);
      await page.click(".row-toggle");
      await fire(page, "frpc-exit", { id, code: null });
      await release(page, "stop", { ok: null });
      await page.waitForSelector(".row-toggle.connect");
    }
    assert.deepEqual(await state(), ["Подключить", false, null], `late ${late}`);
  }

  // Stopped and started again at once: the old process's end arrives while
  // the new start is on its way and must not end the new tunnel.
  const first = await start({ ok: null });
  await first.answer();
  await page.waitForSelector(".row-toggle.disconnect");
  await page.click(".row-toggle");
  await page.waitForSelector(".row-toggle.connect");
  const second = await start({ ok: null });
  await fire(page, "frpc-exit", { id: second.id, code: null });
  await second.answer();
  await page.waitForSelector(".row-toggle.disconnect");
  assert.deepEqual(await state(), ["Отключить", true, null]);
  // Its own end, killed from outside, is reported.
  await fire(page, "frpc-exit", { id: second.id, code: null });
  assert.deepEqual(await state(), ["Подключить", false, "процесс завершился по сигналу"]);
});

test("a running row keeps the subdomain it runs under when the service drops it", async () => {
  let labels = ["a", "b", "c"];
  const { page, requests } = await fx.open({
    api: accountApi({
      "/v1/tokens/resolve": () => ({
        json: { email: "u@example.com", subdomains: labels.map((subdomain) => ({ subdomain })), plan_max_tunnels: 3 },
      }),
    }),
  });
  await signIn(page);
  await page.click("#add-row-btn");
  await page.click(".tunnel-row:nth-child(1) .row-toggle");
  await page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
  const [{ id }] = await fakeCalls(page, "start_tunnel");

  labels = ["b", "c"];
  await page.click("#refresh-subdomains-btn");
  while (requests.filter((r) => r.path === "/v1/tokens/resolve").length < 2) {
    await page.waitForTimeout(20);
  }
  await page.waitForTimeout(100);
  assert.deepEqual(await rowsState(page), [
    ["a", ["a", "c"], "3000", false],
    ["b", ["b", "c"], "3001", true],
  ]);
  assert.equal(await page.getAttribute(".tunnel-row:nth-child(1) .row-subdomain", "title"), "a");
  await fire(page, "frpc-log", { id, line: "[I] start proxy success" });
  assert.equal(await page.textContent(".tunnel-row:nth-child(1) .row-link"), `https://a.${fx.domain}`);
  // No listed label carries a tunnel: a share goes to the first one.
  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: ["/d/x.txt"] });
  await page.waitForFunction(() => window.__fake.calls("start_share").length === 1);
  assert.equal((await fakeCalls(page, "start_share"))[0].subdomain, "b");

  // Once stopped, the row lets the label go.
  await page.click("#tab-tunnels");
  await page.click(".tunnel-row:nth-child(1) .row-toggle");
  await page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.connect");
  assert.deepEqual(await rowsState(page), [
    ["c", ["c"], "3000", true],
    ["b", ["b"], "3001", true],
  ]);
});

test("ports outside 1..65535 are refused in the row; Enter in the port keeps the page", async () => {
  const { page } = await fx.open({ api: account(["a"], 3) });
  await signIn(page);
  for (const typed of ["", "0", "65536", "-1", "80.5", "1e3"]) {
    await page.fill(".row-port", typed);
    await page.click(".row-toggle");
    assert.equal(await rowError(page, 1), "порт — число от 1 до 65535", JSON.stringify(typed));
    assert.equal(await toggleText(page, 1), "Подключить");
  }
  assert.deepEqual(await fakeCalls(page, "start_tunnel"), []);
  for (const port of [1, 65535]) {
    await page.fill(".row-port", String(port));
    await page.click(".row-toggle");
    await page.waitForSelector(".row-toggle.disconnect");
    assert.equal((await fakeCalls(page, "start_tunnel")).at(-1).localPort, port);
    assert.equal(await rowError(page, 1), null);
    await page.click(".row-toggle");
    await page.waitForSelector(".row-toggle.connect");
  }

  // The lone field of the tunnel form: Enter would submit it and reload.
  assert.equal(await enterKeepsPage(page, ".row-port"), true);
  assert.equal(await page.isVisible("#workspace"), true);
});

test("a restored session shows the tunnels that still run as running rows", async () => {
  const running = [
    { id: "t-1", subdomain: "gamma", local_port: 8080, connected: false },
    { id: "t-2", subdomain: "gone", local_port: 5173, connected: false },
  ];
  const { page } = await fx.open({
    shell: {
      saved: { domain: "x", authtoken: "tunnel-token-1" },
      script: { list_tunnels: [{ ok: running }] },
    },
  });
  await page.waitForFunction(() => document.querySelectorAll(".tunnel-row .row-toggle.disconnect").length === 2);
  // The fresh idle row gives way; each tunnel keeps its label (even one the
  // service no longer lists) and port, locked as in any running row.
  const state = await page.$$eval(".tunnel-row", (rows) =>
    rows.map((r) => [
      r.querySelector(".row-subdomain").value,
      r.querySelector(".row-subdomain").disabled,
      r.querySelector(".row-port").value,
      r.querySelector(".row-port").disabled,
      r.querySelector(".row-toggle").textContent,
      r.querySelector(".row-remove").hidden,
    ]),
  );
  assert.deepEqual(state, [
    ["gamma", true, "8080", true, "Отключить", true],
    ["gone", true, "5173", true, "Отключить", true],
  ]);
  // A new row takes a label no running row holds.
  await page.click("#add-row-btn");
  assert.equal(await page.$eval(".tunnel-row:nth-child(3) .row-subdomain", (s) => s.value), "alpha");
  // The rows are the tunnels: their events arrive, and a stop stops them.
  await fire(page, "frpc-log", { id: "t-1", line: "start proxy success" });
  assert.equal(await page.textContent(".tunnel-row:nth-child(1) .row-link"), `https://gamma.${fx.domain}`);
  await page.click(".tunnel-row:nth-child(2) .row-toggle");
  await page.waitForSelector(".tunnel-row:nth-child(2) .row-toggle.connect");
  assert.deepEqual(await fakeCalls(page, "stop_tunnel"), [{ id: "t-2" }]);
  await fire(page, "frpc-exit", { id: "t-1", code: 1 });
  assert.equal(await page.textContent(".tunnel-row:nth-child(1) .row-error"), "процесс завершился с кодом 1");

  // A tunnel whose success line came before the restore shows its link again.
  {
    const { page: restored, errors } = await fx.open({
      shell: {
        saved: { domain: "x", authtoken: "tunnel-token-1" },
        script: {
          list_tunnels: [
            {
              ok: [
                { id: "t-1", subdomain: "beta", local_port: 8080, connected: true },
                { id: "t-2", subdomain: "gamma", local_port: 5173, connected: false },
              ],
            },
          ],
        },
      },
    });
    await restored.waitForFunction(() => document.querySelectorAll(".row-toggle.disconnect").length === 2);
    const links = await restored.$$eval(".tunnel-row .row-link", (l) =>
      l.map((a) => (a.hidden ? null : [a.textContent, a.getAttribute("href"), a.title])),
    );
    const url = `https://beta.${fx.domain}`;
    assert.deepEqual(links, [[url, url, url], null]);
    // The link opens in the system browser, as one shown by a success line.
    await restored.click(".tunnel-row:nth-child(1) .row-link");
    await restored.waitForFunction(() => window.__fake.calls("@openUrl").length === 1);
    assert.deepEqual(await fakeCalls(restored, "@openUrl"), [{ url }]);
    // The other row's success line still shows its own.
    await fire(restored, "frpc-log", { id: "t-2", line: "start proxy success" });
    assert.equal(await restored.textContent(".tunnel-row:nth-child(2) .row-link"), `https://gamma.${fx.domain}`);
    assert.deepEqual(errors, []);
  }

  // Nothing runs, or the call fails: the usual single idle row.
  for (const answer of [{ ok: [] }, { err: "сбой" }]) {
    const { page: quiet } = await fx.open({
      shell: { saved: { domain: "x", authtoken: "tunnel-token-1" }, script: { list_tunnels: [answer] } },
    });
    await quiet.waitForSelector("#workspace:not([hidden])");
    await quiet.waitForFunction(() => window.__fake.calls("list_tunnels").length === 1);
    assert.deepEqual(
      await quiet.$$eval(".tunnel-row .row-toggle", (t) => t.map((b) => b.textContent)),
      ["Подключить"],
    );
  }
});
