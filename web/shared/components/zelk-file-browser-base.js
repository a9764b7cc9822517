// The file browser's whole user interface: tabs, the paged listing in a list or a grid, the
// selection and clipboard, uploads, the preview panel, deleted files and versions. It reaches
// data only through the backend methods that a subclass supplies.
import { elements } from '../../zelk/elements.js';
import { loadPrefs, getPref, mergePrefs } from '../preferences.js';
import {
  ENTRY_TYPE_DIR,
  ENTRY_TYPE_SYMLINK,
  bindResizeHandle,
  fileIcon,
  formatDate,
  formatSize,
  isAudioFile,
  isImageFile,
  isVideoFile,
  fileExtension,
} from './zelk-file-view-shared.js';

const PAGE_SIZE = 100;
const SCROLL_THRESHOLD_PX = 200;
const CLIPBOARD_KEY = 'zelkon-clipboard';
const RESTORE_PAUSE_MS = 2000;
const UPLOAD_PANEL_LINGER_MS = 2000;
const VIDEO_WAIT_MS = 10000;
const SYSTEM_FOLDERS = ['config', 'system', 'indexes', 'permissions', 'functions', 'conflicts'];
const CONFIG_FOLDER = '.zelkon-config';
const PERMISSION_LETTERS = 'crudlify';

const BANNERS = {
  upstream_unreachable: [
    'Cannot reach the server.',
    'Check that the engine is running and your network connection is up.',
  ],
  upstream_server: ['The server reported an internal error.', 'Try again, or contact your admin.'],
  upstream_protocol: ['The server returned an unexpected response.', 'The client may be out of date.'],
  other: [
    'Couldn\u2019t load this folder.',
    'The client received an error. Try again, or check the activity feed and dev-tools for details.',
  ],
};

const PREVIEW_OVERRIDES = {
  'application/json': 'zelk-preview-text',
  'application/xml': 'zelk-preview-text',
  'application/yaml': 'zelk-preview-text',
  'application/javascript': 'zelk-preview-text',
  'application/typescript': 'zelk-preview-text',
  'application/x-sh': 'zelk-preview-text',
  'application/sql': 'zelk-preview-text',
  'application/toml': 'zelk-preview-text',
  'application/pdf': 'zelk-preview-pdf',
};

// Builds one element through the element builder: attributes by name, functions as listeners.
export function h(tag, attributes, ...children) {
  let chain = elements[tag];
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (typeof value === 'function') {
      chain = chain[`on${name[0].toUpperCase()}${name.slice(1)}`](value);
    } else {
      chain = chain[name](value);
    }
  }
  return chain(...children).build(document);
}

export function truncate(text, limit) {
  const value = String(text ?? '');
  return value.length > limit ? `${value.slice(0, limit - 1)}\u2026` : value;
}

function toast(message, type = 'info') {
  if (typeof window.zelkToast === 'function') window.zelkToast(message, type);
}

function messageOf(error) {
  return error && error.message ? error.message : String(error);
}

function dirOf(tab) {
  return tab.path.endsWith('/') ? tab.path.slice(0, -1) : tab.path;
}

function entryPath(tab, name) {
  return `${dirOf(tab)}/${name}`;
}

function lastSegment(path) {
  const trimmed = path.endsWith('/') ? path.slice(0, -1) : path;
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

function isDir(entry) {
  return entry.entry_type === ENTRY_TYPE_DIR;
}

// Percent-encodes every "/"-separated segment of a path and keeps the slashes.
export function encodePathSegments(path) {
  return path.split('/').map(encodeURIComponent).join('/');
}

export function isSystemFile(path, name) {
  for (const folder of SYSTEM_FOLDERS) {
    const mark = `/.${folder}`;
    let at = path.indexOf(mark);
    while (at >= 0) {
      const after = path[at + mark.length];
      if (after === undefined || after === '/') return true;
      at = path.indexOf(mark, at + 1);
    }
    if (name === `.${folder}` || name.startsWith(`.${folder}/`)) return true;
  }
  return false;
}

export function isConfigFolder(path) {
  return path.includes(`/${CONFIG_FOLDER}`);
}

const INDEX_TYPES = ['string', 'u64', 'i64', 'f64', 'bool', 'timestamp', 'trigram', 'phonetic'];

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function splitList(text) {
  return text.split(',').map((part) => part.trim()).filter(Boolean);
}

function readClipboard() {
  try {
    const value = JSON.parse(sessionStorage.getItem(CLIPBOARD_KEY));
    if (value && Array.isArray(value.paths) && value.paths.length > 0) return value;
  } catch {
    // unreadable content is an empty clipboard
  }
  return null;
}

function writeClipboard(value) {
  try {
    if (value) sessionStorage.setItem(CLIPBOARD_KEY, JSON.stringify(value));
    else sessionStorage.removeItem(CLIPBOARD_KEY);
  } catch {
    // storage refused: the clipboard stays as it was
  }
}

function uploadSpeed(bytesPerSecond) {
  if (bytesPerSecond >= 1048576) return `${(bytesPerSecond / 1048576).toFixed(1)} MB/s`;
  if (bytesPerSecond >= 1024) return `${Math.floor(bytesPerSecond / 1024)} KB/s`;
  return `${Math.round(bytesPerSecond)} B/s`;
}

export function remainingText(seconds) {
  if (seconds < 60) return `${Math.round(seconds)}s`;
  if (seconds < 3600) {
    const whole = Math.round(seconds);
    return `${Math.floor(whole / 60)}m ${whole % 60}s`;
  }
  const minutes = Math.round(seconds / 60);
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

// Client-side ordering of loaded entries; directories stay ahead of files.
function compareEntries(field, order) {
  const sign = order === 'desc' ? -1 : 1;
  const byName = (a, b) => a.name.localeCompare(b.name, undefined, { numeric: true });
  return (a, b) => {
    let result = 0;
    if (field === 'name') result = byName(a, b);
    else result = (Number(a[field]) || 0) - (Number(b[field]) || 0);
    if (result === 0 && field !== 'name') result = byName(a, b);
    return sign * result;
  };
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function typeIconSvg(kind) {
  const strokes = {
    file: '#8b949e', video: '#8b5cf6', audio: '#06b6d4', pdf: '#ef4444', archive: '#d29922',
    code: '#3fb950', text: '#8b949e',
  };
  const shapes = {
    file: ['M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z', 'M14 2v6h6'],
    video: ['M4 4h16a2 2 0 012 2v12a2 2 0 01-2 2H4a2 2 0 01-2-2V6a2 2 0 012-2z', 'M10 9l5 3-5 3z'],
    audio: ['M9 18V5l12-2v13', 'M6 21a3 3 0 100-6 3 3 0 000 6z', 'M18 19a3 3 0 100-6 3 3 0 000 6z'],
    pdf: ['M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z', 'M14 2v6h6'],
    archive: ['M21 8v13H3V8', 'M1 3h22v5H1z', 'M10 12h4'],
    code: ['M16 18l6-6-6-6', 'M8 6l-6 6 6 6'],
    text: ['M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z', 'M14 2v6h6', 'M8 13h8', 'M8 17h8'],
  };
  const svg = document.createElementNS(SVG_NS, 'svg');
  for (const [name, value] of Object.entries({
    width: '48', height: '48', viewBox: '0 0 24 24', fill: 'none', stroke: strokes[kind],
    'stroke-width': '1.5', 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    'aria-hidden': 'true',
  })) {
    svg.setAttribute(name, value);
  }
  for (const d of shapes[kind]) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  if (kind === 'pdf') {
    const label = document.createElementNS(SVG_NS, 'text');
    for (const [name, value] of Object.entries({
      x: '12', y: '17', 'text-anchor': 'middle', 'font-size': '5', 'font-weight': 'bold',
      fill: strokes.pdf, stroke: 'none',
    })) {
      label.setAttribute(name, value);
    }
    label.textContent = 'PDF';
    svg.append(label);
  }
  return svg;
}

function gridIconKind(entry) {
  if (entry.entry_type === ENTRY_TYPE_SYMLINK) return 'file';
  if (isVideoFile(entry.name)) return 'video';
  if (isAudioFile(entry.name)) return 'audio';
  const ext = fileExtension(entry.name);
  if (ext === 'pdf') return 'pdf';
  if (['zip', 'tar', 'gz', 'bz2', '7z', 'rar', 'xz', 'zst'].includes(ext)) return 'archive';
  if (['js', 'ts', 'py', 'rs', 'go', 'java', 'c', 'cpp', 'h', 'rb', 'php', 'sh', 'css', 'html',
    'xml', 'json', 'yaml', 'yml', 'toml', 'md', 'sql'].includes(ext)) {
    return 'code';
  }
  if (['txt', 'log', 'csv', 'tsv', 'ini', 'cfg', 'conf'].includes(ext)) return 'text';
  return 'file';
}

// Resolves to the tag of a defined preview element for a content type.
export async function loadPreviewComponent(contentType) {
  if (!contentType) return 'zelk-preview-default';
  const tryLoad = async (tag, warn) => {
    try {
      await import(new URL(`./previews/${tag}.js`, import.meta.url).href);
      if (customElements.get(tag)) return tag;
    } catch (error) {
      if (warn) console.warn(`Preview component load failed for ${tag}:`, error);
    }
    return null;
  };
  const override = PREVIEW_OVERRIDES[contentType];
  if (override && (await tryLoad(override, false))) return override;
  const slash = contentType.indexOf('/');
  const group = slash >= 0 ? contentType.slice(0, slash) : contentType;
  const subtype = (slash >= 0 ? contentType.slice(slash + 1) : '').replace(/[^a-z0-9]/g, '-');
  for (const tag of [`zelk-preview-${group}-${subtype}`, `zelk-preview-${group}`]) {
    if (await tryLoad(tag, true)) return tag;
  }
  try {
    await import(new URL('./previews/zelk-preview-default.js', import.meta.url).href);
  } catch (error) {
    console.warn('Default preview component load failed:', error);
  }
  return 'zelk-preview-default';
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
  }

  // ---- backend: a subclass supplies these ----

  _notImplemented(name) {
    return new Error(`ZelkFileBrowserBase.${name}() must be implemented by subclass`);
  }

  async browse() { throw this._notImplemented('browse'); }
  fileUrl() { throw this._notImplemented('fileUrl'); }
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
  async _fetchDeleted() { return []; }
  async _restoreFile() { throw new Error('Restore not implemented'); }
  async _fetchVersionHistory() { return []; }
  async _fetchSnapshotList() { return []; }
  async _createSnapshot() { throw new Error('Snapshot not implemented'); }
  async _restoreFromSnapshot() { throw new Error('Restore from snapshot not implemented'); }
  async _pasteAsCopy() { throw new Error('_pasteAsCopy must be implemented by subclass'); }
  async _pasteAsMove() { throw new Error('_pasteAsMove must be implemented by subclass'); }
  async _createSymlink() { throw new Error('_createSymlink must be implemented by subclass'); }

  // A subclass that scopes the clipboard (for example to one relationship) names the scope of
  // the active tab here; pastes into another scope are refused.
  _clipboardScope() { return null; }

  // ---- hooks ----

  renderNoTabContent() { return h('div', { class: 'empty-state' }, 'No tabs open.'); }
  rootLabel() { return 'Root'; }
  directoryActions() { return null; }
  syncStatusIndicator() { return null; }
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
      _gridBlobUrls: [],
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
    tab.path = path;
    tab.preview_entry = null;
    tab.preview_component = null;
    tab.selectedEntries.clear();
    tab.lastSelectedAnchor = null;
    tab._focusName = null;
    this._saveState();
    this.querySelector('#file-tab-view')?.updateLabel?.(tab.id, this._tabLabel(tab));
    this._hidePreview(tab);
    this._fetchListing(tab);
  }

  _releaseThumbnails(tab) {
    for (const url of tab._gridBlobUrls) {
      if (url.startsWith('blob:')) URL.revokeObjectURL(url);
    }
    tab._gridBlobUrls = [];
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
    const hiddenToggle = h('button', { class: 'toggle-hidden-btn small', type: 'button' }, '\u{1F441}');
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
    addCrumb(this.rootLabel(), '/');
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
    paste.classList.toggle('hidden', !readClipboard());
    paste.addEventListener('click', () => this._paste());
    actions.append(paste);
    this._appendHook(actions, this.directoryActions(tab));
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

  // ---- configuration folder editors ----

  _configButtons(tab) {
    const bar = h('div', { class: 'config-actions-bar' });
    for (const [action, label] of [['add-index', 'Add Index'], ['add-parser', 'Add Parser'], ['cors-config', 'CORS Config']]) {
      const button = h('button', { type: 'button', class: 'secondary small config-action-btn', 'data-action': action }, label);
      button.addEventListener('click', () => this._openConfigEditor(tab, action));
      bar.append(button);
    }
    return bar;
  }

  // The file's text, or null when it does not exist; any other failure throws, so that an
  // unreadable file is never replaced by an empty one.
  async _readConfig(path) {
    return this.readFile(path);
  }

  _openConfigEditor(tab, action) {
    const dir = dirOf(tab);
    const field = (label, control) => h('div', { class: 'modal-field-group' },
      h('label', { class: 'modal-field-label', for: control.id }, label), control);
    const input = (id, attrs = {}) => h('input', { type: 'text', class: 'modal-field-input', id, ...attrs });
    let title;
    let saveLabel;
    let fields;
    let save;
    let first;
    let enterSaves = true;
    if (action === 'add-index') {
      title = 'Add Index';
      saveLabel = 'Add Index';
      const name = first = input('config-index-name', { placeholder: 'e.g. email' });
      const type = h('select', { class: 'modal-field-input', id: 'config-index-type' },
        ...INDEX_TYPES.map((t) => h('option', { value: t }, t)));
      const min = input('config-index-min', { type: 'number' });
      const max = input('config-index-max', { type: 'number' });
      fields = [field('Field Name', name), field('Index Type', type),
        field('Min Value (optional, numeric types)', min), field('Max Value (optional, numeric types)', max)];
      save = async () => {
        const fieldName = name.value.trim();
        if (!fieldName) return false;
        const entry = { name: fieldName, type: type.value };
        if (min.value.trim() !== '') entry.min = Number(min.value);
        if (max.value.trim() !== '') entry.max = Number(max.value);
        try {
          const text = await this._readConfig(`${dir}/indexes.json`);
          let doc = text === null ? null : parseJson(text);
          if (!doc || typeof doc !== 'object' || Array.isArray(doc)) doc = { indexes: [] };
          if (!Array.isArray(doc.indexes)) doc.indexes = [];
          doc.indexes.push(entry);
          await this.upload(`${dir}/indexes.json`, JSON.stringify(doc, null, 2), 'application/json');
          toast(`Index "${fieldName}" added`, 'success');
          return true;
        } catch (error) {
          toast(`Failed to save index: ${messageOf(error)}`, 'error');
          return null;
        }
      };
    } else if (action === 'add-parser') {
      title = 'Add Parser';
      saveLabel = 'Add Parser';
      const type = first = input('config-parser-type', { placeholder: 'e.g. application/pdf' });
      const path = input('config-parser-path', { placeholder: 'e.g. /parsers/pdf' });
      fields = [field('Content Type', type), field('Parser Path', path)];
      save = async () => {
        const contentType = type.value.trim();
        const parser = path.value.trim();
        if (!contentType || !parser) return false;
        try {
          const text = await this._readConfig(`${dir}/parsers.json`);
          let doc = text === null ? null : parseJson(text);
          if (!doc || typeof doc !== 'object' || Array.isArray(doc)) doc = {};
          doc[contentType] = parser;
          await this.upload(`${dir}/parsers.json`, JSON.stringify(doc, null, 2), 'application/json');
          toast(`Parser for "${contentType}" added`, 'success');
          return true;
        } catch (error) {
          toast(`Failed to save parser: ${messageOf(error)}`, 'error');
          return null;
        }
      };
    } else {
      title = 'CORS Config';
      saveLabel = 'Save CORS';
      enterSaves = false;
      const origins = first = input('config-cors-origins', { placeholder: 'https://app.example.com, https://admin.example.com' });
      const methods = input('config-cors-methods', { value: 'GET,POST,PUT,DELETE' });
      const headers = input('config-cors-headers', { value: 'Content-Type,Authorization' });
      fields = [field('Origins (comma-separated)', origins), field('Methods (comma-separated)', methods),
        field('Headers (comma-separated)', headers)];
      this._readConfig(`${dir}/cors.json`).then((text) => {
        const doc = text === null ? null : parseJson(text);
        if (!doc) return;
        for (const [key, control] of [['origins', origins], ['methods', methods], ['headers', headers]]) {
          if (Array.isArray(doc[key])) control.value = doc[key].join(', ');
          else if (typeof doc[key] === 'string') control.value = doc[key];
        }
      }).catch(() => {});
      save = async () => {
        if (!origins.value.trim()) return false;
        const doc = { origins: splitList(origins.value), methods: splitList(methods.value), headers: splitList(headers.value) };
        try {
          await this.upload(`${dir}/cors.json`, JSON.stringify(doc, null, 2), 'application/json');
          toast('CORS config saved', 'success');
          return true;
        } catch (error) {
          toast(`Failed to save CORS config: ${messageOf(error)}`, 'error');
          return null;
        }
      };
    }
    const modal = this._modal(title);
    const cancel = h('button', { type: 'button', class: 'secondary small modal-cancel' }, 'Cancel');
    const saveButton = h('button', { type: 'button', class: 'primary small modal-save' }, saveLabel);
    modal.append(...fields, h('div', { class: 'modal-footer-actions' }, cancel, saveButton));
    let removed = false;
    const remove = () => {
      if (removed) return;
      removed = true;
      modal.remove();
    };
    const submit = async () => {
      if ((await save()) === true) {
        remove();
        this._fetchListing(tab);
      }
    };
    return this._showForm(modal, { submitButton: saveButton, cancel, submit, remove, field: first, enterSubmits: enterSaves });
  }

  // Opens a dialog form: its button and (when asked) Enter in its first field submit, Cancel
  // and the modal's own close remove it, and the field takes the focus once it is shown.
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
    setTimeout(() => field.focus(), 100);
    return modal;
  }

  // ---- permissions ----

  _hasPermission(flag, entry) {
    let rights = entry && entry.effective_permissions ? entry.effective_permissions : null;
    if (!rights) {
      const tab = this._activeTab();
      if (tab && tab._onlySharedFiles) rights = '--------';
      else {
        const first = tab?.entries.find((e) => e.effective_permissions && !e._sharedFile);
        rights = first ? first.effective_permissions : window.AUTH?._sharePermissions || null;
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

  // ---- listing ----

  _visibleEntries(tab) {
    let live = this._showHidden ? tab.entries : tab.entries.filter((e) => !e.name.startsWith('.'));
    if (!this._isServerOrder()) live = [...live].sort(compareEntries(this._sortField, this._sortOrder));
    const all = live.concat(this._showHidden ? tab._deletedEntries : []);
    return all.filter(isDir).concat(all.filter((e) => !isDir(e)));
  }

  // The local API lists in the server's order, so the default sort shows that order as it
  // comes and pages are appended; another sort orders the loaded entries in the page.
  _isServerOrder() {
    return this._sortField === 'name' && this._sortOrder === 'asc';
  }

  async _fetchListing(tab) {
    if (!tab || this._loadsSuspended) {
      if (tab) tab._loadPending = true;
      return;
    }
    const generation = ++tab._generation;
    tab.entries = [];
    tab.total = null;
    tab.loading_more = false;
    tab.loading = true;
    const listing = this._container(tab)?.querySelector('.tab-listing');
    if (listing && listing.childElementCount > 0) listing.classList.add('loading');
    else this._updateTabContent(tab.id);
    let entries = [];
    try {
      const answer = await this.browse(tab.path, tab.page_size || PAGE_SIZE, 0, this._sortField, this._sortOrder);
      if (generation !== tab._generation) return;
      entries = answer?.entries || [];
      tab.total = answer?.total ?? entries.length;
      tab._fetchError = null;
    } catch (error) {
      if (generation !== tab._generation) return;
      console.error('Failed to fetch listing:', error);
      tab._fetchError = {
        category: error?.category ?? null,
        status: error?.status ?? null,
        message: messageOf(error),
      };
    }
    tab.entries = entries;
    if (this._showHidden) await this._fetchDeletedEntries(tab);
    else tab._deletedEntries = [];
    if (generation !== tab._generation) return;
    tab.loading = false;
    this._updateTabContent(tab.id);
  }

  async _fetchNextPage(tab) {
    if (tab.loading || tab.loading_more || tab.total === null || tab.entries.length >= tab.total) return;
    const generation = tab._generation;
    tab.loading_more = true;
    this._updateCountLine(tab);
    try {
      const answer = await this.browse(tab.path, tab.page_size || PAGE_SIZE, tab.entries.length,
        this._sortField, this._sortOrder);
      if (generation !== tab._generation) return;
      const added = answer?.entries || [];
      tab.entries = tab.entries.concat(added);
      tab.total = answer?.total ?? tab.entries.length;
      tab.loading_more = false;
      this._appendEntries(tab, added);
    } catch (error) {
      console.error('Failed to fetch next page:', error);
      tab.loading_more = false;
      this._updateCountLine(tab);
    }
  }

  _bindListing(tab, listing) {
    listing.addEventListener('scroll', () => {
      if (tab.id !== this._active_tab_id) return;
      if (listing.scrollHeight - listing.scrollTop - listing.clientHeight < SCROLL_THRESHOLD_PX) {
        this._fetchNextPage(tab);
      }
    });
    listing.addEventListener('click', (event) => this._onEntryClick(tab, event));
    listing.addEventListener('dblclick', (event) => {
      const element = event.target.closest('.file-entry');
      const entry = element && this._entryOf(tab, element);
      if (entry && isDir(entry) && !entry._deleted) this._navigate(tab, `${entryPath(tab, entry.name)}/`);
    });
    listing.addEventListener('keydown', (event) => this._onListingKey(tab, event));
    listing.addEventListener('focusin', (event) => {
      const element = event.target.closest('.file-entry');
      if (element) this._setRovingFocus(tab, element, false);
    });
    listing.addEventListener('contextmenu', (event) => this._onContextMenu(tab, event));
    listing.addEventListener('dragstart', (event) => this._onDragStart(tab, event));
    let depth = 0;
    const hasFiles = (event) => [...(event.dataTransfer?.types || [])].includes('Files');
    listing.addEventListener('dragenter', (event) => {
      if (!hasFiles(event)) return;
      depth += 1;
      listing.classList.add('drop-active');
    });
    listing.addEventListener('dragover', (event) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    });
    listing.addEventListener('dragleave', (event) => {
      if (!hasFiles(event)) return;
      depth -= 1;
      if (depth <= 0) {
        depth = 0;
        listing.classList.remove('drop-active');
      }
    });
    listing.addEventListener('drop', (event) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      depth = 0;
      listing.classList.remove('drop-active');
      this._onDrop(tab, event.dataTransfer);
    });
  }

  _listingMessage(tab) {
    const error = tab._fetchError;
    if (error && error.category && error.category !== 'upstream_rejected') {
      return this._banner(BANNERS[error.category] || BANNERS.other, error.message);
    }
    // A refusal looks like an empty folder on purpose; a load that never reached the local
    // server (no status at all) is a failure of its own and says so.
    if (error && !error.category && error.status === null) return this._banner(BANNERS.other, error.message);
    const visible = this._visibleEntries(tab);
    if (tab.loading && tab.entries.length === 0) return h('div', { class: 'empty-state' }, ' ');
    if (visible.length === 0 && tab.entries.length === 0) {
      return h('div', { class: 'empty-state' }, 'This directory is empty.');
    }
    if (visible.length === 0) {
      return h('div', { class: 'empty-state' },
        `All ${tab.entries.length} items are hidden. Click the eye icon to show them.`);
    }
    return null;
  }

  _banner([headline, detail], message) {
    const box = document.createElement('zelk-info-box');
    box.setAttribute('warning', '');
    box.setAttribute('role', 'alert');
    box.append(
      h('div', { class: 'banner-headline' }, headline),
      h('div', { class: 'text-muted' }, detail),
      h('div', { class: 'text-muted', style: 'margin-top:0.5rem;font-size:0.8125rem' }, `Error: ${message}`));
    return box;
  }

  _refreshHeader(tab) {
    this._container(tab)?.querySelector('.tab-header')?.replaceChildren(this._buildHeader(tab));
  }

  _updateTabContent(tabId) {
    const tab = this._tabs.find((t) => t.id === tabId);
    const container = tab && this._container(tab);
    if (!container) return;
    this._refreshHeader(tab);
    const listing = container.querySelector('.tab-listing');
    const scrollTop = listing.scrollTop;
    const hadFocus = listing.contains(document.activeElement);
    tab._view = null;
    const message = this._listingMessage(tab);
    if (message) {
      listing.replaceChildren(message);
    } else {
      tab._view = tab.view_mode === 'grid' ? this._buildGrid(tab) : this._buildList(tab);
      listing.replaceChildren(tab._view.root, this._buildCountLine(tab));
      this._placeEntries(tab, this._visibleEntries(tab));
      // The row that had the tab stop may be gone: the first one takes it.
      const rows = this._rows(tab);
      if (rows.length && !rows.some((row) => row.tabIndex === 0)) {
        rows[0].tabIndex = 0;
        tab._focusName = rows[0].dataset.name;
      }
      this._refreshSelection(tab);
    }
    listing.classList.remove('loading');
    listing.scrollTop = scrollTop;
    if (hadFocus) this._restoreRowFocus(tab);
    this._updateSelectionBar(tab);
    if (tab.id === this._active_tab_id) {
      this._showPreview(tab);
      if (tab.view_mode === 'grid') this._loadThumbnails(tab);
    }
  }

  // Adds the rows of a new page in place: nothing already shown is built again.
  _appendEntries(tab, added) {
    if (!tab._view || !this._isServerOrder()) {
      this._updateTabContent(tab.id);
      return;
    }
    const visible = this._showHidden ? added : added.filter((e) => !e.name.startsWith('.'));
    this._placeEntries(tab, visible);
    this._updateCountLine(tab);
    this._refreshSelection(tab);
    if (tab.view_mode === 'grid' && tab.id === this._active_tab_id) this._loadThumbnails(tab);
    // A page that fills no more than the viewport leaves nothing to scroll: ask for the next.
    const listing = this._container(tab)?.querySelector('.tab-listing');
    if (listing && listing.scrollHeight - listing.scrollTop - listing.clientHeight < SCROLL_THRESHOLD_PX) {
      this._fetchNextPage(tab);
    }
  }

  // Directories go before the first file, live entries before the first deleted one.
  _placeEntries(tab, entries) {
    const view = tab._view;
    const build = tab.view_mode === 'grid' ? (e) => this._buildCard(tab, e) : (e) => this._buildRow(tab, e);
    for (const entry of entries) {
      const element = build(entry);
      let before = null;
      if (entry._deleted) before = null;
      else if (isDir(entry)) before = view.firstFile || view.firstDeleted;
      else before = view.firstDeleted;
      view.body.insertBefore(element, before);
      if (entry._deleted && !view.firstDeleted) view.firstDeleted = element;
      if (!entry._deleted && !isDir(entry) && !view.firstFile) view.firstFile = element;
      if (!tab._focusName) tab._focusName = entry.name;
      element.tabIndex = entry.name === tab._focusName ? 0 : -1;
    }
  }

  _buildCountLine(tab) {
    const line = h('div', { class: 'entry-count', 'aria-live': 'polite' });
    const wrap = h('div', { class: 'entry-count-area' }, line);
    tab._countLine = line;
    tab._loadingMore = null;
    this._updateCountLine(tab);
    return wrap;
  }

  _updateCountLine(tab) {
    const line = tab._countLine;
    if (!line) return;
    const visibleLive = this._showHidden ? tab.entries.length : tab.entries.filter((e) => !e.name.startsWith('.')).length;
    const visible = visibleLive + (this._showHidden ? tab._deletedEntries.length : 0);
    const hidden = tab.entries.length - visibleLive;
    let text = tab.total !== null ? `Showing ${visible} of ${tab.total}` : `${visible} items`;
    if (hidden > 0) text += ` (${hidden} hidden)`;
    line.textContent = text;
    const area = line.parentElement;
    const loading = area.querySelector('.scroll-loading');
    if (tab.loading_more && !loading) area.append(h('div', { class: 'scroll-loading' }, 'Loading more...'));
    if (!tab.loading_more && loading) loading.remove();
  }

  _buildList(tab) {
    const head = h('tr');
    for (const [field, label] of [['name', 'Name '], ['size', 'Size '], ['created_at', 'Created '], ['updated_at', 'Modified ']]) {
      const active = this._sortField === field;
      const sort = active ? (this._sortOrder === 'asc' ? 'ascending' : 'descending') : 'none';
      const button = h('button', { type: 'button', class: 'sort-button' }, label,
        active ? h('span', { class: 'sort-indicator active', 'aria-hidden': 'true' }, this._sortOrder === 'asc' ? '\u25B2' : '\u25BC') : null);
      const th = h('th', { 'data-sort': field, 'aria-sort': sort, scope: 'col' }, button);
      button.addEventListener('click', () => this._sortBy(tab, field));
      head.append(th);
    }
    const body = h('tbody');
    const table = h('table', { class: 'file-table', role: 'grid', 'aria-multiselectable': 'true', 'aria-label': 'Files' }, h('thead', null, head), body);
    return { root: table, body, firstFile: null, firstDeleted: null };
  }

  _sortBy(tab, field) {
    if (this._sortField === field) this._sortOrder = this._sortOrder === 'asc' ? 'desc' : 'asc';
    else {
      this._sortField = field;
      this._sortOrder = 'asc';
    }
    for (const t of this._tabs) this._updateTabContent(t.id);
  }

  _buildRow(tab, entry) {
    const deleted = Boolean(entry._deleted);
    const clip = readClipboard();
    const cut = !deleted && clip?.mode === 'cut' && this._clipboardMatches(clip) &&
      clip.paths.includes(entryPath(tab, entry.name));
    const nameCell = h('td', { class: 'file-name-cell' });
    this._appendHook(nameCell, this.syncStatusIndicator(entry));
    nameCell.append(h('span', { class: 'file-icon', 'aria-hidden': 'true' }, fileIcon(entry.entry_type)));
    nameCell.append(deleted ? h('span', { class: 'deleted-file-name' }, entry.name) : h('span', { class: 'file-name' }, entry.name));
    const modified = deleted
      ? h('span', { class: 'text-danger' }, `Deleted ${formatDate(entry._deleted_at)}`)
      : formatDate(entry.updated_at);
    return h('tr', {
      class: `file-entry${deleted ? ' deleted-row' : cut ? ' cut-row' : ''}`,
      'data-name': entry.name,
      'data-type': String(entry.entry_type),
      'data-deleted': deleted ? 'true' : null,
      'aria-selected': 'false',
      tabindex: '-1',
      draggable: !isDir(entry) && !deleted ? 'true' : null,
    }, nameCell,
    h('td', null, isDir(entry) ? '\u2014' : formatSize(entry.size || 0)),
    h('td', null, formatDate(entry.created_at)),
    h('td', null, modified));
  }

  _buildGrid() {
    const body = h('div', { class: 'file-grid', role: 'listbox', 'aria-multiselectable': 'true', 'aria-label': 'Files' });
    return { root: body, body, firstFile: null, firstDeleted: null };
  }

  _buildCard(tab, entry) {
    const deleted = Boolean(entry._deleted);
    const card = h('div', {
      class: `grid-card file-entry${deleted ? ' deleted-card' : ''}`,
      'data-name': entry.name,
      'data-type': String(entry.entry_type),
      'data-deleted': deleted ? 'true' : null,
      role: 'option',
      'aria-selected': 'false',
      tabindex: '-1',
      draggable: !isDir(entry) && !deleted ? 'true' : null,
    });
    this._appendHook(card, this.syncStatusIndicator(entry));
    if (!isDir(entry) && (isImageFile(entry.name) || isVideoFile(entry.name))) {
      card.append(h('div', {
        class: 'grid-card-thumbnail',
        'data-thumb-path': entryPath(tab, entry.name),
        'data-thumb-type': isVideoFile(entry.name) ? 'video' : 'image',
      }, h('div', { class: 'grid-card-loading', 'aria-hidden': 'true' }, '\u23F3')));
    } else if (isDir(entry)) {
      card.append(h('div', { class: 'grid-card-icon', 'aria-hidden': 'true' }, '\u{1F4C1}'));
    } else {
      const icon = h('div', { class: 'grid-card-icon', 'aria-hidden': 'true' });
      icon.append(typeIconSvg(gridIconKind(entry)));
      card.append(icon);
    }
    card.append(h('div', { class: `grid-card-name${deleted ? ' deleted-name' : ''}`, title: entry.name }, truncate(entry.name, 20)));
    const meta = h('div', { class: 'grid-card-meta' });
    if (isDir(entry)) meta.append('Folder');
    else if (deleted) meta.append(h('span', { class: 'text-danger' }, 'Deleted'));
    else meta.append(formatSize(entry.size || 0));
    card.append(meta);
    return card;
  }

  // ---- thumbnails ----

  _loadThumbnails(tab) {
    const container = this._container(tab);
    if (!container) return;
    for (const box of container.querySelectorAll('.grid-card-thumbnail')) {
      if (box.querySelector('canvas') || box._thumbStarted) continue;
      box._thumbStarted = true;
      const path = box.dataset.thumbPath;
      if (box.dataset.thumbType === 'video') this._videoThumbnail(tab, box, path);
      else this._imageThumbnail(tab, box, path);
    }
  }

  _thumbCanvas(box, sourceWidth, sourceHeight, draw) {
    const cssWidth = Math.max(1, box.clientWidth || 140);
    const cssHeight = Math.max(1, box.clientHeight || 100);
    const ratio = window.devicePixelRatio || 1;
    const canvas = document.createElement('canvas');
    canvas.style.width = `${cssWidth}px`;
    canvas.style.height = `${cssHeight}px`;
    canvas.width = Math.round(cssWidth * ratio);
    canvas.height = Math.round(cssHeight * ratio);
    const scale = Math.min(canvas.width / sourceWidth, canvas.height / sourceHeight);
    const width = sourceWidth * scale;
    const height = sourceHeight * scale;
    draw(canvas.getContext('2d'), (canvas.width - width) / 2, (canvas.height - height) / 2, width, height);
    return canvas;
  }

  async _imageThumbnail(tab, box, path) {
    try {
      const src = this.getPreviewSrc(path, 'image/*');
      tab._gridBlobUrls.push(src);
      const response = await fetch(src);
      if (!response.ok) return;
      const bitmap = await createImageBitmap(await response.blob());
      const current = this._thumbBox(tab, path);
      if (!current) {
        bitmap.close();
        return;
      }
      const canvas = this._thumbCanvas(current, bitmap.width, bitmap.height,
        (ctx, x, y, w, hgt) => ctx.drawImage(bitmap, x, y, w, hgt));
      bitmap.close();
      current.replaceChildren(canvas);
    } catch {
      // the placeholder stays
    }
  }

  _thumbBox(tab, path) {
    const container = this._container(tab);
    if (!container) return null;
    for (const box of container.querySelectorAll('.grid-card-thumbnail')) {
      if (box.dataset.thumbPath === path) return box.querySelector('canvas') ? null : box;
    }
    return null;
  }

  async _videoThumbnail(tab, box, path) {
    const video = document.createElement('video');
    const waitFor = (event) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${event} timed out`)), VIDEO_WAIT_MS);
      video.addEventListener(event, () => { clearTimeout(timer); resolve(); }, { once: true });
      video.addEventListener('error', () => { clearTimeout(timer); reject(new Error('video error')); }, { once: true });
    });
    try {
      video.muted = true;
      video.crossOrigin = 'anonymous';
      video.preload = 'metadata';
      let src = this.fileUrl(path);
      if (window.AUTH?.token) src += `?token=${encodeURIComponent(window.AUTH.token)}`;
      const metadata = waitFor('loadedmetadata');
      video.src = src;
      await metadata;
      const d = video.duration;
      const at = d < 2 ? 0 : d < 10 ? 1 : Math.min(90, d * 0.15);
      const seeked = waitFor('seeked');
      video.currentTime = at;
      await seeked;
      const current = this._thumbBox(tab, path);
      if (current) {
        const canvas = this._thumbCanvas(current, video.videoWidth || 1, video.videoHeight || 1,
          (ctx, x, y, w, hgt) => ctx.drawImage(video, x, y, w, hgt));
        current.replaceChildren(canvas, h('div', { class: 'grid-card-play-overlay', 'aria-hidden': 'true' }, '\u25B6'));
      }
    } catch {
      const current = this._thumbBox(tab, path);
      if (current) {
        const icon = h('div', { class: 'grid-card-icon', 'aria-hidden': 'true' });
        icon.append(typeIconSvg('video'));
        current.replaceWith(icon);
      }
    } finally {
      video.removeAttribute('src');
      video.load();
    }
  }

  // ---- selection ----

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

  _refreshSelection(tab) {
    const container = this._container(tab);
    if (!container) return;
    for (const element of container.querySelectorAll('.file-entry')) {
      const selected = tab.selectedEntries.has(entryPath(tab, element.dataset.name));
      element.classList.toggle('selected', selected);
      element.setAttribute('aria-selected', String(selected));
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
    const del = document.createElement('zelk-confirm-button');
    del.className = 'selection-delete';
    del.setAttribute('label', 'Delete Selected');
    del.setAttribute('confirmed-text', 'Deleted!');
    del.setAttribute('duration', '1000');
    del.style.setProperty('--lpb-fill', 'var(--danger,#f85149)');
    del.style.setProperty('--lpb-text', 'var(--danger,#f85149)');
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
    for (const path of [...tab.selectedEntries]) {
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
    return [...(this._container(tab)?.querySelectorAll('.tab-listing .file-entry') || [])];
  }

  _setRovingFocus(tab, element, focus = true) {
    for (const row of this._rows(tab)) row.tabIndex = row === element ? 0 : -1;
    tab._focusName = element.dataset.name;
    if (focus) element.focus();
  }

  _restoreRowFocus(tab) {
    const rows = this._rows(tab);
    const row = rows.find((r) => r.dataset.name === tab._focusName) || rows[0];
    if (row) this._setRovingFocus(tab, row, true);
  }

  _gridColumns(rows) {
    if (rows.length < 2) return 1;
    const top = rows[0].offsetTop;
    const index = rows.findIndex((r) => r.offsetTop !== top);
    return index < 0 ? rows.length : index;
  }

  _onListingKey(tab, event) {
    const element = event.target.closest?.('.file-entry');
    if (!element || event.target !== element) return;
    const rows = this._rows(tab);
    const index = rows.indexOf(element);
    const columns = tab.view_mode === 'grid' ? this._gridColumns(rows) : 1;
    const moves = { ArrowDown: columns, ArrowUp: -columns, Home: -index, End: rows.length - 1 - index };
    if (tab.view_mode === 'grid') Object.assign(moves, { ArrowRight: 1, ArrowLeft: -1 });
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
      this._copy(tab, [...tab.selectedEntries], 'cut');
    } else if (ctrl && event.shiftKey && (key === 'V' || key === 'v')) {
      event.preventDefault();
      this._pasteAsLinks();
    } else if (ctrl && (key === 'v' || key === 'V')) {
      event.preventDefault();
      this._paste();
    } else if (key === 'Delete' && tab.selectedEntries.size > 0) {
      event.preventDefault();
      this._deleteSelected(tab);
    }
  }

  // ---- clipboard ----

  _clipboardMatches(clip) {
    const scope = this._clipboardScope();
    return !scope || clip.scope === scope;
  }

  _copy(tab, paths, mode) {
    writeClipboard({ mode, paths, scope: this._clipboardScope() });
    toast(mode === 'cut' ? 'Files cut!' : 'Files copied!', 'success');
    for (const t of this._tabs) {
      if (this._container(t)) this._updateTabContent(t.id);
    }
  }

  _refuseForeignClipboard(clip) {
    if (this._clipboardMatches(clip)) return false;
    toast('Paste failed: the clipboard holds files of another sync relationship', 'error');
    return true;
  }

  async _paste() {
    const clip = readClipboard();
    const tab = this._activeTab();
    if (!clip || !tab || this._refuseForeignClipboard(clip)) return;
    try {
      if (clip.mode === 'copy') await this._pasteAsCopy(clip.paths, tab.path);
      else await this._pasteAsMove(clip.paths, tab.path);
      writeClipboard(null);
      await this._fetchListing(tab);
      toast('Files pasted!', 'success');
    } catch (error) {
      toast(`Paste failed: ${messageOf(error)}`, 'error');
    }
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
    if (readClipboard()) items.push({ action: 'paste', text: 'Paste ', hint: '{mod}+V', run: () => this._paste() });
    if (this._hasPermission('d')) {
      items.push({ separator: true });
      items.push({ action: 'delete-instant', text: 'Delete ', hint: 'Del', danger: true, run: async () => {
        try {
          await this.deletePath(path);
        } catch (error) {
          toast(`Delete failed: ${messageOf(error)}`, 'error');
        }
        await this._fetchListing(tab);
      } });
    }
    this._showMenu(items, x, y, fromKeyboard);
  }

  _onBackgroundMenu(tab, event) {
    if (event.target.closest('.file-entry, input, textarea, select, .preview-panel button')) return;
    event.preventDefault();
    this._closeContextMenu();
    if (!readClipboard()) return;
    this._showMenu([{ action: 'paste', text: 'Paste ', hint: '{mod}+V', run: () => this._paste() }],
      event.clientX, event.clientY, false);
  }

  // ---- uploads ----

  async _onDrop(tab, transfer) {
    const items = [...(transfer.items || [])];
    const first = items[0];
    if (first && typeof first.webkitGetAsEntry === 'function' && first.webkitGetAsEntry()) {
      const entries = items.map((item) => item.webkitGetAsEntry()).filter(Boolean);
      await this._handleDroppedItems(entries);
    } else if (transfer.files?.length) {
      await this._uploadFiles([...transfer.files]);
    }
  }

  async _handleDroppedItems(entries) {
    const found = [];
    const readFile = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
    const readBatch = (reader) => new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    const walk = async (entry, prefix) => {
      try {
        if (entry.isFile) {
          found.push({ file: await readFile(entry), relativePath: prefix + entry.name });
        } else if (entry.isDirectory) {
          const reader = entry.createReader();
          for (;;) {
            const batch = await readBatch(reader);
            if (!batch.length) break;
            for (const child of batch) await walk(child, `${prefix}${entry.name}/`);
          }
        }
      } catch {
        // an item that cannot be read is skipped
      }
    };
    await Promise.all(entries.map((entry) => walk(entry, '')));
    if (found.length) await this._uploadFilesWithPaths(found);
  }

  _uploadFiles(files) {
    return this._runUploads(files.map((file) => ({ file, relativePath: file.name })), false);
  }

  _uploadFilesWithPaths(items) {
    return this._runUploads(items, true);
  }

  async _runUploads(items, folderRun) {
    const tab = this._activeTab();
    if (!tab || items.length === 0) return;
    const container = this._container(tab);
    const run = {
      total: items.length, completed: 0, failed: 0, totalBytes: items.reduce((sum, i) => sum + i.file.size, 0),
      uploadedBytes: 0, start: performance.now(), cancelled: false, current: 0, name: '',
    };
    let panel = container.querySelector(':scope > .upload-progress');
    if (panel) panel.remove();
    panel = this._buildUploadPanel(run, folderRun);
    container.append(panel);
    for (const item of items) {
      if (run.cancelled) break;
      run.name = item.relativePath;
      run.current = 0;
      this._updateUploadPanel(panel, run);
      try {
        await this.uploadWithProgress(entryPath(tab, item.relativePath), item.file, (sent) => {
          run.current = sent;
          this._updateUploadPanel(panel, run);
        });
        run.completed += 1;
      } catch (error) {
        run.failed += 1;
        toast(`Upload failed for ${item.relativePath}: ${messageOf(error)}`, 'error');
      }
      run.uploadedBytes += item.file.size;
      run.current = 0;
    }
    this._finishUploadPanel(panel, run);
    setTimeout(() => panel.remove(), UPLOAD_PANEL_LINGER_MS);
    await this._fetchListing(tab);
  }

  _buildUploadPanel(run, folderRun) {
    const panel = h('div', { class: 'upload-progress', role: 'status' },
      h('div', { class: 'upload-progress-header' },
        h('span', { class: 'upload-progress-title' }), h('span', { class: 'upload-progress-speed' })),
      h('div', { class: 'upload-progress-filename' }),
      h('div', { class: 'upload-progress-bar-track', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': 'Upload progress' },
        h('div', { class: 'upload-progress-bar-fill' })));
    if (folderRun) {
      const cancel = document.createElement('zelk-confirm-button');
      cancel.setAttribute('label', 'Cancel');
      cancel.setAttribute('duration', '1000');
      cancel.addEventListener('confirm', () => { run.cancelled = true; });
      panel.append(h('div', { class: 'upload-progress-meta upload-progress-meta-flex' },
        h('span', { class: 'upload-progress-count' }), cancel));
    } else {
      panel.append(h('div', { class: 'upload-progress-meta' }));
    }
    return panel;
  }

  _setBar(panel, percent) {
    panel.querySelector('.upload-progress-bar-fill').style.width = `${percent}%`;
    panel.querySelector('.upload-progress-bar-track').setAttribute('aria-valuenow', String(percent));
  }

  _updateUploadPanel(panel, run) {
    const done = run.uploadedBytes + run.current;
    const seconds = (performance.now() - run.start) / 1000;
    const speed = seconds > 0 ? done / seconds : 0;
    const remaining = speed > 0 ? (run.totalBytes - done) / speed : 0;
    panel.querySelector('.upload-progress-title').textContent = `Uploading ${run.completed + 1} of ${run.total}`;
    panel.querySelector('.upload-progress-speed').textContent =
      uploadSpeed(speed) + (remaining > 0 ? ` \u00B7 ${remainingText(remaining)} remaining` : '');
    panel.querySelector('.upload-progress-filename').textContent = run.name;
    this._setBar(panel, run.totalBytes > 0 ? Math.round((100 * done) / run.totalBytes) : 0);
    const count = panel.querySelector('.upload-progress-count') || panel.querySelector('.upload-progress-meta');
    count.textContent = `${run.completed} of ${run.total} files complete${run.failed ? ` \u00B7 ${run.failed} failed` : ''}`;
  }

  _finishUploadPanel(panel, run) {
    panel.querySelector('.upload-progress-title').textContent = run.cancelled ? 'Upload cancelled' : 'Upload complete';
    panel.querySelector('.upload-progress-speed').textContent = '';
    this._setBar(panel, run.cancelled ? Math.round((100 * run.completed) / run.total) : 100);
    let text = `${run.completed} files uploaded`;
    if (run.failed) text += ` \u00B7 ${run.failed} failed`;
    if (run.cancelled) text += ` \u00B7 ${run.total - run.completed} skipped`;
    const count = panel.querySelector('.upload-progress-count') || panel.querySelector('.upload-progress-meta');
    count.textContent = text;
  }

  // ---- drag out ----

  _onDragStart(tab, event) {
    const element = event.target.closest?.('.file-entry');
    if (!element || element.dataset.deleted === 'true') return;
    const entry = tab.entries.find((e) => e.name === element.dataset.name);
    if (!entry || isDir(entry)) return;
    const path = entryPath(tab, entry.name);
    const url = new URL(this.fileUrl(path), window.location.origin).href;
    event.dataTransfer.setData('DownloadURL', `${entry.content_type || 'application/octet-stream'}:${entry.name}:${url}`);
    event.dataTransfer.setData('text/uri-list', url);
    event.dataTransfer.effectAllowed = 'copy';
    this.dispatchEvent(new CustomEvent('file-drag-start', {
      bubbles: true, detail: { entry, path, url, isDirectory: false },
    }));
  }

  // ---- dialogs ----

  _modal(title) {
    const modal = document.createElement('zelk-modal');
    modal.setAttribute('title', title);
    return modal;
  }

  _showNewFolderDialog() {
    const modal = this._modal('New Folder');
    const input = h('input', {
      type: 'text', class: 'new-folder-name modal-field-input', id: 'new-folder-name', placeholder: 'my-folder',
    });
    const cancel = h('button', { type: 'button', class: 'secondary small modal-cancel' }, 'Cancel');
    const create = h('button', { type: 'button', class: 'primary small modal-create' }, 'Create');
    modal.append(
      h('div', { class: 'modal-field-group' },
        h('label', { class: 'modal-field-label', for: 'new-folder-name' }, 'Folder Name'), input),
      h('div', { class: 'modal-footer-actions' }, cancel, create));
    const submit = async () => {
      const name = input.value.trim();
      const tab = this._activeTab();
      if (!name || !tab) return;
      try {
        await this.createDirectory(entryPath(tab, name));
        modal.remove();
        await this._fetchListing(tab);
      } catch (error) {
        toast(`Failed to create folder: ${messageOf(error)}`, 'error');
      }
    };
    return this._showForm(modal, { submitButton: create, cancel, submit, remove: () => modal.remove(), field: input });
  }

  // The message is text unless isHtml is set, which callers do only for constant markup.
  _confirm(title, message, isHtml = false, confirmLabel = 'Delete', confirmStyle = 'danger') {
    return new Promise((resolve) => {
      const modal = this._modal(title);
      const text = h('p', { class: 'confirm-modal-text' });
      if (isHtml) text.innerHTML = message;
      else text.textContent = message;
      const cancel = h('button', { type: 'button', class: 'secondary small confirm-cancel' }, 'Cancel');
      const ok = h('button', { type: 'button', class: `${confirmStyle} small confirm-ok` }, confirmLabel);
      modal.append(text, h('div', { class: 'modal-footer-actions' }, cancel, ok));
      let answered = false;
      const answer = (value) => {
        if (answered) return;
        answered = true;
        modal.remove();
        resolve(value);
      };
      ok.addEventListener('click', () => answer(true));
      cancel.addEventListener('click', () => answer(false));
      modal.addEventListener('close', () => answer(false));
      document.body.append(modal);
    });
  }

  // ---- preview panel ----

  _buildPreviewPanel(tab) {
    const title = h('input', { type: 'text', class: 'preview-title', spellcheck: 'false', 'aria-label': 'File name' });
    const info = document.createElement('zelk-info-box');
    info.setAttribute('compact', '');
    info.className = 'preview-versions-info hidden';
    info.style.marginBottom = '0.5rem';
    info.append('Any version can be safely restored.');
    const panel = h('div', { class: 'preview-panel hidden', translate: 'no', role: 'region', 'aria-label': 'Preview' },
      h('div', { class: 'preview-resize-handle', 'aria-hidden': 'true' }),
      h('div', { class: 'preview-header' }, title, h('div', { class: 'preview-actions' })),
      h('div', { class: 'preview-inner' },
        h('div', { class: 'preview-main' },
          h('div', { class: 'preview-content' }), h('div', { class: 'preview-meta' }), h('div', { class: 'preview-warning hidden' })),
        h('div', { class: 'preview-versions hidden', translate: 'no' },
          h('div', { class: 'preview-versions-heading' }, 'Version History'), info,
          h('div', { class: 'preview-versions-list' }))));
    if (tab.preview_height) panel.style.height = `${tab.preview_height}px`;
    bindResizeHandle(panel.querySelector('.preview-resize-handle'), panel, {
      onResize: (height) => { tab.preview_height = height; },
    });
    panel.querySelector('.preview-resize-handle').addEventListener('mousedown', () => {
      document.addEventListener('mouseup', () => this._saveState(), { once: true });
    });
    title.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        title.blur();
      } else if (event.key === 'Escape') {
        title.value = title._before || '';
        title.blur();
      }
    });
    title.addEventListener('blur', () => {
      const name = title.value.trim();
      if (!title.readOnly && name && name !== title._before) this._renamePreviewFile(tab, name);
    });
    panel.querySelector('.preview-actions').addEventListener('click', (event) => {
      const button = event.target.closest('button[data-action]');
      if (!button) return;
      event.stopPropagation();
      this._handlePreviewAction(button.dataset.action, tab);
    });
    panel.addEventListener('contextmenu', (event) => this._onBackgroundMenu(tab, event));
    return panel;
  }

  _panel(tab) {
    return this._container(tab)?.querySelector('.preview-panel') || null;
  }

  _hidePreview(tab) {
    this._panel(tab)?.classList.add('hidden');
  }

  async _loadPreview(tab) {
    const entry = tab.preview_entry;
    if (!entry) return;
    const component = await loadPreviewComponent(entry.content_type || 'application/octet-stream');
    if (tab.preview_entry !== entry) return;
    tab.preview_component = component;
    this._showPreview(tab);
  }

  _setTitle(tab, panel, entry, editable) {
    const title = panel.querySelector('.preview-title');
    title.value = entry.name;
    title._before = entry.name;
    title.readOnly = !editable;
    title.tabIndex = editable ? 0 : -1;
    title.classList.toggle('no-pointer-events', !editable);
  }

  _deleteButton() {
    const del = document.createElement('zelk-confirm-button');
    del.className = 'preview-delete-btn';
    del.setAttribute('label', 'Delete');
    del.setAttribute('confirmed-text', 'Deleted!');
    del.setAttribute('duration', '1000');
    del.style.setProperty('--lpb-fill', 'var(--danger,#f85149)');
    del.style.setProperty('--lpb-text', 'var(--danger,#f85149)');
    return del;
  }

  _closeButton() {
    return h('button', { type: 'button', class: 'secondary small', 'data-action': 'close-preview', 'aria-label': 'Close preview', title: 'Close preview' }, '\u2715');
  }

  _setContent(panel, tag, attributes, fresh = false) {
    const content = panel.querySelector('.preview-content');
    let element = content.firstElementChild;
    if (fresh || !element || element.localName !== tag) {
      element = document.createElement(tag);
      content.replaceChildren(element);
    }
    for (const [name, value] of Object.entries(attributes)) {
      if (value !== undefined) element.setAttribute(name, value);
    }
    if (typeof element.load === 'function') element.load();
    return element;
  }

  _showPreview(tab) {
    const panel = this._panel(tab);
    if (!panel) return;
    const entry = tab.preview_entry;
    if (!entry) return this._hidePreview(tab);
    if (entry._deleted) return this._showDeletedPreview(tab);
    if (isDir(entry)) return this._showDirectoryPreview(tab);
    if (!tab.preview_component) return this._hidePreview(tab);
    this._setTitle(tab, panel, entry, this._hasPermission('u', entry));
    const actions = panel.querySelector('.preview-actions');
    actions.replaceChildren();
    if (this._hasPermission('d', entry)) {
      const del = this._deleteButton();
      del.addEventListener('confirm', () => this._handlePreviewAction('delete', tab));
      actions.append(del);
    }
    this._appendHook(actions, this.previewActions(entry));
    actions.append(this._closeButton());
    const contentType = entry.content_type || 'application/octet-stream';
    const path = entryPath(tab, entry.name);
    this._setContent(panel, tab.preview_component, {
      src: this.getPreviewSrc(path, contentType), filename: entry.name, size: String(entry.size || 0), 'content-type': contentType,
    });
    panel.querySelector('.preview-meta').textContent =
      `${formatSize(entry.size || 0)} \u00B7 ${entry.content_type || 'Unknown type'} \u00B7 ${formatDate(entry.created_at)}`;
    this._showWarning(panel, isSystemFile(path, entry.name));
    panel.classList.remove('hidden');
    this._loadVersionHistory(panel, tab, entry);
  }

  _showWarning(panel, show) {
    const warning = panel.querySelector('.preview-warning');
    warning.classList.toggle('hidden', !show);
    warning.replaceChildren();
    if (!show) return;
    const icon = document.createElementNS(SVG_NS, 'svg');
    for (const [name, value] of Object.entries({ width: '18', height: '18', viewBox: '0 0 24 24', fill: 'none', stroke: '#d29922', 'stroke-width': '2', 'aria-hidden': 'true' })) {
      icon.setAttribute(name, value);
    }
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', 'M10.3 3.9L1.8 18a2 2 0 001.7 3h17a2 2 0 001.7-3L13.7 3.9a2 2 0 00-3.4 0zM12 9v4M12 17h.01');
    icon.append(path);
    warning.append(h('div', { class: 'system-file-warning', role: 'note' }, icon,
      h('span', { class: 'system-file-warning-text' },
        'This is a system configuration file. Modifying or deleting it may affect database behavior and could cause instability.')));
  }

  _showDirectoryPreview(tab) {
    const panel = this._panel(tab);
    const entry = tab.preview_entry;
    if (!panel || !entry) return this._hidePreview(tab);
    this._setTitle(tab, panel, entry, this._hasPermission('u', entry));
    const actions = panel.querySelector('.preview-actions');
    actions.replaceChildren();
    if (this._hasPermission('d', entry)) {
      const del = this._deleteButton();
      del.addEventListener('confirm', () => this._handlePreviewAction('delete', tab));
      actions.append(del);
    }
    this._appendHook(actions, this.directoryPreviewActions(entry));
    actions.append(this._closeButton());
    panel.querySelector('.preview-content').replaceChildren(h('div', { class: 'directory-preview-icon', 'aria-hidden': 'true' }, '\u{1F4C1}'));
    panel.querySelector('.preview-meta').textContent = `Directory \u00B7 ${formatDate(entry.created_at)}`;
    this._showWarning(panel, false);
    panel.classList.remove('hidden');
    this._loadVersionHistory(panel, tab, entry);
  }

  async _showDeletedPreview(tab) {
    const panel = this._panel(tab);
    const entry = tab.preview_entry;
    this._setTitle(tab, panel, entry, false);
    this._showWarning(panel, false);
    panel.classList.remove('hidden');
    const path = entryPath(tab, entry.name);
    let history = [];
    try {
      history = (await this._fetchVersionHistory(path)) || [];
    } catch {
      history = [];
    }
    if (tab.preview_entry !== entry) return;
    const latest = history.find((record) => record.change_type !== 'deleted');
    const actions = panel.querySelector('.preview-actions');
    actions.replaceChildren();
    if (latest) {
      actions.append(this._closeButton());
      const type = latest.content_type || 'application/octet-stream';
      const tag = await loadPreviewComponent(type);
      if (tab.preview_entry !== entry) return;
      this._setContent(panel, tag, {
        src: this._versionSrc(path, this._versionKey(latest), type), filename: entry.name,
        size: String(latest.size || 0), 'content-type': type,
      }, true);
      panel.querySelector('.preview-meta').textContent =
        `Deleted \u00B7 ${formatDate(entry._deleted_at)} \u00B7 Showing snapshot: ${latest.snapshot}`;
      this._renderVersionCards(panel, tab, entry, history);
    } else {
      if (this._hasPermission('u', entry)) {
        actions.append(h('button', { type: 'button', class: 'primary small', 'data-action': 'restore-deleted' }, 'Undelete'));
      }
      actions.append(this._closeButton());
      panel.querySelector('.preview-content').replaceChildren(h('div', { class: 'deleted-file-placeholder' },
        h('div', { class: 'deleted-file-icon', 'aria-hidden': 'true' }, '\u{1F5D1}'),
        h('div', { class: 'deleted-file-title' }, 'File Deleted'),
        h('div', { class: 'deleted-file-info' }, `Deleted on ${formatDate(entry._deleted_at)}`),
        h('div', { class: 'deleted-file-hint' }, 'No snapshots available. Click ', h('strong', null, 'Undelete'),
          ' to recover from the database history.')));
      panel.querySelector('.preview-meta').textContent = `Deleted \u00B7 ${formatDate(entry._deleted_at)}`;
      panel.querySelector('.preview-versions').classList.add('hidden');
    }
  }

  _handlePreviewAction(action, tab = this._activeTab()) {
    if (!tab) return;
    if (action === 'delete') this._deletePreviewed(tab);
    else if (action === 'close-preview') {
      tab.preview_entry = null;
      tab.preview_component = null;
      this._hidePreview(tab);
    } else if (action === 'restore-deleted') this._restoreDeletedFile(tab);
  }

  async _deletePreviewed(tab) {
    if (tab.selectedEntries.size > 1) {
      const yes = await this._confirm('Delete Files',
        `Delete ${tab.selectedEntries.size} items? Files can be recovered from a snapshot if needed.`);
      if (yes) await this._deleteSelected(tab);
      return;
    }
    const entry = tab.preview_entry;
    if (!entry) return;
    try {
      await this.deletePath(entryPath(tab, entry.name));
      tab.preview_entry = null;
      this._hidePreview(tab);
      await this._fetchListing(tab);
    } catch (error) {
      toast(`Delete failed: ${messageOf(error)}`, 'error');
    }
  }

  async _renamePreviewFile(tab, newName) {
    const entry = tab.preview_entry;
    if (!entry) return;
    const title = this._panel(tab).querySelector('.preview-title');
    try {
      await this.renamePath(entryPath(tab, entry.name), entryPath(tab, newName));
      entry.name = newName;
      title._before = newName;
      tab.selectedEntries = new Set([entryPath(tab, newName)]);
      tab.lastSelectedAnchor = entryPath(tab, newName);
      await this._fetchListing(tab);
    } catch (error) {
      toast(`Rename failed: ${messageOf(error)}`, 'error');
      title.value = title._before;
    }
  }

  // ---- deleted files and versions ----

  async _fetchDeletedEntries(tab) {
    try {
      const records = (await this._fetchDeleted(tab.path)) || [];
      const live = new Set(tab.entries.map((e) => e.name));
      tab._deletedEntries = records.filter((r) => !live.has(r.name)).map((r) => ({
        name: r.name, path: r.path, entry_type: 2, size: 0, content_type: null, created_at: null,
        updated_at: r.deleted_at, _deleted: true, _deleted_at: r.deleted_at,
      }));
    } catch {
      tab._deletedEntries = [];
    }
  }

  async _restoreSelected(tab) {
    const names = new Set([...tab.selectedEntries].map(lastSegment));
    const targets = tab._deletedEntries.filter((e) => names.has(e.name));
    if (!targets.length) return;
    let restored = 0;
    let failed = 0;
    for (const entry of targets) {
      try {
        await this._restoreFile(entry.path);
        restored += 1;
      } catch {
        failed += 1;
      }
    }
    if (failed > 0) toast(`Restored ${restored} files, ${failed} failed`, 'warning');
    else toast(`Restored ${restored} file${restored > 1 ? 's' : ''}`, 'success');
    tab.selectedEntries.clear();
    tab.preview_entry = null;
    this._hidePreview(tab);
    await this._fetchListing(tab);
  }

  async _restoreDeletedFile(tab) {
    const entry = tab.preview_entry;
    if (!entry) return;
    try {
      await this._restoreFile(entry.path);
      toast(`Restored: ${entry.name}`, 'success');
      await this._fetchListing(tab);
      const live = tab.entries.find((e) => e.name === entry.name);
      if (live) {
        tab.selectedEntries = new Set([entryPath(tab, live.name)]);
        tab.preview_entry = live;
        tab.preview_component = null;
        this._refreshSelection(tab);
        this._updateSelectionBar(tab);
        await this._loadPreview(tab);
      }
    } catch (error) {
      toast(`Restore failed: ${messageOf(error)}`, 'error');
    }
  }

  _versionKey(record) {
    return record.id || record.snapshot;
  }

  _versionSrc(path, key, contentType) {
    return this.getPreviewSrc(`${path}?version=${encodeURIComponent(key)}`, contentType);
  }

  async _loadVersionHistory(panel, tab, entry) {
    const section = panel.querySelector('.preview-versions');
    const list = panel.querySelector('.preview-versions-list');
    section.classList.remove('hidden');
    list.replaceChildren(h('div', { class: 'text-muted' }, 'Loading...'));
    panel.querySelector('.preview-versions-info').classList.add('hidden');
    let records = [];
    try {
      records = (isDir(entry) ? await this._fetchSnapshotList() : await this._fetchVersionHistory(entryPath(tab, entry.name))) || [];
    } catch {
      records = [];
    }
    if (tab.preview_entry !== entry) return;
    this._renderVersionCards(panel, tab, entry, records);
  }

  _renderVersionCards(panel, tab, entry, records) {
    const section = panel.querySelector('.preview-versions');
    const list = panel.querySelector('.preview-versions-list');
    const info = panel.querySelector('.preview-versions-info');
    section.classList.remove('hidden');
    if (!records.length) {
      list.replaceChildren(h('div', { class: 'text-muted' }, 'No snapshots'));
      info.classList.add('hidden');
      return;
    }
    try {
      info.classList.remove('hidden');
      list.replaceChildren();
      const deleted = Boolean(entry._deleted);
      records.forEach((record, index) => {
        const card = document.createElement('zelk-snapshot-card');
        const key = this._versionKey(record);
        card.setAttribute('name', record.snapshot ?? '');
        card.setAttribute('snapshot-id', key ?? '');
        card.setAttribute('date', formatDate(record.timestamp));
        card.setAttribute('content-hash', record.content_hash || '');
        if (record.size) card.setAttribute('size', formatSize(record.size));
        if (record.change_type) card.setAttribute('change-type', record.change_type);
        if (index === 0 && !deleted) card.setAttribute('current', '');
        if (this._hasPermission('u', entry) && record.change_type !== 'deleted' && (index > 0 || deleted)) {
          card.setAttribute('restorable', '');
        }
        // Focusable so that a version can be chosen with Enter or Space; the card holds
        // buttons of its own, so it takes no button role.
        card.setAttribute('tabindex', '0');
        const choose = (event) => {
          if (event.target.closest('zelk-confirm-button, .snapshot-card-copy-btn')) return;
          for (const other of list.querySelectorAll('zelk-snapshot-card')) other.removeAttribute('current');
          card.setAttribute('current', '');
          if (index === 0 && !deleted) {
            tab.preview_component = null;
            this._loadPreview(tab);
          } else {
            this._previewAtSnapshot(panel, tab, entry, record);
          }
        };
        card.addEventListener('click', choose);
        card.addEventListener('keydown', (event) => {
          if (event.target === card && (event.key === 'Enter' || event.key === ' ')) {
            event.preventDefault();
            choose(event);
          }
        });
        card.addEventListener('snapshot-restore', () => this._confirmRestoreVersion(tab, entry, record));
        list.append(card);
      });
    } catch {
      list.replaceChildren(h('div', { class: 'text-muted' }, 'Unable to load'));
    }
  }

  async _previewAtSnapshot(panel, tab, entry, record) {
    const type = record.content_type || entry.content_type || 'application/octet-stream';
    const tag = await loadPreviewComponent(type);
    const key = this._versionKey(record);
    this._setContent(panel, tag, { src: this._versionSrc(entryPath(tab, entry.name), key, type), filename: entry.name });
    panel.querySelector('.preview-meta').textContent = `Viewing snapshot: ${key}`;
  }

  async _confirmRestoreVersion(tab, entry, record) {
    const name = `auto-pre-restore ${new Date().toISOString().replace('T', ' ').replace('Z', '')}`;
    try {
      await this._createSnapshot(name);
    } catch {
      // the restore goes on without its safety snapshot
    }
    try {
      await this._restoreFromSnapshot(entryPath(tab, entry.name), this._versionKey(record));
      toast('Version restored', 'success');
      this._loadsSuspended = true;
      setTimeout(() => {
        this._loadsSuspended = false;
        tab._loadPending = false;
        this._fetchListing(tab);
      }, RESTORE_PAUSE_MS);
    } catch (error) {
      toast(`Restore failed: ${messageOf(error)}`, 'error');
    }
  }
}
