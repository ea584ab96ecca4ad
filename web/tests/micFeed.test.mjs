// The back end's microphone feed as the page's recorder uses it: the decoding of its pieces, the
// routing of events to the feed and tap they belong to, flushes, the end of a feed, and the
// recorder taking its audio from a feed kept open between takes.
import assert from 'node:assert/strict';
import test from 'node:test';

import { decodePcm, micFeedClient } from '../js/micFeed.js';
import { WebmOpusRecorder, prepareWebmRecorder } from '../js/webmRecorder.js';

const flush = () => new Promise((resolve) => setImmediate(resolve));

function pcmBase64(values) {
  const bytes = Buffer.alloc(values.length * 2);
  values.forEach((value, i) => bytes.writeInt16LE(value, i * 2));
  return bytes.toString('base64');
}

// A back end with the feed: records the calls, answers them, and lets the test send events.
function fakeBackend({ openFails = false } = {}) {
  const listeners = new Map();
  const calls = [];
  let nextFeed = 1;
  const backend = {
    calls,
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'mic_feed_supported') return true;
      if (cmd === 'mic_feed_open') {
        if (openFails) throw 'could not open the microphone: no default microphone';
        return { feed: `feed-${nextFeed++}`, rate: 48000 };
      }
      if (cmd === 'mic_feed_flush') {
        queueMicrotask(() => backend.send('mic-feed-flushed', { feed: args.feed, id: args.id }));
        return true;
      }
      return cmd === 'mic_feed_tap' ? true : null;
    },
    listen: async (event, handler) => listeners.set(event, handler),
    send: (event, payload) => listeners.get(event)?.({ event, id: 1, payload }),
    piece: (feed, tap, values) =>
      backend.send('mic-feed-pcm', { feed, tap, seq: 0, rate: 48000, pcm: pcmBase64(values) }),
    named: (cmd) => calls.filter(([name]) => name === cmd).map(([, args]) => args),
  };
  return backend;
}

test('pieces decode from signed 16-bit little-endian to floats in [-1, 1)', () => {
  const samples = decodePcm(pcmBase64([0, 16384, -16384, 32767, -32768]));
  assert.deepEqual(Array.from(samples), [0, 0.5, -0.5, 32767 / 32768, -1]);
  assert.equal(decodePcm('').length, 0);
});

test('a feed hands on only its own running tap, in order, also what came before the listener', async () => {
  const backend = fakeBackend();
  const feeds = micFeedClient(backend);
  assert.equal(await feeds.supported(), true);
  const feed = await feeds.open({ tap: true });
  const [opened] = backend.named('mic_feed_open');
  const tap = opened.tap;
  assert.ok(tap, 'a tapped open names its tap');

  backend.piece(feed.id, tap, [100]); // before anyone listens: kept
  const heard = [];
  feed.onPcm((samples) => heard.push(Math.round(samples[0] * 32768)));
  backend.piece(feed.id, tap, [200]);
  backend.piece(feed.id, 'another tap', [300]); // an ended tap's late piece
  backend.piece('feed-99', tap, [400]); // another feed's
  assert.deepEqual(heard, [100, 200]);

  // After the tap ends nothing reaches the recorder; a new tap hears only its own pieces.
  feed.untap(tap);
  assert.deepEqual(backend.named('mic_feed_tap'), [{ feed: feed.id, ends: tap }]);
  backend.piece(feed.id, tap, [500]);
  const second = [];
  const newTap = await feed.tap();
  feed.onPcm((samples) => second.push(Math.round(samples[0] * 32768)));
  assert.deepEqual(backend.named('mic_feed_tap')[1], { feed: feed.id, tap: newTap });
  backend.piece(feed.id, tap, [600]);
  backend.piece(feed.id, newTap, [700]);
  // A take that ends late ends only its own tap, never the next take's.
  feed.untap(tap);
  backend.piece(feed.id, newTap, [800]);
  assert.deepEqual(second, [700, 800]);
  assert.equal(backend.named('mic_feed_tap').length, 2, 'the late end asked nothing');
});

test('a flush waits for its answer; an ended feed flushes at once and says why it stopped', async () => {
  const backend = fakeBackend();
  const feed = await micFeedClient(backend).open({ tap: true });
  await feed.flush();
  assert.equal(backend.named('mic_feed_flush').length, 1);

  let stopped = null;
  feed.onEnded((error) => {
    stopped = error;
  });
  backend.send('mic-feed-ended', { feed: feed.id, error: 'the device went away' });
  assert.match(String(stopped?.message), /the device went away/);
  assert.equal(feed.ended, true);
  await feed.flush();
  assert.equal(backend.named('mic_feed_flush').length, 1, 'nothing is asked of an ended feed');
});

// The recorder's browser parts, with no worklet: with a feed it must not need one.
function feedPlatform(micFeed) {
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
    AudioContext: class {},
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
    micFeed,
    pageAudio: { load: async () => {}, context: async () => ({}), prepare: async () => {} },
  };
  return { platform, encoded };
}

const fakeStream = () => ({ getAudioTracks: () => [{}], getTracks: () => [{}] });

test('takes read the feed kept open between takes: tapped at the start, untapped at the end', async () => {
  const backend = fakeBackend();
  const { platform, encoded } = feedPlatform(micFeedClient(backend));
  await prepareWebmRecorder(null, platform, { warm: true });
  assert.equal(backend.named('mic_feed_open').length, 1, 'the warm microphone opens the feed');
  assert.equal(backend.named('mic_feed_open')[0].tap, undefined, 'and does not tap it');

  for (const value of [1000, 2000]) {
    const recorder = new WebmOpusRecorder(fakeStream(), {}, platform);
    const stops = [];
    let started = null;
    recorder.onstart = ({ capturedMs }) => {
      started = capturedMs;
    };
    recorder.onstop = () => stops.push('stop');
    recorder.start(1000);
    await flush();
    const tap = backend.named('mic_feed_tap').at(-1).tap;
    backend.piece('feed-1', tap, new Array(4800).fill(value));
    assert.equal(started, 100, 'the take starts with the first piece, 100 ms of audio');
    recorder.stop();
    await flush();
    await flush();
    assert.deepEqual(stops, ['stop']);
    const [tapped, untapped] = backend.named('mic_feed_tap').slice(-2);
    assert.deepEqual(untapped, { feed: 'feed-1', ends: tapped.tap }, 'the take ends its own tap');
  }
  assert.equal(backend.named('mic_feed_open').length, 1, 'both takes used the one feed');
  assert.equal(backend.named('mic_feed_close').length, 0, 'and it stays open');
  const heard = new Set(encoded.map((s) => Math.round(s * 32768)));
  assert.ok(heard.has(1000) && heard.has(2000), 'both takes encoded their own audio');
});

test('without an open feed a take opens the page\'s one and keeps it; a feed that ends fails the take', async () => {
  const backend = fakeBackend();
  const { platform } = feedPlatform(micFeedClient(backend));
  const take = () => {
    const recorder = new WebmOpusRecorder(fakeStream(), {}, platform);
    const errors = [];
    recorder.onerror = ({ error }) => errors.push(error);
    recorder.start(1000);
    return { recorder, errors };
  };
  const first = take();
  await flush();
  assert.deepEqual(backend.named('mic_feed_open'), [{}], 'opened once, untapped');
  assert.equal(backend.named('mic_feed_tap').length, 1, 'and tapped for the take');
  backend.send('mic-feed-ended', { feed: 'feed-1', error: 'the device went away' });
  assert.equal(first.errors.length, 1);
  assert.match(first.errors[0].message, /the device went away/);
  await flush();
  assert.equal(backend.named('mic_feed_close').length, 0, 'an ended feed is not closed again');

  // The next take finds the feed ended and opens a new one.
  const second = take();
  await flush();
  assert.equal(backend.named('mic_feed_open').length, 2);
  assert.equal(backend.named('mic_feed_tap').at(-1).feed, 'feed-2');
  second.recorder.stop();
  await flush();
  await flush();
  assert.equal(second.errors.length, 0);
  assert.equal(backend.named('mic_feed_close').length, 0, 'the page keeps its feed');

  const refused = fakeBackend({ openFails: true });
  const other = feedPlatform(micFeedClient(refused));
  const third = new WebmOpusRecorder(fakeStream(), {}, other.platform);
  const failures = [];
  third.onerror = ({ error }) => failures.push(error);
  third.start(1000);
  await flush();
  await flush();
  assert.equal(failures.length, 1, 'a microphone that cannot open fails the take');
});
