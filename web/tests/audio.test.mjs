// The recorder's take logic against a fake media recorder and a manual clock: segments and
// their order, the stop handshake, the cap, failures, the stream's fate, type choice, base64.
import test from 'node:test';
import assert from 'node:assert/strict';

import {
  AUDIO_BITS_PER_SECOND,
  AudioRecorder,
  MIME_PREFERENCE,
  blobToBase64,
  defaultRecorders,
  prepareRecording,
  selectMimeType,
} from '../js/audio.js';

// Timers that run only when the test moves the clock.
class ManualClock {
  now = 0;
  #timers = [];
  #nextId = 1;

  setTimeout = (fn, ms) => {
    const id = this.#nextId++;
    this.#timers.push({ id, at: this.now + ms, fn });
    return id;
  };

  clearTimeout = (id) => {
    this.#timers = this.#timers.filter((timer) => timer.id !== id);
  };

  setInterval = (fn, ms) => {
    const id = this.#nextId++;
    const tick = () => {
      this.#timers.push({ id, at: this.now + ms, fn: () => (tick(), fn()) });
    };
    tick();
    return id;
  };

  // Runs the timers due now, without letting anything else run in between.
  runDue() {
    const due = this.#timers
      .filter((timer) => timer.at <= this.now)
      .sort((a, b) => a.at - b.at || a.id - b.id);
    this.#timers = this.#timers.filter((timer) => timer.at > this.now);
    for (const timer of due) timer.fn();
  }

  // Runs every timer due up to now + ms in time order, letting promises settle after each.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      this.#timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const next = this.#timers[0];
      if (!next || next.at > end) break;
      this.#timers.shift();
      this.now = next.at;
      next.fn();
      await flush();
    }
    this.now = end;
    await flush();
  }
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

// A media recorder that delivers a piece every timeslice of the clock and, when stopped, its
// last piece and then its stop event (in a later task, as browsers do).
function fakeRecorders(clock, { supported = MIME_PREFERENCE, ownType, failCreateAt = [] } = {}) {
  const made = [];
  const log = [];
  class FakeRecorder {
    state = 'inactive';
    ondataavailable = null;
    onstop = null;
    onerror = null;
    pieces = 0;
    constructor(stream, options) {
      this.stream = stream;
      this.options = options;
      this.number = made.length;
      this.mimeType = ownType ?? options.mimeType ?? '';
    }
    start(timeslice) {
      this.state = 'recording';
      this.timeslice = timeslice;
      this.interval = clock.setInterval(() => this.#piece(), timeslice);
    }
    stop() {
      this.state = 'inactive';
      clock.clearTimeout(this.interval);
      setImmediate(() => {
        this.#piece();
        this.onstop?.({});
      });
    }
    // The start event, as a recorder fires it once its capture runs: ours says how much audio
    // it had captured by then, the web view's says nothing.
    begin(capturedMs) {
      this.onstart?.(capturedMs === undefined ? {} : { capturedMs });
    }
    fail(error) {
      this.state = 'inactive';
      clock.clearTimeout(this.interval);
      this.onerror?.(error === undefined ? {} : { error });
    }
    #piece() {
      const name = `r${this.number}p${this.pieces++}`;
      this.ondataavailable?.({ data: new Blob([name]) });
    }
  }
  return {
    made,
    log,
    isTypeSupported: (type) => supported.includes(type),
    create(stream, options) {
      if (failCreateAt.includes(made.length)) {
        made.push(null);
        throw new Error('NotSupportedError: no device');
      }
      const recorder = new FakeRecorder(stream, options);
      made.push(recorder);
      return recorder;
    },
  };
}

function fakeStream() {
  const tracks = [{ stopped: false, stop() { this.stopped = true; } }];
  return { tracks, getTracks: () => tracks };
}

// A recorder wired to the fakes, recording what its listeners see in order.
function setup(options = {}) {
  const clock = new ManualClock();
  const recorders = fakeRecorders(clock, options.recorders);
  const stream = fakeStream();
  const events = [];
  let requests = 0;
  const released = [];
  const recorder = new AudioRecorder({
    acquireStream: options.acquireStream ?? (async () => (requests++, stream)),
    releaseStream: options.releaseStream ?? ((s) => released.push(s)),
    segmentMs: options.segmentMs,
    maxDurationMs: options.maxDurationMs,
    onchunk: (chunk) => {
      events.push(`chunk ${chunk.index}`);
      options.onchunk?.(chunk);
    },
    onsegment: (segment) => {
      events.push(`segment ${segment.index}${segment.last ? ' last' : ''}`);
      options.onsegment?.(segment);
    },
    recorders,
    now: () => clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return { clock, recorders, stream, events, recorder, released, requests: () => requests };
}

const text = (blob) => blob.text();

test('a take shorter than a segment is one last segment, and the result blob is that blob', async () => {
  const segments = [];
  const { clock, recorder, recorders } = setup({
    segmentMs: 30000,
    onsegment: (s) => segments.push(s),
  });
  const done = recorder.start();
  await flush();
  assert.equal(recorder.state, 'recording');
  assert.equal(recorders.made[0].timeslice, 1000);
  assert.deepEqual(recorders.made[0].options, {
    audioBitsPerSecond: AUDIO_BITS_PER_SECOND,
    mimeType: 'audio/webm;codecs=opus',
  });
  await clock.advance(2500);
  recorder.stop();
  assert.equal(recorder.state, 'stopping');
  const result = await done;
  assert.equal(recorder.state, 'done');
  assert.equal(segments.length, 1);
  assert.deepEqual({ ...segments[0], blob: undefined }, {
    blob: undefined,
    index: 0,
    mimeType: 'audio/webm;codecs=opus',
    startedAtMs: 0,
    durationMs: 2500,
    last: true,
  });
  assert.equal(result.blob, segments[0].blob);
  assert.equal(await text(result.blob), 'r0p0r0p1r0p2');
  assert.equal(result.durationMs, 2500);
  assert.deepEqual(result.segments, [segments[0].blob]);
});

test('a 3.5 s take cut every second: four recorders over one stream, the last segment marked', async () => {
  const segments = [];
  const { clock, recorder, recorders, stream, requests } = setup({
    segmentMs: 1000,
    onsegment: (s) => segments.push(s),
  });
  const done = recorder.start();
  await flush();
  await clock.advance(3500);
  recorder.stop();
  const result = await done;
  assert.deepEqual(
    segments.map((s) => [s.index, s.last, s.startedAtMs, s.durationMs]),
    [
      [0, false, 0, 1000],
      [1, false, 1000, 1000],
      [2, false, 2000, 1000],
      [3, true, 3000, 500],
    ],
  );
  assert.equal(recorders.made.length, 4);
  assert.ok(recorders.made.every((r) => r.stream === stream));
  assert.equal(requests(), 1);
  assert.equal(result.segments.length, 4);
  // Each segment is its own recorder's pieces, so each starts with its own header.
  assert.deepEqual(await Promise.all(segments.map((s) => text(s.blob))), [
    'r0p0r0p1',
    'r1p0r1p1',
    'r2p0r2p1',
    'r3p0',
  ]);
  assert.equal(await text(result.blob), 'r0p0r0p1r1p0r1p1r2p0r2p1r3p0');
});

test('listeners see every chunk of a segment before that segment, and no chunk of the next before it', async () => {
  const { clock, recorder, events } = setup({ segmentMs: 1000 });
  const done = recorder.start();
  await flush();
  await clock.advance(1500);
  recorder.stop();
  await done;
  assert.deepEqual(events, ['chunk 0', 'chunk 0', 'segment 0', 'chunk 1', 'segment 1 last']);
});

test('a stop while a boundary is being cut ends the take at that boundary', async () => {
  const { clock, recorder, recorders, events } = setup({ segmentMs: 1000 });
  const done = recorder.start();
  await flush();
  // The segment timer fires and stops the recorder; its stop event is still to come.
  clock.now = 1000;
  clock.runDue();
  assert.equal(recorders.made[0].state, 'inactive');
  recorder.stop();
  const result = await done;
  assert.equal(recorders.made.length, 1, 'no recorder opened after the stop');
  assert.deepEqual(events.slice(-1), ['segment 0 last']);
  assert.equal(result.segments.length, 1);
});

test('without a segment length a long take stays one segment, and without a cap it keeps recording', async () => {
  const { clock, recorder, recorders } = setup();
  const done = recorder.start();
  await flush();
  await clock.advance(3 * 3600 * 1000);
  assert.equal(recorder.state, 'recording');
  assert.equal(recorder.elapsedMs, 3 * 3600 * 1000);
  recorder.stop();
  const result = await done;
  assert.equal(recorders.made.length, 1);
  assert.equal(result.segments.length, 1);
});

// Nothing the microphone gave before the capture graph came up is in the recording, so a take
// timed from the moment its recorder was opened would claim audio it does not hold.
test('a take counts from its recorder\'s start event, back-dated by the audio captured by then', async () => {
  const cases = [
    // One block of 2048 frames at 48 kHz, counted in whole milliseconds.
    { capturedMs: (2048 * 1000) / 48000, startedAtMs: 357 },
    { capturedMs: undefined, startedAtMs: 400 },
  ];
  for (const { capturedMs, startedAtMs } of cases) {
    const segments = [];
    const { clock, recorder, recorders } = setup({
      segmentMs: 30000,
      onsegment: (segment) => segments.push(segment),
    });
    const counted = [];
    recorder.onstart = (which) => counted.push([which, clock.now]);
    const done = recorder.start();
    await flush();
    // The capture graph takes 400 ms to come up.
    await clock.advance(400);
    assert.deepEqual(counted, [], 'the take counted before its recorder started');
    recorders.made[0].begin(capturedMs);
    recorders.made[0].begin(capturedMs);
    assert.deepEqual(counted, [[recorder, 400]], 'the start listener is called once');
    await clock.advance(1000);
    assert.equal(recorder.elapsedMs, 1400 - startedAtMs);
    recorder.stop();
    const result = await done;
    assert.equal(result.durationMs, 1400 - startedAtMs, `captured ${capturedMs}`);
    assert.equal(segments[0].startedAtMs, startedAtMs);
    assert.equal(segments[0].durationMs, 1400 - startedAtMs);
  }
});

test('preparing the recording readies the recorder for the warm stream and never fails', async () => {
  const stream = fakeStream();
  const asked = [];
  const makers = [
    { prepare: async (live) => asked.push(live) },
    { prepare: async () => Promise.reject(new Error('no worklet here')) },
    {
      prepare: () => {
        throw new Error('no worklet here');
      },
    },
    {},
    null,
  ];
  for (const recorders of makers) {
    assert.equal(await prepareRecording(stream, recorders), undefined);
  }
  assert.deepEqual(asked, [stream]);
});

test('a stop before the stream arrives ends the take as soon as it has started', async () => {
  let deliver;
  const stream = fakeStream();
  const { recorder, recorders } = setup({
    acquireStream: () => new Promise((resolve) => (deliver = resolve)),
  });
  const done = recorder.start();
  assert.equal(recorder.state, 'starting');
  recorder.stop();
  deliver(stream);
  const result = await done;
  assert.equal(result.durationMs, 0);
  assert.equal(recorders.made.length, 1);
  assert.equal(recorder.state, 'done');
});

test('the cap ends the take by itself and its flag stays readable afterwards', async () => {
  const { clock, recorder } = setup({ maxDurationMs: 1000 });
  const done = recorder.start();
  await flush();
  assert.equal(recorder.isMaxTimerFired, false);
  await clock.advance(1000);
  const result = await done;
  assert.equal(recorder.isMaxTimerFired, true);
  assert.equal(result.durationMs, 1000);
});

test('a recorder error mid-take rejects the take, releases the stream and delivers nothing more', async () => {
  const cases = [
    { error: new Error('device lost'), message: 'device lost' },
    { error: undefined, message: 'Recording failed' },
  ];
  for (const { error, message } of cases) {
    const { clock, recorder, recorders, released, stream, events } = setup({ segmentMs: 1000 });
    const done = recorder.start();
    await flush();
    await clock.advance(500);
    recorders.made[0].fail(error);
    await assert.rejects(done, { message });
    assert.equal(recorder.state, 'done');
    assert.deepEqual(released, [stream]);
    await clock.advance(5000);
    assert.deepEqual(events, [], 'nothing after the failure');
  }
});

test('a recorder that cannot be created releases the stream, returns to idle and rejects', async () => {
  const { recorder, released, stream } = setup({ recorders: { failCreateAt: [0] } });
  await assert.rejects(recorder.start(), /no device/);
  assert.equal(recorder.state, 'idle');
  assert.deepEqual(released, [stream]);
});

test('when the next segment cannot be opened the take ends there, its last segment not marked last', async () => {
  const segments = [];
  const { clock, recorder, released } = setup({
    segmentMs: 1000,
    recorders: { failCreateAt: [1] },
    onsegment: (s) => segments.push(s),
  });
  const done = recorder.start();
  await flush();
  await clock.advance(1000);
  const result = await done;
  assert.deepEqual(segments.map((s) => [s.index, s.last]), [[0, false]]);
  assert.equal(result.segments.length, 1);
  assert.equal(released.length, 1);
});

test('a failing stream request rejects the take with its error', async () => {
  const denied = Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' });
  const { recorder } = setup({ acquireStream: () => Promise.reject(denied) });
  await assert.rejects(recorder.start(), denied);
  assert.equal(recorder.state, 'idle');
});

test('a second start while a take runs is refused with "Already recording"', async () => {
  const { recorder } = setup();
  const first = recorder.start();
  await assert.rejects(recorder.start(), { message: 'Already recording' });
  await flush();
  await assert.rejects(recorder.start(), { message: 'Already recording' });
  recorder.stop();
  await first;
});

test('exceptions in the stream, chunk and segment listeners never end the take', async () => {
  const boom = () => {
    throw new Error('listener bug');
  };
  const { clock, recorder } = setup({ segmentMs: 1000, onchunk: boom, onsegment: boom });
  recorder.onstream = boom;
  const done = recorder.start();
  await flush();
  await clock.advance(2500);
  recorder.stop();
  const result = await done;
  assert.equal(result.segments.length, 3);
});

test('the injected release decides the stream\'s fate; the default stops every track', async () => {
  const kept = setup({ releaseStream: () => {} });
  let take = kept.recorder.start();
  await flush();
  kept.recorder.stop();
  await take;
  assert.equal(kept.stream.tracks[0].stopped, false);

  const clock = new ManualClock();
  const stream = fakeStream();
  const recorder = new AudioRecorder({
    acquireStream: async () => stream,
    recorders: fakeRecorders(clock),
    now: () => clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  take = recorder.start();
  await flush();
  recorder.stop();
  await take;
  assert.equal(stream.tracks[0].stopped, true);
});

test('the stream listener gets the stream before any media recorder exists', async () => {
  const { recorder, recorders, stream } = setup();
  let seen;
  recorder.onstream = (s) => (seen = { stream: s, recorders: recorders.made.length });
  const take = recorder.start();
  await flush();
  assert.deepEqual(seen, { stream, recorders: 0 });
  recorder.stop();
  await take;
});

test('the recorded type: the first supported preference, else the recorder\'s own, else "audio/webm"', async () => {
  const cases = [
    {
      supported: MIME_PREFERENCE,
      ownType: undefined,
      option: 'audio/webm;codecs=opus',
      recorded: 'audio/webm;codecs=opus',
    },
    {
      supported: ['audio/ogg', 'audio/mp4'],
      ownType: undefined,
      option: 'audio/mp4',
      recorded: 'audio/mp4',
    },
    { supported: [], ownType: 'audio/x-own', option: undefined, recorded: 'audio/x-own' },
    { supported: [], ownType: '', option: undefined, recorded: 'audio/webm' },
  ];
  for (const { supported, ownType, option, recorded } of cases) {
    const { recorder, recorders } = setup({ recorders: { supported, ownType } });
    const take = recorder.start();
    await flush();
    assert.equal(recorders.made[0].options.mimeType, option, `supported ${supported}`);
    assert.equal('mimeType' in recorders.made[0].options, option !== undefined);
    assert.equal(recorder.mimeType, recorded);
    recorder.stop();
    assert.equal((await take).mimeType, recorded);
  }
});

test('selectMimeType answers "" without a recorder or a supported type', () => {
  assert.equal(selectMimeType(null), '');
  assert.equal(selectMimeType({ isTypeSupported: () => false }), '');
  assert.equal(selectMimeType({ isTypeSupported: () => { throw new Error('x'); } }), '');
  const oggOnly = { isTypeSupported: (t) => t.startsWith('audio/ogg') };
  assert.equal(selectMimeType(oggOnly), 'audio/ogg;codecs=opus');
});

test('the web view\'s own recorder is used only where it records WebM/Opus', () => {
  class WebmNative {
    static isTypeSupported = (type) => type.startsWith('audio/webm');
  }
  class Mp4Native {
    static isTypeSupported = (type) => type.startsWith('audio/mp4');
  }
  const webCodecs = {
    AudioContext: class {},
    AudioWorkletNode: class {},
    AudioEncoder: class {},
    AudioData: class {},
  };
  // Chromium: its own recorder, even with WebCodecs present.
  const chromium = defaultRecorders({ MediaRecorder: WebmNative, ...webCodecs });
  assert.equal(selectMimeType(chromium), 'audio/webm;codecs=opus');
  assert.ok(chromium.create({}, {}) instanceof WebmNative);
  // WebKitGTK: MP4 only natively, so our WebM recorder.
  const webkit = defaultRecorders({ MediaRecorder: Mp4Native, ...webCodecs });
  assert.equal(typeof webkit.prepare, 'function');
  // Without WebCodecs the native MP4 recorder is all there is.
  const old = defaultRecorders({ MediaRecorder: Mp4Native });
  assert.equal(selectMimeType(old), 'audio/mp4');
  assert.ok(old.create({}, {}) instanceof Mp4Native);
  assert.equal(defaultRecorders({}), null);
});

// A file reader that answers a fixed data address, or fails.
function fakeReader(result, fails = false) {
  return class {
    readAsDataURL(blob) {
      this.blob = blob;
      setImmediate(() => {
        if (fails) {
          this.onerror?.(new Error('read failed'));
        } else {
          this.result = result;
          this.onload?.();
        }
      });
    }
  };
}

test('blobToBase64 returns the text after the first comma of the data address', async () => {
  const cases = [
    ['data:audio/webm;codecs=opus;base64,GkXfow==', 'GkXfow=='],
    ['data:application/octet-stream;base64,', ''],
    ['data:x,a,b', 'a,b'],
    ['no comma at all', ''],
  ];
  for (const [address, base64] of cases) {
    assert.equal(await blobToBase64(new Blob(['x']), { FileReader: fakeReader(address) }), base64);
  }
  await assert.rejects(blobToBase64(new Blob(['x']), { FileReader: fakeReader('', true) }), {
    message: 'Failed to encode audio data',
  });
});
