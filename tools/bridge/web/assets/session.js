// Who is signed in on this page: the user, the role and the CSRF token the service gave at the
// sign-in. Kept for this tab only (sessionStorage), so a reload stays signed in; the session
// itself lives in an HttpOnly cookie the page never sees. No password is kept anywhere.

import { setCsrfToken } from './api.js';

const STORAGE_KEY = 'quessa.session';
// Tabs of the panel share one cookie but each keeps its own token: a new tab asks the others.
const CHANNEL = 'quessa.session';
const ASK_LIMIT_MS = 300;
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
    if (message?.type === 'ask' && current) channel.postMessage({ type: 'session', session: current });
    else if (message?.type === 'ended' && current && message.user === current.user) onEndedElsewhere();
  });
}

// The session of another open tab of the panel, or null after a short wait.
function askOtherTabs() {
  if (!channel) return Promise.resolve(null);
  return new Promise((resolve) => {
    const done = (value) => {
      clearTimeout(timer);
      channel.removeEventListener('message', listen);
      resolve(value);
    };
    const listen = (event) => {
      if (event.data?.type === 'session' && valid(event.data.session)) done(event.data.session);
    };
    const timer = setTimeout(() => done(null), ASK_LIMIT_MS);
    channel.addEventListener('message', listen);
    channel.postMessage({ type: 'ask' });
  });
}

function adopt(value) {
  current = valid(value) ? { user: value.user, role: value.role, csrf: value.csrf } : null;
  setCsrfToken(current?.csrf);
  return current;
}

// The session another tab holds, kept for this tab too.
export async function borrowSession() {
  if (adopt(await askOtherTabs())) store(current);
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

// Whether the service asks for a sign-in: it answers 401 to a read without a session.
// Resolves to true, false, or null when it did not answer.
export async function signInNeeded() {
  try {
    const response = await fetch('api/devices', { credentials: 'same-origin', cache: 'no-store' });
    return response.status === 401;
  } catch {
    return null;
  }
}
