// The recorder's checks in the real web view: the program's own recorder module (/js/audio.js)
// records the fake microphone into WebM/Opus pieces, and the web view decodes what it wrote.
// The test script plays a spoken recording into the microphone after "speech-recording" and
// then launches the harness again with "--probe --speech-ms=<length of the speech>".
//
// Every worklet module of this page takes SLOW_MODULES_MS longer to load, as on a loaded machine,
// and the page prepares its recording audio when it loads, as the program's pages do: the first
// take starts while that is still under way, the silent take after it.
import { api, check, expect, report, withTimeout } from './checks.js';
import { AudioRecorder, defaultRecorders, prepareRecording, selectMimeType } from '/js/audio.js';
import { createSpeechMeter, isSilentTake } from '/js/speechMeter.js';
import { WebmOpusRecorder } from '/js/webmRecorder.js';

const WEBM_OPUS = 'audio/webm;codecs=opus';
const EBML_MAGIC = [0x1a, 0x45, 0xdf, 0xa3];
// A sample this loud is speech; the test script trims the source at the same level.
const SPEECH_LEVEL = 0.02;
const TOLERANCE_MS = 100;
const SLOW_MODULES_MS = 300;
// A speech reading of the silent microphone must be back well inside a take's wait.
const TAKE_LIMIT_MS = 15000;

const ms = (seconds) => Math.round(seconds * 1000);
const wait = (delayMs) => new Promise((resolve) => setTimeout(resolve, delayMs));

const worklet = (globalThis.AudioWorklet ?? globalThis.Worklet).prototype;
const addModule = worklet.addModule;
worklet.addModule = async function slowly(...args) {
  await wait(SLOW_MODULES_MS);
  return addModule.apply(this, args);
};
const prepared = prepareRecording();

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

// The speech meter on the take's stream, attached the way the recording watch attaches it: on a
// fresh audio context as soon as the stream exists.
function attachMeter(stream) {
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const meter = createSpeechMeter(context, source);
  return {
    meter,
    close() {
      meter.stop();
      source.disconnect();
      context.close().catch(() => {});
    },
  };
}

// A take with its chunks: once it counts (its recorder has captured its first audio) it runs
// until the promise `until()` gives settles. With `metered`, the speech meter's reading of the
// whole take is asked for just before the stop, as the take flows do.
async function take({ until, options = {}, metered = false }) {
  const chunks = [];
  const segments = [];
  const recorder = new AudioRecorder({
    ...options,
    onchunk: (chunk) => chunks.push(chunk),
    onsegment: (segment) => segments.push(segment),
  });
  let metering = null;
  if (metered) recorder.onstream = (stream) => (metering = attachMeter(stream));
  const counting = new Promise((resolve) => (recorder.onstart = resolve));
  const done = recorder.start();
  try {
    await withTimeout(Promise.race([counting, done]), TAKE_LIMIT_MS, 'the start of the take');
    await until(recorder);
    const reading = metering ? await metering.meter.take() : null;
    const meterReady = metering ? await metering.meter.ready : null;
    recorder.stop();
    const result = await withTimeout(done, TAKE_LIMIT_MS, 'the take');
    return { result, chunks, segments, recorder, reading, meterReady };
  } finally {
    metering?.close();
  }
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

// The first take after the page loaded: its capture comes up late, and the take is timed from
// the first audio it captured.
await check('one-second-take', async () => {
  const { result, chunks, recorder } = await take({ until: () => wait(1000) });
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
  const { result, segments } = await take({
    until: () => wait(2500),
    options: { segmentMs: 1000 },
  });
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

// The microphone is silent while the script plays nothing. A silent take the meter reads as
// sound would be sent to a model, which may make up words for it.
await check('silent-take', async () => {
  await prepared;
  const { result, reading, meterReady } = await take({ until: () => wait(2000), metered: true });
  const detail = `${result.durationMs} ms take, meter ${JSON.stringify(reading)}`;
  expect(meterReady === true, `the speech meter did not come up: ${detail}`);
  expect(reading !== null, `the speech meter gave no reading: ${detail}`);
  expect(reading.speechMs === 0, `sound in the silent microphone: ${detail}`);
  expect(reading.totalMs >= 1500, `the meter heard too little: ${detail}`);
  expect(isSilentTake(reading), `a silent take read as sound: ${detail}`);
  return detail;
});

// The script's "--probe" launch, with the length of the speech it played.
let probed;
const probe = new Promise((resolve) => (probed = resolve));
await api.event.listen('probe', (event) => {
  const arg = (event.payload?.args ?? []).find((a) => a.startsWith('--speech-ms='));
  probed(arg ? Number(arg.slice('--speech-ms='.length)) : NaN);
});

let speechMs = NaN;
const speech = await take({
  until: () => {
    report('speech-recording', true, 'play now');
    return probe.then((value) => (speechMs = value));
  },
});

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
