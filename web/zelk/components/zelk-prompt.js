// zelk-prompt: a text-input dialog on the modal frame, answered through events or a promise.
//
// Properties, set before it is connected: message, defaultValue, placeholder, okLabel,
// cancelLabel, inputType, and the modal's title. ZelkPrompt.show(options) resolves with the text,
// or null when cancelled or closed. Events, all bubbling: `submit` on OK or Enter in the field,
// detail {value}; `cancel` on Cancel; and the modal's `close`.
import {elements} from '../elements.js';

import {ZelkModal} from './zelk-modal.js';

const {p, input, div, button} = elements;

const FIELDS = {
  message: '',
  defaultValue: '',
  placeholder: '',
  okLabel: 'OK',
  cancelLabel: 'Cancel',
  inputType: 'text',
};

export class ZelkPrompt extends ZelkModal {
  static show(options = {}) {
    return new Promise((resolve) => {
      const prompt = document.createElement('zelk-prompt');
      const merged = {...FIELDS, ...options};
      for (const [name, value] of Object.entries(merged)) {
        if (value != null) prompt[name] = value;
      }
      let answered = false;
      const answer = (value) => {
        if (answered) return;
        answered = true;
        prompt.close();
        prompt.remove();
        resolve(value);
      };
      prompt.addEventListener('submit', (event) => answer(event.detail?.value ?? ''));
      prompt.addEventListener('cancel', () => answer(null));
      prompt.addEventListener('close', () => answer(null));
      document.body.appendChild(prompt);
    });
  }

  _field(name) {
    return this[name] ?? FIELDS[name];
  }

  connectedCallback() {
    if (!this._dialog && this.innerHTML.trim() === '') {
      // Built with text nodes and attributes, so that no field is ever read as markup.
      const message = String(this._field('message'));
      const parts = [
        message ? p.class('zelk-prompt__message')(message) : null,
        input.class('zelk-prompt__input')
            .type(String(this._field('inputType')))
            .value(String(this._field('defaultValue')))
            .placeholder(String(this._field('placeholder')))
            .ariaLabel(message || this.title || 'Value')
            .autocomplete('off')
            .autofocus(true)(),
        div.class('zelk-prompt__footer-actions')
            .slot('footer')(
                button.type('button').class('zelk-prompt__cancel-btn')(
                    String(this._field('cancelLabel'))),
                button.type('button').class('zelk-prompt__ok-btn zelk-prompt__ok-btn--primary')(
                    String(this._field('okLabel')))),
      ];
      for (const part of parts) {
        if (part) this.appendChild(part.build(this.ownerDocument));
      }
    }
    const built = !this._dialog;
    super.connectedCallback();
    if (!built) return;
    const field = this.querySelector('.zelk-prompt__input');
    const submit = () => this.dispatchEvent(
        new CustomEvent('submit', {bubbles: true, detail: {value: field?.value}}));
    this.querySelector('.zelk-prompt__ok-btn')?.addEventListener('click', submit);
    this.querySelector('.zelk-prompt__cancel-btn')
        ?.addEventListener(
            'click', () => this.dispatchEvent(new CustomEvent('cancel', {bubbles: true})));
    field?.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      submit();
    });
    requestAnimationFrame(() => {
      field?.focus();
      field?.select();
    });
  }
}

if (!customElements.get('zelk-prompt')) customElements.define('zelk-prompt', ZelkPrompt);
