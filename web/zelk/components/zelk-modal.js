// zelk-modal: the one dialog frame. Keeps focus inside, closes on Escape, on the overlay and on
// its close button, always through one `close` event.
//
// Attributes: `title` (the dialog's heading; read into the `title` property and then removed,
// so that it shows no tooltip over the overlay). Children become its body; those with
// slot="footer" or class modal-footer-actions go to the footer. open() shows it (appending it to
// the body when it is not in the page), close() hides it and gives the focus back.
// Events: `close` (bubbles), once each time it goes from shown to hidden, whatever closed it.
import {elements} from '../elements.js';
import {$} from '../query.js';
import {ReactiveState} from '../reactive-state.js';

const {div, button} = elements;

const FOCUSABLE = [
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'button:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  'a[href]',
].join(', ');

const FOOTER_CONTENT = '[slot="footer"], .modal-footer-actions';

let titleIds = 0;

export class ZelkModal extends HTMLElement {
  static get observedAttributes() {
    return ['title'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({title: ''});
    this._body = null;
    this._footer = null;
    this._dialog = null;
    this._titleId = `zelk-modal-title-${++titleIds}`;
    this._returnFocus = null;
    this._droppingTitle = false;
    this._onKeydown = (event) => this._handleKeydown(event);
  }

  get title() {
    return this._state.title;
  }

  set title(value) {
    this._state.title = value == null ? '' : String(value);
  }

  get body() {
    return this._body;
  }

  get footer() {
    return this._footer;
  }

  attributeChangedCallback(name, oldValue, newValue) {
    if (name !== 'title' || this._droppingTitle) return;
    this._state.title = newValue ?? '';
  }

  connectedCallback() {
    this.ownerDocument.addEventListener('keydown', this._onKeydown);
    // Built once: a modal moved to another place in the page keeps its frame and content.
    if (this._dialog) return;
    this._returnFocus = this.ownerDocument.activeElement;
    if (!this._state.title) this._state.title = this.getAttribute('title') ?? '';
    // The host's title attribute would show as a tooltip over the whole overlay.
    this._droppingTitle = true;
    this.removeAttribute('title');
    this._droppingTitle = false;

    const footerNodes = [...this.querySelectorAll(FOOTER_CONTENT)].filter(
        (node, index, all) => !all.some((other) => other !== node && other.contains(node)));
    for (const node of footerNodes) {
      node.removeAttribute('slot');
      node.remove();
    }
    const content = [...this.children];

    const frame =
        div.class('zelk-modal__overlay')
            .context(this)
            .onClick(function(event) {
              if (event.target === event.currentTarget) this.close();
            })(div.class('zelk-modal__dialog')
                   .role('dialog')
                   .ariaModal('true')
                   .ariaLabelledby(this._titleId)(
                       div.class('zelk-modal__header')(
                           div.class('zelk-modal__title')
                               .id(this._titleId)
                               .bindState((s) => s.title, ['title'])(),
                           button.type('button')
                               .class('zelk-modal__close-btn')
                               .ariaLabel('Close')
                               .onClick(function() {
                                 this.close();
                               })('\u00d7')),
                       div.class('zelk-modal__body')(), div.class('zelk-modal__footer')()))
            .build(this.ownerDocument);
    this._dialog = frame.querySelector('.zelk-modal__dialog');
    this._body = frame.querySelector('.zelk-modal__body');
    this._footer = frame.querySelector('.zelk-modal__footer');
    $(content).appendTo(this._body);
    $(footerNodes).appendTo(this._footer);
    this.appendChild(frame);
    this._focusFirstSoon();
  }

  disconnectedCallback() {
    this.ownerDocument.removeEventListener('keydown', this._onKeydown);
  }

  open() {
    if (!this.isConnected) {
      this.ownerDocument.body.appendChild(this);
      return;
    }
    if (!this.hidden) return;
    this._returnFocus = this.ownerDocument.activeElement;
    this.hidden = false;
    this._focusFirstSoon();
  }

  close() {
    if (this.hidden) return;
    this.hidden = true;
    // Focus goes back where it was before the dialog took it, so that a keyboard user is not
    // left on the page's body.
    const back = this._returnFocus;
    this._returnFocus = null;
    if (back && back.isConnected && typeof back.focus === 'function' && !this.contains(back)) {
      back.focus();
    }
    this.dispatchEvent(new Event('close', {bubbles: true}));
  }

  _focusable() {
    return this._dialog ? [...this._dialog.querySelectorAll(FOCUSABLE)] : [];
  }

  _focusFirstSoon() {
    requestAnimationFrame(() => {
      if (this.hidden || !this.isConnected) return;
      // Focus already inside, put there by the opener or by the user, is left where it is.
      if (this._dialog?.contains(this.ownerDocument.activeElement)) return;
      const [first] = this._focusable();
      first?.focus();
    });
  }

  _handleKeydown(event) {
    if (this.hidden || !this._dialog) return;
    if (event.key === 'Escape') {
      this.close();
      return;
    }
    if (event.key !== 'Tab') return;
    const focusable = this._focusable();
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    const active = this.ownerDocument.activeElement;
    const outside = !this._dialog.contains(active);
    if (event.shiftKey && (active === first || outside)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || outside)) {
      event.preventDefault();
      first.focus();
    }
  }
}

if (!customElements.get('zelk-modal')) customElements.define('zelk-modal', ZelkModal);
