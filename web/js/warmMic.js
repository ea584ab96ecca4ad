// The warm microphone of the overlay: one microphone stream opened when the page loads and kept
// alive for the life of the window, so that a push-to-talk take starts at once instead of
// waiting seconds for a cold device. The stream heals itself, with a growing delay, whenever its
// track is muted or ends while nobody records. Each new stream also has the page's recording
// audio prepared (the recorder's capture and the speech meter: their audio context and worklet
// modules), so that a take does not spend its first few hundred milliseconds loading them.
//
// What idling costs: WebKitGTK keeps an unconsumed capture track live and unmuted, so nothing
// listens to the warm stream between takes. A running audio context (a silent sink) or a source
// node on the stream would each keep a GStreamer pipeline working in the web process all day,
// about 7 % of a core together; the take's own graph comes up as fast without them. A web view
// that does mute an idle track is given `keepAlive: true`, which feeds the stream into a silent
// sink as long as it is open.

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
// now on, not from the take. The back end's microphone feed is kept open like this stream.
async function prepareRecordingFor(_stream) {
  const { prepareRecording } = await import('./audio.js');
  await prepareRecording(null, undefined, { warm: true });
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
// (for a web view that mutes an idle track). The other options replace the web view's
// microphone, audio context, timers, audio constraints, the preparation of a take's audio and the
// logs (tests).
export function createWarmMic({
  isBusy = () => false,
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
  let inFlight = null;
  let rewarmTimer = null;
  let rewarmDelay = REWARM_BASE_DELAY_MS;
  let keepAlive = null; // { context, gain, source }

  function isUsable() {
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

  async function acquire() {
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
    if (isUsable()) return Promise.resolve(stream);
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
    // Re-acquiring during another window's take would mute that take's capture; busy time never
    // grows the delay.
    if (await busyNow()) {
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
  // when it completes later the next press finds a warm stream.
  function acquireForRecording() {
    let timer = null;
    const bound = new Promise((_, reject) => {
      timer = setTimer(() => reject(new Error(MIC_NOT_READY_MESSAGE)), MIC_READY_TIMEOUT_MS);
    });
    const clear = () => clearTimer(timer);
    const race = Promise.race([ensure(), bound]);
    race.then(clear, clear);
    return race;
  }

  // The warm stream outlives every take, so a take gives nothing back.
  function releaseAfterRecording() {}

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
