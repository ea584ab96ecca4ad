// The level meter's band levels and bar layout, run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { BAR_COUNT, bandBarOrder, bandLevels, clampLevel, roundLevels } from '../js/meter.js';

const RATE = 48000;
const FFT = 512;
const spectrum = (fill = 0) => new Uint8Array(FFT / 2).fill(fill);

test('a silent spectrum gives nine zeros and a full one nine ones', () => {
  assert.deepEqual(bandLevels(spectrum(0), RATE, FFT), new Array(BAR_COUNT).fill(0));
  assert.deepEqual(bandLevels(spectrum(255), RATE, FFT), new Array(BAR_COUNT).fill(1));
});

test('energy in the lowest bins shows in the lowest band and not in the highest', () => {
  const data = spectrum(0);
  data[1] = 200;
  data[2] = 200;
  const levels = bandLevels(data, RATE, FFT);
  assert.ok(levels[0] > 0.5, `band 0 reads ${levels[0]}`);
  assert.equal(levels[8], 0);
});

test('energy near the top of the speech range shows only in the highest band', () => {
  // 4000 Hz at 93.75 Hz per bin.
  const data = spectrum(0);
  data[42] = 255;
  const levels = bandLevels(data, RATE, FFT);
  assert.ok(levels[8] > 0);
  assert.deepEqual(levels.slice(0, 8), new Array(8).fill(0));
});

test('quiet speech is lifted above its plain average, loud speech saturates', () => {
  const quiet = bandLevels(spectrum(26), RATE, FFT)[4];
  assert.ok(quiet > 26 / 255 + 0.1, `a tenth of full scale reads ${quiet}`);
  assert.equal(bandLevels(spectrum(160), RATE, FFT)[4], 1);
});

test('the output array is filled in place and returned', () => {
  const out = new Float32Array(BAR_COUNT).fill(7);
  const returned = bandLevels(spectrum(255), RATE, FFT, BAR_COUNT, out);
  assert.equal(returned, out);
  assert.deepEqual([...out], new Array(BAR_COUNT).fill(1));
});

test('a coarse spectrum still gives every band at least one bin', () => {
  // 8 kHz with FFT 32: 250 Hz per bin, narrower bands than one bin at the bottom.
  const levels = bandLevels(new Uint8Array(16).fill(255), 8000, 32);
  assert.deepEqual(levels, new Array(BAR_COUNT).fill(1));
});

test('the bars put the lowest band in the middle, then right and left alternately', () => {
  assert.deepEqual(bandBarOrder(), [4, 5, 3, 6, 2, 7, 1, 8, 0]);
});

test('the bar order is a permutation for every bar count', () => {
  for (let n = 0; n <= 24; n++) {
    const order = bandBarOrder(n);
    assert.deepEqual(
      [...order].sort((a, b) => a - b),
      Array.from({ length: n }, (_, i) => i),
      `bar count ${n}: ${order}`,
    );
  }
});

test('levels from another window are clamped to 0..1 and non-numbers read as 0', () => {
  const cases = [
    [0.5, 0.5],
    [1.7, 1],
    [-0.2, 0],
    ['0.4', 0],
    [null, 0],
    [undefined, 0],
    [NaN, 0],
    [Infinity, 1],
  ];
  for (const [given, expected] of cases) assert.equal(clampLevel(given), expected, String(given));
});

test('levels sent to the overlay carry three decimals', () => {
  assert.deepEqual(roundLevels(new Float32Array([0.12345, 1, 0])), [0.123, 1, 0]);
});
