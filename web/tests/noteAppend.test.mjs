// "Continue recording" under node: the three rules that merge a take into a note, and the take
// itself over a fake back end and a recorder the test finishes by hand (lock, heartbeat,
// processing pair, session kept or discarded, the failed-append notice and its Try again). The
// same flow runs in Chromium with a real recorder (browser/notes_views.chromium.mjs). Run with
// `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { createApi } from '../js/api.js';
import { sessionCommands } from '../js/longRecording.js';
import {
  appendFailureReason,
  appendSegment,
  appendTimeline,
  createNoteAppend,
} from '../js/noteAppend.js';
import { noteRecord } from './support/note_record.mjs';
import {
  WEBM,
  fakeBackend,
  heartbeatApi,
  recorderFactory,
  sessionOver,
  until,
} from './support/take_fakes.mjs';

test('appendSegment: each take is its own paragraph, no separator next to an empty side', () => {
  for (const [existing, added, want] of [
    ['Hello  ', ' world', 'Hello\n\nworld'],
    ['', 'world', 'world'],
    [null, ' world ', 'world'],
    ['Hello', '  ', 'Hello'],
    ['Hello\n\n', 'again', 'Hello\n\nagain'],
  ]) {
    assert.equal(appendSegment(existing, added), want, JSON.stringify([existing, added]));
  }
});

test('appendTimeline: one more span, or the timeline unchanged, or null without one', () => {
  const one = [{ chars: 2, durationMs: 1000 }];
  assert.deepEqual(appendTimeline(one, 'ab', 'cd', 1234.6), [...one, { chars: 4, durationMs: 1235 }]);
  assert.deepEqual(appendTimeline(one, '  ', 'cd', 1000), [...one, { chars: 2, durationMs: 1000 }]);
  assert.equal(appendTimeline(null, 'ab', 'cd', 1000), null);
  assert.equal(appendTimeline([], 'ab', 'cd', 1000), null);
  assert.equal(appendTimeline(one, 'ab', '   ', 1000), one);
  assert.deepEqual(appendTimeline(one, '', 'cd', -5).at(-1), { chars: 2, durationMs: 0 });
  // A character outside the Basic Multilingual Plane is one character.
  assert.deepEqual(appendTimeline(one, '', '😀x', 10).at(-1), { chars: 2, durationMs: 10 });
});

test('appendFailureReason: known causes by their words, else the first sentence', () => {
  for (const [message, want] of [
    ['Error: Request timed out', 'it took too long'],
    ['The server is busy. Try later.', 'the transcription service is busy'],
    ['Daily limit reached', 'the transcription limit is reached for now'],
    ['Could not reach the server', "Quillan couldn't reach the transcription service"],
    ['You are offline.', "Quillan couldn't reach the transcription service"],
    ['Something broke. Details', 'something broke'],
    ['Nothing more.', 'nothing more'],
    ['', 'the transcription failed'],
    ['Error: ', 'the transcription failed'],
  ]) {
    assert.equal(appendFailureReason(message), want, message);
  }
});

const NOTE = noteRecord({
  autoTitle: 'Shopping',
  transcription: 'Buy milk',
  enhancedText: 'Buy milk.',
  enhancementLevel: 'balanced',
  timeline: [{ chars: 8, durationMs: 2000 }],
});

function flow(replies = {}, { commits = true } = {}) {
  const backend = fakeBackend({ save_note: ({ note }) => note, ...replies });
  const { api, heartbeats } = heartbeatApi(backend);
  const store = { notes: [structuredClone(NOTE), { ...structuredClone(NOTE), id: 'n2' }], settings: {} };
  const state = { recording: false, transcribing: false, failedAppend: null, discardConfirm: false };
  const toasts = [];
  const reauths = [];
  const recorders = recorderFactory();
  const view = { open: 'n1', appended: [] };
  const append = createNoteAppend({
    state,
    store,
    api,
    view: {
      openNoteId: () => view.open,
      commitEdits: async () => commits,
      inSaveTurn: (work) => work(),
      appendToDrafts: (text) => view.appended.push(text),
    },
    showToast: (message, type = 'info', duration = 3500) => toasts.push({ message, type, duration }),
    requireReauth: (reason) => reauths.push(reason),
    isReauthError: (text) => text.includes('sign in again'),
    sessions: sessionCommands(backend.invoke),
    createSession: sessionOver(backend),
    createRecorder: recorders.create,
    encode: async () => ({ audioB64: 'QUJD', mimeType: WEBM }),
  });
  return { backend, heartbeats, store, state, toasts, reauths, recorders, view, append };
}

// Starts a take and waits until its recorder runs; resolves to {run}, the take's promise (not
// the promise itself, which would be waited for).
async function started(f) {
  const run = f.append.toggleSegmentRecording();
  await until(() => f.recorders.latest() !== undefined && f.state.recording);
  return { run };
}

test('a take appends its words to both texts and the timeline, then its session is discarded', async () => {
  const f = flow({ transcribe_audio: () => ({ id: '', transcription: '  and eggs ' }) });
  const { run } = await started(f);
  assert.deepEqual(f.backend.argsOf('try_acquire_recording_lock').length, 1);
  assert.equal(f.heartbeats.started, 1);
  f.recorders.latest().finish({ durationMs: 1500.4 });
  await run;

  const [saved] = f.backend.argsOf('save_note').map((args) => args.note);
  assert.equal(saved.transcription, 'Buy milk\n\nand eggs');
  assert.equal(saved.enhancedText, 'Buy milk.\n\nand eggs');
  assert.deepEqual(saved.timeline, [...NOTE.timeline, { chars: 10, durationMs: 1500 }]);
  assert.equal(f.store.notes[0].transcription, 'Buy milk\n\nand eggs');
  assert.equal(f.store.notes[1].transcription, 'Buy milk', 'the other note is untouched');
  assert.deepEqual(f.view.appended, ['and eggs'], 'the words reach the drafts of the open note');
  // Always transcribed with saving off, and the session begun for this note.
  assert.equal(f.backend.argsOf('transcribe_audio')[0].save, false);
  assert.deepEqual(f.backend.argsOf('segment_begin')[0], {
    source: 'note-append',
    mimeType: WEBM,
    noteId: 'n1',
    recordingId: null,
  });
  assert.equal(f.backend.count('discard_session'), 1);
  assert.equal(f.backend.count('begin_processing'), 1);
  assert.equal(f.backend.count('end_processing'), 1);
  assert.ok(f.backend.count('release_recording_lock') >= 1);
  assert.equal(f.heartbeats.stopped, 1);
  assert.deepEqual(
    f.backend.argsOf('broadcast_recording_state').map((args) => args.state),
    ['recording', 'processing', 'idle'],
  );
  assert.deepEqual(f.toasts.map((t) => t.message), ['Added to this note']);
  assert.deepEqual(f.state, { recording: false, transcribing: false, failedAppend: null, discardConfirm: false });
});

test('a take that outgrew one segment is assembled from its session with saving off', async () => {
  const f = flow({ session_assemble: ({ save }) => ({ id: save ? 'x' : '', transcription: 'long words' }) });
  const { run } = await started(f);
  f.recorders.latest().finish({ durationMs: 40000, segments: [[0, false], [1, true]], chunks: [0, 1] });
  await run;
  assert.deepEqual(f.backend.argsOf('session_assemble').map((args) => args.save), [false]);
  assert.equal(f.backend.count('transcribe_audio'), 0);
  assert.equal(f.store.notes[0].transcription, 'Buy milk\n\nlong words');
});

test('a take under 300 ms says so and leaves no session on disk', async () => {
  const f = flow();
  const { run } = await started(f);
  f.recorders.latest().finish({ durationMs: 200 });
  await run;
  assert.deepEqual(f.toasts.map((t) => t.message), ['Recording too short']);
  assert.equal(f.backend.count('transcribe_audio'), 0);
  assert.equal(f.backend.count('save_note'), 0);
  assert.equal(f.backend.count('discard_session'), 1);
  assert.equal(f.backend.count('begin_processing'), 0);
  assert.equal(f.backend.count('end_processing'), 0);
});

test('a refused lock records nothing; a failed save of the edits starts nothing', async () => {
  const refused = flow({ try_acquire_recording_lock: false });
  await refused.append.toggleSegmentRecording();
  assert.deepEqual(refused.toasts.map((t) => t.message), ['Already recording — finish that take first']);
  assert.equal(refused.recorders.made.length, 0);
  assert.equal(refused.heartbeats.started, 0);

  const unsaved = flow({}, { commits: false });
  await unsaved.append.toggleSegmentRecording();
  assert.equal(unsaved.backend.count('try_acquire_recording_lock'), 0);
  assert.equal(unsaved.recorders.made.length, 0);
});

test('no speech: nothing appended, the audio discarded', async () => {
  const f = flow({
    transcribe_audio: () => {
      throw 'No speech detected (empty_transcription)';
    },
  });
  const { run } = await started(f);
  f.recorders.latest().finish();
  await run;
  assert.deepEqual(f.toasts.map((t) => t.message), ['No speech detected']);
  assert.equal(f.backend.count('discard_session'), 1);
  assert.equal(f.state.failedAppend, null);
});

test('a failed transcription keeps the audio and offers Try again into the same note', async () => {
  let fail = true;
  const f = flow({
    transcribe_audio: () => {
      throw 'Error: Request timed out';
    },
    session_assemble: () => {
      if (fail) throw 'The server is busy. Try later.';
      return { id: '', transcription: 'second try' };
    },
  });
  const { run } = await started(f);
  f.recorders.latest().finish({ durationMs: 900 });
  await run;
  assert.deepEqual(f.toasts.at(-1), {
    message: "Couldn't add to this note: it took too long",
    type: 'error',
    duration: 8000,
  });
  assert.equal(f.backend.count('discard_session'), 0, 'the audio stays on disk');
  assert.deepEqual(f.state.failedAppend, {
    sessionId: 'session-1',
    noteId: 'n1',
    durationMs: 900,
    reason: 'it took too long',
  });
  assert.equal(f.backend.count('end_processing'), 1);

  // A second failure keeps the notice with the new reason.
  await f.append.tryAgain();
  assert.equal(f.state.failedAppend.reason, 'the transcription service is busy');
  assert.equal(f.backend.count('discard_session'), 0);

  fail = false;
  await f.append.tryAgain();
  assert.deepEqual(f.backend.argsOf('session_assemble').at(-1), { sessionId: 'session-1', save: false });
  assert.equal(f.store.notes[0].transcription, 'Buy milk\n\nsecond try');
  assert.deepEqual(f.store.notes[0].timeline.at(-1), { chars: 12, durationMs: 900 });
  assert.equal(f.state.failedAppend, null);
  assert.deepEqual(f.backend.argsOf('discard_session'), [{ sessionId: 'session-1' }]);
  assert.equal(f.toasts.at(-1).message, 'Added to this note');
});

test('a failed take while another note was opened shows no notice; its audio waits on disk', async () => {
  const f = flow({
    transcribe_audio: () => {
      f.view.open = 'n2';
      throw 'Something broke. Details';
    },
  });
  const { run } = await started(f);
  f.recorders.latest().finish();
  await run;
  assert.equal(f.state.failedAppend, null);
  assert.equal(f.backend.count('discard_session'), 0);
});

test('Delete on the notice discards the kept audio; a denied microphone is worded', async () => {
  const f = flow({
    transcribe_audio: () => {
      throw 'Processing failed';
    },
  });
  const { run } = await started(f);
  f.recorders.latest().finish();
  await run;
  f.state.discardConfirm = true;
  await f.append.discardFailed();
  assert.equal(f.state.failedAppend, null);
  assert.equal(f.state.discardConfirm, false);
  assert.deepEqual(f.backend.argsOf('discard_session'), [{ sessionId: 'session-1' }]);

  const denied = flow();
  const take = denied.append.toggleSegmentRecording();
  await until(() => denied.recorders.latest() !== undefined);
  denied.recorders.latest().fail(Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' }));
  await take;
  assert.deepEqual(denied.toasts.at(-1), {
    message: 'Microphone access denied — check system permissions',
    type: 'error',
    duration: 3500,
  });
  assert.ok(denied.backend.count('release_recording_lock') >= 1);
  assert.equal(denied.heartbeats.stopped, 1);
});

test('pressing again while recording stops the take; stop() answers whether one ran', async () => {
  const f = flow();
  assert.equal(f.append.stop(), false);
  const { run } = await started(f);
  await f.append.toggleSegmentRecording();
  assert.equal(f.recorders.latest().stopped, 1);
  assert.equal(f.append.stop(), true);
  f.recorders.latest().finish();
  await run;
});

test('the record button stops a take of the note view: on a click during it and on "stop-recording"', async () => {
  const { createRecordButton } = await import('../js/components/RecordButton.js');
  const { initialState } = await import('../js/store.js');
  const backend = fakeBackend({ is_capture_active: true });
  const state = { ...initialState(), isRecording: true };
  const emitted = [];
  const controller = createRecordButton({
    store: state,
    api: createApi({ core: { invoke: backend.invoke }, event: { listen: async () => () => {} } }),
    invoke: backend.invoke,
    emit: async (event) => emitted.push(event),
    showToast: () => {},
    requireReauth: () => {},
    AudioContext: undefined,
    log: { error: () => {} },
  });
  let running = true;
  let stops = 0;
  const unregister = controller.registerLocalTake(() => {
    if (!running) return false;
    stops += 1;
    return true;
  });
  await controller.click();
  assert.equal(stops, 1);
  assert.deepEqual(emitted, [], 'nothing asked of the overlay');
  await controller.stopLocalRecording();
  assert.equal(stops, 2);

  // No take of the view: the click asks the overlay to stop its own.
  running = false;
  await controller.click();
  assert.deepEqual(emitted, ['stop-recording']);
  unregister();
  running = true;
  await controller.stopLocalRecording();
  assert.equal(stops, 2, 'an unregistered take is no longer stopped');
});
