// The panel: keeps the devices as the service pushes them, draws a card for each, and turns a
// click into one command whose outcome only the device decides. A clicked control is pending
// until the service answers and the pushed state shows what was asked; a refusal leaves the
// reported state and says why on the card. Where the service has logins, the panel waits
// behind the sign-in view and goes back there when the session ends; a viewer sees it all live
// with every switching control read-only.

import { postCommand, paths } from './api.js';
import { auditShown, clearAudit, drawAudit, loadAudit, onAuditRefresh, showAudit } from './audit.js';
import { createCard, deviceName, relayName, outputName, updateCard } from './cards.js';
import { askFirst } from './dialog.js';
import { htmlLang, language, setLanguage, t } from './i18n.js';
import { connectLive } from './live.js';
import { askService, canSwitch, restoreSession, session, signIn, signOut, whenEndedElsewhere } from './session.js';

// After a confirmed answer the push normally comes first or within milliseconds; should it not
// come (the device changed again meanwhile), the control stops waiting after this long.
const PUSH_GRACE_MS = 1500;

const grid = document.getElementById('devices');
const listNote = document.getElementById('list-note');
const linkStatus = document.getElementById('link');
const linkText = document.getElementById('link-text');
const staleNote = document.getElementById('stale');
const langButton = document.getElementById('lang');
const panel = document.getElementById('panel');
const loginView = document.getElementById('login');
const loginForm = document.getElementById('login-form');
const loginUser = document.getElementById('login-user');
const loginPassword = document.getElementById('login-password');
const loginSubmit = document.getElementById('login-submit');
const loginMessage = document.getElementById('login-message');
const account = document.getElementById('account');
const readOnlyNote = document.getElementById('read-only');
const auditToggle = document.getElementById('audit-toggle');
const logoutButton = document.getElementById('logout');

const devices = new Map(); // id -> device as last reported, in the service's order
const views = new Map(); // id -> {pending: Map(key -> {want, answered, timer, on}), reason}
const cards = new Map(); // id -> card entry
let link = { state: 'connecting' };
let everLive = false;
let live = null; // the push connection while the panel is shown
let loginNote = null; // {key, vars} of the sign-in view's message
let loginWaitTimer = null;

function isLive() {
  return link.state === 'live';
}

function viewOf(id) {
  let view = views.get(id);
  if (!view) {
    view = { pending: new Map(), reason: null };
    views.set(id, view);
  }
  return view;
}

function drawDevice(id) {
  const device = devices.get(id);
  if (!device) return;
  let entry = cards.get(id);
  if (!entry) {
    entry = createCard(device);
    cards.set(id, entry);
    grid.append(entry.el);
  }
  const view = viewOf(id);
  updateCard(entry, device, { live: isLive() && canSwitch(), pending: view.pending, reason: view.reason ? view.reason() : null });
}

function drawLink() {
  linkStatus.dataset.state = link.state;
  if (link.state === 'live') linkText.textContent = t('link.live');
  else if (link.state === 'down') linkText.textContent = t('link.retry', { s: Math.max(1, Math.ceil(link.retryInMs / 1000)) });
  else linkText.textContent = t('link.connecting');
  staleNote.hidden = isLive() || !everLive;
  staleNote.textContent = t('link.stale');
  document.body.classList.toggle('stale', !isLive() && everLive);
}

function drawLogin() {
  document.getElementById('login-title').textContent = t('login.title');
  document.getElementById('login-intro').textContent = t('login.intro');
  document.getElementById('login-user-label').textContent = t('login.user');
  document.getElementById('login-password-label').textContent = t('login.password');
  loginSubmit.textContent = loginSubmit.dataset.busy === 'true' ? t('login.busy') : t('login.submit');
  loginMessage.hidden = !loginNote;
  loginMessage.textContent = loginNote ? t(loginNote.key, loginNote.vars) : '';
}

function drawAccount() {
  const who = session();
  account.hidden = !who;
  document.body.classList.toggle('read-only', !canSwitch());
  if (!who) return;
  document.getElementById('account-text').textContent = t('account.who', { user: who.user });
  const role = document.getElementById('account-role');
  role.textContent = t(`role.${who.role}`) === `role.${who.role}` ? who.role : t(`role.${who.role}`);
  role.dataset.role = who.role;
  readOnlyNote.hidden = canSwitch();
  readOnlyNote.textContent = t('account.readOnly');
  auditToggle.hidden = who.role !== 'operator';
  auditToggle.textContent = t('button.audit');
  auditToggle.setAttribute('aria-expanded', String(auditShown()));
  logoutButton.textContent = t('button.logout');
}

function drawAll() {
  document.documentElement.lang = htmlLang();
  langButton.textContent = t('lang.other');
  langButton.setAttribute('aria-label', t('lang.label'));
  drawLogin();
  drawAccount();
  drawAudit();
  linkStatus.hidden = panel.hidden;
  drawLink();
  for (const [id, entry] of cards) {
    if (!devices.has(id)) {
      entry.el.remove();
      cards.delete(id);
    }
  }
  for (const id of devices.keys()) drawDevice(id);
  // Cards in the service's order, also after a snapshot that reordered them.
  let previous = null;
  for (const id of devices.keys()) {
    const el = cards.get(id).el;
    if ((previous ? previous.nextElementSibling : grid.firstElementChild) !== el) {
      if (previous) previous.after(el);
      else grid.prepend(el);
    }
    previous = el;
  }
  listNote.hidden = devices.size > 0;
  listNote.textContent = everLive ? t('list.empty') : t('list.waiting');
}

function finish(id, key, record) {
  const view = viewOf(id);
  if (view.pending.get(key) !== record) return;
  clearTimeout(record.timer);
  view.pending.delete(key);
  drawDevice(id);
}

// Ends every answered wait that the device's state now shows done.
function settle(id) {
  const device = devices.get(id);
  const view = views.get(id);
  if (!device || !view) return;
  for (const [key, record] of view.pending) {
    if (record.answered && record.want(device)) {
      clearTimeout(record.timer);
      view.pending.delete(key);
    }
  }
}

function reasonOf(answer, what) {
  const detail = answer.error || String(answer.status);
  const known = [400, 401, 403, 404, 409, 423, 504];
  const key = answer.status === 0 ? 'error.network' : known.includes(answer.status) ? `error.${answer.status}` : 'error.other';
  return () => t(key, { what: what(), detail });
}

// Sends one command. want(device) tells whether a pushed state shows it done; what() names it
// for a refusal, in the language of the moment.
async function run(id, key, path, body, want, what, extra = {}) {
  const view = viewOf(id);
  if (view.pending.has(key)) return;
  view.reason = null;
  const record = { want, answered: false, timer: null, ...extra };
  view.pending.set(key, record);
  drawDevice(id);

  let answer = await postCommand(path, body);
  if (answer.status === 403) {
    // Refused before it reached the device. This tab's token may be older than the cookie's
    // session (signed in again in another tab): the service names the session, and a command
    // refused for an old token is sent once more with the new one, by the same user only: a
    // click is never carried out in the name of someone the page did not show.
    const before = session();
    const now = await askService();
    if (now?.state === 'signIn') answer = { ok: false, status: 401 };
    else if (now?.state === 'signedIn' && before && now.session.user === before.user && now.session.csrf !== before.csrf) {
      answer = await postCommand(path, body);
    }
    drawAll(); // the user or role may be another now
  }
  record.answered = true;
  if (view.pending.get(key) !== record) return;
  if (answer.status === 401) {
    // The session ended: sign in.
    endSession(session() ? 'login.ended' : null);
    return;
  }
  if (auditShown()) refreshAudit(); // the command's line is there now
  if (!answer.ok) {
    view.pending.delete(key);
    view.reason = reasonOf(answer, what);
    drawDevice(id);
    return;
  }
  if (!isLive()) {
    // No pushes now: the confirmed answer is the latest word of the device.
    if (answer.device.id === id) devices.set(id, answer.device);
    finish(id, key, record);
    return;
  }
  const device = devices.get(id);
  if (device && want(device)) finish(id, key, record);
  else record.timer = setTimeout(() => finish(id, key, record), PUSH_GRACE_MS);
}

async function onRelay(id, n) {
  const device = devices.get(id);
  const state = device?.relays?.[n - 1];
  if (typeof state !== 'boolean' || device.relay_locked?.[n - 1] === true) return;
  const on = !state;
  if (device.relay_confirm?.[n - 1] === true) {
    const vars = { what: relayName(device, n), device: deviceName(device) };
    const yes = await askFirst({
      heading: t(on ? 'confirm.relayOn.title' : 'confirm.relayOff.title'),
      body: t(on ? 'confirm.relayOn.text' : 'confirm.relayOff.text', vars),
      ok: t(on ? 'button.switchOn' : 'button.switchOff'),
    });
    if (!yes) return;
  }
  // The wish is the state the person did not see; the service switches only when it differs.
  await run(id, `relay:${n}`, paths.relay(id, n), { state: on ? 'on' : 'off' },
    (d) => d.relays?.[n - 1] === on, () => relayName(devices.get(id) ?? device, n));
}

async function onAll(id, on) {
  const device = devices.get(id);
  if (!device) return;
  const yes = await askFirst({
    heading: t(on ? 'confirm.allOn.title' : 'confirm.allOff.title'),
    body: t(on ? 'confirm.allOn.text' : 'confirm.allOff.text', { device: deviceName(device) }),
    ok: t(on ? 'button.allOn' : 'button.allOff'),
  });
  if (!yes) return;
  await run(id, 'all', paths.all(id), { state: on ? 'on' : 'off' },
    (d) => Array.isArray(d.relays) && d.relays.every((r) => r === on), () => t('what.all'), { on });
}

async function onBypass(id, on) {
  const device = devices.get(id);
  if (!device) return;
  const yes = await askFirst({
    heading: t(on ? 'confirm.bypassOn.title' : 'confirm.bypassOff.title'),
    body: t(on ? 'confirm.bypassOn.text' : 'confirm.bypassOff.text', { device: deviceName(device) }),
    ok: t(on ? 'button.bypassOn' : 'button.normal'),
  });
  if (!yes) return;
  await run(id, 'bypass', paths.bypass(id), { state: on ? 'on' : 'off' }, (d) => d.bypass === on, () => t('what.bypass'), { on });
}

async function onOutput(id, n) {
  const device = devices.get(id);
  const state = device?.outputs?.[n - 1];
  if (typeof state !== 'boolean') return;
  const on = !state;
  await run(id, `output:${n}`, paths.output(id, n), { state: on ? 'on' : 'off' },
    (d) => d.outputs?.[n - 1] === on, () => outputName(devices.get(id) ?? device, n));
}

grid.addEventListener('click', (event) => {
  const button = event.target.closest('button');
  const card = button?.closest('.card');
  if (!button || !card || button.disabled) return;
  const id = card.dataset.deviceId;
  if ((!isLive() || !canSwitch()) && button.dataset.action !== 'dismiss') return;
  if (button.dataset.relay) onRelay(id, Number(button.dataset.relay));
  else if (button.dataset.output) onOutput(id, Number(button.dataset.output));
  else if (button.dataset.action === 'all-on') onAll(id, true);
  else if (button.dataset.action === 'all-off') onAll(id, false);
  else if (button.dataset.action === 'bypass-on') onBypass(id, true);
  else if (button.dataset.action === 'bypass-off') onBypass(id, false);
  else if (button.dataset.action === 'dismiss') {
    viewOf(id).reason = null;
    drawDevice(id);
  }
});

langButton.addEventListener('click', () => {
  setLanguage(language() === 'zh' ? 'en' : 'zh');
  drawAll();
});

function isDevice(value) {
  return value && typeof value === 'object' && typeof value.id === 'string' && value.id !== '';
}

const liveHandlers = {
  onSnapshot(list) {
    devices.clear();
    for (const device of list) if (isDevice(device)) devices.set(device.id, device);
    for (const id of views.keys()) if (!devices.has(id)) views.delete(id);
    for (const id of devices.keys()) settle(id);
    everLive = true;
    drawAll();
  },
  onDevice(device) {
    if (!isDevice(device)) return;
    const known = devices.has(device.id);
    devices.set(device.id, device);
    settle(device.id);
    if (known) drawDevice(device.id);
    else drawAll();
  },
  onState(state) {
    const was = isLive();
    link = state;
    // Every control's usability follows the connection.
    if (was !== isLive()) drawAll();
    else drawLink();
    if (state.state === 'down') checkSession();
  },
};

// A refused WebSocket says nothing about why: a read tells whether the session is what ended.
let checking = false;
async function checkSession() {
  if (checking || !live) return;
  checking = true;
  const answer = await askService();
  checking = false;
  if (answer?.state === 'signIn' && live) endSession(session() ? 'login.ended' : null);
}

function enterPanel() {
  loginView.hidden = true;
  panel.hidden = false;
  loginNote = null;
  if (!live) live = connectLive(liveHandlers);
  drawAll();
}

function showLogin(noteKey, vars = {}) {
  panel.hidden = true;
  loginView.hidden = false;
  loginNote = noteKey ? { key: noteKey, vars } : null;
  drawAll();
  loginUser.focus();
}

// Back to the sign-in view with nothing of the panel left on the page.
function endSession(noteKey, tellService = false) {
  if (live) live.close();
  live = null;
  devices.clear();
  views.forEach((view) => view.pending.forEach((record) => clearTimeout(record.timer)));
  views.clear();
  for (const entry of cards.values()) entry.el.remove();
  cards.clear();
  link = { state: 'connecting' };
  everLive = false;
  clearAudit();
  signOut(tellService).then(() => showLogin(noteKey));
}

function waitBeforeNextTry(seconds) {
  clearInterval(loginWaitTimer);
  let left = seconds;
  loginSubmit.disabled = true;
  loginNote = { key: 'login.wait', vars: { s: left } };
  drawLogin();
  loginWaitTimer = setInterval(() => {
    left -= 1;
    if (left > 0) {
      loginNote = { key: 'login.wait', vars: { s: left } };
    } else {
      clearInterval(loginWaitTimer);
      loginSubmit.disabled = false;
    }
    drawLogin();
  }, 1000);
}

loginForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (loginSubmit.disabled) return;
  const user = loginUser.value;
  const password = loginPassword.value;
  loginPassword.value = '';
  loginSubmit.disabled = true;
  loginSubmit.dataset.busy = 'true';
  loginNote = null;
  drawLogin();
  const answer = await signIn(user, password);
  loginSubmit.dataset.busy = 'false';
  loginSubmit.disabled = false;
  if (answer.ok) {
    enterPanel();
    return;
  }
  if (answer.status === 429) {
    waitBeforeNextTry(answer.retryAfterS ?? 1);
    loginPassword.focus();
    return;
  }
  if (answer.status === 401) loginNote = { key: 'login.wrong', vars: {} };
  else if (answer.status === 0) loginNote = { key: 'login.network', vars: {} };
  else loginNote = { key: 'login.failed', vars: { detail: String(answer.status) } };
  drawLogin();
  loginPassword.focus();
});

logoutButton.addEventListener('click', () => endSession('login.signedOut', true));
whenEndedElsewhere(() => endSession('login.signedOut'));

const refreshAudit = () => loadAudit(() => endSession('login.ended'));
auditToggle.addEventListener('click', () => {
  showAudit(!auditShown());
  drawAccount();
  if (auditShown()) refreshAudit();
});
onAuditRefresh(refreshAudit);

async function start() {
  drawAll();
  if (restoreSession()) {
    enterPanel();
    return;
  }
  // The cookie may hold a session this tab has no token of (another tab, an earlier run of the
  // browser): the service hands its token over. Without logins (loopback only) the panel is
  // open; an unanswered question shows the panel, whose connection keeps trying and asks again
  // when it fails.
  if ((await askService())?.state === 'signIn') {
    showLogin(null);
    return;
  }
  enterPanel();
}

start();
