// Platform flags, shortcut labels and shortcut capture, run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  DEFAULT_HOTKEY_PTT,
  DEFAULT_HOTKEY_TOGGLE,
  detectPlatform,
  formatHotkey,
  shortcutFromEvent,
  shortcutRejection,
} from '../js/platform.js';

const USER_AGENTS = [
  {
    name: 'Windows web view',
    ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0',
    want: { isMac: false, isWindows: true, isLinux: false, showHotkeys: true },
  },
  {
    name: 'WebKitGTK on Linux',
    ua: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
    want: { isMac: false, isWindows: false, isLinux: true, showHotkeys: true },
  },
  {
    name: 'macOS web view',
    ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    want: { isMac: true, isWindows: false, isLinux: false, showHotkeys: true },
  },
  {
    name: 'an unknown platform',
    ua: 'Mozilla/5.0 (PlayStation; PlayStation 5/2.26) AppleWebKit/605.1.15',
    want: { isMac: false, isWindows: false, isLinux: false, showHotkeys: false },
  },
  { name: 'no user agent', ua: undefined, want: { isMac: false, isWindows: false, isLinux: false, showHotkeys: false } },
];

test('platform flags follow the user agent, and Linux shows the shortcut controls', () => {
  for (const { name, ua, want } of USER_AGENTS) {
    assert.deepEqual({ ...detectPlatform(ua) }, want, name);
  }
});

test('the flags exported at load come from the page navigator', async (t) => {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  t.after(() => {
    if (saved) Object.defineProperty(globalThis, 'navigator', saved);
    else delete globalThis.navigator;
  });
  Object.defineProperty(globalThis, 'navigator', {
    value: { userAgent: USER_AGENTS[1].ua },
    configurable: true,
    writable: true,
  });
  // A query string gives a fresh instance of the module, evaluated under this navigator.
  const linux = await import('../js/platform.js?ua=linux');
  assert.equal(linux.IS_LINUX, true);
  assert.equal(linux.IS_WINDOWS, false);
  assert.equal(linux.IS_MAC, false);
  assert.equal(linux.SHOW_HOTKEYS, true);
});

// Labels are the same on every platform that shows shortcuts (Linux reads like Windows).
const LABELS = [
  [DEFAULT_HOTKEY_TOGGLE, 'Alt+Space'],
  [DEFAULT_HOTKEY_PTT, 'Alt+R'],
  ['CommandOrControl+Shift+KeyA', 'Ctrl+Shift+A'],
  ['CmdOrCtrl+Digit1', 'Ctrl+1'],
  ['Super+KeyD', 'Win+D'],
  ['Cmd+KeyQ', 'Win+Q'],
  ['Meta+Command+F2', 'Win+Win+F2'],
  ['Control+Numpad5', 'Ctrl+Num5'],
  ['ctrl+NumpadAdd', 'Ctrl+NumAdd'],
  ['Alt+ArrowUp', 'Alt+Up'],
  ['Option+Opt+Enter', 'Alt+Alt+Enter'],
  ['SHIFT+F5', 'Shift+F5'],
  [' Alt + KeyR ', 'Alt+R'],
  ['Alt++Space', 'Alt+Space'],
  ['Control+Keyboard', 'Ctrl+Keyboard'],
  ['Control+Digit10', 'Ctrl+Digit10'],
  ['constructor+KeyA', 'constructor+A'],
  ['', ''],
  ['+', ''],
  [' + ', ''],
  [null, ''],
  [undefined, ''],
  [42, ''],
];

test('stored shortcuts read as the labels the user sees', () => {
  for (const [stored, label] of LABELS) {
    assert.equal(formatHotkey(stored), label, `formatHotkey(${JSON.stringify(stored)})`);
  }
});

const key = (code, mods = {}) => ({
  code,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

const PRESSES = [
  { name: 'Ctrl, Shift and K', event: key('KeyK', { ctrlKey: true, shiftKey: true }), shortcut: 'Control+Shift+KeyK', rejection: null },
  { name: 'logo, Alt and Space', event: key('Space', { metaKey: true, altKey: true }), shortcut: 'Super+Alt+Space', rejection: null },
  { name: 'all four modifiers', event: key('KeyZ', { shiftKey: true, altKey: true, ctrlKey: true, metaKey: true }), shortcut: 'Super+Control+Alt+Shift+KeyZ', rejection: null },
  { name: 'F13 alone', event: key('F13'), shortcut: 'F13', rejection: null },
  { name: 'F1 alone', event: key('F1'), shortcut: 'F1', rejection: null },
  { name: 'F24 alone', event: key('F24'), shortcut: 'F24', rejection: null },
  { name: 'F25 alone', event: key('F25'), shortcut: null, rejection: 'needs-modifier' },
  { name: 'K alone', event: key('KeyK'), shortcut: null, rejection: 'needs-modifier' },
  { name: 'Shift alone', event: key('ShiftLeft', { shiftKey: true }), shortcut: null, rejection: 'modifier-only' },
  { name: 'right Control with Alt held', event: key('ControlRight', { ctrlKey: true, altKey: true }), shortcut: null, rejection: 'modifier-only' },
  { name: 'the OS key', event: key('OSLeft', { metaKey: true }), shortcut: null, rejection: 'modifier-only' },
  { name: 'Tab with Ctrl', event: key('Tab', { ctrlKey: true }), shortcut: null, rejection: 'unsupported' },
  { name: 'CapsLock with Alt', event: key('CapsLock', { altKey: true }), shortcut: null, rejection: 'unsupported' },
  { name: 'ContextMenu', event: key('ContextMenu', { shiftKey: true }), shortcut: null, rejection: 'unsupported' },
  { name: 'Fn', event: key('Fn', { ctrlKey: true }), shortcut: null, rejection: 'unsupported' },
  { name: 'no code', event: key('', { ctrlKey: true }), shortcut: null, rejection: 'unsupported' },
  { name: 'no event', event: undefined, shortcut: null, rejection: 'unsupported' },
];

test('key presses become stored shortcuts or say why they cannot', () => {
  for (const { name, event, shortcut, rejection } of PRESSES) {
    assert.equal(shortcutFromEvent(event), shortcut, `${name}: shortcut`);
    assert.equal(shortcutRejection(event), rejection, `${name}: rejection`);
  }
});

test('a captured shortcut reads back as the keys that were pressed', () => {
  const stored = shortcutFromEvent(key('Digit7', { ctrlKey: true, altKey: true }));
  assert.equal(stored, 'Control+Alt+Digit7');
  assert.equal(formatHotkey(stored), 'Ctrl+Alt+7');
});
