// The note detail view's behaviour under node, over a fake back end: opening (and the card's
// enhance hand-off), saving edits with the learner calls after them, closing (which never loses
// edits), deleting, the enhancement's outcomes, speakers, the title and the copy; and the notes
// grid's card and the vocabulary review, which share the same helpers. The views run in
// Chromium in browser/notes_views.chromium.mjs. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { createApi } from '../js/api.js';
import { CLOSE_SAVE_FAILED, createNoteDetail } from '../js/components/NoteDetailModal.js';
import { createNoteCard } from '../js/components/NoteGrid.js';
import { createVocabReview } from '../js/components/VocabSuggestModal.js';
import { noteRecord } from './support/note_record.mjs';
import {
  WEBM,
  fakeBackend,
  recorderFactory,
  sessionOver,
  settle,
  until,
} from './support/take_fakes.mjs';

const note = (fields = {}) => noteRecord({ transcription: 'the grafanna board', ...fields });

function harness(replies = {}, notes = [note()], appendOptions = {}) {
  const backend = fakeBackend({
    save_note: ({ note: saved }) => saved,
    record_vocab_edit: () => [],
    ...replies,
  });
  const api = createApi({ core: { invoke: backend.invoke }, event: { listen: async () => () => {} } });
  const store = {
    notes: structuredClone(notes),
    activeNoteId: null,
    autoEnhanceNoteId: null,
    vocabSuggestions: [],
    vocabModalOpen: false,
    settings: { customVocabulary: '' },
  };
  const toasts = [];
  const reauths = [];
  const copied = [];
  const timers = [];
  const detail = createNoteDetail({
    store,
    api,
    showToast: (message, type = 'info', duration = 3500) => toasts.push({ message, type, duration }),
    requireReauth: (reason) => reauths.push(reason),
    isReauthError: (text) => typeof text === 'string' && text.includes('sign in again'),
    clipboard: async (text) => {
      if (replies.clipboard === 'refuse') throw new Error('denied');
      copied.push(text);
    },
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: () => {},
    appendOptions,
  });
  const open = (id = 'n1') => {
    store.activeNoteId = id;
    detail.opened();
  };
  return { backend, store, toasts, reauths, copied, timers, detail, open };
}

test('the card enhance hand-off enhances once on opening; a plain opening does not', async () => {
  const h = harness({ enhance_text: { text: 'The Grafana board.', level: 'balanced', customPrompt: null } });
  h.open();
  await settle();
  assert.equal(h.backend.count('enhance_text'), 0);
  h.store.activeNoteId = null;
  h.detail.opened();

  h.store.autoEnhanceNoteId = 'n1';
  h.open();
  assert.equal(h.store.autoEnhanceNoteId, null);
  await h.detail.enhance(); // a second press while the first runs does nothing more
  for (let i = 0; i < 5; i += 1) await settle();
  assert.equal(h.backend.count('enhance_text'), 1);
  assert.equal(h.store.notes[0].enhancedText, 'The Grafana board.');
  assert.equal(h.store.notes[0].enhancementLevel, 'balanced');
  assert.equal(h.store.notes[0].transcription, 'the grafanna board', 'the transcript is never replaced');
  assert.equal(h.detail.state.view, 'enhanced');
  assert.equal(h.backend.argsOf('save_note').at(-1).note.enhancedText, 'The Grafana board.');

  // A note that has an enhanced copy is not enhanced again by the hand-off.
  h.store.activeNoteId = null;
  h.detail.opened();
  h.store.autoEnhanceNoteId = 'n1';
  h.open();
  await settle();
  assert.equal(h.backend.count('enhance_text'), 1);
  assert.equal(h.detail.state.view, 'enhanced', 'a note with an enhanced copy opens on it');
});

test('saving both views sends one save_note, then the learner calls one at a time, transcript first', async () => {
  let running = 0;
  let overlapped = false;
  const h = harness(
    {
      record_vocab_edit: async () => {
        running += 1;
        if (running > 1) overlapped = true;
        await settle();
        running -= 1;
        return [{ from: 'grafanna', to: 'Grafana', count: 2, status: 'pending' }];
      },
    },
    [note({ enhancedText: 'The grafanna board.' })],
  );
  h.open();
  assert.equal(h.detail.changes().length, 0, 'nothing to save yet');
  h.detail.setDraft('The Grafana board.');
  h.detail.setView('original');
  h.detail.setDraft('the Grafana board');
  h.detail.setDraft('the grafanna board');
  assert.equal(h.detail.changes().length, 1, 'typing a change back leaves no change');
  h.detail.setDraft('the Grafana board');
  assert.equal(await h.detail.commitEdits(), true);

  const saves = h.backend.argsOf('save_note');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].note.transcription, 'the Grafana board');
  assert.equal(saves[0].note.enhancedText, 'The Grafana board.');
  await h.detail.learned();
  assert.deepEqual(h.backend.argsOf('record_vocab_edit'), [
    { before: 'the grafanna board', after: 'the Grafana board' },
    { before: 'The grafanna board.', after: 'The Grafana board.' },
  ]);
  assert.equal(overlapped, false);
  assert.equal(h.store.vocabSuggestions.length, 1);
  assert.equal(h.detail.changes().length, 0);
});

test('a failed save keeps the drafts; closing then keeps the dialog open and says why', async () => {
  let refuse = true;
  const h = harness({
    save_note: ({ note: saved }) => {
      if (refuse) throw 'Could not write the notes file.';
      return saved;
    },
  });
  h.open();
  h.detail.setDraft('edited words');
  assert.equal(await h.detail.commitEdits(), false);
  assert.equal(h.toasts.at(-1).message, 'Failed to save changes');
  assert.equal(h.detail.state.drafts.transcription, 'edited words');

  assert.equal(await h.detail.close(), false);
  assert.equal(h.store.activeNoteId, 'n1', 'the dialog stays on the note');
  assert.deepEqual(h.toasts.at(-1), { message: CLOSE_SAVE_FAILED, type: 'error', duration: 8000 });
  assert.equal(h.detail.state.drafts.transcription, 'edited words');
  assert.equal(h.backend.count('record_vocab_edit'), 0);

  refuse = false;
  assert.equal(await h.detail.close(), true);
  assert.equal(h.store.activeNoteId, null);
  assert.equal(h.store.notes[0].transcription, 'edited words');
});

// A save_note the test answers by hand: `pending[i].resolve()` lets save number i through.
function heldSaves() {
  const pending = [];
  const reply = ({ note: saved }) =>
    new Promise((resolve, reject) => {
      pending.push({ resolve: () => resolve(saved), reject });
    });
  return { pending, reply };
}

test('words typed while a save is on its way are kept, still to be saved, and saved next', async () => {
  const saves = heldSaves();
  const h = harness({ save_note: saves.reply });
  h.open();
  h.detail.setDraft('the Grafana board');
  const first = h.detail.commitEdits();
  await until(() => saves.pending.length === 1);
  h.detail.setDraft('the Grafana board. And a second sentence.');
  saves.pending[0].resolve();
  assert.equal(await first, true);

  assert.equal(h.store.notes[0].transcription, 'the Grafana board');
  assert.equal(h.detail.state.drafts.transcription, 'the Grafana board. And a second sentence.');
  assert.equal(h.detail.changes().length, 1, 'Save stays enabled for the rest');
  const second = h.detail.commitEdits();
  await until(() => saves.pending.length === 2);
  saves.pending[1].resolve();
  assert.equal(await second, true);
  assert.equal(h.store.notes[0].transcription, 'the Grafana board. And a second sentence.');
  assert.equal(h.detail.state.drafts.transcription, null);
  await h.detail.learned();
  assert.deepEqual(h.backend.argsOf('record_vocab_edit'), [
    { before: 'the grafanna board', after: 'the Grafana board' },
    { before: 'the Grafana board', after: 'the Grafana board. And a second sentence.' },
  ]);
});

test('one edit is saved and learned once: Save twice, or Ctrl+Enter then Escape, while the save is pending', async () => {
  for (const second of ['save again', 'close']) {
    const saves = heldSaves();
    const h = harness({ save_note: saves.reply });
    h.open();
    h.detail.setDraft('the Grafana board');
    const first = h.detail.commitEdits();
    const again = second === 'close' ? h.detail.close() : h.detail.commitEdits();
    await until(() => saves.pending.length === 1);
    saves.pending[0].resolve();
    assert.equal(await first, true, second);
    assert.equal(await again, true, second);
    await h.detail.learned();
    assert.equal(h.backend.count('save_note'), 1, second);
    assert.deepEqual(
      h.backend.argsOf('record_vocab_edit'),
      [{ before: 'the grafanna board', after: 'the Grafana board' }],
      second,
    );
    assert.equal(h.store.activeNoteId, second === 'close' ? null : 'n1', second);
  }
});

test('words typed during "Continue recording" stay in the editor with the take appended after them', async () => {
  const recorders = recorderFactory();
  const h = harness(
    { transcribe_audio: () => ({ id: '', transcription: ' and eggs ' }) },
    [note({ transcription: 'Buy milk', enhancedText: 'Buy milk.' })],
    {
      createRecorder: recorders.create,
      // Called once the take starts, when `h` is there.
      createSession: (options) => sessionOver(h.backend)(options),
      encode: async () => ({ audioB64: 'QUJD', mimeType: WEBM }),
    },
  );
  h.open();
  const take = h.detail.append.toggleSegmentRecording();
  await until(() => recorders.latest() !== undefined && h.detail.state.append.recording);
  h.detail.setDraft('Buy milk.\nAnd bread.');
  h.detail.setView('original');
  h.detail.setDraft('Buy milk and bread');
  recorders.latest().finish({ durationMs: 1500 });
  await take;

  assert.equal(h.toasts.at(-1).message, 'Added to this note');
  assert.equal(h.store.notes[0].transcription, 'Buy milk\n\nand eggs');
  assert.equal(h.store.notes[0].enhancedText, 'Buy milk.\n\nand eggs');
  assert.deepEqual(h.detail.state.drafts, {
    transcription: 'Buy milk and bread\n\nand eggs',
    enhancedText: 'Buy milk.\nAnd bread.\n\nand eggs',
  });
  assert.equal(h.detail.changes().length, 2);
  assert.equal(await h.detail.commitEdits(), true);
  const saved = h.backend.argsOf('save_note').at(-1).note;
  assert.equal(saved.transcription, 'Buy milk and bread\n\nand eggs');
  assert.equal(saved.enhancedText, 'Buy milk.\nAnd bread.\n\nand eggs');
});

test('deleting a note with unsaved edits removes it without saving it again', async () => {
  const h = harness({}, [note(), note({ id: 'n2' })]);
  h.open();
  h.detail.setDraft('edited but never saved');
  h.detail.state.confirmDelete = true;
  await h.detail.deleteNote();
  assert.deepEqual(h.backend.argsOf('delete_note'), [{ id: 'n1' }]);
  assert.equal(h.backend.count('save_note'), 0);
  assert.deepEqual(h.store.notes.map((listed) => listed.id), ['n2']);
  assert.equal(h.store.activeNoteId, null);
  await h.detail.close();
  assert.equal(h.backend.count('save_note'), 0);

  const failing = harness({
    delete_note: () => {
      throw 'Could not write the notes file.';
    },
  });
  failing.open();
  await failing.detail.deleteNote();
  assert.equal(failing.toasts.at(-1).message, 'Failed to delete note');
  assert.equal(failing.store.activeNoteId, 'n1');
  assert.equal(failing.store.notes.length, 1);
});

test('a diarized note is enhanced from its labelled transcript, else from the plain one', async () => {
  const turns = [{ speaker: 'Speaker 1', text: 'the grafanna board', startMs: 0 }];
  for (const [labelled, want] of [
    [() => 'Speaker 1: the grafanna board', 'Speaker 1: the grafanna board'],
    [
      () => {
        throw 'no turns';
      },
      'the grafanna board',
    ],
  ]) {
    const h = harness(
      { speaker_transcript: labelled, enhance_text: { text: 'Clean text here.' } },
      [note({ speakers: turns })],
    );
    h.open();
    await h.detail.enhance();
    assert.equal(h.backend.argsOf('enhance_text')[0].text, want);
    assert.deepEqual(h.backend.argsOf('enhance_text')[0], { text: want, level: null, customPrompt: null });
  }
});

test('enhancement outcomes: truncated, rejected, unchanged, level ignored, failure', async () => {
  const cases = [
    {
      name: 'truncated and unchanged',
      reply: { text: 'the grafanna board', truncated: true, level: 'strong' },
      saved: false,
      toasts: [/^This note is too long to restructure in one pass\..*left unchanged\.$/],
      error: '',
    },
    {
      name: 'truncated with new text',
      reply: { text: 'The Grafana board.', truncated: true, level: 'balanced' },
      saved: true,
      toasts: [/^The AI ran out of room on part of this note\. The part that was processed has been saved\.$/],
      error: '',
    },
    {
      name: 'rejected and unchanged',
      reply: { text: 'the grafanna board', rejected: true },
      saved: false,
      toasts: [],
      error: "The AI's answer didn't pass Quillan's checks, so your note was left unchanged.",
    },
    {
      name: 'unchanged with an instruction',
      reply: { text: '', customPrompt: 'Bullets' },
      saved: false,
      toasts: [/^The AI returned the text unchanged for that instruction$/],
      error: '',
    },
    {
      name: 'a bare text, level ignored',
      reply: 'The Grafana board.',
      saved: true,
      toasts: [],
      error: '',
    },
    {
      name: 'level not applied',
      reply: { text: 'The Grafana board.', levelApplied: false },
      saved: true,
      toasts: [/^Your enhancement level and instruction were not applied/],
      error: '',
    },
    {
      name: 'a failure',
      reply: () => {
        throw 'Error: The service failed.';
      },
      saved: false,
      toasts: [/^Enhancement failed: The service failed\.$/],
      error: 'The service failed.',
    },
    {
      name: 'a lapsed session',
      reply: () => {
        throw 'Your session expired, please sign in again.';
      },
      saved: false,
      toasts: [],
      error: '',
      reauth: true,
    },
  ];
  for (const c of cases) {
    const h = harness({ enhance_text: c.reply });
    h.open();
    await h.detail.enhance();
    assert.equal(h.backend.count('save_note'), c.saved ? 1 : 0, c.name);
    assert.equal(h.toasts.length, c.toasts.length, `${c.name}: ${JSON.stringify(h.toasts)}`);
    c.toasts.forEach((pattern, i) => assert.match(h.toasts[i].message, pattern, c.name));
    assert.equal(h.detail.state.enhanceError, c.error, c.name);
    assert.equal(h.reauths.length, c.reauth ? 1 : 0, c.name);
    assert.equal(h.detail.state.enhancing, false, c.name);
    assert.equal(h.store.notes[0].transcription, 'the grafanna board', c.name);
  }
});

test('speakers: detection switches to the turns, clearing goes back; failures keep the turns', async () => {
  const turns = [
    { speaker: 'Speaker 1', text: 'the grafanna', startMs: 0 },
    { speaker: 'Speaker 2', text: 'board', startMs: 3725000 },
  ];
  const h = harness({ diarize_note: { turns, speakerCount: 2, windowed: false } });
  h.open();
  await h.detail.detectSpeakers();
  assert.deepEqual(h.store.notes[0].speakers, turns);
  assert.equal(h.detail.state.view, 'speakers');
  assert.equal(h.toasts.at(-1).message, 'Found 2 speakers');
  await h.detail.copy();
  assert.equal(h.copied.at(-1), '[00:00] Speaker 1: the grafanna\n\n[1:02:05] Speaker 2: board');
  assert.equal(h.detail.state.copied, true);
  assert.equal(h.timers.at(-1).ms, 2000);
  h.timers.at(-1).fn();
  assert.equal(h.detail.state.copied, false);

  await h.detail.clearSpeakerSplit();
  assert.deepEqual(h.backend.argsOf('clear_speakers'), [{ id: 'n1' }]);
  assert.equal(h.store.notes[0].speakers, null);
  assert.equal(h.detail.state.view, 'original');

  const failing = harness({
    diarize_note: () => {
      throw 'Error: Speaker detection failed.';
    },
    clear_speakers: () => {
      throw 'Internal error: busy';
    },
  }, [note({ speakers: turns })]);
  failing.open();
  await failing.detail.detectSpeakers();
  assert.deepEqual(failing.toasts.at(-1), { message: 'Speaker detection failed.', type: 'error', duration: 7000 });
  await failing.detail.clearSpeakerSplit();
  assert.equal(failing.toasts.at(-1).message, 'Could not clear speakers: Internal error: busy');
  assert.deepEqual(failing.store.notes[0].speakers, turns);
});

test('the title: a rename stores the trimmed title, an empty one shows the generated title again', async () => {
  const h = harness({}, [note({ userTitle: 'Mine' })]);
  h.open();
  h.detail.startTitleEdit();
  assert.equal(h.detail.state.titleText, 'Mine');
  h.detail.state.titleText = '  Mine  ';
  await h.detail.commitTitle();
  assert.equal(h.backend.count('update_note_title'), 0, 'unchanged after trimming');
  h.detail.startTitleEdit();
  h.detail.state.titleText = '  ';
  await h.detail.commitTitle();
  assert.deepEqual(h.backend.argsOf('update_note_title'), [{ id: 'n1', title: '' }]);
  assert.equal(h.store.notes[0].userTitle, null);
  h.detail.startTitleEdit();
  h.detail.cancelTitleEdit();
  assert.equal(h.detail.state.editingTitle, false);
  assert.equal(h.backend.count('update_note_title'), 1, 'Escape saves nothing');
});

test('the copy in the editor views copies what is on screen, unsaved edits included', async () => {
  const h = harness({ clipboard: 'refuse' });
  h.open();
  await h.detail.copy();
  assert.equal(h.toasts.at(-1).message, 'Failed to copy');
  const ok = harness();
  ok.open();
  ok.detail.setDraft('typed but unsaved');
  await ok.detail.copy();
  assert.deepEqual(ok.copied, ['typed but unsaved']);
});

test('a card: rename, copy of the preview, the enhance hand-off, a click on the title waits for a double-click', async () => {
  const backend = fakeBackend({
    update_note_title: ({ title }) => {
      if (title === 'boom') throw 'Could not write the notes file.';
      return null;
    },
  });
  const api = createApi({ core: { invoke: backend.invoke }, event: {} });
  const store = { notes: [note({ enhancedText: 'Clean.' })], autoEnhanceNoteId: null };
  const opened = [];
  const toasts = [];
  const copied = [];
  const timers = [];
  const card = createNoteCard({
    getNote: () => store.notes[0],
    emitOpen: (id) => opened.push(id),
    store,
    api,
    showToast: (message, type = 'info') => toasts.push({ message, type }),
    clipboard: async (text) => copied.push(text),
    setTimer: (fn, ms) => {
      timers.push({ fn, ms, cleared: false });
      return timers.length - 1;
    },
    clearTimer: (id) => {
      timers[id].cleared = true;
    },
  });
  await card.copy();
  assert.deepEqual(copied, ['Clean.']);
  assert.deepEqual(opened, [], 'copying opens nothing');

  card.clickTitle();
  card.startRename();
  assert.equal(timers.at(-1).cleared, true, 'the double-click cancels the opening');
  assert.deepEqual(opened, []);
  card.state.titleText = '  Groceries ';
  await card.commitRename();
  assert.deepEqual(backend.argsOf('update_note_title'), [{ id: 'n1', title: 'Groceries' }]);
  assert.equal(store.notes[0].userTitle, 'Groceries');
  card.startRename();
  card.state.titleText = '';
  await card.commitRename();
  assert.equal(store.notes[0].userTitle, null);
  card.startRename();
  card.state.titleText = 'boom';
  await card.commitRename();
  assert.deepEqual(toasts.at(-1), { message: 'Failed to save title', type: 'error' });
  assert.equal(store.notes[0].userTitle, null);

  card.clickTitle();
  timers.at(-1).fn();
  card.enhance();
  assert.deepEqual(opened, ['n1', 'n1']);
  assert.equal(store.autoEnhanceNoteId, 'n1');
});

test('the vocabulary review: the editor holds the corrections; confirm sends the split, dismiss none', async () => {
  const sent = [];
  let fail = false;
  const store = {
    vocabSuggestions: [
      { from: 'grafanna', to: 'Grafana', count: 2, status: 'pending' },
      { from: 'postgress', to: 'Postgres', count: 3, status: 'pending' },
    ],
    vocabModalOpen: true,
    settings: { customVocabulary: 'Quillan', modelName: 'x' },
  };
  const toasts = [];
  const review = createVocabReview({
    store,
    api: {
      resolveVocabSuggestions: async (accepted) => {
        sent.push(accepted);
        if (fail) throw 'Could not write the settings file.';
        return ['Quillan', ...accepted].join(', ');
      },
    },
    showToast: (message, type = 'info') => toasts.push({ message, type }),
  });
  review.opened();
  assert.equal(review.state.editorText, 'Grafana, Postgres');

  fail = true;
  review.state.editorText = 'Grafana';
  await review.confirm();
  assert.deepEqual(toasts.at(-1), {
    message: 'Could not save vocabulary: Could not write the settings file.',
    type: 'error',
  });
  assert.equal(store.vocabModalOpen, true);
  assert.equal(review.state.editorText, 'Grafana');
  assert.equal(review.state.saving, false);
  assert.equal(store.vocabSuggestions.length, 2);

  fail = false;
  review.state.editorText = 'Grafana; Loki\nTempo';
  await review.confirm();
  assert.deepEqual(sent.at(-1), ['Grafana', 'Loki', 'Tempo']);
  assert.equal(toasts.at(-1).message, 'Added 3 terms to your vocabulary');
  assert.equal(store.settings.customVocabulary, 'Quillan, Grafana, Loki, Tempo');
  assert.equal(store.settings.modelName, 'x');
  assert.deepEqual(store.vocabSuggestions, []);
  assert.equal(store.vocabModalOpen, false);

  store.vocabModalOpen = true;
  review.opened();
  review.state.editorText = '  ';
  await review.confirm();
  assert.deepEqual(sent.at(-1), []);
  assert.equal(toasts.at(-1).message, 'Suggestions dismissed — they will not come back');

  store.vocabModalOpen = true;
  await review.dismiss();
  assert.deepEqual(sent.at(-1), []);
  const before = sent.length;
  store.vocabModalOpen = true;
  review.close();
  assert.equal(store.vocabModalOpen, false);
  assert.equal(sent.length, before, 'closing sends nothing');
});
