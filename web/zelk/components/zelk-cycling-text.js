// zelk-cycling-text: shows another of its variants at each click (or Enter or Space) and
// morphs back to its first text after a quiet period.
//
// Attributes: `variants` (a JSON array of texts; a malformed one keeps the pool in use; also the
// `variants` property), `default-text` (the first text when the element has none of its own),
// `auto-reset-delay` (ms before the morph back; 0 never; default 5000). Events, all bubbling:
//   cycle           a click or key showed another variant; detail {from, to}.
//   reset-start     the quiet period ended and the morph back begins.
//   reset-complete  the first text is shown again.
import {elements} from '../elements.js';
import {glitchTextTransform} from '../glitch-text.js';

const {span} = elements;

const DEFAULT_RESET_MS = 5000;

export class ZelkCyclingText extends HTMLElement {
  static get observedAttributes() {
    return ['variants', 'default-text', 'auto-reset-delay'];
  }

  constructor() {
    super();
    this._variants = [];
    this._initialText = '';
    this._inner = null;
    this._resetTimer = 0;
    this._controller = null;
    this._mounted = false;
    this._onClick = () => this._cycle();
    this._onKeydown = (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      this._cycle();
    };
  }

  get variants() {
    return [...this._variants];
  }

  set variants(list) {
    this._variants =
        Array.isArray(list) ? list.map((v) => (v == null ? '' : String(v))).filter(Boolean) : [];
  }

  attributeChangedCallback(name, oldValue, newValue) {
    if (name !== 'variants' || !newValue) return;
    this._readVariants(newValue);
  }

  _readVariants(text) {
    try {
      this.variants = JSON.parse(text);
    } catch {
      // A malformed pool keeps the one in use.
    }
  }

  _resetDelay() {
    const text = this.getAttribute('auto-reset-delay');
    if (text === null) return DEFAULT_RESET_MS;
    const value = Number(text);
    return Number.isFinite(value) && value >= 0 ? value : DEFAULT_RESET_MS;
  }

  connectedCallback() {
    if (this._mounted) return;
    this._mounted = true;
    if (this._variants.length === 0 && this.hasAttribute('variants')) {
      this._readVariants(this.getAttribute('variants'));
    }
    this._initialText = this.textContent.trim() ||
        (this.getAttribute('default-text') ?? '').trim() || this._variants[0] || '';
    this._inner =
        span.class('zelk-cycling-text__inner')(this._initialText).build(this.ownerDocument);
    this.replaceChildren(this._inner);
    // The text acts as a button, so it is reachable and works from the keyboard too.
    if (!this.hasAttribute('tabindex')) this.tabIndex = 0;
    if (!this.hasAttribute('role')) this.setAttribute('role', 'button');
    this.addEventListener('click', this._onClick);
    this.addEventListener('keydown', this._onKeydown);
  }

  disconnectedCallback() {
    this._mounted = false;
    this.removeEventListener('click', this._onClick);
    this.removeEventListener('keydown', this._onKeydown);
    clearTimeout(this._resetTimer);
    this._controller?.cancel();
    this._controller = null;
  }

  _cycle() {
    if (!this._inner || this._variants.length < 2) return;
    this._controller?.cancel();
    this._controller = null;
    const from = this._inner.textContent;
    const others = this._variants.filter((v) => v !== from);
    // A pool whose every variant is the text shown keeps it.
    if (others.length === 0) return;
    const to = others[Math.floor(Math.random() * others.length)];
    this._inner.textContent = to;
    this.dispatchEvent(new CustomEvent('cycle', {bubbles: true, detail: {from, to}}));
    this._scheduleReset();
  }

  _scheduleReset() {
    clearTimeout(this._resetTimer);
    const delay = this._resetDelay();
    if (delay <= 0 || !this._initialText) return;
    this._resetTimer = setTimeout(() => this._reset(), delay);
  }

  _reset() {
    if (!this._inner || this._inner.textContent === this._initialText) return;
    this.dispatchEvent(new CustomEvent('reset-start', {bubbles: true}));
    this._controller = glitchTextTransform(this._inner, this._initialText, {
      onComplete: () => {
        this._controller = null;
        this.dispatchEvent(new CustomEvent('reset-complete', {bubbles: true}));
      },
    });
  }
}

if (!customElements.get('zelk-cycling-text')) {
  customElements.define('zelk-cycling-text', ZelkCyclingText);
}
