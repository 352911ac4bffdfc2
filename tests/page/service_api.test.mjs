// The service API call and its error texts, without a browser: `send` stands
// in for fetch and answers with real Response objects.

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  NO_PLAN_LIMIT,
  issuedToken,
  resolvedAccount,
  serviceApi,
  serviceErrorText,
} from "../../page/service-api.js";
import { errorText, outcome } from "../../page/shell.js";

// An apiPost whose requests are recorded and answered by `answer(url, init)`.
function recordingApi(answer) {
  const sent = [];
  const apiPost = serviceApi({
    send: async (url, init) => {
      sent.push({ url, init });
      return answer(url, init);
    },
    origin: "oxlet://localhost",
  });
  return { apiPost, sent };
}

const json = (status, value) =>
  new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });

test("the request: POST of a JSON body to the service host, bearer only when given", async () => {
  const { apiPost, sent } = recordingApi(() => json(200, { token: "t" }));
  assert.deepEqual(await apiPost("example.test", "/v1/tokens", { label: "GUI" }, "access-1"), {
    token: "t",
  });
  await apiPost("example.test", "/v1/auth/login", { email: "a@b", password: "p" });
  assert.deepEqual(
    sent.map(({ url, init }) => [url, init.method, init.headers, JSON.parse(init.body)]),
    [
      [
        "https://my.example.test/v1/tokens",
        "POST",
        { "Content-Type": "application/json", Authorization: "Bearer access-1" },
        { label: "GUI" },
      ],
      [
        "https://my.example.test/v1/auth/login",
        "POST",
        { "Content-Type": "application/json" },
        { email: "a@b", password: "p" },
      ],
    ],
  );
});

test("answers: an empty success body reads as an empty object", async () => {
  const { apiPost } = recordingApi(() => new Response("", { status: 202 }));
  assert.deepEqual(await apiPost("example.test", "/v1/auth/resend", { email: "a@b" }), {});
});

test("failed answers give the service's own text, else the status", async () => {
  const cases = [
    // [status, body, message]
    [401, { detail: "Неверный пароль" }, "Неверный пароль"],
    [422, { detail: [{ msg: "value is not a valid email", loc: ["body", "email"] }] }, "value is not a valid email"],
    [422, { detail: [{ loc: ["body"] }, { msg: "second" }] }, "ошибка сервера (422)"],
    [400, { detail: "" }, "ошибка сервера (400)"],
    [500, { detail: { nested: "object" } }, "ошибка сервера (500)"],
    [503, {}, "ошибка сервера (503)"],
    [502, null, "ошибка сервера (502)"],
    [404, [], "ошибка сервера (404)"],
  ];
  for (const [status, body, message] of cases) {
    const { apiPost } = recordingApi(() => json(status, body));
    await assert.rejects(apiPost("example.test", "/v1/x", {}), { message }, `${status} ${JSON.stringify(body)}`);
  }
  const { apiPost } = recordingApi(() => new Response("", { status: 500 }));
  await assert.rejects(apiPost("example.test", "/v1/x", {}), { message: "ошибка сервера (500)" });
});

test("a request that never arrives names the domain, the origin and the cause", async () => {
  const { apiPost } = recordingApi(() => {
    throw new TypeError("Failed to fetch");
  });
  await assert.rejects(apiPost("example.test", "/v1/auth/login", {}), {
    message: "запрос не дошёл до example.test (origin webview: oxlet://localhost) — Failed to fetch",
  });
});

test("an answer that is not JSON: the status when it failed, else the parser's message", async () => {
  // A proxy's error page in front of the service says nothing of the service.
  for (const status of [502, 404, 500, 301]) {
    const { apiPost } = recordingApi(
      () => new Response("<html><h1>502 Bad Gateway</h1></html>", { status, headers: { "content-type": "text/html" } }),
    );
    await assert.rejects(apiPost("example.test", "/v1/x", {}), { message: `ошибка сервера (${status})` });
  }
  for (const status of [200, 201, 202]) {
    const { apiPost } = recordingApi(() => new Response("<html>gateway</html>", { status }));
    await assert.rejects(apiPost("example.test", "/v1/x", {}), (e) => {
      assert.ok(e instanceof SyntaxError, String(e));
      assert.ok(!e.message.includes("ошибка сервера"), e.message);
      return true;
    });
  }
});

test("a resolve answer keeps only what passes the subdomain rule and a whole plan limit", () => {
  const long = "a".repeat(5000);
  const edge = "b".repeat(63);
  const account = resolvedAccount({
    email: "user@example.com",
    subdomains: [
      { subdomain: "alpha" },
      { subdomain: long },
      null,
      42,
      "beta",
      { subdomain: "<b>html</b>" },
      { subdomain: '<img src=x onerror="alert(1)">' },
      { subdomain: edge },
      { subdomain: "b".repeat(64) },
      { subdomain: "-dash" },
      { subdomain: "dash-" },
      { subdomain: "Upper" },
      { subdomain: "with.dot" },
      { subdomain: "" },
      { subdomain: 7 },
      { subdomain: null },
      {},
      [{ subdomain: "listed" }],
      { subdomain: "a-b", id: 9, extra: { deep: true } },
      { subdomain: "0" },
    ],
    plan_max_tunnels: 2,
  });
  assert.deepEqual(account, {
    email: "user@example.com",
    subdomains: [{ subdomain: "alpha" }, { subdomain: edge }, { subdomain: "a-b" }, { subdomain: "0" }],
    planMaxTunnels: 2,
  });

  // A limit that is not a non-negative integer counts as none.
  const limits = [
    [0, 0],
    [3, 3],
    [-1, NO_PLAN_LIMIT],
    [2.5, NO_PLAN_LIMIT],
    ["2", NO_PLAN_LIMIT],
    [null, NO_PLAN_LIMIT],
    [undefined, NO_PLAN_LIMIT],
    [1e300, NO_PLAN_LIMIT],
    [true, NO_PLAN_LIMIT],
  ];
  for (const [given, expected] of limits) {
    assert.equal(resolvedAccount({ plan_max_tunnels: given }).planMaxTunnels, expected, String(given));
  }
  // No list, no e-mail text: nothing offered, nothing shown.
  for (const subdomains of [undefined, null, "alpha", { subdomain: "alpha" }, 5]) {
    assert.deepEqual(resolvedAccount({ subdomains, email: 5 }), {
      email: "",
      subdomains: [],
      planMaxTunnels: NO_PLAN_LIMIT,
    });
  }
});

test("answers that are no object, and a token that is no text, are not understood", () => {
  for (const data of [null, [], [{ subdomain: "a" }], "text", 5, true]) {
    assert.throws(() => resolvedAccount(data), { message: "неожиданный ответ сервера" }, JSON.stringify(data));
    assert.throws(() => issuedToken(data), { message: "неожиданный ответ сервера" }, JSON.stringify(data));
  }
  for (const token of [undefined, null, "", 5, ["t"], { t: 1 }]) {
    assert.throws(() => issuedToken({ token }), { message: "неожиданный ответ сервера" }, JSON.stringify(token));
  }
  assert.equal(issuedToken({ token: "tunnel-token-1", label: "GUI" }), "tunnel-token-1");
});

test("serviceErrorText picks the readable part of a detail", () => {
  const cases = [
    ["текст", "текст"],
    ["", null],
    [[{ msg: "first" }, { msg: "second" }], "first"],
    [[{ msg: "" }], null],
    [[{ msg: 5 }], null],
    [[null], null],
    [[], null],
    [{ msg: "not a list" }, null],
    [undefined, null],
    [null, null],
    [42, null],
  ];
  for (const [detail, expected] of cases) {
    assert.equal(serviceErrorText(detail), expected, JSON.stringify(detail));
  }
});

test("errorText reads bare texts, errors and anything else", () => {
  assert.equal(errorText("нет сети"), "нет сети");
  assert.equal(errorText(new Error("сбой")), "сбой");
  assert.equal(errorText({ message: "как ошибка" }), "как ошибка");
  assert.equal(errorText(null), "null");
  assert.equal(errorText(17), "17");
});

test("outcome gives the value, or the failure's text even for an empty rejection", async () => {
  assert.deepEqual(await outcome(Promise.resolve(0)), [null, 0]);
  assert.deepEqual(await outcome(Promise.resolve(null)), [null, null]);
  assert.deepEqual(await outcome(Promise.reject("нет сети")), ["нет сети", undefined]);
  assert.deepEqual(await outcome(Promise.reject(new Error("сбой"))), ["сбой", undefined]);
  // A rejection with nothing still counts as a failure.
  assert.deepEqual(await outcome(Promise.reject(undefined)), ["undefined", undefined]);
  assert.deepEqual(await outcome(Promise.reject(null)), ["null", undefined]);
});
