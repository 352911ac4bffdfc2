// The service's HTTP API: one POST with a JSON body, its answer, and the
// texts of its failures; and the reading of the answers the page keeps,
// which trusts nothing the service sends. No browser needed: `send` is fetch
// and `origin` the page's origin, named when a request never arrives.

import { errorText } from "./shell.js";

const TEXT = {
  unexpectedAnswer: "неожиданный ответ сервера",
};

// The native side's subdomain rule: 1 to 63 of a-z, 0-9 and "-", no hyphen
// at either end.
const SUBDOMAIN = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

// Without a limit from the plan the rows are bounded by the subdomains alone,
// as they always were when the service named none.
export const NO_PLAN_LIMIT = Infinity;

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

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

export function isSubdomain(label) {
  return typeof label === "string" && SUBDOMAIN.test(label);
}

// An answer the page reads fields of: a JSON object, else the call failed.
export function answerObject(data) {
  if (!isObject(data)) throw new Error(TEXT.unexpectedAnswer);
  return data;
}

// The new tunnel token of "/v1/tokens": a non-empty text, else the call failed.
export function issuedToken(data) {
  const { token } = answerObject(data);
  if (typeof token !== "string" || token === "") throw new Error(TEXT.unexpectedAnswer);
  return token;
}

// The account as "/v1/tokens/resolve" gives it: its e-mail address (a text,
// else empty), the subdomains that are objects whose `subdomain` passes the
// subdomain rule (the rest left out, each kept as { subdomain }), and the
// plan's limit of tunnels when it is a non-negative integer (else none). Only
// an answer that is no object at all fails.
export function resolvedAccount(data) {
  const answer = answerObject(data);
  const entries = Array.isArray(answer.subdomains) ? answer.subdomains : [];
  const limit = answer.plan_max_tunnels;
  return {
    email: typeof answer.email === "string" ? answer.email : "",
    subdomains: entries
      .filter((entry) => isObject(entry) && isSubdomain(entry.subdomain))
      .map((entry) => ({ subdomain: entry.subdomain })),
    planMaxTunnels: Number.isSafeInteger(limit) && limit >= 0 ? limit : NO_PLAN_LIMIT,
  };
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
    let data;
    try {
      data = text === "" ? {} : JSON.parse(text);
    } catch (e) {
      // An error page of a proxy in front of the service is not the service
      // speaking: its status is all there is to tell.
      if (!response.ok) throw new Error(`ошибка сервера (${response.status})`);
      throw e;
    }
    if (!response.ok) {
      const detail = data !== null && typeof data === "object" ? data.detail : undefined;
      throw new Error(serviceErrorText(detail) ?? `ошибка сервера (${response.status})`);
    }
    return data;
  };
}
