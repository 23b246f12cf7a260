// A device's settings set in the page by an operator: its name, the names of its relays (or a
// module's outputs and inputs), which relays are locked or ask first, a relay's pulse time and
// its auto-off. The service keeps them (api/settings/{id}) over the config file's values and
// applies them at once; every open page sees them in the device's next push. "Back to the
// config file" takes the page's values away again.

import { request } from './api.js';
import { make } from './dom.js';
import { MODULE_INPUTS, MODULE_OUTPUTS, deviceName } from './cards.js';
import { addTexts, t } from './i18n.js';
import { announce, state, update } from './store.js';

addTexts({
  en: {
    'button.setup': 'Settings',
    'button.setupOf': 'Settings of {device}',
    'setup.title': 'Settings of {device}',
    'setup.intro': 'What you set here is kept by the service and wins over the config file.',
    'setup.name': 'Device name',
    'setup.relay': 'Relay {n}',
    'setup.output': 'Output {n}',
    'setup.input': 'Input {n}',
    'setup.relayName': 'Name',
    'setup.locked': 'Locked',
    'setup.confirm': 'Ask first',
    'setup.pulse': 'Pulse (ms)',
    'setup.maxOn': 'Auto-off (s)',
    'setup.save': 'Save',
    'setup.reset': 'Back to the config file',
    'setup.close': 'Close',
    'setup.saved': 'Settings of {device} saved.',
    'setup.failed': 'Not saved: {detail}',
    'setup.saving': 'Saving…',
  },
  zh: {
    'button.setup': '设置',
    'button.setupOf': '{device} 的设置',
    'setup.title': '{device} 的设置',
    'setup.intro': '此处的设置由服务保存，优先于配置文件。',
    'setup.name': '设备名称',
    'setup.relay': '继电器 {n}',
    'setup.output': '输出 {n}',
    'setup.input': '输入 {n}',
    'setup.relayName': '名称',
    'setup.locked': '锁定',
    'setup.confirm': '先确认',
    'setup.pulse': '脉冲（毫秒）',
    'setup.maxOn': '自动关闭（秒）',
    'setup.save': '保存',
    'setup.reset': '恢复配置文件的设置',
    'setup.close': '关闭',
    'setup.saved': '{device} 的设置已保存。',
    'setup.failed': '未保存：{detail}',
    'setup.saving': '正在保存…',
  },
});

function field(labelText, input) {
  const label = make('label', 'field');
  label.append(make('span', '', {}, labelText), input);
  return label;
}

function given(list, i) {
  return Array.isArray(list) && typeof list[i] === 'string' ? list[i] : '';
}

let drawn = null; // the device and language the form was made for
let message = '';
let busy = false;

function buildForm(form, device) {
  const board = device.kind !== 'module';
  const rows = [];
  const name = make('input', '', { type: 'text', name: 'name', maxlength: '64', autocomplete: 'off' });
  name.value = typeof device.name === 'string' && device.name !== device.id ? device.name : '';
  name.placeholder = device.id;
  rows.push(field(t('setup.name'), name));
  if (board) {
    const table = make('div', 'setup-relays');
    const count = Array.isArray(device.relays) ? device.relays.length : 0;
    for (let n = 1; n <= count; n++) {
      const row = make('fieldset', 'setup-relay', { 'data-relay': String(n) });
      row.append(make('legend', '', {}, t('setup.relay', { n })));
      const relayName = make('input', '', { type: 'text', name: `relay_name_${n}`, maxlength: '64', autocomplete: 'off' });
      relayName.value = given(device.relay_names, n - 1);
      relayName.placeholder = t('setup.relay', { n });
      const locked = make('input', '', { type: 'checkbox', name: `locked_${n}` });
      locked.checked = device.relay_locked?.[n - 1] === true;
      const confirm = make('input', '', { type: 'checkbox', name: `confirm_${n}` });
      confirm.checked = device.relay_confirm?.[n - 1] === true;
      const pulse = make('input', '', { type: 'number', name: `pulse_${n}`, min: '0', max: '60000', step: '1', inputmode: 'numeric' });
      pulse.value = device.relay_pulse_ms?.[n - 1] ? String(device.relay_pulse_ms[n - 1]) : '';
      const maxOn = make('input', '', { type: 'number', name: `max_on_${n}`, min: '0', max: '86400', step: '1', inputmode: 'numeric' });
      maxOn.value = device.relay_max_on_ms?.[n - 1] ? String(device.relay_max_on_ms[n - 1] / 1000) : '';
      const checks = make('div', 'setup-checks');
      checks.append(field(t('setup.locked'), locked), field(t('setup.confirm'), confirm));
      row.append(field(t('setup.relayName'), relayName), checks, field(t('setup.pulse'), pulse), field(t('setup.maxOn'), maxOn));
      table.append(row);
    }
    rows.push(table);
  } else {
    for (const [kind, count, list] of [['output', MODULE_OUTPUTS, device.output_names], ['input', MODULE_INPUTS, device.input_names]]) {
      for (let n = 1; n <= count; n++) {
        const input = make('input', '', { type: 'text', name: `${kind}_name_${n}`, maxlength: '64', autocomplete: 'off' });
        input.value = given(list, n - 1);
        input.placeholder = t(`setup.${kind}`, { n });
        rows.push(field(t(`setup.${kind}`, { n }), input));
      }
    }
  }
  form.querySelector('#setup-fields').replaceChildren(...rows);
}

// The form's values as the service takes them.
function valuesOf(form, device) {
  const data = new FormData(form);
  const text = (key) => String(data.get(key) ?? '').trim();
  const body = {};
  if (text('name')) body.name = text('name');
  if (device.kind === 'module') {
    body.output_names = Array.from({ length: MODULE_OUTPUTS }, (_, i) => text(`output_name_${i + 1}`));
    body.input_names = Array.from({ length: MODULE_INPUTS }, (_, i) => text(`input_name_${i + 1}`));
    return body;
  }
  const count = Array.isArray(device.relays) ? device.relays.length : 0;
  const numbers = Array.from({ length: count }, (_, i) => i + 1);
  body.relay_names = numbers.map((n) => text(`relay_name_${n}`));
  body.locked = numbers.filter((n) => data.get(`locked_${n}`) === 'on');
  body.confirm = numbers.filter((n) => data.get(`confirm_${n}`) === 'on');
  body.pulse_ms = {};
  body.max_on_ms = {};
  for (const n of numbers) {
    const pulse = Number(text(`pulse_${n}`));
    if (pulse > 0) body.pulse_ms[n] = Math.round(pulse);
    const maxOn = Number(text(`max_on_${n}`));
    if (maxOn > 0) body.max_on_ms[n] = Math.round(maxOn * 1000);
  }
  return body;
}

// root: the settings section (#setup).
export function renderSettings(root, s) {
  const device = s.setup ? s.devices.get(s.setup) : null;
  root.hidden = !device || s.phase !== 'panel';
  if (!device) {
    drawn = null;
    return;
  }
  const form = root.querySelector('#setup-form');
  root.querySelector('#setup-title').textContent = t('setup.title', { device: deviceName(device) });
  root.querySelector('#setup-intro').textContent = t('setup.intro');
  root.querySelector('#setup-save').textContent = busy ? t('setup.saving') : t('setup.save');
  root.querySelector('#setup-save').disabled = busy;
  root.querySelector('#setup-reset').textContent = t('setup.reset');
  root.querySelector('#setup-close').textContent = t('setup.close');
  const note = root.querySelector('#setup-note');
  note.hidden = !message;
  note.textContent = message;
  const key = `${device.id}|${s.lang}|${Array.isArray(device.relays) ? device.relays.length : 0}`;
  if (drawn !== key) {
    const opening = drawn === null;
    drawn = key;
    buildForm(form, device);
    if (opening) root.querySelector('#setup-title').focus();
  }
}

let opener = null; // the control that opened the form: focus goes back to it

export function openSettings(id, from) {
  opener = from ?? null;
  message = '';
  update((s) => {
    s.setup = id;
  });
}

function close() {
  update((s) => {
    s.setup = null;
  });
  if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
}

async function save(body) {
  const id = state.setup;
  const device = state.devices.get(id);
  if (!device || busy) return;
  busy = true;
  message = '';
  update();
  const answer = await request(`api/settings/${encodeURIComponent(id)}`, { method: 'POST', body });
  busy = false;
  if (answer.ok) {
    if (answer.data?.id === id) update((s) => s.devices.set(id, answer.data));
    announce(t('setup.saved', { device: deviceName(answer.data?.id === id ? answer.data : device) }));
    close();
    return;
  }
  message = t('setup.failed', { detail: answer.error || String(answer.status) });
  update();
}

export function setUpSettings(root) {
  const form = root.querySelector('#setup-form');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const device = state.devices.get(state.setup);
    if (device) save(valuesOf(form, device));
  });
  root.querySelector('#setup-reset').addEventListener('click', () => {
    drawn = null; // the form shows the config file's values once they are back
    save({});
  });
  root.querySelector('#setup-close').addEventListener('click', close);
  root.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
}
