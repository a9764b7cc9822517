// The navigation bar on the left of the shell: the product's mark, one item per page, and the
// version with a link to the product's site.
import { elements } from '../zelk/elements.js';
import { ReactiveState } from '../zelk/reactive-state.js';
import { bindExternalLink } from './zelk-page-support.js';

const { div, nav, span, a, button, svg, path, circle, line } = elements;

export const SITE_URL = 'https://zelkon.io';
const SITE_HOST = 'zelkon.io';
const DEFAULT_VERSION = '0.1.0';

// The product's mark: a rounded square with the letter cut out of it.
export const MARK_PATH =
  'M7 0h21a7 7 0 0 1 7 7v21a7 7 0 0 1-7 7H7a7 7 0 0 1-7-7V7a7 7 0 0 1 7-7z' +
  'M9 9v4h10.5L9 21.5V26h17v-4H15.5L26 13.5V9z';

// Line icons drawn in the item's colour. The folder is drawn too rather than taken from an
// emoji font: many systems have none (the item showed blank), and a colour emoji ignores the
// item's colour.
const lineIcon = (...shapes) =>
  svg
    .viewBox('0 0 24 24')
    .width('1em')
    .height('1em')
    .fill('none')
    .stroke('currentColor')
    .strokeWidth('2')
    .strokeLinecap('round')
    .strokeLinejoin('round')
    .ariaHidden('true')(shapes);

const folderIcon = () =>
  lineIcon(path.d('M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z')());

const aboutIcon = () =>
  lineIcon(
    circle.cx('12').cy('12').r('10')(),
    line.x1('12').y1('16').x2('12').y2('12')(),
    line.x1('12').y1('8').x2('12.01').y2('8')(),
  );

// The pages in navigation order.
export const NAV_PAGES = [
  { key: 'dashboard', label: 'Dashboard', icon: '\u25A0', iconClass: 'nav-icon-accent' },
  { key: 'connections', label: 'Connections', icon: '\u21C4', iconClass: 'nav-icon-connection' },
  { key: 'sync', label: 'Sync', icon: '\u21BB', iconClass: 'nav-icon-success' },
  { key: 'files', label: 'Files', icon: folderIcon, iconClass: 'nav-icon-files' },
  { key: 'conflicts', label: 'Conflicts', icon: '\u26A0', iconClass: 'nav-icon-warning' },
  { key: 'settings', label: 'Settings', icon: '\u2699', iconClass: 'nav-icon-muted' },
  { key: 'about', label: 'About', icon: aboutIcon, iconClass: 'nav-icon-muted' },
];

// The status request runs once per page load, whichever bar asks first.
let cachedVersion = null;
let versionRequested = false;

export class ZelkNav extends HTMLElement {
  static get observedAttributes() {
    return ['active'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({ active: 'dashboard', version: DEFAULT_VERSION });
    this._connected = false;
  }

  get active() {
    return this._state.active;
  }

  set active(value) {
    this.setAttribute('active', value ?? '');
  }

  attributeChangedCallback(name, _old, value) {
    if (name === 'active') this._state.active = value || 'dashboard';
  }

  connectedCallback() {
    this._connected = true;
    this._state.active = this.getAttribute('active') || 'dashboard';
    this._render();
    this._fetchVersion();
  }

  disconnectedCallback() {
    this._connected = false;
  }

  _render() {
    const items = NAV_PAGES.map((page) =>
      button.type('button').class
        .bindState((state) => (state.active === page.key ? 'nav-item active' : 'nav-item'), ['active'])
        .ariaCurrent.bindState((state) => (state.active === page.key ? 'page' : null), ['active'])
        .dataPage(page.key)
        .onClick(() => this._navigate(page.key))(
        span.class(`nav-icon ${page.iconClass}`).ariaHidden('true')(
          typeof page.icon === 'function' ? page.icon() : page.icon,
        ),
        span.class('nav-label')(page.label),
      ),
    );
    const content = div.context(this)(
      div.class('nav-logo')(
        svg
          .class('nav-logo-icon')
          .width('20')
          .height('20')
          .viewBox('0 0 35 35')
          .ariaHidden('true')(path.fill('var(--accent)').fillRule('evenodd').d(MARK_PATH)()),
        div.class('nav-logo-text')('Zelk', span('on'), ' Client'),
      ),
      nav.class('nav-items').ariaLabel('Pages')(items),
      div.class('nav-version')(
        span.bindState((state) => `v${state.version}`, ['version'])(),
        ' \u00B7 ',
        a
          .class('nav-version-link')
          .href(SITE_URL)
          .target('_blank')
          .rel('noopener noreferrer')(SITE_HOST),
      ),
    );
    const built = content.build(document);
    // Inside the desktop window the link goes through the window's bridge to the user's
    // browser; in a plain browser it stays an ordinary link (middle-click keeps working).
    bindExternalLink(built.querySelector('.nav-version-link'));
    this.replaceChildren(built);
  }

  _navigate(page) {
    this.dispatchEvent(new CustomEvent('navigate', { bubbles: true, detail: { page } }));
  }

  async _fetchVersion() {
    if (cachedVersion !== null) {
      this._state.version = cachedVersion;
      return;
    }
    if (versionRequested) return;
    versionRequested = true;
    try {
      const answer = await fetch('/api/v1/status');
      if (!answer.ok) return;
      const status = await answer.json();
      if (typeof status?.version !== 'string') return;
      cachedVersion = status.version;
      if (this._connected) this._state.version = cachedVersion;
    } catch {
      // The footer keeps the version it shows.
    }
  }
}

if (!customElements.get('zelk-nav')) customElements.define('zelk-nav', ZelkNav);
