// The page's one state. Everything the page shows is drawn from it: the views are functions of
// it and keep nothing of their own but the elements they made. A change goes through update(),
// which draws the page once in the next animation frame however many changes came before it.

import { language } from './i18n.js';

export const state = {
  phase: 'starting', // 'starting' | 'login' | 'panel'
  lang: language(),
  session: null, // {user, role, csrf}, or null: not signed in, or the service has no logins
  link: { state: 'connecting' }, // the push connection: {state: 'connecting'|'live'|'down', retryInMs}
  everLive: false, // a snapshot came since the panel was shown
  devices: new Map(), // id -> device as last reported, in the service's order
  pending: new Map(), // id -> Map(command key -> {want(device), answered, timer, on})
  reasons: new Map(), // id -> {key, vars, what} of the last refusal shown on the card
  offlineSince: new Map(), // id -> time (ms) the page saw the device go offline
  login: { user: '', note: null, busy: false, waitUntil: 0, timer: null }, // note: {key, vars}
  audit: { shown: false, entries: [], state: 'idle' }, // state: 'idle' | 'loading' | 'failed'
  announcement: { text: '', count: 0 }, // the last sentence for the polite live region
  focus: null, // where focus goes after the next drawing: 'heading' | 'login' | null
  // The groups every browser shares, as the service pushes them (see groups.js).
  layout: { groups: [], favourites: [], hidden: [] },
  editing: false, // the groups are being edited here
  setup: null, // the device whose settings are open (settings.js), or null
  history: { shown: false, device: null, days: 1, data: null, state: 'idle' }, // history.js
};

const renderers = [];
let scheduled = false;

function draw() {
  if (!scheduled) return; // drawn already (flush(), or a hidden tab's timer)
  scheduled = false;
  for (const render of renderers) render(state);
}

// Adds a function drawn with the state after every change (in the order added).
export function subscribe(render) {
  renderers.push(render);
}

// Applies change(state) and draws once in the next frame. A hidden tab gets no frames: its page
// is drawn by a timer instead, so it is current when it is shown again.
export function update(change) {
  if (change) change(state);
  if (scheduled) return;
  scheduled = true;
  if (document.visibilityState === 'hidden') setTimeout(draw, 0);
  else requestAnimationFrame(draw);
}

// A tab hidden before its frame came gets no frame: its timer draws instead.
document.addEventListener('visibilitychange', () => {
  if (scheduled && document.visibilityState === 'hidden') setTimeout(draw, 0);
});

// Draws now what update() would draw in the next frame (for an answer the person waits to see).
export function flush() {
  if (scheduled) draw();
}

// Says `text` through the polite live region (once more, also when it is the same as before).
export function announce(text) {
  update((s) => {
    s.announcement = { text, count: s.announcement.count + 1 };
  });
}

export function isLive(s = state) {
  return s.link.state === 'live';
}

// Switching is for operators; without logins whoever reaches the panel is this machine's own user.
export function canSwitch(s = state) {
  return !s.session || s.session.role === 'operator';
}

export function pendingOf(id) {
  let pending = state.pending.get(id);
  if (!pending) {
    pending = new Map();
    state.pending.set(id, pending);
  }
  return pending;
}

// Forgets every device and what the page waited for (the session ended).
export function clearDevices() {
  state.pending.forEach((pending) => pending.forEach((record) => clearTimeout(record.timer)));
  state.pending.clear();
  state.devices.clear();
  state.reasons.clear();
  state.offlineSince.clear();
  state.link = { state: 'connecting' };
  state.everLive = false;
  state.audit = { shown: false, entries: [], state: 'idle' };
}
