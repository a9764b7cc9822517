// FileBrowserAdapter: the operations a file-browser back end offers, named once. A back end
// subclasses it and provides what it supports; the rest fail with a clear message.
export class FileBrowserAdapter {
  get supportsTabs() { return false; }
  get supportsSync() { return false; }
  get supportsOpenLocally() { return false; }
  get supportsUpload() { return true; }
  get supportsRename() { return true; }
  get supportsDelete() { return true; }

  _missing(name) {
    return new Error(`FileBrowserAdapter.${name}() not implemented`);
  }

  // Resolves to { entries, total }.
  async browse() { throw this._missing('browse'); }
  // A URL relative to the page.
  fileUrl() { throw this._missing('fileUrl'); }
  // The page's origin before fileUrl(path), for dragging files out of the page.
  fullFileUrl(path) { return `${window.location.origin}${this.fileUrl(path)}`; }
  // The body is an ArrayBuffer.
  async upload() { throw this._missing('upload'); }
  async delete() { throw this._missing('delete'); }
  async rename() { throw this._missing('rename'); }
  async openLocally() { throw this._missing('openLocally'); }
}
