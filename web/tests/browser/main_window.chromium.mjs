// The main window in headless Chromium against a fake page bridge: the launch order and its
// sign-in wait, the guard against a stale launch, what each event does, the Settings panel's
// Save and shortcut capture, the sections that save at once putting a switch back when the save
// fails, the welcome flow, and the keyboard. The fake bridge (fake_page_bridge.js) stands where
// the shell's bridge stands; its answers are those of the back end, command by command.
//
// Two pages: the shipped "index.html" with the views and services of this build, and
// main_window_page.html, the same root with stand-ins for the areas not built yet (sign-in
// panel, notes grid, held recordings, ...), so that the launch is checked as it will run.
//
// Run: node web/tests/browser/main_window.chromium.mjs (needs chromium and the npm package
// playwright-core). CHROMIUM overrides the browser's path.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';

import { noteRecord } from '../support/note_record.mjs';
import { addFakeBridge, collectProblems, startPlainRun } from './chromium_support.mjs';

const FIXTURE = '/tests/browser/main_window_page.html';
const SHIPPED = '/index.html';
// The whole run, browser included, ends well inside CTest's limit whatever hangs.
const RUN_LIMIT_MS = 270000;
const WAIT_MS = 10000;
const SESSION_WAIT_MS = 1500;

const ROOT_EVENTS = [
  'note-added',
  'overlay-toast',
  'recording-state',
  'stop-recording',
  'open-settings',
  'request-permissions',
  'permissions-changed',
  'notification-action',
  'call-far-side-silent',
  'need-reauth',
  'update-ready',
  'update-error',
  'network-status',
  'pending-changed',
];

const KEY = 'AIzaSyTESTKEY0123456789abcdefghij';
const SESSION = {
  email: 'ada@deruz.com',
  name: 'Ada',
  pictureUrl: '',
  remember: true,
  idToken: 't',
  idTokenExpiresAt: 0,
  refreshToken: 'r',
};

function settingsRecord(overrides = {}) {
  return {
    geminiApiKey: '',
    modelName: 'gpt-4o-mini-transcribe',
    noteCounter: 0,
    hotkeyToggle: 'Alt+Space',
    hotkeyPtt: 'Alt+KeyR',
    customVocabulary: '',
    transcriptionLanguage: '',
    autoUpdate: true,
    autoStart: false,
    callDetectEnabled: false,
    callDetectIgnoredApps: [],
    callRecordingEnabled: false,
    enhancementLevel: 'balanced',
    enhancementPrompt: '',
    ...overrides,
  };
}

const ok = (value = null) => ({ value });
const refuse = (error) => ({ error });

// The commands of the back end as this build has them, with ordinary answers; a test overrides
// what it needs. Every other command is refused as the shell refuses a command it does not have.
function builtBackEnd({ settings = {}, relay = true } = {}) {
  return {
    get_settings: ok(settingsRecord(settings)),
    proxy_status: ok({ enabled: relay, baseUrl: 'https://relay.invalid', direct: false }),
    get_app_version: ok('0.2.41'),
    hotkey_status: ok([
      { role: 'toggle', accelerator: 'Alt+Space', registered: true, error: '' },
      { role: 'ptt', accelerator: 'Alt+KeyR', registered: true, error: '' },
    ]),
    set_hotkey_test_mode: ok(),
    check_permissions: ok({ os: 'linux', microphone: 'unknown', accessibility: 'unknown' }),
    auto_start_status: ok({
      approval: null,
      drifted: false,
      enabled: false,
      enforceable: true,
      registered: false,
    }),
    enhancement_levels: ok({
      default: 'balanced',
      levels: [
        { description: 'Fixes obvious errors.', id: 'minimal', label: 'Minimal' },
        { description: 'Cleans up filler words.', id: 'balanced', label: 'Balanced' },
        { description: 'Restructures into a document.', id: 'strong', label: 'Strong' },
      ],
      maxPromptChars: 2000,
    }),
    list_proxy_models: refuse('Internal error: Proxy /v1/models returned 503 Service Unavailable'),
    verify_gemini_key: ok({ status: 'valid', message: null }),
    save_api_key: ok(),
    save_model: ok(),
    save_hotkeys: ok(),
    save_auto_update: ok(),
    save_transcription_language: ok(),
    save_call_detect_enabled: ok(),
    save_call_recording_enabled: ok(),
    reset_call_detect_ignored: ok(),
    system_audio_supported: ok(true),
    detect_call_now: ok({
      supported: true,
      readable: true,
      call: { bundleId: 'zoom', appName: 'Zoom' },
      capturing: ['zoom'],
      scanned: 2,
    }),
    test_call_notification: ok(),
    copy_diagnostics: ok('a\nb\n'),
    save_auto_start: ok(),
    save_enhancement_level: ok(),
    save_enhancement_prompt: ok(),
    reset_enhancement_settings: ok(),
    save_vocabulary: ok(''),
    open_os_settings: ok(true),
    open_external_url: ok(),
    notify_user: ok(),
    send_test_alert: ok('Quillan’s server accepted the test alert.'),
    try_acquire_recording_lock: ok(true),
    is_recording_active: ok(false),
    is_capture_active: ok(false),
    // Nothing held, nothing to recover, the service reachable.
    list_pending_recordings: ok([]),
    recheck_network: ok({ online: true, internet: true, waiting: 0 }),
    list_recoverable: ok([]),
    list_orphan_sessions: ok([]),
    recovery_log_status: ok({ enabled: false, sends: [], neverSends: [] }),
    // Signed in, so that the launch goes past the sign-in panel.
    ensure_session: ok(SESSION),
    check_session: ok(SESSION),
    google_oauth_start: ok(SESSION),
    logout: ok(),
  };
}

// The later areas' commands, for the page with their stand-ins.
function laterAreas() {
  return {
    ensure_session: ok(SESSION),
    check_session: ok(SESSION),
    get_notes: ok([{ id: 'n1', transcription: 'first note' }]),
    network_status: ok({ online: true, internet: true }),
    recheck_network: ok({ online: true, internet: true, waiting: 0 }),
    list_pending_recordings: ok([]),
    get_vocab_suggestions: ok([]),
    list_orphan_sessions: ok([]),
    generate_note_title: ok('A title'),
    google_oauth_start: ok(SESSION),
    logout: ok(),
    reconcile_stand_in: ok(),
    stop_local_recording_stand_in: ok(),
    system_audio_supported: ok(true),
    recovery_log_status: ok({ enabled: false, sends: [], neverSends: [] }),
    detect_call_now: ok({ supported: true, readable: true, call: null, capturing: [], scanned: 1 }),
    test_call_notification: ok(),
    check_for_update: ok({
      available: false,
      currentVersion: '0.2.41',
      version: '',
      notes: '',
      restartPending: false,
    }),
  };
}

const WELCOME_DONE = { 'quillan-welcome-done': '3' };

const run = startPlainRun('main_window.chromium', RUN_LIMIT_MS);

before(() => run.start());
after(() => run.finish());

// A fresh page (own storage) of `path` over a fake back end of `replies`.
async function open({
  path = FIXTURE,
  query = '',
  replies = {},
  storage = WELCOME_DONE,
  holdListen = null,
} = {}) {
  const context = await run.browser.newContext({ viewport: { width: 1100, height: 720 } });
  const page = await context.newPage();
  const problems = await collectProblems(page);
  await addFakeBridge(page, { replies, localStorage: storage, holdListen });
  await page.goto(`${run.url}${path}${query}`, { waitUntil: 'domcontentloaded' });
  page.setDefaultTimeout(WAIT_MS);
  return { page, context, problems };
}

const commands = (page) => page.evaluate(() => window.__fake.commands());
const callsOf = (page, cmd) =>
  page.evaluate((name) => window.__fake.calls.filter((c) => c.cmd === name), cmd);
const storeValue = (page, path) =>
  page.evaluate(
    (keys) => keys.reduce((value, key) => (value == null ? value : value[key]), window.__store),
    path.split('.'),
  );
const deliver = (page, event, payload = null) =>
  page.evaluate(([name, body]) => window.__fake.deliver(name, body), [event, payload]);
const setReply = (page, cmd, reply) =>
  page.evaluate(([name, body]) => window.__fake.setReply(name, body), [cmd, reply]);

function waitForCall(page, cmd, count = 1) {
  return page.waitForFunction(
    ([name, n]) => window.__fake.calls.filter((c) => c.cmd === name).length >= n,
    [cmd, count],
  );
}

// The launch is over once the last step of a run has asked for the version.
const launched = (page, runs = 1) => waitForCall(page, 'get_app_version', runs);

async function toastText(page) {
  return page.locator('.toast').innerText();
}

async function expectToast(page, text, { error = false } = {}) {
  await page.waitForFunction(
    (wanted) => document.querySelector('.toast')?.textContent === wanted,
    text,
  );
  const isError = await page
    .locator('.toast')
    .evaluate((el) => el.classList.contains('toast-error'));
  assert.equal(isError, error, `toast "${text}" has the wrong look`);
}

async function openSettings(page) {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.locator('.settings-panel').waitFor();
  // The loads of the opening have been asked for.
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'check_permissions'));
}

const panelOpen = (page) =>
  page
    .locator('.settings-panel')
    .count()
    .then((n) => n === 1);

async function closeContext(context) {
  await context.close().catch(() => {});
}

// ---- Launch order ----------------------------------------------------------------------------

test('a session answered in time: local state, the session, then one run of reads and one subscription per event, in order', async () => {
  const { page, context, problems } = await open({
    replies: { ...builtBackEnd({ settings: { geminiApiKey: KEY } }), ...laterAreas() },
  });
  await waitForCall(page, 'list_pending_recordings', 2);
  const log = await page.evaluate(() =>
    [
      ...window.__fake.calls.map((c) => ({ seq: c.seq, what: c.cmd })),
      ...window.__fake.listenLog.map((l) => ({ seq: l.seq, what: `${l.op} ${l.event}` })),
    ]
      .sort((a, b) => a.seq - b.seq)
      .map((entry) => entry.what),
  );
  // The welcome flow and Settings read their own status when they mount; the root's order is
  // what matters here.
  const ignored = new Set(['hotkey_status', 'reconcile_stand_in', 'listen update-progress']);
  let rootLog = log.filter((what) => !ignored.has(what));
  // The welcome flow's own relay question comes first, before the root's launch.
  assert.equal(rootLog[0], 'proxy_status');
  rootLog = rootLog.slice(1);
  assert.deepEqual(rootLog, [
    'get_settings',
    'proxy_status',
    'install_location_status',
    'ensure_session',
    'get_settings',
    'proxy_status',
    'install_location_status',
    // The stand-in back end offers no page stream: the list comes as the reply.
    'get_notes_stream',
    'get_notes',
    ...ROOT_EVENTS.map((event) => `listen ${event}`),
    'network_status',
    'list_pending_recordings',
    'get_vocab_suggestions',
    'get_app_version',
    'list_orphan_sessions',
    'list_pending_recordings',
  ]);
  assert.equal(
    (await callsOf(page, 'check_session')).length,
    0,
    'no wait: the session came in time',
  );
  await page.getByText('ada@deruz.com').waitFor();
  await page.locator('.stub-notes li[data-id="n1"]').waitFor();
  assert.equal(await page.locator('.welcome-panel').count(), 0, 'the welcome was already done');
  assert.equal(await panelOpen(page), false, 'a key is saved: Settings stays closed');
  assert.deepEqual(problems, []);
  await closeContext(context);
});

test('a dead session opens the sign-in panel at once and loads no notes; signing in runs the launch', async () => {
  const { page, context } = await open({
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY } }),
      ...laterAreas(),
      ensure_session: ok(null),
    },
  });
  await page.locator('.stub-auth').waitFor();
  const before = await commands(page);
  assert.ok(!before.some((name) => name.startsWith('get_notes')), 'notes were loaded before sign-in');
  assert.ok(!before.includes('check_session'), 'the launch waited although the answer was there');
  await page.locator('.stub-sign-in').click();
  await launched(page);
  await page.getByText('ada@deruz.com').waitFor();
  for (const event of ROOT_EVENTS) {
    assert.equal(await page.evaluate((e) => window.__fake.listenerCount(e), event), 1, event);
  }
  await closeContext(context);
});

test('a hung refresh with a session in memory renders after the wait; its late "no session" asks for a sign-in', async () => {
  const { page, context } = await open({
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY } }),
      ...laterAreas(),
      ensure_session: { hang: true },
    },
  });
  await launched(page);
  const [ensure] = await callsOf(page, 'ensure_session');
  const [check] = await callsOf(page, 'check_session');
  assert.ok(check, 'the session held in memory was not asked for');
  assert.ok(check.at - ensure.at >= SESSION_WAIT_MS - 50, `waited only ${check.at - ensure.at} ms`);
  await page.getByText('ada@deruz.com').waitFor();
  assert.equal(await storeValue(page, 'authPanelOpen'), false);

  await page.evaluate(() => window.__fake.settle('ensure_session', { value: null }));
  await page.locator('.stub-auth').waitFor();
  await expectToast(page, 'Session expired — please sign in again');
  const [notice] = await callsOf(page, 'notify_user');
  assert.equal(notice.args.action, 'sign-in');
  await closeContext(context);
});

test('a late "no session" after a logout and a new sign-in is ignored', async () => {
  const { page, context } = await open({
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY } }),
      ...laterAreas(),
      ensure_session: { hang: true },
    },
  });
  await launched(page);
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.locator('.stub-auth').waitFor();
  assert.deepEqual(await storeValue(page, 'notes'), []);
  await page.locator('.stub-sign-in').click();
  await launched(page, 2);
  await page.evaluate(() => window.__fake.settle('ensure_session', { value: null }));
  // The settled refresh has had its turn once a later call has been answered.
  await page.evaluate(() => window.__QUILLAN__.core.invoke('get_app_version'));
  assert.equal(await storeValue(page, 'authPanelOpen'), false);
  assert.equal(await storeValue(page, 'authSession.email'), SESSION.email);
  assert.equal((await callsOf(page, 'notify_user')).length, 0);
  await closeContext(context);
});

test('a hung refresh with nothing in memory opens the sign-in panel after the wait', async () => {
  const { page, context } = await open({
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY } }),
      ...laterAreas(),
      ensure_session: { hang: true },
      check_session: ok(null),
    },
  });
  await page.locator('.stub-auth').waitFor();
  assert.equal((await callsOf(page, 'check_session')).length, 1);
  assert.ok(!(await commands(page)).some((name) => name.startsWith('get_notes')));
  await closeContext(context);
});

const countListeners = (page) =>
  page.evaluate((events) => events.map((e) => window.__fake.listenerCount(e)), ROOT_EVENTS);

test('a sign-in while an earlier launch still reads its settings: the older run stops there, and each event has one handler', async () => {
  const settings = ok(settingsRecord({ geminiApiKey: KEY }));
  const { page, context } = await open({
    replies: {
      ...builtBackEnd(),
      ...laterAreas(),
      ensure_session: ok(null),
      // The mount's read, then a first sign-in's read that hangs, then every later read.
      get_settings: { sequence: [settings, { hang: true }, settings] },
    },
  });
  await page.locator('.stub-sign-in').click();
  await page.waitForFunction(() => window.__fake.heldCount('get_settings') === 1);
  // A second sign-in while the first run waits.
  await page.evaluate(() => {
    window.__store.authPanelOpen = true;
  });
  await page.locator('.stub-sign-in').click();
  await launched(page);
  await page.evaluate(() => window.__fake.settle('get_settings', { value: null }));
  // The settled read has had its turn once a later call has been answered.
  await page.evaluate(() => window.__QUILLAN__.core.invoke('get_app_version'));
  assert.equal(
    (await callsOf(page, 'get_notes')).length,
    1,
    'the older run went on after its read',
  );
  assert.deepEqual(
    await countListeners(page),
    ROOT_EVENTS.map(() => 1),
  );

  await deliver(page, 'note-added', { id: 'n9', transcription: 'once' });
  await page.locator('.stub-notes li[data-id="n9"]').waitFor();
  assert.equal(await page.locator('.stub-notes li[data-id="n9"]').count(), 1);
  await closeContext(context);
});

test('a run superseded while it subscribes undoes its late subscriptions, also after logout and sign-in', async () => {
  const { page, context } = await open({
    replies: { ...builtBackEnd({ settings: { geminiApiKey: KEY } }), ...laterAreas() },
    // The first run's second subscription answers only after a second run has subscribed.
    holdListen: { event: 'overlay-toast', count: 1 },
  });
  await page.waitForFunction(() => window.__fake.heldListenCount() === 1);
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.locator('.stub-sign-in').click();
  await launched(page);
  await page.evaluate(() => window.__fake.releaseListens());
  await page.waitForFunction(() =>
    window.__fake.listenLog.some((l) => l.op === 'unlisten' && l.event === 'overlay-toast'),
  );
  assert.deepEqual(
    await countListeners(page),
    ROOT_EVENTS.map(() => 1),
    'after the late subscription',
  );

  await page.getByRole('button', { name: 'Log out' }).click();
  await page.locator('.stub-sign-in').click();
  await launched(page, 2);
  assert.deepEqual(
    await countListeners(page),
    ROOT_EVENTS.map(() => 1),
    'after logout and sign-in',
  );
  await deliver(page, 'note-added', { id: 'n9', transcription: 'once' });
  await page.locator('.stub-notes li[data-id="n9"]').waitFor();
  assert.equal(await page.locator('.stub-notes li[data-id="n9"]').count(), 1);
  await closeContext(context);
});

// ---- Events ------------------------------------------------------------------------------------

test('each event of the back end and the overlay has its effect', async () => {
  const { page, context, problems } = await open({
    replies: { ...builtBackEnd({ settings: { geminiApiKey: KEY } }), ...laterAreas() },
  });
  await waitForCall(page, 'list_pending_recordings', 2);
  const count = async (cmd) => (await callsOf(page, cmd)).length;

  await deliver(page, 'note-added', { id: 'n2', transcription: 'second note' });
  await page.locator('.stub-notes li[data-id="n2"]').waitFor();
  await waitForCall(page, 'generate_note_title');
  await deliver(page, 'note-added', { id: 'n2', transcription: 'second note' });
  await deliver(page, 'note-added', null);
  assert.deepEqual(
    (await storeValue(page, 'notes')).map((n) => n.id),
    ['n2', 'n1'],
  );

  await deliver(page, 'overlay-toast', {
    message: 'From the overlay',
    type: 'error',
    duration: 5000,
  });
  await expectToast(page, 'From the overlay', { error: true });

  for (const [state, recording, processing] of [
    ['recording', true, false],
    ['processing', false, true],
    ['idle', false, false],
  ]) {
    await deliver(page, 'recording-state', { state });
    assert.equal(await storeValue(page, 'isRecording'), recording, state);
    assert.equal(await storeValue(page, 'isProcessing'), processing, state);
  }

  await deliver(page, 'stop-recording');
  await waitForCall(page, 'stop_local_recording_stand_in');

  await deliver(page, 'open-settings');
  await page.locator('.settings-panel').waitFor();
  assert.equal(await storeValue(page, 'settingsPanelRequired'), true);
  await waitForCall(page, 'window:setFocus');
  const raised = (await commands(page)).filter((cmd) => cmd.startsWith('window:'));
  assert.deepEqual(raised, ['window:show', 'window:unminimize', 'window:setFocus']);
  // A key is saved, so required mode does not hold and the panel can be dismissed.
  await page.getByRole('button', { name: 'Close', exact: true }).click();
  assert.equal(await panelOpen(page), false);

  await setReply(
    page,
    'check_permissions',
    ok({ os: 'linux', microphone: 'denied', accessibility: 'unknown' }),
  );
  await deliver(page, 'request-permissions');
  await expectToast(
    page,
    'Microphone access for Quillan is switched off — recording will not work until you turn it back on.',
    { error: true },
  );
  assert.equal(await panelOpen(page), true);
  await page.keyboard.press('Escape');
  assert.equal(await panelOpen(page), false);

  await deliver(page, 'permissions-changed', {
    os: 'linux',
    microphone: 'denied',
    accessibility: 'unknown',
  });
  await expectToast(
    page,
    'Microphone access for Quillan was switched off — recording will not work until you turn it back on.',
    { error: true },
  );

  await deliver(page, 'notification-action', { action: 'settings', arg: 'microphone' });
  await page.locator('.settings-panel').waitFor();
  await waitForCall(page, 'open_os_settings');
  assert.deepEqual((await callsOf(page, 'open_os_settings'))[0].args, { pane: 'microphone' });
  await page.keyboard.press('Escape');

  const pendingReads = await count('list_pending_recordings');
  await deliver(page, 'notification-action', { action: 'retry', arg: null });
  await waitForCall(page, 'list_pending_recordings', pendingReads + 1);
  assert.equal(
    await count('retry_pending_recording'),
    0,
    'a retry action retries nothing by itself',
  );

  await deliver(page, 'notification-action', { action: 'open', arg: null });

  await deliver(page, 'call-far-side-silent', 'The other side of the call is silent.');
  await expectToast(page, 'The other side of the call is silent.', { error: true });

  await deliver(page, 'update-ready', { version: '0.3.0' });
  await expectToast(page, 'Quillan 0.3.0 installed — it starts the next time you open the app.');
  assert.equal(await storeValue(page, 'updateReadyVersion'), '0.3.0');

  await deliver(page, 'update-error', { message: 'The update could not be verified.' });
  await expectToast(page, 'The update could not be verified.', { error: true });
  await deliver(page, 'update-error', {});
  await expectToast(page, 'Update failed', { error: true });

  await deliver(page, 'network-status', { online: false, internet: true });
  await expectToast(
    page,
    "Quillan's transcription service isn't responding — recordings will be saved.",
  );
  await page.evaluate(() => {
    window.__store.toast = null;
  });
  await deliver(page, 'network-status', { online: false, internet: false });
  assert.equal(await storeValue(page, 'toast'), null, 'still offline: no second toast');
  assert.equal(await storeValue(page, 'internet'), false);
  await deliver(page, 'network-status', { online: true, internet: true });
  await deliver(page, 'network-status', { online: false, internet: false });
  await expectToast(page, 'No internet connection — recordings will be saved.');

  const reads = await count('list_pending_recordings');
  await deliver(page, 'pending-changed');
  await waitForCall(page, 'list_pending_recordings', reads + 1);

  await deliver(page, 'need-reauth', {
    reason: 'Your session has expired — please sign in again. Because: token revoked',
  });
  await expectToast(page, 'Sign-in was refused: token revoked. Please sign in again.');
  await page.locator('.stub-auth').waitFor();
  await waitForCall(page, 'window:show', 2);

  await page.evaluate(() => {
    window.__store.authPanelOpen = false;
  });
  await deliver(page, 'notification-action', { action: 'sign-in', arg: null });
  await page.locator('.stub-auth').waitFor();
  await expectToast(page, 'Session expired — please sign in again');

  assert.deepEqual(problems, []);
  await closeContext(context);
});

// ---- Settings panel ------------------------------------------------------------------------------

const SAVE_COMMANDS = [
  'verify_gemini_key',
  'save_api_key',
  'save_model',
  'save_vocabulary',
  'save_enhancement_level',
  'save_enhancement_prompt',
  'save_hotkeys',
];

async function savesSince(page, mark) {
  const all = await commands(page);
  return all.slice(mark).filter((cmd) => SAVE_COMMANDS.includes(cmd));
}

async function pressSave(page) {
  await page.locator('.settings-footer button').click();
}

function waitForTestModes(page, modes) {
  return page.waitForFunction(
    (wanted) =>
      JSON.stringify(
        window.__fake.calls.filter((c) => c.cmd === 'set_hotkey_test_mode').map((c) => c.args.on),
      ) === JSON.stringify(wanted),
    modes,
  );
}

// The window's focus as the page sees it, moved by the test: a press of a grabbed shortcut takes
// it away until the key is up.
async function takeFocus(page) {
  await page.evaluate(() => {
    window.__focused = true;
    document.hasFocus = () => window.__focused;
  });
}
const loseFocus = (page) =>
  page.evaluate(() => {
    window.__focused = false;
    window.dispatchEvent(new Event('blur'));
  });
const regainFocus = (page) =>
  page.evaluate(() => {
    window.__focused = true;
    window.dispatchEvent(new Event('focus'));
  });

test('Save writes only the fields that changed, and a second Save writes nothing', async () => {
  const { page, context } = await open({
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY, customVocabulary: 'Quillan' } }),
      ...laterAreas(),
      save_vocabulary: ok('Quillan, Deruz'),
    },
  });
  await launched(page);
  await openSettings(page);
  let mark = (await commands(page)).length;
  await page.getByLabel('Transcription Model').selectOption('gemini-3.6-flash');
  await page.getByLabel('Custom vocabulary').fill('Quillan; Deruz');
  await pressSave(page);
  await expectToast(page, 'Settings saved');
  assert.deepEqual(await savesSince(page, mark), ['save_model', 'save_vocabulary']);
  assert.deepEqual((await callsOf(page, 'save_model'))[0].args, { modelName: 'gemini-3.6-flash' });
  assert.equal(await panelOpen(page), false);
  assert.equal(
    await storeValue(page, 'settings.customVocabulary'),
    'Quillan, Deruz',
    'the normalised list is kept',
  );

  await openSettings(page);
  assert.equal(await page.getByLabel('Custom vocabulary').inputValue(), 'Quillan, Deruz');
  mark = (await commands(page)).length;
  await pressSave(page);
  await expectToast(page, 'Settings saved');
  assert.deepEqual(await savesSince(page, mark), []);
  await closeContext(context);
});

test('the key check: a valid key is saved, a rejected one is not, an unchecked one is saved with its notice', async () => {
  const cases = [
    { answer: ok({ status: 'valid', message: null }), saved: true, toast: 'Settings saved' },
    {
      answer: ok({
        status: 'invalid',
        message:
          'Google rejected this API key. Check that you copied the whole key from Google AI Studio.',
      }),
      saved: false,
      error:
        'Google rejected this API key. Check that you copied the whole key from Google AI Studio.',
    },
    {
      answer: ok({ status: 'invalid', message: null }),
      saved: false,
      error: 'Google rejected this API key.',
    },
    {
      answer: ok({ status: 'unverified', message: null }),
      saved: true,
      toast:
        "Settings saved. Quillan couldn't reach Google to check the key — it will be checked on your next recording.",
    },
    {
      answer: refuse('Command verify_gemini_key not found'),
      saved: true,
      toast:
        "Settings saved. Quillan couldn't reach Google to check the key — it will be checked on your next recording.",
    },
  ];
  for (const item of cases) {
    const { page, context } = await open({
      replies: {
        ...builtBackEnd({ relay: false }),
        ...laterAreas(),
        verify_gemini_key: item.answer,
      },
    });
    // Direct mode without a key: Settings opens by itself, in required mode.
    await page.locator('.settings-panel').waitFor();
    await page.locator('#settings-gemini-key').fill(`  ${KEY}  `);
    await pressSave(page);
    await waitForCall(page, 'verify_gemini_key');
    assert.equal(
      (await callsOf(page, 'verify_gemini_key'))[0].args.apiKey,
      KEY,
      'the typed key is trimmed',
    );
    if (item.saved) {
      await expectToast(page, item.toast);
      assert.deepEqual(
        (await callsOf(page, 'save_api_key')).map((c) => c.args.apiKey),
        [KEY],
      );
      assert.equal(await panelOpen(page), false, 'a saved key ends required mode');
    } else {
      await page.locator('.settings-error', { hasText: item.error }).waitFor();
      assert.equal((await callsOf(page, 'save_api_key')).length, 0);
      assert.equal(await panelOpen(page), true);
    }
    await closeContext(context);
  }
});

test("a shortcut change: the capture takes a new combination, refuses the other row's, and Save binds the pair", async () => {
  const { page, context } = await open({
    replies: { ...builtBackEnd({ settings: { geminiApiKey: KEY } }), ...laterAreas() },
  });
  await launched(page);
  await openSettings(page);
  const testModes = async () => (await callsOf(page, 'set_hotkey_test_mode')).map((c) => c.args.on);

  await page.getByRole('button', { name: 'Change Toggle recording shortcut' }).click();
  await page.getByText('Press a combo… (Esc to cancel)').waitFor();
  assert.deepEqual(await testModes(), [true]);
  await page.keyboard.press('KeyK');
  await page
    .locator('.settings-error', {
      hasText:
        'K on its own would fire in every app. Hold Ctrl, Alt, Shift or Win with it — only F1–F24 work alone.',
    })
    .waitFor();
  await page.keyboard.press('Control+Alt+KeyK');
  await page.locator('.hotkey-label', { hasText: 'Ctrl+Alt+K' }).waitFor();
  assert.deepEqual(await testModes(), [true, false], 'test mode ends with the capture');

  await page.getByRole('button', { name: 'Change Push-to-talk shortcut' }).click();
  await page.keyboard.press('Control+Alt+KeyK');
  const taken =
    'Ctrl+Alt+K is already your Toggle shortcut — press a different combination for Push-to-talk.';
  await page.locator('.settings-error', { hasText: taken }).waitFor();
  assert.equal(await page.locator('.hotkey-label.capturing').count(), 1, 'the capture goes on');
  // The back end reports a press of a shortcut in effect while test mode is on.
  await page.evaluate(() => {
    window.__store.toast = null;
  });
  await deliver(page, 'hotkey-test-pressed', { role: 'toggle' });
  await page.locator('.settings-error', { hasText: taken }).waitFor();
  await deliver(page, 'hotkey-test-pressed', { role: 'ptt' });
  await page.locator('.hotkey-label.capturing').waitFor({ state: 'detached' });
  // Handed back once the pressed key is up (here, where no grab takes the focus, after the
  // grace in which a grab would have shown).
  await waitForTestModes(page, [true, false, true, false]);

  await setReply(
    page,
    'save_hotkeys',
    refuse('Internal error: Could not bind toggle hotkey: the combination is taken'),
  );
  await pressSave(page);
  await page
    .locator('.settings-error', {
      hasText: 'Internal error: Could not bind toggle hotkey: the combination is taken',
    })
    .waitFor();
  assert.equal(await panelOpen(page), true, 'a refused binding keeps the panel open');

  await setReply(page, 'save_hotkeys', ok());
  await pressSave(page);
  await expectToast(page, 'Settings saved');
  const saves = await callsOf(page, 'save_hotkeys');
  assert.deepEqual(saves.at(-1).args, { hotkeyToggle: 'Control+Alt+KeyK', hotkeyPtt: 'Alt+KeyR' });
  assert.equal(await storeValue(page, 'settings.hotkeyToggle'), 'Control+Alt+KeyK');
  await closeContext(context);
});

test('Esc ends a capture first, then closes the panel without saving anything', async () => {
  const { page, context } = await open({
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY, customVocabulary: 'Quillan' } }),
      ...laterAreas(),
    },
  });
  await launched(page);
  await openSettings(page);
  const mark = (await commands(page)).length;
  await page.getByLabel('Custom vocabulary').fill('typed but not saved');
  await page.getByRole('button', { name: 'Strong' }).click();
  await page.getByRole('button', { name: 'Change Toggle recording shortcut' }).click();
  await page.keyboard.press('Escape');
  await page.locator('.hotkey-label.capturing').waitFor({ state: 'detached' });
  assert.equal(await panelOpen(page), true, 'the first Esc only ends the capture');
  await page.keyboard.press('Escape');
  assert.equal(await panelOpen(page), false);
  assert.deepEqual(await savesSince(page, mark), []);
  await openSettings(page);
  assert.equal(await page.getByLabel('Custom vocabulary').inputValue(), 'Quillan');
  await closeContext(context);
});

test('closing during Save leaves the panel open with its edits until the Save ends', async () => {
  for (const outcome of ['invalid', 'valid']) {
    const { page, context } = await open({
      replies: {
        ...builtBackEnd({ settings: { geminiApiKey: KEY, customVocabulary: 'Quillan' } }),
        ...laterAreas(),
        verify_gemini_key: { hang: true },
        save_vocabulary: ok('Quillan, Deruz'),
      },
    });
    await launched(page);
    await openSettings(page);
    await page.locator('#settings-gemini-key').fill('AIzaSyANOTHERKEY0123456789abcdefghij');
    await page.getByLabel('Custom vocabulary').fill('Quillan; Deruz');
    await pressSave(page);
    await page.getByRole('button', { name: 'Checking key…' }).waitFor();
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    assert.equal(await panelOpen(page), true, `${outcome}: the panel stays while Save runs`);

    const answer =
      outcome === 'invalid'
        ? { value: { status: 'invalid', message: null } }
        : { value: { status: 'valid', message: null } };
    await page.evaluate((reply) => window.__fake.settle('verify_gemini_key', reply), answer);
    if (outcome === 'invalid') {
      await page.locator('.settings-error', { hasText: 'Google rejected this API key.' }).waitFor();
      assert.equal(await panelOpen(page), true);
      assert.equal(
        await page.getByLabel('Custom vocabulary').inputValue(),
        'Quillan; Deruz',
        'the edits are still there',
      );
      assert.equal((await callsOf(page, 'save_vocabulary')).length, 0);
    } else {
      await expectToast(page, 'Settings saved');
      assert.equal(await panelOpen(page), false);
      assert.deepEqual(
        (await callsOf(page, 'save_vocabulary')).map((c) => c.args.vocabulary),
        ['Quillan; Deruz'],
      );
    }
    await closeContext(context);
  }
});

test('required mode: Esc and the backdrop leave the panel open until a key is saved', async () => {
  const { page, context } = await open({
    replies: { ...builtBackEnd({ relay: false }), ...laterAreas() },
  });
  await page.locator('.settings-panel').waitFor();
  await page
    .getByText(
      'An API key is required to use Quillan-Deruz. Paste your Gemini API key below to get started.',
    )
    .waitFor();
  assert.equal(await page.getByRole('button', { name: 'Close', exact: true }).count(), 0);
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await panelOpen(page), true);
  await pressSave(page);
  await page
    .locator('.settings-error', { hasText: 'Gemini API key required for this model' })
    .waitFor();
  await page.locator('#settings-gemini-key').fill(KEY);
  await page.locator('#settings-gemini-key').press('Enter');
  await expectToast(page, 'Settings saved');
  assert.equal(await panelOpen(page), false);
  await closeContext(context);
});

// ---- Sections saved at once ----------------------------------------------------------------------

test('every switch of the sections saved at once goes back, with its sentence, when its save fails', async () => {
  const cases = [
    {
      control: 'Launch Quillan when I log in',
      command: 'save_auto_start',
      before: false,
      sentence: 'Could not change launch at login: ',
    },
    {
      control: 'Offer to record when I join a call',
      command: 'save_call_detect_enabled',
      before: false,
      sentence: 'Could not save the call-detection preference: ',
    },
    {
      control: 'Record the other side of the call too',
      command: 'save_call_recording_enabled',
      before: false,
      sentence: 'Could not save the call-recording preference: ',
    },
    {
      control: 'Install updates automatically',
      command: 'save_auto_update',
      before: true,
      sentence: 'Could not save the update preference: ',
    },
  ];
  const failure = 'Quillan could not read or write a file on this machine.';
  const replies = { ...builtBackEnd({ settings: { geminiApiKey: KEY } }), ...laterAreas() };
  for (const item of cases) replies[item.command] = refuse(failure);
  replies.save_transcription_language = refuse(failure);
  const { page, context } = await open({ replies });
  await launched(page);
  await openSettings(page);
  await page.waitForFunction(
    () => !document.querySelector('input[name="callRecording"]')?.disabled,
  );

  for (const item of cases) {
    const statusReads = (await callsOf(page, 'auto_start_status')).length;
    const toggle = page.getByRole('switch', { name: item.control });
    assert.equal(await toggle.isChecked(), item.before, item.control);
    await toggle.click({ force: true });
    await expectToast(page, `${item.sentence}${failure}`, { error: true });
    assert.equal(await toggle.isChecked(), item.before, `${item.control} was not put back`);
    if (item.command === 'save_auto_start') {
      assert.equal(
        (await callsOf(page, 'auto_start_status')).length,
        statusReads,
        'a refused change reads no status',
      );
    }
  }
  const language = page.getByLabel('Spoken Language');
  await language.selectOption('uk');
  await expectToast(page, `Could not save the language: ${failure}`, { error: true });
  assert.equal(await language.inputValue(), '');

  // And the same controls keep what the back end stored.
  await setReply(page, 'save_transcription_language', ok());
  await language.selectOption('uk');
  await waitForCall(page, 'save_transcription_language', 2);
  await page.waitForFunction(() => window.__store.settings.transcriptionLanguage === 'uk');
  await setReply(page, 'save_auto_start', ok());
  const statusReads = (await callsOf(page, 'auto_start_status')).length;
  await page.getByRole('switch', { name: 'Launch Quillan when I log in' }).click({ force: true });
  await waitForCall(page, 'auto_start_status', statusReads + 1);
  assert.equal(await storeValue(page, 'settings.autoStart'), true);
  await closeContext(context);
});

test('the shipped page shows only the sections this build serves', async () => {
  const { page, context, problems } = await open({
    path: SHIPPED,
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY } }),
      get_notes: ok([noteRecord({ autoTitle: 'First note', transcription: 'first note' })]),
      get_vocab_suggestions: ok([{ from: 'grafanna', to: 'Grafana', count: 2, status: 'pending' }]),
    },
  });
  await launched(page);
  // The notes views ship: the notes are read and shown as cards, and the learned terms as the
  // badge that opens their review.
  assert.ok((await commands(page)).includes('get_notes'), 'the notes are read');
  await page.locator('.note-card', { hasText: 'First note' }).waitFor();
  await page.getByRole('button', { name: 'AI suggests 1 new term' }).waitFor();
  assert.equal(
    await page.locator('.toast').count(),
    0,
    'a launch of this build reports no failure',
  );
  await page.getByText('Your recorded thoughts').waitFor();
  await openSettings(page);
  for (const heading of [
    'Gemini API Key',
    'Transcription Model',
    'Spoken Language',
    'Keyboard shortcuts',
    'Startup',
    'Calls',
    'Recordings and diagnostics',
    'Updates',
  ]) {
    assert.equal(
      await page.locator('.settings-panel').getByText(heading, { exact: true }).count(),
      1,
      heading,
    );
  }
  assert.equal(
    await page.locator('.settings-panel').getByRole('button', { name: 'Open Recovery Center' }).count(),
    1,
    'Open Recovery Center',
  );
  // The diagnostics copy ships: the button asks the back end and says how many lines it copied.
  await page.locator('.settings-panel').getByRole('button', { name: 'Copy diagnostics' }).click();
  await page.getByText('Copied 2 lines to the clipboard — paste them into the ticket.').waitFor();
  assert.ok((await commands(page)).includes('copy_diagnostics'), 'the summary is asked for');
  // The call section: both switches, the far side's once the computer's sound can be recorded,
  // and its checks answered by the back end.
  await page.waitForFunction(
    () => document.querySelector('input[name="callRecording"]')?.disabled === false,
  );
  assert.equal(
    await page.getByRole('switch', { name: 'Offer to record when I join a call' }).count(),
    1,
  );
  await page.getByRole('button', { name: 'Check now' }).click();
  await page.getByText('Detected: Zoom is using your microphone now.').waitFor();
  await page.getByRole('button', { name: 'Send a test notification' }).click();
  await page.getByText('The desktop accepted the notification.', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Send a test alert' }).click();
  await page.getByText('Quillan’s server accepted the test alert.').waitFor();
  assert.deepEqual(problems, []);
  await closeContext(context);
});

test('the faint product picture shows with the empty notes panel and goes with it once a note arrives', async () => {
  const { page, context, problems } = await open({
    path: SHIPPED,
    replies: { ...builtBackEnd({ settings: { geminiApiKey: KEY } }), get_notes: ok([]) },
  });
  await launched(page);
  await page.getByText('No notes yet').waitFor();
  // Every element or pseudo-element that draws the picture.
  const pictures = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('*')].flatMap((el) =>
        [null, '::before', '::after']
          .filter((pseudo) => getComputedStyle(el, pseudo).backgroundImage.includes('quillan-voice'))
          .map((pseudo) => `${el.tagName.toLowerCase()}.${el.className}${pseudo ?? ''}`),
      ),
    );
  assert.deepEqual(await pictures(), ['div.notes-empty::before']);
  await deliver(page, 'note-added', noteRecord({ autoTitle: 'First note', transcription: 'first' }));
  await page.locator('.note-card', { hasText: 'First note' }).waitFor();
  assert.deepEqual(await pictures(), [], 'nothing of the empty panel is drawn behind the cards');
  assert.deepEqual(problems, []);
  await closeContext(context);
});

test('the Updates section: a failed check shows its sentence, a found version installs with its progress bar, then Restart now restarts', async () => {
  const checkFailed = 'Internal error: Could not check for updates: the release host answered 404';
  const { page, context, problems } = await open({
    path: SHIPPED,
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY } }),
      check_for_update: {
        sequence: [
          { error: checkFailed },
          {
            value: {
              available: true,
              currentVersion: '0.2.41',
              version: '0.2.42',
              notes: 'Faster start.',
              restartPending: false,
            },
          },
        ],
      },
      download_and_install_update: { hang: true },
      restart_to_update: {
        error: 'Internal error: Recording in progress — finish it first, then restart to apply the update.',
      },
    },
  });
  await launched(page);
  await openSettings(page);
  const panel = page.locator('.settings-panel');
  await panel.getByRole('button', { name: 'Check for updates' }).click();
  await panel.getByText(checkFailed, { exact: true }).waitFor();

  await panel.getByRole('button', { name: 'Check for updates' }).click();
  await panel.getByText('Version 0.2.42 is available', { exact: true }).waitFor();
  await panel.getByText('Faster start.', { exact: true }).waitFor();
  assert.equal(await panel.getByText(checkFailed).count(), 0, 'the old failure is gone');

  await panel.getByRole('button', { name: 'Install 0.2.42' }).click();
  await waitForCall(page, 'download_and_install_update');
  await panel.getByRole('button', { name: 'Downloading…' }).waitFor();
  assert.equal(await panel.getByRole('button', { name: 'Downloading…' }).isDisabled(), true);
  await deliver(page, 'update-progress', { downloaded: 250, total: 1000 });
  await panel.getByText('Downloading… 25%', { exact: true }).waitFor();
  assert.equal(await panel.getByRole('progressbar').getAttribute('aria-valuenow'), '25');
  // A download without a size shows no percentage.
  await deliver(page, 'update-progress', { downloaded: 600, total: null });
  await page.waitForFunction(
    () => document.querySelector('.settings-update-status')?.textContent === 'Downloading…',
  );
  assert.equal(await panel.getByRole('progressbar').count(), 0);

  await page.evaluate(() =>
    window.__fake.settle('download_and_install_update', {
      value: {
        available: false,
        currentVersion: '0.2.41',
        version: '0.2.42',
        notes: 'Faster start.',
        restartPending: true,
      },
    }),
  );
  await panel.getByText('Version 0.2.42 installed — restart to use it', { exact: true }).waitFor();
  // The installed version outlives the panel: reopened, it still offers the restart.
  await page.keyboard.press('Escape');
  await page.locator('.settings-panel').waitFor({ state: 'detached' });
  await openSettings(page);
  await panel.getByText('Version 0.2.42 installed — restart to use it', { exact: true }).waitFor();

  // A refused restart is shown word for word; the install still waits for its restart.
  await panel.getByRole('button', { name: 'Restart now' }).click();
  await expectToast(
    page,
    'Internal error: Recording in progress — finish it first, then restart to apply the update.',
    { error: true },
  );
  assert.equal((await callsOf(page, 'restart_to_update')).length, 1);
  await panel.getByRole('button', { name: 'Restart now' }).waitFor();
  assert.deepEqual(problems, []);
  await closeContext(context);
});

// ---- Welcome flow --------------------------------------------------------------------------------

async function welcomeTitle(page) {
  return page.locator('.welcome-title').innerText();
}

async function dots(page) {
  return page.locator('.welcome-dot').count();
}

// A first launch over the built back end (with or without the relay, `replies` on top), once
// the welcome flow shows all its screens: three with the relay, five without.
async function openWelcome({ relay, replies = {} }) {
  const opened = await open({
    replies: { ...builtBackEnd({ relay }), ...laterAreas(), ...replies },
    storage: {},
  });
  await opened.page.locator('.welcome-panel').waitFor();
  await opened.page.waitForFunction(
    (screens) => document.querySelectorAll('.welcome-dot').length === screens,
    relay ? 3 : 5,
  );
  return opened;
}

test('the welcome flow without the relay: five screens, the key saved on the way, the mark stored at the end', async () => {
  const { page, context } = await open({
    replies: { ...builtBackEnd({ relay: false }), ...laterAreas() },
    storage: {},
  });
  await page.locator('.welcome-panel').waitFor();
  assert.equal(await dots(page), 5);
  const titles = [await welcomeTitle(page)];
  const next = page.locator('.welcome-next');
  await next.click();
  titles.push(await welcomeTitle(page));
  await page.getByRole('button', { name: 'Open Google AI Studio' }).click();
  await waitForCall(page, 'open_external_url');
  assert.deepEqual((await callsOf(page, 'open_external_url'))[0].args, {
    url: 'https://aistudio.google.com/app/apikey',
  });
  await next.click();
  titles.push(await welcomeTitle(page));
  assert.equal(await next.innerText(), 'Save & continue');
  await page.locator('#welcome-key').fill('AIzaShort-19-chars!');
  await next.click();
  await page.getByText("That doesn't look like a full key — check you copied all of it.").waitFor();
  await page.locator('#welcome-key').fill('AIza1234567890123456');
  await page.locator('#welcome-key').press('Enter');
  await page.getByText('Check your shortcuts').waitFor();
  assert.deepEqual(
    (await callsOf(page, 'save_api_key')).map((c) => c.args.apiKey),
    ['AIza1234567890123456'],
  );
  titles.push(await welcomeTitle(page));
  await next.click();
  titles.push(await welcomeTitle(page));
  assert.deepEqual(titles, [
    'Welcome to Quillan-Deruz',
    'Step 1 — Get your free Gemini key',
    'Step 2 — Paste your key',
    'Check your shortcuts',
    "You're all set",
  ]);
  assert.equal(await next.innerText(), 'Start using Quillan');
  await next.click();
  await page.locator('.welcome-panel').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('quillan-welcome-done')), '3');
  assert.equal(await panelOpen(page), false, 'a key was saved: no Settings');
  await closeContext(context);
});

test('Back and Next move from the screen shown when the relay answers after the user moved on', async () => {
  const { page, context } = await open({
    replies: {
      ...builtBackEnd({ relay: false }),
      ...laterAreas(),
      // The welcome flow asks as it is mounted, before the launch does: its answer comes late.
      proxy_status: {
        sequence: [
          { hang: true },
          { value: { enabled: false, baseUrl: 'https://relay.invalid', direct: false } },
        ],
      },
      // A key is saved, so the paste screen lets the flow go on without one.
      get_settings: ok(settingsRecord({ geminiApiKey: KEY })),
    },
    storage: {},
  });
  await page.locator('.welcome-panel').waitFor();
  assert.equal(await dots(page), 5);
  const next = page.locator('.welcome-next');
  const titles = [
    'Step 1 — Get your free Gemini key',
    'Step 2 — Paste your key',
    'Check your shortcuts',
    "You're all set",
  ];
  for (const title of titles) {
    await next.click();
    await page.locator('.welcome-title', { hasText: title }).waitFor();
  }
  // The relay answers: its order has no key screens, and the last screen stays shown.
  await page.evaluate(() =>
    window.__fake.settle('proxy_status', {
      value: { enabled: true, baseUrl: 'https://relay.invalid', direct: false },
    }),
  );
  await page.waitForFunction(() => document.querySelectorAll('.welcome-dot').length === 3);
  assert.equal(await welcomeTitle(page), "You're all set");
  await page.getByRole('button', { name: 'Back' }).click();
  assert.equal(await welcomeTitle(page), 'Check your shortcuts', 'Back moves from what is shown');
  await next.click();
  assert.equal(await welcomeTitle(page), "You're all set");
  await next.click();
  await page.locator('.welcome-panel').waitFor({ state: 'detached' });
  await closeContext(context);
});

test('the welcome flow with the relay has three screens, and skipping it never opens Settings', async () => {
  const { page, context } = await openWelcome({ relay: true });
  const titles = [await welcomeTitle(page)];
  for (let i = 0; i < 2; i += 1) {
    await page.locator('.welcome-next').click();
    titles.push(await welcomeTitle(page));
  }
  assert.deepEqual(titles, ['Welcome to Quillan-Deruz', 'Check your shortcuts', "You're all set"]);
  await page.getByRole('button', { name: 'Skip setup' }).click();
  await page.locator('.welcome-panel').waitFor({ state: 'detached' });
  assert.equal(await panelOpen(page), false);
  await closeContext(context);
});

test('skipping the welcome without the relay and without a key opens Settings in required mode', async () => {
  const { page, context } = await openWelcome({ relay: false });
  await page.getByRole('button', { name: 'Skip setup' }).click();
  await page.locator('.settings-panel').waitFor();
  await page.getByText('An API key is required to use Quillan-Deruz.', { exact: false }).waitFor();
  await closeContext(context);
});

test('the shortcut check: test mode while the screen shows, each row ticks on its press, off once both did', async () => {
  const { page, context } = await openWelcome({
    relay: true,
    replies: {
      hotkey_status: ok([
        { role: 'toggle', accelerator: 'Alt+Space', registered: true, error: '' },
        { role: 'ptt', accelerator: 'Alt+KeyR', registered: true, error: '' },
      ]),
    },
  });
  const testModes = async () => (await callsOf(page, 'set_hotkey_test_mode')).map((c) => c.args.on);
  await page.locator('.welcome-next').click();
  await page.getByText('Check your shortcuts').waitFor();
  await waitForCall(page, 'set_hotkey_test_mode');
  assert.equal((await testModes()).at(-1), true);
  assert.equal(await page.getByText('Press it now…').count(), 2);
  await page.getByText('Alt+Space').waitFor();
  await page.getByText('Alt+R', { exact: true }).waitFor();

  await deliver(page, 'hotkey-test-pressed', { role: 'toggle' });
  await page.getByText('✓ Works').waitFor();
  assert.equal((await testModes()).at(-1), true, 'one row still waits');
  // Push-to-talk pressed and held: its grab takes the focus until the key is up.
  await takeFocus(page);
  const before = (await testModes()).length;
  await loseFocus(page);
  await deliver(page, 'hotkey-test-pressed', { role: 'ptt' });
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.welcome-status')].every((el) => el.textContent === '✓ Works'),
  );
  assert.ok(
    (await testModes()).slice(before).every((on) => on),
    'test mode stays on while the key is held, or its release would record',
  );
  await regainFocus(page);
  await page.waitForFunction(
    () =>
      window.__fake.calls.filter((c) => c.cmd === 'set_hotkey_test_mode').at(-1)?.args.on ===
      false,
  );

  // Leaving the screen hands test mode back too.
  await page.getByRole('button', { name: 'Back' }).click();
  await page.getByText('Welcome to Quillan-Deruz').waitFor();
  assert.equal((await testModes()).at(-1), false);
  await closeContext(context);
});

test('the welcome flow shows the refused shortcuts on both screens', async () => {
  const { page, context } = await openWelcome({
    relay: true,
    replies: {
      hotkey_status: ok([
        { role: 'toggle', accelerator: 'Alt+Space', registered: true, error: '' },
        { role: 'ptt', accelerator: 'Alt+Space', registered: false, error: 'duplicate' },
      ]),
    },
  });
  await page.locator('.welcome-next').click();
  await page
    .getByText('Same as the recording shortcut — they must differ. Pick another in Settings')
    .waitFor();
  await page
    .getByText(
      'Toggle and push-to-talk hotkeys must differ — pick a different push-to-talk shortcut.',
    )
    .waitFor();
  await page.locator('.welcome-next').click();
  await page
    .getByText('Toggle and push-to-talk hotkeys must differ, so push-to-talk will not work yet.')
    .waitFor();
  await page.getByRole('button', { name: 'Choose a different shortcut' }).click();
  await page.locator('.settings-panel').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('quillan-welcome-done')), '3');
  await closeContext(context);
});

test('the welcome version mark: an older mark shows the flow again, the current one does not', async () => {
  for (const [stored, shown] of [
    ['2', true],
    ['3', false],
  ]) {
    const { page, context } = await open({
      replies: { ...builtBackEnd({ relay: true }), ...laterAreas() },
      storage: { 'quillan-welcome-done': stored },
    });
    await launched(page);
    assert.equal(await page.locator('.welcome-panel').count(), shown ? 1 : 0, `mark "${stored}"`);
    if (shown) {
      await page.getByRole('button', { name: 'Skip setup' }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem('quillan-welcome-done')), '3');
    }
    await closeContext(context);
  }
});

// ---- Keyboard ------------------------------------------------------------------------------------

// Tabs through `root` from its first control until focus comes back to it; answers the ids of the
// controls visited and whether focus ever left the root.
async function tabCycle(page, rootSelector, key = 'Tab') {
  await page.evaluate((selector) => {
    let n = 0;
    for (const el of document.querySelectorAll('*')) el.dataset.kbd ??= String(n++);
    return document.querySelector(selector) !== null;
  }, rootSelector);
  const start = await page.evaluate(() => document.activeElement?.dataset.kbd ?? null);
  const visited = [start];
  let left = false;
  for (let i = 0; i < 80; i += 1) {
    await page.keyboard.press(key);
    const [id, inside] = await page.evaluate(
      (selector) => [
        document.activeElement?.dataset.kbd ?? null,
        Boolean(document.querySelector(selector)?.contains(document.activeElement)),
      ],
      rootSelector,
    );
    if (!inside) left = true;
    if (id === start) return { visited, left, wrapped: true };
    visited.push(id);
  }
  return { visited, left, wrapped: false };
}

// The controls a user can operate in `root`: enabled, shown, in document order.
function operableControls(page, rootSelector) {
  return page.evaluate((selector) => {
    const root = document.querySelector(selector);
    return [...root.querySelectorAll('a[href], button, input, select, textarea, summary')]
      .filter((el) => !el.disabled && !el.closest('[hidden]') && el.getClientRects().length > 0)
      .map((el) => el.dataset.kbd);
  }, rootSelector);
}

test('every control of the Settings panel is reachable with Tab, focus stays in the panel, and Enter and Space work', async () => {
  const { page, context } = await open({
    replies: {
      ...builtBackEnd({ settings: { geminiApiKey: KEY, enhancementPrompt: 'Be brief.' } }),
      ...laterAreas(),
      diarization_limitations: ok('• one\n• two'),
      get_vocab_suggestions: ok([{ from: 'quilan', to: 'Quillan', count: 2 }]),
    },
  });
  await launched(page);
  // From the page: Tab reaches the gear, Enter opens Settings and focus moves into it.
  await page.locator('body').focus();
  await page.keyboard.press('Tab');
  assert.equal(
    await page.evaluate(() => document.activeElement?.getAttribute('title')),
    'Settings',
  );
  await page.keyboard.press('Enter');
  await page.locator('.settings-panel').waitFor();
  await page.waitForFunction(() =>
    document.querySelector('.settings-panel').contains(document.activeElement),
  );
  await page.getByText('About speaker detection').waitFor();
  await page.waitForFunction(
    () => !document.querySelector('input[name="callRecording"]')?.disabled,
  );

  const forward = await tabCycle(page, '.settings-panel');
  const controls = await operableControls(page, '.settings-panel');
  assert.ok(forward.wrapped, 'Tab never came back to the first control');
  assert.equal(forward.left, false, 'focus left the panel');
  assert.deepEqual(forward.visited, controls, 'Tab skipped or reordered controls');
  assert.ok(controls.length >= 30, `only ${controls.length} controls`);
  const backward = await tabCycle(page, '.settings-panel', 'Shift+Tab');
  assert.deepEqual(backward.visited.slice(1).reverse(), controls.slice(1));
  // Shift+Tab as WebKitGTK reports it (key "Unidentified", code "Tab") wraps the same way.
  const wrapped = await page.evaluate(() => {
    const first = document.activeElement;
    first.dispatchEvent(
      new KeyboardEvent('keydown', {
        key: 'Unidentified',
        code: 'Tab',
        shiftKey: true,
        bubbles: true,
        cancelable: true,
      }),
    );
    return [first.dataset.kbd, document.activeElement.dataset.kbd];
  });
  assert.deepEqual(wrapped, [controls[0], controls.at(-1)]);

  // Enter on a level button, Space on a switch, Enter on Save.
  await page.getByRole('button', { name: 'Strong' }).focus();
  await page.keyboard.press('Enter');
  assert.equal(
    await page.getByRole('button', { name: 'Strong' }).getAttribute('aria-pressed'),
    'true',
  );
  await page.getByRole('switch', { name: 'Launch Quillan when I log in' }).focus();
  await page.keyboard.press('Space');
  await waitForCall(page, 'save_auto_start');
  assert.deepEqual((await callsOf(page, 'save_auto_start'))[0].args, { enabled: true });
  await page.getByText('About speaker detection').focus();
  await page.keyboard.press('Enter');
  await page.getByText('• one').waitFor();
  await page.locator('.settings-footer button').focus();
  await page.keyboard.press('Enter');
  await expectToast(page, 'Settings saved');
  assert.deepEqual(
    (await callsOf(page, 'save_enhancement_level')).map((c) => c.args.level),
    ['strong'],
  );
  assert.equal(
    await page.evaluate(() => document.activeElement?.getAttribute('title')),
    'Settings',
    'closing gives focus back to the gear',
  );
  await closeContext(context);
});

test('every control of every welcome screen is reachable with Tab, focus stays in the flow, and Enter and Space move through it', async () => {
  const { page, context } = await openWelcome({ relay: false });
  await page.waitForFunction(() =>
    document.querySelector('.welcome-panel').contains(document.activeElement),
  );
  // Tab from the focused control round the screen; then to the next screen with Enter on Next.
  const screens = [
    ['Welcome to Quillan-Deruz', 2],
    ['Step 1 — Get your free Gemini key', 4],
    ['Step 2 — Paste your key', 4],
    ['Check your shortcuts', 4],
    ["You're all set", 3],
  ];
  for (const [title, count] of screens) {
    await page.locator('.welcome-title', { hasText: title }).waitFor();
    const cycle = await tabCycle(page, '.welcome-panel');
    assert.ok(cycle.wrapped, title);
    assert.equal(cycle.left, false, `${title}: focus left the flow`);
    const controls = await operableControls(page, '.welcome-panel');
    // The round starts where focus was.
    const from = controls.indexOf(cycle.visited[0]);
    assert.deepEqual(cycle.visited, [...controls.slice(from), ...controls.slice(0, from)], title);
    assert.equal(cycle.visited.length, count, title);
    if (title.startsWith('Step 2')) {
      await page.locator('#welcome-key').focus();
      await page.keyboard.type('AIza1234567890123456');
    }
    if (title !== "You're all set") {
      await page.locator('.welcome-next').focus();
      await page.keyboard.press('Enter');
    }
  }
  // Space on Back goes back a screen.
  await page.getByRole('button', { name: 'Back' }).focus();
  await page.keyboard.press('Space');
  await page.locator('.welcome-title', { hasText: 'Check your shortcuts' }).waitFor();
  // Enter on "Change shortcuts" ends the flow in Settings.
  await page.getByRole('button', { name: 'Change shortcuts' }).focus();
  await page.keyboard.press('Enter');
  await page.locator('.settings-panel').waitFor();
  await page.waitForFunction(() =>
    document.querySelector('.settings-panel').contains(document.activeElement),
  );
  assert.deepEqual(
    (await callsOf(page, 'save_api_key')).map((c) => c.args.apiKey),
    ['AIza1234567890123456'],
  );
  await closeContext(context);
});
