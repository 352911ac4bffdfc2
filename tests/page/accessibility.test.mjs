// Accessibility of the page: axe-core over the sign-in, Tunnels and Files
// states, a visible and whole focus ring on every Tab stop, and the whole
// daily round by keyboard alone.

import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";
import { ARTIFACTS_DIR, PageFixture, accountApi, fakeCalls, fire, signIn } from "./support.mjs";

const fx = new PageFixture();
before(() => fx.start());
after(() => fx.stop());

const AXE_SOURCE = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// axe's findings as [rule id, impact, number of nodes].
async function axeFindings(page) {
  await page.addScriptTag({ content: AXE_SOURCE });
  const results = await page.evaluate(() =>
    window.axe.run(document, { resultTypes: ["violations"] }),
  );
  return results.violations.map((v) => ({
    id: v.id,
    impact: v.impact,
    nodes: v.nodes.map((n) => n.target.join(" ")),
  }));
}

// The page as a user meets it in each state that matters.
const STATES = {
  "sign-in with an error": async () => {
    const { page } = await fx.open({
      api: accountApi({ "/v1/auth/login": () => ({ status: 401, json: { detail: "неверный пароль" } }) }),
    });
    await page.fill("#email", "user@example.com");
    await page.fill("#password", "wrong");
    await page.click("#auth-btn");
    await page.waitForSelector("#auth-error:not([hidden])");
    return page;
  },
  "Tunnels, idle rows": async () => {
    const { page } = await fx.open();
    await signIn(page);
    await page.click("#add-row-btn");
    await page.waitForFunction(() => document.querySelectorAll(".tunnel-row").length === 2);
    return page;
  },
  "Tunnels, a running row": async () => {
    const { page } = await fx.open();
    await signIn(page);
    await page.click("#add-row-btn");
    await page.click(".tunnel-row:nth-child(1) .row-toggle");
    await page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
    const id = (await fakeCalls(page, "start_tunnel"))[0].id;
    await fire(page, "frpc-log", { id, line: "start proxy success" });
    await page.waitForSelector(".row-link:not([hidden])");
    return page;
  },
  "Files with items": async () => {
    const { page } = await fx.open();
    await signIn(page);
    await page.click("#tab-files");
    await fire(page, "drag-drop", { paths: ["/home/u/отчёт.txt", "/home/u/docs", "/home/u/b.bin"] });
    await page.waitForFunction(() => document.querySelectorAll(".share-item").length === 3);
    await page.check("#share-browse");
    await page.waitForSelector("#share-browse-line:not([hidden])");
    await fire(page, "share-status", { subdomain: "alpha", ok: false, message: "login to server error" });
    return page;
  },
};

test("axe-core finds no serious or critical violation in any state", async () => {
  const report = {};
  for (const [name, open] of Object.entries(STATES)) {
    const page = await open();
    report[name] = await axeFindings(page);
  }
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  await writeFile(path.join(ARTIFACTS_DIR, "axe-results.json"), JSON.stringify(report, null, 2));
  for (const [name, findings] of Object.entries(report)) {
    const summary = findings.map((f) => `${f.id} (${f.impact}, ${f.nodes.length})`).join(", ");
    console.log(`axe ${name}: ${findings.length === 0 ? "no violations" : summary}`);
  }
  for (const [name, findings] of Object.entries(report)) {
    const grave = findings.filter((f) => f.impact === "serious" || f.impact === "critical");
    assert.deepEqual(grave, [], `${name}`);
  }
});

// The focused element: what it is, whether a ring shows, and whether any
// box that clips its content cuts the ring.
const FOCUS_STATE = () => {
  const e = document.activeElement;
  if (!e || e === document.body || e === document.documentElement) return null;
  const style = getComputedStyle(e);
  const rect = e.getBoundingClientRect();
  const width = parseFloat(style.outlineWidth) || 0;
  const ring = style.outlineStyle !== "none" && width > 0;
  const out = ring ? Math.max(0, width + (parseFloat(style.outlineOffset) || 0)) : 0;
  const box = { l: rect.left - out, t: rect.top - out, r: rect.right + out, b: rect.bottom + out };
  let clippedBy = null;
  for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === "visible" && s.overflowY === "visible") continue;
    const c = a.getBoundingClientRect();
    const l = c.left + a.clientLeft;
    const t = c.top + a.clientTop;
    const inside =
      box.l >= l - 0.5 && box.t >= t - 0.5 && box.r <= l + a.clientWidth + 0.5 && box.b <= t + a.clientHeight + 0.5;
    if (!inside) {
      clippedBy = a.id ? `#${a.id}` : a.className;
      break;
    }
  }
  const name = e.id ? `#${e.id}` : `.${[...e.classList].join(".")}`;
  return {
    name,
    visible: rect.width > 0 && rect.height > 0 && style.visibility === "visible",
    ring,
    focusVisible: e.matches(":focus-visible"),
    clippedBy,
  };
};

// Every Tab stop of the page, once round.
async function tabStops(page) {
  await page.evaluate(() => {
    window.__tabSeen = new Set();
  });
  const stops = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const again = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return false;
      if (window.__tabSeen.has(e)) return true;
      window.__tabSeen.add(e);
      return false;
    });
    if (again) break;
    const state = await page.evaluate(FOCUS_STATE);
    if (state !== null) stops.push(state);
  }
  return stops;
}

test("every Tab stop shows a whole focus ring", async () => {
  for (const [name, open] of Object.entries(STATES)) {
    const page = await open();
    const stops = await tabStops(page);
    assert.ok(stops.length >= 4, `${name}: ${JSON.stringify(stops)}`);
    for (const stop of stops) {
      assert.deepEqual(
        stop,
        { name: stop.name, visible: true, ring: true, focusVisible: true, clippedBy: null },
        `${name}: ${stop.name}`,
      );
    }
  }
});

test("the e-mail field has the focus whenever the sign-in card shows", async () => {
  const focused = (page) => page.evaluate(() => document.activeElement?.id ?? null);
  const { page } = await fx.open();
  assert.equal(await focused(page), "email");
  // Typing right away fills the field.
  await page.keyboard.type("user@example.com");
  assert.equal(await page.inputValue("#email"), "user@example.com");
  await page.fill("#password", "secret");
  await page.click("#auth-btn");
  await page.waitForSelector("#workspace:not([hidden])");
  await page.click("#logout-btn");
  await page.waitForSelector("#auth-form:not([hidden])");
  assert.equal(await focused(page), "email");
  // A stored session the service refuses: the card with its message, focused.
  const refused = await fx.open({
    shell: { saved: { domain: fx.domain, authtoken: "old" } },
    api: accountApi({ "/v1/tokens/resolve": () => ({ status: 401, json: { detail: "нет" } }) }),
  });
  await refused.page.waitForSelector("#auth-error:not([hidden])");
  assert.equal(await focused(refused.page), "email");
});

// Presses Tab until the focus is on `selector`; fails after a whole round.
async function tabTo(page, selector) {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press("Tab");
  }
  assert.fail(`Tab never reached ${selector}`);
}

test("keyboard only: sign in, switch tabs, start and stop a tunnel, copy a share link", async () => {
  const { page } = await fx.open({
    shell: { script: {} },
  });
  await page.evaluate(() => {
    window.__fake.native.picks.pick_shared_files.push(["/home/u/план.txt"]);
  });
  await page.keyboard.type("user@example.com");
  await page.keyboard.press("Tab");
  await page.keyboard.type("secret");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#workspace:not([hidden])");

  await tabTo(page, ".tunnel-row .row-toggle");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".row-toggle.disconnect");
  const started = await fakeCalls(page, "start_tunnel");
  assert.equal(started.length, 1);
  assert.equal(started[0].subdomain, "alpha");
  // The focus stays on the toggle, which now stops the tunnel.
  await page.keyboard.press("Enter");
  await page.waitForSelector(".row-toggle.connect");
  assert.deepEqual(await fakeCalls(page, "stop_tunnel"), [{ id: started[0].id }]);

  await tabTo(page, "#tab-files");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#pane-files:not([hidden])");
  await tabTo(page, "#share-pick-files");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".share-item");
  await tabTo(page, ".share-item .share-copy-link");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__fake.calls("copy_text").length === 1);
  const id = await page.evaluate(() => window.__fake.native.items[0].id);
  assert.deepEqual(await fakeCalls(page, "copy_text"), [
    { text: `https://alpha.${fx.domain}/files?id=${id}` },
  ]);

  await tabTo(page, "#tab-tunnels");
  await page.keyboard.press(" ");
  await page.waitForSelector("#pane-tunnels:not([hidden])");
});
