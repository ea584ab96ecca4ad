// The rules of the notes grid, the note detail view and the vocabulary review without a browser:
// titles and previews, the time stamps of speaker turns and their copy, the pending edits, the
// applied summary, the enhancement sentences and the vocabulary editor's split. Run with
// `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  appliedSummary,
  displayTitle,
  editedField,
  editorText,
  emptyHint,
  initialView,
  noteStamp,
  pendingChanges,
  previewText,
  renamedTitle,
  speakersCaveat,
  speakersCopyText,
  speakersFoundToast,
  splitTerms,
  truncationMessage,
  turnStamp,
  vocabEditorText,
  vocabResolvedToast,
} from '../js/noteView.js';
import { noteRecord } from './support/note_record.mjs';

const note = (fields = {}) => noteRecord({ transcription: 'the transcript', ...fields });

test('a card shows the user title over the generated one and the enhanced copy over the transcript', () => {
  assert.equal(displayTitle(note()), 'Auto');
  assert.equal(displayTitle(note({ userTitle: 'Mine' })), 'Mine');
  assert.equal(previewText(note()), 'the transcript');
  assert.equal(previewText(note({ enhancedText: 'The transcript.' })), 'The transcript.');
  // An empty enhanced copy is no copy.
  assert.equal(previewText(note({ enhancedText: '' })), 'the transcript');
});

test('a rename: unchanged after trimming makes no call, an empty one clears the user title', () => {
  const titled = note({ userTitle: 'Groceries' });
  assert.equal(renamedTitle(titled, '  Groceries  '), undefined);
  assert.equal(renamedTitle(titled, '   '), null);
  assert.equal(renamedTitle(titled, ' Shopping '), 'Shopping');
  assert.equal(renamedTitle(note(), 'Auto'), undefined);
});

test('the empty grid names the toggle shortcut where shortcuts are shown', () => {
  assert.equal(emptyHint({ hotkeyToggle: 'Control+Alt+KeyK' }, true), 'Press the mic button or Ctrl+Alt+K to record');
  assert.equal(emptyHint({ hotkeyToggle: '' }, true), 'Press the mic button or Alt+Space to record');
  assert.equal(emptyHint({}, false), 'Press the mic button to record');
});

test('the dialog header carries time and date in the locale', () => {
  const stamp = noteStamp('2026-06-09T15:57:00Z', 'en-US');
  assert.match(stamp, /^\d\d:\d\d (AM|PM) · Tue, Jun 9, 2026$/);
  assert.equal(noteStamp('not a date'), '');
});

test('turn stamps: none without startMs, MM:SS below an hour, H:MM:SS from one', () => {
  for (const [ms, want] of [
    [undefined, null],
    [null, null],
    [0, '00:00'],
    [59999, '00:59'],
    [61000, '01:01'],
    [3599999, '59:59'],
    [3600000, '1:00:00'],
    [3725000, '1:02:05'],
  ]) {
    assert.equal(turnStamp(ms), want, String(ms));
  }
});

test('the speakers view copies one stamped paragraph per turn; the caveat depends on timing', () => {
  const turns = [
    { speaker: 'Speaker 1', text: 'Hello.', startMs: 0 },
    { speaker: 'Speaker 2', text: 'Hi there.', startMs: null },
  ];
  assert.equal(speakersCopyText(turns), '[00:00] Speaker 1: Hello.\n\nSpeaker 2: Hi there.');
  assert.match(speakersCaveat(turns), /Timestamps are accurate to about 30 seconds\. See Settings/);
  assert.match(speakersCaveat([turns[1]]), /This note has no timing information/);
  assert.doesNotMatch(speakersCaveat([turns[1]]), /Timestamps are accurate/);
});

test('views and the edited field: the enhanced view edits the enhanced copy only when there is one', () => {
  const plain = note();
  const enhanced = note({ enhancedText: 'Clean.' });
  assert.equal(initialView(plain), 'original');
  assert.equal(initialView(enhanced), 'enhanced');
  assert.equal(editedField(enhanced, 'enhanced'), 'enhancedText');
  assert.equal(editedField(plain, 'enhanced'), 'transcription');
  assert.equal(editedField(enhanced, 'speakers'), 'transcription');
  const drafts = { transcription: null, enhancedText: 'Cleaner.' };
  assert.equal(editorText(enhanced, 'enhanced', drafts), 'Cleaner.');
  assert.equal(editorText(enhanced, 'original', drafts), 'the transcript');
});

test('pending changes: transcript first, a draft equal to the stored text is no change', () => {
  const enhanced = note({ enhancedText: 'Clean.' });
  assert.deepEqual(pendingChanges(enhanced, { transcription: 'the transcript', enhancedText: 'Clean.' }), []);
  assert.deepEqual(pendingChanges(enhanced, { transcription: 'new words', enhancedText: 'Cleaner.' }), [
    { field: 'transcription', before: 'the transcript', after: 'new words' },
    { field: 'enhancedText', before: 'Clean.', after: 'Cleaner.' },
  ]);
  // A draft of an enhanced copy the note does not have is not a change.
  assert.deepEqual(pendingChanges(note(), { transcription: null, enhancedText: 'x' }), []);
});

test('the applied summary: level label upper-cased, Balanced when only an instruction is known', () => {
  assert.equal(appliedSummary(note({ enhancementLevel: 'strong' })), null, 'no enhanced copy');
  assert.equal(appliedSummary(note({ enhancedText: 'x' })), null, 'nothing recorded');
  assert.deepEqual(appliedSummary(note({ enhancedText: 'x', enhancementLevel: 'strong' })), {
    label: 'Strong',
    instruction: null,
  });
  assert.deepEqual(appliedSummary(note({ enhancedText: 'x', enhancementPrompt: 'Bullets' })), {
    label: 'Balanced',
    instruction: 'Bullets',
  });
});

test('the truncation message names the instruction, the strong level or neither, and what was kept', () => {
  assert.match(truncationMessage({ customPrompt: 'Bullets', level: 'strong' }, true), /custom instruction in one pass.*has been saved\.$/);
  assert.match(truncationMessage({ level: 'strong' }, false), /restructure in one pass.*left unchanged\.$/);
  assert.equal(
    truncationMessage({ level: 'balanced' }, false),
    'The AI ran out of room on part of this note. The note was left unchanged.',
  );
});

test('speaker detection toasts: one voice wins over windowed', () => {
  assert.deepEqual(speakersFoundToast({ speakerCount: 1, windowed: true }), [
    'Only one speaker found — this reads as a single voice',
    5000,
  ]);
  assert.equal(speakersFoundToast({ speakerCount: 3, windowed: true })[1], 8000);
  assert.deepEqual(speakersFoundToast({ speakerCount: 2 }), ['Found 2 speakers', undefined]);
  assert.deepEqual(speakersFoundToast({}), ['Found 0 speakers', undefined]);
});

test('the vocabulary editor: corrections joined with commas, split at commas, semicolons and lines', () => {
  assert.equal(
    vocabEditorText([{ to: 'Grafana' }, { to: 'Postgres' }]),
    'Grafana, Postgres',
  );
  // A correction learned with its comma gives an empty piece that the split drops.
  const withComma = vocabEditorText([{ to: 'Grafana,' }, { to: 'Loki' }]);
  assert.equal(withComma, 'Grafana,, Loki');
  assert.deepEqual(splitTerms(withComma), ['Grafana', 'Loki']);
  assert.deepEqual(splitTerms('Grafana; Loki\nTempo'), ['Grafana', 'Loki', 'Tempo']);
  assert.deepEqual(splitTerms('  ,  ;\n'), []);
  assert.equal(vocabResolvedToast(0), 'Suggestions dismissed — they will not come back');
  assert.equal(vocabResolvedToast(1), 'Added 1 term to your vocabulary');
  assert.equal(vocabResolvedToast(3), 'Added 3 terms to your vocabulary');
});
