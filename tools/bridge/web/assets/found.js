// Boards and modules the service found on the network that nobody has named yet, for operators:
// each is adopted by giving it a name and, if wanted, a group for its relays or outputs
// (api/adopt/{id}). The service keeps both in its state database and pushes them to every open
// page; an adopted device leaves this list, and its card shows its new name.

import { request } from './api.js';
import { make } from './dom.js';
import { addTexts, t } from './i18n.js';
import { announce, canSwitch, state, update } from './store.js';

addTexts({
  en: {
    'found.title': 'Found on the network',
    'found.intro': 'Give a found device a name to adopt it; its relays can go into a group at once.',
    'found.device': '{name} at {address}',
    'found.name': 'Name for {device}',
    'found.group': 'Group for {device} (optional)',
    'found.adopt': 'Adopt',
    'found.namePlaceholder': 'Name',
    'found.groupPlaceholder': 'Group (optional)',
    'found.adoptOf': 'Adopt {device}',
    'found.done': '{device} adopted as {name}.',
    'found.failed': 'Not adopted: {detail}',
  },
  zh: {
    'found.title': '网络上发现的设备',
    'found.intro': '为发现的设备命名即可收编；其继电器可同时加入一个分组。',
    'found.device': '{name}，地址 {address}',
    'found.name': '{device} 的名称',
    'found.group': '{device} 的分组（可选）',
    'found.adopt': '收编',
    'found.namePlaceholder': '名称',
    'found.groupPlaceholder': '分组（可选）',
    'found.adoptOf': '收编 {device}',
    'found.done': '{device} 已收编为 {name}。',
    'found.failed': '未收编：{detail}',
  },
});

// Found and not yet named, in the service's order.
function waiting(s) {
  return [...s.devices.values()].filter((d) => d.found === true && d.adopted === false);
}

// The device as the search knows it: its reported name (or ID) and address.
function foundName(device) {
  const name = typeof device.name === 'string' && device.name.trim() !== '' ? device.name : device.id;
  return typeof device.address === 'string' ? t('found.device', { name, address: device.address }) : name;
}

let drawnKey = null;
let note = '';
const busy = new Set(); // IDs whose adoption is under way
let focusNext = null; // after an adoption: the ID of the row whose name takes focus, or 'heading'

function applyFocus(root) {
  if (!focusNext) return;
  const field = root.hidden ? null
    : root.querySelector(`.found-item[data-device-id="${CSS.escape(focusNext)}"] input[name="name"]`);
  (field ?? document.getElementById('panel-title')).focus();
  focusNext = null;
}

function buildRow(device, groups) {
  const label = foundName(device);
  const form = make('form', 'found-item', { 'data-device-id': device.id });
  form.append(make('span', 'found-name', {}, label));
  const name = make('input', '', { type: 'text', name: 'name', required: '', maxlength: '64', autocomplete: 'off',
    'aria-label': t('found.name', { device: label }), placeholder: t('found.namePlaceholder') });
  const listId = `found-groups-${device.id}`;
  const group = make('input', '', { type: 'text', name: 'group', maxlength: '64', autocomplete: 'off',
    list: listId, 'aria-label': t('found.group', { device: label }), placeholder: t('found.groupPlaceholder') });
  const choices = make('datalist', '', { id: listId });
  for (const g of groups) choices.append(make('option', '', { value: g }));
  const adopt = make('button', 'action primary', { type: 'submit', 'aria-label': t('found.adoptOf', { device: label }) },
    t('found.adopt'));
  form.append(name, group, choices, adopt);
  return form;
}

// root: the found section (#found).
export function renderFound(root, s) {
  const list = waiting(s);
  root.hidden = s.phase !== 'panel' || !canSwitch(s) || list.length === 0;
  if (root.hidden) {
    drawnKey = null;
    applyFocus(root);
    return;
  }
  root.querySelector('#found-title').textContent = t('found.title');
  root.querySelector('#found-intro').textContent = t('found.intro');
  const noteEl = root.querySelector('#found-note');
  noteEl.hidden = !note;
  noteEl.textContent = note;
  const groups = s.layout.groups.map((g) => g.name);
  // Drawn anew only when the list itself changes, so that typing is never lost to a push.
  const key = JSON.stringify([list.map((d) => [d.id, d.name, d.address]), groups, s.lang]);
  if (key !== drawnKey) {
    drawnKey = key;
    const typed = new Map([...root.querySelectorAll('.found-item')].map((f) =>
      [f.dataset.deviceId, [f.elements.name.value, f.elements.group.value]]));
    root.querySelector('#found-list').replaceChildren(...list.map((device) => {
      const row = buildRow(device, groups);
      const [name, group] = typed.get(device.id) ?? ['', ''];
      row.elements.name.value = name;
      row.elements.group.value = group;
      return row;
    }));
  }
  for (const form of root.querySelectorAll('.found-item')) {
    form.querySelector('button').disabled = busy.has(form.dataset.deviceId);
  }
  applyFocus(root);
}

async function adopt(form) {
  const id = form.dataset.deviceId;
  const device = state.devices.get(id);
  if (!device || busy.has(id)) return;
  const name = form.elements.name.value.trim();
  const group = form.elements.group.value.trim();
  if (!name) return;
  busy.add(id);
  update();
  const body = group ? { name, group } : { name };
  const answer = await request(`api/adopt/${encodeURIComponent(id)}`, { method: 'POST', body });
  busy.delete(id);
  if (answer.ok) {
    note = '';
    if (answer.data?.id === id) update((s) => s.devices.set(id, answer.data));
    announce(t('found.done', { device: foundName(device), name }));
    // Focus stays in the list: the next found device's name, else the page's heading.
    const next = form.nextElementSibling ?? form.previousElementSibling;
    focusNext = next?.dataset?.deviceId ?? 'heading';
    update();
    return;
  }
  note = t('found.failed', { detail: answer.error || String(answer.status) });
  update();
  announce(note);
}

export function setUpFound(root) {
  root.addEventListener('submit', (event) => {
    event.preventDefault();
    adopt(event.target);
  });
}
