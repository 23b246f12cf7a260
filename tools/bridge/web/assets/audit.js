// The audit view for operators: the service's last commands (GET api/audit), newest first, one
// row each, every field shown as the text the service sent.

import { t } from './i18n.js';

const LIMIT = 500;
// The fields the service writes, in this order; any other field follows in a column of its own.
const KNOWN = ['time', 'user', 'role', 'client', 'device', 'what', 'status', 'result'];

const section = document.getElementById('audit');
const title = document.getElementById('audit-title');
const note = document.getElementById('audit-note');
const refreshButton = document.getElementById('audit-refresh');
const columnsRow = document.getElementById('audit-columns');
const rows = document.getElementById('audit-rows');

let entries = [];
let state = 'idle'; // 'idle' | 'loading' | 'failed'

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

export function drawAudit() {
  title.textContent = t('audit.title');
  refreshButton.textContent = t('audit.refresh');
  refreshButton.disabled = state === 'loading';
  const columns = columnsOf(entries);
  columnsRow.replaceChildren(...columns.map((key) => {
    const th = cell('th', t(`audit.col.${key}`) === `audit.col.${key}` ? key : t(`audit.col.${key}`));
    th.scope = 'col';
    return th;
  }));
  rows.replaceChildren(...entries.map((entry) => {
    const tr = document.createElement('tr');
    tr.append(...columns.map((key) => cell('td', text(entry[key]), `audit-${key}`)));
    return tr;
  }));
  if (state === 'loading') note.textContent = t('audit.loading');
  else if (state === 'failed') note.textContent = t('audit.failed');
  else note.textContent = entries.length ? t('audit.count', { n: entries.length }) : t('audit.empty');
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

// Loads the last entries. onUnauthorized() is called when the session has ended.
export async function loadAudit(onUnauthorized) {
  state = 'loading';
  drawAudit();
  let response;
  let data = null;
  try {
    response = await fetch('api/audit', { credentials: 'same-origin', cache: 'no-store', headers: { Accept: 'application/json' } });
    data = await response.json();
  } catch {
    data = null;
  }
  if (response?.status === 401) {
    state = 'idle';
    onUnauthorized();
    return;
  }
  const list = Array.isArray(data) ? data : Array.isArray(data?.entries) ? data.entries : null;
  if (!response?.ok || !list) {
    state = 'failed';
    drawAudit();
    return;
  }
  entries = newestFirst(list.filter((entry) => entry && typeof entry === 'object')).slice(0, LIMIT);
  state = 'idle';
  drawAudit();
}

export function showAudit(visible) {
  section.hidden = !visible;
}

export function auditShown() {
  return !section.hidden;
}

export function clearAudit() {
  entries = [];
  state = 'idle';
  section.hidden = true;
  drawAudit();
}

export function onAuditRefresh(handler) {
  refreshButton.addEventListener('click', handler);
}
