// The paths other users shared with the signed-in user, for a backend that names them
// (`getSharedWithMe`): a folder whose listing holds nothing offers the way to each of them (the
// next folder down, or the shared file itself), and entries the server lists without rights take
// those of the share they lie in. Methods of ZelkFileBrowserBase.
import { isListableName } from '../../names.js';
import { entryPath } from './support.js';

const SHARED_FOLDER_RIGHTS = '-r--l---';

const withSlash = (path) => (path.endsWith('/') ? path : `${path}/`);
const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

// One record of the answer in the form the listing reads; a bare path counts as a folder.
function sharedRecord(item) {
  const record = typeof item === 'string' ? { path: item } : item;
  if (!record || typeof record.path !== 'string') return null;
  return {
    path: withSlash(record.path),
    pattern: typeof record.path_pattern === 'string' && record.path_pattern ? record.path_pattern : null,
    permissions: typeof record.permissions === 'string' ? record.permissions : SHARED_FOLDER_RIGHTS,
    size: record.size ?? 0,
    created_at: record.created_at,
    updated_at: record.updated_at,
    content_type: record.content_type ?? null,
  };
}

export class SharedPathMethods {
  // The shared paths, asked once per page life; a failure counts as none.
  _sharedPaths() {
    this._sharedPathsAnswer ??= Promise.resolve()
      .then(() => this.getSharedWithMe())
      .then((answer) => (Array.isArray(answer?.paths) ? answer.paths : []).map(sharedRecord).filter(Boolean))
      .catch(() => []);
    return this._sharedPathsAnswer;
  }

  // Run by every listing load once its first page is in (or has failed).
  async _applySharedPaths(tab) {
    if (typeof this.getSharedWithMe !== 'function') return;
    // The mark is this listing's own; a tab that was opened on a shared file keeps its own.
    if (tab._sharedListing) {
      tab._sharedListing = false;
      tab._onlySharedFiles = false;
    }
    if (tab.entries.length > 0) {
      if (this._sharedPathsAnswer) this._rightsFromShares(tab, await this._sharedPaths());
      return;
    }
    const offered = this._offeredShares(tab, await this._sharedPaths());
    if (!offered.length) return;
    tab.entries = offered;
    tab.total = offered.length;
    tab._fetchError = null;
    if (offered.every((entry) => entry._sharedFile)) {
      tab._onlySharedFiles = true;
      tab._sharedListing = true;
    }
  }

  _rightsFromShares(tab, shares) {
    const folder = tab.path;
    for (const entry of tab.entries) {
      if (entry.effective_permissions) continue;
      const own = `${entryPath(tab, entry.name)}/`;
      const share = shares.find((s) => folder.startsWith(s.path) || withSlash(folder).startsWith(s.path)
        || own === s.path || s.path.startsWith(own));
      if (share) entry.effective_permissions = share.permissions;
    }
  }

  // The next folder down towards every shared path below this one, and the shared files in it.
  _offeredShares(tab, shares) {
    const folders = new Map();
    const files = new Map();
    for (const share of shares) {
      if (!share.path.startsWith(tab.path)) continue;
      const rest = share.path.slice(tab.path.length);
      if (rest === '' && share.pattern) {
        if (files.has(share.pattern) || !isListableName(share.pattern)) continue;
        files.set(share.pattern, {
          name: share.pattern, entry_type: 2, size: share.size, content_type: share.content_type,
          created_at: share.created_at, updated_at: share.updated_at,
          effective_permissions: share.permissions, _sharedFile: true,
        });
        continue;
      }
      const name = rest.split('/')[0];
      if (!name || folders.has(name) || !isListableName(name)) continue;
      folders.set(name, { name, entry_type: 3, size: 0, content_type: null, effective_permissions: SHARED_FOLDER_RIGHTS });
    }
    return [...[...folders.values()].sort(byName), ...[...files.values()].sort(byName)];
  }
}
