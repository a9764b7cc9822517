// zelk-file-browser-portal: the database portal's file browser. One root ("Database") browsed
// through the server's web API with the page's bearer token (window.api); share-link sessions
// open at the shared path; the open folder refreshes itself from the server's event stream;
// files and selections download through the page; the last tab stays open.
import '../../zelk/components/zelk-tab-view.js';
import '../../zelk/components/zelk-info-box.js';
import '../../zelk/components/zelk-modal.js';
import '../../zelk/components/zelk-confirm-button.js';
import './zelk-snapshot-card.js';
import './zelk-share-dialog.js';
import { ZelkFileBrowserBase, encodePathSegments, h } from './zelk-file-browser-base.js';
import { ENTRY_TYPE_DIR } from './zelk-file-view-shared.js';
import { previewTagFor } from './file-browser/preview.js';
import { ConflictError, dirOf, numberedName } from './file-browser/support.js';
import { messageOf, toast } from '../../zelk/feedback.js';

const ROOT_LABEL = 'Database';
const REFRESH_DELAY_MS = 500;
const ZIP_NAME = 'zelkon-download.zip';
const VERSION_QUERY = '?version=';

// The folder a path lies in, with its final "/" ("/" for the root's children).
export function parentDir(path) {
  const at = String(path).lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at + 1);
}

function lastSegment(path) {
  const trimmed = path.endsWith('/') ? path.slice(0, -1) : path;
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

// Whether an event names a file in `folder`: folders' own events come for every parent during
// an upload and are left out; data that cannot be read counts, so that nothing is missed.
export function eventConcerns(data, folder) {
  let event;
  try {
    event = JSON.parse(data);
  } catch {
    return true;
  }
  const entries = event?.payload?.entries ?? event?.entries ?? [];
  if (!Array.isArray(entries)) return false;
  return entries.some((entry) => typeof entry?.path === 'string' && entry.entry_type !== 'directory'
    && parentDir(entry.path) === folder);
}

export function toEntry(item) {
  return {
    name: item.name,
    path: item.path,
    entry_type: item.entry_type,
    size: item.size ?? 0,
    content_type: item.content_type ?? 'application/octet-stream',
    created_at: item.created_at,
    updated_at: item.updated_at,
    effective_permissions: item.effective_permissions ?? null,
  };
}

// Snapshots as version entries, newest first.
export function snapshotVersions(items) {
  return [...items].sort((a, b) => (b.created_at || 0) - (a.created_at || 0)).map((item, index) => ({
    snapshot: item.name, id: item.id, timestamp: item.created_at, change_type: index === 0 ? 'added' : 'modified',
    size: null, content_type: null, content_hash: item.root_hash,
  }));
}

const ok = (response) => response.status >= 200 && response.status <= 299;
const jsonInit = (method, body) => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

// The failure of a write whose answer may carry {"error"}: that text, else "HTTP {status}", or
// `unreadable` when the answer is not JSON.
async function writeFailure(response, unreadable) {
  const text = await response.text().catch(() => '');
  try {
    return new Error(JSON.parse(text)?.error || `HTTP ${response.status}`);
  } catch {
    return new Error(unreadable);
  }
}

// Saves a body under a name through a temporary link.
// The type an object URL for a preview is made with: what the chosen preview reads (the PDF
// viewer, an image), never the server's answer's own; anything else is plain bytes.
function previewBlobType(contentType) {
  const tag = previewTagFor(contentType);
  if (tag === 'zelk-preview-pdf') return 'application/pdf';
  const type = String(contentType ?? '').split(';')[0].trim().toLowerCase();
  if (tag === 'zelk-preview-image' && /^image\/[a-z0-9.+-]+$/.test(type)) return type;
  return 'application/octet-stream';
}

function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = h('a', { href: url, download: name, class: 'hidden' });
  document.body.append(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

export class ZelkFileBrowserPortal extends ZelkFileBrowserBase {
  constructor() {
    super();
    this._events = null;
    this._refreshTimer = null;
    this._previewUrl = null;
    this._pendingSharePreview = null;
  }

  // ---- lifecycle ----

  async connectedCallback() {
    const first = !this._mounted;
    // A share session starts at the shared path, not where this browser was last.
    if (first && window.AUTH?._isShareSession) {
      try {
        localStorage.removeItem('zelkon-file-browser');
        localStorage.removeItem('zelkon-preferences-fallback');
      } catch {
        // A browser that refuses storage kept nothing of an earlier visit.
      }
    }
    await super.connectedCallback();
    if (!first || !this.isConnected) return;
    this._connectEvents();
    if (!this._activeTab()) this._openStartTab();
  }

  disconnectedCallback() {
    this._events?.close();
    this._events = null;
    clearTimeout(this._refreshTimer);
    this._refreshTimer = null;
    super.disconnectedCallback();
  }

  _openStartTab() {
    const target = window.AUTH?._isShareSession ? new URLSearchParams(window.location.search).get('path') : null;
    if (target && !target.endsWith('/')) {
      this._pendingSharePreview = lastSegment(target);
      this._openTab({ name: ROOT_LABEL, path: parentDir(target), _onlySharedFiles: true });
    } else {
      this._openTab({ name: ROOT_LABEL, path: target || '/' });
    }
  }

  // Share-link routing: a folder is opened, a file's folder is.
  navigateTo(path) {
    const tab = this._activeTab();
    if (!tab) return;
    this._navigate(tab, path.endsWith('/') ? path : parentDir(path));
  }

  async _fetchListing(tab) {
    await super._fetchListing(tab);
    const name = this._pendingSharePreview;
    if (!name || !tab || tab !== this._activeTab()) return;
    const entry = tab.entries.find((e) => e.name === name);
    if (!entry) return;
    this._pendingSharePreview = null;
    this._selectEntry(tab, entry);
  }

  // ---- live refresh ----

  _connectEvents() {
    const token = window.AUTH?.token;
    if (this._events || !token || typeof EventSource === 'undefined') return;
    // An event source cannot send headers; the token goes in the query.
    const source = new EventSource(`/system/events?token=${encodeURIComponent(token)}`);
    const onEvent = (event) => {
      const folder = this._activeTab()?.path ?? '/';
      if (eventConcerns(event.data, folder)) this._scheduleRefresh();
    };
    source.addEventListener('entries_created', onEvent);
    source.addEventListener('entries_deleted', onEvent);
    this._events = source;
  }

  // A burst of events gives one listing, REFRESH_DELAY_MS after the last of them.
  _scheduleRefresh() {
    clearTimeout(this._refreshTimer);
    this._refreshTimer = setTimeout(() => {
      this._refreshTimer = null;
      const tab = this._activeTab();
      if (tab) this._fetchListing(tab);
    }, REFRESH_DELAY_MS);
  }

  // ---- tabs ----

  rootLabel() { return ROOT_LABEL; }

  openNewTab() {
    this._openTab({ name: ROOT_LABEL, path: '/' });
  }

  _closeTab(id) {
    if (this._tabs.length <= 1) return;
    super._closeTab(id);
  }

  _render() {
    super._render();
    const alone = this._tabs.length <= 1;
    for (const mark of this.querySelectorAll('#file-tab-view .tab-close')) mark.classList.toggle('hidden', alone);
  }

  // ---- back end ----

  // "/files" and the path, each segment encoded; a version query stays a query.
  fileUrl(path) {
    const text = String(path);
    const at = text.indexOf(VERSION_QUERY);
    const plain = at < 0 ? text : text.slice(0, at);
    return `/files${encodePathSegments(plain)}${at < 0 ? '' : text.slice(at)}`;
  }

  async browse(path, limit, offset, sort, order) {
    const rest = path === '/' ? '%2F' : encodePathSegments(path.replace(/^\//, ''));
    let url = `/files/${rest}?limit=${limit}&offset=${offset}`;
    if (sort) url += `&sort=${encodeURIComponent(sort)}`;
    if (order) url += `&order=${encodeURIComponent(order)}`;
    const response = await window.api(url);
    if (!ok(response)) throw new Error(`Browse failed: ${response.status}`);
    const answer = await response.json();
    const items = Array.isArray(answer?.items) ? answer.items : [];
    return { entries: items.map(toEntry), total: answer?.total ?? items.length };
  }

  async upload(path, body, contentType) {
    const response = await window.api(this.fileUrl(path), { method: 'PUT', body, headers: { 'Content-Type': contentType } });
    if (!ok(response)) throw new Error(`Upload failed: ${response.status}`);
  }

  // The browser streams the File from disk; XMLHttpRequest reports the bytes sent.
  uploadWithProgress(path, file, onProgress) {
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open('PUT', this.fileUrl(path));
      const token = window.AUTH?.token;
      if (token) request.setRequestHeader('Authorization', `Bearer ${token}`);
      request.setRequestHeader('Content-Type', file.type || 'application/octet-stream');
      request.upload.onprogress = (event) => {
        if (event.lengthComputable) onProgress(event.loaded, event.total);
      };
      request.onload = () => {
        if (request.status >= 200 && request.status <= 299) {
          resolve();
          return;
        }
        let message = '';
        try {
          message = JSON.parse(request.responseText)?.error || '';
        } catch {
          message = '';
        }
        reject(new Error(message || String(request.responseText || '').slice(0, 200) || String(request.status)));
      };
      request.onerror = () => reject(new Error('Network error'));
      request.onabort = () => reject(new Error('Upload aborted'));
      request.send(file);
    });
  }

  async deletePath(path) {
    const response = await window.api(this.fileUrl(path), { method: 'DELETE' });
    if (!ok(response)) throw new Error(`Delete failed: ${response.status}`);
  }

  // The server moves onto an existing name without a word, so the page refuses what its own
  // listing shows taken, unless told to replace it or to keep both.
  async renamePath(fromPath, toPath, onConflict = 'refuse') {
    let target = toPath;
    if (target !== fromPath && this._takenInView(target)) {
      if (onConflict === 'refuse') throw new ConflictError(`destination exists: ${target}`, [target]);
      if (onConflict === 'replace') await this.deletePath(target);
      else target = this._freeInView(target);
    }
    const response = await window.api(this.fileUrl(fromPath), jsonInit('PATCH', { to: target }));
    if (!ok(response)) throw await writeFailure(response, `HTTP ${response.status}`);
    return target;
  }

  // Whether the open folder's listing holds the path's name.
  _takenInView(path) {
    const tab = this._activeTab();
    const folder = path.slice(0, path.lastIndexOf('/'));
    if (!tab || folder !== dirOf(tab)) return false;
    const name = lastSegment(path);
    return tab.entries.some((entry) => entry.name === name);
  }

  _freeInView(path) {
    const folder = path.slice(0, path.lastIndexOf('/'));
    const name = lastSegment(path);
    for (let number = 2; ; number += 1) {
      const candidate = `${folder}/${numberedName(name, number)}`;
      if (!this._takenInView(candidate)) return candidate;
    }
  }

  async readFile(path) {
    const response = await window.api(this.fileUrl(path));
    return ok(response) ? response.text() : null;
  }

  async createDirectory(path) {
    const response = await window.api('/files/mkdir', jsonInit('POST', { path }));
    if (!ok(response)) throw new Error(`Create folder failed: ${response.status}`);
  }

  async getSharedWithMe() {
    const response = await window.api('/files/shared-with-me');
    return ok(response) ? response.json() : { paths: [] };
  }

  async _fetchDeleted(dirPath) {
    try {
      const response = await window.api(`/files/deleted?path=${encodeURIComponent(dirPath)}`);
      return ok(response) ? (await response.json()).items || [] : [];
    } catch {
      return [];
    }
  }

  async _restoreFile(filePath) {
    const response = await window.api('/files/restore', jsonInit('POST', { path: filePath }));
    if (!ok(response)) throw await writeFailure(response, 'Unknown error');
  }

  async _fetchVersionHistory(filePath) {
    try {
      const response = await window.api(`/versions/history/${encodePathSegments(filePath.replace(/^\//, ''))}`);
      return ok(response) ? (await response.json()).history || [] : [];
    } catch {
      return [];
    }
  }

  async _fetchSnapshotList() {
    try {
      const response = await window.api('/versions/snapshots');
      return ok(response) ? snapshotVersions((await response.json()).items || []) : [];
    } catch {
      return [];
    }
  }

  async _createSnapshot(name) {
    const response = await window.api('/versions/snapshots', jsonInit('POST', { name }));
    if (!ok(response)) throw await writeFailure(response, 'Unknown error');
    const answer = await response.json().catch(() => null);
    if (answer?.duplicate === true) throw new Error('No changes');
  }

  async _restoreFromSnapshot(filePath, snapshotId) {
    const rest = encodePathSegments(filePath.replace(/^\//, ''));
    const response = await window.api(`/versions/restore/${rest}`, jsonInit('POST', { id: snapshotId }));
    if (!ok(response)) throw await writeFailure(response, 'Unknown error');
  }

  async _pasteAsCopy(paths, destination, onConflict = 'refuse') {
    const base = destination.endsWith('/') ? destination.slice(0, -1) : destination;
    const taken = paths.map((path) => `${base}/${lastSegment(path)}`).filter((path) => this._takenInView(path));
    if (taken.length && onConflict === 'refuse') throw new ConflictError(`destination exists: ${taken[0]}`, taken);
    const plain = [];
    for (const path of paths) {
      const target = `${base}/${lastSegment(path)}`;
      if (!taken.includes(target)) plain.push(path);
      else if (onConflict === 'replace' && target !== path) {
        await this.deletePath(target);
        plain.push(path);
      } else await this._copyToFreeName(path, base, this._freeInView(target));
    }
    if (!plain.length) return;
    const response = await window.api('/files/copy', jsonInit('POST', { paths: plain, destination }));
    if (!ok(response)) throw await writeFailure(response, 'Copy failed');
  }

  // The server's copy keeps the source's name, so a copy kept beside it is made in a folder of
  // its own, moved to its free name, and the folder removed.
  async _copyToFreeName(path, base, target) {
    const staging = `${base}/.zelkon-copy-${Math.random().toString(16).slice(2, 10)}`;
    await this.createDirectory(staging);
    try {
      const copied = await window.api('/files/copy', jsonInit('POST', { paths: [path], destination: staging }));
      if (!ok(copied)) throw await writeFailure(copied, 'Copy failed');
      const moved = await window.api(this.fileUrl(`${staging}/${lastSegment(path)}`), jsonInit('PATCH', { to: target }));
      if (!ok(moved)) throw await writeFailure(moved, `HTTP ${moved.status}`);
    } finally {
      await window.api(this.fileUrl(staging), { method: 'DELETE' }).catch(() => {});
    }
  }

  async _createSymlink(path, target) {
    const response = await window.api(this.fileUrl(path), {
      method: 'PUT', headers: { 'Content-Type': 'application/json', 'X-Zelk-Symlink': target },
    });
    if (!ok(response)) throw new Error(`Symlink failed: ${response.status}`);
  }

  // ---- shares ----

  async getShares(path) {
    const response = await window.api(`/files/shares?path=${encodeURIComponent(path)}`);
    if (!ok(response)) throw new Error(String(response.status));
    return response.json();
  }

  async share(paths, users, groups, permissions) {
    const response = await window.api('/files/share', jsonInit('POST', { paths, users, groups, permissions }));
    if (!ok(response)) throw new Error(String(response.status));
  }

  async unshare(path, group, pathPattern) {
    const response = await window.api('/files/shares', jsonInit('DELETE', { path, group, path_pattern: pathPattern }));
    if (!ok(response)) throw new Error(String(response.status));
  }

  async getShareableUsers() {
    const response = await window.api('/auth/keys/users');
    return ok(response) ? (await response.json()).items || [] : [];
  }

  async getShareableGroups() {
    const response = await window.api('/system/groups');
    return ok(response) ? (await response.json()).items || [] : [];
  }

  async createShareLink(paths, permissions, expiresInDays) {
    const response = await window.api('/files/share-link', jsonInit('POST', {
      paths, permissions, expires_in_days: expiresInDays, base_url: window.location.origin,
    }));
    if (!ok(response)) throw new Error(String(response.status));
    return response.json();
  }

  async getShareLinks(path) {
    const response = await window.api(`/files/share-links?path=${encodeURIComponent(path)}`);
    return ok(response) ? response.json() : { links: [] };
  }

  async revokeShareLink(keyId) {
    const response = await window.api(`/files/share-links/${encodeURIComponent(keyId)}`, { method: 'DELETE' });
    if (!ok(response)) throw new Error(String(response.status));
  }

  // ---- previews ----

  // Media stream with range requests, which carry no header: the token goes in the query.
  // Everything else is fetched with the token and shown from an object URL; the open preview's
  // URL is released when the next preview takes its place, an `owned` one by its reader.
  getPreviewSrc(path, contentType, owned = false) {
    const url = this.fileUrl(path);
    if (/^(video|audio)\//i.test(String(contentType ?? ''))) {
      return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(window.AUTH?.token ?? '')}`;
    }
    return (async () => {
      try {
        const response = await window.api(url);
        if (!ok(response)) return url;
        // The object URL's document has the page's origin, and the blob's type decides how a
        // frame reads it: a server that lists a file as PDF and answers HTML must not have that
        // HTML run here, next to the token. The preview's own type is given instead.
        const objectUrl = URL.createObjectURL(new Blob([await response.blob()], { type: previewBlobType(contentType) }));
        if (!owned) {
          if (this._previewUrl) URL.revokeObjectURL(this._previewUrl);
          this._previewUrl = objectUrl;
        }
        return objectUrl;
      } catch {
        return url;
      }
    })();
  }

  // ---- actions ----

  previewActions(entry) {
    const actions = [h('button', { type: 'button', class: 'primary small', 'data-action': 'download' }, 'Download')];
    if (this._hasPermission('y', entry)) actions.push(h('button', { type: 'button', class: 'secondary small', 'data-action': 'share' }, 'Share'));
    return actions;
  }

  directoryPreviewActions(entry) {
    const actions = [h('button', { type: 'button', class: 'primary small', 'data-action': 'download-zip' }, 'Download ZIP')];
    if (this._hasPermission('y', entry)) actions.push(h('button', { type: 'button', class: 'secondary small', 'data-action': 'share' }, 'Share'));
    return actions;
  }

  selectionActions(tab) {
    const selected = this._selectedEntries(tab);
    const canCut = selected.length > 0 && selected.every((entry) => this._hasPermission('u', entry));
    const cut = h('button', { type: 'button', class: 'secondary small selection-cut' }, 'Cut');
    cut.classList.toggle('hidden', !canCut);
    return [cut,
      h('button', { type: 'button', class: 'secondary small selection-copy' }, 'Copy'),
      h('button', { type: 'button', class: 'primary small selection-download-zip' }, 'Download ZIP')];
  }

  selectionActionsRight() {
    if (!this._hasPermission('y')) return null;
    return h('button', { type: 'button', class: 'secondary small selection-share' }, 'Share');
  }

  _bindSelectionBarExtra(bar, tab) {
    bar.querySelector('.selection-download-zip')?.addEventListener('click', () => this._downloadSelection(tab));
    bar.querySelector('.selection-share')?.addEventListener('click', () => {
      if (tab.selectedEntries.size > 0) this._openShareDialog([...tab.selectedEntries]);
    });
    // Copying to the clipboard draws the tabs again, which marks the cut rows.
    bar.querySelector('.selection-cut')?.addEventListener('click', () => this._copy(tab, [...tab.selectedEntries], 'cut'));
    bar.querySelector('.selection-copy')?.addEventListener('click', () => this._copy(tab, [...tab.selectedEntries], 'copy'));
  }

  _handlePreviewAction(action, tab = this._activeTab()) {
    const entry = tab?.preview_entry;
    const path = entry ? `${tab.path.replace(/\/$/, '')}/${entry.name}` : null;
    if (action === 'share' && path) {
      this._openShareDialog([entry.entry_type === ENTRY_TYPE_DIR ? `${path}/` : path]);
    } else if (action === 'download' && path) {
      this._downloadFile(path, entry.name);
    } else if (action === 'download-zip') {
      this._downloadSelection(tab);
    } else {
      super._handlePreviewAction(action, tab);
    }
  }

  async _downloadFile(path, name) {
    try {
      const response = await window.api(this.fileUrl(path));
      if (!ok(response)) throw new Error(String(response.status));
      saveBlob(await response.blob(), name);
    } catch (error) {
      toast(`Download failed: ${messageOf(error)}`, 'error');
    }
  }

  async _downloadSelection(tab) {
    const paths = [...(tab?.selectedEntries ?? [])];
    if (paths.length === 0) return;
    try {
      const response = await window.api('/files/download', jsonInit('POST', { paths }));
      if (!ok(response)) throw new Error(String(response.status));
      saveBlob(await response.blob(), ZIP_NAME);
    } catch (error) {
      toast(`Download failed: ${messageOf(error)}`, 'error');
    }
  }
}

if (!customElements.get('zelk-file-browser-portal')) customElements.define('zelk-file-browser-portal', ZelkFileBrowserPortal);
