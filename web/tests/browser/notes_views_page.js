// The main window's root with the notes views as the program ships them (the grid, the detail
// view, the vocabulary review, the record button and the toast) over the fake back end of
// fake_backend.js and notes_fake.js. The test reads the store through window.__store, and
// through window.__cardRenders which note cards were mounted, redrawn and unmounted.
import { createApp } from '../../js/vendor/vue.esm-browser.prod.js';
import { createMainWindowRoot } from '../../js/components/App.js';
import { NoteDetailModal } from '../../js/components/NoteDetailModal.js';
import { NoteGrid } from '../../js/components/NoteGrid.js';
import * as recordButton from '../../js/components/RecordButton.js';
import { ToastNotification } from '../../js/components/ToastNotification.js';
import { VocabSuggestModal } from '../../js/components/VocabSuggestModal.js';
import { refineNoteTitle } from '../../js/noteTitles.js';
import { store } from '../../js/store.js';

window.__store = store;
// "mounted", "updated" and "unmounted" of each note card, by note id, since the test last
// cleared the lists.
const cardRenders = { mounted: [], updated: [], unmounted: [] };
window.__cardRenders = cardRenders;
const countCardRenders = Object.fromEntries(
  Object.keys(cardRenders).map((hook) => [
    hook,
    function countRender() {
      if (this.$options.name === 'NoteCard') cardRenders[hook].push(this.$props.note?.id);
    },
  ]),
);
const app = createApp(
  createMainWindowRoot({
    views: {
      RecordButton: recordButton.RecordButton,
      NoteGrid,
      NoteDetailModal,
      VocabSuggestModal,
      ToastNotification,
    },
    services: {
      reconcileRecordingState: recordButton.reconcileRecordingState,
      stopLocalRecording: recordButton.stopLocalRecording,
      refineNoteTitle,
    },
  }),
);
app.mixin(countCardRenders);
app.mount('#app');
