// zelk-listbox: a list of many options to choose several from, which builds only the rows in
// view. A native multiple select lays out every option when it is shown and on each filter
// keystroke; with thousands of users that cost the share dialog hundreds of milliseconds. The
// keys are those of a native multiple select: arrows, Page Up/Down, Home and End move and choose
// the one option, Shift extends from the anchor, Ctrl (or Cmd) moves without choosing, Space and
// Enter toggle the option in focus, Ctrl+A chooses every option shown. Owners read
// `selectedValues` when they need it, so no event is sent.

// Rows have one fixed height, so that the row under any scroll position is known without
// measuring the page. 28 px keeps each option above the 24 px target size.
const ROW = 28;
// Rows built beyond each edge of the view, so that a small scroll shows no empty band.
const SPARE = 2;

let lists = 0;

export class ZelkListbox extends HTMLElement {
  constructor() {
    super();
    this._values = [];
    this._texts = [];
    this._lowered = [];
    this._chosen = new Uint8Array(0);
    // Indexes (into the options) of the options the filter shows, in order.
    this._shown = [];
    this._active = -1;
    this._anchor = -1;
    this._top = 0;
    this._rows = 6;
    this._built = [];
    this._count = -1;
    this._prefix = `zelk-listbox-${++lists}`;
    this.addEventListener('keydown', (event) => this._onKey(event));
    this.addEventListener('click', (event) => this._onClick(event));
    this.addEventListener('scroll', () => this._onScroll(), { passive: true });
  }

  connectedCallback() {
    this.setAttribute('role', 'listbox');
    this.setAttribute('aria-multiselectable', 'true');
    if (!this.hasAttribute('tabindex')) this.tabIndex = 0;
    this._rows = Math.max(1, Number.parseInt(this.getAttribute('rows') ?? '6', 10) || 6);
    this.style.setProperty('--listbox-row', `${ROW}px`);
    this.style.setProperty('--listbox-rows', String(this._rows));
    this._render();
  }

  // Options are { value, text }; the text is shown as text, never as markup.
  set options(options) {
    this._values = options.map((option) => String(option.value));
    this._texts = options.map((option) => String(option.text));
    this._lowered = this._texts.map((text) => text.toLowerCase());
    this._chosen = new Uint8Array(options.length);
    this._shown = this._texts.map((_, i) => i);
    this._active = -1;
    this._anchor = -1;
    this._render();
  }

  // The chosen values in the order of the options, hidden ones included, as a native select's
  // `selectedOptions` gives them.
  get selectedValues() {
    const values = [];
    for (let i = 0; i < this._chosen.length; i += 1) if (this._chosen[i]) values.push(this._values[i]);
    return values;
  }

  // Shows only the options whose text holds the needle, in any case. Choices stay as they were.
  filter(needle) {
    const lowered = String(needle ?? '').toLowerCase();
    const shown = [];
    for (let i = 0; i < this._lowered.length; i += 1) if (this._lowered[i].includes(lowered)) shown.push(i);
    this._shown = shown;
    if (this._top !== 0) {
      this._top = 0;
      this.scrollTop = 0;
    }
    this._render();
  }

  _position(index) {
    // The shown list is in option order, so a binary search finds an option's place in it.
    let lo = 0;
    let hi = this._shown.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this._shown[mid] === index) return mid;
      if (this._shown[mid] < index) lo = mid + 1;
      else hi = mid - 1;
    }
    return -1;
  }

  _onScroll() {
    const top = this.scrollTop;
    if (Math.floor(top / ROW) === Math.floor(this._top / ROW)) {
      this._top = top;
      return;
    }
    this._top = top;
    this._render();
  }

  _onClick(event) {
    const row = event.target.closest('[role="option"]');
    if (!row || !this.contains(row)) return;
    const index = Number(row.dataset.index);
    const command = event.ctrlKey || event.metaKey;
    this._choose(this._position(index), { toggle: command, extend: event.shiftKey, keep: command });
  }

  _onKey(event) {
    const command = event.ctrlKey || event.metaKey;
    const last = this._shown.length - 1;
    const at = this._active >= 0 ? this._position(this._active) : -1;
    const page = Math.max(1, this._rows - 1);
    const moves = {
      ArrowDown: at < 0 ? 0 : at + 1,
      ArrowUp: at < 0 ? 0 : at - 1,
      PageDown: at < 0 ? 0 : at + page,
      PageUp: at < 0 ? 0 : at - page,
      Home: 0,
      End: last,
    };
    if (event.key in moves) {
      event.preventDefault();
      if (last < 0) return;
      const to = Math.min(last, Math.max(0, moves[event.key]));
      if (command && !event.shiftKey) this._focusAt(to);
      else this._choose(to, { extend: event.shiftKey, keep: command });
    } else if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      if (last < 0) return;
      this._choose(at < 0 ? 0 : at, { toggle: !event.shiftKey, extend: event.shiftKey, keep: true });
    } else if (command && (event.key === 'a' || event.key === 'A')) {
      event.preventDefault();
      for (const index of this._shown) this._chosen[index] = 1;
      this._render();
    }
  }

  // Chooses the option at a place of the shown list: alone; toggled (keeping the others); or the
  // run from the anchor to it, added to the others when `keep` is set and replacing them when not.
  _choose(position, { toggle = false, extend = false, keep = false } = {}) {
    if (position < 0) return;
    const index = this._shown[position];
    if (extend) {
      let from = this._anchor >= 0 ? this._position(this._anchor) : -1;
      if (from < 0) {
        from = position;
        this._anchor = index;
      }
      if (!keep) this._chosen.fill(0);
      const [lo, hi] = from <= position ? [from, position] : [position, from];
      for (let i = lo; i <= hi; i += 1) this._chosen[this._shown[i]] = 1;
    } else if (toggle) {
      this._chosen[index] ^= 1;
      this._anchor = index;
    } else {
      this._chosen.fill(0);
      this._chosen[index] = 1;
      this._anchor = index;
    }
    this._focusAt(position);
  }

  // Moves the focus mark, scrolling the list just enough to show it.
  _focusAt(position) {
    this._active = this._shown[position];
    const view = this._rows * ROW;
    let top = this._top;
    if (position * ROW < top) top = position * ROW;
    else if ((position + 1) * ROW > top + view) top = (position + 1) * ROW - view;
    if (top !== this._top) {
      this._top = top;
      this.scrollTop = top;
    }
    this._render();
  }

  // Builds the rows in view, reusing the row elements of the last pass: a keystroke or a scroll
  // changes a dozen rows' text and marks, whatever the number of options.
  _render() {
    if (!this.isConnected) return;
    const total = this._shown.length;
    if (total !== this._count) {
      this._count = total;
      this.style.setProperty('--listbox-count', String(total));
    }
    const first = Math.max(0, Math.floor(this._top / ROW) - SPARE);
    const end = Math.min(total, Math.floor(this._top / ROW) + this._rows + 1 + SPARE);
    const count = Math.max(0, end - first);
    while (this._built.length < count) {
      const row = document.createElement('div');
      row.setAttribute('role', 'option');
      row.className = 'listbox-option';
      this.append(row);
      this._built.push(row);
    }
    while (this._built.length > count) this._built.pop().remove();
    let activeShown = false;
    for (let k = 0; k < count; k += 1) {
      const position = first + k;
      const index = this._shown[position];
      const row = this._built[k];
      const id = `${this._prefix}-${index}`;
      if (row.id !== id) {
        row.id = id;
        row.dataset.index = String(index);
        row.dataset.value = this._values[index];
        row.textContent = this._texts[index];
        row.style.transform = `translateY(${position * ROW}px)`;
        row.setAttribute('aria-posinset', String(position + 1));
      } else {
        // The same option can move when the filter changes what is above it.
        const moved = `translateY(${position * ROW}px)`;
        if (row.style.transform !== moved) {
          row.style.transform = moved;
          row.setAttribute('aria-posinset', String(position + 1));
        }
      }
      row.setAttribute('aria-setsize', String(total));
      row.setAttribute('aria-selected', this._chosen[index] ? 'true' : 'false');
      const active = index === this._active;
      row.classList.toggle('active', active);
      activeShown ||= active;
    }
    // The focus mark is announced only while its row exists; scrolled out of view it is not.
    if (activeShown) this.setAttribute('aria-activedescendant', `${this._prefix}-${this._active}`);
    else this.removeAttribute('aria-activedescendant');
  }
}

if (!customElements.get('zelk-listbox')) customElements.define('zelk-listbox', ZelkListbox);
