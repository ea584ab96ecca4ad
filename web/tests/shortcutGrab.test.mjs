// The window's focus during a shortcut test under node: the loss of focus a grabbed shortcut's
// press causes, whichever of the blur and the press report comes first, is not the user leaving
// the window, and what waits for the key to be up runs when the focus comes back; a loss that
// no press explains is reported once its grace has passed. The real X server's grab is met in
// tests/app_e2e/e2e_main_window.sh. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { GRAB_GRACE_MS, createGrabWatch } from '../js/shortcutGrab.js';
import { manualTimers } from './support/manual_timers.mjs';

// A window whose focus the test moves: `blur()` and `focus()` change it and fire the event.
function fakeWindow() {
  const listeners = new Map();
  const win = {
    focused: true,
    document: { hasFocus: () => win.focused },
    addEventListener(type, fn) {
      listeners.set(type, [...(listeners.get(type) ?? []), fn]);
    },
    removeEventListener(type, fn) {
      listeners.set(
        type,
        (listeners.get(type) ?? []).filter((listed) => listed !== fn),
      );
    },
    fire(type) {
      win.focused = type === 'focus';
      for (const fn of listeners.get(type) ?? []) fn();
    },
    listening: () => [...listeners.values()].reduce((n, list) => n + list.length, 0),
  };
  return win;
}

function watched() {
  const win = fakeWindow();
  const timers = manualTimers();
  const seen = { lost: 0, back: 0, released: 0 };
  const grab = createGrabWatch({
    win,
    onFocusLost: () => (seen.lost += 1),
    onFocusBack: () => (seen.back += 1),
    setTimer: timers.setTimeout,
    clearTimer: timers.clearTimeout,
  });
  grab.start();
  return { win, timers, seen, grab };
}

test("a press's loss of focus is not the user leaving, whichever report comes first", () => {
  for (const order of [['blur', 'press'], ['press', 'blur']]) {
    const w = watched();
    for (const step of order) {
      if (step === 'blur') w.win.fire('blur');
      else w.grab.pressed();
    }
    assert.equal(w.grab.held, true, order.join(' then '));
    w.grab.afterRelease(() => (w.seen.released += 1));
    w.timers.fireAll();
    assert.equal(w.seen.lost, 0, `${order.join(' then ')}: the capture goes on`);
    assert.equal(w.seen.released, 0, `${order.join(' then ')}: the key is still down`);

    // The key is up: the grab ends and the window has its focus back.
    w.win.fire('focus');
    assert.equal(w.grab.held, false);
    assert.equal(w.seen.released, 1);
    assert.equal(w.seen.back, 1);
  }
});

test('a loss of focus no press explains is the user leaving, once its grace has passed', () => {
  const w = watched();
  w.win.fire('blur');
  assert.equal(w.seen.lost, 0, 'not at once: a press may still explain it');
  assert.deepEqual([...w.timers.pending.values()].map((timer) => timer.ms), [GRAB_GRACE_MS]);
  w.timers.fireAll();
  assert.equal(w.seen.lost, 1);

  // Back within the grace: nothing is lost.
  const back = watched();
  back.win.fire('blur');
  back.win.fire('focus');
  back.timers.fireAll();
  assert.equal(back.seen.lost, 0);
});

test('nothing waits for a release when no key is down, or when no grab took the focus', () => {
  const w = watched();
  w.grab.afterRelease(() => (w.seen.released += 1));
  assert.equal(w.seen.released, 1, 'no key down: at once');

  // A press whose blur never comes (a host without the grab) counts as released after the grace.
  w.grab.pressed();
  w.grab.afterRelease(() => (w.seen.released += 1));
  assert.equal(w.seen.released, 1);
  w.timers.fireAll();
  assert.equal(w.grab.held, false);
  assert.equal(w.seen.released, 2);
});

test('stopping lets go of the window and runs what waits for a release', () => {
  const w = watched();
  w.win.fire('blur');
  w.grab.pressed();
  w.grab.afterRelease(() => (w.seen.released += 1));
  w.grab.stop();
  assert.equal(w.seen.released, 1);
  assert.equal(w.win.listening(), 0);
  assert.equal(w.timers.armed(), 0);
  w.win.fire('blur');
  w.timers.fireAll();
  assert.equal(w.seen.lost, 0, 'a stopped watch reports nothing');
});
