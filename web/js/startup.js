// The main window's launch steps that need neither the component framework nor the page bridge:
// reading the local state, the short wait for the sign-in session, applying a session refresh
// that answers late, and a single-flight wrapper for work that must never run twice at once.
// The root view (components/App.js) runs them in order; they take the command client and the
// store as arguments, so that they run alone under node's test runner.

// How long the launch waits for a session refresh before it goes on with the session held in
// memory. A hung refresh costs the launch this much at most.
export const SESSION_WAIT_MS = 1500;

// Reads the settings, the relay mode and the install location into the store. Makes no
// network request and may run any number of times. `settingsLoaded` is set whatever happened,
// so that nothing waits on it for ever.
export async function loadLocalState(api, store) {
  try {
    const settings = await api.getSettings();
    if (settings !== null && typeof settings === 'object') store.settings = settings;
  } catch (error) {
    console.error('[quillan] Failed to load settings:', error);
  }
  try {
    const status = await api.proxyStatus();
    store.proxyEnabled = status !== null && typeof status === 'object' && status.enabled === true;
  } catch {
    store.proxyEnabled = false;
  }
  store.settingsLoaded = true;
  try {
    const location = await api.installLocationStatus();
    store.installWarning =
      location && location.translocated === true && typeof location.message === 'string'
        ? location.message
        : '';
  } catch {
    // The warning is a courtesy; a back end that cannot tell leaves it as it was.
  }
}

function sessionOrNull(value) {
  return value !== null && typeof value === 'object' ? value : null;
}

// Starts a session refresh and waits for it at most `waitMs`. Answered in time: {session,
// pending: null} (a rejection counts as no session). Not answered in time: the session held in
// memory, with the still-running refresh as `pending` when there is one, so that the window
// renders now and the refresh's verdict is applied when it comes. `pending` settles to
// {ok: true, session} or {ok: false, error}.
export async function resolveLaunchSession(api, waitMs = SESSION_WAIT_MS, timers = {}) {
  const setTimer = timers.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const clearTimer = timers.clearTimeout ?? ((id) => globalThis.clearTimeout(id));

  const refresh = Promise.resolve()
    .then(() => api.ensureSession())
    .then(
      (session) => ({ ok: true, session: sessionOrNull(session) }),
      (error) => ({ ok: false, error }),
    );
  const TIMED_OUT = Symbol('timed out');
  let timer = null;
  const waited = new Promise((resolve) => {
    timer = setTimer(() => resolve(TIMED_OUT), waitMs);
  });
  const first = await Promise.race([refresh, waited]);
  clearTimer(timer);

  if (first !== TIMED_OUT) {
    if (!first.ok) {
      console.error('[quillan] Failed to check session:', first.error);
      return { session: null, pending: null };
    }
    return { session: first.session, pending: null };
  }
  let cached = null;
  try {
    cached = sessionOrNull(await api.checkSession());
  } catch {
    cached = null;
  }
  return { session: cached, pending: cached ? refresh : null };
}

// Applies a refresh that answered after the window had rendered: a session replaces the one
// shown; a clear "no session" sends the user to sign in. Nothing happens for a failed refresh
// (a transient failure is no verdict) or when `stillCurrent` says the window has moved on (a
// logout or a new sign-in since the launch).
export function applyLateSession(result, store, stillCurrent, requireReauth) {
  if (!result || result.ok !== true || !stillCurrent()) return;
  if (result.session) {
    store.authSession = result.session;
  } else {
    requireReauth();
  }
}

// Wraps `task` so that it never runs twice at once: a call while it runs starts nothing new,
// marks one more pass and shares the running promise; the task repeats until a pass ends with
// no mark. The shared promise rejects with the error of the last pass when that pass failed.
export function singleFlight(task) {
  let running = null;
  let again = false;
  return function run() {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        for (;;) {
          again = false;
          let failure = null;
          try {
            await task();
          } catch (error) {
            failure = { error };
          }
          if (!again) {
            if (failure) throw failure.error;
            return;
          }
        }
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
