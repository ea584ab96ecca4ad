// The page's one audio context for what listens to a take's microphone: the WebM recorder's
// capture and the speech meter. A worklet module has to be loaded into a context before any of
// its nodes can run, and on a slow machine that takes long enough to miss the start of a take,
// so the page makes one context, loads each module into it once, ahead of the first take, and
// keeps it for the life of the page. It is suspended while nothing uses it: a running context
// costs CPU all the time.

// Opus's own rate, so that the recorder's encoder resamples nothing where the web view allows it.
const PREFERRED_RATE = 48000;

export class PageAudio {
  #AudioContext;
  #context = null; // the promise of the context, once asked for
  #modules = new Map(); // module address → the promise of its load
  // One source node per stream for the context's life: WebKitGTK keeps a source node working
  // even once it is disconnected, so a new one per take would add to the idle cost every take
  // (the warm microphone keeps one stream for many takes).
  #sources = new WeakMap();
  #users = 0;

  // `AudioContextType` is the web view's audio context type (a fake one in tests).
  constructor(AudioContextType) {
    this.#AudioContext = AudioContextType;
  }

  get available() {
    return typeof this.#AudioContext === 'function';
  }

  // The promise of the page's context, made on first use and kept; rejects where none can be
  // made, and the next caller tries again.
  context() {
    if (!this.#context) {
      const made = this.#make();
      this.#context = made;
      made.catch(() => {
        if (this.#context === made) this.#context = null;
      });
    }
    return this.#context;
  }

  async #make() {
    const Type = this.#AudioContext;
    if (typeof Type !== 'function') throw new Error('Web Audio is not available');
    try {
      return new Type({ sampleRate: PREFERRED_RATE });
    } catch {
      return new Type();
    }
  }

  // The promise that the worklet module at `url` is loaded into the page's context: loaded once
  // per page, the pending load shared; a failed load is tried again by the next caller.
  load(url) {
    let load = this.#modules.get(url);
    if (!load) {
      load = this.context().then((context) => context.audioWorklet.addModule(url));
      this.#modules.set(url, load);
      load.catch(() => {
        if (this.#modules.get(url) === load) this.#modules.delete(url);
      });
    }
    return load;
  }

  // The source node of `stream` on `context`, made once.
  sourceFor(context, stream) {
    const known = this.#sources.get(stream);
    if (known && known.context === context) return known.source;
    const source = context.createMediaStreamSource(stream);
    this.#sources.set(stream, { context, source });
    return source;
  }

  // Makes the context, loads the modules at `urls` and, given a stream, its source node, so that
  // a take finds them ready. Resolves when all of that is done or has failed (a take reports its
  // own failure); the context is left suspended unless something uses it meanwhile.
  async prepare(urls, stream = null) {
    if (!this.available) return;
    try {
      const context = await this.context();
      if (stream) this.sourceFor(context, stream);
      await Promise.allSettled(urls.map((url) => this.load(url)));
    } catch {
      // no context here: every take finds that out for itself
    }
    this.#idleIfUnused();
  }

  // Keeps the context running until `release` is called (once; later calls do nothing).
  // `resumed` settles when the context has been asked to run.
  use() {
    this.#users += 1;
    // Always resumed: a context that still reads "running" may have a suspend from the last
    // use's end in flight, and the calls take effect in order.
    const resumed = this.context().then((context) => context.resume());
    resumed.catch(() => {});
    let released = false;
    return {
      resumed,
      release: () => {
        if (released) return;
        released = true;
        this.#users -= 1;
        this.#idleIfUnused();
      },
    };
  }

  #idleIfUnused() {
    if (this.#users > 0 || !this.#context) return;
    this.#context
      .then((context) => (this.#users === 0 ? context.suspend() : undefined))
      .catch(() => {});
  }
}

let shared = null;

// The page's own instance, over the web view's audio context type.
export function pageAudio() {
  shared ??= new PageAudio(globalThis.AudioContext ?? globalThis.webkitAudioContext);
  return shared;
}
