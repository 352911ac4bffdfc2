"""Scripts run in the page and the ways the cases drive it."""

import base64
import json
import os
import time

from .environment import check, wait_until

INVOKE = """const [cmd, args] = arguments;
return oxletShell.invoke(cmd, args).then(v => ({ok: v}), e => ({err: e, type: typeof e}));"""


def page_fitted(env, wid, scale=1):
    """Waits until the page has fitted the window to its sign-in card, which
    it does once its start-up ends; returns the window's height in logical
    pixels. Cases that measure or move the window start from there."""
    fit = """return [innerHeight, Math.ceil(document.querySelector('.container')
        .getBoundingClientRect().height)]"""
    last = [None]

    def steady():
        inner, wanted = env.js(fit)
        now = (inner, env.geometry(wid))
        same = inner == wanted and now == last[0]
        last[0] = now
        return inner if same else None
    height = wait_until(steady, step=0.25, what=f"the window to fit the page ({last[0]})")
    check(env.geometry(wid) == (468 * scale, height * scale), f"window {env.geometry(wid)}")
    return height


PAGE_STATE = """const shown = (id) => { const e = document.getElementById(id);
    return !!e && !e.hidden && e.getClientRects().length > 0; };
  return {auth: shown('auth-form'), workspace: shown('workspace'), account: shown('account-bar'),
          email: document.getElementById('account-email').textContent,
          authError: shown('auth-error') ? document.getElementById('auth-error').textContent : null,
          errors: window.__oxletTestErrors};"""


def page_errors(env):
    errors = env.js("return window.__oxletTestErrors")
    check(isinstance(errors, list), f"the test build's error collector is in the page: {errors!r}")
    return errors


def settle(env, seconds=0.5):
    """Two frames and a short wait: pending page work and late errors land."""
    env.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))"
           ".then(() => null)")
    time.sleep(seconds)


def save_page_screenshot(env, name):
    settle(env)
    png = env.http("GET", f"/session/{env.session}/screenshot")["value"]
    with open(os.path.join(env.artifacts, name), "wb") as f:
        f.write(base64.b64decode(png))


def click(env, selector):
    # The window's height follows the page's content; a click while it is
    # still changing lands where the element was.
    where = f"""const e = document.querySelector({json.dumps(selector)});
        return e ? [innerHeight, JSON.stringify(e.getBoundingClientRect())] : null"""
    last = [None]

    def steady():
        now = env.js(where)
        same = now is not None and now == last[0]
        last[0] = now
        return same
    wait_until(steady, step=0.25, what=f"{selector} to stand still")
    # A number field's spin button that comes to lie under the resting
    # pointer (a row added where its button was) keeps the mouse captured
    # until the pointer moves over it; the driver's jump to the target would
    # still deliver the click to that field.
    env.http("POST", f"/session/{env.session}/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "x": 1, "y": 1, "origin": "viewport"}]}]})
    env.http("DELETE", f"/session/{env.session}/actions")
    el = env.http("POST", f"/session/{env.session}/element",
                  {"using": "css selector", "value": selector})["value"]
    env.http("POST", f"/session/{env.session}/element/{list(el.values())[0]}/click", {})


def reload_page(env):
    env.http("POST", f"/session/{env.session}/refresh", {})
    wait_until(lambda: env.js("return document.readyState") == "complete", what="the reload")
