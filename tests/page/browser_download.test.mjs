// A shared file downloaded in Chromium, changed on disk, then downloaded
// again: the browser keeps what it downloaded, so it must ask the file
// server before it hands the copy back. Driven against the real native side
// (oxlet-harness), with no page: the recipient of a link meets only the file
// server.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, utimes, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { HARNESS, Harness } from "./harness.mjs";
import { launchBrowser } from "./support.mjs";

const APP_ID = process.env.OXLET_APP_ID ?? "dev.oxlet.client";

let dir;
let browser;
let harness;

before(async () => {
  assert.ok(existsSync(HARNESS), `${HARNESS} is not built`);
  dir = await mkdtemp(path.join(os.tmpdir(), "oxlet-download-"));
  browser = await launchBrowser();
  harness = new Harness({ HOME: path.join(dir, "home"), XDG_DATA_HOME: path.join(dir, "xdg") });
});

after(async () => {
  if (browser) await browser.close();
  if (harness) assert.equal(await harness.finish(), 0);
  if (dir) await rm(dir, { recursive: true, force: true });
});

// Downloads `url` in `page` as a click on a link does; the bytes saved.
async function download(page, url) {
  const [saved] = await Promise.all([
    page.waitForEvent("download"),
    page.goto(url).catch(() => {}), // a download ends the navigation
  ]);
  assert.equal(await saved.failure(), null);
  return readFile(await saved.path(), "utf8");
}

async function counted(id) {
  return (await harness.call("share_counters", {})).ok[id];
}

test("a file changed on disk is downloaded anew, an unchanged one revalidated", async () => {
  const file = path.join(dir, "report.txt");
  await writeFile(file, "first version");
  // Modified a day ago: without Cache-Control a browser may take the copy
  // as fresh for a tenth of that, hours, without asking.
  const dayAgo = new Date(Date.now() - 86400 * 1000);
  await utimes(file, dayAgo, dayAgo);
  const shared = await harness.call("start_share", {
    paths: [file],
    subdomain: "demo",
    domain: "example.com",
    authtoken: "",
  });
  assert.ok(shared.ok, JSON.stringify(shared));
  const id = shared.ok[0].id;
  const config = await readFile(path.join(dir, "xdg", APP_ID, "tunnel-share-demo-0.toml"), "utf8");
  const port = Number(config.match(/^localPort = (\d+)$/m)[1]);
  const url = `http://127.0.0.1:${port}/files?id=${id}`;

  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  assert.equal(await download(page, url), "first version");

  await writeFile(file, "second version, longer");
  assert.equal(await download(page, url), "second version, longer");
  // Unchanged since: the browser asks, gets 304 and keeps its copy (a
  // whole answer would count a third download below).
  assert.equal(await download(page, url), "second version, longer");

  // A download counts once the browser has shown it took it; closing the
  // context closes its connections.
  await context.close();
  const deadline = Date.now() + 10000;
  while ((await counted(id)) !== 2 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  // Both full answers reached the server; the 304 counted nothing.
  assert.equal(await counted(id), 2);
});
