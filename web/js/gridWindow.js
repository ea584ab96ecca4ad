// Which rows of the notes grid are drawn: the rows in view and a margin around them, whatever the
// number of notes. The grid stands in for the rows above and below with padding of their height,
// so the scroll bar and the positions of the drawn cards stay those of the whole grid. A row
// that has been drawn keeps its measured height; the others are estimated from the measured
// ones. Also the keyboard's way through the cards when most of them are not in the document,
// and where to scroll so that a card comes into view. Nothing here touches the DOM.

const DEFAULT_ROW_HEIGHT = 160;

// The number of columns of a grid from its computed `grid-template-columns` (one length per
// track once laid out); 1 when there is nothing to count.
export function columnCount(trackList) {
  const tracks = String(trackList ?? '')
    .trim()
    .split(/\s+/)
    .filter((track) => /^[0-9.]+px$/.test(track));
  return Math.max(1, tracks.length);
}

/**
 * The rows of a grid of `count` items in `columns` columns with `gap` between rows: each row's
 * top, from measured heights where a row has been measured and an estimate elsewhere.
 */
export function createRowLayout({ defaultHeight = DEFAULT_ROW_HEIGHT } = {}) {
  let count = 0;
  let columns = 1;
  let gap = 0;
  // 0: not measured.
  let heights = new Float64Array(0);
  let measuredSum = 0;
  let measuredRows = 0;
  // tops[r]: the top of row r; tops[rows]: the bottom of the last row plus one gap.
  let tops = new Float64Array(1);
  let dirty = true;

  const rowCount = () => Math.ceil(count / columns);
  const estimate = () => (measuredRows > 0 ? measuredSum / measuredRows : defaultHeight);

  function forgetHeights(rows) {
    heights = new Float64Array(rows);
    measuredSum = 0;
    measuredRows = 0;
  }

  // A new number of items keeps the heights measured so far (they are the same kind of rows);
  // new columns make other rows, so every height is forgotten.
  function setShape(nextCount, nextColumns, nextGap) {
    const safeColumns = Math.max(1, Math.floor(nextColumns) || 1);
    const safeCount = Math.max(0, Math.floor(nextCount) || 0);
    const safeGap = Number.isFinite(nextGap) && nextGap > 0 ? nextGap : 0;
    if (safeColumns === columns && safeCount === count && safeGap === gap) return;
    const columnsChanged = safeColumns !== columns;
    columns = safeColumns;
    count = safeCount;
    gap = safeGap;
    const rows = rowCount();
    if (columnsChanged) {
      forgetHeights(rows);
    } else if (rows !== heights.length) {
      const kept = new Float64Array(rows);
      kept.set(heights.subarray(0, Math.min(rows, heights.length)));
      measuredSum = 0;
      measuredRows = 0;
      for (const height of kept) {
        if (height > 0) {
          measuredSum += height;
          measuredRows += 1;
        }
      }
      heights = kept;
    }
    dirty = true;
  }

  function setRowHeight(row, height) {
    if (!(row >= 0 && row < heights.length) || !(height > 0)) return;
    const old = heights[row];
    if (old === height) return;
    if (old > 0) measuredSum -= old;
    else measuredRows += 1;
    measuredSum += height;
    heights[row] = height;
    dirty = true;
  }

  function rebuild() {
    if (!dirty) return;
    const rows = rowCount();
    const guess = estimate();
    tops = new Float64Array(rows + 1);
    for (let row = 0; row < rows; row += 1) {
      const height = heights[row] > 0 ? heights[row] : guess;
      tops[row + 1] = tops[row] + height + gap;
    }
    dirty = false;
  }

  function rowTop(row) {
    rebuild();
    return tops[Math.max(0, Math.min(row, tops.length - 1))];
  }

  function rowHeight(row) {
    rebuild();
    return heights[row] > 0 ? heights[row] : estimate();
  }

  // The grid's height: every row and the gaps between them.
  function totalHeight() {
    rebuild();
    const rows = rowCount();
    return rows > 0 ? tops[rows] - gap : 0;
  }

  // The row that holds the height `y` (or its gap below), within the rows there are.
  function rowAt(y) {
    rebuild();
    const rows = rowCount();
    if (rows === 0) return 0;
    let low = 0;
    let high = rows - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (tops[middle] <= y) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  /**
   * The rows to draw for the view from `viewTop` to `viewBottom` (heights in the grid) with
   * `margin` more on each side: {firstRow, lastRow (not drawn), first, last (item indices, last
   * not drawn), padTop, padBottom}.
   */
  function range(viewTop, viewBottom, margin) {
    rebuild();
    const rows = rowCount();
    if (rows === 0) return { firstRow: 0, lastRow: 0, first: 0, last: 0, padTop: 0, padBottom: 0 };
    const firstRow = rowAt(viewTop - margin);
    // A row that begins just where the view and its margin end is not drawn.
    const lastRow = Math.max(firstRow + 1, rowAt(viewBottom + margin - 0.001) + 1);
    return {
      firstRow,
      lastRow,
      first: firstRow * columns,
      last: Math.min(count, lastRow * columns),
      padTop: tops[firstRow],
      padBottom: tops[rows] - tops[lastRow],
    };
  }

  return {
    setShape,
    setRowHeight,
    rowTop,
    rowHeight,
    rowAt,
    totalHeight,
    range,
    get columns() {
      return columns;
    },
    get count() {
      return count;
    },
  };
}

// Where Tab goes from one card to the next when the browser cannot know the next one (it may
// not be in the document): forward from a card's last control to the next card, back from a
// card itself to the previous card's last control. Null: the browser's own order is right
// (inside a card, or past either end of the grid).
export function crossCardTab({ index, count, shift, onFirst, onLast }) {
  if (!shift && onLast && index < count - 1) return { index: index + 1, edge: 'first' };
  if (shift && onFirst && index > 0) return { index: index - 1, edge: 'last' };
  return null;
}

// Where Tab coming into the grid from the page lands: forward on the first card, backward on
// the last card's last control, as if every card were in the document.
export function entryTab({ count, shift }) {
  if (count <= 0) return null;
  return shift ? { index: count - 1, edge: 'last' } : { index: 0, edge: 'first' };
}

// The top of the view that brings the span from `top` to `bottom` into the view from `viewTop`
// of height `viewHeight` with the least scrolling, or null when it is in view already.
export function nearestViewTop({ top, bottom, viewTop, viewHeight }) {
  if (top < viewTop) return top;
  if (bottom > viewTop + viewHeight) return Math.min(top, bottom - viewHeight);
  return null;
}
