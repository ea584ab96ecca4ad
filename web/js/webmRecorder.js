// A media recorder of our own for web views whose MediaRecorder cannot write WebM/Opus
// (WebKitGTK records MP4 only, and loses about the first second of a take): PCM from an
// AudioWorklet, Opus from WebCodecs' AudioEncoder, packed into WebM by webmMuxer.js. It offers
// the part of MediaRecorder's interface the recorder uses: `isTypeSupported`, `mimeType`,
// `state`, `start(timeslice)`, `stop()` and the handlers `ondataavailable` ({data: Blob}),
// `onstop` and `onerror` ({error}). The last data event comes before the stop event; after an
// error there is no stop event. The microphone stream is only read: its tracks are never stopped.
//
// The capture side (one audio context per page, one worklet per stream) is shared: a recorder
// that replaces another over the same stream at a segment boundary takes over the PCM exactly
// where the other one's flush ended, so a boundary loses no sample, and only the first take of
// a page pays for loading the worklet.

import {
  DEFAULT_PRE_SKIP,
  OPUS_OUTPUT_RATE,
  WEBM_OPUS_TYPE,
  WebmMuxer,
  opusHeadPreSkip,
} from './webmMuxer.js';

const WORKLET_URL = new URL('./pcmCaptureWorklet.js', import.meta.url).href;
const WORKLET_NAME = 'quillan-pcm-capture';
const SUPPORTED_TYPES = new Set([WEBM_OPUS_TYPE, 'audio/webm']);
// The rate the context runs at when the web view allows it: Opus's own, so nothing resamples.
const CAPTURE_RATE = 48000;
const DEFAULT_BITS_PER_SECOND = 48000;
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

// The worklet over one stream, shared by the recorders that hold it; taken down when the last
// one lets go.
class StreamCapture {
  holders = 0;
  #engine;
  #stream;
  #nodes = [];
  #subscribers = new Set();
  #unheard = [];
  #flushes = new Map();
  #nextFlush = 1;
  #closed = false;

  constructor(engine, stream) {
    this.#engine = engine;
    this.#stream = stream;
    this.ready = this.#build();
    // A failure reaches whoever awaits `ready`; nothing else may see it unhandled.
    this.ready.catch(() => {});
  }

  async #build() {
    const context = await this.#engine.context();
    if (this.#closed) return;
    const source = this.#engine.sourceFor(context, this.#stream);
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
    this.#nodes = [source, node, mute];
    // Always: a context that still reads "running" may have a suspend from the last capture's
    // end in flight, and the calls take effect in order.
    await context.resume();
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

  subscribe(onPcm) {
    this.#subscribers.add(onPcm);
    const unheard = this.#unheard;
    this.#unheard = [];
    for (const [samples, rate] of unheard) onPcm(samples, rate);
    return () => this.#subscribers.delete(onPcm);
  }

  // Resolves once every sample captured so far has been handed to the subscribers.
  async flush() {
    await this.ready;
    const node = this.#nodes[1];
    if (!node) return;
    const id = this.#nextFlush++;
    const flushed = new Promise((resolve) => this.#flushes.set(id, resolve));
    node.port.postMessage({ type: 'flush', id });
    await flushed;
  }

  close() {
    this.#closed = true;
    const [, node] = this.#nodes;
    if (node) {
      node.port.postMessage({ type: 'close' });
      node.port.onmessage = null;
    }
    for (const part of this.#nodes) {
      try {
        part.disconnect();
      } catch {
        // already disconnected
      }
    }
    this.#nodes = [];
    for (const resolve of this.#flushes.values()) resolve();
    this.#flushes.clear();
    this.#subscribers.clear();
    this.#unheard = [];
  }
}

// The page's audio context with the worklet loaded, made on first use and kept; it is
// suspended while nothing records.
class CaptureEngine {
  #context = null;
  #captures = new Map();
  // One source node per stream for the context's life: WebKitGTK keeps a source node working
  // even once it is disconnected, so a new one per take would add to the idle cost every take
  // (the warm microphone keeps one stream for many takes).
  #sources = new WeakMap();

  constructor(platform) {
    this.platform = platform;
  }

  context() {
    if (!this.#context) {
      this.#context = this.#open();
      this.#context.catch(() => {
        this.#context = null;
      });
    }
    return this.#context;
  }

  async #open() {
    const { AudioContext } = this.platform;
    let context;
    try {
      context = new AudioContext({ sampleRate: CAPTURE_RATE });
    } catch {
      context = new AudioContext();
    }
    try {
      await context.audioWorklet.addModule(WORKLET_URL);
    } catch (error) {
      context.close().catch(() => {});
      throw error;
    }
    return context;
  }

  sourceFor(context, stream) {
    const known = this.#sources.get(stream);
    if (known && known.context === context) return known.source;
    const source = context.createMediaStreamSource(stream);
    this.#sources.set(stream, { context, source });
    return source;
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
    if (this.#captures.size === 0 && this.#context) {
      this.#context
        .then((context) => (this.#captures.size === 0 ? context.suspend() : undefined))
        .catch(() => {});
    }
  }
}

let sharedEngine = null;
const testEngines = new WeakMap();

function engineFor(platform) {
  if (platform === undefined) {
    sharedEngine ??= new CaptureEngine(browserPlatform());
    return sharedEngine;
  }
  let engine = testEngines.get(platform);
  if (!engine) {
    engine = new CaptureEngine(platform);
    testEngines.set(platform, engine);
  }
  return engine;
}

// Makes the page's audio context and loads the worklet ahead of the first take, so that the
// take starts capturing at once. Failures are left to the take.
export function prepareWebmRecorder() {
  if (!webmRecorderAvailable()) return;
  engineFor().context().catch(() => {});
}

export class WebmOpusRecorder {
  static isTypeSupported(type) {
    return SUPPORTED_TYPES.has(normalType(type)) && webmRecorderAvailable();
  }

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
  #done = false;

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

  start(timeslice) {
    if (this.#state !== 'inactive' || this.#done) {
      throw failure('The recorder has already started', 'InvalidStateError');
    }
    this.#state = 'recording';
    // Held at once: a recorder replacing another over this stream keeps its capture running.
    this.#capture = this.#engine.hold(this.#stream);
    this.#unsubscribe = this.#capture.subscribe((samples, rate) => {
      try {
        this.#encode(samples, rate);
      } catch (error) {
        // An encoder that refuses its configuration or a block: the take cannot go on.
        this.#fail(error);
      }
    });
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
    // The worklet holds up to one block, the encoder a few frames: both go into the last piece.
    await this.#capture.flush();
    this.#unsubscribe();
    if (this.#encoder?.state === 'configured') {
      this.#encodeTail();
      await this.#encoder.flush();
    }
    if (this.#done) return;
    this.#deliver();
    this.#done = true;
    // The stop handler may open the next recorder over this stream: it finds the capture
    // still held, so the capture runs on.
    this.onstop?.({});
    this.#release();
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
