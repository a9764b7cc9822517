// showToast: short notifications at the bottom right of the window that leave on their own.
import {elements} from '../elements.js';

const {div, span, button} = elements;

const EXIT_MS = 300;

function container(doc) {
  let box = doc.querySelector('body > .toast-container');
  if (!box) {
    // A polite live region: screen readers announce each toast without moving the focus.
    box = div.class('toast-container').role('status').ariaLive('polite')().build(doc);
    doc.body.appendChild(box);
  }
  return box;
}

export function showToast(message, type = 'info', duration = 4000) {
  const doc = document;
  let dismissed = false;
  let timer = 0;
  const dismiss = () => {
    if (dismissed) return;
    dismissed = true;
    clearTimeout(timer);
    toast.classList.remove('toast-visible');
    toast.classList.add('toast-exit');
    setTimeout(() => toast.remove(), EXIT_MS);
  };
  const toast = div.class(`toast toast-${type}`)(
                       span.class('toast-message')(message),
                       button.type('button')
                           .class('toast-dismiss')
                           .ariaLabel('Dismiss')
                           .onClick(dismiss)('\u00d7'))
                    .build(doc);
  container(doc).appendChild(toast);
  requestAnimationFrame(() => {
    if (!dismissed) toast.classList.add('toast-visible');
  });
  if (duration > 0) timer = setTimeout(dismiss, duration);
  return dismiss;
}
