// The question asked before a command that switches much at once (all on/off, Bypass) or a
// relay the configuration marks `confirm`. Cancel is the default: Enter or Escape switches
// nothing. Focus goes back to the control that asked, whatever the answer.

import { t } from './i18n.js';

const dialog = document.getElementById('confirm');
const title = document.getElementById('confirm-title');
const text = document.getElementById('confirm-text');
const okButton = document.getElementById('confirm-ok');
const cancelButton = document.getElementById('confirm-cancel');

// Resolves to true when the person chose `ok` (the text of the confirming button).
export function askFirst({ heading, body, ok }) {
  if (dialog.open) return Promise.resolve(false); // one question at a time
  const opener = document.activeElement;
  title.textContent = heading;
  text.textContent = body;
  okButton.textContent = ok;
  cancelButton.textContent = t('button.cancel');
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
      resolve(dialog.returnValue === 'ok');
    }, { once: true });
    dialog.showModal();
    cancelButton.focus();
  });
}
