// How tall the window and the active pane should be. Pure formulas, no
// dependency, so the page and the layout checks compute the same numbers.
// All values are CSS pixels.

export const SCREEN_MARGIN = 40;
export const SCREEN_FRACTION = 0.9;
export const MIN_WINDOW_HEIGHT = 240;
export const MAX_WINDOW_HEIGHT = 800;
export const PANE_FLOOR = 160;

// The tallest window the screen allows.
export function maxWindowHeight(availHeight, fallback = 900) {
  const avail = typeof availHeight === "number" && availHeight > 0 ? availHeight : fallback;
  return Math.max(MIN_WINDOW_HEIGHT, Math.floor(avail * SCREEN_FRACTION) - SCREEN_MARGIN);
}

// Rounded up: a window a fraction of a pixel lower than its content shows a
// permanent scrollbar, one extra pixel is invisible.
function requestedWindowHeight(chrome, paneHeight) {
  return Math.ceil(chrome + paneHeight);
}

// Files tab: the pane takes all the room up to the ceiling; its list scrolls.
export function windowLayout({
  availHeight,
  chrome,
  maxWindow = MAX_WINDOW_HEIGHT,
  paneFloor = PANE_FLOOR,
}) {
  const ceiling = Math.min(maxWindowHeight(availHeight), maxWindow);
  const paneHeight = Math.max(paneFloor, ceiling - chrome);
  return { chrome, paneHeight, windowHeight: requestedWindowHeight(chrome, paneHeight) };
}

// Tunnels tab: as compact as its content, within the ceiling.
export function contentLayout({
  availHeight,
  chrome,
  content,
  maxWindow = MAX_WINDOW_HEIGHT,
  paneFloor = PANE_FLOOR,
}) {
  const room = Math.min(maxWindowHeight(availHeight), maxWindow) - chrome;
  const wanted = content > 0 ? content : paneFloor;
  const paneHeight = Math.max(paneFloor, Math.min(wanted, room));
  return { chrome, paneHeight, windowHeight: requestedWindowHeight(chrome, paneHeight) };
}
