// The Files tab: drops and pickers, the share subdomain, the table, badge,
// browse switch, copy feedback, "share-status" and the counter polling.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  PageFixture,
  accountApi,
  enterKeepsPage,
  fakeCalls,
  fire,
  pixels,
  release,
  screenshot,
  script,
  signIn,
} from "./support.mjs";

const fx = new PageFixture();
before(() => fx.start());
after(() => fx.stop());

const threeLabels = accountApi({
  "/v1/tokens/resolve": () => ({
    json: {
      email: "user@example.com",
      subdomains: [{ subdomain: "a" }, { subdomain: "b" }, { subdomain: "c" }],
      plan_max_tunnels: 3,
    },
  }),
});

// Rows of the table: [name, tooltip, kind, size, downloads].
const tableRows = (page) =>
  page.$$eval("#share-rows .share-item", (rows) =>
    rows.map((r) => [
      r.querySelector(".share-file-name").textContent,
      r.querySelector(".share-file-name").title,
      r.querySelector(".share-kind").textContent,
      r.querySelector(".share-file-size").textContent,
      r.querySelector(".share-downloads").textContent,
    ]),
  );
const itemCount = (page) => page.$$eval("#share-rows .share-item", (r) => r.length);
const shown = (page, selector) => page.$eval(selector, (e) => (e.hidden ? null : e.textContent));
// The first row's copy button lies inside its cell and left of the "✕".
const copyFits = (page) =>
  page.$eval("#share-rows .share-item", (row) => {
    const button = row.querySelector(".share-copy-link").getBoundingClientRect();
    const cell = row.querySelector(".share-copy-link").parentElement.getBoundingClientRect();
    const cross = row.querySelector(".share-stop").getBoundingClientRect();
    return {
      inCell: button.left >= cell.left - 0.5 && button.right <= cell.right + 0.5,
      clearOfCross: button.right <= cross.left + 0.5,
    };
  });
const waitItems = (page, n) =>
  page.waitForFunction((k) => document.querySelectorAll("#share-rows .share-item").length === k, n);

test("drops publish only on the Files tab, and only real path lists", async () => {
  const { page } = await fx.open({ api: threeLabels });
  await signIn(page);
  const active = () => page.$eval("#share-drop", (d) => d.classList.contains("active"));

  // Over the Tunnels tab: no highlight, nothing shared.
  await fire(page, "drag-enter", {});
  assert.equal(await active(), false);
  await fire(page, "drag-drop", { paths: ["/tmp/a.txt"] });
  await page.waitForTimeout(50);
  assert.deepEqual(await fakeCalls(page, "start_share"), []);

  await page.click("#tab-files");
  await fire(page, "drag-enter", {});
  assert.equal(await active(), true);
  await fire(page, "drag-leave", {});
  assert.equal(await active(), false);
  for (const payload of [{}, { paths: [] }, { paths: "/tmp/a.txt" }, { paths: [1] }, null]) {
    await fire(page, "drag-enter", {});
    await fire(page, "drag-drop", payload);
    assert.equal(await active(), false);
  }
  await page.waitForTimeout(50);
  assert.deepEqual(await fakeCalls(page, "start_share"), []);

  await fire(page, "drag-enter", {});
  await fire(page, "drag-drop", { paths: ["/tmp/a.txt", "/tmp/Папка"] });
  assert.equal(await active(), false);
  await waitItems(page, 2);
  assert.deepEqual(await fakeCalls(page, "start_share"), [
    { paths: ["/tmp/a.txt", "/tmp/Папка"], subdomain: "a", domain: fx.domain, authtoken: "tunnel-token-1" },
  ]);
  assert.deepEqual(await tableRows(page), [
    ["a.txt", "a.txt", "файл", "5 Б", "0"],
    ["Папка", "Папка", "папка", "≥ 1.5 МБ", "0"],
  ]);
});

test("the share subdomain: items first, then a running tunnel, then the first label", async () => {
  const { page } = await fx.open({ api: threeLabels });
  await signIn(page);
  // A tunnel running on b (the second row takes the second label).
  await page.click("#add-row-btn");
  await page.click(".tunnel-row:nth-child(2) .row-toggle");
  await page.waitForSelector(".tunnel-row:nth-child(2) .row-toggle.disconnect");
  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: ["/x/one.txt"] });
  await waitItems(page, 1);
  // Now a tunnel runs on a as well, but the items live on b.
  await page.click("#tab-tunnels");
  await page.click(".tunnel-row:nth-child(1) .row-toggle");
  await page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: ["/x/two.txt"] });
  await waitItems(page, 2);
  assert.deepEqual(
    (await fakeCalls(page, "start_share")).map((c) => c.subdomain),
    ["b", "b"],
  );

  // Without subdomains there is nowhere to share.
  const none = await fx.open({
    api: accountApi({
      "/v1/tokens/resolve": () => ({ json: { email: "e@x", subdomains: [], plan_max_tunnels: 1 } }),
    }),
  });
  await signIn(none.page);
  await none.page.click("#tab-files");
  await fire(none.page, "drag-drop", { paths: ["/x/one.txt"] });
  await none.page.waitForSelector("#share-error:not([hidden])");
  assert.equal(
    await shown(none.page, "#share-error"),
    "нет ни одного зарезервированного поддомена — зарезервируйте его в панели управления",
  );
  assert.deepEqual(await fakeCalls(none.page, "start_share"), []);
});

test("pickers: chosen paths are shared, a cancel changes nothing, failures are shown", async () => {
  const { page } = await fx.open();
  await signIn(page);
  await page.click("#tab-files");
  await page.evaluate(() => {
    window.__fake.native.picks.pick_shared_files.push(["/p/a.txt", "/p/b.txt"]);
    window.__fake.native.picks.pick_shared_folder.push(["/p/folder"]);
  });
  await page.click("#share-pick-files");
  await waitItems(page, 2);
  await page.click("#share-pick-folder");
  await waitItems(page, 3);
  assert.deepEqual(
    (await fakeCalls(page, "start_share")).map((c) => c.paths),
    [["/p/a.txt", "/p/b.txt"], ["/p/folder"]],
  );

  // Cancelled panels: no start, no error.
  await page.click("#share-pick-files");
  await page.click("#share-pick-folder");
  await page.waitForFunction(() => window.__fake.calls("pick_shared_folder").length === 2);
  await page.waitForTimeout(50);
  assert.equal((await fakeCalls(page, "start_share")).length, 2);
  assert.equal(await shown(page, "#share-error"), null);

  const failures = [
    ["pick_shared_files", "#share-pick-files", [{ err: "channel closed" }], "channel closed"],
    ["start_share", "#share-pick-folder", [{ err: "нет доступа к /p/x" }], "нет доступа к /p/x"],
  ];
  for (const [cmd, button, outcomes, message] of failures) {
    await script(page, cmd, outcomes);
    await page.evaluate(() => window.__fake.native.picks.pick_shared_folder.push(["/p/x"]));
    await page.click(button);
    await page.waitForFunction((m) => document.querySelector("#share-error").textContent === m, message);
    assert.equal(await shown(page, "#share-error"), message);
  }
  // The next attempt clears the error.
  await page.evaluate(() => window.__fake.native.picks.pick_shared_files.push(["/p/c.txt"]));
  await page.click("#share-pick-files");
  await waitItems(page, 4);
  assert.equal(await shown(page, "#share-error"), null);
});

test("the table: literal names, badge, empty note, switch state, removal", async () => {
  const dialogs = [];
  const { page, errors } = await fx.open();
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await signIn(page);
  assert.equal(await page.$eval("#tab-files-badge", (b) => b.hidden), true);
  await page.click("#tab-files");
  assert.equal(await shown(page, "#share-empty"), "Пока ничего не раздаётся");
  assert.equal(await page.isDisabled("#share-browse"), true);

  const evil = "<img src=x onerror=alert(1)>.txt";
  const long = `${"очень-длинное-имя-файла-".repeat(8)}.txt`;
  await fire(page, "drag-drop", { paths: [`/d/${evil}`, `/d/${long}`] });
  await waitItems(page, 2);
  await page.waitForTimeout(100);
  assert.deepEqual((await tableRows(page))[0], [evil, evil, "файл", "5 Б", "0"]);
  assert.equal(await page.$$eval("#share-rows img", (i) => i.length), 0);
  assert.deepEqual(dialogs, []);
  assert.equal(await shown(page, "#tab-files-badge"), "2");
  assert.equal(await shown(page, "#share-empty"), null);
  assert.equal(await page.isEnabled("#share-browse"), true);

  // A long name is cut and the remove cross stays inside the table.
  const geometry = await page.$eval("#share-rows .share-item:nth-child(3)", (row) => {
    const name = row.querySelector(".share-file-name");
    const table = row.closest("table").getBoundingClientRect();
    const cross = row.querySelector(".share-stop").getBoundingClientRect();
    return {
      cut: name.scrollWidth > name.clientWidth,
      ellipsis: getComputedStyle(name).textOverflow,
      inside: cross.right <= table.right + 0.5 && cross.left >= table.left,
    };
  });
  assert.deepEqual(geometry, { cut: true, ellipsis: "ellipsis", inside: true });
  // Nothing sticks out of the list sideways, so it has no horizontal scrollbar.
  const sideways = (list) => [list.scrollWidth, list.clientWidth];
  const [wide, room] = await page.$eval("#share-list", sideways);
  assert.equal(wide, room);

  // Removal: the command, then the pair of rows goes; a failed removal too.
  const ids = await page.evaluate(() => window.__fake.native.items.map((i) => i.id));
  await page.click("#share-rows .share-item:nth-child(1) .share-stop");
  await waitItems(page, 1);
  assert.equal(await page.$$eval("#share-rows tr", (r) => r.length), 2);
  assert.equal(await shown(page, "#tab-files-badge"), "1");
  await script(page, "remove_share", [{ err: "занято" }]);
  await page.click("#share-rows .share-item .share-stop");
  await waitItems(page, 0);
  assert.deepEqual(await fakeCalls(page, "remove_share"), [{ id: ids[0] }, { id: ids[1] }]);
  assert.equal(await page.$$eval("#share-rows tr", (r) => r.length), 0);
  assert.equal(await page.$eval("#tab-files-badge", (b) => b.hidden), true);
  assert.equal(await shown(page, "#share-empty"), "Пока ничего не раздаётся");
  assert.equal(await page.isDisabled("#share-browse"), true);
  assert.deepEqual(errors, []);
});

test("browse switch, its link, and copy feedback", async () => {
  const { page } = await fx.open({ clock: true, api: threeLabels });
  await signIn(page);
  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: ["/d/a.txt"] });
  await waitItems(page, 1);
  assert.equal(await shown(page, "#share-browse-line"), null);

  await page.check("#share-browse");
  await page.waitForSelector("#share-browse-line:not([hidden])");
  assert.deepEqual((await fakeCalls(page, "set_file_browser")).at(-1), { enabled: true });
  assert.equal(await page.inputValue("#share-browse-link"), `https://a.${fx.domain}/files?id=browse0`);

  // "Скопировать" copies the field, reads "Скопировано", then its label again.
  await page.click("#share-browse-copy");
  await page.waitForFunction(() => document.querySelector("#share-browse-copy").textContent === "Скопировано");
  assert.deepEqual((await fakeCalls(page, "copy_text")).at(-1), {
    text: `https://a.${fx.domain}/files?id=browse0`,
  });
  await page.clock.runFor(1500);
  assert.equal(await page.textContent("#share-browse-copy"), "Скопировать");

  // "копир." twice quickly: still "копир." once the feedback has passed. The
  // feedback is a mark that fits the column, with the word in its tooltip.
  const copy = "#share-rows .share-copy-link";
  const id = await page.evaluate(() => window.__fake.native.items[0].id);
  await page.click(copy);
  await page.clock.runFor(700);
  await page.click(copy);
  await page.waitForFunction((s) => document.querySelector(s).textContent === "✓", copy);
  assert.equal(await page.getAttribute(copy, "title"), "Скопировано");
  assert.deepEqual(await copyFits(page), { inCell: true, clearOfCross: true });
  assert.deepEqual((await fakeCalls(page, "copy_text")).at(-1), {
    text: `https://a.${fx.domain}/files?id=${id}`,
  });
  await page.clock.runFor(1600);
  assert.equal(await page.textContent(copy), "копир.");
  assert.equal(await page.getAttribute(copy, "title"), null);
  assert.deepEqual(await copyFits(page), { inCell: true, clearOfCross: true });
  // Failures: under the item for "копир.", in the tab's error for the link.
  await script(page, "copy_text", [{ err: "буфер обмена недоступен" }, { err: "нет буфера" }]);
  await page.click(copy);
  await page.waitForSelector("#share-rows .share-item-error:not([hidden])");
  assert.equal(await page.textContent("#share-rows .share-item-error .share-error"), "буфер обмена недоступен");
  await page.click("#share-browse-copy");
  await page.waitForFunction(() => document.querySelector("#share-error").textContent === "нет буфера");

  // Off and on again: a new link from the native side.
  await page.uncheck("#share-browse");
  await page.waitForSelector("#share-browse-line", { state: "hidden" });
  await page.check("#share-browse");
  await page.waitForSelector("#share-browse-line:not([hidden])");
  assert.equal(await page.inputValue("#share-browse-link"), `https://a.${fx.domain}/files?id=browse1`);

  // A refused switch goes back and shows the text.
  await script(page, "set_file_browser", [{ err: "не вышло" }]);
  await page.click("#share-browse");
  await page.waitForFunction(() => document.querySelector("#share-error").textContent === "не вышло");
  assert.equal(await page.isChecked("#share-browse"), true);
  assert.equal(await shown(page, "#share-browse-line") !== null, true);
});

test("share-status reaches the items of its subdomain; a reload brings items back", async () => {
  const items = [
    { id: "i1", kind: "file", name: "one.txt", size: 1, downloads: 4, subdomain: "a", path: "/1" },
    { id: "i2", kind: "folder", name: "two", size: null, downloads: 0, subdomain: "b", path: "/2" },
    { id: "i3", kind: "file", name: "three.txt", size: 3, downloads: 1, subdomain: "a", path: "/3" },
  ];
  // Items already on the native side (a reloaded page) come back at sign-in.
  const { page } = await fx.open({
    api: threeLabels,
    shell: { items, sizes: { i1: "1 Б", i3: "3 Б" } },
  });
  await signIn(page);
  await page.click("#tab-files");
  await waitItems(page, 3);
  assert.deepEqual(await tableRows(page), [
    ["one.txt", "one.txt", "файл", "1 Б", "4"],
    ["two", "two", "папка", "", "0"],
    ["three.txt", "three.txt", "файл", "3 Б", "1"],
  ]);
  assert.equal(await shown(page, "#tab-files-badge"), "3");

  const errorsShown = () =>
    page.$$eval("#share-rows .share-item-error", (rows) =>
      rows.map((r) => (r.hidden ? null : r.querySelector(".share-error").textContent)),
    );
  await fire(page, "share-status", { subdomain: "a", ok: false, message: "login to server error: EOF" });
  assert.deepEqual(await errorsShown(), ["login to server error: EOF", null, "login to server error: EOF"]);
  await fire(page, "share-status", { subdomain: "b", ok: false, message: "процесс завершился" });
  assert.deepEqual(await errorsShown(), ["login to server error: EOF", "процесс завершился", "login to server error: EOF"]);
  await fire(page, "share-status", { subdomain: "a", ok: true, message: "" });
  assert.deepEqual(await errorsShown(), [null, "процесс завершился", null]);
  await fire(page, "share-status", { subdomain: "zzz", ok: false, message: "x" });
  assert.deepEqual(await errorsShown(), [null, "процесс завершился", null]);
});

test("counters: polled every 3000 ms while visible, at once on focus and return", async () => {
  const { page } = await fx.open({ clock: true });
  // A document whose visibility the test decides.
  await page.evaluate(() => {
    window.__hidden = false;
    Object.defineProperty(document, "hidden", { get: () => window.__hidden });
  });
  await signIn(page);
  const polls = () => fakeCalls(page, "share_counters").then((c) => c.length);
  // No items: the ticks ask nothing.
  await page.clock.runFor(6100);
  assert.equal(await polls(), 0);

  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: ["/d/a.txt", "/d/b.txt"] });
  await waitItems(page, 2);
  const listsBefore = (await fakeCalls(page, "list_shares")).length;
  await page.evaluate(() => {
    window.__fake.native.items[1].downloads = 5;
  });
  await page.clock.runFor(3000);
  await page.waitForFunction(
    () => document.querySelectorAll("#share-rows .share-downloads")[1].textContent === "5",
  );
  const afterOne = await polls();
  assert.ok(afterOne >= 1);
  await page.clock.runFor(9000);
  assert.equal(await polls(), afterOne + 3);
  assert.equal((await fakeCalls(page, "list_shares")).length, listsBefore);
  // Counting never asks for a new window height.
  const resizes = (await fakeCalls(page, "resize_window")).length;

  // Hidden: no calls; visible again: one at once.
  await page.evaluate(() => {
    window.__hidden = true;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  const hiddenStart = await polls();
  await page.clock.runFor(12000);
  assert.equal(await polls(), hiddenStart);
  await page.evaluate(() => {
    window.__fake.native.items[0].downloads = 2;
    window.__hidden = false;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.waitForFunction(
    () => document.querySelectorAll("#share-rows .share-downloads")[0].textContent === "2",
  );
  assert.equal(await polls(), hiddenStart + 1);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction((n) => window.__fake.calls("share_counters").length === n, hiddenStart + 2);
  assert.equal((await fakeCalls(page, "resize_window")).length, resizes);

  // Signed out: the polling stops.
  await page.click("#logout-btn");
  await page.waitForSelector("#auth-form:not([hidden])");
  const atSignOut = await polls();
  await page.clock.runFor(9000);
  assert.equal(await polls(), atSignOut);
});

// What list_shares would answer now, to be handed out later as an old answer.
const listNow = (page) =>
  page.evaluate(() => {
    const n = window.__fake.native;
    return {
      browse_enabled: n.browse,
      browse_id: n.items.length > 0 && n.browse ? (n.browseId ?? "browse-old") : null,
      subdomain: n.items.length > 0 ? n.items[0].subdomain : null,
      items: n.items.map(({ path: _hidden, ...wire }) => wire),
      sizes: { ...n.sizes },
    };
  });

test("share lists: an answer older than a removal or a newer list changes nothing", async () => {
  const { page } = await fx.open();
  await signIn(page);
  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: ["/d/a.txt", "/d/b.txt"] });
  await waitItems(page, 2);

  // A list asked for before a removal and answered after it.
  await script(page, "list_shares", [{ hold: "before-removal" }]);
  await page.check("#share-browse");
  await page.waitForFunction(() => window.__fake.calls("list_shares").length === 3);
  const old = await listNow(page);
  await page.click("#share-rows .share-item:nth-child(1) .share-stop");
  await waitItems(page, 1);
  await release(page, "before-removal", { ok: old });
  await page.waitForSelector("#share-browse-line:not([hidden])");
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ["b.txt"]);
  assert.equal(await shown(page, "#tab-files-badge"), "1");

  // Two lists in flight answered out of order: the newer one stands.
  await script(page, "list_shares", [{ hold: "older" }, { hold: "newer" }]);
  await page.uncheck("#share-browse");
  await page.waitForFunction(() => window.__fake.calls("list_shares").length === 4);
  const withBrowser = await listNow(page);
  withBrowser.browse_enabled = true;
  withBrowser.browse_id = "browse-old";
  await page.evaluate(() => window.__fake.native.picks.pick_shared_files.push(["/d/c.txt"]));
  await page.click("#share-pick-files");
  await page.waitForFunction(() => window.__fake.calls("list_shares").length === 5);
  await release(page, "newer", {});
  await waitItems(page, 2);
  await release(page, "older", { ok: withBrowser });
  await page.waitForTimeout(100);
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ["b.txt", "c.txt"]);
  assert.equal(await page.isChecked("#share-browse"), false);
  assert.equal(await shown(page, "#share-browse-line"), null);
});

test("enter in the browse link keeps the page; the header keeps its line while scrolling", async () => {
  const { page } = await fx.open({ shell: { availHeight: 680 } });
  await signIn(page);
  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: Array.from({ length: 12 }, (_, i) => `/d/file-${i}.txt`) });
  await waitItems(page, 12);
  await page.check("#share-browse");
  await page.waitForSelector("#share-browse-line:not([hidden])");

  assert.equal(await enterKeepsPage(page, "#share-browse-link"), true);
  assert.equal(await page.isVisible("#share-list"), true);

  // A strip across the header's lower edge, in the name column where no text
  // is: the border colour must be in it, scrolled or not.
  const strip = () =>
    page.$eval("#share-list th", (head) => {
      const r = head.getBoundingClientRect();
      return { x: r.left + 120, y: Math.floor(r.bottom) - 2, width: 1, height: 5 };
    });
  const hasLine = (rows) =>
    rows.some(([[r, g, b]]) => Math.abs(r - 0x2b) + Math.abs(g - 0x38) + Math.abs(b - 0x3f) < 24);
  assert.ok(hasLine(await pixels(page, await strip())), "the line at rest");
  for (const top of [13, 40, 1000]) {
    await page.$eval("#share-list", (list, t) => {
      list.scrollTop = t;
    }, top);
    await page.waitForTimeout(50);
    const rows = await pixels(page, await strip());
    assert.ok(hasLine(rows), `the line scrolled by ${top}: ${JSON.stringify(rows)}`);
  }
  await screenshot(page, "files-scrolled-header.png");
});

test("a drop or a pick into a full list scrolls the first new item into view", async () => {
  // A small screen: five items fill the list.
  const { page } = await fx.open({ shell: { availHeight: 680 } });
  await signIn(page);
  await page.click("#tab-files");
  await fire(page, "drag-drop", { paths: Array.from({ length: 5 }, (_, i) => `/d/old-${i}.txt`) });
  await waitItems(page, 5);
  // Whole inside the list's box and below its sticky header.
  const inView = (name) =>
    page.evaluate((n) => {
      const list = document.getElementById("share-list");
      const row = [...document.querySelectorAll(".share-item")].find(
        (r) => r.querySelector(".share-file-name").textContent === n,
      );
      const box = list.getBoundingClientRect();
      const head = list.querySelector("thead").getBoundingClientRect();
      const r = row.getBoundingClientRect();
      return r.top >= head.bottom - 0.5 && r.bottom <= box.bottom + 0.5;
    }, name);
  assert.equal(await inView("old-0.txt"), true);

  await fire(page, "drag-drop", { paths: ["/d/new-a.txt", "/d/new-b.txt"] });
  await waitItems(page, 7);
  await page.waitForFunction(() => document.getElementById("share-list").scrollTop > 0);
  assert.equal(await inView("new-a.txt"), true);

  // Back at the top, a pick of a file that lands at the end.
  await page.$eval("#share-list", (list) => {
    list.scrollTop = 0;
  });
  await page.evaluate(() => window.__fake.native.picks.pick_shared_files.push(["/d/picked.txt"]));
  await page.click("#share-pick-files");
  await waitItems(page, 8);
  await page.waitForFunction(() => document.getElementById("share-list").scrollTop > 0);
  assert.equal(await inView("picked.txt"), true);
});
