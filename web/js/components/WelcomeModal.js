// The first-run guide of the main window: a few screens that greet the user, get a Gemini key
// when the build has no relay, let the user press both global shortcuts once to prove that they
// reach the program, and end on a summary. Finishing or skipping it stores a version mark, so it
// shows once per installation and again only when a later version of the flow is worth seeing.
// Mounted once by the root view, shown while the store's `welcomeOpen` is set.

import {
  computed,
  h,
  nextTick,
  onMounted,
  onUnmounted,
  reactive,
  ref,
  watch,
} from '../vendor/vue.esm-browser.prod.js';
import * as api from '../api.js';
import { errorText } from '../bridge.js';
import { iconCheck, iconClose, iconMic } from '../icons.js';
import { focusFirst, rememberOpener, trapTab } from '../modalFocus.js';
import { SHOW_HOTKEYS, formatHotkey } from '../platform.js';
import { createGrabWatch } from '../shortcutGrab.js';
import { showToast, store } from '../store.js';

export const WELCOME_KEY = 'quillan-welcome-done';
// Raised whenever the flow gains a screen that existing users should see.
export const WELCOME_VERSION = '3';
// Google AI Studio's API-key page, opened in the system browser (by Settings too).
export const GEMINI_KEY_URL = 'https://aistudio.google.com/app/apikey';

const TEST_MODE_REARM_MS = 30000;
const BROWSER_TOAST_MS = 6000;
const MIN_KEY_LENGTH = 20;

function storageOf(win) {
  try {
    return win && win.localStorage ? win.localStorage : null;
  } catch {
    return null;
  }
}

// Done only when the stored mark is the current version exactly; a storage that throws counts
// as not done, so the flow shows again at the next start.
export function isWelcomeDone(win = globalThis.window) {
  try {
    return storageOf(win)?.getItem(WELCOME_KEY) === WELCOME_VERSION;
  } catch {
    return false;
  }
}

export function markWelcomeDone(win = globalThis.window) {
  try {
    storageOf(win)?.setItem(WELCOME_KEY, WELCOME_VERSION);
  } catch {
    // Lost silently: the flow shows again at the next start.
  }
}

export function welcomeScreens(proxyEnabled, showHotkeys = SHOW_HOTKEYS) {
  const screens = ['welcome'];
  if (!proxyEnabled) screens.push('getKey', 'paste');
  if (showHotkeys) screens.push('hotkeys');
  screens.push('ready');
  return screens;
}

// The check of a key typed on the paste screen: an error sentence, or '' to go on (saving when
// `save` is true).
export function pastedKeyVerdict(draft, keyAlreadyValid) {
  const key = typeof draft === 'string' ? draft.trim() : '';
  if (key === '') {
    return keyAlreadyValid
      ? { error: '', save: false, key }
      : { error: 'Paste the key from Google AI Studio.', save: false, key };
  }
  if ([...key].length < MIN_KEY_LENGTH) {
    return {
      error: "That doesn't look like a full key — check you copied all of it.",
      save: false,
      key,
    };
  }
  return { error: '', save: true, key };
}

// What the shortcut rows say about one role, from the refused rows of `hotkey_status`.
export function roleConflict(conflicts, role) {
  const entry = Array.isArray(conflicts)
    ? conflicts.find((row) => row && row.role === role)
    : undefined;
  if (!entry) return { conflicted: false, duplicated: false, text: '' };
  const duplicated = entry.error === 'duplicate';
  return {
    conflicted: true,
    duplicated,
    text: duplicated
      ? 'Same as the recording shortcut — they must differ. Pick another in Settings'
      : 'Already used by another app — pick a different one in Settings',
  };
}

// The warning of the ready screen, or '' when no shortcut is refused.
export function readyWarning(conflicts) {
  const list = Array.isArray(conflicts) ? conflicts : [];
  if (list.length === 0) return '';
  if (list.some((row) => row && row.error === 'duplicate')) {
    return 'Toggle and push-to-talk hotkeys must differ, so push-to-talk will not work yet.';
  }
  if (list.length > 1)
    return 'Both shortcuts are already taken by other apps on this machine, so they will not work yet.';
  return 'That shortcut is already taken by another app on this machine, so it will not work yet.';
}

// Lucide's external-link, in the style of the shared icons.
function iconExternalLink(size = 16) {
  return h(
    'svg',
    {
      xmlns: 'http://www.w3.org/2000/svg',
      width: size,
      height: size,
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': 2,
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    [
      h('path', { d: 'M15 3h6v6' }),
      h('path', { d: 'M10 14 21 3' }),
      h('path', { d: 'M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6' }),
    ],
  );
}

export const WelcomeModal = {
  name: 'WelcomeModal',
  setup() {
    const win = globalThis.window;
    const panelRef = ref(null);
    const initialKey =
      store.settings && typeof store.settings.geminiApiKey === 'string'
        ? store.settings.geminiApiKey
        : '';
    const flow = reactive({
      step: 0,
      apiKeyDraft: initialKey,
      apiKeyError: '',
      savingKey: false,
      proxyEnabled: false,
      hotkeyConflicts: [],
      tested: { toggle: false, ptt: false },
    });
    const check = { running: false, timer: null, subscription: null };
    let restoreFocus = null;
    // A shortcut pressed here takes the focus until its key is up; only the user leaving the
    // window, or the window coming back, arms again.
    const grab = createGrabWatch({ win, onFocusLost: () => arm(), onFocusBack: () => arm() });

    const screens = computed(() => welcomeScreens(flow.proxyEnabled));
    const screen = computed(() => screens.value[Math.min(flow.step, screens.value.length - 1)]);
    const storedKey = () =>
      typeof store.settings.geminiApiKey === 'string' ? store.settings.geminiApiKey : '';
    const keyAlreadyValid = computed(() => storedKey().length > 10);
    const toggleLabel = computed(() => formatHotkey(store.settings.hotkeyToggle) || 'Alt+Space');
    const pttLabel = computed(() => formatHotkey(store.settings.hotkeyPtt) || 'Alt+R');

    async function readShortcutStatus() {
      try {
        const rows = await api.hotkeyStatus();
        flow.hotkeyConflicts = Array.isArray(rows)
          ? rows.filter((row) => row && row.registered === false)
          : [];
      } catch {
        flow.hotkeyConflicts = [];
      }
    }

    // ---- The shortcut check ----

    function arm() {
      if (!check.running) return;
      const doc = win.document;
      const on =
        !(flow.tested.toggle && flow.tested.ptt) && !doc.hidden && (doc.hasFocus() || grab.held);
      // Off only once the pressed key is up: off while push-to-talk is still held, its release
      // would go out as a real "hotkey-ptt-stop".
      if (!on && grab.held) {
        grab.afterRelease(arm);
        return;
      }
      api.setHotkeyTestMode(on).catch(() => {});
    }

    function onPressed(payload) {
      const role = payload ? payload.role : undefined;
      if (role !== 'toggle' && role !== 'ptt') return;
      if (check.running) grab.pressed();
      console.info(`[quillan] shortcut check heard the ${role} shortcut`);
      flow.tested[role] = true;
      arm();
    }

    function startCheck() {
      if (check.running) return;
      flow.tested.toggle = false;
      flow.tested.ptt = false;
      readShortcutStatus();
      check.running = true;
      if (check.subscription === null) {
        check.subscription = api.onHotkeyTestPressed(onPressed);
        check.subscription.catch(() => {
          check.subscription = null;
        });
      }
      grab.start();
      arm();
      // Said once the reports of presses are listened to.
      check.subscription
        .then(() => {
          if (check.running) console.info('[quillan] shortcut check started');
        })
        .catch(() => {});
      check.timer = setInterval(arm, TEST_MODE_REARM_MS);
      win.document.addEventListener('visibilitychange', arm);
    }

    function stopCheck() {
      if (!check.running) return;
      check.running = false;
      clearInterval(check.timer);
      check.timer = null;
      win.document.removeEventListener('visibilitychange', arm);
      grab.stop();
      api.setHotkeyTestMode(false).catch(() => {});
      const pending = check.subscription;
      check.subscription = null;
      if (pending) pending.then((unlisten) => unlisten()).catch(() => {});
    }

    // ---- Moving through the flow ----

    async function saveKey() {
      const verdict = pastedKeyVerdict(flow.apiKeyDraft, keyAlreadyValid.value);
      flow.apiKeyError = verdict.error;
      if (verdict.error) return false;
      if (!verdict.save) return true;
      flow.savingKey = true;
      try {
        await api.saveApiKey(verdict.key);
        store.settings.geminiApiKey = verdict.key;
        return true;
      } catch (error) {
        flow.apiKeyError = errorText(error);
        return false;
      } finally {
        flow.savingKey = false;
      }
    }

    function close() {
      stopCheck();
      markWelcomeDone(win);
      store.welcomeOpen = false;
      // Never leave a build without the relay with no key and no hint.
      if (!flow.proxyEnabled && storedKey().trim() === '') {
        store.settingsPanelOpen = true;
        store.settingsPanelRequired = true;
      }
    }

    function openSettings() {
      stopCheck();
      markWelcomeDone(win);
      store.welcomeOpen = false;
      store.settingsPanelOpen = true;
    }

    // The screen shown: the step within the current order, which loses the key screens once
    // the relay answers.
    const shownIndex = () => Math.min(flow.step, screens.value.length - 1);

    async function next() {
      if (flow.savingKey) return;
      if (screen.value === 'paste' && !(await saveKey())) return;
      const index = shownIndex();
      if (index >= screens.value.length - 1) close();
      else flow.step = index + 1;
    }

    function back() {
      const index = shownIndex();
      if (index > 0) flow.step = index - 1;
    }

    async function openKeyPage() {
      try {
        await api.openExternalUrl(GEMINI_KEY_URL);
      } catch {
        showToast(
          `Could not open browser — copy this URL: ${GEMINI_KEY_URL}`,
          'info',
          BROWSER_TOAST_MS,
        );
      }
    }

    watch(screen, (current) => {
      if (current === 'ready') readShortcutStatus();
      if (current === 'hotkeys' && store.welcomeOpen) startCheck();
      else stopCheck();
    });

    watch(
      () => store.welcomeOpen,
      (open) => {
        if (open) {
          restoreFocus = rememberOpener(win.document);
          focusFirst(panelRef.value);
          if (screen.value === 'hotkeys') startCheck();
        } else {
          stopCheck();
          const restore = restoreFocus;
          restoreFocus = null;
          // Settings may have opened in the same moment and taken focus; leave it there.
          if (restore && !store.settingsPanelOpen) nextTick(restore);
        }
      },
      { flush: 'post' },
    );

    // Focus follows the screen, so that the keyboard never lands outside the panel.
    watch(
      screen,
      () =>
        nextTick(() => {
          const panel = panelRef.value;
          if (panel && !panel.contains(win.document.activeElement)) focusFirst(panel);
        }),
      { flush: 'post' },
    );

    onMounted(() => {
      readShortcutStatus();
      api
        .proxyStatus()
        .then((status) => {
          flow.proxyEnabled = Boolean(status && status.enabled);
        })
        .catch(() => {});
      if (store.welcomeOpen) {
        nextTick(() => {
          restoreFocus = rememberOpener(win.document);
          focusFirst(panelRef.value);
        });
      }
    });

    onUnmounted(() => stopCheck());

    // ---- Rendering ----

    function shortcutStatus(role) {
      const conflict = roleConflict(flow.hotkeyConflicts, role);
      if (conflict.conflicted) return h('span', { class: 'welcome-status bad' }, conflict.text);
      if (flow.tested[role]) return h('span', { class: 'welcome-status good' }, '✓ Works');
      return h('span', { class: 'welcome-status warning' }, 'Press it now…');
    }

    function screenWelcome() {
      return [
        h('div', { class: 'welcome-icon' }, [iconMic(28)]),
        h('h2', { class: 'welcome-title', id: 'welcome-title' }, 'Welcome to Quillan-Deruz'),
        h(
          'p',
          { class: 'welcome-lead' },
          'Speak into your microphone, get clean text wherever your cursor is. Press a hotkey anywhere on your machine — no need to switch windows.',
        ),
        h(
          'p',
          { class: 'welcome-hint' },
          "This quick setup takes about a minute. We'll get your API key, and show you the hotkeys.",
        ),
      ];
    }

    function step(number, title, description) {
      return h('li', { class: 'welcome-step' }, [
        h('span', { class: 'welcome-step-num' }, String(number)),
        h('div', { class: 'welcome-step-body' }, [
          h('span', { class: 'welcome-step-title' }, title),
          h('span', { class: 'welcome-step-desc' }, description),
        ]),
      ]);
    }

    function screenGetKey() {
      return [
        h(
          'h2',
          { class: 'welcome-title', id: 'welcome-title' },
          'Step 1 — Get your free Gemini key',
        ),
        h(
          'p',
          { class: 'welcome-lead' },
          "Quillan sends your voice to Google's Gemini model for transcription. You need a free API key from Google AI Studio.",
        ),
        h('ol', { class: 'welcome-steps' }, [
          step(
            1,
            'Open Google AI Studio',
            'Click the button below — it opens in your default browser.',
          ),
          step(
            2,
            'Sign in with your Google account',
            'Use any Google account. Personal works fine.',
          ),
          step(
            3,
            'Click "Create API key" and copy it',
            'It is a long string that starts with "AIza…" — copy the whole thing.',
          ),
        ]),
        h(
          'button',
          { type: 'button', class: 'btn btn-primary welcome-cta', onClick: openKeyPage },
          [iconExternalLink(16), 'Open Google AI Studio'],
        ),
      ];
    }

    function screenPaste() {
      return [
        h('h2', { class: 'welcome-title', id: 'welcome-title' }, 'Step 2 — Paste your key'),
        h(
          'p',
          { class: 'welcome-lead' },
          keyAlreadyValid.value
            ? 'You already have a key saved. You can keep it or replace it with a new one.'
            : 'Paste the key you copied from Google AI Studio. We save it locally on your machine only.',
        ),
        h('div', { class: 'welcome-input-block' }, [
          h('label', { class: 'welcome-input-label', for: 'welcome-key' }, 'Gemini API key'),
          h('input', {
            id: 'welcome-key',
            class: 'welcome-input',
            type: 'password',
            autocomplete: 'off',
            spellcheck: 'false',
            placeholder: 'AIza...',
            value: flow.apiKeyDraft,
            onInput: (event) => {
              flow.apiKeyDraft = event.target.value;
              flow.apiKeyError = '';
            },
            onKeydown: (event) => {
              if (event.key === 'Enter') {
                event.preventDefault();
                next();
              }
            },
          }),
          flow.apiKeyError
            ? h('p', { class: 'welcome-input-error', role: 'alert' }, flow.apiKeyError)
            : null,
        ]),
        h(
          'p',
          { class: 'welcome-hint' },
          `Don't have it yet? Go back and click "Open Google AI Studio".`,
        ),
      ];
    }

    function screenHotkeys() {
      const toggle = roleConflict(flow.hotkeyConflicts, 'toggle');
      const ptt = roleConflict(flow.hotkeyConflicts, 'ptt');
      const bothTested = flow.tested.toggle && flow.tested.ptt;
      let hintText = '';
      if (!bothTested) {
        hintText =
          toggle.duplicated || ptt.duplicated
            ? 'Toggle and push-to-talk hotkeys must differ — pick a different push-to-talk shortcut.'
            : 'If a shortcut does not tick when you press it, another app is probably using the same combination. Pick a different one now, before you rely on it.';
      }
      return [
        h('h2', { class: 'welcome-title', id: 'welcome-title' }, 'Check your shortcuts'),
        h(
          'p',
          { class: 'welcome-lead' },
          'Press each shortcut once. Nothing will be recorded — this only checks that Quillan receives it.',
        ),
        h('div', { class: 'welcome-kbds', 'aria-live': 'polite' }, [
          h('div', { class: 'welcome-kbd-row' }, [
            h('kbd', { class: 'welcome-kbd' }, toggleLabel.value),
            h('span', { class: 'welcome-kbd-desc' }, 'Start / stop recording'),
            shortcutStatus('toggle'),
          ]),
          h('div', { class: 'welcome-kbd-row' }, [
            h('kbd', { class: 'welcome-kbd' }, pttLabel.value),
            h('span', { class: 'welcome-kbd-desc' }, 'Hold to talk'),
            shortcutStatus('ptt'),
          ]),
        ]),
        hintText ? h('p', { class: 'welcome-hint' }, hintText) : null,
        h(
          'button',
          { type: 'button', class: 'btn welcome-cta', onClick: openSettings },
          'Change shortcuts',
        ),
      ];
    }

    function screenReady() {
      const toggle = roleConflict(flow.hotkeyConflicts, 'toggle');
      const ptt = roleConflict(flow.hotkeyConflicts, 'ptt');
      const warning = readyWarning(flow.hotkeyConflicts);
      return [
        h('div', { class: 'welcome-icon welcome-icon-ok' }, [iconCheck(28)]),
        h('h2', { class: 'welcome-title', id: 'welcome-title' }, "You're all set"),
        h('div', { class: 'welcome-kbds' }, [
          h('div', { class: 'welcome-kbd-row' }, [
            h('kbd', { class: 'welcome-kbd' }, toggleLabel.value),
            h(
              'span',
              { class: ['welcome-kbd-desc', toggle.conflicted ? 'bad' : null] },
              toggle.conflicted ? toggle.text : 'Tap to start recording, tap again to stop',
            ),
          ]),
          h('div', { class: 'welcome-kbd-row' }, [
            h('kbd', { class: 'welcome-kbd' }, pttLabel.value),
            h(
              'span',
              { class: ['welcome-kbd-desc', ptt.conflicted ? 'bad' : null] },
              ptt.conflicted ? ptt.text : 'Hold to record, release to send',
            ),
          ]),
        ]),
        warning
          ? h('div', { class: 'welcome-warning', role: 'alert' }, [
              h('span', null, warning),
              h(
                'button',
                { type: 'button', class: 'btn btn-small', onClick: openSettings },
                'Choose a different shortcut',
              ),
            ])
          : null,
        h(
          'p',
          { class: 'welcome-lead' },
          'The transcript drops straight into the text field you had focused — chat, email, code editor, anywhere.',
        ),
        h(
          'p',
          { class: 'welcome-hint' },
          'Close this window with X — Quillan keeps running. Click the tray icon, or start Quillan again, any time to bring this window back.',
        ),
      ];
    }

    const SCREENS = {
      welcome: screenWelcome,
      getKey: screenGetKey,
      paste: screenPaste,
      hotkeys: screenHotkeys,
      ready: screenReady,
    };

    function render() {
      if (!store.welcomeOpen) return null;
      const list = screens.value;
      const index = Math.min(flow.step, list.length - 1);
      const current = list[index];
      const last = index === list.length - 1;
      let nextLabel = 'Next';
      if (last) nextLabel = 'Start using Quillan';
      else if (current === 'paste') nextLabel = flow.savingKey ? 'Saving...' : 'Save & continue';
      return h('div', { class: 'welcome-backdrop' }, [
        h(
          'div',
          {
            ref: panelRef,
            class: 'welcome-panel',
            role: 'dialog',
            'aria-modal': 'true',
            'aria-labelledby': 'welcome-title',
            tabindex: '-1',
            onKeydown: (event) => trapTab(event, panelRef.value),
          },
          [
            h(
              'button',
              {
                type: 'button',
                class: 'welcome-close',
                title: 'Skip setup',
                'aria-label': 'Skip setup',
                onClick: close,
              },
              [iconClose(18)],
            ),
            h(
              'div',
              {
                key: current,
                class: [
                  'welcome-screen',
                  current === 'getKey' || current === 'paste' ? 'welcome-screen-left' : null,
                ],
              },
              SCREENS[current](),
            ),
            h('div', { class: 'welcome-footer' }, [
              h(
                'button',
                {
                  type: 'button',
                  class: 'btn btn-ghost welcome-back',
                  hidden: index === 0,
                  disabled: index === 0,
                  onClick: back,
                },
                'Back',
              ),
              h(
                'div',
                {
                  class: 'welcome-dots',
                  'aria-label': `Step ${index + 1} of ${list.length}`,
                  role: 'img',
                },
                list.map((name, i) =>
                  h('span', {
                    key: name,
                    class: ['welcome-dot', i === index ? 'welcome-dot-active' : null],
                  }),
                ),
              ),
              h(
                'button',
                {
                  type: 'button',
                  class: 'btn btn-primary welcome-next',
                  disabled: flow.savingKey,
                  onClick: next,
                },
                nextLabel,
              ),
            ]),
          ],
        ),
      ]);
    }

    return render;
  },
};

export default WelcomeModal;
