// The recorder's checks in the real web view: the program's own recorder module (/js/audio.js)
// records the fake microphone into WebM/Opus pieces, and the web view decodes what it wrote.
// The test script plays a spoken recording into the microphone after "speech-recording" and
// then launches the harness again with "--probe --speech-ms=<length of the speech>".
import { api, check, expect, report, withTimeout } from './checks.js';
import { AudioRecorder, defaultRecorders, selectMimeType } from '/js/audio.js';
import { WebmOpusRecorder } from '/js/webmRecorder.js';

const WEBM_OPUS = 'audio/webm;codecs=opus';
const EBML_MAGIC = [0x1a, 0x45, 0xdf, 0xa3];
// A sample this loud is speech; the test script trims the source at the same level.
const SPEECH_LEVEL = 0.02;
const TOLERANCE_MS = 100;

const ms = (seconds) => Math.round(seconds * 1000);

async function decode(blob) {
  const context = new AudioContext();
  try {
    return await context.decodeAudioData(await blob.arrayBuffer());
  } finally {
    context.close().catch(() => {});
  }
}

// Milliseconds from the first to the last sample at speech level, or null in silence.
function speechSpanMs(audio) {
  const samples = audio.getChannelData(0);
  let first = -1;
  let last = -1;
  for (let i = 0; i < samples.length; i += 1) {
    if (Math.abs(samples[i]) < SPEECH_LEVEL) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return null;
  const rate = audio.sampleRate;
  return { fromMs: ms(first / rate), spanMs: ms((last - first + 1) / rate) };
}

async function startsWithHeader(blob) {
  const head = new Uint8Array(await blob.slice(0, 4).arrayBuffer());
  return EBML_MAGIC.every((byte, i) => head[i] === byte);
}

// A take with its chunks; `stopWhen` is a promise after which the take is stopped.
async function take(stopWhen, onStarted = () => {}, options = {}) {
  const chunks = [];
  const segments = [];
  const recorder = new AudioRecorder({
    ...options,
    onchunk: (chunk) => chunks.push(chunk),
    onsegment: (segment) => segments.push(segment),
  });
  // The media recorder exists right after the stream listener returns.
  const started = new Promise((resolve) => {
    recorder.onstream = () => queueMicrotask(resolve);
  });
  const done = recorder.start();
  await Promise.race([started, done]);
  onStarted(recorder);
  await stopWhen;
  recorder.stop();
  const result = await withTimeout(done, 15000, 'the take');
  return { result, chunks, segments, recorder };
}

// A take per microphone request, as the main window records: in a window that was never shown,
// WebKitGTK leaves a second request pending for ever once the first stream has been stopped.
await check('window-shown', async () => {
  const current = api.window.getCurrentWindow();
  await current.show();
  await current.setFocus();
  return document.visibilityState;
});

await check('recorder-type', () => {
  expect(defaultRecorders() !== null, 'no media recorder at all');
  expect(!MediaRecorder.isTypeSupported(WEBM_OPUS), 'the web view records WebM itself now');
  expect(WebmOpusRecorder.isTypeSupported(WEBM_OPUS), 'the own WebM recorder is unavailable');
  const type = selectMimeType();
  expect(type === WEBM_OPUS, `selected "${type}"`);
  return type;
});

await check('one-second-take', async () => {
  const second = new Promise((resolve) => setTimeout(resolve, 1000));
  const { result, chunks, recorder } = await take(second);
  expect(recorder.state === 'done', `state ${recorder.state}`);
  expect(result.mimeType === WEBM_OPUS, result.mimeType);
  expect(chunks.length >= 1, 'no chunk');
  expect(result.segments.length === 1 && result.blob === result.segments[0], 'not one segment');
  expect(await startsWithHeader(result.blob), 'no WebM header at the start');
  const audio = await decode(result.blob);
  const decodedMs = ms(audio.duration);
  expect(
    Math.abs(decodedMs - result.durationMs) <= TOLERANCE_MS,
    `decoded ${decodedMs} ms of a ${result.durationMs} ms take`,
  );
  return `${decodedMs} ms decoded of ${result.durationMs} ms, ${result.blob.size} bytes`;
});

await check('segmented-take', async () => {
  const later = new Promise((resolve) => setTimeout(resolve, 2500));
  const { result, segments } = await take(later, () => {}, { segmentMs: 1000 });
  expect(segments.length === 3, `${segments.length} segments`);
  const order = segments.map((s) => `${s.index}${s.last}`).join();
  expect(order === '0false,1false,2true', `segments ${order}`);
  let decodedMs = 0;
  for (const segment of segments) {
    expect(await startsWithHeader(segment.blob), `segment ${segment.index} has no header`);
    decodedMs += ms((await decode(segment.blob)).duration);
  }
  // Boundaries lose nothing: the segments together hold the whole take.
  expect(
    Math.abs(decodedMs - result.durationMs) <= TOLERANCE_MS,
    `segments decode to ${decodedMs} ms of a ${result.durationMs} ms take`,
  );
  return `${decodedMs} ms in ${segments.length} segments of a ${result.durationMs} ms take`;
});

// The script's "--probe" launch, with the length of the speech it played.
let probed;
const probe = new Promise((resolve) => (probed = resolve));
await api.event.listen('probe', (event) => {
  const arg = (event.payload?.args ?? []).find((a) => a.startsWith('--speech-ms='));
  probed(arg ? Number(arg.slice('--speech-ms='.length)) : NaN);
});

let speechMs = NaN;
const speech = await take(
  probe.then((value) => (speechMs = value)),
  () => report('speech-recording', true, 'play now'),
);

await check('speech-take', async () => {
  const { result, chunks } = speech;
  expect(Number.isFinite(speechMs), 'the probe named no speech length');
  expect(chunks.length >= 2, `${chunks.length} chunks`);
  expect(chunks.every((chunk) => chunk.index === 0 && chunk.mimeType === WEBM_OPUS), 'chunk tags');
  const whole = new Blob(chunks.map((chunk) => chunk.blob));
  expect(whole.size === result.blob.size, 'the chunks are not the take');
  const audio = await decode(result.blob);
  const decodedMs = ms(audio.duration);
  expect(
    Math.abs(decodedMs - result.durationMs) <= TOLERANCE_MS,
    `decoded ${decodedMs} ms of a ${result.durationMs} ms take`,
  );
  const heard = speechSpanMs(audio);
  expect(heard !== null, 'the recording is silent');
  expect(
    Math.abs(heard.spanMs - speechMs) <= TOLERANCE_MS,
    `speech of ${heard.spanMs} ms recorded, ${speechMs} ms played`,
  );
  const taken = `take ${decodedMs} ms decoded of ${result.durationMs} ms`;
  return `speech ${heard.spanMs} ms of ${speechMs} ms; ${taken}`;
});

await check('first-piece-decodes', async () => {
  const first = speech.chunks[0].blob;
  expect(await startsWithHeader(first), 'the first piece has no header');
  const audio = await decode(first);
  expect(audio.duration >= 0.5, `the first piece holds ${ms(audio.duration)} ms`);
  return `${ms(audio.duration)} ms`;
});

await report('recorder-done', true);
