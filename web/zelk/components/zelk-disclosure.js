// zelk-disclosure: a section that folds open and shut under its header button.
//
// Attributes: `summary` (the header's text), `open` (shown unfolded); the same as properties.
// Events: `toggle` when the header button is pressed or toggle() is called, after the change;
// detail {open}. It does not bubble, and setting `open` fires none.
import {elements} from '../elements.js';
import {$} from '../query.js';
import {ReactiveState} from '../reactive-state.js';

const {button, span, div} = elements;

export class ZelkDisclosure extends HTMLElement {
  static get observedAttributes() {
    return ['summary', 'open'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({open: false, summary: ''});
    this._header = null;
    this._content = null;
  }

  get open() {
    return this.hasAttribute('open');
  }

  set open(value) {
    this.toggleAttribute('open', Boolean(value));
  }

  get summary() {
    return this.getAttribute('summary') ?? '';
  }

  set summary(value) {
    this.setAttribute('summary', value == null ? '' : String(value));
  }

  toggle() {
    this.open = !this.open;
    this.dispatchEvent(new CustomEvent('toggle', {detail: {open: this.open}}));
  }

  attributeChangedCallback(name) {
    if (name === 'summary')
      this._state.summary = this.summary;
    else
      this._applyOpen();
  }

  _applyOpen() {
    const open = this.open;
    this._state.open = open;
    if (!this._header) return;
    this._content.hidden = !open;
    this._header.setAttribute('aria-expanded', String(open));
    this._header.classList.toggle('zelk-disclosure__header--open', open);
  }

  connectedCallback() {
    if (this._header) return;
    this._state.open = this.open;
    this._state.summary = this.summary;
    const taken = [...this.childNodes];
    this.replaceChildren();
    const doc = this.ownerDocument;
    this._header =
        button.type('button')
            .class('zelk-disclosure__header')
            .context(this)
            .onClick(function() {
              this.toggle();
            })(span.class('zelk-disclosure__chevron').ariaHidden('true')(),
               span.class('zelk-disclosure__summary').bindState((s) => s.summary, ['summary'])())
            .build(doc);
    this._content = div.class('zelk-disclosure__content')().build(doc);
    $(taken).appendTo(this._content);
    this.append(this._header, this._content);
    this._applyOpen();
  }
}

if (!customElements.get('zelk-disclosure')) {
  customElements.define('zelk-disclosure', ZelkDisclosure);
}
