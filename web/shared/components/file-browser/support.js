// What the parts of the file browser share: the element builder's short form, entry paths, the
// toast and a failure's text (from the pages' feedback module), the session clipboard and the
// type icons of the grid.
import { elements } from '../../../zelk/elements.js';
import {
  ENTRY_TYPE_DIR,
  ENTRY_TYPE_SYMLINK,
  fileExtension,
  isAudioFile,
  isVideoFile,
} from '../zelk-file-view-shared.js';

export { messageOf, toast } from '../../../zelk/feedback.js';

export const PAGE_SIZE = 100;
// Clicks closer than this are taken as one double-click (the platforms' own limit is about half
// a second).
export const DOUBLE_CLICK_MS = 600;
const CLIPBOARD_KEY = 'zelkon-clipboard';
export const SVG_NS = 'http://www.w3.org/2000/svg';

// Builds one element through the element builder: attributes by name, functions as listeners.
export function h(tag, attributes, ...children) {
  let chain = elements[tag];
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (typeof value === 'function') {
      chain = chain[`on${name[0].toUpperCase()}${name.slice(1)}`](value);
    } else {
      chain = chain[name](value);
    }
  }
  return chain(...children).build(document);
}

export function truncate(text, limit) {
  const value = String(text ?? '');
  return value.length > limit ? `${value.slice(0, limit - 1)}\u2026` : value;
}

// A write refused because something already holds its destination; `conflicts` are the paths
// taken, so that the page can ask once what to do with them all.
export class ConflictError extends Error {
  constructor(message, conflicts) {
    super(message);
    this.name = 'ConflictError';
    this.conflicts = conflicts;
  }
}

// The name with " (n)" before its last extension, as the client names a copy kept beside
// another: "photo (2).jpg", "notes (2)", ".env (2)".
export function numberedName(name, number) {
  let dot = name.lastIndexOf('.');
  if (dot <= 0) dot = name.length;
  return `${name.slice(0, dot)} (${number})${name.slice(dot)}`;
}

export function dirOf(tab) {
  return tab.path.endsWith('/') ? tab.path.slice(0, -1) : tab.path;
}

export function entryPath(tab, name) {
  return `${dirOf(tab)}/${name}`;
}

export function lastSegment(path) {
  const trimmed = path.endsWith('/') ? path.slice(0, -1) : path;
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

export function isDir(entry) {
  return entry.entry_type === ENTRY_TYPE_DIR;
}

// Percent-encodes every "/"-separated segment of a path and keeps the slashes.
export function encodePathSegments(path) {
  return path.split('/').map(encodeURIComponent).join('/');
}

// A delete that takes a one-second hold, in the danger colours.
export function dangerHoldButton(className, label) {
  const button = document.createElement('zelk-confirm-button');
  button.className = className;
  button.setAttribute('label', label);
  button.setAttribute('confirmed-text', 'Deleted!');
  button.setAttribute('duration', '1000');
  button.style.setProperty('--lpb-fill', 'var(--danger,#f85149)');
  button.style.setProperty('--lpb-text', 'var(--danger,#f85149)');
  return button;
}

export function readClipboard() {
  try {
    const value = JSON.parse(sessionStorage.getItem(CLIPBOARD_KEY));
    if (value && Array.isArray(value.paths) && value.paths.length > 0) return value;
  } catch {
    // unreadable content is an empty clipboard
  }
  return null;
}

export function writeClipboard(value) {
  try {
    if (value) sessionStorage.setItem(CLIPBOARD_KEY, JSON.stringify(value));
    else sessionStorage.removeItem(CLIPBOARD_KEY);
  } catch {
    // storage refused: the clipboard stays as it was
  }
}

// Drawn, not typed: a machine without an emoji font shows emoji as nothing at all.
const ICON_STROKES = {
  file: '#8b949e', video: '#8b5cf6', audio: '#06b6d4', pdf: '#ef4444', archive: '#d29922',
  code: '#3fb950', text: '#8b949e', folder: '#d29922', link: '#58a6ff', eye: 'currentColor',
  trash: 'currentColor', clipboard: 'currentColor', image: '#8b949e',
};
const ICON_SHAPES = {
  file: ['M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z', 'M14 2v6h6'],
  video: ['M4 4h16a2 2 0 012 2v12a2 2 0 01-2 2H4a2 2 0 01-2-2V6a2 2 0 012-2z', 'M10 9l5 3-5 3z'],
  audio: ['M9 18V5l12-2v13', 'M6 21a3 3 0 100-6 3 3 0 000 6z', 'M18 19a3 3 0 100-6 3 3 0 000 6z'],
  pdf: ['M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z', 'M14 2v6h6'],
  archive: ['M21 8v13H3V8', 'M1 3h22v5H1z', 'M10 12h4'],
  code: ['M16 18l6-6-6-6', 'M8 6l-6 6 6 6'],
  text: ['M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z', 'M14 2v6h6', 'M8 13h8', 'M8 17h8'],
  folder: ['M3 6a2 2 0 012-2h4l2 3h8a2 2 0 012 2v9a2 2 0 01-2 2H5a2 2 0 01-2-2z'],
  link: ['M10 13a5 5 0 007.07 0l3-3a5 5 0 00-7.07-7.07l-1.5 1.5',
    'M14 11a5 5 0 00-7.07 0l-3 3a5 5 0 007.07 7.07l1.5-1.5'],
  eye: ['M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z', 'M12 15a3 3 0 100-6 3 3 0 000 6z'],
  trash: ['M3 6h18', 'M8 6V4h8v2', 'M19 6l-1 14a2 2 0 01-2 2H8a2 2 0 01-2-2L5 6', 'M10 11v6', 'M14 11v6'],
  clipboard: ['M16 4h2a2 2 0 012 2v14a2 2 0 01-2 2H6a2 2 0 01-2-2V6a2 2 0 012-2h2', 'M9 2h6v4H9z'],
  image: ['M5 3h14a2 2 0 012 2v14a2 2 0 01-2 2H5a2 2 0 01-2-2V5a2 2 0 012-2z', 'M8.5 10a1.5 1.5 0 100-3 1.5 1.5 0 000 3z',
    'M21 15l-5-5L5 21'],
};

function setAttributes(node, attributes) {
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
}

function drawTypeIcon(kind) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  setAttributes(svg, {
    width: '48', height: '48', viewBox: '0 0 24 24', fill: 'none', stroke: ICON_STROKES[kind],
    'stroke-width': '1.5', 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    'aria-hidden': 'true',
  });
  for (const d of ICON_SHAPES[kind]) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  if (kind === 'pdf') {
    const label = document.createElementNS(SVG_NS, 'text');
    setAttributes(label, {
      x: '12', y: '17', 'text-anchor': 'middle', 'font-size': '5', 'font-weight': 'bold',
      fill: ICON_STROKES.pdf, stroke: 'none',
    });
    label.textContent = 'PDF';
    svg.append(label);
  }
  return svg;
}

// Each kind is drawn once and cloned: a grid of thousands of cards builds no path twice.
const drawnIcons = new Map();

// The class that shows a kind's icon as the element's background, for the cards of a grid: a
// card then holds no SVG of its own, whose clone re-reads every path and which is styled and
// laid out per card; a grid of ten thousand cards costs what ten thousand plain boxes cost.
// The icons are drawn from the same shapes, once, as pictures the page's stylesheet names.
let iconSheet = null;

export function typeIconClass(kind) {
  if (!iconSheet) {
    const serializer = new XMLSerializer();
    const rules = Object.keys(ICON_SHAPES).map((name) => {
      const picture = encodeURIComponent(serializer.serializeToString(drawTypeIcon(name)));
      return `.type-icon-${name} { background-image: url("data:image/svg+xml,${picture}"); }`;
    });
    iconSheet = document.createElement('style');
    iconSheet.textContent = rules.join('\n');
    document.head.append(iconSheet);
  }
  return `type-icon type-icon-${kind}`;
}

export function typeIconSvg(kind) {
  if (!drawnIcons.has(kind)) drawnIcons.set(kind, drawTypeIcon(kind));
  return drawnIcons.get(kind).cloneNode(true);
}

// An icon of `size` pixels, hidden from assistive technology: its control or row names itself.
export function iconSvg(kind, size = 16) {
  const svg = typeIconSvg(kind);
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.classList.add('icon', `icon-${kind}`);
  return svg;
}

// The icon of an entry's row: folders, links and files look apart.
export function entryIconKind(entry) {
  if (entry.entry_type === ENTRY_TYPE_DIR) return 'folder';
  if (entry.entry_type === ENTRY_TYPE_SYMLINK) return 'link';
  return 'file';
}

const ARCHIVE_EXTENSIONS = new Set(['zip', 'tar', 'gz', 'bz2', '7z', 'rar', 'xz', 'zst']);
const CODE_EXTENSIONS = new Set(['js', 'ts', 'py', 'rs', 'go', 'java', 'c', 'cpp', 'h', 'rb', 'php',
  'sh', 'css', 'html', 'xml', 'json', 'yaml', 'yml', 'toml', 'md', 'sql']);
const TEXT_EXTENSIONS = new Set(['txt', 'log', 'csv', 'tsv', 'ini', 'cfg', 'conf']);

export function gridIconKind(entry) {
  if (entry.entry_type === ENTRY_TYPE_SYMLINK) return 'file';
  if (isVideoFile(entry.name)) return 'video';
  if (isAudioFile(entry.name)) return 'audio';
  const ext = fileExtension(entry.name);
  if (ext === 'pdf') return 'pdf';
  if (ARCHIVE_EXTENSIONS.has(ext)) return 'archive';
  if (CODE_EXTENSIONS.has(ext)) return 'code';
  if (TEXT_EXTENSIONS.has(ext)) return 'text';
  return 'file';
}
