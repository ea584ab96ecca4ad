// The recording watch's timing rules over an injected clock and timer, run with
// `node --test web/tests/`. No test waits for real time: the fake timer runs the watch's interval
// as the fake clock is moved on.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  createRecordingWatch,
  inputDeviceQuestion,
  peakFrom,
} from '../js/recordingWatch.js';

const SECOND = 1000;
const MINUTE = 60 * SECOND;

const STOP_BODY = 'Recording stopped as no sound detected for 5 min';
const NEUTRAL_SILENCE_BODY =
  'No sound detected for a minute — check that the right microphone is selected and not muted.';
const longBody = (minutes) =>
  `This recording has been going for ${minutes} minutes and is still recording. ` +
  'Stop it when you are done — Quillan will not cut it off.';

// A clock and an interval timer moved on by hand.
function fakeTime() {
  let time = 0;
  let nextId = 1;
  const intervals = new Map();
  return {
    now: () => time,
    setInterval(fn, ms) {
      const id = nextId++;
      intervals.set(id, { fn, ms, due: time + ms });
      return id;
    },
    clearInterval(id) {
      intervals.delete(id);
    },
    get activeTimers() {
      return intervals.size;
    },
    advance(ms) {
      const end = time + ms;
      for (;;) {
        let next = null;
        for (const [id, entry] of intervals) {
          if (entry.due <= end && (next === null || entry.due < next.entry.due)) {
            next = { id, entry };
          }
        }
        if (next === null) break;
        time = next.entry.due;
        next.entry.due += next.entry.ms;
        next.entry.fn();
      }
      time = end;
    },
  };
}

// A watch on an injected level, with every hook recorded. `level(t)` gives the peak at take time t.
function watchedTake({ level = () => 0, ...options } = {}) {
  const time = fakeTime();
  const notices = [];
  const autoStops = [];
  let heartbeats = 0;
  const startedAt = time.now();
  const watch = createRecordingWatch({
    now: time.now,
    setInterval: time.setInterval,
    clearInterval: time.clearInterval,
    readPeak: () => level(time.now() - startedAt),
    notify: (notice) => notices.push(notice),
    onAutoStop: (reason) => autoStops.push(reason),
    onHeartbeat: () => {
      heartbeats += 1;
    },
    ...options,
  });
  return {
    time,
    watch,
    notices,
    autoStops,
    get heartbeats() {
      return heartbeats;
    },
    kinds: () => notices.map((notice) => notice.kind),
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('peakFrom measures the largest distance from the byte midpoint', () => {
  const quiet = new Uint8Array(2048).fill(128);
  assert.equal(peakFrom(quiet), 0);
  const loud = quiet.slice();
  loud[700] = 255;
  assert.equal(peakFrom(loud), 127 / 128);
  const low = quiet.slice();
  low[3] = 0;
  assert.equal(peakFrom(low), 1);
  assert.equal(peakFrom(new Uint8Array(0)), 0);
});

test('the watch samples every 100 ms once started', () => {
  let reads = 0;
  const take = watchedTake({
    readPeak: () => {
      reads += 1;
      return 1;
    },
  });
  assert.equal(take.watch.isRunning, false, 'a watch not started is not running');
  take.time.advance(SECOND);
  assert.equal(reads, 0, 'nothing is sampled before start');
  take.watch.start();
  take.time.advance(SECOND);
  assert.equal(reads, 10);
});

test('someone speaking for ten minutes hears nothing from the watch', () => {
  const take = watchedTake({ level: () => 0.3 });
  take.watch.start();
  take.time.advance(10 * MINUTE);
  assert.deepEqual(take.notices, []);
  assert.deepEqual(take.autoStops, []);
  assert.equal(take.watch.isRunning, true);
});

test('a silent take is warned once after a minute, not before', () => {
  const take = watchedTake();
  take.watch.start();
  take.time.advance(55 * SECOND);
  assert.deepEqual(take.notices, []);
  take.time.advance(6 * SECOND);
  assert.deepEqual(take.notices, [
    { kind: 'silence', title: 'Quillan Deruz still running', body: NEUTRAL_SILENCE_BODY },
  ]);
  take.time.advance(59 * SECOND);
  assert.deepEqual(take.kinds(), ['silence']);
  assert.deepEqual(take.autoStops, []);
});

test('sound after the warning re-arms it, and the five minutes count from the new silence', () => {
  // Silent, then sound from 70 s to 75 s, then silent again.
  const take = watchedTake({ level: (t) => (t >= 70 * SECOND && t < 75 * SECOND ? 0.5 : 0) });
  take.watch.start();
  take.time.advance(75 * SECOND + 61 * SECOND);
  assert.deepEqual(take.kinds(), ['silence', 'silence']);
  // 5 min of the first silence would have ended at 300 s; the new one began at 75 s.
  take.time.advance(300 * SECOND - (75 * SECOND + 61 * SECOND) + 70 * SECOND);
  assert.deepEqual(take.autoStops, []);
  assert.equal(take.watch.isRunning, true);
  take.time.advance(6 * SECOND);
  assert.deepEqual(take.autoStops, ['silence']);
});

test('five minutes of silence stop the take once, then tell the user', () => {
  const order = [];
  const take = watchedTake({
    onAutoStop: (reason) => order.push(`stop:${reason}`),
    notify: (notice) => order.push(notice.kind),
  });
  take.watch.start();
  take.time.advance(301 * SECOND);
  assert.deepEqual(order, ['silence', 'stop:silence', 'silence-stop']);
  assert.equal(take.watch.isRunning, false);
  assert.equal(take.time.activeTimers, 0);

  take.time.advance(30 * MINUTE);
  take.watch.tick();
  assert.deepEqual(order, ['silence', 'stop:silence', 'silence-stop']);
});

test('the stop notice has its exact words, and the take ends even if notifying fails', () => {
  const stops = [];
  const take = watchedTake({
    onAutoStop: (reason) => stops.push(reason),
    notify: () => {
      throw new Error('notification service down');
    },
  });
  take.watch.start();
  take.time.advance(301 * SECOND);
  assert.deepEqual(stops, ['silence']);
  assert.equal(take.watch.isRunning, false);

  const worded = watchedTake();
  worded.watch.start();
  worded.time.advance(301 * SECOND);
  assert.deepEqual(worded.notices.at(-1), {
    kind: 'silence-stop',
    title: 'Quillan Deruz',
    body: STOP_BODY,
  });
});

test('a peak of exactly the silence bar is sound; just under it is silence', () => {
  const atBar = watchedTake({ level: () => 0.01 });
  atBar.watch.start();
  atBar.time.advance(6 * MINUTE);
  assert.deepEqual(atBar.notices, []);
  assert.equal(atBar.watch.isRunning, true);

  const underBar = watchedTake({ level: () => 0.009 });
  underBar.watch.start();
  underBar.time.advance(5 * MINUTE + SECOND);
  assert.deepEqual(underBar.autoStops, ['silence']);
});

test('a level source that fails or answers nonsense never reads as silence', () => {
  const cases = [
    ['throws', () => {
      throw new Error('analyser gone');
    }],
    ['answers nothing', () => undefined],
    ['answers NaN', () => Number.NaN],
    ['answers text', () => '0'],
  ];
  for (const [what, readPeak] of cases) {
    const take = watchedTake({ readPeak });
    take.watch.start();
    take.time.advance(6 * MINUTE);
    assert.deepEqual(take.notices, [], what);
    assert.deepEqual(take.autoStops, [], what);
  }
});

test('the silence notice names the cause it knows', async (t) => {
  const mutedTrack = { getAudioTracks: () => [{ muted: true }] };
  const liveTrack = { getAudioTracks: () => [{ muted: false }] };
  const cases = [
    {
      what: 'the track reports itself muted',
      stream: mutedTrack,
      deviceSilenced: () => ({ muted: true, reason: 'the input volume is at zero' }),
      body: 'No sound detected — your microphone is muted. Unmute it and record again.',
    },
    {
      what: 'the device answer says muted',
      stream: liveTrack,
      deviceSilenced: () => ({ muted: true, reason: 'your microphone is muted' }),
      body: 'No sound detected — your microphone is muted. Fix that and record again.',
    },
    {
      what: 'the device answer gives its own reason',
      stream: liveTrack,
      deviceSilenced: () => Promise.resolve({ muted: true, reason: 'the input volume is at zero' }),
      body: 'No sound detected — the input volume is at zero. Fix that and record again.',
    },
    {
      what: 'the device question throws',
      stream: liveTrack,
      deviceSilenced: () => {
        throw new Error('no such command');
      },
      body: NEUTRAL_SILENCE_BODY,
    },
    {
      what: 'the device question rejects',
      stream: undefined,
      deviceSilenced: () => Promise.reject(new Error('back end gone')),
      body: NEUTRAL_SILENCE_BODY,
    },
    {
      what: 'the device answers nothing useful',
      stream: undefined,
      deviceSilenced: () => null,
      body: NEUTRAL_SILENCE_BODY,
    },
  ];
  for (const { what, stream, deviceSilenced, body } of cases) {
    await t.test(what, async () => {
      const take = watchedTake({ deviceSilenced });
      take.watch.start(stream);
      take.time.advance(30 * SECOND);
      await settle();
      take.time.advance(31 * SECOND);
      assert.deepEqual(
        take.notices.map((notice) => notice.body),
        [body],
      );
    });
  }
});

test('a device answer that arrives later still reaches the notice', async () => {
  let answer;
  const take = watchedTake({
    deviceSilenced: () =>
      new Promise((resolve) => {
        answer ??= resolve;
      }),
  });
  take.watch.start();
  take.time.advance(15 * SECOND);
  assert.equal(typeof answer, 'function', 'the device was asked after ten seconds of silence');
  answer({ muted: true, reason: 'your microphone is muted' });
  await settle();
  take.time.advance(46 * SECOND);
  assert.equal(
    take.notices[0].body,
    'No sound detected — your microphone is muted. Fix that and record again.',
  );
});

test('the device is asked only during a building silence, and sparingly', () => {
  let asked = 0;
  const deviceSilenced = () => {
    asked += 1;
    return { muted: false, reason: '' };
  };
  const speaking = watchedTake({ level: () => 0.4, deviceSilenced });
  speaking.watch.start();
  speaking.time.advance(3 * MINUTE);
  assert.equal(asked, 0);

  const silent = watchedTake({ deviceSilenced });
  silent.watch.start();
  silent.time.advance(9 * SECOND);
  assert.equal(asked, 0, 'not before ten seconds of silence');
  silent.time.advance(51 * SECOND);
  assert.ok(asked > 0 && asked < 20, `asked ${asked} times in a silent minute`);
});

test('the device answer is kept from one take to the next', () => {
  let questions = 0;
  const take = watchedTake({
    deviceSilenced: () => {
      questions += 1;
      if (questions > 1) throw new Error('back end gone');
      return { muted: true, reason: 'your microphone is muted' };
    },
  });
  take.watch.start();
  take.time.advance(12 * SECOND);
  take.watch.stop();
  assert.equal(questions, 1);

  // Every question of the next take fails: the first take's answer still words its notice.
  take.watch.start();
  take.time.advance(61 * SECOND);
  assert.ok(questions > 1);
  assert.deepEqual(
    take.notices.map((notice) => notice.body),
    ['No sound detected — your microphone is muted. Fix that and record again.'],
  );
});

test('very long takes are announced every thirty minutes and never stopped', () => {
  const cases = [
    [29 * MINUTE, []],
    [30 * MINUTE + SECOND, [30]],
    [90 * MINUTE + SECOND, [30, 60, 90]],
  ];
  for (const [length, minutes] of cases) {
    const take = watchedTake({ level: () => 0.2 });
    take.watch.start();
    take.time.advance(length);
    assert.deepEqual(
      take.notices,
      minutes.map((m) => ({
        kind: 'long',
        title: 'Quillan Deruz still running',
        body: longBody(m),
      })),
      `after ${length / MINUTE} min`,
    );
    assert.deepEqual(take.autoStops, []);
    assert.equal(take.watch.isRunning, true);
  }
});

test('the lock is renewed once a minute, silent or not', () => {
  const busy = watchedTake({ level: () => 0.5 });
  busy.watch.start();
  busy.time.advance(10 * MINUTE);
  assert.ok(busy.heartbeats >= 9 && busy.heartbeats <= 11, `${busy.heartbeats} in ten minutes`);

  const silent = watchedTake();
  silent.watch.start();
  silent.time.advance(4 * MINUTE);
  assert.ok(silent.heartbeats >= 3, `${silent.heartbeats} in a four-minute silence`);

  const first = watchedTake();
  first.watch.start();
  first.time.advance(59 * SECOND);
  assert.equal(first.heartbeats, 0, 'no renewal before the first minute is up');
  first.time.advance(SECOND);
  assert.equal(first.heartbeats, 1);
});

test('a failing renewal is ignored and the watch carries on', () => {
  let calls = 0;
  const cases = [
    () => {
      calls += 1;
      throw new Error('renew failed');
    },
    () => {
      calls += 1;
      return Promise.reject(new Error('renew rejected'));
    },
  ];
  for (const onHeartbeat of cases) {
    const take = watchedTake({ level: () => 0.5, onHeartbeat });
    take.watch.start();
    take.time.advance(31 * MINUTE);
    assert.equal(take.watch.isRunning, true);
    assert.deepEqual(take.kinds(), ['long']);
  }
  assert.equal(calls, 62);
});

test('after stop there is no notice and no renewal however long the clock runs', () => {
  const take = watchedTake();
  take.watch.start();
  take.time.advance(30 * SECOND);
  take.watch.stop();
  take.time.advance(2 * 60 * MINUTE);
  take.watch.tick();
  assert.deepEqual(take.notices, []);
  assert.equal(take.heartbeats, 0);
  assert.equal(take.watch.isRunning, false);
  assert.equal(take.time.activeTimers, 0);
});

test('start is ignored while running, and a new take starts with fresh counts', () => {
  const take = watchedTake();
  take.watch.start();
  take.time.advance(50 * SECOND);
  take.watch.start();
  take.time.advance(11 * SECOND);
  assert.deepEqual(take.kinds(), ['silence'], 'the second start did not reset the silence');
  assert.equal(take.time.activeTimers, 1);

  take.watch.stop();
  take.watch.start();
  take.time.advance(59 * SECOND);
  assert.deepEqual(take.kinds(), ['silence'], 'the next take counts its own silence');
  take.time.advance(2 * SECOND);
  assert.deepEqual(take.kinds(), ['silence', 'silence']);
});

// A small audio graph that records what was connected, disconnected and closed.
function fakeGraph() {
  const log = [];
  const node = (name, extra = {}) => ({
    name,
    connect(target) {
      log.push(`${name}→${target.name}`);
    },
    disconnect() {
      log.push(`${name} disconnected`);
    },
    ...extra,
  });
  let nextBytes = null;
  const analysers = [];
  const context = {
    name: 'context',
    createAnalyser() {
      const analyser = node('analyser', {
        fftSize: 0,
        smoothingTimeConstant: 0.8,
        getByteTimeDomainData(bytes) {
          bytes.fill(128);
          if (nextBytes) nextBytes(bytes);
        },
      });
      analysers.push(analyser);
      return analyser;
    },
    createMediaStreamSource(stream) {
      log.push(`source of ${stream.id}`);
      return node('source');
    },
    close() {
      log.push('context closed');
      return Promise.resolve();
    },
  };
  return {
    log,
    analysers,
    context,
    source: node('lent source'),
    setBytes(fn) {
      nextBytes = fn;
    },
  };
}

function fakeMeters() {
  const made = [];
  const createSpeechMeter = (context, source) => {
    const meter = {
      context,
      source,
      stopped: false,
      segment: async () => ({ speechMs: 400, totalMs: 30_000 }),
      take: async () => ({ speechMs: 900, totalMs: 60_000 }),
      stop() {
        meter.stopped = true;
      },
    };
    made.push(meter);
    return meter;
  };
  return { made, createSpeechMeter };
}

function graphWatch(options) {
  const time = fakeTime();
  const notices = [];
  const autoStops = [];
  const watch = createRecordingWatch({
    now: time.now,
    setInterval: time.setInterval,
    clearInterval: time.clearInterval,
    notify: (notice) => notices.push(notice),
    onAutoStop: (reason) => autoStops.push(reason),
    ...options,
  });
  return { time, watch, notices, autoStops };
}

test('a lent graph is listened to and left as it was', async () => {
  const graph = fakeGraph();
  const meters = fakeMeters();
  const { watch, time, autoStops } = graphWatch({
    audioSource: () => ({ context: graph.context, source: graph.source }),
    createSpeechMeter: meters.createSpeechMeter,
    AudioContext: () => assert.fail('no context of its own with a lent one'),
  });
  watch.start({ id: 'mic', getAudioTracks: () => [] });
  const [analyser] = graph.analysers;
  assert.equal(analyser.fftSize, 2048);
  assert.equal(analyser.smoothingTimeConstant, 0);
  assert.deepEqual(graph.log, ['lent source→analyser']);
  assert.equal(meters.made[0].context, graph.context);
  assert.equal(meters.made[0].source, graph.source);

  assert.deepEqual(await watch.speechSegment(), { speechMs: 400, totalMs: 30_000 });
  assert.deepEqual(await watch.speechTake(), { speechMs: 900, totalMs: 60_000 });

  // The analyser's bytes decide: flat bytes are silence.
  time.advance(301 * SECOND);
  assert.deepEqual(autoStops, ['silence']);

  watch.stop();
  assert.deepEqual(graph.log, ['lent source→analyser', 'analyser disconnected']);
  assert.equal(meters.made[0].stopped, true);
  assert.equal(await watch.speechTake(), null, 'no reading once the meter is gone');
});

test('the analyser bytes count as sound when they peak at the bar', () => {
  const graph = fakeGraph();
  graph.setBytes((bytes) => {
    bytes[10] = 128 + 2; // 2/128 ≈ 0.0156, above the bar
  });
  const { watch, time, notices } = graphWatch({
    audioSource: () => ({ context: graph.context, source: graph.source }),
    noSpeechMeter: true,
  });
  watch.start();
  time.advance(6 * MINUTE);
  assert.deepEqual(notices, []);
});

test('an own graph is built on the stream and released at stop', () => {
  const graph = fakeGraph();
  const meters = fakeMeters();
  let constructed = 0;
  function FakeAudioContext() {
    constructed += 1;
    return graph.context;
  }
  const { watch } = graphWatch({
    audioSource: () => null,
    createSpeechMeter: meters.createSpeechMeter,
    AudioContext: FakeAudioContext,
  });
  watch.start({ id: 'mic', getAudioTracks: () => [{ muted: false }] });
  assert.equal(constructed, 1);
  assert.equal(meters.made.length, 1);
  watch.stop();
  assert.deepEqual(graph.log, [
    'source of mic',
    'source→analyser',
    'analyser disconnected',
    'source disconnected',
    'context closed',
  ]);
  assert.equal(meters.made[0].stopped, true);
});

test('without an audio context type the watch runs on elapsed time alone', async () => {
  const meters = fakeMeters();
  let heartbeats = 0;
  const { watch, time, notices, autoStops } = graphWatch({
    AudioContext: undefined,
    createSpeechMeter: meters.createSpeechMeter,
    onHeartbeat: () => {
      heartbeats += 1;
    },
  });
  assert.doesNotThrow(() => watch.start({ id: 'mic', getAudioTracks: () => [] }));
  assert.equal(watch.isRunning, true);
  time.advance(40 * MINUTE);
  assert.deepEqual(
    notices.map((notice) => notice.kind),
    ['long'],
  );
  assert.deepEqual(autoStops, []);
  assert.ok(heartbeats >= 39);
  assert.equal(meters.made.length, 0, 'no speech meter without a context');
  assert.equal(await watch.speechSegment(), null);
  watch.stop();
});

test('a graph that fails to build leaves a watch that never calls a take silent', () => {
  const graph = fakeGraph();
  graph.context.createAnalyser = () => {
    throw new Error('too many audio nodes');
  };
  const { watch, time, notices, autoStops } = graphWatch({
    audioSource: () => ({ context: graph.context, source: graph.source }),
    noSpeechMeter: true,
  });
  watch.start();
  time.advance(6 * MINUTE);
  assert.deepEqual(notices, []);
  assert.deepEqual(autoStops, []);
  watch.stop();
  assert.deepEqual(graph.log, [], 'a lent graph is never touched, even after a failure');
});

test('a speech meter that fails leaves the watch listening and the readings empty', async () => {
  const graph = fakeGraph();
  const { watch, time, autoStops } = graphWatch({
    audioSource: () => ({ context: graph.context, source: graph.source }),
    createSpeechMeter: () => ({
      segment: () => {
        throw new Error('port closed');
      },
      take: () => Promise.reject(new Error('no reply')),
      stop: () => {
        throw new Error('already stopped');
      },
    }),
  });
  watch.start();
  assert.equal(await watch.speechSegment(), null);
  assert.equal(await watch.speechTake(), null);
  time.advance(301 * SECOND);
  assert.deepEqual(autoStops, ['silence']);
  assert.doesNotThrow(() => watch.stop());
});

test('the input_device_state question says muted only when the platform can tell', async () => {
  const state = (fields) => ({
    supported: true,
    muted: false,
    volume: 0.8,
    silenced: false,
    reason: null,
    ...fields,
  });
  const notMuted = { muted: false, reason: '' };
  const cases = [
    [
      'a platform that cannot read the device',
      { supported: false, muted: null, volume: null, silenced: false, reason: null },
      notMuted,
    ],
    ['a device that is not silenced', state({}), notMuted],
    [
      'a silenced device with a reason',
      state({ volume: 0, silenced: true, reason: 'the input volume is at zero' }),
      { muted: true, reason: 'the input volume is at zero' },
    ],
    [
      'a silenced device without a reason',
      state({ muted: true, silenced: true }),
      { muted: true, reason: 'your microphone is muted' },
    ],
    [
      'a silenced device with an empty reason',
      state({ muted: true, silenced: true, reason: '' }),
      { muted: true, reason: 'your microphone is muted' },
    ],
    [
      'a silenced device the platform cannot vouch for',
      state({ supported: false, silenced: true }),
      notMuted,
    ],
    ['no answer', null, notMuted],
    ['a failed call', new Error('Internal error: not registered'), notMuted],
  ];
  for (const [what, reply, expected] of cases) {
    const asked = [];
    const question = inputDeviceQuestion(async (command) => {
      asked.push(command);
      if (reply instanceof Error) throw reply;
      return reply;
    });
    assert.deepEqual(await question(), expected, what);
    assert.deepEqual(asked, ['input_device_state'], what);
  }
});

test('on this platform a silent take gets the neutral notice', async () => {
  const take = watchedTake({
    deviceSilenced: inputDeviceQuestion(async () => ({
      supported: false,
      muted: null,
      volume: null,
      silenced: false,
      reason: null,
    })),
  });
  take.watch.start();
  take.time.advance(30 * SECOND);
  await settle();
  take.time.advance(31 * SECOND);
  assert.deepEqual(take.notices.map((notice) => notice.body), [NEUTRAL_SILENCE_BODY]);
});

// A take's stream over the back end's feed, as feedStream.js shapes it: the test sends pieces.
function feedStreamFake() {
  const subscribers = new Set();
  return {
    isFeed: true,
    rate: 48000,
    subscribe(onPcm) {
      subscribers.add(onPcm);
      return () => subscribers.delete(onPcm);
    },
    getAudioTracks: () => [{ muted: false }],
    send(level, ms = 100) {
      const samples = new Float32Array((48000 * ms) / 1000);
      for (let i = 0; i < samples.length; i += 1) samples[i] = i % 2 === 0 ? level : -level;
      for (const onPcm of [...subscribers]) onPcm(samples, 48000);
    },
    get listeners() {
      return subscribers.size;
    },
  };
}

test('over the feed the watch measures the pieces themselves and judges speech on exactly them', async () => {
  const time = fakeTime();
  const notices = [];
  const watch = createRecordingWatch({
    ...time,
    notify: (notice) => notices.push(notice.kind),
    AudioContext: class {
      constructor() {
        throw new Error('no audio graph is built over the feed');
      }
    },
  });
  const stream = feedStreamFake();
  watch.start(stream);
  assert.equal(stream.listeners, 2, 'the level and the speech meter listen to the feed');
  // A second of speech, then silence that the pieces themselves carry.
  for (let i = 0; i < 10; i += 1) {
    stream.send(0.3);
    time.advance(100);
  }
  for (let i = 0; i < 610; i += 1) {
    stream.send(0.0001);
    time.advance(100);
  }
  assert.deepEqual(notices, ['silence'], 'a minute of silent pieces warns once');
  const reading = await watch.speechTake();
  assert.ok(reading.speechMs >= 900 && reading.speechMs <= 1100, `speech ${reading.speechMs} ms`);
  assert.equal(reading.unmeasuredMs, 0, 'every recorded sample was measured');
  watch.stop();
  assert.equal(stream.listeners, 0, 'the watch lets go of the feed at stop');

  // A silent take reads silent; a feed that sends nothing is no measurement, never silence.
  const quiet = createRecordingWatch({ ...time, notify: (notice) => notices.push(notice.kind) });
  const silent = feedStreamFake();
  quiet.start(silent);
  for (let i = 0; i < 20; i += 1) silent.send(0);
  const silentReading = await quiet.speechTake();
  assert.equal(silentReading.speechMs, 0);
  time.advance(2 * MINUTE);
  assert.deepEqual(notices, ['silence'], 'a stalled feed raised no silence notice');
  quiet.stop();
});
