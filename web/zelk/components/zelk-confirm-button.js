// zelk-confirm-button: the button of weighty actions. It confirms only after being held for its
// duration, by the primary pointer button or by Space or Enter, and reports one `confirm`
// (bubbles). Attributes: `label`, `duration` (ms), `disabled`, `confirmed-text`, `hint` (what
// the hint says; "Hold to {label}" when absent) and `aria-label`, which names the inner button
// (the one that takes the focus) and is moved onto it, so that assistive technology announces
// it rather than the label alone. The hint is the inner button's title (so its description)
// and shows over it for a moment after a press too short to confirm.
import {elements} from '../elements.js';

const {button, span} = elements;

const DEFAULT_LABEL = 'Cancel';
const DEFAULT_DURATION = 1000;
const CONFIRMED_HOLD_MS = 5000;
const PLAIN_RESET_MS = 300;
const RESETTING_MS = 250;
const HOLD_KEYS = new Set([' ', 'Enter']);
// How long the hint stays after a press released too early.
const HINT_MS = 2000;


// The inner button, built once per document and cloned for each hold button: a table of many
// rows then costs one clone per button instead of a run of the builder with its bindings.
const templates = new WeakMap();

function innerButton(doc) {
  let template = templates.get(doc);
  if (!template) {
    template = button
                   .class('zelk-confirm-btn')(
                       span.class('zelk-confirm-btn-fill')(),
                       span.class('zelk-confirm-btn-label')(),
                       )
                   .build(doc);
    templates.set(doc, template);
  }
  return template.cloneNode(true);
}

function parseDuration(text) {
  const value = Number.parseInt(text ?? '', 10);
  return Number.isNaN(value) ? DEFAULT_DURATION : value;
}

export class ZelkConfirmButton extends HTMLElement {
  static get observedAttributes() {
    return ['label', 'duration', 'disabled', 'confirmed-text', 'aria-label', 'hint'];
  }

  constructor() {
    super();
    // What the inner button shows; `_show` carries it over once the button exists.
    this._state =
        {pressing: false, confirmed: false, resetting: false, labelText: '', disabled: false};
    this._duration = DEFAULT_DURATION;
    this._startedAt = 0;
    this._frame = 0;
    this._timer = 0;
    this._afterTimer = 0;
    this._resettingTimer = 0;
    this._background = '';
    this._holdKey = null;
    this._button = null;
    this._fill = null;
    this._label = null;
    this._shown = null;
    this._hintTimer = 0;
    // The inner button's accessible name, taken from the host's aria-label.
    this._name = null;
  }

  get hint() {
    const own = this.getAttribute('hint');
    if (own !== null) return own;
    const label = this.label.trim();
    return label === '' ? 'Hold to confirm' : `Hold to ${label.toLowerCase()}`;
  }

  get label() {
    return this.getAttribute('label') ?? DEFAULT_LABEL;
  }

  set label(value) {
    this.setAttribute('label', value);
  }

  get confirmedText() {
    return this.getAttribute('confirmed-text') ?? '';
  }

  get duration() {
    return this.hasAttribute('duration') ? parseDuration(this.getAttribute('duration')) :
                                           DEFAULT_DURATION;
  }

  set duration(value) {
    this.setAttribute('duration', String(value));
  }

  get disabled() {
    return this.hasAttribute('disabled');
  }

  set disabled(value) {
    this.toggleAttribute('disabled', Boolean(value));
    this._set({disabled: Boolean(value)});
  }

  attributeChangedCallback(name) {
    if (name === 'aria-label')
      this._takeName();
    else if (name === 'hint')
      this._showHintText();
    else if (name === 'label') {
      this._set({labelText: this.label});
      this._showHintText();
    }
    else if (name === 'duration')
      this._duration = this.duration;
    else if (name === 'disabled')
      this._set({disabled: this.disabled});
  }

  connectedCallback() {
    this._duration = this.duration;
    this._state.labelText = this.label;
    this._state.disabled = this.disabled;
    this._button = innerButton(this.ownerDocument);
    this._fill = this._button.firstChild;
    this._label = this._button.lastChild;
    this._button.addEventListener('pointerdown', this);
    this._button.addEventListener('keydown', this);
    this._button.addEventListener('blur', this);
    this._shown = {className: 'zelk-confirm-btn', labelText: '', disabled: false};
    this._show();
    this._showHintText();
    this._takeName();
    this.replaceChildren(this._button);
  }

  // The hint is the inner button's title (its description) and, drawn by the style sheet from
  // `data-hint`, what shows over it: generated text, so that the element's text stays its label.
  _showHintText() {
    if (!this._button) return;
    const hint = this.hint;
    if (this._button.getAttribute('title') !== hint) this._button.setAttribute('title', hint);
    if (this.dataset.hint !== hint) this.dataset.hint = hint;
  }

  // The host's aria-label moves onto the inner button, which is what takes the focus; the host
  // itself has no role that a name could be given to.
  _takeName() {
    const name = this.getAttribute('aria-label');
    if (name !== null) this._name = name;
    if (!this._button) return;
    if (this._name === null)
      this._button.removeAttribute('aria-label');
    else
      this._button.setAttribute('aria-label', this._name);
    if (name !== null) this.removeAttribute('aria-label');
  }

  // The name the inner button is announced by (null: its label).
  get accessibleName() {
    return this._name;
  }

  // Shows the hint for a moment: a press too short to confirm does nothing else.
  _flashHint() {
    clearTimeout(this._hintTimer);
    this.classList.add('hinting');
    this._hintTimer = setTimeout(() => this.classList.remove('hinting'), HINT_MS);
  }

  // The element itself listens, to its inner button and, during a hold, to the window: no
  // closures are made per button.
  handleEvent(event) {
    switch (event.type) {
      case 'pointerdown':
        this._onPointerDown(event);
        break;
      case 'keydown':
        this._onKeyDown(event);
        break;
      case 'keyup':
        if (event.key === this._holdKey) this._release();
        break;
      default:  // blur, pointerup, pointercancel
        this._release();
    }
  }

  // Writes the state to the inner button, touching only what changed since it was last shown.
  _set(changes) {
    Object.assign(this._state, changes);
    this._show();
  }

  _show() {
    const button = this._button;
    if (!button) return;
    const s = this._state;
    const shown = this._shown;
    let className = 'zelk-confirm-btn';
    if (s.pressing) className += ' pressing';
    if (s.confirmed) className += ' confirmed';
    if (s.resetting) className += ' resetting';
    if (shown.className !== className) button.className = shown.className = className;
    if (shown.labelText !== s.labelText) this._label.textContent = shown.labelText = s.labelText;
    if (shown.disabled !== s.disabled) {
      shown.disabled = s.disabled;
      if (s.disabled)
        button.setAttribute('aria-disabled', 'true');
      else
        button.removeAttribute('aria-disabled');
    }
  }

  disconnectedCallback() {
    this._release();
    this._watchRelease(false);
  }

  // The release may happen anywhere in the window, so the window is listened to, but only
  // while a hold lasts: a table of many buttons adds no listeners to the window until one is
  // pressed.
  _watchRelease(on) {
    const view = this.ownerDocument.defaultView;
    if (!view) return;
    const method = on ? 'addEventListener' : 'removeEventListener';
    view[method]('pointerup', this);
    view[method]('pointercancel', this);
    view[method]('keyup', this);
  }

  _onPointerDown(event) {
    if (this._state.disabled || event.button !== 0) return;
    event.preventDefault();
    // A pointer press does not move the focus once its default is prevented; take it, so that
    // keyboard focus and the visible outline follow the button that was used.
    this._button.focus({preventScroll: true});
    this._begin();
  }

  // Space and Enter hold the button like the pointer does, so that every weighty action can be
  // confirmed from the keyboard; the key's release before the end aborts.
  _onKeyDown(event) {
    if (!HOLD_KEYS.has(event.key)) return;
    event.preventDefault();
    if (event.repeat || this._state.disabled || this._state.pressing) return;
    this._holdKey = event.key;
    this._begin();
  }

  _begin() {
    clearTimeout(this._hintTimer);
    this.classList.remove('hinting');
    if (this._duration <= 0) {
      this._confirm();
      return;
    }
    this._startedAt = performance.now();
    this._background = getComputedStyle(this._button).backgroundColor;
    this._set({pressing: true, confirmed: false, resetting: false});
    this._fill.style.setProperty('--progress', '0%');
    this._watchRelease(true);
    // The timer, not the frames, confirms: frames stop while the window is hidden.
    this._timer = setTimeout(() => this._confirm(), this._duration);
    this._frame = requestAnimationFrame(() => this._paint());
  }

  _paint() {
    this._frame = 0;
    if (!this._state.pressing) return;
    const p = Math.min(1, (performance.now() - this._startedAt) / this._duration);
    this._fill.style.setProperty('--progress', `${p * 100}%`);
    const keep = Math.round(Math.max(0, 1 - 2 * p) * 100);
    this._button.style.backgroundColor =
        `color-mix(in srgb, ${this._background} ${keep}%, transparent)`;
    this._label.style.color =
        `color-mix(in srgb, white ${Math.round(p * 100)}%, var(--lpb-text, var(--text, #e6edf3)))`;
    if (p < 1) this._frame = requestAnimationFrame(() => this._paint());
  }

  _release() {
    this._holdKey = null;
    if (!this._state.pressing) return;
    this._set({pressing: false});
    this._cancelPending();
    this._reset();
    this._flashHint();
  }

  _cancelPending() {
    this._watchRelease(false);
    cancelAnimationFrame(this._frame);
    clearTimeout(this._timer);
    this._frame = 0;
    this._timer = 0;
  }

  _confirm() {
    const holding = this._duration > 0;
    if (holding && !this._state.pressing) return;
    this._holdKey = null;
    this._set({pressing: false});
    this._watchRelease(false);
    cancelAnimationFrame(this._frame);
    this._frame = 0;
    this._timer = 0;
    if (holding) this._fill.style.setProperty('--progress', '100%');
    this.dispatchEvent(new CustomEvent('confirm', {bubbles: true}));
    clearTimeout(this._afterTimer);
    const text = this.confirmedText;
    if (text) {
      this._set({labelText: text, confirmed: true});
      this.disabled = true;
      this._afterTimer = setTimeout(() => {
        this._reset();
        this.disabled = false;
      }, CONFIRMED_HOLD_MS);
    } else {
      this._afterTimer = setTimeout(() => this._reset(), PLAIN_RESET_MS);
    }
  }

  _reset() {
    this._set({resetting: true, confirmed: false, pressing: false, labelText: this.label});
    if (this._fill) this._fill.style.setProperty('--progress', '0%');
    if (this._button) this._button.style.backgroundColor = '';
    if (this._label) this._label.style.color = '';
    clearTimeout(this._resettingTimer);
    this._resettingTimer = setTimeout(() => this._set({resetting: false}), RESETTING_MS);
  }
}

if (!customElements.get('zelk-confirm-button')) {
  customElements.define('zelk-confirm-button', ZelkConfirmButton);
}
