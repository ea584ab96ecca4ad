// The speech meter: measures every sample of a take on the audio thread and says how much of it
// held sound. A transcription model given pure silence invents words, so a take the meter heard
// as silent is sent flagged `silent` and never reaches a model. Every doubt is settled as sound:
// a quiet speaker must never be cut off, and a reading that cannot be trusted is no reading.
//
// Time the meter did not hear counts as sound, so a meter that comes up late makes a silent take
// read as sound. The meter therefore runs in the page's audio context (pageAudio.js), into which
// the page loads its worklet once, ahead of the first take (prepareSpeechMeter), rather than in a
// fresh context per take that would have to load the worklet while the take runs.

import { pageAudio } from './pageAudio.js';

export const SPEECH_FRAME_MS = 20;
export const SPEECH_THRESHOLD_DB = -56;
export const SPEECH_RMS_THRESHOLD = 10 ** (SPEECH_THRESHOLD_DB / 20);
export const RELATIVE_MARGIN_DB = 12;
export const RELATIVE_MIN_DB = -72;
export const MIN_TAKE_SPEECH_MS = 150;
export const COVERAGE_SLACK_MS = 60;
export const START_ALLOWANCE_MS = 100;
export const LEVEL_BINS = 140;
export const REPLY_TIMEOUT_MS = 500;
export const CHANNEL_LIMIT = 32;
export const PROCESSOR_NAME = 'quillan-speech-meter';

const MODULE_URL = new URL('./speechMeterWorklet.js', import.meta.url).href;
const FLOOR_FRACTION = 0.05;
const FLOOR_MIN_RANK = 3;
// Bins 0..55 hold everything louder than -56 dBFS.
const ABSOLUTE_LAST_BIN = -SPEECH_THRESHOLD_DB - 1;
// Bins 0..71 hold everything louder than -72 dBFS.
const RELATIVE_LAST_BIN = -RELATIVE_MIN_DB - 1;

// The 1 dB bin of a frame's mean square: bin i holds frames from -(i+1) to -i dBFS, -1 is digital
// silence. The audio-thread processor repeats this line for line.
export function levelBin(meanSq) {
  if (!(meanSq > 0)) return -1;
  const bin = Math.floor(-10 * Math.log10(meanSq));
  return Math.min(LEVEL_BINS - 1, Math.max(0, bin));
}

// The noise floor's bin: the level of the k-th quietest non-zero frame, k = max(3, 5 % of them);
// -1 when fewer than three frames were measured. Never the quietest frame, so one half-silent
// frame as the microphone comes up cannot put the floor at nothing.
export function noiseFloorBin(hist) {
  let total = 0;
  for (let i = 0; i < LEVEL_BINS; i++) total += hist[i] || 0;
  if (total < FLOOR_MIN_RANK) return -1;
  const rank = Math.max(FLOOR_MIN_RANK, Math.ceil(total * FLOOR_FRACTION));
  let seen = 0;
  for (let i = LEVEL_BINS - 1; i >= 0; i--) {
    seen += hist[i] || 0;
    if (seen >= rank) return i;
  }
  return -1;
}

// A tally as a reading: sound is every frame above -56 dBFS, or at least 12 dB above the take's
// noise floor while still above -72 dBFS.
export function summarizeLevels(hist, zero, peak) {
  let total = 0;
  for (let i = 0; i < LEVEL_BINS; i++) total += hist[i] || 0;
  const floor = noiseFloorBin(hist);
  let lastCounted = ABSOLUTE_LAST_BIN;
  if (floor >= 0) {
    const relative = Math.min(floor - RELATIVE_MARGIN_DB, RELATIVE_LAST_BIN);
    lastCounted = Math.max(ABSOLUTE_LAST_BIN, relative);
  }
  let sound = 0;
  for (let i = 0; i <= lastCounted; i++) sound += hist[i] || 0;
  return {
    speechMs: sound * SPEECH_FRAME_MS,
    totalMs: (total + zero) * SPEECH_FRAME_MS,
    floorDb: floor >= 0 ? -floor : null,
    peak,
  };
}

export function frameLength(sampleRate) {
  return Math.max(1, Math.round((sampleRate * SPEECH_FRAME_MS) / 1000));
}

// The audio thread's frame arithmetic on this thread, so that it can be checked without audio.
// `push` takes one channel or a list of equal-length channels; `read(reset)` gives the summary
// and, with `reset`, starts a new tally (a frame in progress carries on). The live meter does not
// use it.
export function createLevelAccumulator(sampleRate) {
  const frameLen = frameLength(sampleRate);
  const sums = new Float64Array(CHANNEL_LIMIT);
  let count = 0;
  let hist = new Uint32Array(LEVEL_BINS);
  let zero = 0;
  let peak = 0;

  function push(input) {
    if (!input || input.length === 0) return;
    const channels = typeof input[0] === 'number' ? [input] : input;
    const used = Math.min(CHANNEL_LIMIT, channels.length);
    const length = channels[0].length;
    for (let s = 0; s < length; s++) {
      for (let c = 0; c < used; c++) {
        const v = channels[c][s];
        sums[c] += v * v;
        const a = Math.abs(v);
        if (a > peak) peak = a;
      }
      if (++count >= frameLen) {
        // The loudest channel decides: a microphone on the second input is not diluted by noise
        // on the first.
        let loudest = 0;
        for (let c = 0; c < CHANNEL_LIMIT; c++) {
          if (sums[c] > loudest) loudest = sums[c];
          sums[c] = 0;
        }
        count = 0;
        const bin = levelBin(loudest / frameLen);
        if (bin < 0) zero++;
        else hist[bin]++;
      }
    }
  }

  function read(reset = false) {
    const summary = summarizeLevels(hist, zero, peak);
    if (reset) {
      hist = new Uint32Array(LEVEL_BINS);
      zero = 0;
      peak = 0;
    }
    return summary;
  }

  return { push, read };
}

// A reading can be trusted when it exists, its figures are numbers and it measured something.
function isTrusted(stats) {
  return (
    stats != null &&
    Number.isFinite(stats.speechMs) &&
    Number.isFinite(stats.unmeasuredMs) &&
    stats.totalMs > 0
  );
}

// True only for a trusted reading with under 150 ms of sound, every unheard millisecond counted as
// sound.
export function isSilentTake(stats) {
  return isTrusted(stats) && stats.speechMs + stats.unmeasuredMs < MIN_TAKE_SPEECH_MS;
}

// The speech value a segment is journalled with; undefined (left out of the command) when the
// reading cannot be trusted. Only exactly 0 makes the back end skip the segment.
export function segmentSpeechMs(stats) {
  if (!isTrusted(stats)) return undefined;
  return Math.round(stats.speechMs + stats.unmeasuredMs);
}

function defaultClock() {
  const perf = globalThis.performance;
  if (perf && typeof perf.now === 'function') return () => perf.now();
  return () => Date.now();
}

// One module load per audio context; the pending load is shared by every meter on it.
const moduleLoads = new WeakMap();

function loadWorklet(context, url) {
  let load = moduleLoads.get(context);
  if (!load) {
    load = Promise.resolve()
      .then(() => context.audioWorklet.addModule(url))
      .catch((error) => {
        // A later meter on this context may try again.
        moduleLoads.delete(context);
        throw error;
      });
    moduleLoads.set(context, load);
  }
  return load;
}

function workletNodeType(env) {
  return 'AudioWorkletNode' in env ? env.AudioWorkletNode : globalThis.AudioWorkletNode;
}

// Loads the processor into the page's audio context ahead of the first take and, given the stream
// the takes will measure, makes its source node there, so that a take's meter hears it from its
// first moment. Resolves when done; nothing throws. `env` as for createSpeechMeter.
export function prepareSpeechMeter(stream = null, env = {}) {
  const page = env.pageAudio ?? pageAudio();
  if (!page.available || typeof workletNodeType(env) !== 'function') return Promise.resolve();
  return page.prepare([env.moduleUrl || MODULE_URL], stream);
}

// Meters a take that reads the back end's microphone feed (feedStream.js): every piece of the
// take's PCM, the same pieces the recorder encodes, is filed into the segment's and the take's
// tallies on the page's thread. The feed hands over every sample read, in order, or fails the take
// on a gap, so nothing the recording holds goes unheard: a reading taken after the recorder's
// flush has measured exactly what was recorded, and `unmeasuredMs` is 0. A take that measured no
// frame at all gives no reading (which counts as sound). Same interface as createSpeechMeter.
export function createFeedSpeechMeter(stream) {
  let take = null;
  let segment = null;
  let stopped = false;
  const unsubscribe = stream.subscribe((samples, rate) => {
    if (stopped) return;
    take ??= createLevelAccumulator(rate);
    segment ??= createLevelAccumulator(rate);
    take.push(samples);
    segment.push(samples);
  });

  function read(tally, reset) {
    if (stopped || !tally) return Promise.resolve(null);
    const summary = tally.read(reset);
    return Promise.resolve({ ...summary, unmeasuredMs: 0 });
  }

  return {
    ready: Promise.resolve(true),
    segment: () => read(segment, true),
    take: () => read(take, false),
    stop() {
      stopped = true;
      unsubscribe();
    },
  };
}

// Meters `source` (the take's stream source on `context`). A stream's source is metered in the
// page's audio context, through a source node of its own there; any other source in `context`.
// `env` replaces the web view's worklet node type, timers, module address and page audio (tests).
// Every read resolves, to null when there is nothing trustworthy to report; nothing throws.
export function createSpeechMeter(context, source, clock = defaultClock(), env = {}) {
  const WorkletNode = workletNodeType(env);
  const setTimer = env.setTimeout || globalThis.setTimeout.bind(globalThis);
  const clearTimer = env.clearTimeout || globalThis.clearTimeout.bind(globalThis);
  const now = clock;
  const moduleUrl = env.moduleUrl || MODULE_URL;

  const takeStart = now();
  let segmentStart = takeStart;
  let firstSegment = true;
  let node = null;
  let graph = null; // { context, source, release }: where the processor runs
  let stopped = false;
  let nextId = 1;
  const waiting = new Map();

  function settle(id, value) {
    const entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    clearTimer(entry.timer);
    entry.resolve(value);
  }

  function onReply(event) {
    const data = event && event.data;
    if (!data || !waiting.has(data.id)) return;
    const entry = waiting.get(data.id);
    if (!data.hist) {
      settle(data.id, null);
      return;
    }
    const summary = summarizeLevels(data.hist, Number(data.zero) || 0, Number(data.peak) || 0);
    const unmeasuredMs = Math.max(
      0,
      now() - entry.windowStart - summary.totalMs - COVERAGE_SLACK_MS - entry.allowance,
    );
    settle(data.id, { ...summary, unmeasuredMs });
  }

  // Where the processor runs: the page's context for a stream's source, kept running while the
  // meter lives and asked to run at once; else the given context.
  function chooseGraph() {
    const page = env.pageAudio ?? pageAudio();
    const stream = source?.mediaStream;
    if (stream && page.available) {
      const use = page.use();
      return page
        .load(moduleUrl)
        .then(() => page.context())
        .then(
          (pageContext) => ({
            context: pageContext,
            source: page.sourceFor(pageContext, stream),
            release: use.release,
          }),
          (error) => {
            use.release();
            throw error;
          },
        );
    }
    if (!context || !context.audioWorklet) return Promise.resolve(null);
    return loadWorklet(context, moduleUrl).then(() => ({ context, source, release: () => {} }));
  }

  async function connect() {
    if (typeof WorkletNode !== 'function') return false;
    let built = null;
    try {
      graph = await chooseGraph();
      if (!graph) return false;
      if (stopped) {
        letGo();
        return false;
      }
      built = new WorkletNode(graph.context, PROCESSOR_NAME, {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
        channelCountMode: 'max',
      });
      built.port.onmessage = onReply;
      graph.source.connect(built);
      // The output carries only zeros; the connection keeps the engine from skipping a node
      // whose output goes nowhere.
      built.connect(graph.context.destination);
      node = built;
      return true;
    } catch {
      if (built) teardown(built);
      letGo();
      return false;
    }
  }

  function teardown(target) {
    try {
      graph.source.disconnect(target);
    } catch {}
    try {
      target.disconnect();
    } catch {}
    try {
      target.port.onmessage = null;
      target.port.close();
    } catch {}
  }

  function letGo() {
    graph?.release();
    graph = null;
  }

  function read(kind) {
    if (!node || stopped) return Promise.resolve(null);
    const id = nextId++;
    let windowStart = takeStart;
    let allowance = 0;
    if (kind === 'segment') {
      windowStart = segmentStart;
      allowance = firstSegment ? START_ALLOWANCE_MS : 0;
      // The processor starts its new tally a little later, which can only overstate unheard time.
      segmentStart = now();
      firstSegment = false;
    }
    return new Promise((resolve) => {
      const timer = setTimer(() => settle(id, null), REPLY_TIMEOUT_MS);
      waiting.set(id, { resolve, timer, windowStart, allowance });
      try {
        node.port.postMessage({ id, kind });
      } catch {
        settle(id, null);
      }
    });
  }

  function stop() {
    if (stopped) return;
    stopped = true;
    for (const id of [...waiting.keys()]) settle(id, null);
    if (node) teardown(node);
    node = null;
    letGo();
  }

  return {
    ready: connect(),
    segment: () => read('segment'),
    take: () => read('take'),
    stop,
  };
}
