// The schedules view: the weekly and sun rules (GET api/schedules) with when each fires next,
// and a small form for operators to make a weekly one for a relay (POST api/schedules/NAME) or
// delete one made here. Its own section, drawn from its own state each time the page's state
// changes; the rules of the configuration are listed, not changed.

import { request } from './api.js';
import { deviceName, relayName } from './cards.js';
import { htmlLang, t } from './i18n.js';
import { canSwitch, state, subscribe, update } from './store.js';

const DAYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
const REFRESH_MS = 30000;

const view = { rules: [], loaded: false, note: '', busy: false, timer: null, root: null, tick: null };

function make(tag, props = {}, text = '') {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) el.setAttribute(key, value);
  if (text) el.textContent = text;
  return el;
}

function when(ms) {
  if (typeof ms !== 'number') return 'not planned';
  return new Date(ms).toLocaleString(htmlLang(), { weekday: 'short', hour: '2-digit', minute: '2-digit' });
}

async function load() {
  const answer = await request('api/schedules');
  if (answer.ok && Array.isArray(answer.data?.schedules)) view.rules = answer.data.schedules;
  view.loaded = true;
  update();
}

function build(root) {
  root.replaceChildren();
  root.append(make('h2', { id: 'schedules-title' }, 'Schedules'));
  root.append(make('ul', { id: 'schedules-list', class: 'schedules-list' }));
  const form = make('form', { id: 'schedule-form', class: 'schedule-form' });
  const field = (label, input) => {
    const wrap = make('label', { class: 'field' });
    wrap.append(make('span', {}, label), input);
    return wrap;
  };
  form.append(field('Name', make('input', { id: 'schedule-name', type: 'text', required: '', maxlength: '80' })));
  form.append(field('Relay', make('select', { id: 'schedule-relay', required: '' })));
  const days = make('fieldset', { class: 'schedule-days' });
  days.append(make('legend', {}, 'Days'));
  for (const day of DAYS) {
    const box = make('input', { type: 'checkbox', value: day, 'data-day': day });
    box.checked = true;
    const label = make('label');
    label.append(box, document.createTextNode(` ${day}`));
    days.append(label);
  }
  form.append(days);
  form.append(field('At', make('input', { id: 'schedule-at', type: 'time', required: '' })));
  const action = make('select', { id: 'schedule-action' });
  for (const word of ['on', 'off']) action.append(make('option', { value: word }, word));
  form.append(field('Switch', action));
  form.append(make('button', { id: 'schedule-save', class: 'action primary', type: 'submit' }, 'Save schedule'));
  form.append(make('p', { id: 'schedule-note', class: 'schedule-note', role: 'status' }));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    save(form);
  });
  root.append(form);
  root.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-delete]');
    if (button) remove(button.dataset.delete);
  });
}

async function save(form) {
  const name = form.querySelector('#schedule-name').value.trim();
  const days = [...form.querySelectorAll('input[data-day]')].filter((b) => b.checked).map((b) => b.value);
  const body = {
    relay: form.querySelector('#schedule-relay').value,
    days,
    at: form.querySelector('#schedule-at').value,
    action: form.querySelector('#schedule-action').value,
  };
  view.busy = true;
  update();
  const answer = await request(`api/schedules/${encodeURIComponent(name)}`, { method: 'POST', body });
  view.busy = false;
  view.note = answer.ok ? `Saved: next ${when(answer.data?.next)}` : answer.error ?? 'Not saved.';
  await load();
}

async function remove(name) {
  const answer = await request(`api/schedules/${encodeURIComponent(name)}`, { method: 'POST', body: { delete: true } });
  view.note = answer.ok ? `Deleted ${name}` : answer.error ?? 'Not deleted.';
  await load();
}

function relayOptions(s) {
  const options = [];
  for (const device of s.devices.values()) {
    if (device.kind === 'module' || !Array.isArray(device.relays)) continue;
    device.relays.forEach((_, i) => {
      options.push([`${device.id}:${i + 1}`, `${deviceName(device)}: ${relayName(device, i + 1)}`]);
    });
  }
  return options;
}

// A view shown with the panel only: its lists loaded at once and every REFRESH_MS while shown.
// False when hidden.
export function shownWithPanel(part, s, load) {
  part.root.hidden = s.phase !== 'panel';
  if (part.root.hidden) {
    clearInterval(part.timer);
    part.timer = null;
    return false;
  }
  if (!part.timer) {
    load();
    part.timer = setInterval(load, REFRESH_MS);
  }
  return true;
}

function render(s) {
  const root = view.root;
  if (!shownWithPanel(view, s, load)) {
    view.loaded = false;
    return;
  }
  // A relay's timer counts down on its tile: drawn again every second while one runs.
  const counting = [...s.devices.values()].some((d) => d.relay_timer?.some((at) => typeof at === 'number'));
  if (counting && !view.tick) view.tick = setInterval(() => update(), 1000);
  if (!counting && view.tick) {
    clearInterval(view.tick);
    view.tick = null;
  }
  const operator = canSwitch(s);
  const form = root.querySelector('#schedule-form');
  form.hidden = !operator;
  root.querySelector('#schedule-save').disabled = view.busy;
  root.querySelector('#schedule-note').textContent = view.note;
  const select = root.querySelector('#schedule-relay');
  const options = relayOptions(s);
  if (select.options.length !== options.length) {
    const chosen = select.value;
    select.replaceChildren(...options.map(([value, label]) => make('option', { value }, label)));
    if (options.some(([value]) => value === chosen)) select.value = chosen;
  }
  const list = root.querySelector('#schedules-list');
  list.replaceChildren(...view.rules.map((rule) => {
    const item = make('li', { class: 'schedule', 'data-schedule': rule.name });
    const what = rule.scene ? `scene ${rule.scene}` : `${rule.relay} ${rule.action}`;
    const days = Array.isArray(rule.days) && rule.days.length < 7 ? ` ${rule.days.join(',')}` : ' daily';
    item.append(make('span', { class: 'schedule-name' }, rule.name));
    item.append(make('span', { class: 'schedule-what' }, `${what} at ${rule.at}${days}`));
    item.append(make('span', { class: 'schedule-next' }, `next: ${when(rule.next)}`));
    if (typeof rule.last_run === 'number') item.append(make('span', { class: 'schedule-last' }, t('auto.lastRun', { time: when(rule.last_run) })));
    if (operator && rule.from === 'page') {
      item.append(make('button', { class: 'action', type: 'button', 'data-delete': rule.name }, 'Delete'));
    }
    return item;
  }));
  if (view.loaded && !view.rules.length) list.append(make('li', { class: 'schedule-none' }, 'No schedules yet.'));
}

// The section goes after the devices; the page's other views are left as they are.
export function startSchedules(after) {
  view.root = make('section', { id: 'schedules', class: 'schedules', 'aria-labelledby': 'schedules-title' });
  build(view.root);
  after.after(view.root);
  subscribe(render);
  render(state);
}
