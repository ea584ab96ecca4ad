// A better title for a note that just arrived, asked for in the background: the note is shown at
// once under its automatic title, and a title made from the whole text replaces it when one
// comes back, unless the user has titled the note meanwhile. Every failure leaves the title as
// it was; callers never wait for it.

import * as api from './api.js';
import { store } from './store.js';

export const MIN_TITLE_WORDS = 4;

function hasUserTitle(note) {
  return typeof note.userTitle === 'string' && note.userTitle.trim() !== '';
}

function wordCount(text) {
  if (typeof text !== 'string') return 0;
  return text.split(/\s+/).filter((word) => word !== '').length;
}

// `listedNote(id)` finds the note as the window lists it now, or nothing.
export function createTitleRefiner({ generateNoteTitle, setAutoTitle, listedNote }) {
  return async function refineNoteTitle(note) {
    try {
      if (!note || typeof note !== 'object' || !note.id || hasUserTitle(note)) return;
      if (wordCount(note.transcription) < MIN_TITLE_WORDS) return;
      const title = await generateNoteTitle(note.transcription.trim());
      if (typeof title !== 'string' || title.trim() === '' || title === note.autoTitle) return;
      const listed = listedNote(note.id);
      if (!listed || hasUserTitle(listed)) return;
      await setAutoTitle(note.id, title);
      // Looked up again: the note may have been replaced (edited, retitled) during the call.
      const now = listedNote(note.id);
      if (now && !hasUserTitle(now)) now.autoTitle = title;
    } catch {
      // The title stays as it was.
    }
  };
}

export const refineNoteTitle = createTitleRefiner({
  generateNoteTitle: api.generateNoteTitle,
  setAutoTitle: api.setAutoTitle,
  listedNote: (id) => store.notes.find((note) => note && note.id === id),
});
