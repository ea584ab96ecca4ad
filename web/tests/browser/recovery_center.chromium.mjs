// The held-recordings strip and the Recovery Center in headless Chromium, in the shipped main
// window over a fake page bridge (fake_page_bridge.js, which stands where the shell's bridge
// stands): the strip's rows with their time and detail lines, Retry, the two-step Delete and
// "Check now" with its sentence; the panel opened by the back end's event and from Settings,
// its rows with their state sentences, fault labels and selectable journal ids, every action
// with its toast, the discard confirmation, the keys and the focus.
//
// Run: node web/tests/browser/recovery_center.chromium.mjs (needs chromium and the npm package
// playwright-core). CHROMIUM overrides the browser's path.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';

import { recoveryRow } from '../support/recovery_row.mjs';
import { addFakeBridge, collectProblems, startPlainRun } from './chromium_support.mjs';

// The whole run, browser included, ends well inside CTest's limit whatever hangs.
const RUN_LIMIT_MS = 120000;
const WAIT_MS = 10000;

const SESSION = {
  email: 'ada@deruz.com',
  name: 'Ada',
  pictureUrl: '',
  remember: true,
  idToken: null,
  idTokenExpiresAt: null,
  refreshToken: null,
};

const ok = (value = null) => ({ value });
const refuse = (error) => ({ error });

const ID_FAILED = '1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed';
const ID_INSERTED = '6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b';
const ID_NOTE = 'a3bb189e-8bf9-3888-9912-ace4e6543002';
const ID_NEWER = 'c56a4180-65aa-42ec-a945-5fd21dec0538';
const ID_SILENT = '16fd2706-8baf-433b-82eb-8c7fada847da';

const INSERTED_LABEL =
  'Sent to the app you were dictating into (not verified) — not saved as a note. ' +
  "Kept here for about a day in case it didn't arrive.";

// The failed row, with a start the panel cannot read, unless `overrides` say otherwise.
const recoverable = (overrides = {}) =>
  recoveryRow({
    recordingId: ID_FAILED,
    startedAt: 'not a time',
    durationMs: 134000,
    outcome: 'failed:upstream_timeout',
    ...overrides,
  });

// One of each kind of row the panel draws, newest first as the back end lists them.
const ROWS = [
  recoverable(),
  recoverable({
    recordingId: ID_INSERTED,
    durationMs: 7400,
    stage: 'done',
    reason: null,
    outcome: 'inserted',
    canRetry: false,
    retryDescription: 'Save the transcript as a note',
    hasText: true,
    hasAudio: false,
    preview: 'Quillan takes dictation. The quick brown fox jumps over the lazy dog.',
    modelUsed: null,
  }),
  recoverable({
    recordingId: ID_NOTE,
    durationMs: 60000,
    stage: 'done',
    reason: null,
    outcome: 'note',
    noteId: 'note-7',
    canRetry: false,
    preview: 'A note already',
  }),
  recoverable({ recordingId: ID_NEWER, durationMs: null, reason: 'a_code_from_later', outcome: null }),
  recoverable({
    recordingId: ID_SILENT,
    durationMs: 0,
    reason: 'empty_transcription',
    outcome: null,
    canRetry: false,
  }),
];

const NOTE = {
  id: 'note-7',
  autoTitle: 'A note already',
  userTitle: null,
  transcription: 'A note already, kept from an earlier take.',
  enhancedText: null,
  createdAt: '2026-12-16T09:05:07.123Z',
  enhancementLevel: null,
  durationMs: 60000,
  recordingId: ID_NOTE,
};

function held(overrides = {}) {
  return {
    sessionId: 'session-a',
    kind: 'error',
    reason: 'The transcription service answered 503.',
    startedAt: '2026-12-16T09:05:07.123456+00:00',
    durationMs: 3840000,
    retrying: false,
    attempts: 0,
    fault: 'quota_exceeded',
    lastTriedAt: null,
    ...overrides,
  };
}

// The back end of this build, signed in with a key, nothing held and nothing to recover; a test
// overrides what it needs.
function backEnd(overrides = {}) {
  return {
    get_settings: ok({ geminiApiKey: 'AIzaSyTESTKEY0123456789abcdefghij', modelName: 'gemini-3.5-flash' }),
    proxy_status: ok({ enabled: true, baseUrl: 'https://relay.invalid', direct: false }),
    get_app_version: ok('0.2.41'),
    check_permissions: ok({ os: 'linux', microphone: 'unknown', accessibility: 'unknown' }),
    hotkey_status: ok([]),
    set_hotkey_test_mode: ok(),
    auto_start_status: ok({ approval: null, drifted: false, enabled: false, enforceable: true, registered: false }),
    enhancement_levels: ok({ default: 'balanced', levels: [], maxPromptChars: 2000 }),
    is_recording_active: ok(false),
    is_capture_active: ok(false),
    try_acquire_recording_lock: ok(true),
    ensure_session: ok(SESSION),
    check_session: ok(SESSION),
    recovery_log_status: ok({ enabled: false, sends: [], neverSends: [] }),
    recheck_network: ok({ online: true, internet: true, waiting: 0 }),
    list_pending_recordings: ok([]),
    list_orphan_sessions: ok([]),
    list_recoverable: ok([]),
    get_notes: ok([NOTE]),
    get_vocab_suggestions: ok([]),
    notify_user: ok(),
    ...overrides,
  };
}

const run = startPlainRun('recovery_center.chromium', RUN_LIMIT_MS);

before(() => run.start());
after(() => run.finish());

// The shipped page over `replies`, launched (the version is the launch's last read). With
// `clock`, the page's timers run on a clock the test moves.
async function open(replies = backEnd(), { clock = false } = {}) {
  const context = await run.browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  const problems = await collectProblems(page);
  if (clock) await page.clock.install();
  await addFakeBridge(page, { replies, localStorage: { 'quillan-welcome-done': '3' } });
  await page.goto(`${run.url}/index.html`, { waitUntil: 'domcontentloaded' });
  page.setDefaultTimeout(WAIT_MS);
  await waitForCall(page, 'get_app_version');
  return { page, context, problems };
}

const callsOf = (page, cmd) =>
  page.evaluate((name) => window.__fake.calls.filter((c) => c.cmd === name), cmd);
const deliver = (page, event, payload = null) =>
  page.evaluate(([name, body]) => window.__fake.deliver(name, body), [event, payload]);
const setReply = (page, cmd, reply) =>
  page.evaluate(([name, body]) => window.__fake.setReply(name, body), [cmd, reply]);
const settle = (page, cmd, reply) =>
  page.evaluate(([name, body]) => window.__fake.settle(name, body), [cmd, reply]);

function waitForCall(page, cmd, count = 1) {
  return page.waitForFunction(
    ([name, n]) => window.__fake.calls.filter((c) => c.cmd === name).length >= n,
    [cmd, count],
  );
}

const callCount = async (page, cmd) => (await callsOf(page, cmd)).length;

async function expectToast(page, text, { error = false } = {}) {
  await page.waitForFunction(
    (wanted) => document.querySelector('.toast')?.textContent === wanted,
    text,
  );
  const isError = await page.locator('.toast').evaluate((el) => el.classList.contains('toast-error'));
  assert.equal(isError, error, `toast "${text}" has the wrong look`);
}

async function finish(context, problems) {
  assert.deepEqual(problems, []);
  await context.close().catch(() => {});
}

const strip = (page) => page.locator('.pending-strip');
const panel = (page) => page.locator('.recovery-panel');
const panelRow = (page, id) => page.locator(`.recovery-row[data-recording-id="${id}"]`);

// ---- The held-recordings strip -------------------------------------------------------------------

test('the strip is absent while online with nothing held, and lists what is held with its words', async () => {
  const { page, context, problems } = await open();
  assert.equal(await strip(page).count(), 0);
  const rows = [
    held({ lastTriedAt: '2026-12-16T10:42:00Z' }),
    held({ sessionId: 'session-b', kind: 'network', fault: 'network_offline', durationMs: 4400, startedAt: '' }),
    held({ sessionId: 'session-c', kind: 'auth', fault: 'auth_expired', durationMs: 59500, retrying: true }),
  ];
  await setReply(page, 'list_pending_recordings', ok(rows));
  await deliver(page, 'pending-changed', {});
  await page.locator('.pending-row').nth(2).waitFor();
  assert.equal(await page.locator('.pending-title').innerText(), '3 recordings are saved and waiting for their transcripts.');
  const whens = await page.locator('.pending-when').allInnerTexts();
  assert.match(whens[0], /^1 h 04 min · \d{2}[:.]\d{2}/);
  assert.equal(whens[1], '4 sec');
  assert.match(whens[2], /^1 min · /);
  const whys = await page.locator('.pending-why').allInnerTexts();
  assert.match(whys[0], /^Not transcribed — the daily limit was reached\. Tried again at \d{2}[:.]\d{2}/);
  assert.equal(whys[1], 'Waiting for the connection — this will finish by itself.');
  assert.equal(whys[2], 'Sign in again, then retry this recording.');
  assert.ok(!(await strip(page).innerText()).includes('answered 503'), 'the notification sentence is not shown');
  const third = page.locator('.pending-row').nth(2);
  assert.equal(await third.getByRole('button', { name: 'Retrying…' }).isDisabled(), true);
  assert.equal(await third.getByRole('button', { name: 'Delete' }).isDisabled(), true);
  assert.equal(
    await page.locator('.pending-row').nth(0).getByRole('button', { name: 'Retry' }).getAttribute('title'),
    'Transcribe this recording again',
  );
  // The back end's list empties: the strip goes.
  await setReply(page, 'list_pending_recordings', ok([]));
  await deliver(page, 'pending-changed', {});
  await strip(page).waitFor({ state: 'detached' });
  await finish(context, problems);
});

test('Retry: a note gives its toast and a fresh list; a failure is worded from the fresh entry', async () => {
  const { page, context, problems } = await open(
    backEnd({ list_pending_recordings: ok([held()]), retry_pending_recording: { hang: true } }),
  );
  await page.locator('.pending-row').waitFor();
  const reads = await callCount(page, 'list_pending_recordings');
  await page.getByRole('button', { name: 'Retry', exact: true }).click();
  await waitForCall(page, 'retry_pending_recording');
  assert.deepEqual((await callsOf(page, 'retry_pending_recording'))[0].args, { sessionId: 'session-a' });
  // Pressed once: the row counts as retrying until the answer comes.
  assert.equal(await page.getByRole('button', { name: 'Retrying…' }).isDisabled(), true);
  await setReply(page, 'list_pending_recordings', ok([]));
  await settle(page, 'retry_pending_recording', ok({ id: 'note-1', transcription: 'hello' }));
  await expectToast(page, 'Recording transcribed');
  await strip(page).waitFor({ state: 'detached' });
  assert.equal(await callCount(page, 'list_pending_recordings'), reads + 1);

  await setReply(page, 'list_pending_recordings', ok([held({ fault: 'rate_limited' })]));
  await setReply(page, 'retry_pending_recording', refuse('Transcription failed'));
  await deliver(page, 'pending-changed', {});
  await page.getByRole('button', { name: 'Retry', exact: true }).click();
  await expectToast(page, "Retry didn't work — the service was busy. The recording is still saved.", { error: true });

  await setReply(page, 'list_pending_recordings', ok([]));
  await setReply(page, 'retry_pending_recording', refuse('No speech detected (empty_transcription)'));
  await page.getByRole('button', { name: 'Retry', exact: true }).click();
  await expectToast(page, 'That recording had no speech in it — it has been removed.');
  await finish(context, problems);
});

test('Delete asks first, and only the confirming Delete discards the recording', async () => {
  const { page, context, problems } = await open(
    backEnd({ list_pending_recordings: ok([held(), held({ sessionId: 'session-b' })]), discard_pending_recording: ok() }),
  );
  await page.locator('.pending-row').nth(1).waitFor();
  const first = page.locator('.pending-row').nth(0);
  await first.getByRole('button', { name: 'Delete' }).click();
  await first.locator('.delete-confirm').waitFor();
  assert.match(await first.locator('.delete-confirm').innerText(), /Delete this recording\? Its audio can't be recovered\./);
  assert.equal(await callCount(page, 'discard_pending_recording'), 0);
  await first.getByRole('button', { name: 'Cancel' }).click();
  await first.locator('.delete-confirm').waitFor({ state: 'detached' });
  assert.equal(await callCount(page, 'discard_pending_recording'), 0);

  await first.getByRole('button', { name: 'Delete' }).click();
  await setReply(page, 'list_pending_recordings', ok([held({ sessionId: 'session-b' })]));
  await first.locator('.btn-danger').click();
  await page.waitForFunction(() => document.querySelectorAll('.pending-row').length === 1);
  assert.deepEqual((await callsOf(page, 'discard_pending_recording')).map((c) => c.args), [{ sessionId: 'session-a' }]);

  await setReply(page, 'discard_pending_recording', refuse('Internal error: the folder is busy'));
  const left = page.locator('.pending-row').nth(0);
  await left.getByRole('button', { name: 'Delete' }).click();
  await left.locator('.btn-danger').click();
  await expectToast(page, 'Could not delete the recording: Internal error: the folder is busy', { error: true });
  await finish(context, problems);
});

test('Check now: the probe\'s sentence as the title for 10 s, the offline heading while the service is away', async () => {
  const { page, context, problems } = await open(backEnd(), { clock: true });
  assert.equal(await strip(page).count(), 0);
  // The window reports the service unreachable: the heading shows with nothing held.
  await deliver(page, 'network-status', { online: false, internet: true });
  await page.locator('.pending-title').waitFor();
  assert.equal(
    await page.locator('.pending-title').innerText(),
    "Quillan's transcription service isn't responding — recordings will be saved and processed automatically once it is back.",
  );
  await deliver(page, 'network-status', { online: false, internet: false });
  await page.getByText('No internet connection — recordings will be saved and processed once you are back online.').waitFor();

  await setReply(page, 'recheck_network', { hang: true });
  await page.getByRole('button', { name: 'Check now' }).click();
  await page.getByRole('button', { name: 'Checking…' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Checking…' }).isDisabled(), true);
  await settle(page, 'recheck_network', ok({ online: true, internet: true, waiting: 0 }));
  await page.getByText("Connected — Quillan's transcription service is reachable.").waitFor();
  assert.equal(await page.locator('.pending-title').innerText(), "Connected — Quillan's transcription service is reachable.");
  assert.equal(await page.locator('.pending-check-result').count(), 0);
  await page.clock.fastForward(9000);
  assert.equal(await strip(page).count(), 1, 'the sentence is still shown after 9 s');
  await page.clock.fastForward(1500);
  await strip(page).waitFor({ state: 'detached' });

  // With rows, the sentence is a status line under the title; a failed probe reads as offline.
  await setReply(page, 'list_pending_recordings', ok([held()]));
  await setReply(page, 'recheck_network', refuse('Command recheck_network not found'));
  await deliver(page, 'pending-changed', {});
  await page.getByRole('button', { name: 'Check now' }).click();
  const status = page.locator('.pending-check-result');
  await status.waitFor();
  assert.equal(
    await status.innerText(),
    "Still can't reach Quillan's transcription service. Your recordings are safe and will be processed automatically.",
  );
  assert.equal(await status.getAttribute('role'), 'status');
  assert.equal(await status.getAttribute('aria-live'), 'polite');
  await finish(context, problems);
});

// ---- The Recovery Center ---------------------------------------------------------------------------

test('the event opens the panel: "Loading…" until the list comes, then every kind of row in its words', async () => {
  const { page, context, problems } = await open(backEnd({ list_recoverable: { hang: true } }));
  assert.equal(await panel(page).count(), 0);
  await deliver(page, 'open-recovery-center', null);
  await panel(page).waitFor();
  assert.equal(await page.locator('#recovery-title').innerText(), 'Recovery Center');
  assert.equal(await panel(page).getAttribute('role'), 'dialog');
  assert.equal(await panel(page).getAttribute('aria-modal'), 'true');
  assert.match(
    await page.locator('.recovery-intro').innerText(),
    /^Recordings Quillan has not finished delivering, and ones it finished recently\. Nothing listed here is lost/,
  );
  await page.getByText('Loading…').waitFor();
  assert.equal(await page.getByText('Every recording has been delivered.', { exact: false }).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Refreshing…' }).isDisabled(), true);
  await settle(page, 'list_recoverable', ok(ROWS));
  await panelRow(page, ID_SILENT).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Refresh', exact: true }).isDisabled(), false);

  const status = (id) => panelRow(page, id).locator('.recovery-row-status');
  const head = (id) => panelRow(page, id).locator('.recovery-row-head').innerText();
  const buttons = (id) => panelRow(page, id).locator('.recovery-row-actions button').allInnerTexts();

  assert.equal(await head(ID_FAILED), 'not a time · 2 min 14 s · hotkey');
  assert.equal(await status(ID_FAILED).innerText(), 'Failed — it took too long');
  assert.equal(await status(ID_FAILED).evaluate((el) => el.classList.contains('is-done')), false);
  assert.deepEqual(await buttons(ID_FAILED), ['Transcribe the saved audio', 'Discard']);
  assert.equal(
    await panelRow(page, ID_FAILED).getByRole('button', { name: 'Discard' }).getAttribute('title'),
    'Forget this recording and delete its audio',
  );
  assert.equal(await panelRow(page, ID_FAILED).locator('.recovery-row-model').innerText(), 'gemini-3.5-flash');

  assert.equal(await head(ID_INSERTED), 'not a time · 7 s · hotkey');
  assert.equal(await status(ID_INSERTED).innerText(), INSERTED_LABEL);
  assert.equal(await status(ID_INSERTED).evaluate((el) => el.classList.contains('is-done')), true);
  assert.deepEqual(await buttons(ID_INSERTED), ['Save as note', 'Copy text', 'Discard']);
  assert.equal(
    await panelRow(page, ID_INSERTED).locator('.recovery-row-preview').innerText(),
    'Quillan takes dictation. The quick brown fox jumps over the lazy dog.',
  );
  assert.equal(await panelRow(page, ID_INSERTED).locator('.recovery-row-model').count(), 0);

  assert.equal(await status(ID_NOTE).innerText(), 'Saved as a note');
  assert.deepEqual(await buttons(ID_NOTE), ['Copy text', 'Open note', 'Discard']);

  assert.equal(await head(ID_NEWER), 'not a time · hotkey');
  assert.equal(await status(ID_NEWER).innerText(), 'Failed (a_code_from_later)');
  assert.equal(await head(ID_SILENT), 'not a time · hotkey');
  assert.equal(await status(ID_SILENT).innerText(), 'Failed — no speech was detected');
  assert.deepEqual(await buttons(ID_SILENT), ['Discard']);

  // The journal id: monospaced, and one click selects all of it.
  const id = panelRow(page, ID_FAILED).locator('.recovery-row-id');
  assert.equal(await id.innerText(), ID_FAILED);
  const look = await id.evaluate((el) => {
    const style = getComputedStyle(el);
    return { select: style.userSelect, font: style.fontFamily };
  });
  assert.equal(look.select, 'all');
  assert.match(look.font, /mono/i);
  await id.click();
  assert.equal(await page.evaluate(() => String(window.getSelection())), ID_FAILED);
  await finish(context, problems);
});

test('a program started from the icon\'s Recovery Center action opens with the panel; otherwise it stays closed', async () => {
  const asked = await open(backEnd({ take_launch_view: ok('recovery-center'), list_recoverable: ok([ROWS[0]]) }));
  await panelRow(asked.page, ID_FAILED).waitFor();
  assert.equal(await callCount(asked.page, 'take_launch_view'), 1);
  await finish(asked.context, asked.problems);

  const plain = await open(backEnd({ take_launch_view: ok(null) }));
  await waitForCall(plain.page, 'take_launch_view');
  await waitForCall(plain.page, 'list_pending_recordings');
  assert.equal(await panel(plain.page).count(), 0);
  await finish(plain.context, plain.problems);
});

test('an empty or failed list reads as all delivered; Refresh asks again', async () => {
  const { page, context, problems } = await open(backEnd({ list_recoverable: refuse('Internal error: poisoned') }));
  await deliver(page, 'open-recovery-center', null);
  await page.getByText('Every recording has been delivered. Nothing needs your attention.').waitFor();
  await setReply(page, 'list_recoverable', ok([ROWS[0]]));
  await page.getByRole('button', { name: 'Refresh', exact: true }).click();
  await panelRow(page, ID_FAILED).waitFor();
  assert.equal(await page.getByText('Every recording has been delivered.', { exact: false }).count(), 0);
  assert.equal(await callCount(page, 'list_recoverable'), 2);
  await finish(context, problems);
});

test('Retry: the toast of each outcome, no speech as information, other errors for 8 s; the list read after each', async () => {
  const { page, context, problems } = await open(backEnd({ list_recoverable: ok([ROWS[0]]) }), { clock: true });
  await deliver(page, 'open-recovery-center', null);
  await panelRow(page, ID_FAILED).waitFor();
  const retry = () => panelRow(page, ID_FAILED).locator('.recovery-row-actions button').first();
  const cases = [
    [ok({ resumedFrom: 'assembled', noteId: 'n-1', wasAlreadyDone: false }), 'Recording recovered and saved as a note.', false],
    [ok({ resumedFrom: 'saved', noteId: 'n-1', wasAlreadyDone: false }), 'Saved as a note — the transcript was already done.', false],
    [ok({ resumedFrom: 'already-done', noteId: 'n-1', wasAlreadyDone: true }), 'That recording had already been saved as a note.', false],
    [refuse('No speech detected (empty_transcription)'), 'That recording had no speech in it — nothing to recover.', false],
    [refuse('Internal error: no record for recording x'), 'Internal error: no record for recording x', true],
  ];
  for (const [index, [reply, toast, error]] of cases.entries()) {
    const reads = await callCount(page, 'list_recoverable');
    await setReply(page, 'retry_recording', { hang: true });
    await retry().click();
    await waitForCall(page, 'retry_recording', index + 1);
    // While the row works, every button of it waits.
    assert.equal(await retry().innerText(), 'Working…');
    assert.deepEqual(
      await panelRow(page, ID_FAILED).locator('button').evaluateAll((all) => all.map((b) => b.disabled)),
      [true, true],
    );
    await settle(page, 'retry_recording', reply);
    await expectToast(page, toast, { error });
    await waitForCall(page, 'list_recoverable', reads + 1);
    await page.waitForFunction(() => !document.querySelector('.recovery-row button')?.disabled);
  }
  assert.deepEqual((await callsOf(page, 'retry_recording'))[0].args, { recordingId: ID_FAILED });
  // The error toast stays 8 s, longer than the usual 3.5 s.
  await page.clock.fastForward(7000);
  assert.equal(await page.locator('.toast').count(), 1);
  await page.clock.fastForward(1500);
  await page.locator('.toast').waitFor({ state: 'detached' });
  await finish(context, problems);
});

test('Save as note and Copy text, with their toasts', async () => {
  const { page, context, problems } = await open(
    backEnd({
      list_recoverable: ok([ROWS[1]]),
      retry_recording: ok({ resumedFrom: 'saved', noteId: 'n-2', wasAlreadyDone: false }),
      copy_recording_text: { sequence: [ok(true), ok(false), refuse('Internal error: no transcript kept')] },
    }),
  );
  await deliver(page, 'open-recovery-center', null);
  await panelRow(page, ID_INSERTED).waitFor();
  const row = panelRow(page, ID_INSERTED);
  assert.equal(await row.getByRole('button', { name: 'Save as note' }).getAttribute('title'), 'Keep this transcript as a note in Quillan');
  assert.equal(await row.getByRole('button', { name: 'Copy text' }).getAttribute('title'), 'Put this transcript on the clipboard');
  const reads = await callCount(page, 'list_recoverable');
  await row.getByRole('button', { name: 'Save as note' }).click();
  await expectToast(page, 'Saved as a note.');
  await waitForCall(page, 'list_recoverable', reads + 1);
  assert.deepEqual((await callsOf(page, 'retry_recording')).map((c) => c.args), [{ recordingId: ID_INSERTED }]);

  await row.getByRole('button', { name: 'Copy text' }).click();
  await expectToast(page, 'Copied to the clipboard.');
  await row.getByRole('button', { name: 'Copy text' }).click();
  await expectToast(page, 'The clipboard is still unavailable — try again in a moment.', { error: true });
  await row.getByRole('button', { name: 'Copy text' }).click();
  await expectToast(page, 'Internal error: no transcript kept', { error: true });
  assert.deepEqual((await callsOf(page, 'copy_recording_text')).at(-1).args, { recordingId: ID_INSERTED });
  // Copying never reads the list again.
  assert.equal(await callCount(page, 'list_recoverable'), reads + 1);

  await setReply(page, 'retry_recording', refuse('Internal error: notes file is read-only'));
  await row.getByRole('button', { name: 'Save as note' }).click();
  await expectToast(page, 'Internal error: notes file is read-only', { error: true });
  await finish(context, problems);
});

test('Discard: a confirmation with its question and focus, Escape cancels it then closes; a row kept as a note goes at once', async () => {
  const { page, context, problems } = await open(
    backEnd({ list_recoverable: ok([ROWS[1], ROWS[2]]), discard_recording: ok() }),
  );
  await deliver(page, 'open-recovery-center', null);
  await panelRow(page, ID_NOTE).waitFor();
  const row = panelRow(page, ID_INSERTED);
  assert.equal(
    await row.getByRole('button', { name: 'Discard' }).getAttribute('title'),
    'Forget this recording — its saved transcript and any audio are deleted',
  );
  await row.getByRole('button', { name: 'Discard' }).click();
  const confirm = row.locator('.recovery-confirm');
  await confirm.waitFor();
  assert.match(await confirm.innerText(), /^Discard this recording\? Its transcript and audio will be deleted for good\./);
  // The row's own Discard makes way for the confirmation, and the focus goes to its Cancel.
  assert.deepEqual(await row.locator('.recovery-row-actions button').allInnerTexts(), ['Save as note', 'Copy text']);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
  assert.equal(await callCount(page, 'discard_recording'), 0);

  await page.keyboard.press('Escape');
  await confirm.waitFor({ state: 'detached' });
  assert.equal(await panel(page).count(), 1, 'the first Escape only cancels');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Discard');

  // Enter on the focused Discard asks again; Tab reaches the confirming Discard.
  await page.keyboard.press('Enter');
  await confirm.waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('btn-danger')), true);
  await setReply(page, 'list_recoverable', ok([ROWS[2]]));
  await page.keyboard.press('Enter');
  await row.waitFor({ state: 'detached' });
  assert.deepEqual((await callsOf(page, 'discard_recording')).map((c) => c.args), [{ recordingId: ID_INSERTED }]);

  // A row kept as a note loses nothing: no question.
  await setReply(page, 'list_recoverable', ok([]));
  await panelRow(page, ID_NOTE).getByRole('button', { name: 'Discard' }).click();
  await page.getByText('Every recording has been delivered. Nothing needs your attention.').waitFor();
  assert.deepEqual((await callsOf(page, 'discard_recording')).map((c) => c.args).at(-1), { recordingId: ID_NOTE });

  await page.keyboard.press('Escape');
  await panel(page).waitFor({ state: 'detached' });
  await finish(context, problems);
});

test('a failed discard keeps the row and says why', async () => {
  const { page, context, problems } = await open(
    backEnd({ list_recoverable: ok([ROWS[0]]), discard_recording: refuse('Internal error: could not delete the session folder') }),
  );
  await deliver(page, 'open-recovery-center', null);
  await panelRow(page, ID_FAILED).waitFor();
  await panelRow(page, ID_FAILED).getByRole('button', { name: 'Discard' }).click();
  assert.match(await panelRow(page, ID_FAILED).locator('.recovery-confirm').innerText(), /^Discard this recording\? Its audio will be deleted for good\./);
  await panelRow(page, ID_FAILED).locator('.btn-danger').click();
  await expectToast(page, 'Internal error: could not delete the session folder', { error: true });
  assert.equal(await panelRow(page, ID_FAILED).count(), 1);
  // The row can be discarded again.
  assert.equal(await panelRow(page, ID_FAILED).getByRole('button', { name: 'Discard' }).isEnabled(), true);
  await finish(context, problems);
});

test('from Settings: the button closes Settings and opens the panel; ×, Close and the backdrop close it, focus goes back', async () => {
  const { page, context, problems } = await open(backEnd({ list_recoverable: ok([ROWS[0]]) }));
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.locator('.settings-panel').waitFor();
  await page.getByRole('button', { name: 'Open Recovery Center' }).click();
  await panel(page).waitFor();
  assert.equal(await page.locator('.settings-panel').count(), 0);
  await panelRow(page, ID_FAILED).waitFor();
  // The first control has the focus.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');

  // Tab stays inside: ×, the row's two actions, Refresh, Close, and round again.
  const seen = [];
  for (let i = 0; i < 6; i += 1) {
    await page.keyboard.press('Tab');
    seen.push(await page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent));
  }
  assert.deepEqual(seen, ['Transcribe the saved audio', 'Discard', 'Refresh', 'Close', 'Close', 'Transcribe the saved audio']);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');

  await page.locator('.recovery-panel .modal-close').click();
  await panel(page).waitFor({ state: 'detached' });
  const lists = await callCount(page, 'list_recoverable');

  // From the event, with the gear focused first: the focus comes back to it.
  await page.getByRole('button', { name: 'Settings', exact: true }).focus();
  await deliver(page, 'open-recovery-center', null);
  await panel(page).waitFor();
  await waitForCall(page, 'list_recoverable', lists + 1);
  await page.locator('.recovery-footer').getByRole('button', { name: 'Close' }).click();
  await panel(page).waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Settings');

  await deliver(page, 'open-recovery-center', null);
  await panel(page).waitFor();
  // A click inside the dialog does not reach the backdrop; one on the backdrop closes.
  await page.locator('.recovery-intro').click();
  assert.equal(await panel(page).count(), 1);
  await page.locator('.recovery-backdrop').click({ position: { x: 5, y: 5 } });
  await panel(page).waitFor({ state: 'detached' });
  await finish(context, problems);
});

test('Open note closes the panel and opens the note in the detail view', async () => {
  const { page, context, problems } = await open(backEnd({ list_recoverable: ok([ROWS[2]]) }));
  await deliver(page, 'open-recovery-center', null);
  await panelRow(page, ID_NOTE).getByRole('button', { name: 'Open note' }).click();
  await panel(page).waitFor({ state: 'detached' });
  await page.locator('.note-detail-panel').waitFor();
  assert.match(await page.locator('.note-detail-panel').innerText(), /A note already/);
  await finish(context, problems);
});
