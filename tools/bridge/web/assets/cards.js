// One card per device, drawn from the state: the device as the service last reported it and what
// the page itself waits for (pending commands, the reason of the last refusal). A card's elements
// are made once per shape (kind and number of relays) and afterwards only updated, so focus and
// the place on the page stay where they are while states change. Every text from a device or the
// config goes in with textContent.

import { foldedSet } from './folds.js';
import { addTexts, t } from './i18n.js';
import { lastReplyText, sinceText } from './since.js';
import { canSwitch, isLive } from './store.js';

addTexts({
  en: {
    'card.onCount': '{on} of {n} on',
  },
  zh: {
    'card.onCount': '{n} 个中 {on} 个开',
  },
});

// The cards folded in this browser, by device ID: a folded card keeps its name and status and
// says how many of its relays are on.
const folded = foldedSet('quessa.foldedCards');

export function isCardFolded(id) {
  return folded.has(id);
}
export function foldCard(id, fold) {
  folded.set(id, fold);
}

export const MODULE_OUTPUTS = 5;
export const MODULE_INPUTS = 2;

// The codes a refusal carries beside its sentence; any other code shows the service's sentence.
const CODES = ['replaced', 'not_confirmed', 'unreachable', 'timeout', 'locked', 'not_supported', 'no_device',
  'stopping', 'bad_request'];
// Statuses named in our own words where the answer has no code.
const STATUSES = [400, 401, 403, 404, 409, 423, 504];

function make(tag, className, attributes = {}) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

// Sets a text or attribute only when it differs, so an unchanged push costs no layout.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setAttr(node, name, value) {
  if (value === null || value === undefined || value === false) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== String(value)) {
    node.setAttribute(name, String(value));
  }
}

export function deviceName(device) {
  return typeof device.name === 'string' && device.name.trim() !== '' ? device.name : device.id;
}

function givenName(names, n) {
  const name = Array.isArray(names) ? names[n - 1] : null;
  return typeof name === 'string' && name.trim() !== '' ? name : null;
}

export function relayName(device, n) {
  return givenName(device.relay_names, n) ?? t('relay.name', { n });
}
export function outputName(device, n) {
  return givenName(device.output_names, n) ?? t('output.name', { n });
}
export function inputName(device, n) {
  return givenName(device.input_names, n) ?? t('input.name', { n });
}

// What a command was about, for a sentence: {kind: 'relay'|'output', n} or {kind: 'all'|'bypass'}.
export function whatName(device, what) {
  if (what.kind === 'relay') return relayName(device, what.n);
  if (what.kind === 'output') return outputName(device, what.n);
  return t(`what.${what.kind}`);
}

// The sentence for a refused command: reason is {status (0: no answer), code, error, what}.
export function reasonText(device, reason) {
  const what = whatName(device, reason.what);
  const detail = reason.error || String(reason.status);
  if (reason.status === 0) return t('error.network', { what });
  // Bypass is refused on a board with a locked relay: the relays are locked, not the mode.
  if (reason.code === 'locked' && reason.what.kind === 'bypass') return t('code.lockedBypass', { what });
  if (CODES.includes(reason.code)) return t(`code.${reason.code}`, { what, detail });
  if (reason.code && reason.error) return t('error.said', { what, detail });
  if (STATUSES.includes(reason.status)) return t(`error.${reason.status}`, { what, detail });
  return t('error.other', { what, detail });
}

// The board's mode once it told it: true (Bypass), false (Normal), null (not yet known).
export function modeOf(device) {
  if (typeof device.bypass === 'boolean') return device.bypass;
  if (device.mode === 'bypass' || device.mode === 'normal') return device.mode === 'bypass';
  return null;
}

// Relays drawn: none until the board has reported how many it has.
function relayCount(device) {
  return Array.isArray(device.relays) && (typeof device.relay_count === 'number' || device.relays.length > 0)
    ? device.relays.length
    : 0;
}

function stateWord(state) {
  if (state === true) return 'on';
  if (state === false) return 'off';
  return 'unknown';
}

function shapeOf(device) {
  return device.kind === 'module' ? 'module' : `board:${relayCount(device)}`;
}

function clock(ms) {
  return new Date(ms).toLocaleTimeString(document.documentElement.lang, { hour: '2-digit', minute: '2-digit' });
}

// When the device went offline, as the service tells it or else as the page saw it; null if unknown.
function offlineSince(device, seen) {
  for (const field of ['offline_since', 'last_seen']) {
    const value = device[field];
    const ms = typeof value === 'number' ? value * 1000 : typeof value === 'string' ? Date.parse(value) : NaN;
    if (Number.isFinite(ms)) return ms;
  }
  return seen ?? null;
}

// A switch tile: its name, the reported state, a note (switching, locked) and its last change.
export function makeTile(dataName, n) {
  const tile = make('button', 'tile', { type: 'button', [dataName]: String(n) });
  const name = make('span', 'tile-name');
  const state = make('span', 'tile-state');
  const note = make('span', 'tile-note');
  const next = make('span', 'tile-next'); // what the schedules or a timer do next
  const since = make('span', 'tile-since');
  tile.append(name, state, note, next, since);
  return { tile, name, state, note, next, since };
}

function makeLamp(n) {
  const lamp = make('div', 'lamp', { 'data-input': String(n), role: 'status' });
  const dot = make('span', 'lamp-dot', { 'aria-hidden': 'true' });
  const name = make('span', 'lamp-name');
  const state = make('span', 'lamp-state');
  lamp.append(dot, name, state);
  return { lamp, name, state };
}

let cardCount = 0; // for the ids that name each card's region

function build(entry, device) {
  const card = entry.el;
  card.replaceChildren();
  const parts = {};

  const head = make('header', 'card-head');
  // Folds the card: named by the device, its state said by aria-expanded.
  parts.fold = make('button', 'card-fold', { type: 'button', 'data-action': 'fold',
    'aria-labelledby': entry.nameId, 'aria-controls': entry.bodyId });
  parts.fold.append(make('span', 'card-chevron', { 'aria-hidden': 'true' }));
  const titles = make('div', 'card-titles');
  parts.name = make('h2', 'card-name', { id: entry.nameId });
  parts.kind = make('p', 'card-kind');
  titles.append(parts.name, parts.kind);
  parts.status = make('span', 'status');
  parts.statusText = make('span', 'status-text');
  parts.status.append(make('span', 'status-dot', { 'aria-hidden': 'true' }), parts.statusText);
  // The page's settings of the device (operators; settings.js draws them).
  parts.setup = make('button', 'card-setup', { type: 'button', 'data-action': 'setup' });
  head.append(parts.fold, titles, parts.status, parts.setup);

  parts.meta = make('p', 'card-meta');
  parts.address = make('span', 'meta-address');
  parts.meta.append(parts.address);
  if (device.kind !== 'module') {
    parts.voltage = make('span', 'meta-voltage');
    parts.mode = make('span', 'meta-mode');
    parts.meta.append(parts.voltage, parts.mode);
  }

  parts.offline = make('p', 'offline-note');
  // Below every control, so a refusal shown never moves a control the next tap aims at.
  parts.reason = make('div', 'reason');
  parts.reasonText = make('p', 'reason-text');
  parts.dismiss = make('button', 'dismiss', { type: 'button', 'data-action': 'dismiss' });
  parts.dismiss.textContent = '×';
  parts.reason.append(parts.reasonText, parts.dismiss);

  const controls = make('div', 'controls');
  parts.tiles = [];
  if (device.kind === 'module') {
    parts.outputsHeading = make('h3', 'section-heading');
    const outputs = make('div', 'tiles');
    for (let n = 1; n <= MODULE_OUTPUTS; n++) {
      const tile = makeTile('data-output', n);
      parts.tiles.push(tile);
      outputs.append(tile.tile);
    }
    parts.inputsHeading = make('h3', 'section-heading');
    const inputs = make('div', 'lamps');
    parts.lamps = [];
    for (let n = 1; n <= MODULE_INPUTS; n++) {
      const lamp = makeLamp(n);
      parts.lamps.push(lamp);
      inputs.append(lamp.lamp);
    }
    controls.append(parts.outputsHeading, outputs, parts.inputsHeading, inputs);
  } else {
    parts.relaysHeading = make('h3', 'section-heading');
    const relays = make('div', 'tiles');
    for (let n = 1; n <= relayCount(device); n++) {
      const tile = makeTile('data-relay', n);
      parts.tiles.push(tile);
      relays.append(tile.tile);
    }
    parts.waiting = make('p', 'waiting');
    controls.append(parts.relaysHeading, relays, parts.waiting);

    const actions = make('div', 'card-actions');
    const all = make('div', 'action-row');
    parts.allOn = make('button', 'action', { type: 'button', 'data-action': 'all-on' });
    parts.allOff = make('button', 'action', { type: 'button', 'data-action': 'all-off' });
    all.append(parts.allOn, parts.allOff);
    // Until the board has told its mode both ways are offered.
    const mode = make('div', 'action-row');
    parts.bypassOn = make('button', 'action', { type: 'button', 'data-action': 'bypass-on' });
    parts.bypassOff = make('button', 'action', { type: 'button', 'data-action': 'bypass-off' });
    mode.append(parts.bypassOn, parts.bypassOff);
    actions.append(all, mode);
    controls.append(actions);
  }
  parts.body = make('div', 'card-body', { id: entry.bodyId });
  parts.body.append(parts.meta, parts.offline, controls, parts.reason);
  card.append(head, parts.body);
  entry.parts = parts;
  entry.shape = shapeOf(device);
}

function createCard(device) {
  cardCount += 1;
  const nameId = `card-name-${cardCount}`;
  const bodyId = `card-body-${cardCount}`;
  // A labelled region: a screen reader lists the cards by their devices' names.
  const el = make('section', 'card', { 'data-device-id': device.id, 'aria-labelledby': nameId });
  const entry = { el, nameId, bodyId, parts: null, shape: null };
  build(entry, device);
  return entry;
}

// A control that waits for its answer stays focusable (aria-disabled, not disabled), so focus
// stays where the person left it; a click on it is ignored until the answer.
function setBusy(button, pending, usable) {
  setAttr(button, 'data-pending', pending ? 'true' : null);
  setAttr(button, 'aria-busy', pending ? 'true' : null);
  setAttr(button, 'aria-disabled', pending ? 'true' : null);
  button.disabled = !usable;
}

// When a schedule fires next, in the service's wall time: "07:00", "tomorrow 07:00", "Tue
// 07:00", "16 Jun 07:00".
function planWhen(plan) {
  if (plan.days_ahead === 0) return plan.time;
  if (plan.days_ahead === 1) return t('next.tomorrow', { time: plan.time });
  const date = new Date(`${plan.date}T12:00:00Z`);
  const options = plan.days_ahead < 7 ? { weekday: 'short' } : { day: 'numeric', month: 'short' };
  const day = date.toLocaleDateString(document.documentElement.lang, { ...options, timeZone: 'UTC' });
  return t('next.dayTime', { day, time: plan.time });
}

// What the service says comes next under a relay, from its parts, in the page's language.
function planText(plan) {
  const parts = [];
  if (plan.none) parts.push(t(plan.none === 'sunrise' ? 'next.noSunrise' : 'next.noSunset'));
  if (plan.action) {
    const action = t(`sched.action.${plan.action}`);
    const when = planWhen(plan);
    if (plan.base === 'clock') {
      parts.push(t('next.clock', { action, when }));
    } else {
      const base = t(`sched.${plan.base}`);
      const m = Math.abs(plan.offset_min || 0);
      const sun = m === 0 ? base : t(plan.offset_min < 0 ? 'sched.before' : 'sched.after', { base, m });
      parts.push(t('next.sun', { action, sun, when }));
    }
  }
  return parts.join(t('next.separator'));
}

// "off at 22:00" from the schedules, or a timer's countdown ("timer 9:58").
function nextText(device, i) {
  const at = device.relay_timer?.[i];
  if (typeof at === 'number') {
    const s = Math.max(0, Math.round((at - Date.now()) / 1000));
    return t('next.timer', { left: `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}` });
  }
  const plan = device.relay_plan?.[i];
  if (plan && typeof plan === 'object') return planText(plan);
  return typeof device.relay_next?.[i] === 'string' ? device.relay_next[i] : '';
}

export function updateTile(tile, { device, state, pending, locked, usable, name, online, index, since = '', hidden = false }) {
  tile.tile.hidden = hidden;
  setText(tile.since, since);
  const word = stateWord(state);
  if (tile.next) setText(tile.next, index === undefined ? '' : nextText(device, index));
  // A pulse relay (a gate opener) shows one Pulse button; a click is its pulse.
  const pulse = index !== undefined && device.relay_pulse?.[index] > 0;
  setAttr(tile.tile, 'data-pulse', pulse ? 'true' : null);
  setAttr(tile.tile, 'data-state', word);
  setAttr(tile.tile, 'aria-pressed', state === null || state === undefined ? 'mixed' : String(state));
  setAttr(tile.tile, 'data-locked', locked ? 'true' : null);
  setBusy(tile.tile, pending, usable && !locked && word !== 'unknown');
  const note = pending ? t('state.pending') : locked ? t('state.locked') : '';
  setText(tile.name, name);
  setText(tile.state, pulse && word !== 'on' ? t('state.pulse') : t(`state.${word}`));
  setText(tile.note, note);
  // Its name says whose it is and what it shows: "Pump house, Pump, on".
  const label = [deviceName(device), name, t(`state.${word}`).toLocaleLowerCase()];
  if (note) label.push(note.replace(/…$/, '').toLocaleLowerCase());
  if (!online) label.push(t('status.offline').toLocaleLowerCase());
  setAttr(tile.tile, 'aria-label', label.join(', '));
  // Since when and who: said after the name, as the tile's description.
  setAttr(tile.tile, 'aria-description', since || null);
  tile.name.title = name; // the whole name where the tile cuts it short
}

// The page's view of one device: {live, canSwitch, pending (Map), reason, offlineSeen}.
function updateCard(entry, device, view) {
  if (entry.shape !== shapeOf(device)) build(entry, device);
  const { parts, el } = entry;
  const online = device.online === true;
  const usable = online && view.live && view.canSwitch;

  setAttr(el, 'data-kind', device.kind === 'module' ? 'module' : 'board');
  setAttr(el, 'data-online', String(online));
  setText(parts.name, deviceName(device));
  const isFolded = folded.has(device.id);
  parts.body.hidden = isFolded;
  setAttr(el, 'data-folded', isFolded ? 'true' : null);
  setAttr(parts.fold, 'aria-expanded', String(!isFolded));
  setText(parts.fold.firstChild, isFolded ? '▸' : '▾');
  // Folded, the card still says how many of its switches are on.
  const switches = (device.kind === 'module' ? device.outputs : device.relays) ?? [];
  const kind = t(device.kind === 'module' ? 'kind.module' : 'kind.board');
  setText(parts.kind, isFolded && switches.length
    ? `${kind} · ${t('card.onCount', { on: switches.filter((on) => on === true).length, n: switches.length })}`
    : kind);
  setText(parts.statusText, t(online ? 'status.online' : 'status.offline'));
  setText(parts.address, typeof device.address === 'string' ? `${device.address}:${device.port}` : '');
  parts.offline.hidden = online;
  const since = online ? null : offlineSince(device, view.offlineSeen);
  const lastReply = lastReplyText(device);
  setText(parts.offline, (since === null ? t('offline.note') : t('offline.since', { time: clock(since) })) +
    (lastReply ? ` (${lastReply})` : ''));
  parts.setup.hidden = !view.canSwitch;
  setText(parts.setup, t('button.setup'));
  setAttr(parts.setup, 'aria-label', t('button.setupOf', { device: deviceName(device) }));
  parts.reason.hidden = !view.reason;
  setText(parts.reasonText, view.reason ? reasonText(device, view.reason) : '');
  setAttr(parts.dismiss, 'aria-label', t('button.dismiss'));

  if (device.kind === 'module') {
    setText(parts.outputsHeading, t('outputs.heading'));
    setText(parts.inputsHeading, t('inputs.heading'));
    parts.tiles.forEach((tile, i) =>
      updateTile(tile, {
        device,
        state: device.outputs?.[i],
        pending: view.pending.has(`output:${i + 1}`),
        locked: false,
        usable,
        online,
        name: outputName(device, i + 1),
        since: sinceText(device, 'output', i + 1),
        hidden: view.hidden.has(`${device.id}:output:${i + 1}`),
      }),
    );
    parts.lamps.forEach((lamp, i) => {
      const state = device.inputs?.[i];
      setAttr(lamp.lamp, 'data-state', stateWord(state));
      setText(lamp.name, inputName(device, i + 1));
      setText(lamp.state, t(`state.${stateWord(state)}`));
    });
    return;
  }

  const volts = device.voltage;
  setText(parts.voltage, t('meta.voltage', { v: typeof volts === 'number' ? volts : '–' }));
  parts.voltage.title = typeof volts === 'number' ? '' : t('meta.voltageUnknown');
  const bypass = modeOf(device);
  parts.mode.hidden = bypass === null;
  setText(parts.mode, bypass === null ? '' : t('mode.label', { mode: t(bypass ? 'mode.bypass' : 'mode.normal') }));
  setAttr(parts.mode, 'data-bypass', bypass === null ? null : String(bypass));
  setText(parts.relaysHeading, t('relays.heading'));
  parts.waiting.hidden = parts.tiles.length > 0;
  setText(parts.waiting, t('relays.waiting'));

  const allPending = view.pending.has('all');
  parts.tiles.forEach((tile, i) =>
    updateTile(tile, {
      device,
      state: device.relays?.[i],
      pending: (allPending && device.relay_locked?.[i] !== true) || view.pending.has(`relay:${i + 1}`),
      locked: device.relay_locked?.[i] === true,
      usable,
      online,
      name: relayName(device, i + 1),
      index: i,
      since: sinceText(device, 'relay', i + 1),
      hidden: view.hidden.has(`${device.id}:relay:${i + 1}`),
    }),
  );

  const anyRelays = parts.tiles.length > 0;
  for (const [button, key, on] of [
    [parts.allOn, 'button.allOn', true],
    [parts.allOff, 'button.allOff', false],
  ]) {
    setText(button, t(key));
    const pending = view.pending.get('all')?.on === on;
    setBusy(button, pending, usable && anyRelays && (!allPending || pending));
  }
  const bypassPending = view.pending.get('bypass');
  for (const [button, on] of [
    [parts.bypassOn, true],
    [parts.bypassOff, false],
  ]) {
    const pending = bypassPending?.on === on;
    button.hidden = bypass === on;
    const known = bypass !== null;
    const label = on ? (known ? 'button.bypassOn' : 'button.bypass') : known ? 'button.bypassOff' : 'button.normal';
    setText(button, pending ? t('state.pending') : t(label));
    setBusy(button, pending, usable && (!bypassPending || pending));
  }
}

const entries = new Map(); // id -> {el, nameId, parts, shape}: the elements made for each card

// root: the grid of cards (#devices).
export function renderDevices(root, s) {
  for (const [id, entry] of entries) {
    if (!s.devices.has(id)) {
      entry.el.remove();
      entries.delete(id);
    }
  }
  const live = isLive(s);
  const switching = canSwitch(s);
  let previous = null;
  for (const [id, device] of s.devices) {
    let entry = entries.get(id);
    if (!entry) {
      entry = createCard(device);
      entries.set(id, entry);
    }
    updateCard(entry, device, {
      live,
      canSwitch: switching,
      pending: s.pending.get(id) ?? new Map(),
      reason: s.reasons.get(id) ?? null,
      offlineSeen: s.offlineSince.get(id),
      hidden: new Set(s.layout.hidden),
    });
    // Cards in the service's order, also after a snapshot that reordered them.
    const el = entry.el;
    if ((previous ? previous.nextElementSibling : root.firstElementChild) !== el) {
      if (previous) previous.after(el);
      else root.prepend(el);
    }
    previous = el;
  }
}
