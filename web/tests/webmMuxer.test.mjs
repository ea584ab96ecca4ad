// The WebM writer's pure parts: EBML sizes, ids and integers, block headers, the Opus header,
// and the file a take's pieces make when they are read back with a small EBML reader.
import test from 'node:test';
import assert from 'node:assert/strict';

import {
  ID,
  UNKNOWN_SIZE,
  WebmMuxer,
  encodeId,
  encodeSize,
  encodeUint,
  opusHead,
  opusHeadPreSkip,
  simpleBlockHeader,
} from '../js/webmMuxer.js';
import { blocks, child, parse, readVint, text, uint } from './support/webmReader.mjs';

test('sizes take the shortest form, skipping the all-ones value each length reserves', () => {
  const cases = [
    [0, [0x80]],
    [1, [0x81]],
    [126, [0xfe]],
    [127, [0x40, 0x7f]],
    [300, [0x41, 0x2c]],
    [16382, [0x7f, 0xfe]],
    [16383, [0x20, 0x3f, 0xff]],
    [2 ** 21 - 2, [0x3f, 0xff, 0xfe]],
    [2 ** 21 - 1, [0x10, 0x1f, 0xff, 0xff]],
    [2 ** 35, [0x04, 0x08, 0x00, 0x00, 0x00, 0x00]],
    [2 ** 49 - 1, [0x01, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]],
  ];
  for (const [value, bytes] of cases) {
    assert.deepEqual(Array.from(encodeSize(value)), bytes, `size ${value}`);
    assert.deepEqual(readVint(encodeSize(value), 0), { value, length: bytes.length });
  }
  for (const bad of [-1, 1.5, NaN, 2 ** 56]) {
    assert.throws(() => encodeSize(bad), RangeError, `size ${bad}`);
  }
  assert.equal(readVint(UNKNOWN_SIZE, 0).value, null);
});

test('ids keep their own length marker and integers use the fewest bytes', () => {
  assert.deepEqual(Array.from(encodeId(ID.EBML)), [0x1a, 0x45, 0xdf, 0xa3]);
  assert.deepEqual(Array.from(encodeId(ID.TimecodeScale)), [0x2a, 0xd7, 0xb1]);
  assert.deepEqual(Array.from(encodeId(ID.SimpleBlock)), [0xa3]);
  assert.deepEqual(Array.from(encodeUint(0)), [0]);
  assert.deepEqual(Array.from(encodeUint(255)), [0xff]);
  assert.deepEqual(Array.from(encodeUint(256)), [0x01, 0x00]);
  assert.deepEqual(Array.from(encodeUint(80_000_000)), [0x04, 0xc4, 0xb4, 0x00]);
});

test('a block header names track 1, a signed 16-bit offset and the key-frame flag', () => {
  const cases = [
    [0, [0x81, 0x00, 0x00, 0x80]],
    [20, [0x81, 0x00, 0x14, 0x80]],
    [1000, [0x81, 0x03, 0xe8, 0x80]],
    [-1, [0x81, 0xff, 0xff, 0x80]],
    [32767, [0x81, 0x7f, 0xff, 0x80]],
  ];
  for (const [offset, bytes] of cases) {
    assert.deepEqual(Array.from(simpleBlockHeader(offset)), bytes, `offset ${offset}`);
  }
  for (const bad of [32768, -32769, 0.5]) {
    assert.throws(() => simpleBlockHeader(bad), RangeError, `offset ${bad}`);
  }
});

test('the Opus header holds version 1, channels, pre-skip and input rate, little-endian', () => {
  const head = opusHead({ channels: 1, preSkip: 312, inputSampleRate: 44100 });
  assert.deepEqual(Array.from(head), [
    ...Buffer.from('OpusHead'), 1, 1, 0x38, 0x01, 0x44, 0xac, 0x00, 0x00, 0, 0, 0,
  ]);
  assert.equal(opusHeadPreSkip(head), 312);
  assert.equal(opusHeadPreSkip(Uint8Array.of(1, 2, 3)), null);
  assert.equal(opusHeadPreSkip(new Uint8Array(19)), null);
});

test('nothing is handed out before the first frame: the header travels with the first audio', () => {
  const muxer = new WebmMuxer();
  assert.equal(muxer.takeBytes().length, 0);
  muxer.addFrame(Uint8Array.of(7), 0);
  const first = muxer.takeBytes();
  assert.deepEqual(Array.from(first.subarray(0, 4)), [0x1a, 0x45, 0xdf, 0xa3]);
  const [ebml, segment] = parse(first);
  assert.equal(ebml.name, 'EBML');
  assert.equal(segment.name, 'Segment');
  assert.deepEqual(blocks(segment.children), [{ ms: 0, payload: [7] }]);
});

test('the pieces of a take, concatenated, are one WebM file with every frame in order', () => {
  const codec = opusHead({ channels: 1, preSkip: 156, inputSampleRate: 48000 });
  const muxer = new WebmMuxer({ channels: 1 });
  muxer.setCodecPrivate(codec);
  muxer.setCodecPrivate(opusHead({ channels: 1, preSkip: 999, inputSampleRate: 48000 }));
  const pieces = [];
  const expected = [];
  for (let frame = 0; frame < 150; frame += 1) {
    const timestampUs = frame * 20_000;
    muxer.addFrame(Uint8Array.of(frame, frame ^ 0xff), timestampUs);
    expected.push({ ms: frame * 20, payload: [frame, frame ^ 0xff] });
    if (frame % 50 === 49) pieces.push(muxer.takeBytes());
  }
  assert.equal(pieces.length, 3);
  assert.equal(parse(pieces[1])[0].name, 'Cluster', 'later pieces carry no header');

  const file = new Uint8Array(pieces.reduce((all, piece) => [...all, ...piece], []));
  const [ebml, segment, ...rest] = parse(file);
  assert.deepEqual(rest, []);
  assert.equal(text(child(ebml, 'DocType')), 'webm');
  assert.equal(uint(child(ebml, 'DocTypeReadVersion')), 2);
  assert.equal(segment.size, null, 'the segment size stays unknown while recording');

  const info = child(segment, 'Info');
  assert.equal(uint(child(info, 'TimecodeScale')), 1_000_000);
  const track = child(child(segment, 'Tracks'), 'TrackEntry');
  assert.equal(text(child(track, 'CodecID')), 'A_OPUS');
  assert.equal(uint(child(track, 'TrackType')), 2);
  assert.deepEqual(Array.from(child(track, 'CodecPrivate').body), Array.from(codec));
  assert.equal(uint(child(track, 'CodecDelay')), 3_250_000, '156 samples at 48 kHz');
  assert.equal(uint(child(track, 'SeekPreRoll')), 80_000_000);
  const audio = child(track, 'Audio');
  const rate = child(audio, 'SamplingFrequency').body;
  assert.equal(new DataView(rate.buffer, rate.byteOffset, rate.byteLength).getFloat64(0), 48000);
  assert.equal(uint(child(audio, 'Channels')), 1);

  assert.deepEqual(blocks(segment.children), expected);
});

test('without pieces being taken, clusters are still cut so that block offsets fit', () => {
  const muxer = new WebmMuxer();
  const expected = [];
  for (let ms = 0; ms <= 70_000; ms += 20) {
    muxer.addFrame(Uint8Array.of(ms % 251), ms * 1000);
    expected.push({ ms, payload: [ms % 251] });
  }
  const [, segment] = parse(muxer.takeBytes());
  const clusters = segment.children.filter((c) => c.name === 'Cluster');
  assert.ok(clusters.length >= 14, `${clusters.length} clusters for 70 s`);
  assert.deepEqual(blocks(segment.children), expected);
});

test('a muxer given no codec data writes an Opus header of its own', () => {
  const muxer = new WebmMuxer({ channels: 1 });
  muxer.addFrame(Uint8Array.of(1), 0);
  const [, segment] = parse(muxer.takeBytes());
  const codec = child(child(child(segment, 'Tracks'), 'TrackEntry'), 'CodecPrivate');
  assert.equal(opusHeadPreSkip(codec.body), 312);
  assert.equal(codec.body[9], 1);
});
