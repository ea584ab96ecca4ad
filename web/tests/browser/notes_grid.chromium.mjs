// The notes grid with thousands of notes in headless Chromium, in the main window's root over the
// fake back end of notes_views.chromium.mjs (notes_fake.js with `notes=<n>`): only the cards near
// the view are in the document, in note order, in the grid's columns, with the list's size and
// each card's position for screen readers, wherever the grid is scrolled; Tab and Shift+Tab walk
// the cards in note order past the drawn ones, into the grid from either side, and every card
// they reach is scrolled into view; the focused card, and a title being typed in it, stay while
// the grid is scrolled away; a saved edit redraws the one card it changed (the page counts the
// cards' redraws); a note added at the head comes first, as a new card. Every step waits for
// what it checks.
//
// Run: node web/tests/browser/notes_grid.chromium.mjs (needs chromium, espeak-ng, sox and the npm
// package playwright-core). CHROMIUM overrides the browser's path.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { collectProblems, makeRecordings, startRun } from './chromium_support.mjs';

const FAKE_BACKEND = fileURLToPath(new URL('./fake_backend.js', import.meta.url));
const NOTES_FAKE = fileURLToPath(new URL('./notes_fake.js', import.meta.url));
const PAGE = '/tests/browser/notes_views_page.html';
const MANY = 10000;
const RUN_LIMIT_MS = 150000;
const WAIT_MS = 15000;
// The cards a 1280 x 720 view draws: what is in view and a view's height above and below.
const MOST_DRAWN = 80;

const run = startRun('notes-grid', RUN_LIMIT_MS);
let context = null;
let baseUrl = '';

before(async () => {
  const recordings = makeRecordings(run.dir, 'Notes grid.');
  baseUrl = await run.serve();
  context = await run.launch('grid', recordings.played, FAKE_BACKEND);
  await context.addInitScript({ path: NOTES_FAKE });
});

after(async () => {
  await run.finish();
});

const until = (page, predicate, arg) =>
  page.waitForFunction(predicate, arg, { timeout: WAIT_MS, polling: 50 });

async function openPage(count = MANY) {
  const page = await context.newPage();
  const problems = await collectProblems(page);
  const drawn = new Promise((resolve) =>
    page.on('console', (message) => {
      if (message.text().startsWith('[quillan] notes drawn:')) resolve(message.text());
    }),
  );
  await page.goto(`${baseUrl}${PAGE}?notes=${count}`);
  await until(page, () => window.__fake.hasListener('note-added'));
  return { page, problems, drawn: await drawn };
}

// The drawn cards in document order: position, note id, title and place on the screen; and the
// scrolled area's view.
function drawnCards(page) {
  return page.evaluate(() => {
    const area = document.querySelector('.notes-area').getBoundingClientRect();
    const cards = [...document.querySelectorAll('.notes-grid > .note-card')].map((card) => {
      const rect = card.getBoundingClientRect();
      return {
        position: Number(card.getAttribute('aria-posinset')),
        size: Number(card.getAttribute('aria-setsize')),
        id: card.dataset.noteId,
        title: card.querySelector('.note-card-title')?.textContent ?? '',
        pinned: card.classList.contains('note-card-pinned'),
        top: rect.top,
        bottom: rect.bottom,
        left: rect.left,
      };
    });
    return { cards, view: { top: area.top, bottom: area.bottom } };
  });
}

// The drawn cards hold one run of consecutive notes in order, laid out row by row in the grid's
// columns, and reach into the view.
function assertDrawnRun({ cards, view }, count) {
  const flowing = cards.filter((card) => !card.pinned);
  assert.ok(flowing.length > 0 && flowing.length <= MOST_DRAWN, `${flowing.length} cards drawn`);
  const lefts = [...new Set(flowing.map((card) => card.left))].sort((a, b) => a - b);
  const columns = lefts.length;
  flowing.forEach((card, i) => {
    assert.equal(card.position, flowing[0].position + i, 'consecutive notes in order');
    assert.equal(card.id, `n-${card.position}`);
    assert.equal(card.title, `Note ${card.position}`);
    assert.equal(card.size, count);
    assert.equal(card.left, lefts[(card.position - 1) % columns], `note ${card.position} in its column`);
    if (i >= columns) assert.ok(card.top > flowing[i - columns].bottom, `note ${card.position} a row lower`);
  });
  assert.ok((flowing[0].position - 1) % columns === 0, 'the run begins a row');
  assert.ok(flowing[0].top <= view.bottom && flowing.at(-1).bottom >= view.top, 'the run covers the view');
}

async function scrollTo(page, where) {
  await page.evaluate((to) => {
    const area = document.querySelector('.notes-area');
    area.scrollTop = to === 'end' ? area.scrollHeight : to * (area.scrollHeight - area.clientHeight);
  }, where);
  // Drawn once the grid has caught up with the view: a card covers the view's middle.
  await until(page, () => {
    const area = document.querySelector('.notes-area').getBoundingClientRect();
    const middle = (area.top + area.bottom) / 2;
    return [...document.querySelectorAll('.notes-grid > .note-card:not(.note-card-pinned)')].some(
      (card) => {
        const rect = card.getBoundingClientRect();
        return rect.top <= middle + 160 && rect.bottom >= middle - 160;
      },
    );
  });
}

// The focused element: its card's position, whether it is the card itself, and whether that
// card is wholly in the scrolled area's view.
function focusedCard(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    const card = active?.closest?.('.note-card');
    if (!card) return { position: 0, tag: active?.tagName ?? '', cls: String(active?.className ?? '') };
    const rect = card.getBoundingClientRect();
    const area = document.querySelector('.notes-area').getBoundingClientRect();
    return {
      position: Number(card.getAttribute('aria-posinset')),
      onCard: active === card,
      cls: String(active.className),
      inView: rect.top >= area.top - 1 && rect.bottom <= area.bottom + 1,
    };
  });
}

test('only the cards near the view are drawn, in order and place, with the list size and position', async () => {
  const { page, problems, drawn } = await openPage();
  const [, cardsDrawn, listed] = drawn.match(/notes drawn: (\d+) cards of (\d+) notes/);
  assert.equal(Number(listed), MANY);
  assert.ok(Number(cardsDrawn) <= MOST_DRAWN, drawn);
  assert.equal(await page.locator('.notes-grid').getAttribute('role'), 'feed');
  let seen = await drawnCards(page);
  assertDrawnRun(seen, MANY);
  assert.equal(seen.cards[0].position, 1, 'the newest note first');
  // The scroll bar is the whole grid's: every row of cards at least 140 px high.
  const rows = MANY / (await page.evaluate(() =>
    getComputedStyle(document.querySelector('.notes-grid')).gridTemplateColumns.split(' ').length));
  assert.ok((await page.evaluate(() => document.querySelector('.notes-area').scrollHeight)) > rows * 154);

  for (const where of [0.5, 0.1, 0.9, 'end', 0]) {
    await scrollTo(page, where);
    seen = await drawnCards(page);
    assertDrawnRun(seen, MANY);
  }
  await scrollTo(page, 'end');
  seen = await drawnCards(page);
  assert.equal(seen.cards.at(-1).position, MANY, 'the oldest note last');
  assert.ok(seen.cards.at(-1).bottom <= seen.view.bottom, 'the last card in view at the end');

  // Narrower: fewer columns, the same order.
  await page.setViewportSize({ width: 620, height: 720 });
  await scrollTo(page, 0.3);
  assertDrawnRun(await drawnCards(page), MANY);
  assert.deepEqual(problems, []);
  await page.close();
});

test('Tab and Shift+Tab walk the cards in note order past the drawn ones, each scrolled into view', async () => {
  const { page, problems } = await openPage();
  await page.locator('.note-card').first().focus();
  // Card, copy and (without an enhanced copy) enhance: every stop in order, far past the cards
  // drawn at the start.
  const walked = [];
  let last = await focusedCard(page);
  while (last.position < 60) {
    await page.keyboard.press('Tab');
    const now = await focusedCard(page);
    assert.ok(now.inView, `note ${now.position} (${now.cls}) is in view`);
    assert.ok(
      now.position === last.position || (now.position === last.position + 1 && now.onCard),
      `Tab from note ${last.position} went to note ${now.position} (${now.cls})`,
    );
    if (now.onCard) walked.push(now.position);
    last = now;
  }
  assert.deepEqual(walked, Array.from({ length: 59 }, (_, i) => i + 2));
  // Back over a card: its last control, then the card.
  while (last.position > 50) {
    await page.keyboard.press('Shift+Tab');
    const now = await focusedCard(page);
    assert.ok(now.inView, `note ${now.position} is in view`);
    assert.ok(
      now.position === last.position || (now.position === last.position - 1 && !now.onCard),
      `Shift+Tab from note ${last.position} went to note ${now.position} (${now.cls})`,
    );
    last = now;
  }

  // Scrolled far away, the focused control stays, and Tab goes on from it to the next card.
  assert.ok(last.position === 50 && !last.onCard);
  await scrollTo(page, 0.6);
  const away = await focusedCard(page);
  assert.ok(away.position === 50 && !away.inView, 'the focused card stays where it was');
  await page.keyboard.press('Tab');
  const next = await focusedCard(page);
  assert.ok(next.position === 51 && next.onCard && next.inView, `Tab went to ${JSON.stringify(next)}`);

  // From the record button back into the grid: the last note's last control; from the top bar
  // forward into it: the first card.
  await page.locator('.mic-btn').focus();
  await page.keyboard.press('Shift+Tab');
  await until(page, () => document.activeElement?.closest?.('.note-card')?.getAttribute('aria-posinset') === '10000');
  const oldest = await focusedCard(page);
  assert.ok(oldest.inView && !oldest.onCard, `the oldest note's last control: ${oldest.cls}`);
  await scrollTo(page, 0.5);
  await page.getByRole('button', { name: 'Log out' }).focus();
  await page.keyboard.press('Tab');
  await until(page, () => document.activeElement?.getAttribute?.('aria-posinset') === '1');
  assert.equal((await focusedCard(page)).inView, true);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a title typed into a card stays while the grid is scrolled away, and Enter saves it', async () => {
  const { page, problems } = await openPage();
  const card = page.locator('.note-card[data-note-id="n-6"]');
  await card.focus();
  await page.keyboard.press('F2');
  await page.locator('.note-card-title-input').waitFor();
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Kept while scrolling');
  await scrollTo(page, 0.8);
  assert.equal(await page.evaluate(() => document.activeElement?.value), 'Kept while scrolling');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fake.count('update_note_title') === 1);
  assert.deepEqual(
    await page.evaluate(() => window.__fake.callsOf('update_note_title').map((call) => call.args)),
    [{ id: 'n-6', title: 'Kept while scrolling' }],
  );
  await scrollTo(page, 0);
  await page.locator('.note-card[data-note-id="n-6"] .note-card-title', { hasText: 'Kept while scrolling' }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test('a saved edit redraws only the card it changed; a note added at the head comes first, as a new card', async () => {
  const { page, problems } = await openPage(2000);
  // A card that had the focus, then scrolled away from: it stays in the document.
  await scrollTo(page, 0.4);
  const focused = (await drawnCards(page)).cards[1];
  await page.locator(`.note-card[data-note-id="${focused.id}"]`).focus();
  await scrollTo(page, 0.5);
  await page.locator(`.note-card-pinned[data-note-id="${focused.id}"]`).waitFor({ state: 'attached' });
  // Another note opened as the Recovery Center opens one.
  const { cards } = await drawnCards(page);
  const edited = cards.filter((card) => !card.pinned)[Math.floor(cards.length / 2)];
  await page.evaluate((id) => {
    window.__store.activeNoteId = id;
  }, edited.id);
  await page.locator('.note-detail-panel').waitFor();
  // The grid settles first: on a loaded machine the rows measured after the scroll can still move
  // the drawn window (and the kept card in or out of it) a few frames later.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        let quietFrames = 0;
        const observer = new MutationObserver(() => {
          quietFrames = 0;
        });
        observer.observe(document.querySelector('.notes-grid'), {
          subtree: true,
          childList: true,
          attributes: true,
          characterData: true,
        });
        const frame = () => {
          quietFrames += 1;
          if (quietFrames < 3) {
            requestAnimationFrame(frame);
            return;
          }
          observer.disconnect();
          resolve();
        };
        requestAnimationFrame(frame);
      }),
  );
  // Every card drawn, and everything the page changes in the grid, from here on.
  await page.evaluate(() => {
    for (const list of Object.values(window.__cardRenders)) list.length = 0;
    window.__gridChanges = [];
    window.__gridChangeDetails = [];
    new MutationObserver((records) => {
      for (const record of records) {
        const target = record.target.nodeType === 1 ? record.target : record.target.parentElement;
        const card = target.closest('.note-card');
        // The kept card stands out of the grid's flow at the place of its row: a late measure of
        // the rows on a loaded machine moves it there, which redraws nothing of it.
        if (card?.classList.contains('note-card-pinned') && target === card &&
            record.type === 'attributes' && record.attributeName === 'style') continue;
        window.__gridChanges.push(card?.dataset.noteId ?? 'grid');
        window.__gridChangeDetails.push(
          `${card?.dataset.noteId ?? 'grid'} ${record.type} ${record.attributeName ?? ''} ${target.className}`,
        );
      }
    }).observe(document.querySelector('.notes-grid'), {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
  const editor = page.locator('.note-detail-panel .note-editor');
  await editor.fill('A short edit.');
  await page.keyboard.press('Control+Enter');
  await until(page, () => window.__fake.count('save_note') === 1);
  await page.locator(`.note-card[data-note-id="${edited.id}"] .note-card-preview`, { hasText: 'A short edit.' }).waitFor();
  // Whatever a later frame of the page would still change.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
  const changed = await page.evaluate(() => [...new Set(window.__gridChanges)]);
  const details = await page.evaluate(() => window.__gridChangeDetails.join('; '));
  assert.deepEqual(changed, [edited.id], `only the edited card changed in the document: ${details}`);
  const renders = await page.evaluate(() => {
    const { mounted, updated, unmounted } = window.__cardRenders;
    return { mounted, updated: [...new Set(updated)], unmounted };
  });
  assert.deepEqual(renders, { mounted: [], updated: [edited.id], unmounted: [] }, 'one card redrawn');
  await page.keyboard.press('Escape');
  await page.locator('.note-detail-panel').waitFor({ state: 'detached' });

  await scrollTo(page, 0);
  await page.evaluate(() =>
    window.__fake.deliver('note-added', {
      id: 'n-new',
      autoTitle: 'Just dictated',
      userTitle: null,
      transcription: 'A new note.',
      enhancedText: null,
      createdAt: new Date().toISOString(),
    }),
  );
  await page.locator('.notes-grid > .note-card').first().filter({ hasText: 'Just dictated' }).waitFor();
  // The first cards: id, position, list size and whether the card came in without the entrance
  // animation (drawn because the grid was scrolled to it).
  const headCards = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.notes-grid > .note-card')].slice(0, 2).map((card) => [
        card.dataset.noteId,
        card.getAttribute('aria-posinset'),
        card.getAttribute('aria-setsize'),
        card.classList.contains('note-card-settled'),
      ]),
    );
  const head = await headCards();
  assert.deepEqual(head, [
    ['n-new', '1', '2001', false],
    ['n-1', '2', '2001', true],
  ]);
  // A take's note put in front of the same list in place comes in as a new note too.
  await page.evaluate(() =>
    window.__store.notes.unshift({
      id: 'n-take',
      autoTitle: 'From the record button',
      userTitle: null,
      transcription: 'Another new note.',
      enhancedText: null,
      createdAt: new Date().toISOString(),
    }),
  );
  await page.locator('.notes-grid > .note-card').first().filter({ hasText: 'From the record button' }).waitFor();
  assert.deepEqual((await headCards()).slice(0, 2), [
    ['n-take', '1', '2002', false],
    ['n-new', '2', '2002', false],
  ]);
  assert.deepEqual(problems, []);
  await page.close();
});
