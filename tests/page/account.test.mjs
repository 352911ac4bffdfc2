// The sign-in card, the service API calls, restore and sign-out.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  PageFixture,
  accountApi,
  fakeCalls,
  fakeLog,
  fire,
  script,
  signIn,
} from "./support.mjs";

const fx = new PageFixture();
before(() => fx.start());
after(() => fx.stop());

const text = (page, selector) => page.textContent(selector);
const isHidden = (page, selector) => page.$eval(selector, (e) => e.hidden);
// The window height is fitted along the way; these checks are about the
// account's own steps.
const steps = (log) =>
  log
    .filter((e) => e.cmd !== "resize_window")
    .map((e) => (e.cmd === "@fetch" ? new URL(e.args.url).pathname : e.cmd));

test("a verified sign-in asks for a token, reads the account, stores the token and opens the Tunnels tab", async () => {
  for (const verified of [true, undefined]) {
    const answer = { email_verified: verified, access_token: "acc-9" };
    if (verified === undefined) delete answer.email_verified;
    const { page, requests, errors } = await fx.open({
      api: accountApi({ "/v1/auth/login": () => ({ json: answer }) }),
    });
    // An e-mail input drops outer blanks itself; the page changes nothing else.
    await signIn(page, "User@Example.com", " pass word ");

    assert.deepEqual(requests.map((r) => [r.path, r.body]), [
      ["/v1/auth/login", { email: "User@Example.com", password: " pass word " }],
      ["/v1/tokens", { label: "GUI" }],
      ["/v1/tokens/resolve", { token: "tunnel-token-1" }],
    ]);
    assert.equal(requests[0].headers["content-type"], "application/json");
    assert.equal(requests[0].headers.authorization, undefined);
    assert.equal(requests[1].headers.authorization, "Bearer acc-9");
    assert.equal(requests[2].headers.authorization, undefined);
    assert.deepEqual(steps(await fakeLog(page)).slice(0, 6), [
      "load_authtoken",
      "/v1/auth/login",
      "/v1/tokens",
      "/v1/tokens/resolve",
      "save_authtoken",
      "list_shares",
    ]);
    assert.deepEqual(await fakeCalls(page, "save_authtoken"), [
      { domain: fx.domain, authtoken: "tunnel-token-1" },
    ]);
    assert.equal(await text(page, "#account-email"), "user@example.com");
    assert.equal(await page.inputValue("#password"), "");
    assert.equal(await page.inputValue("#email"), "User@Example.com");
    assert.equal(await isHidden(page, "#auth-form"), true);
    assert.equal(await page.getAttribute("#tab-tunnels", "aria-selected"), "true");
    assert.equal(await page.$$eval(".tunnel-row", (r) => r.length), 1);
    assert.deepEqual(errors, []);
  }
});

test("an unverified account gets the notice; resend sends the notice's address", async () => {
  let resendAnswer = { status: 202, body: "" };
  const { page, requests } = await fx.open({
    api: accountApi({
      "/v1/auth/login": () => ({ json: { email_verified: false, access_token: "acc" } }),
      "/v1/auth/resend": () => resendAnswer,
    }),
  });
  await page.fill("#email", "new@example.com");
  await page.fill("#password", "pw");
  await page.click("#auth-btn");
  await page.waitForSelector("#verify-note:not([hidden])");

  assert.equal(
    await text(page, "#verify-note"),
    "Почта не подтверждена — мы отправили ссылку на new@example.com. Проверьте входящие.",
  );
  assert.equal(await isHidden(page, "#verify-actions"), false);
  assert.equal(await isHidden(page, "#verify-resend-status"), true);
  assert.equal(await isHidden(page, "#workspace"), true);
  assert.equal(await text(page, "#auth-btn"), "Войти");
  assert.equal(await page.isEnabled("#auth-btn"), true);
  assert.equal(await page.inputValue("#password"), "");
  assert.deepEqual(requests.map((r) => r.path), ["/v1/auth/login"]);
  assert.deepEqual(await fakeCalls(page, "save_authtoken"), []);

  // The field changes; the resend still names the address of the notice.
  await page.fill("#email", "other@example.com");
  await page.click("#verify-resend-btn");
  await page.waitForSelector("#verify-resend-status:not([hidden])");
  assert.deepEqual(requests.at(-1), {
    path: "/v1/auth/resend",
    body: { email: "new@example.com" },
    headers: requests.at(-1).headers,
  });
  assert.equal(await text(page, "#verify-resend-status"), "Письмо отправлено — проверьте входящие.");
  assert.equal(await page.getAttribute("#verify-resend-status", "class"), "form-hint");
  assert.equal(await page.isEnabled("#verify-resend-btn"), true);

  resendAnswer = { status: 429, json: { detail: "Слишком часто" } };
  await page.click("#verify-resend-btn");
  await page.waitForFunction(
    () => document.querySelector("#verify-resend-status").className === "form-error",
  );
  assert.equal(await text(page, "#verify-resend-status"), "Слишком часто");

  // A verified sign-in afterwards drops the notice.
  requests.length = 0;
  await page.evaluate(() => {
    document.querySelector("#email").value = "new@example.com";
  });
  await page.route(`https://my.${fx.domain}/v1/auth/login`, (route) =>
    route.fulfill({
      headers: { "access-control-allow-origin": "*", "content-type": "application/json" },
      body: JSON.stringify({ access_token: "acc" }),
    }),
  );
  await page.fill("#password", "pw");
  await page.click("#auth-btn");
  await page.waitForSelector("#workspace:not([hidden])");
  assert.equal(await isHidden(page, "#verify-note"), true);
  assert.equal(await isHidden(page, "#verify-actions"), true);
});

test("failed sign-ins show the error text and keep what was typed", async () => {
  const login = (answer) => ({ "/v1/auth/login": () => answer });
  const is = (expected) => (t) => t === expected;
  const parserMessage = (t) => t.length > 0 && !t.includes("ошибка сервера");
  const cases = [
    ["service detail", login({ status: 401, json: { detail: "Неверный пароль" } }), is("Неверный пароль")],
    ["empty body", login({ status: 502, body: "" }), is("ошибка сервера (502)")],
    ["empty detail", login({ status: 500, json: { detail: "" } }), is("ошибка сервера (500)")],
    [
      "validation list",
      login({ status: 422, json: { detail: [{ loc: ["body", "email"], msg: "value is not a valid email", type: "value_error" }, { msg: "second" }] } }),
      is("value is not a valid email"),
    ],
    ["empty list", login({ status: 422, json: { detail: [] } }), is("ошибка сервера (422)")],
    ["list without a text msg", login({ status: 422, json: { detail: [{ msg: 3 }] } }), is("ошибка сервера (422)")],
    ["list of texts", login({ status: 422, json: { detail: ["bad"] } }), is("ошибка сервера (422)")],
    ["empty msg", login({ status: 422, json: { detail: [{ msg: "" }] } }), is("ошибка сервера (422)")],
    ["object", login({ status: 400, json: { detail: { code: "x" } } }), is("ошибка сервера (400)")],
    ["null detail", login({ status: 403, json: { detail: null } }), is("ошибка сервера (403)")],
    ["JSON null body", login({ status: 500, json: null }), is("ошибка сервера (500)")],
    ["token refused", { "/v1/tokens": () => ({ status: 403, json: { detail: "нет" } }) }, is("нет")],
    ["not JSON", login({ status: 200, body: "<html>" }), parserMessage],
    ["not JSON, error status", login({ status: 500, body: "oops" }), is("ошибка сервера (500)")],
  ];

  for (const [name, overrides, check] of cases) {
    const { page, requests } = await fx.open({ api: accountApi(overrides) });
    await page.fill("#email", "user@example.com");
    await page.fill("#password", "typed pw");
    await page.click("#auth-btn");
    await page.waitForSelector("#auth-error:not([hidden])");
    const shown = await text(page, "#auth-error");
    assert.ok(check(shown), `${name}: ${shown}`);
    assert.equal(await page.inputValue("#password"), "typed pw", name);
    assert.equal(await page.inputValue("#email"), "user@example.com", name);
    assert.equal(await text(page, "#auth-btn"), "Войти", name);
    assert.equal(await page.isEnabled("#auth-btn"), true, name);
    assert.deepEqual(await fakeCalls(page, "save_authtoken"), [], name);
    assert.ok(!requests.some((r) => r.path === "/v1/tokens/resolve"), name);
  }
});

test("the token is stored only once the account it opens was understood", async () => {
  // One page, signing in again after each failure, against answers changed
  // between the attempts.
  const base = accountApi();
  let answers = {};
  const api = Object.fromEntries(
    Object.keys(base).map((path) => [path, (...args) => (answers[path] ?? base[path])(...args)]),
  );
  const { page, requests, errors } = await fx.open({ api });
  const steps = ["/v1/auth/login", "/v1/tokens", "/v1/tokens/resolve"];
  const cases = [
    ["login not an object", { "/v1/auth/login": () => ({ json: null }) }, "неожиданный ответ сервера", 1],
    ["no token issued", { "/v1/tokens": () => ({ json: { token: null } }) }, "неожиданный ответ сервера", 2],
    ["resolve refused", { "/v1/tokens/resolve": () => ({ status: 401, json: { detail: "нет" } }) }, "нет", 3],
    [
      "a proxy's error page",
      { "/v1/tokens/resolve": () => ({ status: 502, body: "<html>Bad Gateway</html>" }) },
      "ошибка сервера (502)",
      3,
    ],
    ["unreachable", { "/v1/tokens/resolve": () => "abort" }, null, 3],
    ["null", { "/v1/tokens/resolve": () => ({ json: null }) }, "неожиданный ответ сервера", 3],
    ["a list", { "/v1/tokens/resolve": () => ({ json: [{ subdomain: "alpha" }] }) }, "неожиданный ответ сервера", 3],
  ];
  await page.fill("#email", "user@example.com");
  await page.fill("#password", "pw");
  for (const [name, changed, message, asked] of cases) {
    answers = changed;
    requests.length = 0;
    await page.click("#auth-btn");
    await page.waitForFunction(
      () => !document.querySelector("#auth-error").hidden && !document.querySelector("#auth-btn").disabled,
    );
    if (message !== null) assert.equal(await text(page, "#auth-error"), message, name);
    assert.deepEqual(requests.map((r) => r.path), steps.slice(0, asked), name);
    assert.deepEqual(await fakeCalls(page, "save_authtoken"), [], name);
    assert.equal(await isHidden(page, "#workspace"), true, name);
  }
  assert.deepEqual(errors, []);
});

test("a list of subdomains with junk in it: the valid entries are offered, sign-in and restore work", async () => {
  const long = "x".repeat(5000);
  const edge = "y".repeat(63);
  const junk = {
    email: "user@example.com",
    subdomains: [
      { subdomain: long },
      null,
      42,
      "<b>bold</b>",
      { subdomain: "<img src=x onerror=\"window.__injected=1\">" },
      { subdomain: "alpha" },
      { subdomain: edge },
    ],
    plan_max_tunnels: "many",
  };
  const api = accountApi({ "/v1/tokens/resolve": () => ({ json: junk }) });
  const offered = (page) =>
    page.$$eval(".tunnel-row .row-subdomain option", (o) => o.map((e) => [e.value, e.textContent]));
  // A sign-in stores the token and shows the workspace with what is left.
  {
    const { page, errors } = await fx.open({ api });
    await signIn(page);
    assert.deepEqual(await fakeCalls(page, "save_authtoken"), [
      { domain: fx.domain, authtoken: "tunnel-token-1" },
    ]);
    assert.deepEqual(await offered(page), [["alpha", "alpha"], [edge, edge]]);
    // No plan limit that can be read: the two subdomains bound the rows.
    assert.equal(await page.$eval("#add-row-btn", (b) => b.hidden), false);
    await page.click("#add-row-btn");
    assert.equal(await page.$$eval(".tunnel-row", (r) => r.length), 2);
    assert.equal(await page.$eval("#add-row-btn", (b) => b.hidden), true);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await page.$$eval("img", (i) => i.length), 1, "only the logo");
    // The longest label the rule allows stays inside the row.
    const row = await page.$eval(".tunnel-row:nth-child(2) .row-subdomain", (select) => {
      const box = select.getBoundingClientRect();
      return { value: select.value, right: box.right, width: document.documentElement.clientWidth };
    });
    assert.equal(row.value, edge);
    assert.ok(row.right <= row.width, JSON.stringify(row));
    assert.deepEqual(errors, []);
  }
  // A restore and a refresh read the same way.
  {
    const { page, errors } = await fx.open({ api, shell: { saved: { domain: fx.domain, authtoken: "t" } } });
    await page.waitForSelector("#workspace:not([hidden])");
    assert.deepEqual(await offered(page), [["alpha", "alpha"], [edge, edge]]);
    await page.click("#refresh-subdomains-btn");
    await page.waitForFunction(() => window.__fake.log.filter((e) => e.cmd === "@fetch").length === 2);
    await page.waitForTimeout(50);
    assert.deepEqual(await offered(page), [["alpha", "alpha"], [edge, edge]]);
    assert.deepEqual(await fakeCalls(page, "clear_authtoken"), []);
    assert.deepEqual(errors, []);
  }
});

test("an unreachable service names the service domain and the page's origin", async () => {
  const { page } = await fx.open({ api: accountApi({ "/v1/auth/login": () => "abort" }) });
  await page.fill("#email", "user@example.com");
  await page.fill("#password", "pw");
  await page.click("#auth-btn");
  await page.waitForSelector("#auth-error:not([hidden])");
  const origin = new URL(fx.server.url).origin;
  const shown = await text(page, "#auth-error");
  const prefix = `запрос не дошёл до ${fx.domain} (origin webview: ${origin}) — `;
  assert.ok(shown.startsWith(prefix), shown);
  assert.ok(shown.length > prefix.length, "the web view's own message follows");
});

test("the button reads Вход... while a sign-in runs; a native save error is shown", async () => {
  let open;
  const gate = new Promise((resolve) => (open = resolve));
  const { page } = await fx.open({
    api: accountApi({
      "/v1/auth/login": async () => {
        await gate;
        return { json: { email_verified: true, access_token: "a" } };
      },
    }),
  });
  await script(page, "save_authtoken", [{ err: "не удалось сохранить: нет места" }]);
  await page.fill("#email", "user@example.com");
  await page.fill("#password", "pw");
  await page.click("#auth-btn");
  await page.waitForFunction(() => document.querySelector("#auth-btn").textContent === "Вход...");
  assert.equal(await page.isEnabled("#auth-btn"), false);
  open();
  await page.waitForSelector("#auth-error:not([hidden])");
  assert.equal(await text(page, "#auth-error"), "не удалось сохранить: нет места");
  assert.equal(await page.inputValue("#password"), "pw");
  assert.equal(await isHidden(page, "#workspace"), true);
});

test("forgot password opens the dashboard with the trimmed, encoded address", async () => {
  const { page } = await fx.open();
  const base = `https://my.${fx.domain}/#reset-request`;
  const cases = [
    ["  a+b@example.com \t", `${base}=a%2Bb%40example.com`],
    ["имя@пример.рф", `${base}=${encodeURIComponent("имя@пример.рф")}`],
    ["", base],
    ["   ", base],
  ];
  for (const [i, [typed, url]] of cases.entries()) {
    await page.evaluate((v) => {
      document.querySelector("#email").value = v;
    }, typed);
    await page.click("#forgot-password-btn");
    await page.waitForFunction((n) => window.__fake.calls("@openUrl").length === n, i + 1);
    assert.equal((await fakeCalls(page, "@openUrl")).at(-1).url, url, JSON.stringify(typed));
  }
  assert.equal(await isHidden(page, "#auth-form"), false);
  assert.equal(await page.evaluate(() => location.hash), "");
});

test("restore: no record, a good token, a failing resolve, a failing load", async () => {
  // No record: the sign-in step stays, nothing is asked of the service.
  {
    const { page, requests } = await fx.open();
    await page.waitForTimeout(100);
    assert.deepEqual(requests, []);
    assert.equal(await isHidden(page, "#auth-form"), false);
    assert.equal(await isHidden(page, "#auth-error"), true);
  }
  // A good token opens the workspace without a sign-in.
  {
    const { page, requests } = await fx.open({
      shell: { saved: { domain: fx.domain, authtoken: "stored-token" } },
    });
    await page.waitForSelector("#workspace:not([hidden])");
    assert.deepEqual(requests.map((r) => [r.path, r.body]), [
      ["/v1/tokens/resolve", { token: "stored-token" }],
    ]);
    assert.equal(await text(page, "#account-email"), "user@example.com");
    assert.deepEqual(await fakeCalls(page, "clear_authtoken"), []);
  }
  // A failing resolve (refused or unreachable) deletes the token.
  for (const resolve of [() => ({ status: 401, json: { detail: "invalid token" } }), () => "abort"]) {
    const { page } = await fx.open({
      shell: { saved: { domain: fx.domain, authtoken: "old" } },
      api: accountApi({ "/v1/tokens/resolve": resolve }),
    });
    await page.waitForSelector("#auth-error:not([hidden])");
    assert.equal(
      await text(page, "#auth-error"),
      "Сохранённая сессия больше не действительна — войдите заново.",
    );
    assert.equal((await fakeCalls(page, "clear_authtoken")).length, 1);
    assert.equal(await isHidden(page, "#workspace"), true);
  }
  // A failing load leaves the stored file alone and shows nothing.
  {
    const { page, requests } = await fx.open({
      shell: {
        saved: { domain: fx.domain, authtoken: "t" },
        script: { load_authtoken: [{ err: "auth.json: неверный JSON" }] },
      },
    });
    await page.waitForTimeout(150);
    assert.deepEqual(requests, []);
    assert.deepEqual(await fakeCalls(page, "clear_authtoken"), []);
    assert.equal(await isHidden(page, "#auth-error"), true);
    assert.equal(await isHidden(page, "#auth-form"), false);
  }
});

test("sign-out runs its steps in order and the next sign-in starts clean", async () => {
  const { page, requests } = await fx.open();
  await signIn(page);
  // A running tunnel, two shared items and the browser switched on.
  await page.click(".row-toggle");
  await page.waitForSelector(".row-toggle.disconnect");
  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: ["/home/u/a.txt", "/home/u/docs"] });
  await page.waitForFunction(() => document.querySelectorAll(".share-item").length === 2);
  await page.check("#share-browse");
  await page.waitForSelector("#share-browse-line:not([hidden])");
  const before = (await fakeLog(page)).length;
  const tunnelId = (await fakeCalls(page, "start_tunnel"))[0].id;
  const ids = await page.evaluate(() => window.__fake.native.items.map((i) => i.id));

  await page.click("#logout-btn");
  await page.waitForSelector("#auth-form:not([hidden])");
  const tail = (await fakeLog(page)).slice(before).filter((e) => !["resize_window", "list_shares", "share_counters"].includes(e.cmd));
  assert.deepEqual(
    tail.map((e) => [e.cmd === "@fetch" ? new URL(e.args.url).pathname : e.cmd, e.cmd === "@fetch" ? JSON.parse(e.args.body) : e.args]),
    [
      ["stop_tunnel", { id: tunnelId }],
      ["remove_share", { id: ids[0] }],
      ["remove_share", { id: ids[1] }],
      ["set_file_browser", { enabled: false }],
      ["/v1/tokens/revoke-self", { token: "tunnel-token-1" }],
      ["clear_authtoken", {}],
    ],
  );
  assert.equal(await page.inputValue("#email"), "");
  assert.equal(await page.inputValue("#password"), "");
  assert.equal(await page.evaluate(() => document.activeElement.id), "email");
  assert.equal(await isHidden(page, "#auth-error"), true);
  assert.equal(await isHidden(page, "#workspace"), true);
  assert.equal(await page.isChecked("#share-browse"), false);

  requests.length = 0;
  await signIn(page);
  assert.equal(await page.getAttribute("#tab-tunnels", "aria-selected"), "true");
  assert.equal(await isHidden(page, "#pane-files"), true);
  assert.equal(await page.isChecked("#share-browse"), false);
  assert.equal(await page.$$eval("#share-rows tr", (r) => r.length), 0);
  assert.equal(await page.$$eval(".tunnel-row", (r) => r.length), 1);
  assert.equal(await text(page, ".row-toggle"), "Подключить");
});

test("sign-out: logged failures go on, a tunnel that will not stop ends it", async () => {
  // Switch and revocation failures are only logged.
  {
    const { page } = await fx.open({
      api: accountApi({ "/v1/tokens/revoke-self": () => ({ status: 500, body: "" }) }),
    });
    await signIn(page);
    await script(page, "set_file_browser", [{ err: "сломалось" }]);
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    await page.click("#logout-btn");
    await page.waitForSelector("#auth-form:not([hidden])");
    assert.equal((await fakeCalls(page, "clear_authtoken")).length, 1);
    assert.ok(consoleLines.some((l) => l.includes("set_file_browser failed")), consoleLines.join("\n"));
    assert.ok(consoleLines.some((l) => l.includes("revoke-self failed")), consoleLines.join("\n"));
  }
  // stop_tunnel fails: the page stays in the workspace, the token stays.
  {
    const { page } = await fx.open();
    await signIn(page);
    await page.click(".row-toggle");
    await page.waitForSelector(".row-toggle.disconnect");
    await script(page, "stop_tunnel", [{ err: "не остановился" }]);
    await page.click("#logout-btn");
    await page.waitForFunction(() => window.__fake.calls("stop_tunnel").length === 1);
    await page.waitForTimeout(100);
    assert.equal(await isHidden(page, "#workspace"), false);
    assert.deepEqual(await fakeCalls(page, "clear_authtoken"), []);
    assert.deepEqual(await fakeCalls(page, "set_file_browser"), []);
    assert.equal(await text(page, ".row-toggle"), "Отключить");
  }
});

test("footer: dashboard link opens the system browser; build stamp when present", async () => {
  // Without build-info the footer has only the link, and no error.
  {
    delete fx.server.extra["/build-info.js"];
    const { page, errors } = await fx.open();
    assert.equal(await page.getAttribute("#dashboard-link", "href"), `https://my.${fx.domain}`);
    await page.click("#dashboard-link");
    await page.waitForFunction(() => window.__fake.calls("@openUrl").length === 1);
    assert.deepEqual(await fakeCalls(page, "@openUrl"), [{ url: `https://my.${fx.domain}` }]);
    assert.equal(new URL(page.url()).origin, new URL(fx.server.url).origin);
    assert.equal(await page.$$eval(".build-stamp", (s) => s.length), 0);
    assert.deepEqual(errors, []);
  }
  for (const [commit, expected] of [["abc1234", "сборка abc1234 · 2026-12-15 06:30"], ["", null]]) {
    fx.server.extra["/build-info.js"] = `export const BUILD = { commit: "${commit}", builtAt: "2026-12-15 06:30" };\n`;
    const { page } = await fx.open();
    await page.waitForTimeout(100);
    const stamps = await page.$$eval(".bottom-links > *", (s) => s.map((e) => [e.className, e.textContent]));
    assert.deepEqual(
      stamps,
      expected === null
        ? [["dashboard-link", "Панель управления"]]
        : [["dashboard-link", "Панель управления"], ["build-stamp", expected]],
    );
  }
  delete fx.server.extra["/build-info.js"];
});
