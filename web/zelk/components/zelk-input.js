// zelk-input: a real text input with an optional inline clear button.
//
// Attributes: those of an <input> that it passes on to its own (type, name, placeholder, value,
// disabled, required, autocomplete, aria-label, inputmode, pattern, min, max, minlength,
// maxlength, step, readonly, spellcheck), and `clearable` (the × button shows while there is
// text, and Escape clears it too). Property `value`; focus() and blur() act on the input.
// Events, all bubbling: `input` and `change` as the inner input fires them (its own stay
// inside); `input`, `change`, then `clear` when the user clears the text. Setting `value` fires
// none.
import {elements} from '../elements.js';

const {input, button} = elements;

const PASS_THROUGH = [
  'type',
  'name',
  'placeholder',
  'value',
  'disabled',
  'required',
  'autocomplete',
  'aria-label',
  'inputmode',
  'pattern',
  'min',
  'max',
  'minlength',
  'maxlength',
  'step',
  'readonly',
  'spellcheck',
];

export class ZelkInput extends HTMLElement {
  static get observedAttributes() {
    return [...PASS_THROUGH, 'clearable'];
  }

  constructor() {
    super();
    this._input = null;
  }

  get value() {
    return this._input ? this._input.value : (this.getAttribute('value') ?? '');
  }

  set value(value) {
    if (this._input) {
      this._input.value = value == null ? '' : String(value);
      this._mark();
    } else {
      this.setAttribute('value', value == null ? '' : String(value));
    }
  }

  focus(options) {
    this._input?.focus(options);
  }

  blur() {
    this._input?.blur();
  }

  attributeChangedCallback(name, oldValue, newValue) {
    if (!this._input) return;
    if (name === 'clearable') {
      this._mark();
      return;
    }
    if (newValue === null)
      this._input.removeAttribute(name);
    else
      this._input.setAttribute(name, newValue);
    if (name === 'value') {
      this._input.value = newValue ?? '';
      this._mark();
    }
  }

  connectedCallback() {
    if (this._input) return;
    this.classList.add('zelk-input');
    const doc = this.ownerDocument;
    const field = input.class('zelk-input__input')().build(doc);
    field.type = this.getAttribute('type') ?? 'text';
    for (const name of PASS_THROUGH) {
      if (name !== 'type' && this.hasAttribute(name)) {
        field.setAttribute(name, this.getAttribute(name));
      }
    }
    const clear = button.type('button')
                      .class('zelk-input__clear')
                      .ariaLabel('Clear')
                      .tabindex('-1')('\u00d7')
                      .build(doc);
    this._input = field;
    for (const type of ['input', 'change']) {
      field.addEventListener(type, (event) => {
        event.stopPropagation();
        if (type === 'input') this._mark();
        this.dispatchEvent(new Event(type, {bubbles: true}));
      });
    }
    field.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !this.hasAttribute('clearable') || field.value === '') return;
      event.preventDefault();
      event.stopPropagation();
      this._clear();
    });
    clear.addEventListener('mousedown', (event) => event.preventDefault());
    clear.addEventListener('click', (event) => {
      event.preventDefault();
      this._clear();
    });
    this.append(field, clear);
    this._mark();
  }

  _clear() {
    if (this._input.value === '') return;
    this._input.value = '';
    this._mark();
    for (const type of ['input', 'change']) this.dispatchEvent(new Event(type, {bubbles: true}));
    this.dispatchEvent(new CustomEvent('clear', {bubbles: true}));
    this._input.focus();
  }

  _mark() {
    this.toggleAttribute('data-has-value', Boolean(this._input?.value));
  }
}

if (!customElements.get('zelk-input')) customElements.define('zelk-input', ZelkInput);
