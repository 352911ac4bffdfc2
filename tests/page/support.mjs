// Shared fixtures of the page tests: a static server for page/, Chromium
// through playwright-core, a scripted window.oxletShell and a routed service
// API.

import { readFile, mkdir } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_DIR = path.resolve(here, "../../page");
// ctest names build/tests/artifacts; a direct run writes to a temporary folder.
export const ARTIFACTS_DIR =
  process.env.OXLET_ARTIFACTS_DIR ?? path.join(os.tmpdir(), "oxlet-page-artifacts");
export const CHROMIUM = process.env.OXLET_CHROMIUM ?? "/usr/bin/chromium";
export const WIDTH = 468;

// The service domain as main.js holds it (a build step may substitute it).
export async function serverDomain() {
  const main = await readFile(path.join(PAGE_DIR, "main.js"), "utf8");
  const match = main.match(/^const SERVER_DOMAIN = "([^"]*)";$/m);
  if (!match) throw new Error("main.js has no SERVER_DOMAIN line");
  return match[1];
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
};

// Serves page/ on a free loopback port; `extra` (changeable while it runs)
// maps a path such as "/build-info.js" to a text served in addition.
export async function startStaticServer(extra = {}) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    const rel = url.pathname === "/" ? "/index.html" : url.pathname;
    if (Object.hasOwn(extra, rel)) {
      res.writeHead(200, { "content-type": TYPES[path.extname(rel)] ?? "text/plain" });
      res.end(extra[rel]);
      return;
    }
    const file = path.join(PAGE_DIR, path.normalize(rel));
    if (!file.startsWith(PAGE_DIR + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    extra,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// Runs in the page before main.js. The shell records every call in one log
// (together with the page's fetches, so orders across both can be checked),
// answers commands from a small model of the native side, and lets a test
// script answers per command: __fake.script(cmd, [{ok}|{err}|{hold: name}]).
function installFakeShell(config) {
  const log = [];
  const handlers = {};
  const scripted = config.script ?? {};
  const held = {};
  let nextId = 0;
  const native = {
    saved: config.saved ?? null,
    items: config.items ?? [],
    sizes: config.sizes ?? {},
    browse: false,
    browseId: null,
    browseSerial: 0,
    shortfall: config.shortfall ?? 0,
    picks: { pick_shared_files: [], pick_shared_folder: [] },
  };

  function model(cmd, args) {
    switch (cmd) {
      case "load_authtoken":
        return native.saved;
      case "save_authtoken":
        native.saved = { domain: args.domain, authtoken: args.authtoken };
        return null;
      case "clear_authtoken":
        native.saved = null;
        return null;
      case "start_share": {
        const out = [];
        for (const p of args.paths) {
          const name = p.split("/").filter(Boolean).pop();
          let item = native.items.find((i) => i.path === p && i.subdomain === args.subdomain);
          if (!item) {
            item = {
              id: `item${nextId++}`,
              kind: name.includes(".") ? "file" : "folder",
              name,
              size: name.includes(".") ? 5 : null,
              downloads: 0,
              subdomain: args.subdomain,
              path: p,
            };
            native.items.push(item);
            native.sizes[item.id] = item.kind === "folder" ? "≥ 1.5 МБ" : "5 Б";
          }
          const { path: _hidden, ...wire } = item;
          out.push(wire);
        }
        return out;
      }
      case "list_shares": {
        if (native.items.length > 0 && native.browse && native.browseId === null) {
          native.browseId = `browse${native.browseSerial++}`;
        }
        return {
          browse_enabled: native.browse,
          browse_id: native.items.length > 0 && native.browse ? native.browseId : null,
          subdomain: native.items.length > 0 ? native.items[0].subdomain : null,
          items: native.items.map(({ path: _hidden, ...wire }) => wire),
          sizes: { ...native.sizes },
        };
      }
      case "share_counters":
        return Object.fromEntries(native.items.map((i) => [i.id, i.downloads]));
      case "remove_share":
        native.items = native.items.filter((i) => i.id !== args.id);
        if (native.items.length === 0) native.browseId = null;
        return null;
      case "set_file_browser":
        native.browse = args.enabled;
        if (!args.enabled) native.browseId = null;
        return null;
      case "pick_shared_files":
      case "pick_shared_folder":
        return native.picks[cmd].shift() ?? [];
      case "resize_window":
        return window.__resizeViewport
          ? window.__resizeViewport(args.height - native.shortfall).then(() => null)
          : null;
      default:
        return null;
    }
  }

  // Headless Chromium reports the viewport as the screen; give it a desktop's
  // work area (or the one the test asks for).
  const availHeight = config.availHeight ?? 1040;
  Object.defineProperty(Screen.prototype, "availHeight", { get: () => availHeight });

  window.__fake = {
    log,
    native,
    script(cmd, outcomes) {
      scripted[cmd] = (scripted[cmd] ?? []).concat(outcomes);
    },
    release(name, outcome = { ok: null }) {
      const waiting = held[name] ?? [];
      delete held[name];
      for (const resolve of waiting) resolve(outcome);
      return waiting.length;
    },
    fire(event, payload) {
      for (const handler of handlers[event] ?? []) handler({ event, payload });
    },
    calls(cmd) {
      return log.filter((e) => e.cmd === cmd).map((e) => e.args);
    },
    listening(event) {
      return (handlers[event] ?? []).length;
    },
  };

  const settle = (outcome, cmd, args) => {
    if ("err" in outcome) return Promise.reject(outcome.err);
    if ("ok" in outcome) return Promise.resolve(outcome.ok);
    return Promise.resolve(model(cmd, args));
  };

  window.oxletShell = {
    invoke(cmd, args) {
      log.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      const next = (scripted[cmd] ?? []).shift();
      if (next && "hold" in next) {
        return new Promise((resolve) => {
          (held[next.hold] ??= []).push(resolve);
        }).then((outcome) => settle(outcome, cmd, args));
      }
      return settle(next ?? {}, cmd, args);
    },
    listen(event, handler) {
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {
        handlers[event] = handlers[event].filter((h) => h !== handler);
      });
    },
    openUrl(url) {
      log.push({ cmd: "@openUrl", args: { url } });
      return Promise.resolve();
    },
  };

  const realFetch = window.fetch.bind(window);
  window.fetch = (url, init = {}) => {
    log.push({ cmd: "@fetch", args: { url: String(url), body: init.body ?? null } });
    return realFetch(url, init);
  };
}

// The service API, answered from `api`: path -> handler(body, headers) giving
// { status, json } or { status, body } or "abort". Records every request.
export async function routeApi(page, domain, api) {
  const requests = [];
  await page.route(`https://my.${domain}/**`, async (route) => {
    const request = route.request();
    const cors = {
      "access-control-allow-origin": "*",
      "access-control-allow-headers": "content-type, authorization",
      "access-control-allow-methods": "POST",
    };
    if (request.method() === "OPTIONS") {
      await route.fulfill({ status: 204, headers: cors });
      return;
    }
    const { pathname } = new URL(request.url());
    const body = request.postData() ? JSON.parse(request.postData()) : null;
    requests.push({ path: pathname, body, headers: request.headers() });
    const handler = api[pathname];
    const answer = handler ? await handler(body, request.headers()) : { status: 404, json: {} };
    if (answer === "abort") {
      await route.abort("internetdisconnected");
      return;
    }
    await route.fulfill({
      status: answer.status ?? 200,
      headers: { ...cors, "content-type": "application/json" },
      body: answer.json !== undefined ? JSON.stringify(answer.json) : (answer.body ?? ""),
    });
  });
  return requests;
}

// A service with one verified account and a given set of subdomains.
export function accountApi(overrides = {}) {
  return {
    "/v1/auth/login": () => ({ json: { email_verified: true, access_token: "access-1" } }),
    "/v1/tokens": () => ({ json: { token: "tunnel-token-1" } }),
    "/v1/tokens/resolve": () => ({
      json: {
        email: "user@example.com",
        subdomains: [{ subdomain: "alpha" }, { subdomain: "beta" }, { subdomain: "gamma" }],
        plan_max_tunnels: 3,
      },
    }),
    "/v1/auth/resend": () => ({ status: 202, body: "" }),
    "/v1/tokens/revoke-self": () => ({ json: {} }),
    ...overrides,
  };
}

// One browser for a test file; each `open` gives a fresh context and page.
export class PageFixture {
  async start(extraFiles = {}) {
    this.domain = await serverDomain();
    this.server = await startStaticServer(extraFiles);
    this.browser = await launchBrowser();
    this.contexts = [];
  }

  async stop() {
    for (const context of this.contexts) await context.close().catch(() => {});
    if (this.browser) await this.browser.close();
    if (this.server) await this.server.close();
  }

  // Opens the page with the fake shell (`shell`: saved record, shared items
  // and sizes already on the native side, viewport shortfall of
  // resize_window, script of answers from the start, screen work area) and the
  // service API (`api`, see routeApi). `clock` installs Playwright's clock
  // before the page loads.
  async open({ shell = {}, api = accountApi(), clock = false, height = 800 } = {}) {
    const context = await this.browser.newContext({ viewport: { width: WIDTH, height } });
    this.contexts.push(context);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    if (clock) await page.clock.install();
    await page.exposeBinding("__resizeViewport", async ({ page: p }, h) => {
      await p.setViewportSize({ width: WIDTH, height: Math.max(1, h) });
    });
    await page.addInitScript(installFakeShell, shell);
    const requests = await routeApi(page, this.domain, api);
    await page.goto(this.server.url);
    // Start-up ends with the restore, which first asks load_authtoken.
    await page.waitForFunction(() => window.__fake.log.some((e) => e.cmd === "load_authtoken"));
    return { page, requests, errors };
  }
}

export async function signIn(page, email = "user@example.com", password = "secret") {
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.click("#auth-btn");
  await page.waitForSelector("#workspace:not([hidden])");
}

export const fakeLog = (page) => page.evaluate(() => window.__fake.log);
export const fakeCalls = (page, cmd) => page.evaluate((c) => window.__fake.calls(c), cmd);
export const fire = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__fake.fire(e, p), [event, payload]);
export const script = (page, cmd, outcomes) =>
  page.evaluate(([c, o]) => window.__fake.script(c, o), [cmd, outcomes]);
// Answers the held calls of a script's { hold: name }.
export const release = (page, name, outcome) =>
  page.evaluate(([n, o]) => window.__fake.release(n, o), [name, outcome]);

// Presses Enter in a field; true when the page is still the same document
// (a form submitted by the key would have reloaded it).
export async function enterKeepsPage(page, selector) {
  await page.evaluate(() => {
    window.__sameDocument = true;
  });
  await page.focus(selector);
  await page.keyboard.press("Enter");
  await page.waitForTimeout(200);
  return page.evaluate(() => window.__sameDocument === true);
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, name);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// The colours of a screenshot's pixels as rows of [r, g, b]: decodes the
// 8-bit RGB or RGBA PNG that Chromium writes (all five row filters).
export function decodePng(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  if (png[24] !== 8 || (png[25] !== 2 && png[25] !== 6)) {
    throw new Error(`unexpected PNG: bit depth ${png[24]}, colour type ${png[25]}`);
  }
  const channels = png[25] === 6 ? 4 : 3;
  const chunks = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    if (png.toString("latin1", at + 4, at + 8) === "IDAT") {
      chunks.push(png.subarray(at + 8, at + 8 + length));
    }
    at += 12 + length;
  }
  const data = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const rows = [];
  let prior = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = data[y * (stride + 1)];
    const line = new Uint8Array(data.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prior[i];
      const c = i >= channels ? prior[i - channels] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      line[i] = (line[i] + predicted) & 0xff;
    }
    const pixels = [];
    for (let x = 0; x < width; x++) pixels.push([...line.subarray(x * channels, x * channels + 3)]);
    rows.push(pixels);
    prior = line;
  }
  return rows;
}

// The pixels of a strip of the page (CSS pixels at scale 1).
export async function pixels(page, clip) {
  return decodePng(await page.screenshot({ clip }));
}
