// The audit view for operators: the service's last commands (GET api/audit), newest first, one
// row each, every field shown as the text the service sent but for times (shown in the browser's
// zone) and devices (shown by name). Drawn from state.audit.

import { request } from './api.js';
import { deviceName } from './cards.js';
import { htmlLang, t } from './i18n.js';
import { state, update } from './store.js';

const LIMIT = 500;
// The fields the service writes, in this order; any other field follows in a column of its own.
const KNOWN = ['time', 'user', 'role', 'client', 'device', 'what', 'status', 'result'];

function text(value) {
  if (value === null || value === undefined) return '';
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

function columnsOf(list) {
  const extra = new Set();
  for (const entry of list) for (const key of Object.keys(entry)) if (!KNOWN.includes(key)) extra.add(key);
  const present = KNOWN.filter((key) => list.some((entry) => key in entry));
  return [...(present.length ? present : KNOWN), ...extra];
}

function cell(tag, value, className) {
  const el = document.createElement(tag);
  el.textContent = value;
  if (className) el.className = className;
  return el;
}

// A cell's text: a time in the browser's own zone and language, a device by its name where the
// page knows it (the service's value stays in the cell's title).
function shown(key, value, s) {
  if (key === 'time' && typeof value === 'string') {
    const ms = Date.parse(value);
    if (Number.isFinite(ms)) {
      return new Date(ms).toLocaleString(htmlLang(), { dateStyle: 'short', timeStyle: 'medium' });
    }
  }
  if (key === 'device' && typeof value === 'string' && s.devices.has(value)) return deviceName(s.devices.get(value));
  return text(value);
}

let drawn = null; // the entries, devices and language the rows were last drawn for

// root: the audit section (#audit).
export function renderAudit(root, s) {
  const audit = s.audit;
  root.hidden = !audit.shown;
  root.querySelector('#audit-title').textContent = t('audit.title');
  const refresh = root.querySelector('#audit-refresh');
  refresh.textContent = t('audit.refresh');
  refresh.disabled = audit.state === 'loading';
  const note = root.querySelector('#audit-note');
  if (audit.state === 'loading') note.textContent = t('audit.loading');
  else if (audit.state === 'failed') note.textContent = t('audit.failed');
  else note.textContent = audit.entries.length ? t('audit.count', { n: audit.entries.length }) : t('audit.empty');
  if (drawn?.entries === audit.entries && drawn.lang === s.lang && drawn.devices === s.devices.size) return;
  drawn = { entries: audit.entries, lang: s.lang, devices: s.devices.size };
  const columns = columnsOf(audit.entries);
  root.querySelector('#audit-columns').replaceChildren(...columns.map((key) => {
    const th = cell('th', t(`audit.col.${key}`) === `audit.col.${key}` ? key : t(`audit.col.${key}`));
    th.scope = 'col';
    return th;
  }));
  root.querySelector('#audit-rows').replaceChildren(...audit.entries.map((entry) => {
    const tr = document.createElement('tr');
    tr.append(...columns.map((key) => {
      const td = cell('td', shown(key, entry[key], s), `audit-${key}`);
      if (td.textContent !== text(entry[key])) td.title = text(entry[key]);
      return td;
    }));
    return tr;
  }));
}

function newestFirst(list) {
  // The service sends them newest first; times in one format sort as text, and equal ones keep
  // the service's order.
  return list.map((entry, i) => [entry, i]).sort(([a, i], [b, j]) => {
    const ta = text(a.time);
    const tb = text(b.time);
    return ta === tb ? i - j : ta < tb ? 1 : -1;
  }).map(([entry]) => entry);
}

// Loads the last entries into state.audit (an ended session is request()'s to handle).
export async function loadAudit() {
  update((s) => {
    s.audit.state = 'loading';
  });
  const answer = await request(`api/audit?limit=${LIMIT}`);
  if (answer.status === 401) return;
  const data = answer.data;
  const list = Array.isArray(data) ? data : Array.isArray(data?.entries) ? data.entries : null;
  update((s) => {
    if (!answer.ok || !list) {
      s.audit.state = 'failed';
      return;
    }
    s.audit.entries = newestFirst(list.filter((entry) => entry && typeof entry === 'object')).slice(0, LIMIT);
    s.audit.state = 'idle';
  });
}

export function auditShown() {
  return state.audit.shown;
}
