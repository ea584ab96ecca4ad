// The overlay's call take when the back end records both sides: "Start recording" on the call
// notification starts a call recording (with the user's call-recording option on and the
// computer's sound available), the toggle or "stop-recording" stops it, and the session is
// assembled into a note that is not announced. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { CALL_HEARTBEAT_MS, createOverlayTakes } from '../js/overlayTakes.js';
import {
  fakeBackend,
  fakeWarmMic,
  fakeWatch,
  overlayFakes,
  silentLog,
  until,
} from './support/take_fakes.mjs';

const BOTH_SIDES = {
  get_settings: { modelName: 'gpt-4o-mini-transcribe', callRecordingEnabled: true },
  system_audio_supported: true,
  call_recording_start: 'call-session',
  call_recording_stop: 'call-session',
  session_assemble: { id: 'note-call', transcription: 'both sides of the call' },
};

function overlay(replies = {}) {
  const backend = fakeBackend({ ...BOTH_SIDES, ...replies });
  const timers = [];
  const { options, recorders, flashes, events } = overlayFakes(backend);
  const takes = createOverlayTakes({
    ...options,
    makeWarmMic: fakeWarmMic().make,
    makeWatch: fakeWatch(() => null).make,
    newRecordingId: () => 'rec-call',
    log: silentLog(),
    setIntervalFn: (callback, ms) => {
      timers.push({ callback, ms, cleared: false });
      return timers.length - 1;
    },
    clearIntervalFn: (timer) => {
      timers[timer].cleared = true;
    },
  });
  return { backend, takes, recorders, flashes, timers, events };
}

test('start recording on a call records both sides and keeps the lock fresh', async () => {
  const h = overlay();
  await h.takes.handlers['call-record-request']();
  assert.deepEqual(h.backend.argsOf('pipeline_begin'), [
    { recordingId: 'rec-call', source: 'call' },
  ]);
  assert.deepEqual(h.backend.argsOf('call_recording_start'), [
    { noteId: null, recordingId: 'rec-call' },
  ]);
  assert.equal(h.recorders.made.length, 0, 'the web view opens no microphone for it');
  assert.equal(h.takes.isCapturing, true);
  assert.equal(h.timers.length, 1);
  assert.equal(h.timers[0].ms, CALL_HEARTBEAT_MS);
  h.timers[0].callback();
  assert.equal(h.backend.count('renew_recording_lock'), 1);
  assert.deepEqual(h.backend.argsOf('broadcast_recording_state').at(-1), { state: 'recording' });

  await h.takes.handlers['call-record-request']();
  assert.equal(h.backend.count('call_recording_start'), 1, 'a second offer starts nothing');
});

test('the toggle stops the call, which becomes an unannounced note without its audio', async () => {
  const h = overlay();
  await h.takes.handlers['call-record-request']();
  await h.takes.handlers['hotkey-recording-toggle']();
  assert.equal(h.backend.count('call_recording_stop'), 1);
  assert.equal(h.timers[0].cleared, true);
  assert.equal(h.backend.count('release_recording_lock'), 1);
  assert.deepEqual(h.backend.argsOf('session_assemble'), [
    { sessionId: 'call-session', save: true },
  ]);
  assert.deepEqual(h.events('note-added'), [
    { id: 'note-call', transcription: 'both sides of the call' },
  ]);
  assert.equal(h.backend.count('notify_notice'), 0, 'a call note is not announced');
  assert.deepEqual(h.backend.argsOf('discard_session'), [{ sessionId: 'call-session' }]);
  assert.equal(h.backend.count('begin_processing'), 1);
  assert.equal(h.backend.count('end_processing'), 1);
  assert.deepEqual(h.backend.argsOf('broadcast_recording_state').at(-1), { state: 'idle' });
  assert.equal(h.takes.isCapturing, false);
});

test('a stop from the main window stops the call once, however often it comes', async () => {
  let answer;
  const h = overlay({ call_recording_stop: () => new Promise((resolve) => (answer = resolve)) });
  await h.takes.handlers['call-record-request']();
  const first = h.takes.handlers['stop-recording']();
  const second = h.takes.handlers['stop-recording']();
  await until(() => answer !== undefined);
  answer('call-session');
  await Promise.all([first, second]);
  assert.equal(h.backend.count('call_recording_stop'), 1);
  assert.equal(h.backend.count('session_assemble'), 1);
});

test('a call that could not be transcribed stays held for a retry', async () => {
  const h = overlay({
    session_assemble: () => {
      throw 'Transcription is unavailable right now. Your recording is saved — open Quillan to ' +
        'try again.';
    },
  });
  await h.takes.handlers['call-record-request']();
  await h.takes.handlers['hotkey-recording-toggle']();
  assert.equal(h.backend.count('discard_session'), 0);
  assert.equal(h.backend.argsOf('defer_recording')[0].sessionId, 'call-session');
  assert.equal(h.flashes.at(-1), 'error');
});

test('without the option or the computer sound, a call records the microphone', async () => {
  for (const replies of [
    { get_settings: { modelName: 'gpt-4o-mini-transcribe', callRecordingEnabled: false } },
    { system_audio_supported: false },
  ]) {
    const h = overlay(replies);
    const done = h.takes.handlers['call-record-request']();
    await until(() => h.recorders.made.length === 1);
    h.recorders.latest().finish();
    await done;
    assert.equal(h.backend.count('call_recording_start'), 0);
    assert.equal(h.backend.argsOf('transcribe_audio')[0].save, true);
  }
});

test('a call recording that cannot start is told and frees the lock', async () => {
  const h = overlay({
    call_recording_start: () => {
      throw 'Internal error: could not start call recording — system audio: no playback device';
    },
  });
  await h.takes.handlers['call-record-request']();
  assert.equal(h.takes.isCapturing, false);
  assert.equal(h.backend.count('release_recording_lock'), 1);
  assert.equal(h.timers.length, 0);
  assert.equal(h.flashes.at(-1), 'error');
  assert.ok(h.events('overlay-toast').length >= 1, 'the failure is shown');
});
