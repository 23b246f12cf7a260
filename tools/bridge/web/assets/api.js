// Commands to the service: one POST per wish, answered with the device once it confirmed, or
// with a status and a sentence saying why not. The page never guesses an outcome.

// A command the service has not answered by then is given up on the page (the service's own
// limit per device exchange is far shorter; this covers a service that stopped answering).
const ANSWER_LIMIT_MS = 30000;

// The token a signed-in session must send with every change; none while there are no logins.
let csrfToken = null;

export function setCsrfToken(token) {
  csrfToken = token || null;
}

// POSTs `body` as JSON to `path` (relative to the page). Resolves, never rejects, to
// {ok: true, status, device} or {ok: false, status (0: no answer), error (the service's sentence)}.
export async function postCommand(path, body) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json' };
  if (csrfToken) headers['X-CSRF-Token'] = csrfToken;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ANSWER_LIMIT_MS);
  let response;
  try {
    response = await fetch(path, {
      method: 'POST',
      headers,
      body: JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store',
      signal: controller.signal,
    });
  } catch {
    clearTimeout(timer);
    return { ok: false, status: 0, error: null };
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  } finally {
    clearTimeout(timer);
  }
  if (response.ok && data && typeof data === 'object') {
    return { ok: true, status: response.status, device: data };
  }
  const error = data && typeof data.error === 'string' ? data.error : null;
  return { ok: false, status: response.status, error };
}

// Paths of the commands, each part escaped (ids are the service's, but a page escapes anyway).
export const paths = {
  relay: (id, n) => `api/devices/${encodeURIComponent(id)}/relays/${n}`,
  all: (id) => `api/devices/${encodeURIComponent(id)}/all`,
  bypass: (id) => `api/devices/${encodeURIComponent(id)}/bypass`,
  output: (id, n) => `api/devices/${encodeURIComponent(id)}/outputs/${n}`,
};
