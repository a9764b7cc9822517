// The file browser's whole user interface: tabs, the paged listing in a list or a grid, the
// selection and clipboard, uploads, the preview panel, deleted files and versions. It reaches
// data only through the backend methods that a subclass supplies. This file holds the tabs, the
// page skeleton, the directory header and the permission test; each other part lives in a
// module of file-browser/ whose methods are mixed into the class below.
import { askDialog } from '../../zelk/dialog.js';
import { loadPrefs, getPref, mergePrefs } from '../preferences.js';
import { ConfigEditorMethods } from './file-browser/config-editors.js';
import { FileOperationMethods } from './file-browser/file-operations.js';
import { HistoryMethods } from './file-browser/history.js';
import { ListingMethods } from './file-browser/listing.js';
import { PreviewMethods } from './file-browser/preview.js';
import { SelectionMethods } from './file-browser/selection.js';
import { SharedPathMethods } from './file-browser/shared-paths.js';
import { SnapshotButtonMethods } from './file-browser/snapshot-button.js';
import { ThumbnailMethods } from './file-browser/thumbnails.js';
import { PAGE_SIZE, entryPath, h, iconSvg, readClipboard, truncate } from './file-browser/support.js';

export { encodePathSegments, h, truncate } from './file-browser/support.js';
export { isSystemFile, loadPreviewComponent } from './file-browser/preview.js';
export { remainingText } from './file-browser/file-operations.js';

const CONFIG_FOLDER = '.zelkon-config';
const PERMISSION_LETTERS = 'crudlify';

export function isConfigFolder(path) {
  return path.includes(`/${CONFIG_FOLDER}`);
}

export class ZelkFileBrowserBase extends HTMLElement {
  constructor() {
    super();
    this._tabs = [];
    this._active_tab_id = null;
    this._tab_counter = 0;
    this._showHidden = false;
    this._sortField = 'name';
    this._sortOrder = 'asc';
    this._loadsSuspended = false;
    this._contextMenu = null;
    this._onKeyDown = (event) => this._handleKeyDown(event);
    this._mounted = false;
    this._thumbnailQueue = [];
    this._thumbnailsRunning = 0;
  }

  // ---- backend: a subclass supplies these ----

  _notImplemented(name) {
    return new Error(`ZelkFileBrowserBase.${name}() must be implemented by subclass`);
  }

  async browse() { throw this._notImplemented('browse'); }
  fileUrl() { throw this._notImplemented('fileUrl'); }
  // Where a preview or a thumbnail reads the file: a URL, or a promise of one for a subclass that
  // must fetch the bytes first. `owned`: the caller releases an object URL once it has read it.
  getPreviewSrc(path) { return this.fileUrl(path); }
  async upload() { throw this._notImplemented('upload'); }
  async uploadWithProgress(path, file, onProgress) {
    await this.upload(path, file, file.type || 'application/octet-stream');
    onProgress(file.size, file.size);
  }
  async deletePath() { throw this._notImplemented('deletePath'); }
  async renamePath() { throw this._notImplemented('renamePath'); }
  async createDirectory() { throw this._notImplemented('createDirectory'); }
  async readFile() { throw this._notImplemented('readFile'); }
  openNewTab() { throw this._notImplemented('openNewTab'); }
  // Whether the server still has the file of a row whose local copy would be shown instead.
  async _onServer() { return true; }
  async _fetchDeleted() { return []; }
  async _restoreFile() { throw new Error('Restore not implemented'); }
  async _fetchVersionHistory() { return []; }
  async _fetchSnapshotList() { return []; }
  async _createSnapshot() { throw new Error('Snapshot not implemented'); }
  async _restoreFromSnapshot() { throw new Error('Restore from snapshot not implemented'); }
  async _pasteAsCopy() { throw new Error('_pasteAsCopy must be implemented by subclass'); }
  async _createSymlink() { throw new Error('_createSymlink must be implemented by subclass'); }

  // The rights assumed in a folder whose listing names none (an empty folder opened directly):
  // none here; the server refuses what it must either way.
  _unlistedRights() { return null; }

  // A subclass that scopes the clipboard (for example to one relationship) names the scope of
  // the active tab here; pastes into another scope are refused.
  _clipboardScope() { return null; }

  // ---- hooks ----

  renderNoTabContent() { return h('div', { class: 'empty-state' }, 'No tabs open.'); }
  rootLabel() { return 'Root'; }
  directoryActions() { return null; }
  syncStatusIndicator() { return null; }
  // What an entry's indicator depends on: entries with the same key are given the same one.
  syncStatusKey() { return ''; }
  previewActions() { return null; }
  directoryPreviewActions() { return null; }
  selectionActions() { return null; }
  _bindSelectionBarExtra() {}

  _appendHook(parent, result) {
    if (result === null || result === undefined) return;
    const items = Array.isArray(result) ? result : [result];
    for (const item of items) {
      if (item === null || item === undefined) continue;
      // Hooks hand over nodes; a string is taken as constant markup of the page's own.
      if (typeof item === 'string') parent.insertAdjacentHTML('beforeend', item);
      else parent.append(item);
    }
  }

  // ---- lifecycle ----

  async connectedCallback() {
    if (this._mounted) return;
    this._mounted = true;
    this.tabIndex = 0;
    this.addEventListener('keydown', this._onKeyDown);
    await loadPrefs();
    this._showHidden = getPref('file_browser.show_hidden', false) === true;
    this._loadState();
    this._render();
    const active = this._activeTab();
    if (active) this._fetchListing(active);
  }

  disconnectedCallback() {
    this.removeEventListener('keydown', this._onKeyDown);
    this._closeContextMenu();
    this._mounted = false;
  }

  refresh() {}

  _loadState() {
    try {
      const saved = getPref('file_browser', {}) || {};
      this._active_tab_id = saved.active_tab_id || null;
      this._tab_counter = Number(saved.tab_counter) || 0;
      this._tabs = (Array.isArray(saved.tabs) ? saved.tabs : []).map((record) =>
        this._newTab({
          ...record,
          name: record.name || this.rootLabel(),
          page_size: record.page_size || PAGE_SIZE,
          preview_height: record.preview_height ?? null,
        }));
    } catch {
      this._tabs = [];
      this._active_tab_id = null;
    }
  }

  _newTab(record) {
    return {
      view_mode: 'list',
      page_size: PAGE_SIZE,
      preview_height: null,
      ...record,
      entries: [],
      total: null,
      loading: false,
      loading_more: false,
      preview_entry: null,
      preview_component: null,
      selectedEntries: new Set(),
      lastSelectedAnchor: null,
      _fetchError: null,
      _needsRefresh: false,
      _deletedEntries: [],
      _generation: 0,
    };
  }

  _persistTab(tab) {
    return {
      id: tab.id,
      name: tab.name,
      path: tab.path,
      view_mode: tab.view_mode,
      page_size: tab.page_size,
      preview_height: tab.preview_height,
    };
  }

  _saveState() {
    mergePrefs({
      file_browser: {
        tabs: this._tabs.map((tab) => this._persistTab(tab)),
        active_tab_id: this._active_tab_id,
        tab_counter: this._tab_counter,
      },
    }).catch(() => {});
  }

  _activeTab() {
    return this._tabs.find((tab) => tab.id === this._active_tab_id) || null;
  }

  _tabLabel(tab) {
    return truncate(`${tab.name || tab.id} ${tab.path}`, 30);
  }

  // ---- tabs ----

  _openTab(record) {
    this._tab_counter += 1;
    const tab = this._newTab({ id: `tab-${this._tab_counter}`, path: '/', ...record });
    this._tabs.push(tab);
    this._active_tab_id = tab.id;
    this._saveState();
    this._render();
    this._fetchListing(tab);
    return tab;
  }

  _switchTab(id) {
    if (id === this._active_tab_id) return;
    const tab = this._tabs.find((t) => t.id === id);
    if (!tab) return;
    const previous = this._activeTab();
    this._active_tab_id = id;
    if (previous) {
      this.querySelector(`#tab-content-${previous.id}`)?.classList.add('hidden');
      this.querySelector(`#tab-content-${id}`)?.classList.remove('hidden');
      const view = this.querySelector('#file-tab-view');
      if (view && view.activeTab !== id) view.switchTo(id);
    } else {
      this._render();
    }
    this._saveState();
    if (tab._needsRefresh) {
      tab._needsRefresh = false;
      this._fetchListing(tab);
    } else if (tab.entries.length === 0 && !tab.loading) {
      this._fetchListing(tab);
    } else {
      this._showPreview(tab);
    }
  }

  _closeTab(id) {
    const index = this._tabs.findIndex((t) => t.id === id);
    if (index < 0) return;
    this._releaseThumbnails(this._tabs[index]);
    this._tabs[index]._sizeWatch?.disconnect();
    this._tabs.splice(index, 1);
    if (this._active_tab_id === id) {
      this._active_tab_id = this._tabs.length ? this._tabs[this._tabs.length - 1].id : null;
    }
    this._saveState();
    this._render();
    const active = this._activeTab();
    if (active && active.entries.length === 0 && !active.loading) this._fetchListing(active);
  }

  _navigate(tab, path) {
    this._releaseThumbnails(tab);
    // The folder's own rights, from its entry in the listing left: an empty folder has no
    // entry of its own to read them from.
    const entered = tab.entries?.find((e) => !e._deleted && `${entryPath(tab, e.name)}/` === path);
    const known = tab.entries?.find((e) => e.effective_permissions && !e._sharedFile);
    tab._folderRights = entered?.effective_permissions || known?.effective_permissions || tab._folderRights || null;
    tab.path = path;
    tab.preview_entry = null;
    tab.preview_component = null;
    tab.selectedEntries.clear();
    tab.lastSelectedAnchor = null;
    tab._focusName = null;
    this._saveState();
    this.querySelector('#file-tab-view')?.updateLabel?.(tab.id, this._tabLabel(tab));
    this._hidePreview(tab);
    // Another folder opens at its top, not where the last one was scrolled to.
    const listing = this._container(tab)?.querySelector('.tab-listing');
    if (listing) listing.scrollTop = 0;
    this._fetchListing(tab);
  }

  // ---- rendering the page ----

  _render() {
    this.replaceChildren(h('div', { class: 'page-header' }, h('h2', { class: 'page-title' }, 'Files')));
    if (this._tabs.length > 0) {
      const view = document.createElement('zelk-tab-view');
      view.id = 'file-tab-view';
      view.setAttribute('closable', '');
      view.setAttribute('new-tab', '');
      this.append(view);
      for (const tab of this._tabs) view.addTab?.(tab.id, this._tabLabel(tab));
      if (this._active_tab_id && this._activeTab()) view.switchTo?.(this._active_tab_id);
      view.addEventListener('tab-change', (e) => this._switchTab(e.detail.tab));
      view.addEventListener('tab-close', (e) => this._closeTab(e.detail.tab));
      view.addEventListener('tab-new', () => this.openNewTab());
    }
    const active = this._activeTab();
    if (!active) {
      if (!this._active_tab_id || this._tabs.length === 0) {
        this._appendHook(this, this.renderNoTabContent());
      }
      return;
    }
    for (const tab of this._tabs) {
      const container = h('div', {
        class: tab.id === active.id ? 'tab-content' : 'tab-content hidden',
        id: `tab-content-${tab.id}`,
      });
      this.append(container);
      this._buildTabSkeleton(tab, container);
      this._updateTabContent(tab.id);
    }
    this._showPreview(active);
  }

  _container(tab) {
    return this.querySelector(`#tab-content-${tab.id}`);
  }

  _buildTabSkeleton(tab, container) {
    const header = h('div', { class: 'tab-header' });
    const selectionLeft = h('div', { class: 'selection-actions-left invisible' });
    const hiddenToggle = h('button', { class: 'toggle-hidden-btn small', type: 'button' }, iconSvg('eye'));
    const viewToggle = h('div', { class: 'view-toggle', role: 'group', 'aria-label': 'View' },
      h('button', { type: 'button', class: 'small', 'data-view': 'list', title: 'List view', 'aria-label': 'List view' }, '\u2630'),
      h('button', { type: 'button', class: 'small', 'data-view': 'grid', title: 'Grid view', 'aria-label': 'Grid view' }, '\u25A6'));
    const toolbar = h('div', { class: 'tab-toolbar' },
      h('div', { class: 'selection-bar' }, selectionLeft,
        h('div', { class: 'toolbar-right' }, hiddenToggle, viewToggle)));
    const listing = h('div', { class: 'tab-listing' });
    container.append(h('div', { class: 'tab-listing-area' }, header, toolbar, listing));
    container.append(this._buildPreviewPanel(tab));
    this._styleToolbar(tab, container);

    hiddenToggle.addEventListener('click', () => this._toggleHidden(tab));
    viewToggle.addEventListener('click', (event) => {
      const mode = event.target.closest('[data-view]')?.dataset.view;
      if (!mode || mode === tab.view_mode) return;
      tab.view_mode = mode;
      this._styleToolbar(tab, container);
      this._saveState();
      this._updateTabContent(tab.id);
    });
    this._bindListing(tab, listing);
    this._bindTabContentEvents(tab, container);
  }

  // For subclasses that bind more to a tab's container once it is built.
  _bindTabContentEvents() {}

  _styleToolbar(tab, container) {
    const toggle = container.querySelector('.toggle-hidden-btn');
    toggle.classList.toggle('primary', this._showHidden);
    toggle.classList.toggle('secondary', !this._showHidden);
    const title = this._showHidden ? 'Hide hidden and deleted files' : 'Show hidden and deleted files';
    toggle.title = title;
    toggle.setAttribute('aria-label', title);
    toggle.setAttribute('aria-pressed', String(this._showHidden));
    for (const button of container.querySelectorAll('.view-toggle button')) {
      const on = button.dataset.view === tab.view_mode;
      button.classList.toggle('primary', on);
      button.classList.toggle('secondary', !on);
      button.setAttribute('aria-pressed', String(on));
    }
  }

  async _toggleHidden(tab) {
    this._showHidden = !this._showHidden;
    mergePrefs({ file_browser: { show_hidden: this._showHidden } }).catch(() => {});
    for (const t of this._tabs) {
      const container = this._container(t);
      if (container) this._styleToolbar(t, container);
    }
    if (this._showHidden) await this._fetchDeletedEntries(tab);
    else tab._deletedEntries = [];
    this._updateTabContent(tab.id);
  }

  // ---- directory header ----

  _buildHeader(tab) {
    const crumbs = h('nav', { class: 'breadcrumbs', 'aria-label': 'Folder path' });
    const addCrumb = (label, path) => {
      crumbs.append(h('span', {
        class: 'breadcrumb-segment', 'data-path': path, tabindex: '0', role: 'link',
      }, label));
    };
    addCrumb(this.rootLabel(tab), '/');
    let sofar = '/';
    for (const segment of tab.path.split('/').filter(Boolean)) {
      sofar += `${segment}/`;
      crumbs.append(h('span', { class: 'breadcrumb-separator', 'aria-hidden': 'true' }, '/'));
      addCrumb(segment, sofar);
    }
    const go = (event) => {
      const target = event.target.closest('.breadcrumb-segment');
      if (target) this._navigate(tab, target.dataset.path);
    };
    crumbs.addEventListener('click', go);
    crumbs.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        go(event);
      }
    });

    const actions = h('div', { class: 'page-header-actions' });
    if (isConfigFolder(tab.path)) this._appendHook(actions, this._configButtons(tab));
    const paste = h('button', { type: 'button', class: 'secondary small header-paste-btn' }, 'Paste');
    paste.classList.toggle('hidden', !readClipboard() || !this._hasPermission('c'));
    paste.addEventListener('click', () => this._paste());
    actions.append(paste);
    this._appendHook(actions, this.directoryActions(tab));
    this._appendHook(actions, this._snapshotButton(tab));
    if (this._hasPermission('c')) {
      const input = h('input', { type: 'file', class: 'upload-input hidden', multiple: '' });
      const newFolder = h('button', { type: 'button', class: 'secondary small new-folder-button' }, 'New Folder');
      const upload = h('button', { type: 'button', class: 'primary small upload-button' }, 'Upload');
      newFolder.addEventListener('click', () => this._showNewFolderDialog());
      upload.addEventListener('click', () => input.click());
      input.addEventListener('change', () => {
        const files = [...input.files];
        input.value = '';
        if (files.length) this._uploadFiles(files);
      });
      actions.append(newFolder, upload, input);
    }
    return h('div', { class: 'page-header' }, crumbs, actions);
  }

  // ---- dialogs ----

  _modal(title) {
    const modal = document.createElement('zelk-modal');
    modal.setAttribute('title', title);
    return modal;
  }

  // Opens a dialog form: its button and (when asked) Enter in its first field submit, Cancel
  // and the modal's own close remove it, and the field takes the focus as it is shown.
  _showForm(modal, { submitButton, cancel, submit, remove, field, enterSubmits = true }) {
    submitButton.addEventListener('click', submit);
    cancel.addEventListener('click', remove);
    modal.addEventListener('close', remove);
    if (enterSubmits) {
      field.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          submit();
        }
      });
    }
    document.body.append(modal);
    // At once, before anyone can click or type: focus moved a moment later would be taken from
    // the field the user has gone on to, and the rest of the typing would land in this one.
    field.focus();
    return modal;
  }

  // A deletion's question: resolves to true for Delete, false for Cancel or any other close.
  _confirm(title, message) {
    const text = h('p', { class: 'confirm-modal-text' });
    text.textContent = message;
    return this._ask({
      title,
      content: [text],
      buttons: [
        { label: 'Cancel', className: 'secondary small confirm-cancel', value: false },
        { label: 'Delete', className: 'danger small confirm-ok', value: true },
      ],
      dismissed: false,
    });
  }

  // A question on a modal (askDialog's options). The parts ask through here, so that their
  // modules load where there is no DOM: node tests their pure helpers.
  _ask(question) {
    return askDialog(question);
  }

  // ---- permissions ----

  _hasPermission(flag, entry) {
    let rights = entry && entry.effective_permissions ? entry.effective_permissions : null;
    if (!rights) {
      const tab = this._activeTab();
      if (tab && tab._onlySharedFiles) rights = '--------';
      else {
        const first = tab?.entries.find((e) => e.effective_permissions && !e._sharedFile);
        rights = first ? first.effective_permissions
          : tab?._folderRights || window.AUTH?._sharePermissions || this._unlistedRights();
      }
    }
    if (!rights) return this._isRoot();
    const index = PERMISSION_LETTERS.indexOf(flag);
    if (index < 0 || flag.length !== 1 || rights.length <= index) return false;
    return rights[index] === flag;
  }

  _isRoot() {
    try {
      return window.AUTH?.currentUserId?.() === '00000000-0000-0000-0000-000000000000';
    } catch {
      return false;
    }
  }
}

// The parts' methods join the class's own; a name defined twice is a mistake, not an override.
for (const part of [ListingMethods, ThumbnailMethods, SelectionMethods, FileOperationMethods,
  PreviewMethods, HistoryMethods, ConfigEditorMethods, SharedPathMethods,
  SnapshotButtonMethods]) {
  for (const name of Object.getOwnPropertyNames(part.prototype)) {
    if (name === 'constructor') continue;
    if (Object.prototype.hasOwnProperty.call(ZelkFileBrowserBase.prototype, name)) {
      throw new Error(`ZelkFileBrowserBase.${name} is defined twice`);
    }
    Object.defineProperty(ZelkFileBrowserBase.prototype, name,
      Object.getOwnPropertyDescriptor(part.prototype, name));
  }
}
