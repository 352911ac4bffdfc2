// The service's HTTP API: one POST with a JSON body, its answer, and the
// texts of its failures. No browser needed: `send` is fetch and `origin` the
// page's origin, named when a request never arrives.

import { errorText } from "./shell.js";

// The readable part of an error answer's `detail`: a text, or the first
// message of a validation list ([{ msg, loc, ... }]); null for anything else.
export function serviceErrorText(detail) {
  if (typeof detail === "string") return detail === "" ? null : detail;
  const first = Array.isArray(detail) ? detail[0] : undefined;
  if (first !== null && typeof first === "object" && typeof first.msg === "string" && first.msg !== "") {
    return first.msg;
  }
  return null;
}

export function serviceApi({ send, origin }) {
  return async function apiPost(domain, path, body, bearer) {
    const headers = { "Content-Type": "application/json" };
    if (bearer !== undefined) headers.Authorization = `Bearer ${bearer}`;
    let response;
    try {
      response = await send(`https://my.${domain}${path}`, {
        method: "POST",
        headers,
        body: JSON.stringify(body),
      });
    } catch (e) {
      throw new Error(`запрос не дошёл до ${domain} (origin webview: ${origin}) — ${errorText(e)}`);
    }
    const text = await response.text();
    const data = text === "" ? {} : JSON.parse(text);
    if (!response.ok) {
      const detail = data !== null && typeof data === "object" ? data.detail : undefined;
      throw new Error(serviceErrorText(detail) ?? `ошибка сервера (${response.status})`);
    }
    return data;
  };
}
