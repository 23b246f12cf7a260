// Every request of the page to the service goes through request(): one time-out, the CSRF token
// of the signed-in session, the JSON both ways, and what an ended session means (once, here).
// A command is answered with the device once it confirmed, or with a status, a "code" and a
// sentence saying why not: the page never guesses an outcome.

import { state } from './store.js';

// A request the service has not answered by then is given up on the page (the service's own
// limit per device exchange is far shorter; this covers a service that stopped answering).
const ANSWER_LIMIT_MS = 30000;

// What the rest of the page does when the service says the session is gone (ended()) or refuses
// a change for a token that may be old (renew(): resolves to 'renewed' when the service handed
// over a newer token of the same user, 'ended' when there is no session, else anything).
const hooks = { ended: () => {}, renew: async () => 'kept' };

export function configure({ ended, renew }) {
  hooks.ended = ended;
  hooks.renew = renew;
}

async function once(path, method, body, timeoutMs) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET' && state.session) headers['X-CSRF-Token'] = state.session.csrf;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store',
      signal: controller.signal,
    });
    let data = null;
    try {
      data = await response.json();
    } catch {
      data = null;
    }
    const answer = { ok: response.ok, status: response.status, data, headers: response.headers };
    if (!response.ok) {
      answer.error = typeof data?.error === 'string' ? data.error : null;
      answer.code = typeof data?.code === 'string' ? data.code : null;
    }
    return answer;
  } catch {
    return { ok: false, status: 0, data: null, error: null, code: null, headers: null };
  } finally {
    clearTimeout(timer);
  }
}

// Resolves, never rejects, to {ok, status (0: no answer in time), data (the decoded JSON or
// null), headers, and when not ok: error (the service's sentence), code}. options: method
// ('GET'), body (sent as JSON), timeoutMs, signIn (true for the requests that ask who is signed
// in or sign in: their 401 is an answer, not an ended session).
export async function request(path, { method = 'GET', body, timeoutMs = ANSWER_LIMIT_MS, signIn = false } = {}) {
  let answer = await once(path, method, body, timeoutMs);
  if (answer.status === 403 && method !== 'GET' && !signIn && state.session) {
    // Refused before it reached the device. This tab's token may be older than the cookie's
    // session (signed in again in another tab): a change refused for an old token is sent once
    // more with the new one, by the same user only, so a click is never carried out in the name
    // of someone the page did not show.
    const renewed = await hooks.renew();
    if (renewed === 'ended') answer = { ...answer, status: 401 };
    else if (renewed === 'renewed') answer = await once(path, method, body, timeoutMs);
  }
  if (answer.status === 401 && !signIn) hooks.ended();
  return answer;
}

// Paths of the commands, each part escaped (ids are the service's, but a page escapes anyway).
export const paths = {
  relay: (id, n) => `api/devices/${encodeURIComponent(id)}/relays/${n}`,
  all: (id) => `api/devices/${encodeURIComponent(id)}/all`,
  bypass: (id) => `api/devices/${encodeURIComponent(id)}/bypass`,
  output: (id, n) => `api/devices/${encodeURIComponent(id)}/outputs/${n}`,
};
