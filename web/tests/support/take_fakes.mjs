// Fakes for the take flows under node: a back end that records every call and answers like the
// real one (or as the test says), a recorder the test finishes by hand, and the watch and warm
// microphone reduced to what the flows read from them.

import { createApi } from '../../js/api.js';
import { RecordingSession } from '../../js/longRecording.js';

export const WEBM = 'audio/webm;codecs=opus';

// Lets every already-settled promise run its reactions.
export const settle = () => new Promise((resolve) => setImmediate(resolve));

// `replies[cmd]`: a value, or a function of the arguments that may throw (the rejection) or
// return a promise. Everything else answers as the back end does for a plain take.
export function fakeBackend(replies = {}) {
  const calls = [];
  let sessions = 0;
  const defaults = {
    try_acquire_recording_lock: true,
    ensure_recording_permissions: { ok: true, microphone: 'granted', message: null },
    capture_target_focus: true,
    is_capture_active: false,
    is_recording_active: false,
    get_settings: { modelName: 'gpt-4o-mini-transcribe' },
    segment_begin: () => `session-${++sessions}`,
    segment_push: { totalBytes: 3 },
    transcribe_segment: ({ index }) => `words ${index}`,
    session_assemble: ({ save }) => ({ id: save ? 'note-long' : '', transcription: 'words 0 words 1' }),
    transcribe_audio: ({ save }) => ({ id: save ? 'note-1' : '', transcription: 'Hello there' }),
    auto_insert_text: { inserted: true, savedAsNote: false, reason: 'inserted_unverified' },
    defer_recording: { kind: 'error', fault: null },
    system_audio_supported: false,
  };
  const invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    const reply = cmd in replies ? replies[cmd] : defaults[cmd];
    return typeof reply === 'function' ? reply(args ?? {}) : reply ?? null;
  };
  return {
    calls,
    invoke,
    argsOf: (cmd) => calls.filter(([name]) => name === cmd).map(([, args]) => args),
    count: (cmd) => calls.filter(([name]) => name === cmd).length,
  };
}

// The api over `backend` with the recording lock's heartbeat counted instead of run:
// `heartbeats.started` and `heartbeats.stopped` count the intervals set and cleared. `env` adds
// to what the api is given (its recording id maker, say).
export function heartbeatApi(backend, env = {}) {
  const heartbeats = { started: 0, stopped: 0 };
  const api = createApi(
    { core: { invoke: backend.invoke }, event: { listen: async () => () => {} } },
    {
      setInterval: () => {
        heartbeats.started += 1;
        return 1;
      },
      clearInterval: () => {
        heartbeats.stopped += 1;
      },
      ...env,
    },
  );
  return { api, heartbeats };
}

// A recorder whose take ends when the test says: `finish({durationMs, segments, chunks})`
// delivers the pieces and segments to the session hooks and resolves the take.
export class FakeRecorder {
  onstream = null;
  stopped = 0;

  constructor(options) {
    this.options = options;
  }

  start() {
    return new Promise((resolve, reject) => {
      this.resolveTake = resolve;
      this.rejectTake = reject;
      queueMicrotask(() => this.onstream?.({ id: 'stream' }));
    });
  }

  stop() {
    this.stopped += 1;
  }

  // Segments are [index, last] pairs; chunks are segment indexes. `microphoneStopped`: the take
  // ended early because the microphone stopped (the error).
  finish({ durationMs = 2000, segments = [[0, true]], chunks = [0], microphoneStopped } = {}) {
    for (const index of chunks) this.options.onchunk?.({ blob: 'piece', index, mimeType: WEBM });
    for (const [index, last] of segments) {
      this.options.onsegment?.({ blob: 'seg', index, mimeType: WEBM, durationMs: 30000, last });
    }
    const result = { blob: 'take', mimeType: WEBM, durationMs, segments: [] };
    if (microphoneStopped) result.microphoneStopped = microphoneStopped;
    this.resolveTake(result);
  }

  fail(error) {
    this.rejectTake(error);
  }
}

// The recorders a flow made, newest last, and the factory that makes them.
export function recorderFactory() {
  const made = [];
  return {
    made,
    create: (options) => {
      const recorder = new FakeRecorder(options);
      made.push(recorder);
      return recorder;
    },
    latest: () => made.at(-1),
  };
}

export function fakeWatch(reading = () => null) {
  const watch = { started: 0, stopped: 0 };
  watch.make = () => ({
    start: () => {
      watch.started += 1;
    },
    stop: () => {
      watch.stopped += 1;
    },
    speechSegment: async () => null,
    speechTake: async () => reading(),
  });
  return watch;
}

export function fakeWarmMic(stream = { id: 'stream' }) {
  const warm = { rewarms: 0 };
  warm.make = () => ({
    acquireForRecording: async () => stream,
    releaseAfterRecording: () => {},
    scheduleRewarm: () => {
      warm.rewarms += 1;
    },
    warmUp: async () => {},
  });
  return warm;
}

// The session client over the fake back end, with blobs "encoded" without a file reader.
export const sessionOver = (backend) => (options) =>
  new RecordingSession({ ...options, invoke: backend.invoke, encode: async () => 'QUJD' });

// What the overlay's take flow is given around `backend`, as `options` for createOverlayTakes
// (to which a test adds its microphone, watch, recording ids and log): the events it emits and
// the capsule's flashes are kept, and `events(name)` gives the payloads of one event in order.
export function overlayFakes(backend) {
  const emitted = [];
  const flashes = [];
  const recorders = recorderFactory();
  const options = {
    invoke: backend.invoke,
    emit: async (event, payload) => emitted.push([event, payload]),
    capsule: {
      flashCapsule: (kind) => flashes.push(kind),
      attachVolumeMeter() {},
      detachVolumeMeter() {},
      meterAudio: () => null,
      clearCallOffer() {},
    },
    createRecorder: recorders.create,
    createSession: sessionOver(backend),
    encoders: { encode: async () => 'QUJD' },
  };
  const events = (name) => emitted.filter(([event]) => event === name).map(([, p]) => p);
  return { options, emitted, flashes, recorders, events };
}

export const silentLog = () => {
  const lines = [];
  return { lines, error: (...args) => lines.push(args.map(String).join(' ')) };
};

// Waits until `check()` is true, letting the flow's promises run in between; fails after
// `turns` rounds of the event loop with nothing more to run.
export async function until(check, turns = 200) {
  for (let i = 0; i < turns; i += 1) {
    if (check()) return;
    await settle();
  }
  throw new Error('the flow never got there');
}
