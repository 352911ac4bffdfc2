// The page against the real native side: window.oxletShell forwards every
// command to build/tests/oxlet-harness (JSON lines over its stdin/stdout) and
// its events back to the page; the frpc stand-in sits beside the harness.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { HARNESS, Harness } from "./harness.mjs";
import { WIDTH, accountApi, launchBrowser, routeApi, screenshot, serverDomain, startStaticServer } from "./support.mjs";

const APP_ID = process.env.OXLET_APP_ID ?? "dev.oxlet.client";

// The shell of the page: commands and events go through the bindings below.
function installBridgeShell() {
  const handlers = {};
  window.__dispatch = (event, payload) => {
    for (const handler of handlers[event] ?? []) handler({ event, payload });
  };
  window.__opened = [];
  window.oxletShell = {
    async invoke(cmd, args) {
      const answer = await window.__native(cmd, args ?? {});
      if ("err" in answer) throw answer.err;
      return answer.ok;
    },
    listen(event, handler) {
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    openUrl(url) {
      window.__opened.push(url);
      return Promise.resolve();
    },
  };
}

// One request on a connection of its own, closed after the answer: a
// download counts once its client shows it took the answer, and a kept-alive
// connection shows it only when it closes or asks again.
function httpGet(url) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { agent: false }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      })
      .on("error", reject);
  });
}

let dir;
let server;
let browser;
let harness;

before(async () => {
  assert.ok(existsSync(HARNESS), `${HARNESS} is not built`);
  dir = await mkdtemp(path.join(os.tmpdir(), "oxlet-page-"));
  server = await startStaticServer();
  browser = await launchBrowser();
  harness = new Harness({ HOME: path.join(dir, "home"), XDG_DATA_HOME: path.join(dir, "xdg") });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
  if (harness) assert.equal(await harness.finish(), 0);
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("sign in, drop a folder and a file, download, see the counter", async () => {
  const domain = await serverDomain();
  const shared = path.join(dir, "Общая папка");
  await mkdir(path.join(shared, "вложенная"), { recursive: true });
  await writeFile(path.join(shared, "a.txt"), "alpha");
  await writeFile(path.join(shared, "вложенная", "b.txt"), "bravo!");
  const file = path.join(dir, "отчёт.txt");
  await writeFile(file, "0123456789");

  const context = await browser.newContext({ viewport: { width: WIDTH, height: 800 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.exposeBinding("__native", (_source, cmd, args) => harness.call(cmd, args));
  harness.onEvent = (event, payload) => {
    page.evaluate(([e, p]) => window.__dispatch(e, p), [event, payload]).catch(() => {});
  };
  await page.addInitScript(installBridgeShell);
  // The stand-in frpc takes its token as directives: report the proxy up.
  await routeApi(
    page,
    domain,
    accountApi({
      "/v1/tokens": () => ({ json: { token: "out=start proxy success" } }),
      "/v1/tokens/resolve": () => ({
        json: { email: "user@example.com", subdomains: [{ subdomain: "demo" }], plan_max_tunnels: 1 },
      }),
    }),
  );
  await page.goto(server.url);

  await page.fill("#email", "user@example.com");
  await page.fill("#password", "secret");
  await page.click("#auth-btn");
  await page.waitForSelector("#workspace:not([hidden])");
  // The token went to the real store.
  const saved = JSON.parse(await readFile(path.join(dir, "xdg", APP_ID, "auth.json"), "utf8"));
  assert.equal(saved.authtoken, "out=start proxy success");

  await page.click("#tab-files");
  await page.evaluate((paths) => window.__dispatch("drag-drop", { paths }), [shared, file]);
  await page.waitForFunction(() => document.querySelectorAll("#share-rows .share-item").length === 2);
  const rows = await page.$$eval("#share-rows .share-item", (items) =>
    items.map((r) => [
      r.querySelector(".share-file-name").textContent,
      r.querySelector(".share-kind").textContent,
      r.querySelector(".share-file-size").textContent,
      r.querySelector(".share-downloads").textContent,
    ]),
  );
  assert.deepEqual(rows, [
    ["Общая папка", "папка", "11 Б", "0"],
    ["отчёт.txt", "файл", "10 Б", "0"],
  ]);
  assert.equal(await page.textContent("#tab-files-badge"), "2");

  // The share proxy reported success: no error under the items.
  await page.waitForTimeout(300);
  assert.deepEqual(
    await page.$$eval("#share-rows .share-item-error", (r) => r.map((e) => e.hidden)),
    [true, true],
  );

  // Download the file from the local server the share proxy points at.
  const listed = (await harness.call("list_shares", {})).ok;
  const fileItem = listed.items.find((i) => i.name === "отчёт.txt");
  const config = await readFile(path.join(dir, "xdg", APP_ID, "tunnel-share-demo-0.toml"), "utf8");
  const port = Number(config.match(/^localPort = (\d+)$/m)[1]);
  const answer = await httpGet(`http://127.0.0.1:${port}/files?id=${fileItem.id}`);
  assert.deepEqual(answer, { status: 200, body: "0123456789" });

  // Within one poll the counter reads 1.
  const downloads = `#share-rows .share-item:nth-child(3) .share-downloads`;
  await page.waitForFunction((s) => document.querySelector(s).textContent === "1", downloads, {
    timeout: 4500,
  });
  assert.equal(await page.textContent("#share-rows .share-item:nth-child(1) .share-downloads"), "0");
  await screenshot(page, "integration-files-tab.png");

  // Removing the item on the page removes it natively.
  await page.click("#share-rows .share-item:nth-child(3) .share-stop");
  await page.waitForFunction(() => document.querySelectorAll("#share-rows .share-item").length === 1);
  const after = (await harness.call("list_shares", {})).ok;
  assert.deepEqual(after.items.map((i) => i.name), ["Общая папка"]);
  assert.deepEqual(pageErrors, []);
  await context.close();
});
