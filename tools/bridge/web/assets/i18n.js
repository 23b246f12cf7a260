// The panel's texts in English and Chinese, and the choice between them: the one remembered
// from an earlier visit, else the browser's first language we have, else English.

const STORAGE_KEY = 'quessa.lang';

const TEXTS = {
  en: {
    'lang.other': '中文',
    'lang.label': 'Language: English. Switch to Chinese',
    'link.connecting': 'Connecting…',
    'link.live': 'Live',
    'link.retry': 'Connection lost. Trying again in {s} s…',
    'link.stale': 'Not connected to the service: the states shown may be out of date, and switching waits until it is back.',
    'list.waiting': 'Waiting for the service…',
    'list.empty': 'No devices yet. The service adds every board and module as soon as it knows it.',
    'kind.board': 'Relay board',
    'kind.module': 'Wi-Fi IO module',
    'status.online': 'Online',
    'status.offline': 'Offline',
    'offline.note': 'Offline: the last reported state is shown.',
    'meta.voltage': '{v} V',
    'meta.voltageUnknown': 'Voltage not reported',
    'mode.normal': 'Normal',
    'mode.bypass': 'Bypass',
    'relay.name': 'Relay {n}',
    'output.name': 'Output {n}',
    'input.name': 'Input {n}',
    'state.on': 'On',
    'state.off': 'Off',
    'state.unknown': 'Unknown',
    'state.pending': 'Switching…',
    'state.locked': 'Locked',
    'relays.heading': 'Relays',
    'relays.waiting': 'Waiting for the board to report its relays.',
    'outputs.heading': 'Outputs',
    'inputs.heading': 'Inputs',
    'button.allOn': 'All on',
    'button.allOff': 'All off',
    'button.bypassOn': 'Switch to Bypass',
    'button.bypassOff': 'Back to Normal',
    'button.bypass': 'Bypass',
    'button.normal': 'Normal',
    'button.dismiss': 'Dismiss',
    'button.cancel': 'Cancel',
    'button.switchOn': 'Switch on',
    'button.switchOff': 'Switch off',
    'confirm.allOn.title': 'Switch every relay on?',
    'confirm.allOn.text': 'Every relay of “{device}” will be switched on.',
    'confirm.allOff.title': 'Switch every relay off?',
    'confirm.allOff.text': 'Every relay of “{device}” will be switched off.',
    'confirm.allOn.textLocked': 'Every relay of “{device}” will be switched on except the locked ones, which stay as they are: {locked}.',
    'confirm.allOff.textLocked': 'Every relay of “{device}” will be switched off except the locked ones, which stay as they are: {locked}.',
    'confirm.bypassOn.title': 'Switch to Bypass?',
    'confirm.bypassOn.text': '“{device}” will be set to Bypass.',
    'confirm.bypassOff.title': 'Set Normal?',
    'confirm.bypassOff.text': '“{device}” will be set to Normal.',
    'confirm.relayOn.title': 'Switch on?',
    'confirm.relayOn.text': '“{what}” of “{device}” will be switched on.',
    'confirm.relayOff.title': 'Switch off?',
    'confirm.relayOff.text': '“{what}” of “{device}” will be switched off.',
    'what.all': 'All relays',
    'what.bypass': 'Bypass',
    'error.409': '{what}: the device reported another state, so nothing is shown as switched.',
    'error.504': '{what}: the device did not answer in time. Its reported state is shown.',
    'error.423': '{what} is locked in the configuration and cannot be switched from here.',
    'error.404': '{what}: the service does not know this device or relay.',
    'error.400': '{what}: the service refused the command ({detail}).',
    'error.401': '{what}: sign in first.',
    'error.403': '{what}: you may watch but not switch.',
    'error.network': '{what}: the service did not answer. Nothing is shown as switched.',
    'error.other': '{what}: the command failed ({detail}).',
    'panel.title': 'Devices',
    'mode.label': 'Mode: {mode}',
    'offline.since': 'Offline since {time}: the last reported state is shown.',
    'code.replaced': '{what}: replaced by a newer command, which decides the state.',
    'code.not_confirmed': '{what}: the device reported another state, so nothing is shown as switched.',
    'code.unreachable': '{what}: the device cannot be reached. Its last reported state is shown.',
    'code.timeout': '{what}: the device did not answer in time. Its reported state is shown.',
    'code.locked': '{what} is locked in the configuration and cannot be switched from here.',
    'code.lockedBypass': '{what}: this board has locked relays, and Bypass would hand them to the board’s own inputs. Nothing was switched.',
    'code.not_supported': '{what}: this device cannot do that.',
    'code.no_device': '{what}: the service does not know this device or relay.',
    'code.stopping': '{what}: the service is stopping, so nothing was switched.',
    'code.bad_request': '{what}: the service refused the command ({detail}).',
    'error.said': '{what}: {detail}',
    'announce.done': '{device}, {what}: {state}.',
    'announce.mode': '{device}: {mode}.',
    'announce.offline': '{device} is offline.',
    'announce.online': '{device} is back online.',
    'login.title': 'Sign in',
    'login.intro': 'This panel switches real loads. Sign in with the name and password the service’s administrator gave you.',
    'login.user': 'User name',
    'login.password': 'Password',
    'login.submit': 'Sign in',
    'login.busy': 'Signing in…',
    'login.wrong': 'Wrong user name or password.',
    'login.wait': 'Too many failed sign-ins from here. Try again in {s} s.',
    'login.network': 'The service did not answer. Try again.',
    'login.failed': 'The sign-in failed ({detail}).',
    'login.ended': 'Your session has ended. Sign in again.',
    'login.signedOut': 'You have signed out.',
    'account.who': 'Signed in as {user}',
    'role.operator': 'operator',
    'role.viewer': 'viewer',
    'account.readOnly': 'Read-only: you see everything live, but switching is for operators.',
    'button.logout': 'Sign out',
    'button.audit': 'Audit',
    'audit.title': 'Last commands',
    'audit.refresh': 'Refresh',
    'audit.loading': 'Loading…',
    'audit.failed': 'The audit could not be loaded.',
    'audit.empty': 'No commands yet.',
    'audit.count': '{n} commands, newest first.',
    'audit.col.time': 'Time',
    'audit.col.user': 'User',
    'audit.col.role': 'Role',
    'audit.col.client': 'From',
    'audit.col.device': 'Device',
    'audit.col.what': 'Command',
    'audit.col.status': 'Code',
    'audit.col.result': 'Result',
  },
  zh: {
    'lang.other': 'English',
    'lang.label': '语言：中文。切换到英文',
    'link.connecting': '正在连接…',
    'link.live': '实时',
    'link.retry': '连接已断开，{s} 秒后重试…',
    'link.stale': '未连接到服务：显示的状态可能已过时，恢复连接前不能切换。',
    'list.waiting': '正在等待服务…',
    'list.empty': '暂无设备。服务一旦得知继电器板或模块，就会将其加入。',
    'kind.board': '继电器板',
    'kind.module': 'Wi-Fi IO 模块',
    'status.online': '在线',
    'status.offline': '离线',
    'offline.note': '离线：显示的是最后一次报告的状态。',
    'meta.voltage': '{v} V',
    'meta.voltageUnknown': '电压未报告',
    'mode.normal': '正常',
    'mode.bypass': '旁路',
    'relay.name': '继电器 {n}',
    'output.name': '输出 {n}',
    'input.name': '输入 {n}',
    'state.on': '开',
    'state.off': '关',
    'state.unknown': '未知',
    'state.pending': '切换中…',
    'state.locked': '已锁定',
    'relays.heading': '继电器',
    'relays.waiting': '等待继电器板报告其继电器。',
    'outputs.heading': '输出',
    'inputs.heading': '输入',
    'button.allOn': '全部打开',
    'button.allOff': '全部关闭',
    'button.bypassOn': '切换到旁路',
    'button.bypassOff': '恢复正常',
    'button.bypass': '旁路',
    'button.normal': '正常',
    'button.dismiss': '关闭提示',
    'button.cancel': '取消',
    'button.switchOn': '打开',
    'button.switchOff': '关闭',
    'confirm.allOn.title': '打开全部继电器？',
    'confirm.allOn.text': '“{device}”的所有继电器都将打开。',
    'confirm.allOff.title': '关闭全部继电器？',
    'confirm.allOff.text': '“{device}”的所有继电器都将关闭。',
    'confirm.allOn.textLocked': '“{device}”除已锁定的继电器外都将打开，已锁定的保持不变：{locked}。',
    'confirm.allOff.textLocked': '“{device}”除已锁定的继电器外都将关闭，已锁定的保持不变：{locked}。',
    'confirm.bypassOn.title': '切换到旁路？',
    'confirm.bypassOn.text': '“{device}”将切换到旁路。',
    'confirm.bypassOff.title': '设为正常？',
    'confirm.bypassOff.text': '“{device}”将设为正常。',
    'confirm.relayOn.title': '打开？',
    'confirm.relayOn.text': '将打开“{device}”的“{what}”。',
    'confirm.relayOff.title': '关闭？',
    'confirm.relayOff.text': '将关闭“{device}”的“{what}”。',
    'what.all': '全部继电器',
    'what.bypass': '旁路',
    'error.409': '{what}：设备报告了另一个状态，因此未显示为已切换。',
    'error.504': '{what}：设备未及时应答，显示的是其报告的状态。',
    'error.423': '{what}已在配置中锁定，不能在此切换。',
    'error.404': '{what}：服务不认识此设备或继电器。',
    'error.400': '{what}：服务拒绝了该命令（{detail}）。',
    'error.401': '{what}：请先登录。',
    'error.403': '{what}：您只能查看，不能切换。',
    'error.network': '{what}：服务没有应答，未显示为已切换。',
    'error.other': '{what}：命令失败（{detail}）。',
    'panel.title': '设备',
    'mode.label': '模式：{mode}',
    'offline.since': '自 {time} 起离线：显示的是最后一次报告的状态。',
    'code.replaced': '{what}：已被更新的命令取代，由该命令决定状态。',
    'code.not_confirmed': '{what}：设备报告了另一个状态，因此未显示为已切换。',
    'code.unreachable': '{what}：无法连接设备，显示的是其最后报告的状态。',
    'code.timeout': '{what}：设备未及时应答，显示的是其报告的状态。',
    'code.locked': '{what}已在配置中锁定，不能在此切换。',
    'code.lockedBypass': '{what}：此板有已锁定的继电器，旁路会把它们交给板自身的输入。未进行切换。',
    'code.not_supported': '{what}：此设备不支持该操作。',
    'code.no_device': '{what}：服务不认识此设备或继电器。',
    'code.stopping': '{what}：服务正在停止，未进行切换。',
    'code.bad_request': '{what}：服务拒绝了该命令（{detail}）。',
    'error.said': '{what}：{detail}',
    'announce.done': '{device}，{what}：{state}。',
    'announce.mode': '{device}：{mode}。',
    'announce.offline': '{device}已离线。',
    'announce.online': '{device}已恢复在线。',
    'login.title': '登录',
    'login.intro': '此面板控制真实负载。请使用服务管理员给您的用户名和密码登录。',
    'login.user': '用户名',
    'login.password': '密码',
    'login.submit': '登录',
    'login.busy': '正在登录…',
    'login.wrong': '用户名或密码错误。',
    'login.wait': '此处登录失败次数过多，请在 {s} 秒后重试。',
    'login.network': '服务没有应答，请重试。',
    'login.failed': '登录失败（{detail}）。',
    'login.ended': '您的会话已结束，请重新登录。',
    'login.signedOut': '您已退出登录。',
    'account.who': '已登录：{user}',
    'role.operator': '操作员',
    'role.viewer': '查看者',
    'account.readOnly': '只读：您可以实时查看全部内容，但只有操作员可以切换。',
    'button.logout': '退出登录',
    'button.audit': '审计',
    'audit.title': '最近的命令',
    'audit.refresh': '刷新',
    'audit.loading': '正在加载…',
    'audit.failed': '无法加载审计记录。',
    'audit.empty': '尚无命令。',
    'audit.count': '{n} 条命令，最新的在前。',
    'audit.col.time': '时间',
    'audit.col.user': '用户',
    'audit.col.role': '角色',
    'audit.col.client': '来源',
    'audit.col.device': '设备',
    'audit.col.what': '命令',
    'audit.col.status': '代码',
    'audit.col.result': '结果',
  },
};

export const LANGUAGES = Object.freeze(Object.keys(TEXTS));

function remembered() {
  try {
    const stored = window.localStorage.getItem(STORAGE_KEY);
    return LANGUAGES.includes(stored) ? stored : null;
  } catch {
    return null; // storage turned off: the browser's language each time
  }
}

function fromBrowser() {
  const wanted = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
  for (const tag of wanted) {
    const base = String(tag || '').toLowerCase().split('-')[0];
    if (LANGUAGES.includes(base)) return base;
  }
  return 'en';
}

let current = remembered() || fromBrowser();

export function language() {
  return current;
}

// Chooses a language and remembers it for the next visit.
export function setLanguage(lang) {
  if (!LANGUAGES.includes(lang)) return;
  current = lang;
  try {
    window.localStorage.setItem(STORAGE_KEY, lang);
  } catch {
    // not remembered, still used
  }
}

// The text of `key` with {name} replaced by vars.name.
export function t(key, vars = {}) {
  const text = TEXTS[current][key] ?? TEXTS.en[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
}

// Texts of a view kept in its own file: {en: {...}, zh: {...}}, added to the tables above.
export function addTexts(texts) {
  for (const [lang, table] of Object.entries(texts)) Object.assign(TEXTS[lang] ??= {}, table);
}

// The value of the html element's lang attribute.
export function htmlLang() {
  return current === 'zh' ? 'zh-CN' : 'en';
}
