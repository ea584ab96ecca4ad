// The back end's microphone feed as the page reads it: frames cut from a byte stream in chunks
// of any size, pieces handed to the running tap only and in order, a missing piece that fails the
// tap instead of leaving a hole, flushes answered in the stream's order, the end of a feed, and a
// take's FeedStream: its readers, and a recorder over it that keeps what came when the
// microphone stops mid-take.
import assert from 'node:assert/strict';
import test from 'node:test';

import { AudioRecorder } from '../js/audio.js';
import { FeedStream } from '../js/feedStream.js';
import {
  MICROPHONE_STOPPED,
  createFrameReader,
  micFeedClient,
  pcmFromBytes,
} from '../js/micFeed.js';
import { WebmOpusRecorder } from '../js/webmRecorder.js';

const flush = () => new Promise((resolve) => setImmediate(resolve));

// One frame as the back end writes it.
function frame(header, body = new Uint8Array(0)) {
  const text = new TextEncoder().encode(JSON.stringify(header));
  const bytes = new Uint8Array(8 + text.length + body.length);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, text.length, true);
  view.setUint32(4, body.length, true);
  bytes.set(text, 8);
  bytes.set(body, 8 + text.length);
  return bytes;
}

function pcmBytes(values) {
  const bytes = new Uint8Array(values.length * 2);
  const view = new DataView(bytes.buffer);
  values.forEach((value, i) => view.setInt16(i * 2, value, true));
  return bytes;
}

// A stream of chunks the test writes to, as an async iterator.
function chunkStream() {
  const queued = [];
  let wake = null;
  let ended = false;
  return {
    write(chunk) {
      queued.push(chunk);
      wake?.();
    },
    end() {
      ended = true;
      wake?.();
    },
    async *[Symbol.asyncIterator]() {
      for (;;) {
        while (queued.length > 0) yield queued.shift();
        if (ended) return;
        await new Promise((resolve) => {
          wake = resolve;
        });
        wake = null;
      }
    },
  };
}

// A back end with the feed: records the calls and answers them; the test writes the frames.
function fakeBackend({ openFails = false } = {}) {
  const calls = [];
  const streams = new Map();
  let nextFeed = 1;
  const backend = {
    calls,
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'mic_feed_supported') return true;
      if (cmd === 'mic_feed_open') {
        if (openFails) throw 'could not open the microphone: no default microphone';
        const feed = `feed-${nextFeed++}`;
        streams.set(`mic-${feed}`, chunkStream());
        return { feed, rate: 48000, stream: `mic-${feed}` };
      }
      if (cmd === 'mic_feed_flush') {
        queueMicrotask(() => backend.write(args.feed, { event: 'flushed', id: args.id }));
        return true;
      }
      return cmd === 'mic_feed_tap' ? true : null;
    },
    fetchStream: (name) => streams.get(name),
    write: (feed, header, body) => streams.get(`mic-${feed}`).write(frame(header, body)),
    piece: (feed, tap, seq, values) =>
      backend.write(feed, { event: 'pcm', tap, seq, rate: 48000 }, pcmBytes(values)),
    cut: (feed) => streams.get(`mic-${feed}`).end(),
    named: (cmd) => calls.filter(([name]) => name === cmd).map(([, args]) => args),
    lastTap: () => backend.named('mic_feed_tap').at(-1),
  };
  return backend;
}

test('frames come whole out of chunks cut anywhere, and samples decode to floats in [-1, 1)', () => {
  const bytes = new Uint8Array([
    ...frame({ event: 'pcm', tap: 't', seq: 0, rate: 48000 }, pcmBytes([0, 16384, -16384])),
    ...frame({ event: 'flushed', id: 'f-1' }),
    ...frame({ event: 'pcm', tap: 't', seq: 1, rate: 48000 }, pcmBytes([32767, -32768])),
  ]);
  for (const cut of [1, 3, 7, 8, 9, 40, bytes.length]) {
    const reader = createFrameReader();
    const frames = [];
    for (let at = 0; at < bytes.length; at += cut) frames.push(...reader.push(bytes.slice(at, at + cut)));
    assert.deepEqual(
      frames.map((f) => f.header.event),
      ['pcm', 'flushed', 'pcm'],
      `chunks of ${cut}`,
    );
    assert.equal(reader.pending, 0);
    assert.deepEqual(Array.from(pcmFromBytes(frames[0].body)), [0, 0.5, -0.5]);
    assert.deepEqual(Array.from(pcmFromBytes(frames[2].body)), [32767 / 32768, -1]);
  }
  assert.throws(() => createFrameReader().push(new Uint8Array(8)), /not in frames/);
});

test('a tap hears its own pieces in order; another tap, a late end or an untapped feed hears nothing', async () => {
  const backend = fakeBackend();
  const feed = await micFeedClient(backend).open();
  const heard = [];
  const failures = [];
  const tap = await feed.startTap({
    pcm: (samples) => heard.push(Math.round(samples[0] * 32768)),
    failed: (error) => failures.push(error),
  });
  assert.deepEqual(backend.lastTap(), { feed: feed.id, tap });
  backend.piece(feed.id, tap, 0, [100]);
  backend.piece(feed.id, 'an ended tap', 0, [300]);
  backend.piece(feed.id, tap, 1, [200]);
  await flush();
  assert.deepEqual(heard, [100, 200]);

  feed.endTap(tap);
  assert.deepEqual(backend.lastTap(), { feed: feed.id, ends: tap });
  backend.piece(feed.id, tap, 2, [500]);
  const second = [];
  const next = await feed.startTap({ pcm: (s) => second.push(Math.round(s[0] * 32768)) });
  // A take that ends late ends only its own tap, never the next take's.
  feed.endTap(tap);
  assert.equal(backend.named('mic_feed_tap').length, 3, 'the late end asked nothing');
  backend.piece(feed.id, next, 0, [700]);
  await flush();
  assert.deepEqual(heard, [100, 200]);
  assert.deepEqual(second, [700]);
  assert.deepEqual(failures, []);
});

test('a missing piece fails the tap loudly and ends it, instead of recording a hole', async () => {
  const backend = fakeBackend();
  const feed = await micFeedClient(backend).open();
  const heard = [];
  const failures = [];
  const tap = await feed.startTap({
    pcm: (samples) => heard.push(samples.length),
    failed: (error) => failures.push(error),
  });
  backend.piece(feed.id, tap, 0, [1, 2]);
  backend.piece(feed.id, tap, 2, [3, 4, 5]); // piece 1 never came
  backend.piece(feed.id, tap, 3, [6]);
  await flush();
  assert.deepEqual(heard, [2], 'nothing after the gap is recorded');
  assert.equal(failures.length, 1);
  assert.equal(failures[0].name, MICROPHONE_STOPPED);
  assert.match(failures[0].message, /did not arrive/);
  assert.deepEqual(backend.lastTap(), { feed: feed.id, ends: tap }, 'the back end stops sending');
  assert.equal(feed.ended, false, 'the feed itself goes on for the next take');
});

test('a flush answers after the pieces before it; an ended or cut-off feed says why and flushes at once', async () => {
  const backend = fakeBackend();
  const feed = await micFeedClient(backend).open();
  const heard = [];
  const tap = await feed.startTap({ pcm: (s) => heard.push(s.length), failed: () => {} });
  backend.piece(feed.id, tap, 0, [1, 2, 3]);
  await feed.flush();
  assert.deepEqual(heard, [3], 'the piece before the flush arrived first');

  const ended = [];
  feed.onEnded((error) => ended.push(error));
  backend.write(feed.id, { event: 'ended', error: 'the device went away' });
  await flush();
  assert.equal(ended.length, 1);
  assert.equal(ended[0].name, MICROPHONE_STOPPED);
  assert.match(ended[0].message, /the device went away/);
  assert.equal(feed.ended, true);
  await feed.flush();
  assert.equal(backend.named('mic_feed_flush').length, 1, 'nothing is asked of an ended feed');

  // A stream that closes without a word ends the feed too.
  const other = await micFeedClient(backend).open();
  const cut = [];
  other.onEnded((error) => cut.push(error));
  backend.cut(other.id);
  await flush();
  assert.equal(cut.length, 1);
  assert.match(cut[0].message, /cut off/);
});

test('a take stream hands every reader every piece from its tap on, and each hears when it stops', async () => {
  const backend = fakeBackend();
  const feed = await micFeedClient(backend).open();
  const stream = new FeedStream(feed);
  const recorderHeard = [];
  const meterHeard = [];
  const stops = [];
  stream.subscribe((s) => recorderHeard.push(s.length), (e) => stops.push(['recorder', e]));
  stream.subscribe((s) => meterHeard.push(s.length), (e) => stops.push(['meter', e]));
  assert.equal(stream.getAudioTracks().length, 1);
  assert.equal(stream.getAudioTracks()[0].readyState, 'live');
  await stream.start();
  await stream.start();
  assert.equal(backend.named('mic_feed_tap').length, 1, 'tapped once');
  const { tap } = backend.lastTap();
  backend.piece(feed.id, tap, 0, [1, 2]);
  backend.piece(feed.id, tap, 1, [3]);
  await stream.flush();
  assert.deepEqual(recorderHeard, [2, 1]);
  assert.deepEqual(meterHeard, [2, 1]);

  backend.write(feed.id, { event: 'ended', error: 'Connection terminated' });
  await flush();
  assert.deepEqual(
    stops.map(([who]) => who),
    ['recorder', 'meter'],
  );
  assert.equal(stream.failure.name, MICROPHONE_STOPPED);
  assert.equal(stream.active, false);

  // A take of its own window's feed closes that feed with the take.
  const own = await micFeedClient(backend).open();
  const ownStream = new FeedStream(own, { closeFeed: true });
  await ownStream.start();
  ownStream.stop();
  assert.deepEqual(backend.named('mic_feed_close'), [{ feed: own.id }]);
  assert.deepEqual(backend.lastTap(), { feed: own.id, ends: backend.named('mic_feed_tap').at(-2).tap });
});

// The recorder's browser parts, with no worklet: over the feed it must not need one.
function feedPlatform() {
  const encoded = [];
  class AudioEncoder {
    state = 'unconfigured';
    constructor({ output }) {
      this.output = output;
    }
    configure(config) {
      this.config = config;
      this.state = 'configured';
    }
    encode(data) {
      encoded.push(...data.samples);
      this.output({ byteLength: 1, timestamp: data.timestamp, copyTo: (b) => b.fill(1) }, {});
    }
    async flush() {}
    close() {
      this.state = 'closed';
    }
  }
  class AudioData {
    constructor(init) {
      this.timestamp = init.timestamp;
      this.samples = Array.from(init.data);
    }
    close() {}
  }
  const platform = {
    AudioContext: class {
      constructor() {
        throw new Error('the feed path made an audio context');
      }
    },
    AudioWorkletNode: class {
      constructor() {
        throw new Error('the feed path made a worklet');
      }
    },
    AudioEncoder,
    AudioData,
    setInterval: () => 1,
    clearInterval: () => {},
    setTimeout: () => 1,
    clearTimeout: () => {},
    pageAudio: { load: async () => {}, context: async () => ({}), prepare: async () => {} },
  };
  return { platform, encoded };
}

test('a recorder over a take stream taps at its start, and a microphone that stops keeps what came', async () => {
  const backend = fakeBackend();
  const feed = await micFeedClient(backend).open();
  const { platform, encoded } = feedPlatform();
  const stream = new FeedStream(feed);
  const recorder = new WebmOpusRecorder(stream, {}, platform);
  const events = [];
  recorder.onstart = ({ capturedMs }) => events.push(['start', capturedMs]);
  recorder.ondataavailable = ({ data }) => events.push(['data', data.size]);
  recorder.onstop = () => events.push(['stop']);
  recorder.onerror = ({ error }) => events.push(['error', error.message]);
  recorder.start(1000);
  await flush();
  const { tap } = backend.lastTap();
  backend.piece(feed.id, tap, 0, new Array(4800).fill(1000));
  backend.piece(feed.id, tap, 1, new Array(4800).fill(2000));
  await flush();
  assert.deepEqual(events[0], ['start', 100], 'the take starts with its first piece');
  backend.write(feed.id, { event: 'ended', error: 'Connection terminated' });
  await flush();
  await flush();
  const kinds = events.map(([kind]) => kind);
  assert.deepEqual(kinds.slice(-2), ['data', 'stop'], 'the last audio, then a stop, no error');
  assert.equal(recorder.captureError?.name, MICROPHONE_STOPPED);
  const heard = new Set(encoded.map((s) => Math.round(s * 32768)));
  assert.ok(heard.has(1000) && heard.has(2000), 'everything captured was encoded');

  // Before any audio came the recording never started: that is a failure to start.
  const early = await micFeedClient(backend).open();
  const second = new WebmOpusRecorder(new FeedStream(early), {}, platform);
  const errors = [];
  second.onerror = ({ error }) => errors.push(error);
  second.onstop = () => errors.push('stopped');
  second.start(1000);
  await flush();
  backend.write(early.id, { event: 'ended', error: 'Connection terminated' });
  await flush();
  assert.equal(errors.length, 1);
  assert.equal(errors[0].name, MICROPHONE_STOPPED);
});

test('a take whose microphone stops mid-way resolves with what it captured and says why', async () => {
  const backend = fakeBackend();
  const feed = await micFeedClient(backend).open();
  const { platform } = feedPlatform();
  let clock = 1000;
  const segments = [];
  const recorder = new AudioRecorder({
    acquireStream: async () => new FeedStream(feed),
    releaseStream: (stream) => stream.stop(),
    recorders: {
      isTypeSupported: (type) => WebmOpusRecorder.isTypeSupported(type) || type.startsWith('audio/webm'),
      create: (stream, options) => new WebmOpusRecorder(stream, options, platform),
    },
    segmentMs: 30000,
    onsegment: (segment) => segments.push(segment),
    now: () => clock,
    setTimeout: () => 1,
    clearTimeout: () => {},
  });
  const take = recorder.start();
  await flush();
  await flush();
  const { tap } = backend.lastTap();
  backend.piece(feed.id, tap, 0, new Array(4800).fill(500));
  await flush();
  clock += 2000;
  backend.write(feed.id, { event: 'ended', error: 'Connection terminated' });
  const result = await take;
  assert.equal(result.microphoneStopped?.name, MICROPHONE_STOPPED);
  assert.ok(result.blob.size > 0, 'the audio captured is in the take');
  assert.equal(segments.length, 1);
  assert.equal(segments[0].last, true, 'the segment closes the take');
  assert.ok(result.durationMs > 0);
  assert.equal(backend.named('mic_feed_tap').length, 1, 'an ended feed is asked nothing more');
});
