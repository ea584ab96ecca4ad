// The main window's root view: the top bar, the notes area, the record button and every panel,
// the order in which the window loads its state when it opens, the short wait for the sign-in
// session, and what the window does with each event of the back end and of the overlay.
//
// The root is built over the views and services that exist in this build (js/app.js names
// them): a view of an area that is not built yet is simply not mounted, and a step or an event
// whose effect belongs to such an area is left alone, so that no control does nothing. In
// particular, a build without the sign-in panel cannot ask anyone to sign in: its launch goes on
// without a session instead of stopping at a panel that does not exist.

import { h, onMounted, onUnmounted, ref } from '../vendor/vue.esm-browser.prod.js';
import * as pageApi from '../api.js';
import { listen as pageListen } from '../bridge.js';
import { iconWandSparkles } from '../icons.js';
import {
  SESSION_WAIT_MS,
  applyLateSession,
  loadLocalState,
  resolveLaunchSession,
  singleFlight,
} from '../startup.js';
import {
  requireReauth as storeRequireReauth,
  showToast as storeShowToast,
  store as pageStore,
} from '../store.js';

export const RECONCILE_MS = 2000;
const DENIED_TOAST_MS = 10000;
const UPDATE_TOAST_MS = 8000;
const NETWORK_TOAST_MS = 6000;
const DEFAULT_TOAST_MS = 3500;

// The events the window handles, in the order it subscribes to them.
export const ROOT_EVENTS = Object.freeze([
  'note-added',
  'overlay-toast',
  'recording-state',
  'stop-recording',
  'open-settings',
  'request-permissions',
  'permissions-changed',
  'notification-action',
  'call-far-side-silent',
  'need-reauth',
  'update-ready',
  'update-error',
  'network-status',
  'pending-changed',
]);

function svg(size, shapes) {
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
    shapes,
  );
}

// Lucide's settings and log-out, drawn like the shared icons.
function iconGear(size = 20) {
  return svg(size, [
    h('path', {
      d:
        'M12.22 2h-.44a2 2 0 0 0-2 2v.18a2 2 0 0 1-1 1.73l-.43.25a2 2 0 0 1-2 0l-.15-.08a2 2 0 0 0-2.73.73' +
        'l-.22.38a2 2 0 0 0 .73 2.73l.15.1a2 2 0 0 1 1 1.72v.51a2 2 0 0 1-1 1.74l-.15.09a2 2 0 0 0-.73 2.73' +
        'l.22.38a2 2 0 0 0 2.73.73l.15-.08a2 2 0 0 1 2 0l.43.25a2 2 0 0 1 1 1.73V20a2 2 0 0 0 2 2h.44' +
        'a2 2 0 0 0 2-2v-.18a2 2 0 0 1 1-1.73l.43-.25a2 2 0 0 1 2 0l.15.08a2 2 0 0 0 2.73-.73l.22-.39' +
        'a2 2 0 0 0-.73-2.73l-.15-.08a2 2 0 0 1-1-1.74v-.5a2 2 0 0 1 1-1.74l.15-.09a2 2 0 0 0 .73-2.73' +
        'l-.22-.38a2 2 0 0 0-2.73-.73l-.15.08a2 2 0 0 1-2 0l-.43-.25a2 2 0 0 1-1-1.73V4a2 2 0 0 0-2-2z',
    }),
    h('circle', { cx: 12, cy: 12, r: 3 }),
  ]);
}

function iconLogOut(size = 20) {
  return svg(size, [
    h('path', { d: 'M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4' }),
    h('polyline', { points: '16 17 21 12 16 7' }),
    h('line', { x1: 21, x2: 9, y1: 12, y2: 12 }),
  ]);
}

function hasKey(settings) {
  const key = settings ? settings.geminiApiKey : undefined;
  return typeof key === 'string' && key.trim() !== '';
}

function isObject(value) {
  return value !== null && typeof value === 'object';
}

export function vocabBadgeText(count) {
  return count === 1 ? 'AI suggests 1 new term' : `AI suggests ${count} new terms`;
}

// Calls a service that may be missing, never letting its failure reach the caller.
async function quietly(fn, ...args) {
  if (typeof fn !== 'function') return undefined;
  try {
    return await fn(...args);
  } catch {
    return undefined;
  }
}

// Builds the root component. `views` holds the components of this build (RecordButton,
// SettingsPanel, WelcomeModal, ToastNotification, and once they exist NoteGrid, NoteDetailModal,
// AuthPanel, VocabSuggestModal, RecoveryCenter, PendingRecordings); `services` the functions of
// other areas the root calls (reconcileRecordingState, stopLocalRecording, isWelcomeDone,
// networkStatus, recheckNetwork, refreshPending, sweepOrphans, refineNoteTitle); `features`
// which optional Settings sections the back end can serve.
export function createMainWindowRoot({
  views = {},
  services = {},
  features = {},
  api = pageApi,
  store = pageStore,
  showToast = storeShowToast,
  requireReauth = storeRequireReauth,
  listen = pageListen,
  currentWindow = () => globalThis.window.__QUILLAN__.window.getCurrentWindow(),
  sessionWaitMs = SESSION_WAIT_MS,
  win = globalThis.window,
} = {}) {
  const signInAvailable = Boolean(views.AuthPanel);
  const settingsFeatures = {
    ...features,
    recovery: Boolean(views.RecoveryCenter),
    vocabReview: Boolean(views.VocabSuggestModal),
  };
  const isWelcomeDone = services.isWelcomeDone ?? (() => true);

  // A lapsed session needs a panel to sign in again; without one there is nothing to ask for.
  function reauth(reason = '') {
    if (signInAvailable) requireReauth(reason);
    else console.info('[quillan] sign-in requested, but this build has no sign-in panel');
  }

  return {
    name: 'App',
    setup() {
      let initGen = 0;
      let subscriptions = [];
      let authEpoch = 0;
      let reconcileTimer = null;
      const logoutBusy = ref(false);

      function reconcile() {
        quietly(services.reconcileRecordingState);
      }

      function applyNetwork(status) {
        if (!isObject(status)) return;
        store.online = status.online === true;
        store.internet = status.internet !== false;
      }

      async function refreshPending() {
        await quietly(services.refreshPending);
      }

      function onWindowFocus() {
        reconcile();
        if (typeof services.recheckNetwork === 'function')
          quietly(services.recheckNetwork).then(applyNetwork);
      }

      function onVisibility() {
        if (win.document.visibilityState === 'visible') reconcile();
      }

      async function showWindow() {
        let current;
        try {
          current = currentWindow();
        } catch {
          return;
        }
        for (const step of ['show', 'unminimize', 'setFocus']) {
          try {
            await current[step]();
          } catch {
            // Raising the window is a courtesy; the panel is open either way.
          }
        }
      }

      function openSettings({ required = false } = {}) {
        store.settingsPanelOpen = true;
        if (required) store.settingsPanelRequired = true;
      }

      function addNoteFirst(note) {
        if (!isObject(note)) return false;
        if (note.id && store.notes.some((listed) => listed && listed.id === note.id)) return false;
        store.notes = [note, ...store.notes];
        return true;
      }

      const sweepOrphansOnce = singleFlight(async () => {
        if (typeof services.sweepOrphans !== 'function') return;
        try {
          await services.sweepOrphans({ onNote: addNoteFirst, showToast });
        } finally {
          await refreshPending();
        }
      });

      // ---- Events ----

      const handlers = {
        'note-added': (payload) => {
          if (!addNoteFirst(payload)) return;
          console.info(`[quillan] note ${payload.id} listed`);
          quietly(services.refineNoteTitle, payload);
        },
        'overlay-toast': (payload) => {
          const toast = isObject(payload) ? payload : {};
          showToast(
            typeof toast.message === 'string' ? toast.message : '',
            toast.type === 'error' ? 'error' : 'info',
            typeof toast.duration === 'number' ? toast.duration : DEFAULT_TOAST_MS,
          );
        },
        'recording-state': (payload) => {
          const state = isObject(payload) ? payload.state : undefined;
          store.isRecording = state === 'recording';
          store.isProcessing = state === 'processing';
        },
        'stop-recording': () => {
          quietly(services.stopLocalRecording);
        },
        'open-settings': async () => {
          openSettings({ required: true });
          await showWindow();
        },
        'request-permissions': async () => {
          let report;
          try {
            report = await api.checkPermissions();
          } catch {
            return;
          }
          if (isObject(report) && report.microphone === 'denied') {
            openSettings();
            showToast(
              'Microphone access for Quillan is switched off — recording will not work until you turn it back on.',
              'error',
              DENIED_TOAST_MS,
            );
          }
        },
        'permissions-changed': (payload) => {
          if (isObject(payload) && payload.microphone === 'denied') {
            showToast(
              'Microphone access for Quillan was switched off — recording will not work until you turn it back on.',
              'error',
              DENIED_TOAST_MS,
            );
          }
        },
        'notification-action': (payload) => {
          const action = isObject(payload) ? payload.action : undefined;
          const arg = isObject(payload) ? payload.arg : undefined;
          if (action === 'settings') {
            openSettings();
            if (typeof arg === 'string' && arg !== '') api.openOsSettings(arg).catch(() => {});
          } else if (action === 'sign-in') {
            reauth();
          } else if (action === 'retry') {
            // The user asked to see the held recordings, not to retry them all at once.
            refreshPending();
          }
          // "open" and anything else: the back end has already raised the window.
        },
        'call-far-side-silent': (payload) => {
          const message =
            typeof payload === 'string' ? payload : isObject(payload) ? payload.message : '';
          if (typeof message === 'string' && message !== '')
            showToast(message, 'error', DENIED_TOAST_MS);
        },
        'need-reauth': async (payload) => {
          const reason =
            isObject(payload) && typeof payload.reason === 'string' ? payload.reason : '';
          reauth(reason);
          if (signInAvailable) await showWindow();
        },
        'update-ready': (payload) => {
          const version =
            isObject(payload) && typeof payload.version === 'string' ? payload.version : '';
          store.updateReadyVersion = version;
          showToast(
            `Quillan ${version} installed — it starts the next time you open the app.`,
            'info',
            UPDATE_TOAST_MS,
          );
        },
        'update-error': (payload) => {
          const message =
            isObject(payload) && typeof payload.message === 'string' && payload.message
              ? payload.message
              : 'Update failed';
          showToast(message, 'error', UPDATE_TOAST_MS);
        },
        'network-status': (payload) => {
          if (!isObject(payload)) return;
          const wasOnline = store.online;
          applyNetwork(payload);
          if (wasOnline && !store.online) {
            showToast(
              store.internet
                ? "Quillan's transcription service isn't responding — recordings will be saved."
                : 'No internet connection — recordings will be saved.',
              'info',
              NETWORK_TOAST_MS,
            );
          }
        },
        'pending-changed': () => {
          refreshPending();
        },
      };

      function dropSubscriptions() {
        const dropped = subscriptions;
        subscriptions = [];
        for (const unlisten of dropped) {
          try {
            Promise.resolve(unlisten()).catch(() => {});
          } catch {
            // An unsubscribe that fails leaves nothing for this window to do.
          }
        }
      }

      // A stale run never leaves a duplicate listener: a subscription that arrives after its run
      // was superseded is undone at once.
      async function keep(generation, subscription) {
        let unlisten;
        try {
          unlisten = await subscription;
        } catch (error) {
          console.error('[quillan] could not subscribe:', error);
          return;
        }
        if (typeof unlisten !== 'function') return;
        if (generation !== initGen) {
          try {
            Promise.resolve(unlisten()).catch(() => {});
          } catch {
            // ignored, as above
          }
          return;
        }
        subscriptions.push(unlisten);
      }

      async function registerListeners(generation) {
        for (const event of ROOT_EVENTS) {
          const handler = handlers[event];
          await keep(
            generation,
            listen(event, (message) => handler(isObject(message) ? message.payload : undefined)),
          );
          if (generation !== initGen) return;
        }
      }

      // ---- Launch ----

      async function initApp() {
        initGen += 1;
        const generation = initGen;
        const live = () => generation === initGen;
        dropSubscriptions();

        await loadLocalState(api, store);
        if (!live()) return;

        // After the session is known, so that the welcome never covers the sign-in panel.
        if (!isWelcomeDone()) {
          store.welcomeOpen = true;
        } else if (!store.proxyEnabled && !hasKey(store.settings)) {
          store.settingsPanelOpen = true;
          store.settingsPanelRequired = true;
        }

        if (views.NoteGrid) {
          try {
            const notes = await api.getNotes();
            if (!live()) return;
            store.notes = Array.isArray(notes) ? notes : [];
          } catch {
            if (!live()) return;
            showToast('Failed to load notes', 'error');
          }
        }

        // Before the sweep, so that what arrives during a long sweep is not lost.
        await registerListeners(generation);
        if (!live()) return;
        console.info('[quillan] main window is listening');

        if (typeof services.networkStatus === 'function')
          applyNetwork(await quietly(services.networkStatus));
        await refreshPending();
        if (views.VocabSuggestModal) {
          try {
            const suggestions = await api.getVocabSuggestions();
            store.vocabSuggestions = Array.isArray(suggestions) ? suggestions : [];
          } catch (error) {
            console.error('[quillan] Failed to load vocabulary suggestions:', error);
            store.vocabSuggestions = [];
          }
        }
        try {
          const version = await api.getAppVersion();
          store.appVersion = typeof version === 'string' ? version : '';
        } catch (error) {
          console.error('[quillan] Failed to read app version:', error);
        }
        sweepOrphansOnce().catch(() => {});
      }

      async function launch() {
        await loadLocalState(api, store);
        const { session, pending } = await resolveLaunchSession(api, sessionWaitMs);
        if (!session && signInAvailable) {
          store.authPanelOpen = true;
          return;
        }
        store.authSession = session;
        if (pending) {
          const epoch = authEpoch;
          pending.then((result) =>
            applyLateSession(
              result,
              store,
              () => epoch === authEpoch && store.authSession !== null,
              reauth,
            ),
          );
        }
        await initApp();
      }

      function onAuthenticated() {
        authEpoch += 1;
        return initApp();
      }

      async function logOut() {
        if (logoutBusy.value) return;
        logoutBusy.value = true;
        authEpoch += 1;
        try {
          await api.logout();
        } catch (error) {
          console.error('[quillan] logout failed:', error);
          return;
        } finally {
          logoutBusy.value = false;
        }
        store.authSession = null;
        store.notes = [];
        store.authPanelOpen = true;
      }

      onMounted(() => {
        win.addEventListener('focus', onWindowFocus);
        win.document.addEventListener('visibilitychange', onVisibility);
        reconcileTimer = setInterval(reconcile, RECONCILE_MS);
        launch().catch((error) => console.error('[quillan] launch failed:', error));
      });

      onUnmounted(() => {
        initGen += 1;
        dropSubscriptions();
        win.removeEventListener('focus', onWindowFocus);
        win.document.removeEventListener('visibilitychange', onVisibility);
        clearInterval(reconcileTimer);
        reconcileTimer = null;
      });

      // ---- View ----

      function topBar() {
        const right = [];
        const pending = Array.isArray(store.vocabSuggestions) ? store.vocabSuggestions.length : 0;
        if (views.VocabSuggestModal && pending > 0) {
          right.push(
            h(
              'button',
              {
                type: 'button',
                class: 'vocab-badge',
                title: 'Review the terms Quillan learned from your corrections',
                onClick: () => (store.vocabModalOpen = true),
              },
              [iconWandSparkles(14), vocabBadgeText(pending)],
            ),
          );
        }
        const session = store.authSession;
        if (isObject(session)) {
          const account = [];
          if (typeof session.pictureUrl === 'string' && session.pictureUrl !== '') {
            account.push(
              h('img', {
                class: 'account-picture',
                src: session.pictureUrl,
                alt: '',
                referrerpolicy: 'no-referrer',
                width: 28,
                height: 28,
              }),
            );
          }
          account.push(h('span', { class: 'account-email' }, String(session.email ?? '')));
          account.push(
            h(
              'button',
              {
                type: 'button',
                class: 'icon-btn',
                title: 'Log out',
                'aria-label': 'Log out',
                disabled: logoutBusy.value,
                onClick: logOut,
              },
              [iconLogOut(20)],
            ),
          );
          right.push(h('div', { class: 'account' }, account));
        }
        return h('header', { class: 'top-bar' }, [
          h('div', { class: 'top-bar-left' }, [
            h(
              'button',
              {
                type: 'button',
                class: 'icon-btn',
                title: 'Settings',
                'aria-label': 'Settings',
                onClick: () => (store.settingsPanelOpen = true),
              },
              [iconGear(20)],
            ),
          ]),
          h('div', { class: 'top-bar-right' }, right),
        ]);
      }

      function mount(view, props = {}) {
        return view ? h(view, props) : null;
      }

      return () =>
        h('div', { class: 'app-inner' }, [
          topBar(),
          mount(views.PendingRecordings),
          store.installWarning
            ? h('div', { class: 'install-warning', role: 'alert' }, store.installWarning)
            : null,
          h('h1', { class: 'page-heading' }, 'Your recorded thoughts'),
          h('main', { class: 'notes-area' }, [
            mount(views.NoteGrid, {
              notes: store.notes,
              onOpen: (id) => (store.activeNoteId = id),
            }),
          ]),
          mount(views.RecordButton),
          mount(views.NoteDetailModal),
          mount(views.SettingsPanel, { features: settingsFeatures }),
          mount(views.AuthPanel, { onAuthenticated }),
          mount(views.WelcomeModal),
          mount(views.VocabSuggestModal),
          // "Open note" needs a note view to open the note in.
          mount(views.RecoveryCenter, { canOpenNote: Boolean(views.NoteDetailModal) }),
          mount(views.ToastNotification),
        ]);
    },
  };
}
