// The history of one device for a day or a week (api/history): a timeline per relay or output
// (when it was on), the board's supply voltage as a line, and the changes as a table saying who
// asked and from where. Drawn by the page itself as SVG, no library.

import { request } from './api.js';
import { make } from './dom.js';
import { deviceName, outputName, relayName } from './cards.js';
import { addTexts, htmlLang, t } from './i18n.js';
import { whoText } from './since.js';
import { state, update } from './store.js';

addTexts({
  en: {
    'button.history': 'History',
    'history.title': 'History',
    'history.device': 'Device',
    'history.day': 'Day',
    'history.week': 'Week',
    'history.loading': 'Loading…',
    'history.failed': 'The history could not be loaded.',
    'history.none': 'No changes in this time.',
    'history.voltage': 'Supply voltage',
    'history.noVoltage': 'No voltage recorded in this time.',
    'history.changes': 'Changes: {n}',
    'history.timeline': '{what}: on {on} of the time shown',
    'history.col.time': 'Time',
    'history.col.what': 'What',
    'history.col.state': 'State',
    'history.col.who': 'Who',
    'history.col.from': 'From',
    'history.mode': 'Mode',
  },
  zh: {
    'button.history': '历史',
    'history.title': '历史',
    'history.device': '设备',
    'history.day': '一天',
    'history.week': '一周',
    'history.loading': '正在加载…',
    'history.failed': '无法加载历史。',
    'history.none': '这段时间没有变化。',
    'history.voltage': '供电电压',
    'history.noVoltage': '这段时间没有记录电压。',
    'history.changes': '变化：{n} 次',
    'history.timeline': '{what}：显示时段内 {on} 的时间为开',
    'history.col.time': '时间',
    'history.col.what': '对象',
    'history.col.state': '状态',
    'history.col.who': '操作者',
    'history.col.from': '来源',
    'history.mode': '模式',
  },
});

const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 1000;
const ROW = 22;
const DAY_MS = 24 * 3600 * 1000;
const SHOWN_CHANGES = 200;

function svg(tag, attributes = {}, text = null) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== null) node.textContent = text;
  return node;
}

function stamp(ms, days) {
  const date = new Date(ms);
  return days > 1
    ? date.toLocaleString(htmlLang(), { weekday: 'short', hour: '2-digit', minute: '2-digit' })
    : date.toLocaleTimeString(htmlLang(), { hour: '2-digit', minute: '2-digit' });
}

function targetName(device, target, n) {
  if (target === 'mode') return t('history.mode');
  return target === 'output' ? outputName(device, n) : relayName(device, n);
}

// The spans a target was on, [[from, to], ...], from its state before the window and its changes.
export function onSpans(data, target, n) {
  const before = data.before.find((b) => b.target === target && b.number === n);
  let on = before ? before.on : null;
  let since = data.from;
  const spans = [];
  for (const change of data.changes) {
    if (change.target !== target || change.number !== n) continue;
    if (on === true && change.on === false) spans.push([since, change.at]);
    if (change.on === true && on !== true) since = change.at;
    on = change.on;
  }
  if (on === true) spans.push([since, data.to]);
  return spans;
}

function x(ms, data) {
  return ((ms - data.from) / (data.to - data.from)) * WIDTH;
}

function timelines(device, data) {
  const targets = device.kind === 'module'
    ? Array.from({ length: device.outputs?.length ?? 0 }, (_, i) => ['output', i + 1])
    : Array.from({ length: device.relays?.length ?? 0 }, (_, i) => ['relay', i + 1]);
  const height = targets.length * ROW + 20;
  const chart = svg('svg', { viewBox: `0 0 ${WIDTH + 160} ${height}`, class: 'timeline', role: 'img',
    'aria-label': t('history.title') });
  const days = Math.round((data.to - data.from) / DAY_MS) || 1;
  targets.forEach(([target, n], row) => {
    const y = row * ROW;
    const name = targetName(device, target, n);
    const spans = onSpans(data, target, n);
    const onMs = spans.reduce((sum, [a, b]) => sum + (b - a), 0);
    const share = `${Math.round((onMs / (data.to - data.from)) * 100)} %`;
    const group = svg('g', { 'data-target': `${target}:${n}` });
    group.append(svg('title', {}, t('history.timeline', { what: name, on: share })));
    group.append(svg('text', { x: 0, y: y + 15, class: 'timeline-name' }, name));
    group.append(svg('rect', { x: 160, y: y + 3, width: WIDTH, height: ROW - 6, class: 'timeline-off' }));
    for (const [a, b] of spans) {
      group.append(svg('rect', { x: 160 + x(a, data), y: y + 3, width: Math.max(1, x(b, data) - x(a, data)),
        height: ROW - 6, class: 'timeline-on' }));
    }
    chart.append(group);
  });
  // The time axis: a tick a day for a week, every 6 hours for a day.
  const step = days > 1 ? DAY_MS : 6 * 3600 * 1000;
  const first = Math.ceil(data.from / step) * step;
  for (let at = first; at <= data.to; at += step) {
    chart.append(svg('text', { x: 160 + x(at, data), y: height - 4, class: 'axis' }, stamp(at, days)));
  }
  return chart;
}

function voltagePlot(data) {
  const points = data.voltage.filter((p) => Array.isArray(p) && p.length === 2);
  if (!points.length) return make('p', 'history-note', {}, t('history.noVoltage'));
  const values = points.map((p) => p[1]);
  let low = Math.min(...values);
  let high = Math.max(...values);
  if (high - low < 1) {
    low -= 0.5;
    high += 0.5;
  }
  const height = 160;
  const y = (v) => 10 + (1 - (v - low) / (high - low)) * (height - 30);
  const chart = svg('svg', { viewBox: `0 0 ${WIDTH + 160} ${height}`, class: 'voltage', role: 'img',
    'aria-label': `${t('history.voltage')}: ${low.toFixed(1)}–${high.toFixed(1)} V` });
  chart.append(svg('text', { x: 0, y: 16, class: 'axis' }, `${high.toFixed(1)} V`));
  chart.append(svg('text', { x: 0, y: height - 20, class: 'axis' }, `${low.toFixed(1)} V`));
  // A gap of more than two steps (the board was away) breaks the line. The service gives a
  // value a minute for up to two days, a mean of each 10 minutes beyond.
  const valueStep = data.to - data.from > 2 * DAY_MS ? 10 * 60000 : 60000;
  let path = '';
  let last = null;
  for (const [at, v] of points) {
    const cmd = last !== null && at - last <= 2 * valueStep ? 'L' : 'M';
    path += `${cmd}${(160 + x(at, data)).toFixed(1)} ${y(v).toFixed(1)}`;
    last = at;
  }
  chart.append(svg('path', { d: path, class: 'voltage-line' }));
  const days = Math.round((data.to - data.from) / DAY_MS) || 1;
  const step = days > 1 ? DAY_MS : 6 * 3600 * 1000;
  for (let at = Math.ceil(data.from / step) * step; at <= data.to; at += step) {
    chart.append(svg('text', { x: 160 + x(at, data), y: height - 2, class: 'axis' }, stamp(at, days)));
  }
  return chart;
}

function changesTable(device, data) {
  const table = make('table', 'history-table');
  const head = make('tr');
  for (const key of ['time', 'what', 'state', 'who', 'from']) {
    const th = make('th', '', { scope: 'col' }, t(`history.col.${key}`));
    head.append(th);
  }
  table.append(make('thead'));
  table.tHead.append(head);
  const body = make('tbody');
  for (const change of data.changes.slice(-SHOWN_CHANGES).reverse()) {
    const row = make('tr');
    row.append(
      make('td', '', {}, new Date(change.at).toLocaleString(htmlLang(), { dateStyle: 'short', timeStyle: 'medium' })),
      make('td', '', {}, targetName(device, change.target, change.number)),
      make('td', '', {}, t(change.on ? 'state.on' : 'state.off')),
      make('td', '', {}, whoText(change)),
      make('td', '', {}, change.client || ''),
    );
    body.append(row);
  }
  table.append(body);
  return table;
}

let drawn = null;

// root: the history section (#history).
export function renderHistory(root, s) {
  const h = s.history;
  root.hidden = !h.shown || s.phase !== 'panel';
  if (root.hidden) return;
  root.querySelector('#history-title').textContent = t('history.title');
  root.querySelector('#history-device-label').textContent = t('history.device');
  const select = root.querySelector('#history-device');
  const options = [...s.devices.values()].map((d) => [d.id, deviceName(d)]);
  const optionsKey = JSON.stringify(options);
  if (select.dataset.options !== optionsKey) {
    select.dataset.options = optionsKey;
    select.replaceChildren(...options.map(([id, name]) => {
      const option = make('option', '', { value: id }, name);
      return option;
    }));
  }
  if (h.device && select.value !== h.device) select.value = h.device;
  for (const [id, days, key] of [['history-day', 1, 'history.day'], ['history-week', 7, 'history.week']]) {
    const button = root.querySelector(`#${id}`);
    button.textContent = t(key);
    button.setAttribute('aria-pressed', String(h.days === days));
  }
  const note = root.querySelector('#history-note');
  const device = s.devices.get(h.device);
  const data = h.data;
  note.textContent = h.state === 'loading' ? t('history.loading') : h.state === 'failed' ? t('history.failed')
    : data && !data.changes.length ? t('history.none') : data ? t('history.changes', { n: data.changes.length }) : '';
  const key = [data, s.lang, device?.relays?.length, device?.outputs?.length];
  if (drawn && drawn.every((v, i) => v === key[i])) return;
  drawn = key;
  const charts = root.querySelector('#history-charts');
  if (!data || !device) {
    charts.replaceChildren();
    return;
  }
  const parts = [timelines(device, data)];
  if (device.kind !== 'module') {
    parts.push(make('h3', 'section-heading', {}, t('history.voltage')), voltagePlot(data));
  }
  const scroll = make('div', 'audit-scroll');
  scroll.append(changesTable(device, data));
  parts.push(scroll);
  charts.replaceChildren(...parts);
}

let asking = 0; // the number of the last question sent

export async function loadHistory() {
  const { device, days } = state.history;
  if (!device) return;
  const asked = ++asking;
  update((s) => {
    s.history.state = 'loading';
  });
  const to = Date.now();
  const from = to - days * DAY_MS;
  const answer = await request(`api/history?device=${encodeURIComponent(device)}&from=${from}&to=${to}`);
  // Only the last question's answer is drawn: another device or span chosen meanwhile asked
  // again, and the earlier answer may come after the later one.
  if (asked !== asking) return;
  update((s) => {
    const data = answer.data;
    if (!answer.ok || !data || !Array.isArray(data.changes) || !Array.isArray(data.voltage) || !Array.isArray(data.before)) {
      s.history.state = 'failed';
      return;
    }
    s.history.data = data;
    s.history.state = 'idle';
  });
}

export function setUpHistory(root, toggle) {
  toggle.addEventListener('click', () => {
    update((s) => {
      s.history.shown = !s.history.shown;
      if (!s.history.device) s.history.device = s.devices.keys().next().value ?? null;
    });
    toggle.setAttribute('aria-expanded', String(state.history.shown));
    if (state.history.shown) loadHistory();
  });
  root.querySelector('#history-device').addEventListener('change', (event) => {
    update((s) => {
      s.history.device = event.target.value;
      s.history.data = null;
    });
    loadHistory();
  });
  for (const [id, days] of [['history-day', 1], ['history-week', 7]]) {
    root.querySelector(`#${id}`).addEventListener('click', () => {
      update((s) => {
        s.history.days = days;
      });
      loadHistory();
    });
  }
}
