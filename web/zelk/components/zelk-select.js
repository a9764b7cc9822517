// zelk-select: single or multiple choice with pills, an inline filter, an optional search,
// groups, separators and free-text entries. Its option list lives in the document body so that
// no scrolling container or dialog clips it; a hidden input carries the value into forms.
//
// Attributes: `name` and `required` (given to the hidden input; several values travel joined by
// ","), `placeholder` (also the trigger's name when there is no `aria-label`), `multiple`,
// `disabled`, `value` (the chosen value, or a comma-separated list with `multiple`; applied on
// connection and on change), `creatable` (text typed into the filter becomes an entry on Enter
// or ","), `aria-label`. Child <option> elements at first connection are the options (their
// `selected`, `disabled` and data-icon kept). Properties: `value`, `values`, `options`,
// `filterCallback` (async term => options, asked after a pause in typing); setOptions(list).
//
// Events, each fired only for what the user did (setting `value`, `values` or the attribute
// fires none):
//   open        the list opened (a click, typing in the filter, Enter, Space, an arrow key or
//               a letter on the closed select). Does not bubble.
//   close       the list closed (a choice in single mode, Escape, Tab, a press outside, a second
//               click on the trigger). Does not bubble.
//   selected    an option was chosen, or a typed entry created; detail {value, label}. Does not
//               bubble.
//   deselected  a chosen entry was taken away (its pill's ×, Backspace in an empty filter, or
//               choosing it again with `multiple`); detail {value, label}. Does not bubble.
//   clear       after a deselected that left nothing chosen. Does not bubble.
//   change, input  after each of selected and deselected (and clear), in that order, as a
//               native control's: both bubble, so a form or page hears them.
import {elements} from '../elements.js';
import {ReactiveState} from '../reactive-state.js';

const {div, span, input} = elements;

const SEARCH_PAUSE_MS = 200;
const DEFAULT_PLACEHOLDER = 'Select...';
const PLACEHOLDER_LIST_HEIGHT = 200;

let listIds = 0;

const isSelectable = (option) => option && option.type !== 'separator' && option.type !== 'group';

// The options as shown, without a filter callback: separators drop out of a filtered list, and
// a group keeps the items whose label holds the term, or drops out with its header.
function filterOptions(options, term) {
  const needle = String(term ?? '').toLowerCase();
  if (needle === '') return options;
  const matches = (option) => String(option.label ?? '').toLowerCase().includes(needle);
  const shown = [];
  for (const option of options) {
    if (option.type === 'separator') continue;
    if (option.type === 'group') {
      const items = (option.items ?? []).filter(matches);
      if (items.length > 0) shown.push({...option, items});
    } else if (matches(option)) {
      shown.push(option);
    }
  }
  return shown;
}

// The options that take part in highlighting, in the order shown: group items included.
function selectableOptions(shown) {
  return shown.flatMap((option) => {
    if (option.type === 'group') return option.items ?? [];
    return isSelectable(option) ? [option] : [];
  });
}

function findOption(options, value) {
  for (const option of options) {
    if (option.type === 'group') {
      const found = findOption(option.items ?? [], value);
      if (found) return found;
    } else if (isSelectable(option) && String(option.value) === String(value)) {
      return option;
    }
  }
  return null;
}

const entryOf = (option) => ({value: option.value, label: option.label});

export class ZelkSelect extends HTMLElement {
  static get observedAttributes() {
    return ['name', 'placeholder', 'multiple', 'disabled', 'value', 'required', 'creatable'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({
      open: false,
      options: [],
      selected: [],
      highlighted: -1,
      filterTerm: '',
      loading: false,
      disabled: false,
    });
    this._built = false;
    this._hidden = null;
    this._trigger = null;
    this._chevron = null;
    this._list = null;
    this._listId = `zelk-select-list-${++listIds}`;
    this._filterCallback = null;
    this._searchTimer = 0;
    this._pressed = new WeakSet();
    this._onDocumentMousedown = (event) => this._outsidePress(event);
    this._onDocumentKeydown = (event) => this._documentKey(event);
    this._onResize = () => this._place();
  }

  get value() {
    return this._state.selected[0]?.value ?? '';
  }

  set value(value) {
    if (value === '' || value == null) {
      this._state.selected = [];
    } else {
      const option = findOption(this._state.options, value);
      if (option) this._state.selected = [entryOf(option)];
    }
    this._syncHidden();
  }

  get values() {
    return this._state.selected.map((entry) => entry.value);
  }

  set values(list) {
    if (!Array.isArray(list)) {
      this._state.selected = [];
    } else {
      this._state.selected =
          list.map((value) => findOption(this._state.options, value)).filter(Boolean).map(entryOf);
    }
    this._syncHidden();
  }

  get options() {
    return this._state.options;
  }

  get multiple() {
    return this.hasAttribute('multiple');
  }

  get creatable() {
    return this.hasAttribute('creatable');
  }

  get disabled() {
    return this.hasAttribute('disabled');
  }

  set disabled(value) {
    this.toggleAttribute('disabled', Boolean(value));
    this._state.disabled = Boolean(value);
  }

  get filterCallback() {
    return this._filterCallback;
  }

  set filterCallback(callback) {
    this._filterCallback = typeof callback === 'function' ? callback : null;
  }

  setOptions(list) {
    this._state.options = Array.isArray(list) ? list : [];
    if (this._state.open) this._renderList();
  }

  attributeChangedCallback(name, oldValue, newValue) {
    if (name === 'disabled') {
      this._state.disabled = newValue !== null;
    } else if (name === 'name' || name === 'required') {
      this._syncHiddenAttributes();
    } else if (name === 'value') {
      if (this._built) this._applyValueAttribute();
    } else if (name === 'placeholder') {
      this._updatePlaceholder();
    }
  }

  connectedCallback() {
    if (!this._built) {
      this._built = true;
      this._parseStaticOptions();
      this._build();
    }
    this._applyValueAttribute();
    const doc = this.ownerDocument;
    doc.addEventListener('mousedown', this._onDocumentMousedown);
    doc.addEventListener('keydown', this._onDocumentKeydown);
    doc.defaultView.addEventListener('resize', this._onResize);
  }

  disconnectedCallback() {
    const doc = this.ownerDocument;
    doc.removeEventListener('mousedown', this._onDocumentMousedown);
    doc.removeEventListener('keydown', this._onDocumentKeydown);
    doc.defaultView?.removeEventListener('resize', this._onResize);
    this._list?.remove();
    this._list = null;
    if (this._state.open) this._state.open = false;
  }

  _parseStaticOptions() {
    const options = [];
    const preselected = [];
    for (const element of this.querySelectorAll('option')) {
      const option = {
        value: element.value,
        label: element.textContent.trim(),
        icon: element.dataset.icon ?? '',
        disabled: element.hasAttribute('disabled'),
      };
      options.push(option);
      if (element.hasAttribute('selected')) preselected.push(entryOf(option));
    }
    if (options.length > 0) this._state.options = options;
    if (preselected.length > 0 && this._state.selected.length === 0) {
      this._state.selected = this.multiple ? preselected : preselected.slice(0, 1);
    }
    this.replaceChildren();
  }

  _placeholderText() {
    return this.getAttribute('placeholder') || DEFAULT_PLACEHOLDER;
  }

  _build() {
    const doc = this.ownerDocument;
    this._hidden = input.type('hidden').class('zelk-select__hidden')().build(doc);
    this._chevron = span.class('zelk-select__chevron').ariaHidden('true')().build(doc);
    const label = this.getAttribute('aria-label') || this.getAttribute('placeholder') || 'Select';
    this._trigger = div.class('zelk-select__trigger')
                        .role('combobox')
                        .ariaExpanded('false')
                        .ariaHaspopup('listbox')
                        .ariaControls(this._listId)
                        .tabindex('0')
                        .ariaLabel(label)()
                        .build(doc);
    this._trigger.appendChild(this._chevron);
    this._trigger.addEventListener('click', (event) => {
      if (this._state.disabled) return;
      if (event.target.closest('.zelk-select__filter') && this._state.open) return;
      this._toggle();
    });
    this.append(this._hidden, this._trigger);
    this._syncHiddenAttributes();
    this._renderTrigger();
    this._syncHidden();
    this._state.on('selected', () => {
      // The rebuilt trigger content replaces a focused filter input; the focus stays in the
      // select so that its keys keep working.
      const hadFocus = this._trigger.contains(this.ownerDocument.activeElement);
      this._renderTrigger();
      this._syncHidden();
      if (hadFocus) (this._filterInput() ?? this._trigger).focus();
    });
    this._state.on('open', () => {
      this._trigger.setAttribute('aria-expanded', String(this._state.open));
    });
  }

  _syncHiddenAttributes() {
    if (!this._hidden) return;
    this._hidden.name = this.getAttribute('name') ?? '';
    this._hidden.required = this.hasAttribute('required');
  }

  _syncHidden() {
    if (!this._hidden) return;
    this._hidden.value = this.multiple ? this.values.join(',') : this.value;
  }

  _applyValueAttribute() {
    const text = this.getAttribute('value');
    if (text === null) return;
    if (this.multiple) {
      this.values = text.split(',').map((part) => part.trim()).filter((part) => part !== '');
    } else {
      this.value = text;
    }
  }

  _updatePlaceholder() {
    if (!this._trigger) return;
    const text = this._placeholderText();
    const placeholder = this._trigger.querySelector('.zelk-select__placeholder');
    if (placeholder) placeholder.textContent = text;
    const filter = this._filterInput();
    if (filter && (this._state.selected.length === 0 || !this.multiple)) {
      filter.placeholder = text;
    }
    if (!this.hasAttribute('aria-label')) this._trigger.setAttribute('aria-label', text);
  }

  _filterInput() {
    return this._trigger?.querySelector('.zelk-select__filter') ?? null;
  }

  _pill(entry, closable) {
    const classes = closable ? 'zelk-select__pill' : 'zelk-select__pill zelk-select__pill--single';
    return span.class(classes)(
        span.class('zelk-select__pill-label')(entry.label),
        closable ? span.class('zelk-select__pill-close')
                       .ariaHidden('true')
                       .context(this)
                       .onPointerdown(function(event) {
                         event.stopPropagation();
                         event.preventDefault();
                         this._deselect(entry.value);
                       })
                       .onClick((event) => event.stopPropagation())('\u00d7') :
                   null);
  }

  _filterField(placeholder) {
    const field = input.type('text')
                      .class('zelk-select__filter')
                      .placeholder(placeholder)
                      .ariaLabel(this._trigger.getAttribute('aria-label'))
                      .autocomplete('off')()
                      .build(this.ownerDocument);
    field.addEventListener('input', () => this._onFilterInput(field));
    field.addEventListener('keydown', (event) => this._onFilterKey(event, field));
    return field;
  }

  _renderTrigger() {
    if (!this._trigger) return;
    const doc = this.ownerDocument;
    while (this._trigger.firstChild !== this._chevron) this._trigger.firstChild.remove();
    const selected = this._state.selected;
    const placeholder = this._placeholderText();
    const parts = [];
    if (this.multiple) {
      for (const entry of selected) parts.push(this._pill(entry, true).build(doc));
      parts.push(this._filterField(selected.length === 0 ? placeholder : ''));
    } else if (selected.length === 0) {
      parts.push(
          this.creatable ? this._filterField(placeholder) :
                           span.class('zelk-select__placeholder')(placeholder).build(doc));
    } else {
      parts.push(this._pill(selected[0], this.creatable).build(doc));
    }
    for (const part of parts) this._trigger.insertBefore(part, this._chevron);
  }

  _shown() {
    if (this._filterCallback) return this._state.options;
    return filterOptions(this._state.options, this._state.filterTerm);
  }

  _toggle() {
    if (this._state.open)
      this._close();
    else
      this._open(false);
  }

  _open(keepTerm) {
    if (this._state.open) return;
    this._state.open = true;
    this._state.highlighted = -1;
    if (!keepTerm) this._state.filterTerm = '';
    const list = div.class('zelk-select__dropdown')
                     .role('listbox')
                     .id(this._listId)()
                     .build(this.ownerDocument);
    if (this.multiple) list.setAttribute('aria-multiselectable', 'true');
    const press = (event) => {
      const element = event.target.closest?.('.zelk-select__option');
      if (!element || !list.contains(element)) return;
      event.preventDefault();
      event.stopPropagation();
      if (element.classList.contains('zelk-select__option--disabled')) return;
      if (event.type === 'click' || this._pressed.has(element)) return;
      // A touch is followed by a compatibility mousedown; one press selects once.
      this._pressed.add(element);
      const option = findOption(this._state.options, element.dataset.value) ??
          findOption(this._shown(), element.dataset.value);
      if (option) this._choose(option);
    };
    list.addEventListener('mousedown', press);
    list.addEventListener('click', press);
    list.addEventListener('touchstart', press, {passive: false});
    this._list = list;
    this.ownerDocument.body.appendChild(list);
    this._renderList();
    this.dispatchEvent(new CustomEvent('open'));
    if (this.multiple) this._filterInput()?.focus();
  }

  _close() {
    if (!this._state.open) return;
    this._state.open = false;
    this._state.filterTerm = '';
    this._state.highlighted = -1;
    this._list?.remove();
    this._list = null;
    this._trigger.removeAttribute('aria-activedescendant');
    const filter = this._filterInput();
    if (filter) filter.value = '';
    this.dispatchEvent(new CustomEvent('close'));
  }

  _place() {
    const list = this._list;
    if (!list || !this._trigger) return;
    const view = this.ownerDocument.defaultView;
    const rect = this._trigger.getBoundingClientRect();
    const height = list.offsetHeight || PLACEHOLDER_LIST_HEIGHT;
    const below = view.innerHeight - rect.bottom;
    const above = rect.top;
    const top = below < height && above > below ? rect.top - height : rect.bottom;
    list.style.top = `${top}px`;
    list.style.left = `${rect.left}px`;
    list.style.width = `${rect.width}px`;
  }

  _renderList() {
    const list = this._list;
    if (!list) return;
    const doc = this.ownerDocument;
    list.replaceChildren();
    this._trigger.removeAttribute('aria-activedescendant');
    const shown = this._shown();
    if (this._state.loading) {
      list.appendChild(div.class('zelk-select__empty')('Searching...').build(doc));
    } else if (shown.length === 0) {
      const term = this._state.filterTerm;
      const text = term ? `No matches for '${term}'` : 'No options available';
      list.appendChild(div.class('zelk-select__empty')(text).build(doc));
    } else {
      let index = 0;
      const selectedValues = new Set(this._state.selected.map((entry) => String(entry.value)));
      for (const option of shown) {
        if (option.type === 'separator') {
          list.appendChild(div.class('zelk-select__separator').ariaHidden('true')().build(doc));
        } else if (option.type === 'group') {
          list.appendChild(
              div.class('zelk-select__group-header')
                  .role('presentation')(
                      span.class('zelk-select__option-label')(option.label),
                      option.icon ? span.class('zelk-select__option-icon')(option.icon) : null)
                  .build(doc));
          for (const item of option.items ?? []) {
            list.appendChild(this._optionElement(item, index++, selectedValues));
          }
        } else {
          list.appendChild(this._optionElement(option, index++, selectedValues));
        }
      }
    }
    this._place();
  }

  _optionElement(option, index, selectedValues) {
    const selected = selectedValues.has(String(option.value));
    const highlighted = index === this._state.highlighted;
    const classes = ['zelk-select__option'];
    if (selected) classes.push('zelk-select__option--selected');
    if (highlighted) classes.push('zelk-select__option--highlighted');
    if (option.disabled) classes.push('zelk-select__option--disabled');
    const element =
        div.class(classes.join(' '))
            .id(`${this._listId}-${index}`)
            .role('option')
            .ariaSelected(String(selected))
            .dataValue(String(option.value))
            .dataIndex(String(index))
            .ariaDisabled(option.disabled ? 'true' : null)(
                span.class('zelk-select__option-label')(option.label),
                option.icon ? span.class('zelk-select__option-icon')(option.icon) : null)
            .build(this.ownerDocument);
    element.addEventListener('mouseenter', () => {
      if (option.disabled || this._state.highlighted === index) return;
      this._state.highlighted = index;
      this._renderList();
    });
    if (highlighted) this._trigger.setAttribute('aria-activedescendant', element.id);
    return element;
  }

  _choose(option) {
    if (this.multiple) {
      if (this._state.selected.some((entry) => String(entry.value) === String(option.value))) {
        this._deselect(option.value);
        return;
      }
      this._state.selected = [...this._state.selected, entryOf(option)];
      this.dispatchEvent(new CustomEvent('selected', {detail: entryOf(option)}));
      this._state.filterTerm = '';
      const filter = this._filterInput();
      if (filter) filter.value = '';
      this._renderList();
    } else {
      this._state.selected = [entryOf(option)];
      this.dispatchEvent(new CustomEvent('selected', {detail: entryOf(option)}));
      this._close();
    }
    this._syncHidden();
    this._announceChange();
  }

  _deselect(value) {
    const before = this._state.selected;
    const removed = before.find((entry) => String(entry.value) === String(value));
    this._state.selected = before.filter((entry) => entry !== removed);
    this._syncHidden();
    if (removed) this.dispatchEvent(new CustomEvent('deselected', {detail: {...removed}}));
    if (this._state.selected.length === 0) this.dispatchEvent(new CustomEvent('clear'));
    this._announceChange();
    if (this._state.open) this._renderList();
  }

  _announceChange() {
    this.dispatchEvent(new Event('change', {bubbles: true}));
    this.dispatchEvent(new Event('input', {bubbles: true}));
  }

  _onFilterInput(field) {
    this._state.filterTerm = field.value;
    if (this._filterCallback) {
      clearTimeout(this._searchTimer);
      this._state.loading = true;
      this._renderList();
      const term = field.value;
      this._searchTimer = setTimeout(async () => {
        try {
          const result = await this._filterCallback(term);
          if (Array.isArray(result)) this._state.options = result;
        } catch (error) {
          console.error('[zelk-select] Filter callback error:', error);
        }
        this._state.loading = false;
        this._renderList();
      }, SEARCH_PAUSE_MS);
    } else {
      this._renderList();
    }
    if (!this._state.open) this._open(true);
  }

  _onFilterKey(event, field) {
    if (event.key === 'Backspace' && field.value === '' && this.multiple &&
        this._state.selected.length > 0) {
      event.preventDefault();
      this._deselect(this._state.selected[this._state.selected.length - 1].value);
      return;
    }
    if (!this.creatable || (event.key !== 'Enter' && event.key !== ',')) return;
    const text = field.value.trim();
    if (text === '') {
      if (event.key === ',') event.preventDefault();
      return;
    }
    if (event.key === 'Enter' && this._state.open) {
      const highlighted = selectableOptions(this._shown())[this._state.highlighted];
      if (highlighted && !highlighted.disabled) return;
    }
    event.preventDefault();
    event.stopPropagation();
    if (this._state.selected.some((entry) => String(entry.value) === text)) {
      field.value = '';
      this._state.filterTerm = '';
      if (this._state.open) this._renderList();
      return;
    }
    const entry = {value: text, label: text};
    if (this.multiple) {
      field.value = '';
      this._state.selected = [...this._state.selected, entry];
      this.dispatchEvent(new CustomEvent('selected', {detail: {...entry}}));
      this._state.filterTerm = '';
      this._syncHidden();
      this._announceChange();
      // The trigger is rebuilt when the selection's change is announced; the focus goes on
      // typing in the new filter input.
      queueMicrotask(() => {
        this._filterInput()?.focus();
        if (this._state.open) this._renderList();
      });
    } else {
      this._state.selected = [entry];
      this.dispatchEvent(new CustomEvent('selected', {detail: {...entry}}));
      this._state.filterTerm = '';
      this._syncHidden();
      this._announceChange();
      this._close();
    }
  }

  _outsidePress(event) {
    if (!this._state.open) return;
    const target = event.target;
    if (this._trigger.contains(target) || this._list?.contains(target)) return;
    this._close();
  }

  _moveHighlight(step) {
    const options = selectableOptions(this._shown());
    const count = options.length;
    if (count === 0) return;
    let index = this._state.highlighted;
    for (let tries = 0; tries < count; tries++) {
      index = index < 0 ? (step > 0 ? 0 : count - 1) : (index + step + count) % count;
      if (!options[index].disabled) {
        this._highlight(index);
        return;
      }
    }
  }

  _highlightFirstFrom(options, start, step) {
    for (let index = start; index >= 0 && index < options.length; index += step) {
      if (!options[index].disabled) {
        this._highlight(index);
        return;
      }
    }
  }

  _highlight(index) {
    this._state.highlighted = index;
    this._renderList();
    this._list?.querySelector('.zelk-select__option--highlighted')?.scrollIntoView({
      block: 'nearest',
    });
  }

  _documentKey(event) {
    if (this._state.disabled || !this._trigger) return;
    const active = this.ownerDocument.activeElement;
    if (!this.contains(active)) return;
    const inFilter = active.classList.contains('zelk-select__filter');
    const open = this._state.open;
    const key = event.key;
    // Space works the closed select like Enter does, as on a native select, unless it is
    // being typed into the filter.
    const activates = key === 'Enter' || (key === ' ' && !inFilter);
    if (key === 'Escape') {
      if (!open) return;
      event.preventDefault();
      this._close();
      this._trigger.focus();
    } else if (activates) {
      event.preventDefault();
      if (!open) {
        this._open(false);
        return;
      }
      const option = selectableOptions(this._shown())[this._state.highlighted];
      if (option && !option.disabled) this._choose(option);
    } else if (key === 'Tab') {
      if (open) this._close();
    } else if (key === 'ArrowDown' || key === 'ArrowUp') {
      event.preventDefault();
      if (!open)
        this._open(false);
      else
        this._moveHighlight(key === 'ArrowDown' ? 1 : -1);
    } else if ((key === 'Home' || key === 'End') && open && !inFilter) {
      event.preventDefault();
      const options = selectableOptions(this._shown());
      if (key === 'Home')
        this._highlightFirstFrom(options, 0, 1);
      else
        this._highlightFirstFrom(options, options.length - 1, -1);
    } else if (key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey && !inFilter) {
      event.preventDefault();
      if (!open) this._open(false);
      const wanted = key.toLowerCase();
      const options = selectableOptions(this._shown());
      const at = options.findIndex(
          (option) =>
              !option.disabled && String(option.label ?? '').toLowerCase().startsWith(wanted));
      if (at >= 0) this._highlight(at);
    }
  }
}

if (!customElements.get('zelk-select')) customElements.define('zelk-select', ZelkSelect);
