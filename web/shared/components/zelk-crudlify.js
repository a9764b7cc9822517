// zelk-crudlify: the eight permission flags as toggle buttons; owners read `value` when they
// need it, so no event is sent.
const FLAGS = [
  ['c', 'Create'],
  ['r', 'Read'],
  ['u', 'Update'],
  ['d', 'Delete'],
  ['l', 'List'],
  ['i', 'Index'],
  ['f', 'Fork'],
  ['y', 'Sync'],
];

export function parseFlags(text) {
  const value = String(text ?? '');
  return FLAGS.map((_, i) => i < value.length && value[i] !== '-');
}

export function formatFlags(granted) {
  return FLAGS.map(([letter], i) => (granted[i] ? letter : '-')).join('');
}

export class ZelkCrudlify extends HTMLElement {
  constructor() {
    super();
    this._granted = parseFlags('--------');
    this._row = null;
  }

  get value() {
    return formatFlags(this._granted);
  }

  set value(text) {
    this._granted = parseFlags(text);
    this._render();
  }

  connectedCallback() {
    this._granted = parseFlags(this.getAttribute('value') ?? '--------');
    this._render();
  }

  _render() {
    if (!this.isConnected) return;
    this._row?.remove();
    const row = document.createElement('div');
    row.className = 'crudlify-row';
    FLAGS.forEach(([letter, word], i) => {
      const flag = document.createElement('button');
      flag.type = 'button';
      flag.className = 'crudlify-flag';
      flag.dataset.idx = String(i);
      flag.title = word;
      flag.setAttribute('aria-label', word);
      flag.textContent = letter.toUpperCase();
      row.append(flag);
    });
    row.addEventListener('click', (event) => this._onClick(event));
    this._row = row;
    this.append(row);
    this._paint();
  }

  _onClick(event) {
    const flag = event.target.closest?.('.crudlify-flag');
    if (!flag) return;
    event.preventDefault();
    if (event.shiftKey) this._granted = this._granted.map((on) => !on);
    else this._granted[Number(flag.dataset.idx)] = !this._granted[Number(flag.dataset.idx)];
    this._paint();
  }

  _paint() {
    for (const flag of this._row?.querySelectorAll('.crudlify-flag') ?? []) {
      const on = this._granted[Number(flag.dataset.idx)];
      flag.classList.toggle('active', on);
      flag.setAttribute('aria-pressed', String(on));
    }
  }
}

if (!customElements.get('zelk-crudlify')) customElements.define('zelk-crudlify', ZelkCrudlify);
