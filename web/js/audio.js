// The one recorder every recording path of both windows runs through, and the base64 encoding
// of every upload. A take captures compressed audio, hands each one-second piece (a chunk) to a
// listener while the user still speaks, cuts the take into standalone segments, and resolves
// with the whole take when it stops. Only how the microphone stream is obtained and given back
// differs between the paths, so that is injected.
//
// The media recorder behind it: the web view's own MediaRecorder where it records WebM/Opus
// (Chromium), otherwise ours (webmRecorder.js: AudioWorklet PCM, WebCodecs Opus, our WebM
// writer), otherwise the web view's MediaRecorder with whatever type it has.
//
// A take counts from its media recorder's start event, not from the moment it was opened: ours
// fires it with the first audio it captured, which on a slow machine comes a good while after
// it was opened, and nothing from before it is in the recording.
//
// Where the back end reads the microphone (a stream of feedStream.js), the take records with our
// recorder and nothing of the web view's audio is prepared or opened. A microphone that stops in
// the middle of such a take ends the take there, with everything captured until then: the result
// carries `microphoneStopped` (the error), and the caller keeps and transcribes what was said.

import { FeedStream, isFeedStream } from './feedStream.js';
import { pageMicFeeds } from './micFeed.js';
import { prepareSpeechMeter } from './speechMeter.js';
import { WebmOpusRecorder, prepareWebmRecorder, webmRecorderAvailable } from './webmRecorder.js';

export const MIN_DURATION_MS = 300;
export const SEGMENT_MS = 30000;
export const MIC_CONSTRAINTS = Object.freeze({
  echoCancellation: false,
  noiseSuppression: false,
  autoGainControl: false,
});
export const AUDIO_BITS_PER_SECOND = 48000;
export const TIMESLICE_MS = 1000;
export const MIME_PREFERENCE = Object.freeze([
  'audio/webm;codecs=opus',
  'audio/webm',
  'audio/mp4',
  'audio/ogg;codecs=opus',
  'audio/ogg',
]);
const FALLBACK_TYPE = 'audio/webm';

// A media-recorder maker: `isTypeSupported(type)`, `create(stream, options)` and optionally
// `prepare(stream)`, which readies what a recorder needs (for `stream` when given) ahead of a
// take and returns a promise that it is done.
function nativeRecorders(Native) {
  return {
    isTypeSupported: (type) => Native.isTypeSupported(type),
    create: (stream, options) => new Native(stream, options),
  };
}

const ownRecorders = {
  isTypeSupported: (type) => WebmOpusRecorder.isTypeSupported(type),
  create: (stream, options) => new WebmOpusRecorder(stream, options),
  prepare: (stream, options) => prepareWebmRecorder(stream, undefined, options),
};

// The media-recorder maker of this web view, or null when it can record nothing.
export function defaultRecorders(globals = globalThis) {
  const Native = typeof globals.MediaRecorder === 'function' ? globals.MediaRecorder : null;
  const nativeWebm = Native !== null && safeSupported(Native, MIME_PREFERENCE[0]);
  if (!nativeWebm && webmRecorderAvailable(globals)) return ownRecorders;
  return Native ? nativeRecorders(Native) : null;
}

function safeSupported(recorders, type) {
  try {
    return Boolean(recorders.isTypeSupported(type));
  } catch {
    return false;
  }
}

// The first type of the preference list the media recorder supports; "" when none is or there
// is no media recorder.
export function selectMimeType(recorders = defaultRecorders()) {
  if (!recorders) return '';
  return MIME_PREFERENCE.find((type) => safeSupported(recorders, type)) ?? '';
}

// Readies the page's audio for its takes: our recorder's capture where this web view records
// with it, and the speech meter, with the source node of `stream` (the warm microphone's) when
// given. Called when the page loads or its microphone warms up, so that neither has to load at
// a take, which on a slow machine costs the take's first few hundred milliseconds. Resolves
// when done; never rejects (a take reports its own failures). Nothing for a stream of the back
// end's microphone feed.
export async function prepareRecording(stream = null, recorders = defaultRecorders()) {
  // The back end's feed needs no audio context, worklet or source node.
  if (isFeedStream(stream)) return;
  const steps = [prepareSpeechMeter(stream)];
  try {
    steps.push(recorders?.prepare?.(stream));
  } catch {
    // preparing only saves time
  }
  await Promise.allSettled(steps);
}

// The base64 text of a blob's bytes, read as a data address by the web view's own reader (no
// script loop over the bytes).
export function blobToBase64(blob, { FileReader: Reader = globalThis.FileReader } = {}) {
  return new Promise((resolve, reject) => {
    const reader = new Reader();
    reader.onload = () => {
      const text = String(reader.result ?? '');
      const comma = text.indexOf(',');
      resolve(comma < 0 ? '' : text.slice(comma + 1));
    };
    reader.onerror = () => reject(new Error('Failed to encode audio data'));
    reader.readAsDataURL(blob);
  });
}

// A take's microphone: the back end's feed where the program has one, opened for this take and
// closed with it; otherwise the web view's own capture.
export async function openTakeMicrophone(feeds = pageMicFeeds()) {
  if (await feeds.supported()) return new FeedStream(await feeds.open(), { closeFeed: true });
  return globalThis.navigator.mediaDevices.getUserMedia({ audio: { ...MIC_CONSTRAINTS } });
}

// Gives a take's microphone back: ends the feed's tap (and the feed, where it was opened for
// the take), or stops the web view's tracks.
export function releaseTakeMicrophone(stream) {
  if (isFeedStream(stream)) {
    stream.stop();
    return;
  }
  for (const track of stream?.getTracks?.() ?? []) track.stop();
}

function ignoring(listener, value) {
  try {
    listener?.(value);
  } catch {
    // a listener's fault never ends the take
  }
}

// One take: construct a new recorder for every take.
export class AudioRecorder {
  // Called with the live stream before the media recorder exists (level meter, watch).
  onstream = null;
  // Called once the take counts: its media recorder has started and captured its first audio.
  onstart = null;
  state = 'idle';
  mimeType = '';
  isMaxTimerFired = false;
  // Why the microphone stopped the running take before it was stopped, or null.
  microphoneStopped = null;

  #acquireStream;
  #releaseStream;
  #maxDurationMs;
  #segmentMs;
  #onsegment;
  #onchunk;
  #recorders;
  #now;
  #setTimeout;
  #clearTimeout;

  #stream = null;
  #recorder = null;
  #chunks = [];
  #segments = [];
  #index = 0;
  #startedAt = null;
  #endedAt = null;
  #segmentStartedAt = 0;
  #ready = false;
  #counting = false;
  #stopping = false;
  #stopRequested = false;
  #capTimer = null;
  #segmentTimer = null;
  #settle = null; // { resolve, reject } of the running take

  // Options (all optional): acquireStream, releaseStream, maxDurationMs, segmentMs, onsegment,
  // onchunk; for tests also `recorders` (a media-recorder maker), `now`, `setTimeout`,
  // `clearTimeout`.
  constructor(options = {}) {
    this.#acquireStream = options.acquireStream ?? (() => openTakeMicrophone());
    this.#releaseStream = options.releaseStream ?? releaseTakeMicrophone;
    this.#maxDurationMs = options.maxDurationMs ?? 0;
    this.#segmentMs = options.segmentMs ?? 0;
    this.#onsegment = options.onsegment ?? null;
    this.#onchunk = options.onchunk ?? null;
    this.#recorders = 'recorders' in options ? options.recorders : undefined;
    this.#now = options.now ?? (() => Date.now());
    this.#setTimeout = options.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
    this.#clearTimeout = options.clearTimeout ?? ((id) => globalThis.clearTimeout(id));
  }

  get elapsedMs() {
    if (this.#startedAt === null) return 0;
    return (this.#endedAt ?? this.#now()) - this.#startedAt;
  }

  start() {
    if (this.#recorder || this.state === 'starting') {
      return Promise.reject(new Error('Already recording'));
    }
    return new Promise((resolve, reject) => {
      this.#settle = { resolve, reject };
      this.#begin();
    });
  }

  async #begin() {
    this.state = 'starting';
    this.isMaxTimerFired = false;
    this.#stopRequested = false;
    this.#startedAt = null;
    this.#endedAt = null;
    this.#counting = false;
    this.microphoneStopped = null;
    let stream;
    try {
      stream = await this.#acquireStream();
    } catch (error) {
      this.state = 'idle';
      this.#settleWith('reject', error);
      return;
    }
    this.#stream = stream;
    // A page that prepared at load finds everything ready. Preparing only saves time: the
    // recorder reports its own failure when it opens.
    prepareRecording(stream, this.#currentRecorders());
    this.#chunks = [];
    this.#segments = [];
    this.#index = 0;
    ignoring(this.onstream, stream);

    // Set before the media recorder opens: its start event may come at once.
    this.#startedAt = this.#now();
    this.#segmentStartedAt = this.#startedAt;
    try {
      this.#open();
    } catch (error) {
      this.#recorder = null;
      this.#startedAt = null;
      this.#release();
      this.#stopRequested = false;
      this.state = 'idle';
      this.#settleWith('reject', error);
      return;
    }
    this.#ready = true;
    this.state = 'recording';

    if (this.#stopRequested) {
      this.stop();
      return;
    }
    if (this.#maxDurationMs > 0) {
      this.#capTimer = this.#setTimeout(() => {
        this.#capTimer = null;
        this.isMaxTimerFired = true;
        this.stop();
      }, this.#maxDurationMs);
    }
    this.#armSegmentTimer();
  }

  stop() {
    if (this.state === 'starting' && !this.#ready) {
      this.#stopRequested = true;
      return;
    }
    if (!this.#recorder || this.#stopping) return;
    this.#stopping = true;
    this.state = 'stopping';
    this.#clearTimers();
    if (this.#recorder.state !== 'inactive') this.#recorder.stop();
  }

  // A media recorder over the current stream, for the current segment.
  #open() {
    const recorders = this.#currentRecorders();
    if (!recorders) throw new Error('Recording is not supported here');
    const type = selectMimeType(recorders);
    const options = { audioBitsPerSecond: AUDIO_BITS_PER_SECOND };
    if (type) options.mimeType = type;
    const recorder = recorders.create(this.#stream, options);
    this.mimeType = recorder.mimeType || type || FALLBACK_TYPE;
    // Events of a recorder that is no longer the current one (after a failure) are stale.
    recorder.ondataavailable = (event) => {
      if (recorder !== this.#recorder || !event?.data?.size) return;
      this.#chunks.push(event.data);
      ignoring(this.#onchunk, { blob: event.data, index: this.#index, mimeType: this.mimeType });
    };
    recorder.onstart = (event) => {
      if (recorder === this.#recorder) this.#count(event);
    };
    recorder.onstop = () => {
      if (recorder === this.#recorder) this.#endSegment();
    };
    recorder.onerror = (event) => {
      if (recorder === this.#recorder) this.#fail(event?.error ?? new Error('Recording failed'));
    };
    this.#recorder = recorder;
    recorder.start(TIMESLICE_MS);
  }

  // The take's clock, provisional since the media recorder was opened, starts again at its start
  // event, back-dated by the audio the recorder says it had already captured then. Only the
  // take's first start event counts: later ones are segment boundaries.
  #count(event) {
    if (this.#counting) return;
    this.#counting = true;
    const capturedMs = Math.round(Number(event?.capturedMs));
    const at = this.#now() - (capturedMs > 0 ? capturedMs : 0);
    this.#startedAt = at;
    if (this.#index === 0) this.#segmentStartedAt = at;
    ignoring(this.onstart, this);
  }

  #currentRecorders() {
    if (this.#recorders !== undefined) return this.#recorders;
    // Only our recorder reads the back end's feed.
    if (isFeedStream(this.#stream)) return ownRecorders;
    return defaultRecorders();
  }

  #armSegmentTimer() {
    if (this.#segmentMs <= 0 || this.#stopping) return;
    this.#segmentTimer = this.#setTimeout(() => {
      this.#segmentTimer = null;
      this.#cutSegment();
    }, this.#segmentMs);
  }

  // A boundary stops the media recorder, not the take or the stream: only the first piece of a
  // WebM recording carries the header, so every segment gets a recorder of its own and decodes
  // by itself.
  #cutSegment() {
    if (this.#stopping || !this.#recorder || this.#recorder.state === 'inactive') return;
    this.#recorder.stop();
  }

  #endSegment() {
    const stoppedBy = this.#recorder?.captureError ?? null;
    if (stoppedBy) {
      // The microphone stopped: this segment ends the take, with what it holds.
      this.#stopping = true;
      this.state = 'stopping';
      this.#clearTimers();
      this.microphoneStopped = stoppedBy;
    }
    const now = this.#now();
    const blob = new Blob(this.#chunks, { type: this.mimeType });
    this.#chunks = [];
    const segment = {
      blob,
      index: this.#index,
      mimeType: this.mimeType,
      startedAtMs: this.#segmentStartedAt,
      durationMs: now - this.#segmentStartedAt,
      last: this.#stopping,
    };
    this.#index += 1;
    this.#segmentStartedAt = now;
    this.#segments.push(blob);
    ignoring(this.#onsegment, segment);
    if (this.#stopping) {
      this.#finish();
      return;
    }
    try {
      this.#open();
    } catch {
      // The device went away: the take ends with what it has.
      this.#finish();
      return;
    }
    this.#armSegmentTimer();
  }

  #finish() {
    this.#endedAt = this.#now();
    const durationMs = this.#endedAt - this.#startedAt;
    const segments = this.#segments;
    const blob = segments.length === 1 ? segments[0] : new Blob(segments, { type: this.mimeType });
    const result = { blob, mimeType: this.mimeType, durationMs, segments };
    if (this.microphoneStopped) result.microphoneStopped = this.microphoneStopped;
    this.#cleanUp();
    this.state = 'done';
    this.#settleWith('resolve', result);
  }

  #fail(error) {
    const recorder = this.#recorder;
    this.#endedAt = this.#now();
    this.#cleanUp();
    try {
      if (recorder.state !== 'inactive') recorder.stop();
    } catch {
      // a failed recorder may refuse to stop; it is dropped either way
    }
    this.state = 'done';
    this.#settleWith('reject', error);
  }

  #cleanUp() {
    this.#release();
    this.#recorder = null;
    this.#chunks = [];
    this.#segments = [];
    this.#clearTimers();
    this.#stopping = false;
    this.#ready = false;
    this.#stopRequested = false;
  }

  #release() {
    const stream = this.#stream;
    this.#stream = null;
    if (stream) ignoring(this.#releaseStream, stream);
  }

  #clearTimers() {
    if (this.#capTimer !== null) this.#clearTimeout(this.#capTimer);
    if (this.#segmentTimer !== null) this.#clearTimeout(this.#segmentTimer);
    this.#capTimer = null;
    this.#segmentTimer = null;
  }

  #settleWith(how, value) {
    const settle = this.#settle;
    this.#settle = null;
    settle?.[how](value);
  }
}
