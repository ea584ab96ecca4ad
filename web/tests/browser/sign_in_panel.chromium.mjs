// The sign-in panel in headless Chromium, in the shipped main window over a fake page bridge
// (fake_page_bridge.js, which stands where the shell's bridge stands): a launch without a
// session stops at the panel; a sign-in waits for the browser with its button disabled, then
// shows the account in the top bar and runs the launch; logging out brings the panel back with
// the "Remember me" choice kept; each kind of failure shows its sentence; the keyboard stays in
// the panel.
//
// Run: node web/tests/browser/sign_in_panel.chromium.mjs (needs chromium and the npm package
// playwright-core). CHROMIUM overrides the browser's path.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';

import { addFakeBridge, collectProblems, startPlainRun } from './chromium_support.mjs';

const RUN_LIMIT_MS = 90000;
const WAIT_MS = 10000;

// The session as the back end hands it to pages: no token ever.
const SESSION = {
  email: 'ada@deruz.com',
  name: 'Ada Lovelace',
  pictureUrl: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=',
  remember: true,
  idToken: null,
  idTokenExpiresAt: null,
  refreshToken: null,
};
const DOMAIN_SENTENCE = 'Only @quillan-deruz.com and @deruz.com emails are allowed';

const ok = (value = null) => ({ value });

// The back end of this build, signed out: the launch's reads answer; the sign-in is scripted by
// each test.
function backEnd(overrides = {}) {
  return {
    get_settings: ok({ geminiApiKey: '', modelName: 'gpt-4o-mini-transcribe' }),
    proxy_status: ok({ enabled: true, baseUrl: 'https://relay.invalid', direct: false }),
    get_app_version: ok('0.2.41'),
    check_permissions: ok({ os: 'linux', microphone: 'unknown', accessibility: 'unknown' }),
    is_recording_active: ok(false),
    is_capture_active: ok(false),
    ensure_session: ok(null),
    check_session: ok(null),
    google_oauth_start: { hang: true },
    logout: ok(),
    notify_user: ok(),
    ...overrides,
  };
}

const run = startPlainRun('sign_in_panel.chromium', RUN_LIMIT_MS, {
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  signals: false,
});

before(() => run.start());
after(() => run.finish());

async function open(replies = backEnd()) {
  const context = await run.browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  const problems = await collectProblems(page);
  // The welcome flow is done, so that nothing but the panel covers the page.
  await addFakeBridge(page, { replies, localStorage: { 'quillan-welcome-done': '3' } });
  await page.goto(`${run.url}/index.html`, { waitUntil: 'domcontentloaded' });
  page.setDefaultTimeout(WAIT_MS);
  return { page, context, problems };
}

const callsOf = (page, cmd) =>
  page.evaluate((name) => window.__fake.calls.filter((c) => c.cmd === name), cmd);
const commands = (page) => page.evaluate(() => window.__fake.commands());
const settle = (page, cmd, reply) =>
  page.evaluate(([name, body]) => window.__fake.settle(name, body), [cmd, reply]);
const heldCount = (page, cmd) => page.evaluate((name) => window.__fake.heldCount(name), cmd);
const signInButton = (page) => page.locator('.google-signin-btn');

async function waitForHeld(page, cmd, count = 1) {
  await page.waitForFunction(
    ([name, n]) => window.__fake.heldCount(name) >= n,
    [cmd, count],
  );
}

test('signed out at launch: the panel, and nothing of the launch behind it', async () => {
  const { page, context, problems } = await open();
  await page.locator('.auth-panel').waitFor();
  assert.equal(await page.locator('.auth-title').innerText(), 'Quillan-Deruz');
  assert.equal(await page.locator('.auth-subtitle').innerText(), 'Deruz notes for your team');
  assert.equal(await signInButton(page).innerText(), 'Sign in with Google');
  assert.equal(await signInButton(page).locator('svg').count(), 1, 'the Google logo');
  assert.equal(await page.locator('.auth-header svg').count(), 1, 'the microphone');
  assert.equal(await page.locator('.auth-remember input').isChecked(), true);
  assert.equal(await page.locator('.auth-remember').innerText(), 'Remember me');
  assert.equal(
    await page.locator('.auth-notice').innerText(),
    'Only @quillan-deruz.com and @deruz.com corporate emails are allowed.',
  );
  assert.equal(await page.locator('.auth-error').count(), 0);
  // The panel stands above everything but the welcome flow, and has no way out.
  assert.equal(
    await page.locator('.auth-backdrop').evaluate((el) => getComputedStyle(el).zIndex),
    '70',
  );
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.auth-panel').count(), 1);
  // The launch stopped at the panel: no version read, no listeners.
  assert.ok(!(await commands(page)).includes('get_app_version'));
  // Focus is in the panel and Tab keeps it there: the button, the box, the button again.
  await page.waitForFunction(() => document.activeElement?.classList.contains('google-signin-btn'));
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.type), 'checkbox');
  await page.keyboard.press('Tab');
  assert.ok(
    await page.evaluate(() => document.activeElement?.classList.contains('google-signin-btn')),
  );
  assert.deepEqual(problems, []);
  await context.close();
});

test('signing in waits for the browser once, then shows the account and runs the launch', async () => {
  const { page, context, problems } = await open();
  await signInButton(page).click();
  await waitForHeld(page, 'google_oauth_start');
  assert.equal(await signInButton(page).innerText(), 'Waiting for browser...');
  assert.equal(await signInButton(page).isDisabled(), true);
  assert.equal(await signInButton(page).locator('svg').count(), 0, 'no logo while waiting');
  // A second press while waiting starts nothing.
  await signInButton(page).click({ force: true });
  assert.equal((await callsOf(page, 'google_oauth_start')).length, 1);
  assert.deepEqual((await callsOf(page, 'google_oauth_start'))[0].args, { remember: true });

  assert.ok(await settle(page, 'google_oauth_start', ok(SESSION)));
  await page.locator('.auth-panel').waitFor({ state: 'detached' });
  await page.locator('.account-email').waitFor();
  assert.equal(await page.locator('.account-email').innerText(), 'ada@deruz.com');
  assert.equal(
    await page.locator('.account-picture').getAttribute('src'),
    SESSION.pictureUrl,
  );
  assert.equal(await page.locator('.account-picture').getAttribute('referrerpolicy'), 'no-referrer');
  // onAuthenticated ran the launch.
  await page.waitForFunction(() => window.__fake.commands().includes('get_app_version'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('logging out brings the panel back with "Remember me" as the user left it', async () => {
  const { page, context, problems } = await open();
  await page.locator('.auth-remember input').uncheck();
  await signInButton(page).click();
  await waitForHeld(page, 'google_oauth_start');
  assert.deepEqual((await callsOf(page, 'google_oauth_start'))[0].args, { remember: false });
  await settle(page, 'google_oauth_start', ok({ ...SESSION, remember: false }));
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.locator('.auth-panel').waitFor();
  assert.equal((await callsOf(page, 'logout')).length, 1);
  assert.equal(await page.locator('.account-email').count(), 0);
  assert.equal(await page.locator('.auth-remember input').isChecked(), false);
  assert.equal(await signInButton(page).innerText(), 'Sign in with Google');
  assert.deepEqual(problems, []);
  await context.close();
});

test('each failure shows its sentence, and the next press clears it at once', async () => {
  const { page, context, problems } = await open();
  const failures = [
    [DOMAIN_SENTENCE, DOMAIN_SENTENCE],
    ['OAuth error: OAuth timed out — no response from browser', 'Sign-in timed out — please try again'],
    [
      'OAuth error: Token exchange via proxy failed: HTTP error: error sending request for url ' +
        '(https://relay.invalid/v1/oauth/token): Could not resolve host: relay.invalid',
      'OAuth error: Token exchange via proxy failed: HTTP error: error sending request for url ' +
        '(https://relay.invalid/v1/oauth/token): Could not resolve host: relay.invalid',
    ],
    ['OAuth error: Google returned error: access_denied', 'OAuth error: Google returned error: access_denied'],
  ];
  for (const [index, [sentence, shown]] of failures.entries()) {
    await signInButton(page).click();
    await waitForHeld(page, 'google_oauth_start');
    // The old text went with the press, before the new attempt answers.
    assert.equal(await page.locator('.auth-error').count(), 0, `attempt ${index + 1}`);
    await settle(page, 'google_oauth_start', { error: sentence });
    await page.locator('.auth-error').waitFor();
    assert.equal(await page.locator('.auth-error').innerText(), shown);
    assert.equal(await signInButton(page).isDisabled(), false);
    assert.equal(await heldCount(page, 'google_oauth_start'), 0);
  }
  assert.equal(await page.locator('.auth-panel').count(), 1, 'a failure never closes the panel');
  assert.deepEqual(problems, []);
  await context.close();
});

test('"need-reauth" while signed in opens the panel over the page and raises the window', async () => {
  const { page, context, problems } = await open(
    backEnd({ ensure_session: ok(SESSION), check_session: ok(SESSION) }),
  );
  await page.locator('.account-email').waitFor();
  assert.equal(await page.locator('.auth-panel').count(), 0);
  await page.waitForFunction(() => window.__fake.listenerCount('need-reauth') === 1);
  await page.evaluate(() => window.__fake.deliver('need-reauth', null));
  await page.locator('.auth-panel').waitFor();
  await page.waitForFunction(() => window.__fake.commands().includes('window:setFocus'));
  assert.equal(await page.locator('.account-email').count(), 0);
  const notices = await callsOf(page, 'notify_user');
  assert.equal(notices.length, 1);
  assert.equal(notices[0].args.action, 'sign-in');
  assert.deepEqual(problems, []);
  await context.close();
});
