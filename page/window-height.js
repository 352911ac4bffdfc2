// How tall the window and the active pane should be. Pure formulas, no
// dependency, so the page and the layout checks compute the same numbers.
// All values are CSS pixels.

export const SCREEN_MARGIN = 40;
export const SCREEN_FRACTION = 0.9;
export const MIN_WINDOW_HEIGHT = 240;
export const MAX_WINDOW_HEIGHT = 800;
export const PANE_FLOOR = 160;

// The screen's work area, or the fallback when it reports none.
const workArea = (availHeight, fallback) =>
  typeof availHeight === "number" && availHeight > 0 ? availHeight : fallback;

// The tallest window the page asks for by choice.
export function maxWindowHeight(availHeight, fallback = 900) {
  const avail = workArea(availHeight, fallback);
  return Math.max(MIN_WINDOW_HEIGHT, Math.floor(avail * SCREEN_FRACTION) - SCREEN_MARGIN);
}

// The tallest window the screen can hold at all: the work area less the
// margin for the title bar. A pane held at its floor may take the window past
// the ceiling up to this, never further; a window beyond the screen's edge
// would cut its content where nothing can scroll to it.
export function screenWindowHeight(availHeight, fallback = 900) {
  return Math.max(MIN_WINDOW_HEIGHT, Math.floor(workArea(availHeight, fallback)) - SCREEN_MARGIN);
}

// Rounded up: a window a fraction of a pixel lower than its content shows a
// permanent scrollbar, one extra pixel is invisible. Content the screen
// cannot hold scrolls with the page.
function requestedWindowHeight(chrome, paneHeight, availHeight) {
  return Math.min(Math.ceil(chrome + paneHeight), screenWindowHeight(availHeight));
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
  return {
    chrome,
    paneHeight,
    windowHeight: requestedWindowHeight(chrome, paneHeight, availHeight),
  };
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
  return {
    chrome,
    paneHeight,
    windowHeight: requestedWindowHeight(chrome, paneHeight, availHeight),
  };
}
