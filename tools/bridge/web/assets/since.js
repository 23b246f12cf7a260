// What the page says about a relay's last change and a device's last word: "on since 14:02 ·
// alice", "off since 09:15 · MQTT", "on since 06:00 · schedule: Garden morning", "on since
// 13:58 · another program" (a change the service saw that nobody asked it for), and "last reply
// 13:39" for a device that went offline. Times in the browser's own zone and language.

import { addTexts, htmlLang, t } from './i18n.js';

addTexts({
  en: {
    'since.on': 'on since {time}',
    'since.off': 'off since {time}',
    'since.mqtt': 'MQTT',
    'since.other': 'another program',
    'since.web': 'the panel',
    'since.schedule': 'schedule',
    'offline.lastReply': 'last reply {time}',
  },
  zh: {
    'since.on': '{time} 起开',
    'since.off': '{time} 起关',
    'since.mqtt': 'MQTT',
    'since.other': '其他程序',
    'since.web': '面板',
    'since.schedule': '定时',
    'offline.lastReply': '最后应答 {time}',
  },
});

const DAY_MS = 24 * 3600 * 1000;

// 14:02 today, "18/12 14:02" on another day.
export function when(ms, now = Date.now()) {
  const date = new Date(ms);
  const time = date.toLocaleTimeString(htmlLang(), { hour: '2-digit', minute: '2-digit' });
  if (new Date(now).toDateString() === date.toDateString() && now - ms < DAY_MS) return time;
  return `${date.toLocaleDateString(htmlLang(), { day: 'numeric', month: 'numeric' })} ${time}`;
}

// Who asked, as the person reads it.
export function whoText(change) {
  if (!change || typeof change !== 'object') return '';
  if (change.face === 'web') return change.user || t('since.web');
  if (change.face === 'mqtt') return t('since.mqtt');
  if (change.face === 'device') return t('since.other');
  if (typeof change.label === 'string' && change.label !== '') return change.label;
  return change.face === 'schedule' ? t('since.schedule') : String(change.face ?? '');
}

// "on since 14:02 · alice" for relay or output n (target: 'relay' | 'output'), '' when unknown
// or when the state shown is not the one the change left.
export function sinceText(device, target, n) {
  const list = target === 'output' ? device.output_changes : device.relay_changes;
  const change = Array.isArray(list) ? list[n - 1] : null;
  const state = (target === 'output' ? device.outputs : device.relays)?.[n - 1];
  if (!change || typeof change.at !== 'number' || change.on !== state) return '';
  const who = whoText(change);
  const head = t(change.on ? 'since.on' : 'since.off', { time: when(change.at) });
  return who ? `${head} · ${who}` : head;
}

// "last reply 13:39" for an offline device that told when it last answered.
export function lastReplyText(device) {
  if (device.online === true || typeof device.last_reply !== 'number') return '';
  return t('offline.lastReply', { time: when(device.last_reply * 1000) });
}
