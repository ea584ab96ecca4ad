// The page half of the Chromium recorder test: the program's own recorder, speech meter and warm
// microphone record Chromium's fake microphone, and the page decodes what they wrote. Each check
// returns plain figures; recorder.chromium.mjs judges them. The page has no bridge to a back end:
// these modules must work without one.
//
// The address may ask for `recorder=own`: record with our WebM recorder (AudioWorklet, WebCodecs,
// our WebM writer) as WebKitGTK does, instead of Chromium's MediaRecorder, so that Chromium's
// decoder checks what our writer wrote; and for `slowModules=<ms>`: every worklet module takes
// that much longer to load, as on a slow, loaded machine. The page prepares its recording audio
// when it loads, as the program's pages do.
import {
  AudioRecorder,
  defaultRecorders,
  prepareRecording,
  selectMimeType,
} from '../../js/audio.js';
import { createSpeechMeter, isSilentTake } from '../../js/speechMeter.js';
import { WebmOpusRecorder } from '../../js/webmRecorder.js';
import { createWarmMic } from '../../js/warmMic.js';

const WEBM_OPUS = 'audio/webm;codecs=opus';
const EBML_MAGIC = [0x1a, 0x45, 0xdf, 0xa3];
// A sample this loud is speech; the runner trims the source recording at the same level.
const SPEECH_LEVEL = 0.02;

const ms = (seconds) => Math.round(seconds * 1000);
const wait = (delayMs) => new Promise((resolve) => setTimeout(resolve, delayMs));

const params = new URLSearchParams(location.search);
const slowModulesMs = Number(params.get('slowModules')) || 0;
if (slowModulesMs > 0) {
  const worklet = globalThis.AudioWorklet.prototype;
  const addModule = worklet.addModule;
  worklet.addModule = async function slowly(...args) {
    await wait(slowModulesMs);
    return addModule.apply(this, args);
  };
}
// Our recorder, as in a web view whose MediaRecorder cannot write WebM; else the page's choice.
const recorders =
  params.get('recorder') === 'own'
    ? defaultRecorders({ AudioContext, AudioWorkletNode, AudioEncoder, AudioData })
    : defaultRecorders();
const prepared = prepareRecording(null, recorders);

async function decode(blob) {
  const context = new AudioContext();
  try {
    return await context.decodeAudioData(await blob.arrayBuffer());
  } finally {
    context.close().catch(() => {});
  }
}

// The loudest sample of any channel at every position, so that a source on either channel counts.
function loudest(audio) {
  const out = new Float32Array(audio.length);
  for (let c = 0; c < audio.numberOfChannels; c += 1) {
    const samples = audio.getChannelData(c);
    for (let i = 0; i < samples.length; i += 1) {
      const level = Math.abs(samples[i]);
      if (level > out[i]) out[i] = level;
    }
  }
  return out;
}

// From the first to the last sample at speech level, in milliseconds; null in silence.
function speechSpan(audio) {
  const levels = loudest(audio);
  let first = -1;
  let last = -1;
  for (let i = 0; i < levels.length; i += 1) {
    if (levels[i] < SPEECH_LEVEL) continue;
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
// fresh audio context as soon as the stream exists, without waiting for the meter to come up.
function attachMeter(stream) {
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const meter = createSpeechMeter(context, source);
  return {
    meter,
    close() {
      meter.stop();
      try {
        source.disconnect();
      } catch {}
      context.close().catch(() => {});
    },
  };
}

// One take of `lengthMs` from the moment it counts (its recorder has captured its first audio).
// With `metered`, the speech meter's take reading is asked for just before the stop, as the take
// flows do.
async function record({ lengthMs, metered = false, options = {} }) {
  const chunks = [];
  const segments = [];
  const recorder = new AudioRecorder({
    recorders,
    ...options,
    onchunk: (chunk) => chunks.push(chunk),
    onsegment: (segment) => segments.push(segment),
  });
  let stream = null;
  let metering = null;
  const asked = performance.now();
  recorder.onstream = (live) => {
    stream = live;
    if (metered) metering = attachMeter(live);
  };
  const counting = new Promise((resolve) => (recorder.onstart = resolve));
  const done = recorder.start();
  await Promise.race([counting, done]);
  const startWaitMs = Math.round(performance.now() - asked);
  const stateAtStart = recorder.state;
  try {
    await wait(lengthMs);
    const reading = metering ? await metering.meter.take() : null;
    const meterReady = metering ? await metering.meter.ready : null;
    recorder.stop();
    const result = await done;
    return { result, chunks, segments, stream, reading, meterReady, startWaitMs, stateAtStart };
  } finally {
    metering?.close();
  }
}

async function describeTake(take) {
  const { result } = take;
  const audio = await decode(result.blob);
  const whole = new Blob(take.chunks.map((chunk) => chunk.blob));
  return {
    mimeType: result.mimeType,
    durationMs: result.durationMs,
    decodedMs: ms(audio.duration),
    header: await startsWithHeader(result.blob),
    segmentCount: result.segments.length,
    blobIsOnlySegment: result.segments.length === 1 && result.blob === result.segments[0],
    chunkCount: take.chunks.length,
    chunksAreTake: whole.size === result.blob.size,
    chunkTags: [...new Set(take.chunks.map((chunk) => `${chunk.index} ${chunk.mimeType}`))],
    span: speechSpan(audio),
    stateAtStart: take.stateAtStart,
    startWaitMs: take.startWaitMs,
  };
}

const checks = {
  // What this browser offers and which recorder this page records with.
  async environment() {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    let nativeRecorder = false;
    let ownRecorder = false;
    try {
      const media = recorders.create(stream, { mimeType: selectMimeType(recorders) });
      nativeRecorder = media instanceof MediaRecorder;
      ownRecorder = media instanceof WebmOpusRecorder;
    } finally {
      for (const track of stream.getTracks()) track.stop();
    }
    return {
      bridge: typeof window.__QUILLAN__,
      nativeWebm: MediaRecorder.isTypeSupported(WEBM_OPUS),
      selected: selectMimeType(recorders),
      nativeRecorder,
      ownRecorder,
    };
  },

  // Resolves once the page has prepared its recording audio, as a page has long before the user
  // first records.
  async prepared() {
    const before = performance.now();
    await prepared;
    return { waitedMs: Math.round(performance.now() - before) };
  },

  // A plain take; the page need not have finished preparing.
  async take({ lengthMs }) {
    return describeTake(await record({ lengthMs }));
  },

  // A metered take; the first piece is decoded on its own too.
  async meteredTake({ lengthMs }) {
    const take = await record({ lengthMs, metered: true });
    const first = take.chunks[0]?.blob;
    return {
      ...(await describeTake(take)),
      reading: take.reading,
      silent: isSilentTake(take.reading),
      meterReady: take.meterReady,
      firstPiece: first
        ? { header: await startsWithHeader(first), decodedMs: ms((await decode(first)).duration) }
        : null,
    };
  },

  async segmentedTake({ lengthMs, segmentMs }) {
    const take = await record({ lengthMs, options: { segmentMs } });
    const segments = [];
    for (const segment of take.segments) {
      segments.push({
        index: segment.index,
        last: segment.last,
        durationMs: segment.durationMs,
        header: await startsWithHeader(segment.blob),
        decodedMs: ms((await decode(segment.blob)).duration),
      });
    }
    return { segments };
  },

  // Two takes on the warm microphone after it warmed up, as the overlay records them.
  async warmTakes({ lengthMs }) {
    let requests = 0;
    const warm = createWarmMic({
      getUserMedia: (constraints) => {
        requests += 1;
        return navigator.mediaDevices.getUserMedia(constraints);
      },
    });
    await warm.warmUp();
    const warmStream = await warm.ensure();
    const afterWarmUp = { usable: warm.isUsable(), requests };
    const takes = [];
    for (let i = 0; i < 2; i += 1) {
      const take = await record({
        lengthMs,
        options: {
          acquireStream: warm.acquireForRecording,
          releaseStream: warm.releaseAfterRecording,
        },
      });
      takes.push({
        ...(await describeTake(take)),
        sameStream: take.stream === warmStream,
        requests,
        usableAfter: warm.isUsable(),
        trackState: warmStream.getAudioTracks()[0]?.readyState ?? 'none',
      });
    }
    for (const track of warmStream.getTracks()) track.stop();
    return { afterWarmUp, takes };
  },
};

window.quillanChecks = checks;
