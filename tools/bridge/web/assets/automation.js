// The scenes and interlock groups view, after the schedules: both kinds listed (GET api/scenes,
// api/interlocks), and for operators a form each to make or change one (POST api/scenes/NAME
// {set}, api/interlocks/NAME {relays}) or delete one made here; a scene applied from its row shows
// per relay what was confirmed. Below them, the export of everything made from the page and the
// API as one file, and its import (all or nothing: the service names the entry that is wrong).

import { request } from './api.js';
import { MODULE_OUTPUTS, deviceName, outputName, relayName } from './cards.js';
import { make as element } from './dom.js';
import { addTexts, t } from './i18n.js';
import { shownWithPanel } from './schedules.js';
import { canSwitch, state, subscribe, update } from './store.js';

addTexts({
  en: {
    'auto.scenes': 'Scenes',
    'auto.interlocks': 'Interlocks',
    'auto.interlocksHint': 'At most one relay of a group is on: switching one on switches the others off first.',
    'auto.noScenes': 'No scenes yet.',
    'auto.noInterlocks': 'No interlock groups yet.',
    'auto.name': 'Name',
    'auto.addRelay': 'Add a relay',
    'auto.removeRelay': 'Remove',
    'auto.saveScene': 'Save scene',
    'auto.saveInterlock': 'Save group',
    'auto.apply': 'Apply',
    'auto.edit': 'Edit',
    'auto.delete': 'Delete',
    'auto.on': 'on',
    'auto.off': 'off',
    'auto.saved': 'Saved {name}.',
    'auto.deleted': 'Deleted {name}.',
    'auto.notSaved': 'Not saved.',
    'auto.applied': '{name}: every relay confirmed.',
    'auto.notApplied': '{name}: not every relay confirmed.',
    'auto.confirmed': 'confirmed',
    'auto.fromConfig': 'from the configuration',
    'auto.transfer': 'Backup',
    'auto.export': 'Export to a file',
    'auto.import': 'Import from a file',
    'auto.imported': 'Imported: {schedules} schedules, {scenes} scenes, {interlocks} interlock groups.',
    'auto.notImported': 'Nothing imported: {why}',
    'auto.notJson': 'the file is no JSON document.',
    'auto.lastRun': 'last run: {time}',
  },
  zh: {
    'auto.scenes': '场景',
    'auto.interlocks': '互锁',
    'auto.interlocksHint': '一组中最多一个继电器接通：接通其中一个时先断开其他的。',
    'auto.noScenes': '还没有场景。',
    'auto.noInterlocks': '还没有互锁组。',
    'auto.name': '名称',
    'auto.addRelay': '添加继电器',
    'auto.removeRelay': '移除',
    'auto.saveScene': '保存场景',
    'auto.saveInterlock': '保存互锁组',
    'auto.apply': '执行',
    'auto.edit': '编辑',
    'auto.delete': '删除',
    'auto.on': '开',
    'auto.off': '关',
    'auto.saved': '已保存 {name}。',
    'auto.deleted': '已删除 {name}。',
    'auto.notSaved': '未保存。',
    'auto.applied': '{name}：所有继电器均已确认。',
    'auto.notApplied': '{name}：并非所有继电器都已确认。',
    'auto.confirmed': '已确认',
    'auto.fromConfig': '来自配置文件',
    'auto.transfer': '备份',
    'auto.export': '导出到文件',
    'auto.import': '从文件导入',
    'auto.imported': '已导入：{schedules} 个定时、{scenes} 个场景、{interlocks} 个互锁组。',
    'auto.notImported': '未导入任何内容：{why}',
    'auto.notJson': '文件不是 JSON 文档。',
    'auto.lastRun': '上次运行：{time}',
  },
});

const view = {
  root: null,
  timer: null,
  scenes: [],
  interlocks: [],
  results: new Map(), // a scene's last outcome, by its name
  notes: { scene: '', interlock: '' },
  transferNote: '',
};

// An element with these attributes and text.
const make = (tag, props = {}, text = null) => element(tag, null, props, text);

// Every relay of a board and output of a module, as the API names them: ["hall:3", "Hall: Lamp"].
function relayOptions(s) {
  const options = [];
  for (const device of s.devices.values()) {
    const module = device.kind === 'module';
    const count = module ? MODULE_OUTPUTS : Array.isArray(device.relays) ? device.relays.length : 0;
    for (let n = 1; n <= count; n += 1) {
      const name = module ? outputName(device, n) : relayName(device, n);
      options.push([`${device.id}:${n}`, `${deviceName(device)}: ${name}`]);
    }
  }
  return options;
}

function fillSelect(select, options) {
  if (select.options.length === options.length) return;
  const chosen = select.value || select.dataset.want || '';
  select.replaceChildren(...options.map(([value, label]) => make('option', { value }, label)));
  if (options.some(([value]) => value === chosen)) select.value = chosen;
}

function why(answer) {
  const field = answer.data?.field ? `${answer.data.field}: ` : '';
  return answer.error ? `${field}${answer.error}` : t('auto.notSaved');
}

async function load() {
  const [scenes, interlocks] = await Promise.all([request('api/scenes'), request('api/interlocks')]);
  if (scenes.ok && Array.isArray(scenes.data?.scenes)) view.scenes = scenes.data.scenes;
  if (interlocks.ok && Array.isArray(interlocks.data?.interlocks)) view.interlocks = interlocks.data.interlocks;
  update();
}

// The two kinds differ in their rows (a scene's have a state) and their body; the rest is one.
const KINDS = {
  scene: {
    path: 'api/scenes/',
    title: 'auto.scenes',
    save: 'auto.saveScene',
    none: 'auto.noScenes',
    items: () => view.scenes,
    withState: true,
    rows: (item) => item.set.map((step) => ({ relay: `${step.device}:${step.relay}`, state: step.state })),
    body: (rows) => ({
      set: rows.map((row) => {
        const [device, relay] = row.relay.split(':');
        return { device, relay: Number(relay), state: row.state };
      }),
    }),
    summary: (item) => item.set.map((step) => `${step.device}:${step.relay} ${t(`auto.${step.state}`)}`).join(', '),
  },
  interlock: {
    path: 'api/interlocks/',
    title: 'auto.interlocks',
    save: 'auto.saveInterlock',
    none: 'auto.noInterlocks',
    items: () => view.interlocks,
    withState: false,
    rows: (item) => item.relays.map((relay) => ({ relay })),
    body: (rows) => ({ relays: rows.map((row) => row.relay) }),
    summary: (item) => item.relays.join(' / '),
  },
};

function addRow(kind, list, row = {}) {
  const line = make('div', { class: 'auto-row' });
  const relay = make('select', { class: 'auto-relay', 'aria-label': t('auto.addRelay') });
  if (row.relay) relay.dataset.want = row.relay;
  fillSelect(relay, relayOptions(state));
  if (row.relay) relay.value = row.relay;
  line.append(relay);
  if (KINDS[kind].withState) {
    const on = make('select', { class: 'auto-state' });
    for (const word of ['on', 'off']) on.append(make('option', { value: word }, t(`auto.${word}`)));
    on.value = row.state ?? 'on';
    line.append(on);
  }
  const remove = make('button', { class: 'action', type: 'button', 'data-remove': '' }, t('auto.removeRelay'));
  remove.addEventListener('click', () => line.remove());
  line.append(remove);
  list.append(line);
}

function buildKind(kind) {
  const k = KINDS[kind];
  const part = make('div', { class: 'auto-kind', id: `${kind}s` });
  part.append(make('h2', { id: `${kind}s-title` }));
  if (kind === 'interlock') part.append(make('p', { class: 'auto-hint' }));
  part.append(make('ul', { id: `${kind}s-list`, class: 'schedules-list' }));
  const form = make('form', { id: `${kind}-form`, class: 'schedule-form' });
  const label = make('label', { class: 'field' });
  label.append(make('span', { class: 'auto-name-label' }), make('input', { id: `${kind}-name`, type: 'text', required: '', maxlength: '80' }));
  const rows = make('div', { id: `${kind}-rows`, class: 'auto-rows' });
  const add = make('button', { id: `${kind}-add`, class: 'action', type: 'button' });
  add.addEventListener('click', () => addRow(kind, rows));
  form.append(label, rows, add);
  form.append(make('button', { id: `${kind}-save`, class: 'action primary', type: 'submit' }));
  form.append(make('p', { id: `${kind}-note`, class: 'schedule-note', role: 'status' }));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = form.querySelector(`#${kind}-name`).value.trim();
    const chosen = [...rows.querySelectorAll('.auto-row')].map((line) => ({
      relay: line.querySelector('.auto-relay').value,
      state: line.querySelector('.auto-state')?.value,
    }));
    const answer = await request(k.path + encodeURIComponent(name), { method: 'POST', body: k.body(chosen) });
    view.notes[kind] = answer.ok ? t('auto.saved', { name }) : why(answer);
    await load();
  });
  part.append(form);
  part.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-act]');
    if (!button) return;
    const item = k.items().find((i) => i.name === button.dataset.name);
    if (!item) return;
    if (button.dataset.act === 'edit') {
      form.querySelector(`#${kind}-name`).value = item.name;
      rows.replaceChildren();
      for (const row of k.rows(item)) addRow(kind, rows, row);
      form.scrollIntoView({ block: 'nearest' });
    } else if (button.dataset.act === 'delete') {
      request(k.path + encodeURIComponent(item.name), { method: 'POST', body: { delete: true } }).then((answer) => {
        view.notes[kind] = answer.ok ? t('auto.deleted', { name: item.name }) : why(answer);
        load();
      });
    } else if (button.dataset.act === 'apply') {
      applyScene(item.name);
    }
  });
  return part;
}

async function applyScene(name) {
  const answer = await request(`api/scenes/${encodeURIComponent(name)}`, { method: 'POST', body: { apply: true } });
  view.results.set(name, answer.ok ? answer.data : { error: why(answer) });
  update();
}

function exportFile() {
  request('api/automation/export').then((answer) => {
    if (!answer.ok) {
      view.transferNote = why(answer);
      update();
      return;
    }
    const blob = new Blob([JSON.stringify(answer.data, null, 2)], { type: 'application/json' });
    const link = make('a', { href: URL.createObjectURL(blob), download: 'quessa-automation.json' });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  });
}

async function importFile(input) {
  const file = input.files?.[0];
  if (!file) return;
  let doc = null;
  try {
    doc = JSON.parse(await file.text());
  } catch {
    doc = null;
  }
  input.value = '';
  if (doc === null || typeof doc !== 'object') {
    view.transferNote = t('auto.notImported', { why: t('auto.notJson') });
  } else {
    const answer = await request('api/automation/import', { method: 'POST', body: doc });
    view.transferNote = answer.ok ? t('auto.imported', answer.data) : t('auto.notImported', { why: why(answer) });
  }
  await load();
}

function buildTransfer() {
  const part = make('div', { class: 'auto-transfer', id: 'automation-transfer' });
  part.append(make('h2', { id: 'transfer-title' }));
  const exportButton = make('button', { id: 'automation-export', class: 'action', type: 'button' });
  exportButton.addEventListener('click', exportFile);
  const label = make('label', { class: 'action auto-import' });
  const input = make('input', { id: 'automation-import', type: 'file', accept: 'application/json,.json' });
  input.addEventListener('change', () => importFile(input));
  label.append(make('span', { class: 'auto-import-label' }), input);
  part.append(exportButton, label, make('p', { id: 'automation-note', class: 'schedule-note', role: 'status' }));
  return part;
}

function renderResults(item, name) {
  const result = view.results.get(name);
  if (!result) return;
  const list = make('ul', { class: 'scene-results', 'data-results': name });
  if (result.error) list.append(make('li', { class: 'scene-result' }, result.error));
  for (const r of result.results ?? []) {
    const text = r.code === 'confirmed' ? t('auto.confirmed') : `${r.code}: ${r.text}`;
    list.append(make('li', { class: 'scene-result', 'data-code': r.code }, `${r.device}:${r.relay} ${t(`auto.${r.state}`)} — ${text}`));
  }
  if (result.results) item.append(make('span', { class: 'scene-outcome' }, t(result.confirmed ? 'auto.applied' : 'auto.notApplied', { name })));
  item.append(list);
}

function renderKind(kind, s, operator) {
  const k = KINDS[kind];
  const root = view.root;
  root.querySelector(`#${kind}s-title`).textContent = t(k.title);
  const hint = root.querySelector(`#${kind}s .auto-hint`);
  if (hint) hint.textContent = t('auto.interlocksHint');
  const form = root.querySelector(`#${kind}-form`);
  form.hidden = !operator;
  form.querySelector('.auto-name-label').textContent = t('auto.name');
  root.querySelector(`#${kind}-add`).textContent = t('auto.addRelay');
  root.querySelector(`#${kind}-save`).textContent = t(k.save);
  root.querySelector(`#${kind}-note`).textContent = view.notes[kind];
  const options = relayOptions(s);
  for (const select of form.querySelectorAll('.auto-relay')) fillSelect(select, options);
  const list = root.querySelector(`#${kind}s-list`);
  list.replaceChildren(...k.items().map((item) => {
    const li = make('li', { class: 'schedule', [`data-${kind}`]: item.name });
    li.append(make('span', { class: 'schedule-name' }, item.name));
    li.append(make('span', { class: 'schedule-what' }, k.summary(item)));
    const button = (act, text) => make('button', { class: 'action', type: 'button', 'data-act': act, 'data-name': item.name }, text);
    if (operator && kind === 'scene') li.append(button('apply', t('auto.apply')));
    if (operator && item.from === 'page') li.append(button('edit', t('auto.edit')), button('delete', t('auto.delete')));
    if (item.from === 'config') li.append(make('span', { class: 'schedule-from' }, t('auto.fromConfig')));
    if (kind === 'scene') renderResults(li, item.name);
    return li;
  }));
  if (!k.items().length) list.append(make('li', { class: 'schedule-none' }, t(k.none)));
}

function render(s) {
  const root = view.root;
  if (!shownWithPanel(view, s, load)) return;
  const operator = canSwitch(s);
  renderKind('scene', s, operator);
  renderKind('interlock', s, operator);
  const transfer = root.querySelector('#automation-transfer');
  transfer.hidden = !operator;
  root.querySelector('#transfer-title').textContent = t('auto.transfer');
  root.querySelector('#automation-export').textContent = t('auto.export');
  root.querySelector('.auto-import-label').textContent = t('auto.import');
  root.querySelector('#automation-note').textContent = view.transferNote;
}

// The section goes after `after` (the schedules).
export function startAutomation(after) {
  view.root = make('section', { id: 'automation', class: 'schedules automation', 'aria-labelledby': 'scenes-title' });
  view.root.append(buildKind('scene'), buildKind('interlock'), buildTransfer());
  after.after(view.root);
  subscribe(render);
  render(state);
}
