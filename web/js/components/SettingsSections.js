// The sections of the Settings panel whose controls act the moment they are touched, because a
// user may flip a switch and then dismiss the panel with Esc: spoken language, theme, system
// permissions, launch at login, calls, recordings and diagnostics, and updates. Save never
// writes them. Every switch follows one rule: show the new value at once, send it, keep it in
// the store on success, and on failure put it back and say why, so that the panel never shows a
// preference that is not stored.
//
// The state lives as long as the Settings panel component (a download started here keeps its
// progress across closing and reopening); the panel calls `load` at each opening and renders
// the sections in its body order. Sections whose back end does not exist in this build are
// left out through `features` (see components/App.js).

import { h, reactive } from '../vendor/vue.esm-browser.prod.js';
import { errorText } from '../bridge.js';

export const TRANSCRIPTION_LANGUAGES = Object.freeze([
  { value: '', label: 'Detect automatically' },
  { value: 'uk', label: 'Ukrainian' },
  { value: 'en', label: 'English' },
  { value: 'pl', label: 'Polish' },
  { value: 'de', label: 'German' },
  { value: 'es', label: 'Spanish' },
  { value: 'fr', label: 'French' },
]);

export const THEMES = Object.freeze([
  { value: 'auto', label: 'Auto (System)' },
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Dark' },
]);

const THEME_KEY = 'theme';

// Permission status → the label shown and its look.
export function statusDisplay(status) {
  switch (status) {
    case 'granted':
      return { label: 'Granted', look: 'good' };
    case 'denied':
      return { label: 'Denied', look: 'bad' };
    case 'notdetermined':
      return { label: 'Not requested', look: 'warning' };
    default:
      return { label: 'Unknown', look: 'warning' };
  }
}

function storageOf(win) {
  try {
    return win && win.localStorage ? win.localStorage : null;
  } catch {
    return null;
  }
}

// The stored theme choice: "light", "dark", or "auto" when none (or anything else) is stored.
export function readTheme(win = globalThis.window) {
  try {
    const stored = storageOf(win)?.getItem(THEME_KEY);
    return stored === 'light' || stored === 'dark' ? stored : 'auto';
  } catch {
    return 'auto';
  }
}

// "auto" follows the system: no attribute on the document root and no stored key.
export function applyTheme(theme, win = globalThis.window) {
  const root = win && win.document ? win.document.documentElement : null;
  const storage = storageOf(win);
  try {
    if (theme === 'light' || theme === 'dark') {
      root?.setAttribute('data-theme', theme);
      storage?.setItem(THEME_KEY, theme);
    } else {
      root?.removeAttribute('data-theme');
      storage?.removeItem(THEME_KEY);
    }
  } catch {
    // A storage that refuses keeps the choice for this page only.
  }
}

// Applied when the module loads, before the panel first opens, so that the window never
// flashes the wrong theme.
if (globalThis.window && globalThis.window.document) {
  const stored = readTheme();
  if (stored !== 'auto')
    globalThis.window.document.documentElement.setAttribute('data-theme', stored);
}

function joined(list, separator) {
  return Array.isArray(list) ? list.map(String).join(separator) : '';
}

export const DISCLOSURE_UNREAD =
  'Quillan could not read what it reports about your recordings, so it cannot say here. ' +
  'Open Settings again to check; failures are written to a local log you can copy above.';

// What the program sends about recordings, from `recovery_log_status`; null means not answered.
// A status that could not be read says so: the back end does send alerts, so "nothing is
// reported" would be untrue.
export function disclosureText(status) {
  if (!status || typeof status !== 'object') return 'Checking what Quillan reports…';
  if (status.readFailed === true) return DISCLOSURE_UNREAD;
  const alerts = status.alerts;
  let alertsSentence = '';
  if (alerts && typeof alerts === 'object' && alerts.enabled === true) {
    alertsSentence =
      'When a transcription or a paste fails, or Quillan has to switch to a backup model, it ' +
      `sends the Quillan team a short report: ${joined(alerts.sends, '; ')}. ` +
      `It never sends: ${joined(alerts.neverSends, '; ')}.`;
  }
  if (status.enabled === true) {
    const outcome =
      'Quillan reports the outcome of each recording to the team’s admin log: ' +
      `${joined(status.sends, '; ')}. It never sends: ${joined(status.neverSends, '; ')}.`;
    return alertsSentence ? `${outcome} ${alertsSentence}` : outcome;
  }
  if (alertsSentence) {
    return (
      'Quillan does not keep a per-recording log on a server. ' +
      `${alertsSentence} Failures are also written to a local log you can copy above.`
    );
  }
  return (
    'This build does not report anything about your recordings to a server. Failures are ' +
    'written to a local log you can copy above.'
  );
}

// The sentence of the "Check now" button for an answer of `detect_call_now`.
export function callCheckSentence(answer) {
  const result = answer && typeof answer === 'object' ? answer : {};
  if (!result.supported) return 'This build cannot watch the microphone on this operating system.';
  if (!result.readable) return 'The system would not say which apps are using the microphone.';
  if (result.call && typeof result.call === 'object') {
    return `Detected: ${result.call.appName} is using your microphone now.`;
  }
  const capturing = Array.isArray(result.capturing) ? result.capturing : [];
  if (capturing.length > 0) {
    return `No call app detected. Using the microphone right now: ${capturing.join(', ')}`;
  }
  const scanned = Number(result.scanned) || 0;
  if (scanned > 0) {
    return `Checked ${scanned} app${scanned === 1 ? '' : 's'}; none is using your microphone right now.`;
  }
  return 'The microphone list came back empty — Quillan found nothing to check.';
}

// Percent of a download, or null while the size is unknown.
export function downloadPercent(progress) {
  const total = progress ? progress.total : null;
  if (typeof total !== 'number' || !(total > 0)) return null;
  const downloaded = Number(progress.downloaded) || 0;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

// What the updates section shows: the state, the version, the button and the status line.
export function updateView({
  panelState,
  panelVersion,
  downloading,
  readyVersion,
  progress,
  runningVersion,
}) {
  let state = panelState;
  if (downloading) state = 'downloading';
  else if (readyVersion) state = 'ready';
  const version = readyVersion || panelVersion || '';
  let button;
  switch (state) {
    case 'checking':
      button = { label: 'Checking…', action: null };
      break;
    case 'downloading':
      button = { label: 'Downloading…', action: null };
      break;
    case 'available':
      button = { label: `Install ${version}`, action: 'install' };
      break;
    case 'ready':
      button = { label: 'Restart now', action: 'restart' };
      break;
    default:
      button = { label: 'Check for updates', action: 'check' };
  }
  const percent = downloadPercent(progress);
  let status = '';
  if (state === 'uptodate') status = `You're on the latest version (${runningVersion})`;
  else if (state === 'available') status = `Version ${version} is available`;
  else if (state === 'ready') status = `Version ${version} installed — restart to use it`;
  else if (state === 'downloading')
    status = percent === null ? 'Downloading…' : `Downloading… ${percent}%`;
  return { state, version, button, status, percent: state === 'downloading' ? percent : null };
}

function lineCount(text) {
  if (typeof text !== 'string' || text === '') return 0;
  return text.replace(/\n$/, '').split('\n').length;
}

// Small render helpers shared with the panel.
// A section: its title (with an optional control beside it) and its content.
export function sectionBlock(title, children, { action = null } = {}) {
  const heading = h('h3', { class: 'settings-section-title' }, title);
  return h('section', { class: 'settings-section' }, [
    action ? h('div', { class: 'settings-section-head' }, [heading, action]) : heading,
    ...children,
  ]);
}

export function hint(text, extra = {}) {
  return h('p', { class: 'settings-hint', ...extra }, text);
}

export function switchRow({ label, checked, disabled = false, onChange, name }) {
  return h('label', { class: ['settings-switch', disabled ? 'disabled' : null] }, [
    h('input', {
      type: 'checkbox',
      role: 'switch',
      name,
      checked,
      disabled,
      onChange: (event) => onChange(event.target.checked),
    }),
    h('span', { class: 'settings-switch-track', 'aria-hidden': 'true' }),
    h('span', { class: 'settings-switch-label' }, label),
  ]);
}

function button(label, onClick, { disabled = false, kind = 'btn btn-small', title } = {}) {
  return h('button', { type: 'button', class: kind, disabled, title, onClick }, label);
}

// The sections' state and behaviour over the command client `api`, the store and the toast.
export function createImmediateSections({
  api,
  store,
  showToast,
  features = {},
  win = globalThis.window,
}) {
  const state = reactive({
    language: '',
    theme: 'auto',
    autoStart: false,
    callDetect: false,
    callRecording: false,
    autoUpdate: true,
    // null while unknown, then true or false.
    systemAudio: null,
    autoStartStatus: null,
    permissions: null,
    permissionsLoading: false,
    callSentence: '',
    callChecking: false,
    diagnosticsSentence: '',
    alertSentence: '',
    alertSending: false,
    recoveryStatus: null,
    update: {
      state: 'idle',
      version: '',
      notes: '',
      error: '',
      downloading: false,
      progress: { downloaded: 0, total: null },
    },
  });
  let unsubscribeProgress = null;

  // One switch change: shown at once, stored on success, put back with its sentence on failure.
  async function flip(field, next, send, failure, { onSuccess } = {}) {
    const previous = state[field];
    state[field] = next;
    try {
      await send(next);
      if (onSuccess) onSuccess(next);
    } catch (error) {
      state[field] = previous;
      showToast(`${failure}${errorText(error)}`, 'error');
    }
  }

  async function readAutoStartStatus() {
    try {
      state.autoStartStatus = await api.autoStartStatus();
    } catch {
      state.autoStartStatus = null;
    }
  }

  async function readPermissions() {
    state.permissionsLoading = true;
    try {
      const report = await api.checkPermissions();
      state.permissions = report && typeof report === 'object' ? report : null;
    } catch (error) {
      console.error('[quillan] Failed to check permissions:', error);
      state.permissions = null;
    } finally {
      state.permissionsLoading = false;
    }
  }

  function syncUpdateFromStore() {
    if (state.update.downloading) return;
    state.update.error = '';
    if (store.updateReadyVersion) {
      state.update.state = 'ready';
      state.update.version = store.updateReadyVersion;
    } else {
      state.update.state = 'idle';
      state.update.version = '';
    }
  }

  // The loads of every opening; none is awaited, failures leave the previous values.
  function load() {
    const settings = store.settings || {};
    state.theme = readTheme(win);
    state.language =
      typeof settings.transcriptionLanguage === 'string' ? settings.transcriptionLanguage : '';
    state.autoStart = settings.autoStart === true;
    state.callDetect = settings.callDetectEnabled === true;
    state.callRecording = settings.callRecordingEnabled === true;
    state.autoUpdate = settings.autoUpdate !== false;
    state.alertSentence = '';
    readAutoStartStatus();
    if (features.calls) {
      api.systemAudioSupported().then((supported) => {
        state.systemAudio = supported === true;
        console.info(`[quillan] Settings: system audio can be recorded: ${state.systemAudio}`);
      });
    }
    if (features.recovery) {
      api.recoveryLogStatus().then((status) => {
        state.recoveryStatus = status;
      });
    }
    if (features.updates) syncUpdateFromStore();
    readPermissions();
  }

  // Lives as long as the panel: a download started here keeps its bar across reopening.
  function subscribe() {
    if (!features.updates || unsubscribeProgress) return;
    const pending = api.onUpdateProgress((event) => {
      const payload = event && event.payload ? event.payload : {};
      state.update.progress = {
        downloaded: Number(payload.downloaded) || 0,
        total: typeof payload.total === 'number' ? payload.total : null,
      };
    });
    unsubscribeProgress = pending;
    Promise.resolve(pending).catch(() => {
      unsubscribeProgress = null;
    });
  }

  function dispose() {
    const pending = unsubscribeProgress;
    unsubscribeProgress = null;
    if (pending) {
      Promise.resolve(pending)
        .then((unlisten) => (typeof unlisten === 'function' ? unlisten() : undefined))
        .catch(() => {});
    }
  }

  // ---- Behaviour of the controls ----

  async function changeLanguage(value) {
    const previous = state.language;
    state.language = value;
    try {
      await api.saveTranscriptionLanguage(value);
      store.settings.transcriptionLanguage = value;
    } catch (error) {
      state.language = previous;
      showToast(`Could not save the language: ${errorText(error)}`, 'error');
    }
  }

  function changeTheme(value) {
    state.theme = value;
    applyTheme(value, win);
  }

  function changeAutoStart(next) {
    return flip(
      'autoStart',
      next,
      (value) => api.saveAutoStart(value),
      'Could not change launch at login: ',
      {
        onSuccess: (value) => {
          store.settings.autoStart = value;
          // So that a drift warning clears at once.
          readAutoStartStatus();
        },
      },
    );
  }

  function changeCallDetect(next) {
    return flip(
      'callDetect',
      next,
      (value) => api.saveCallDetectEnabled(value),
      'Could not save the call-detection preference: ',
      { onSuccess: (value) => (store.settings.callDetectEnabled = value) },
    );
  }

  function changeCallRecording(next) {
    return flip(
      'callRecording',
      next,
      (value) => api.saveCallRecordingEnabled(value),
      'Could not save the call-recording preference: ',
      { onSuccess: (value) => (store.settings.callRecordingEnabled = value) },
    );
  }

  function changeAutoUpdate(next) {
    return flip(
      'autoUpdate',
      next,
      (value) => api.saveAutoUpdate(value),
      'Could not save the update preference: ',
      {
        onSuccess: (value) => (store.settings.autoUpdate = value),
      },
    );
  }

  async function checkCallNow() {
    state.callChecking = true;
    try {
      state.callSentence = callCheckSentence(await api.detectCallNow());
    } catch (error) {
      state.callSentence = `Check failed: ${errorText(error)}`;
    } finally {
      state.callChecking = false;
    }
  }

  async function testNotification() {
    try {
      await api.testCallNotification();
      state.callSentence =
        'The desktop accepted the notification. If nothing appeared, check Do Not Disturb and the ' +
        "desktop's notification settings for Quillan-Deruz.";
    } catch (error) {
      state.callSentence = `The notification could not be shown: ${errorText(error)}`;
    }
  }

  async function resetDismissed() {
    try {
      await api.resetCallDetectIgnored();
      store.settings.callDetectIgnoredApps = [];
      showToast('Quillan will offer to record calls in every supported app again.');
    } catch (error) {
      showToast(`Could not clear the list: ${errorText(error)}`, 'error');
    }
  }

  async function copyDiagnostics() {
    try {
      const text = await api.copyDiagnostics();
      state.diagnosticsSentence = `Copied ${lineCount(text)} lines to the clipboard — paste them into the ticket.`;
    } catch (error) {
      state.diagnosticsSentence = `Could not copy: ${errorText(error)}`;
    }
  }

  async function sendTestAlert() {
    state.alertSending = true;
    try {
      const answer = await api.sendTestAlert();
      state.alertSentence = typeof answer === 'string' ? answer : String(answer ?? '');
    } catch (error) {
      state.alertSentence = errorText(error).replace(/^Error: /, '');
    } finally {
      state.alertSending = false;
    }
  }

  async function openMicrophoneSettings() {
    try {
      await api.openOsSettings('microphone');
    } catch (error) {
      showToast(`Could not open the desktop's settings: ${errorText(error)}`, 'error');
    }
  }

  async function checkUpdate() {
    const update = state.update;
    update.error = '';
    update.state = 'checking';
    try {
      const status = (await api.checkForUpdate()) || {};
      update.version = typeof status.version === 'string' ? status.version : '';
      update.notes = typeof status.notes === 'string' ? status.notes : '';
      if (status.restartPending) {
        store.updateReadyVersion = update.version;
        update.state = 'ready';
      } else {
        update.state = status.available ? 'available' : 'uptodate';
      }
    } catch (error) {
      update.error = errorText(error);
      update.state = 'error';
    }
  }

  async function installUpdate() {
    const update = state.update;
    update.error = '';
    update.progress = { downloaded: 0, total: null };
    update.state = 'downloading';
    update.downloading = true;
    try {
      const status = (await api.downloadAndInstallUpdate()) || {};
      const version =
        typeof status.version === 'string' && status.version ? status.version : update.version;
      update.version = version;
      store.updateReadyVersion = version;
      update.state = 'ready';
    } catch (error) {
      update.error = errorText(error);
      update.state = 'error';
    } finally {
      update.downloading = false;
    }
  }

  async function restartUpdate() {
    try {
      await api.restartToUpdate();
    } catch (error) {
      showToast(errorText(error), 'error', 6000);
    }
  }

  // ---- Rendering ----

  function renderLanguage() {
    return sectionBlock('Spoken Language', [
      h(
        'select',
        {
          class: 'settings-select',
          'aria-label': 'Spoken Language',
          value: state.language,
          onChange: (event) => changeLanguage(event.target.value),
        },
        TRANSCRIPTION_LANGUAGES.map((language) =>
          h(
            'option',
            { value: language.value, selected: language.value === state.language },
            language.label,
          ),
        ),
      ),
      hint(
        'Telling the model which language to expect improves accuracy on anything that is not ' +
          'English. Mixing in English words is fine — pick the language you mostly speak. Leave it ' +
          'on automatic if a recording is genuinely half one language and half another, and use ' +
          'Custom Vocabulary below to pin the spelling of terms it keeps getting wrong.',
      ),
    ]);
  }

  function renderTheme() {
    return sectionBlock('Theme', [
      h(
        'select',
        {
          class: 'settings-select',
          'aria-label': 'Theme',
          value: state.theme,
          onChange: (event) => changeTheme(event.target.value),
        },
        THEMES.map((theme) =>
          h('option', { value: theme.value, selected: theme.value === state.theme }, theme.label),
        ),
      ),
    ]);
  }

  function renderPermissions() {
    const children = [];
    const report = state.permissions;
    if (!report) {
      children.push(
        hint(
          state.permissionsLoading ? 'Checking permissions…' : 'Unable to read permission status.',
        ),
      );
    } else {
      const microphone = statusDisplay(report.microphone);
      children.push(
        h('div', { class: 'settings-row' }, [
          h('span', { class: 'settings-label' }, 'Microphone'),
          h('span', { class: 'settings-row-actions' }, [
            h('span', { class: ['permission-status', microphone.look] }, microphone.label),
            button('Open sound settings', openMicrophoneSettings, {
              title: "Open the desktop's sound and privacy settings",
            }),
          ]),
        ]),
      );
      if (report.microphone === 'denied') {
        children.push(
          hint(
            "Enable microphone access in your desktop's privacy or sound settings, then press Recheck.",
          ),
        );
      } else if (report.microphone === 'notdetermined') {
        children.push(hint('You will be prompted the first time you record.'));
      }
    }
    return sectionBlock('System permissions', children, {
      action: button(state.permissionsLoading ? 'Checking…' : 'Recheck', readPermissions, {
        disabled: state.permissionsLoading,
        title: 'Re-check permissions',
      }),
    });
  }

  function renderStartup() {
    const children = [
      switchRow({
        label: 'Launch Quillan when I log in',
        name: 'autoStart',
        checked: state.autoStart,
        onChange: changeAutoStart,
      }),
    ];
    if (state.autoStartStatus && state.autoStartStatus.drifted === true) {
      children.push(
        h('div', { class: 'settings-warning', role: 'status' }, [
          h(
            'p',
            { class: 'settings-warning-text' },
            'Launch at login was turned off outside Quillan, so it will not start with your computer any more.',
          ),
          button('Turn it back on', () => changeAutoStart(true)),
        ]),
      );
    }
    children.push(
      hint(
        'From your next login, Quillan starts with your computer and waits in the tray, so the ' +
          'recording hotkeys work without opening it first. It opens no window and does not take focus.',
      ),
    );
    return sectionBlock('Startup', children);
  }

  function renderCalls() {
    const children = [];
    if (features.calls) {
      children.push(
        switchRow({
          label: 'Offer to record when I join a call',
          name: 'callDetect',
          checked: state.callDetect,
          onChange: changeCallDetect,
        }),
        hint(
          'When Slack, Zoom, Teams, Webex or Discord has been using your microphone for a few ' +
            'seconds, Quillan sends you a notification with a Start recording button. Quillan never ' +
            'starts recording on its own — a call has other people in it, so that stays your ' +
            'decision. Browsers are not watched: a Meet tab looks exactly like any other page using ' +
            'the microphone.',
        ),
      );
    }
    const buttons = [];
    if (features.calls) {
      buttons.push(
        button(state.callChecking ? 'Checking…' : 'Check now', checkCallNow, {
          disabled: state.callChecking,
        }),
        button('Send a test notification', testNotification),
        button('Reset dismissed apps', resetDismissed),
      );
    }
    if (features.diagnostics) buttons.push(button('Copy diagnostics', copyDiagnostics));
    if (buttons.length > 0) children.push(h('div', { class: 'settings-buttons' }, buttons));
    if (state.diagnosticsSentence)
      children.push(hint(state.diagnosticsSentence, { class: 'settings-hint settings-result' }));
    if (state.callSentence)
      children.push(hint(state.callSentence, { class: 'settings-hint settings-result' }));
    if (features.calls) {
      let note;
      if (state.systemAudio === null)
        note = 'Checking whether this computer can record system audio…';
      else if (state.systemAudio) {
        note =
          'Records what you hear as well as what you say, so a huddle transcript includes everyone ' +
          'instead of just your half. Use headphones — on speakers your microphone also picks up the ' +
          'other side, which muddies the recording.';
      } else note = 'Not available — the system reported no playback device to record from.';
      children.push(
        switchRow({
          label: 'Record the other side of the call too',
          name: 'callRecording',
          checked: state.callRecording,
          disabled: state.systemAudio !== true,
          onChange: changeCallRecording,
        }),
        hint(note),
      );
    }
    return sectionBlock('Calls', children);
  }

  function renderRecordings({ openRecoveryCenter }) {
    const children = [];
    if (features.recovery) {
      children.push(
        hint(
          'The Recovery Center lists recordings Quillan has not finished delivering. Nothing in it ' +
            'is lost — each one still has either its transcript or its audio, and can be saved from there.',
        ),
      );
    }
    const buttons = [];
    if (features.recovery) buttons.push(button('Open Recovery Center', openRecoveryCenter));
    buttons.push(
      button(state.alertSending ? 'Sending…' : 'Send a test alert', sendTestAlert, {
        disabled: state.alertSending,
      }),
    );
    children.push(h('div', { class: 'settings-buttons' }, buttons));
    if (state.alertSentence)
      children.push(hint(state.alertSentence, { class: 'settings-hint settings-result' }));
    if (features.recovery) children.push(hint(disclosureText(state.recoveryStatus)));
    return sectionBlock('Recordings and diagnostics', children);
  }

  function renderUpdates() {
    const update = state.update;
    const view = updateView({
      panelState: update.state,
      panelVersion: update.version,
      downloading: update.downloading,
      readyVersion: store.updateReadyVersion,
      progress: update.progress,
      runningVersion: store.appVersion,
    });
    const actions = { check: checkUpdate, install: installUpdate, restart: restartUpdate };
    const children = [
      switchRow({
        label: 'Install updates automatically',
        name: 'autoUpdate',
        checked: state.autoUpdate,
        onChange: changeAutoUpdate,
      }),
      hint(
        'Quillan checks shortly after launch and installs new versions in the background. The ' +
          'update applies the next time you open the app — nothing is interrupted while you work.',
      ),
      h('div', { class: 'settings-row settings-update-row' }, [
        button(view.button.label, view.button.action ? actions[view.button.action] : undefined, {
          disabled: view.button.action === null,
        }),
        h('span', { class: 'settings-update-status', 'aria-live': 'polite' }, view.status),
      ]),
    ];
    if (view.percent !== null) {
      children.push(
        h(
          'div',
          {
            class: 'settings-progress',
            role: 'progressbar',
            'aria-valuenow': view.percent,
            'aria-valuemin': 0,
            'aria-valuemax': 100,
          },
          [h('div', { class: 'settings-progress-fill', style: { width: `${view.percent}%` } })],
        ),
      );
    }
    if (view.state === 'available' && update.notes) {
      children.push(h('p', { class: 'settings-hint settings-release-notes' }, update.notes));
    }
    if (update.error) children.push(h('p', { class: 'settings-error' }, update.error));
    if (store.appVersion) children.push(hint(`Installed version: ${store.appVersion}`));
    return sectionBlock('Updates', children);
  }

  return {
    state,
    load,
    subscribe,
    dispose,
    renderLanguage,
    renderTheme,
    renderPermissions,
    renderStartup,
    renderCalls,
    renderRecordings,
    renderUpdates,
  };
}
