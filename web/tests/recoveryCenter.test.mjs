// The Recovery Center's words under node: the start and length of a row, what became of it, its
// state sentence (fault codes in words, unknown codes shown rather than hidden), the discard
// question and tooltip, which actions a row offers, and the toast of a successful retry. The
// panel itself, with its actions, keys and focus, runs in Chromium
// (browser/recovery_center.chromium.mjs). Run with `node --test web/tests/`.

process.env.TZ = 'UTC';

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  RECORDED_NOTHING,
  discardQuestion,
  discardTooltip,
  formatLength,
  formatStartTime,
  headLine,
  retrySucceededMessage,
  rowActions,
  rowKey,
  rowOutcome,
  statusSentence,
} from '../js/components/RecoveryCenter.js';
import { recoveryRow as row } from './support/recovery_row.mjs';

const INSERTED =
  'Sent to the app you were dictating into (not verified) — not saved as a note. ' +
  "Kept here for about a day in case it didn't arrive.";

test('lengths: seconds below a minute, minutes and the rest, nothing when unknown', () => {
  const cases = [
    [7400, '7 s'],
    [500, '1 s'],
    [59499, '59 s'],
    [59500, '1 min'],
    [60000, '1 min'],
    [134000, '2 min 14 s'],
    [3600000, '60 min'],
    [null, null],
    [undefined, null],
    [0, null],
    [-1000, null],
    ['7400', null],
  ];
  for (const [ms, text] of cases) assert.equal(formatLength(ms), text, String(ms));
});

test('the start: a journal time in the local form, anything else as stored', () => {
  assert.equal(
    formatStartTime('2026-12-16T09:05:07.123456+00:00', 'en-GB'),
    new Date(Date.UTC(2026, 11, 16, 9, 5, 7, 123)).toLocaleString('en-GB'),
  );
  assert.match(formatStartTime('2026-12-16T09:05:07Z', 'en-GB'), /16\/12\/2026.*09:05:07/);
  assert.equal(formatStartTime('sometime on Tuesday', 'en-GB'), 'sometime on Tuesday');
  assert.equal(formatStartTime('', 'en-GB'), '');
  assert.equal(formatStartTime(null, 'en-GB'), '');
});

test('the head line leaves out an unknown length and its separator', () => {
  assert.equal(headLine(row({ startedAt: 'x' })), 'x · 7 s · hotkey');
  for (const durationMs of [null, 0, undefined])
    assert.equal(headLine(row({ startedAt: 'x', durationMs })), 'x · hotkey');
  assert.equal(headLine(row({ startedAt: 'x', durationMs: 134000, source: 'call' })), 'x · 2 min 14 s · call');
});

test('what became of a row, and its state sentence', () => {
  const cases = [
    // [row fields, outcome, sentence, drawn as delivered]
    [{ stage: 'failed', reason: 'upstream_timeout' }, null, 'Failed — it took too long', false],
    [{ stage: 'failed', reason: 'internal' }, null, 'Failed — of an internal error', false],
    [{ stage: 'failed', reason: 'a_newer_code' }, null, 'Failed (a_newer_code)', false],
    [{ stage: 'failed', reason: null }, null, 'Failed', false],
    [{ stage: 'recorded', reason: null }, null, 'Waiting to be transcribed', false],
    [{ stage: 'transcribing', reason: 'network_offline' }, null, 'Transcription was interrupted — there was no connection', false],
    [{ stage: 'transcribed', reason: null, hasText: true }, null, 'Transcribed, not yet saved', false],
    [{ stage: 'inserting', reason: 'paste_blocked' }, null, 'Was being inserted — the app would not accept the text', false],
    [{ stage: 'paused', reason: null }, null, 'paused', false],
    [{ stage: 'failed', outcome: 'failed:upstream_unavailable', reason: 'upstream_unavailable' }, 'failed:upstream_unavailable', 'Failed — the transcription service was unavailable', false],
    [{ stage: 'done', outcome: 'note', noteId: 'n-1', reason: null }, 'note', 'Saved as a note', true],
    [{ stage: 'done', outcome: 'inserted', hasText: true, reason: null }, 'inserted', INSERTED, true],
    [{ stage: 'done', outcome: 'empty', reason: null }, 'empty', 'No speech detected — nothing to save', true],
    [{ stage: 'done', outcome: null, noteId: 'n-1', reason: null }, 'note', 'Saved as a note', true],
    [{ stage: 'done', outcome: null, hasText: true, reason: null }, 'inserted', INSERTED, true],
    [{ stage: 'done', outcome: null, hasText: false, reason: null }, null, 'Delivered', true],
    [{ stage: 'done', outcome: 'something-newer', reason: null }, 'something-newer', 'Delivered', true],
  ];
  for (const [fields, outcome, sentence, done] of cases) {
    const given = row({ noteId: null, hasText: false, ...fields });
    assert.equal(rowOutcome(given), outcome, JSON.stringify(fields));
    assert.deepEqual(statusSentence(given), { text: sentence, done }, JSON.stringify(fields));
  }
  // A reason code never shows where it has a label.
  assert.ok(!statusSentence(row()).text.includes('upstream_timeout'));
});

test('the discard question and tooltip follow whether a transcript is kept', () => {
  assert.equal(discardQuestion(row({ hasText: true })), 'Discard this recording? Its transcript and audio will be deleted for good.');
  assert.equal(discardQuestion(row({ hasText: false })), 'Discard this recording? Its audio will be deleted for good.');
  assert.equal(discardTooltip(row({ hasText: true })), 'Forget this recording — its saved transcript and any audio are deleted');
  assert.equal(discardTooltip(row({ hasText: false })), 'Forget this recording and delete its audio');
});

test('the actions a row offers, in order', () => {
  const cases = [
    [{}, ['retry', 'discard']],
    [{ canRetry: false }, ['discard']],
    [{ stage: 'done', outcome: 'inserted', hasText: true, canRetry: false }, ['save', 'copy', 'discard']],
    [{ stage: 'done', outcome: null, hasText: true, canRetry: false }, ['save', 'copy', 'discard']],
    [{ stage: 'done', outcome: 'note', noteId: 'n-1', canRetry: false }, ['copy', 'open', 'discard']],
    [{ stage: 'done', outcome: 'inserted', noteId: 'n-1', hasText: true, canRetry: false }, ['copy', 'open', 'discard']],
    [{ stage: 'transcribed', hasText: true, canRetry: true, retryDescription: 'Save the transcript as a note' }, ['retry', 'copy', 'discard']],
    [{ stage: 'failed', reason: 'empty_transcription', canRetry: false }, ['discard']],
    // Held with part of its transcript: that part is offered while the rest waits.
    [
      { stage: 'failed', reason: 'quota_exceeded', partialText: 'First half.', sessionId: 's-1' },
      ['retry', 'save-part', 'copy-part', 'discard'],
    ],
    [
      { canRetry: false, damage: 'part 2 of the recording: …', partialText: 'First.', sessionId: 's-1' },
      ['save-part', 'copy-part', 'discard'],
    ],
    // Its own transcript wins over the part the session holds.
    [{ hasText: true, partialText: 'First.', sessionId: 's-1' }, ['retry', 'copy', 'discard']],
    [{ recordedNothing: true, canRetry: false, hasAudio: false }, ['discard']],
  ];
  for (const [fields, actions] of cases) assert.deepEqual(rowActions(row(fields)), actions, JSON.stringify(fields));
});

test('a damaged take and a take that recorded nothing say so, and a row without a journal id goes by its session', () => {
  assert.deepEqual(statusSentence(row({ damage: 'the file that describes this recording cannot be read' })), {
    text: 'Damaged — the file that describes this recording cannot be read',
    done: false,
  });
  assert.deepEqual(statusSentence(row({ stage: 'recorded', reason: null, recordedNothing: true })), {
    text: RECORDED_NOTHING,
    done: false,
  });
  assert.equal(rowKey(row()), '1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed');
  assert.equal(rowKey(row({ recordingId: '', sessionId: 's-9' })), 'session:s-9');
  assert.equal(rowKey(row({ recordingId: '', sessionId: null })), '');
});

test('the toast of a successful retry', () => {
  assert.equal(
    retrySucceededMessage({ resumedFrom: 'already-done', noteId: 'n-1', wasAlreadyDone: true }),
    'That recording had already been saved as a note.',
  );
  assert.equal(
    retrySucceededMessage({ resumedFrom: 'saved', noteId: 'n-1', wasAlreadyDone: false }),
    'Saved as a note — the transcript was already done.',
  );
  for (const resumedFrom of ['assembled', 'transcribed'])
    assert.equal(retrySucceededMessage({ resumedFrom, noteId: 'n-1', wasAlreadyDone: false }), 'Recording recovered and saved as a note.');
  assert.equal(retrySucceededMessage(null), 'Recording recovered and saved as a note.');
});
