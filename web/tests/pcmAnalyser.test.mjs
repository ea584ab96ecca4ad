// The analyser over the feed's PCM reads as a Web Audio AnalyserNode would: its bytes match a
// direct evaluation of the specification's formulas, a tone lands in its own bin, silence reads
// 0, and the window it reads moves through the latest piece as that piece's time passes.
import assert from 'node:assert/strict';
import test from 'node:test';

import { PcmAnalyser } from '../js/pcmAnalyser.js';

const RATE = 48000;

function tone(hz, count, amplitude = 0.5, start = 0) {
  return Float32Array.from({ length: count }, (_, i) =>
    amplitude * Math.sin((2 * Math.PI * hz * (start + i)) / RATE),
  );
}

// The specification's formulas evaluated directly (a DFT, no smoothing).
function expectedBytes(samples, minDb = -100, maxDb = -30) {
  const n = samples.length;
  const out = [];
  for (let k = 0; k < n / 2; k += 1) {
    let re = 0;
    let im = 0;
    for (let i = 0; i < n; i += 1) {
      const w = 0.42 - 0.5 * Math.cos((2 * Math.PI * i) / n) + 0.08 * Math.cos((4 * Math.PI * i) / n);
      re += samples[i] * w * Math.cos((-2 * Math.PI * k * i) / n);
      im += samples[i] * w * Math.sin((-2 * Math.PI * k * i) / n);
    }
    const db = 20 * Math.log10(Math.hypot(re, im) / n);
    out.push(Math.min(255, Math.max(0, Math.floor((255 / (maxDb - minDb)) * (db - minDb)))));
  }
  return out;
}

test('frequency bytes follow the Web Audio formulas, and a tone peaks in its own bin', () => {
  let clock = 0;
  const analyser = new PcmAnalyser({ sampleRate: RATE, fftSize: 512, smoothingTimeConstant: 0, now: () => clock });
  assert.equal(analyser.frequencyBinCount, 256);
  const signal = Float32Array.from(tone(1000, 4800), (v, i) => v + 0.1 * Math.sin(i * 0.37));
  analyser.push(signal);
  clock += 1000; // the whole piece has played
  const bytes = new Uint8Array(256);
  analyser.getByteFrequencyData(bytes);
  const expected = expectedBytes(signal.subarray(signal.length - 512));
  const off = expected.filter((value, k) => Math.abs(value - bytes[k]) > 1);
  assert.equal(off.length, 0, 'bytes differ from the formulas');
  const loudest = bytes.indexOf(Math.max(...bytes));
  assert.ok(Math.abs(loudest - 1000 / (RATE / 512)) <= 1, `1 kHz read in bin ${loudest}`);

  const quiet = new PcmAnalyser({ sampleRate: RATE, fftSize: 512, now: () => clock });
  quiet.push(new Float32Array(4800));
  const silence = new Uint8Array(256).fill(7);
  quiet.getByteFrequencyData(silence);
  assert.ok(silence.every((value) => value === 0), 'silence reads 0');
});

test('the window moves through the latest piece as its time passes', () => {
  let clock = 0;
  const analyser = new PcmAnalyser({ sampleRate: RATE, fftSize: 512, now: () => clock });
  // A piece of 100 ms: loud for its first half, silent for the second.
  const piece = new Float32Array(4800);
  piece.fill(0.5, 0, 2400);
  analyser.push(piece);
  const bytes = new Uint8Array(512);
  clock += 30; // 1440 samples in: the loud half
  analyser.getByteTimeDomainData(bytes);
  assert.ok(bytes.every((value) => value === 192), 'reads the start of the piece');
  clock += 60; // 4320 samples in: the silent half
  analyser.getByteTimeDomainData(bytes);
  assert.ok(bytes.every((value) => value === 128), 'reads the end of the piece');
  assert.throws(() => new PcmAnalyser({ sampleRate: RATE, fftSize: 500 }), RangeError);
});
