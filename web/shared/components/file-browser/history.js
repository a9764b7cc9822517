// Deleted files, the version list of the preview and restoring a version after a safety
// snapshot. Methods of ZelkFileBrowserBase.
import { formatDate, formatSize } from '../zelk-file-view-shared.js';
import { loadPreviewComponent } from './preview.js';
import { isListableName } from '../../names.js';
import {
  dirOf, entryPath, h, isDir, lastSegment, messageOf, toast,
} from './support.js';

// Loads asked for in this time after a version restore are dropped; one reload follows it.
const RESTORE_PAUSE_MS = 2000;

export class HistoryMethods {
  async _fetchDeletedEntries(tab) {
    try {
      const records = (await this._fetchDeleted(tab.path)) || [];
      const live = new Set(tab.entries.map((e) => e.name));
      // The server lists what was deleted anywhere below the folder; each file belongs to the
      // listing of its own folder, once, as its latest deletion.
      const folder = dirOf(tab);
      const latest = new Map();
      for (const r of records) {
        if (typeof r.path === 'string' && r.path.slice(0, r.path.lastIndexOf('/')) !== folder) continue;
        if (!isListableName(r.name) || live.has(r.name)) continue;
        const seen = latest.get(r.name);
        if (!seen || (r.deleted_at || 0) > (seen.deleted_at || 0)) latest.set(r.name, r);
      }
      tab._deletedEntries = [...latest.values()].map((r) => ({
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
        card.addEventListener('snapshot-restore', (event) => {
          event.detail?.settle?.(this._confirmRestoreVersion(tab, entry, record));
        });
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

  // Resolves true once the version is restored, false when the restore failed.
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
      return true;
    } catch (error) {
      toast(`Restore failed: ${messageOf(error)}`, 'error');
      return false;
    }
  }
}
