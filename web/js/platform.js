// Which desktop the web view runs on, the two default global shortcuts, and the two directions
// between a stored shortcut and what the user sees or presses. The stored form ("Alt+KeyR") is
// the one the back end parses when it binds the shortcuts, so a capture lands in settings.json
// exactly as produced here.
//
// Imports cleanly without a browser: the user agent is read from `navigator` only if it exists.

// Platform flags of any user-agent text. Linux uses the Windows-style labels and captures
// (Ctrl, Alt, Shift, Win): the program's web view there (WebKitGTK) names neither Windows nor
// macOS, and without this case the shortcut controls and hints would never show on Linux.
export function detectPlatform(userAgent) {
  const ua = typeof userAgent === 'string' ? userAgent.toLowerCase() : '';
  const isMac = ua.includes('mac');
  const isWindows = ua.includes('windows') || ua.includes('win32') || ua.includes('win64');
  const isLinux = !isMac && !isWindows && ua.includes('linux');
  return Object.freeze({
    isMac,
    isWindows,
    isLinux,
    showHotkeys: isMac || isWindows || isLinux,
  });
}

function currentUserAgent() {
  try {
    const nav = globalThis.navigator;
    return nav && typeof nav.userAgent === 'string' ? nav.userAgent : '';
  } catch {
    return '';
  }
}

// Fixed for the life of the page: a view that must follow another platform loads the module
// afresh.
const PLATFORM = detectPlatform(currentUserAgent());
export const IS_MAC = PLATFORM.isMac;
export const IS_WINDOWS = PLATFORM.isWindows;
export const IS_LINUX = PLATFORM.isLinux;
// Views show shortcut hints and the shortcut controls only when this is true.
export const SHOW_HOTKEYS = PLATFORM.showHotkeys;

export const DEFAULT_HOTKEY_TOGGLE = 'Alt+Space';
export const DEFAULT_HOTKEY_PTT = 'Alt+KeyR';

// Every modifier word a stored shortcut may hold, lower-cased, with the label the user reads.
// A Map, so that a part such as "constructor" is a key and not an inherited property.
const MODIFIER_LABELS = new Map([
  ['commandorcontrol', 'Ctrl'],
  ['cmdorctrl', 'Ctrl'],
  ['command', 'Win'],
  ['cmd', 'Win'],
  ['super', 'Win'],
  ['meta', 'Win'],
  ['control', 'Ctrl'],
  ['ctrl', 'Ctrl'],
  ['alt', 'Alt'],
  ['option', 'Alt'],
  ['opt', 'Alt'],
  ['shift', 'Shift'],
]);

function keyLabel(code) {
  if (code.length === 4 && code.startsWith('Key')) return code.slice(3);
  if (code.length === 6 && /^Digit[0-9]$/.test(code)) return code.slice(5);
  if (code.startsWith('Numpad')) return `Num${code.slice(6)}`;
  if (code.startsWith('Arrow')) return code.slice(5);
  return code;
}

// The label of a stored shortcut: "CommandOrControl+Shift+KeyA" reads "Ctrl+Shift+A". Anything
// that is not a non-empty text, or has no parts, reads as the empty text.
export function formatHotkey(shortcut) {
  if (typeof shortcut !== 'string' || shortcut === '') return '';
  return shortcut
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part !== '')
    .map((part) => MODIFIER_LABELS.get(part.toLowerCase()) ?? keyLabel(part))
    .join('+');
}

// Shift, Control, Alt, Meta or OS pressed on its own, optionally as its left or right key.
const MODIFIER_CODE = /^(Shift|Control|Alt|Meta|OS)(Left|Right)?$/;
// Keys that can never be part of a global shortcut.
const UNSUPPORTED_CODES = new Set(['Tab', 'CapsLock', 'ContextMenu', 'Fn']);
// The function keys, which are the only keys allowed without a modifier.
const FUNCTION_KEY = /^F([1-9]|1[0-9]|2[0-4])$/;

function eventCode(event) {
  const code = event ? event.code : undefined;
  return typeof code === 'string' && code !== '' ? code : null;
}

// The stored shortcut for a key press, or null when the press cannot be one. Modifiers are
// written in one fixed order (Super, Control, Alt, Shift) whatever order they were pressed in.
export function shortcutFromEvent(event) {
  const code = eventCode(event);
  if (code === null || MODIFIER_CODE.test(code) || UNSUPPORTED_CODES.has(code)) return null;
  const modifiers = [];
  if (event.metaKey) modifiers.push('Super');
  if (event.ctrlKey) modifiers.push('Control');
  if (event.altKey) modifiers.push('Alt');
  if (event.shiftKey) modifiers.push('Shift');
  if (modifiers.length === 0) return FUNCTION_KEY.test(code) ? code : null;
  return [...modifiers, code].join('+');
}

// Why a key press is not a shortcut, or null when it is one: "modifier-only" (keep waiting and
// say nothing), "needs-modifier" (a plain key would fire in every application) or "unsupported".
export function shortcutRejection(event) {
  const code = eventCode(event);
  if (code === null) return 'unsupported';
  if (MODIFIER_CODE.test(code)) return 'modifier-only';
  if (UNSUPPORTED_CODES.has(code)) return 'unsupported';
  return shortcutFromEvent(event) === null ? 'needs-modifier' : null;
}
