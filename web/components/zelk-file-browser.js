// The Files page: moves tabs saved by older versions to the current member names once, then
// loads the file browser itself, which follows the page's one event stream.
import './zelk-events.js';

const LEGACY_KEY = 'zelkon-file-browser';
const TAB_RENAMES = [
  ['relationshipId', 'relationship_id'],
  ['relationshipName', 'relationship_name'],
  ['viewMode', 'view_mode'],
  ['pageSize', 'page_size'],
  ['previewHeight', 'preview_height'],
];
const TOP_RENAMES = [
  ['activeTabId', 'active_tab_id'],
  ['tabCounter', 'tab_counter'],
];

function moveMembers(record, renames) {
  let moved = false;
  for (const [from, to] of renames) {
    if (record[from] && !record[to]) {
      record[to] = record[from];
      delete record[from];
      moved = true;
    }
  }
  return moved;
}

// Rewrites the legacy local-storage object in place; the preferences client later drains it.
// A browser that refuses storage (a third-party frame, a locked-down profile) throws on the
// very read of window.localStorage, so that read is inside the try too.
export function migrateLegacyFileBrowserState(given) {
  let storage = null;
  try {
    storage = given ?? window.localStorage;
    if (!storage) return;
    const text = storage.getItem(LEGACY_KEY);
    if (text === null) return;
    const state = JSON.parse(text);
    if (!state || !Array.isArray(state.tabs)) return;
    let moved = false;
    for (const tab of state.tabs) {
      if (tab && typeof tab === 'object' && moveMembers(tab, TAB_RENAMES)) moved = true;
    }
    state.tabs = state.tabs.filter((tab) => tab && tab.relationship_id);
    if (moveMembers(state, TOP_RENAMES)) moved = true;
    if (moved) storage.setItem(LEGACY_KEY, JSON.stringify(state));
  } catch {
    try {
      storage?.removeItem(LEGACY_KEY);
    } catch {
      // storage unavailable: nothing to clean
    }
  }
}

migrateLegacyFileBrowserState();

export const { ZelkFileBrowser } = await import('/static/shared/components/zelk-file-browser.js');
