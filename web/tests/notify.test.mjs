// The shared notification calls, each pinned by the command it invokes, the arguments it sends and
// what the caller gets when the back end answers, answers nothing or has no such command yet.
// Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { MISSING_BRIDGE, bridgeFunctions } from '../js/bridge.js';
import { createNotify } from '../js/notify.js';

const MISSING = (cmd) => `Command ${cmd} not found`;

function client(reply) {
  const calls = [];
  const notify = createNotify(async (cmd, args) => {
    calls.push(args === undefined ? [cmd] : [cmd, args]);
    return reply(cmd, args);
  });
  return { notify, calls };
}

// fn, args, the call it makes (null: none), and the result when the back end answers `ok`,
// answers null, and rejects (a missing command).
const ROWS = [
  {
    fn: 'notify',
    args: ['Quillan Deruz', 'Saved'],
    call: ['notify_user', { title: 'Quillan Deruz', body: 'Saved', action: null }],
    ok: undefined,
    empty: undefined,
    failed: undefined,
  },
  {
    fn: 'deferRecording',
    args: ['s-1', 'Quillan could not reach the transcription service.'],
    call: [
      'defer_recording',
      { sessionId: 's-1', kind: null, reason: 'Quillan could not reach the transcription service.', quiet: false },
    ],
    ok: { kind: 'network', fault: 'network_offline' },
    empty: null,
    failed: null,
  },
  {
    fn: 'deferRecording',
    args: ['s-2', '', { quiet: true, kind: 'auth' }],
    call: ['defer_recording', { sessionId: 's-2', kind: 'auth', reason: 'Transcription failed', quiet: true }],
    ok: { kind: 'auth', fault: null },
    empty: null,
    failed: null,
  },
  { fn: 'deferRecording', args: ['', 'reason'], call: null, ok: null, empty: null, failed: null },
  {
    fn: 'preflightRecording',
    args: [],
    call: ['preflight_recording'],
    ok: undefined,
    empty: undefined,
    failed: undefined,
  },
  {
    fn: 'notifyPendingSummary',
    args: [2],
    call: ['notify_pending_summary', { count: 2, needsYou: 0 }],
    ok: undefined,
    empty: undefined,
    failed: undefined,
  },
  { fn: 'notifyPendingSummary', args: [0], call: null, ok: undefined, empty: undefined, failed: undefined },
  {
    fn: 'networkStatus',
    args: [],
    call: ['network_status'],
    ok: { online: false, internet: true },
    empty: { online: true, internet: true },
    failed: { online: true, internet: true },
  },
  {
    fn: 'recheckNetwork',
    args: [],
    call: ['recheck_network'],
    ok: { online: false, internet: false, waiting: 2 },
    empty: { online: false, internet: true, waiting: 0 },
    failed: { online: false, internet: true, waiting: 0 },
  },
  {
    fn: 'listPendingRecordings',
    args: [],
    call: ['list_pending_recordings'],
    ok: [{ sessionId: 's-1' }],
    empty: [],
    failed: [],
  },
];

test('every call sends its command and arguments and resolves its answer or its fallback', async (t) => {
  for (const row of ROWS) {
    await t.test(`${row.fn}(${row.args.map((a) => JSON.stringify(a)).join(', ')})`, async () => {
      const answering = client(() => row.ok);
      assert.deepEqual(await answering.notify[row.fn](...row.args), row.ok);
      assert.deepEqual(answering.calls, row.call ? [row.call] : []);
      const empty = client(() => null);
      assert.deepEqual(await empty.notify[row.fn](...row.args), row.empty);
      const missing = client((cmd) => Promise.reject(MISSING(cmd)));
      assert.deepEqual(await missing.notify[row.fn](...row.args), row.failed);
    });
  }
});

test('a non-object network recheck is read as the online flag', async () => {
  assert.deepEqual(await client(() => true).notify.recheckNetwork(), {
    online: true,
    internet: true,
    waiting: 0,
  });
});

test('retrying or discarding a held recording rejects with the back end sentence', async () => {
  const { notify, calls } = client((cmd) => Promise.reject(MISSING(cmd)));
  await assert.rejects(notify.retryPendingRecording('s-1'), (e) => e === MISSING('retry_pending_recording'));
  await assert.rejects(notify.discardPendingRecording('s-2'), (e) => e === MISSING('discard_pending_recording'));
  assert.deepEqual(calls, [
    ['retry_pending_recording', { sessionId: 's-1' }],
    ['discard_pending_recording', { sessionId: 's-2' }],
  ]);
});

test('without a bridge every call resolves at once with its fallback, never throwing', async () => {
  const { invoke } = bridgeFunctions(null);
  const notify = createNotify(invoke);
  assert.equal(await notify.notify('Quillan Deruz', 'Saved'), undefined);
  assert.equal(await notify.deferRecording('s-1', 'x'), null);
  assert.equal(await notify.preflightRecording(), undefined);
  assert.deepEqual(await notify.networkStatus(), { online: true, internet: true });
  assert.deepEqual(await notify.recheckNetwork(), { online: false, internet: true, waiting: 0 });
  assert.deepEqual(await notify.listPendingRecordings(), []);
  assert.equal(await notify.retryPendingRecording('s-1'), null);
  assert.equal(await notify.discardPendingRecording('s-1'), null);
  await assert.rejects(invoke('notify_user', {}), (e) => e === MISSING_BRIDGE);
});

test('each notice reaches the back end word for word, repeats included: it de-duplicates', async () => {
  const { notify, calls } = client(() => null);
  const body = "Quillan's transcription service isn't responding right now.";
  await notify.notify('Quillan Deruz', body);
  await notify.notify('Quillan Deruz', body);
  await notify.notify('Quillan Deruz — sign in again', 'You are not signed in.', 'sign-in');
  assert.deepEqual(calls, [
    ['notify_user', { title: 'Quillan Deruz', body, action: null }],
    ['notify_user', { title: 'Quillan Deruz', body, action: null }],
    ['notify_user', { title: 'Quillan Deruz — sign in again', body: 'You are not signed in.', action: 'sign-in' }],
  ]);
});

test('the exported action ids are the kinds the back end gives buttons', async () => {
  const module = await import('../js/notify.js');
  assert.deepEqual(
    [module.ACTION_OPEN, module.ACTION_SETTINGS, module.ACTION_SIGN_IN, module.ACTION_RETRY],
    ['open', 'settings', 'sign-in', 'retry'],
  );
});
