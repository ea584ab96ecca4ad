// The main window's application: builds the root view over the views and services of this build
// and mounts it into #app. A view of an area that is not built yet is added here when its area
// lands (notes grid and detail, Recovery Center, held-recordings strip, vocabulary review),
// together with the services the root calls for it.

import { createApp } from './vendor/vue.esm-browser.prod.js';
import { createMainWindowRoot } from './components/App.js';
import { SettingsPanel } from './components/SettingsPanel.js';
import { AuthPanel } from './components/SignInPanel.js';
import { ToastNotification } from './components/ToastNotification.js';
import { WelcomeModal, isWelcomeDone } from './components/WelcomeModal.js';
// The record button is the recording front end's: its component and the two operations the root
// calls on "stop-recording" and to heal a missed recording-state event.
import * as recordButton from './components/RecordButton.js';

const root = createMainWindowRoot({
  views: {
    RecordButton: recordButton.RecordButton,
    SettingsPanel,
    AuthPanel,
    WelcomeModal,
    ToastNotification,
  },
  services: {
    isWelcomeDone,
    reconcileRecordingState: recordButton.reconcileRecordingState,
    stopLocalRecording: recordButton.stopLocalRecording,
  },
  // Settings sections whose back end is not in this build yet stay hidden: call detection and
  // diagnostics copy.
  features: { calls: false, diagnostics: false, updates: true },
});

createApp(root).mount('#app');
