// The preview panel below a tab's listing: the editable title, the actions, the content view
// chosen by content type, the summary and the system-file warning. Methods of
// ZelkFileBrowserBase.
import { bindResizeHandle, formatDate, formatSize } from '../zelk-file-view-shared.js';
import {
  ConflictError, SVG_NS, dangerHoldButton, entryPath, h, iconSvg, isDir, lastSegment, messageOf, toast,
} from './support.js';
import { hasBidiControls, nameTitle, shownName } from '../../names.js';

const SYSTEM_FOLDERS = ['config', 'system', 'indexes', 'permissions', 'functions', 'conflicts'];

// The preview of a content type comes from this fixed table and nothing else. A content type
// is the server's (or an uploader's) text: built into a module name it would choose the module
// the page imports, and "..\..\api\v1\files\<id>\payload/x" would import a synced file.
const PREVIEW_BY_TYPE = {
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
const PREVIEW_BY_GROUP = {
  audio: 'zelk-preview-audio',
  image: 'zelk-preview-image',
  text: 'zelk-preview-text',
  video: 'zelk-preview-video',
};
// Each preview's module, named by literal paths beside this one.
const PREVIEW_MODULES = {
  'zelk-preview-audio': () => import('../previews/zelk-preview-audio.js'),
  'zelk-preview-default': () => import('../previews/zelk-preview-default.js'),
  'zelk-preview-image': () => import('../previews/zelk-preview-image.js'),
  'zelk-preview-pdf': () => import('../previews/zelk-preview-pdf.js'),
  'zelk-preview-text': () => import('../previews/zelk-preview-text.js'),
  'zelk-preview-video': () => import('../previews/zelk-preview-video.js'),
};

// The preview element's tag for a content type: the table's, else the default card. Own
// properties only, so "constructor" or "__proto__" name nothing.
export function previewTagFor(contentType) {
  const type = String(contentType || '').split(';')[0].trim().toLowerCase();
  const own = (table, key) => (Object.hasOwn(table, key) ? table[key] : null);
  const slash = type.indexOf('/');
  return own(PREVIEW_BY_TYPE, type)
    || (slash > 0 ? own(PREVIEW_BY_GROUP, type.slice(0, slash)) : null)
    || 'zelk-preview-default';
}

// Types by name for a file the server describes only generically: the grid already thumbnails
// such files by their extension, and the preview should show them as well.
const TYPES_BY_EXTENSION = {
  mp4: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime', wav: 'audio/wav', mp3: 'audio/mpeg',
  ogg: 'audio/ogg', flac: 'audio/flac', yaml: 'application/yaml', yml: 'application/yaml',
  sh: 'application/x-sh', svg: 'image/svg+xml', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg',
  gif: 'image/gif', webp: 'image/webp', txt: 'text/plain', md: 'text/markdown', json: 'application/json',
  pdf: 'application/pdf',
};

export function previewTypeOf(name, contentType) {
  if (contentType && contentType !== 'application/octet-stream') return contentType;
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  const byName = Object.hasOwn(TYPES_BY_EXTENSION, extension) ? TYPES_BY_EXTENSION[extension] : undefined;
  return byName || contentType || 'application/octet-stream';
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

// Resolves to the tag of a defined preview element for a content type; a module that fails
// to load gives the default card.
export async function loadPreviewComponent(contentType) {
  if (!contentType) return 'zelk-preview-default';
  const tag = previewTagFor(contentType);
  if (tag !== 'zelk-preview-default') {
    try {
      await PREVIEW_MODULES[tag]();
      if (customElements.get(tag)) return tag;
    } catch (error) {
      console.warn(`Preview component load failed for ${tag}:`, error);
    }
  }
  try {
    await PREVIEW_MODULES['zelk-preview-default']();
  } catch (error) {
    console.warn('Default preview component load failed:', error);
  }
  return 'zelk-preview-default';
}

export class PreviewMethods {
  _buildPreviewPanel(tab) {
    const title = h('input', { type: 'text', class: 'preview-title', spellcheck: 'false', 'aria-label': 'File name' });
    const info = document.createElement('zelk-info-box');
    info.setAttribute('compact', '');
    info.className = 'preview-versions-info hidden';
    info.style.marginBottom = '0.5rem';
    info.append('Any version can be safely restored.');
    const panel = h('div', { class: 'preview-panel hidden', translate: 'no', role: 'region', 'aria-label': 'Preview' },
      h('div', { class: 'preview-resize-handle' }),
      h('div', { class: 'preview-header' }, title, h('div', { class: 'preview-actions' })),
      h('div', { class: 'preview-inner' },
        h('div', { class: 'preview-main' },
          // Both scroll when the panel is short: each takes the focus so that the keyboard can too.
          h('div', { class: 'preview-content', tabindex: '0', role: 'region', 'aria-label': 'File content' }),
          h('div', { class: 'preview-meta' }), h('div', { class: 'preview-warning hidden' })),
        h('div', { class: 'preview-versions hidden', translate: 'no', tabindex: '0', role: 'region', 'aria-label': 'Version history' },
          h('div', { class: 'preview-versions-heading' }, 'Version History'), info,
          h('div', { class: 'preview-versions-list' }))));
    if (tab.preview_height) panel.style.height = `${tab.preview_height}px`;
    bindResizeHandle(panel.querySelector('.preview-resize-handle'), panel, {
      label: 'Resize preview',
      onResize: (height) => { tab.preview_height = height; },
      onResizeEnd: () => this._saveState(),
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
    // A row with a local copy is previewed from that copy: first the server is asked whether
    // the file is still there, so that a copy kept after a delete on the server is not shown
    // as the file (the listing may not have heard of the delete yet).
    const [component, present] = await Promise.all([
      loadPreviewComponent(previewTypeOf(entry.name, entry.content_type)),
      entry.has_local ? this._onServer(entryPath(tab, entry.name)) : true,
    ]);
    if (tab.preview_entry !== entry) return;
    if (!present) {
      toast(`"${shownName(entry.name)}" is no longer on the server; the listing is refreshed`, 'info');
      this._clearSelection(tab);
      this._fetchListing(tab);
      return;
    }
    tab.preview_component = component;
    this._showPreview(tab);
  }

  _setTitle(tab, panel, entry, editable) {
    const title = panel.querySelector('.preview-title');
    // A name with direction controls shows them as markers; the rename compares with what is
    // shown, and only a name the user changed is sent.
    title.value = shownName(entry.name);
    title._before = title.value;
    title.classList.toggle('name-marked', hasBidiControls(entry.name));
    if (hasBidiControls(entry.name)) title.title = nameTitle(entry.name);
    else title.removeAttribute('title');
    title.readOnly = !editable;
    title.tabIndex = editable ? 0 : -1;
    title.classList.toggle('no-pointer-events', !editable);
  }

  // The title and the actions of a live file or folder: Delete when the entry grants it, the
  // subclass's own actions, then the close button.
  _showHeader(tab, panel, entry, hookActions) {
    this._setTitle(tab, panel, entry, this._hasPermission('u', entry));
    const actions = panel.querySelector('.preview-actions');
    actions.replaceChildren();
    if (this._hasPermission('d', entry)) {
      const del = dangerHoldButton('preview-delete-btn', 'Delete');
      del.addEventListener('confirm', () => this._handlePreviewAction('delete', tab));
      actions.append(del);
    }
    this._appendHook(actions, hookActions);
    actions.append(this._closeButton());
  }

  _closeButton() {
    return h('button', { type: 'button', class: 'secondary small', 'data-action': 'close-preview', 'aria-label': 'Close preview', title: 'Close preview' }, '\u2715');
  }

  // A source still on its way (a promise from getPreviewSrc) is set when it arrives, unless a
  // later content has been asked for in the panel meanwhile.
  _setContent(panel, tag, attributes, fresh = false) {
    const ticket = (panel._contentTicket || 0) + 1;
    panel._contentTicket = ticket;
    const { src } = attributes;
    if (!src || typeof src.then !== 'function') return this._placeContent(panel, tag, attributes, fresh);
    return Promise.resolve(src).then((ready) => (panel._contentTicket === ticket
      ? this._placeContent(panel, tag, { ...attributes, src: ready }, fresh) : null));
  }

  // Content of the page's own, which a source still on its way no longer replaces.
  _replaceContent(panel, ...nodes) {
    panel._contentTicket = (panel._contentTicket || 0) + 1;
    panel.querySelector('.preview-content').replaceChildren(...nodes);
  }

  _placeContent(panel, tag, attributes, fresh) {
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
    this._showHeader(tab, panel, entry, this.previewActions(entry));
    const contentType = previewTypeOf(entry.name, entry.content_type);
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
    this._showHeader(tab, panel, entry, this.directoryPreviewActions(entry));
    this._replaceContent(panel, h('div', { class: 'directory-preview-icon', 'aria-hidden': 'true' }, iconSvg('folder', 48)));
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
      const type = previewTypeOf(entry.name, latest.content_type);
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
      this._replaceContent(panel, h('div', { class: 'deleted-file-placeholder' },
        h('div', { class: 'deleted-file-icon', 'aria-hidden': 'true' }, iconSvg('trash', 40)),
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
      const moved = await this._writeWithConsent({},
        (choice) => this.renamePath(entryPath(tab, entry.name), entryPath(tab, newName), choice));
      newName = lastSegment(moved || entryPath(tab, newName));
      entry.name = newName;
      title._before = newName;
      tab.selectedEntries = new Set([entryPath(tab, newName)]);
      tab.lastSelectedAnchor = entryPath(tab, newName);
      await this._fetchListing(tab);
    } catch (error) {
      if (!(error instanceof ConflictError)) toast(`Rename failed: ${messageOf(error)}`, 'error');
      title.value = title._before;
      // The server no longer has the file (deleted there, kept here): its row goes.
      if (/HTTP 404\b/.test(messageOf(error))) {
        this._clearSelection(tab);
        this._fetchListing(tab);
      }
    }
  }
}
