// A small EBML reader for tests: reads back what our WebM writer wrote.
import assert from 'node:assert/strict';

import { ID } from '../../js/webmMuxer.js';

const MASTER = new Set(
  ['EBML', 'Segment', 'Info', 'Tracks', 'TrackEntry', 'Audio', 'Cluster'].map((name) => ID[name]),
);
const NAMES = Object.fromEntries(Object.entries(ID).map(([name, id]) => [id, name]));

// Reads an EBML variable-length number at `at`: its value (null for "unknown") and length.
export function readVint(bytes, at, keepMarker = false) {
  const first = bytes[at];
  let length = 1;
  while (length <= 8 && !(first & (0x80 >> (length - 1)))) length += 1;
  assert.ok(length <= 8, `bad vint at ${at}`);
  let value = keepMarker ? first : first & (0xff >> length);
  let allOnes = value === 0xff >> length;
  for (let i = 1; i < length; i += 1) {
    value = value * 256 + bytes[at + i];
    allOnes &&= bytes[at + i] === 0xff;
  }
  return { value: !keepMarker && allOnes ? null : value, length };
}

// The elements of `bytes` as a tree of { name, size, body, children }; an element of unknown
// size runs to the end.
export function parse(bytes, start = 0, end = bytes.length) {
  const elements = [];
  let at = start;
  while (at < end) {
    const id = readVint(bytes, at, true);
    const size = readVint(bytes, at + id.length);
    const bodyStart = at + id.length + size.length;
    const bodyEnd = size.value === null ? end : bodyStart + size.value;
    assert.ok(bodyEnd <= end, `${NAMES[id.value] ?? id.value.toString(16)} overruns its parent`);
    const node = {
      name: NAMES[id.value] ?? id.value.toString(16),
      size: size.value,
      body: bytes.subarray(bodyStart, bodyEnd),
    };
    if (MASTER.has(id.value)) node.children = parse(bytes, bodyStart, bodyEnd);
    elements.push(node);
    at = bodyEnd;
  }
  return elements;
}

export const child = (node, name) => node.children.find((c) => c.name === name);
export const uint = (node) => node.body.reduce((value, byte) => value * 256 + byte, 0);
export const text = (node) => new TextDecoder().decode(node.body);

// Every block of the clusters: its absolute time and payload.
export function blocks(segmentChildren) {
  return segmentChildren
    .filter((c) => c.name === 'Cluster')
    .flatMap((cluster) => {
      const base = uint(child(cluster, 'Timecode'));
      return cluster.children
        .filter((c) => c.name === 'SimpleBlock')
        .map((block) => {
          const { buffer, byteOffset, byteLength } = block.body;
          const view = new DataView(buffer, byteOffset, byteLength);
          assert.equal(block.body[0], 0x81, 'track 1');
          assert.equal(block.body[3] & 0x80, 0x80, 'key frame');
          return { ms: base + view.getInt16(1), payload: Array.from(block.body.subarray(4)) };
        });
    });
}
