// The notes grid of the main window: one card per note, newest first, each with its title, the
// start of its text, its time and date, a copy button and, while the note has no enhanced copy,
// a one-click enhance button. A card opens its note in the detail view (the root sets
// `store.activeNoteId` on `open`); a double-click on its title renames it in place. Only the
// cards near the view are in the document, so the window's cost does not grow with the notes.
//
// Keyboard: every card is a tab stop; Enter or Space opens it, and its buttons follow it in the
// Tab order, card after card in note order.

import {
  computed,
  h,
  inject,
  nextTick,
  onMounted,
  onUnmounted,
  onUpdated,
  provide,
  reactive,
  shallowReactive,
  toRaw,
  watch,
} from '../vendor/vue.esm-browser.prod.js';
import * as pageApi from '../api.js';
import {
  columnCount,
  createRowLayout,
  crossCardTab,
  entryTab,
  nearestViewTop,
} from '../gridWindow.js';
import { iconCheck, iconCopy, iconMic, iconWandSparkles } from '../icons.js';
import { focusables, isTabKey } from '../modalFocus.js';
import {
  displayTitle,
  emptyHint,
  hasEnhanced,
  noteDate,
  noteTime,
  previewText,
  renamedTitle,
} from '../noteView.js';
import { showToast as storeShowToast, store as pageStore } from '../store.js';

export const COPIED_MS = 2000;
// A single click on the title waits this long for a second one before it opens the note, so
// that the double-click that renames is reachable on the card.
export const TITLE_CLICK_MS = 250;

const defaultClipboard = (text) => globalThis.navigator.clipboard.writeText(text);

/**
 * One card's behaviour: `emitOpen(id)` opens the note; `state` holds {editing, titleText,
 * copied}.
 */
export function createNoteCard({
  getNote,
  emitOpen,
  state = { editing: false, titleText: '', copied: false },
  store = pageStore,
  api = pageApi,
  showToast = storeShowToast,
  clipboard = defaultClipboard,
  setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimer = (id) => globalThis.clearTimeout(id),
}) {
  let copyTimer = null;
  let titleClickTimer = null;

  function open() {
    const note = getNote();
    if (note && !state.editing) emitOpen(note.id);
  }

  function clickTitle() {
    if (state.editing) return;
    if (titleClickTimer !== null) return;
    titleClickTimer = setTimer(() => {
      titleClickTimer = null;
      open();
    }, TITLE_CLICK_MS);
  }

  function startRename() {
    if (titleClickTimer !== null) clearTimer(titleClickTimer);
    titleClickTimer = null;
    state.titleText = displayTitle(getNote());
    state.editing = true;
  }

  function cancelRename() {
    state.editing = false;
  }

  async function commitRename() {
    if (!state.editing) return;
    state.editing = false;
    const note = getNote();
    if (!note) return;
    const title = renamedTitle(note, state.titleText);
    if (title === undefined) return;
    try {
      await api.updateNoteTitle(note.id, title ?? '');
    } catch {
      showToast('Failed to save title', 'error');
      return;
    }
    const index = store.notes.findIndex((listed) => listed && listed.id === note.id);
    if (index >= 0) store.notes.splice(index, 1, { ...store.notes[index], userTitle: title });
  }

  async function copy() {
    try {
      await clipboard(previewText(getNote()));
    } catch {
      showToast('Failed to copy', 'error');
      return;
    }
    if (copyTimer !== null) clearTimer(copyTimer);
    state.copied = true;
    copyTimer = setTimer(() => {
      copyTimer = null;
      state.copied = false;
    }, COPIED_MS);
  }

  function enhance() {
    const note = getNote();
    if (!note) return;
    store.autoEnhanceNoteId = note.id;
    emitOpen(note.id);
  }

  function dispose() {
    if (copyTimer !== null) clearTimer(copyTimer);
    if (titleClickTimer !== null) clearTimer(titleClickTimer);
    copyTimer = null;
    titleClickTimer = null;
  }

  return {
    state,
    open,
    clickTitle,
    startRename,
    cancelRename,
    commitRename,
    copy,
    enhance,
    dispose,
  };
}

const stop = (event) => event.stopPropagation();

// Provided by the grid: whether a card for the note of this id comes in with the entrance
// animation (the grid's first draw and notes just added do; a card drawn because the grid was
// scrolled to it does not).
const ENTRANCE = Symbol('note card entrance');

export const NoteCard = {
  name: 'NoteCard',
  props: { note: { type: Object, required: true } },
  emits: ['open'],
  setup(props, { emit }) {
    const card = createNoteCard({
      getNote: () => props.note,
      emitOpen: (id) => emit('open', id),
      state: reactive({ editing: false, titleText: '', copied: false }),
    });
    const entrance = inject(ENTRANCE, null);
    const settled = entrance !== null && !entrance(props.note.id);
    const cardClass = settled ? 'note-card note-card-settled' : 'note-card';
    onUnmounted(() => card.dispose());
    let cardElement = null;
    // The title field goes away under the focus when Enter or Escape ends the rename: the card
    // takes the focus back, so that the keyboard stays where it was.
    const refocusCard = () =>
      nextTick(() => {
        if (cardElement && cardElement.isConnected) cardElement.focus({ preventScroll: true });
      });

    return () => {
      const note = props.note;
      const { state } = card;
      const title = state.editing
        ? h('input', {
            class: 'note-card-title-input',
            value: state.titleText,
            dir: 'auto',
            'aria-label': 'Note title',
            ref: (el) => {
              if (el && document.activeElement !== el && !el.dataset.focused) {
                el.dataset.focused = '1';
                el.focus();
                el.select();
              }
            },
            onClick: stop,
            onDblclick: stop,
            onInput: (event) => (state.titleText = event.target.value),
            onKeydown: (event) => {
              event.stopPropagation();
              if (event.key === 'Enter') {
                event.preventDefault();
                card.commitRename();
                refocusCard();
              } else if (event.key === 'Escape') {
                event.preventDefault();
                card.cancelRename();
                refocusCard();
              }
            },
            onBlur: () => card.commitRename(),
          })
        : h(
            'h3',
            {
              class: 'note-card-title',
              title: displayTitle(note),
              dir: 'auto',
              onClick: (event) => {
                event.stopPropagation();
                card.clickTitle();
              },
              onDblclick: (event) => {
                event.stopPropagation();
                card.startRename();
              },
            },
            displayTitle(note),
          );
      const children = [
        title,
        h('div', { class: 'note-card-preview', dir: 'auto' }, previewText(note)),
        h('div', { class: 'note-card-meta' }, [
          h('span', { class: 'note-card-time' }, noteTime(note.createdAt)),
          h('span', { class: 'note-card-meta-right' }, [
            h(
              'button',
              {
                type: 'button',
                class: ['note-card-copy', { copied: state.copied }],
                title: 'Copy text',
                'aria-label': 'Copy text',
                onClick: (event) => {
                  event.stopPropagation();
                  card.copy();
                },
                onKeydown: stop,
              },
              [state.copied ? iconCheck(14) : iconCopy(14)],
            ),
            h('span', { class: 'note-card-date' }, noteDate(note.createdAt)),
          ]),
        ]),
      ];
      if (!hasEnhanced(note)) {
        children.push(
          h(
            'button',
            {
              type: 'button',
              class: 'note-card-enhance',
              title: 'Enhance with AI',
              'aria-label': 'Enhance with AI',
              onClick: (event) => {
                event.stopPropagation();
                card.enhance();
              },
              onKeydown: stop,
            },
            [iconWandSparkles(16)],
          ),
        );
      }
      return h(
        'article',
        {
          class: cardClass,
          tabindex: 0,
          'aria-label': displayTitle(note) || 'Note',
          'data-note-id': note.id,
          ref: (el) => {
            cardElement = el;
          },
          onClick: () => card.open(),
          onKeydown: (event) => {
            if (event.target !== event.currentTarget) return;
            if (event.key === 'Enter' || event.key === ' ') {
              event.preventDefault();
              card.open();
            } else if (event.key === 'F2') {
              event.preventDefault();
              card.startRename();
            }
          },
        },
        children,
      );
    };
  },
};

// How far beyond the view cards are drawn, above and below: one view's height, and at least this
// much, so that a card is in the document well before it scrolls into view.
const MIN_MARGIN_PX = 400;
// Cards drawn before the first measurement of the view (the grid is not laid out yet).
const FIRST_GUESS_CARDS = 24;
// New notes at the head of the list are looked for this far, so that they come in as before.
const FRESH_LOOKUP = 50;
const MAX_REDRAWS_PER_FRAME = 8;

// Whether `node` comes before `grid` in the document.
function precedes(node, grid) {
  return Boolean(node.compareDocumentPosition(grid) & globalThis.Node.DOCUMENT_POSITION_FOLLOWING);
}

// The nearest ancestor of `el` that scrolls, or the document's scrolling element.
function scrollerOf(el) {
  for (let node = el.parentElement; node; node = node.parentElement) {
    const overflow = globalThis.getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return node;
  }
  return globalThis.document.scrollingElement ?? globalThis.document.documentElement;
}

const isListed = (note) => Boolean(note && note.id);

// The ids at the head of `after` down to the note that headed the list before (`firstBefore`):
// the notes just added.
function addedAtHead(firstBefore, after) {
  const added = new Set();
  for (const note of after) {
    if (note.id === firstBefore || added.size >= FRESH_LOOKUP) break;
    added.add(note.id);
  }
  return added;
}

// The grid draws only the rows of cards in view and a margin around them; padding of the height
// of the rows left out keeps the scroll bar and the cards where they are in the whole grid. The
// card that last held the focus stays in the document wherever the grid is scrolled, so that the
// focus (and a title being typed) is never lost to scrolling. Tab moves from card to card in
// note order although most cards are not in the document, and every card the focus reaches
// other than by the pointer is scrolled into view. Screen readers get each card's position in
// the whole list (a feed of articles).
export const NoteGrid = {
  name: 'NoteGrid',
  props: { notes: { type: Array, default: () => [] } },
  emits: ['open'],
  setup(props, { emit }) {
    // The notes the grid lists: the plain array under the store's reactive one, so that
    // listing 10,000 notes makes no reactive proxy and no dependency per note. The grid depends
    // on the list itself, its length and each note it draws (`noteAt`), so a save of a note
    // elsewhere in the list does not even redraw the grid. Only a list holding something that is
    // not a note is filtered, note by note, as before.
    const listed = computed(() => {
      const list = props.notes;
      if (!Array.isArray(list)) return { notes: [], direct: false };
      // Read through the reactive array, the length is a dependency.
      const length = list.length;
      const raw = toRaw(list);
      let valid = true;
      for (let index = 0; index < length && valid; index += 1) valid = isListed(raw[index]);
      return valid ? { notes: raw, direct: true } : { notes: list.filter(isListed), direct: false };
    });
    // The note at `index` as the reactive store holds it.
    function noteAt(index) {
      return listed.value.direct ? props.notes[index] : listed.value.notes[index];
    }
    const view = shallowReactive({ first: 0, last: FIRST_GUESS_CARDS, padTop: 0, padBottom: 0 });
    const layout = createRowLayout();
    const onOpen = (id) => emit('open', id);
    let grid = null;
    let scroller = null;
    let resizeObserver = null;
    // Columns, gap and track width of the last measurement; the drawn cards' rows follow them.
    let shape = { columns: 0, rowGap: 0, columnGap: 0, trackWidth: 0 };
    let pinnedId = null;
    let pinnedHint = -1;
    // The card to hold in place across a redraw of the grid's own: {id, top}.
    let anchor = null;
    let tabbing = null;
    let byPointer = false;
    let firstDrawDone = false;
    let redrawsThisFrame = 0;
    let frameSyncPending = false;
    let fresh = new Set();

    provide(ENTRANCE, (id) => !firstDrawDone || fresh.has(id));

    // The head's id, not the list before: a note put in front in place (`unshift`) leaves the
    // same array before and after.
    let headId = listed.value.notes[0]?.id;
    watch(listed, (after) => {
      const firstBefore = headId;
      headId = after.notes[0]?.id;
      if (!firstDrawDone) return;
      fresh = addedAtHead(firstBefore, after.notes);
      if (fresh.size > 0) afterPaint(() => (fresh = new Set()));
    });

    function afterPaint(fn) {
      globalThis.requestAnimationFrame(() => globalThis.setTimeout(fn, 0));
    }

    function scrollerTop() {
      if (scroller === globalThis.document.scrollingElement) return 0;
      return scroller.getBoundingClientRect().top + scroller.clientTop;
    }

    function viewHeight() {
      if (scroller === globalThis.document.scrollingElement) return globalThis.innerHeight;
      return scroller.clientHeight;
    }

    // The view's top in the grid's own heights (0: the grid's top edge).
    function viewTop() {
      return scrollerTop() - grid.getBoundingClientRect().top;
    }

    function cardOf(id) {
      if (!grid) return null;
      return grid.querySelector(`.note-card[data-note-id="${globalThis.CSS.escape(id)}"]`);
    }

    function measureShape() {
      const style = globalThis.getComputedStyle(grid);
      const tracks = String(style.gridTemplateColumns).trim().split(/\s+/);
      return {
        columns: columnCount(style.gridTemplateColumns),
        rowGap: Number.parseFloat(style.rowGap) || 0,
        columnGap: Number.parseFloat(style.columnGap) || 0,
        trackWidth: Number.parseFloat(tracks[0]) || 0,
      };
    }

    // The heights of the rows drawn now, read from the first card of each (a row's cards
    // stretch to its height).
    function measureDrawnRows() {
      const { columns } = shape;
      if (view.first % columns !== 0) return;
      for (const card of grid.children) {
        if (card.classList.contains('note-card-pinned')) continue;
        const index = Number(card.getAttribute('aria-posinset')) - 1;
        if (index >= 0 && index % columns === 0) {
          layout.setRowHeight(index / columns, card.getBoundingClientRect().height);
        }
      }
    }

    function firstVisibleCard() {
      const top = scrollerTop();
      for (const card of grid.children) {
        if (card.classList.contains('note-card-pinned')) continue;
        const rect = card.getBoundingClientRect();
        if (rect.bottom > top) return { id: card.dataset.noteId, top: rect.top };
      }
      return null;
    }

    // Measures the view and the drawn rows and draws the rows the view needs now.
    function sync() {
      if (!grid || !scroller || !grid.isConnected) return;
      const measured = measureShape();
      const count = listed.value.notes.length;
      layout.setShape(count, measured.columns, measured.rowGap);
      const sameColumns = measured.columns === shape.columns;
      shape = measured;
      if (sameColumns) measureDrawnRows();
      const top = viewTop();
      const height = viewHeight();
      const next = layout.range(top, top + height, Math.max(height, MIN_MARGIN_PX));
      const same =
        next.first === view.first &&
        next.last === view.last &&
        Math.abs(next.padTop - view.padTop) < 0.5 &&
        Math.abs(next.padBottom - view.padBottom) < 0.5;
      if (same) return;
      // Each redraw is measured again, which may ask for another; a frame takes only so many,
      // and the next frame goes on, so that no estimate can keep the page busy.
      redrawsThisFrame += 1;
      if (redrawsThisFrame > MAX_REDRAWS_PER_FRAME) {
        if (!frameSyncPending) {
          frameSyncPending = true;
          globalThis.requestAnimationFrame(() => {
            frameSyncPending = false;
            sync();
          });
        }
        return;
      }
      if (redrawsThisFrame === 1) {
        globalThis.requestAnimationFrame(() => (redrawsThisFrame = 0));
      }
      anchor = firstVisibleCard();
      view.first = next.first;
      view.last = next.last;
      view.padTop = next.padTop;
      view.padBottom = next.padBottom;
    }

    // After a redraw of the grid's own, the card that was first in view is put back where it
    // was: rows measured at last, or a new estimate, must not move what the user looks at.
    function holdAnchor() {
      const held = anchor;
      anchor = null;
      if (!held || !scroller) return;
      const card = cardOf(held.id);
      if (!card) return;
      const moved = card.getBoundingClientRect().top - held.top;
      if (Math.abs(moved) >= 0.5) scroller.scrollTop += moved;
    }

    function isDrawn(index) {
      return index >= view.first && index < view.last;
    }

    // Scrolls the card at `index` into view when it is not drawn, and draws it.
    async function reveal(index) {
      const { notes } = listed.value;
      if (!grid || !scroller || index < 0 || index >= notes.length) return null;
      if (!isDrawn(index) && notes[index].id !== pinnedId) {
        const row = Math.floor(index / layout.columns);
        const top = layout.rowTop(row);
        const current = viewTop();
        const target = nearestViewTop({
          top,
          bottom: top + layout.rowHeight(row),
          viewTop: current,
          viewHeight: viewHeight(),
        });
        if (target !== null) scroller.scrollTop += target - current;
        sync();
        await nextTick();
      }
      return cardOf(notes[index].id);
    }

    function edgeOf(card, edge) {
      if (edge === 'first') return card;
      return [card, ...focusables(card)].at(-1);
    }

    async function focusCard(index, edge) {
      const card = await reveal(index);
      if (card) edgeOf(card, edge).focus();
    }

    function onKeydownCapture(event) {
      if (!isTabKey(event) || event.altKey || event.ctrlKey || event.metaKey) return;
      const active = globalThis.document.activeElement;
      const card = active && active.closest ? active.closest('.note-card') : null;
      if (!card || !grid.contains(card)) return;
      const target = crossCardTab({
        index: Number(card.getAttribute('aria-posinset')) - 1,
        count: listed.value.notes.length,
        shift: event.shiftKey,
        onFirst: active === card,
        onLast: active === edgeOf(card, 'last'),
      });
      if (!target) return;
      event.preventDefault();
      focusCard(target.index, target.edge);
    }

    // Tab into the grid from the page: the browser can only land on a card that is drawn.
    function onDocumentKeydown(event) {
      if (!isTabKey(event)) return;
      tabbing = { shift: event.shiftKey };
      globalThis.setTimeout(() => (tabbing = null), 0);
    }

    function onPointerdownCapture() {
      byPointer = true;
      globalThis.setTimeout(() => (byPointer = false), 0);
    }

    function onFocusin(event) {
      const card = event.target.closest ? event.target.closest('.note-card') : null;
      if (!card) return;
      pinnedId = card.dataset.noteId;
      pinnedHint = Number(card.getAttribute('aria-posinset')) - 1;
      const from = event.relatedTarget;
      if (tabbing && from && !grid.contains(from) && precedes(from, grid) !== tabbing.shift) {
        const entry = entryTab({ count: listed.value.notes.length, shift: tabbing.shift });
        tabbing = null;
        const wanted = entry ? listed.value.notes[entry.index] : null;
        const landed = wanted && card.dataset.noteId === wanted.id;
        if (wanted && !(landed && event.target === edgeOf(card, entry.edge))) {
          focusCard(entry.index, entry.edge);
          return;
        }
      }
      if (!byPointer) event.target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }

    function attach(el) {
      if (el === grid) return;
      detach();
      grid = el;
      if (!grid) return;
      scroller = scrollerOf(grid);
      const scrollTarget = scroller === globalThis.document.scrollingElement ? globalThis : scroller;
      scrollTarget.addEventListener('scroll', sync, { passive: true });
      if (typeof globalThis.ResizeObserver === 'function') {
        resizeObserver = new globalThis.ResizeObserver(() => sync());
        resizeObserver.observe(grid);
        if (scroller !== globalThis.document.scrollingElement) resizeObserver.observe(scroller);
      }
    }

    function detach() {
      if (scroller) {
        const scrollTarget =
          scroller === globalThis.document.scrollingElement ? globalThis : scroller;
        scrollTarget.removeEventListener('scroll', sync);
      }
      resizeObserver?.disconnect();
      resizeObserver = null;
      grid = null;
      scroller = null;
    }

    // The first draw of a list is announced once it is on the screen (the benchmarks wait for
    // it); cards drawn until then come in with the entrance animation.
    let announced = false;
    function afterRender() {
      holdAnchor();
      sync();
      if (announced || !grid || listed.value.notes.length === 0) return;
      announced = true;
      afterPaint(() => {
        firstDrawDone = true;
        const drawn = grid ? grid.querySelectorAll('.note-card').length : 0;
        console.info(`[quillan] notes drawn: ${drawn} cards of ${listed.value.notes.length} notes`);
      });
    }

    onMounted(() => {
      globalThis.document.addEventListener('keydown', onDocumentKeydown, true);
      afterRender();
    });
    onUpdated(afterRender);
    onUnmounted(() => {
      globalThis.document.removeEventListener('keydown', onDocumentKeydown, true);
      detach();
    });

    // The focused card, when it is outside the drawn rows: out of the grid's flow, at its own
    // place (out of view), after or before the drawn cards as its position says. The drawn
    // cards are always consecutive notes, so neither they nor this card ever have to be moved
    // past each other in the document; a focused element that is moved loses the focus.
    function pinnedCard(notes, count) {
      if (pinnedId === null) return null;
      let index = pinnedHint;
      if (!(index >= 0 && index < count && notes[index].id === pinnedId)) {
        index = notes.findIndex((note) => note.id === pinnedId);
      }
      if (index < 0) {
        pinnedId = null;
        return null;
      }
      pinnedHint = index;
      if (isDrawn(index)) return null;
      const note = noteAt(index);
      const columns = Math.max(1, shape.columns);
      // Vue compares a style by value, so the card is redrawn only when its place changes.
      const style = {
        top: `${layout.rowTop(Math.floor(index / columns))}px`,
        left: `${(index % columns) * (shape.trackWidth + shape.columnGap)}px`,
        width: shape.trackWidth > 0 ? `${shape.trackWidth}px` : undefined,
      };
      return {
        index,
        node: h(NoteCard, {
          key: pinnedId,
          note,
          onOpen,
          class: 'note-card-pinned',
          style,
          'aria-posinset': index + 1,
          'aria-setsize': count,
        }),
      };
    }

    return () => {
      const { notes } = listed.value;
      if (notes.length === 0) {
        return h('div', { class: 'notes-empty' }, [
          h('div', { class: 'notes-empty-icon' }, [iconMic(48)]),
          h('p', { class: 'notes-empty-title' }, 'No notes yet'),
          h('p', { class: 'notes-empty-hint' }, emptyHint(pageStore.settings)),
        ]);
      }
      const count = notes.length;
      const last = Math.min(view.last, count);
      const first = Math.min(view.first, last);
      const cards = [];
      for (let index = first; index < last; index += 1) {
        const note = noteAt(index);
        if (!isListed(note)) continue;
        cards.push(
          h(NoteCard, {
            key: note.id,
            note,
            onOpen,
            'aria-posinset': index + 1,
            'aria-setsize': count,
          }),
        );
      }
      const pinned = pinnedCard(notes, count);
      if (pinned && pinned.index < first) cards.unshift(pinned.node);
      else if (pinned) cards.push(pinned.node);
      return h(
        'div',
        {
          class: 'notes-grid',
          role: 'feed',
          'aria-label': 'Notes',
          style: { paddingTop: `${view.padTop}px`, paddingBottom: `${view.padBottom}px` },
          ref: attach,
          onFocusin,
          onKeydownCapture,
          onPointerdownCapture,
        },
        cards,
      );
    };
  },
};

export default NoteGrid;
