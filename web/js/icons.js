// The inline icons of the main window, drawn in the shapes of the open-source Lucide set. Each
// function takes a size in pixels and returns a Vue vnode of an SVG on a 24 × 24 grid: no fill,
// stroked in the current text colour (width 2, round caps and joins) and hidden from assistive
// technology. Inline drawings inherit the text colour and need no outside file, which the
// window's content policy would refuse.

import { h } from './vendor/vue.esm-browser.prod.js';

// Each shape is a list of [element, attributes].
function svgIcon(shapes, size) {
  return h(
    'svg',
    {
      xmlns: 'http://www.w3.org/2000/svg',
      width: size,
      height: size,
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': 2,
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    shapes.map(([tag, attrs]) => h(tag, attrs)),
  );
}

const USERS = [
  ['path', { d: 'M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2' }],
  ['circle', { cx: 9, cy: 7, r: 4 }],
  ['path', { d: 'M22 21v-2a4 4 0 0 0-3-3.87' }],
  ['path', { d: 'M16 3.13a4 4 0 0 1 0 7.75' }],
];

const WAND_SPARKLES = [
  [
    'path',
    {
      d:
        'm21.64 3.64-1.28-1.28a1.21 1.21 0 0 0-1.72 0L2.36 18.64a1.21 1.21 0 0 0 0 1.72' +
        'l1.28 1.28a1.2 1.2 0 0 0 1.72 0L21.64 5.36a1.2 1.2 0 0 0 0-1.72',
    },
  ],
  ['path', { d: 'm14 7 3 3' }],
  ['path', { d: 'M5 6v4' }],
  ['path', { d: 'M19 14v4' }],
  ['path', { d: 'M10 2v2' }],
  ['path', { d: 'M7 8H3' }],
  ['path', { d: 'M21 16h-4' }],
  ['path', { d: 'M11 3H9' }],
];

const MIC = [
  ['path', { d: 'M12 2a3 3 0 0 0-3 3v7a3 3 0 0 0 6 0V5a3 3 0 0 0-3-3Z' }],
  ['path', { d: 'M19 10v2a7 7 0 0 1-14 0v-2' }],
  ['line', { x1: 12, x2: 12, y1: 19, y2: 22 }],
];

// Lucide's square, drawn smaller and filled so that it reads as a stop button.
const STOP = [['rect', { x: 6, y: 6, width: 12, height: 12, rx: 2, fill: 'currentColor' }]];

const TRASH = [
  ['path', { d: 'M3 6h18' }],
  ['path', { d: 'M19 6v14c0 1-1 2-2 2H7c-1 0-2-1-2-2V6' }],
  ['path', { d: 'M8 6V4c0-1 1-2 2-2h4c1 0 2 1 2 2v2' }],
  ['line', { x1: 10, x2: 10, y1: 11, y2: 17 }],
  ['line', { x1: 14, x2: 14, y1: 11, y2: 17 }],
];

const COPY = [
  ['rect', { x: 8, y: 8, width: 14, height: 14, rx: 2, ry: 2 }],
  ['path', { d: 'M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2' }],
];

const CHECK = [['path', { d: 'M20 6 9 17l-5-5' }]];

const CLOSE = [
  ['path', { d: 'M18 6 6 18' }],
  ['path', { d: 'm6 6 12 12' }],
];

export const iconUsers = (size = 14) => svgIcon(USERS, size);
export const iconWandSparkles = (size = 16) => svgIcon(WAND_SPARKLES, size);
export const iconMic = (size = 16) => svgIcon(MIC, size);
export const iconStop = (size = 16) => svgIcon(STOP, size);
export const iconTrash = (size = 15) => svgIcon(TRASH, size);
export const iconCopy = (size = 14) => svgIcon(COPY, size);
export const iconCheck = (size = 14) => svgIcon(CHECK, size);
export const iconClose = (size = 18) => svgIcon(CLOSE, size);
