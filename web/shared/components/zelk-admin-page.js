// ZelkAdminPage: the frame of the portal's admin list pages (search, selectable cards, an action
// bar for the selection, create and edit dialogs). A subclass names its items, draws a card and
// supplies the forms; the page calls the server only through what the subclass does.
import { openDialog } from '../../zelk/dialog.js';
import { messageOf, toast } from '../../zelk/feedback.js';

// One element with attributes and children; text children are set as text, never as markup.
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// What a subclass hook hands back: a node, an array of nodes, or nothing; anything else is
// ignored, so that no hook can put markup into the page.
function nodesOf(result) {
  const list = Array.isArray(result) ? result : [result];
  return list.filter((item) => item instanceof Node);
}

const NARROW_PX = 768;
// Cards per block of the list; the page's styles skip a block out of sight.
const BLOCK_CARDS = 100;
const IGNORED_CLICK_TARGETS = 'button, zelk-confirm-button, input, a, select, textarea';

export class ZelkAdminPage extends HTMLElement {
  constructor() {
    super();
    this.items = [];
    this._selected = new Set();
    this._anchor = null;
    this._query = '';
    this._error = null;
    this._loading = false;
    this._postCreateHandled = false;
    this._built = false;
    this._cards = new WeakMap();
    this._shownCards = null;
    this._onKey = (event) => this._handleKey(event);
  }

  // ---- the subclass contract ----

  get title() { return 'Admin'; }
  get showCreateButton() { return true; }
  async fetchItems() { return []; }
  getItemId(item) { return item?.id ?? item?.name; }
  renderCard() { return null; }
  matchesSearch() { return true; }
  getActionButtons() { return null; }
  shouldShowEditButton(selectedItems) { return selectedItems.length === 1; }
  renderCreateForm() { return null; }
  async submitCreate() { return null; }
  renderEditForm() { return null; }
  async submitEdit() {}
  onPostCreate() {}
  async onItemsLoaded() {}
  updateCardSelection(cardEl, isSelected) { cardEl.classList.toggle('selected', isSelected); }
  _bindActionBarEvents() {}

  // ---- lifecycle ----

  connectedCallback() {
    if (!this._built) {
      this._built = true;
      this.classList.add('admin-page');
      this._buildFrame();
      this.tabIndex = 0;
      this.style.outline = 'none';
      this.addEventListener('keydown', this._onKey);
    }
    this.load();
  }

  _buildFrame() {
    const header = el('div', { class: 'page-header' }, el('h1', { class: 'page-title' }, this.title));
    if (this.showCreateButton) {
      const create = el('button', { type: 'button', class: 'admin-create-btn primary' }, 'Create');
      create.addEventListener('click', () => this.openCreateDialog());
      header.append(create);
    }
    this.searchInput = el('input', {
      type: 'text', class: 'form-input admin-search', placeholder: 'Search...', 'aria-label': 'Search',
      autocomplete: 'off',
    });
    this.searchInput.addEventListener('input', () => {
      this._query = this.searchInput.value.trim().toLowerCase();
      this.renderList();
    });
    this.searchWrap = el('div', { class: 'admin-search-wrap' }, this.searchInput);
    this.actionBar = el('div', { class: 'admin-action-bar invisible', role: 'toolbar', 'aria-label': 'Selection' });
    this.errorArea = el('div', { class: 'admin-error' });
    this.list = el('div', { class: 'admin-list', 'aria-label': this.title });
    this.list.addEventListener('click', (event) => this._onCardClick(event));
    this.list.addEventListener('keydown', (event) => this._onCardKey(event));
    this.replaceChildren(header, this.searchWrap, this.actionBar, this.errorArea, this.list);
    this._renderActionBar();
  }

  // Only the latest load's answer is shown: an earlier one that arrives late (a slow first
  // load after a create, say) would put back a list that is no longer true.
  async load() {
    const serial = (this._loadSerial = (this._loadSerial ?? 0) + 1);
    this._loading = true;
    this.renderList();
    let items = [];
    let failure = null;
    try {
      const answer = await this.fetchItems();
      items = Array.isArray(answer) ? answer : [];
    } catch (error) {
      failure = messageOf(error);
    }
    if (serial !== this._loadSerial) return;
    this.items = items;
    this._error = failure;
    if (failure === null) {
      try {
        await this.onItemsLoaded(this.items);
      } catch (error) {
        this._error = messageOf(error);
        this.items = [];
      }
      if (serial !== this._loadSerial) return;
    }
    this._loading = false;
    this.renderList();
  }

  // ---- the list ----

  _id(item) {
    return String(this.getItemId(item));
  }

  visibleItems() {
    if (!this._query) return this.items;
    return this.items.filter((item) => this.matchesSearch(item, this._query));
  }

  selectedItems() {
    return this.items.filter((item) => this._selected.has(this._id(item)));
  }

  // The list is a listbox of cards only while it shows cards; its messages are plain text.
  _setListRole(cards) {
    if (cards) {
      this.list.setAttribute('role', 'listbox');
      this.list.setAttribute('aria-multiselectable', 'true');
    } else {
      this.list.removeAttribute('role');
      this.list.removeAttribute('aria-multiselectable');
    }
  }

  renderList() {
    if (!this.list) return;
    this.errorArea.replaceChildren(...(this._error ? [el('div', { class: 'alert alert-error', role: 'alert' }, this._error)] : []));
    const focusedId = this.list.contains(document.activeElement) ? document.activeElement.dataset.itemId : null;
    if (this._loading && this.items.length === 0) {
      this._setListRole(false);
      this.list.replaceChildren(el('div', { class: 'admin-empty' }, '\u00a0'));
      this._renderActionBar();
      return;
    }
    const visible = this.visibleItems();
    this._setListRole(visible.length > 0);
    if (visible.length === 0) {
      this._shownCards = null;
      this.list.replaceChildren(el('div', { class: 'admin-empty' }, this._query ? 'No matches found.' : 'No items.'));
    } else {
      const cards = this.items.map((item) => this._cardFor(item));
      const shown = this._shownCards;
      if (!shown || shown.length !== cards.length || cards.some((card, i) => card !== shown[i])) {
        const blocks = [];
        for (let i = 0; i < cards.length; i += BLOCK_CARDS) {
          blocks.push(el('div', { class: 'admin-card-block' }, cards.slice(i, i + BLOCK_CARDS)));
        }
        this.list.replaceChildren(...blocks);
        this._shownCards = cards;
      }
      const keep = new Set(visible);
      // Only a card whose state changes is touched; each block learns how many cards it shows.
      let shownInBlock = 0;
      this.items.forEach((item, i) => {
        const hidden = !keep.has(item);
        if (cards[i].hidden !== hidden) cards[i].hidden = hidden;
        if (!hidden) shownInBlock += 1;
        this._paintCard(cards[i], this._selected.has(cards[i]._itemId));
        if (i % BLOCK_CARDS === BLOCK_CARDS - 1 || i === cards.length - 1) {
          const block = cards[i].parentElement;
          if (block._shown !== shownInBlock) {
            block._shown = shownInBlock;
            block.style.setProperty('--block-cards', String(shownInBlock));
          }
          shownInBlock = 0;
        }
      });
      if (focusedId) this.list.querySelector(`[data-item-id="${CSS.escape(focusedId)}"]:not([hidden])`)?.focus();
    }
    this._renderActionBar();
  }

  // Cards are built once per item and kept while the item is loaded: a search only hides the
  // cards that do not match, so that a keystroke over thousands of keys builds nothing.
  _cardFor(item) {
    let card = this._cards.get(item);
    if (!card) {
      const id = this._id(item);
      card = el('div', { class: 'admin-card', 'data-item-id': id, role: 'option', tabindex: '0' },
        ...nodesOf(this.renderCard(item)));
      // Kept beside the attribute: a selection over thousands of cards reads no attribute back.
      card._itemId = id;
      this._cards.set(item, card);
    }
    return card;
  }

  // Only a card whose state changes is touched, so that selecting all restyles no card twice.
  _paintCard(card, selected) {
    if (card._painted === selected) return;
    card._painted = selected;
    card.setAttribute('aria-selected', String(selected));
    this.updateCardSelection(card, selected);
  }

  _refreshSelection() {
    for (const card of this._shownCards ?? []) this._paintCard(card, this._selected.has(card._itemId));
    this._renderActionBar();
  }

  // ---- selection ----

  _onCardClick(event) {
    if (event.target.closest(IGNORED_CLICK_TARGETS)) return;
    const card = event.target.closest('.admin-card');
    if (!card) return;
    this.selectCard(card.dataset.itemId, { ctrl: event.ctrlKey || event.metaKey, shift: event.shiftKey });
  }

  // Space and Enter select the focused card as a click would, with the same modifiers; the
  // arrows move between cards.
  _onCardKey(event) {
    const card = event.target.closest?.('.admin-card');
    if (!card || event.target !== card) return;
    if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      this.selectCard(card.dataset.itemId, { ctrl: event.ctrlKey || event.metaKey, shift: event.shiftKey });
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const cards = this._shownCards ?? [];
      const step = event.key === 'ArrowDown' ? 1 : -1;
      let at = cards.indexOf(card) + step;
      while (cards[at]?.hidden) at += step;
      cards[at]?.focus();
    }
  }

  selectCard(id, { ctrl = false, shift = false } = {}) {
    const narrow = window.innerWidth <= NARROW_PX;
    if (narrow || ctrl) {
      if (this._selected.has(id)) this._selected.delete(id);
      else this._selected.add(id);
      this._anchor = id;
    } else if (shift) {
      const ids = this.visibleItems().map((item) => this._id(item));
      const to = ids.indexOf(id);
      const from = Math.max(0, ids.indexOf(this._anchor));
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      for (let i = lo; i <= hi; i += 1) this._selected.add(ids[i]);
    } else {
      this._selected = new Set([id]);
      this._anchor = id;
    }
    this._refreshSelection();
  }

  clearSelection() {
    this._selected.clear();
    this._anchor = null;
    this._refreshSelection();
  }

  _handleKey(event) {
    if (event.target === this.searchInput) return;
    const ctrl = event.ctrlKey || event.metaKey;
    if (ctrl && (event.key === 'a' || event.key === 'A')) {
      event.preventDefault();
      const ids = this.visibleItems().map((item) => this._id(item));
      for (const id of ids) this._selected.add(id);
      this._anchor = ids.length ? ids[ids.length - 1] : this._anchor;
      this._refreshSelection();
    } else if (event.key === 'Escape' && this._selected.size > 0) {
      this.clearSelection();
    }
  }

  // ---- the action bar ----

  _renderActionBar() {
    const bar = this.actionBar;
    if (!bar) return;
    if (this._selected.size === 0) {
      bar.replaceChildren('\u00a0');
      bar.classList.add('invisible');
      return;
    }
    const selected = this.selectedItems();
    const parts = [el('span', { class: 'admin-sel-count', 'aria-live': 'polite' }, `${this._selected.size} selected`)];
    if (this.shouldShowEditButton(selected)) {
      const edit = el('button', { type: 'button', class: 'secondary small admin-edit-btn' }, 'Edit');
      edit.addEventListener('click', () => this.openEditDialog(this.selectedItems()));
      parts.push(edit);
    }
    parts.push(...nodesOf(this.getActionButtons(selected)));
    const clear = el('button', { type: 'button', class: 'secondary small admin-clear-btn' }, 'Clear Selection');
    clear.addEventListener('click', () => this.clearSelection());
    parts.push(clear);
    bar.replaceChildren(...parts);
    bar.classList.remove('invisible');
    this._bindActionBarEvents(bar, selected);
  }

  // ---- dialogs ----

  _singular() {
    return this.title.replace(/s$/, '');
  }

  // A dialog with the form and Cancel / the submit button; closing it by any path removes it.
  _dialog(title, form, submitLabel) {
    const { modal, buttons: [cancel, submit] } = openDialog({
      title,
      content: [el('div', { class: 'admin-modal-form' }, ...nodesOf(form))],
      buttons: [
        { label: 'Cancel', className: 'secondary small admin-modal-cancel' },
        { label: submitLabel, className: 'primary small admin-modal-submit' },
      ],
    });
    cancel.addEventListener('click', () => modal.close());
    return { modal, submit };
  }

  openCreateDialog() {
    const { modal, submit } = this._dialog(`Create ${this._singular()}`, this.renderCreateForm(), 'Create');
    submit.addEventListener('click', async () => {
      if (submit.disabled) return;
      submit.disabled = true;
      submit.textContent = 'Creating...';
      try {
        const result = await this.submitCreate(modal);
        this.onPostCreate(result);
        if (!this._postCreateHandled) {
          modal.close();
          toast('Created successfully', 'success');
          this.load();
        }
        this._postCreateHandled = false;
      } catch (error) {
        toast(`Create failed: ${messageOf(error)}`, 'error');
        submit.disabled = false;
        submit.textContent = 'Create';
      }
    });
    return modal;
  }

  openEditDialog(items) {
    const title = items.length === 1 ? `Edit ${this._singular()}` : `Edit ${items.length} ${this.title}`;
    const { modal, submit } = this._dialog(title, this.renderEditForm(items), 'Save');
    submit.addEventListener('click', async () => {
      if (submit.disabled) return;
      submit.disabled = true;
      submit.textContent = 'Saving...';
      try {
        await this.submitEdit(items, modal);
        modal.close();
        toast('Updated successfully', 'success');
        this.clearSelection();
        this.load();
      } catch (error) {
        toast(`Update failed: ${messageOf(error)}`, 'error');
        submit.disabled = false;
        submit.textContent = 'Save';
      }
    });
    return modal;
  }
}
