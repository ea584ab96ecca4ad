// The main window's shared state: one reactive store that every view reads and writes, the one
// toast of the window and the forced return to the sign-in panel. Nothing here is kept in local
// storage; the window rebuilds the store from the back end at every launch.

import { reactive } from './vendor/vue.esm-browser.prod.js';
import * as api from './api.js';
import { DEFAULT_HOTKEY_PTT, DEFAULT_HOTKEY_TOGGLE } from './platform.js';

export const DEFAULT_TOAST_MS = 3500;
const REFUSED_SIGN_IN_TOAST_MS = 8000;

// The settings record until get_settings replaces it wholesale; the other keys of the record
// arrive with that first read.
export function initialSettings() {
  return {
    geminiApiKey: '',
    modelName: 'gpt-4o-mini-transcribe',
    noteCounter: 0,
    hotkeyToggle: DEFAULT_HOTKEY_TOGGLE,
    hotkeyPtt: DEFAULT_HOTKEY_PTT,
    customVocabulary: '',
    autoUpdate: true,
    autoStart: false,
    enhancementLevel: 'balanced',
    enhancementPrompt: '',
  };
}

// A fresh copy of the store's fields at their launch values.
export function initialState() {
  return {
    notes: [],
    settings: initialSettings(),
    isRecording: false,
    isProcessing: false,
    // One entry per take in flight: {id, source, status, startedAt}.
    jobs: [],
    proxyEnabled: false,
    // Until true, no view may decide that a key is missing.
    settingsLoaded: false,
    activeNoteId: null,
    autoEnhanceNoteId: null,
    vocabSuggestions: [],
    vocabModalOpen: false,
    settingsPanelOpen: false,
    settingsPanelRequired: false,
    recoveryOpen: false,
    authSession: null,
    authPanelOpen: false,
    installWarning: '',
    welcomeOpen: false,
    // {message, type} with type "info" or "error", or null.
    toast: null,
    appVersion: '',
    updateReadyVersion: '',
    online: true,
    // Meaningful only while `online` is false.
    internet: true,
    pendingRecordings: [],
  };
}

export const store = reactive(initialState());

// A showToast over any object with a `toast` field. One toast at a time: a new one replaces
// the one shown at once and gets its own full duration. Timers are injectable for tests; the
// defaults look the page's timer functions up per call.
export function createToaster(target, timers = {}) {
  const setTimer = timers.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const clearTimer = timers.clearTimeout ?? ((id) => globalThis.clearTimeout(id));
  let pendingClear = null;
  return function showToast(message, type = 'info', duration = DEFAULT_TOAST_MS) {
    if (pendingClear !== null) {
      clearTimer(pendingClear);
      pendingClear = null;
    }
    target.toast = { message, type };
    const ms = Number.isFinite(duration) && duration >= 0 ? duration : DEFAULT_TOAST_MS;
    const timer = setTimer(() => {
      if (pendingClear !== timer) return;
      pendingClear = null;
      target.toast = null;
    }, ms);
    pendingClear = timer;
  };
}

export const showToast = createToaster(store);

// The fixed fragment of every sentence by which the back end asks for a fresh sign-in.
const REAUTH_FRAGMENT = 'sign in again';
const SERVER_SAID_MARKER = '(Server said:';

export function isReauthError(message) {
  return typeof message === 'string' && message.includes(REAUTH_FRAGMENT);
}

// The server's reason inside a rejected-session sentence. The back end words a refused session
// as "… please sign in again. Because: {reason}", so the text after "Because:" (trimmed) comes
// first; otherwise the text after "(Server said:" up to the next ")", trimmed. Empty when there
// is neither, when the parenthesis is never closed, or when the input is not text.
const BECAUSE_MARKER = 'Because:';

export function reauthDetail(message) {
  if (typeof message !== 'string') return '';
  const because = message.indexOf(BECAUSE_MARKER);
  if (because >= 0) return message.slice(because + BECAUSE_MARKER.length).trim();
  const start = message.indexOf(SERVER_SAID_MARKER);
  if (start < 0) return '';
  const from = start + SERVER_SAID_MARKER.length;
  const end = message.indexOf(')', from);
  if (end < 0) return '';
  return message.slice(from, end).trim();
}

// A requireReauth over any store-shaped object, its toast and an operating-system notifier
// (title, body, action) → promise.
export function createReauth({ target, showToast: toast, notifyUser }) {
  return function requireReauth(reason = '') {
    // The notes stay in place: the panel covers them and a new sign-in reloads them.
    target.authSession = null;
    target.authPanelOpen = true;
    const detail = reauthDetail(reason);
    let title;
    let body;
    if (detail !== '') {
      const message = `Sign-in was refused: ${detail}. Please sign in again.`;
      toast(message, 'info', REFUSED_SIGN_IN_TOAST_MS);
      title = 'Quillan Deruz — sign-in refused';
      body = `${detail}. Any recording in progress is saved. Sign in again to transcribe it.`;
    } else {
      toast('Session expired — please sign in again', 'info', DEFAULT_TOAST_MS);
      title = 'Quillan Deruz — sign in again';
      body = 'Your Google session has expired. Sign in to keep transcribing.';
    }
    // The main window is usually hidden when a session lapses, so the system notification is
    // what the user actually sees; its failure changes nothing here.
    try {
      Promise.resolve(notifyUser(title, body, 'sign-in')).catch(() => {});
    } catch {
      // A notifier that throws at once is ignored the same way.
    }
  };
}

export const requireReauth = createReauth({
  target: store,
  showToast,
  notifyUser: (title, body, action) => api.notifyUser(title, body, action),
});
