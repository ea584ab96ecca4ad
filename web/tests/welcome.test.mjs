// The welcome flow's rules without a browser: the version mark, the screen order, the check of
// a pasted key and the wording of refused shortcuts. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  WELCOME_KEY,
  isWelcomeDone,
  markWelcomeDone,
  pastedKeyVerdict,
  readyWarning,
  roleConflict,
  welcomeScreens,
} from '../js/components/WelcomeModal.js';

function storageWindow(initial = {}, { throwing = false } = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    localStorage: {
      getItem(key) {
        if (throwing) throw new Error('SecurityError');
        return items.has(key) ? items.get(key) : null;
      },
      setItem(key, value) {
        if (throwing) throw new Error('QuotaExceededError');
        items.set(key, String(value));
      },
    },
  };
}

test('the flow is done only under the current mark; marking stores "3"', () => {
  for (const [stored, done] of [
    [undefined, false],
    ['2', false],
    ['3 ', false],
    ['4', false],
    ['3', true],
  ]) {
    const win = storageWindow(stored === undefined ? {} : { [WELCOME_KEY]: stored });
    assert.equal(isWelcomeDone(win), done, `mark ${JSON.stringify(stored)}`);
  }
  const win = storageWindow({ [WELCOME_KEY]: '2' });
  markWelcomeDone(win);
  assert.equal(win.items.get(WELCOME_KEY), '3');
});

test('a storage that throws counts as not done and loses the mark silently', () => {
  const win = storageWindow({}, { throwing: true });
  assert.equal(isWelcomeDone(win), false);
  assert.doesNotThrow(() => markWelcomeDone(win));
  assert.equal(isWelcomeDone({}), false, 'no storage at all');
});

test('the screens: the key screens only without the relay, the shortcut check where shortcuts show', () => {
  assert.deepEqual(welcomeScreens(false, true), ['welcome', 'getKey', 'paste', 'hotkeys', 'ready']);
  assert.deepEqual(welcomeScreens(true, true), ['welcome', 'hotkeys', 'ready']);
  assert.deepEqual(welcomeScreens(true, false), ['welcome', 'ready']);
});

test('a pasted key: empty keeps a saved one, short is refused, twenty characters are saved trimmed', () => {
  const cases = [
    ['', true, { error: '', save: false, key: '' }],
    ['   ', false, { error: 'Paste the key from Google AI Studio.', save: false, key: '' }],
    [
      ' AIzaShort-19-chars! ',
      false,
      {
        error: "That doesn't look like a full key — check you copied all of it.",
        save: false,
        key: 'AIzaShort-19-chars!',
      },
    ],
    [' AIza1234567890123456 ', false, { error: '', save: true, key: 'AIza1234567890123456' }],
    ['AIza1234567890123456', true, { error: '', save: true, key: 'AIza1234567890123456' }],
  ];
  for (const [draft, keyAlreadyValid, verdict] of cases) {
    assert.deepEqual(pastedKeyVerdict(draft, keyAlreadyValid), verdict, JSON.stringify(draft));
  }
});

test("refused shortcuts: the row texts and the ready screen's warning", () => {
  const duplicate = [
    { role: 'ptt', accelerator: 'Alt+Space', registered: false, error: 'duplicate' },
  ];
  const taken = [
    { role: 'toggle', accelerator: 'Alt+Space', registered: false, error: 'BadAccess' },
  ];
  const both = [
    ...taken,
    { role: 'ptt', accelerator: 'Alt+KeyR', registered: false, error: 'BadAccess' },
  ];
  assert.deepEqual(roleConflict(duplicate, 'ptt'), {
    conflicted: true,
    duplicated: true,
    text: 'Same as the recording shortcut — they must differ. Pick another in Settings',
  });
  assert.deepEqual(roleConflict(duplicate, 'toggle'), {
    conflicted: false,
    duplicated: false,
    text: '',
  });
  assert.equal(
    roleConflict(taken, 'toggle').text,
    'Already used by another app — pick a different one in Settings',
  );
  assert.equal(readyWarning([]), '');
  assert.equal(
    readyWarning(duplicate),
    'Toggle and push-to-talk hotkeys must differ, so push-to-talk will not work yet.',
  );
  assert.equal(
    readyWarning(taken),
    'That shortcut is already taken by another app on this machine, so it will not work yet.',
  );
  assert.equal(
    readyWarning(both),
    'Both shortcuts are already taken by other apps on this machine, so they will not work yet.',
  );
});
