// The warm microphone's acquisition, keep-alive and self-healing loop, with a fake microphone,
// audio context and timers. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { MIC_NOT_READY_MESSAGE, createWarmMic } from '../js/warmMic.js';

const CONSTRAINTS = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };

// Lets every promise chain that waits on nothing but promises run to its end.
const flush = () => new Promise((resolve) => setImmediate(resolve));

function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  return {
    get now() {
      return now;
    },
    get pending() {
      return pending.size;
    },
    setTimeout(fn, ms) {
      const id = nextId++;
      pending.set(id, { fn, at: now + ms });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    // Runs the timers due by now + ms in time order, letting each one's promise work finish.
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...pending].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await flush();
      }
      now = end;
      await flush();
    },
  };
}

class FakeTrack {
  constructor() {
    this.readyState = 'live';
    this.muted = false;
    this.stopped = false;
    this.listeners = {};
  }
  addEventListener(name, fn) {
    (this.listeners[name] ||= []).push(fn);
  }
  fire(name) {
    if (name === 'mute') this.muted = true;
    if (name === 'unmute') this.muted = false;
    if (name === 'ended') this.readyState = 'ended';
    for (const fn of this.listeners[name] || []) fn();
  }
  stop() {
    this.stopped = true;
    this.readyState = 'ended';
  }
}

class FakeStream {
  constructor() {
    this.track = new FakeTrack();
  }
  get active() {
    return this.track.readyState === 'live';
  }
  getAudioTracks() {
    return [this.track];
  }
  getTracks() {
    return [this.track];
  }
}

// A microphone whose requests the test answers: each request waits until granted or refused.
function fakeMicrophone(timers) {
  const requests = [];
  function getUserMedia(constraints) {
    return new Promise((resolve, reject) => {
      requests.push({
        constraints,
        at: timers.now,
        grant: () => {
          const stream = new FakeStream();
          resolve(stream);
          return stream;
        },
        refuse: () => reject(new DOMException('Permission denied', 'NotAllowedError')),
      });
    });
  }
  return { requests, getUserMedia };
}

// A microphone that answers every request at once, refusing while `answers.fail` is set.
function autoMicrophone(timers, answers = { fail: false }) {
  const mic = fakeMicrophone(timers);
  const request = mic.getUserMedia;
  mic.getUserMedia = (constraints) => {
    const pending = request(constraints);
    const entry = mic.requests.at(-1);
    if (answers.fail) entry.refuse();
    else entry.stream = entry.grant();
    return pending;
  };
  return mic;
}

function fakeAudioContext(log) {
  return class {
    constructor() {
      this.state = 'running';
      this.destination = { name: 'destination' };
      this.listeners = {};
      log.push('context');
      log.contexts.push(this);
    }
    addEventListener(name, fn) {
      (this.listeners[name] ||= []).push(fn);
    }
    suspend() {
      this.state = 'suspended';
      for (const fn of this.listeners.statechange || []) fn();
    }
    resume() {
      log.push('resume');
      this.state = 'running';
      return Promise.resolve();
    }
    createGain() {
      return {
        gain: { value: 1 },
        connect(target) {
          log.push(`gain ${this.gain.value} -> ${target.name}`);
        },
      };
    }
    createMediaStreamSource(stream) {
      return {
        connect: () => log.push('source -> gain'),
        disconnect: () => log.push('source disconnected'),
        stream,
      };
    }
  };
}

function setup({ mic, isBusy = () => false, AudioContext, prepare, keepAlive = true } = {}) {
  const timers = fakeTimers();
  const microphone = mic ? mic(timers) : autoMicrophone(timers);
  const audioLog = Object.assign([], { contexts: [] });
  const warnings = [];
  const notes = [];
  const prepared = [];
  const warm = createWarmMic({
    isBusy,
    keepAlive,
    getUserMedia: microphone.getUserMedia,
    AudioContext: AudioContext === undefined ? fakeAudioContext(audioLog) : AudioContext,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    constraints: CONSTRAINTS,
    prepare: prepare ?? ((stream) => prepared.push(stream)),
    log: (...args) => warnings.push(args),
    info: (...args) => notes.push(args.join(' ')),
  });
  return { warm, timers, microphone, audioLog, warnings, prepared, notes };
}

test('a take on a live stream gets that stream without a microphone request', async () => {
  const { warm, microphone } = setup();
  await warm.warmUp();
  assert.equal(microphone.requests.length, 1);
  assert.deepEqual(microphone.requests[0].constraints, { audio: CONSTRAINTS });
  const stream = await warm.acquireForRecording();
  assert.equal(stream, microphone.requests[0].stream);
  assert.equal(microphone.requests.length, 1);
});

test('callers waiting for the microphone share one request', async () => {
  const { warm, microphone } = setup({ mic: fakeMicrophone });
  const first = warm.ensure();
  const second = warm.ensure();
  await flush();
  assert.equal(microphone.requests.length, 1);
  const granted = microphone.requests[0].grant();
  assert.deepEqual(await Promise.all([first, second]), [granted, granted]);
  assert.equal(warm.isUsable(), true);
});

test('a refused request rejects with the request error and leaves nothing in flight', async () => {
  const { warm, microphone } = setup({ mic: fakeMicrophone });
  const attempt = warm.ensure();
  await flush();
  microphone.requests[0].refuse();
  await assert.rejects(attempt, { name: 'NotAllowedError' });
  const retry = warm.ensure();
  await flush();
  assert.equal(microphone.requests.length, 2);
  microphone.requests[1].grant();
  await retry;
});

test('an unusable stream is replaced after its tracks are stopped', async () => {
  const { warm, microphone } = setup();
  await warm.warmUp();
  const old = microphone.requests[0].stream;
  old.track.muted = true;
  assert.equal(warm.isUsable(), false);
  const fresh = await warm.ensure();
  assert.notEqual(fresh, old);
  assert.equal(old.track.stopped, true);
  assert.equal(warm.isUsable(), true);
});

test('a track muted and unmuted within the delay makes no request', async () => {
  const { warm, timers, microphone } = setup();
  await warm.warmUp();
  const { track } = microphone.requests[0].stream;
  track.fire('mute');
  await timers.advance(1000);
  track.fire('unmute');
  assert.equal(timers.pending, 0);
  await timers.advance(60000);
  assert.equal(microphone.requests.length, 1);
  assert.equal(timers.pending, 0);
});

test('an ended track is re-opened after 1.5 s', async () => {
  const { warm, timers, microphone } = setup();
  await warm.warmUp();
  microphone.requests[0].stream.track.fire('ended');
  await timers.advance(1499);
  assert.equal(microphone.requests.length, 1);
  await timers.advance(1);
  assert.equal(microphone.requests.length, 2);
  assert.equal(warm.isUsable(), true);
  assert.equal(timers.pending, 0);
});

test('while the microphone is busy elsewhere re-warms wait, each after the same delay', async () => {
  let busy = true;
  const asked = [];
  const { warm, timers, microphone } = setup({
    isBusy: () => {
      asked.push(timers.now);
      return Promise.resolve(busy);
    },
  });
  await warm.warmUp();
  microphone.requests[0].stream.track.fire('mute');
  await timers.advance(4500);
  assert.deepEqual(asked, [1500, 3000, 4500]);
  assert.equal(microphone.requests.length, 1);
  busy = false;
  await timers.advance(1500);
  assert.deepEqual(
    microphone.requests.map((r) => r.at),
    [0, 6000],
  );
  assert.equal(warm.isUsable(), true);
});

test('failing requests are retried 1.5, 3, 6, 12, 24 and then every 30 s apart', async () => {
  const { warm, timers, microphone } = setup({ mic: (t) => autoMicrophone(t, { fail: true }) });
  await warm.warmUp();
  await timers.advance(200000);
  const times = microphone.requests.map((r) => r.at);
  const gaps = times.slice(1).map((at, i) => at - times[i]);
  assert.deepEqual(gaps.slice(0, 8), [1500, 3000, 6000, 12000, 24000, 30000, 30000, 30000]);
});

test('a recovered stream resets the back-off', async () => {
  const answers = { fail: true };
  const { warm, timers, microphone } = setup({ mic: (t) => autoMicrophone(t, answers) });
  await warm.warmUp();
  await timers.advance(4500); // failed attempts at 1.5 s and 4.5 s
  answers.fail = false;
  await timers.advance(6000); // succeeds at 10.5 s
  assert.equal(warm.isUsable(), true);
  microphone.requests.at(-1).stream.track.fire('ended');
  const before = microphone.requests.length;
  await timers.advance(1500);
  assert.equal(microphone.requests.length, before + 1);
});

test('a take gives up on a deferred request after 2.5 s; the late stream serves the next', async () => {
  const { warm, timers, microphone } = setup({ mic: fakeMicrophone });
  const take = warm.acquireForRecording();
  const outcome = take.then(
    () => 'resolved',
    (error) => error.message,
  );
  await timers.advance(2499);
  await timers.advance(1);
  assert.equal(await outcome, MIC_NOT_READY_MESSAGE);
  const late = microphone.requests[0].grant();
  await flush();
  assert.equal(await warm.acquireForRecording(), late);
  assert.equal(microphone.requests.length, 1);
  assert.equal(timers.pending, 0);
});

test('the end of a take leaves the warm stream running', async () => {
  const { warm, microphone } = setup();
  await warm.warmUp();
  const stream = await warm.acquireForRecording();
  warm.releaseAfterRecording(stream);
  assert.equal(stream.track.stopped, false);
  assert.equal(warm.isUsable(), true);
});

test('the keep-alive feeds the stream into a silent sink and resumes a suspended context', async () => {
  const { warm, audioLog } = setup();
  await warm.warmUp();
  assert.deepEqual([...audioLog], ['context', 'gain 0 -> destination', 'source -> gain']);
  audioLog.contexts[0].suspend();
  assert.equal(audioLog.at(-1), 'resume');
  assert.equal(audioLog.contexts[0].state, 'running');
});

test('a replaced stream moves the keep-alive to the new stream on the same context', async () => {
  const { warm, microphone, audioLog } = setup();
  await warm.warmUp();
  microphone.requests[0].stream.track.muted = true;
  await warm.ensure();
  assert.equal(audioLog.contexts.length, 1);
  assert.deepEqual(audioLog.slice(-2), ['source disconnected', 'source -> gain']);
});

test('by default nothing consumes the idle stream: no audio context, and a take still gets it', async () => {
  const { warm, audioLog, microphone } = setup({ keepAlive: false });
  await warm.warmUp();
  assert.deepEqual([...audioLog], []);
  assert.equal(await warm.acquireForRecording(), microphone.requests[0].stream);
});

test('a muted or ended warm track is logged once for each event before it is opened again', async () => {
  const { warm, timers, microphone, notes } = setup({ keepAlive: false });
  await warm.warmUp();
  microphone.requests[0].stream.track.muted = true;
  microphone.requests[0].stream.track.fire('mute');
  await timers.advance(1500);
  assert.equal(microphone.requests.length, 2);
  microphone.requests[1].stream.track.fire('ended');
  assert.deepEqual(notes, [
    '[quillan] warm microphone track muted; opening it again',
    '[quillan] warm microphone track ended; opening it again',
  ]);
});

test('a keep-alive that cannot be built is logged and the stream is still offered', async () => {
  class Broken {
    constructor() {
      throw new Error('no audio device');
    }
  }
  const { warm, warnings } = setup({ AudioContext: Broken });
  await warm.warmUp();
  assert.equal(warm.isUsable(), true);
  assert.equal(warnings.length, 1);
  assert.equal(warnings[0][0], '[quillan] mic keep-alive setup failed');
  assert.equal(warnings[0][1].message, 'no audio device');
});

test('every stream the warm microphone opens has the take audio prepared for it', async () => {
  const { warm, timers, microphone, prepared } = setup();
  await warm.warmUp();
  assert.deepEqual(prepared, [microphone.requests[0].stream]);
  microphone.requests[0].stream.track.fire('ended');
  await timers.advance(1500);
  assert.deepEqual(prepared, microphone.requests.map((request) => request.stream));
});

test('a preparation that fails is logged and the warm stream is offered all the same', async () => {
  const failures = [
    () => Promise.reject(new Error('no worklet here')),
    () => {
      throw new Error('no worklet here');
    },
  ];
  for (const prepare of failures) {
    const { warm, warnings, microphone } = setup({ prepare });
    await warm.warmUp();
    await flush();
    assert.equal(warm.isUsable(), true);
    assert.equal(await warm.acquireForRecording(), microphone.requests[0].stream);
    assert.deepEqual(
      warnings.map(([text, error]) => [text, error.message]),
      [['[quillan] preparing the recording audio failed', 'no worklet here']],
    );
  }
});

test('events of a replaced stream do not trigger a re-warm', async () => {
  const { warm, timers, microphone } = setup();
  await warm.warmUp();
  const old = microphone.requests[0].stream;
  old.track.muted = true;
  await warm.ensure();
  old.track.fire('ended');
  assert.equal(timers.pending, 0);
});

test('without constraints of its own the microphone is asked with the recorder module ones', async () => {
  const timers = fakeTimers();
  const microphone = autoMicrophone(timers);
  const warm = createWarmMic({ getUserMedia: microphone.getUserMedia, AudioContext: null });
  await warm.ensure();
  const { MIC_CONSTRAINTS } = await import('../js/audio.js');
  assert.deepEqual(microphone.requests[0].constraints, { audio: MIC_CONSTRAINTS });
});

// The back end's feed client: opens succeed (or fail while `down`), each feed can be ended.
function fakeFeeds() {
  const opened = [];
  const feeds = {
    down: false,
    opened,
    supported: async () => true,
    async open() {
      if (feeds.down) throw new Error('could not open the microphone: the sound server cannot be reached');
      const listeners = new Set();
      const feed = {
        id: `feed-${opened.length + 1}`,
        rate: 48000,
        ended: false,
        endedWith: null,
        taps: [],
        onEnded: (listener) => listeners.add(listener),
        startTap: async () => {
          const name = `${feed.id}:tap-${feed.taps.length + 1}`;
          feed.taps.push({ name, ended: false });
          return name;
        },
        endTap: (name) => {
          const tap = feed.taps.find((t) => t.name === name);
          if (tap) tap.ended = true;
        },
        flush: async () => {},
        close: () => {
          feed.closed = true;
        },
        end(reason) {
          feed.ended = true;
          feed.endedWith = new Error(reason);
          for (const listener of listeners) listener(feed.endedWith);
        },
      };
      opened.push(feed);
      return feed;
    },
  };
  return feeds;
}

function setupFeed() {
  const timers = fakeTimers();
  const feeds = fakeFeeds();
  const requests = [];
  const notes = [];
  const warm = createWarmMic({
    feeds,
    getUserMedia: async (constraints) => {
      requests.push(constraints);
      throw new Error('the web view microphone was opened');
    },
    AudioContext: class {
      constructor() {
        throw new Error('an audio context was made');
      }
    },
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    prepare: () => {
      throw new Error('the web view audio was prepared');
    },
    log: (...args) => notes.push(args.join(' ')),
    info: (...args) => notes.push(args.join(' ')),
  });
  return { warm, timers, feeds, requests, notes };
}

test('over the back end feed the warm microphone is the feed: each take taps it, none opens a capture', async () => {
  const { warm, feeds, requests } = setupFeed();
  await warm.warmUp();
  assert.equal(feeds.opened.length, 1);
  assert.equal(warm.isUsable(), true);
  for (let take = 1; take <= 2; take += 1) {
    const stream = await warm.acquireForRecording();
    assert.equal(stream.isFeed, true);
    await stream.start();
    warm.releaseAfterRecording(stream);
    assert.deepEqual(
      feeds.opened[0].taps.map((t) => t.ended),
      new Array(take).fill(true),
      'the take ended its own tap',
    );
  }
  assert.equal(feeds.opened.length, 1, 'the takes shared the warm feed');
  assert.equal(feeds.opened[0].closed, undefined, 'which stays open between takes');
  assert.deepEqual(requests, [], 'the web view opened no microphone');
});

test('a feed that ends while idle opens again by itself, backing off while the server is down', async () => {
  const { warm, timers, feeds, notes } = setupFeed();
  await warm.warmUp();
  feeds.down = true;
  feeds.opened[0].end('Connection terminated');
  assert.equal(warm.isUsable(), false);
  assert.ok(notes.some((note) => note.includes('Connection terminated')), 'the end is logged');
  await timers.advance(1500);
  await timers.advance(3000);
  assert.equal(feeds.opened.length, 1, 'nothing opened while the server is down');
  feeds.down = false;
  await timers.advance(6000);
  assert.equal(feeds.opened.length, 2, 'opened again once the server is back');
  assert.equal(warm.isUsable(), true);
  const stream = await warm.acquireForRecording();
  await stream.start();
  assert.equal(feeds.opened[1].taps.length, 1, 'the next take records from the new feed');
});

test('a take whose feed does not open in time gives up after 2.5 s with the not-ready sentence', async () => {
  const { warm, timers, feeds } = setupFeed();
  feeds.open = () => new Promise(() => {}); // the back end never answers
  let outcome = null;
  warm.acquireForRecording().then(
    () => {
      outcome = 'resolved';
    },
    (error) => {
      outcome = error.message;
    },
  );
  await timers.advance(2499);
  assert.equal(outcome, null);
  await timers.advance(1);
  assert.equal(outcome, MIC_NOT_READY_MESSAGE);
});
