// The window-height formulas, without a browser.

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  MAX_WINDOW_HEIGHT,
  MIN_WINDOW_HEIGHT,
  PANE_FLOOR,
  SCREEN_FRACTION,
  SCREEN_MARGIN,
  contentLayout,
  maxWindowHeight,
  screenWindowHeight,
  windowLayout,
} from "../../page/window-height.js";

test("constants", () => {
  assert.deepEqual(
    [SCREEN_MARGIN, SCREEN_FRACTION, MIN_WINDOW_HEIGHT, MAX_WINDOW_HEIGHT, PANE_FLOOR],
    [40, 0.9, 240, 800, 160],
  );
});

test("ceiling from the screen", () => {
  const cases = [
    // [availHeight, fallback, ceiling]
    [1000, undefined, 860],
    [600, undefined, 500],
    [250, undefined, 240], // 185 would be below the minimum
    [0, undefined, 770], // nothing reported: 900 * 0.9 - 40
    [-5, undefined, 770],
    [NaN, undefined, 770],
    [undefined, undefined, 770],
    [1001, undefined, 860], // 900.9 rounds down before the margin
    [0, 500, 410],
  ];
  for (const [avail, fallback, expected] of cases) {
    assert.equal(maxWindowHeight(avail, fallback), expected, `availHeight ${avail}`);
  }
});

test("the screen's limit: the work area less the margin, never below the minimum", () => {
  const cases = [
    // [availHeight, limit]
    [1000, 960],
    [680, 640],
    [590.6, 550],
    [250, 240],
    [0, 860], // nothing reported: 900 - 40
    [undefined, 860],
  ];
  for (const [avail, expected] of cases) {
    assert.equal(screenWindowHeight(avail), expected, `availHeight ${avail}`);
  }
});

test("files tab takes the room up to the ceiling", () => {
  const cases = [
    // [input, paneHeight, windowHeight]
    [{ availHeight: 1000, chrome: 250.4 }, 549.6, 800],
    [{ availHeight: 600, chrome: 250.4 }, 249.6, 500],
    // The pane never collapses; the window stops at what the screen holds
    // and the page scrolls.
    [{ availHeight: 250, chrome: 250.4 }, 160, 240],
    [{ availHeight: 0, chrome: 200 }, 570, 770],
    [{ availHeight: 1000, chrome: 200, maxWindow: 700 }, 500, 700],
    [{ availHeight: 1000, chrome: 700, paneFloor: 120 }, 120, 820],
    // A floor above the ceiling takes the window past it while the screen
    // holds it (680: ceiling 572, limit 640), and no further (590: 550).
    [{ availHeight: 680, chrome: 218, paneFloor: 411 }, 411, 629],
    [{ availHeight: 590, chrome: 218, paneFloor: 411 }, 411, 550],
  ];
  for (const [input, pane, windowHeight] of cases) {
    const layout = windowLayout(input);
    assert.equal(layout.chrome, input.chrome);
    assert.ok(Math.abs(layout.paneHeight - pane) < 1e-9, `${JSON.stringify(input)}: pane ${layout.paneHeight}`);
    assert.equal(layout.windowHeight, windowHeight, JSON.stringify(input));
  }
});

test("tunnels tab stays as compact as its content", () => {
  const cases = [
    [{ availHeight: 1000, chrome: 250.4, content: 180.2 }, 180.2, 431],
    [{ availHeight: 1000, chrome: 250.4, content: 0 }, 160, 411],
    [{ availHeight: 1000, chrome: 250.4, content: -3 }, 160, 411],
    [{ availHeight: 1000, chrome: 250.4, content: 100 }, 160, 411], // the floor
    [{ availHeight: 1000, chrome: 250.4, content: 900 }, 549.6, 800], // the ceiling
    [{ availHeight: 600, chrome: 250, content: 400 }, 250, 500],
    [{ availHeight: 250, chrome: 200, content: 300 }, 160, 240], // floor above the room and the screen
    [{ availHeight: 590, chrome: 218, content: 298, paneFloor: 298 }, 298, 516], // content as the floor
    [{ availHeight: 1000, chrome: 200, content: 300, maxWindow: 400 }, 200, 400],
    [{ availHeight: 1000, chrome: 200, content: 0, paneFloor: 100 }, 100, 300],
  ];
  for (const [input, pane, windowHeight] of cases) {
    const layout = contentLayout(input);
    assert.ok(Math.abs(layout.paneHeight - pane) < 1e-9, `${JSON.stringify(input)}: pane ${layout.paneHeight}`);
    assert.equal(layout.windowHeight, windowHeight, JSON.stringify(input));
  }
});

test("the window height is always rounded up, never below chrome plus pane", () => {
  for (const chrome of [200, 200.01, 250.4, 263.999, 301.5]) {
    for (const content of [0, 161.3, 180.2, 263.75]) {
      const layout = contentLayout({ availHeight: 1080, chrome, content });
      assert.ok(Number.isInteger(layout.windowHeight));
      assert.ok(layout.windowHeight >= chrome + layout.paneHeight - 1e-9);
      assert.ok(layout.windowHeight < chrome + layout.paneHeight + 1);
    }
  }
});
