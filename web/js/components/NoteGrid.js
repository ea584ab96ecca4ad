// The notes grid of the main window: one card per note, newest first, each with its title, the
// start of its text, its time and date, a copy button and, while the note has no enhanced copy,
// a one-click enhance button. A card opens its note in the detail view (the root sets
// `store.activeNoteId` on `open`); a double-click on its title renames it in place.
//
// Keyboard: every card is a tab stop; Enter or Space opens it, and its buttons follow it in the
// Tab order.

import { h, nextTick, onUnmounted, reactive } from '../vendor/vue.esm-browser.prod.js';
import * as pageApi from '../api.js';
import { iconCheck, iconCopy, iconMic, iconWandSparkles } from '../icons.js';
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
          class: 'note-card',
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

export const NoteGrid = {
  name: 'NoteGrid',
  props: { notes: { type: Array, default: () => [] } },
  emits: ['open'],
  setup(props, { emit }) {
    return () => {
      const notes = Array.isArray(props.notes) ? props.notes.filter((note) => note && note.id) : [];
      if (notes.length === 0) {
        return h('div', { class: 'notes-empty' }, [
          h('div', { class: 'notes-empty-icon' }, [iconMic(48)]),
          h('p', { class: 'notes-empty-title' }, 'No notes yet'),
          h('p', { class: 'notes-empty-hint' }, emptyHint(pageStore.settings)),
        ]);
      }
      return h(
        'div',
        { class: 'notes-grid' },
        notes.map((note) =>
          h(NoteCard, { key: note.id, note, onOpen: (id) => emit('open', id) }),
        ),
      );
    };
  },
};

export default NoteGrid;
