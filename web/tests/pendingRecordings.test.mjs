// The held-recordings strip under node: its words (durations, times, the detail line of each
// kind of hold, the sentences of a failed retry and of "Check now"), its actions over a fake
// notification module, store and timers, and what it draws for a given store (read from the
// framework's virtual nodes). The strip in the page runs in Chromium
// (browser/recovery_center.chromium.mjs). Run with `node --test web/tests/`.

process.env.TZ = 'UTC';

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  CHECK_RESULT_MS,
  RETRY_FAILED_TOAST_MS,
  checkResultText,
  createPendingStrip,
  createRefreshPending,
  formatDuration,
  formatStartedAt,
  offlineHeading,
  outcomeFor,
  renderStrip,
  retryFailedMessage,
  rowDetail,
} from '../js/components/PendingRecordings.js';
import { manualTimers } from './support/manual_timers.mjs';

const NETWORK_WAIT = 'Waiting for the connection — this will finish by itself.';
const SIGN_IN_WAIT = 'Sign in again, then retry this recording.';
const READY = 'Ready to try again.';
const SERVICE_DOWN =
  "Quillan's transcription service isn't responding — recordings will be saved and processed automatically once it is back.";
const NO_INTERNET =
  'No internet connection — recordings will be saved and processed once you are back online.';

function entry(overrides = {}) {
  return {
    sessionId: 's-1',
    kind: 'error',
    reason: 'The transcription service answered 503.',
    startedAt: '2026-12-16T09:05:07.123456+00:00',
    durationMs: 65000,
    retrying: false,
    attempts: 0,
    fault: 'upstream_unavailable',
    lastTriedAt: null,
    ...overrides,
  };
}

// ---- Words ---------------------------------------------------------------------------------------

test('durations: rounded seconds, whole minutes, hours with two-digit minutes', () => {
  const cases = [
    [1200, '1 sec'],
    [59400, '59 sec'],
    [59500, '1 min'],
    [60000, '1 min'],
    [119400, '1 min'],
    [119500, '2 min'],
    [3599000, '59 min'],
    [3600000, '1 h 00 min'],
    [3840000, '1 h 04 min'],
    [4400, '4 sec'],
    [65000, '1 min'],
    [500, '1 sec'],
    [499, '0 sec'],
    [undefined, '0 sec'],
    [null, '0 sec'],
    [-5000, '0 sec'],
    [Number.NaN, '0 sec'],
    ['60000', '0 sec'],
  ];
  for (const [ms, text] of cases) assert.equal(formatDuration(ms), text, String(ms));
});

test('the start time is the local time of day; anything that is no time gives the empty text', () => {
  assert.equal(formatStartedAt('2026-12-16T09:05:07.123456+00:00', 'en-GB'), '09:05');
  assert.equal(formatStartedAt('2026-12-16T21:05:07Z', 'en-US'), '09:05 PM');
  for (const value of ['', undefined, null, 'soon', '12']) assert.equal(formatStartedAt(value, 'en-GB'), '');
});

test('the detail line: the kind, a known fault in words, and the time of the last try', () => {
  assert.equal(outcomeFor('network'), NETWORK_WAIT);
  assert.equal(outcomeFor('auth'), SIGN_IN_WAIT);
  assert.equal(outcomeFor('error'), READY);
  assert.equal(outcomeFor('something-newer'), READY);
  const cases = [
    [{ kind: 'network', fault: 'network_offline' }, NETWORK_WAIT],
    [{ kind: 'auth', fault: 'auth_expired', lastTriedAt: '2026-12-16T10:00:00Z' }, SIGN_IN_WAIT],
    [{ kind: 'error', fault: 'quota_exceeded' }, 'Not transcribed — the daily limit was reached.'],
    [
      { kind: 'error', fault: 'quota_exceeded', lastTriedAt: '2026-12-16T10:42:00.5+00:00' },
      'Not transcribed — the daily limit was reached. Tried again at 10:42.',
    ],
    [{ kind: 'error', fault: null }, READY],
    [{ kind: 'error', fault: 'a_code_from_later' }, READY],
    [{ kind: 'error', fault: null, lastTriedAt: '2026-12-16T10:42:00Z' }, 'Ready to try again. Tried again at 10:42.'],
    [{ kind: 'error', fault: 'internal', lastTriedAt: 'not a time' }, 'Not transcribed — of an internal error.'],
  ];
  for (const [overrides, text] of cases) {
    const item = entry({ lastTriedAt: null, ...overrides });
    assert.equal(rowDetail(item, 'en-GB'), text, JSON.stringify(overrides));
    // The notification's sentence is never part of it.
    assert.ok(!rowDetail(item, 'en-GB').includes(item.reason));
  }
});

test('a failed retry: no speech, a recording gone from the list, or the fault of the fresh entry', () => {
  assert.equal(
    retryFailedMessage('No speech detected (empty_transcription)', entry()),
    'That recording had no speech in it — it has been removed.',
  );
  assert.equal(
    retryFailedMessage('Error:   Internal error: unknown recording session s-1', null),
    'Internal error: unknown recording session s-1',
  );
  assert.equal(retryFailedMessage(new Error('That recording is already being retried.'), null), 'That recording is already being retried.');
  assert.equal(
    retryFailedMessage('Transcription failed', entry({ fault: 'rate_limited' })),
    "Retry didn't work — the service was busy. The recording is still saved.",
  );
  assert.equal(
    retryFailedMessage('Transcription failed', entry({ fault: null })),
    "Retry didn't work — the transcription service did not answer. The recording is still saved.",
  );
});

test('the sentences of "Check now" and the offline heading', () => {
  const cases = [
    [{ online: true, internet: true, waiting: 2 }, 'Connected — retrying your saved recordings now.'],
    [{ online: true, internet: true, waiting: 0 }, "Connected — Quillan's transcription service is reachable."],
    [{ online: false, internet: false, waiting: 3 }, "Still offline. Your recordings are safe and will be processed once you're back online."],
    [{ online: false, internet: true, waiting: 0 }, "Still can't reach Quillan's transcription service. Your recordings are safe and will be processed automatically."],
    [{ online: false }, "Still can't reach Quillan's transcription service. Your recordings are safe and will be processed automatically."],
  ];
  for (const [result, text] of cases) assert.equal(checkResultText(result), text, JSON.stringify(result));
  assert.equal(offlineHeading(false), NO_INTERNET);
  assert.equal(offlineHeading(true), SERVICE_DOWN);
  assert.equal(offlineHeading(undefined), SERVICE_DOWN);
});

// ---- Actions -----------------------------------------------------------------------------------

// A fake notification module whose answers the test sets per call; `calls` lists every call.
function fakeNotify(answers = {}) {
  const calls = [];
  const answer = (name, args) => {
    calls.push([name, ...args]);
    const given = answers[name];
    const value = typeof given === 'function' ? given(...args) : given;
    return Promise.resolve(value);
  };
  return {
    calls,
    listPendingRecordings: (...args) => answer('listPendingRecordings', args),
    retryPendingRecording: (...args) => answer('retryPendingRecording', args),
    discardPendingRecording: (...args) => answer('discardPendingRecording', args),
    recheckNetwork: (...args) => answer('recheckNetwork', args),
  };
}

function strip({ answers = {}, pendingRecordings = [], online = true, internet = true } = {}) {
  const store = { pendingRecordings, online, internet };
  const notify = fakeNotify(answers);
  const toasts = [];
  const lines = [];
  const timers = manualTimers();
  const actions = createPendingStrip({
    store,
    notify,
    showToast: (...args) => toasts.push(args),
    refreshPending: createRefreshPending({ store, notify, log: () => {} }),
    timers,
    log: (line) => lines.push(line),
  });
  return { store, notify, toasts, timers, actions, lines };
}

test('the list read never leaves the store without a list', async () => {
  for (const answer of [[entry()], null, undefined, { sessionId: 's-1' }]) {
    const store = { pendingRecordings: 'untouched' };
    await createRefreshPending({ store, notify: fakeNotify({ listPendingRecordings: answer }), log: () => {} })();
    assert.deepEqual(store.pendingRecordings, Array.isArray(answer) ? answer : []);
  }
});

test('each change of what is held is logged once', async () => {
  const answers = [
    [],
    [],
    [entry()],
    [entry({ retrying: true }), entry({ sessionId: 's-2', kind: 'network' })],
    [entry({ retrying: true }), entry({ sessionId: 's-2', kind: 'network' })],
    null,
  ];
  const lines = [];
  const refresh = createRefreshPending({
    store: {},
    notify: fakeNotify({ listPendingRecordings: () => answers.shift() }),
    log: (line) => lines.push(line),
  });
  for (let i = 0; i < 6; i += 1) await refresh();
  assert.deepEqual(lines, [
    '[quillan] held recordings: none',
    '[quillan] held recordings: s-1 (error)',
    '[quillan] held recordings: s-1 (error, retrying), s-2 (network)',
    '[quillan] held recordings: none',
  ]);
});

test('Retry that gives a note: one toast, the list read again, the note left to the root', async () => {
  const note = { id: 'n-1', transcription: 'hello' };
  const { notify, toasts, actions, store } = strip({
    answers: { retryPendingRecording: note, listPendingRecordings: [] },
    pendingRecordings: [entry()],
  });
  await actions.retry(store.pendingRecordings[0]);
  assert.deepEqual(notify.calls, [['retryPendingRecording', 's-1'], ['listPendingRecordings']]);
  assert.deepEqual(toasts, [['Recording transcribed', 'info']]);
  assert.deepEqual(store.pendingRecordings, []);
});

test('a failed Retry reads the list first and words the toast from the fresh entry', async () => {
  const cases = [
    // [rejection, fresh list, toast text, toast type]
    [
      'Transcription failed',
      [entry({ fault: 'quota_exceeded', lastTriedAt: '2026-12-16T10:00:00Z' })],
      "Retry didn't work — the daily limit was reached. The recording is still saved.",
      'error',
    ],
    ['No speech detected (empty_transcription)', [], 'That recording had no speech in it — it has been removed.', 'info'],
    ['Error: Internal error: unknown recording session s-1', [], 'Internal error: unknown recording session s-1', 'error'],
    ['That recording is already being retried.', [entry({ sessionId: 'other' })], 'That recording is already being retried.', 'error'],
  ];
  for (const [error, fresh, text, type] of cases) {
    const { notify, toasts, actions, store } = strip({
      answers: {
        retryPendingRecording: () => Promise.reject(error),
        listPendingRecordings: fresh,
      },
      pendingRecordings: [entry()],
    });
    await actions.retry(store.pendingRecordings[0]);
    assert.deepEqual(notify.calls.map((call) => call[0]), ['retryPendingRecording', 'listPendingRecordings'], error);
    assert.deepEqual(toasts, [[text, type, RETRY_FAILED_TOAST_MS]], error);
  }
});

test('a row counts as retrying from the press on: a second press asks nothing', async () => {
  let release;
  const { notify, actions, store } = strip({
    answers: {
      retryPendingRecording: () => new Promise((resolve) => (release = resolve)),
      listPendingRecordings: [],
    },
    pendingRecordings: [entry()],
  });
  const item = store.pendingRecordings[0];
  const first = actions.retry(item);
  assert.equal(actions.isRetrying(item), true);
  await actions.retry(item);
  assert.equal(notify.calls.filter((call) => call[0] === 'retryPendingRecording').length, 1);
  release({ id: 'n-1' });
  await first;
  assert.equal(actions.isRetrying(item), false);
  // The back end's own flag counts too.
  assert.equal(actions.isRetrying(entry({ retrying: true })), true);
});

test('Delete asks first; only the confirming click discards; a failure is said and the list read', async () => {
  const { notify, toasts, actions, store } = strip({
    answers: { discardPendingRecording: null, listPendingRecordings: [] },
    pendingRecordings: [entry()],
  });
  const item = store.pendingRecordings[0];
  actions.askDelete(item);
  assert.equal(actions.state.confirmingId, 's-1');
  assert.deepEqual(notify.calls, []);
  actions.cancelDelete();
  assert.equal(actions.state.confirmingId, null);
  assert.deepEqual(notify.calls, []);
  actions.askDelete(item);
  await actions.confirmDelete(item);
  assert.equal(actions.state.confirmingId, null);
  assert.deepEqual(notify.calls, [['discardPendingRecording', 's-1'], ['listPendingRecordings']]);
  assert.deepEqual(toasts, []);

  const failing = strip({
    answers: {
      discardPendingRecording: () => Promise.reject('Internal error: could not delete the session'),
      listPendingRecordings: [entry()],
    },
    pendingRecordings: [entry()],
  });
  await failing.actions.confirmDelete(entry());
  assert.deepEqual(failing.toasts, [['Could not delete the recording: Internal error: could not delete the session', 'error']]);
  assert.deepEqual(failing.notify.calls.at(-1), ['listPendingRecordings']);
});

test('Check now: the store follows the probe, the sentence shows for 10 s, a new probe restarts the clock', async () => {
  const answers = [
    { online: true, internet: true, waiting: 1 },
    null,
    { online: false, internet: false, waiting: 1 },
  ];
  const { store, notify, actions, timers, lines } = strip({
    answers: { recheckNetwork: () => answers.shift(), listPendingRecordings: [entry()] },
    online: false,
    internet: false,
  });
  await actions.checkNow();
  assert.equal(store.online, true);
  assert.equal(store.internet, true);
  assert.equal(actions.state.checkResult, 'Connected — retrying your saved recordings now.');
  assert.deepEqual(lines, ['[quillan] check now: Connected — retrying your saved recordings now.']);
  assert.equal(actions.state.checking, false);
  assert.deepEqual(notify.calls, [['recheckNetwork'], ['listPendingRecordings']]);
  assert.deepEqual([...timers.pending.values()].map((timer) => timer.ms), [CHECK_RESULT_MS]);

  // A probe that answers nothing reads as "service unreachable, internet up".
  await actions.checkNow();
  assert.equal(store.online, false);
  assert.equal(store.internet, true);
  assert.equal(actions.state.checkResult, checkResultText({ online: false, internet: true }));
  assert.equal(timers.pending.size, 1, 'the earlier clearing was cancelled');

  await actions.checkNow();
  assert.equal(store.internet, false);
  const [id] = timers.pending.keys();
  timers.fire(id);
  assert.equal(actions.state.checkResult, '');
});

test('Check now is ignored while a probe runs, and the clock starts when the probe fails', async () => {
  let release;
  const { notify, actions, timers } = strip({
    answers: {
      recheckNetwork: () => new Promise((resolve, reject) => (release = reject)),
      listPendingRecordings: [],
    },
  });
  const first = actions.checkNow();
  assert.equal(actions.state.checking, true);
  await actions.checkNow();
  assert.equal(notify.calls.filter((call) => call[0] === 'recheckNetwork').length, 1);
  release(new Error('bridge gone'));
  await assert.rejects(first);
  assert.equal(actions.state.checking, false);
  assert.equal(timers.pending.size, 1);
  actions.dispose();
  assert.equal(timers.pending.size, 0);
});

// ---- Drawing -----------------------------------------------------------------------------------

// The text of a virtual node and its children, and the nodes of a class.
function textOf(node) {
  if (node === null || node === undefined || typeof node === 'boolean') return '';
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  return textOf(node.children);
}

function byClass(node, name, found = []) {
  if (node === null || typeof node !== 'object') return found;
  if (Array.isArray(node)) {
    for (const child of node) byClass(child, name, found);
    return found;
  }
  const classes = String(node.props?.class ?? '').split(/\s+/);
  if (classes.includes(name)) found.push(node);
  byClass(node.children, name, found);
  return found;
}

const buttons = (node) => byClass(node, 'btn').map((b) => ({ text: textOf(b), disabled: b.props.disabled === true, title: b.props.title }));

test('nothing is drawn while online with nothing held and no result; offline, the heading shows alone', () => {
  const quiet = strip();
  assert.equal(renderStrip(quiet.actions, quiet.store), null);

  for (const [internet, heading] of [[true, SERVICE_DOWN], [false, NO_INTERNET]]) {
    const offline = strip({ online: false, internet });
    const node = renderStrip(offline.actions, offline.store);
    assert.equal(textOf(byClass(node, 'pending-title')), heading);
    assert.equal(byClass(node, 'pending-row').length, 0);
    assert.deepEqual(buttons(node), [{ text: 'Check now', disabled: false, title: 'Check the connection and try again now' }]);
  }
});

test('a result with nothing held while online is the title itself; with rows it is a status line', () => {
  const online = strip();
  online.actions.state.checkResult = "Connected — Quillan's transcription service is reachable.";
  let node = renderStrip(online.actions, online.store);
  assert.equal(textOf(byClass(node, 'pending-title')), "Connected — Quillan's transcription service is reachable.");
  assert.equal(byClass(node, 'pending-check-result').length, 0);

  const held = strip({ pendingRecordings: [entry(), entry({ sessionId: 's-2', kind: 'network' })] });
  held.actions.state.checkResult = 'Connected — retrying your saved recordings now.';
  held.actions.state.checking = true;
  node = renderStrip(held.actions, held.store);
  assert.equal(textOf(byClass(node, 'pending-title')), '2 recordings are saved and waiting for their transcripts.');
  const [status] = byClass(node, 'pending-check-result');
  assert.equal(textOf(status), 'Connected — retrying your saved recordings now.');
  assert.equal(status.props.role, 'status');
  assert.equal(status.props['aria-live'], 'polite');
  assert.deepEqual(buttons(node)[0], { text: 'Checking…', disabled: true, title: 'Check the connection and try again now' });
});

test('one row per held recording: its time line, its detail, and its buttons by state', () => {
  const rows = [
    entry({ sessionId: 'a', fault: 'quota_exceeded', durationMs: 3840000 }),
    entry({ sessionId: 'b', kind: 'network', startedAt: '', durationMs: 4400, retrying: true }),
    entry({ sessionId: 'c', kind: 'auth' }),
  ];
  const held = strip({ pendingRecordings: rows });
  held.actions.askDelete(rows[2]);
  const node = renderStrip(held.actions, held.store);
  assert.equal(textOf(byClass(node, 'pending-title')), '3 recordings are saved and waiting for their transcripts.');
  const drawn = byClass(node, 'pending-row');
  assert.deepEqual(drawn.map((row) => row.key), ['a', 'b', 'c']);
  assert.deepEqual(drawn.map((row) => textOf(byClass(row, 'pending-when'))), [
    // The page's own locale writes the time (its form is checked above).
    `1 h 04 min · ${formatStartedAt(rows[0].startedAt)}`,
    '4 sec',
    `1 min · ${formatStartedAt(rows[2].startedAt)}`,
  ]);
  assert.match(formatStartedAt(rows[0].startedAt), /^09:05/);
  assert.deepEqual(drawn.map((row) => textOf(byClass(row, 'pending-why'))), [
    'Not transcribed — the daily limit was reached.',
    NETWORK_WAIT,
    SIGN_IN_WAIT,
  ]);
  assert.deepEqual(buttons(drawn[0]), [
    { text: 'Retry', disabled: false, title: 'Transcribe this recording again' },
    { text: 'Delete', disabled: false, title: 'Delete this recording and its audio' },
  ]);
  assert.deepEqual(buttons(drawn[1]), [
    { text: 'Retrying…', disabled: true, title: 'Transcribe this recording again' },
    { text: 'Delete', disabled: true, title: 'Delete this recording and its audio' },
  ]);
  const [confirm] = byClass(drawn[2], 'delete-confirm');
  assert.ok(confirm, 'the confirming row shows its question');
  assert.match(textOf(confirm), /^Delete this recording\? Its audio can't be recovered\./);
  assert.deepEqual(buttons(drawn[2]).map((b) => b.text), ['Cancel', 'Delete']);
  assert.equal(byClass(drawn[2], 'btn-danger').length, 1);

  const one = strip({ pendingRecordings: [entry()] });
  assert.equal(textOf(byClass(renderStrip(one.actions, one.store), 'pending-title')), '1 recording is saved and waiting for its transcript.');
});
