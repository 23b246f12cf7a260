// One card per device, drawn from the device as the service last reported it and from what the
// page itself waits for (pending commands, the reason of the last refusal). A card is built once
// per shape (kind and number of relays) and afterwards only updated, so focus and the place on
// the page stay where they are while states change. Every text from a device or the config goes
// in with textContent.

import { t } from './i18n.js';

export const MODULE_OUTPUTS = 5;
export const MODULE_INPUTS = 2;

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

// Relays drawn: none until the board has reported how many it has.
function relayCount(device) {
  return typeof device.relay_count === 'number' && Array.isArray(device.relays) ? device.relays.length : 0;
}

function stateWord(state) {
  if (state === true) return 'on';
  if (state === false) return 'off';
  return 'unknown';
}

function shapeOf(device) {
  return device.kind === 'module' ? 'module' : `board:${relayCount(device)}`;
}

// A switch tile: its name, the reported state and a note (switching, locked).
function makeTile(dataName, n) {
  const tile = make('button', 'tile', { type: 'button', [dataName]: String(n) });
  const name = make('span', 'tile-name');
  const state = make('span', 'tile-state');
  const note = make('span', 'tile-note');
  tile.append(name, state, note);
  return { tile, name, state, note };
}

function makeLamp(n) {
  const lamp = make('div', 'lamp', { 'data-input': String(n), role: 'status' });
  const dot = make('span', 'lamp-dot', { 'aria-hidden': 'true' });
  const name = make('span', 'lamp-name');
  const state = make('span', 'lamp-state');
  lamp.append(dot, name, state);
  return { lamp, name, state };
}

function build(entry, device) {
  const card = entry.el;
  card.replaceChildren();
  const parts = {};

  const head = make('header', 'card-head');
  const titles = make('div', 'card-titles');
  parts.name = make('h2', 'card-name');
  parts.kind = make('p', 'card-kind');
  titles.append(parts.name, parts.kind);
  parts.status = make('span', 'status');
  parts.statusText = make('span', 'status-text');
  parts.status.append(make('span', 'status-dot', { 'aria-hidden': 'true' }), parts.statusText);
  head.append(titles, parts.status);

  parts.meta = make('p', 'card-meta');
  parts.address = make('span', 'meta-address');
  parts.meta.append(parts.address);
  if (device.kind !== 'module') {
    parts.voltage = make('span', 'meta-voltage');
    parts.mode = make('span', 'meta-mode');
    parts.meta.append(parts.voltage, parts.mode);
  }

  parts.offline = make('p', 'offline-note');
  parts.reason = make('div', 'reason', { role: 'alert' });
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
    // The board tells its mode only in answer to a Bypass command: until then both ways are offered.
    const mode = make('div', 'action-row');
    parts.bypassOn = make('button', 'action', { type: 'button', 'data-action': 'bypass-on' });
    parts.bypassOff = make('button', 'action', { type: 'button', 'data-action': 'bypass-off' });
    mode.append(parts.bypassOn, parts.bypassOff);
    actions.append(all, mode);
    controls.append(actions);
  }
  card.append(head, parts.meta, parts.offline, parts.reason, controls);
  entry.parts = parts;
  entry.shape = shapeOf(device);
}

export function createCard(device) {
  const el = make('article', 'card', { 'data-device-id': device.id });
  const entry = { el, parts: null, shape: null };
  build(entry, device);
  return entry;
}

// view: {live (the push connection is up), pending (Map of command keys), reason (text or null)}
function updateTile(tile, { state, pending, locked, usable, name }) {
  const word = stateWord(state);
  setAttr(tile.tile, 'data-state', word);
  setAttr(tile.tile, 'aria-pressed', state === null || state === undefined ? 'mixed' : String(state));
  setAttr(tile.tile, 'data-pending', pending ? 'true' : null);
  setAttr(tile.tile, 'aria-busy', pending ? 'true' : null);
  setAttr(tile.tile, 'data-locked', locked ? 'true' : null);
  tile.tile.disabled = !usable || pending || locked || word === 'unknown';
  setText(tile.name, name);
  setText(tile.state, t(`state.${word}`));
  setText(tile.note, pending ? t('state.pending') : locked ? t('state.locked') : '');
  tile.name.title = name; // the whole name where the tile cuts it short
}

export function updateCard(entry, device, view) {
  if (entry.shape !== shapeOf(device)) build(entry, device);
  const { parts, el } = entry;
  const online = device.online === true;
  const usable = online && view.live;

  setAttr(el, 'data-kind', device.kind === 'module' ? 'module' : 'board');
  setAttr(el, 'data-online', String(online));
  setText(parts.name, deviceName(device));
  setText(parts.kind, t(device.kind === 'module' ? 'kind.module' : 'kind.board'));
  setText(parts.statusText, t(online ? 'status.online' : 'status.offline'));
  setText(parts.address, `${device.address}:${device.port}`);
  parts.offline.hidden = online;
  setText(parts.offline, t('offline.note'));
  parts.reason.hidden = !view.reason;
  setText(parts.reasonText, view.reason || '');
  parts.dismiss.setAttribute('aria-label', t('button.dismiss'));

  if (device.kind === 'module') {
    setText(parts.outputsHeading, t('outputs.heading'));
    setText(parts.inputsHeading, t('inputs.heading'));
    parts.tiles.forEach((tile, i) =>
      updateTile(tile, {
        state: device.outputs?.[i],
        pending: view.pending.has(`output:${i + 1}`),
        locked: false,
        usable,
        name: outputName(device, i + 1),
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
  const bypass = device.bypass;
  // Unknown until the board answers a Bypass command; both ways are offered meanwhile.
  parts.mode.hidden = typeof bypass !== 'boolean';
  setText(parts.mode, t(bypass === true ? 'mode.bypass' : 'mode.normal'));
  setAttr(parts.mode, 'data-bypass', typeof bypass === 'boolean' ? String(bypass) : null);
  setText(parts.relaysHeading, t('relays.heading'));
  parts.waiting.hidden = parts.tiles.length > 0;
  setText(parts.waiting, t('relays.waiting'));

  const allPending = view.pending.has('all');
  parts.tiles.forEach((tile, i) =>
    updateTile(tile, {
      state: device.relays?.[i],
      pending: allPending || view.pending.has(`relay:${i + 1}`),
      locked: device.relay_locked?.[i] === true,
      usable,
      name: relayName(device, i + 1),
    }),
  );

  const anyRelays = parts.tiles.length > 0;
  for (const [button, key, on] of [
    [parts.allOn, 'button.allOn', true],
    [parts.allOff, 'button.allOff', false],
  ]) {
    setText(button, t(key));
    const pending = view.pending.get('all')?.on === on;
    setAttr(button, 'data-pending', pending ? 'true' : null);
    setAttr(button, 'aria-busy', pending ? 'true' : null);
    button.disabled = !usable || !anyRelays || allPending;
  }
  const bypassPending = view.pending.get('bypass');
  for (const [button, on] of [
    [parts.bypassOn, true],
    [parts.bypassOff, false],
  ]) {
    const pending = bypassPending?.on === on;
    button.hidden = bypass === on;
    const known = typeof bypass === 'boolean';
    const label = on ? (known ? 'button.bypassOn' : 'button.bypass') : known ? 'button.bypassOff' : 'button.normal';
    setText(button, pending ? t('state.pending') : t(label));
    setAttr(button, 'data-pending', pending ? 'true' : null);
    setAttr(button, 'aria-busy', pending ? 'true' : null);
    button.disabled = !usable || Boolean(bypassPending);
  }
}
