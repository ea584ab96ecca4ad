// The main window's launch steps without a browser: the local state, the sign-in wait, a late
// session and the single-flight wrapper, run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  applyLateSession,
  loadLocalState,
  resolveLaunchSession,
  singleFlight,
} from '../js/startup.js';
import { manualTimers } from './support/manual_timers.mjs';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const quietConsole = (t) => t.mock.method(console, 'error', () => {});

test('loadLocalState: settings, relay mode and the install warning; settingsLoaded set even when every read fails', async (t) => {
  quietConsole(t);
  const cases = [
    {
      name: 'all answered',
      api: {
        getSettings: async () => ({ modelName: 'whisper-1' }),
        proxyStatus: async () => ({ enabled: true }),
        installLocationStatus: async () => ({
          translocated: true,
          message: 'Move Quillan to a writable folder.',
        }),
      },
      expect: {
        settings: { modelName: 'whisper-1' },
        proxyEnabled: true,
        installWarning: 'Move Quillan to a writable folder.',
      },
    },
    {
      name: 'not translocated clears the warning',
      api: {
        getSettings: async () => ({ modelName: 'x' }),
        proxyStatus: async () => ({ enabled: 'yes' }),
        installLocationStatus: async () => ({ translocated: false, message: 'ignored' }),
      },
      expect: { settings: { modelName: 'x' }, proxyEnabled: false, installWarning: '' },
    },
    {
      name: 'every read refused',
      api: {
        getSettings: async () => {
          throw 'Command get_settings not found';
        },
        proxyStatus: async () => {
          throw 'no';
        },
        installLocationStatus: async () => {
          throw 'Command install_location_status not found';
        },
      },
      expect: { settings: { modelName: 'default' }, proxyEnabled: false, installWarning: 'kept' },
    },
  ];
  for (const item of cases) {
    const store = {
      settings: { modelName: 'default' },
      proxyEnabled: true,
      settingsLoaded: false,
      installWarning: 'kept',
    };
    await loadLocalState(item.api, store);
    assert.equal(store.settingsLoaded, true, item.name);
    assert.deepEqual(
      {
        settings: store.settings,
        proxyEnabled: store.proxyEnabled,
        installWarning: store.installWarning,
      },
      item.expect,
      item.name,
    );
  }
});

test('resolveLaunchSession: an answer in time is taken as it is, a refusal as no session, without asking the memory', async (t) => {
  quietConsole(t);
  for (const [answer, expected] of [
    [async () => ({ email: 'a@deruz.com' }), { email: 'a@deruz.com' }],
    [async () => null, null],
    [
      async () => {
        throw 'Command ensure_session not found';
      },
      null,
    ],
  ]) {
    const timer = manualTimers();
    let asked = 0;
    const api = { ensureSession: answer, checkSession: async () => (asked += 1) };
    const result = await resolveLaunchSession(api, 1500, timer);
    assert.deepEqual(result, { session: expected, pending: null });
    assert.equal(asked, 0);
    assert.equal(timer.armed(), 0, 'the wait was not cancelled');
  }
});

test('resolveLaunchSession: a hung refresh gives the session in memory with the refresh still pending', async () => {
  const timer = manualTimers();
  const refresh = deferred();
  const api = {
    ensureSession: () => refresh.promise,
    checkSession: async () => ({ email: 'cached@deruz.com' }),
  };
  const resolving = resolveLaunchSession(api, 1500, timer);
  await Promise.resolve();
  timer.fireAll();
  const { session, pending } = await resolving;
  assert.deepEqual(session, { email: 'cached@deruz.com' });
  refresh.resolve(null);
  assert.deepEqual(await pending, { ok: true, session: null });
});

test('resolveLaunchSession: a hung refresh with nothing in memory gives no session and nothing pending', async () => {
  for (const checkSession of [
    async () => null,
    async () => {
      throw 'refused';
    },
  ]) {
    const timer = manualTimers();
    const api = { ensureSession: () => new Promise(() => {}), checkSession };
    const resolving = resolveLaunchSession(api, 1500, timer);
    await Promise.resolve();
    timer.fireAll();
    assert.deepEqual(await resolving, { session: null, pending: null });
  }
});

test('resolveLaunchSession: a refresh failing after the wait settles to not ok', async () => {
  const timer = manualTimers();
  const refresh = deferred();
  const api = {
    ensureSession: () => refresh.promise,
    checkSession: async () => ({ email: 'c@deruz.com' }),
  };
  const resolving = resolveLaunchSession(api, 1500, timer);
  await Promise.resolve();
  timer.fireAll();
  const { pending } = await resolving;
  refresh.reject('relay unreachable');
  assert.deepEqual(await pending, { ok: false, error: 'relay unreachable' });
});

test('applyLateSession: a session replaces the one shown, a clear no-session asks for sign-in, the rest changes nothing', () => {
  const cases = [
    {
      result: { ok: true, session: { email: 'new@deruz.com' } },
      current: true,
      session: { email: 'new@deruz.com' },
      reauth: 0,
    },
    {
      result: { ok: true, session: null },
      current: true,
      session: { email: 'old@deruz.com' },
      reauth: 1,
    },
    {
      result: { ok: true, session: null },
      current: false,
      session: { email: 'old@deruz.com' },
      reauth: 0,
    },
    {
      result: { ok: false, error: 'offline' },
      current: true,
      session: { email: 'old@deruz.com' },
      reauth: 0,
    },
    { result: undefined, current: true, session: { email: 'old@deruz.com' }, reauth: 0 },
  ];
  for (const item of cases) {
    const store = { authSession: { email: 'old@deruz.com' } };
    let reauth = 0;
    applyLateSession(
      item.result,
      store,
      () => item.current,
      () => (reauth += 1),
    );
    assert.deepEqual(store.authSession, item.session, JSON.stringify(item.result));
    assert.equal(reauth, item.reauth, JSON.stringify(item.result));
  }
});

test('singleFlight: calls during a run start no second copy, mark one more pass, and share the promise', async () => {
  const gates = [];
  let running = 0;
  let most = 0;
  let passes = 0;
  const run = singleFlight(async () => {
    running += 1;
    most = Math.max(most, running);
    passes += 1;
    const gate = deferred();
    gates.push(gate);
    await gate.promise;
    running -= 1;
  });
  const first = run();
  const second = run();
  const third = run();
  assert.equal(first, second);
  assert.equal(second, third);
  gates[0].resolve();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(passes, 2, 'two calls during the run make one more pass, not two');
  gates[1].resolve();
  await first;
  assert.equal(most, 1);
  // Afterwards a call starts afresh.
  const fourth = run();
  assert.notEqual(fourth, first);
  gates[2].resolve();
  await fourth;
  assert.equal(passes, 3);
});

test('singleFlight: a failing last pass rejects the shared promise, and the next call runs again', async () => {
  let calls = 0;
  const run = singleFlight(async () => {
    calls += 1;
    if (calls === 1) throw new Error('sweep failed');
  });
  await assert.rejects(run(), /sweep failed/);
  await run();
  assert.equal(calls, 2);
});
