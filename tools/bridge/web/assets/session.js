// Who is signed in on this page: the user, the role and the CSRF token the service gave at the
// sign-in (state.session). Kept for this tab only (sessionStorage), so a reload stays signed in;
// the session itself lives in an HttpOnly cookie the page never sees. A page that has the cookie
// but not the token (a new tab, a browser started again) asks the service for it. No password
// is kept anywhere.

import { request } from './api.js';
import { state, update } from './store.js';

const STORAGE_KEY = 'quessa.session';
// Tabs of the panel share one cookie: one that signs out tells the others.
const CHANNEL = 'quessa.session';
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL) : null;
let onEndedElsewhere = () => {};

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
    if (message?.type === 'ended' && state.session && message.user === state.session.user) onEndedElsewhere();
  });
}

function adopt(value) {
  const session = valid(value) ? { user: value.user, role: value.role, csrf: value.csrf } : null;
  update((s) => {
    s.session = session;
  });
  return session;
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

// Resolves to {ok: true} or {ok: false, status (0: no answer), retryAfterS}.
export async function signIn(user, password) {
  const answer = await request('api/login', { method: 'POST', body: { user, password }, signIn: true });
  if (answer.ok && adopt(answer.data)) {
    store(state.session);
    return { ok: true };
  }
  const retry = Number.parseInt(answer.headers?.get('Retry-After') || '', 10);
  return { ok: false, status: answer.status, retryAfterS: Number.isFinite(retry) && retry > 0 ? retry : null };
}

// Forgets the session here; the service is told first when `tellService`.
export async function signOut(tellService) {
  const session = state.session;
  if (tellService && session) {
    // The session ends here whatever the answer; unanswered, it expires there.
    await request('api/logout', { method: 'POST', body: {}, signIn: true });
    channel?.postMessage({ type: 'ended', user: session.user });
  }
  adopt(null);
  store(null);
}

// What the service says of this page's cookie: {state: 'signedIn'} (the session kept for this
// tab), {state: 'open'} when the panel has no logins, {state: 'signIn'} without a live session;
// null when it did not answer.
export async function askService() {
  const answer = await request('api/session', { signIn: true, timeoutMs: 10000 });
  if (answer.status === 401) return { state: 'signIn' };
  if (!answer.ok || !answer.data) return null;
  if (answer.data.logins === false) {
    adopt(null);
    return { state: 'open' };
  }
  if (!adopt(answer.data)) return { state: 'signIn' };
  store(state.session);
  return { state: 'signedIn' };
}

// Asked when a change was refused (403): 'ended' when the service knows no session for the
// cookie, 'renewed' when it holds a newer one of the same user (this tab now has its token).
export async function renewToken() {
  const before = state.session;
  const now = await askService();
  if (now?.state === 'signIn') return 'ended';
  const after = state.session;
  return now?.state === 'signedIn' && before && after.user === before.user && after.csrf !== before.csrf ? 'renewed' : 'kept';
}
