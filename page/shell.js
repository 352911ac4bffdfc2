// The native side, reached only through window.oxletShell: every command,
// the system's URL opener and the event subscriptions. Nothing here runs at
// import, so the error text helper is usable without a browser.

// The text of whatever the shell or the browser rejected with.
export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

// What a call came to: [null, value] when it succeeded, [text, undefined] when
// it failed, the text being the rejection's errorText. The caller logs or shows
// the failure itself: a console line written here would carry this file's line
// instead of the caller's.
export async function outcome(promise) {
  try {
    return [null, await promise];
  } catch (e) {
    return [errorText(e), undefined];
  }
}

// The calls over a shell ({ invoke, listen, openUrl }).
export function shellCalls({ invoke, listen, openUrl }) {
  // Every command goes through here. The shell may reject with a bare text or
  // with an Error carrying it; callers always get an Error whose message is the
  // native text unchanged.
  function call(cmd, args = {}) {
    return Promise.resolve()
      .then(() => invoke(cmd, args))
      .catch((e) => {
        throw new Error(errorText(e));
      });
  }

  function openExternal(url) {
    Promise.resolve()
      .then(() => openUrl(url))
      .catch((e) => console.error("open url failed", errorText(e)));
  }

  function subscribe(event, handler) {
    return Promise.resolve()
      .then(() => listen(event, handler))
      .catch((e) => console.error(`listen ${event} failed`, errorText(e)));
  }

  return { call, openExternal, subscribe };
}
