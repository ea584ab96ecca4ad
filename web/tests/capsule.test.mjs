// The overlay capsule: state to look and label, flashes, the call offer, and the bars driven by
// levels, on fake elements with injected timers and animation frames. Run with
// `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  applyInitialFocus,
  bindCapsuleEvents,
  buildBars,
  createCapsule,
  BAR_FRAME_MS,
  frameDecay,
} from '../js/capsule.js';
import { bandBarOrder } from '../js/meter.js';

class FakeElement {
  constructor(className = '') {
    this.classes = new Set(className.split(' ').filter(Boolean));
    this.attributes = {};
    this.children = [];
    this.properties = new Map();
    this.layoutReads = 0;
    const classes = this.classes;
    this.classList = {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      contains: (name) => classes.has(name),
      toggle: (name, force) => (force ? classes.add(name) : classes.delete(name), force),
    };
    const properties = this.properties;
    this.style = {
      setProperty: (name, value) => properties.set(name, value),
      removeProperty: (name) => properties.delete(name),
    };
  }
  set className(value) {
    this.classes.clear();
    for (const name of value.split(' ').filter(Boolean)) this.classes.add(name);
  }
  get offsetWidth() {
    this.layoutReads++;
    return 44;
  }
  setAttribute(name, value) {
    this.attributes[name] = value;
  }
  appendChild(child) {
    this.children.push(child);
  }
}

const fakeDocument = { createElement: () => new FakeElement() };

function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      const id = nextId++;
      pending.set(id, { fn, at: now + ms });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, timer] of [...pending].sort((a, b) => a[1].at - b[1].at)) {
        if (timer.at > now) continue;
        pending.delete(id);
        timer.fn();
      }
    },
  };
}

// Animation frames run only when the test says so, with the frame time it gives.
function fakeFrames() {
  let waiting = null;
  let nextHandle = 1;
  return {
    request(cb) {
      waiting = { cb, handle: nextHandle++ };
      return waiting.handle;
    },
    cancel(handle) {
      if (waiting && waiting.handle === handle) waiting = null;
    },
    run(t) {
      const current = waiting;
      waiting = null;
      assert.ok(current, 'no animation frame was requested');
      current.cb(t);
    },
    get requested() {
      return waiting !== null;
    },
  };
}

function fakeAnalyserContext(fill) {
  const made = { closed: false, connected: [], disconnected: false };
  const context = {
    sampleRate: 48000,
    createMediaStreamSource: (stream) => ({
      stream,
      connect: (node) => made.connected.push(node),
      disconnect: () => (made.disconnected = true),
    }),
    createAnalyser: () => {
      const analyser = {
        fftSize: 2048,
        smoothingTimeConstant: 0.8,
        get frequencyBinCount() {
          return this.fftSize / 2;
        },
        getByteFrequencyData: (buffer) => buffer.fill(fill),
      };
      made.analyser = analyser;
      return analyser;
    },
    close: () => {
      made.closed = true;
      return Promise.resolve();
    },
  };
  made.context = context;
  return made;
}

function setup({ capturing = false, createAudioContext, frameIntervalMs = 0 } = {}) {
  const capsule = new FakeElement('capsule');
  const body = new FakeElement('main-focused');
  const barsRow = new FakeElement('bars');
  const bars = buildBars(fakeDocument, barsRow);
  const timers = fakeTimers();
  const frames = fakeFrames();
  const toasts = [];
  const view = createCapsule({
    capsule,
    body,
    bars,
    toast: (...args) => toasts.push(args),
    isCapturing: () => capturing,
    createAudioContext,
    requestFrame: frames.request,
    cancelFrame: frames.cancel,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    frameIntervalMs,
  });
  const classes = () => [...capsule.classes].filter((c) => c !== 'capsule').sort();
  const levels = () => bars.map((bar) => bar.properties.get('--level'));
  return { view, capsule, body, bars, timers, frames, toasts, classes, levels };
}

// The level of the bar that shows band k.
const ORDER = bandBarOrder(9);
const bandLevel = (s, k) => Number(s.levels()[ORDER[k]]);

test('each recording state has its look and its spoken label', () => {
  const cases = [
    ['recording', ['recording'], 'Quillan is recording'],
    ['processing', ['processing'], 'Quillan is transcribing'],
    ['idle', [], 'Quillan is ready'],
    ['paused', [], 'Quillan is ready'],
    [undefined, [], 'Quillan is ready'],
  ];
  for (const [state, looks, label] of cases) {
    const s = setup();
    s.view.setVisual('recording');
    s.view.setVisual(state);
    assert.deepEqual(s.classes(), looks, String(state));
    assert.equal(s.capsule.attributes['aria-label'], label, String(state));
  }
});

test('every outcome flashes its own colour and anything unknown flashes as an error', () => {
  const cases = [
    ['inserted', 'flash-ok'],
    ['saved', 'flash-saved'],
    ['info', 'flash-info'],
    ['error', 'flash-err'],
    ['something else', 'flash-err'],
    [undefined, 'flash-err'],
  ];
  for (const [kind, look] of cases) {
    const s = setup();
    s.view.setVisual('processing');
    s.view.flashCapsule(kind);
    assert.deepEqual(s.classes(), [look, 'processing'].sort(), String(kind));
  }
});

test('a second flash restarts the transition and the 1.6 s timer', () => {
  const s = setup();
  s.view.flashCapsule('info');
  s.timers.advance(1000);
  const reads = s.capsule.layoutReads;
  s.view.flashCapsule('info');
  assert.equal(s.capsule.layoutReads, reads + 1, 'no style recalculation between removing and adding');
  s.timers.advance(1599);
  assert.deepEqual(s.classes(), ['flash-info']);
  s.timers.advance(1);
  assert.deepEqual(s.classes(), []);
});

test('a flash of another kind replaces the running one', () => {
  const s = setup();
  s.view.flashCapsule('saved');
  s.view.flashCapsule('error');
  assert.deepEqual(s.classes(), ['flash-err']);
});

test('a recording state clears a running flash and the call offer', () => {
  const s = setup();
  s.view.offerCall('Zoom');
  s.view.flashCapsule('inserted');
  s.view.setVisual('recording');
  assert.deepEqual(s.classes(), ['recording']);
  // Their timers are gone too: nothing changes later.
  s.timers.advance(60000);
  assert.deepEqual(s.classes(), ['recording']);
});

test('the call offer names the application and fades after 60 s without call-ended', () => {
  const s = setup();
  s.view.offerCall('Zoom');
  assert.deepEqual(s.classes(), ['call-offer']);
  const message = 'Zoom is running — press the record hotkey to capture it.';
  assert.deepEqual(s.toasts, [[message, 'info', 8000]]);
  s.timers.advance(59999);
  assert.deepEqual(s.classes(), ['call-offer']);
  s.timers.advance(1);
  assert.deepEqual(s.classes(), []);
});

test('a call without a name is announced as a call, and call-ended takes the offer away', () => {
  const s = setup();
  s.view.offerCall('');
  assert.equal(s.toasts[0][0], 'A call is running — press the record hotkey to capture it.');
  s.timers.advance(30000);
  s.view.offerCall('Meet');
  s.timers.advance(59999);
  assert.deepEqual(s.classes(), ['call-offer'], 'a repeated offer restarts its timer');
  s.view.clearCallOffer();
  assert.deepEqual(s.classes(), []);
});

test('a call detected while this window captures changes nothing', () => {
  const s = setup({ capturing: true });
  s.view.offerCall('Zoom');
  assert.deepEqual(s.classes(), []);
  assert.deepEqual(s.toasts, []);
});

test('the capsule is hidden exactly while the main window has focus', () => {
  const s = setup();
  assert.ok(s.body.classes.has('main-focused'));
  for (const [focused, hidden] of [
    [false, false],
    [true, true],
    [undefined, false],
    ['yes', false],
  ]) {
    s.view.setMainFocused(focused);
    assert.equal(s.body.classes.has('main-focused'), hidden, String(focused));
  }
});

test('the first focus state comes from the back end; a failed question keeps it hidden', async () => {
  const answers = [
    [async () => false, false],
    [async () => true, true],
    [async () => Promise.reject('no window'), true],
  ];
  for (const [invoke, hidden] of answers) {
    const s = setup();
    await applyInitialFocus(s.view, (name) => (assert.equal(name, 'is_main_focused'), invoke()));
    assert.equal(s.body.classes.has('main-focused'), hidden);
  }
});

test('levels from the main window move the bars, clamped, with an idle wobble underneath', () => {
  const s = setup();
  s.view.setVisual('recording');
  s.view.applyVolume([0.6, 1.7, -0.3, 'loud', null, 0.5]);
  s.frames.run(1000);
  assert.equal(bandLevel(s, 0), 0.6);
  assert.equal(bandLevel(s, 1), 1);
  // Negative, non-numeric and missing levels leave only the wobble: between 0.05 and 0.15.
  for (const k of [2, 3, 4, 6, 7, 8]) {
    assert.ok(bandLevel(s, k) >= 0.05 && bandLevel(s, k) <= 0.15, `band ${k}: ${bandLevel(s, k)}`);
  }
  assert.equal(bandLevel(s, 5), 0.5);
  assert.ok(s.frames.requested, 'the loop goes on');
});

test('bars rise at once and fall smoothly, at the same pace at any frame rate', () => {
  const s = setup();
  s.view.setVisual('recording');
  s.view.applyVolume([1]);
  s.frames.run(0);
  assert.equal(bandLevel(s, 0), 1);
  s.view.applyVolume([0]);
  s.frames.run(33.4);
  assert.equal(bandLevel(s, 0), Number((1 * frameDecay(33.4)).toFixed(3)));
  assert.equal(frameDecay(33.4).toFixed(6), (0.82 * 0.82).toFixed(6));
  // A long gap (a stalled page) counts as 100 ms only.
  const before = bandLevel(s, 0);
  s.frames.run(5000);
  assert.ok(Math.abs(bandLevel(s, 0) - before * frameDecay(100)) < 0.002);
});

test('levels from the main window are ignored while this window has its own analyser', () => {
  const audio = fakeAnalyserContext(0);
  const s = setup({ createAudioContext: () => audio.context });
  s.view.attachVolumeMeter({ id: 'mic' });
  assert.equal(audio.analyser.fftSize, 512);
  assert.equal(audio.analyser.smoothingTimeConstant, 0.55);
  s.view.setVisual('recording');
  s.view.applyVolume(new Array(9).fill(1));
  s.frames.run(0);
  for (let k = 0; k < 9; k++) assert.ok(bandLevel(s, k) < 0.2, `band ${k}: ${bandLevel(s, k)}`);
});

test('the local analyser drives the bars and is shared with the recording watch', () => {
  const audio = fakeAnalyserContext(255);
  const s = setup({ createAudioContext: () => audio.context });
  const stream = { id: 'mic' };
  s.view.attachVolumeMeter(stream);
  const borrowed = s.view.meterAudio();
  assert.equal(borrowed.context, audio.context);
  assert.equal(borrowed.source.stream, stream);
  s.view.setVisual('recording');
  s.frames.run(0);
  assert.deepEqual(s.levels(), new Array(9).fill('1.000'));
  s.view.detachVolumeMeter();
  assert.equal(s.view.meterAudio(), null);
  assert.ok(audio.closed && audio.disconnected);
});

test('a meter that cannot be built leaves the bars wobbling', () => {
  const s = setup({
    createAudioContext: () => {
      throw new Error('no audio');
    },
  });
  s.view.attachVolumeMeter({});
  assert.equal(s.view.meterAudio(), null);
  s.view.setVisual('recording');
  s.view.applyVolume([0.7]);
  s.frames.run(0);
  assert.equal(bandLevel(s, 0), 0.7, 'the main window levels still reach the bars');
});

test('stopping the bars ends the loop and returns them to their resting height', () => {
  const s = setup();
  s.view.setVisual('recording');
  s.view.applyVolume([0.9]);
  s.frames.run(0);
  s.view.setVisual('processing');
  assert.equal(s.frames.requested, false);
  assert.deepEqual(s.levels(), new Array(9).fill(undefined));
  // The old levels are gone: the next take starts from the wobble.
  s.view.setVisual('recording');
  s.frames.run(16);
  assert.ok(bandLevel(s, 0) < 0.2);
});

test('the capsule follows the state, focus, volume and call events', async () => {
  const handlers = {};
  const listen = async (name, handler) => {
    handlers[name] = handler;
    return () => delete handlers[name];
  };
  const s = setup();
  const unlisten = await bindCapsuleEvents(s.view, listen);
  assert.deepEqual(Object.keys(handlers).sort(), [
    'call-detected',
    'call-ended',
    'main-focus',
    'overlay-state',
    'overlay-volume',
    'recording-state',
  ]);
  handlers['main-focus']({ payload: { focused: false } });
  handlers['recording-state']({ payload: { state: 'recording' } });
  handlers['overlay-volume']({ payload: { levels: [0.8] } });
  s.frames.run(0);
  assert.equal(bandLevel(s, 0), 0.8);
  handlers['overlay-state']({ payload: { state: 'processing' } });
  handlers['call-detected']({ payload: { bundleId: 'us.zoom', appName: 'Zoom' } });
  assert.deepEqual(s.classes(), ['call-offer', 'processing']);
  handlers['call-ended']({ payload: null });
  handlers['recording-state']({ payload: null });
  assert.deepEqual(s.classes(), []);
  assert.equal(s.body.classes.has('main-focused'), false);
  assert.equal(unlisten.length, 6);
});

test('one event that cannot be registered does not keep the others away', async () => {
  const registered = [];
  const listen = async (name) => {
    if (name === 'call-detected') throw 'denied';
    registered.push(name);
    return () => {};
  };
  const unlisten = await bindCapsuleEvents(setup().view, listen);
  assert.equal(unlisten.length, 5);
  assert.ok(registered.includes('recording-state'));
});

test('the bars are drawn at most every 50 ms, and stopping them cancels the wait', () => {
  const s = setup({ frameIntervalMs: BAR_FRAME_MS });
  assert.equal(BAR_FRAME_MS, 50);
  s.view.setVisual('recording');
  s.frames.run(0);
  assert.equal(s.frames.requested, false, 'no frame is asked for at once');
  s.timers.advance(49);
  assert.equal(s.frames.requested, false);
  s.timers.advance(1);
  assert.equal(s.frames.requested, true, 'the next frame is asked for 50 ms later');
  s.frames.run(50);
  s.view.setVisual('idle');
  s.timers.advance(100);
  assert.equal(s.frames.requested, false, 'a stopped loop asks for nothing more');
  assert.deepEqual(s.levels(), new Array(9).fill(undefined));
});
