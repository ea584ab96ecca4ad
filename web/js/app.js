// The main window's application: builds the root view over the views and services of this build
// and mounts it into #app. A view of an area that is not built yet is added here when its area
// lands, together with the services the root calls for it.

import { createApp } from './vendor/vue.esm-browser.prod.js';
import { createMainWindowRoot } from './components/App.js';
import { NoteDetailModal } from './components/NoteDetailModal.js';
import { NoteGrid } from './components/NoteGrid.js';
import {
  PendingRecordings,
  formatDuration,
  refreshPending,
} from './components/PendingRecordings.js';
import { RecoveryCenter } from './components/RecoveryCenter.js';
import { SettingsPanel } from './components/SettingsPanel.js';
import { AuthPanel } from './components/SignInPanel.js';
import { ToastNotification } from './components/ToastNotification.js';
import { VocabSuggestModal } from './components/VocabSuggestModal.js';
import { WelcomeModal, isWelcomeDone } from './components/WelcomeModal.js';
import { refineNoteTitle } from './noteTitles.js';
import {
  deferRecording,
  networkStatus,
  notifyPendingSummary,
  recheckNetwork,
} from './notify.js';
import { assembleSession, discardSession, listOrphanSessions } from './longRecording.js';
import { createStartupSweep } from './sweep.js';
// The record button is the recording front end's: its component and the two operations the root
// calls on "stop-recording" and to heal a missed recording-state event.
import * as recordButton from './components/RecordButton.js';

const root = createMainWindowRoot({
  views: {
    RecordButton: recordButton.RecordButton,
    SettingsPanel,
    AuthPanel,
    WelcomeModal,
    // The held-recordings strip under the top bar, and the Recovery Center (its presence also
    // shows Settings' "Open Recovery Center").
    PendingRecordings,
    RecoveryCenter,
    // The notes: the grid, the detail view and the review of the vocabulary learned from edits.
    NoteGrid,
    NoteDetailModal,
    VocabSuggestModal,
    ToastNotification,
  },
  services: {
    isWelcomeDone,
    reconcileRecordingState: recordButton.reconcileRecordingState,
    stopLocalRecording: recordButton.stopLocalRecording,
    networkStatus,
    recheckNetwork,
    refreshPending,
    refineNoteTitle,
    // The start-up sweep of the sessions an earlier run left on disk.
    sweepOrphans: createStartupSweep({
      listOrphanSessions,
      assembleSession,
      discardSession,
      deferRecording,
      notifyPendingSummary,
      formatDuration,
    }),
  },
  // Settings sections whose back end is in this build; any other stays hidden.
  features: { calls: true, diagnostics: true, updates: true },
});

createApp(root).mount('#app');
