// zelk-tab-view and zelk-tab: a tab bar over content, with tabs declared as children or added
// at run time, optional close marks and a new-tab button; all of it works from the keyboard.
//
// Attributes of zelk-tab-view: `active` (the tab shown first; else the first), `closable` (a ×
// on each tab), `new-tab` (a + after the tabs). Of zelk-tab: `name`, `label` (default the name).
// addTab(name, label) returns the new tab's container; removeTab, updateLabel, switchTo and the
// `activeTab` property act at run time. Events, all bubbling:
//   tab-change  another tab was shown, by a click, a key or switchTo; detail {tab} (its name).
//   tab-close   a tab's × was pressed; detail {tab}. The tab stays until removeTab is called.
//   tab-new     the + was pressed.
import {elements} from '../elements.js';

const {div, span} = elements;

const ACTIVATE_KEYS = new Set(['Enter', ' ']);

export class ZelkTab extends HTMLElement {}

export class ZelkTabView extends HTMLElement {
  constructor() {
    super();
    this._dynamic = [];
    this._active = null;
    this._bar = null;
  }

  get activeTab() {
    return this._active;
  }

  set activeTab(name) {
    this.switchTo(name);
  }

  _staticTabs() {
    return [...this.children].filter((child) => child.localName === 'zelk-tab');
  }

  _records() {
    const statics = this._staticTabs().map((tab) => {
      const name = tab.getAttribute('name');
      return {name, label: tab.getAttribute('label') ?? name};
    });
    return [...statics, ...this._dynamic.map(({name, label}) => ({name, label}))];
  }

  connectedCallback() {
    this._active = this.getAttribute('active');
    const statics = this._staticTabs();
    if (statics.length > 0) {
      if (this._active == null) this._active = statics[0].getAttribute('name');
      for (const tab of statics) {
        tab.classList.toggle('hidden', tab.getAttribute('name') !== this._active);
      }
    }
    this._renderBar();
  }

  _renderBar() {
    const hadFocus = this._bar?.contains(this.ownerDocument.activeElement) ?? false;
    this._bar?.remove();
    const closable = this.hasAttribute('closable');
    const tabs = this._records().map(
        ({name, label}) => div.class(name === this._active ? 'tab active' : 'tab')
                               .dataTab(name)
                               .tabindex('0')
                               .ariaCurrent(name === this._active ? 'true' : null)(
                                   span.class('tab-label')(label),
                                   closable ? span.class('tab-close')
                                                  .role('button')
                                                  .tabindex('0')
                                                  .ariaLabel(`Close ${label}`)('\u00d7') :
                                              null));
    const newTab = this.hasAttribute('new-tab') ? div.class('tab-new')
                                                      .title('Open new tab')
                                                      .role('button')
                                                      .tabindex('0')
                                                      .ariaLabel('Open new tab')('+') :
                                                  null;
    const bar = div.class('tab-bar')(tabs, newTab).build(this.ownerDocument);
    bar.addEventListener('click', (event) => this._onBarClick(event));
    bar.addEventListener('keydown', (event) => this._onBarKeydown(event));
    this._bar = bar;
    this.insertBefore(bar, this.firstChild);
    // A rebuilt bar would otherwise drop a keyboard user's focus onto the page.
    if (hadFocus) bar.querySelector('.tab.active')?.focus();
  }

  _onBarClick(event) {
    const close = event.target.closest('.tab-close');
    if (close) {
      event.stopPropagation();
      this._requestClose(close.closest('.tab'));
      return;
    }
    if (event.target.closest('.tab-new')) {
      this.dispatchEvent(new CustomEvent('tab-new', {bubbles: true}));
      return;
    }
    const tab = event.target.closest('.tab');
    if (tab) this.switchTo(tab.dataset.tab);
  }

  _onBarKeydown(event) {
    const target = event.target;
    if (ACTIVATE_KEYS.has(event.key)) {
      if (target.classList.contains('tab-close')) {
        event.preventDefault();
        event.stopPropagation();
        this._requestClose(target.closest('.tab'));
      } else if (target.classList.contains('tab-new')) {
        event.preventDefault();
        this.dispatchEvent(new CustomEvent('tab-new', {bubbles: true}));
      } else if (target.classList.contains('tab')) {
        event.preventDefault();
        this.switchTo(target.dataset.tab);
      }
      return;
    }
    if (!target.classList.contains('tab')) return;
    const tabs = [...this._bar.querySelectorAll('.tab')];
    const at = tabs.indexOf(target);
    let next = -1;
    if (event.key === 'ArrowRight')
      next = (at + 1) % tabs.length;
    else if (event.key === 'ArrowLeft')
      next = (at - 1 + tabs.length) % tabs.length;
    else if (event.key === 'Home')
      next = 0;
    else if (event.key === 'End')
      next = tabs.length - 1;
    if (next < 0) return;
    event.preventDefault();
    tabs[next].focus();
    this.switchTo(tabs[next].dataset.tab);
  }

  _requestClose(tab) {
    if (!tab) return;
    this.dispatchEvent(
        new CustomEvent('tab-close', {bubbles: true, detail: {tab: tab.dataset.tab}}));
  }

  _showContent() {
    for (const tab of this._staticTabs()) {
      tab.classList.toggle('hidden', tab.getAttribute('name') !== this._active);
    }
    for (const {name, container} of this._dynamic) {
      container.classList.toggle('hidden', name !== this._active);
    }
  }

  switchTo(name) {
    if (name === this._active) return;
    this._active = name;
    for (const tab of this._bar?.querySelectorAll('.tab') ?? []) {
      const active = tab.dataset.tab === name;
      tab.classList.toggle('active', active);
      if (active)
        tab.setAttribute('aria-current', 'true');
      else
        tab.removeAttribute('aria-current');
    }
    this._showContent();
    this.dispatchEvent(new CustomEvent('tab-change', {bubbles: true, detail: {tab: name}}));
  }

  addTab(name, label) {
    const container =
        div.class('tab-view-content hidden').dataTab(name)().build(this.ownerDocument);
    this._dynamic.push({name, label: label ?? name, container});
    this.appendChild(container);
    if (this.isConnected) this._renderBar();
    return container;
  }

  removeTab(name) {
    const at = this._dynamic.findIndex((record) => record.name === name);
    if (at < 0) return;
    const [record] = this._dynamic.splice(at, 1);
    record.container.remove();
    if (this._active === name) {
      const lastDynamic = this._dynamic[this._dynamic.length - 1];
      this._active = lastDynamic?.name ?? this._staticTabs()[0]?.getAttribute('name') ?? null;
    }
    this._renderBar();
    if (this._active != null) this._showContent();
  }

  updateLabel(name, label) {
    const record = this._dynamic.find((entry) => entry.name === name);
    if (record) record.label = label;
    const tab = this._staticTabs().find((entry) => entry.getAttribute('name') === name);
    tab?.setAttribute('label', label);
    for (const element of this._bar?.querySelectorAll('.tab') ?? []) {
      if (element.dataset.tab !== name) continue;
      const text = element.querySelector('.tab-label');
      if (text) text.textContent = label;
      element.querySelector('.tab-close')?.setAttribute('aria-label', `Close ${label}`);
    }
  }
}

if (!customElements.get('zelk-tab')) customElements.define('zelk-tab', ZelkTab);
if (!customElements.get('zelk-tab-view')) customElements.define('zelk-tab-view', ZelkTabView);
