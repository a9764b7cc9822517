// showConfirm: a yes-or-no question on a zelk-modal, answered through a promise.
import './components/zelk-modal.js';

import {elements} from './elements.js';

const {div, p, button} = elements;

export function showConfirm(title, message, options = {}) {
  const {confirmText = 'Confirm', cancelText = 'Cancel', danger = false} = options;
  return new Promise((resolve) => {
    const modal = document.createElement('zelk-modal');
    modal.title = title;
    document.body.appendChild(modal);
    const body = modal.body;
    if (!body) {
      modal.remove();
      resolve(false);
      return;
    }

    let answered = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      // Closing first hands the focus back to where it was before the question.
      modal.close();
      modal.remove();
      resolve(value);
    };

    body.replaceChildren(
        div(p.class('confirm-message')(String(message ?? '')),
            div.class('confirm-actions')(
                button.type('button').class('secondary').onClick(() => answer(false))(cancelText),
                button.type('button')
                    .class(danger ? 'danger' : 'primary')
                    .onClick(() => answer(true))(confirmText)))
            .build(document));
    modal.addEventListener('close', () => answer(false));
  });
}
