// Who is signed in on this page: the user, the role and the CSRF token the service gave at the
// sign-in. Kept for this tab only (sessionStorage), so a reload stays signed in; the session
// itself lives in an HttpOnly cookie the page never sees. A page that has the cookie but not the
// token (a new tab, a browser started again) asks the service for it. No password is kept
// anywhere.

import { setCsrfToken } from './api.js';

const STORAGE_KEY = 'quessa.session';
// Tabs of the panel share one cookie: one that signs out tells the others.
const CHANNEL = 'quessa.session';
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL) : null;
let onEndedElsewhere = () => {};

let current = null; // {user, role, csrf} or null: not signed in, or the service has no logins

function valid(value) {
  return value && typeof value === 'object' && typeof value.user === 'string' && typeof value.role === 'string' &&
    typeof value.csrf === 'string' && value.csrf !== '';
}

function store(value) {
  try {
    if (value) window.sessionStorage.setItem(STORAGE_KEY, JSON.stringify(value));
    else window.sessionStorage.removeItem(STORAGE_KEY);
  } catch {
    // kept in memory only: a reload asks to sign in again
  }
}

// A tab whose session another tab ended (signed out) calls handler().
export function whenEndedElsewhere(handler) {
  onEndedElsewhere = handler;
}

if (channel) {
  channel.addEventListener('message', (event) => {
    const message = event.data;
    if (message?.type === 'ended' && current && message.user === current.user) onEndedElsewhere();
  });
}

function adopt(value) {
  current = valid(value) ? { user: value.user, role: value.role, csrf: value.csrf } : null;
  setCsrfToken(current?.csrf);
  return current;
}

// The session this tab had before a reload, if any.
export function restoreSession() {
  let saved = null;
  try {
    saved = JSON.parse(window.sessionStorage.getItem(STORAGE_KEY) || 'null');
  } catch {
    saved = null;
  }
  return adopt(saved);
}

export function session() {
  return current;
}

// Switching is for operators; without logins whoever reaches the panel is this machine's own user.
export function canSwitch() {
  return !current || current.role === 'operator';
}

async function post(path, body) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json' };
  if (current) headers['X-CSRF-Token'] = current.csrf;
  return fetch(path, {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
    credentials: 'same-origin',
    cache: 'no-store',
  });
}

// Resolves to {ok: true, session} or {ok: false, status (0: no answer), retryAfterS}.
export async function signIn(user, password) {
  let response;
  try {
    response = await post('api/login', { user, password });
  } catch {
    return { ok: false, status: 0 };
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  if (response.ok && adopt(data)) {
    store(current);
    return { ok: true, session: current };
  }
  const retry = Number.parseInt(response.headers.get('Retry-After') || '', 10);
  return { ok: false, status: response.status, retryAfterS: Number.isFinite(retry) && retry > 0 ? retry : null };
}

// Forgets the session here; the service is told first when `tellService`.
export async function signOut(tellService) {
  if (tellService && current) {
    try {
      await post('api/logout', {});
    } catch {
      // the session ends here anyway and expires there
    }
    channel?.postMessage({ type: 'ended', user: current.user });
  }
  current = null;
  store(null);
  setCsrfToken(null);
}

// What the service says of this page's cookie: {state: 'signedIn', session} (kept for this tab),
// {state: 'open'} when the panel has no logins, {state: 'signIn'} without a live session; null
// when it did not answer.
export async function askService() {
  let response;
  try {
    response = await fetch('api/session', {
      headers: { Accept: 'application/json' },
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch {
    return null;
  }
  if (response.status === 401) return { state: 'signIn' };
  if (!response.ok) return null;
  let data = null;
  try {
    data = await response.json();
  } catch {
    return null;
  }
  if (data?.logins === false) {
    adopt(null);
    return { state: 'open' };
  }
  if (!adopt(data)) return { state: 'signIn' };
  store(current);
  return { state: 'signedIn', session: current };
}
