// showConfirm: a yes-or-no question on a zelk-modal, answered through a promise (true for the
// confirm button, false for Cancel, Escape, the overlay or the close button).
import {askDialog} from './dialog.js';
import {elements} from './elements.js';

const {p} = elements;

export function showConfirm(title, message, options = {}) {
  const {confirmText = 'Confirm', cancelText = 'Cancel', danger = false} = options;
  return askDialog({
    title,
    content: [p.class('confirm-message')(String(message ?? '')).build(document)],
    actionsClass: 'confirm-actions',
    buttons: [
      {label: cancelText, className: 'secondary', value: false},
      {label: confirmText, className: danger ? 'danger' : 'primary', value: true},
    ],
    dismissed: false,
  });
}
