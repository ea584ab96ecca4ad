// A take's microphone where the back end has the feed (micFeed.js): one tap of an open feed,
// shaped enough like a MediaStream for the recorder paths that only pass a stream around, with
// what every reader of the take needs: its PCM as it comes, handed to each subscriber (the
// recorder, the speech meter, the level bars, the recording watch), a flush that hands over
// everything read so far, and the failure that ends the take early. Nobody reads the web
// view's own capture: the speech verdict is made on exactly the audio that is recorded.
//
// Subscribers join before `start`; from the tap's first piece on each gets every piece, in
// order. `stop` ends the tap (the feed stays open for the next take, unless the stream was made
// to close it).

import { stoppedError } from './micFeed.js';

const TRACK_LABEL = 'Default microphone';

export class FeedStream {
  isFeed = true;

  #feed;
  #closeFeed;
  #tap = null;
  #starting = null;
  #stopped = false;
  #failure = null;
  #subscribers = new Set();
  #track;

  // `closeFeed`: the feed is closed with the stream (a window that opens it per take).
  constructor(feed, { closeFeed = false } = {}) {
    this.#feed = feed;
    this.#closeFeed = closeFeed;
    const stream = this;
    this.#track = {
      kind: 'audio',
      label: TRACK_LABEL,
      enabled: true,
      muted: false,
      get readyState() {
        return stream.active ? 'live' : 'ended';
      },
      stop: () => stream.stop(),
      addEventListener() {},
      removeEventListener() {},
    };
  }

  get rate() {
    return this.#feed.rate;
  }

  get active() {
    return !this.#stopped && this.#failure === null && !this.#feed.ended;
  }

  // The error that ended the take's audio early, or null.
  get failure() {
    return this.#failure;
  }

  getAudioTracks() {
    return [this.#track];
  }

  getTracks() {
    return [this.#track];
  }

  // Taps the feed, once; resolves when audio is on its way, rejects when it cannot be.
  start() {
    this.#starting ??= this.#tapFeed();
    return this.#starting;
  }

  async #tapFeed() {
    if (this.#stopped) return;
    const name = await this.#feed.startTap({
      pcm: (samples, rate) => this.#deliver(samples, rate),
      failed: (error) => this.#fail(error),
    });
    if (name === null) {
      const error = this.#feed.endedWith ?? stoppedError('the microphone is no longer open');
      this.#fail(error);
      throw error;
    }
    this.#tap = name;
    // Stopped while the tap was on its way: it ends at once.
    if (this.#stopped) this.#feed.endTap(name);
  }

  // `onPcm(samples, rate)` for every piece; `onFailure(error)` once if the audio stops early.
  subscribe(onPcm, onFailure = () => {}) {
    const subscriber = { onPcm, onFailure };
    this.#subscribers.add(subscriber);
    if (this.#failure) onFailure(this.#failure);
    return () => this.#subscribers.delete(subscriber);
  }

  // Resolves once every piece read so far has reached the subscribers.
  async flush() {
    await this.#starting?.catch(() => {});
    if (this.#tap === null || this.#failure) return;
    await this.#feed.flush();
  }

  stop() {
    if (this.#stopped) return;
    this.#stopped = true;
    if (this.#tap !== null) this.#feed.endTap(this.#tap);
    if (this.#closeFeed) this.#feed.close();
  }

  #deliver(samples, rate) {
    for (const subscriber of [...this.#subscribers]) {
      try {
        subscriber.onPcm(samples, rate);
      } catch {
        // one reader's fault is not another's
      }
    }
  }

  #fail(error) {
    if (this.#failure) return;
    this.#failure = error;
    for (const subscriber of [...this.#subscribers]) {
      try {
        subscriber.onFailure(error);
      } catch {
        // the others still hear of it
      }
    }
  }
}

export function isFeedStream(stream) {
  return stream?.isFeed === true;
}
