// The WAV conversion: header layout, sample scaling, mixing to mono, and the decode around it.
import test from 'node:test';
import assert from 'node:assert/strict';

import { encodeWav, mixToMono, modelNeedsWav, toInt16, toWavBlob } from '../js/wav.js';

function readHeader(buffer) {
  const view = new DataView(buffer);
  const ascii = (offset) => String.fromCharCode(...new Uint8Array(buffer, offset, 4));
  return {
    riff: ascii(0),
    riffSize: view.getUint32(4, true),
    wave: ascii(8),
    fmt: ascii(12),
    fmtSize: view.getUint32(16, true),
    format: view.getUint16(20, true),
    channels: view.getUint16(22, true),
    sampleRate: view.getUint32(24, true),
    byteRate: view.getUint32(28, true),
    blockAlign: view.getUint16(32, true),
    bitsPerSample: view.getUint16(34, true),
    data: ascii(36),
    dataSize: view.getUint32(40, true),
  };
}

const samplesOf = (buffer) => Array.from(new Int16Array(buffer.slice(44)));

// An audio context whose decode answers `decoded` (channels of samples) or fails.
function fakeContext({ channels, sampleRate = 48000, fails = false }) {
  const context = {
    closed: 0,
    decodedBytes: null,
    async decodeAudioData(bytes) {
      context.decodedBytes = new Uint8Array(bytes);
      if (fails) throw new Error('EncodingError: undecodable');
      return {
        sampleRate,
        numberOfChannels: channels.length,
        getChannelData: (c) => Float32Array.from(channels[c]),
      };
    },
    close() {
      context.closed += 1;
      return Promise.resolve();
    },
  };
  return context;
}

test('one second of 48 kHz mono is 96,044 bytes with a complete PCM header', () => {
  const buffer = encodeWav(new Float32Array(48000), 48000);
  assert.equal(buffer.byteLength, 96044);
  assert.deepEqual(readHeader(buffer), {
    riff: 'RIFF',
    riffSize: 36 + 96000,
    wave: 'WAVE',
    fmt: 'fmt ',
    fmtSize: 16,
    format: 1,
    channels: 1,
    sampleRate: 48000,
    byteRate: 96000,
    blockAlign: 2,
    bitsPerSample: 16,
    data: 'data',
    dataSize: 96000,
  });
});

test('the header carries the decoded rate, not a fixed one', () => {
  const header = readHeader(encodeWav(new Float32Array(3), 16000));
  assert.equal(header.sampleRate, 16000);
  assert.equal(header.byteRate, 32000);
  assert.equal(header.dataSize, 6);
  assert.equal(header.riffSize, 42);
});

test('samples are clamped, scaled by 32768 below zero and 32767 above, truncated toward zero', () => {
  const cases = [
    { sample: 0, int: 0 },
    { sample: 1, int: 32767 },
    { sample: -1, int: -32768 },
    { sample: 0.5, int: 16383 },
    { sample: -0.5, int: -16384 },
    { sample: 0.99999, int: 32766 },
    { sample: -0.00001, int: 0 },
    { sample: 1.7, int: 32767 },
    { sample: -3, int: -32768 },
  ];
  for (const { sample, int } of cases) {
    assert.equal(toInt16(sample), int, `sample ${sample}`);
  }
  const written = samplesOf(encodeWav(Float32Array.from(cases.map((c) => c.sample)), 8000));
  assert.deepEqual(
    written,
    cases.map((c) => c.int),
  );
});

test('several channels are averaged sample by sample; one channel passes unchanged', () => {
  const stereo = [Float32Array.of(0.5, -1, 0.25), Float32Array.of(0.25, 1, -0.25)];
  assert.deepEqual(Array.from(mixToMono(stereo)), [0.375, 0, 0]);
  assert.deepEqual(Array.from(mixToMono([Float32Array.of(0.5, -0.75)])), [0.5, -0.75]);
  const three = mixToMono([Float32Array.of(0.75), Float32Array.of(0.75), Float32Array.of(0)]);
  assert.equal(three[0], 0.5);
});

test('toWavBlob decodes the recording and writes a stereo source as the average of its channels', async () => {
  const context = fakeContext({ channels: [[0.5, -0.5], [0, -0.5]], sampleRate: 44100 });
  const recording = new Blob([Uint8Array.of(1, 2, 3)], { type: 'audio/webm;codecs=opus' });
  const wav = await toWavBlob(recording, { createContext: () => context });
  assert.equal(wav.type, 'audio/wav');
  assert.deepEqual(Array.from(context.decodedBytes), [1, 2, 3]);
  const buffer = await wav.arrayBuffer();
  assert.equal(readHeader(buffer).sampleRate, 44100);
  assert.deepEqual(samplesOf(buffer), [toInt16(0.25), toInt16(-0.5)]);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(context.closed, 1);
});

test('a recording that does not decode rejects, and the context is still closed', async () => {
  const context = fakeContext({ channels: [], fails: true });
  const converting = toWavBlob(new Blob([Uint8Array.of(9)]), { createContext: () => context });
  await assert.rejects(converting, /undecodable/);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(context.closed, 1);
});

test('a context that fails to close does not fail the conversion', async () => {
  const context = fakeContext({ channels: [[0]] });
  context.close = () => Promise.reject(new Error('already closed'));
  const wav = await toWavBlob(new Blob([Uint8Array.of(0)]), { createContext: () => context });
  assert.equal(wav.size, 46);
});

test('no model needs WAV input, the empty id included', () => {
  for (const id of ['', 'gemini-2.5-flash', 'whisper-1', 'openai/gpt-4o-transcribe', undefined]) {
    assert.equal(modelNeedsWav(id), false, `model ${id}`);
  }
});
