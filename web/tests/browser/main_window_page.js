// The page half of the main-window tests for the areas this build does not have yet: the
// program's own root view, Settings panel and welcome flow, mounted with small stand-ins for the
// views and services of later areas (sign-in panel, notes grid, held recordings, vocabulary
// review, Recovery Center, record button, orphan sweep) and every optional Settings section on,
// so that the launch order and the events are checked as they will run once those land. Every
// stand-in does one visible thing through the fake bridge, which records it.
//
// The address may ask for `signIn=0`: no sign-in panel, as in today's build.
import { createApp, h } from '../../js/vendor/vue.esm-browser.prod.js';
import { invoke } from '../../js/bridge.js';
import { createMainWindowRoot } from '../../js/components/App.js';
import { SettingsPanel } from '../../js/components/SettingsPanel.js';
import { ToastNotification } from '../../js/components/ToastNotification.js';
import { WelcomeModal, isWelcomeDone } from '../../js/components/WelcomeModal.js';
import { createNotify } from '../../js/notify.js';
import { store } from '../../js/store.js';

const params = new URLSearchParams(location.search);
const notify = createNotify(invoke);

const stub = (name, render) => ({ name, setup: (props) => () => render(props) });

const views = {
  RecordButton: stub('RecordButton', () => h('div', { class: 'stub-record-button' }, 'record')),
  SettingsPanel,
  WelcomeModal,
  ToastNotification,
  NoteGrid: stub('NoteGrid', (props) =>
    h(
      'ul',
      { class: 'stub-notes' },
      props.notes.map((note) => h('li', { key: note.id, 'data-id': note.id }, note.transcription)),
    ),
  ),
  NoteDetailModal: stub('NoteDetailModal', () => null),
  PendingRecordings: stub('PendingRecordings', () =>
    h('div', { class: 'stub-pending' }, `${store.pendingRecordings.length} held`),
  ),
  VocabSuggestModal: stub('VocabSuggestModal', () =>
    store.vocabModalOpen ? h('div', { class: 'stub-vocab' }, 'review') : null,
  ),
  RecoveryCenter: stub('RecoveryCenter', () =>
    store.recoveryOpen ? h('div', { class: 'stub-recovery' }, 'recovery') : null,
  ),
};
views.NoteGrid.props = ['notes', 'onOpen'];
if (params.get('signIn') !== '0') {
  views.AuthPanel = {
    name: 'AuthPanel',
    props: ['onAuthenticated'],
    setup(props) {
      return () =>
        store.authPanelOpen
          ? h('div', { class: 'stub-auth' }, [
              h(
                'button',
                {
                  type: 'button',
                  class: 'stub-sign-in',
                  onClick: async () => {
                    store.authSession = await invoke('google_oauth_start', { remember: true });
                    store.authPanelOpen = false;
                    props.onAuthenticated();
                  },
                },
                'Sign in',
              ),
            ])
          : null;
    },
  };
}

const services = {
  isWelcomeDone,
  reconcileRecordingState: () => invoke('reconcile_stand_in'),
  stopLocalRecording: () => invoke('stop_local_recording_stand_in'),
  networkStatus: notify.networkStatus,
  recheckNetwork: notify.recheckNetwork,
  refreshPending: async () => {
    store.pendingRecordings = await notify.listPendingRecordings();
  },
  sweepOrphans: async ({ onNote }) => {
    const notes = await invoke('list_orphan_sessions');
    for (const note of Array.isArray(notes) ? notes : []) onNote(note);
  },
  refineNoteTitle: (note) => invoke('generate_note_title', { text: note.transcription }),
};

window.__store = store;
createApp(
  createMainWindowRoot({
    views,
    services,
    features: { calls: true, diagnostics: true, updates: true },
  }),
).mount('#app');
