// What the client's management pages share: local API requests with the pages' error wording,
// the page-wide toast, keyboard-operable table rows and links that leave the application (long
// tables are built in stages by zelk-long-tables.js).
import {elements} from '../zelk/elements.js';
import {messageOf, toast} from '../zelk/feedback.js';

// The pages take the toast from here with the rest of their support.
export {toast};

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
