// Users from the page, for operators: the accounts of the users file with their roles, a user
// added with a role and a password, a password set anew, a user removed, and who is signed in
// now. The service writes the same file as `quessa-bridge --add-user` (the password only ever as
// its hash) and records each change in the audit. A password typed here is sent once and then
// cleared from the form.

import { request } from './api.js';
import { make } from './dom.js';
import { addTexts, t } from './i18n.js';
import { announce, update } from './store.js';

addTexts({
  en: {
    'button.users': 'Users',
    'users.title': 'Users',
    'users.name': 'Name',
    'users.role': 'Role',
    'users.password': 'Password (8 characters or more)',
    'users.add': 'Add user',
    'users.reset': 'New password',
    'users.resetOf': 'New password for {user}',
    'users.set': 'Set',
    'users.setOf': 'Set a new password for {user}',
    'users.remove': 'Remove',
    'users.removeOf': 'Remove {user}',
    'users.token': 'token',
    'users.sessions': 'Signed in now',
    'users.session': '{user}: signed in {age} ago, last seen {idle} ago',
    'users.done': 'Done: {what}.',
    'users.failed': 'Not done: {detail}',
    'users.loading': 'Loading…',
  },
  zh: {
    'button.users': '用户',
    'users.title': '用户',
    'users.name': '名称',
    'users.role': '角色',
    'users.password': '密码（至少 8 个字符）',
    'users.add': '添加用户',
    'users.reset': '新密码',
    'users.resetOf': '{user} 的新密码',
    'users.set': '设置',
    'users.setOf': '为 {user} 设置新密码',
    'users.remove': '删除',
    'users.removeOf': '删除 {user}',
    'users.token': '令牌',
    'users.sessions': '当前登录',
    'users.session': '{user}：{age} 前登录，{idle} 前活动',
    'users.done': '已完成：{what}。',
    'users.failed': '未完成：{detail}',
    'users.loading': '正在加载…',
  },
});

// loaded: the lists came at least once; until then no form is drawn, so nothing typed into one
// is lost when the lists arrive and the view is drawn again.
const view = { shown: false, loaded: false, users: [], sessions: [], note: '' };

function span(seconds) {
  if (seconds < 120) return `${seconds} s`;
  if (seconds < 7200) return `${Math.round(seconds / 60)} min`;
  return `${Math.round(seconds / 3600)} h`;
}

async function load() {
  const [users, sessions] = await Promise.all([request('api/users'), request('api/sessions')]);
  view.users = Array.isArray(users.data?.users) ? users.data.users : [];
  view.sessions = Array.isArray(sessions.data?.sessions) ? sessions.data.sessions : [];
  view.loaded = true;
  if (!users.ok) view.note = t('users.failed', { detail: users.error || String(users.status) });
  drawnKey = null;
  update();
}

async function change(body, what) {
  const answer = await request('api/users', { method: 'POST', body });
  view.note = answer.ok ? t('users.done', { what }) : t('users.failed', { detail: answer.error || String(answer.status) });
  announce(view.note);
  await load();
}

let drawnKey = null;

// root: the users section (#users).
export function renderUsers(root, s) {
  root.hidden = !view.shown || s.phase !== 'panel';
  if (root.hidden) return;
  root.querySelector('#users-title').textContent = t('users.title');
  const note = root.querySelector('#users-note');
  note.textContent = view.note;
  if (!view.loaded) return;
  const key = JSON.stringify([view.users, view.sessions, s.lang]);
  if (key === drawnKey) return;
  drawnKey = key;
  const list = make('ul', 'users-list');
  for (const user of view.users) {
    const item = make('li', 'users-item', { 'data-user': user.name });
    item.append(make('span', 'users-name', {}, user.name),
      make('span', 'role', { 'data-role': user.role }, user.kind === 'token' ? `${t('users.token')} · ${t(`role.${user.role}`)}` : t(`role.${user.role}`)));
    if (user.kind === 'user') {
      const reset = make('form', 'users-reset', { 'data-user': user.name });
      const password = make('input', '', { type: 'password', autocomplete: 'new-password', minlength: '8', required: '',
        'aria-label': t('users.resetOf', { user: user.name }), placeholder: t('users.reset') });
      reset.append(password, make('button', 'action', { type: 'submit',
        'aria-label': t('users.setOf', { user: user.name }) }, t('users.set')));
      const remove = make('button', 'action', { type: 'button', 'data-remove': user.name,
        'aria-label': t('users.removeOf', { user: user.name }) }, t('users.remove'));
      item.append(reset, remove);
    }
    list.append(item);
  }
  const sessions = make('ul', 'users-sessions');
  for (const session of view.sessions) {
    sessions.append(make('li', '', {}, t('users.session', { user: session.user, age: span(session.age_s), idle: span(session.idle_s) })));
  }
  const add = make('form', 'users-add');
  const name = make('input', '', { type: 'text', name: 'name', required: '', maxlength: '32', autocomplete: 'off',
    'aria-label': t('users.name'), placeholder: t('users.name') });
  const role = make('select', '', { name: 'role', 'aria-label': t('users.role') });
  for (const r of ['viewer', 'operator']) role.append(make('option', '', { value: r }, t(`role.${r}`)));
  const password = make('input', '', { type: 'password', name: 'password', required: '', minlength: '8',
    autocomplete: 'new-password', 'aria-label': t('users.password'), placeholder: t('users.password') });
  add.append(name, role, password, make('button', 'action primary', { type: 'submit' }, t('users.add')));
  // Drawn anew, the view keeps focus where it was: the same field of the same form (the add
  // form's name after a user was added), else the view's heading.
  const body = root.querySelector('#users-body');
  const had = body.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  body.replaceChildren(list, add, make('h3', 'section-heading', {}, t('users.sessions')), sessions);
  if (had) (body.querySelector(had) ?? add.querySelector('input[name="name"]')).focus();
}

// A selector that finds the same control in the view drawn anew.
function focusKey(element) {
  const form = element.closest('form');
  if (form?.classList.contains('users-add')) return '.users-add input[name="name"]';
  const user = element.closest('[data-user]')?.dataset.user;
  if (!user) return null;
  const what = element.tagName === 'INPUT' ? 'input' : element.dataset.remove !== undefined ? 'button[data-remove]' : 'button';
  return `[data-user="${CSS.escape(user)}"] ${what}`;
}

export function setUpUsers(root, toggle) {
  toggle.addEventListener('click', () => {
    view.shown = !view.shown;
    toggle.setAttribute('aria-expanded', String(view.shown));
    view.note = view.shown ? t('users.loading') : '';
    update();
    if (view.shown) load().then(() => {
      if (view.note === t('users.loading')) view.note = '';
      update();
    });
  });
  root.addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.target;
    if (form.classList.contains('users-add')) {
      const data = new FormData(form);
      const body = { action: 'add', name: String(data.get('name')).trim(), role: data.get('role'), password: data.get('password') };
      form.reset();
      change(body, `${body.name} (${t(`role.${body.role}`)})`);
    } else if (form.classList.contains('users-reset')) {
      const input = form.querySelector('input');
      const body = { action: 'password', name: form.dataset.user, password: input.value };
      input.value = '';
      change(body, t('users.resetOf', { user: form.dataset.user }));
    }
  });
  root.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-remove]');
    if (button) change({ action: 'remove', name: button.dataset.remove }, t('users.removeOf', { user: button.dataset.remove }));
  });
}

// Whether the Users button is for this person: an operator signed in.
export function renderUsersToggle(toggle, s) {
  toggle.hidden = s.session?.role !== 'operator';
  toggle.textContent = t('button.users');
}
