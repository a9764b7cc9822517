// The page's one way to the user's preferences: synchronous reads from a cached copy of the
// document, writes that change the copy at once and then send a merge patch. Where the server
// has no preferences route (the portal), the document lives in localStorage instead.

const ENDPOINT = '/api/v1/preferences';
const PATCH_TYPE = 'application/merge-patch+json';
const FALLBACK_KEY = 'zelkon-preferences-fallback';

let cache;
let loading = null;
let fallbackMode = false;
let migrationStarted = false;

const isObject = (value) => value !== null && typeof value === 'object';
const isPlainMember = (value) => isObject(value) && !Array.isArray(value);

function mergeInto(target, patch) {
  if (!isPlainMember(patch)) return target;
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) {
      delete target[key];
    } else if (isPlainMember(value)) {
      if (!isPlainMember(target[key])) target[key] = {};
      mergeInto(target[key], value);
    } else {
      target[key] = value;
    }
  }
  return target;
}

function readFallback() {
  try {
    const text = localStorage.getItem(FALLBACK_KEY);
    if (!text) return {};
    const parsed = JSON.parse(text);
    return isObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

function writeFallback() {
  try {
    localStorage.setItem(FALLBACK_KEY, JSON.stringify(cache));
  } catch {
    // Storage full or denied: the page keeps its copy for this visit.
  }
}

async function sendPatch(patch) {
  const response = await fetch(ENDPOINT, {
    method: 'PATCH',
    headers: {'Content-Type': PATCH_TYPE},
    body: JSON.stringify(patch),
  });
  if (!response.ok) return {ok: false, status: response.status};
  return {ok: true, document: await response.json()};
}

const LEGACY_RULES = [
  {
    key: 'zelkon-file-browser',
    take(text, browser) {
      if (!text) return false;
      let saved;
      try {
        saved = JSON.parse(text);
      } catch {
        return false;
      }
      if (!isObject(saved)) return false;
      const target = browser();
      if (Array.isArray(saved.tabs)) target.tabs = saved.tabs;
      if (typeof saved.active_tab_id === 'number') target.active_tab_id = saved.active_tab_id;
      if (typeof saved.tab_counter === 'number') target.tab_counter = saved.tab_counter;
      return true;
    },
  },
  {
    key: 'zelkon-show-hidden',
    take(text, browser) {
      browser().show_hidden = text === 'true';
      return true;
    },
  },
  {
    key: 'zelk-file-browser:open-default',
    take(text, browser) {
      if (text !== 'local' && text !== 'remote') return false;
      browser().open_default = text;
      return true;
    },
  },
];

async function migrateLegacy() {
  if (migrationStarted) return;
  migrationStarted = true;
  try {
    // Even asking for the store throws in a browser that refuses storage.
    if (typeof localStorage === 'undefined' || !localStorage) return;
  } catch {
    return;
  }
  const patch = {};
  const browser = () => (patch.file_browser ??= {});
  const drained = [];
  for (const rule of LEGACY_RULES) {
    let text;
    try {
      text = localStorage.getItem(rule.key);
    } catch {
      continue;
    }
    if (text === null) continue;
    if (rule.take(text, browser)) drained.push(rule.key);
  }
  if (drained.length === 0) return;
  try {
    const result = await sendPatch(patch);
    if (!result.ok) return;
    cache = result.document;
    for (const key of drained) {
      try {
        localStorage.removeItem(key);
      } catch {
        // Left behind, it is only offered again on the next load.
      }
    }
  } catch {
    // The keys stay and are offered again on the next load.
  }
}

async function load() {
  try {
    const response = await fetch(ENDPOINT);
    if (response.status === 404) {
      fallbackMode = true;
      cache = readFallback();
      return cache;
    }
    if (!response.ok) throw new Error(`Request failed: ${response.status}`);
    cache = await response.json();
  } catch {
    loading = null;
    return {};
  }
  await migrateLegacy();
  return cache;
}

export function loadPrefs() {
  if (cache !== undefined) return Promise.resolve(cache);
  if (loading) return loading;
  loading = load();
  return loading;
}

export function getPref(path, defaultValue) {
  if (cache === undefined || !path) return defaultValue;
  let value = cache;
  for (const segment of String(path).split('.')) {
    if (!isObject(value)) return defaultValue;
    value = value[segment];
  }
  return value ?? defaultValue;
}

export function setPref(path, value) {
  const segments = String(path).split('.');
  const patch = {};
  let cursor = patch;
  for (const segment of segments.slice(0, -1)) cursor = cursor[segment] = {};
  cursor[segments[segments.length - 1]] = value;
  return mergePrefs(patch);
}

export async function mergePrefs(patch) {
  await loadPrefs();
  if (cache === undefined) cache = {};
  mergeInto(cache, patch);
  if (fallbackMode) {
    writeFallback();
    return cache;
  }
  try {
    const result = await sendPatch(patch);
    if (result.ok)
      cache = result.document;
    else
      console.warn('preferences PATCH failed:', result.status);
  } catch (error) {
    console.warn('preferences PATCH errored:', error);
  }
  return cache;
}
