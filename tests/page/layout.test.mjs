// The window height against a window that gives the page less than asked,
// and screenshots of the three main views at the window's width.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { PageFixture, accountApi, fakeCalls, fire, screenshot, signIn } from "./support.mjs";

const fx = new PageFixture();
before(() => fx.start());
after(() => fx.stop());

const heights = (page) => fakeCalls(page, "resize_window").then((c) => c.map((a) => a.height));

// Waits until no resize request has come for a while (the measurement takes
// two readings 150 ms apart after each request).
async function settle(page) {
  let count = -1;
  for (;;) {
    await page.waitForTimeout(700);
    const now = (await heights(page)).length;
    if (now === count) return;
    count = now;
  }
}

// Nothing of the page is cut: no page scrolling, the footer in the viewport,
// the active pane's card inside the pane.
const fits = (page) =>
  page.evaluate(() => {
    const root = document.scrollingElement;
    const footer = document.querySelector(".bottom-links").getBoundingClientRect();
    const pane = document.querySelector(".pane:not([hidden])").getBoundingClientRect();
    const card = document.querySelector(".pane:not([hidden]) form").getBoundingClientRect();
    return {
      scrolls: root.scrollHeight > root.clientHeight,
      footerInside: footer.bottom <= root.clientHeight,
      cardInside: card.bottom <= pane.bottom + 0.5,
    };
  });

// The sign-in step: the window holds the card and the footer exactly, so
// nothing is cut and nothing is left empty.
const signInFits = (page) =>
  page.evaluate(() => {
    const root = document.scrollingElement;
    const footer = document.querySelector(".bottom-links").getBoundingClientRect();
    const container = document.querySelector(".container").getBoundingClientRect();
    return {
      scrolls: root.scrollHeight > root.clientHeight,
      footerInside: footer.bottom <= root.clientHeight,
      tight: root.clientHeight === Math.ceil(container.height),
    };
  });
const fitted = { scrolls: false, footerInside: true, tight: true };

test("a 32 px shortfall is corrected once; the steps and tabs fit; more items change nothing", async () => {
  const { page } = await fx.open({ shell: { shortfall: 32, availHeight: 1040 } });
  // The sign-in card at start-up: fitted, and the shortfall measured there.
  await settle(page);
  const signin = await heights(page);
  assert.equal(signin.length, 2, `requests ${signin}`);
  assert.equal(signin[1], signin[0] + 32);
  assert.equal(await page.evaluate(() => innerHeight), signin[0]);
  assert.deepEqual(await signInFits(page), fitted);

  await signIn(page);
  await settle(page);
  const tunnels = (await heights(page)).slice(2);
  assert.equal(tunnels.length, 1, `requests ${tunnels}`);
  assert.equal(await page.evaluate(() => innerHeight), tunnels[0] - 32);
  assert.deepEqual(await fits(page), { scrolls: false, footerInside: true, cardInside: true });

  // The Files tab takes the room up to the ceiling (800 on this screen); the
  // overhead is already known, so one request.
  await page.click("#tab-files");
  await settle(page);
  const files = (await heights(page)).slice(3);
  assert.deepEqual(files, [800 + 32]);
  assert.equal(await page.evaluate(() => innerHeight), 800);
  assert.deepEqual(await fits(page), { scrolls: false, footerInside: true, cardInside: true });

  // Nine items, then a tenth: the list scrolls inside, the window stays.
  await fire(page, "drag-drop", { paths: Array.from({ length: 9 }, (_, i) => `/d/file-${i}.txt`) });
  await page.waitForFunction(() => document.querySelectorAll("#share-rows .share-item").length === 9);
  await settle(page);
  const before10 = await heights(page);
  await fire(page, "drag-drop", { paths: ["/d/file-9.txt"] });
  await page.waitForFunction(() => document.querySelectorAll("#share-rows .share-item").length === 10);
  await settle(page);
  assert.deepEqual(await heights(page), before10);
  assert.equal(await page.evaluate(() => innerHeight), 800);
  assert.deepEqual(await fits(page), { scrolls: false, footerInside: true, cardInside: true });
  assert.ok(await page.$eval("#share-list", (l) => l.scrollHeight > l.clientHeight));
  await screenshot(page, "files-tab-ten-items.png");

  // Back to the tunnels tab: its own height again (the badge did not change
  // the chrome), no new correction.
  await page.click("#tab-tunnels");
  await settle(page);
  assert.deepEqual((await heights(page)).slice(before10.length), [tunnels[0]]);
  assert.equal(await page.evaluate(() => innerHeight), tunnels[0] - 32);
  assert.deepEqual(await fits(page), { scrolls: false, footerInside: true, cardInside: true });
});

test("the sign-in card fits with an error, the notice, and after signing out", async () => {
  let login = { json: { email_verified: false, access_token: "a" } };
  const { page } = await fx.open({
    api: accountApi({ "/v1/auth/login": () => login }),
  });
  await settle(page);
  const atStart = await page.evaluate(() => innerHeight);
  assert.ok(atStart < 500, `the card does not fill the window: ${atStart}`);
  assert.deepEqual(await signInFits(page), fitted);

  await page.fill("#email", "new@example.com");
  await page.fill("#password", "pw");
  await page.click("#auth-btn");
  await page.waitForSelector("#verify-note:not([hidden])");
  await settle(page);
  assert.deepEqual(await signInFits(page), fitted, "with the notice");
  assert.ok((await page.evaluate(() => innerHeight)) > atStart);

  login = { status: 401, json: { detail: "Неверный пароль, и это очень длинное объяснение почему" } };
  await page.fill("#password", "pw");
  await page.click("#auth-btn");
  await page.waitForSelector("#auth-error:not([hidden])");
  await settle(page);
  assert.deepEqual(await signInFits(page), fitted, "with an error");

  login = { json: { access_token: "a" } };
  await page.click("#auth-btn");
  await page.waitForSelector("#workspace:not([hidden])");
  await settle(page);
  const tunnels = await page.evaluate(() => innerHeight);
  assert.ok(tunnels < atStart, `the Tunnels tab is more compact: ${tunnels} < ${atStart}`);
  await page.click("#logout-btn");
  await page.waitForSelector("#auth-form:not([hidden])");
  await settle(page);
  assert.equal(await page.evaluate(() => innerHeight), atStart);
  assert.deepEqual(await signInFits(page), fitted, "after signing out");
  await screenshot(page, "sign-in-after-sign-out.png");
});

// After scrolling the page to its end: the footer is in view.
async function footerReachable(page) {
  await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
  const footer = await page.$eval(".bottom-links", (f) => f.getBoundingClientRect().bottom);
  return footer <= (await page.evaluate(() => innerHeight));
}

test("small screens: nothing is cut, the window stays on the screen, the page scrolls", async () => {
  for (const availHeight of [680, 590, 400]) {
    const { page } = await fx.open({
      shell: { availHeight },
      api: accountApi({
        "/v1/tokens/resolve": () => ({
          json: {
            email: "user@example.com",
            subdomains: ["a", "b", "c"].map((subdomain) => ({ subdomain })),
            plan_max_tunnels: 3,
          },
        }),
      }),
    });
    await signIn(page);
    // The Tunnels tab at its tallest: three rows, each with link and error.
    for (const n of [1, 2, 3]) {
      if (n > 1) await page.click("#add-row-btn");
      await page.click(`.tunnel-row:nth-child(${n}) .row-toggle`);
      await page.waitForSelector(`.tunnel-row:nth-child(${n}) .row-toggle.disconnect`);
      const { id } = (await fakeCalls(page, "start_tunnel")).at(-1);
      await fire(page, "frpc-log", { id, line: "[I] start proxy success" });
      await fire(page, "frpc-log", { id, line: "[W] [E] reconnect error: i/o timeout" });
    }
    await settle(page);
    const tunnels = await page.evaluate(() => {
      const pane = document.querySelector("#pane-tunnels").getBoundingClientRect();
      const form = document.querySelector("#tunnel-form").getBoundingClientRect();
      return { formInside: form.bottom <= pane.bottom + 0.5 };
    });
    assert.deepEqual(tunnels, { formInside: true }, `${availHeight}: tunnels`);
    assert.ok((await page.evaluate(() => innerHeight)) <= availHeight - 40, `${availHeight}: on screen`);
    assert.ok(await footerReachable(page), `${availHeight}: tunnels footer`);
    await screenshot(page, `tunnels-small-${availHeight}.png`);

    await page.evaluate(() => window.scrollTo(0, 0));
    await page.click("#tab-files");
    await fire(page, "drag-drop", { paths: Array.from({ length: 8 }, (_, i) => `/d/file-${i}.txt`) });
    await page.waitForFunction(() => document.querySelectorAll("#share-rows .share-item").length === 8);
    await page.check("#share-browse");
    await page.waitForSelector("#share-browse-line:not([hidden])");
    await settle(page);
    const seen = await page.evaluate(() => {
      const list = document.querySelector("#share-list").getBoundingClientRect();
      const head = document.querySelector("#share-list thead").getBoundingClientRect();
      const row = document.querySelector("#share-rows .share-item").getBoundingClientRect();
      return { rows: (list.height - 1 - head.height) / row.height };
    });
    assert.ok(seen.rows >= 3, `${availHeight}: ${JSON.stringify(seen)}`);
    // Nothing cut: the card within its pane, the footer reachable.
    const state = await page.evaluate(() => {
      const pane = document.querySelector("#pane-files").getBoundingClientRect();
      const card = document.querySelector("#share-form").getBoundingClientRect();
      const list = document.querySelector("#share-list").getBoundingClientRect();
      return { inside: card.bottom <= pane.bottom + 0.5 && list.bottom <= pane.bottom + 0.5 };
    });
    assert.deepEqual(state, { inside: true }, String(availHeight));
    assert.ok((await page.evaluate(() => innerHeight)) <= availHeight - 40, `${availHeight}: on screen`);
    assert.ok(await footerReachable(page), `${availHeight}: files footer`);
    await screenshot(page, `files-small-${availHeight}.png`);
  }
});

test("a shortfall above 64 is ignored; adding tunnel rows keeps the page whole", async () => {
  const { page } = await fx.open({ shell: { shortfall: 70 } });
  await signIn(page);
  await settle(page);
  // Requests for the sign-in card (none when the sign-in came first, a
  // second one when the card changed height before the sign-in, as it may on
  // a busy machine) and the Tunnels tab; none corrects by the shortfall.
  const asked = await heights(page);
  assert.ok(asked.length >= 1 && asked.length <= 3, `requests ${asked}`);
  assert.ok(asked.every((h, i) => i === 0 || h - asked[i - 1] !== 70), `requests ${asked}`);
  assert.equal(await page.evaluate(() => innerHeight), asked.at(-1) - 70);

  const { page: rowsPage } = await fx.open({
    api: accountApi({
      "/v1/tokens/resolve": () => ({
        json: {
          email: "u@example.com",
          subdomains: Array.from({ length: 12 }, (_, i) => ({ subdomain: `s${i}` })),
          plan_max_tunnels: 12,
        },
      }),
    }),
  });
  await signIn(rowsPage);
  await settle(rowsPage);
  const seen = [];
  for (let i = 1; i < 9; i++) {
    await rowsPage.click("#add-row-btn");
    await settle(rowsPage);
    assert.deepEqual(await fits(rowsPage), { scrolls: false, footerInside: true, cardInside: true }, `${i + 1} rows`);
    seen.push(await rowsPage.evaluate(() => innerHeight));
  }
  // The rows scroll inside their box once it is full, so the height stops growing.
  assert.equal(seen.at(-1), seen.at(-2), `heights ${seen}`);
  assert.ok(await rowsPage.$eval("#tunnel-rows", (r) => r.scrollHeight > r.clientHeight));
});

test("rows a restore brings back, one with its link: the window fits them", async () => {
  const running = [
    { id: "t-1", subdomain: "alpha", local_port: 3000, connected: true },
    { id: "t-2", subdomain: "beta", local_port: 3001, connected: false },
  ];
  const { page, errors } = await fx.open({
    shell: {
      saved: { domain: fx.domain, authtoken: "tunnel-token-1" },
      script: { list_tunnels: [{ ok: running }] },
    },
  });
  await page.waitForFunction(() => document.querySelectorAll(".row-toggle.disconnect").length === 2);
  await settle(page);
  assert.equal(await page.isVisible(".tunnel-row:nth-child(1) .row-link"), true);
  assert.deepEqual(await fits(page), { scrolls: false, footerInside: true, cardInside: true });
  // As compact as the restored form: the pane holds it exactly.
  const [form, pane] = await page.evaluate(() =>
    ["#tunnel-form", "#pane-tunnels"].map((s) => document.querySelector(s).getBoundingClientRect().height),
  );
  assert.ok(Math.abs(form - pane) < 0.01, `form ${form}, pane ${pane}`);
  assert.equal(await page.evaluate(() => innerHeight), (await heights(page)).at(-1));
  assert.deepEqual(errors, []);
});

test("screenshots: sign-in card, Tunnels tab with two rows, Files tab with items", async () => {
  const { page, errors } = await fx.open();
  await page.waitForTimeout(200);
  await screenshot(page, "sign-in.png");
  const box = await page.$eval(".container", (c) => c.getBoundingClientRect().width);
  assert.equal(box, 420);

  // Labels and forms have displays of their own; hidden still removes them.
  const labelBoxes = await page.evaluate(() => {
    const label = document.querySelector("#auth-form label");
    const shown = label.getBoundingClientRect().height;
    label.hidden = true;
    const hidden = label.getBoundingClientRect().height;
    label.hidden = false;
    return [shown > 0, hidden];
  });
  assert.deepEqual(labelBoxes, [true, 0]);
  await signIn(page);
  assert.equal(await page.$eval("#auth-form", (f) => f.getBoundingClientRect().height), 0);
  await page.click("#add-row-btn");
  await page.click(".tunnel-row:nth-child(1) .row-toggle");
  await page.waitForSelector(".row-toggle.disconnect");
  const [start] = await fakeCalls(page, "start_tunnel");
  await fire(page, "frpc-log", { id: start.id, line: "[I] [web] start proxy success" });
  await page.click(".tunnel-row:nth-child(2) .row-toggle");
  await page.waitForSelector(".tunnel-row:nth-child(2) .row-toggle.disconnect");
  const id2 = (await fakeCalls(page, "start_tunnel"))[1].id;
  await fire(page, "frpc-log", { id: id2, line: "[E] [web] login to server error: connection refused" });
  await settle(page);
  // The error line grew the form; the pane followed.
  assert.deepEqual(await fits(page), { scrolls: false, footerInside: true, cardInside: true });
  await screenshot(page, "tunnels-tab.png");

  await page.click("#tab-files");
  await fire(page, "drag-drop", {
    paths: ["/home/u/отчёт за декабрь с очень длинным названием.pdf", "/home/u/Фотографии", "/home/u/notes.txt"],
  });
  await page.waitForFunction(() => document.querySelectorAll("#share-rows .share-item").length === 3);
  await page.evaluate(() => {
    window.__fake.native.items[2].downloads = 12;
  });
  await page.check("#share-browse");
  await page.waitForSelector("#share-browse-line:not([hidden])");
  await settle(page);
  await screenshot(page, "files-tab.png");

  // Rules where two classes or a general rule compete.
  const styles = [
    [".share-link", "fontSize", "11px"],
    [".row-link", "textAlign", "left"],
    [".row-link", "fontSize", "11px"],
    [".row-remove", "fontSize", "16px"],
    [".share-copy-link", "fontSize", "11px"],
    [".tab[aria-selected='true']", "fontWeight", "600"],
    [".tab[aria-selected='false']", "fontWeight", "400"],
    [".share-table th", "position", "sticky"],
    [".share-file-name", "textOverflow", "ellipsis"],
    ["#share-browse", "accentColor", "rgb(79, 209, 197)"],
  ];
  for (const [selector, property, expected] of styles) {
    const actual = await page.$eval(selector, (e, p) => getComputedStyle(e)[p], property);
    assert.equal(actual, expected, `${selector} ${property}`);
  }
  assert.deepEqual(errors, []);
});
