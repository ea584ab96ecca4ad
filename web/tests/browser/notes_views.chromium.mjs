// The notes views of the main window in headless Chromium against a fake back end
// (fake_backend.js for the recording lock, sessions and transcriptions, notes_fake.js for the
// notes, the vocabulary learner, enhancement and speakers): the cards, newest first, with their
// copy and one-click enhance; the detail view opened, renamed, edited and saved (the learner
// fed), its three views, enhancement levels and speaker detection, delete with confirmation;
// "Continue recording" appending a real take from Chromium's fake microphone through the session
// path under the shared recording lock; the vocabulary review's edit, add, accept and dismiss;
// and the keyboard alone through the grid and the dialog. Every step waits for what it checks.
//
// Run: node web/tests/browser/notes_views.chromium.mjs (needs chromium, espeak-ng, sox and the
// npm package playwright-core). CHROMIUM overrides the browser's path.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { makeRecordings, startRun } from './chromium_support.mjs';

const FAKE_BACKEND = fileURLToPath(new URL('./fake_backend.js', import.meta.url));
const NOTES_FAKE = fileURLToPath(new URL('./notes_fake.js', import.meta.url));
const PAGE = '/tests/browser/notes_views_page.html';
const SENTENCE = 'Quillan takes dictation. The quick brown fox jumps over the lazy dog.';
const SPOKEN_TEXT = 'Hello from the fake microphone';
const RUN_LIMIT_MS = 150000;
const WAIT_MS = 15000;

const run = startRun('notes-views', RUN_LIMIT_MS);
let context = null;
let baseUrl = '';

before(async () => {
  const recordings = makeRecordings(run.dir, SENTENCE);
  baseUrl = await run.serve();
  context = await run.launch('notes', recordings.played, FAKE_BACKEND);
  await context.addInitScript({ path: NOTES_FAKE });
});

after(async () => {
  await run.finish();
});

const until = (page, predicate, arg) =>
  page.waitForFunction(predicate, arg, { timeout: WAIT_MS, polling: 50 });
const argsOf = (page, cmd) =>
  page.evaluate((name) => window.__fake.callsOf(name).map((call) => call.args), cmd);
const countOf = (page, cmd) => page.evaluate((name) => window.__fake.count(name), cmd);
const toastSays = (page, text) => page.locator('.toast', { hasText: text }).waitFor();
const panel = (page) => page.locator('.note-detail-panel');

// The page once the root has loaded the notes and listens for events.
async function openPage() {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  // Errors other than the page's own "[quillan]" log lines, which report failures a test
  // provoked.
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() !== 'error' || text.startsWith('[quillan]')) return;
    if (!text.startsWith('Failed to load resource')) problems.push(text);
  });
  await page.goto(`${baseUrl}${PAGE}`);
  await until(page, () => window.__fake.hasListener('note-added'));
  await page.locator('.note-card').first().waitFor();
  return { page, problems };
}

async function openNote(page, title) {
  await page.locator('.note-card', { hasText: title }).locator('.note-card-preview').click();
  await panel(page).waitFor();
}

test('cards: newest first with title, excerpt, time and date; copy and one-click enhance', async () => {
  const { page, problems } = await openPage();
  const cards = await page.locator('.note-card').evaluateAll((list) =>
    list.map((card) => ({
      title: card.querySelector('.note-card-title').textContent,
      preview: card.querySelector('.note-card-preview').textContent,
      time: card.querySelector('.note-card-time').textContent,
      date: card.querySelector('.note-card-date').textContent,
      enhance: card.querySelector('.note-card-enhance') !== null,
    })),
  );
  assert.deepEqual(
    cards.map(({ title, enhance }) => [title, enhance]),
    [
      ['Grocery run', true],
      ['Team sync notes', false],
      ['Interview', true],
    ],
  );
  assert.equal(cards[1].preview, 'We talked about the release.', 'the enhanced copy is the preview');
  for (const card of cards) {
    assert.match(card.time, /\d\d:\d\d/);
    assert.match(card.date, /\d\d.\d\d.2026/);
  }

  // Copy: the preview reaches the clipboard, the mark shows, and the note is not opened.
  const second = page.locator('.note-card').nth(1);
  await second.getByRole('button', { name: 'Copy text' }).click();
  await until(page, () => window.__fake.copied.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.copied), ['We talked about the release.']);
  await second.locator('.note-card-copy.copied').waitFor();
  assert.equal(await page.evaluate(() => window.__store.activeNoteId), null);
  await second.locator('.note-card-copy:not(.copied)').waitFor({ timeout: WAIT_MS });

  // Enhance from the card: the note opens once and its enhancement starts by itself.
  await page.locator('.note-card').first().getByRole('button', { name: 'Enhance with AI' }).click();
  await panel(page).waitFor();
  await until(page, () => window.__fake.count('save_note') === 1);
  assert.deepEqual(await argsOf(page, 'enhance_text'), [
    { text: 'Buy milk, eggs and the grafanna cheese on the way home.', level: null, customPrompt: null },
  ]);
  const saved = (await argsOf(page, 'save_note'))[0].note;
  assert.equal(saved.enhancedText, 'Enhanced: Buy milk, eggs and the grafanna cheese on the way home.');
  assert.equal(saved.enhancementLevel, 'balanced');
  assert.equal(saved.transcription, 'Buy milk, eggs and the grafanna cheese on the way home.');
  assert.equal(await panel(page).locator('.note-view-btn.active').innerText(), 'Enhanced');
  assert.equal(await page.evaluate(() => window.__store.autoEnhanceNoteId), null);
  await page.keyboard.press('Escape');
  await panel(page).waitFor({ state: 'detached' });
  assert.equal(await countOf(page, 'enhance_text'), 1, 'enhanced once');
  assert.equal(
    await page.locator('.note-card').first().locator('.note-card-enhance').count(),
    0,
    'an enhanced note has no enhance button',
  );
  assert.deepEqual(problems, []);
  await page.close();
});

test('detail: rename, edit and save with the learner fed, views, levels, speakers, delete', async () => {
  const { page, problems } = await openPage();
  await openNote(page, 'Grocery run');
  assert.match(await panel(page).locator('.note-detail-stamp').innerText(), /\d\d:\d\d.* · \w{3}, \w{3} \d{1,2}, 2026/);
  // No enhanced copy and no speakers: no view switch.
  assert.equal(await panel(page).locator('.note-view-switch').count(), 0);

  // Rename by double-click.
  await panel(page).locator('.note-detail-title').dblclick();
  const titleField = panel(page).locator('.note-detail-title-input');
  await titleField.fill('  Shopping list ');
  await titleField.press('Enter');
  await until(page, () => window.__fake.count('update_note_title') === 1);
  assert.deepEqual(await argsOf(page, 'update_note_title'), [{ id: 'n-new', title: 'Shopping list' }]);
  await panel(page).locator('.note-detail-title', { hasText: 'Shopping list' }).waitFor();
  await page.locator('.note-card .note-card-title', { hasText: 'Shopping list' }).waitFor();

  // Save and Cancel wait for a real change.
  const save = panel(page).getByRole('button', { name: 'Save', exact: true });
  const cancel = panel(page).getByRole('button', { name: 'Cancel', exact: true });
  assert.equal(await save.isDisabled(), true);
  const editor = panel(page).locator('.note-editor');
  await editor.fill('Buy milk, eggs and the Grafana cheese on the way home.');
  assert.equal(await save.isDisabled(), false);
  assert.equal(await cancel.isDisabled(), false);
  await save.click();
  await until(page, () => window.__fake.count('record_vocab_edit') === 1);
  assert.equal((await argsOf(page, 'save_note')).at(-1).note.transcription, 'Buy milk, eggs and the Grafana cheese on the way home.');
  assert.deepEqual(await argsOf(page, 'record_vocab_edit'), [
    {
      before: 'Buy milk, eggs and the grafanna cheese on the way home.',
      after: 'Buy milk, eggs and the Grafana cheese on the way home.',
    },
  ]);
  assert.equal(await save.isDisabled(), true);

  // Speaker detection: its running state, then the turns with their stamps.
  await page.evaluate(() => window.__fake.hold('diarize_note'));
  await panel(page).getByRole('button', { name: 'Detect speakers' }).click();
  await panel(page).getByRole('button', { name: 'Detecting…' }).waitFor();
  assert.equal(await panel(page).getByRole('button', { name: 'Detecting…' }).isDisabled(), true);
  assert.equal(await panel(page).getByRole('button', { name: 'Enhance' }).isDisabled(), true);
  await page.evaluate(() => window.__fake.releaseAll('diarize_note'));
  await toastSays(page, 'Found 2 speakers');
  await panel(page).locator('.note-turn').first().waitFor();
  assert.deepEqual(await panel(page).locator('.note-turn-stamp').allInnerTexts(), ['00:00', '00:02']);
  assert.match(await panel(page).locator('.note-speakers-caveat').innerText(), /Timestamps are accurate to about 30 seconds/);
  assert.deepEqual(await panel(page).locator('.note-view-btn').allInnerTexts(), ['Original', 'Speakers']);
  await panel(page).getByRole('button', { name: 'Copy', exact: true }).click();
  await panel(page).getByRole('button', { name: 'Copied!' }).waitFor();
  assert.equal(
    await page.evaluate(() => window.__fake.copied.at(-1)),
    '[00:00] Speaker 1: Buy milk, eggs\n\n[00:02] Speaker 2: and the grafanna cheese on the way home.',
  );
  await panel(page).getByRole('button', { name: 'Original' }).click();
  await panel(page).locator('.note-editor').waitFor();
  await panel(page).getByRole('button', { name: 'Clear speakers' }).click();
  await until(page, () => window.__fake.count('clear_speakers') === 1);
  await panel(page).getByRole('button', { name: 'Detect speakers' }).waitFor();

  // Delete, with its confirmation.
  await panel(page).getByRole('button', { name: 'Delete' }).click();
  await panel(page).getByText('Delete this note?').waitFor();
  await panel(page).getByRole('button', { name: 'Cancel', exact: true }).last().click();
  await panel(page).getByText('Delete this note?').waitFor({ state: 'detached' });
  await panel(page).getByRole('button', { name: 'Delete' }).click();
  await panel(page).locator('.note-delete-confirm').getByRole('button', { name: 'Delete' }).click();
  await panel(page).waitFor({ state: 'detached' });
  assert.deepEqual(await argsOf(page, 'delete_note'), [{ id: 'n-new' }]);
  assert.equal(await page.locator('.note-card', { hasText: 'Shopping list' }).count(), 0);

  // The enhanced view of a note with a level and an instruction; the original keeps its own text.
  await openNote(page, 'Team sync notes');
  assert.equal(await panel(page).locator('.note-view-btn.active').innerText(), 'Enhanced');
  assert.equal(await panel(page).locator('.note-applied-chip').innerText(), 'Strong');
  assert.equal(await panel(page).locator('.note-applied-instruction').innerText(), '“Use bullet points”');
  assert.equal(await panel(page).locator('.note-editor').inputValue(), 'We talked about the release.');
  await panel(page).locator('.note-editor').fill('We talked about the 2.0 release.');
  await panel(page).getByRole('button', { name: 'Original' }).click();
  assert.equal(await panel(page).locator('.note-editor').inputValue(), 'um so we talked about the release');
  assert.equal(await panel(page).locator('.note-applied').count(), 0);
  // Closing saves the pending edit of the other view.
  await panel(page).getByRole('button', { name: 'Close' }).click();
  await panel(page).waitFor({ state: 'detached' });
  const closed = (await argsOf(page, 'save_note')).at(-1).note;
  assert.equal(closed.enhancedText, 'We talked about the 2.0 release.');
  assert.equal(closed.transcription, 'um so we talked about the release');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a save that fails while closing keeps the dialog open with the edits', async () => {
  const { page, problems } = await openPage();
  await openNote(page, 'Interview');
  await panel(page).getByRole('button', { name: 'Original' }).click();
  await page.evaluate(() =>
    window.__fake.answerOnce('save_note', () => {
      throw 'Could not write the notes file.';
    }),
  );
  await panel(page).locator('.note-editor').fill('How are you today? Fine, thanks.');
  await page.keyboard.press('Escape');
  await toastSays(page, 'the note stays open');
  assert.equal(await panel(page).locator('.note-editor').inputValue(), 'How are you today? Fine, thanks.');
  await page.keyboard.press('Escape');
  await panel(page).waitFor({ state: 'detached' });
  assert.equal(
    await page.evaluate(() => window.__fake.notes.find((note) => note.id === 'n-old').transcription),
    'How are you today? Fine, thanks.',
  );
  assert.deepEqual(problems, []);
  await page.close();
});

test('continue recording appends a take to the open note through a session under the lock', async () => {
  const { page, problems } = await openPage();
  await openNote(page, 'Grocery run');
  const before = await page.evaluate(() => window.__fake.notes[0].transcription);
  await panel(page).getByRole('button', { name: 'Continue recording' }).click();
  await panel(page).getByRole('button', { name: 'Stop & append' }).waitFor();
  await panel(page).getByText('Recording — this will be added to the note').waitFor();
  assert.equal(await page.evaluate(() => window.__fake.state.lock), true, 'the shared lock is held');
  await until(page, () => window.__fake.count('segment_push') >= 2);
  await panel(page).getByRole('button', { name: 'Stop & append' }).click();
  await toastSays(page, 'Added to this note');
  await until(
    page,
    () => window.__fake.count('discard_session') === 1 && window.__fake.count('end_processing') === 1,
  );

  const begun = (await argsOf(page, 'segment_begin'))[0];
  assert.equal(begun.source, 'note-append');
  assert.equal(begun.noteId, 'n-new');
  const transcribed = await argsOf(page, 'transcribe_audio');
  assert.equal(transcribed.length, 1);
  assert.equal(transcribed[0].save, false);
  const stored = await page.evaluate(() => window.__fake.notes[0]);
  assert.equal(stored.transcription, `${before}\n\n${SPOKEN_TEXT}`);
  assert.equal(stored.timeline.length, 2);
  assert.equal(stored.timeline[1].chars, SPOKEN_TEXT.length + 2);
  assert.ok(stored.timeline[1].durationMs > 300);
  assert.equal(await panel(page).locator('.note-editor').inputValue(), stored.transcription);
  const state = await page.evaluate(() => ({ ...window.__fake.state }));
  assert.equal(state.lock, false, 'the lock is released');
  assert.equal(state.processing, 0);
  assert.equal(await countOf(page, 'begin_processing'), 1);

  // A take running elsewhere holds the lock: nothing records here.
  await page.evaluate(() => {
    window.__fake.state.lockElsewhere = true;
  });
  const begins = await countOf(page, 'segment_begin');
  await panel(page).getByRole('button', { name: 'Continue recording' }).click();
  await toastSays(page, 'Already recording — finish that take first');
  assert.equal(await countOf(page, 'segment_begin'), begins);
  await page.evaluate(() => {
    window.__fake.state.lockElsewhere = false;
  });

  // "stop-recording" stops the note's take as it stops the record button's.
  await panel(page).getByRole('button', { name: 'Continue recording' }).click();
  await panel(page).getByRole('button', { name: 'Stop & append' }).waitFor();
  await until(page, (from) => window.__fake.count('segment_push') >= from + 1, await countOf(page, 'segment_push'));
  await page.evaluate(() => window.__fake.deliver('stop-recording', {}));
  await until(page, () => window.__fake.count('transcribe_audio') === 2);
  await until(page, () => window.__fake.notes[0].transcription.endsWith(`${'Hello from the fake microphone'}\n\nHello from the fake microphone`));
  assert.deepEqual(problems, []);
  await page.close();
});

test('vocabulary review: the badge opens it; edit, add and accept; dismiss; close sends nothing', async () => {
  const { page, problems } = await openPage();
  const badge = page.getByRole('button', { name: 'AI suggests 2 new terms' });
  await badge.waitFor();
  await badge.click();
  const dialog = page.locator('.vocab-panel');
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator('.vocab-evidence-row').allInnerTexts(), [
    'grafanna\n→\nGrafana\nseen 2×',
    'postgress\n→\nPostgres\nseen 3×',
  ]);
  const editor = dialog.locator('.vocab-editor');
  assert.equal(await editor.inputValue(), 'Grafana, Postgres');
  // Closed without a decision: nothing sent, the badge stays.
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await countOf(page, 'resolve_vocab_suggestions'), 0);
  await badge.click();
  await dialog.waitFor();
  await page.locator('.vocab-backdrop').click({ position: { x: 5, y: 5 } });
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await countOf(page, 'resolve_vocab_suggestions'), 0);

  // Postgres deleted, Loki added, then accepted.
  await badge.click();
  await editor.fill('Grafana; Loki');
  await page.evaluate(() => window.__fake.hold('resolve_vocab_suggestions'));
  await dialog.getByRole('button', { name: 'Add to vocabulary' }).click();
  await dialog.getByRole('button', { name: 'Saving…' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Not terms' }).isDisabled(), true);
  await page.evaluate(() => window.__fake.releaseAll('resolve_vocab_suggestions'));
  await toastSays(page, 'Added 2 terms to your vocabulary');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await argsOf(page, 'resolve_vocab_suggestions'), [{ accepted: ['Grafana', 'Loki'] }]);
  assert.equal(await badge.count(), 0);
  assert.equal(await page.evaluate(() => window.__store.settings.customVocabulary), 'Quillan, Grafana, Loki');

  // New suggestions from an edit, dismissed with "Not terms".
  await page.evaluate(() => {
    window.__store.vocabSuggestions = [{ from: 'lokki', to: 'Loki', count: 2, status: 'pending' }];
  });
  await page.getByRole('button', { name: 'AI suggests 1 new term' }).click();
  await dialog.getByRole('button', { name: 'Not terms' }).click();
  await toastSays(page, 'Suggestions dismissed — they will not come back');
  assert.deepEqual((await argsOf(page, 'resolve_vocab_suggestions')).at(-1), { accepted: [] });
  assert.deepEqual(problems, []);
  await page.close();
});

test('keyboard only: Tab to a card, Enter opens it, rename, Ctrl+Enter saves, Space on buttons, Esc closes', async () => {
  const { page, problems } = await openPage();
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return { cls: String(el?.className ?? ''), text: el?.textContent ?? '', tag: el?.tagName };
    });
  // The first card is reached by Tab.
  for (let i = 0; i < 20; i += 1) {
    await page.keyboard.press('Tab');
    if ((await focused()).cls.includes('note-card') && (await focused()).tag === 'ARTICLE') break;
  }
  assert.match((await focused()).text, /Grocery run/);
  await page.keyboard.press('Enter');
  await panel(page).waitFor();
  // The editor has the focus, the caret at the end.
  await until(page, () => document.activeElement?.classList.contains('note-editor'));
  await page.keyboard.type(' And bread.');
  await page.keyboard.press('Control+Enter');
  await until(page, () => window.__fake.count('save_note') === 1);
  assert.equal(
    (await argsOf(page, 'save_note'))[0].note.transcription,
    'Buy milk, eggs and the grafanna cheese on the way home. And bread.',
  );
  assert.equal(await panel(page).count(), 1, 'Ctrl+Enter saves without closing');

  // Shift+Tab back to the title, Enter renames; Escape in the field leaves the dialog open.
  for (let i = 0; i < 20 && !(await focused()).cls.includes('note-detail-title'); i += 1) {
    await page.keyboard.press('Shift+Tab');
  }
  await page.keyboard.press('Enter');
  await panel(page).locator('.note-detail-title-input').waitFor();
  await page.keyboard.press('Escape');
  await panel(page).locator('.note-detail-title').waitFor();
  assert.equal(await panel(page).count(), 1, 'Escape in the title field keeps the dialog');
  await panel(page).locator('.note-detail-title').focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Errands');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fake.count('update_note_title') === 1);

  // Tab stays inside the dialog; Space presses the Copy button.
  for (let i = 0; i < 30 && (await focused()).text !== 'Copy'; i += 1) await page.keyboard.press('Tab');
  assert.equal((await focused()).text, 'Copy');
  await page.keyboard.press('Space');
  await panel(page).getByRole('button', { name: 'Copied!' }).waitFor();
  await page.keyboard.press('Escape');
  await panel(page).waitFor({ state: 'detached' });
  // Focus goes back to the card that opened the dialog.
  assert.match((await focused()).text, /Errands/);

  // F2 renames the card in place; Enter and Escape end it with the focus on the card again.
  await page.keyboard.press('F2');
  await page.locator('.note-card-title-input').waitFor();
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Errands today');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fake.count('update_note_title') === 2);
  await until(page, () => document.activeElement?.tagName === 'ARTICLE');
  assert.match((await focused()).text, /Errands today/);
  await page.keyboard.press('F2');
  await page.locator('.note-card-title-input').waitFor();
  await page.keyboard.press('Escape');
  await until(page, () => document.activeElement?.tagName === 'ARTICLE');
  assert.match((await focused()).cls, /note-card/);
  assert.equal(await countOf(page, 'update_note_title'), 2, 'Escape saves nothing');
  assert.deepEqual(problems, []);
  await page.close();
});

test('note texts, titles and the editor set their direction from their text', async () => {
  const { page, problems } = await openPage();
  const card = page.locator('.note-card').first();
  for (const part of ['.note-card-title', '.note-card-preview']) {
    assert.equal(await card.locator(part).getAttribute('dir'), 'auto', part);
  }
  await openNote(page, 'Grocery run');
  for (const part of ['.note-detail-title', '.note-editor']) {
    assert.equal(await panel(page).locator(part).getAttribute('dir'), 'auto', part);
  }
  await panel(page).locator('.note-detail-title').dblclick();
  assert.equal(
    await panel(page).locator('.note-detail-title-input').getAttribute('dir'),
    'auto',
  );
  // A right-to-left text then reads from the right.
  await panel(page).locator('.note-detail-title-input').press('Escape');
  await panel(page).locator('.note-editor').fill('שלום עולם');
  assert.equal(
    await panel(page).locator('.note-editor').evaluate((el) => getComputedStyle(el).direction),
    'rtl',
  );
  assert.deepEqual(problems, []);
  await page.close();
});
