// zelk-checkbox: a real check box with a caption made of the element's own children.
//
// Attributes: `checked` (kept in step with the box both ways), `disabled`, `name`, `value`
// (default "on"); the same as properties. Events: `change` (bubbles) when the user ticks or
// clears the box, or clicks the caption; setting `checked` fires none. The inner box's own
// change event stays inside.
import {elements} from '../elements.js';
import {$} from '../query.js';

const {input, span} = elements;

export class ZelkCheckbox extends HTMLElement {
  static get observedAttributes() {
    return ['checked', 'disabled', 'name', 'value'];
  }

  constructor() {
    super();
    this._input = null;
  }

  get checked() {
    return this._input ? this._input.checked : false;
  }

  set checked(value) {
    this.toggleAttribute('checked', Boolean(value));
    if (this._input) this._input.checked = Boolean(value);
  }

  get disabled() {
    return this.hasAttribute('disabled');
  }

  set disabled(value) {
    this.toggleAttribute('disabled', Boolean(value));
  }

  get value() {
    return this._input ? this._input.value : (this.getAttribute('value') ?? 'on');
  }

  set value(value) {
    this.setAttribute('value', value);
  }

  get name() {
    return this._input ? this._input.name : (this.getAttribute('name') ?? '');
  }

  set name(value) {
    this.setAttribute('name', value);
  }

  attributeChangedCallback(name) {
    const box = this._input;
    if (!box) return;
    if (name === 'checked') {
      const checked = this.hasAttribute('checked');
      if (box.checked !== checked) box.checked = checked;
    } else if (name === 'disabled') {
      box.disabled = this.hasAttribute('disabled');
    } else if (name === 'name') {
      box.name = this.getAttribute('name') ?? '';
    } else if (name === 'value') {
      box.value = this.getAttribute('value') ?? 'on';
    }
  }

  connectedCallback() {
    if (this._input) return;
    const taken = [...this.childNodes];
    this.replaceChildren();
    this.classList.add('zelk-checkbox');
    const doc = this.ownerDocument;
    this._input = input.type('checkbox')
                      .class('zelk-checkbox__input')
                      .name(this.getAttribute('name') ?? '')
                      .value(this.getAttribute('value') ?? 'on')
                      .checked(this.hasAttribute('checked'))
                      .disabled(this.hasAttribute('disabled'))()
                      .build(doc);
    const caption = span.class('zelk-checkbox__caption')().build(doc);
    $(taken).appendTo(caption);
    // The caption names the box for assistive technology too.
    if (taken.length > 0) {
      caption.id = `zelk-checkbox-caption-${++captionIds}`;
      this._input.setAttribute('aria-labelledby', caption.id);
    }
    this._input.addEventListener('change', (event) => {
      event.stopPropagation();
      this.toggleAttribute('checked', this._input.checked);
      this.dispatchEvent(new Event('change', {bubbles: true}));
    });
    caption.addEventListener('click', () => {
      if (this.disabled) return;
      this._input.checked = !this._input.checked;
      this._input.dispatchEvent(new Event('change', {bubbles: true}));
    });
    this.append(this._input, caption);
  }
}

let captionIds = 0;

if (!customElements.get('zelk-checkbox')) customElements.define('zelk-checkbox', ZelkCheckbox);
