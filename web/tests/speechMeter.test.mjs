// The speech meter: frame arithmetic on synthetic signals, the audio-thread processor against the
// same arithmetic, the silence verdicts and the live meter with a fake worklet node. Run with
// `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  LEVEL_BINS,
  createLevelAccumulator,
  createSpeechMeter,
  isSilentTake,
  levelBin,
  noiseFloorBin,
  prepareSpeechMeter,
  segmentSpeechMs,
  summarizeLevels,
} from '../js/speechMeter.js';
import { PageAudio } from '../js/pageAudio.js';

const RATE = 48000;
const samples = (ms) => Math.round((ms * RATE) / 1000);

// A deterministic generator, so that a noisy room reads the same on every run.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const amplitude = (db) => 10 ** (db / 20);
const silence = (ms) => new Float32Array(samples(ms));

// A 1 kHz tone whose RMS is `db` dBFS: a 20 ms frame holds exactly 20 periods.
function tone(db, ms) {
  const peak = amplitude(db) * Math.SQRT2;
  const at = (i) => peak * Math.sin((2 * Math.PI * 1000 * i) / RATE);
  return Float32Array.from({ length: samples(ms) }, (_, i) => at(i));
}

// Uniform noise whose RMS is `db` dBFS.
function noise(db, ms, seed = 1) {
  const next = random(seed);
  const a = amplitude(db) * Math.sqrt(3);
  return Float32Array.from({ length: samples(ms) }, () => (next() * 2 - 1) * a);
}

function concat(...parts) {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// `signal` with short clicks of `value` laid over it at the given sample offsets.
function withClicks(signal, value, ms, offsets) {
  const out = Float32Array.from(signal);
  for (const at of offsets) out.fill(value, at, at + samples(ms));
  return out;
}

function measure(channels, quantum = 0) {
  const meter = createLevelAccumulator(RATE);
  const list = Array.isArray(channels) ? channels : [channels];
  if (!quantum) meter.push(list);
  else {
    for (let at = 0; at < list[0].length; at += quantum) {
      meter.push(list.map((c) => c.subarray(at, at + quantum)));
    }
  }
  return meter.read();
}

const withCoverage = (reading) => ({ ...reading, unmeasuredMs: 0 });

test('frames fall into 1 dB bins, digital silence apart', () => {
  const cases = [
    [0, -1],
    [-1e-9, -1],
    [NaN, -1],
    [1, 0],
    [4, 0],
    [10 ** -5.55, 55],
    [10 ** -5.65, 56],
    [1e-20, LEVEL_BINS - 1],
  ];
  for (const [meanSq, bin] of cases) assert.equal(levelBin(meanSq), bin, `mean square ${meanSq}`);
});

test('the noise floor is the k-th quietest frame, never the quietest', () => {
  const histogram = (counts) => {
    const hist = new Uint32Array(LEVEL_BINS);
    for (const [bin, n] of Object.entries(counts)) hist[bin] = n;
    return hist;
  };
  const cases = [
    // 20 frames: the third quietest, so the microphone coming up cannot set the floor.
    [{ 130: 1, 70: 2, 40: 17 }, 70],
    // 200 frames: the tenth quietest (5 %).
    [{ 120: 4, 90: 6, 50: 190 }, 90],
    [{ 60: 2 }, -1],
    [{}, -1],
  ];
  for (const [counts, floor] of cases) {
    assert.equal(noiseFloorBin(histogram(counts)), floor, JSON.stringify(counts));
  }
});

test('signals read as sound or silence as a listener would judge them', () => {
  const cases = [
    {
      name: 'three seconds of digital silence',
      signal: silence(3000),
      silent: true,
      speech: [0, 0],
      total: 3000,
    },
    { name: 'room noise at -66 dBFS', signal: noise(-66, 5000), silent: true },
    { name: 'room noise at -60 dBFS', signal: noise(-60, 5000), silent: true },
    { name: 'room noise at -50 dBFS', signal: noise(-50, 5000), silent: false },
    {
      name: 'one syllable at -50 dBFS in a -66 dBFS room',
      signal: concat(noise(-66, 3000, 2), noise(-50, 300, 3), noise(-66, 2700, 4)),
      silent: false,
      speech: [150, Infinity],
    },
    { name: 'a tone at -57 dBFS', signal: tone(-57, 1000), speech: [0, 0] },
    { name: 'a tone at -55 dBFS', signal: tone(-55, 1000), speech: [1000, 1000] },
    ...[-58, -62, -66, -70].map((db) => ({
      name: `speech at ${db} dBFS over a -85 dBFS floor`,
      signal: concat(noise(-85, 300, 5), noise(db, 1500, 6), noise(-85, 300, 7)),
      speech: [1400, Infinity],
    })),
    {
      name: '400 ms of zeros, then a -66 dBFS room',
      signal: concat(silence(400), noise(-66, 3000)),
      silent: true,
    },
    {
      name: '419 ms of zeros, then a -66 dBFS room',
      signal: concat(new Float32Array(samples(419)), noise(-66, 3000)),
      silent: true,
    },
    {
      name: 'hiss at -100, then -88 dBFS',
      signal: concat(noise(-100, 2000, 8), noise(-88, 2000, 9)),
      silent: true,
    },
    {
      name: 'one loud click in digital silence',
      signal: withClicks(silence(4000), 0.5, 4, [samples(1990)]),
      silent: true,
    },
    {
      name: 'four clicks in a -66 dBFS room',
      // Each click inside one frame: 4 x 20 ms of sound.
      signal: withClicks(
        noise(-66, 4000),
        0.3,
        4,
        [500, 1500, 2500, 3500].map((ms) => samples(ms) + 100),
      ),
      silent: true,
    },
  ];
  for (const c of cases) {
    const reading = measure(c.signal);
    if (c.silent !== undefined) {
      const verdict = isSilentTake(withCoverage(reading));
      assert.equal(verdict, c.silent, `${c.name}: ${JSON.stringify(reading)}`);
    }
    if (c.speech) {
      assert.ok(
        reading.speechMs >= c.speech[0] && reading.speechMs <= c.speech[1],
        `${c.name}: ${reading.speechMs} ms of sound`,
      );
    }
    if (c.total !== undefined) assert.equal(reading.totalMs, c.total, c.name);
  }
});

test('a microphone on the second input is heard in full despite noise on the first', () => {
  const first = noise(-80, 1000, 10);
  const second = noise(-40, 1000, 11);
  const reading = measure([first, second], 128);
  assert.equal(reading.speechMs, 1000);
  // The loudest channel decides every frame: no down-mix with the noisy first input.
  assert.deepEqual(reading, measure(second));
});

test('a signal fed whole or in render quanta reads the same', () => {
  const signal = concat(noise(-66, 1000, 12), noise(-45, 730, 13), noise(-70, 1250, 14));
  assert.deepEqual(measure(signal, 128), measure(signal));
});

test('after a reset reading, silence reads as no sound', () => {
  const meter = createLevelAccumulator(RATE);
  meter.push(noise(-40, 1000));
  assert.equal(meter.read(true).speechMs, 1000);
  meter.push(silence(500));
  assert.deepEqual(meter.read(), { speechMs: 0, totalMs: 500, floorDb: null, peak: 0 });
});

test('the peak is the largest sample of any channel', () => {
  const left = withClicks(silence(100), -0.75, 1, [samples(40)]);
  assert.equal(measure([silence(100), left]).peak, 0.75);
});

test('the summary reports the floor in dB and counts digital silence as measured time', () => {
  const hist = new Uint32Array(LEVEL_BINS);
  hist[80] = 100;
  hist[66] = 10; // 14 dB above the floor: sound
  hist[69] = 5; // 11 dB above the floor: not sound
  assert.deepEqual(summarizeLevels(hist, 25, 0.2), {
    speechMs: 200,
    totalMs: 2800,
    floorDb: -80,
    peak: 0.2,
  });
});

test('a reading counts as silent only when trusted and under 150 ms with unheard time', () => {
  const cases = [
    [null, false],
    [{}, false],
    [{ speechMs: 0, totalMs: 3000 }, false],
    [{ speechMs: 0, totalMs: 0, unmeasuredMs: 0 }, false],
    [{ speechMs: 0, totalMs: 3000, unmeasuredMs: 100 }, true],
    [{ speechMs: 0, totalMs: 3000, unmeasuredMs: 200 }, false],
    [{ speechMs: 100, totalMs: 3000, unmeasuredMs: 60 }, false],
    [{ speechMs: NaN, totalMs: 3000, unmeasuredMs: 0 }, false],
  ];
  for (const [stats, silent] of cases) assert.equal(isSilentTake(stats), silent, JSON.stringify(stats));
});

test('a segment journals its sound plus unheard time, or no value when untrusted', () => {
  const cases = [
    [{ speechMs: 0, totalMs: 30000, unmeasuredMs: 0 }, 0],
    [{ speechMs: 20, totalMs: 30000, unmeasuredMs: 0 }, 20],
    [{ speechMs: 0, totalMs: 29000, unmeasuredMs: 940 }, 940],
    [{ speechMs: 12.4, totalMs: 29000, unmeasuredMs: 0.3 }, 13],
    [{ speechMs: 0, totalMs: 30000 }, undefined],
    [null, undefined],
  ];
  for (const [stats, value] of cases) assert.equal(segmentSpeechMs(stats), value, JSON.stringify(stats));
});

// --- The audio-thread processor, loaded with the globals an audio worklet scope provides. ---

let Processor = null;
async function processorClass() {
  if (Processor) return Processor;
  globalThis.sampleRate = RATE;
  globalThis.AudioWorkletProcessor = class {
    constructor() {
      this.port = { sent: [], onmessage: null, postMessage(message) { this.sent.push(message); } };
    }
  };
  globalThis.registerProcessor = (name, type) => {
    assert.equal(name, 'quillan-speech-meter');
    Processor = type;
  };
  await import('../js/speechMeterWorklet.js');
  return Processor;
}

function ask(processor, id, kind) {
  processor.port.onmessage({ data: { id, kind } });
  const reply = processor.port.sent.at(-1);
  assert.equal(reply.id, id);
  return reply;
}

function feed(processor, channels) {
  const list = Array.isArray(channels) ? channels : [channels];
  for (let at = 0; at < list[0].length; at += 128) {
    const quantum = list.map((c) => c.subarray(at, at + 128));
    assert.equal(processor.process([quantum], [[new Float32Array(128)]]), true);
  }
}

test('the audio-thread processor files frames exactly as the page-side arithmetic does', async () => {
  const Type = await processorClass();
  const signals = [
    concat(noise(-66, 3000, 2), noise(-50, 300, 3), noise(-66, 2700, 4)),
    [noise(-80, 1000, 10), noise(-40, 1000, 11)],
    concat(silence(419), noise(-66, 1000)),
  ];
  for (const signal of signals) {
    const processor = new Type();
    feed(processor, signal);
    const reply = ask(processor, 1, 'take');
    assert.deepEqual(summarizeLevels(reply.hist, reply.zero, reply.peak), measure(signal));
  }
});

test('a segment reading starts a new segment tally and leaves the take tally whole', async () => {
  const processor = new (await processorClass())();
  feed(processor, noise(-40, 1000));
  const first = ask(processor, 1, 'segment');
  assert.equal(summarizeLevels(first.hist, first.zero, first.peak).speechMs, 1000);
  feed(processor, silence(500));
  const segment = ask(processor, 2, 'segment');
  assert.deepEqual(summarizeLevels(segment.hist, segment.zero, segment.peak), {
    speechMs: 0,
    totalMs: 500,
    floorDb: null,
    peak: 0,
  });
  const take = ask(processor, 3, 'take');
  assert.equal(summarizeLevels(take.hist, take.zero, take.peak).totalMs, 1500);
});

test('a render quantum without input channels counts no time', async () => {
  const processor = new (await processorClass())();
  for (let i = 0; i < 100; i++) assert.equal(processor.process([[]], [[new Float32Array(128)]]), true);
  assert.equal(processor.process([], []), true);
  const take = ask(processor, 1, 'take');
  assert.equal(summarizeLevels(take.hist, take.zero, take.peak).totalMs, 0);
});

// --- The live meter with a fake worklet node, clock and timers. ---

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
    get pending() {
      return pending.size;
    },
  };
}

function fakeAudio({ addModule = async () => {} } = {}) {
  const nodes = [];
  const events = [];
  const destination = { name: 'destination' };
  const load = (url) => {
    events.push(`load ${url}`);
    return addModule(url);
  };
  const context = { destination, audioWorklet: { addModule: load } };
  const source = {
    connect: (node) => events.push(`source -> ${node.name}`),
    disconnect: (node) => events.push(`source -/-> ${node.name}`),
  };
  class Node {
    constructor(ctx, name, options) {
      assert.equal(ctx, context);
      assert.equal(name, 'quillan-speech-meter');
      this.name = 'meter';
      this.options = options;
      this.requests = [];
      this.port = {
        onmessage: null,
        postMessage: (message) => this.requests.push(message),
        close: () => events.push('port closed'),
      };
      nodes.push(this);
    }
    connect(target) {
      events.push(`meter -> ${target.name}`);
    }
    disconnect() {
      events.push('meter disconnected');
    }
    reply(data) {
      this.port.onmessage({ data });
    }
  }
  return { context, source, Node, nodes, events };
}

// A reply for `heardMs` of quiet frames.
function heard(id, heardMs) {
  const hist = new Uint32Array(LEVEL_BINS);
  hist[100] = heardMs / 20;
  return { id, hist, zero: 0, peak: 0.001 };
}

function liveMeter(audio, clock, timers = fakeTimers()) {
  const meter = createSpeechMeter(audio.context, audio.source, () => clock.now, {
    AudioWorkletNode: audio.Node,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    moduleUrl: 'speechMeterWorklet.js',
  });
  return { meter, timers };
}

test('the meter connects source, processor and destination with every input channel', async () => {
  const audio = fakeAudio();
  const { meter } = liveMeter(audio, { now: 0 });
  assert.equal(await meter.ready, true);
  assert.deepEqual(audio.events, ['load speechMeterWorklet.js', 'source -> meter', 'meter -> destination']);
  assert.equal(audio.nodes[0].options.channelCountMode, 'max');
  assert.deepEqual(audio.nodes[0].options.outputChannelCount, [1]);
});

test('time the processor did not hear counts as sound', async () => {
  const audio = fakeAudio();
  const clock = { now: 0 };
  const { meter } = liveMeter(audio, clock);
  await meter.ready;
  clock.now = 3000;
  const reading = meter.take();
  const [request] = audio.nodes[0].requests;
  assert.equal(request.kind, 'take');
  audio.nodes[0].reply(heard(request.id, 2400));
  const stats = await reading;
  assert.equal(stats.unmeasuredMs, 540);
  assert.equal(isSilentTake(stats), false);
});

test('only the first segment reading forgives a slow start', async () => {
  const audio = fakeAudio();
  const clock = { now: 0 };
  const { meter } = liveMeter(audio, clock);
  await meter.ready;
  const values = [];
  for (const at of [30000, 60000]) {
    clock.now = at;
    const reading = meter.segment();
    const request = audio.nodes[0].requests.at(-1);
    assert.equal(request.kind, 'segment');
    audio.nodes[0].reply(heard(request.id, 29860));
    values.push(segmentSpeechMs(await reading));
  }
  assert.deepEqual(values, [0, 80]);
});

test('a reading the processor does not answer within 500 ms is no reading', async () => {
  const audio = fakeAudio();
  const { meter, timers } = liveMeter(audio, { now: 0 });
  await meter.ready;
  const reading = meter.take();
  timers.advance(499);
  let settled = false;
  reading.then(() => (settled = true));
  await Promise.resolve();
  assert.equal(settled, false);
  timers.advance(1);
  assert.equal(await reading, null);
  // A reply after the time-out changes nothing.
  audio.nodes[0].reply(heard(audio.nodes[0].requests[0].id, 1000));
});

test('a reply without a histogram is no reading', async () => {
  const audio = fakeAudio();
  const { meter, timers } = liveMeter(audio, { now: 0 });
  await meter.ready;
  const reading = meter.take();
  audio.nodes[0].reply({ id: audio.nodes[0].requests[0].id, zero: 10 });
  assert.equal(await reading, null);
  assert.equal(timers.pending, 0);
});

test('without worklet support the meter is not ready and reads nothing', async () => {
  const audio = fakeAudio();
  const meter = createSpeechMeter({ destination: {} }, audio.source, () => 0, {
    AudioWorkletNode: audio.Node,
  });
  assert.equal(await meter.ready, false);
  assert.equal(await meter.take(), null);
  const noNodeType = createSpeechMeter(audio.context, audio.source, () => 0, { AudioWorkletNode: undefined });
  assert.equal(await noNodeType.ready, false);
  assert.deepEqual(audio.events, []);
});

test('a take that ends before the processor is connected has no reading', async () => {
  let finishLoad;
  const audio = fakeAudio({ addModule: () => new Promise((resolve) => (finishLoad = resolve)) });
  const { meter } = liveMeter(audio, { now: 0 });
  assert.equal(await meter.take(), null);
  meter.stop();
  finishLoad();
  assert.equal(await meter.ready, false);
  assert.equal(audio.nodes.length, 0);
});

test('a failed module load or node construction leaves nothing connected', async () => {
  const failing = fakeAudio({ addModule: async () => Promise.reject(new Error('blocked')) });
  assert.equal(await liveMeter(failing, { now: 0 }).meter.ready, false);

  const audio = fakeAudio();
  class Broken extends audio.Node {
    connect() {
      throw new Error('no route');
    }
  }
  const meter = createSpeechMeter(audio.context, audio.source, () => 0, {
    AudioWorkletNode: Broken,
    moduleUrl: 'm',
  });
  assert.equal(await meter.ready, false);
  assert.deepEqual(audio.events.slice(1), [
    'source -> meter',
    'source -/-> meter',
    'meter disconnected',
    'port closed',
  ]);
  assert.equal(await meter.take(), null);
});

test('the worklet module is loaded once per audio context', async () => {
  const audio = fakeAudio();
  const first = liveMeter(audio, { now: 0 }).meter;
  const second = liveMeter(audio, { now: 0 }).meter;
  assert.deepEqual([await first.ready, await second.ready], [true, true]);
  assert.equal(audio.events.filter((e) => e.startsWith('load')).length, 1);
});

test('stopping the meter answers waiting reads with null and takes the processor out', async () => {
  const audio = fakeAudio();
  const { meter, timers } = liveMeter(audio, { now: 0 });
  await meter.ready;
  const waiting = [meter.segment(), meter.take()];
  meter.stop();
  assert.deepEqual(await Promise.all(waiting), [null, null]);
  assert.equal(timers.pending, 0);
  assert.deepEqual(audio.events.slice(-3), ['source -/-> meter', 'meter disconnected', 'port closed']);
  assert.equal(await meter.take(), null);
  assert.equal(audio.nodes[0].requests.length, 2);
});

test('a post that fails is no reading', async () => {
  const audio = fakeAudio();
  const { meter } = liveMeter(audio, { now: 0 });
  await meter.ready;
  audio.nodes[0].port.postMessage = () => {
    throw new Error('port closed');
  };
  assert.equal(await meter.segment(), null);
});

// A machine on which loading a worklet module takes `loadMs`: audio contexts whose module loads
// finish only when the fake clock has moved that far, and processors that hear from the moment
// they are built.
function slowMachine(loadMs) {
  const timers = fakeTimers();
  let now = 0;
  const clock = () => now;
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  // Moves the clock on in 10 ms steps, letting every promise chain run before and after each.
  const advance = async (ms) => {
    for (let step = 0; step < ms; step += 10) {
      await settle();
      now += 10;
      timers.advance(10);
      await settle();
    }
  };
  const world = { contexts: [], loads: [], nodes: [] };
  class Context {
    state = 'suspended';
    destination = { name: 'destination' };
    audioWorklet = {
      addModule: (url) => {
        world.loads.push({ context: this, url });
        return new Promise((resolve) => timers.setTimeout(resolve, loadMs));
      },
    };
    constructor() {
      world.contexts.push(this);
    }
    createMediaStreamSource(mediaStream) {
      const targets = new Set();
      return {
        mediaStream,
        targets,
        connect: (target) => targets.add(target),
        disconnect: (target) => (target ? targets.delete(target) : targets.clear()),
      };
    }
    async resume() {
      this.state = 'running';
    }
    async suspend() {
      this.state = 'suspended';
    }
  }
  class Node {
    constructor(context, name) {
      assert.equal(name, 'quillan-speech-meter');
      this.context = context;
      this.builtAt = now;
      this.requests = [];
      this.port = { onmessage: null, postMessage: (m) => this.requests.push(m), close() {} };
      world.nodes.push(this);
    }
    connect() {}
    disconnect() {}
    // Answers the last request with digital silence for all the time since it was built.
    replySilence() {
      const { id } = this.requests.at(-1);
      const zero = Math.floor((now - this.builtAt) / 20);
      this.port.onmessage({ data: { id, hist: new Uint32Array(LEVEL_BINS), zero, peak: 0 } });
    }
  }
  return { timers, clock, advance, world, Context, Node };
}

// The recording watch meters a fresh audio context of its own for each take; the meter still
// runs where its worklet was loaded ahead.
test('a silent take reads silent on a machine that loads the worklet slowly, once the page has prepared it', async () => {
  const machine = slowMachine(400);
  const page = new PageAudio(machine.Context);
  const env = {
    pageAudio: page,
    AudioWorkletNode: machine.Node,
    setTimeout: machine.timers.setTimeout,
    clearTimeout: machine.timers.clearTimeout,
    moduleUrl: 'speechMeterWorklet.js',
  };
  const stream = { id: 'warm microphone' };
  const prepared = prepareSpeechMeter(stream, env);
  await machine.advance(400);
  await prepared;
  assert.equal(page.available, true);

  const takeContext = new machine.Context();
  const source = takeContext.createMediaStreamSource(stream);
  const meter = createSpeechMeter(takeContext, source, machine.clock, env);
  await machine.advance(3000);
  assert.equal(await meter.ready, true);
  const reading = meter.take();
  machine.world.nodes[0].replySilence();
  const stats = await reading;
  assert.equal(stats.unmeasuredMs, 0, `${stats.unmeasuredMs} ms unheard`);
  assert.equal(isSilentTake(stats), true);
  assert.equal(machine.world.loads.length, 1, 'the take loaded the worklet again');

  meter.stop();
  await machine.advance(10);
  assert.equal(machine.world.contexts[0].state, 'suspended', 'the page context idles after a take');
});

test('a meter on a stream source runs in the page context through the page source, and lets it idle', async () => {
  const machine = slowMachine(0);
  const page = new PageAudio(machine.Context);
  const env = { pageAudio: page, AudioWorkletNode: machine.Node, moduleUrl: 'm' };
  const stream = {};
  const takeContext = new machine.Context();
  const meter = createSpeechMeter(takeContext, takeContext.createMediaStreamSource(stream), () => 0, env);
  await machine.advance(10);
  assert.equal(await meter.ready, true);
  const [pageContext] = machine.world.contexts.filter((c) => c !== takeContext);
  const [node] = machine.world.nodes;
  assert.equal(node.context, pageContext);
  assert.equal(pageContext.state, 'running');
  assert.equal(page.sourceFor(pageContext, stream).targets.has(node), true);
  meter.stop();
  await machine.advance(10);
  assert.equal(pageContext.state, 'suspended');
  assert.equal(page.sourceFor(pageContext, stream).targets.has(node), false);
  assert.deepEqual(machine.world.loads.map(({ context }) => context), [pageContext]);
});
