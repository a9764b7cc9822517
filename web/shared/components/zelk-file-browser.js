// The client's file browser: every tab is one sync relationship, every backend method a route
// of the local API, the sync dots come from the listing and reloads from the event stream.
import '../../zelk/components/zelk-tab-view.js';
import '../../zelk/components/zelk-info-box.js';
import '../../zelk/components/zelk-modal.js';
import '../../zelk/components/zelk-confirm-button.js';
import '../../zelk/components/zelk-split-button.js';
import './zelk-snapshot-card.js';
import './zelk-share-dialog.js';
import { getPref, mergePrefs } from '../preferences.js';
import { ENTRY_TYPE_DIR, directionArrow, openFolder } from './zelk-file-view-shared.js';
import { ZelkFileBrowserBase, encodePathSegments, h } from './zelk-file-browser-base.js';
import { getJson } from './file-browser/json-fetch.js';
import { ConflictError } from './file-browser/support.js';

export { loadPreviewComponent } from './zelk-file-browser-base.js';

const SYNC_DOTS = {
  synced: ['zelk-sync-dot--synced', 'Synced'],
  pending_push: ['zelk-sync-dot--pending', 'Waiting to upload'],
  pending_pull: ['zelk-sync-dot--pending', 'Waiting to download'],
  error: ['zelk-sync-dot--error', 'Sync error'],
  remote_only: ['zelk-sync-dot--not-synced', 'Only on the server'],
  local_changed: ['zelk-sync-dot--pending', 'Changed here; this relationship only downloads'],
  remote_changed: ['zelk-sync-dot--pending', 'Changed on the server; this relationship only uploads'],
  not_synced: ['zelk-sync-dot--not-synced', 'Not synced'],
};

const builtDots = new Map();

function leaf(path) {
  const trimmed = path.endsWith('/') ? path.slice(0, -1) : path;
  const last = trimmed.slice(trimmed.lastIndexOf('/') + 1);
  return last || path;
}

export function relationshipDisplayName(rel) {
  if (rel.name) return rel.name;
  return `${leaf(rel.remote_path || '')} ${directionArrow(rel.direction)} ${leaf(rel.local_path || '')}`;
}

// The local API's error answer ({error, category}) as an Error carrying its status.
function answerError(status, body, fallback) {
  const error = new Error(body?.error || fallback);
  error.status = status;
  error.category = body?.category ?? null;
  return error;
}

async function errorOf(response, fallback) {
  let body = null;
  try {
    body = JSON.parse(await response.text());
  } catch {
    body = null;
  }
  return answerError(response.status, body, fallback);
}

export class ZelkFileBrowser extends ZelkFileBrowserBase {
  constructor() {
    super();
    this._relationships = [];
    this._eventsUnsubscribe = null;
    // By connection id: whether its server signs this client in as the root user (true,
    // false), or null while that is being asked.
    this._rootConnections = new Map();
  }

  connectedCallback() {
    const first = !this._mounted;
    super.connectedCallback();
    if (!first) return;
    this._fetchRelationships();
    this._subscribeEvents();
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    if (this._eventsUnsubscribe) this._eventsUnsubscribe();
    this._eventsUnsubscribe = null;
  }

  refresh() {
    this._fetchRelationships();
    for (const id of this._rootConnections.keys()) this._askRoot(id);
    this._reloadTabs((tab) => tab._fetchError?.category === 'upstream_unreachable');
  }

  _relationshipId() {
    return this._activeTab()?.relationship_id || null;
  }

  // The user's own sync folder: an empty one still takes uploads and new folders, and the
  // server says no where it must.
  _unlistedRights() {
    return 'crudl---';
  }

  _clipboardScope() {
    return this._relationshipId();
  }

  async _fetchRelationships() {
    try {
      const response = await fetch('/api/v1/sync');
      if (!response.ok) throw new Error(`Request failed: ${response.status}`);
      this._relationships = await response.json();
      if (!this._activeTab()) this._render();
      // The Open button needs the relationship: headers are built again, listings stay.
      else for (const tab of this._tabs) this._refreshHeader(tab);
    } catch (error) {
      console.error('Failed to fetch relationships:', error);
    }
  }

  // ---- the page's one event stream ----

  // The page keeps one event stream (window.zelkEvents); the file browser listens to it rather
  // than opening a stream of its own.
  _subscribeEvents() {
    const stream = window.zelkEvents;
    if (!stream || typeof stream.subscribe !== 'function') {
      console.warn('sync-activity stream unavailable:', 'the page has no event stream');
      return;
    }
    try {
      const off = [
        stream.subscribe('connection_health', (data) => this._onHealth(data)),
        stream.subscribe('sync_activity', (data) => this._onActivity(data)),
        // Entries deleted on the server and kept here change no file, so the activity of their
        // pass counts none; the listing of the server's folder lost them all the same.
        stream.subscribe('remote_deletes_kept', (data) => this._onActivity({ ...this._parse(data), files_affected: 1 })),
      ];
      this._eventsUnsubscribe = () => off.forEach((fn) => fn());
    } catch (error) {
      console.warn('sync-activity stream unavailable:', error);
    }
  }

  _parse(data) {
    if (data && typeof data === 'object') return data;
    try {
      return JSON.parse(data);
    } catch {
      return null;
    }
  }

  _onHealth(raw) {
    const event = this._parse(raw);
    if (!event?.connection_id || event.status !== 'up') return;
    this._reloadTabs((tab) => {
      if (tab._fetchError?.category !== 'upstream_unreachable') return false;
      const rel = this._relationships.find((r) => r.id === tab.relationship_id);
      return rel?.remote_connection_id === event.connection_id;
    });
  }

  _onActivity(raw) {
    const event = this._parse(raw);
    if (!event?.relationship_id || !(Number(event.files_affected) > 0)) return;
    this._reloadTabs((tab) => tab.relationship_id === event.relationship_id);
  }

  _reloadTabs(matches) {
    for (const tab of this._tabs) {
      if (!matches(tab)) continue;
      if (tab.id === this._active_tab_id) this._fetchListing(tab);
      else tab._needsRefresh = true;
    }
  }

  // ---- tabs and relationship cards ----

  _persistTab(tab) {
    return { ...super._persistTab(tab), relationship_id: tab.relationship_id, relationship_name: tab.relationship_name };
  }

  // The label of the tab whose header is drawn: every tab's header is built when the page is,
  // not only the active one's.
  rootLabel(tab = this._activeTab()) {
    return tab?.relationship_name || 'Database';
  }

  openNewTab() {
    this._active_tab_id = null;
    this._render();
  }

  renderNoTabContent() {
    if (!this._relationships.length) {
      return h('div', { class: 'empty-state' }, 'No sync relationships configured. Set up a sync first.');
    }
    const grid = h('div', { class: 'relationship-grid' });
    for (const rel of this._relationships) {
      const name = relationshipDisplayName(rel);
      const arrow = directionArrow(rel.direction);
      const card = h('button', { type: 'button', class: 'relationship-card', 'data-id': rel.id, 'data-name': name },
        h('div', { class: 'relationship-card-name' }, name),
        h('div', { class: 'relationship-card-paths' }, `${rel.remote_path} ${arrow} ${rel.local_path}`));
      card.addEventListener('click', () => this._openTab({ name, relationship_id: rel.id, relationship_name: name }));
      grid.append(card);
    }
    return grid;
  }

  // ---- backend ----

  async browse(path, limit, offset) {
    const id = this._relationshipId();
    if (!id) throw new Error('No active tab');
    const base = path === '/' ? `/api/v1/browse/${id}` : `/api/v1/browse/${id}/${encodeURIComponent(path)}`;
    // Read off the page's thread: a reader holding End keeps that thread drawing, and pages
    // read there would arrive one per frame however many were on their way.
    const answer = await getJson(`${base}?limit=${limit}&offset=${offset}`);
    if (!answer.ok) throw answerError(answer.status, answer.body, `Request failed: ${answer.status}`);
    return answer.body;
  }

  fileUrl(path) {
    const id = this._relationshipId();
    return id ? `/api/v1/files/${id}/${encodeURIComponent(path)}` : '#';
  }

  async upload(path, body, contentType) {
    const response = await fetch(this.fileUrl(path), { method: 'PUT', body, headers: { 'Content-Type': contentType } });
    if (!response.ok) throw await errorOf(response, `HTTP ${response.status}`);
  }

  // The browser streams the File from disk as the body, and the client streams it on to the
  // server as it arrives: the progress is that of the bytes the client took, which it cannot
  // take faster than the server does.
  uploadWithProgress(path, file, onProgress) {
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open('PUT', this.fileUrl(path));
      request.setRequestHeader('Content-Type', file.type || 'application/octet-stream');
      request.upload.onprogress = (event) => onProgress(event.loaded, event.total || file.size);
      request.onload = () => {
        if (request.status >= 200 && request.status < 300) {
          onProgress(file.size, file.size);
          resolve();
          return;
        }
        let body = null;
        try {
          body = JSON.parse(request.responseText);
        } catch {
          body = null;
        }
        reject(answerError(request.status, body, request.responseText.trim() || `HTTP ${request.status}`));
      };
      request.onerror = () => reject(new Error('network error'));
      request.onabort = () => reject(new Error('aborted'));
      request.send(file);
    });
  }

  async deletePath(path) {
    const response = await fetch(this.fileUrl(path), { method: 'DELETE' });
    if (!response.ok) throw await errorOf(response, `HTTP ${response.status}`);
  }

  // Resolves to the path the entry has now: with "keep_both", the free name the client chose.
  async renamePath(fromPath, toPath, onConflict = 'refuse') {
    const answer = await this._relApi('POST', (id) => `/api/v1/files/${id}/rename`,
      { from: fromPath, to: toPath, on_conflict: onConflict });
    return answer.to || toPath;
  }

  async createDirectory(path) {
    await this._relApi('POST', (id) => `/api/v1/files/${id}/mkdir`, { path });
  }

  // Whether the server still has the file: false only when it says it has not. A local copy is
  // served before the server's, and one kept after a delete on the server would otherwise be
  // shown as the file the listing names. Only the answer's head is waited for.
  async _onServer(path) {
    const controller = new AbortController();
    try {
      const response = await fetch(`${this.fileUrl(path)}?source=remote`, { signal: controller.signal });
      if (response.ok) {
        controller.abort();
        return true;
      }
      const text = await response.text();
      return !(response.status === 404 || /HTTP 404\b/.test(text));
    } catch {
      return true;
    }
  }

  // Text of a file as the remote server has it (an editor writes it back there, and a local
  // copy may be older), or null when it does not exist; any other failure throws, so that an
  // editor never takes an unreadable file for a missing one.
  async readFile(path) {
    const response = await fetch(`${this.fileUrl(path)}?source=remote`);
    if (response.status === 404) return null;
    if (!response.ok) {
      const error = await errorOf(response, `Read failed: ${response.status}`);
      // The local API answers a file the remote server does not have with a gateway error
      // whose text carries the remote's 404.
      if (/HTTP 404\b/.test(error.message)) return null;
      throw error;
    }
    return response.text();
  }

  async _relApi(method, urlBuilder, body) {
    const id = this._relationshipId();
    if (!id) throw new Error('no active tab');
    const options = { method };
    if (body !== undefined) {
      options.headers = { 'Content-Type': 'application/json' };
      options.body = JSON.stringify(body);
    }
    const response = await fetch(urlBuilder(id), options);
    const text = await response.text();
    let answer = null;
    try {
      answer = text ? JSON.parse(text) : {};
    } catch {
      answer = null;
    }
    if (!response.ok) {
      if (response.status === 409 && Array.isArray(answer?.conflicts)) {
        throw new ConflictError(answer.error || 'destination exists', answer.conflicts);
      }
      throw answerError(response.status, answer, text.trim() || `HTTP ${response.status}`);
    }
    return answer || {};
  }

  async _pasteAsCopy(paths, destination, onConflict = 'refuse') {
    await this._relApi('POST', (id) => `/api/v1/files/${id}/copy`, { paths, destination, on_conflict: onConflict });
  }

  async _createSymlink(path, target) {
    await this._relApi('POST', (id) => `/api/v1/files/${id}/symlink`, { path, target });
  }

  async _fetchDeleted(dirPath) {
    try {
      const answer = await this._relApi('GET', (id) => `/api/v1/browse/${id}/deleted?path=${encodeURIComponent(dirPath)}`);
      return answer.items || [];
    } catch {
      return [];
    }
  }

  async _restoreFile(filePath) {
    await this._relApi('POST', (id) => `/api/v1/files/${id}/restore`, { path: filePath });
  }

  async _fetchVersionHistory(filePath) {
    try {
      const rest = encodePathSegments(filePath.replace(/^\//, ''));
      const answer = await this._relApi('GET', (id) => `/api/v1/versions/${id}/history/${rest}`);
      return answer.history || [];
    } catch {
      return [];
    }
  }

  async _fetchSnapshotList() {
    try {
      const answer = await this._relApi('GET', (id) => `/api/v1/snapshots/${id}`);
      const items = [...(answer.items || [])].sort((a, b) => (b.created_at || 0) - (a.created_at || 0));
      return items.map((item, index) => ({
        snapshot: item.name, id: item.id, timestamp: item.created_at, change_type: index === 0 ? 'added' : 'modified',
        size: null, content_type: null, content_hash: item.root_hash,
      }));
    } catch {
      return [];
    }
  }

  // A version is read through the file route's own query member: the route takes the path as
  // one encoded component, in which a "?version=" would only name another file.
  _versionSrc(path, key) {
    return `${this.fileUrl(path)}?version=${encodeURIComponent(key)}`;
  }

  async _createSnapshot(name) {
    await this._relApi('POST', (id) => `/api/v1/snapshots/${id}`, { name });
  }

  async _restoreFromSnapshot(filePath, snapshotId) {
    await this._relApi('POST', (id) => `/api/v1/snapshots/${id}/${encodeURIComponent(snapshotId)}/restore`, { path: filePath });
  }

  // ---- hooks ----

  syncStatusKey(entry) {
    return SYNC_DOTS[entry.sync_status] ? entry.sync_status : 'not_synced';
  }

  // One dot per state is built and then cloned: a listing of thousands builds no dot twice.
  syncStatusIndicator(entry) {
    const state = this.syncStatusKey(entry);
    if (!builtDots.has(state)) {
      const [modifier, tooltip] = SYNC_DOTS[state];
      builtDots.set(state, h('span', { class: `zelk-sync-dot ${modifier}`, title: tooltip, role: 'img', 'aria-label': tooltip }));
    }
    return builtDots.get(state).cloneNode(false);
  }

  // Share in the selection bar sends the selected live entries to the dialog together, a
  // folder's path with its final "/" as the context menu gives it.
  selectionActions(tab) {
    if (!this._hasPermission('y') || typeof this._openShareDialog !== 'function') return null;
    const button = h('button', { type: 'button', class: 'secondary small selection-share' }, 'Share');
    button.classList.toggle('hidden', this._selectedSharePaths(tab).length === 0);
    return button;
  }

  _bindSelectionBarExtra(bar, tab) {
    bar.querySelector('.selection-share')?.addEventListener('click', () => {
      const paths = this._selectedSharePaths(tab);
      if (paths.length) this._openShareDialog(paths);
    });
  }

  _selectedSharePaths(tab) {
    const paths = [];
    for (const path of tab.selectedEntries) {
      const entry = this._entryByName(tab, path.slice(path.lastIndexOf('/') + 1));
      if (entry && !entry._deleted) paths.push(entry.entry_type === ENTRY_TYPE_DIR ? `${path}/` : path);
    }
    return paths;
  }

  // Snapshots are the root user's: the header offers one when the tab's server signs this
  // client in as root, which only the root user's view of every key tells (GET /auth/keys/admin,
  // refused to others), asked once per connection through the read-only proxy.
  _maySnapshot(tab) {
    const rel = this._relationships.find((r) => r.id === tab.relationship_id);
    const id = rel?.remote_connection_id;
    if (!id) return false;
    if (!this._rootConnections.has(id)) this._askRoot(id);
    return this._rootConnections.get(id) === true;
  }

  async _askRoot(id) {
    const before = this._rootConnections.get(id) ?? null;
    if (!this._rootConnections.has(id)) this._rootConnections.set(id, null);
    let root = false;
    try {
      const answer = await fetch(`/api/v1/connections/${encodeURIComponent(id)}/proxy/auth/keys/admin`);
      root = answer.ok;
      // Only the status counts: the list of keys is not read.
      answer.body?.cancel().catch(() => {});
    } catch {
      root = false;
    }
    this._rootConnections.set(id, root);
    if (root === before) return;
    for (const tab of this._tabs) {
      const rel = this._relationships.find((r) => r.id === tab.relationship_id);
      if (rel?.remote_connection_id === id) this._refreshHeader(tab);
    }
  }

  previewActions(entry) {
    const actions = [];
    // Sharing opens the share dialog once that dialog exists; until then it is not offered.
    if (this._hasPermission('y', entry) && typeof this._openShareDialog === 'function') {
      actions.push(h('button', { type: 'button', class: 'secondary small', 'data-action': 'share' }, 'Share'));
    }
    actions.push(h('button', { type: 'button', class: 'secondary small', 'data-action': 'open-local' }, 'Open Locally'));
    actions.push(h('button', { type: 'button', class: 'primary small', 'data-action': 'download' }, 'Download'));
    return actions;
  }

  _handlePreviewAction(action, tab = this._activeTab()) {
    const entry = tab?.preview_entry;
    const path = entry ? `${tab.path.replace(/\/$/, '')}/${entry.name}` : null;
    if (action === 'open-local' && path) {
      fetch(`/api/v1/files/${tab.relationship_id}/open`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path: path.slice(1) }),
      }).catch(() => {});
      return;
    }
    if (action === 'download' && path) {
      const link = h('a', { href: this.fileUrl(path), download: entry.name, class: 'hidden' });
      document.body.append(link);
      link.click();
      link.remove();
      return;
    }
    if (action === 'share' && path && typeof this._openShareDialog === 'function') {
      this._openShareDialog([path]);
      return;
    }
    super._handlePreviewAction(action, tab);
  }

  directoryActions(tab) {
    const rel = this._relationships.find((r) => r.id === tab.relationship_id);
    if (!rel) return null;
    const button = document.createElement('zelk-split-button');
    button.className = 'directory-actions-open';
    button.title = 'Open the current folder (Locally or Remotely)';
    const saved = getPref('file_browser.open_default', 'local') === 'remote' ? 'remote' : 'local';
    button.setAttribute('label', saved === 'remote' ? 'Open Remotely' : 'Open Locally');
    const items = [
      { id: 'local', label: 'Open Locally', type: 'radio', checked: saved === 'local' },
      { id: 'remote', label: 'Open Remotely', type: 'radio', checked: saved === 'remote' },
    ];
    if (typeof button.setItems === 'function') button.setItems(items);
    else customElements.whenDefined('zelk-split-button').then(() => button.setItems(items));
    button.addEventListener('item-change', (event) => {
      const id = event.detail?.id;
      if (id === 'local' || id === 'remote') mergePrefs({ file_browser: { open_default: id } }).catch(() => {});
    });
    button.addEventListener('primary-click', (event) => {
      const choice = event.detail?.id || getPref('file_browser.open_default', 'local');
      if (choice === 'remote') this._openRemotely(rel, tab);
      else this._openLocally(rel, tab);
    });
    return button;
  }

  _innerPath(tab) {
    return tab.path.replace(/^\/+|\/+$/g, '');
  }

  _openLocally(rel, tab) {
    const base = (rel.local_path || '').replace(/\/+$/, '');
    if (!base) return;
    const inner = this._innerPath(tab);
    openFolder(inner ? `${base}/${inner}` : base);
  }

  async _openRemotely(rel, tab) {
    const inner = this._innerPath(tab);
    const remotePath = `${(rel.remote_path || '').replace(/\/+$/, '')}/${inner ? `${inner}/` : ''}`;
    if (!rel.remote_connection_id) return;
    try {
      const response = await fetch(`/api/v1/connections/${encodeURIComponent(rel.remote_connection_id)}/portal-url?path=${encodeURIComponent(remotePath)}`);
      if (!response.ok) {
        console.warn('portal-url request failed:', response.status);
        return;
      }
      const answer = await response.json();
      if (!answer.url) {
        console.warn('portal-url response missing url field');
        return;
      }
      const bridge = window.zelkonDesktop;
      if (bridge && typeof bridge.invoke === 'function') {
        Promise.resolve(bridge.invoke('open_external_url', { url: answer.url }))
          .catch((error) => console.warn('open_external_url failed:', error));
      } else {
        window.open(answer.url, '_blank', 'noopener,noreferrer');
      }
    } catch (error) {
      console.warn('Failed to open remotely:', error);
    }
  }
}

if (!customElements.get('zelk-file-browser')) customElements.define('zelk-file-browser', ZelkFileBrowser);
