// The window follows the content: the height the page needs is asked of the
// native side after a layout pass, and the frame the window manager adds is
// learnt from the viewport the window then gets. The formulas are in
// window-height.js.

import { errorText } from "./shell.js";
import { PANE_FLOOR, contentLayout, windowLayout } from "./window-height.js";

const HEIGHT_SAMPLE_MS = 150;
const MAX_HEIGHT_SAMPLES = 20;
const MAX_FRAME_OVERHEAD = 64;

const cssNumber = (text) => {
  const value = parseFloat(text);
  return Number.isFinite(value) ? value : 0;
};

// `activeTab` names the tab shown. Returns `resizeToContent`, for every
// section that shows or hides something, and `followWindowResize`, for the
// window's resize events.
export function heightLoop({ el, call, activeTab }) {
  let windowHeightApplied = 0;
  let lastRequestedHeight = 0;
  let frameOverhead = 0;
  let heightCheckTimer = null;
  let stableViewport = -1;
  let heightSamples = 0;
  let resizeScheduled = false;

  // Fractional: a rounded height could leave the window a pixel short.
  function boxHeight(element) {
    if (!element || element.hidden) return 0;
    const style = getComputedStyle(element);
    return (
      element.getBoundingClientRect().height +
      cssNumber(style.marginTop) +
      cssNumber(style.marginBottom)
    );
  }

  // The page around the step shown: padding, brand, footer and the gaps
  // between them.
  function pageChromeHeight() {
    const container = getComputedStyle(el.container);
    return (
      cssNumber(container.paddingTop) +
      cssNumber(container.paddingBottom) +
      boxHeight(el.brand) +
      boxHeight(el.bottomLinks) +
      2 * cssNumber(container.rowGap)
    );
  }

  // Everything always visible except the pane; the pane (or the workspace that
  // holds it) in here would feed its own height back into itself.
  function chromeHeight() {
    const workspaceGap = cssNumber(getComputedStyle(el.workspace).rowGap);
    return pageChromeHeight() + boxHeight(el.accountBar) + boxHeight(el.tabs) + 2 * workspaceGap;
  }

  // The Files pane never gets lower than its card plus the list's minimum, so
  // that a few rows stay in view; when the screen cannot hold that, the page
  // scrolls.
  function filesPaneFloor() {
    const gap = cssNumber(getComputedStyle(el.paneFiles).rowGap);
    const listMin = cssNumber(getComputedStyle(el.shareList).minHeight);
    return Math.max(PANE_FLOOR, boxHeight(el.shareForm) + gap + listMin);
  }

  // As compact as the content, which is never cut: a form that the room
  // below the ceiling cannot hold keeps its height, and the page scrolls.
  function compactLayout(availHeight, chrome, form) {
    const content = form.getBoundingClientRect().height;
    return contentLayout({ availHeight, chrome, content, paneFloor: Math.max(PANE_FLOOR, content) });
  }

  function currentLayout() {
    const availHeight = window.screen.availHeight;
    // The sign-in card by the Tunnels tab's rule.
    if (el.workspace.hidden) return compactLayout(availHeight, pageChromeHeight(), el.authForm);
    const chrome = chromeHeight();
    return activeTab() === "files"
      ? windowLayout({ availHeight, chrome, paneFloor: filesPaneFloor() })
      : compactLayout(availHeight, chrome, el.tunnelForm);
  }

  function applyWindowHeight() {
    const layout = currentLayout();
    if (!el.workspace.hidden) {
      el.paneTunnels.style.height = `${layout.paneHeight}px`;
      el.paneFiles.style.height = `${layout.paneHeight}px`;
    }
    const requested = layout.windowHeight + frameOverhead;
    // Every request is a system call with a visible flicker.
    if (requested === windowHeightApplied) return;
    windowHeightApplied = requested;
    lastRequestedHeight = requested;
    call("resize_window", { height: requested }).then(scheduleHeightCheck, (e) =>
      console.error("resize_window failed", errorText(e)),
    );
  }

  // Callers have usually just shown something that measures 0 until the next
  // layout pass.
  function resizeToContent() {
    if (resizeScheduled) return;
    resizeScheduled = true;
    requestAnimationFrame(() => {
      resizeScheduled = false;
      applyWindowHeight();
    });
  }

  function scheduleHeightCheck() {
    clearTimeout(heightCheckTimer);
    stableViewport = -1;
    heightSamples = 0;
    heightCheckTimer = setTimeout(sampleWindowHeight, HEIGHT_SAMPLE_MS);
  }

  // Only two equal readings in a row count: a window still moving towards its
  // height would pass for a shortfall and cut the content.
  function sampleWindowHeight() {
    heightCheckTimer = null;
    const viewport = (document.scrollingElement || document.documentElement).clientHeight;
    heightSamples += 1;
    if (viewport !== stableViewport) {
      stableViewport = viewport;
      if (heightSamples < MAX_HEIGHT_SAMPLES) {
        heightCheckTimer = setTimeout(sampleWindowHeight, HEIGHT_SAMPLE_MS);
      }
      return;
    }
    const measured = lastRequestedHeight - viewport;
    if (measured >= 0 && measured <= MAX_FRAME_OVERHEAD && measured !== frameOverhead) {
      frameOverhead = measured;
      applyWindowHeight();
    }
  }

  function followWindowResize() {
    if (lastRequestedHeight !== 0) scheduleHeightCheck();
  }

  return { resizeToContent, followWindowResize };
}
