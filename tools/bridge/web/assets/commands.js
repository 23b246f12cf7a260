// A click becomes one command whose outcome only the device decides. The clicked control is
// pending until the service answers and the pushed state shows what was asked; a refusal leaves
// the reported state and says why on the card. Either outcome is said in the live region.

import { paths, request } from './api.js';
import { deviceName, modeOf, reasonText, relayName, whatName } from './cards.js';
import { askFirst } from './dialog.js';
import { t } from './i18n.js';
import { announce, isLive, pendingOf, state, update } from './store.js';

// After a confirmed answer the push normally comes first or within milliseconds; should it not
// come (the device changed again meanwhile), the control stops waiting after this long.
const PUSH_GRACE_MS = 1500;

let afterCommand = () => {};

// handler() runs after each answered command (the audit has its line then).
export function whenAnswered(handler) {
  afterCommand = handler;
}

function finish(id, key, record) {
  update((s) => {
    const pending = s.pending.get(id);
    if (pending?.get(key) !== record) return;
    clearTimeout(record.timer);
    pending.delete(key);
  });
}

// Ends every answered wait that the device's state now shows done.
export function settle(s, id) {
  const device = s.devices.get(id);
  const pending = s.pending.get(id);
  if (!device || !pending) return;
  for (const [key, record] of pending) {
    if (record.answered && record.want(device)) {
      clearTimeout(record.timer);
      pending.delete(key);
    }
  }
}

// The sentence said once a command is confirmed: "Workshop, Pump: on".
function doneText(device, what, on) {
  if (what.kind === 'bypass') {
    return t('announce.mode', { device: deviceName(device), mode: t(on ? 'mode.bypass' : 'mode.normal') });
  }
  return t('announce.done', { device: deviceName(device), what: whatName(device, what), state: t(on ? 'state.on' : 'state.off') });
}

// Sends one command. want(device) tells whether a pushed state shows it done; what names it
// ({kind, n}) for a refusal; on is the state asked for.
async function run(id, key, path, on, want, what) {
  if (state.pending.get(id)?.has(key)) return;
  const record = { want, answered: false, timer: null, on };
  update((s) => {
    s.reasons.delete(id);
    pendingOf(id).set(key, record);
  });

  const answer = await request(path, { method: 'POST', body: { state: on ? 'on' : 'off' } });
  record.answered = true;
  // Gone meanwhile: the session ended, or the device left.
  if (state.pending.get(id)?.get(key) !== record) return;
  afterCommand();
  const device = state.devices.get(id);
  if (!answer.ok || !answer.data || typeof answer.data !== 'object') {
    const reason = { status: answer.status, code: answer.code, error: answer.error, what };
    update((s) => {
      s.pending.get(id)?.delete(key);
      s.reasons.set(id, reason);
    });
    if (device) announce(reasonText(device, reason));
    return;
  }
  if (device) announce(doneText(device, what, on));
  if (!isLive()) {
    // No pushes now: the confirmed answer is the latest word of the device.
    if (answer.data.id === id) update((s) => s.devices.set(id, answer.data));
    finish(id, key, record);
    return;
  }
  if (device && want(device)) finish(id, key, record);
  else record.timer = setTimeout(() => finish(id, key, record), PUSH_GRACE_MS);
}

export async function onRelay(id, n) {
  const device = state.devices.get(id);
  const current = device?.relays?.[n - 1];
  if (typeof current !== 'boolean' || device.relay_locked?.[n - 1] === true) return;
  const on = !current;
  if (device.relay_confirm?.[n - 1] === true) {
    const vars = { what: relayName(device, n), device: deviceName(device) };
    const yes = await askFirst({
      heading: t(on ? 'confirm.relayOn.title' : 'confirm.relayOff.title'),
      body: t(on ? 'confirm.relayOn.text' : 'confirm.relayOff.text', vars),
      ok: t(on ? 'button.switchOn' : 'button.switchOff'),
    });
    if (!yes) return;
  }
  // The wish is the state the person did not see; the service switches only when it differs.
  await run(id, `relay:${n}`, paths.relay(id, n), on, (d) => d.relays?.[n - 1] === on, { kind: 'relay', n });
}

export async function onOutput(id, n) {
  const current = state.devices.get(id)?.outputs?.[n - 1];
  if (typeof current !== 'boolean') return;
  const on = !current;
  await run(id, `output:${n}`, paths.output(id, n), on, (d) => d.outputs?.[n - 1] === on, { kind: 'output', n });
}

// The question before a command on the whole device ('all' or 'bypass'): the text's key and the
// confirming button's.
const QUESTIONS = {
  all: (on) => [on ? 'allOn' : 'allOff', on ? 'button.allOn' : 'button.allOff'],
  bypass: (on) => [on ? 'bypassOn' : 'bypassOff', on ? 'button.bypassOn' : 'button.normal'],
};

// Relays (numbers) the configuration locks: All on and All off leave them as they are.
function lockedRelays(device) {
  const locked = Array.isArray(device.relay_locked) ? device.relay_locked : [];
  return locked.flatMap((isLocked, i) => (isLocked === true ? [i + 1] : []));
}

function askAboutDevice(device, kind, on) {
  const [question, ok] = QUESTIONS[kind](on);
  const locked = kind === 'all' ? lockedRelays(device) : [];
  const vars = { device: deviceName(device), locked: locked.map((n) => relayName(device, n)).join(', ') };
  return askFirst({
    heading: t(`confirm.${question}.title`),
    body: t(`confirm.${question}.${locked.length ? 'textLocked' : 'text'}`, vars),
    ok: t(ok),
  });
}

export async function onAll(id, on) {
  const device = state.devices.get(id);
  if (!device || !(await askAboutDevice(device, 'all', on))) return;
  const locked = lockedRelays(device);
  const done = (d) => Array.isArray(d.relays) && d.relays.every((r, i) => r === on || locked.includes(i + 1));
  await run(id, 'all', paths.all(id), on, done, { kind: 'all' });
}

export async function onBypass(id, on) {
  const device = state.devices.get(id);
  if (!device || !(await askAboutDevice(device, 'bypass', on))) return;
  await run(id, 'bypass', paths.bypass(id), on, (d) => modeOf(d) === on, { kind: 'bypass' });
}
