// Our WebM recorder against fake audio parts: pieces and the stop handshake, the start event
// that times the take, the silence that carries the last samples through the encoder, the
// hand-over of the capture at a segment boundary, the bound on a stop whose flush never answers,
// and failures.
import test from 'node:test';
import assert from 'node:assert/strict';

import { AudioRecorder } from '../js/audio.js';
import { FLUSH_TIMEOUT_MS, WebmOpusRecorder, prepareWebmRecorder } from '../js/webmRecorder.js';
import { blocks, parse } from './support/webmReader.mjs';

const flush = () => new Promise((resolve) => setImmediate(resolve));
const EBML_MAGIC = [0x1a, 0x45, 0xdf, 0xa3];
const CLUSTER_ID = [0x1f, 0x43, 0xb6, 0x75];

// The browser's audio parts, driven by the test: `pcm(samples)` is what the worklet posts.
// `neverAnswers` names the part whose flush never answers: "worklet" or "encoder".
function fakePlatform({ encoderFailsAt = -1, slowFlush = false, neverAnswers = '' } = {}) {
  const world = { nodes: [], encoders: [], contexts: [], intervals: new Map(), nextInterval: 1 };
  world.timeouts = new Map();
  world.logged = [];
  // With `slowFlush`, an encoder's flush ends only when the test calls `world.endFlush()`.
  world.flushWaiters = [];
  world.endFlush = () => world.flushWaiters.splice(0).forEach((resolve) => resolve());
  const part = () => ({ connected: true, connect() {}, disconnect() { this.connected = false; } });

  class AudioContext {
    sampleRate = 48000;
    state = 'suspended';
    destination = part();
    audioWorklet = {
      addModule: async (url) => {
        world.moduleLoads = (world.moduleLoads ?? 0) + 1;
        this.module = url;
      },
    };
    constructor(options) {
      this.options = options;
      world.contexts.push(this);
    }
    createMediaStreamSource(stream) {
      world.sources = (world.sources ?? 0) + 1;
      return { ...part(), stream };
    }
    createGain() {
      return { ...part(), gain: { value: 1 } };
    }
    async resume() {
      this.state = 'running';
    }
    async suspend() {
      this.state = 'suspended';
    }
    async close() {
      this.state = 'closed';
    }
  }

  class AudioWorkletNode {
    constructor(context, name) {
      Object.assign(this, part());
      this.name = name;
      this.messages = [];
      this.port = {
        onmessage: null,
        postMessage: (message) => {
          this.messages.push(message.type);
          // The worklet answers on its own thread: later.
          if (message.type === 'flush' && neverAnswers !== 'worklet') {
            const data = { type: 'flushed', id: message.id };
            setImmediate(() => this.port.onmessage?.({ data }));
          }
        },
      };
      world.nodes.push(this);
    }
    pcm(samples) {
      this.port.onmessage?.({ data: { type: 'pcm', samples: Float32Array.from(samples) } });
    }
  }

  class AudioData {
    constructor(init) {
      Object.assign(this, init);
    }
    close() {}
  }

  // Emits one chunk per encoded AudioData: its first sample value as the payload.
  class AudioEncoder {
    state = 'unconfigured';
    frames = [];
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      world.encoders.push(this);
    }
    configure(config) {
      this.config = config;
      this.state = 'configured';
    }
    encode(data) {
      if (this.frames.length === encoderFailsAt) {
        this.state = 'closed';
        setImmediate(() => this.error(new Error('EncodingError: encoder broke')));
        return;
      }
      this.frames.push({ timestamp: data.timestamp, samples: Array.from(data.data) });
      const first = Math.round(data.data[0] ?? 0);
      const metadata =
        this.frames.length === 1 ? { decoderConfig: { description: undefined } } : undefined;
      const chunk = { timestamp: data.timestamp, byteLength: 1, copyTo: (to) => (to[0] = first) };
      this.output(chunk, metadata);
    }
    flush() {
      if (neverAnswers === 'encoder') return new Promise(() => {});
      if (!slowFlush) return Promise.resolve();
      return new Promise((resolve) => world.flushWaiters.push(resolve));
    }
    close() {
      this.state = 'closed';
    }
  }

  const platform = {
    AudioContext,
    AudioWorkletNode,
    AudioEncoder,
    AudioData,
    setInterval: (fn) => {
      const id = world.nextInterval++;
      world.intervals.set(id, fn);
      return id;
    },
    clearInterval: (id) => world.intervals.delete(id),
    setTimeout: (fn, ms) => {
      const id = world.nextInterval++;
      world.timeouts.set(id, { fn, ms });
      return id;
    },
    clearTimeout: (id) => world.timeouts.delete(id),
    log: (...args) => world.logged.push(args.join(' ')),
  };
  world.tick = () => [...world.intervals.values()].forEach((fn) => fn());
  // Runs every pending time-out as if its time had come.
  world.expire = () => {
    const due = [...world.timeouts.values()];
    world.timeouts.clear();
    due.forEach(({ fn }) => fn());
  };
  return { platform, world };
}

function fakeStream() {
  const track = { stopped: false, stop() { this.stopped = true; } };
  return { track, getAudioTracks: () => [track], getTracks: () => [track] };
}

// A recorder with its data, stop and error events in order (data as blobs), and apart from them
// its start events with the audio each one said had been captured.
function record(platform, stream) {
  const options = { mimeType: 'audio/webm;codecs=opus', audioBitsPerSecond: 48000 };
  const recorder = new WebmOpusRecorder(stream, options, platform);
  const events = [];
  const starts = [];
  recorder.onstart = ({ capturedMs }) => starts.push({ capturedMs, before: events.length });
  recorder.ondataavailable = async ({ data }) => events.push(data);
  recorder.onstop = () => events.push('stop');
  recorder.onerror = ({ error }) => events.push(error);
  return { recorder, events, starts };
}

const bytesOf = async (blob) => Array.from(new Uint8Array(await blob.arrayBuffer()));

test('pieces come each timeslice, the first with the header; the last piece precedes the stop event', async () => {
  const { platform, world } = fakePlatform();
  const stream = fakeStream();
  const { recorder, events } = record(platform, stream);
  recorder.start(1000);
  assert.equal(recorder.state, 'recording');
  await flush();
  const [node] = world.nodes;
  assert.equal(world.contexts[0].state, 'running');
  assert.equal(world.contexts[0].options.sampleRate, 48000);
  world.tick();
  assert.equal(events.length, 0, 'no piece without audio');

  node.pcm(new Array(960).fill(1));
  world.tick();
  node.pcm(new Array(960).fill(2));
  world.tick();
  recorder.stop();
  assert.equal(recorder.state, 'inactive');
  await flush();
  await flush();

  assert.equal(events.length, 4);
  assert.equal(events[3], 'stop');
  const [first, second, last] = await Promise.all(events.slice(0, 3).map(bytesOf));
  assert.deepEqual(first.slice(0, 4), EBML_MAGIC);
  assert.deepEqual(second.slice(0, 4), CLUSTER_ID);
  assert.deepEqual(last.slice(0, 4), CLUSTER_ID);
  assert.equal(events[0].type, 'audio/webm;codecs=opus');
  assert.deepEqual(world.encoders[0].config, {
    codec: 'opus',
    sampleRate: 48000,
    numberOfChannels: 1,
    bitrate: 48000,
  });
  assert.equal(stream.track.stopped, false, 'the stream belongs to the caller');
  assert.equal(world.intervals.size, 0);
  assert.equal(world.timeouts.size, 0, 'the bound on the stop is cleared');
  assert.equal(world.contexts[0].state, 'suspended', 'idle once nothing records');
  assert.deepEqual(world.nodes[0].messages, ['flush', 'close']);
});

// The capture graph comes up a while after start(), and only what it captures is recorded: the
// take is timed from the first block, not from start().
test('the start event comes with the first block of audio and says how long that block is', async () => {
  const { platform, world } = fakePlatform();
  const { recorder, events, starts } = record(platform, fakeStream());
  recorder.start(1000);
  await flush();
  world.tick();
  assert.deepEqual(starts, [], 'no start event before any audio');
  world.nodes[0].pcm(new Array(2048).fill(1));
  world.nodes[0].pcm(new Array(2048).fill(2));
  assert.deepEqual(starts, [{ capturedMs: (2048 * 1000) / 48000, before: 0 }]);
  recorder.stop();
  await flush();
  await flush();
  assert.equal(starts.length, 1);
  assert.equal(events.at(-1), 'stop');
});

test('a recorder stopped before any audio came still fires its start event, before the stop', async () => {
  const { platform } = fakePlatform();
  const { recorder, events, starts } = record(platform, fakeStream());
  recorder.start(1000);
  recorder.stop();
  await flush();
  await flush();
  assert.deepEqual(starts, [{ capturedMs: 0, before: 0 }]);
  assert.deepEqual(events, ['stop']);
});

// A take recorded through the recorder module over our recorder, with `part`'s flush never
// answering: the stop waits FLUSH_TIMEOUT_MS, no longer, and the take ends with what it has.
const cases = [
  // The block still in the worklet is lost, and with it the silence that would follow it.
  { part: 'worklet', frames: [1, 2] },
  // What the encoder had already given out is kept; the silence after the last sample was given.
  { part: 'encoder', frames: [1, 2, 0] },
];
for (const { part, frames } of cases) {
  test(`a stop whose ${part} flush never answers ends the take after the bound with what it has`, async () => {
    const { platform, world } = fakePlatform({ neverAnswers: part });
    const stream = fakeStream();
    const recorder = new AudioRecorder({
      acquireStream: async () => stream,
      releaseStream: () => {},
      recorders: {
        isTypeSupported: (type) => type === 'audio/webm;codecs=opus',
        create: (live, options) => new WebmOpusRecorder(live, options, platform),
      },
    });
    let result = null;
    recorder.start().then((value) => (result = value));
    await flush();
    const [node] = world.nodes;
    node.pcm(new Array(960).fill(1));
    node.pcm(new Array(960).fill(2));
    recorder.stop();
    await flush();
    await flush();
    assert.equal(result, null, 'the take ended before the flush could answer');
    assert.equal(recorder.state, 'stopping');
    assert.deepEqual([...world.timeouts.values()].map(({ ms }) => ms), [FLUSH_TIMEOUT_MS]);

    world.expire();
    await flush();
    await flush();
    assert.ok(result, 'the take is still pending after the bound');
    assert.equal(recorder.state, 'done');
    const bytes = new Uint8Array(await result.blob.arrayBuffer());
    const [ebml, segment] = parse(bytes);
    assert.equal(ebml.name, 'EBML');
    // Each fake frame is one byte: the first sample of what was encoded.
    assert.deepEqual(blocks(segment.children).map(({ payload }) => payload[0]), frames);
    assert.equal(node.connected, false, 'the capture was let go');
    assert.equal(world.contexts[0].state, 'suspended');
    assert.ok(world.logged.some((line) => line.includes(`${FLUSH_TIMEOUT_MS} ms`)), 'no log line');
  });
}

test('stopping pads silence past the look-ahead to a whole frame, so the last samples decode', async () => {
  const { platform, world } = fakePlatform();
  const { recorder } = record(platform, fakeStream());
  recorder.start(1000);
  await flush();
  world.nodes[0].pcm(new Array(1000).fill(0.5));
  recorder.stop();
  await flush();
  await flush();
  const frames = world.encoders[0].frames;
  const total = frames.reduce((sum, frame) => sum + frame.samples.length, 0);
  // 1000 samples + 312 of look-ahead, rounded up to 20 ms frames of 960.
  assert.equal(total, 1920);
  assert.deepEqual(frames.map((f) => f.timestamp), [0, Math.round((1000 * 1e6) / 48000)]);
  assert.ok(frames[1].samples.every((s) => s === 0), 'the padding is silence');
});

test('at a boundary the next recorder takes the capture over: no sample lost, none twice', async () => {
  const { platform, world } = fakePlatform();
  const stream = fakeStream();
  const first = record(platform, stream);
  let second;
  first.recorder.onstop = () => {
    second = record(platform, stream);
    second.recorder.start(1000);
  };
  first.recorder.start(1000);
  await flush();
  const [node] = world.nodes;
  node.pcm([1, 1]);
  first.recorder.stop();
  // Posted by the worklet before it saw the flush: still the first recorder's.
  node.pcm([2, 2]);
  await flush();
  await flush();
  assert.ok(second, 'the first recorder stopped');
  node.pcm([3, 3]);
  assert.equal(world.nodes.length, 1, 'one worklet for the stream across the boundary');
  assert.equal(node.connected, true);
  const [a, b] = world.encoders;
  assert.deepEqual(a.frames.map((f) => f.samples[0]), [1, 2, 0]);
  assert.deepEqual(b.frames.map((f) => f.samples), [[3, 3]]);
  assert.equal(b.frames[0].timestamp, 0, 'each segment starts its own timeline');
  second.recorder.stop();
  await flush();
  await flush();
  assert.equal(node.connected, false);
});

test('blocks captured while the stopping recorder drains its encoder go to the next one', async () => {
  const { platform, world } = fakePlatform({ slowFlush: true });
  const stream = fakeStream();
  const first = record(platform, stream);
  let second;
  first.recorder.onstop = () => {
    second = record(platform, stream);
    second.recorder.start(1000);
  };
  first.recorder.start(1000);
  await flush();
  const [node] = world.nodes;
  node.pcm([1, 1]);
  first.recorder.stop();
  await flush();
  await flush();
  // The first recorder has let go of the capture and waits for its encoder: nobody listens.
  assert.equal(world.flushWaiters.length, 1, 'the first encoder is draining');
  node.pcm([4, 4]);
  node.pcm([5, 5]);
  world.endFlush();
  await flush();
  await flush();
  assert.ok(second, 'the first recorder stopped');
  node.pcm([6, 6]);
  const [a, b] = world.encoders;
  assert.deepEqual(a.frames.map((f) => f.samples[0]), [1, 0]);
  assert.deepEqual(b.frames.map((f) => f.samples[0]), [4, 5, 6]);
  second.recorder.stop();
  await flush();
  world.endFlush();
  await flush();
  await flush();
});

test('takes one after another over one stream share one source node', async () => {
  const { platform, world } = fakePlatform();
  const stream = fakeStream();
  for (let take = 0; take < 3; take += 1) {
    const { recorder } = record(platform, stream);
    recorder.start(1000);
    await flush();
    world.nodes.at(-1).pcm([take + 1]);
    recorder.stop();
    await flush();
    await flush();
  }
  assert.equal(world.sources, 1);
  assert.equal(world.encoders.length, 3);
  assert.deepEqual(world.encoders.map((e) => e.frames[0].samples[0]), [1, 2, 3]);
});

test('an encoder failure fires the error event and no stop event, and frees the capture', async () => {
  const { platform, world } = fakePlatform({ encoderFailsAt: 1 });
  const { recorder, events } = record(platform, fakeStream());
  recorder.start(1000);
  await flush();
  world.nodes[0].pcm([1]);
  world.nodes[0].pcm([2]);
  await flush();
  assert.equal(events.length, 1);
  assert.match(events[0].message, /encoder broke/);
  assert.equal(recorder.state, 'inactive');
  assert.equal(world.nodes[0].connected, false);
  recorder.stop();
  await flush();
  assert.equal(events.length, 1, 'no stop event after the error');
});

test('a worklet that cannot be loaded fails the recording through the error event; the next take loads it again', async () => {
  const { platform, world } = fakePlatform();
  let loads = 0;
  platform.AudioContext = class extends platform.AudioContext {
    audioWorklet = {
      addModule: async () => {
        loads += 1;
        if (loads === 1) throw new Error('AbortError: module failed');
      },
    };
  };
  const stream = fakeStream();
  const { recorder, events } = record(platform, stream);
  recorder.start(1000);
  await flush();
  await flush();
  assert.equal(events.length, 1);
  assert.match(events[0].message, /module failed/);
  assert.equal(world.nodes.length, 0);
  assert.equal(world.contexts[0].state, 'suspended', 'the page keeps its context, idle');

  const next = record(platform, stream);
  next.recorder.start(1000);
  await flush();
  world.nodes[0].pcm([1]);
  next.recorder.stop();
  await flush();
  await flush();
  assert.equal(loads, 2);
  assert.equal(world.contexts.length, 1, 'one context for the page');
  assert.equal(next.events.at(-1), 'stop');
});

test('a page that prepares the recorder loads the worklet and the source node before any take', async () => {
  const { platform, world } = fakePlatform();
  const stream = fakeStream();
  await prepareWebmRecorder(stream, platform);
  assert.equal(world.moduleLoads, 1);
  assert.equal(world.sources, 1);
  assert.equal(world.nodes.length, 0, 'no worklet node runs before a take');
  assert.equal(world.contexts[0].state, 'suspended', 'a prepared context stays idle');

  const { recorder } = record(platform, stream);
  recorder.start(1000);
  await flush();
  assert.equal(world.nodes.length, 1);
  assert.equal(world.contexts[0].state, 'running');
  assert.equal(world.moduleLoads, 1, 'the take loaded nothing');
  assert.equal(world.sources, 1, 'the take made no source node');
  recorder.stop();
  await flush();
  await flush();
});

test('only WebM is offered, and only to a stream with an audio track', () => {
  const { platform } = fakePlatform();
  const make = (stream, options, parts = platform) => new WebmOpusRecorder(stream, options, parts);
  assert.throws(() => make(fakeStream(), { mimeType: 'audio/mp4' }), { name: 'NotSupportedError' });
  assert.throws(() => make({ getAudioTracks: () => [] }, {}), { name: 'InvalidStateError' });
  const recorder = make(fakeStream(), { mimeType: 'audio/webm; codecs=opus' });
  assert.equal(recorder.mimeType, 'audio/webm;codecs=opus');
  assert.throws(() => make(fakeStream(), {}, { ...platform, AudioEncoder: undefined }), {
    name: 'NotSupportedError',
  });
  // Node has no WebCodecs: the page would fall back to the web view's recorder.
  assert.equal(WebmOpusRecorder.isTypeSupported('audio/webm;codecs=opus'), false);
});

test('an encoder that refuses its configuration fails the recording instead of leaving it mute', async () => {
  const { platform, world } = fakePlatform();
  platform.AudioEncoder = class extends platform.AudioEncoder {
    configure() {
      const error = new Error('opus at this rate is not supported');
      throw Object.assign(error, { name: 'NotSupportedError' });
    }
  };
  const { recorder, events } = record(platform, fakeStream());
  recorder.start(1000);
  await flush();
  world.nodes[0].pcm([1]);
  assert.equal(events.length, 1);
  assert.equal(events[0].name, 'NotSupportedError');
  assert.equal(recorder.state, 'inactive');
});
