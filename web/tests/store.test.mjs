// The main window's store, its toast and the forced return to sign-in, run with
// `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  createReauth,
  createToaster,
  initialState,
  isReauthError,
  reauthDetail,
  requireReauth,
  showToast,
  store,
} from '../js/store.js';
import { renderToast } from '../js/components/ToastNotification.js';

// One-shot timers that fire only when the test moves the clock.
function fakeTimeouts() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { fn, due: now + ms });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...timers.entries()]
          .filter(([, t]) => t.due <= end)
          .sort((a, b) => a[1].due - b[1].due)[0];
        if (!next) break;
        const [id, timer] = next;
        timers.delete(id);
        now = timer.due;
        timer.fn();
      }
      now = end;
    },
  };
}

function toastFixture() {
  const clock = fakeTimeouts();
  const target = initialState();
  return { clock, target, show: createToaster(target, clock) };
}

test('a toast given only a message is information and clears after 3500 ms', () => {
  const { clock, target, show } = toastFixture();
  show('Copied');
  assert.deepEqual(target.toast, { message: 'Copied', type: 'info' });
  clock.advance(3499);
  assert.deepEqual(target.toast, { message: 'Copied', type: 'info' });
  clock.advance(1);
  assert.equal(target.toast, null);
});

test('a new toast replaces the shown one at once and gets its own full duration', () => {
  const { clock, target, show } = toastFixture();
  show('First', 'info', 3500);
  clock.advance(1000);
  show('Second', 'error', 3500);
  assert.deepEqual(target.toast, { message: 'Second', type: 'error' });
  clock.advance(2500);
  assert.deepEqual(target.toast, { message: 'Second', type: 'error' }, 'the first toast must not clear the second');
  clock.advance(1000);
  assert.equal(target.toast, null);
});

test('a shorter toast after a longer one clears on its own schedule', () => {
  const { clock, target, show } = toastFixture();
  show('Long', 'info', 8000);
  show('Short', 'info', 500);
  clock.advance(500);
  assert.equal(target.toast, null);
  clock.advance(8000);
  assert.equal(target.toast, null);
});

test('a toast duration that is not a time falls back to 3500 ms', () => {
  for (const duration of [Number.NaN, -1, 'soon', null]) {
    const { clock, target, show } = toastFixture();
    show('Saved', 'info', duration);
    clock.advance(3499);
    assert.notEqual(target.toast, null, String(duration));
    clock.advance(1);
    assert.equal(target.toast, null, String(duration));
  }
});

test('reauthDetail finds the server reason after Because:, else between its marker and the next parenthesis', () => {
  const cases = [
    ['Your session has expired — please sign in again. Because: your sign-in could not be verified', 'your sign-in could not be verified'],
    ['Your session has expired — please sign in again. Because:   ', ''],
    ['Your session has expired — please sign in again. (Server said:  token revoked by admin )', 'token revoked by admin'],
    ['Sign in again (Server said: account disabled) (code 7)', 'account disabled'],
    ['Your session has expired — please sign in again.', ''],
    ['Sign in again (Server said: no closing parenthesis', ''],
    ['Sign in again (Server said:   )', ''],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, ''],
    [{ message: '(Server said: x)' }, ''],
  ];
  for (const [message, detail] of cases) {
    assert.equal(reauthDetail(message), detail, JSON.stringify(message));
  }
});

test('isReauthError recognises the back end sign-in sentences and nothing else', () => {
  const cases = [
    ['Your session has expired — please sign in again.', true],
    ['Please sign in again to continue', true],
    ['Sign In Again', false],
    ['Network unreachable', false],
    [null, false],
    [7, false],
    [{ toString: () => 'sign in again' }, false],
  ];
  for (const [message, want] of cases) {
    assert.equal(isReauthError(message), want, String(message));
  }
});

function reauthFixture(notifyUser) {
  const target = initialState();
  target.authSession = { email: 'a@example.com' };
  target.notes = [{ id: 'n1' }];
  const toasts = [];
  const notices = [];
  const requireReauthHere = createReauth({
    target,
    showToast: (...args) => toasts.push(args),
    notifyUser:
      notifyUser ??
      ((...args) => {
        notices.push(args);
        return Promise.resolve(null);
      }),
  });
  return { target, toasts, notices, requireReauth: requireReauthHere };
}

test('a lapsed session without a reason opens sign-in with the expiry toast and notification', () => {
  const { target, toasts, notices, requireReauth: run } = reauthFixture();
  run();
  assert.equal(target.authSession, null);
  assert.equal(target.authPanelOpen, true);
  assert.deepEqual(target.notes, [{ id: 'n1' }], 'the notes stay under the panel');
  assert.deepEqual(toasts, [['Session expired — please sign in again', 'info', 3500]]);
  assert.deepEqual(notices, [
    ['Quillan Deruz — sign in again', 'Your Google session has expired. Sign in to keep transcribing.', 'sign-in'],
  ]);
});

test('a refused session carries the server reason into the toast and the notification', () => {
  const { toasts, notices, requireReauth: run } = reauthFixture();
  run('Your session has expired — please sign in again. (Server said: token revoked )');
  assert.deepEqual(toasts, [['Sign-in was refused: token revoked. Please sign in again.', 'info', 8000]]);
  assert.deepEqual(notices, [
    [
      'Quillan Deruz — sign-in refused',
      'token revoked. Any recording in progress is saved. Sign in again to transcribe it.',
      'sign-in',
    ],
  ]);
});

test('a failing notification never breaks the return to sign-in', async () => {
  const notifiers = [
    () => Promise.reject('notifications unavailable'),
    () => {
      throw new Error('bridge gone');
    },
  ];
  for (const notifier of notifiers) {
    const { target, toasts, requireReauth: run } = reauthFixture(notifier);
    assert.doesNotThrow(() => run());
    assert.equal(target.authPanelOpen, true);
    assert.equal(toasts.length, 1);
  }
  // Lets an unhandled rejection, if any, surface inside this test.
  await new Promise((resolve) => setImmediate(resolve));
});

test('the store starts from its launch values with the default shortcuts', () => {
  const state = initialState();
  assert.equal(state.settings.hotkeyToggle, 'Alt+Space');
  assert.equal(state.settings.hotkeyPtt, 'Alt+KeyR');
  assert.equal(state.settings.modelName, 'gpt-4o-mini-transcribe');
  assert.equal(state.settings.enhancementLevel, 'balanced');
  assert.equal(state.settingsLoaded, false);
  assert.equal(state.online, true);
  assert.equal(state.toast, null);
  state.notes.push({ id: 'x' });
  state.settings.modelName = 'changed';
  assert.deepEqual(initialState().notes, [], 'each call gives fresh lists');
  assert.equal(initialState().settings.modelName, 'gpt-4o-mini-transcribe');
});

test('the page store shows and clears its toast on the page timers', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  showToast('Saved', 'error', 2000);
  assert.deepEqual({ ...store.toast }, { message: 'Saved', type: 'error' });
  t.mock.timers.tick(2000);
  assert.equal(store.toast, null);
});

test('the page requireReauth works without a bridge and swallows the failed notification', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  store.authSession = { email: 'a@example.com' };
  requireReauth();
  assert.equal(store.authSession, null);
  assert.equal(store.authPanelOpen, true);
  assert.equal(store.toast.message, 'Session expired — please sign in again');
  t.mock.timers.tick(3500);
  assert.equal(store.toast, null);
  store.authPanelOpen = false;
  await new Promise((resolve) => setImmediate(resolve));
});

test('the toast draws nothing without a toast and marks errors', () => {
  assert.equal(renderToast(null), null);
  const info = renderToast({ message: 'Copied', type: 'info' });
  assert.equal(info.props.class, 'toast-container');
  const [bubble] = info.children;
  assert.equal(bubble.props.class, 'toast');
  assert.equal(bubble.children, 'Copied');
  const [errorBubble] = renderToast({ message: 'Failed', type: 'error' }).children;
  assert.equal(errorBubble.props.class, 'toast toast-error');
  assert.equal(errorBubble.props.role, 'alert');
});
