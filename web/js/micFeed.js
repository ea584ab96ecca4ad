// The back end's microphone feed, for the page's own recorder: the program reads the default
// microphone itself and sends the page its audio in pieces of 16-bit PCM. The sound server holds
// what a busy machine has not read yet, so the feed comes late under load but whole; the web
// view's own capture (its real-time audio thread) drops and pads audio when it falls behind.
//
// `micFeedClient({invoke, listen})` gives {supported(), open({tap})}. `supported` asks the back
// end once whether it has the feed (a page in a host without it records through the web view).
// `open` resolves with a feed: {rate, ended, tap(), untap(tap), onPcm(fn(samples: Float32Array,
// rate)), onEnded(fn(error)), flush(): promise, close()}. An open feed keeps the microphone
// running; it sends audio only while tapped, from the moment of the tap. Pieces reach `onPcm` in
// the order they were read, only those of the running tap; `flush` resolves once every piece
// read before it has been handed over (or the feed has ended).

export const PCM_EVENT = 'mic-feed-pcm';
export const FLUSHED_EVENT = 'mic-feed-flushed';
export const ENDED_EVENT = 'mic-feed-ended';

// Signed 16-bit little-endian PCM in base64, as floats in [-1, 1).
export function decodePcm(base64) {
  const text = globalThis.atob(String(base64 ?? ''));
  const count = text.length >> 1;
  const samples = new Float32Array(count);
  for (let i = 0; i < count; i += 1) {
    const low = text.charCodeAt(2 * i);
    const high = text.charCodeAt(2 * i + 1);
    let value = (high << 8) | low;
    if (value >= 0x8000) value -= 0x10000;
    samples[i] = value / 32768;
  }
  return samples;
}

class Feed {
  #client;
  #closed = false;
  #ended = null;
  #pcm = null;
  #unheard = []; // pieces that came before anyone listened
  #endedListener = null;
  #flushes = new Map();
  #nextFlush = 1;
  #tap = null;
  #nextTap = 1;

  constructor(client, id, rate, tap) {
    this.#client = client;
    this.id = id;
    this.rate = rate;
    this.#tap = tap;
  }

  get ended() {
    return this.#closed || this.#ended !== null;
  }

  // Starts a tap: audio from now on reaches `onPcm`. Resolves with the tap's name, or null when
  // the back end no longer has the feed.
  async tap() {
    this.#unheard = [];
    const tap = `${this.id}:tap-${this.#nextTap++}`;
    this.#tap = tap;
    try {
      const taken = await this.#client.invoke('mic_feed_tap', { feed: this.id, tap });
      return taken === true ? tap : null;
    } catch {
      return null;
    }
  }

  // Ends the tap `tap`, unless another one has started since (a take that ends late must not
  // end the next take's): the microphone stays open, paused, its audio going nowhere.
  untap(tap) {
    if (tap === null || this.#tap !== tap) return;
    this.#tap = null;
    this.#pcm = null;
    this.#unheard = [];
    if (this.#closed || this.#ended) return;
    this.#client.invoke('mic_feed_tap', { feed: this.id, ends: tap }).catch(() => {});
  }

  onPcm(listener) {
    this.#pcm = listener;
    for (const [samples, rate] of this.#unheard.splice(0, this.#unheard.length)) {
      listener(samples, rate);
    }
  }

  onEnded(listener) {
    this.#endedListener = listener;
    if (this.#ended) listener(this.#ended);
  }

  receivePcm(payload) {
    if (this.#closed || this.#ended) return;
    if (this.#tap === null || payload.tap !== this.#tap) return;
    const samples = decodePcm(payload.pcm);
    const rate = Number(payload.rate) || this.rate;
    if (this.#pcm) this.#pcm(samples, rate);
    else this.#unheard.push([samples, rate]);
  }

  receiveFlushed(payload) {
    const id = String(payload.id);
    this.#flushes.get(id)?.();
    this.#flushes.delete(id);
  }

  receiveEnded(payload) {
    if (this.#closed || this.#ended) return;
    this.#ended = new Error(`The microphone stopped: ${payload.error ?? 'unknown error'}`);
    this.#ended.name = 'NotReadableError';
    this.#settleFlushes();
    this.#endedListener?.(this.#ended);
  }

  async flush() {
    if (this.#closed || this.#ended) return;
    const id = `${this.id}:${this.#nextFlush++}`;
    const flushed = new Promise((resolve) => this.#flushes.set(id, resolve));
    let asked = false;
    try {
      asked = await this.#client.invoke('mic_feed_flush', { feed: this.id, id });
    } catch {
      asked = false;
    }
    // A feed the back end no longer has sends nothing more: what came is all there is.
    if (!asked) this.receiveFlushed({ id });
    await flushed;
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#settleFlushes();
    this.#client.forget(this);
    this.#client.invoke('mic_feed_close', { feed: this.id }).catch(() => {});
  }

  #settleFlushes() {
    for (const resolve of this.#flushes.values()) resolve();
    this.#flushes.clear();
  }
}

// Events of a feed whose open has not answered yet (its first pieces may overtake the answer on
// a loaded machine) wait for it, up to this many; only while an open is under way (events of a
// closed feed are dropped).
const MAX_EARLY_EVENTS = 200;

export function micFeedClient({ invoke, listen }) {
  const feeds = new Map();
  const early = [];
  let supported = null;
  let listening = null;
  let nextOpen = 1;
  let opening = 0;

  const route = (handler) => (event) => {
    const payload = event?.payload ?? event ?? {};
    const feed = feeds.get(String(payload.feed));
    if (feed) handler(feed, payload);
    else if (opening > 0 && early.length < MAX_EARLY_EVENTS) early.push([handler, payload]);
  };

  function startListening() {
    listening ??= Promise.all([
      listen(PCM_EVENT, route((feed, payload) => feed.receivePcm(payload))),
      listen(FLUSHED_EVENT, route((feed, payload) => feed.receiveFlushed(payload))),
      listen(ENDED_EVENT, route((feed, payload) => feed.receiveEnded(payload))),
    ]);
    listening.catch(() => {
      listening = null;
    });
    return listening;
  }

  const client = {
    invoke,
    forget: (feed) => feeds.delete(feed.id),
  };

  return {
    // Whether the back end has the feed: asked once per page (a failed answer counts as no).
    supported() {
      supported ??= invoke('mic_feed_supported')
        .then((answer) => answer === true)
        .catch(() => false);
      return supported;
    },

    // `tap`: the feed starts tapped (its audio from the open on reaches `onPcm`).
    async open({ tap = false } = {}) {
      await startListening();
      const tapName = tap ? `open-${nextOpen++}` : null;
      opening += 1;
      let answer;
      try {
        answer = await invoke('mic_feed_open', tapName ? { tap: tapName } : {});
      } finally {
        opening -= 1;
      }
      const feed = new Feed(client, String(answer.feed), Number(answer.rate), tapName);
      feeds.set(feed.id, feed);
      const waiting = early.filter(([, payload]) => String(payload.feed) === feed.id);
      if (opening === 0) early.length = 0;
      for (const [handler, payload] of waiting) handler(feed, payload);
      return feed;
    },
  };
}
