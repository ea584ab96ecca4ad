// Which rows of the notes grid are drawn, and the keyboard's way through cards that are not in
// the document; run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  columnCount,
  createRowLayout,
  crossCardTab,
  entryTab,
  nearestViewTop,
} from '../js/gridWindow.js';

test('columns are counted from the laid-out track list', () => {
  const cases = [
    ['289.5px 289.5px 289.5px 289.5px', 4],
    ['240px', 1],
    ['  250px   250px ', 2],
    ['none', 1],
    ['', 1],
    [undefined, 1],
  ];
  for (const [tracks, columns] of cases) assert.equal(columnCount(tracks), columns, String(tracks));
});

test('unmeasured rows take the default height, measured rows their own, gaps between rows', () => {
  const layout = createRowLayout({ defaultHeight: 100 });
  layout.setShape(10, 3, 10);
  // Four rows (3 + 3 + 3 + 1), none measured.
  assert.deepEqual([0, 1, 2, 3, 4].map((row) => layout.rowTop(row)), [0, 110, 220, 330, 440]);
  assert.equal(layout.totalHeight(), 430);
  layout.setRowHeight(1, 150);
  // The estimate for the others is now the measured height.
  assert.deepEqual([0, 1, 2, 3, 4].map((row) => layout.rowTop(row)), [0, 160, 320, 480, 640]);
  layout.setRowHeight(0, 130);
  assert.equal(layout.rowHeight(2), 140, 'the mean of the measured rows');
  assert.equal(layout.rowTop(2), 130 + 10 + 150 + 10);
  assert.equal(layout.totalHeight(), 130 + 150 + 140 + 140 + 3 * 10);
});

test('the range covers the view and the margin, whole rows, with padding for the rest', () => {
  const layout = createRowLayout({ defaultHeight: 90 });
  // 1,000 items in 4 columns: 250 rows of 100 (90 and a gap of 10).
  layout.setShape(1000, 4, 10);
  const cases = [
    // [view top, view bottom, margin] -> [first row, last row (not drawn)]
    [[0, 500, 500], [0, 10]],
    [[5000, 5500, 500], [45, 60]],
    [[5050, 5550, 0], [50, 56]],
    [[-300, 0, 0], [0, 1]],
    [[24900, 25400, 500], [244, 250]],
    [[99999, 100500, 100], [249, 250]],
  ];
  for (const [[top, bottom, margin], [firstRow, lastRow]] of cases) {
    const range = layout.range(top, bottom, margin);
    assert.deepEqual([range.firstRow, range.lastRow], [firstRow, lastRow], `${top}-${bottom}`);
    assert.equal(range.first, firstRow * 4);
    assert.equal(range.last, Math.min(1000, lastRow * 4));
    assert.equal(range.padTop, firstRow * 100);
    // The padding and the drawn rows make the whole grid.
    const drawn = (lastRow - firstRow) * 100 - 10;
    assert.equal(range.padTop + drawn + range.padBottom, layout.totalHeight());
  }
});

test('a last row with fewer items ends the range at the last item', () => {
  const layout = createRowLayout({ defaultHeight: 90 });
  layout.setShape(10, 4, 10);
  const range = layout.range(0, 10000, 0);
  assert.deepEqual([range.first, range.last, range.padBottom], [0, 10, 0]);
});

test('no items: nothing drawn and no height', () => {
  const layout = createRowLayout();
  layout.setShape(0, 4, 14);
  assert.deepEqual(layout.range(0, 500, 500), {
    firstRow: 0,
    lastRow: 0,
    first: 0,
    last: 0,
    padTop: 0,
    padBottom: 0,
  });
  assert.equal(layout.totalHeight(), 0);
});

test('more items keep the measured heights; other columns forget them', () => {
  const layout = createRowLayout({ defaultHeight: 100 });
  layout.setShape(8, 2, 0);
  layout.setRowHeight(0, 150);
  layout.setRowHeight(3, 150);
  layout.setShape(12, 2, 0);
  assert.equal(layout.rowHeight(0), 150);
  assert.equal(layout.rowHeight(5), 150, 'estimated from the measured rows');
  layout.setShape(4, 2, 0);
  assert.equal(layout.rowHeight(0), 150);
  assert.equal(layout.totalHeight(), 300);
  layout.setShape(4, 4, 0);
  assert.equal(layout.rowHeight(0), 100, 'forgotten with the columns');
});

test('a height out of range or not above zero is ignored', () => {
  const layout = createRowLayout({ defaultHeight: 100 });
  layout.setShape(4, 1, 0);
  for (const [row, height] of [
    [-1, 50],
    [4, 50],
    [1, 0],
    [1, Number.NaN],
  ]) {
    layout.setRowHeight(row, height);
  }
  assert.equal(layout.totalHeight(), 400);
});

test('Tab crosses from card to card only at a card edge and within the list', () => {
  const cases = [
    // forward from the last control of a card to the next card itself
    [{ index: 4, count: 10, shift: false, onFirst: false, onLast: true }, { index: 5, edge: 'first' }],
    // a card whose only stop is itself
    [{ index: 4, count: 10, shift: false, onFirst: true, onLast: true }, { index: 5, edge: 'first' }],
    // back from a card itself to the previous card's last control
    [{ index: 4, count: 10, shift: true, onFirst: true, onLast: false }, { index: 3, edge: 'last' }],
    // inside a card the browser's order holds
    [{ index: 4, count: 10, shift: false, onFirst: true, onLast: false }, null],
    [{ index: 4, count: 10, shift: true, onFirst: false, onLast: true }, null],
    // past either end: out of the grid, as the browser does
    [{ index: 9, count: 10, shift: false, onFirst: false, onLast: true }, null],
    [{ index: 0, count: 10, shift: true, onFirst: true, onLast: false }, null],
  ];
  for (const [from, to] of cases) assert.deepEqual(crossCardTab(from), to, JSON.stringify(from));
});

test('Tab into the grid lands on the first card, Shift+Tab on the last card last control', () => {
  assert.deepEqual(entryTab({ count: 10000, shift: false }), { index: 0, edge: 'first' });
  assert.deepEqual(entryTab({ count: 10000, shift: true }), { index: 9999, edge: 'last' });
  assert.equal(entryTab({ count: 0, shift: false }), null);
});

test('a span out of view is brought in with the least scrolling', () => {
  const cases = [
    [{ top: 100, bottom: 200, viewTop: 0, viewHeight: 500 }, null],
    [{ top: 100, bottom: 200, viewTop: 150, viewHeight: 500 }, 100],
    [{ top: 900, bottom: 1000, viewTop: 0, viewHeight: 500 }, 500],
    // taller than the view: its top
    [{ top: 900, bottom: 1600, viewTop: 0, viewHeight: 500 }, 900],
  ];
  for (const [span, viewTop] of cases) assert.equal(nearestViewTop(span), viewTop, JSON.stringify(span));
});
