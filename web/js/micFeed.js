// The back end's microphone feed: the program reads the default microphone itself and hands
// the page its audio as 16-bit PCM. The sound server holds what a busy machine has not read yet,
// so the feed comes late under load but whole; the web view's own capture (its real-time audio
// thread) drops and pads audio when it falls behind, and leaves capture pipelines behind.
//
// The audio comes as bytes, not as script: `mic_feed_open` answers with the name of a stream
// the page fetches ("/streams/{name}"), and the stream carries frames: a u32 header length H
// and a u32 body length B (little-endian), H bytes of JSON header, B bytes of body. A header is
// {event: "pcm", tap, seq, rate} (the body: the samples), {event: "flushed", id} or
// {event: "ended", error}; the stream closes after "ended".
//
// `micFeedClient({invoke, fetchStream})` gives {supported(), open()}. `supported` asks the back
// end once whether it has the feed (a page in a host without it records through the web view).
// `open` resolves with a Feed; an open feed keeps the microphone running, paused at the sound
// server until tapped. A tap hands its audio to one listener, every piece in the order it was
// read and none from before the tap; a piece missing from the count fails the tap rather than
// leaving a hole in the recording.

import { invoke as pageInvoke } from './bridge.js';
import { fetchPageStream } from './pageStream.js';

const PREFIX_BYTES = 8;
// A header is a few dozen bytes; a length past this is a broken stream, not a header.
const MAX_HEADER_BYTES = 4096;

// Why a tap or the whole feed stopped: the take keeps what came before it.
export const MICROPHONE_STOPPED = 'MicrophoneStoppedError';

export function stoppedError(reason) {
  const error = new Error(`The microphone stopped: ${reason || 'unknown error'}`);
  error.name = MICROPHONE_STOPPED;
  return error;
}

// Signed 16-bit little-endian PCM as floats in [-1, 1).
// (The machines the program runs on are little-endian, so an aligned body is read in place.)
export function pcmFromBytes(bytes) {
  const count = bytes.byteLength >> 1;
  const samples = new Float32Array(count);
  if (bytes.byteOffset % 2 === 0) {
    const values = new Int16Array(bytes.buffer, bytes.byteOffset, count);
    for (let i = 0; i < count; i += 1) samples[i] = values[i] / 32768;
    return samples;
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, count * 2);
  for (let i = 0; i < count; i += 1) samples[i] = view.getInt16(2 * i, true) / 32768;
  return samples;
}

// Cuts a byte stream that arrives in chunks of any size into frames: `push(chunk)` answers the
// frames completed by it, each {header, body}. Throws on a stream that cannot be frames.
export function createFrameReader() {
  let held = new Uint8Array(0);
  const decoder = new TextDecoder();

  function take(chunk) {
    if (held.byteLength === 0) return chunk;
    const joined = new Uint8Array(held.byteLength + chunk.byteLength);
    joined.set(held, 0);
    joined.set(chunk, held.byteLength);
    return joined;
  }

  return {
    push(chunk) {
      let bytes = take(chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk));
      const frames = [];
      let at = 0;
      while (bytes.byteLength - at >= PREFIX_BYTES) {
        const view = new DataView(bytes.buffer, bytes.byteOffset + at, PREFIX_BYTES);
        const headerLength = view.getUint32(0, true);
        const bodyLength = view.getUint32(4, true);
        if (headerLength === 0 || headerLength > MAX_HEADER_BYTES) {
          throw new Error('the microphone stream is not in frames');
        }
        const end = at + PREFIX_BYTES + headerLength + bodyLength;
        if (bytes.byteLength < end) break;
        const headerStart = at + PREFIX_BYTES;
        const header = JSON.parse(decoder.decode(bytes.subarray(headerStart, headerStart + headerLength)));
        // A copy: the body outlives the chunk it came in.
        const body = bytes.slice(headerStart + headerLength, end);
        frames.push({ header, body });
        at = end;
      }
      held = at === 0 ? bytes : bytes.slice(at);
      bytes = null;
      return frames;
    },
    get pending() {
      return held.byteLength;
    },
  };
}

// The chunks of the page's stream `name`, as an async iterator of Uint8Array.
async function* pageStreamChunks(name) {
  const response = await fetchPageStream(name);
  const reader = response.body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      yield value;
    }
  } finally {
    reader.releaseLock();
  }
}

class Feed {
  #invoke;
  #closed = false;
  #ended = null;
  #endedListeners = new Set();
  #flushes = new Map();
  #nextFlush = 1;
  #nextTap = 1;
  // The running tap: {name, pcm(samples, rate), failed(error), seq (the next one expected)}.
  #tap = null;

  constructor(invoke, id, rate) {
    this.#invoke = invoke;
    this.id = id;
    this.rate = rate;
  }

  get ended() {
    return this.#closed || this.#ended !== null;
  }

  // The error the feed ended with, or null while it runs (or after `close`).
  get endedWith() {
    return this.#ended;
  }

  // Starts a tap: from now on the audio goes to `pcm(samples, rate)`; `failed(error)` hears once
  // when the tap cannot go on (the microphone stopped, or a piece went missing). Resolves with
  // the tap's name, or null when the back end no longer has the feed.
  async startTap({ pcm, failed }) {
    if (this.ended) return null;
    const name = `${this.id}:tap-${this.#nextTap++}`;
    this.#tap = { name, pcm, failed, seq: 0 };
    let taken = false;
    try {
      taken = (await this.#invoke('mic_feed_tap', { feed: this.id, tap: name })) === true;
    } catch {
      taken = false;
    }
    if (!taken) {
      if (this.#tap?.name === name) this.#tap = null;
      return null;
    }
    return name;
  }

  // Ends the tap `name`, unless another one has started since (a take that ends late must not
  // end the next take's): the microphone stays open, paused.
  endTap(name) {
    if (!name || this.#tap?.name !== name) return;
    this.#tap = null;
    if (this.ended) return;
    this.#invoke('mic_feed_tap', { feed: this.id, ends: name }).catch(() => {});
  }

  onEnded(listener) {
    this.#endedListeners.add(listener);
    if (this.#ended) listener(this.#ended);
    return () => this.#endedListeners.delete(listener);
  }

  // Resolves once every piece read before it has been handed to the tap (or the feed ended).
  async flush() {
    if (this.ended) return;
    const id = `${this.id}:flush-${this.#nextFlush++}`;
    const flushed = new Promise((resolve) => this.#flushes.set(id, resolve));
    let asked = false;
    try {
      asked = (await this.#invoke('mic_feed_flush', { feed: this.id, id })) === true;
    } catch {
      asked = false;
    }
    // A feed the back end no longer has sends nothing more: what came is all there is.
    if (!asked) this.#settle(id);
    await flushed;
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#tap = null;
    this.#settleAll();
    this.#invoke('mic_feed_close', { feed: this.id }).catch(() => {});
  }

  // One frame of the stream.
  receive({ header, body }) {
    if (this.#closed) return;
    switch (header?.event) {
      case 'pcm':
        this.#receivePcm(header, body);
        break;
      case 'flushed':
        this.#settle(String(header.id));
        break;
      case 'ended':
        this.streamEnded(header.error);
        break;
      default:
        break;
    }
  }

  // The stream is over: with a reason from the back end, or cut off without one.
  streamEnded(reason) {
    if (this.#closed || this.#ended) return;
    this.#ended = stoppedError(reason || 'the microphone stream was cut off');
    const tap = this.#tap;
    this.#tap = null;
    this.#settleAll();
    tap?.failed?.(this.#ended);
    for (const listener of [...this.#endedListeners]) listener(this.#ended);
  }

  #receivePcm(header, body) {
    const tap = this.#tap;
    if (!tap || header.tap !== tap.name) return;
    const seq = Number(header.seq);
    if (seq !== tap.seq) {
      // A hole in the take is worse than a take that ends here: the user is told.
      this.#tap = null;
      const error = stoppedError(`part of the audio did not arrive (piece ${tap.seq} missing)`);
      tap.failed?.(error);
      this.#invoke('mic_feed_tap', { feed: this.id, ends: tap.name }).catch(() => {});
      return;
    }
    tap.seq += 1;
    tap.pcm(pcmFromBytes(body), Number(header.rate) || this.rate);
  }

  #settle(id) {
    this.#flushes.get(id)?.();
    this.#flushes.delete(id);
  }

  #settleAll() {
    for (const resolve of this.#flushes.values()) resolve();
    this.#flushes.clear();
  }
}

// Reads the feed's stream until it ends, handing each frame to the feed.
async function pump(feed, chunks) {
  const frames = createFrameReader();
  try {
    for await (const chunk of chunks) {
      if (feed.ended) break;
      for (const frame of frames.push(chunk)) feed.receive(frame);
    }
    feed.streamEnded(null);
  } catch (error) {
    feed.streamEnded(String(error?.message ?? error));
  }
}

export function micFeedClient({ invoke, fetchStream = pageStreamChunks }) {
  let supported = null;

  return {
    // Whether the back end has the feed: asked once per page (a failed answer counts as no).
    supported() {
      supported ??= invoke('mic_feed_supported')
        .then((answer) => answer === true)
        .catch(() => false);
      return supported;
    },

    // Opens the microphone; rejects with the back end's reason when it cannot.
    async open() {
      const answer = await invoke('mic_feed_open', {});
      const feed = new Feed(invoke, String(answer.feed), Number(answer.rate));
      pump(feed, fetchStream(String(answer.stream)));
      return feed;
    },
  };
}

let pageClient = null;

// The page's own client, over its command bridge.
export function pageMicFeeds() {
  pageClient ??= micFeedClient({ invoke: pageInvoke });
  return pageClient;
}
