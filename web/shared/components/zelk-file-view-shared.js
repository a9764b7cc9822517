// Helpers shared by the file browser and the pages: entry types and icons, relative times, sync
// direction words, the bottom panel's resize drag, opening a local folder, and file kinds.
import {escapeAttr, escapeHtml, flashButton, formatBytes, formatDate} from '../utils.js';

export {escapeAttr, escapeHtml, flashButton, formatBytes, formatBytes as formatSize, formatDate};

export const ENTRY_TYPE_FILE = 2;
export const ENTRY_TYPE_DIR = 3;
export const ENTRY_TYPE_SYMLINK = 8;

const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico']);
const VIDEO_EXTENSIONS = new Set(['mp4', 'webm', 'ogg', 'mov', 'avi', 'mkv']);
const AUDIO_EXTENSIONS = new Set(['mp3', 'wav', 'ogg', 'flac', 'aac', 'm4a']);
const TEXT_EXTENSIONS = new Set([
  'txt', 'md',  'json', 'yaml', 'yml',     'toml',  'xml',        'csv',  'html', 'htm',
  'css', 'js',  'mjs',  'ts',   'jsx',     'tsx',   'rs',         'py',   'go',   'java',
  'c',   'cpp', 'h',    'hpp',  'sh',      'bash',  'zsh',        'fish', 'conf', 'cfg',
  'ini', 'env', 'log',  'sql',  'graphql', 'proto', 'dockerfile',
]);

export function fileIcon(entryType) {
  if (entryType === ENTRY_TYPE_DIR) return '\u{1F4C1}';
  if (entryType === ENTRY_TYPE_SYMLINK) return '\u{1F517}';
  return '\u{1F4C4}';
}

export function formatRelativeTime(ms) {
  const elapsed = Date.now() - ms;
  if (elapsed < 60000) return 'just now';
  if (elapsed < 3600000) return `${Math.floor(elapsed / 60000)}m ago`;
  if (elapsed < 86400000) return `${Math.floor(elapsed / 3600000)}h ago`;
  const date = new Date(ms);
  const time = date.toLocaleTimeString(undefined, {hour: '2-digit', minute: '2-digit'});
  return `${date.toLocaleDateString()} ${time}`;
}

const DIRECTION_LABELS = {
  pull_only: '\u2190 Pull',
  push_only: 'Push \u2192',
  bidirectional: '\u2194 Bidirectional',
};

export function directionLabel(direction) {
  return Object.hasOwn(DIRECTION_LABELS, direction) ? DIRECTION_LABELS[direction] : direction;
}

export function directionArrow(direction) {
  if (direction === 'pull_only') return '\u2190';
  if (direction === 'push_only') return '\u2192';
  return '\u2194';
}

// Heights a key press moves a panel's edge by: an arrow a little, Page Up and Down a lot.
const RESIZE_STEP_PX = 20;
const RESIZE_PAGE_PX = 100;

// Makes `handle`, the top edge of a bottom panel, resize the panel by the pointer and by the
// keyboard: it is a focusable separator that names the panel and tells its height, which Arrow
// Up and Down (and Page Up and Down, Home, End) change. `onResize` gets every new height,
// `onResizeEnd` the height once a drag or a key press is over (to keep it).
export function bindResizeHandle(handle, panel, options = {}) {
  const {minHeight = 150, maxRatio = 0.8, onResize, onResizeEnd, label = 'Resize panel'} = options;
  const doc = handle.ownerDocument;
  const view = doc.defaultView;
  const limit = (wanted) => Math.round(Math.max(minHeight, Math.min(view.innerHeight * maxRatio, wanted)));
  // A hidden panel has no height: it tells the least one it opens with.
  const tell = () => {
    handle.setAttribute('aria-valuemin', String(minHeight));
    handle.setAttribute('aria-valuemax', String(Math.round(view.innerHeight * maxRatio)));
    handle.setAttribute('aria-valuenow', String(Math.max(minHeight, Math.round(panel.getBoundingClientRect().height))));
  };
  // The layout may give the panel less than asked (the listing above keeps its room): the
  // separator tells the height shown.
  const apply = (height) => {
    panel.style.height = `${height}px`;
    onResize?.(height);
    handle.setAttribute('aria-valuenow', String(Math.round(panel.getBoundingClientRect().height)));
  };
  handle.removeAttribute('aria-hidden');
  handle.setAttribute('role', 'separator');
  handle.setAttribute('aria-orientation', 'horizontal');
  handle.setAttribute('aria-label', label);
  handle.tabIndex = 0;
  tell();
  handle.addEventListener('focus', tell);
  handle.addEventListener('keydown', (event) => {
    const current = panel.getBoundingClientRect().height;
    const steps = {
      ArrowUp: current + RESIZE_STEP_PX,
      ArrowDown: current - RESIZE_STEP_PX,
      PageUp: current + RESIZE_PAGE_PX,
      PageDown: current - RESIZE_PAGE_PX,
      Home: minHeight,
      End: Infinity,
    };
    if (!(event.key in steps) || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    tell();
    apply(limit(steps[event.key]));
    onResizeEnd?.(limit(steps[event.key]));
  });
  handle.addEventListener('mousedown', (event) => {
    event.preventDefault();
    const startY = event.clientY;
    const startHeight = panel.getBoundingClientRect().height;
    let last = null;
    const onMove = (move) => {
      last = limit(startHeight + (startY - move.clientY));
      apply(last);
    };
    const onUp = () => {
      doc.removeEventListener('mousemove', onMove);
      doc.removeEventListener('mouseup', onUp);
      if (last !== null) onResizeEnd?.(last);
    };
    doc.addEventListener('mousemove', onMove);
    doc.addEventListener('mouseup', onUp);
  });
}

export async function openFolder(path) {
  if (!path || path === '-') return;
  try {
    await fetch('/api/v1/open-folder', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({path}),
    });
  } catch (error) {
    console.error('Failed to open folder:', error);
  }
}

export function fileExtension(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  return dot < 0 ? '' : text.slice(dot + 1).toLowerCase();
}

export const isImageFile = (name) => IMAGE_EXTENSIONS.has(fileExtension(name));
export const isVideoFile = (name) => VIDEO_EXTENSIONS.has(fileExtension(name));
export const isAudioFile = (name) => AUDIO_EXTENSIONS.has(fileExtension(name));
export const isTextFile = (name) => TEXT_EXTENSIONS.has(fileExtension(name));
