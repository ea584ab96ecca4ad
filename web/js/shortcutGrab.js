// The window's focus while the back end's shortcut test mode is on. A press of one of the two
// global shortcuts is a key the X server hands to the program's grab: from the press to the
// release of that key the grab holds the keyboard, so the window loses its focus with the press
// ("blur") and gets it back with the release ("focus"). Such a loss is not the user leaving the
// window, and test mode must outlast it: switched off while the key is still down, the release
// would go out as a real "hotkey-ptt-stop".
//
// The page sees the blur and the back end's "hotkey-test-pressed" in either order, so a loss of
// focus counts as the user leaving only when no press explains it within GRAB_GRACE_MS; and a
// press whose blur never comes (a host without the grab) counts as released after the same time.

export const GRAB_GRACE_MS = 1500;

/**
 * Watches `win` while a shortcut test runs. `onFocusLost()` is called once the window has lost
 * its focus for a reason other than a press; `onFocusBack()` when it has it again.
 * `pressed()` is to be called for every "hotkey-test-pressed"; `held` is true from it until the
 * pressed key is up; `afterRelease(fn)` runs `fn` once no pressed key is down (at once when none
 * is). `start()` begins watching, `stop()` ends it and runs what waits for a release.
 */
export function createGrabWatch({
  win,
  onFocusLost = () => {},
  onFocusBack = () => {},
  graceMs = GRAB_GRACE_MS,
  setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimer = (id) => globalThis.clearTimeout(id),
}) {
  let watching = false;
  let held = false;
  // Since the press: whether the window has lost its focus for it.
  let blurSeen = false;
  let lossTimer = null;
  let unseenTimer = null;
  let waiting = [];

  const hasFocus = () => {
    try {
      return win.document.hasFocus();
    } catch {
      return false;
    }
  };

  function cancel(timer) {
    if (timer !== null) clearTimer(timer);
    return null;
  }

  function released() {
    held = false;
    blurSeen = false;
    unseenTimer = cancel(unseenTimer);
    const run = waiting;
    waiting = [];
    for (const fn of run) fn();
  }

  function onBlur() {
    if (held) {
      blurSeen = true;
      unseenTimer = cancel(unseenTimer);
      return;
    }
    if (lossTimer !== null) return;
    lossTimer = setTimer(() => {
      lossTimer = null;
      if (!held && !hasFocus()) onFocusLost();
    }, graceMs);
  }

  function onFocus() {
    lossTimer = cancel(lossTimer);
    if (held) released();
    onFocusBack();
  }

  return {
    get held() {
      return held;
    },
    start() {
      if (watching) return;
      watching = true;
      win.addEventListener('blur', onBlur);
      win.addEventListener('focus', onFocus);
    },
    pressed() {
      // A loss of focus just before is this press's.
      if (lossTimer !== null) blurSeen = true;
      lossTimer = cancel(lossTimer);
      held = true;
      if (blurSeen || !hasFocus()) {
        blurSeen = true;
        return;
      }
      if (unseenTimer === null) {
        unseenTimer = setTimer(() => {
          unseenTimer = null;
          if (held && !blurSeen && hasFocus()) released();
        }, graceMs);
      }
    },
    afterRelease(fn) {
      if (held) waiting.push(fn);
      else fn();
    },
    stop() {
      if (watching) {
        watching = false;
        win.removeEventListener('blur', onBlur);
        win.removeEventListener('focus', onFocus);
      }
      lossTimer = cancel(lossTimer);
      released();
    },
  };
}
