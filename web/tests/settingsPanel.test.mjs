// The Settings panel's rules without a browser: the model options, the shortcut capture's
// refusals and comparisons, the refused-shortcut lines, the instruction's length, and the
// sentences of the sections that save at once. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  BUILTIN_PROXY_MODELS,
  captureRejection,
  codePointLength,
  conflictSentence,
  modelOptions,
  promptLengthError,
  sameShortcut,
  savedKeyPlaceholder,
} from '../js/components/SettingsPanel.js';
import {
  DISCLOSURE_UNREAD,
  applyTheme,
  callCheckSentence,
  disclosureText,
  downloadPercent,
  readTheme,
  statusDisplay,
  updateView,
} from '../js/components/SettingsSections.js';
import { createApi } from '../js/api.js';
import { fakeBridge } from './support/fake_bridge.mjs';

const values = (options) => options.map((o) => `${o.group}:${o.value}`);

test('modelOptions: relay models first in relay mode, then Gemini, then a saved model of neither', () => {
  const relay = [{ id: 'gpt-transcribe', label: 'GPT Transcribe' }, { id: 'bare' }];
  assert.deepEqual(values(modelOptions(true, relay, 'gpt-transcribe')), [
    'proxy:gpt-transcribe',
    'proxy:bare',
    'gemini:gemini-3.5-flash',
    'gemini:gemini-3.6-flash',
    'gemini:gemini-3.5-flash-lite',
  ]);
  assert.equal(
    modelOptions(true, relay, 'gpt-transcribe')[1].label,
    'bare',
    'a model without a label shows its id',
  );
  const cases = [
    [true, 'custom-model', 'proxy:custom-model'],
    [false, 'custom-model', 'saved:custom-model'],
    [false, 'gemini-9-ultra', 'gemini:gemini-9-ultra'],
    [true, 'gemini-9-ultra', 'gemini:gemini-9-ultra'],
  ];
  for (const [proxyEnabled, selected, last] of cases) {
    const options = modelOptions(proxyEnabled, BUILTIN_PROXY_MODELS, selected);
    assert.equal(values(options).at(-1), last, `${proxyEnabled} ${selected}`);
    assert.equal(options.at(-1).label, `${selected} (saved)`);
  }
  assert.deepEqual(
    values(modelOptions(false, BUILTIN_PROXY_MODELS, 'gemini-3.5-flash')),
    ['gemini:gemini-3.5-flash', 'gemini:gemini-3.6-flash', 'gemini:gemini-3.5-flash-lite'],
    'direct mode offers no relay models',
  );
});

const press = (code, modifiers = {}, key = undefined) => ({
  code,
  key: key ?? code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...modifiers,
});

test("captureRejection: a plain key, a key that is never a shortcut, the other row's shortcut; nothing for modifiers alone or a free combination", () => {
  const cases = [
    [
      press('KeyK', {}, 'k'),
      'toggle',
      'Alt+KeyR',
      'K on its own would fire in every app. Hold Ctrl, Alt, Shift or Win with it — only F1–F24 work alone.',
    ],
    [
      press('F25', {}, 'F25'),
      'toggle',
      'Alt+KeyR',
      'F25 on its own would fire in every app. Hold Ctrl, Alt, Shift or Win with it — only F1–F24 work alone.',
    ],
    [
      press('Tab', { ctrlKey: true }, 'Tab'),
      'toggle',
      'Alt+KeyR',
      "Tab can't be part of a shortcut — try another key.",
    ],
    [
      press('', {}, 'Unidentified'),
      'toggle',
      'Alt+KeyR',
      "That key can't be part of a shortcut — try another key.",
    ],
    [press('ShiftLeft', { shiftKey: true }, 'Shift'), 'toggle', 'Alt+KeyR', ''],
    [
      press('KeyR', { altKey: true }),
      'toggle',
      'Alt+KeyR',
      'Alt+R is already your Push-to-talk shortcut — press a different combination for Toggle.',
    ],
    [
      press('Space', { altKey: true }),
      'ptt',
      'alt + Space',
      'Alt+Space is already your Toggle shortcut — press a different combination for Push-to-talk.',
    ],
    [press('KeyK', { ctrlKey: true, altKey: true }), 'toggle', 'Alt+KeyR', ''],
    [press('F13'), 'ptt', 'Alt+Space', ''],
  ];
  for (const [event, which, other, sentence] of cases) {
    assert.equal(captureRejection(event, which, other), sentence, `${event.code} for ${which}`);
  }
});

test('sameShortcut: the same modifiers in any order and case, and the same key', () => {
  const cases = [
    ['Alt+Space', 'alt+space', true],
    ['Control+Alt+KeyK', 'Alt+Control+KeyK', true],
    ['CommandOrControl+Shift+KeyA', 'Control+Shift+KeyA', true],
    ['Alt + Space', 'Alt+Space', true],
    ['Alt+Space', 'Alt+KeyR', false],
    ['Alt+Space', 'Control+Alt+Space', false],
    ['', '', false],
    [null, 'Alt+Space', false],
  ];
  for (const [a, b, same] of cases) assert.equal(sameShortcut(a, b), same, `${a} / ${b}`);
});

test('conflictSentence: a duplicate push-to-talk, and a shortcut another application holds', () => {
  assert.equal(
    conflictSentence({
      role: 'ptt',
      accelerator: 'Alt+Space',
      registered: false,
      error: 'duplicate',
    }),
    'Push-to-talk (Alt+Space) is the same as the recording shortcut. Toggle and push-to-talk hotkeys must differ — pick a different combination above.',
  );
  assert.equal(
    conflictSentence({
      role: 'toggle',
      accelerator: 'Alt+Space',
      registered: false,
      error: 'BadAccess',
    }),
    'Toggle recording (Alt+Space) is already used by another app, so it will not work. Pick a different combination above.',
  );
  assert.equal(
    conflictSentence({
      role: 'ptt',
      accelerator: 'Alt+KeyR',
      registered: false,
      error: 'BadAccess',
    }),
    'Push-to-talk (Alt+R) is already used by another app, so it will not work. Pick a different combination above.',
  );
});

test('the instruction is measured in characters, a letter outside the basic plane counting once', () => {
  assert.equal(codePointLength('😀'.repeat(1500)), 1500);
  assert.equal(promptLengthError('a'.repeat(2000), 2000), '');
  assert.equal(
    promptLengthError('a'.repeat(2001), 2000),
    'Too long by 1 characters — the maximum is 2000.',
  );
  assert.equal(
    promptLengthError('😀'.repeat(2005), 2000),
    'Too long by 5 characters — the maximum is 2000.',
  );
});

test('the key field shows the last four characters of a saved key, never more', () => {
  assert.equal(
    savedKeyPlaceholder('AIzaSecretKeyWXYZ'),
    'Key saved (••••WXYZ) — type a new key to replace',
  );
  assert.equal(savedKeyPlaceholder('   '), 'Paste your Gemini API key');
  assert.equal(savedKeyPlaceholder(''), 'Paste your Gemini API key');
});

test('disclosureText: what is reported, from the outcome log and the alerts', () => {
  const alerts = {
    enabled: true,
    sends: ['the fault code', 'the model'],
    neverSends: ['audio', 'text'],
  };
  const alertsSentence =
    'When a transcription or a paste fails, or Quillan has to switch to a backup model, it sends the Quillan team a short report: the fault code; the model. It never sends: audio; text.';
  const cases = [
    [null, 'Checking what Quillan reports…'],
    [
      { enabled: true, sends: ['duration', 'outcome'], neverSends: ['audio'] },
      'Quillan reports the outcome of each recording to the team’s admin log: duration; outcome. It never sends: audio.',
    ],
    [
      { enabled: true, sends: ['outcome'], neverSends: ['audio'], alerts },
      `Quillan reports the outcome of each recording to the team’s admin log: outcome. It never sends: audio. ${alertsSentence}`,
    ],
    [
      { enabled: false, sends: [], neverSends: [], alerts },
      `Quillan does not keep a per-recording log on a server. ${alertsSentence} Failures are also written to a local log you can copy above.`,
    ],
    [
      { enabled: false, alerts: { enabled: false } },
      'This build does not report anything about your recordings to a server. Failures are written to a local log you can copy above.',
    ],
    [
      { enabled: true },
      'Quillan reports the outcome of each recording to the team’s admin log: . It never sends: .',
    ],
  ];
  for (const [status, sentence] of cases)
    assert.equal(disclosureText(status), sentence, JSON.stringify(status));
});

test('disclosureText: a status that could not be read says so, never that nothing is sent', async () => {
  for (const [label, reply] of [
    ['a failed call', () => { throw 'Command recovery_log_status not found'; }],
    ['no answer', () => null],
  ]) {
    const status = await createApi(fakeBridge(reply).bridge).recoveryLogStatus();
    const sentence = disclosureText(status);
    assert.equal(sentence, DISCLOSURE_UNREAD, label);
    assert.doesNotMatch(sentence, /does not report anything/, label);
  }
});

test('callCheckSentence: each answer of the call check in the order of its tests', () => {
  const cases = [
    [
      { supported: false, readable: true },
      'This build cannot watch the microphone on this operating system.',
    ],
    [
      { supported: true, readable: false },
      'The system would not say which apps are using the microphone.',
    ],
    [
      { supported: true, readable: true, call: { appName: 'Zoom' }, capturing: ['Zoom'] },
      'Detected: Zoom is using your microphone now.',
    ],
    [
      { supported: true, readable: true, call: null, capturing: ['Audacity', 'Firefox'] },
      'No call app detected. Using the microphone right now: Audacity, Firefox',
    ],
    [
      { supported: true, readable: true, call: null, capturing: [], scanned: 1 },
      'Checked 1 app; none is using your microphone right now.',
    ],
    [
      { supported: true, readable: true, call: null, capturing: [], scanned: 3 },
      'Checked 3 apps; none is using your microphone right now.',
    ],
    [
      { supported: true, readable: true, call: null, capturing: [], scanned: 0 },
      'The microphone list came back empty — Quillan found nothing to check.',
    ],
  ];
  for (const [answer, sentence] of cases) assert.equal(callCheckSentence(answer), sentence);
});

test("updateView: a running download wins, then a version waiting for a restart, then the panel's own state", () => {
  const base = {
    panelState: 'idle',
    panelVersion: '',
    downloading: false,
    readyVersion: '',
    progress: { downloaded: 0, total: null },
    runningVersion: '0.2.41',
  };
  const cases = [
    [{}, 'idle', 'Check for updates', 'check', ''],
    [{ panelState: 'checking' }, 'checking', 'Checking…', null, ''],
    [
      { panelState: 'uptodate' },
      'uptodate',
      'Check for updates',
      'check',
      "You're on the latest version (0.2.41)",
    ],
    [
      { panelState: 'available', panelVersion: '0.3.0' },
      'available',
      'Install 0.3.0',
      'install',
      'Version 0.3.0 is available',
    ],
    // A background install landing while the panel offers a version.
    [
      { panelState: 'available', panelVersion: '0.3.0', readyVersion: '0.3.1' },
      'ready',
      'Restart now',
      'restart',
      'Version 0.3.1 installed — restart to use it',
    ],
    [
      { panelState: 'available', downloading: true, readyVersion: '0.3.1' },
      'downloading',
      'Downloading…',
      null,
      'Downloading…',
    ],
    [
      { downloading: true, progress: { downloaded: 50, total: 200 } },
      'downloading',
      'Downloading…',
      null,
      'Downloading… 25%',
    ],
    [{ panelState: 'error' }, 'error', 'Check for updates', 'check', ''],
  ];
  for (const [change, state, label, action, status] of cases) {
    const view = updateView({ ...base, ...change });
    assert.deepEqual(
      [view.state, view.button.label, view.button.action, view.status],
      [state, label, action, status],
      JSON.stringify(change),
    );
  }
  assert.equal(downloadPercent({ downloaded: 10, total: null }), null, 'no size: no bar');
  assert.equal(downloadPercent({ downloaded: 10, total: 0 }), null);
  assert.equal(downloadPercent({ downloaded: 300, total: 200 }), 100);
});

test('statusDisplay: the permission words and their looks', () => {
  assert.deepEqual(statusDisplay('granted'), { label: 'Granted', look: 'good' });
  assert.deepEqual(statusDisplay('denied'), { label: 'Denied', look: 'bad' });
  assert.deepEqual(statusDisplay('notdetermined'), { label: 'Not requested', look: 'warning' });
  assert.deepEqual(statusDisplay('unknown'), { label: 'Unknown', look: 'warning' });
  assert.deepEqual(statusDisplay(undefined), { label: 'Unknown', look: 'warning' });
});

// Just enough of a window for the theme: a root element's attributes and a local storage.
function themeWindow({ stored = null, throwing = false } = {}) {
  const attributes = new Map();
  const items = new Map(stored === null ? [] : [['theme', stored]]);
  const storage = {
    getItem: (key) => {
      if (throwing) throw new Error('denied');
      return items.has(key) ? items.get(key) : null;
    },
    setItem: (key, value) => {
      if (throwing) throw new Error('denied');
      items.set(key, value);
    },
    removeItem: (key) => items.delete(key),
  };
  return {
    items,
    attributes,
    localStorage: storage,
    document: {
      documentElement: {
        setAttribute: (name, value) => attributes.set(name, value),
        removeAttribute: (name) => attributes.delete(name),
      },
    },
  };
}

test('the theme: "auto" removes both the attribute and the stored key; a choice sets both', () => {
  const win = themeWindow({ stored: 'dark' });
  assert.equal(readTheme(win), 'dark');
  applyTheme('light', win);
  assert.equal(win.attributes.get('data-theme'), 'light');
  assert.equal(win.items.get('theme'), 'light');
  applyTheme('auto', win);
  assert.equal(win.attributes.has('data-theme'), false);
  assert.equal(win.items.has('theme'), false);
  assert.equal(readTheme(themeWindow({ stored: 'sepia' })), 'auto');
  assert.equal(readTheme(themeWindow({ throwing: true })), 'auto');
});
