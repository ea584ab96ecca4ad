// The main window's record button under node: its words, the key guard (which never refuses to
// stop a running capture), the stuck-state reconcile, the call recording's stop and how a failed
// take is worded. The button's takes run end to end in Chromium (browser/take_flows.chromium.mjs).
// Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  CALL_START_UNAVAILABLE,
  buttonTitle,
  createRecordButton,
  hotkeyHint,
  needsApiKey,
  queueLabel,
} from '../js/components/RecordButton.js';
import { initialState } from '../js/store.js';
import {
  fakeBackend,
  fakeWatch,
  heartbeatApi,
  recorderFactory,
  sessionOver,
  silentLog,
  until,
} from './support/take_fakes.mjs';

function button(replies = {}, storeValues = {}) {
  const backend = fakeBackend(replies);
  const state = { ...initialState(), ...storeValues };
  const { api: client, heartbeats } = heartbeatApi(backend, {
    randomUUID: (() => {
      let n = 0;
      return () => `id-${++n}`;
    })(),
  });
  const toasts = [];
  const reauths = [];
  const refined = [];
  const emitted = [];
  const recorders = recorderFactory();
  const controller = createRecordButton({
    store: state,
    api: client,
    invoke: backend.invoke,
    emit: async (event, payload) => emitted.push([event, payload]),
    showToast: (message, type = 'info', duration = 3500) => toasts.push({ message, type, duration }),
    requireReauth: (reason) => reauths.push(reason),
    refineNoteTitle: (note) => refined.push(note.id),
    finishCall: (sessionId, save) => backend.invoke('session_assemble', { sessionId, save }),
    createRecorder: recorders.create,
    createSession: sessionOver(backend),
    makeWatch: fakeWatch().make,
    encoders: { encode: async () => 'QUJD' },
    AudioContext: undefined,
    log: silentLog(),
  });
  return { backend, state, controller, toasts, reauths, refined, emitted, recorders, heartbeats };
}

// One button take: clicked, finished as `finish` says, and its queued step run.
async function buttonTake(h, finish = {}) {
  // A starting click resolves when its take ends, as the component fires it and forgets it.
  h.controller.click();
  await until(() => h.recorders.made.length >= 1 && h.state.isRecording);
  const recorder = h.recorders.latest();
  recorder.finish(finish);
  await until(() => h.state.jobs.length === 0 && h.backend.count('end_processing') >= 1);
}

test('the button says what a click does', () => {
  const cases = [
    [{ isRecording: false, isProcessing: false }, 'Start recording'],
    [{ isRecording: true, isProcessing: false }, 'Stop recording'],
    [{ isRecording: true, isProcessing: true }, 'Stop recording'],
    [{ isRecording: false, isProcessing: true }, 'Start another recording — it will be transcribed next'],
  ];
  for (const [state, title] of cases) assert.equal(buttonTitle(state), title);
  assert.equal(queueLabel(0), '');
  assert.equal(queueLabel(1), '1 recording waiting');
  assert.equal(queueLabel(3), '3 recordings waiting');
  assert.equal(hotkeyHint({}), 'Alt+Space toggle · Alt+R push-to-talk');
});

test('a key is demanded only once settings have loaded and the route needs one', () => {
  const settings = (modelName, geminiApiKey) => ({ modelName, geminiApiKey });
  const cases = [
    ['settings not loaded yet', { settingsLoaded: false, settings: settings('gemini-2.5', '') }, false],
    ['relay on, relay model', { settingsLoaded: true, proxyEnabled: true, settings: settings('gpt-4o', '') }, false],
    ['relay on, Gemini model', { settingsLoaded: true, proxyEnabled: true, settings: settings('gemini-2.5', '') }, true],
    ['relay off, no key', { settingsLoaded: true, proxyEnabled: false, settings: settings('gpt-4o', '') }, true],
    ['relay off, a blank key', { settingsLoaded: true, proxyEnabled: false, settings: settings('gpt-4o', '  ') }, true],
    ['relay off, a key', { settingsLoaded: true, proxyEnabled: false, settings: settings('gpt-4o', 'AIza') }, false],
  ];
  for (const [name, state, needed] of cases) assert.equal(needsApiKey(state), needed, name);
});

const NO_KEY = {
  settingsLoaded: true,
  proxyEnabled: false,
  settings: { ...initialState().settings, geminiApiKey: '' },
};

test('without a key a click that would start opens Settings and records nothing', async () => {
  const h = button({}, NO_KEY);
  await h.controller.click();
  assert.equal(h.state.settingsPanelOpen, true);
  assert.equal(h.state.settingsPanelRequired, true);
  assert.equal(h.backend.count('try_acquire_recording_lock'), 0);
});

test('without a key a click still stops the running take', async () => {
  const h = button();
  const take = h.controller.click();
  await until(() => h.recorders.made.length === 1);
  Object.assign(h.state, NO_KEY);
  await h.controller.click();
  assert.equal(h.recorders.latest().stopped, 1, 'the stop click was refused');
  assert.equal(h.state.settingsPanelOpen, false);
  h.recorders.latest().finish();
  await take;
});

test("without a key a click still stops the overlay's take", async () => {
  const h = button({ is_capture_active: true }, { ...NO_KEY, isRecording: true });
  await h.controller.click();
  assert.deepEqual(h.emitted, [['stop-recording', {}]]);
  assert.equal(h.state.settingsPanelOpen, false);
});

test('a click on a stale "recording" look clears it when nothing captures', async () => {
  const h = button({ is_capture_active: false }, { isRecording: true, isProcessing: true });
  await h.controller.click();
  assert.equal(h.state.isRecording, false);
  assert.equal(h.state.isProcessing, false);
  assert.deepEqual(h.emitted, []);
});

test('the reconcile never clears the button while its own take waits in the queue', async () => {
  let answer;
  const h = button({
    transcribe_audio: () => new Promise((resolve) => (answer = resolve)),
    is_recording_active: false,
  });
  const take = h.controller.click();
  await until(() => h.recorders.made.length === 1);
  h.recorders.latest().finish();
  await until(() => answer !== undefined);
  await h.controller.reconcileRecordingState();
  assert.equal(h.state.isProcessing, true);
  assert.equal(h.backend.count('is_recording_active'), 0);
  answer({ id: 'n-1', transcription: 'Hello there' });
  await take;
  await until(() => h.state.jobs.length === 0);
  // The back end's "recording-state" clears the flags; a missed one is healed here.
  await h.controller.reconcileRecordingState();
  assert.equal(h.state.isProcessing, false);
});

test('the pre-recording check is asked once per take and the take never waits for it', async () => {
  const h = button({ preflight_recording: () => new Promise(() => {}) });
  await buttonTake(h);
  assert.equal(h.backend.count('preflight_recording'), 1);
  assert.equal(h.backend.count('transcribe_audio'), 1);
});

test('a saved note goes first in the list, once, and its title is refined', async () => {
  const h = button({}, { notes: [{ id: 'old' }] });
  await buttonTake(h);
  assert.deepEqual(
    h.state.notes.map((note) => note.id),
    ['note-1', 'old'],
  );
  assert.deepEqual(h.refined, ['note-1']);
  const [upload] = h.backend.argsOf('transcribe_audio');
  assert.equal(upload.save, true);
  assert.equal(upload.durationMs, 2000);
  assert.equal(upload.recordingId, 'id-1');
  assert.deepEqual(h.backend.argsOf('discard_session'), [{ sessionId: 'session-1' }]);
  assert.ok(h.backend.count('hide_overlay') >= 1);
});

test('a failed take opens the panel it needs, or says it, and is held for a retry', async (t) => {
  const cases = [
    ['Your session has expired — please sign in again.', { reauth: true }],
    ['No API key configured — open Settings', { settings: true }],
    ['Invalid API key — check Settings', { toast: 'Invalid API key — check Settings' }],
  ];
  for (const [error, expected] of cases) {
    await t.test(error, async () => {
      const h = button({
        transcribe_audio: () => {
          throw error;
        },
      });
      await buttonTake(h);
      assert.deepEqual(h.reauths, expected.reauth ? [error] : []);
      assert.equal(h.state.settingsPanelRequired, expected.settings === true);
      assert.deepEqual(
        h.toasts.map((toast) => toast.message),
        expected.toast ? [expected.toast] : [],
      );
      // Never quiet: the main window's failures are announced by the pending register.
      assert.deepEqual(h.backend.argsOf('defer_recording'), [
        { sessionId: 'session-1', kind: null, reason: error, quiet: false },
      ]);
      assert.equal(h.backend.count('discard_session'), 0);
    });
  }
});

test('no speech is said without a notification and the audio discarded', async () => {
  const h = button({
    transcribe_audio: () => {
      throw 'No speech detected (empty_transcription)';
    },
  });
  await buttonTake(h);
  assert.deepEqual(h.toasts, [{ message: 'No speech detected', type: 'info', duration: 3500 }]);
  assert.equal(h.backend.count('notify_user') + h.backend.count('notify_notice'), 0);
  assert.equal(h.backend.count('discard_session'), 1);
});

const CALLS_ON = { settings: { ...initialState().settings, callRecordingEnabled: true } };

test('a call recording stopped twice in quick succession is stopped once', async () => {
  let stopAnswer;
  const h = button(
    {
      system_audio_supported: true,
      call_recording_start: 'call-session',
      call_recording_stop: () => new Promise((resolve) => (stopAnswer = resolve)),
      session_assemble: { id: 'call-note', transcription: 'We agreed on Tuesday' },
    },
    CALLS_ON,
  );
  await h.controller.click();
  assert.equal(h.state.isRecording, true);
  assert.equal(h.heartbeats.started, 1);
  assert.deepEqual(h.backend.argsOf('call_recording_start'), [{ noteId: null, recordingId: 'id-1' }]);
  const first = h.controller.click();
  const second = h.controller.stopLocalRecording();
  await until(() => stopAnswer !== undefined);
  stopAnswer('call-session');
  await Promise.all([first, second]);
  assert.equal(h.backend.count('call_recording_stop'), 1);
  assert.equal(h.backend.count('release_recording_lock'), 1);
  assert.equal(h.heartbeats.stopped, 1);
  assert.deepEqual(h.state.notes.map((note) => note.id), ['call-note']);
  // The call's audio is not kept once its text is saved.
  assert.deepEqual(h.backend.argsOf('discard_session'), [{ sessionId: 'call-session' }]);
  assert.equal(h.backend.count('begin_processing'), h.backend.count('end_processing'));
});

test("a call recording that fails to assemble is held and its session kept", async () => {
  const h = button(
    {
      system_audio_supported: true,
      call_recording_start: 'call-session',
      call_recording_stop: 'call-session',
      session_assemble: () => {
        throw 'Transcription is unavailable right now. Your recording is saved — open Quillan to try again.';
      },
    },
    CALLS_ON,
  );
  await h.controller.click();
  await h.controller.click();
  assert.equal(h.toasts[0].duration, 8000);
  assert.equal(h.backend.argsOf('defer_recording')[0].sessionId, 'call-session');
  assert.equal(h.backend.count('discard_session'), 0);
});

test('a back end without call recording says so instead of pretending to record the call', async () => {
  const h = button(
    {
      system_audio_supported: true,
      call_recording_start: () => {
        throw 'Command call_recording_start not found';
      },
    },
    CALLS_ON,
  );
  await h.controller.click();
  assert.deepEqual(h.toasts, [{ message: CALL_START_UNAVAILABLE, type: 'info', duration: 8000 }]);
  assert.equal(h.state.isRecording, false);
  assert.equal(h.backend.count('release_recording_lock'), 1);
  assert.equal(h.heartbeats.started, 0);
});

test('a microphone that stops mid-take saves what was said and says the microphone stopped', async () => {
  const h = button({}, { settingsLoaded: true, proxyEnabled: true, settings: { modelName: 'x' } });
  const stopped = Object.assign(new Error('The microphone stopped: Connection terminated'), {
    name: 'MicrophoneStoppedError',
  });
  await buttonTake(h, { durationMs: 9000, microphoneStopped: stopped });
  assert.equal(h.backend.count('transcribe_audio'), 1, 'the take was transcribed');
  assert.equal(h.state.notes[0]?.id, 'note-1', 'and saved as a note');
  const [notice] = h.backend.argsOf('notify_user');
  assert.equal(notice?.title, 'Your microphone stopped');
  assert.ok(h.toasts.some((toast) => /What you said until then is kept/.test(toast.message)));
});
