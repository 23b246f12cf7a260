// The groups above the cards: relays and outputs of any devices gathered under a name
// ("Garden", "Workshop"), the favourites first, each group folding away. The layout is the
// service's (api/layout), shared by every browser and pushed to each when it changes; what is
// folded is this browser's own. An operator edits it here: new groups, names, order (by drag,
// or by the buttons, which work with a keyboard and on a touch screen), items added and taken
// out, relays hidden from the cards.

import { request } from './api.js';
import { make } from './dom.js';
import { foldedSet } from './folds.js';
import { deviceName, makeTile, outputName, relayName, updateTile } from './cards.js';
import { onOutput, onRelay } from './commands.js';
import { addTexts, t } from './i18n.js';
import { sinceText } from './since.js';
import { canSwitch, isLive, state, update } from './store.js';

addTexts({
  en: {
    'groups.title': 'Groups',
    'groups.favourites': 'Favourites',
    'groups.hidden': 'Hidden from the cards',
    'groups.edit': 'Edit groups',
    'groups.done': 'Done',
    'groups.new': 'New group',
    'groups.newName': 'Name of the new group',
    'groups.add': 'Add',
    'groups.addItem': 'Add a relay or output to {group}',
    'groups.choose': 'Add…',
    'groups.rename': 'Name of the group',
    'groups.up': 'Move {what} up',
    'groups.down': 'Move {what} down',
    'groups.remove': 'Take {what} out',
    'groups.delete': 'Delete the group {group}',
    'groups.fold': '{group}: {n} items',
    'groups.emptyGroup': 'Nothing here yet.',
    'groups.failed': 'The groups were not saved: {detail}',
    'groups.gone': '{item} (not known now)',
  },
  zh: {
    'groups.title': '分组',
    'groups.favourites': '收藏',
    'groups.hidden': '不在卡片上显示',
    'groups.edit': '编辑分组',
    'groups.done': '完成',
    'groups.new': '新建分组',
    'groups.newName': '新分组的名称',
    'groups.add': '添加',
    'groups.addItem': '向 {group} 添加继电器或输出',
    'groups.choose': '添加…',
    'groups.rename': '分组名称',
    'groups.up': '上移 {what}',
    'groups.down': '下移 {what}',
    'groups.remove': '移出 {what}',
    'groups.delete': '删除分组 {group}',
    'groups.fold': '{group}：{n} 项',
    'groups.emptyGroup': '暂无内容。',
    'groups.failed': '分组未保存：{detail}',
    'groups.gone': '{item}（当前未知）',
  },
});

const FOLD_KEY = 'quessa.folded';
const FAVOURITES = 'favourites';
const HIDDEN = 'hidden';

// "pump:relay:3" -> {id, kind, n}
function itemOf(text) {
  const [id, kind, n] = String(text).split(':');
  return { id, kind, n: Number(n) };
}

function itemName(s, text) {
  const { id, kind, n } = itemOf(text);
  const device = s.devices.get(id);
  if (!device) return t('groups.gone', { item: text });
  const name = kind === 'output' ? outputName(device, n) : relayName(device, n);
  return `${deviceName(device)} · ${name}`;
}

const foldedNow = foldedSet(FOLD_KEY);

// The lists shown, favourites first: {key, name, items, fixed (no name of its own)}.
function listsOf(layout, editing) {
  const lists = [{ key: FAVOURITES, name: t('groups.favourites'), items: layout.favourites, fixed: true }];
  layout.groups.forEach((group, i) => lists.push({ key: String(i), name: group.name, items: group.items }));
  if (editing) lists.push({ key: HIDDEN, name: t('groups.hidden'), items: layout.hidden, fixed: true });
  return lists;
}

// A copy of the layout with the items of list `key` changed by change(items) -> items.
function withItems(layout, key, change) {
  const next = structuredClone(layout);
  if (key === FAVOURITES) next.favourites = change(next.favourites);
  else if (key === HIDDEN) next.hidden = change(next.hidden);
  else next.groups[Number(key)].items = change(next.groups[Number(key)].items);
  return next;
}

function move(list, from, to) {
  const copy = [...list];
  const [item] = copy.splice(from, 1);
  copy.splice(Math.max(0, Math.min(copy.length, to)), 0, item);
  return copy;
}

let note = '';
let focusAfter = null; // {selector} to focus once the groups are drawn again

// Sends the whole layout; the service's answer (and its push) is what is shown.
export async function saveLayout(next, focus = null) {
  focusAfter = focus;
  const answer = await request('api/layout', { method: 'POST', body: next });
  update((s) => {
    if (answer.ok && answer.data && typeof answer.data === 'object') {
      s.layout = normalLayout(answer.data);
      note = '';
    } else {
      note = t('groups.failed', { detail: answer.error || String(answer.status) });
    }
  });
}

// The layout with every list there, whatever the service sent.
export function normalLayout(layout) {
  const list = (value) => (Array.isArray(value) ? value.filter((item) => typeof item === 'string') : []);
  const groups = Array.isArray(layout?.groups) ? layout.groups : [];
  return {
    groups: groups.filter((g) => g && typeof g.name === 'string').map((g) => ({ name: g.name, items: list(g.items) })),
    favourites: list(layout?.favourites),
    hidden: list(layout?.hidden),
  };
}

// Every relay and output the page knows, for the "Add…" choice.
function everyItem(s) {
  const items = [];
  for (const device of s.devices.values()) {
    if (device.kind === 'module') {
      for (let n = 1; n <= (device.outputs?.length ?? 0); n++) items.push(`${device.id}:output:${n}`);
    } else {
      for (let n = 1; n <= (device.relays?.length ?? 0); n++) items.push(`${device.id}:relay:${n}`);
    }
  }
  return items;
}

let drawnKey = null;
const tiles = []; // {tile parts, item} of the groups drawn

function buildList(s, list, index, count) {
  const editing = s.editing;
  const section = make('section', 'group', { 'data-group': list.key, 'aria-label': list.name });
  const head = make('div', 'group-head');
  const isFolded = !editing && foldedNow.has(list.key === FAVOURITES ? FAVOURITES : list.name);
  if (editing && !list.fixed) {
    const name = make('input', 'group-name-input', { type: 'text', maxlength: '64', 'aria-label': t('groups.rename'),
      'data-edit': 'rename', 'data-group': list.key });
    name.value = list.name;
    head.append(name);
    for (const [edit, label, disabled] of [
      ['group-up', '↑', index <= 1],
      ['group-down', '↓', index >= count - 1],
      ['group-delete', '✕', false],
    ]) {
      const what = edit === 'group-delete' ? t('groups.delete', { group: list.name })
        : t(edit === 'group-up' ? 'groups.up' : 'groups.down', { what: list.name });
      head.append(make('button', 'small', { type: 'button', 'data-edit': edit, 'data-group': list.key,
        'aria-label': what, title: what, ...(disabled ? { disabled: '' } : {}) }, label));
    }
  } else {
    const toggle = make('button', 'group-toggle', { type: 'button', 'aria-expanded': String(!isFolded),
      'data-fold': list.key === FAVOURITES ? FAVOURITES : list.name });
    toggle.append(make('span', 'group-chevron', { 'aria-hidden': 'true' }, isFolded ? '▸' : '▾'),
      make('h2', 'group-name', {}, list.name));
    toggle.setAttribute('aria-label', t('groups.fold', { group: list.name, n: list.items.length }));
    head.append(toggle);
  }
  section.append(head);
  if (isFolded) return section;
  const body = make('div', editing ? 'group-items editing' : 'tiles group-tiles', { 'data-group': list.key });
  if (!list.items.length) body.append(make('p', 'group-empty', {}, t('groups.emptyGroup')));
  list.items.forEach((item, i) => {
    if (editing) {
      const row = make('div', 'group-item', { draggable: 'true', 'data-item': item, 'data-group': list.key,
        'data-index': String(i) });
      const name = itemName(s, item);
      row.append(make('span', 'group-item-name', {}, name));
      for (const [edit, label, disabled, key] of [
        ['item-up', '↑', i === 0, 'groups.up'],
        ['item-down', '↓', i === list.items.length - 1, 'groups.down'],
        ['item-remove', '✕', false, 'groups.remove'],
      ]) {
        const what = t(key, { what: name });
        row.append(make('button', 'small', { type: 'button', 'data-edit': edit, 'data-group': list.key,
          'data-index': String(i), 'aria-label': what, title: what, ...(disabled ? { disabled: '' } : {}) }, label));
      }
      body.append(row);
      return;
    }
    const { kind, n } = itemOf(item);
    const parts = makeTile(kind === 'output' ? 'data-output' : 'data-relay', n);
    parts.tile.dataset.item = item;
    tiles.push({ parts, item });
    body.append(parts.tile);
  });
  section.append(body);
  if (editing) {
    const add = make('select', 'group-add', { 'data-edit': 'add', 'data-group': list.key,
      'aria-label': t('groups.addItem', { group: list.name }) });
    add.append(make('option', '', { value: '' }, t('groups.choose')));
    for (const item of everyItem(s)) {
      if (!list.items.includes(item)) add.append(make('option', '', { value: item }, itemName(s, item)));
    }
    section.append(add);
  }
  return section;
}

// root: the groups section (#groups).
export function renderGroups(root, s) {
  const layout = s.layout;
  const empty = !layout.groups.length && !layout.favourites.length;
  root.hidden = s.phase !== 'panel' || (empty && !s.editing && !canSwitch(s));
  const key = JSON.stringify([layout, s.editing, s.lang, s.editing ? [...s.devices.keys()] : 0, foldedNow.list()]);
  const editButton = root.querySelector('#groups-edit');
  editButton.hidden = !canSwitch(s);
  editButton.textContent = s.editing ? t('groups.done') : t('groups.edit');
  editButton.setAttribute('aria-pressed', String(s.editing));
  root.querySelector('#groups-title').textContent = t('groups.title');
  root.querySelector('#groups-new').hidden = !s.editing;
  root.querySelector('#groups-new-name').setAttribute('aria-label', t('groups.newName'));
  root.querySelector('#groups-new-name').placeholder = t('groups.new');
  root.querySelector('#groups-new-add').textContent = t('groups.add');
  const noteEl = root.querySelector('#groups-note');
  noteEl.hidden = !note;
  noteEl.textContent = note;
  const listRoot = root.querySelector('#groups-list');
  if (key !== drawnKey) {
    drawnKey = key;
    tiles.length = 0;
    const lists = listsOf(layout, s.editing);
    const shownLists = s.editing ? lists : lists.filter((list) => list.items.length);
    listRoot.replaceChildren(...shownLists.map((list, i) => buildList(s, list, i, s.editing ? lists.length - 1 : 0)));
    if (focusAfter) {
      // The same control where it can still be used (an item moved to the top has no Up), else
      // the first of its row that can.
      const wanted = listRoot.querySelector(focusAfter) ?? root.querySelector(focusAfter);
      const row = wanted?.closest('.group-item');
      (wanted && !wanted.disabled ? wanted : row?.querySelector('button:not(:disabled)'))?.focus();
      focusAfter = null;
    }
  }
  const live = isLive(s);
  const switching = canSwitch(s);
  for (const { parts, item } of tiles) {
    const { id, kind, n } = itemOf(item);
    const device = s.devices.get(id);
    if (!device) {
      updateTile(parts, { device: { id }, state: null, pending: false, locked: false, usable: false,
        name: t('groups.gone', { item }), online: false });
      continue;
    }
    const online = device.online === true;
    const pending = s.pending.get(id);
    const isRelay = kind !== 'output';
    updateTile(parts, {
      device,
      state: (isRelay ? device.relays : device.outputs)?.[n - 1],
      pending: Boolean(pending?.has(`${isRelay ? 'relay' : 'output'}:${n}`) || (isRelay && pending?.has('all'))),
      locked: isRelay && device.relay_locked?.[n - 1] === true,
      usable: online && live && switching,
      online,
      name: isRelay ? relayName(device, n) : outputName(device, n),
      since: sinceText(device, isRelay ? 'relay' : 'output', n),
    });
    parts.tile.dataset.deviceName = deviceName(device);
  }
}

// ---- What the person does ---------------------------------------------------------------

function onClick(event) {
  const button = event.target.closest('button');
  if (!button || button.disabled) return;
  if (button.dataset.fold !== undefined) {
    foldedNow.set(button.dataset.fold, button.getAttribute('aria-expanded') === 'true');
    focusAfter = `[data-fold="${CSS.escape(button.dataset.fold)}"]`;
    update();
    return;
  }
  if (button.dataset.item && !state.editing) {
    if (button.getAttribute('aria-disabled') === 'true' || !isLive() || !canSwitch()) return;
    const { id, kind, n } = itemOf(button.dataset.item);
    if (kind === 'output') onOutput(id, n);
    else onRelay(id, n);
    return;
  }
  const edit = button.dataset.edit;
  const group = button.dataset.group;
  const index = Number(button.dataset.index);
  const layout = state.layout;
  if (edit === 'item-up' || edit === 'item-down') {
    const to = edit === 'item-up' ? index - 1 : index + 1;
    const again = `[data-group="${group}"] [data-index="${to}"] [data-edit="${edit}"]`;
    saveLayout(withItems(layout, group, (items) => move(items, index, to)), again);
  } else if (edit === 'item-remove') {
    saveLayout(withItems(layout, group, (items) => items.filter((_, i) => i !== index)),
      `select[data-group="${group}"]`);
  } else if (edit === 'group-up' || edit === 'group-down') {
    const from = Number(group);
    const to = edit === 'group-up' ? from - 1 : from + 1;
    const next = structuredClone(layout);
    next.groups = move(next.groups, from, to);
    saveLayout(next, `button[data-group="${to}"][data-edit="${edit}"]`);
  } else if (edit === 'group-delete') {
    const next = structuredClone(layout);
    next.groups.splice(Number(group), 1);
    saveLayout(next, '#groups-new-name');
  }
}

function onChange(event) {
  const target = event.target;
  const group = target.dataset?.group;
  if (target.dataset?.edit === 'add' && target.value) {
    const item = target.value;
    saveLayout(withItems(state.layout, group, (items) => [...items, item]), `select[data-group="${group}"]`);
  } else if (target.dataset?.edit === 'rename') {
    const name = target.value.trim();
    if (!name || name === state.layout.groups[Number(group)]?.name) return;
    const next = structuredClone(state.layout);
    next.groups[Number(group)].name = name;
    saveLayout(next);
  }
}

let dragged = null; // {group, index}

function onDragStart(event) {
  const row = event.target.closest?.('.group-item');
  if (!row) return;
  dragged = { group: row.dataset.group, index: Number(row.dataset.index), item: row.dataset.item };
  event.dataTransfer.effectAllowed = 'move';
  event.dataTransfer.setData('text/plain', row.dataset.item);
}

function onDrop(event) {
  const into = event.target.closest?.('.group');
  if (!dragged || !into) return;
  event.preventDefault();
  const group = into.dataset.group;
  const row = event.target.closest('.group-item');
  const rows = [...into.querySelectorAll('.group-item')];
  const to = row ? Number(row.dataset.index) : rows.length;
  const { group: from, index, item } = dragged;
  dragged = null;
  let next = withItems(state.layout, from, (items) => items.filter((_, i) => i !== index));
  next = withItems(next, group, (items) => {
    const copy = items.filter((x) => x !== item);
    copy.splice(Math.min(to, copy.length), 0, item);
    return copy;
  });
  saveLayout(next);
}

export function setUpGroups(root) {
  root.addEventListener('click', onClick);
  root.addEventListener('change', onChange);
  root.addEventListener('dragstart', onDragStart);
  root.addEventListener('dragover', (event) => {
    if (dragged && event.target.closest?.('.group')) event.preventDefault();
  });
  root.addEventListener('drop', onDrop);
  root.querySelector('#groups-edit').addEventListener('click', () => update((s) => {
    s.editing = !s.editing;
  }));
  root.querySelector('#groups-new').addEventListener('submit', (event) => {
    event.preventDefault();
    const input = root.querySelector('#groups-new-name');
    const name = input.value.trim();
    if (!name) return;
    input.value = '';
    const next = structuredClone(state.layout);
    next.groups.push({ name, items: [] });
    saveLayout(next, `select[data-group="${next.groups.length - 1}"]`);
  });
  // Escape leaves the editing.
  root.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && state.editing) {
      update((s) => {
        s.editing = false;
      });
      root.querySelector('#groups-edit').focus();
    }
  });
}
