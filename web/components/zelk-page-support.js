// What the client's management pages share: local API requests with the pages' error wording,
// the page-wide toast, keyboard-operable table rows, long tables built in stages and links that
// leave the application.
import {elements} from '../zelk/elements.js';
import {nextTask} from '../zelk/utils.js';

// A page of the shell: built on its first connection and refreshed on every one where it is
// shown. A page connected hidden (the shell mounts every page and shows one) is refreshed when
// the shell shows it, so the requests of pages nobody looks at do not hold back the one shown.
// `_connected` lets answers that arrive after the page was left change nothing. Node, where the
// pure helpers of this module are tested, has no HTMLElement.
export class ZelkPage extends (globalThis.HTMLElement ?? class {}) {
  constructor() {
    super();
    this._built = false;
    this._connected = false;
  }

  connectedCallback() {
    this._connected = true;
    if (!this._built) {
      this._build();
      this._built = true;
    }
    if (this.style.display !== 'none') this.refresh();
  }

  disconnectedCallback() {
    this._connected = false;
  }
}

// The server's reason for a failed answer: the `error` text of its JSON body, else the body's
// plain text (a short one), else "Request failed: {status}". The user then reads why, not a code.
export async function failureOf(response) {
  const text = await response.text().catch(() => '');
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === 'string' && body.error.trim() !== '') return body.error;
  } catch {
    // Not JSON: a short plain-text body is itself the reason.
    const plain = text.trim();
    if (plain !== '' && plain.length <= 300 && !plain.startsWith('<')) return plain;
  }
  return `Request failed: ${response.status}`;
}

// A failed answer becomes an Error whose message is the server's reason (see failureOf) and
// whose `status` is the answer's; the body of a 2xx answer is parsed as JSON (null when it is
// empty, as a 204 is).
export async function requestJson(path, options = {}) {
  const response = await fetch(path, options);
  if (!response.ok) {
    const error = new Error(await failureOf(response));
    error.status = response.status;
    throw error;
  }
  const text = await response.text();
  return text.trim() === '' ? null : JSON.parse(text);
}

// POST (or another method) with a JSON body.
export function sendJson(path, body, method = 'POST') {
  return requestJson(path, {
    method,
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
}

export function toast(message, type = 'info', duration) {
  if (typeof window.zelkToast !== 'function') return;
  if (duration === undefined)
    window.zelkToast(message, type);
  else
    window.zelkToast(message, type, duration);
}

// The folder that holds the file at `path` (an absolute path), shown in the desktop's file
// manager: the client reports the paths of its configuration file and state database, and the
// desktop opens folders, not those files. A refusal (the folder is gone, no file manager) is
// told in a toast with the server's reason.
export async function openHoldingFolder(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) return;
  const folder = path.replace(/\/+$/, '').replace(/\/[^/]*$/, '') || '/';
  try {
    await sendJson('/api/v1/open-folder', {path: folder});
  } catch (error) {
    toast(failureText('Failed to open folder', error), 'error', 10000);
  }
}

export function messageOf(error) {
  return error && error.message ? error.message : String(error);
}

// A failure's text for the user: the action's words, then the reason. A reason that already
// opens with those words ("failed to open folder: …" after "Failed to open folder") is shown
// once, not twice.
export function failureText(action, error) {
  const reason = messageOf(error);
  if (reason.toLowerCase().startsWith(`${action.toLowerCase()}:`))
    return `${action}${reason.slice(action.length)}`;
  return `${action}: ${reason}`;
}

// The keyboard's way to select a table row, as a keydown listener of the table's container:
// Enter or Space pressed on a row matching `rowSelector` (each row is focusable, with tabindex 0
// and a label of its own) acts as a click on the row itself; keys pressed on the row's own
// buttons stay theirs. One listener serves every row of a long table.
export function activateRowOnKey(event, rowSelector, onActivate) {
  const row = event.target;
  if (!row.matches?.(rowSelector)) return;
  if (event.key !== 'Enter' && event.key !== ' ') return;
  event.preventDefault();
  onActivate(row);
}

// After a table body is rebuilt, the focus goes back where it was: to the row that had it (found
// by the value of `attribute`), or to the same control inside that row, so that a keyboard user
// keeps their place when a refresh lands while they are on a row's button.
const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]';

export function focusedRowKey(container, attribute) {
  const active = document.activeElement;
  if (!active || !container.contains(active)) return null;
  const row = active.closest(`tr[${attribute}]`);
  if (!row || !container.contains(row)) return null;
  const control = row === active ? -1 : [...row.querySelectorAll(FOCUSABLE)].indexOf(active);
  return {key: row.getAttribute(attribute), control};
}

export function refocusRow(container, attribute, focused) {
  if (focused === null) return;
  for (const row of container.querySelectorAll(`tr[${attribute}]`)) {
    if (row.getAttribute(attribute) !== focused.key) continue;
    const control = focused.control >= 0 ? row.querySelectorAll(FOCUSABLE)[focused.control] : null;
    (control ?? row).focus();
    return;
  }
}

// Before a row is taken away (deleted, settled): the key of the row that takes its place for the
// keyboard, the next one or else the previous. `restore()`, called once the list was drawn
// again, gives the focus to that row, or to the list itself when it is empty, if the focus was
// in the row that left (or in `alsoWithin`, a panel that shows the row's record) and has fallen
// to the page or into something hidden since: a keyboard user keeps their place.
export function keepPlaceAfterRemoval(container, attribute, key, alsoWithin = null) {
  const rows = [...container.querySelectorAll(`tr[${attribute}]`)];
  const at = rows.findIndex((row) => row.getAttribute(attribute) === key);
  const neighbour = at < 0 ? null : (rows[at + 1] ?? rows[at - 1] ?? null);
  const neighbourKey = neighbour?.getAttribute(attribute) ?? null;
  const active = document.activeElement;
  const hadFocus = (at >= 0 && rows[at].contains(active)) || Boolean(alsoWithin?.contains(active));
  return () => {
    if (!hadFocus) return;
    const now = document.activeElement;
    if (now && now !== document.body && now.isConnected && !now.closest('[hidden]')) return;
    const target = neighbourKey === null ?
        null :
        [...container.querySelectorAll(`tr[${attribute}]`)].find(
            (row) => row.getAttribute(attribute) === neighbourKey);
    if (target) {
      target.focus();
      return;
    }
    if (!container.hasAttribute('tabindex')) container.setAttribute('tabindex', '-1');
    container.focus();
  };
}

// Runs `fn` once the state's pending notification has been delivered, so that bound elements
// (shown, hidden, relabelled) are up to date; the notification is itself a microtask.
export function afterStateFlush(fn) {
  queueMicrotask(() => queueMicrotask(fn));
}

// A link that leaves the application: inside the desktop window it goes through the desktop
// bridge, since the window itself never navigates away; in a browser it is an ordinary link.
export function bindExternalLink(link) {
  link.addEventListener('click', (event) => {
    const bridge = window.zelkonDesktop;
    if (!bridge || typeof bridge.invoke !== 'function') return;
    event.preventDefault();
    Promise.resolve()
        .then(() => bridge.invoke('open_external_url', {url: link.href}))
        .catch((error) => console.warn('open_external_url failed:', error));
  });
}

// Reads a body of newline-delimited JSON as it arrives: bytes are decoded as UTF-8 across
// chunk boundaries (a character may be split between two chunks), and each complete line
// that parses as JSON is handed to `onLine`. A last line without its newline counts too.
export async function readJsonLines(body, onLine) {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  const take = (line) => {
    if (line.trim() === '') return;
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      return;
    }
    onLine(value);
  };
  for (;;) {
    const {done, value} = await reader.read();
    pending += done ? decoder.decode() : decoder.decode(value, {stream: true});
    let end = pending.indexOf('\n');
    while (end !== -1) {
      take(pending.slice(0, end));
      pending = pending.slice(end + 1);
      end = pending.indexOf('\n');
    }
    if (done) break;
  }
  take(pending);
}

// A row of a long table, cloned from the table's prototype row (built once, so that a thousand
// records cost a thousand clones rather than a thousand runs of the element builder), keyed by
// `attribute` and marked selected or not.
export function cloneRow(prototype, attribute, key, selected) {
  const row = prototype.cloneNode(true);
  row.setAttribute(attribute, key);
  if (selected) row.classList.add('selected');
  row.setAttribute('aria-selected', String(selected));
  return row;
}

// The element children of a cloned row or cell as an array: destructuring the live `cells` or
// `children` collection walks an iterator, which cost more than the rest of filling the row.
export function childrenOf(element) {
  const children = [];
  for (let child = element.firstElementChild; child; child = child.nextElementSibling)
    children.push(child);
  return children;
}

// The held Delete of a table row; the row's listener hears its `confirm`.
export function heldDelete() {
  return elements['zelk-confirm-button']
      .class('confirm-button-danger')
      .label('Delete')
      .confirmedText('Deleted!')
      .duration(1000)();
}

// Marks the row whose `attribute` holds `key` as the selected one (and no other), touching only
// the rows whose state changes, so that a click in a long table restyles two rows.
export function markSelectedRow(rows, attribute, key) {
  for (const row of rows) {
    const selected = row.getAttribute(attribute) === key;
    if (row.classList.contains('selected') === selected) continue;
    row.classList.toggle('selected', selected);
    row.setAttribute('aria-selected', String(selected));
  }
}

// A page's table is laid out as blocks (tbody) of grid rows with set column widths rather than as
// a table, which would size every column from every row: the page's styles (.grid-table) let the
// browser skip the style and layout of a block out of sight, so a thousand rows cost about what
// the rows in view cost. The elements name their table roles, which a browser may drop from a
// table not laid out as one.
const BLOCK_ROWS = 20;

// A long list's later rows are built in tasks of at most SLICE_MS each, so that it shows as soon
// as the rows in view do, and never holds the page for the time of building them all.
const SLICE_MS = 8;

// The newest build of each list: the later slices of a list replaced meanwhile are not built.
const latestBuild = new WeakMap();

// Runs `fn` in a task after the next frame is drawn, so that the browser, which may run queued
// tasks ahead of drawing, shows the first rows before the rest are built; a window out of sight
// draws no frames, and there `fn` runs after a short delay instead.
function afterNextFrame(fn) {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  requestAnimationFrame(() => nextTask(once));
  setTimeout(once, 100);
}

// Runs `step` in tasks of at most SLICE_MS each until it says nothing is left (false as well once
// its list was replaced), so that the page answers input while the list grows.
function buildInSlices(step) {
  const more = () => {
    const until = performance.now() + SLICE_MS;
    let left = true;
    while (left && performance.now() < until) left = step();
    if (left) nextTask(more);
  };
  more();
}

// Builds the rest of a long list once its first items are on screen: `step` builds a few more and
// says whether any are left.
export function buildRestLater(step) {
  afterNextFrame(() => buildInSlices(step));
}

// A grid table under its header of column titles, to build; `table` may carry the table's own
// listeners and bindings.
export function gridTable(titles, table = elements.table) {
  const {thead, tr, th} = elements;
  return table.role('table').class('grid-table')(
      thead.role('rowgroup')(tr.role('row')(...titles.map((title) => th.role('columnheader')(title)))));
}

// The height of the shortest row of each list (by its container) seen on screen at the window's
// width: a row's height follows the width (columns narrow, names and buttons wrap), so a list is
// measured anew once the width changed. The shortest seen is kept, not the last: a list whose
// rows are all taller (long names wrap) then builds a few rows too many, never too few; only rows
// shorter than any seen before at that width may leave the bottom of the window empty until
// the frame after.
const rowHeights = new WeakMap();

// How many rows fill the window from the list's first row down, by its rows measured before: the
// last of them starts below the window wherever on it the list begins. Null when the list was not
// measured at this width.
function rowsFillingWindow(container) {
  const known = rowHeights.get(container);
  if (known === undefined || known.width !== window.innerWidth) return null;
  return Math.floor(window.innerHeight / known.height) + 1;
}

// Keeps the height of the shortest row of the list's first block, and gives the blocks out of
// sight the mean height of its rows: the stylesheet's row height is a guess that wrapping names
// and buttons beat at most widths, and a list sized by it would grow under the reader as its
// blocks came into view. Read where the layout is up to date (after a frame has drawn the rows),
// it costs no layout of its own; a list out of sight has no rows to measure.
function measureRows(container, view) {
  const block = view.tBodies[0];
  if (block === undefined) return;
  const width = window.innerWidth;
  const known = rowHeights.get(container);
  let shortest = known !== undefined && known.width === width ? known.height : Infinity;
  let total = 0;
  let drawn = 0;
  for (let row = block.firstElementChild; row; row = row.nextElementSibling) {
    const height = row.getBoundingClientRect().height;
    if (height <= 0) continue;
    total += height;
    drawn += 1;
    if (height < shortest) shortest = height;
  }
  if (shortest !== Infinity) rowHeights.set(container, {width, height: shortest});
  if (drawn > 0) view.style.setProperty('--grid-row-height', `${(total / drawn).toFixed(2)}px`);
}

// Shows in `view` (a grid table, put in `container` if it is not there yet) one row per record in
// place of its rows, made by `makeRow` when it is built (so marked as the selection stands then).
// The rows that fill the window are built at once and enter the page together, the rest in later
// tasks. How many fill it comes from the height of the list's rows when they were last on screen,
// so that showing them asks for no layout before the frame that draws them; a list not yet seen
// at this width lays out its first block once to learn it, and a page out of sight (whose rows
// have no height) builds one block at once. The row that had the focus, found by its `attribute`
// (the record's `keyOf`), is built at once too and gets the focus back.
export function showRows(container, view, records, {attribute, keyOf, makeRow}) {
  const focused = focusedRowKey(container, attribute);
  const build = {};
  latestBuild.set(container, build);
  const focusedAt =
      focused === null ? -1 : records.findIndex((record) => String(keyOf(record)) === focused.key);
  let next = 0;
  // The block of the rows from `next`, up to BLOCK_ROWS of them and none from `end` on.
  const nextBlock = (end) => {
    const slice = records.slice(next, Math.min(end, next + BLOCK_ROWS));
    const block = document.createElement('tbody');
    block.setAttribute('role', 'rowgroup');
    block.append(...slice.map(makeRow));
    // A block out of sight is given the height of the rows it holds.
    if (slice.length !== BLOCK_ROWS) block.style.setProperty('--block-rows', String(slice.length));
    next += slice.length;
    return block;
  };
  for (const block of [...view.tBodies]) block.remove();
  let fill = rowsFillingWindow(container);
  if (fill === null && records.length > 0) {
    view.append(nextBlock(records.length));
    if (view.parentNode !== container) container.replaceChildren(view);
    measureRows(container, view);
    fill = rowsFillingWindow(container) ?? 0;
  }
  const end = Math.min(records.length, Math.max(fill ?? 0, focusedAt + 1));
  const blocks = document.createDocumentFragment();
  while (next < end) blocks.append(nextBlock(end));
  view.append(blocks);
  if (view.parentNode !== container) container.replaceChildren(view);
  refocusRow(container, attribute, focused);
  // A newer list, or another content in place of the table, ends this one's build.
  const current = () => latestBuild.get(container) === build && view.parentNode === container;
  afterNextFrame(() => {
    if (!current()) return;
    measureRows(container, view);
    if (next === records.length) return;
    buildInSlices(() => {
      if (!current()) return false;
      view.append(nextBlock(records.length));
      return next < records.length;
    });
  });
}
