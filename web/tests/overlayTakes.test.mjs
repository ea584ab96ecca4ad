// The overlay's take flow under node, with a recorder the test finishes by hand: how each failure
// is worded, which takes keep their audio for a retry and which discard it, and the starts that
// must never be blocked by a failing safety call. The same flows run end to end in Chromium
// (browser/take_flows.chromium.mjs). Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { createOverlayTakes } from '../js/overlayTakes.js';
import {
  fakeBackend,
  fakeWarmMic,
  fakeWatch,
  overlayFakes,
  silentLog,
  until,
} from './support/take_fakes.mjs';

function overlay(replies = {}, { reading = null, warmStream = undefined } = {}) {
  const backend = fakeBackend(replies);
  const { options, recorders, flashes, events } = overlayFakes(backend);
  const warm = fakeWarmMic(warmStream);
  const watch = fakeWatch(() => reading);
  const log = silentLog();
  let ids = 0;
  const takes = createOverlayTakes({
    ...options,
    makeWarmMic: warm.make,
    makeWatch: watch.make,
    newRecordingId: () => `rec-${++ids}`,
    log,
  });
  const toasts = () => events('overlay-toast');
  return { backend, takes, recorders, warm, watch, flashes, toasts, events, log };
}

// A shortcut take recorded and finished as `finish` says; resolves when the take is over.
async function shortcutTake(harness, finish = {}) {
  const done = harness.takes.startHotkeyTake();
  await until(() => harness.recorders.made.length === 1);
  harness.recorders.latest().finish(finish);
  await done;
}

const SAVED = 'Your recording is saved';

test('a failed transcription is worded by its kind and its audio held or discarded', async (t) => {
  const cases = [
    {
      error: 'Your session has expired — please sign in again.',
      toast: { message: 'Session expired — please sign in again', type: 'info', duration: 6000 },
      event: ['need-reauth', { reason: 'Your session has expired — please sign in again.' }],
      held: { quiet: false },
      notified: [],
    },
    {
      error: 'No speech detected (empty_transcription)',
      toast: { message: 'No speech detected', type: 'info', duration: 3500 },
      held: null,
      notified: ['No speech detected — no note was created.'],
    },
    {
      error: 'Invalid API key — check Settings',
      toast: { message: 'Invalid API key — open Quillan Settings', type: 'error', duration: 3500 },
      held: { quiet: true },
      notified: [`The API key was rejected. ${SAVED} — fix the key in Settings and retry it.`],
      action: 'settings',
    },
    {
      error: 'No API key configured — open Settings',
      toast: { message: 'API key required — open Quillan Settings', type: 'error', duration: 3500 },
      event: ['open-settings', {}],
      held: { quiet: true },
      notified: ['An API key is needed to transcribe. Your recording is saved until one is set.'],
      action: 'settings',
    },
    {
      error: 'Processing timed out — your recording is saved, you can try again.',
      toast: {
        message:
          'Processing timed out — your recording is saved, you can try again. Open Quillan → Recovery Center to retry.',
        type: 'info',
        duration: 8000,
      },
      held: { quiet: false },
      notified: [],
    },
    {
      error: 'Quillan could not reach the transcription service. Please try again in a moment.',
      toast: {
        message: 'Quillan could not reach the transcription service. Please try again in a moment.',
        type: 'error',
        duration: 6000,
      },
      held: { quiet: false },
      notified: [],
    },
  ];
  for (const { error, toast, event, held, notified, action = null } of cases) {
    await t.test(error, async () => {
      const h = overlay({
        transcribe_audio: () => {
          throw error;
        },
      });
      await shortcutTake(h);
      assert.deepEqual(h.toasts(), [toast]);
      if (event) assert.deepEqual(h.events(event[0]), [event[1]]);
      const notices = h.backend.argsOf('notify_user');
      assert.deepEqual(
        notices.map((n) => n.body),
        notified,
      );
      for (const notice of notices) assert.equal(notice.action, held ? action : null);
      const defers = h.backend.argsOf('defer_recording');
      if (held) {
        assert.deepEqual(defers, [
          { sessionId: 'session-1', kind: null, reason: error, quiet: held.quiet },
        ]);
        assert.equal(h.backend.count('discard_session'), 0, 'a held take lost its audio');
        assert.equal(h.flashes.at(-1), 'error');
      } else {
        assert.deepEqual(defers, []);
        assert.deepEqual(h.backend.argsOf('discard_session'), [{ sessionId: 'session-1' }]);
        assert.equal(h.flashes.at(-1), 'info');
      }
      assert.equal(h.backend.count('end_processing'), 1);
    });
  }
});

test('a paste that fails after a good transcription keeps the session and holds it', async () => {
  const h = overlay({
    auto_insert_text: () => {
      throw 'Internal error: could not save the note';
    },
  });
  await shortcutTake(h);
  assert.deepEqual(h.toasts(), [
    {
      message: "Couldn't save the transcript. It may still be on the clipboard — try Cmd/Ctrl+V.",
      type: 'error',
      duration: 8000,
    },
  ]);
  assert.deepEqual(h.backend.argsOf('defer_recording'), [
    {
      sessionId: 'session-1',
      kind: null,
      reason: 'Internal error: could not save the note',
      quiet: false,
    },
  ]);
  assert.equal(h.backend.count('discard_session'), 0);
  assert.equal(h.flashes.at(-1), 'error');
});

test('a paste that became a note is said with its reason; the session is discarded', async () => {
  const h = overlay({
    auto_insert_text: {
      inserted: false,
      savedAsNote: true,
      copiedToClipboard: true,
      reason: 'no_target',
      noteId: 'n-1',
    },
  });
  await shortcutTake(h);
  const [toast] = h.toasts();
  assert.match(toast.message, /^Nothing was pasted — saved as a note instead\./);
  assert.equal(toast.duration, 6000);
  assert.equal(h.flashes.at(-1), 'saved');
  assert.deepEqual(h.backend.argsOf('discard_session'), [{ sessionId: 'session-1' }]);
});

test('a failed take whose audio never reached the disk is said to be lost, not held', async () => {
  const h = overlay({
    segment_begin: () => {
      throw 'Command segment_begin not found';
    },
    transcribe_audio: () => {
      throw 'Quillan could not reach the transcription service. Please try again in a moment.';
    },
  });
  await shortcutTake(h);
  assert.equal(h.backend.count('defer_recording'), 0);
  assert.deepEqual(h.backend.argsOf('notify_user'), [
    {
      title: 'Quillan Deruz',
      body: 'Transcription failed and the recording could not be saved. Please record it again.',
      action: 'open',
    },
  ]);
  assert.match(h.log.lines[0], /^transcription failed with no audio on disk:/);
});

test('a long take that fails keeps its segments and is held, worded for 8 s', async () => {
  const h = overlay({
    session_assemble: () => {
      throw 'Transcription is busy right now. Your recording is saved — try again in a minute.';
    },
  });
  await shortcutTake(h, {
    chunks: [],
    segments: [
      [0, false],
      [1, true],
    ],
  });
  assert.equal(h.backend.count('transcribe_audio'), 0);
  assert.deepEqual(h.backend.argsOf('session_assemble'), [{ sessionId: 'session-1', save: false }]);
  assert.equal(h.toasts()[0].duration, 8000);
  assert.equal(h.backend.argsOf('defer_recording').length, 1);
  assert.equal(h.backend.count('discard_session'), 0);
});

test('a long take whose session never opened is a lost take, not a silent one', async () => {
  const h = overlay({
    segment_begin: () => {
      throw 'Command segment_begin not found';
    },
  });
  await shortcutTake(h, {
    chunks: [],
    segments: [
      [0, false],
      [1, true],
    ],
  });
  assert.notEqual(h.toasts()[0]?.message, 'No speech detected');
  assert.equal(h.backend.argsOf('notify_user').at(-1).action, 'open');
  assert.equal(h.flashes.at(-1), 'error');
});

test('failing safety calls never block a take; only an explicit refusal does', async (t) => {
  const cases = [
    ['the lock call fails', { try_acquire_recording_lock: () => Promise.reject('gone') }, true],
    ['the gate call fails', { ensure_recording_permissions: () => Promise.reject('gone') }, true],
    ['the gate answers an unknown shape', { ensure_recording_permissions: 'yes' }, true],
    ['the paste-target call fails', { capture_target_focus: () => Promise.reject('gone') }, true],
    ['the lock is refused', { try_acquire_recording_lock: false }, false],
    ['the gate refuses', { ensure_recording_permissions: { ok: false, message: null } }, false],
  ];
  for (const [name, replies, records] of cases) {
    await t.test(name, async () => {
      const h = overlay(replies);
      const done = h.takes.startHotkeyTake();
      if (records) {
        await until(() => h.recorders.made.length === 1);
        h.recorders.latest().finish();
      }
      await done;
      assert.equal(h.recorders.made.length, records ? 1 : 0);
      assert.equal(h.backend.count('transcribe_audio'), records ? 1 : 0);
    });
  }
});

test('the pre-recording check is asked once per take and the take never waits for it', async () => {
  const h = overlay({ preflight_recording: () => new Promise(() => {}) });
  await shortcutTake(h);
  assert.equal(h.backend.count('preflight_recording'), 1);
  assert.equal(h.backend.count('transcribe_audio'), 1);
});

test('a microphone that fails to open is worded, the lock freed and the warm stream re-warmed', async () => {
  const h = overlay({ microphone_holders: ['Zoom'] });
  const done = h.takes.startHotkeyTake();
  await until(() => h.recorders.made.length === 1);
  h.recorders.latest().fail(new DOMException('Could not start audio source', 'NotReadableError'));
  await done;
  await until(() => h.backend.count('notify_user') === 1);
  const [notice] = h.backend.argsOf('notify_user');
  assert.equal(notice.title, 'Your microphone is busy');
  assert.match(notice.body, /^Zoom is using the microphone/);
  assert.deepEqual(h.toasts(), [{ message: notice.body, type: 'error', duration: 8000 }]);
  assert.equal(h.backend.count('release_recording_lock'), 1);
  assert.equal(h.warm.rewarms, 1);
  assert.equal(h.flashes.at(-1), 'error');
  assert.equal(h.takes.isRecording, false);
});

test('a release during the start is kept and stops the take as soon as it records', async () => {
  let answerLock;
  const h = overlay({
    try_acquire_recording_lock: () => new Promise((resolve) => (answerLock = resolve)),
  });
  const done = h.takes.startHotkeyTake();
  await until(() => answerLock !== undefined);
  h.takes.handlers['hotkey-ptt-stop']();
  answerLock(true);
  await until(() => h.recorders.made.length === 1);
  assert.equal(h.recorders.latest().stopped, 1, 'the release was lost');
  h.recorders.latest().finish({ durationMs: 40 });
  await done;
  assert.deepEqual(h.toasts(), [{ message: 'Recording too short', type: 'info', duration: 3500 }]);
  assert.deepEqual(h.backend.argsOf('discard_recording'), [{ recordingId: 'rec-1' }]);
  assert.equal(h.backend.count('begin_processing'), 0);
});

test('a toggle while the other window captures asks it to stop and starts nothing', async () => {
  const h = overlay({ is_capture_active: true });
  await h.takes.handlers['hotkey-recording-toggle']();
  assert.deepEqual(h.events('stop-recording'), [{}]);
  assert.equal(h.backend.count('try_acquire_recording_lock'), 0);
});

test('a call take is never pasted and its note not announced; a shortcut note is', async () => {
  const call = overlay();
  const done = call.takes.handlers['call-record-request']();
  await until(() => call.recorders.made.length === 1);
  call.recorders.latest().finish();
  await done;
  assert.equal(call.backend.count('capture_target_focus'), 0);
  assert.equal(call.backend.argsOf('transcribe_audio')[0].save, true);
  assert.equal(call.backend.argsOf('transcribe_audio')[0].durationMs, 2000);
  assert.equal(call.events('note-added').length, 1);
  assert.equal(call.backend.count('notify_notice'), 0);

  const shortcut = overlay({ capture_target_focus: false });
  await shortcutTake(shortcut);
  assert.deepEqual(shortcut.backend.argsOf('notify_notice'), [{ id: 'saved-in-app' }]);
  assert.equal(shortcut.flashes.at(-1), 'saved');
});

test('a whole take that held no sound is sent flagged silent', async () => {
  const h = overlay({}, { reading: { speechMs: 0, totalMs: 2000, unmeasuredMs: 0 } });
  await shortcutTake(h);
  assert.equal(h.backend.argsOf('transcribe_audio')[0].silent, true);
  const spoken = overlay({}, { reading: { speechMs: 900, totalMs: 2000, unmeasuredMs: 0 } });
  await shortcutTake(spoken);
  assert.equal(spoken.backend.argsOf('transcribe_audio')[0].silent, false);
});

// A microphone stream whose one track counts its stops; its copies are streams of their own.
function fakeStream(name) {
  const track = {
    stops: 0,
    stop() {
      this.stops += 1;
    },
  };
  const stream = {
    name,
    track,
    copies: [],
    getTracks: () => [track],
    clone() {
      const copy = fakeStream(`${name} copy ${stream.copies.length + 1}`);
      stream.copies.push(copy);
      return copy;
    },
  };
  return stream;
}

// The recorder's half of the stream's life, as AudioRecorder runs it: the stream acquired when
// the take opens, released before the take resolves.
async function recordOnStream(harness, end) {
  await until(() => harness.recorders.made.length > 0);
  const recorder = harness.recorders.latest();
  const stream = await recorder.options.acquireStream();
  recorder.options.releaseStream(stream);
  end(recorder);
  return stream;
}

test('every take records from a copy of the warm stream, ended once the take is delivered', async () => {
  const warm = fakeStream('warm');
  let liveAtUpload = null;
  const h = overlay(
    {
      transcribe_audio: () => {
        liveAtUpload = warm.copies.map((copy) => copy.track.stops === 0);
        return { id: '', transcription: 'Hello there' };
      },
    },
    { warmStream: warm },
  );
  for (const take of [1, 2]) {
    const done = h.takes.startHotkeyTake();
    const recorded = await recordOnStream(h, (recorder) => recorder.finish());
    await done;
    // A fresh copy each take: nothing another moment queued for it reaches this take.
    assert.equal(recorded, warm.copies[take - 1]);
    assert.equal(warm.copies.length, take);
    // Ended only after the upload: ending a track stalls the page.
    assert.equal(liveAtUpload.at(-1), true);
    assert.equal(recorded.track.stops, 1);
    h.recorders.made.length = 0;
  }
  assert.equal(warm.track.stops, 0, 'the warm stream was stopped');
  assert.equal(h.backend.count('auto_insert_text'), 2);
});

test('a take that ends early ends its copy of the warm stream too', async (t) => {
  const endings = {
    'too short': (recorder) => recorder.finish({ durationMs: 120 }),
    'failed while capturing': (recorder) => recorder.fail(new Error('NotReadableError')),
  };
  for (const [name, end] of Object.entries(endings)) {
    await t.test(name, async () => {
      const warm = fakeStream('warm');
      const h = overlay({}, { warmStream: warm });
      const done = h.takes.startHotkeyTake();
      const recorded = await recordOnStream(h, end);
      await done;
      assert.equal(recorded, warm.copies[0]);
      assert.equal(recorded.track.stops, 1);
      assert.equal(warm.track.stops, 0);
      assert.equal(h.backend.count('transcribe_audio'), 0);
    });
  }
});

test('a microphone that stops mid-take ends it there: what was said is delivered and the user told why', async (t) => {
  const stopped = Object.assign(new Error('The microphone stopped: Connection terminated'), {
    name: 'MicrophoneStoppedError',
  });
  const cases = [
    { name: 'a short take is transcribed from memory', segments: [[0, true]], sent: 'transcribe_audio' },
    {
      name: 'a long take is assembled from disk',
      segments: [
        [0, false],
        [1, true],
      ],
      sent: 'session_assemble',
    },
  ];
  for (const { name, segments, sent } of cases) {
    await t.test(name, async () => {
      const h = overlay();
      await shortcutTake(h, { durationMs: 13000, segments, chunks: [0], microphoneStopped: stopped });
      await until(() => h.backend.count('auto_insert_text') === 1);
      assert.equal(h.backend.count(sent), 1, 'the words said before the stop were sent');
      assert.equal(h.backend.count('discard_recording'), 0);
      const notices = h.backend.argsOf('notify_user');
      assert.equal(notices.length, 1);
      assert.equal(notices[0].title, 'Your microphone stopped');
      assert.match(notices[0].body, /What you said until then is kept/);
      assert.ok(
        h.toasts().every((toast) => !/busy|another app/i.test(toast.message)),
        'a stopped microphone is not called busy',
      );
    });
  }
});

test('a recorder that breaks after audio reached the disk leaves it there; one with none leaves nothing', async () => {
  const h = overlay();
  const done = h.takes.startHotkeyTake();
  await until(() => h.recorders.made.length === 1);
  const recorder = h.recorders.latest();
  recorder.options.onchunk({ blob: 'piece', index: 0, mimeType: 'audio/webm;codecs=opus' });
  await until(() => h.backend.count('segment_push') === 1);
  recorder.fail(new Error('EncodingError: the encoder stopped'));
  await done;
  await until(() => h.backend.count('notify_user') === 1);
  assert.equal(h.backend.count('discard_session'), 0, 'the audio on disk was deleted');

  const empty = overlay();
  const second = empty.takes.startHotkeyTake();
  await until(() => empty.recorders.made.length === 1);
  empty.recorders.latest().fail(new Error('EncodingError: the encoder stopped'));
  await second;
  await until(() => empty.backend.count('notify_user') === 1);
  assert.equal(empty.backend.count('segment_begin'), 0, 'nothing was written for a take without audio');
});
