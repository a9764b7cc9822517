// zelk-split-button: a primary action beside an arrow that opens a menu of check items, radio
// items, separators and information rows, with an optional footer action.
//
// Attributes: `label` (the primary button's text while no radio item is checked; a checked radio
// item's label shows instead). Items come from setItems(list) and setFooterAction(action);
// setSelectedItem(id) checks a radio item as a press would. Events, all bubbling:
//   primary-click  the primary button was pressed; detail {id} of the checked radio item, or
//                  null.
//   item-change    an item was checked or cleared, by a press in the menu or setSelectedItem;
//                  detail {id, checked, item}. Pressing a checked radio item fires none.
//   footer-click   the footer action was pressed (the menu then closes); detail {id,
//                  checkedItems}.
import {elements} from '../elements.js';
import {ReactiveState} from '../reactive-state.js';

const {div, span, button, input} = elements;

const ROWS = '.zelk-split-button-item, .zelk-split-button-footer-action';
const ACTIVATE_KEYS = new Set(['Enter', ' ']);

const copy = (item) => ({...item});
const isRadio = (item) => item.type === 'radio';
const isPassive = (item) =>
    item.type === 'separator' || item.type === 'info' || item.type === 'empty';

export class ZelkSplitButton extends HTMLElement {
  static get observedAttributes() {
    return ['label'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({labelText: '', dropdownOpen: false});
    this._items = [];
    this._footerAction = null;
    this._group = `zelk-split-button-radio-${Math.random().toString(36).slice(2)}`;
    this._arrow = null;
    this._menu = null;
    this._menuItems = null;
    this._footer = null;
    this._onDocumentClick = (event) => {
      if (this._state.dropdownOpen && !this.contains(event.target)) this._setOpen(false);
    };
  }

  get label() {
    return this.getAttribute('label') ?? '';
  }

  set label(value) {
    this.setAttribute('label', value);
  }

  _checkedRadio() {
    return this._items.find((item) => isRadio(item) && item.checked) ?? null;
  }

  attributeChangedCallback(name) {
    if (name === 'label' && !this._checkedRadio()) this._state.labelText = this.label;
  }

  setItems(list) {
    this._items = (Array.isArray(list) ? list : []).map(copy);
    const radios = this._items.filter(isRadio);
    if (radios.length > 0) {
      const chosen = radios.find((item) => item.checked) ?? radios[0];
      for (const item of radios) item.checked = item === chosen;
      this._state.labelText = chosen.label;
    }
    this._renderItems();
  }

  getItems() {
    return this._items.map(copy);
  }

  setSelectedItem(id) {
    const index = this._items.findIndex((item) => isRadio(item) && item.id === id);
    if (index >= 0) this._choose(index);
  }

  getSelectedItem() {
    const item = this._checkedRadio();
    return item ? copy(item) : null;
  }

  setFooterAction(action) {
    this._footerAction = action ? copy(action) : null;
    this._renderFooter();
  }

  connectedCallback() {
    if (!this._checkedRadio()) this._state.labelText = this.label;
    this.replaceChildren();
    const doc = this.ownerDocument;
    const root =
        div.class('zelk-split-button')
            .context(this)(
                button.class('zelk-split-button-primary')
                    .type('button')
                    .tabindex('0')
                    .onClick(function() {
                      const id = this._checkedRadio()?.id ?? null;
                      this.dispatchEvent(
                          new CustomEvent('primary-click', {bubbles: true, detail: {id}}));
                    })(span.class('zelk-split-button-label')
                           .bindState(
                               (s) => s.labelText,
                               [
                                 'labelText',
                               ])()),
                button.class('zelk-split-button-arrow')
                    .type('button')
                    .tabindex('0')
                    .role('button')
                    .ariaHaspopup('true')
                    .ariaExpanded.bindState((s) => String(s.dropdownOpen), ['dropdownOpen'])
                    .ariaLabel('Toggle dropdown menu')
                    .onClick(function(event) {
                      event.stopPropagation();
                      this._setOpen(!this._state.dropdownOpen);
                    })
                    .onKeydown(function(event) {
                      this._arrowKey(event);
                    })
                    .onKeyup(function(event) {
                      // Space activates a button on its release; the press has toggled already.
                      if (event.key === ' ') event.preventDefault();
                    })(span.class('zelk-split-button-arrow-icon').ariaHidden('true')()),
                div.class
                    .bindState(
                        (s) =>
                            (s.dropdownOpen ? 'zelk-split-button-dropdown open' :
                                              'zelk-split-button-dropdown'),
                        ['dropdownOpen'])
                    .role('menu')
                    .ariaLabel('Dropdown menu')
                    .onKeydown(function(event) {
                      this._menuKey(event);
                    })(div.class('zelk-split-button-menu-items')(),
                       div.class('zelk-split-button-footer')()))
            .build(doc);
    this._arrow = root.querySelector('.zelk-split-button-arrow');
    this._menu = root.querySelector('.zelk-split-button-dropdown');
    this._menuItems = root.querySelector('.zelk-split-button-menu-items');
    this._footer = root.querySelector('.zelk-split-button-footer');
    this.appendChild(root);
    this._renderItems();
    this._renderFooter();
    doc.addEventListener('click', this._onDocumentClick, true);
  }

  disconnectedCallback() {
    this.ownerDocument.removeEventListener('click', this._onDocumentClick, true);
  }

  _renderItems() {
    if (!this._menuItems) return;
    const doc = this.ownerDocument;
    const rows = this._items.map((item, index) => {
      if (item.type === 'separator') {
        return div.class('zelk-split-button-separator').role('separator')();
      }
      if (item.type === 'info' || item.type === 'empty') {
        return div.class('zelk-split-button-info')(item.label);
      }
      const radio = isRadio(item);
      return div.class(item.checked ? 'zelk-split-button-item checked' : 'zelk-split-button-item')
          .role(radio ? 'menuitemradio' : 'menuitemcheckbox')
          .ariaChecked(String(Boolean(item.checked)))
          .tabindex('-1')
          .dataIndex(String(index))
          .context(this)
          .onClick(function(event) {
            event.stopPropagation();
            this._choose(index);
          })(input.type(radio ? 'radio' : 'checkbox')
                 .name(radio ? this._group : null)
                 .class('zelk-split-button-check')
                 .checked(Boolean(item.checked))
                 .tabindex('-1')
                 .ariaHidden('true')
                 .inert(true)(),
             span.class('zelk-split-button-item-label')(item.label));
    });
    this._menuItems.replaceChildren(...rows.map((row) => row.build(doc)));
  }

  _renderFooter() {
    if (!this._footer) return;
    const action = this._footerAction;
    if (!action) {
      this._footer.replaceChildren();
      return;
    }
    this._footer.replaceChildren(button.type('button')
                                     .class('zelk-split-button-footer-action')
                                     .role('menuitem')
                                     .tabindex('-1')
                                     .context(this)
                                     .onClick(function(event) {
                                       event.stopPropagation();
                                       this._footerClick();
                                     })(action.label)
                                     .build(this.ownerDocument));
  }

  _updateRow(index) {
    const row = this._menuItems?.querySelector(`[data-index="${index}"]`);
    if (!row) return;
    const checked = Boolean(this._items[index].checked);
    row.classList.toggle('checked', checked);
    row.setAttribute('aria-checked', String(checked));
    const box = row.querySelector('.zelk-split-button-check');
    if (box) box.checked = checked;
  }

  _choose(index) {
    const item = this._items[index];
    if (!item || item.type === 'separator' || isPassive(item)) return;
    if (isRadio(item)) {
      if (item.checked) {
        this._updateRow(index);
        return;
      }
      this._items.forEach((other, at) => {
        if (!isRadio(other) || other.checked === (at === index)) return;
        other.checked = at === index;
        this._updateRow(at);
      });
      this._state.labelText = item.label;
      this._emitChange(item, true);
      return;
    }
    item.checked = !item.checked;
    this._updateRow(index);
    this._emitChange(item, item.checked);
  }

  _emitChange(item, checked) {
    this.dispatchEvent(new CustomEvent(
        'item-change', {bubbles: true, detail: {id: item.id, checked, item: copy(item)}}));
  }

  _footerClick() {
    const checkedItems =
        this._items.filter((item) => item.checked && item.type !== 'separator').map(copy);
    this.dispatchEvent(new CustomEvent(
        'footer-click', {bubbles: true, detail: {id: this._footerAction?.id, checkedItems}}));
    this._setOpen(false);
  }

  _setOpen(open) {
    this._state.dropdownOpen = open;
    // The class is bound through the state, which announces on the next microtask; set it now
    // so that a row can take the focus at once.
    this._menu?.classList.toggle('open', open);
  }

  _rows() {
    return [...(this._menu?.querySelectorAll(ROWS) ?? [])];
  }

  _focusRow(which) {
    const rows = this._rows();
    if (rows.length === 0) return;
    const at = which === 'last' ? rows.length - 1 : 0;
    rows[at].focus();
  }

  _arrowKey(event) {
    if (ACTIVATE_KEYS.has(event.key)) {
      event.preventDefault();
      event.stopPropagation();
      const open = !this._state.dropdownOpen;
      this._setOpen(open);
      if (open) this._focusRow('first');
    } else if (event.key === 'Escape' && this._state.dropdownOpen) {
      event.preventDefault();
      this._setOpen(false);
      this._arrow.focus();
    } else if (event.key === 'ArrowDown' && !this._state.dropdownOpen) {
      event.preventDefault();
      this._setOpen(true);
      this._focusRow('first');
    }
  }

  _menuKey(event) {
    const rows = this._rows();
    const at = rows.indexOf(this.ownerDocument.activeElement);
    const key = event.key;
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      event.preventDefault();
      if (rows.length === 0) return;
      const next = key === 'ArrowDown' ? (at < 0 ? 0 : (at + 1) % rows.length) :
                                         (at <= 0 ? rows.length - 1 : at - 1);
      rows[next].focus();
    } else if (key === 'Home' || key === 'End') {
      event.preventDefault();
      this._focusRow(key === 'Home' ? 'first' : 'last');
    } else if (key === 'Escape') {
      event.preventDefault();
      this._setOpen(false);
      this._arrow.focus();
    } else if (key === 'Tab') {
      this._setOpen(false);
    } else if (ACTIVATE_KEYS.has(key)) {
      const row = rows[at];
      if (!row) return;
      event.preventDefault();
      event.stopPropagation();
      if (row.classList.contains('zelk-split-button-footer-action'))
        this._footerClick();
      else
        this._choose(Number(row.dataset.index));
    } else if (key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
      // Type-ahead: the next row whose label starts with the typed character.
      const wanted = key.toLowerCase();
      for (let step = 1; step <= rows.length; step++) {
        const row = rows[(Math.max(at, -1) + step) % rows.length];
        if (row.textContent.trim().toLowerCase().startsWith(wanted)) {
          event.preventDefault();
          row.focus();
          return;
        }
      }
    }
  }
}

if (!customElements.get('zelk-split-button')) {
  customElements.define('zelk-split-button', ZelkSplitButton);
}
