// Long tables built in stages, under node with a small stand-in for the page: the rows that fill
// the window are built before the first frame (measured once per width), the rest in short tasks
// after it, in blocks of twenty, and a newer list ends the build of the one it replaced. The
// browser tests (pages/first_rows) check the same on the real pages.
import assert from 'node:assert/strict';
import {test} from 'node:test';

// --- the stand-in page -------------------------------------------------------------------------

// A clock that building a row moves on, so that the slices of the build are as long as the test
// says: each row costs 1 ms, a slice 8 ms, so each task after the first frame builds one block.
let clock = 0;
Object.defineProperty(globalThis, 'performance',
                      {value: {now: () => clock}, configurable: true, writable: true});
// Node's MessageChannel keeps the process alive; the pages' task queue then falls back to timers.
globalThis.MessageChannel = undefined;

let frames = [];
globalThis.requestAnimationFrame = (fn) => frames.push(fn);
// Draws a frame: the callbacks asked for run.
function drawFrame() {
  const due = frames;
  frames = [];
  for (const fn of due) fn();
}

globalThis.window = {innerWidth: 800, innerHeight: 600};
let layouts = 0;  // rows whose height was read

class Node {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.attributes = new Map();
    const properties = new Map();
    this.style = {setProperty: (name, value) => properties.set(name, value), properties};
    this.height = 0;
  }
  append(...nodes) {
    for (const node of nodes) {
      if (node.tagName === '#FRAGMENT') {
        this.append(...node.children.splice(0));
        continue;
      }
      node.remove();
      node.parentNode = this;
      this.children.push(node);
    }
  }
  remove() {
    if (this.parentNode === null) return;
    const siblings = this.parentNode.children;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }
  replaceChildren(...nodes) {
    for (const child of [...this.children]) child.remove();
    this.append(...nodes);
  }
  get tBodies() {
    return this.children.filter((child) => child.tagName === 'TBODY');
  }
  get firstElementChild() {
    return this.children[0] ?? null;
  }
  get nextElementSibling() {
    const siblings = this.parentNode?.children ?? [];
    return siblings[siblings.indexOf(this) + 1] ?? null;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.get(name) ?? null;
  }
  getBoundingClientRect() {
    layouts += 1;
    return {height: this.height};
  }
}

globalThis.document = {
  activeElement: null,
  createElement: (tag) => new Node(tag),
  createDocumentFragment: () => new Node('#fragment'),
};

const {buildRestLater, showRows} = await import('../../../web/components/zelk-long-tables.js');

// --- helpers -----------------------------------------------------------------------------------

// Rows `height` pixels tall, as the window lays them out at its width.
let rowHeight = 30;
const options = {
  attribute: 'data-id',
  keyOf: (record) => record,
  makeRow: (record) => {
    clock += 1;
    const row = new Node('tr');
    row.setAttribute('data-id', record);
    row.height = rowHeight;
    return row;
  },
};

const records = (prefix, count) => Array.from({length: count}, (_, i) => `${prefix}${i}`);
const rowsOf = (view) => view.tBodies.flatMap((block) => block.children);
const keysOf = (view) => rowsOf(view).map((row) => row.getAttribute('data-id'));
const blockSizes = (view) => view.tBodies.map((block) => block.children.length);

// Lets the queued tasks run, one turn of the timers at a time, until the list stops growing.
async function runTasks(view) {
  for (let still = 0, count = -1; still < 3;) {
    await new Promise((resolve) => setImmediate(resolve));
    await new Promise((resolve) => setTimeout(resolve, 0));
    const now = rowsOf(view).length;
    still = now === count ? still + 1 : 0;
    count = now;
  }
}

function freshTable() {
  const container = new Node('div');
  const view = new Node('table');
  return {container, view};
}

// --- the cases ---------------------------------------------------------------------------------

test('a list first seen lays out one block, then builds the rows that fill the window; the rest after a frame',
     async () => {
       window.innerWidth = 800;
       rowHeight = 30;  // 600 / 30 + 1 = 21 rows reach past the bottom of the window
       const {container, view} = freshTable();
       const list = records('a', 1000);
       showRows(container, view, list, options);
       assert.equal(view.parentNode, container);
       assert.deepEqual(blockSizes(view), [20, 1]);
       assert.equal(view.style.properties.get('--grid-row-height'), '30.00px');
       assert.equal(view.tBodies[1].style.properties.get('--block-rows'), '1');
       await new Promise((resolve) => setTimeout(resolve, 0));
       assert.equal(rowsOf(view).length, 21, 'nothing more before the first frame');

       drawFrame();
       await new Promise((resolve) => setTimeout(resolve, 0));
       // One slice builds about a block: the page answers input between them.
       assert.ok(rowsOf(view).length <= 21 + 40, `${rowsOf(view).length} rows after one task`);
       await runTasks(view);
       assert.deepEqual(keysOf(view), list);
       const sizes = blockSizes(view);
       assert.deepEqual(sizes.slice(2, -1), Array(sizes.length - 3).fill(20));
       assert.equal(sizes.at(-1), 19);
       assert.equal(view.tBodies.at(-1).style.properties.get('--block-rows'), '19');
     });

test('rows measured at this width decide at once; at another width the list is measured anew',
     async () => {
       window.innerWidth = 800;
       rowHeight = 30;
       const {container, view} = freshTable();
       showRows(container, view, records('a', 100), options);
       drawFrame();
       await runTasks(view);

       layouts = 0;
       showRows(container, view, records('b', 100), options);
       assert.equal(layouts, 0, 'no layout before the frame that draws the rows');
       assert.equal(rowsOf(view).length, 21);
       drawFrame();
       await runTasks(view);

       // Narrower: names wrap less here, the rows are 10 px, and 600 / 10 + 1 rows fill it.
       window.innerWidth = 500;
       rowHeight = 10;
       showRows(container, view, records('c', 100), options);
       assert.equal(rowsOf(view).length, 61);
       drawFrame();
       await runTasks(view);
       assert.deepEqual(keysOf(view), records('c', 100));
     });

test('a newer list ends the build of the one it replaced', async () => {
  window.innerWidth = 800;
  rowHeight = 30;
  const {container, view} = freshTable();
  showRows(container, view, records('old', 1000), options);
  drawFrame();
  await new Promise((resolve) => setTimeout(resolve, 0));
  showRows(container, view, records('new', 50), options);
  drawFrame();
  await runTasks(view);
  assert.deepEqual(keysOf(view), records('new', 50));
});

test('a page out of sight, whose rows have no height, builds one block at once', async () => {
  window.innerWidth = 640;
  rowHeight = 0;
  const {container, view} = freshTable();
  showRows(container, view, records('h', 75), options);
  assert.deepEqual(blockSizes(view), [20]);
  drawFrame();
  await runTasks(view);
  assert.deepEqual(keysOf(view), records('h', 75));
});

test('the rest of a list is built after a frame, in slices, until the step says it is done',
     async () => {
       const built = [];
       buildRestLater(() => {
         clock += 5;  // two steps a slice
         built.push(built.length);
         return built.length < 10;
       });
       await new Promise((resolve) => setTimeout(resolve, 0));
       assert.equal(built.length, 0, 'nothing before the frame');
       drawFrame();
       await new Promise((resolve) => setTimeout(resolve, 0));
       assert.equal(built.length, 2);
       for (let i = 0; i < 20 && built.length < 10; i += 1)
         await new Promise((resolve) => setTimeout(resolve, 0));
       assert.equal(built.length, 10);
     });
