// The start-up sweep over fake operations: each session's four ways (note then delete, delete as
// silent, held and counted in one summary, left alone), the circuit breaker after the first
// shared fault, and what the user is told. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  REASON_BREAKER,
  REASON_NOT_AUTOMATIC,
  createStartupSweep,
  sweepOrphans,
} from '../js/sweep.js';
import { formatDuration } from '../js/components/PendingRecordings.js';

function orphan(sessionId, extra = {}) {
  return { meta: { sessionId }, segments: [], totalDurationMs: 4000, autoRetry: true, ...extra };
}

// Fake operations: `assemble` answers from `outcomes` by session id (a function, so it can throw
// or answer), `defer` from `holds`; every call is recorded in order.
function fakeOps({ sessions, outcomes = {}, holds = {}, discardFails = {} }) {
  const calls = [];
  const notes = [];
  const toasts = [];
  const ops = {
    list: async () => {
      calls.push(['list']);
      if (sessions instanceof Error) throw sessions;
      return sessions;
    },
    assemble: async (sessionId, save) => {
      calls.push(['assemble', sessionId, save]);
      const outcome = outcomes[sessionId];
      if (!outcome) throw new Error(`no outcome for ${sessionId}`);
      return outcome();
    },
    discard: async (sessionId) => {
      calls.push(['discard', sessionId]);
      if (discardFails[sessionId]) throw new Error(discardFails[sessionId]);
      return null;
    },
    defer: async (sessionId, reason, options) => {
      calls.push(['defer', sessionId, reason, options]);
      const answer = holds[sessionId];
      return typeof answer === 'function' ? answer() : (answer ?? null);
    },
    notifySummary: async (count, needsYou) => {
      calls.push(['summary', count, needsYou]);
    },
    onNote: (note) => {
      calls.push(['note', note.id]);
      if (!notes.some((listed) => listed.id === note.id)) notes.unshift(note);
    },
    toast: (message, type, duration) => {
      calls.push(['toast', message]);
      toasts.push({ message, type, duration });
    },
    formatDuration,
  };
  return { ops, calls, notes, toasts };
}

const refused = (text) => () => {
  throw new Error(text);
};

test('five sessions refused for quota: only the first is sent, all five held with its kind', async () => {
  const ids = ['s1', 's2', 's3', 's4', 's5'];
  const { ops, calls } = fakeOps({
    sessions: ids.map((id) => orphan(id)),
    outcomes: { s1: refused('The daily limit was reached.') },
    holds: Object.fromEntries(ids.map((id) => [id, { kind: 'error', fault: 'quota_exceeded' }])),
  });
  const result = await sweepOrphans(ops);
  assert.deepEqual(result, { held: 5, needsYou: 5, silent: 0, stopped: 'error' });
  assert.deepEqual(
    calls.filter((call) => call[0] === 'assemble'),
    [['assemble', 's1', true]],
  );
  const defers = calls.filter((call) => call[0] === 'defer');
  assert.deepEqual(defers[0], [
    'defer',
    's1',
    'The daily limit was reached.',
    { quiet: true, kind: null },
  ]);
  for (const call of defers.slice(1)) {
    assert.equal(call[2], REASON_BREAKER);
    assert.deepEqual(call[3], { quiet: true, kind: 'error' });
  }
  assert.deepEqual(calls.at(-1), ['summary', 5, 5]);
});

test('a lost connection holds the rest for the connection watcher, needing nobody', async () => {
  const { ops, calls } = fakeOps({
    sessions: [orphan('a'), orphan('b')],
    outcomes: { a: refused('Quillan could not reach the transcription service.') },
    holds: { a: { kind: 'network', fault: 'network_offline' }, b: { kind: 'network', fault: null } },
  });
  const result = await sweepOrphans(ops);
  assert.deepEqual(result, { held: 2, needsYou: 0, silent: 0, stopped: 'network' });
  assert.equal(calls.filter((call) => call[0] === 'assemble').length, 1);
  assert.deepEqual(calls.at(-1), ['summary', 2, 0]);
});

test('a time-out or an unshared refusal never stops the pass', async () => {
  const { ops, calls } = fakeOps({
    sessions: [orphan('a'), orphan('b'), orphan('c')],
    outcomes: {
      a: refused('Processing timed out.'),
      b: refused('The recording was refused.'),
      c: () => ({ id: 'n-c', transcription: 'Third.' }),
    },
    holds: {
      a: { kind: 'error', fault: 'upstream_timeout' },
      b: { kind: 'error', fault: 'transcription_unreliable' },
    },
  });
  const result = await sweepOrphans(ops);
  assert.equal(result.stopped, null);
  assert.equal(result.held, 2);
  assert.equal(calls.filter((call) => call[0] === 'assemble').length, 3);
});

test('a session without speech is discarded and told once; no summary', async () => {
  const { ops, calls, toasts } = fakeOps({
    sessions: [orphan('a')],
    outcomes: { a: refused('No speech detected (empty_transcription)') },
  });
  const result = await sweepOrphans(ops);
  assert.deepEqual(result, { held: 0, needsYou: 0, silent: 1, stopped: null });
  assert.deepEqual(
    calls.filter((call) => call[0] === 'discard'),
    [['discard', 'a']],
  );
  assert.equal(calls.filter((call) => call[0] === 'defer' || call[0] === 'summary').length, 0);
  assert.deepEqual(toasts, [
    {
      message: 'A recording from an earlier session had no speech in it — it was removed.',
      type: 'info',
      duration: 6000,
    },
  ]);
});

test('several silent sessions are told in one message, even when a discard fails', async () => {
  const { ops, toasts } = fakeOps({
    sessions: [orphan('a'), orphan('b')],
    outcomes: {
      a: refused('No speech detected (empty_transcription)'),
      b: refused('Gemini API error: empty_transcription'),
    },
    discardFails: { b: 'IO error' },
  });
  const result = await sweepOrphans(ops);
  assert.equal(result.silent, 2);
  assert.equal(
    toasts.at(-1).message,
    '2 recordings from an earlier session had no speech in them — they were removed.',
  );
});

test('a recovered note is shown once, then its session goes, then the message', async () => {
  const note = { id: 'n-1', transcription: 'Back from the crash.' };
  const { ops, calls, notes, toasts } = fakeOps({
    sessions: [orphan('a', { totalDurationMs: 65000 }), orphan('b', { totalDurationMs: 4400 })],
    outcomes: { a: () => note, b: () => ({ id: 'n-2', transcription: 'Short.' }) },
  });
  notes.push(note);
  const result = await sweepOrphans(ops);
  assert.deepEqual(result, { held: 0, needsYou: 0, silent: 0, stopped: null });
  assert.equal(notes.filter((listed) => listed.id === 'n-1').length, 1);
  assert.deepEqual(calls.slice(1, 5), [
    ['assemble', 'a', true],
    ['note', 'n-1'],
    ['discard', 'a'],
    ['toast', 'Recovered a recording from a previous session (1 min) — saved as a note.'],
  ]);
  assert.equal(toasts[0].duration, 8000);
  assert.equal(
    toasts[1].message,
    'Recovered a recording from a previous session (4 sec) — saved as a note.',
  );
  assert.equal(calls.filter((call) => call[0] === 'summary').length, 0);
});

test('a note without text leaves the session as it is', async () => {
  const { ops, calls } = fakeOps({
    sessions: [orphan('a')],
    outcomes: { a: () => ({ id: 'n', transcription: '' }) },
  });
  const result = await sweepOrphans(ops);
  assert.deepEqual(result, { held: 0, needsYou: 0, silent: 0, stopped: null });
  assert.equal(calls.filter((call) => call[0] !== 'list' && call[0] !== 'assemble').length, 0);
});

test('a failed discard after a note holds the session with the discard error, no message', async () => {
  const { ops, calls, toasts } = fakeOps({
    sessions: [orphan('a')],
    outcomes: { a: () => ({ id: 'n', transcription: 'Kept.' }) },
    discardFails: { a: 'IO error: permission denied' },
    holds: { a: { kind: 'error', fault: null } },
  });
  const result = await sweepOrphans(ops);
  assert.equal(result.held, 1);
  assert.ok(calls.some((call) => call[0] === 'defer' && call[2] === 'IO error: permission denied'));
  assert.equal(toasts.length, 0);
});

test('sessions not to be retried are held quietly, uncounted, never assembled', async () => {
  const { ops, calls } = fakeOps({
    sessions: [orphan('a', { autoRetry: false }), orphan('b', { autoRetry: false })],
    holds: { a: { kind: 'error', fault: 'quota_exceeded' } },
  });
  const result = await sweepOrphans(ops);
  assert.deepEqual(result, { held: 0, needsYou: 0, silent: 0, stopped: null });
  assert.equal(calls.filter((call) => call[0] === 'assemble').length, 0);
  const defers = calls.filter((call) => call[0] === 'defer');
  assert.deepEqual(
    defers.map((call) => [call[1], call[2], call[3]]),
    [
      ['a', REASON_NOT_AUTOMATIC, { quiet: true, kind: null }],
      ['b', REASON_NOT_AUTOMATIC, { quiet: true, kind: null }],
    ],
  );
  assert.equal(calls.filter((call) => call[0] === 'summary').length, 0);
});

test('a failed hold counts as needing the user and cannot trip the breaker', async () => {
  const { ops, calls } = fakeOps({
    sessions: [orphan('a'), orphan('b')],
    outcomes: { a: refused('Refused.'), b: refused('Refused again.') },
    holds: { a: null, b: { kind: 'network', fault: 'network_offline' } },
  });
  const result = await sweepOrphans(ops);
  assert.deepEqual(result, { held: 2, needsYou: 1, silent: 0, stopped: 'network' });
  assert.equal(calls.filter((call) => call[0] === 'assemble').length, 2);
});

test('a failed listing ends the pass with no message and no summary', async () => {
  const { ops, calls } = fakeOps({ sessions: new Error('no bridge') });
  const result = await sweepOrphans(ops);
  assert.deepEqual(result, { held: 0, needsYou: 0, silent: 0, stopped: null });
  assert.deepEqual(calls, [['list']]);
});

test('the window wiring hands the commands, the note list and the toasts to the pass', async () => {
  const seen = [];
  const sweep = createStartupSweep({
    listOrphanSessions: async () => [orphan('a')],
    assembleSession: async (id, save) => {
      seen.push(['assemble', id, save]);
      return { id: 'n', transcription: 'Hello.' };
    },
    discardSession: async (id) => seen.push(['discard', id]),
    deferRecording: async () => null,
    notifyPendingSummary: async () => seen.push(['summary']),
    formatDuration,
  });
  await sweep({
    onNote: (note) => seen.push(['note', note.id]),
    showToast: (message) => seen.push(['toast', message]),
  });
  assert.deepEqual(seen, [
    ['assemble', 'a', true],
    ['note', 'n'],
    ['discard', 'a'],
    ['toast', 'Recovered a recording from a previous session (4 sec) — saved as a note.'],
  ]);
});
