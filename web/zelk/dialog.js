// openDialog and askDialog: the one way a page puts a form or a question on a zelk-modal. The
// modal gives the focus trap, Escape, the overlay and the close button; these give the row of
// buttons, the removal of the dialog once it is closed, and (askDialog) the answer as a promise.
import './components/zelk-modal.js';

import {elements} from './elements.js';

const {div, button} = elements;

// Shows a modal titled `title` with the nodes of `content` as its body and a row (of class
// `actionsClass`; the default puts it in the modal's footer) of `buttons`, each {label,
// className}. Closing the modal by any path removes it. `focus` is the index of the button to
// focus at once; without it the modal focuses its first control. Returns {modal, buttons}, the
// built buttons in the order given, for the caller to wire.
export function openDialog({title, content = [], buttons = [], actionsClass = 'modal-footer-actions', focus = null}) {
  const modal = document.createElement('zelk-modal');
  modal.setAttribute('title', title);
  const built = buttons.map(({label, className}) => button.type('button').class(className)(label).build(document));
  modal.append(...content, div.class(actionsClass)(...built).build(document));
  modal.addEventListener('close', () => modal.remove());
  document.body.append(modal);
  if (focus !== null) built[focus].focus();
  return {modal, buttons: built};
}

// A question: resolves once, to the `value` of the button pressed ({label, className, value}),
// or to `dismissed` when the modal is closed otherwise (Escape, the overlay, its close button).
// The other options are openDialog's.
export function askDialog({buttons, dismissed = false, ...options}) {
  return new Promise((resolve) => {
    const {modal, buttons: built} = openDialog({buttons, ...options});
    let answered = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      // Closing (which also removes the dialog) hands the focus back to where it was before
      // the question.
      modal.close();
      resolve(value);
    };
    built.forEach((element, index) => element.addEventListener('click', () => answer(buttons[index].value)));
    modal.addEventListener('close', () => answer(dismissed));
  });
}
