// The recorder bench in the real web view (driven by bench/recorder_bench.sh): the program's
// recorder (/js/audio.js) over the warm microphone (/js/warmMic.js), as a push-to-talk take
// records. After a first take (which loads the worklet) it holds the warm microphone idle for a
// while and records for as long; then it times takes from the recorder's start() to the first
// PCM block the capture worklet posts to the page and to the first compressed piece; then it is
// idle again. It announces each phase's start and end so that the script can read the
// processes' CPU time at those moments.
//
// Parameters from the address: takes (timed takes after the first, which loads the worklet),
// seconds (length of the idle phase and of the recording), gap (ms between timed takes), after
// (length of the second idle phase, after the timed takes).
import { api, check, expect, report, withTimeout } from './checks.js';
import { AudioRecorder } from '/js/audio.js';
import { createWarmMic } from '/js/warmMic.js';

const params = new URLSearchParams(location.search);
const number = (name, fallback) => {
  const value = Number(params.get(name));
  return Number.isFinite(value) && value > 0 ? value : fallback;
};
const TAKES = number('takes', 20);
const SECONDS = number('seconds', 60);
const GAP_MS = number('gap', 500);
const AFTER_SECONDS = number('after', Math.min(SECONDS, 20));
const TAKE_TIMEOUT_MS = 10000;

const round = (value) => Math.round(value * 10) / 10;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The worklet node the recorder makes for every take, observed: the listener is added before the
// recorder sets its own handler, so the time is taken before the block is encoded. The recorder's
// module reads the constructor when it makes its capture engine, so this runs before any take.
const NativeWorkletNode = globalThis.AudioWorkletNode;
let onPcmBlock = null;
class ObservedWorkletNode extends NativeWorkletNode {
  constructor(...args) {
    super(...args);
    const createdAt = performance.now();
    const rate = args[0].sampleRate;
    this.port.addEventListener('message', (event) => {
      if (event.data?.type !== 'pcm') return;
      const audioMs = (event.data.samples.length * 1000) / rate;
      onPcmBlock?.({ at: performance.now(), createdAt, audioMs });
    });
  }
}
globalThis.AudioWorkletNode = ObservedWorkletNode;

function nearestRank(sorted, fraction) {
  return sorted[Math.max(0, Math.ceil(fraction * sorted.length) - 1)];
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  const median =
    sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  return {
    median: round(median),
    p95: round(nearestRank(sorted, 0.95)),
    min: round(sorted[0]),
    max: round(sorted[sorted.length - 1]),
  };
}

function recorderOver(mic, onchunk) {
  return new AudioRecorder({
    acquireStream: () => mic.acquireForRecording(),
    releaseStream: () => mic.releaseAfterRecording(),
    onchunk,
  });
}

// A promise that `done` (the take) can only reject: a take that ends early ends the wait.
const failWith = (done) =>
  done.then(() => {
    throw 'the take ended before it captured anything';
  });

// One take, stopped once it has delivered its first piece. Times are from start().
async function timedTake(mic) {
  let startedAt = 0;
  let firstBlock = null;
  let gotBlock;
  const block = new Promise((resolve) => (gotBlock = resolve));
  let gotPiece;
  const piece = new Promise((resolve) => (gotPiece = resolve));
  onPcmBlock = (seen) => {
    // A block from the previous take's node, posted while it was closing, is not this take's.
    if (firstBlock !== null || seen.createdAt < startedAt) return;
    firstBlock = seen;
    gotBlock();
  };
  const recorder = recorderOver(mic, () => gotPiece(performance.now()));
  startedAt = performance.now();
  const done = recorder.start();
  try {
    await withTimeout(Promise.race([block, failWith(done)]), TAKE_TIMEOUT_MS, 'the first block');
    const pieceAt = await withTimeout(
      Promise.race([piece, failWith(done)]),
      TAKE_TIMEOUT_MS,
      'the first piece',
    );
    recorder.stop();
    await withTimeout(done, TAKE_TIMEOUT_MS, 'the end of the take');
    return {
      blockMs: firstBlock.at - startedAt,
      blockAudioMs: firstBlock.audioMs,
      pieceMs: pieceAt - startedAt,
    };
  } finally {
    onPcmBlock = null;
    recorder.stop();
  }
}

const mic = createWarmMic();

await check('window-shown', async () => {
  const current = api.window.getCurrentWindow();
  await current.show();
  await current.setFocus();
  return document.visibilityState;
});

await check('warm-mic', async () => {
  await withTimeout(mic.warmUp(), 15000, 'the warm microphone');
  expect(mic.isUsable(), 'the warm microphone is not usable');
  return 'open';
});

await check('first-take', async () => {
  const first = await timedTake(mic);
  return `block_ms=${round(first.blockMs)} piece_ms=${round(first.pieceMs)}`;
});

// The CPU phases: the script reads the processes' CPU time when it sees each report.
await report('idle-start', true, `seconds=${SECONDS}`);
await pause(SECONDS * 1000);
await report('idle-end', true);

await check('recording', async () => {
  let pieces = 0;
  let bytes = 0;
  const recorder = recorderOver(mic, (chunk) => {
    pieces += 1;
    bytes += chunk.blob.size;
  });
  let gotBlock;
  const block = new Promise((resolve) => (gotBlock = resolve));
  onPcmBlock = () => gotBlock();
  const done = recorder.start();
  try {
    await withTimeout(Promise.race([block, failWith(done)]), TAKE_TIMEOUT_MS, 'the first block');
  } finally {
    onPcmBlock = null;
  }
  await report('record-start', true);
  await pause(SECONDS * 1000);
  recorder.stop();
  const result = await withTimeout(done, TAKE_TIMEOUT_MS, 'the end of the take');
  await report('record-end', true, `audio_ms=${result.durationMs}`);
  expect(pieces >= SECONDS - 1, `${pieces} pieces in ${result.durationMs} ms`);
  return `audio_ms=${result.durationMs} pieces=${pieces} bytes=${bytes}`;
});

await check('latency', async () => {
  const takes = [];
  for (let i = 0; i < TAKES; i += 1) {
    await pause(GAP_MS);
    takes.push(await timedTake(mic));
  }
  const block = summary(takes.map((take) => take.blockMs));
  const piece = summary(takes.map((take) => take.pieceMs));
  // The worklet posts whole blocks: its first message comes this much audio after the first
  // captured frame.
  return [
    `takes=${takes.length}`,
    `block_audio_ms=${round(takes[0].blockAudioMs)}`,
    ...Object.entries(block).map(([key, value]) => `block_${key}_ms=${value}`),
    ...Object.entries(piece).map(([key, value]) => `piece_${key}_ms=${value}`),
  ].join(' ');
});

// Idle again after the timed takes: a take that leaves work behind shows here.
await report('idle-after-start', true, `seconds=${AFTER_SECONDS}`);
await pause(AFTER_SECONDS * 1000);
await report('idle-after-end', true);

await report('bench-done', true);
