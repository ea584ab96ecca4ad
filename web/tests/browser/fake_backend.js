// A fake back end for the take-flow pages in Chromium, injected before the page's own scripts as
// the shell injects its bridge: window.__QUILLAN__ with core.invoke and event.listen/emit, and
// window.__fake, through which the test scripts answers, holds replies, delivers events and reads
// every call. It keeps the recording lock and the processing counter as the back end does and
// publishes "recording-state" on the same occasions, so that the capsule follows the takes.
//
// The page address may carry `segmentMs=<ms>`: the recorder's 30-second segment timer then fires
// after that many milliseconds (the product's segment length is fixed), and `micDenied=1`: the
// browser refuses the microphone as a switched-off permission does.
(() => {
  'use strict';
  const params = new URLSearchParams(location.search);

  const SEGMENT_MS = 30000;
  const segmentMs = Number(params.get('segmentMs')) || 0;
  if (segmentMs > 0) {
    const original = window.setTimeout.bind(window);
    window.setTimeout = (fn, ms, ...rest) => original(fn, ms === SEGMENT_MS ? segmentMs : ms, ...rest);
  }

  if (params.get('micDenied') === '1') {
    const refuse = () =>
      Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
    Object.defineProperty(navigator.mediaDevices, 'getUserMedia', { value: refuse });
  }

  // Which worklet modules have finished loading: the page has prepared its recording audio.
  const loadedModules = [];
  if (window.AudioWorklet) {
    const addModule = AudioWorklet.prototype.addModule;
    AudioWorklet.prototype.addModule = async function addModuleSeen(url, ...rest) {
      const result = await addModule.call(this, url, ...rest);
      loadedModules.push(String(url));
      return result;
    };
  }

  const calls = [];
  const emitted = [];
  const listeners = new Map();
  const answers = new Map();
  const onceAnswers = new Map();
  const holding = new Set();
  const held = new Map();
  const sessions = new Map();
  const state = { lock: false, lockElsewhere: false, processing: 0, nextNote: 1, nextSession: 1 };

  function deliver(event, payload = null) {
    const registered = listeners.get(event);
    if (!registered) return 0;
    for (const handler of [...registered]) {
      try {
        handler({ event, id: 0, payload });
      } catch (error) {
        console.error(error);
      }
    }
    return registered.size;
  }

  function publish() {
    const value = state.lock ? 'recording' : state.processing > 0 ? 'processing' : 'idle';
    deliver('recording-state', { state: value });
  }

  const NOT_FOUND = (cmd) => `Command ${cmd} not found`;
  const bytesOf = (b64) => (b64 ? atob(b64).length : 0);
  const sessionOf = (id) => {
    const session = sessions.get(id);
    if (!session) throw `Internal error: unknown recording session ${id}`;
    return session;
  };
  const noteFor = (text, save, recordingId) => ({
    id: save ? `note-${state.nextNote++}` : '',
    autoTitle: save ? 'Take' : '',
    userTitle: null,
    transcription: text,
    enhancedText: null,
    createdAt: new Date().toISOString(),
    enhancementLevel: null,
    enhancementPrompt: null,
    speakers: null,
    timeline: null,
    recordingId: recordingId ?? null,
  });
  const SPOKEN_TEXT = 'Hello from the fake microphone';

  const builtins = {
    try_acquire_recording_lock() {
      if (state.lock || state.lockElsewhere) return false;
      state.lock = true;
      publish();
      return true;
    },
    release_recording_lock() {
      state.lock = false;
      publish();
      return null;
    },
    renew_recording_lock: () => null,
    is_capture_active: () => state.lock || state.lockElsewhere,
    is_recording_active: () => state.lock || state.lockElsewhere || state.processing > 0,
    begin_processing() {
      state.processing += 1;
      publish();
      return null;
    },
    end_processing() {
      state.processing = Math.max(0, state.processing - 1);
      publish();
      return null;
    },
    broadcast_recording_state() {
      publish();
      return null;
    },
    hide_overlay: () => null,
    capture_target_focus: () => true,
    forget_target_focus: () => null,
    ensure_recording_permissions: () => ({
      ok: true,
      microphone: 'granted',
      accessibility: 'unknown',
      message: null,
    }),
    check_permissions: () => ({ os: 'linux', microphone: 'granted', accessibility: 'unknown' }),
    input_device_state: () => ({
      supported: false,
      muted: false,
      volume: null,
      silenced: false,
      reason: '',
    }),
    microphone_holders: () => [],
    is_main_focused: () => false,
    get_settings: () => ({ modelName: 'gpt-4o-mini-transcribe' }),
    pipeline_begin: () => null,
    discard_recording: () => null,
    prewarm_transcription: () => null,
    preflight_recording: () => null,
    notify_user: () => null,
    notify_notice: () => null,
    defer_recording: () => ({ kind: 'error', fault: null }),
    generate_note_title: () => 'A better title',
    set_auto_title: () => null,
    segment_begin(args) {
      const id = `session-${state.nextSession++}`;
      sessions.set(id, { id, begin: args, pushes: [], seals: [], finished: false, discarded: false });
      return id;
    },
    segment_push({ sessionId, index, audioB64 }) {
      const session = sessionOf(sessionId);
      if (session.finished) throw `Internal error: unknown recording session ${sessionId}`;
      session.pushes.push({ index, bytes: bytesOf(audioB64) });
      return { totalBytes: session.pushes.reduce((sum, push) => sum + push.bytes, 0) };
    },
    segment_roll({ sessionId, sealIndex, sealDurationMs, sealSpeechMs }) {
      const session = sessionOf(sessionId);
      const line = { index: sealIndex, durationMs: sealDurationMs, speechMs: sealSpeechMs };
      session.seals.push(line);
      return { ...line, text: null };
    },
    segment_finish({ sessionId, index, durationMs, speechMs }) {
      const session = sessionOf(sessionId);
      session.finished = true;
      const line = { index, durationMs, speechMs };
      session.seals.push(line);
      return { ...line, text: null };
    },
    transcribe_segment: ({ index }) => `words of segment ${index}`,
    session_assemble({ sessionId, save }) {
      const session = sessionOf(sessionId);
      const text = session.seals.map((seal) => `words of segment ${seal.index}`).join(' ');
      return noteFor(text, save, session.begin.recordingId);
    },
    discard_session({ sessionId }) {
      const session = sessions.get(sessionId);
      if (session) session.discarded = true;
      return null;
    },
    transcribe_audio({ save, recordingId, silent }) {
      if (silent === true) throw 'No speech detected (empty_transcription)';
      return noteFor(SPOKEN_TEXT, save, recordingId);
    },
    auto_insert_text: () => ({
      inserted: true,
      savedAsNote: false,
      copiedToClipboard: false,
      reason: 'inserted_unverified',
      noteId: null,
    }),
  };

  // The answer of one call: a scripted one first, then the fake's own; a thrown value is the
  // rejection, as the shell rejects with the back end's sentence.
  function answer(cmd, args) {
    const once = onceAnswers.get(cmd);
    const scripted = once && once.length ? once.shift() : answers.get(cmd);
    const reply = scripted !== undefined ? scripted : builtins[cmd];
    if (reply === undefined) throw NOT_FOUND(cmd);
    return typeof reply === 'function' ? reply(args ?? {}) : reply;
  }

  function invoke(cmd, args = {}) {
    const call = { cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: performance.now() };
    calls.push(call);
    const run = () =>
      new Promise((resolve) => resolve(answer(cmd, args))).then(
        (value) => {
          call.answered = true;
          return value;
        },
        (error) => {
          call.rejected = String(error);
          throw error;
        },
      );
    if (!holding.has(cmd)) return run();
    return new Promise((resolve, reject) => {
      if (!held.has(cmd)) held.set(cmd, []);
      held.get(cmd).push(() => run().then(resolve, reject));
    });
  }

  async function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event)?.delete(handler);
  }

  // An emitted event reaches every window, this one included, as in the shell.
  async function emit(event, payload = null) {
    emitted.push({ event, payload: JSON.parse(JSON.stringify(payload)), at: performance.now() });
    deliver(event, payload);
    return null;
  }

  Object.defineProperty(window, '__QUILLAN__', {
    value: {
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen, emit, emitTo: async (_target, event, payload) => emit(event, payload) }),
      window: Object.freeze({ getCurrentWindow: () => ({ label: 'test' }) }),
    },
    enumerable: true,
  });

  window.__fake = {
    state,
    calls,
    emitted,
    sessions,
    loadedModules,
    deliver,
    // Replies of `cmd` from now on (a value, or a function of the arguments that may throw).
    answer(cmd, reply) {
      answers.set(cmd, reply);
    },
    answerOnce(cmd, reply) {
      if (!onceAnswers.has(cmd)) onceAnswers.set(cmd, []);
      onceAnswers.get(cmd).push(reply);
    },
    // Calls of `cmd` wait until released, oldest first.
    hold(cmd) {
      holding.add(cmd);
    },
    release(cmd) {
      const waiting = held.get(cmd);
      const next = waiting && waiting.shift();
      if (next) next();
      return Boolean(next);
    },
    releaseAll(cmd) {
      holding.delete(cmd);
      while (this.release(cmd));
    },
    heldCount: (cmd) => (held.get(cmd) || []).length,
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    count: (cmd) => calls.filter((call) => call.cmd === cmd).length,
    emittedOf: (event) => emitted.filter((entry) => entry.event === event),
    hasListener: (event) => (listeners.get(event)?.size ?? 0) > 0,
    session: (id) => {
      const session = sessions.get(id);
      return session ? JSON.parse(JSON.stringify(session)) : null;
    },
    // Clears the record of calls and events between the steps of a test.
    forget() {
      calls.length = 0;
      emitted.length = 0;
    },
  };
})();
