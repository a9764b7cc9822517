// zelk-confirm-button: the button of weighty actions. It confirms only after being held for its
// duration, by the primary pointer button or by Space or Enter, and reports one `confirm`.
import {elements} from '../elements.js';
import {ReactiveState} from '../reactive-state.js';

const {button, span} = elements;

const DEFAULT_LABEL = 'Cancel';
const DEFAULT_DURATION = 1000;
const CONFIRMED_HOLD_MS = 5000;
const PLAIN_RESET_MS = 300;
const RESETTING_MS = 250;
const HOLD_KEYS = new Set([' ', 'Enter']);

function parseDuration(text) {
  const value = Number.parseInt(text ?? '', 10);
  return Number.isNaN(value) ? DEFAULT_DURATION : value;
}

export class ZelkConfirmButton extends HTMLElement {
  static get observedAttributes() {
    return ['label', 'duration', 'disabled', 'confirmed-text'];
  }

  constructor() {
    super();
    this._state = new ReactiveState(
        {pressing: false, confirmed: false, resetting: false, labelText: '', disabled: false});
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
    this._onRelease = () => this._release();
    this._onKeyRelease = (event) => {
      if (event.key === this._holdKey) this._release();
    };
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
    this._state.disabled = Boolean(value);
  }

  attributeChangedCallback(name) {
    if (name === 'label')
      this._state.labelText = this.label;
    else if (name === 'duration')
      this._duration = this.duration;
    else if (name === 'disabled')
      this._state.disabled = this.disabled;
  }

  connectedCallback() {
    this._duration = this.duration;
    this._state.labelText = this.label;
    this._state.disabled = this.disabled;
    this.replaceChildren();
    const classOf = (s) => ['zelk-confirm-btn', s.pressing && 'pressing',
                            s.confirmed && 'confirmed', s.resetting && 'resetting']
                               .filter(Boolean)
                               .join(' ');
    this._button =
        button.context(this)
            .class.bindState(classOf, ['pressing', 'confirmed', 'resetting'])
            .ariaDisabled.bindState((s) => (s.disabled ? 'true' : null), ['disabled'])
            .onPointerdown(this._onPointerDown)
            .onKeydown(this._onKeyDown)
            .onBlur(this._onRelease)(
                span.class('zelk-confirm-btn-fill')(),
                span.class('zelk-confirm-btn-label').bindState((s) => s.labelText, ['labelText'])())
            .build(this.ownerDocument);
    this._fill = this._button.querySelector('.zelk-confirm-btn-fill');
    this._label = this._button.querySelector('.zelk-confirm-btn-label');
    this.appendChild(this._button);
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
    view[method]('pointerup', this._onRelease);
    view[method]('pointercancel', this._onRelease);
    view[method]('keyup', this._onKeyRelease);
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
    if (this._duration <= 0) {
      this._confirm();
      return;
    }
    this._startedAt = performance.now();
    this._background = getComputedStyle(this._button).backgroundColor;
    this._state.pressing = true;
    this._state.confirmed = false;
    this._state.resetting = false;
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
    this._state.pressing = false;
    this._cancelPending();
    this._reset();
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
    this._state.pressing = false;
    this._watchRelease(false);
    cancelAnimationFrame(this._frame);
    this._frame = 0;
    this._timer = 0;
    if (holding) this._fill.style.setProperty('--progress', '100%');
    this.dispatchEvent(new CustomEvent('confirm', {bubbles: true}));
    clearTimeout(this._afterTimer);
    const text = this.confirmedText;
    if (text) {
      this._state.labelText = text;
      this._state.confirmed = true;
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
    this._state.resetting = true;
    this._state.confirmed = false;
    this._state.pressing = false;
    this._state.labelText = this.label;
    if (this._fill) this._fill.style.setProperty('--progress', '0%');
    if (this._button) this._button.style.backgroundColor = '';
    if (this._label) this._label.style.color = '';
    clearTimeout(this._resettingTimer);
    this._resettingTimer = setTimeout(() => {
      this._state.resetting = false;
    }, RESETTING_MS);
  }
}

if (!customElements.get('zelk-confirm-button')) {
  customElements.define('zelk-confirm-button', ZelkConfirmButton);
}
