// Long tables built in stages: the rows in view at once, the rest in short tasks after the first
// frame, so that a list of a thousand records shows as soon as its first rows do and never holds
// the page while the rest are built. The management pages' lists (connections, sync folders,
// conflicts) and the dashboard's cards use it.
import {elements} from '../zelk/elements.js';
import {nextTask} from '../zelk/utils.js';
import {focusedRowKey, refocusRow} from './zelk-page-support.js';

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
