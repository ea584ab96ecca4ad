// The warm microphone of the overlay: the microphone opened when the page loads and kept open for
// the life of the window, so that a push-to-talk take starts at once instead of waiting for a
// cold device. Where the back end has the microphone feed (the program's own windows), that is
// the feed, paused at the sound server between takes: the page opens no capture of its own, and
// each take taps the feed (a FeedStream). Elsewhere (hosts without the feed) it is one stream of
// the web view's own capture. Either heals itself, with a growing delay, whenever it ends (the
// sound server went away, the track was muted) while nobody records.
//
// What idling costs over the web view's capture: WebKitGTK keeps an unconsumed capture track
// live and unmuted, so nothing listens to the warm stream between takes. A running audio context
// (a silent sink) or a source node on the stream would each keep a GStreamer pipeline working in
// the web process all day; the take's own graph comes up as fast without them. A web view that
// does mute an idle track is given `keepAlive: true`, which feeds the stream into a silent sink
// as long as it is open. Over the feed nothing runs in the web process between takes.

import { FeedStream } from './feedStream.js';
import { pageMicFeeds } from './micFeed.js';

export const REWARM_BASE_DELAY_MS = 1500;
export const REWARM_MAX_DELAY_MS = 30000;
export const MIC_READY_TIMEOUT_MS = 2500;
export const MIC_NOT_READY_MESSAGE = 'Microphone not ready — try again in a second';

function defaultGetUserMedia(constraints) {
  const devices = globalThis.navigator && globalThis.navigator.mediaDevices;
  if (!devices || typeof devices.getUserMedia !== 'function') {
    return Promise.reject(new Error('Microphone access is not available'));
  }
  return devices.getUserMedia(constraints);
}

function defaultAudioContextType() {
  return globalThis.AudioContext || globalThis.webkitAudioContext;
}

// The recorder module owns the audio constraints of every microphone request and the
// preparation of a take's audio; it is loaded when first needed so that this module imports
// cleanly without it.
async function recorderConstraints() {
  const { MIC_CONSTRAINTS } = await import('./audio.js');
  return MIC_CONSTRAINTS;
}

// The context and the modules only: a source node made now on the warm stream would run from
// now on, not from the take.
async function prepareRecordingFor(_stream) {
  const { prepareRecording } = await import('./audio.js');
  await prepareRecording(null);
}

function firstAudioTrack(stream) {
  if (!stream || typeof stream.getAudioTracks !== 'function') return undefined;
  return stream.getAudioTracks()[0];
}

function on(target, name, handler) {
  if (typeof target.addEventListener === 'function') target.addEventListener(name, handler);
  else target[`on${name}`] = handler;
}

// `isBusy` answers true (or a promise of true) while a recording or its transcription owns the
// microphone anywhere in the application; `keepAlive` keeps the stream consumed by a silent sink
// (for a web view that mutes an idle track). `feeds` is the back end's microphone feed client
// (micFeed.js). The other options replace the web view's microphone, audio context, timers,
// audio constraints, the preparation of a take's audio and the logs (tests).
export function createWarmMic({
  isBusy = () => false,
  feeds = pageMicFeeds(),
  keepAlive: withKeepAlive = false,
  getUserMedia = defaultGetUserMedia,
  AudioContext: AudioContextType = defaultAudioContextType(),
  setTimeout: setTimer = globalThis.setTimeout.bind(globalThis),
  clearTimeout: clearTimer = globalThis.clearTimeout.bind(globalThis),
  constraints = null,
  prepare = prepareRecordingFor,
  log = (...args) => console.warn(...args),
  info = (...args) => console.info(...args),
} = {}) {
  let stream = null;
  // Over the back end's feed: the open feed, and whether the back end has one (asked once).
  let feed = null;
  let feedMode = null;
  let inFlight = null;
  let rewarmTimer = null;
  let rewarmDelay = REWARM_BASE_DELAY_MS;
  let keepAlive = null; // { context, gain, source }

  function isUsable() {
    if (feedMode === true) return feed !== null && !feed.ended;
    if (!stream || !stream.active) return false;
    const track = firstAudioTrack(stream);
    return Boolean(track) && track.readyState === 'live' && !track.muted;
  }

  function stopTracks(old) {
    if (!old) return;
    try {
      for (const track of old.getTracks()) {
        try {
          track.stop();
        } catch {}
      }
    } catch {}
  }

  function resumeIfSuspended(context) {
    if (context.state !== 'suspended') return;
    try {
      Promise.resolve(context.resume()).catch(() => {});
    } catch {}
  }

  function attachKeepAlive(current) {
    if (!withKeepAlive || typeof AudioContextType !== 'function') return;
    try {
      if (!keepAlive) {
        const context = new AudioContextType();
        const gain = context.createGain();
        gain.gain.value = 0;
        gain.connect(context.destination);
        on(context, 'statechange', () => resumeIfSuspended(context));
        keepAlive = { context, gain, source: null };
      }
      if (keepAlive.source) {
        try {
          keepAlive.source.disconnect();
        } catch {}
        keepAlive.source = null;
      }
      // The sink makes no sound; it only gives the track an active consumer.
      const source = keepAlive.context.createMediaStreamSource(current);
      source.connect(keepAlive.gain);
      keepAlive.source = source;
      resumeIfSuspended(keepAlive.context);
    } catch (error) {
      log('[quillan] mic keep-alive setup failed', error);
    }
  }

  function watchTrack(current) {
    const track = firstAudioTrack(current);
    if (!track) return;
    // Events of a replaced stream's track say nothing about the current one.
    const isCurrent = () => stream === current;
    const lost = (what) => () => {
      if (!isCurrent()) return;
      info(`[quillan] warm microphone track ${what}; opening it again`);
      scheduleRewarm();
    };
    on(track, 'ended', lost('ended'));
    on(track, 'mute', lost('muted'));
    on(track, 'unmute', () => {
      // The web view lifted the mute itself, for example when a competing capture stopped.
      if (!isCurrent()) return;
      rewarmDelay = REWARM_BASE_DELAY_MS;
      if (rewarmTimer !== null) {
        clearTimer(rewarmTimer);
        rewarmTimer = null;
      }
    });
  }

  // Not awaited: the stream is usable at once, and preparing only saves a take time.
  function prepareAudio(current) {
    try {
      Promise.resolve(prepare(current)).catch((error) =>
        log('[quillan] preparing the recording audio failed', error),
      );
    } catch (error) {
      log('[quillan] preparing the recording audio failed', error);
    }
  }

  async function usesFeed() {
    if (feedMode === null) {
      try {
        feedMode = (await feeds.supported()) === true;
      } catch {
        feedMode = false;
      }
    }
    return feedMode;
  }

  async function openFeed() {
    const fresh = await feeds.open();
    feed = fresh;
    fresh.onEnded((error) => {
      if (feed !== fresh) return;
      info(`[quillan] the microphone feed ended (${error?.message ?? error}); opening it again`);
      scheduleRewarm();
    });
    return fresh;
  }

  async function acquire() {
    if (await usesFeed()) return openFeed();
    stopTracks(stream);
    const audio = constraints || (await recorderConstraints());
    const fresh = await getUserMedia({ audio });
    stream = fresh;
    attachKeepAlive(fresh);
    watchTrack(fresh);
    prepareAudio(fresh);
    return fresh;
  }

  function ensure() {
    if (isUsable()) return Promise.resolve(feedMode === true ? feed : stream);
    if (inFlight) return inFlight;
    const attempt = acquire();
    inFlight = attempt;
    const done = () => {
      if (inFlight === attempt) inFlight = null;
    };
    attempt.then(done, done);
    return attempt;
  }

  async function busyNow() {
    try {
      return (await isBusy()) === true;
    } catch {
      return false;
    }
  }

  async function rewarm() {
    rewarmTimer = null;
    // Re-acquiring the web view's capture during another window's take would mute that take's
    // capture; busy time never grows the delay. A feed of this window disturbs nobody else's.
    if (feedMode !== true && (await busyNow())) {
      scheduleRewarm();
      return;
    }
    if (isUsable()) {
      rewarmDelay = REWARM_BASE_DELAY_MS;
      return;
    }
    try {
      await ensure();
    } catch {}
    if (isUsable()) {
      rewarmDelay = REWARM_BASE_DELAY_MS;
      return;
    }
    rewarmDelay = Math.min(rewarmDelay * 2, REWARM_MAX_DELAY_MS);
    scheduleRewarm();
  }

  function scheduleRewarm() {
    if (rewarmTimer !== null) return;
    rewarmTimer = setTimer(rewarm, rewarmDelay);
  }

  // A take never hangs on a request the web view has deferred; the request is not cancelled, so
  // when it completes later the next press finds a warm stream. Over the feed the take gets a
  // tap of its own on the warm feed.
  function acquireForRecording() {
    let timer = null;
    const bound = new Promise((_, reject) => {
      timer = setTimer(() => reject(new Error(MIC_NOT_READY_MESSAGE)), MIC_READY_TIMEOUT_MS);
    });
    const clear = () => clearTimer(timer);
    const race = Promise.race([ensure(), bound]).then((warm) =>
      feedMode === true ? new FeedStream(warm) : warm,
    );
    race.then(clear, clear);
    return race;
  }

  // The warm microphone outlives every take: a take ends only its own tap of the feed.
  function releaseAfterRecording(taken) {
    if (taken instanceof FeedStream) taken.stop();
  }

  async function warmUp() {
    try {
      await ensure();
    } catch {
      scheduleRewarm();
    }
    if (!isUsable()) scheduleRewarm();
  }

  return { isUsable, ensure, scheduleRewarm, acquireForRecording, releaseAfterRecording, warmUp };
}
