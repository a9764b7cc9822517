// The application's root element: builds the seven pages once, keeps them mounted, shows one
// at a time and switches between them on the bubbling `navigate` event. Importing this module
// registers every element of the client, the file browser's a moment after the others.
import { elements } from '../zelk/elements.js';
import { ReactiveState } from '../zelk/reactive-state.js';
import './zelk-nav.js';
import './zelk-dashboard.js';
import './zelk-connections.js';
import './zelk-sync.js';
import './zelk-conflicts.js';
import './zelk-settings.js';
import './zelk-about.js';
import './zelk-toasts.js';

// The file browser's many modules (and the move of its older saved state) run beside the shell's
// start rather than before it, so that the first page does not wait for a page nobody has opened
// yet: its element, already in place, is upgraded when they have run.
import('./zelk-file-browser.js')
  .catch((error) => console.error('Failed to load the file browser:', error));

// Page key to the element that implements it, in navigation order.
export const PAGE_ELEMENTS = [
  ['dashboard', 'zelk-dashboard'],
  ['connections', 'zelk-connections'],
  ['sync', 'zelk-sync'],
  ['files', 'zelk-file-browser'],
  ['conflicts', 'zelk-conflicts'],
  ['settings', 'zelk-settings'],
  ['about', 'zelk-about'],
];

export class ZelkApp extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({ currentPage: 'dashboard' });
    this._options = null;
    this._built = false;
    this._pages = new Map();
    this._nav = null;
    // The page last shown, so that the state's notice of a switch already shown does not
    // refresh that page a second time.
    this._shown = null;
  }

  connectedCallback() {
    if (!this._built) {
      this._build();
      return;
    }
    this._show(this._state.currentPage);
  }

  _build() {
    this._built = true;
    const { div } = elements;
    const current = this._state.currentPage;
    const pages = PAGE_ELEMENTS.map(([key, tag]) => elements[tag].dataPage(key)());
    const nav = elements['zelk-nav'].active(current)().build(document);
    const content = div.class('app-content').role('main')(pages).build(document);
    // The others connected hidden, so that only the page shown asks for its data (see _show);
    // that one asks as it connects, before the pages after it are built.
    for (const page of content.children) {
      if (page.dataset.page !== current) page.style.display = 'none';
    }
    this._shown = current;
    const toasts = elements['zelk-toasts']().build(document);
    this.replaceChildren(nav, content, toasts);
    this._nav = nav;
    for (const element of content.querySelectorAll(':scope > [data-page]')) {
      this._pages.set(element.dataset.page, element);
    }
    this.addEventListener('navigate', (event) => this._navigate(event.detail));
    this._state.on('currentPage', (_changed, state) => {
      if (state.currentPage !== this._shown) this._show(state.currentPage);
    });
  }

  _navigate(detail) {
    if (!detail || !this._pages.has(detail.page)) return;
    this._state.currentPage = detail.page;
    this._options = detail;
    this._show(detail.page);
    if (detail.page === 'connections' && detail.autoAdd === true) {
      this._pages.get('connections').openAddForm?.();
      this._options = null;
    }
  }

  _show(key) {
    const chosen = this._pages.get(key);
    if (!chosen) return;
    for (const element of this._pages.values()) {
      if (element === chosen) element.style.removeProperty('display');
      else element.style.display = 'none';
    }
    this._shown = key;
    if (typeof chosen.refresh === 'function') chosen.refresh();
    this._nav?.setAttribute('active', key);
  }
}

if (!customElements.get('zelk-app')) customElements.define('zelk-app', ZelkApp);
