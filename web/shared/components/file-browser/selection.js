// Selection, the keyboard, the clipboard and the context menus of the listing. Methods of
// ZelkFileBrowserBase.
import {
  ConflictError, DOUBLE_CLICK_MS, dangerHoldButton, entryPath, h, isDir, lastSegment, messageOf, readClipboard, toast,
  writeClipboard,
} from './support.js';
import { markSelected } from './listing.js';

// The card a row below (direction 1) or above (-1) the card at `index` of a grid, in the same
// column: each run (folders, files, deleted files) starts a row of its own, so a step across
// runs lands in the next run's first row or the previous run's last, and a shorter row gives
// its last card. Past either end the step stops at the first or the last card.
export function gridRowStep(view, index, direction) {
  const lengths = view.runLengths();
  const columns = view.columns;
  const starts = lengths.map((_, run) => lengths.slice(0, run).reduce((sum, n) => sum + n, 0));
  let run = 0;
  while (index >= starts[run] + lengths[run]) run += 1;
  const position = index - starts[run];
  const target = position + direction * columns;
  if (target >= 0 && target < lengths[run]) return starts[run] + target;
  const rowOf = (n) => Math.floor(n / columns);
  if (direction > 0 && rowOf(position) < rowOf(lengths[run] - 1)) return starts[run] + lengths[run] - 1;
  let other = run + direction;
  while (other >= 0 && other < lengths.length && lengths[other] === 0) other += direction;
  if (other < 0) return 0;
  if (other >= lengths.length) return starts[run] + lengths[run] - 1;
  const row = direction > 0 ? 0 : rowOf(lengths[other] - 1) * columns;
  return starts[other] + Math.min(row + (position % columns), lengths[other] - 1);
}

export class SelectionMethods {
  _entryOf(tab, element) {
    const name = element.dataset.name;
    if (element.dataset.deleted === 'true') return tab._deletedEntries.find((e) => e.name === name) || null;
    return tab.entries.find((e) => e.name === name) || null;
  }

  _entryByName(tab, name) {
    return tab.entries.find((e) => e.name === name) || tab._deletedEntries.find((e) => e.name === name) || null;
  }

  _onEntryClick(tab, event) {
    const element = event.target.closest('.file-entry');
    if (!element) return;
    // The second click of a double-click belongs to the first one's entry: the first may have
    // opened a preview that moved the rows, and this click may have landed on another.
    const first = tab._firstClick;
    if (event.detail > 1 && first && performance.now() - first.at < DOUBLE_CLICK_MS) return;
    tab._firstClick = { element, at: performance.now() };
    const entry = this._entryOf(tab, element);
    if (!entry) return;
    this._setRovingFocus(tab, element, false);
    this._selectEntry(tab, entry, { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey && !(event.ctrlKey || event.metaKey) });
  }

  _selectEntry(tab, entry, { toggle = false, range = false } = {}) {
    const path = entryPath(tab, entry.name);
    if (toggle) {
      if (tab.selectedEntries.has(path)) tab.selectedEntries.delete(path);
      else tab.selectedEntries.add(path);
      tab.lastSelectedAnchor = path;
    } else if (range) {
      const visible = this._visibleEntries(tab);
      let from = visible.findIndex((e) => entryPath(tab, e.name) === tab.lastSelectedAnchor);
      if (from < 0) from = 0;
      const to = visible.indexOf(entry);
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      for (let i = lo; i <= hi; i += 1) tab.selectedEntries.add(entryPath(tab, visible[i].name));
    } else {
      tab.selectedEntries = new Set([path]);
      tab.lastSelectedAnchor = path;
      tab.preview_entry = entry;
      tab.preview_component = null;
      if (isDir(entry) && !entry._deleted) this._showDirectoryPreview(tab);
      else this._loadPreview(tab);
    }
    this._refreshSelection(tab);
    this._updateSelectionBar(tab);
  }

  // Visits the elements marked before and those of the selection, not the whole listing.
  _refreshSelection(tab) {
    const view = tab._view;
    if (!view) return;
    for (const element of [...view.selected]) {
      if (!tab.selectedEntries.has(entryPath(tab, element.dataset.name))) markSelected(view, element, false);
    }
    for (const path of tab.selectedEntries) {
      const element = view.byName.get(lastSegment(path));
      if (element && entryPath(tab, element.dataset.name) === path) markSelected(view, element, true);
    }
  }

  _clearSelection(tab) {
    tab.selectedEntries.clear();
    tab.lastSelectedAnchor = null;
    tab.preview_entry = null;
    tab.preview_component = null;
    this._refreshSelection(tab);
    this._updateSelectionBar(tab);
    this._hidePreview(tab);
  }

  _selectedEntries(tab) {
    const found = [];
    for (const path of tab.selectedEntries) {
      const name = lastSegment(path);
      const entry = this._entryByName(tab, name);
      if (entry) found.push(entry);
    }
    return found;
  }

  _updateSelectionBar(tab) {
    const container = this._container(tab);
    const left = container?.querySelector('.selection-actions-left');
    if (!left) return;
    const count = tab.selectedEntries.size;
    left.classList.toggle('invisible', count === 0);
    left.replaceChildren();
    if (count === 0) return;
    const matched = this._selectedEntries(tab);
    const allDeleted = matched.length > 0 && matched.every((e) => e._deleted);
    const canDelete = matched.length > 0 && matched.every((e) => this._hasPermission('d', e));
    const canRestore = matched.some((e) => e._deleted) && matched.every((e) => this._hasPermission('u', e));
    left.append(h('span', { class: 'selection-count', 'aria-live': 'polite' }, `${count} selected`));
    const del = dangerHoldButton('selection-delete', 'Delete Selected');
    del.classList.toggle('hidden', allDeleted || !canDelete);
    del.addEventListener('confirm', () => this._deleteSelected(tab));
    const restore = h('button', { type: 'button', class: 'primary small selection-restore' }, 'Undelete Selected');
    restore.classList.toggle('hidden', !canRestore);
    restore.addEventListener('click', () => this._restoreSelected(tab));
    left.append(del, restore);
    this._appendHook(left, this.selectionActions(tab));
    const clear = h('button', { type: 'button', class: 'secondary small selection-clear' }, 'Clear Selection');
    clear.addEventListener('click', () => this._clearSelection(tab));
    left.append(clear);
    if (typeof this.selectionActionsRight === 'function') this._appendHook(left, this.selectionActionsRight(tab));
    this._bindSelectionBarExtra(left, tab);
  }

  async _deleteSelected(tab) {
    await this._deletePaths(tab, [...tab.selectedEntries]);
  }

  async _deletePaths(tab, paths) {
    for (const path of paths) {
      try {
        await this.deletePath(path);
      } catch (error) {
        toast(`Delete failed for ${lastSegment(path)}: ${messageOf(error)}`, 'error');
      }
    }
    tab.selectedEntries.clear();
    tab.lastSelectedAnchor = null;
    tab.preview_entry = null;
    this._hidePreview(tab);
    await this._fetchListing(tab);
  }

  // ---- keyboard ----

  _rows(tab) {
    this._buildAll(tab);
    return [...(this._container(tab)?.querySelectorAll('.tab-listing .file-entry') || [])];
  }

  // One row or card of the listing is its tab stop.
  _setRovingFocus(tab, element, focus = true) {
    const view = tab._view;
    if (view?.focusRow && view.focusRow !== element) view.focusRow.tabIndex = -1;
    element.tabIndex = 0;
    if (view) view.focusRow = element;
    tab._focusName = element.dataset.name;
    if (focus) element.focus();
  }

  // The focus comes back without a scroll: a listing drawn again keeps its place, and a row
  // pulled into view would move the reader, perhaps to the end, where the next page loads.
  _restoreRowFocus(tab) {
    const view = tab._view;
    const row = view && (view.byName.get(tab._focusName) || view.first());
    if (!row) return;
    this._setRovingFocus(tab, row, false);
    row.focus({ preventScroll: true });
  }

  _onListingKey(tab, event) {
    const element = event.target.closest?.('.file-entry');
    if (!element || event.target !== element) return;
    const rows = this._rows(tab);
    const index = rows.indexOf(element);
    const moves = { ArrowDown: 1, ArrowUp: -1, Home: -index, End: rows.length - 1 - index };
    if (tab._view?.grid) {
      Object.assign(moves, { ArrowRight: 1, ArrowLeft: -1 });
      moves.ArrowDown = gridRowStep(tab._view, index, 1) - index;
      moves.ArrowUp = gridRowStep(tab._view, index, -1) - index;
    }
    if (event.key in moves) {
      event.preventDefault();
      const next = rows[Math.max(0, Math.min(rows.length - 1, index + moves[event.key]))];
      if (!next) return;
      this._setRovingFocus(tab, next);
      next.scrollIntoView({ block: 'nearest' });
      if (event.shiftKey) {
        const entry = this._entryOf(tab, next);
        if (!tab.lastSelectedAnchor) tab.lastSelectedAnchor = entryPath(tab, element.dataset.name);
        if (entry) this._selectEntry(tab, entry, { range: true });
      }
      return;
    }
    const entry = this._entryOf(tab, element);
    if (!entry) return;
    if (event.key === ' ' && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      this._selectEntry(tab, entry, { toggle: true });
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (isDir(entry) && !entry._deleted) this._navigate(tab, `${entryPath(tab, entry.name)}/`);
      else this._selectEntry(tab, entry);
    } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
      event.preventDefault();
      const box = element.getBoundingClientRect();
      this._openEntryMenu(tab, entry, box.left + 16, box.bottom, true);
    }
  }

  _handleKeyDown(event) {
    const target = event.target;
    if (target && target.closest?.('input, textarea, select, [contenteditable="true"], zelk-modal, .context-menu')) return;
    const tab = this._activeTab();
    if (!tab) return;
    const ctrl = event.ctrlKey || event.metaKey;
    const key = event.key;
    if (ctrl && (key === 'a' || key === 'A') && !event.shiftKey) {
      event.preventDefault();
      const visible = this._visibleEntries(tab).filter((e) => !e._deleted);
      tab.selectedEntries = new Set(visible.map((e) => entryPath(tab, e.name)));
      tab.lastSelectedAnchor = visible.length ? entryPath(tab, visible[visible.length - 1].name) : null;
      this._refreshSelection(tab);
      this._updateSelectionBar(tab);
    } else if (key === 'Escape' && tab.selectedEntries.size > 0) {
      this._clearSelection(tab);
    } else if (ctrl && !event.shiftKey && (key === 'c' || key === 'C') && tab.selectedEntries.size > 0) {
      event.preventDefault();
      this._copy(tab, [...tab.selectedEntries], 'copy');
    } else if (ctrl && (key === 'x' || key === 'X') && tab.selectedEntries.size > 0) {
      event.preventDefault();
      if (this._selectionAllows(tab, 'u')) this._copy(tab, [...tab.selectedEntries], 'cut');
    } else if (ctrl && event.shiftKey && (key === 'V' || key === 'v')) {
      event.preventDefault();
      if (this._hasPermission('c')) this._pasteAsLinks();
    } else if (ctrl && (key === 'v' || key === 'V')) {
      event.preventDefault();
      if (this._hasPermission('c')) this._paste();
    } else if (key === 'Delete' && tab.selectedEntries.size > 0) {
      event.preventDefault();
      if (this._selectionAllows(tab, 'd')) this._deleteWithConsent(tab, this._selectedEntries(tab).filter((e) => !e._deleted));
    }
  }

  // A shortcut obeys the flags its button does: every live entry of the selection must grant it.
  _selectionAllows(tab, flag) {
    const live = this._selectedEntries(tab).filter((e) => !e._deleted);
    return live.length > 0 && live.every((e) => this._hasPermission(flag, e));
  }

  // A delete that takes a folder, or more than one item, is confirmed first; one file goes at once.
  async _deleteWithConsent(tab, entries) {
    if (entries.length === 0) return;
    if (entries.length > 1 || isDir(entries[0])) {
      const what = entries.length > 1 ? `${entries.length} items` : `the folder "${entries[0].name}" and everything in it`;
      const yes = await this._confirm('Delete', `Delete ${what}? Deleted files can be restored from the deleted files.`);
      if (!yes) return;
    }
    await this._deletePaths(tab, entries.map((e) => entryPath(tab, e.name)));
  }

  // ---- clipboard ----

  _clipboardMatches(clip) {
    const scope = this._clipboardScope();
    return !scope || clip.scope === scope;
  }

  _copy(tab, paths, mode) {
    writeClipboard({ mode, paths, scope: this._clipboardScope() });
    toast(mode === 'cut' ? 'Files cut!' : 'Files copied!', 'success');
    this._showClipboard();
  }

  // The paths on a cut clipboard that this tab's relationship may paste, or null.
  _cutPaths(clip = readClipboard()) {
    return clip?.mode === 'cut' && this._clipboardMatches(clip) ? new Set(clip.paths) : null;
  }

  // Every tab's Paste button and cut marks follow the clipboard; the listings stay as they are.
  _showClipboard() {
    const cut = this._cutPaths();
    for (const tab of this._tabs) {
      if (!this._container(tab)) continue;
      this._refreshHeader(tab);
      const view = tab._view;
      if (!view) continue;
      for (const element of view.cut) element.classList.remove('cut-row');
      view.cut.clear();
      for (const path of cut || []) {
        const element = view.byName.get(lastSegment(path));
        if (!element || element.dataset.deleted || entryPath(tab, element.dataset.name) !== path) continue;
        element.classList.add('cut-row');
        view.cut.add(element);
      }
    }
  }

  _refuseForeignClipboard(clip) {
    if (this._clipboardMatches(clip)) return false;
    toast('Paste failed: the clipboard holds files of another sync relationship', 'error');
    return true;
  }

  // Asks once what to do with names the batch would write onto: 'replace', 'keep_both', or
  // null for Cancel (also Escape and the dialog's close).
  _askConflict(paths) {
    const names = paths.map(lastSegment);
    const text = h('p', { class: 'confirm-modal-text conflict-text' });
    text.textContent = names.length > 1
      ? `${names.length} items with these names are already here: ${names.slice(0, 5).join(', ')}${names.length > 5 ? ', \u2026' : ''}.`
      : `"${names[0]}" is already here.`;
    return this._ask({
      title: names.length > 1 ? 'Items already exist' : 'Item already exists',
      content: [text],
      buttons: [
        { label: 'Cancel', className: 'secondary small conflict-cancel', value: null },
        { label: 'Keep both', className: 'primary small conflict-keep-both', value: 'keep_both' },
        { label: 'Replace', className: 'danger small conflict-replace', value: 'replace' },
      ],
      dismissed: null,
      focus: 1,
    });
  }

  // Runs one write of a batch. Its first refusal for an existing name asks; the answer holds
  // for the rest of the batch. Resolves to the write's result, or throws 'cancelled'.
  async _writeWithConsent(batch, write) {
    if (batch.choice) return write(batch.choice);
    try {
      return await write('refuse');
    } catch (error) {
      if (!(error instanceof ConflictError)) throw error;
      batch.choice = await this._askConflict(error.conflicts);
      if (!batch.choice) {
        batch.cancelled = true;
        throw error;
      }
      return write(batch.choice);
    }
  }

  async _paste() {
    const clip = readClipboard();
    const tab = this._activeTab();
    if (!clip || !tab || this._refuseForeignClipboard(clip)) return;
    const batch = {};
    const base = entryPath(tab, '').slice(0, -1);
    try {
      if (clip.mode === 'copy') {
        await this._writeWithConsent(batch, (choice) => this._pasteAsCopy(clip.paths, tab.path, choice));
      } else {
        for (const path of clip.paths) {
          await this._writeWithConsent(batch, (choice) => this.renamePath(path, `${base}/${lastSegment(path)}`, choice));
        }
      }
      writeClipboard(null);
      await this._fetchListing(tab);
      toast('Files pasted!', 'success');
    } catch (error) {
      await this._fetchListing(tab);
      if (batch.cancelled) toast('Paste cancelled: nothing was replaced', 'info');
      else toast(`Paste failed: ${messageOf(error)}`, 'error');
    }
    this._showClipboard();
  }

  async _pasteAsLinks() {
    const clip = readClipboard();
    const tab = this._activeTab();
    if (!clip || !tab || this._refuseForeignClipboard(clip)) return;
    let failed = 0;
    for (const source of clip.paths) {
      try {
        await this._createSymlink(entryPath(tab, lastSegment(source)), source);
      } catch {
        failed += 1;
      }
    }
    writeClipboard(null);
    await this._fetchListing(tab);
    if (failed > 0) toast(`${failed} symlink(s) failed`, 'error');
    else toast('Symlinks created!', 'success');
  }

  // ---- context menus ----

  _closeContextMenu() {
    if (this._contextMenu) {
      this._contextMenu.menu.remove();
      document.removeEventListener('click', this._contextMenu.outside, true);
      const back = this._contextMenu.returnFocus;
      this._contextMenu = null;
      if (back && back.isConnected) back.focus();
    }
  }

  _showMenu(items, x, y, fromKeyboard) {
    this._closeContextMenu();
    const mod = navigator.platform.includes('Mac') ? 'Cmd' : 'Ctrl';
    const menu = h('div', { class: 'context-menu', role: 'menu', 'aria-label': 'Actions' });
    for (const item of items) {
      if (item.separator) {
        menu.append(h('hr', { class: 'context-menu-separator' }));
        continue;
      }
      const row = h('div', {
        class: `context-menu-item${item.danger ? ' context-menu-danger' : ''}`,
        role: 'menuitem', tabindex: '-1', 'data-context': item.action,
      }, item.text, item.hint ? h('span', { class: 'context-menu-hotkey' }, item.hint.replace('{mod}', mod)) : null);
      row.addEventListener('click', (event) => {
        event.stopPropagation();
        this._closeContextMenu();
        item.run();
      });
      menu.append(row);
    }
    menu.addEventListener('keydown', (event) => {
      const rows = [...menu.querySelectorAll('.context-menu-item')];
      const at = rows.indexOf(document.activeElement);
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        const step = event.key === 'ArrowDown' ? 1 : -1;
        rows[(at + step + rows.length) % rows.length]?.focus();
      } else if (event.key === 'Escape' || event.key === 'Tab') {
        event.preventDefault();
        this._closeContextMenu();
      } else if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        document.activeElement?.click();
      }
    });
    menu.style.left = `${x}px`;
    menu.style.top = `${y}px`;
    document.body.append(menu);
    const box = menu.getBoundingClientRect();
    if (box.right > window.innerWidth) menu.style.left = `${x - box.width}px`;
    if (box.bottom > window.innerHeight) menu.style.top = `${y - box.height}px`;
    const outside = (event) => {
      if (!menu.contains(event.target)) this._closeContextMenu();
    };
    const returnFocus = document.activeElement;
    this._contextMenu = { menu, outside, returnFocus };
    setTimeout(() => {
      if (this._contextMenu?.menu === menu) document.addEventListener('click', outside, true);
    }, 0);
    if (fromKeyboard) menu.querySelector('.context-menu-item')?.focus();
  }

  _onContextMenu(tab, event) {
    const element = event.target.closest('.file-entry');
    if (!element) {
      this._onBackgroundMenu(tab, event);
      return;
    }
    event.preventDefault();
    if (element.dataset.deleted === 'true') {
      this._closeContextMenu();
      return;
    }
    const entry = tab.entries.find((e) => e.name === element.dataset.name);
    if (!entry) return;
    this._openEntryMenu(tab, entry, event.clientX, event.clientY, event.detail === 0 && event.button !== 2);
  }

  _openEntryMenu(tab, entry, x, y, fromKeyboard) {
    if (entry._deleted) return;
    const path = entryPath(tab, entry.name);
    const paths = () => (tab.selectedEntries.size > 0 ? [...tab.selectedEntries] : [path]);
    const items = [{ action: 'preview', text: 'Preview', run: () => {
      tab.preview_entry = entry;
      tab.preview_component = null;
      if (isDir(entry)) this._showDirectoryPreview(tab);
      else this._loadPreview(tab);
    } }];
    if (this._hasPermission('y') && typeof this._openShareDialog === 'function') {
      items.push({ action: 'share', text: 'Share', run: () => this._openShareDialog([isDir(entry) ? `${path}/` : path]) });
    }
    if (this._hasPermission('u')) items.push({ action: 'cut', text: 'Cut ', hint: '{mod}+X', run: () => this._copy(tab, paths(), 'cut') });
    items.push({ action: 'copy', text: 'Copy ', hint: '{mod}+C', run: () => this._copy(tab, paths(), 'copy') });
    if (readClipboard() && this._hasPermission('c')) items.push({ action: 'paste', text: 'Paste ', hint: '{mod}+V', run: () => this._paste() });
    if (this._hasPermission('d', entry)) {
      items.push({ separator: true });
      items.push({ action: 'delete-instant', text: 'Delete ', hint: 'Del', danger: true, run: () => this._deleteWithConsent(tab, [entry]) });
    }
    this._showMenu(items, x, y, fromKeyboard);
  }

  _onBackgroundMenu(tab, event) {
    if (event.target.closest('.file-entry, input, textarea, select, .preview-panel button')) return;
    event.preventDefault();
    this._closeContextMenu();
    if (!readClipboard() || !this._hasPermission('c')) return;
    this._showMenu([{ action: 'paste', text: 'Paste ', hint: '{mod}+V', run: () => this._paste() }],
      event.clientX, event.clientY, false);
  }
}
