// The listing of a tab: loading it a page at a time, the list and grid views, the count line
// and the error banners. Methods of ZelkFileBrowserBase.
import {
  formatDate, formatSize, isImageFile, isVideoFile,
} from '../zelk-file-view-shared.js';
import {
  DOUBLE_CLICK_MS, PAGE_SIZE, entryIconKind, entryPath, gridIconKind, h, iconSvg, isDir, messageOf, truncate, typeIconClass,
} from './support.js';
import { thumbnailPlaceholder } from './thumbnails.js';
import { nextTask } from '../../utils.js';
import { isListableName, listableEntries, nameTitle, hasBidiControls, shownName } from '../../names.js';

const SCROLL_THRESHOLD_PX = 200;
// Pages kept on their way beyond the one a reader at the end waits for. Their rows are built as
// they come, and each step that shows them draws a new end (the layout of a screen of rows
// however many went in), so more pages make fewer such steps and keep the network busy while the
// page draws; the step itself only puts built rows in place.
const READ_AHEAD_PAGES = 7;

const BANNERS = {
  upstream_unreachable: [
    'Cannot reach the server.',
    'Check that the engine is running and your network connection is up.',
  ],
  upstream_server: ['The server reported an internal error.', 'Try again, or contact your admin.'],
  upstream_protocol: ['The server returned an unexpected response.', 'The client may be out of date.'],
  other: [
    'Couldn\u2019t load this folder.',
    'The client received an error. Try again, or check the activity feed and dev-tools for details.',
  ],
};

// Client-side ordering of loaded entries; directories stay ahead of files.
function compareEntries(field, order) {
  const sign = order === 'desc' ? -1 : 1;
  const byName = (a, b) => a.name.localeCompare(b.name, undefined, { numeric: true });
  return (a, b) => {
    let result = 0;
    if (field === 'name') result = byName(a, b);
    else result = (Number(a[field]) || 0) - (Number(b[field]) || 0);
    if (result === 0 && field !== 'name') result = byName(a, b);
    return sign * result;
  };
}

// The three runs of a listing, shown in this order.
const RUN_FOLDERS = 0;
const RUN_FILES = 1;
const RUN_DELETED = 2;

// Rows of the list go into blocks (tbody) of this many, and cards of the grid into blocks of
// this many rows of cards; the page's styles let the browser skip the style and layout of blocks
// out of sight, so a folder of ten thousand entries costs about what its visible rows cost, and
// the browser tracks a few hundred blocks rather than every entry. A block is about half a
// screen: a page of rows appended below the view is mostly skipped too, and a frame lays out
// little more than the rows it shows.
const BLOCK_ROWS = 20;
const GRID_BLOCK_ROWS = 4;

// The grid's cards: at least this wide, this far apart (the page's styles say the same).
const CARD_MIN_WIDTH = 140;
const CARD_GAP = 12;

// Rows built at once when a listing is drawn or a page arrives, a screenful and more; the rest
// are built in later tasks of at most SLICE_MS each, so that a folder of ten thousand entries
// never holds the page for the time of building them all.
const ROWS_AT_ONCE = 200;
const SLICE_MS = 8;

const cardPrototypes = new Map();

// A card of one kind: its picture box, folder icon or type icon, then its name and its size.
function cardPrototype(kind) {
  const card = h('div', { class: 'grid-card file-entry', role: 'option', 'aria-selected': 'false', tabindex: '-1' });
  if (kind === 'thumbnail') {
    card.append(h('div', { class: 'grid-card-thumbnail' }, thumbnailPlaceholder()));
  } else if (kind === 'folder') {
    const icon = h('div', { class: 'grid-card-icon grid-card-folder', 'aria-hidden': 'true' });
    icon.append(iconSvg('folder', 48));
    card.append(icon);
  } else {
    card.append(textElement('div', `grid-card-icon ${typeIconClass(kind)}`, '', true));
  }
  card.append(textElement('div', 'grid-card-name', ' '), textElement('div', 'grid-card-meta', kind === 'folder' ? 'Folder' : ' '));
  return card;
}

// Cards across a grid of this width, as many as fit at their least width.
export function gridColumnsFor(width) {
  return Math.max(1, Math.floor((width + CARD_GAP) / (CARD_MIN_WIDTH + CARD_GAP)));
}

// The shown elements of a listing: folders, then files, then deleted entries, each element also
// found by its name, with the ones marked selected or cut and the one holding the tab stop.
// Each run is a list of blocks; a run of the grid starts a new row of cards.
class EntryView {
  constructor(root, { grid = false, columns = 1, watcher = null } = {}) {
    this.root = root;
    this.grid = grid;
    // Every block of the grid holds whole rows of cards, so the columns are the grid's own: the
    // styles lay out as many as this says, and a change of width regroups the cards.
    this.columns = columns;
    // Told of every block as it comes and goes (the grid's thumbnails wait for theirs to near).
    this.watcher = watcher;
    this.runs = [[], [], []];
    this.byName = new Map();
    this.selected = new Set();
    this.cut = new Set();
    this.focusRow = null;
    // The grid's thumbnail boxes by path, those not yet handed to the thumbnail queue, the
    // blocks near the view, the boxes asked for while near, and the encoded thumbnails painted
    // so far by path.
    this.thumbs = new Map();
    this.pictures = new Map();
    this.unpainted = [];
    this.near = new Set();
    this.asked = new Set();
    this.release = () => {};
    this._touched = new Set();
    // Entries still to be built, in order, from `next` on; `building` while a task is queued.
    this.pending = [];
    this.next = 0;
    this.building = false;
    // Rows built ahead for entries of pages read ahead, by entry, until they are placed; the
    // entries still to be built so, from `nextAhead` on; `buildingAhead` while a task is queued.
    this.ready = new WeakMap();
    this.ahead = [];
    this.nextAhead = 0;
    this.buildingAhead = false;
    // Pages that follow those shown to a reader at the end wait for their rows to be built
    // ahead: they are shown once built, wherever the reader stands then.
    this.takeWhenBuilt = false;
    if (grid) root.style.setProperty('--grid-columns', String(columns));
  }

  hasPending() {
    return this.next < this.pending.length;
  }

  // Where the elements of later runs begin; null at the end.
  _nextAfter(run) {
    for (let later = run + 1; later < this.runs.length; later += 1) {
      if (this.runs[later].length) return this.runs[later][0];
    }
    return null;
  }

  _blockSize() {
    return this.grid ? this.columns * GRID_BLOCK_ROWS : BLOCK_ROWS;
  }

  _newBlock(run) {
    let block;
    if (this.grid) {
      block = document.createElement('div');
      block.className = 'file-grid-block';
      block.setAttribute('role', 'none');
    } else {
      block = document.createElement('tbody');
      block.className = 'file-rows';
      block.setAttribute('role', 'rowgroup');
    }
    this.root.insertBefore(block, this._nextAfter(run));
    this.runs[run].push(block);
    this.watcher?.observe(block);
    return block;
  }

  place(element, run) {
    this.byName.set(element.dataset.name, element);
    const blocks = this.runs[run];
    let block = blocks[blocks.length - 1];
    if (!block || block.childElementCount >= this._blockSize()) block = this._newBlock(run);
    block.append(element);
    this._touched.add(block);
  }

  // A block out of sight is laid out as if its rows were there; it is told how many it holds.
  settle() {
    for (const block of this._touched) {
      const rows = this.grid ? Math.ceil(block.childElementCount / this.columns) : block.childElementCount;
      block.style.setProperty('--block-rows', String(rows));
    }
    this._touched.clear();
  }

  // The grid takes another number of columns: its cards move into blocks of whole rows again.
  // Only a change of width does this, and it moves the cards without building any.
  regroup(columns) {
    if (!this.grid || columns === this.columns) return;
    this.columns = columns;
    this.root.style.setProperty('--grid-columns', String(columns));
    const focused = this.root.contains(document.activeElement) ? document.activeElement : null;
    for (let run = 0; run < this.runs.length; run += 1) {
      const blocks = this.runs[run];
      const cards = blocks.flatMap((block) => [...block.children]);
      for (const block of blocks) {
        this.watcher?.unobserve(block);
        block.remove();
      }
      blocks.length = 0;
      for (const card of cards) this.place(card, run);
    }
    this.settle();
    // A card taken out of the page lost the focus on the way.
    focused?.focus({ preventScroll: true });
  }

  // How many elements each run holds, in the order shown.
  runLengths() {
    return this.runs.map((blocks) => blocks.reduce((sum, block) => sum + block.childElementCount, 0));
  }

  first() {
    for (const blocks of this.runs) {
      if (blocks.length) return blocks[0].firstElementChild;
    }
    return null;
  }
}

export function markSelected(view, element, selected) {
  element.classList.toggle('selected', selected);
  element.setAttribute('aria-selected', String(selected));
  if (selected) view.selected.add(element);
  else view.selected.delete(element);
}

// What an element says of its entry's kind: its type, and whether it is deleted or can be dragged.
function describeKind(element, entry) {
  element.setAttribute('data-type', String(entry.entry_type));
  if (entry._deleted) element.setAttribute('data-deleted', 'true');
  else if (!isDir(entry)) element.setAttribute('draggable', 'true');
}

function textElement(tag, className, text, decorative = false) {
  const element = document.createElement(tag);
  element.className = className;
  if (decorative) element.setAttribute('aria-hidden', 'true');
  if (text) element.textContent = text;
  return element;
}

// Whether a loaded entry has a row: never one whose name is no file of this folder (kept in
// tab.entries all the same, whose length is the offset of the next page), and a hidden one only
// when hidden files are shown.
function hasRow(entry, showHidden) {
  return isListableName(entry.name) && (showHidden || !entry.name.startsWith('.'));
}

export class ListingMethods {
  _visibleEntries(tab) {
    let live = tab.entries.filter((e) => hasRow(e, this._showHidden));
    if (!this._isServerOrder()) live = [...live].sort(compareEntries(this._sortField, this._sortOrder));
    const all = live.concat(this._showHidden ? tab._deletedEntries : []);
    return all.filter(isDir).concat(all.filter((e) => !isDir(e)));
  }

  // The local API lists in the server's order, so the default sort shows that order as it
  // comes and pages are appended; another sort orders the loaded entries in the page.
  _isServerOrder() {
    return this._sortField === 'name' && this._sortOrder === 'asc';
  }

  async _fetchListing(tab) {
    if (!tab || this._loadsSuspended) {
      if (tab) tab._loadPending = true;
      return;
    }
    const generation = ++tab._generation;
    tab._readAhead = [];
    tab._pageError = null;
    tab.entries = [];
    tab.total = null;
    tab.loading_more = false;
    tab.loading = true;
    const listing = this._container(tab)?.querySelector('.tab-listing');
    if (listing && listing.childElementCount > 0) listing.classList.add('loading');
    else this._updateTabContent(tab.id);
    let entries = [];
    try {
      const answer = await this._browsePage(tab, 0);
      if (generation !== tab._generation) return;
      entries = answer?.entries || [];
      listableEntries(entries, tab.path);  // only for its warning: the rows leave them out
      tab.total = answer?.total ?? entries.length;
      tab._fetchError = null;
    } catch (error) {
      if (generation !== tab._generation) return;
      console.error('Failed to fetch listing:', error);
      tab._fetchError = {
        category: error?.category ?? null,
        status: error?.status ?? null,
        message: messageOf(error),
      };
    }
    tab.entries = entries;
    await this._applySharedPaths(tab);
    if (generation !== tab._generation) return;
    this._dropVanished(tab);
    if (this._showHidden) await this._fetchDeletedEntries(tab);
    else tab._deletedEntries = [];
    if (generation !== tab._generation) return;
    tab.loading = false;
    this._updateTabContent(tab.id);
  }

  // A listing read whole that no longer names the previewed or selected entries (deleted or
  // renamed elsewhere) lets them go, so that no preview of a gone file stays on show. A partial
  // listing cannot tell: its later pages may hold them.
  _dropVanished(tab) {
    if (tab._fetchError || tab.total === null || tab.entries.length < tab.total) return;
    const names = new Set(tab.entries.map((e) => e.name));
    const preview = tab.preview_entry;
    if (preview && !preview._deleted && !names.has(preview.name)) {
      tab.preview_entry = null;
      tab.preview_component = null;
    }
    for (const path of [...tab.selectedEntries]) {
      const name = path.slice(path.lastIndexOf('/') + 1);
      if (!names.has(name) && !tab._deletedEntries.some((e) => e.name === name)) tab.selectedEntries.delete(path);
    }
  }

  // The reader is at the end: every page that has arrived since it was there last is shown, in
  // one step, or else the next one as soon as it comes; while rows of arrived pages are being
  // built the step waits for them all (their builder comes back here). Drawing the new end costs
  // a frame or two however many pages went in before it, so a reader holding End waits for a
  // frame per visit rather than per page; and the pages after the shown ones are kept on their
  // way meanwhile. `following`: asked for after pages just shown to a reader at the end.
  async _fetchNextPage(tab, following = false) {
    if (tab.loading || tab.loading_more || tab.total === null || tab.entries.length >= tab.total) return;
    const generation = tab._generation;
    const order = `${this._sortField} ${this._sortOrder}`;
    const offset = tab.entries.length;
    tab._readAhead = (tab._readAhead || []).filter((p) => p.generation === generation && p.order === order && p.offset >= offset);
    this._readAheadFrom(tab, offset);
    const next = tab._readAhead.find((p) => p.offset === offset);
    if (!next.settled) {
      tab.loading_more = true;
      this._updateCountLine(tab);
      await next.page;
      if (generation !== tab._generation) return;
      tab.loading_more = false;
    }
    if (tab._view?.buildingAhead) {
      // The builder shows the pages when it is done if the reader is at the end then; or, when
      // they follow pages shown to a reader at the end (whose rows moved the end away, not the
      // reader), wherever the reader stands.
      if (following) tab._view.takeWhenBuilt = true;
      this._updateCountLine(tab);
      return;
    }
    if (next.error) {
      console.warn('Failed to fetch next page:', next.error);
      tab._readAhead = tab._readAhead.filter((p) => p !== next);
      // The rows shown are not the whole folder: the count line says so, and why.
      tab._pageError = messageOf(next.error);
      this._updateCountLine(tab);
      return;
    }
    tab._pageError = null;
    // The arrived pages that follow on from the loaded entries, in order; a page shorter than
    // asked for (the folder changed meanwhile) ends the run, and those after it are asked again.
    let added = [];
    let { total } = tab;
    for (let page = next; page?.answer; page = tab._readAhead.find((p) => p.offset === offset + added.length)) {
      const entries = page.answer.entries || [];
      added = added.concat(entries);
      total = page.answer.total ?? offset + added.length;
      tab._readAhead = tab._readAhead.filter((p) => p !== page);
      if (entries.length < (tab.page_size || PAGE_SIZE)) break;
    }
    listableEntries(added, tab.path);
    tab.entries = tab.entries.concat(added);
    tab.total = total;
    tab._readAhead = tab._readAhead.filter((p) => p.offset >= tab.entries.length);
    // A reader still at the end when the pages come wants the one after them too: it is taken,
    // or waited for, before these are drawn. The position is read before the new rows go in.
    if (this._nearEnd(tab)) this._fetchNextPage(tab, true);
    else this._readAheadFrom(tab, tab.entries.length);
    this._appendEntries(tab, added);
  }

  // Keeps the pages from `offset` on asked for, as many as the read-ahead holds and no further
  // than the folder's end; each remembers its answer or failure once it comes.
  _readAheadFrom(tab, offset) {
    const size = tab.page_size || PAGE_SIZE;
    const order = `${this._sortField} ${this._sortOrder}`;
    for (let next = offset; next < tab.total && next <= offset + READ_AHEAD_PAGES * size; next += size) {
      if (tab._readAhead.some((p) => p.offset === next)) continue;
      const record = { generation: tab._generation, order, offset: next, settled: false, answer: null, error: null };
      record.page = this._browsePage(tab, next).then((answer) => {
        record.answer = answer || { entries: [] };
        record.settled = true;
        this._buildAhead(tab, record.answer.entries || []);
      }, (error) => {
        record.error = error;
        record.settled = true;
      });
      tab._readAhead.push(record);
    }
  }

  // One page of the tab's folder in the order shown.
  _browsePage(tab, offset) {
    return this.browse(tab.path, tab.page_size || PAGE_SIZE, offset, this._sortField, this._sortOrder);
  }

  _bindListing(tab, listing) {
    listing.addEventListener('scroll', () => {
      if (this._nearEnd(tab)) this._fetchNextPage(tab);
    });
    // Layout can bring the end into reach without any scrolling (cards laid out shorter than
    // their estimate once seen, a taller window, a tab shown again), and a position already at
    // the end gives no scroll event: every change of the listing's size or of its content's
    // asks what a scroll asks. The content's root is observed as each drawing replaces it.
    tab._sizeWatch?.disconnect();
    tab._sizeWatch = new ResizeObserver(() => {
      this._fitGrid(tab);
      this._fetchAfterFrame(tab);
    });
    tab._sizeWatch.observe(listing);
    listing.addEventListener('click', (event) => this._onEntryClick(tab, event));
    // On the tab's whole content: the second click may land on the preview the first one opened.
    (listing.closest('.tab-content') || listing).addEventListener('dblclick', (event) => {
      const first = tab._firstClick;
      tab._firstClick = null;
      const element = first && performance.now() - first.at < DOUBLE_CLICK_MS ? first.element : event.target.closest('.file-entry');
      if (!element || !listing.contains(element)) return;
      const entry = this._entryOf(tab, element);
      if (entry && isDir(entry) && !entry._deleted) this._navigate(tab, `${entryPath(tab, entry.name)}/`);
    });
    listing.addEventListener('keydown', (event) => this._onListingKey(tab, event));
    listing.addEventListener('focusin', (event) => {
      const element = event.target.closest('.file-entry');
      if (element) this._setRovingFocus(tab, element, false);
    });
    listing.addEventListener('contextmenu', (event) => this._onContextMenu(tab, event));
    listing.addEventListener('dragstart', (event) => this._onDragStart(tab, event));
    let depth = 0;
    const hasFiles = (event) => [...(event.dataTransfer?.types || [])].includes('Files');
    listing.addEventListener('dragenter', (event) => {
      if (!hasFiles(event)) return;
      depth += 1;
      listing.classList.add('drop-active');
    });
    listing.addEventListener('dragover', (event) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    });
    listing.addEventListener('dragleave', (event) => {
      if (!hasFiles(event)) return;
      depth -= 1;
      if (depth <= 0) {
        depth = 0;
        listing.classList.remove('drop-active');
      }
    });
    listing.addEventListener('drop', (event) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      depth = 0;
      listing.classList.remove('drop-active');
      this._onDrop(tab, event.dataTransfer);
    });
  }

  _listingMessage(tab) {
    const error = tab._fetchError;
    if (error && error.category && error.category !== 'upstream_rejected') {
      return this._banner(BANNERS[error.category] || BANNERS.other, error.message);
    }
    // A refusal looks like an empty folder on purpose; a load that never reached the local
    // server (no status at all) is a failure of its own and says so.
    if (error && !error.category && error.status === null) return this._banner(BANNERS.other, error.message);
    const visible = this._visibleEntries(tab);
    if (tab.loading && tab.entries.length === 0) return h('div', { class: 'empty-state' }, ' ');
    if (visible.length === 0 && tab.entries.length === 0) {
      return h('div', { class: 'empty-state' }, 'This directory is empty.');
    }
    if (visible.length === 0) {
      return h('div', { class: 'empty-state' },
        `All ${tab.entries.length} items are hidden. Click the eye icon to show them.`);
    }
    return null;
  }

  _banner([headline, detail], message) {
    const box = document.createElement('zelk-info-box');
    box.setAttribute('warning', '');
    box.setAttribute('role', 'alert');
    box.append(
      h('div', { class: 'banner-headline' }, headline),
      h('div', { class: 'text-muted' }, detail),
      h('div', { class: 'text-muted', style: 'margin-top:0.5rem;font-size:0.8125rem' }, `Error: ${message}`));
    return box;
  }

  _refreshHeader(tab) {
    this._container(tab)?.querySelector('.tab-header')?.replaceChildren(this._buildHeader(tab));
  }

  _updateTabContent(tabId) {
    const tab = this._tabs.find((t) => t.id === tabId);
    const container = tab && this._container(tab);
    if (!container) return;
    this._refreshHeader(tab);
    const listing = container.querySelector('.tab-listing');
    const scrollTop = listing.scrollTop;
    // A row that had the focus gets it back; a column's sort button keeps it (a sort rebuilds
    // the listing, and the row would pull the view to where it now stands).
    const focused = listing.contains(document.activeElement) ? document.activeElement : null;
    const sortFocus = focused?.closest('th[data-sort]')?.dataset.sort ?? null;
    const hadFocus = Boolean(focused) && !sortFocus;
    if (tab._view) {
      tab._sizeWatch?.unobserve(tab._view.root);
      tab._view.release();
    }
    tab._view = null;
    const message = this._listingMessage(tab);
    if (message) {
      listing.replaceChildren(message);
    } else {
      const view = tab.view_mode === 'grid' ? this._buildGrid(tab) : this._buildList(tab);
      tab._view = view;
      // Built apart from the page and attached once: the page does no work per row.
      this._placeEntries(tab, this._visibleEntries(tab));
      // The row holding the tab stop is built now, wherever it lies.
      if (tab._focusName && !view.focusRow) this._buildPending(tab, view, { until: () => view.focusRow });
      listing.replaceChildren(view.root, this._buildCountLine(tab));
      tab._sizeWatch?.observe(view.root);
      // The row that had the tab stop may be gone: the first one takes it.
      const first = view.focusRow ? null : view.first();
      if (first) this._setRovingFocus(tab, first, false);
    }
    listing.classList.remove('loading');
    listing.scrollTop = scrollTop;
    if (hadFocus) this._restoreRowFocus(tab);
    else if (sortFocus) listing.querySelector(`th[data-sort="${sortFocus}"] button`)?.focus({ preventScroll: true });
    this._updateSelectionBar(tab);
    if (tab.id === this._active_tab_id) {
      this._showPreview(tab);
      if (tab.view_mode === 'grid') this._loadThumbnails(tab);
      if (tab._view) this._fetchWhileShort(tab);
    }
  }

  // A listing drawn or laid out with its end in reach (or filling no more than the viewport,
  // leaving nothing to scroll) asks for the next page at once.
  _fetchWhileShort(tab) {
    if (!tab.loading_more && this._nearEnd(tab)) this._fetchNextPage(tab);
  }

  // The observer runs inside a frame: rows added there would be laid out again in that frame.
  _fetchAfterFrame(tab) {
    if (tab._shortCheck) return;
    tab._shortCheck = true;
    nextTask(() => {
      tab._shortCheck = false;
      this._fetchWhileShort(tab);
    });
  }

  // A hidden tab's listing has no size and is never near its end.
  _nearEnd(tab) {
    const listing = tab.id === this._active_tab_id && this._container(tab)?.querySelector('.tab-listing');
    return Boolean(listing) && listing.scrollHeight - listing.scrollTop - listing.clientHeight < SCROLL_THRESHOLD_PX;
  }

  // Adds the rows of a new page in place: nothing already shown is built or visited again.
  _appendEntries(tab, added) {
    if (!tab._view || !this._isServerOrder()) {
      this._updateTabContent(tab.id);
      return;
    }
    const visible = added.filter((e) => hasRow(e, this._showHidden));
    // Every row goes in now: the reader waits at the end for the last of them, and rows built in
    // later tasks would move the end once per task, each move drawn in a frame of its own.
    this._placeEntries(tab, visible, Infinity);
    this._updateCountLine(tab);
    if (tab.view_mode === 'grid' && tab.id === this._active_tab_id) this._loadThumbnails(tab);
  }

  // Queues the entries to be shown after those already queued, builds `rows` of them now and the
  // rest in later tasks.
  _placeEntries(tab, entries, rows = ROWS_AT_ONCE) {
    const view = tab._view;
    for (const entry of entries) view.pending.push(entry);
    this._buildPending(tab, view, { rows });
    this._scheduleBuild(tab, view);
  }

  _scheduleBuild(tab, view) {
    if (view.building || !view.hasPending()) return;
    view.building = true;
    nextTask(() => {
      view.building = false;
      if (tab._view !== view) return;
      this._buildPending(tab, view, { deadline: performance.now() + SLICE_MS });
      if (tab.view_mode === 'grid' && tab.id === this._active_tab_id) this._loadThumbnails(tab);
      this._scheduleBuild(tab, view);
    });
  }

  // The rows of a page read ahead are built in short tasks as it comes, apart from the page, so
  // that a reader reaching the end has them put in place rather than built: a step that shows
  // many pages at once then costs little more than drawing the new end. Only the list's rows, in
  // the server's order: a card registers its thumbnail as it is built. A reader at the end when
  // the pages are built takes them.
  _buildAhead(tab, entries) {
    const view = tab._view;
    if (!view || view.grid || !this._isServerOrder()) return;
    for (const entry of entries) view.ahead.push(entry);
    if (view.buildingAhead) return;
    view.buildingAhead = true;
    const slice = () => {
      if (tab._view !== view) return;
      const deadline = performance.now() + SLICE_MS;
      for (let built = 0; view.nextAhead < view.ahead.length; built += 1) {
        if (built % 16 === 15 && performance.now() > deadline) break;
        const entry = view.ahead[view.nextAhead];
        view.nextAhead += 1;
        if (hasRow(entry, this._showHidden) && !view.byName.has(entry.name)) view.ready.set(entry, this._buildRow(entry));
      }
      if (view.nextAhead < view.ahead.length) {
        nextTask(slice);
        return;
      }
      view.ahead = [];
      view.nextAhead = 0;
      view.buildingAhead = false;
      if (view.takeWhenBuilt) {
        view.takeWhenBuilt = false;
        this._fetchNextPage(tab, true);
      } else {
        this._fetchWhileShort(tab);
      }
    };
    nextTask(slice);
  }

  // Everything queued is built now: for what needs every row, such as moving to the last.
  _buildAll(tab) {
    const view = tab._view;
    if (view?.hasPending()) this._buildPending(tab, view, {});
  }

  // Builds and places queued entries, already marked as selected, cut or holding the tab stop,
  // so that nothing else has to walk the whole listing afterwards: `rows` of them, or until the
  // deadline passes or `until` holds, or all.
  _buildPending(tab, view, { rows = Infinity, deadline = Infinity, until = null }) {
    const { grid } = view;
    const cut = this._cutPaths();
    let built = 0;
    while (view.hasPending() && built < rows) {
      if (until?.() || (built % 16 === 15 && performance.now() > deadline)) break;
      const entry = view.pending[view.next];
      view.next += 1;
      built += 1;
      const path = entryPath(tab, entry.name);
      let element = grid ? null : view.ready.get(entry);
      if (element) view.ready.delete(entry);
      else element = grid ? this._buildCard(tab, entry, path) : this._buildRow(entry);
      if (cut?.has(path) && !entry._deleted) {
        element.classList.add('cut-row');
        view.cut.add(element);
      }
      if (tab.selectedEntries.has(path)) markSelected(view, element, true);
      view.place(element, entry._deleted ? RUN_DELETED : isDir(entry) ? RUN_FOLDERS : RUN_FILES);
      if (!tab._focusName) tab._focusName = entry.name;
      if (entry.name === tab._focusName && !view.focusRow) {
        element.tabIndex = 0;
        view.focusRow = element;
      }
    }
    if (!view.hasPending()) {
      view.pending = [];
      view.next = 0;
    }
    view.settle();
  }

  _buildCountLine(tab) {
    const line = h('div', { class: 'entry-count', 'aria-live': 'polite' });
    const wrap = h('div', { class: 'entry-count-area' }, line);
    tab._countLine = line;
    tab._loadingMore = null;
    this._updateCountLine(tab);
    return wrap;
  }

  _updateCountLine(tab) {
    const line = tab._countLine;
    if (!line) return;
    const listable = tab.entries.filter((e) => isListableName(e.name)).length;
    const visibleLive = tab.entries.filter((e) => hasRow(e, this._showHidden)).length;
    const visible = visibleLive + (this._showHidden ? tab._deletedEntries.length : 0);
    const hidden = listable - visibleLive;
    let text = tab.total !== null ? `Showing ${visible} of ${tab.total}` : `${visible} items`;
    if (hidden > 0) text += ` (${hidden} hidden)`;
    line.textContent = text;
    const area = line.parentElement;
    area.querySelector('.listing-incomplete')?.remove();
    if (tab._pageError && !tab.loading_more) {
      const retry = h('button', { type: 'button', class: 'secondary small listing-retry' }, 'Try again');
      retry.addEventListener('click', () => {
        tab._pageError = null;
        this._updateCountLine(tab);
        this._fetchNextPage(tab);
      });
      area.append(h('div', { class: 'listing-incomplete', role: 'alert' },
        h('span', null, `The listing is incomplete: the rest could not be loaded (${tab._pageError}).`), ' ', retry));
    }
    const loading = area.querySelector('.scroll-loading');
    if (tab.loading_more && !loading) area.append(h('div', { class: 'scroll-loading' }, 'Loading more...'));
    if (!tab.loading_more && loading) loading.remove();
  }

  _buildList(tab) {
    const head = h('tr', { role: 'row' });
    for (const [field, label] of [['name', 'Name '], ['size', 'Size '], ['created_at', 'Created '], ['updated_at', 'Modified ']]) {
      const active = this._sortField === field;
      const sort = active ? (this._sortOrder === 'asc' ? 'ascending' : 'descending') : 'none';
      const button = h('button', { type: 'button', class: 'sort-button' }, label,
        active ? h('span', { class: 'sort-indicator active', 'aria-hidden': 'true' }, this._sortOrder === 'asc' ? '\u25B2' : '\u25BC') : null);
      const th = h('th', { 'data-sort': field, 'aria-sort': sort, scope: 'col', role: 'columnheader' }, button);
      button.addEventListener('click', () => this._sortBy(tab, field));
      head.append(th);
    }
    const table = h('table', { class: 'file-table', role: 'grid', 'aria-multiselectable': 'true', 'aria-label': 'Files' },
      h('thead', { role: 'rowgroup' }, head));
    return new EntryView(table);
  }

  _sortBy(tab, field) {
    if (this._sortField === field) this._sortOrder = this._sortOrder === 'asc' ? 'desc' : 'asc';
    else {
      this._sortField = field;
      this._sortOrder = 'asc';
    }
    for (const t of this._tabs) this._updateTabContent(t.id);
  }

  // A row is cloned whole from one built once per kind (its type, whether it is deleted, and its
  // sync indicator), and only its name, size and dates are written: each row of a long folder
  // costs one clone and four texts, with no element built, added or moved.
  _rowPrototype(entry) {
    const deleted = Boolean(entry._deleted);
    const kind = `${entry.entry_type} ${deleted} ${this.syncStatusKey(entry)}`;
    this._rowPrototypes ??= new Map();
    let row = this._rowPrototypes.get(kind);
    if (row) return row;
    const nameCell = h('td', { class: 'file-name-cell', role: 'gridcell' });
    // The indicator leads the cell.
    this._appendHook(nameCell, this.syncStatusIndicator(entry));
    nameCell.append(h('span', { class: 'file-icon', 'aria-hidden': 'true' }, iconSvg(entryIconKind(entry))),
      h('span', { class: deleted ? 'deleted-file-name' : 'file-name' }, ' '));
    row = h('tr', { class: deleted ? 'file-entry deleted-row' : 'file-entry', role: 'row', 'aria-selected': 'false', tabindex: '-1' },
      nameCell, h('td', { role: 'gridcell' }, isDir(entry) ? '\u2014' : ' '), h('td', { role: 'gridcell' }, ' '),
      h('td', { role: 'gridcell' }, deleted ? textElement('span', 'text-danger', ' ') : ' '));
    describeKind(row, entry);
    this._rowPrototypes.set(kind, row);
    return row;
  }

  _buildRow(entry) {
    const row = this._rowPrototype(entry).cloneNode(true);
    row.setAttribute('data-name', entry.name);
    const nameCell = row.firstChild;
    const sizeCell = nameCell.nextSibling;
    const createdCell = sizeCell.nextSibling;
    // The cells' text nodes are rewritten in place rather than replaced.
    nameCell.lastChild.firstChild.data = shownName(entry.name);
    if (hasBidiControls(entry.name)) {
      nameCell.lastChild.classList.add('name-marked');
      nameCell.lastChild.title = nameTitle(entry.name);
    }
    if (!isDir(entry)) sizeCell.firstChild.data = formatSize(entry.size || 0);
    createdCell.firstChild.data = formatDate(entry.created_at);
    const modifiedCell = createdCell.nextSibling;
    if (entry._deleted) modifiedCell.firstChild.firstChild.data = `Deleted ${formatDate(entry._deleted_at)}`;
    else modifiedCell.firstChild.data = formatDate(entry.updated_at);
    return row;
  }

  // The grid starts with the columns it had (or that the listing's width gives) and takes those
  // of its own width once laid out.
  _buildGrid(tab) {
    const root = h('div', { class: 'file-grid', role: 'listbox', 'aria-multiselectable': 'true', 'aria-label': 'Files' });
    tab._gridColumns ??= gridColumnsFor(this._container(tab)?.querySelector('.tab-listing')?.clientWidth || 0);
    const view = new EntryView(root, { grid: true, columns: tab._gridColumns, watcher: this._thumbnailWatcher(tab) });
    view.release = () => view.watcher.disconnect();
    return view;
  }

  // A block is as wide as the grid's content.
  _fitGrid(tab) {
    const view = tab._view;
    const block = view?.grid && view.first()?.parentNode;
    if (!block?.isConnected || block.clientWidth === 0) return;
    tab._gridColumns = gridColumnsFor(block.clientWidth);
    view.regroup(tab._gridColumns);
  }

  // A card is cloned whole from one built once per kind (folder, thumbnail, or type icon), and
  // only its name, size and marks are written: a grid of thousands builds no icon twice.
  _buildCard(tab, entry, path) {
    const deleted = Boolean(entry._deleted);
    const thumbnail = !isDir(entry) && (isImageFile(entry.name) || isVideoFile(entry.name));
    const kind = isDir(entry) ? 'folder' : thumbnail ? 'thumbnail' : gridIconKind(entry);
    if (!cardPrototypes.has(kind)) cardPrototypes.set(kind, cardPrototype(kind));
    const card = cardPrototypes.get(kind).cloneNode(true);
    card.setAttribute('data-name', entry.name);
    describeKind(card, entry);
    const visual = card.firstChild;
    const name = visual.nextSibling;
    const meta = name.nextSibling;
    name.firstChild.data = truncate(shownName(entry.name), 20);
    name.title = nameTitle(entry.name);
    if (hasBidiControls(entry.name)) name.classList.add('name-marked');
    if (thumbnail) {
      visual.dataset.thumbPath = path;
      visual.dataset.thumbType = isVideoFile(entry.name) ? 'video' : 'image';
      tab._view.thumbs.set(path, visual);
      tab._view.unpainted.push(visual);
    }
    if (deleted) {
      card.classList.add('deleted-card');
      name.classList.add('deleted-name');
    }
    // A folder's card says "Folder" whatever its state.
    if (deleted && !isDir(entry)) meta.replaceChildren(textElement('span', 'text-danger', 'Deleted'));
    else if (!isDir(entry)) meta.firstChild.data = formatSize(entry.size || 0);
    const indicator = this.syncStatusIndicator(entry);
    if (indicator) {
      // The indicator leads the card.
      this._appendHook(card, indicator);
      card.append(visual, name, meta);
    }
    return card;
  }
}
