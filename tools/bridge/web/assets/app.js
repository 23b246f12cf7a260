// The panel: the service's devices as it pushes them, a card for each, and the sign-in view where
// the service has logins. Everything shown is drawn from the one state (store.js) by the views
// (render functions of it); this file turns what happens (pushes, clicks, answers) into changes
// of that state. A viewer sees it all live with every switching control read-only.

import { configure } from './api.js';
import { loadAudit, renderAudit } from './audit.js';
import { deviceName, foldCard, isCardFolded, renderDevices } from './cards.js';
import { normalLayout, renderGroups, setUpGroups } from './groups.js';
import { renderFound, setUpFound } from './found.js';
import { renderHistory, setUpHistory } from './history.js';
import { openSettings, renderSettings, setUpSettings } from './settings.js';
import { renderUsers, renderUsersToggle, setUpUsers } from './users.js';
import { onAll, onBypass, onOutput, onRelay, settle, whenAnswered } from './commands.js';
import { htmlLang, language, setLanguage, t } from './i18n.js';
import { connectLive } from './live.js';
import { askService, renewToken, restoreSession, signIn, signOut, whenEndedElsewhere } from './session.js';
import { startSchedules } from './schedules.js';
import { startAutomation } from './automation.js';
import { announce, canSwitch, clearDevices, flush, isLive, state, subscribe, update } from './store.js';

const $ = (id) => document.getElementById(id);

// ---- Views -------------------------------------------------------------------------------

function renderBar(s) {
  document.documentElement.lang = htmlLang();
  $('lang').textContent = t('lang.other');
  $('lang').setAttribute('aria-label', t('lang.label'));
  const link = $('link');
  link.hidden = s.phase !== 'panel';
  link.dataset.state = s.link.state;
  if (s.link.state === 'live') $('link-text').textContent = t('link.live');
  else if (s.link.state === 'down') $('link-text').textContent = t('link.retry', { s: Math.max(1, Math.ceil(s.link.retryInMs / 1000)) });
  else $('link-text').textContent = t('link.connecting');
}

let loginShown = false;
function renderLogin(s) {
  // The typed name is the person's: written into the field only as the view opens (it may be
  // the user of the session that just ended), read back at every keystroke.
  if (s.phase === 'login' && !loginShown) $('login-user').value = s.login.user;
  loginShown = s.phase === 'login';
  $('login').hidden = !loginShown;
  $('login-title').textContent = t('login.title');
  $('login-intro').textContent = t('login.intro');
  $('login-user-label').textContent = t('login.user');
  $('login-password-label').textContent = t('login.password');
  const login = s.login;
  const waitS = Math.ceil((login.waitUntil - Date.now()) / 1000);
  const submit = $('login-submit');
  submit.textContent = login.busy ? t('login.busy') : t('login.submit');
  submit.dataset.busy = String(login.busy);
  submit.disabled = login.busy || waitS > 0;
  const note = login.note;
  $('login-message').hidden = !note;
  $('login-message').textContent = note ? t(note.key, note.key === 'login.wait' ? { s: Math.max(1, waitS) } : note.vars) : '';
}

function renderPanel(s) {
  const shown = s.phase === 'panel';
  $('panel').hidden = !shown;
  $('panel-title').textContent = t('panel.title');
  const who = s.session;
  $('account').hidden = !who;
  document.body.classList.toggle('read-only', !canSwitch(s));
  if (who) {
    $('account-text').textContent = t('account.who', { user: who.user });
    const role = $('account-role');
    role.textContent = t(`role.${who.role}`) === `role.${who.role}` ? who.role : t(`role.${who.role}`);
    role.dataset.role = who.role;
    $('read-only').hidden = canSwitch(s);
    $('read-only').textContent = t('account.readOnly');
    $('audit-toggle').hidden = who.role !== 'operator';
    $('audit-toggle').textContent = t('button.audit');
    $('audit-toggle').setAttribute('aria-expanded', String(s.audit.shown));
    $('logout').textContent = t('button.logout');
  }
  $('history-toggle').textContent = t('button.history');
  const stale = !isLive(s) && s.everLive;
  $('stale').hidden = !stale;
  $('stale').textContent = t('link.stale');
  document.body.classList.toggle('stale', stale);
  $('list-note').hidden = s.devices.size > 0;
  $('list-note').textContent = s.everLive ? t('list.empty') : t('list.waiting');
}

let announced = 0;
function renderAnnouncer(s) {
  if (s.announcement.count === announced) return;
  announced = s.announcement.count;
  // The same sentence twice differs by an invisible mark, so it is said twice.
  $('announcer').textContent = s.announcement.text + (announced % 2 ? '' : '\u200b');
}

function applyFocus(s) {
  const where = s.focus;
  s.focus = null;
  if (where === 'heading') $('panel-title').focus();
  else if (where === 'login') ($('login-user').value ? $('login-password') : $('login-user')).focus();
}

startSchedules($('devices'));
startAutomation($('schedules'));

subscribe((s) => {
  renderBar(s);
  renderLogin(s);
  renderPanel(s);
  renderAudit($('audit'), s);
  renderHistory($('history'), s);
  renderSettings($('setup'), s);
  renderUsersToggle($('users-toggle'), s);
  renderUsers($('users'), s);
  renderFound($('found'), s);
  renderGroups($('groups'), s);
  renderDevices($('devices'), s);
  renderAnnouncer(s);
  applyFocus(s);
});

// ---- The session ------------------------------------------------------------------------

let live = null; // the push connection while the panel is shown

function enterPanel(focusHeading = false) {
  update((s) => {
    s.phase = 'panel';
    s.login.note = null;
    if (focusHeading) s.focus = 'heading';
  });
  if (!live) live = connectLive(liveHandlers);
}

// Back to the sign-in view with nothing of the panel left on the page; the user name stays.
function endSession(noteKey, tellService = false) {
  if (live) live.close();
  live = null;
  const user = state.session?.user;
  update((s) => {
    clearDevices();
    if (user) s.login.user = user;
  });
  signOut(tellService).then(() => update((s) => {
    s.phase = 'login';
    s.login.note = noteKey ? { key: noteKey, vars: {} } : null;
    s.focus = 'login';
  }));
}

// Every request that finds the session gone ends it here.
configure({
  ended: () => {
    if (state.phase === 'panel') endSession(state.session ? 'login.ended' : null);
  },
  renew: renewToken,
});
whenEndedElsewhere(() => endSession('login.signedOut'));

// A refused WebSocket says nothing about why: a read tells whether the session is what ended.
let checking = null;
function checkSession() {
  checking ??= askService().then((answer) => {
    checking = null;
    if (answer?.state === 'signIn' && live) endSession(state.session ? 'login.ended' : null);
  });
}

function isDevice(value) {
  return value && typeof value === 'object' && typeof value.id === 'string' && value.id !== '';
}

const liveHandlers = {
  onSnapshot(list, layout) {
    update((s) => {
      s.layout = normalLayout(layout);
      const before = s.devices;
      s.devices = new Map();
      for (const device of list) if (isDevice(device)) s.devices.set(device.id, device);
      for (const id of s.pending.keys()) if (!s.devices.has(id)) s.pending.delete(id);
      for (const id of s.reasons.keys()) if (!s.devices.has(id)) s.reasons.delete(id);
      for (const [id, device] of s.devices) {
        if (device.online === true) s.offlineSince.delete(id);
        else if (before.get(id)?.online === true) s.offlineSince.set(id, Date.now());
        settle(s, id);
      }
      s.everLive = true;
    });
  },
  onDevice(device) {
    if (!isDevice(device)) return;
    const before = state.devices.get(device.id);
    update((s) => {
      s.devices.set(device.id, device);
      if (device.online === true) s.offlineSince.delete(device.id);
      else if (before?.online === true) s.offlineSince.set(device.id, Date.now());
      settle(s, device.id);
    });
    // A device going offline or coming back is said, once per change.
    if (before && (before.online === true) !== (device.online === true)) {
      announce(t(device.online === true ? 'announce.online' : 'announce.offline', { device: deviceName(device) }));
    }
  },
  onLayout(layout) {
    update((s) => {
      s.layout = normalLayout(layout);
    });
  },
  onState(link) {
    update((s) => {
      s.link = link;
    });
    if (link.state === 'down') checkSession();
  },
};

// ---- What the person does ---------------------------------------------------------------

$('devices').addEventListener('click', (event) => {
  const button = event.target.closest('button');
  const card = button?.closest('.card');
  if (!button || !card || button.disabled || button.getAttribute('aria-disabled') === 'true') return;
  const id = card.dataset.deviceId;
  const action = button.dataset.action;
  if (action === 'dismiss') {
    update((s) => s.reasons.delete(id));
    return;
  }
  if (action === 'setup') {
    openSettings(id, button);
    return;
  }
  if (action === 'fold') {
    foldCard(id, !isCardFolded(id));
    update();
    return;
  }
  if (!isLive() || !canSwitch()) return;
  if (button.dataset.relay) onRelay(id, Number(button.dataset.relay));
  else if (button.dataset.output) onOutput(id, Number(button.dataset.output));
  else if (action === 'all-on' || action === 'all-off') onAll(id, action === 'all-on');
  else if (action === 'bypass-on' || action === 'bypass-off') onBypass(id, action === 'bypass-on');
});

// Escape inside a card puts its refusal away (the dialog handles its own Escape).
$('devices').addEventListener('keydown', (event) => {
  const card = event.target.closest?.('.card');
  if (event.key !== 'Escape' || !card || !state.reasons.has(card.dataset.deviceId)) return;
  update((s) => s.reasons.delete(card.dataset.deviceId));
});

$('lang').addEventListener('click', () => {
  setLanguage(language() === 'zh' ? 'en' : 'zh');
  update((s) => {
    s.lang = language();
  });
});

$('login-user').addEventListener('input', (event) => {
  state.login.user = event.target.value; // what the person typed: drawn back as it is
});

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const login = state.login;
  if (login.busy || login.waitUntil > Date.now()) return;
  const user = $('login-user').value;
  const password = $('login-password').value;
  $('login-password').value = '';
  update((s) => {
    s.login = { ...s.login, user, busy: true, note: null };
  });
  flush(); // the person sees at once that the sign-in is under way
  const answer = await signIn(user, password);
  update((s) => {
    s.login.busy = false;
  });
  if (answer.ok) {
    enterPanel(true);
    return;
  }
  if (answer.status === 429) {
    waitBeforeNextTry(answer.retryAfterS ?? 1);
    $('login-password').focus();
    return;
  }
  update((s) => {
    if (answer.status === 401) s.login.note = { key: 'login.wrong', vars: {} };
    else if (answer.status === 0) s.login.note = { key: 'login.network', vars: {} };
    else s.login.note = { key: 'login.failed', vars: { detail: String(answer.status) } };
  });
  $('login-password').focus();
});

// The service makes this address wait: the countdown, then the form as it was, note gone.
function waitBeforeNextTry(seconds) {
  clearInterval(state.login.timer);
  const timer = setInterval(() => update((s) => {
    if (Date.now() < s.login.waitUntil) return;
    clearInterval(timer);
    s.login.waitUntil = 0;
    if (s.login.note?.key === 'login.wait') s.login.note = null;
  }), 1000);
  update((s) => {
    s.login.timer = timer;
    s.login.waitUntil = Date.now() + seconds * 1000;
    s.login.note = { key: 'login.wait', vars: {} };
  });
}

$('logout').addEventListener('click', () => endSession('login.signedOut', true));

$('audit-toggle').addEventListener('click', () => {
  update((s) => {
    s.audit.shown = !s.audit.shown;
  });
  if (state.audit.shown) loadAudit();
});
$('audit-refresh').addEventListener('click', () => loadAudit());
setUpGroups($('groups'));
setUpSettings($('setup'));
setUpHistory($('history'), $('history-toggle'));
setUpUsers($('users'), $('users-toggle'));
setUpFound($('found'));
whenAnswered(() => {
  if (state.audit.shown) loadAudit(); // the command's line is there now
});

async function start() {
  update();
  if (restoreSession()) {
    enterPanel();
    return;
  }
  // The cookie may hold a session this tab has no token of (another tab, an earlier run of the
  // browser): the service hands its token over. Without logins (loopback only) the panel is
  // open; an unanswered question shows the panel, whose connection keeps trying and asks again
  // when it fails.
  if ((await askService())?.state === 'signIn') {
    update((s) => {
      s.phase = 'login';
      s.focus = 'login';
    });
    return;
  }
  enterPanel();
}

start();
