// The Settings panel: the main window's one place to change settings, a modal dialog over the
// window. Its fields (Gemini key, transcription model, custom vocabulary, enhancement level and
// instruction, the two shortcuts) are written only when the user presses Save, and only where
// they differ from the values the panel opened with; the sections of SettingsSections.js act at
// once. Mounted once by the root view, rendered only while the store's `settingsPanelOpen` is set.
//
// Required mode (the store's `settingsPanelRequired` while no key is saved): the panel cannot be
// dismissed, because a build without the relay cannot transcribe without the user's own key.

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
import { iconClose } from '../icons.js';
import { focusFirst, rememberOpener, trapTab } from '../modalFocus.js';
import {
  DEFAULT_HOTKEY_PTT,
  DEFAULT_HOTKEY_TOGGLE,
  formatHotkey,
  shortcutFromEvent,
  shortcutRejection,
} from '../platform.js';
import { createGrabWatch } from '../shortcutGrab.js';
import { showToast, store } from '../store.js';
import { createImmediateSections, hint, sectionBlock } from './SettingsSections.js';
import { GEMINI_KEY_URL } from './WelcomeModal.js';

export const DEFAULT_GEMINI_MODEL = 'gemini-3.5-flash';

export const GEMINI_MODELS = Object.freeze([
  { id: 'gemini-3.5-flash', label: 'Gemini 3.5 Flash — direct, your key' },
  { id: 'gemini-3.6-flash', label: 'Gemini 3.6 Flash — direct, your key' },
  { id: 'gemini-3.5-flash-lite', label: 'Gemini 3.5 Flash Lite — cheapest, direct' },
]);

// The relay's transcription models, offered in relay mode until its live list answers.
export const BUILTIN_PROXY_MODELS = Object.freeze([
  { id: 'gpt-transcribe', label: 'GPT Transcribe (recommended)' },
  { id: 'gpt-4o-mini-transcribe', label: 'GPT-4o mini Transcribe (cheapest)' },
  { id: 'gpt-4o-transcribe', label: 'GPT-4o Transcribe (best quality)' },
  { id: 'whisper-1', label: 'Whisper-1 (legacy, $0.006/min)' },
]);

// The same set the back end migrates at start; matched exactly.
export const RETIRED_GEMINI_MODELS = Object.freeze(
  new Set([
    'gemini-3.1-pro',
    'gemini-3-flash',
    'gemini-3.1-flash-lite',
    'gemini-3.1-pro-preview',
    'gemini-3-flash-preview',
    'gemini-3.1-flash-lite-preview',
    'gemini-2.5-pro',
    'gemini-2.5-flash',
    'gemini-2.5-flash-lite',
  ]),
);

const DEFAULT_PROMPT_LIMIT = 2000;
const TEST_MODE_REARM_MS = 30000;
const UNVERIFIED_TOAST_MS = 7000;
const GROUP_LABELS = Object.freeze({
  proxy: 'OpenAI (shared proxy)',
  gemini: 'Google Gemini (direct, your key)',
  saved: 'Saved',
});
const ROW_NAMES = Object.freeze({ toggle: 'Toggle recording', ptt: 'Push-to-talk' });
// The shorter names of the sentences about a press that is the other row's shortcut.
const ROLE_NAMES = Object.freeze({ toggle: 'Toggle', ptt: 'Push-to-talk' });
const DEFAULT_SHORTCUTS = Object.freeze({ toggle: DEFAULT_HOTKEY_TOGGLE, ptt: DEFAULT_HOTKEY_PTT });
const PROMPT_PLACEHOLDER =
  'Почни з короткого резюме для керівника (3–5 речень).\n' +
  'Потім перелічи всі ухвалені рішення та хто за них відповідає.';

// The options of the model select: the relay's models first in relay mode, then the Gemini
// models, then the saved model when it is none of them, so that a saved model never renders as
// an empty field.
export function modelOptions(proxyEnabled, proxyModels, selected) {
  const options = [];
  if (proxyEnabled && Array.isArray(proxyModels)) {
    for (const model of proxyModels) {
      if (!model || typeof model.id !== 'string' || model.id === '') continue;
      options.push({ value: model.id, label: model.label || model.id, group: 'proxy' });
    }
  }
  for (const model of GEMINI_MODELS)
    options.push({ value: model.id, label: model.label, group: 'gemini' });
  if (
    typeof selected === 'string' &&
    selected !== '' &&
    !options.some((o) => o.value === selected)
  ) {
    let group = 'saved';
    if (selected.startsWith('gemini-')) group = 'gemini';
    else if (proxyEnabled) group = 'proxy';
    options.push({ value: selected, label: `${selected} (saved)`, group });
  }
  return options;
}

const MODIFIER_WORDS = new Map([
  ['commandorcontrol', 'control'],
  ['cmdorctrl', 'control'],
  ['control', 'control'],
  ['ctrl', 'control'],
  ['command', 'super'],
  ['cmd', 'super'],
  ['super', 'super'],
  ['meta', 'super'],
  ['alt', 'alt'],
  ['option', 'alt'],
  ['opt', 'alt'],
  ['shift', 'shift'],
]);

// Two stored shortcuts name the same combination: the same modifiers in any order and letter
// case, and the same key, as the back end compares them.
export function sameShortcut(a, b) {
  const canonical = (text) => {
    if (typeof text !== 'string') return null;
    const parts = text
      .split('+')
      .map((part) => part.trim())
      .filter((part) => part !== '');
    if (parts.length === 0) return null;
    const key = parts[parts.length - 1].toLowerCase();
    const modifiers = parts
      .slice(0, -1)
      .map((part) => MODIFIER_WORDS.get(part.toLowerCase()) ?? part.toLowerCase());
    return `${[...new Set(modifiers)].sort().join('+')}|${key}`;
  };
  const left = canonical(a);
  return left !== null && left === canonical(b);
}

// The sentence for a press that is the other row's shortcut while `which` is being captured.
export function takenByOtherSentence(which, otherShortcut) {
  const other = which === 'toggle' ? 'ptt' : 'toggle';
  return (
    `${formatHotkey(otherShortcut)} is already your ${ROLE_NAMES[other]} shortcut — press a ` +
    `different combination for ${ROLE_NAMES[which]}.`
  );
}

function keyName(event) {
  const key = event ? event.key : undefined;
  return typeof key === 'string' && key !== '' && key !== 'Unidentified' && key.trim() !== ''
    ? key
    : '';
}

// Why a press during a capture of row `which` cannot be taken, or the empty text when it can
// (or when only modifiers are held so far).
export function captureRejection(event, which, other) {
  const formed = shortcutFromEvent(event);
  if (formed !== null) return sameShortcut(formed, other) ? takenByOtherSentence(which, other) : '';
  const rejection = shortcutRejection(event);
  if (rejection === 'needs-modifier') {
    const code = event && typeof event.code === 'string' ? event.code : '';
    const shown = formatHotkey(code) || keyName(event) || 'That key';
    return `${shown} on its own would fire in every app. Hold Ctrl, Alt, Shift or Win with it — only F1–F24 work alone.`;
  }
  if (rejection === 'unsupported') {
    return `${keyName(event) || 'That key'} can't be part of a shortcut — try another key.`;
  }
  return '';
}

// One line per shortcut the system refused, from the rows of `hotkey_status`.
export function conflictSentence(row) {
  const shortcut = formatHotkey(row && row.accelerator);
  if (row && row.error === 'duplicate') {
    return (
      `Push-to-talk (${shortcut}) is the same as the recording shortcut. Toggle and push-to-talk ` +
      'hotkeys must differ — pick a different combination above.'
    );
  }
  const name = row && row.role === 'ptt' ? 'Push-to-talk' : 'Toggle recording';
  return `${name} (${shortcut}) is already used by another app, so it will not work. Pick a different combination above.`;
}

// Characters as the back end counts them: code points, so a letter outside the basic plane is one.
export function codePointLength(text) {
  return typeof text === 'string' ? [...text].length : 0;
}

export function promptLengthError(text, limit) {
  const excess = codePointLength(text) - limit;
  return excess > 0 ? `Too long by ${excess} characters — the maximum is ${limit}.` : '';
}

export function hasKey(key) {
  return typeof key === 'string' && key.trim() !== '';
}

export function savedKeyPlaceholder(key) {
  return hasKey(key)
    ? `Key saved (••••${key.slice(-4)}) — type a new key to replace`
    : 'Paste your Gemini API key';
}

function withoutErrorPrefix(error) {
  return errorText(error).replace(/^Error: /, '');
}

function button(
  label,
  onClick,
  { kind = 'btn btn-small', disabled = false, title, key, extra = {} } = {},
) {
  return h(
    'button',
    { key, type: 'button', class: kind, disabled, title, onClick, ...extra },
    label,
  );
}

export const SettingsPanel = {
  name: 'SettingsPanel',
  props: {
    // Which of the optional sections this build can serve (see components/App.js).
    features: { type: Object, default: () => ({}) },
  },
  setup(props) {
    const win = globalThis.window;
    const panelRef = ref(null);
    const sections = createImmediateSections({
      api,
      store,
      showToast,
      features: props.features,
      win,
    });
    const panel = reactive({
      keyField: '',
      showKey: false,
      keyError: '',
      checkingKey: false,
      saving: false,
      confirmRemove: false,
      selectedModel: DEFAULT_GEMINI_MODEL,
      vocabulary: '',
      level: 'balanced',
      prompt: '',
      promptError: '',
      levels: [{ id: 'balanced', label: 'Balanced', description: '' }],
      defaultLevel: 'balanced',
      promptLimit: DEFAULT_PROMPT_LIMIT,
      speakerText: '',
      hotkeyToggle: DEFAULT_HOTKEY_TOGGLE,
      hotkeyPtt: DEFAULT_HOTKEY_PTT,
      capturing: null,
      hotkeyError: '',
      conflicts: [],
      proxyModels: [],
      proxyDefaults: { transcribe: null, enhance: null },
      modelsOffline: false,
    });
    // The values Save compares against, taken at every opening.
    let openedWith = {};
    let restoreFocus = null;
    let rearmTimer = null;
    let testPressSubscription = null;
    // Counts the captures, so that a test mode handed back late belongs to its own capture.
    let captureRun = 0;
    // A press of a shortcut in effect takes the focus until its key is up: that is no reason
    // to end the capture, only the user leaving the window is.
    const grab = createGrabWatch({ win, onFocusLost: () => endCapture() });

    const savedKey = () =>
      typeof store.settings.geminiApiKey === 'string' ? store.settings.geminiApiKey : '';
    const requiredMode = computed(() => store.settingsPanelRequired && !hasKey(savedKey()));

    // ---- Shortcut capture and the back end's test mode ----

    function clearRearm() {
      if (rearmTimer !== null) {
        clearInterval(rearmTimer);
        rearmTimer = null;
      }
    }

    function setTestMode(on) {
      api.setHotkeyTestMode(on).catch(() => {});
    }

    // While test mode is on, a press of a combination that already is one of the two global
    // shortcuts is reported instead of starting a recording; the back end lets it lapse 120 s
    // after the last call, so a forgotten capture cannot leave the shortcuts dead.
    function armTestMode() {
      clearRearm();
      captureRun += 1;
      setTestMode(true);
      grab.start();
      rearmTimer = setInterval(() => {
        if (!win.document.hasFocus() && !grab.held) endCapture();
        else setTestMode(true);
      }, TEST_MODE_REARM_MS);
    }

    // Test mode goes off once a shortcut pressed during the capture is up again: off while its
    // key is down, the release would go out as a real push-to-talk stop.
    function disarmTestMode() {
      clearRearm();
      const run = captureRun;
      grab.afterRelease(() => {
        if (run !== captureRun) return;
        grab.stop();
        setTestMode(false);
      });
    }

    function endCapture() {
      if (panel.capturing === null) return;
      console.info(`[quillan] shortcut capture for ${panel.capturing} ended`);
      panel.capturing = null;
      disarmTestMode();
    }

    function onTestPressed(payload) {
      const which = panel.capturing;
      if (which === null) return;
      const role = payload ? payload.role : undefined;
      if (role !== 'toggle' && role !== 'ptt') return;
      grab.pressed();
      console.info(`[quillan] shortcut capture for ${which} heard the ${role} shortcut`);
      if (role === which) {
        endCapture();
        return;
      }
      panel.hotkeyError = takenByOtherSentence(
        which,
        which === 'toggle' ? panel.hotkeyPtt : panel.hotkeyToggle,
      );
    }

    function startCapture(which) {
      if (panel.capturing !== null) endCapture();
      panel.capturing = which;
      panel.hotkeyError = '';
      armTestMode();
      if (testPressSubscription === null) {
        testPressSubscription = api.onHotkeyTestPressed(onTestPressed);
        testPressSubscription.catch(() => {
          testPressSubscription = null;
        });
      }
      // Said once the reports of presses are listened to.
      testPressSubscription
        .then(() => {
          if (panel.capturing !== which) return;
          console.info(`[quillan] shortcut capture for ${which} started`);
        })
        .catch(() => {});
    }

    function captureKey(event) {
      // Nothing of a capture reaches the system or the page.
      event.preventDefault();
      event.stopPropagation();
      if (event.type !== 'keydown') return;
      const which = panel.capturing;
      if (event.key === 'Escape') {
        endCapture();
        return;
      }
      const other = which === 'toggle' ? panel.hotkeyPtt : panel.hotkeyToggle;
      const rejection = captureRejection(event, which, other);
      if (rejection) {
        panel.hotkeyError = rejection;
        return;
      }
      const formed = shortcutFromEvent(event);
      if (formed === null) return;
      if (which === 'toggle') panel.hotkeyToggle = formed;
      else panel.hotkeyPtt = formed;
      endCapture();
      panel.hotkeyError = '';
    }

    // ---- Opening and closing ----

    async function readHotkeyStatus() {
      try {
        const rows = await api.hotkeyStatus();
        panel.conflicts = Array.isArray(rows)
          ? rows.filter((row) => row && row.registered === false)
          : [];
      } catch {
        panel.conflicts = [];
      }
    }

    function loadEnhancementCatalogue() {
      api
        .enhancementLevels()
        .then((catalogue) => {
          if (!catalogue || typeof catalogue !== 'object') return;
          if (Array.isArray(catalogue.levels) && catalogue.levels.length > 0)
            panel.levels = catalogue.levels;
          if (typeof catalogue.default === 'string') panel.defaultLevel = catalogue.default;
          if (typeof catalogue.maxPromptChars === 'number')
            panel.promptLimit = catalogue.maxPromptChars;
        })
        .catch(() => {});
      api
        .diarizationLimitations()
        .then((text) => {
          panel.speakerText = typeof text === 'string' ? text : '';
        })
        .catch(() => {});
    }

    function loadProxyModels() {
      panel.proxyModels = BUILTIN_PROXY_MODELS.map((model) => ({ ...model }));
      panel.modelsOffline = false;
      api
        .listProxyModels()
        .then((answer) => {
          const list =
            answer && Array.isArray(answer.models)
              ? answer.models.filter((m) => m && typeof m.id === 'string')
              : [];
          if (list.length > 0)
            panel.proxyModels = list.map((m) => ({
              id: m.id,
              label: typeof m.label === 'string' ? m.label : '',
            }));
          panel.proxyDefaults = {
            transcribe:
              typeof answer?.default_transcribe === 'string' ? answer.default_transcribe : null,
            enhance: typeof answer?.default_enhance === 'string' ? answer.default_enhance : null,
          };
          const known = (id) =>
            panel.proxyModels.some((m) => m.id === id) || GEMINI_MODELS.some((m) => m.id === id);
          if (!known(panel.selectedModel) && panel.proxyDefaults.transcribe) {
            panel.selectedModel = panel.proxyDefaults.transcribe;
          }
        })
        .catch((error) => {
          console.error('[quillan] Failed to load proxy models:', error);
          panel.modelsOffline = true;
        });
    }

    function onPanelOpen(realMount) {
      panel.keyField = '';
      panel.keyError = '';
      panel.confirmRemove = false;
      if (realMount) {
        restoreFocus = rememberOpener(win.document);
        focusFirst(panelRef.value);
        console.info('[quillan] Settings opened');
      }
      const settings = store.settings || {};
      const storedModel =
        typeof settings.modelName === 'string' && settings.modelName !== ''
          ? settings.modelName
          : DEFAULT_GEMINI_MODEL;
      openedWith = {
        modelName: storedModel,
        customVocabulary:
          typeof settings.customVocabulary === 'string' ? settings.customVocabulary : '',
        enhancementLevel:
          typeof settings.enhancementLevel === 'string' && settings.enhancementLevel
            ? settings.enhancementLevel
            : 'balanced',
        enhancementPrompt:
          typeof settings.enhancementPrompt === 'string' ? settings.enhancementPrompt : '',
        hotkeyToggle: settings.hotkeyToggle || DEFAULT_HOTKEY_TOGGLE,
        hotkeyPtt: settings.hotkeyPtt || DEFAULT_HOTKEY_PTT,
      };
      // A retired id shows as the current default; nothing is saved unless the user saves.
      panel.selectedModel = RETIRED_GEMINI_MODELS.has(storedModel)
        ? DEFAULT_GEMINI_MODEL
        : storedModel;
      panel.vocabulary = openedWith.customVocabulary;
      panel.level = openedWith.enhancementLevel;
      panel.prompt = openedWith.enhancementPrompt;
      panel.promptError = '';
      loadEnhancementCatalogue();
      panel.hotkeyToggle = openedWith.hotkeyToggle;
      panel.hotkeyPtt = openedWith.hotkeyPtt;
      endCapture();
      panel.hotkeyError = '';
      readHotkeyStatus();
      sections.load();
      if (store.proxyEnabled) loadProxyModels();
    }

    // Answers whether the panel closed. `force` is Save's own close, which may end required mode.
    // While Save runs the panel stays open: its edits are still being written, and a key the
    // check refuses must be seen beside its field, not lost with the panel.
    function close({ force = false } = {}) {
      if (!force && (requiredMode.value || panel.saving)) return false;
      endCapture();
      panel.confirmRemove = false;
      store.settingsPanelOpen = false;
      const restore = restoreFocus;
      restoreFocus = null;
      if (restore) nextTick(restore);
      return true;
    }

    function openRecoveryCenter() {
      if (close()) store.recoveryOpen = true;
    }

    // ---- Save ----

    async function save() {
      if (!store.settingsLoaded || panel.saving) return;
      panel.keyError = '';
      panel.hotkeyError = '';
      const saved = savedKey();
      const typed = panel.keyField.trim();
      const effective = typed !== '' ? typed : saved;
      const keyNeeded = !store.proxyEnabled || panel.selectedModel.startsWith('gemini-');
      if (keyNeeded && !hasKey(effective)) {
        panel.keyError = 'Gemini API key required for this model';
        if (!hasKey(saved)) store.settingsPanelRequired = true;
        return;
      }
      if (sameShortcut(panel.hotkeyToggle, panel.hotkeyPtt)) {
        panel.hotkeyError = 'Toggle and push-to-talk shortcuts must differ.';
        return;
      }
      const tooLong = promptLengthError(panel.prompt, panel.promptLimit);
      if (tooLong) {
        panel.promptError = tooLong;
        return;
      }
      panel.saving = true;
      let unverified = false;
      try {
        const keyChanged = typed !== '' && typed !== saved;
        if (keyChanged) {
          panel.checkingKey = true;
          let check;
          try {
            check = await api.verifyGeminiKey(typed);
          } catch {
            check = { status: 'unverified' };
          } finally {
            panel.checkingKey = false;
          }
          const status = check && typeof check === 'object' ? check.status : 'unverified';
          if (status === 'invalid') {
            panel.keyError =
              typeof check.message === 'string' && check.message
                ? check.message
                : 'Google rejected this API key.';
            return;
          }
          if (status !== 'valid') unverified = true;
          await api.saveApiKey(typed);
          store.settings.geminiApiKey = typed;
          panel.keyField = '';
        }
        if (panel.selectedModel !== openedWith.modelName) {
          try {
            await api.saveModel(panel.selectedModel);
            store.settings.modelName = panel.selectedModel;
            openedWith.modelName = panel.selectedModel;
          } catch (error) {
            console.error('[quillan] Failed to save model selection:', error);
          }
        }
        if (panel.vocabulary !== openedWith.customVocabulary) {
          try {
            const stored = await api.saveVocabulary(panel.vocabulary);
            const text = typeof stored === 'string' ? stored : panel.vocabulary;
            panel.vocabulary = text;
            store.settings.customVocabulary = text;
            openedWith.customVocabulary = text;
          } catch (error) {
            console.error('[quillan] Failed to save vocabulary:', error);
          }
        }
        if (panel.level !== openedWith.enhancementLevel) {
          try {
            await api.saveEnhancementLevel(panel.level);
            store.settings.enhancementLevel = panel.level;
            openedWith.enhancementLevel = panel.level;
          } catch (error) {
            console.error('[quillan] Failed to save enhancement level:', error);
          }
        }
        if (panel.prompt !== openedWith.enhancementPrompt) {
          try {
            await api.saveEnhancementPrompt(panel.prompt);
          } catch (error) {
            panel.promptError = withoutErrorPrefix(error);
            return;
          }
          const trimmed = panel.prompt.trim();
          store.settings.enhancementPrompt = trimmed;
          openedWith.enhancementPrompt = trimmed;
          panel.prompt = trimmed;
        }
        if (
          panel.hotkeyToggle !== openedWith.hotkeyToggle ||
          panel.hotkeyPtt !== openedWith.hotkeyPtt
        ) {
          try {
            await api.saveHotkeys(panel.hotkeyToggle, panel.hotkeyPtt);
          } catch (error) {
            panel.hotkeyError = errorText(error);
            return;
          }
          store.settings.hotkeyToggle = panel.hotkeyToggle;
          store.settings.hotkeyPtt = panel.hotkeyPtt;
          openedWith.hotkeyToggle = panel.hotkeyToggle;
          openedWith.hotkeyPtt = panel.hotkeyPtt;
        }
        store.settingsPanelRequired = false;
        close({ force: true });
        if (unverified) {
          showToast(
            "Settings saved. Quillan couldn't reach Google to check the key — it will be checked on your next recording.",
            'info',
            UNVERIFIED_TOAST_MS,
          );
        } else {
          showToast('Settings saved', 'info');
        }
      } catch (error) {
        showToast(`Failed to save: ${errorText(error)}`, 'error');
      } finally {
        panel.saving = false;
      }
    }

    // ---- Controls acting at once ----

    async function removeKey() {
      try {
        await api.saveApiKey('');
        store.settings.geminiApiKey = '';
        panel.keyField = '';
        panel.confirmRemove = false;
        showToast('Gemini API key removed from this device.');
      } catch (error) {
        showToast(`Failed to remove key: ${errorText(error)}`, 'error');
      }
    }

    async function openKeyPage(event) {
      if (event) event.preventDefault();
      try {
        await api.openExternalUrl(GEMINI_KEY_URL);
      } catch (error) {
        showToast(`Could not open link: ${errorText(error)}`, 'error');
      }
    }

    async function resetEnhancement() {
      try {
        await api.resetEnhancementSettings();
        panel.level = panel.defaultLevel;
        panel.prompt = '';
        panel.promptError = '';
        store.settings.enhancementLevel = panel.defaultLevel;
        store.settings.enhancementPrompt = '';
        openedWith.enhancementLevel = panel.defaultLevel;
        openedWith.enhancementPrompt = '';
        showToast('Enhancement settings reset to default');
      } catch (error) {
        showToast(`Could not reset enhancement settings: ${errorText(error)}`, 'error');
      }
    }

    // ---- Keyboard ----

    // One listener on the whole window, in the capture phase, for the component's life.
    function onWindowKey(event) {
      if (panel.capturing !== null) {
        captureKey(event);
        return;
      }
      if (event.type !== 'keydown') return;
      if (!store.settingsPanelOpen || store.recoveryOpen || store.welcomeOpen) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        if (panel.confirmRemove) panel.confirmRemove = false;
        else close();
        return;
      }
      // Tab and Shift+Tab stay inside the panel (trapTab knows every form of the key).
      trapTab(event, panelRef.value);
    }

    onMounted(() => {
      win.addEventListener('keydown', onWindowKey, true);
      win.addEventListener('keyup', onWindowKey, true);
      sections.subscribe();
      if (store.settingsPanelOpen) nextTick(() => onPanelOpen(true));
    });

    onUnmounted(() => {
      win.removeEventListener('keydown', onWindowKey, true);
      win.removeEventListener('keyup', onWindowKey, true);
      endCapture();
      // Nothing is left to watch the release: test mode is handed back now.
      grab.stop();
      sections.dispose();
      const pending = testPressSubscription;
      testPressSubscription = null;
      if (pending) pending.then((unlisten) => unlisten()).catch(() => {});
    });

    watch(
      () => store.settingsPanelOpen,
      (open) => {
        if (open) onPanelOpen(true);
        else {
          // Whatever closed the panel, a capture ends with it (and so does test mode).
          endCapture();
          panel.confirmRemove = false;
        }
      },
      { flush: 'post' },
    );
    watch(
      () => [store.settingsLoaded, store.proxyEnabled],
      () => {
        if (store.settingsPanelOpen) onPanelOpen(false);
      },
      { flush: 'post' },
    );
    // A key that arrives by any route ends required mode.
    watch(
      () => hasKey(savedKey()),
      (present) => {
        if (present && store.settingsPanelRequired) {
          store.settingsPanelRequired = false;
          panel.keyError = '';
        }
      },
    );

    // ---- Rendering ----

    function renderKey() {
      const saved = savedKey();
      const labelRow = [
        h('label', { class: 'settings-label', for: 'settings-gemini-key' }, 'Gemini API Key'),
      ];
      const links = [];
      if (hasKey(saved) && !panel.confirmRemove) {
        links.push(
          button('Remove key', () => (panel.confirmRemove = true), {
            kind: 'link-btn',
            title: 'Delete the saved API key from this device',
          }),
        );
      }
      links.push(
        h(
          'a',
          {
            class: 'link-btn',
            href: GEMINI_KEY_URL,
            title: 'Open Google AI Studio in your browser',
            onClick: openKeyPage,
          },
          'Get a free key →',
        ),
      );
      const children = [
        h('div', { class: 'settings-section-head' }, [
          ...labelRow,
          h('span', { class: 'settings-links' }, links),
        ]),
      ];
      if (panel.confirmRemove) {
        children.push(
          h('div', { class: 'settings-confirm', role: 'alert' }, [
            h(
              'p',
              { class: 'settings-confirm-text' },
              'Remove the saved Gemini key? Gemini models stop working until you add a key again.',
            ),
            h('div', { class: 'settings-buttons' }, [
              button('Cancel', () => (panel.confirmRemove = false)),
              button('Remove', removeKey, { kind: 'btn btn-small btn-danger' }),
            ]),
          ]),
        );
      }
      children.push(
        h('div', { class: 'settings-key-row' }, [
          h('input', {
            id: 'settings-gemini-key',
            class: 'settings-input',
            type: panel.showKey ? 'text' : 'password',
            autocomplete: 'off',
            spellcheck: 'false',
            value: panel.keyField,
            placeholder: savedKeyPlaceholder(saved),
            onInput: (event) => {
              panel.keyField = event.target.value;
              panel.keyError = '';
            },
            onKeydown: (event) => {
              if (event.key === 'Enter') {
                event.preventDefault();
                save();
              }
            },
          }),
          button(panel.showKey ? '●' : '○', () => (panel.showKey = !panel.showKey), {
            kind: 'btn btn-small settings-key-toggle',
            title: panel.showKey ? 'Hide' : 'Show',
            extra: { 'aria-label': panel.showKey ? 'Hide' : 'Show' },
          }),
        ]),
      );
      if (panel.keyError)
        children.push(h('p', { class: 'settings-error', role: 'alert' }, panel.keyError));
      return h('section', { class: 'settings-section' }, children);
    }

    function renderModel() {
      const options = modelOptions(store.proxyEnabled, panel.proxyModels, panel.selectedModel);
      const groups = ['proxy', 'gemini', 'saved']
        .map((group) => ({ group, options: options.filter((o) => o.group === group) }))
        .filter((g) => g.options.length > 0);
      const select = h(
        'select',
        {
          class: 'settings-select',
          'aria-label': 'Transcription Model',
          disabled: options.length === 0,
          value: panel.selectedModel,
          onChange: (event) => (panel.selectedModel = event.target.value),
        },
        options.length === 0
          ? [h('option', { value: '' }, 'Loading…')]
          : groups.map((g) =>
              h(
                'optgroup',
                { label: GROUP_LABELS[g.group] },
                g.options.map((o) =>
                  h(
                    'option',
                    { value: o.value, selected: o.value === panel.selectedModel },
                    o.label,
                  ),
                ),
              ),
            ),
      );
      const children = [select];
      if (store.proxyEnabled && panel.modelsOffline) {
        children.push(
          h(
            'p',
            { class: 'settings-error' },
            "Couldn't reach Quillan's server — showing the built-in list. Your saved model is kept; " +
              'OpenAI models work again once the server is reachable.',
          ),
        );
      }
      children.push(
        hint(
          store.proxyEnabled
            ? "OpenAI models go through Quillan's shared proxy (no key needed). Gemini models are " +
              'called directly with your Gemini API key below.'
            : 'Gemini models are called directly with your API key.',
        ),
      );
      return sectionBlock('Transcription Model', children);
    }

    function renderVocabulary() {
      const suggestions = Array.isArray(store.vocabSuggestions) ? store.vocabSuggestions.length : 0;
      const action =
        props.features.vocabReview && suggestions > 0
          ? button(`${suggestions} suggested`, () => (store.vocabModalOpen = true), {
              kind: 'link-btn',
            })
          : null;
      return sectionBlock(
        'Custom vocabulary',
        [
          h('textarea', {
            class: 'settings-textarea',
            rows: 3,
            spellcheck: 'false',
            'aria-label': 'Custom vocabulary',
            placeholder: 'e.g. Kubernetes, Quillan-Deruz, Oleksandra Vornik',
            value: panel.vocabulary,
            onInput: (event) => (panel.vocabulary = event.target.value),
          }),
          hint(
            'Names and terms Quillan keeps mis-hearing, separated by commas. They are corrected in ' +
              'every new transcription and protected from being "fixed" during AI enhancement. ' +
              'Quillan also learns terms from the corrections you make yourself and will ask before adding them.',
          ),
        ],
        { action },
      );
    }

    function renderEnhancement() {
      const promptBlank = panel.prompt.trim() === '';
      const action =
        panel.level !== panel.defaultLevel || !promptBlank
          ? button('Reset to default', resetEnhancement, {
              kind: 'link-btn',
              title: 'Back to Balanced with no custom instruction',
            })
          : null;
      const current = panel.levels.find((level) => level.id === panel.level);
      const length = codePointLength(panel.prompt);
      const over = length > panel.promptLimit;
      return sectionBlock(
        'AI enhancement',
        [
          h(
            'div',
            { class: 'level-segmented', role: 'group', 'aria-label': 'AI enhancement level' },
            panel.levels.map((level) => {
              const active = level.id === panel.level;
              return h(
                'button',
                {
                  key: level.id,
                  type: 'button',
                  class: ['level-btn', active ? 'active' : null],
                  'aria-pressed': active ? 'true' : 'false',
                  title: level.description || undefined,
                  onClick: () => (panel.level = level.id),
                },
                [
                  level.label,
                  level.id === panel.defaultLevel
                    ? h('span', { class: 'level-default' }, 'Default')
                    : null,
                ],
              );
            }),
          ),
          current && current.description ? hint(current.description) : null,
          h('div', { class: 'settings-section-head' }, [
            h('span', { class: 'settings-label' }, 'Your own instruction (optional)'),
            promptBlank
              ? null
              : button(
                  'Clear',
                  () => {
                    panel.prompt = '';
                    panel.promptError = '';
                  },
                  { kind: 'link-btn' },
                ),
          ]),
          h('textarea', {
            class: 'settings-textarea',
            rows: 3,
            'aria-label': 'Your own instruction (optional)',
            placeholder: PROMPT_PLACEHOLDER,
            value: panel.prompt,
            onInput: (event) => {
              panel.prompt = event.target.value;
              panel.promptError = promptLengthError(panel.prompt, panel.promptLimit);
            },
          }),
          h(
            'p',
            { class: ['prompt-counter', over ? 'over-limit' : null] },
            `${length} / ${panel.promptLimit}`,
          ),
          panel.promptError
            ? h('p', { class: 'settings-error', role: 'alert' }, panel.promptError)
            : null,
          hint(
            'Applied on top of the level above, every time you enhance a note. It can change the ' +
              'format, the structure, even the language — but never the facts: Quillan will not ' +
              'invent decisions, owners or deadlines that were not said out loud.',
          ),
        ],
        { action },
      );
    }

    function renderSpeakers() {
      if (!panel.speakerText) return null;
      return h('details', { class: 'settings-section settings-details' }, [
        // A summary is not in the modal's list of controls without a tab index of its own.
        h('summary', { class: 'settings-section-title', tabindex: '0' }, 'About speaker detection'),
        h('p', { class: 'settings-hint settings-preformatted' }, panel.speakerText),
      ]);
    }

    function renderShortcutRow(which) {
      const capturing = panel.capturing === which;
      const value = which === 'toggle' ? panel.hotkeyToggle : panel.hotkeyPtt;
      const setValue = (next) => {
        if (which === 'toggle') panel.hotkeyToggle = next;
        else panel.hotkeyPtt = next;
      };
      const reset =
        !capturing && value !== DEFAULT_SHORTCUTS[which]
          ? button(
              'Reset',
              () => {
                setValue(DEFAULT_SHORTCUTS[which]);
                panel.hotkeyError = '';
              },
              { key: `${which}-reset` },
            )
          : null;
      return h('div', { class: 'hotkey-row', key: which }, [
        h('span', { class: 'settings-label hotkey-name' }, ROW_NAMES[which]),
        h(
          'span',
          { class: ['hotkey-label', capturing ? 'capturing' : null] },
          capturing ? 'Press a combo… (Esc to cancel)' : formatHotkey(value) || '—',
        ),
        // One button that turns into Cancel, so that keyboard focus stays on it during a capture.
        button(
          capturing ? 'Cancel' : 'Change',
          () => (capturing ? endCapture() : startCapture(which)),
          {
            key: `${which}-change`,
            extra: {
              'aria-label': `${capturing ? 'Cancel' : 'Change'} ${ROW_NAMES[which]} shortcut`,
            },
          },
        ),
        reset,
      ]);
    }

    function renderShortcuts() {
      const children = [renderShortcutRow('toggle'), renderShortcutRow('ptt')];
      if (panel.capturing !== null)
        children.push(hint('Nothing happening? Another app may already own that shortcut.'));
      if (panel.hotkeyError)
        children.push(h('p', { class: 'settings-error', role: 'alert' }, panel.hotkeyError));
      for (const row of panel.conflicts)
        children.push(h('p', { class: 'settings-error' }, conflictSentence(row)));
      children.push(
        hint(
          'Click Change, then press the new combination. Two-key combos are fine — at least one ' +
            'modifier (Ctrl, Cmd, Alt, Shift) is required, except for function keys (F1-F24) which ' +
            'can be bound on their own.',
        ),
      );
      return sectionBlock('Keyboard shortcuts', children);
    }

    function saveLabel() {
      if (!store.settingsLoaded) return 'Loading settings…';
      if (panel.checkingKey) return 'Checking key…';
      if (panel.saving) return 'Saving...';
      return 'Save';
    }

    function render() {
      if (!store.settingsPanelOpen) return null;
      const required = requiredMode.value;
      const body = [];
      if (required && !store.proxyEnabled) {
        body.push(
          h(
            'div',
            { class: 'settings-required-banner', role: 'alert' },
            'An API key is required to use Quillan-Deruz. Paste your Gemini API key below to get started.',
          ),
        );
      }
      body.push(
        renderKey(),
        renderModel(),
        sections.renderLanguage(),
        renderVocabulary(),
        renderEnhancement(),
      );
      const speakers = renderSpeakers();
      if (speakers) body.push(speakers);
      body.push(
        sections.renderTheme(),
        sections.renderPermissions(),
        renderShortcuts(),
        sections.renderStartup(),
      );
      if (props.features.calls || props.features.diagnostics) body.push(sections.renderCalls());
      body.push(sections.renderRecordings({ openRecoveryCenter }));
      if (props.features.updates) body.push(sections.renderUpdates());
      body.push(
        h(
          'p',
          { class: 'settings-hint settings-privacy' },
          store.proxyEnabled
            ? 'Quillan routes transcription through a server-side proxy authorized by your Google sign-in. Audio is not stored.'
            : 'Your API key is stored locally on this device and is never transmitted anywhere except to the Gemini API.',
        ),
      );
      return h(
        'div',
        {
          class: 'settings-backdrop',
          onClick: (event) => {
            if (event.target === event.currentTarget) close();
          },
        },
        [
          h(
            'div',
            {
              ref: panelRef,
              class: 'settings-panel',
              role: 'dialog',
              'aria-modal': 'true',
              'aria-labelledby': 'settings-title',
              tabindex: '-1',
              onClick: (event) => event.stopPropagation(),
            },
            [
              h('div', { class: 'settings-header' }, [
                h('h2', { id: 'settings-title', class: 'settings-title' }, 'Settings'),
                required
                  ? null
                  : h(
                      'button',
                      {
                        type: 'button',
                        class: 'modal-close',
                        title: 'Close',
                        'aria-label': 'Close',
                        onClick: () => close(),
                      },
                      [iconClose(18)],
                    ),
              ]),
              h('div', { class: 'settings-body' }, body),
              h('div', { class: 'settings-footer' }, [
                h(
                  'button',
                  {
                    type: 'button',
                    class: 'btn btn-primary',
                    disabled: panel.saving || !store.settingsLoaded,
                    onClick: save,
                  },
                  saveLabel(),
                ),
              ]),
            ],
          ),
        ],
      );
    }

    return render;
  },
};

export default SettingsPanel;
