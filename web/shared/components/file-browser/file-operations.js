// Uploads (chosen or dropped files and folders) with their progress panel, dragging a file out
// of the page, and the New Folder dialog. Methods of ZelkFileBrowserBase.
import { entryPath, h, isDir, messageOf, toast } from './support.js';

const UPLOAD_PANEL_LINGER_MS = 2000;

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

export class FileOperationMethods {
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
}
