// The arrow keys of the file browser's grid: up and down keep the column, and each run of cards
// (folders, files, deleted files) starts a row of its own.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {gridRowStep} from '../../../web/shared/components/file-browser/selection.js';

test('a row up or down in a grid of four columns: 3 folders, 10 files, no deleted files', () => {
  // Folders 0-2 on one row; files 3-6, 7-10 and 11-12.
  const view = {columns: 4, runLengths: () => [3, 10, 0]};
  const rows = [
    // [from, down, up]
    [0, 3, 0],     // a folder: the files' first row below
    [2, 5, 0],     // nothing above the first row: the first card
    [3, 7, 0],     // the files' first row: the folder above in its column
    [6, 10, 2],    // a column the folders' row does not reach: its last folder
    [9, 12, 5],    // the row below is shorter: its last card
    [12, 12, 8],   // the last card stays
  ];
  for (const [from, down, up] of rows) {
    assert.equal(gridRowStep(view, from, 1), down, `down from ${from}`);
    assert.equal(gridRowStep(view, from, -1), up, `up from ${from}`);
  }
});

test('an empty run between two others is stepped over', () => {
  const view = {columns: 3, runLengths: () => [2, 0, 4]};
  assert.equal(gridRowStep(view, 1, 1), 3);
  assert.equal(gridRowStep(view, 3, -1), 1);
  assert.equal(gridRowStep(view, 2, -1), 0);
});
