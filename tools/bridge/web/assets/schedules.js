// The schedules view: the weekly and sun rules (GET api/schedules) with when each fires next,
// and a small form for operators to make a weekly one for a relay (POST api/schedules/NAME) or
// delete one made here. Its own section, drawn from its own state each time the page's state
// changes; the rules of the configuration are listed, not changed.

import { request } from './api.js';
import { deviceName, relayName } from './cards.js';
import { htmlLang, language, t } from './i18n.js';
import { canSwitch, state, subscribe, update } from './store.js';

const DAYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
const REFRESH_MS = 30000;

// note: the last save's or delete's outcome, as a text key and its values, drawn in the language
// of the moment. zone: the service's time zone, in which its wall times are shown.
const view = { rules: [], loaded: false, note: null, busy: false, timer: null, root: null, tick: null, zone: null };

function make(tag, props = {}, text = '') {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) el.setAttribute(key, value);
  if (text) el.textContent = text;
  return el;
}

// An element whose text is the text of `key`, drawn again when the language changes.
function label(tag, key, props = {}) {
  return make(tag, { ...props, 'data-text': key });
}

function when(ms) {
  if (typeof ms !== 'number') return t('sched.notPlanned');
  const options = { weekday: 'short', hour: '2-digit', minute: '2-digit' };
  try {
    return new Date(ms).toLocaleString(htmlLang(), { ...options, timeZone: view.zone ?? undefined });
  } catch {
    return new Date(ms).toLocaleString(htmlLang(), options); // a zone this browser does not know
  }
}

// "07:00", "sunrise", "sunset-15min" as the service writes them, in words of the language.
function atText(at) {
  const sun = /^(sunrise|sunset)(?:([+-])(\d+)min)?$/.exec(String(at));
  if (!sun) return String(at);
  const base = t(`sched.${sun[1]}`);
  if (!sun[2]) return base;
  return t(sun[2] === '-' ? 'sched.before' : 'sched.after', { base, m: sun[3] });
}

function daysText(days) {
  if (!Array.isArray(days) || days.length >= 7) return t('sched.daily');
  return days.map((day) => t(`sched.day.${day}`)).join(t('sched.daySeparator'));
}

function ruleText(rule) {
  const what = rule.scene
    ? t('sched.scene', { name: rule.scene })
    : t('sched.relayAction', { relay: rule.relay, action: t(`sched.action.${rule.action}`) });
  return t('sched.rule', { what, at: atText(rule.at), days: daysText(rule.days) });
}

// The outcome of a save or a delete the service refused: its sentence in English; in another
// language the field or code it named, which are the API's own words.
function refusal(answer) {
  const detail = language() === 'en' ? answer.error : answer.data?.field || answer.code;
  return detail ? { key: 'sched.refused', vars: { detail } } : null;
}

async function load() {
  const answer = await request('api/schedules');
  if (answer.ok && Array.isArray(answer.data?.schedules)) view.rules = answer.data.schedules;
  if (answer.ok && typeof answer.data?.timezone === 'string') view.zone = answer.data.timezone;
  view.loaded = true;
  update();
}

function build(root) {
  root.replaceChildren();
  root.append(label('h2', 'sched.title', { id: 'schedules-title' }));
  root.append(make('ul', { id: 'schedules-list', class: 'schedules-list' }));
  const form = make('form', { id: 'schedule-form', class: 'schedule-form' });
  const field = (key, input) => {
    const wrap = make('label', { class: 'field' });
    wrap.append(label('span', key), input);
    return wrap;
  };
  form.append(field('sched.name', make('input', { id: 'schedule-name', type: 'text', required: '', maxlength: '80' })));
  form.append(field('sched.relay', make('select', { id: 'schedule-relay', required: '' })));
  const days = make('fieldset', { class: 'schedule-days' });
  days.append(label('legend', 'sched.days'));
  for (const day of DAYS) {
    const box = make('input', { type: 'checkbox', value: day, 'data-day': day });
    box.checked = true;
    const wrap = make('label');
    wrap.append(box, document.createTextNode(' '), label('span', `sched.day.${day}`));
    days.append(wrap);
  }
  form.append(days);
  form.append(field('sched.at', make('input', { id: 'schedule-at', type: 'time', required: '' })));
  const action = make('select', { id: 'schedule-action' });
  for (const word of ['on', 'off']) action.append(label('option', `sched.action.${word}`, { value: word }));
  form.append(field('sched.switch', action));
  form.append(label('button', 'sched.save', { id: 'schedule-save', class: 'action primary', type: 'submit' }));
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
  view.note = answer.ok
    ? { key: 'sched.saved', vars: { next: answer.data?.next } }
    : refusal(answer) ?? { key: 'sched.notSaved' };
  await load();
}

async function remove(name) {
  const answer = await request(`api/schedules/${encodeURIComponent(name)}`, { method: 'POST', body: { delete: true } });
  view.note = answer.ok ? { key: 'sched.deleted', vars: { name } } : refusal(answer) ?? { key: 'sched.notDeleted' };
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
  for (const el of root.querySelectorAll('[data-text]')) el.textContent = t(el.dataset.text);
  const note = view.note;
  root.querySelector('#schedule-note').textContent = !note
    ? ''
    : note.key === 'sched.saved' ? t(note.key, { next: when(note.vars.next) }) : t(note.key, note.vars);
  const select = root.querySelector('#schedule-relay');
  const options = relayOptions(s);
  const labels = options.map(([, text]) => text).join('\n');
  if (select.dataset.labels !== labels) {
    select.dataset.labels = labels;
    const chosen = select.value;
    select.replaceChildren(...options.map(([value, label]) => make('option', { value }, label)));
    if (options.some(([value]) => value === chosen)) select.value = chosen;
  }
  const list = root.querySelector('#schedules-list');
  list.replaceChildren(...view.rules.map((rule) => {
    const item = make('li', { class: 'schedule', 'data-schedule': rule.name });
    item.append(make('span', { class: 'schedule-name' }, rule.name));
    item.append(make('span', { class: 'schedule-what' }, ruleText(rule)));
    item.append(make('span', { class: 'schedule-next' }, t('sched.next', { when: when(rule.next) })));
    if (rule.enabled === false) item.append(make('span', { class: 'schedule-off' }, t('sched.disabled')));
    if (typeof rule.last_run === 'number') item.append(make('span', { class: 'schedule-last' }, t('auto.lastRun', { time: when(rule.last_run) })));
    if (operator && rule.from === 'page') {
      item.append(make('button', { class: 'action', type: 'button', 'data-delete': rule.name }, t('sched.delete')));
    }
    return item;
  }));
  if (view.loaded && !view.rules.length) list.append(make('li', { class: 'schedule-none' }, t('sched.none')));
}

// The section goes after the devices; the page's other views are left as they are.
export function startSchedules(after) {
  view.root = make('section', { id: 'schedules', class: 'schedules', 'aria-labelledby': 'schedules-title' });
  build(view.root);
  after.after(view.root);
  subscribe(render);
  render(state);
}
