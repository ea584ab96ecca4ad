// A media recorder of our own for web views whose MediaRecorder cannot write WebM/Opus
// (WebKitGTK records MP4 only, and loses about the first second of a take): PCM from an
// AudioWorklet, Opus from WebCodecs' AudioEncoder, packed into WebM by webmMuxer.js. It offers
// the part of MediaRecorder's interface the recorder uses: `isTypeSupported`, `mimeType`,
// `state`, `start(timeslice)`, `stop()` and the handlers `ondataavailable` ({data: Blob}),
// `onstop` and `onerror` ({error}). The last data event comes before the stop event; after an
// error there is no stop event. The microphone stream is only read: its tracks are never stopped.
//
// The PCM comes from the back end's microphone feed where the program has one (a FeedStream,
// feedStream.js: the sound server holds what a loaded machine has not read yet, so nothing is
// lost), otherwise from the page's audio context through a worklet.
//
// A microphone that stops in the middle of a take ends the recorder as a stop would, with every
// sample it had captured encoded and delivered, and `captureError` says why; only a recorder that
// cannot go on for another reason (its encoder) fails with `onerror`.
//
// The capture side (the feed's stream, or the page's audio context with one worklet per stream) is shared: a recorder
// that replaces another over the same stream at a segment boundary takes over the PCM exactly
// where the other one's flush ended, so a boundary loses no sample. The worklet is loaded once
// per page, ahead of the first take when the page prepares it (prepareWebmRecorder).
//
// The capture graph comes up some time after start(), longer on a slow machine, and nothing the
// microphone gave before it is kept: so the recorder fires `onstart` ({capturedMs}) when its
// first block of audio arrives, and whoever times the take counts from then. `capturedMs` is the
// length of the audio that block holds, all of which was captured before the event.

import {
  DEFAULT_PRE_SKIP,
  OPUS_OUTPUT_RATE,
  WEBM_OPUS_TYPE,
  WebmMuxer,
  opusHeadPreSkip,
} from './webmMuxer.js';
import { PageAudio, pageAudio } from './pageAudio.js';
import { isFeedStream } from './feedStream.js';

const WORKLET_URL = new URL('./pcmCaptureWorklet.js', import.meta.url).href;
const WORKLET_NAME = 'quillan-pcm-capture';
const SUPPORTED_TYPES = new Set([WEBM_OPUS_TYPE, 'audio/webm']);
const DEFAULT_BITS_PER_SECOND = 48000;
// How long a stop waits for the worklet's and the encoder's flush together before the take ends
// with what was captured: both answer within milliseconds, but one that never does must not keep
// the take, and the recording lock it holds, for ever.
export const FLUSH_TIMEOUT_MS = 3000;
// Blocks kept while no recorder listens (2048 frames each: about 10 s at 48 kHz).
const MAX_UNHEARD_BLOCKS = 240;
// The encoder's frame length, the default of WebCodecs' Opus.
const OPUS_FRAME_SECONDS = 0.02;

// The browser parts, read when used so that this module loads anywhere.
function browserPlatform() {
  const g = globalThis;
  return {
    AudioContext: g.AudioContext ?? g.webkitAudioContext,
    AudioWorkletNode: g.AudioWorkletNode,
    AudioEncoder: g.AudioEncoder,
    AudioData: g.AudioData,
    setInterval: (fn, ms) => g.setInterval(fn, ms),
    clearInterval: (id) => g.clearInterval(id),
    setTimeout: (fn, ms) => g.setTimeout(fn, ms),
    clearTimeout: (id) => g.clearTimeout(id),
    log: (...args) => console.warn(...args),
  };
}

// Whether this web view has what the recorder is built from.
export function webmRecorderAvailable(platform = browserPlatform()) {
  return ['AudioContext', 'AudioWorkletNode', 'AudioEncoder', 'AudioData'].every(
    (name) => typeof platform[name] === 'function',
  );
}

function failure(message, name = 'NotSupportedError') {
  const error = new Error(message);
  error.name = name;
  return error;
}

const normalType = (type) => String(type).replace(/\s+/g, '').toLowerCase();

// The capture of one stream, shared by the recorders that hold it; taken down when the last
// one lets go: a subscription to the back end's microphone feed, or else a worklet, which while it
// exists keeps the page's audio context running.
class StreamCapture {
  holders = 0;
  #engine;
  #stream;
  #use = null;
  #unsubscribeFeed = null;
  #failure = null;
  #source = null;
  #nodes = [];
  #subscribers = new Set();
  #failureListeners = new Set();
  #unheard = [];
  #flushes = new Map();
  #nextFlush = 1;
  #closed = false;

  constructor(engine, stream) {
    this.#engine = engine;
    this.#stream = stream;
    this.ready = isFeedStream(stream) ? this.#buildFeed() : this.#buildWorklet();
    // A failure reaches whoever awaits `ready`; nothing else may see it unhandled.
    this.ready.catch(() => {});
  }

  // The take's stream taps the feed once the capture listens, so its first piece is heard.
  async #buildFeed() {
    this.#unsubscribeFeed = this.#stream.subscribe(
      (samples, rate) => this.#receive({ type: 'pcm', samples }, rate),
      (error) => this.#fail(error),
    );
    await this.#stream.start();
  }

  #fail(error) {
    if (this.#failure) return;
    this.#failure = error;
    for (const listener of this.#failureListeners) listener(error);
  }

  async #buildWorklet() {
    this.#use = this.#engine.audio.use();
    const context = await this.#engine.context();
    if (this.#closed) return;
    const source = this.#engine.audio.sourceFor(context, this.#stream);
    const node = new this.#engine.platform.AudioWorkletNode(context, WORKLET_NAME, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
    });
    // A silent path to the output: a node the output does not pull may never be processed.
    const mute = context.createGain();
    mute.gain.value = 0;
    node.port.onmessage = (event) => this.#receive(event.data ?? {}, context.sampleRate);
    source.connect(node);
    node.connect(mute);
    mute.connect(context.destination);
    this.#source = source;
    this.#nodes = [node, mute];
    await this.#use.resumed;
  }

  #receive(message, rate) {
    if (message.type === 'pcm') {
      // Between two recorders of one take (a segment boundary) nobody listens for a moment:
      // keep those blocks for the next recorder, so the boundary loses no sample.
      if (this.#subscribers.size === 0) {
        this.#unheard.push([message.samples, rate]);
        if (this.#unheard.length > MAX_UNHEARD_BLOCKS) this.#unheard.shift();
        return;
      }
      for (const subscriber of this.#subscribers) subscriber(message.samples, rate);
    } else if (message.type === 'flushed') {
      this.#flushes.get(message.id)?.();
      this.#flushes.delete(message.id);
    }
  }

  // `onFailure(error)` hears of a capture that stops for good while it runs (the microphone
  // went away).
  subscribe(onPcm, onFailure = () => {}) {
    this.#subscribers.add(onPcm);
    this.#failureListeners.add(onFailure);
    const unheard = this.#unheard;
    this.#unheard = [];
    for (const [samples, rate] of unheard) onPcm(samples, rate);
    if (this.#failure) onFailure(this.#failure);
    return () => {
      this.#subscribers.delete(onPcm);
      this.#failureListeners.delete(onFailure);
    };
  }

  // Resolves once every sample captured so far has been handed to the subscribers.
  async flush() {
    await this.ready;
    if (isFeedStream(this.#stream)) {
      await this.#stream.flush();
      return;
    }
    const [node] = this.#nodes;
    if (!node) return;
    const id = this.#nextFlush++;
    const flushed = new Promise((resolve) => this.#flushes.set(id, resolve));
    node.port.postMessage({ type: 'flush', id });
    await flushed;
  }

  close() {
    this.#closed = true;
    this.#unsubscribeFeed?.();
    this.#unsubscribeFeed = null;
    this.#failureListeners.clear();
    const [node] = this.#nodes;
    if (node) {
      node.port.postMessage({ type: 'close' });
      node.port.onmessage = null;
    }
    // The source stays, and stays connected to whatever else listens to it (the speech meter).
    disconnect(() => this.#source?.disconnect(node));
    for (const part of this.#nodes) disconnect(() => part.disconnect());
    this.#source = null;
    this.#nodes = [];
    for (const resolve of this.#flushes.values()) resolve();
    this.#flushes.clear();
    this.#subscribers.clear();
    this.#unheard = [];
    this.#use?.release();
  }
}

function disconnect(step) {
  try {
    step();
  } catch {
    // already disconnected
  }
}

// The captures of one page's audio, one per stream.
class CaptureEngine {
  #captures = new Map();

  constructor(platform, audio) {
    this.platform = platform;
    this.audio = audio;
  }

  // The page's context with the worklet loaded.
  async context() {
    await this.audio.load(WORKLET_URL);
    return this.audio.context();
  }

  // Over the back end's feed nothing needs preparing: no audio context is made at all.
  prepare(stream) {
    if (isFeedStream(stream)) return Promise.resolve();
    return this.audio.prepare([WORKLET_URL], stream);
  }

  // The stream's capture, held once more; `release` it when done.
  hold(stream) {
    let capture = this.#captures.get(stream);
    if (!capture) {
      capture = new StreamCapture(this, stream);
      this.#captures.set(stream, capture);
    }
    capture.holders += 1;
    return capture;
  }

  release(stream, capture) {
    capture.holders -= 1;
    if (capture.holders > 0) return;
    capture.close();
    if (this.#captures.get(stream) === capture) this.#captures.delete(stream);
  }
}

let sharedEngine = null;
const testEngines = new WeakMap();

function engineFor(platform) {
  if (platform === undefined) {
    sharedEngine ??= new CaptureEngine(browserPlatform(), pageAudio());
    return sharedEngine;
  }
  let engine = testEngines.get(platform);
  if (!engine) {
    const audio = platform.pageAudio ?? new PageAudio(platform.AudioContext);
    engine = new CaptureEngine(platform, audio);
    testEngines.set(platform, engine);
  }
  return engine;
}

// Loads the worklet into the page's audio context ahead of the first take and, given the
// stream the takes will record, makes its source node, so that a take starts capturing at once.
// Resolves when done; failures are left to the take. Nothing to do for a stream of the back
// end's feed.
export function prepareWebmRecorder(stream = null, platform = undefined) {
  if (!webmRecorderAvailable(platform ?? browserPlatform())) return Promise.resolve();
  return engineFor(platform).prepare(stream);
}

export class WebmOpusRecorder {
  static isTypeSupported(type) {
    return SUPPORTED_TYPES.has(normalType(type)) && webmRecorderAvailable();
  }

  onstart = null;
  ondataavailable = null;
  onstop = null;
  onerror = null;

  #stream;
  #bitsPerSecond;
  #platform;
  #engine;
  #state = 'inactive';
  #muxer = new WebmMuxer({ channels: 1 });
  #capture = null;
  #unsubscribe = null;
  #encoder = null;
  #interval = null;
  #frames = 0;
  #rate = 0;
  #preSkip = DEFAULT_PRE_SKIP;
  #started = false;
  #done = false;
  #captureError = null;

  // `platform` replaces the browser's audio parts (tests); recorders given the same one share
  // a capture engine, as the page's recorders share the browser's.
  constructor(stream, options = {}, platform = undefined) {
    if (options.mimeType && !SUPPORTED_TYPES.has(normalType(options.mimeType))) {
      throw failure(`${options.mimeType} is not supported`);
    }
    this.#platform = platform ?? browserPlatform();
    if (!webmRecorderAvailable(this.#platform)) throw failure('WebM recording is not supported');
    if (!stream || stream.getAudioTracks().length === 0) {
      throw failure('The stream has no audio track', 'InvalidStateError');
    }
    this.#stream = stream;
    this.#bitsPerSecond = options.audioBitsPerSecond ?? DEFAULT_BITS_PER_SECOND;
    this.#engine = engineFor(platform);
  }

  get mimeType() {
    return WEBM_OPUS_TYPE;
  }

  get state() {
    return this.#state;
  }

  // Why the microphone stopped before the recorder was stopped, or null.
  get captureError() {
    return this.#captureError;
  }

  start(timeslice) {
    if (this.#state !== 'inactive' || this.#done) {
      throw failure('The recorder has already started', 'InvalidStateError');
    }
    this.#state = 'recording';
    // Held at once: a recorder replacing another over this stream keeps its capture running.
    this.#capture = this.#engine.hold(this.#stream);
    this.#unsubscribe = this.#capture.subscribe(
      (samples, rate) => {
        if (this.#done) return;
        this.#announceStart((samples.length * 1000) / rate);
        try {
          this.#encode(samples, rate);
        } catch (error) {
          // An encoder that refuses its configuration or a block: the take cannot go on.
          this.#fail(error);
        }
      },
      (error) => this.#captureStopped(error),
    );
    if (Number.isFinite(timeslice) && timeslice > 0) {
      this.#interval = this.#platform.setInterval(() => this.#deliver(), Math.max(timeslice, 10));
    }
    this.#capture.ready.catch((error) => this.#fail(error));
  }

  stop() {
    if (this.#state === 'inactive') return;
    this.#state = 'inactive';
    this.#finish().catch((error) => this.#fail(error));
  }

  // The start event, once: with the first block of audio, or at the stop when none came.
  #announceStart(capturedMs) {
    if (this.#started) return;
    this.#started = true;
    try {
      this.onstart?.({ capturedMs });
    } catch {
      // a listener's fault is not the recording's
    }
  }

  #configure(rate) {
    const encoder = new this.#platform.AudioEncoder({
      output: (chunk, metadata) => this.#addChunk(chunk, metadata),
      error: (error) => this.#fail(error),
    });
    encoder.configure({
      codec: 'opus',
      sampleRate: rate,
      numberOfChannels: 1,
      bitrate: this.#bitsPerSecond,
    });
    this.#encoder = encoder;
  }

  #encode(samples, rate) {
    if (this.#done) return;
    if (!this.#encoder) this.#configure(rate);
    this.#rate = rate;
    if (this.#encoder.state !== 'configured') return;
    const data = new this.#platform.AudioData({
      format: 'f32-planar',
      sampleRate: rate,
      numberOfFrames: samples.length,
      numberOfChannels: 1,
      // Times follow the samples, not the clock: a late block keeps its place in the take.
      timestamp: Math.round((this.#frames * 1e6) / rate),
      data: samples,
    });
    this.#frames += samples.length;
    try {
      this.#encoder.encode(data);
    } finally {
      data.close();
    }
  }

  // Silence after the last sample, as long as the encoder's look-ahead plus what completes its
  // last frame: the encoder drops a part-filled frame when flushed, and a decoder drops the
  // look-ahead from the start, so without it the take's last few milliseconds would be lost.
  #encodeTail() {
    const rate = this.#rate;
    if (rate <= 0) return;
    const frame = Math.round(rate * OPUS_FRAME_SECONDS);
    const lookAhead = Math.ceil((this.#preSkip * rate) / OPUS_OUTPUT_RATE);
    const end = Math.ceil((this.#frames + lookAhead) / frame) * frame;
    if (end > this.#frames) this.#encode(new Float32Array(end - this.#frames), rate);
  }

  #addChunk(chunk, metadata) {
    if (this.#done) return;
    const description = metadata?.decoderConfig?.description;
    if (description && !this.#muxer.hasCodecData) {
      const bytes = ArrayBuffer.isView(description)
        ? new Uint8Array(description.buffer, description.byteOffset, description.byteLength)
        : new Uint8Array(description);
      const preSkip = opusHeadPreSkip(bytes);
      if (preSkip !== null) {
        this.#muxer.setCodecPrivate(bytes);
        this.#preSkip = preSkip;
      }
    }
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    this.#muxer.addFrame(bytes, chunk.timestamp);
  }

  #deliver() {
    if (this.#done) return;
    const bytes = this.#muxer.takeBytes();
    if (bytes.length === 0) return;
    this.ondataavailable?.({ data: new Blob([bytes], { type: WEBM_OPUS_TYPE }) });
  }

  async #finish() {
    this.#stopInterval();
    // The worklet holds up to one block, the encoder a few frames: both go into the last piece,
    // unless they do not answer in time; then the take ends with what has come.
    const deadline = this.#flushDeadline();
    let answered = false;
    try {
      answered = await deadline.race(this.#capture.flush());
      this.#unsubscribe?.();
      if (answered && this.#encoder?.state === 'configured') {
        this.#encodeTail();
        answered = await deadline.race(this.#encoder.flush());
      }
    } finally {
      deadline.cancel();
    }
    if (this.#done) return;
    if (!answered) {
      this.#platform.log?.(
        `[quillan] the recorder's flush did not answer within ${FLUSH_TIMEOUT_MS} ms;` +
          ' the take ends with what was captured',
      );
    }
    this.#announceStart(0);
    this.#deliver();
    this.#done = true;
    // The stop handler may open the next recorder over this stream: it finds the capture
    // still held, so the capture runs on.
    this.onstop?.({});
    this.#release();
  }

  // `race(promise)` resolves true when the promise does, false once FLUSH_TIMEOUT_MS have passed
  // since the deadline was set; `cancel` clears its timer.
  #flushDeadline() {
    let timer = null;
    const expired = new Promise((resolve) => {
      timer = this.#platform.setTimeout(() => resolve(false), FLUSH_TIMEOUT_MS);
    });
    return {
      race: (promise) => Promise.race([promise.then(() => true), expired]),
      cancel: () => this.#platform.clearTimeout(timer),
    };
  }

  // The microphone stopped while recording: what was captured is encoded and delivered, and
  // the recorder stops as if asked to. Before any audio came, the recording never started.
  #captureStopped(error) {
    if (this.#done || this.#captureError) return;
    if (!this.#started) {
      this.#fail(error);
      return;
    }
    this.#captureError = error;
    // A stop already under way finishes with what came.
    if (this.#state === 'inactive') return;
    this.#state = 'inactive';
    this.#finish().catch((problem) => this.#fail(problem));
  }

  #fail(error) {
    if (this.#done) return;
    this.#done = true;
    this.#state = 'inactive';
    this.#stopInterval();
    this.#release();
    this.onerror?.({ error });
  }

  #stopInterval() {
    if (this.#interval !== null) this.#platform.clearInterval(this.#interval);
    this.#interval = null;
  }

  #release() {
    this.#unsubscribe?.();
    this.#unsubscribe = null;
    if (this.#capture) this.#engine.release(this.#stream, this.#capture);
    this.#capture = null;
    if (this.#encoder && this.#encoder.state !== 'closed') {
      try {
        this.#encoder.close();
      } catch {
        // closing an encoder that failed may throw; it is gone either way
      }
    }
    this.#encoder = null;
  }
}
