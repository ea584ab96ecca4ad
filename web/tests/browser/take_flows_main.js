// The main window as far as the record button needs it, over the fake back end: the button
// mounted alone, and the two events through which the window's root drives it ("recording-state"
// onto the store's flags, "stop-recording" onto the button's own stop). The test reads and sets
// the store through window.quillanMain.
import { createApp } from '../../js/vendor/vue.esm-browser.prod.js';
import {
  RecordButton,
  reconcileRecordingState,
  stopLocalRecording,
} from '../../js/components/RecordButton.js';
import { store } from '../../js/store.js';

const { listen } = window.__QUILLAN__.event;

await listen('recording-state', (event) => {
  const state = event?.payload?.state;
  store.isRecording = state === 'recording';
  store.isProcessing = state === 'processing';
});
await listen('stop-recording', () => stopLocalRecording());

createApp(RecordButton).mount('#app');

window.quillanMain = { store, reconcileRecordingState, stopLocalRecording };
