// Looks after a take while it runs. Every 100 ms it samples the take's microphone and tracks when
// sound was last heard: a minute of silence is reported while there is still time to fix it (wrong
// input device, a muted headset), five minutes stop the take, because a take nobody speaks into
// was usually forgotten, and every thirty minutes of recording are announced but never cut off,
// because a long meeting is a normal thing to record. It also renews the cross-window recording
// lock once a minute, asks whether the input device is muted once a silence is building so that
// the notice can name the cause, and hosts the take's speech meter on the audio graph it holds.
//
// Notifications, the stop and the commands are the caller's, handed in as functions; what is left
// here is arithmetic over a clock and a level. A failed measurement, hook or probe never reaches
// the recording: it counts as no measurement, and no measurement never counts as silence.

// −40 dBFS: a quiet room idles far below it, a speaking voice peaks far above.
export const SILENCE_PEAK = 0.01;
export const SILENCE_WARN_MS = 60_000;
export const SILENCE_STOP_MS = 300_000;
export const LONG_RECORDING_MS = 1_800_000;
export const SAMPLE_INTERVAL_MS = 100;
export const HEARTBEAT_MS = 60_000;
export const ANALYSER_FFT_SIZE = 2048;
export const DEVICE_PROBE_AFTER_MS = 10_000;
export const DEVICE_PROBE_INTERVAL_MS = 5_000;
// Over the back end's microphone feed the level is the peak of its latest piece; a feed that has
// sent nothing for this long gives no measurement.
export const FEED_STALE_MS = 1_000;

export const MUTED_REASON = 'your microphone is muted';

const NOTICE_TITLE_RUNNING = 'Quillan Deruz still running';

// The speech meter is another module of this page; a page where it cannot load still records,
// and its readings then count as sound.
let defaultCreateSpeechMeter = null;
let defaultCreateFeedSpeechMeter = null;
try {
  ({
    createSpeechMeter: defaultCreateSpeechMeter,
    createFeedSpeechMeter: defaultCreateFeedSpeechMeter,
  } = await import('./speechMeter.js'));
} catch (err) {
  console.warn('[quillan] speech meter unavailable:', err);
}

/** The largest |byte − 128| ÷ 128 of a byte time-domain buffer: its peak on a 0…1 scale. */
export function peakFrom(bytes) {
  let largest = 0;
  const count = bytes?.length ?? 0;
  for (let i = 0; i < count; i += 1) {
    const distance = Math.abs(bytes[i] - 128);
    if (distance > largest) largest = distance;
  }
  return largest / 128;
}

/**
 * The watch's device question over the `input_device_state` command: muted only when the reply
 * says the platform can read the device and that it records silence. A failed call, or a platform
 * that cannot tell, reads as not muted.
 * @param {(command: string) => Promise<unknown>} invoke the page's command call
 * @returns {() => Promise<{muted: boolean, reason: string}>}
 */
export function inputDeviceQuestion(invoke) {
  return async () => {
    let reply;
    try {
      reply = await invoke('input_device_state');
    } catch {
      return { muted: false, reason: '' };
    }
    if (!reply || typeof reply !== 'object' || !reply.supported || !reply.silenced) {
      return { muted: false, reason: '' };
    }
    const reason = typeof reply.reason === 'string' ? reply.reason.trim() : '';
    return { muted: true, reason: reason || MUTED_REASON };
  };
}

function silenceBody(trackMuted, device) {
  if (trackMuted) {
    return 'No sound detected — your microphone is muted. Unmute it and record again.';
  }
  if (device?.muted) {
    const given = typeof device.reason === 'string' ? device.reason.trim() : '';
    const reason = given || MUTED_REASON;
    return `No sound detected — ${reason}. Fix that and record again.`;
  }
  return (
    'No sound detected for a minute — ' +
    'check that the right microphone is selected and not muted.'
  );
}

function longBody(minutes) {
  return (
    `This recording has been going for ${minutes} minutes and is still recording. ` +
    'Stop it when you are done — Quillan will not cut it off.'
  );
}

function isThenable(value) {
  return value !== null && typeof value === 'object' && typeof value.then === 'function';
}

// Runs a caller's hook; what it throws, or a promise of it rejecting, stays here.
function callQuietly(fn, ...args) {
  if (typeof fn !== 'function') return undefined;
  try {
    const result = fn(...args);
    if (isThenable(result)) result.then(undefined, () => {});
    return result;
  } catch {
    return undefined;
  }
}

/**
 * A watch for the takes of one window, one take at a time.
 * @param {object} [options]
 * @param {(notice: {kind: 'silence'|'silence-stop'|'long', title: string, body: string}) => void}
 *   [options.notify] tells the user something
 * @param {(reason: 'silence') => void} [options.onAutoStop] asks the caller to end the take
 * @param {() => void} [options.onHeartbeat] called once a minute while the take runs
 * @param {() => number} [options.now] the clock in milliseconds (default: the wall clock)
 * @param {() => number} [options.readPeak] a level source 0…1; with it no audio graph is built
 * @param {() => ({muted: boolean, reason: string}|Promise<{muted: boolean, reason: string}>)}
 *   [options.deviceSilenced] whether the input device is muted, and why
 * @param {() => ({context: AudioContext, source: AudioNode}|null)} [options.audioSource] lends
 *   the caller's audio context and stream source; a lent graph is never closed or disconnected
 * @param {boolean} [options.noSpeechMeter] host no speech meter
 * @param {Function} [options.createSpeechMeter] the speech meter factory (context, source)
 * @param {Function} [options.createFeedSpeechMeter] the speech meter factory over the back end's
 *   microphone feed (stream)
 * @param {Function} [options.AudioContext] the audio context type (default: the page's)
 * @param {Function} [options.setInterval] the timer (default: the page's)
 * @param {Function} [options.clearInterval]
 */
export function createRecordingWatch(options = {}) {
  const {
    notify,
    onAutoStop,
    onHeartbeat,
    now = () => Date.now(),
    readPeak,
    deviceSilenced,
    audioSource,
    noSpeechMeter = false,
    createSpeechMeter = defaultCreateSpeechMeter,
    createFeedSpeechMeter = defaultCreateFeedSpeechMeter,
    setInterval: startTimer = (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: stopTimer = (id) => globalThis.clearInterval(id),
  } = options;

  // Kept from one take to the next: the device rarely changes between takes.
  let device = { muted: false, reason: '' };
  let lastQuestionAt = -Infinity;

  // One take's state.
  let context = null;
  let source = null;
  let ownsGraph = false;
  let analyser = null;
  let buffer = null;
  let meter = null;
  let track = null;
  // Over the feed: the peak of its latest piece and when it came, and the end of the listening.
  let feedPeak = null;
  let unsubscribeFeed = null;
  let timer = null;
  let running = false;
  let takeStart = 0;
  let lastSound = 0;
  let silenceNoticeGiven = false;
  let longNoticesGiven = 0;
  let lastHeartbeat = 0;

  function audioContextType() {
    if ('AudioContext' in options) return options.AudioContext;
    return globalThis.AudioContext ?? globalThis.webkitAudioContext;
  }

  function say(kind, title, body) {
    callQuietly(notify, { kind, title, body });
  }

  function peakOf(samples) {
    let largest = 0;
    for (let i = 0; i < samples.length; i += 1) {
      const magnitude = Math.abs(samples[i]);
      if (magnitude > largest) largest = magnitude;
    }
    return largest;
  }

  // The take reads the back end's microphone feed: its PCM is measured as it comes, and the
  // speech meter hears the same pieces the recorder encodes.
  function attachFeed(stream) {
    feedPeak = { value: null, at: -Infinity };
    try {
      unsubscribeFeed = stream.subscribe((samples) => {
        feedPeak = { value: peakOf(samples), at: now() };
      });
    } catch {
      unsubscribeFeed = null;
    }
    if (!noSpeechMeter && typeof createFeedSpeechMeter === 'function') {
      try {
        meter = createFeedSpeechMeter(stream) ?? null;
      } catch {
        meter = null;
      }
    }
  }

  function attach(stream) {
    if (typeof readPeak === 'function') return;
    if (stream?.isFeed === true) {
      attachFeed(stream);
      return;
    }
    try {
      let lent = null;
      try {
        lent = typeof audioSource === 'function' ? audioSource() : null;
      } catch {
        lent = null;
      }
      if (lent?.context && lent?.source) {
        context = lent.context;
        source = lent.source;
      } else {
        const Context = audioContextType();
        if (!stream || typeof Context !== 'function') return;
        context = new Context();
        ownsGraph = true;
        source = context.createMediaStreamSource(stream);
      }
      if (!noSpeechMeter && typeof createSpeechMeter === 'function') {
        try {
          meter = createSpeechMeter(context, source) ?? null;
        } catch {
          meter = null;
        }
      }
      const node = context.createAnalyser();
      node.fftSize = ANALYSER_FFT_SIZE;
      // A smoothed reading would drag the tail of the last word across the start of a silence.
      node.smoothingTimeConstant = 0;
      source.connect(node);
      analyser = node;
      buffer = new Uint8Array(node.fftSize);
    } catch {
      // No analyser: the watch runs on elapsed time alone. An owned context is closed at stop.
      analyser = null;
      buffer = null;
    }
  }

  function firstAudioTrack(stream) {
    try {
      return stream?.getAudioTracks?.()[0] ?? null;
    } catch {
      return null;
    }
  }

  // The current peak, or null when there is no trustworthy measurement.
  function measure() {
    try {
      let peak;
      if (typeof readPeak === 'function') {
        peak = readPeak();
      } else if (feedPeak) {
        if (now() - feedPeak.at > FEED_STALE_MS) return null;
        peak = feedPeak.value;
      } else if (analyser) {
        analyser.getByteTimeDomainData(buffer);
        peak = peakFrom(buffer);
      } else {
        return null;
      }
      return typeof peak === 'number' && Number.isFinite(peak) ? peak : null;
    } catch {
      return null;
    }
  }

  function keepDeviceAnswer(answer) {
    if (answer !== null && typeof answer === 'object') device = answer;
  }

  function askDevice() {
    if (typeof deviceSilenced !== 'function') return;
    try {
      const answer = deviceSilenced();
      if (isThenable(answer)) {
        answer.then(keepDeviceAnswer, () => {});
      } else {
        keepDeviceAnswer(answer);
      }
    } catch {
      // The previous answer stays.
    }
  }

  function trackMuted() {
    try {
      return track?.muted === true;
    } catch {
      return false;
    }
  }

  function halt() {
    running = false;
    if (timer !== null) {
      try {
        stopTimer(timer);
      } catch {
        // A timer that cannot be cleared finds the watch not running.
      }
      timer = null;
    }
  }

  function tick() {
    if (!running) return;
    const t = now();

    // Before anything can return early: a silent take keeps its lock like a busy one.
    if (t - lastHeartbeat >= HEARTBEAT_MS) {
      lastHeartbeat = t;
      callQuietly(onHeartbeat);
    }

    const peak = measure();
    if (peak === null || peak >= SILENCE_PEAK) {
      lastSound = t;
      silenceNoticeGiven = false;
    }
    const silence = t - lastSound;

    // Never asked on every tick: it is a command to the back end. A notice never waits for the
    // answer; it uses what earlier questions brought.
    if (silence >= DEVICE_PROBE_AFTER_MS && t - lastQuestionAt >= DEVICE_PROBE_INTERVAL_MS) {
      lastQuestionAt = t;
      askDevice();
    }

    if (silence >= SILENCE_STOP_MS) {
      // The take ends first, so that a failing notification cannot keep it running.
      halt();
      callQuietly(onAutoStop, 'silence');
      say('silence-stop', 'Quillan Deruz', 'Recording stopped as no sound detected for 5 min');
      return;
    }

    if (silence >= SILENCE_WARN_MS && !silenceNoticeGiven) {
      silenceNoticeGiven = true;
      say('silence', NOTICE_TITLE_RUNNING, silenceBody(trackMuted(), device));
    }

    const due = Math.floor((t - takeStart) / LONG_RECORDING_MS);
    if (due > longNoticesGiven) {
      longNoticesGiven = due;
      say('long', NOTICE_TITLE_RUNNING, longBody(due * 30));
    }
  }

  function start(stream) {
    if (running) return;
    attach(stream);
    track = firstAudioTrack(stream);
    const t = now();
    running = true;
    takeStart = t;
    lastSound = t;
    lastHeartbeat = t;
    silenceNoticeGiven = false;
    longNoticesGiven = 0;
    try {
      timer = startTimer(tick, SAMPLE_INTERVAL_MS);
    } catch {
      timer = null;
    }
  }

  function stop() {
    halt();
    try {
      analyser?.disconnect();
    } catch {
      // Already gone.
    }
    callQuietly(() => meter?.stop());
    callQuietly(unsubscribeFeed);
    unsubscribeFeed = null;
    feedPeak = null;
    // A lent context and source stay as they are: the level meter still draws from them.
    if (ownsGraph) {
      try {
        source?.disconnect();
      } catch {
        // Already gone.
      }
      callQuietly(() => context?.close());
    }
    context = null;
    source = null;
    ownsGraph = false;
    analyser = null;
    buffer = null;
    meter = null;
    track = null;
  }

  // A promise of the meter's reading, of null without a meter; never rejects.
  function readMeter(kind) {
    if (!meter) return Promise.resolve(null);
    try {
      return Promise.resolve(meter[kind]()).catch(() => null);
    } catch {
      return Promise.resolve(null);
    }
  }

  return {
    start,
    stop,
    tick,
    /** The speech reading since the previous segment reading, asked at each segment boundary. */
    speechSegment: () => readMeter('segment'),
    /** The speech reading of the whole take; read it before `stop()`. */
    speechTake: () => readMeter('take'),
    get isRunning() {
      return running;
    },
  };
}
