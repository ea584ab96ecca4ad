// The note detail view: the dialog in which one note is read and worked on. It opens over the
// grid while `store.activeNoteId` names a note and lets the user rename it, switch between the
// original transcript, the enhanced copy and the speaker split, edit and save either text (the
// edit is then fed to the vocabulary learner), copy what is on screen, enhance it, detect or
// clear speakers, record more into it and delete it.
//
// The behaviour lives in `createNoteDetail` (no browser needed); the component only draws it.
// Closing saves pending edits; when that save fails the dialog stays open with the edits in it
// and says so, so that closing never throws away what the user typed.

import {
  h,
  nextTick,
  onMounted,
  onUnmounted,
  onUpdated,
  reactive,
  watch,
} from '../vendor/vue.esm-browser.prod.js';
import * as pageApi from '../api.js';
import { errorText } from '../bridge.js';
import {
  iconCheck,
  iconClose,
  iconCopy,
  iconMic,
  iconStop,
  iconTrash,
  iconUsers,
  iconWandSparkles,
} from '../icons.js';
import { assembleSession, discardSession } from '../longRecording.js';
import { rememberOpener, trapTab } from '../modalFocus.js';
import { appendSegment, createNoteAppend, failedAppendNotice } from '../noteAppend.js';
import {
  LEVEL_IGNORED,
  REJECTED_ALL,
  REJECTED_PART,
  TRUNCATION_TOAST_MS,
  VIEW_ENHANCED,
  VIEW_ORIGINAL,
  VIEW_SPEAKERS,
  appliedSummary,
  displayTitle,
  editedField,
  editorText,
  enhanceResult,
  hasEnhanced,
  hasSpeakers,
  initialView,
  noteStamp,
  pendingChanges,
  renamedTitle,
  speakersCaveat,
  speakersCopyText,
  speakersFoundToast,
  truncationMessage,
  turnStamp,
  withoutErrorPrefix,
} from '../noteView.js';
import { registerLocalTake } from './RecordButton.js';
import {
  isReauthError as storeIsReauthError,
  requireReauth as storeRequireReauth,
  showToast as storeShowToast,
  store as pageStore,
} from '../store.js';

export const COPIED_MS = 2000;
export const SAVE_FAILED = 'Failed to save changes';
export const CLOSE_SAVE_FAILED =
  'Failed to save changes — the note stays open so that your edits are not lost. ' +
  'Try again, or press Cancel to discard them.';
const LONG_TOAST_MS = 8000;
const SPEAKER_ERROR_MS = 7000;

function freshState() {
  return {
    view: VIEW_ORIGINAL,
    drafts: { transcription: null, enhancedText: null },
    editingTitle: false,
    titleText: '',
    confirmDelete: false,
    enhancing: false,
    detecting: false,
    copied: false,
    enhanceError: '',
    append: { recording: false, transcribing: false, failedAppend: null, discardConfirm: false },
  };
}

const defaultClipboard = (text) => globalThis.navigator.clipboard.writeText(text);

/**
 * The dialog's behaviour over a store-shaped object. `state` is the dialog's reactive state
 * (freshState()); `appendOptions` is handed to the append flow (recorder and session makers in
 * tests).
 */
export function createNoteDetail({
  store,
  state = freshState(),
  api = pageApi,
  showToast = storeShowToast,
  requireReauth = storeRequireReauth,
  isReauthError = storeIsReauthError,
  clipboard = defaultClipboard,
  sessions = { assembleSession, discardSession },
  appendOptions = {},
  setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimer = (id) => globalThis.clearTimeout(id),
}) {
  let copyTimer = null;
  // The learner rewrites one file per call, so its calls run one after the other.
  let learning = Promise.resolve();
  // The view's saves of a note run one at a time, each on the note as it stands when its turn
  // comes: a second Save (or Ctrl+Enter, then Escape) waits for the save under way and then
  // finds nothing left to send, so one edit is saved, and learned from, once.
  let saving = Promise.resolve();

  const note = () => {
    const id = store.activeNoteId;
    if (id === null || id === undefined) return null;
    return store.notes.find((listed) => listed && listed.id === id) ?? null;
  };

  function replaceNote(copy) {
    const index = store.notes.findIndex((listed) => listed && listed.id === copy.id);
    if (index >= 0) store.notes.splice(index, 1, copy);
  }

  function patchNote(id, fields) {
    const index = store.notes.findIndex((listed) => listed && listed.id === id);
    if (index < 0) return null;
    const copy = { ...store.notes[index], ...fields };
    store.notes.splice(index, 1, copy);
    return copy;
  }

  function clearDrafts() {
    state.drafts.transcription = null;
    state.drafts.enhancedText = null;
  }

  // Runs `work` once every save started before it has ended; resolves (or rejects) as it does.
  function inSaveTurn(work) {
    const turn = saving.then(() => work());
    saving = turn.catch(() => {});
    return turn;
  }

  // After a save of `saved`, a draft holding what was saved has nothing left to save; a draft
  // the user went on typing into while the save was on its way is kept, still to be saved.
  function settleDrafts(saved) {
    for (const field of ['transcription', 'enhancedText']) {
      if (state.drafts[field] === saved[field]) state.drafts[field] = null;
    }
  }

  // The words of a take just appended to the open note reach its drafts too, after what the
  // user typed during the take, so that the typing is neither lost nor saved over.
  function appendToDrafts(added) {
    const current = note();
    for (const field of ['transcription', 'enhancedText']) {
      if (typeof state.drafts[field] !== 'string') continue;
      if (field === 'enhancedText' && !hasEnhanced(current)) continue;
      state.drafts[field] = appendSegment(state.drafts[field], added);
    }
  }

  const changes = () => pendingChanges(note(), state.drafts);

  function learn(list) {
    for (const change of list) {
      learning = learning.then(async () => {
        try {
          const suggestions = await api.recordVocabEdit(change.before, change.after);
          if (Array.isArray(suggestions)) store.vocabSuggestions = suggestions;
        } catch {
          // Learning is advisory.
        }
      });
    }
    return learning;
  }

  // Saves the pending edits; true when there was nothing to save or the save went through.
  // A failed save keeps the drafts and says `failure` (kind error, `duration` ms).
  function commitEdits(failure = SAVE_FAILED, duration = undefined) {
    return inSaveTurn(async () => {
      const current = note();
      const list = changes();
      if (!current || list.length === 0) {
        clearDrafts();
        return true;
      }
      const copy = { ...current };
      for (const change of list) copy[change.field] = change.after;
      try {
        await api.saveNote(copy);
      } catch (error) {
        console.error('[quillan] saving the note failed:', errorText(error));
        showToast(failure, 'error', duration);
        return false;
      }
      replaceNote(copy);
      settleDrafts(copy);
      learn(list);
      return true;
    });
  }

  const append = createNoteAppend({
    state: state.append,
    store,
    api,
    view: { openNoteId: () => note()?.id ?? null, commitEdits, inSaveTurn, appendToDrafts },
    showToast,
    requireReauth,
    isReauthError,
    sessions,
    ...appendOptions,
  });

  function stopCopyTimer() {
    if (copyTimer !== null) clearTimer(copyTimer);
    copyTimer = null;
  }

  // Resets everything for the note now named by `store.activeNoteId`.
  function opened() {
    const current = note();
    stopCopyTimer();
    Object.assign(state, { ...freshState(), append: state.append });
    state.drafts = { transcription: null, enhancedText: null };
    append.resetState();
    state.view = initialView(current);
    if (current && store.autoEnhanceNoteId === current.id) {
      store.autoEnhanceNoteId = null;
      if (!hasEnhanced(current)) enhance();
    }
  }

  // Closes the dialog (close button, backdrop, Escape), saving pending edits first.
  async function close() {
    append.stop();
    const current = note();
    if (!current) {
      store.activeNoteId = null;
      return true;
    }
    // The dialog stays open when the save fails: closing must not throw the edits away. Words
    // typed while the save was on its way are saved too before it closes.
    do {
      if (!(await commitEdits(CLOSE_SAVE_FAILED, LONG_TOAST_MS))) return false;
    } while (note()?.id === current.id && changes().length > 0);
    if (store.activeNoteId === current.id) store.activeNoteId = null;
    return true;
  }

  function cancelEdits() {
    clearDrafts();
  }

  function setDraft(text) {
    const field = editedField(note(), state.view);
    state.drafts[field] = text;
  }

  function setView(view) {
    state.view = view;
  }

  // ---- title ----

  function startTitleEdit() {
    const current = note();
    if (!current) return;
    state.titleText = displayTitle(current);
    state.editingTitle = true;
  }

  function cancelTitleEdit() {
    state.editingTitle = false;
  }

  async function commitTitle() {
    if (!state.editingTitle) return;
    state.editingTitle = false;
    const current = note();
    if (!current) return;
    const title = renamedTitle(current, state.titleText);
    if (title === undefined) return;
    try {
      await api.updateNoteTitle(current.id, title ?? '');
    } catch {
      showToast('Failed to save title', 'error');
      return;
    }
    patchNote(current.id, { userTitle: title });
  }

  // ---- copy ----

  async function copy() {
    const current = note();
    if (!current) return;
    const showing = state.view === VIEW_SPEAKERS && hasSpeakers(current);
    const text = showing
      ? speakersCopyText(current.speakers)
      : editorText(current, state.view, state.drafts);
    try {
      await clipboard(text);
    } catch {
      showToast('Failed to copy', 'error');
      return;
    }
    stopCopyTimer();
    state.copied = true;
    copyTimer = setTimer(() => {
      copyTimer = null;
      state.copied = false;
    }, COPIED_MS);
  }

  // ---- enhancement ----

  function sayEnhanceFailure(message) {
    if (isReauthError(message)) {
      requireReauth(message);
    } else if (message.includes('Invalid API key')) {
      showToast('Invalid API key — check Settings', 'error');
    } else if (message.includes('too long')) {
      showToast(withoutErrorPrefix(message), 'error', LONG_TOAST_MS);
    } else {
      const text = withoutErrorPrefix(message);
      state.enhanceError = text;
      showToast(`Enhancement failed: ${text}`, 'error', LONG_TOAST_MS);
    }
  }

  async function enhance() {
    if (!note() || state.enhancing) return;
    state.enhancing = true;
    try {
      await commitEdits();
      const current = note();
      if (!current) return;
      let source = typeof current.transcription === 'string' ? current.transcription : '';
      if (hasSpeakers(current)) {
        try {
          const labelled = await api.speakerTranscript(current.id);
          if (typeof labelled === 'string' && labelled.trim() !== '') source = labelled;
        } catch {
          // The plain transcript is enhanced instead.
        }
      }
      state.enhanceError = '';
      let result;
      try {
        result = enhanceResult(await api.enhanceText(source));
      } catch (error) {
        sayEnhanceFailure(errorText(error));
        return;
      }
      const answer = typeof result.text === 'string' ? result.text.trim() : '';
      const unchanged = answer === '' || answer === source.trim();
      if (result.truncated === true) {
        showToast(truncationMessage(result, !unchanged), 'error', TRUNCATION_TOAST_MS);
        if (unchanged) return;
      }
      if (result.rejected === true) state.enhanceError = unchanged ? REJECTED_ALL : REJECTED_PART;
      if (unchanged) {
        if (result.rejected === true) return;
        showToast(
          result.customPrompt
            ? 'The AI returned the text unchanged for that instruction'
            : 'No changes needed — text is already clean',
          'info',
        );
        return;
      }
      if (result.levelApplied === false) showToast(LEVEL_IGNORED, 'error', TRUNCATION_TOAST_MS);
      const enhanced = patchNote(current.id, {
        enhancedText: answer,
        enhancementLevel: typeof result.level === 'string' ? result.level : null,
        enhancementPrompt:
          typeof result.customPrompt === 'string' && result.customPrompt !== ''
            ? result.customPrompt
            : null,
      });
      if (enhanced) {
        try {
          await inSaveTurn(() => api.saveNote(enhanced));
        } catch (error) {
          sayEnhanceFailure(errorText(error));
        }
      }
      if (note()?.id === current.id) state.view = VIEW_ENHANCED;
    } finally {
      state.enhancing = false;
    }
  }

  // ---- speakers ----

  async function detectSpeakers() {
    if (!note() || state.detecting) return;
    state.detecting = true;
    try {
      await commitEdits();
      const current = note();
      if (!current) return;
      let reply;
      try {
        reply = await api.diarizeNote(current.id);
      } catch (error) {
        const message = withoutErrorPrefix(errorText(error));
        if (isReauthError(message)) requireReauth(message);
        else showToast(message, 'error', SPEAKER_ERROR_MS);
        return;
      }
      const turns = reply && Array.isArray(reply.turns) ? reply.turns : [];
      patchNote(current.id, { speakers: turns });
      if (note()?.id === current.id) state.view = VIEW_SPEAKERS;
      const [message, duration] = speakersFoundToast(reply);
      showToast(message, 'info', duration);
    } finally {
      state.detecting = false;
    }
  }

  async function clearSpeakerSplit() {
    const current = note();
    if (!current) return;
    try {
      await api.clearSpeakers(current.id);
    } catch (error) {
      showToast(`Could not clear speakers: ${errorText(error)}`, 'error');
      return;
    }
    const cleared = patchNote(current.id, { speakers: null });
    if (note()?.id === current.id) state.view = initialView(cleared);
  }

  // ---- delete ----

  async function deleteNote() {
    const current = note();
    if (!current) return;
    try {
      // After the saves under way: a save landing after the delete would bring the note back.
      await inSaveTurn(() => api.deleteNote(current.id));
    } catch {
      showToast('Failed to delete note', 'error');
      return;
    }
    store.notes = store.notes.filter((listed) => !(listed && listed.id === current.id));
    clearDrafts();
    state.confirmDelete = false;
    store.activeNoteId = null;
  }

  function dispose() {
    stopCopyTimer();
    append.stop();
  }

  return {
    state,
    note,
    changes,
    opened,
    close,
    commitEdits,
    cancelEdits,
    clearDrafts,
    setDraft,
    setView,
    startTitleEdit,
    cancelTitleEdit,
    commitTitle,
    copy,
    enhance,
    detectSpeakers,
    clearSpeakerSplit,
    deleteNote,
    append,
    dispose,
    // Resolves when the learner calls queued so far have run (tests).
    learned: () => learning,
  };
}

// ---- drawing ----

function spinner() {
  return h('span', { class: 'note-spinner', 'aria-hidden': 'true' });
}

function button(label, attrs, children = [label]) {
  return h('button', { type: 'button', ...attrs, class: ['btn', attrs.class] }, children);
}

function render(detail, refs) {
  const current = detail.note();
  if (!current) return null;
  const { state } = detail;
  const append = state.append;
  const busyAppend = append.recording || append.transcribing;
  const dirty = detail.changes().length > 0;
  const speakersShown = state.view === VIEW_SPEAKERS && hasSpeakers(current);
  const enhancedShown = state.view === VIEW_ENHANCED && hasEnhanced(current);
  const title = displayTitle(current);

  const onPanelKeydown = (event) => {
    if (trapTab(event, refs.panel)) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      if (state.editingTitle) detail.cancelTitleEdit();
      else detail.close();
      return;
    }
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      detail.commitEdits();
    }
  };

  const header = h('div', { class: 'note-detail-header' }, [
    h('span', { class: 'note-detail-stamp' }, noteStamp(current.createdAt)),
    h(
      'button',
      {
        type: 'button',
        class: 'modal-close',
        title: 'Close',
        'aria-label': 'Close',
        onClick: () => detail.close(),
      },
      [iconClose(18)],
    ),
  ]);

  const titleRow = state.editingTitle
    ? h('input', {
        class: 'note-detail-title-input',
        value: state.titleText,
        dir: 'auto',
        'aria-label': 'Note title',
        ref: (el) => {
          if (el && refs.titleInput !== el) {
            refs.titleInput = el;
            el.focus();
            el.select();
          }
          if (!el) refs.titleInput = null;
        },
        onInput: (event) => (state.titleText = event.target.value),
        onKeydown: (event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            detail.commitTitle();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            detail.cancelTitleEdit();
          }
        },
        onBlur: () => detail.commitTitle(),
      })
    : h(
        'h2',
        {
          class: 'note-detail-title',
          title: 'Double-click to rename',
          tabindex: 0,
          dir: 'auto',
          onDblclick: () => detail.startTitleEdit(),
          // The keyboard's way to the rename: Enter or F2 on the focused title.
          onKeydown: (event) => {
            if (event.key === 'Enter' || event.key === 'F2') {
              event.preventDefault();
              detail.startTitleEdit();
            }
          },
        },
        title,
      );

  const views = [];
  if (hasEnhanced(current) || hasSpeakers(current)) {
    const viewButton = (view, label) =>
      button(label, {
        class: ['note-view-btn', { active: state.view === view }],
        'aria-pressed': state.view === view ? 'true' : 'false',
        onClick: () => detail.setView(view),
      });
    views.push(viewButton(VIEW_ORIGINAL, 'Original'));
    if (hasEnhanced(current)) views.push(viewButton(VIEW_ENHANCED, 'Enhanced'));
    if (hasSpeakers(current)) views.push(viewButton(VIEW_SPEAKERS, 'Speakers'));
  }
  const toolbar = h('div', { class: 'note-detail-toolbar' }, [
    views.length
      ? h('div', { class: 'note-view-switch', role: 'group', 'aria-label': 'View' }, views)
      : h('span', { class: 'note-view-spacer' }),
    h('div', { class: 'note-detail-edit-actions' }, [
      button('Cancel', { disabled: !dirty, onClick: () => detail.cancelEdits() }),
      button('Save', {
        class: 'btn-primary',
        title: 'Save changes (⌘/Ctrl+Enter)',
        disabled: !dirty,
        onClick: () => detail.commitEdits(),
      }),
    ]),
  ]);

  const summary = enhancedShown ? appliedSummary(current) : null;
  const summaryRow = summary
    ? h('div', { class: 'note-applied' }, [
        h('span', { class: 'note-applied-chip' }, summary.label),
        summary.instruction
          ? h(
              'span',
              { class: 'note-applied-instruction', title: summary.instruction },
              `“${summary.instruction}”`,
            )
          : h('span', { class: 'note-applied-none' }, 'no custom instruction'),
      ])
    : null;

  let body;
  if (speakersShown) {
    body = h('div', { class: 'note-speakers' }, [
      ...current.speakers.map((turn, index) =>
        h('div', { class: 'note-turn', key: index }, [
          h('div', { class: 'note-turn-head' }, [
            h('span', { class: 'note-turn-speaker' }, String(turn.speaker ?? '')),
            turnStamp(turn.startMs) !== null
              ? h('span', { class: 'note-turn-stamp' }, turnStamp(turn.startMs))
              : null,
          ]),
          h('p', { class: 'note-turn-text', dir: 'auto' }, String(turn.text ?? '')),
        ]),
      ),
      h('p', { class: 'note-speakers-caveat' }, speakersCaveat(current.speakers)),
    ]);
  } else {
    const field = editedField(current, state.view);
    body = h('div', { class: 'note-editor-wrap' }, [
      append.recording
        ? h('div', { class: 'note-recording-hint' }, [
            h('span', { class: 'note-recording-dot', 'aria-hidden': 'true' }),
            'Recording — this will be added to the note',
          ])
        : null,
      h('textarea', {
        // A new text area for each note and field, so that each gets the focus again.
        key: `${current.id}:${field}`,
        class: 'note-editor',
        value: editorText(current, state.view, state.drafts),
        dir: 'auto',
        spellcheck: false,
        placeholder: 'Your note…',
        'aria-label': 'Note text',
        readonly: state.enhancing || append.transcribing,
        onInput: (event) => detail.setDraft(event.target.value),
        onVnodeMounted: ({ el }) => refs.focusEditor(el),
      }),
      state.enhancing
        ? h('div', { class: 'note-enhancing-veil' }, [iconWandSparkles(20), 'Enhancing…'])
        : null,
    ]);
  }

  const enhanceErrorRow = state.enhanceError
    ? h('div', { class: 'note-alert', role: 'alert' }, [
        h('span', state.enhanceError),
        button('Try again', { disabled: state.enhancing, onClick: () => detail.enhance() }),
      ])
    : null;

  const failed = append.failedAppend;
  const failedRow =
    failed && failed.noteId === current.id
      ? h('div', { class: 'note-alert', role: 'alert' }, [
          h('span', failedAppendNotice(failed.reason)),
          append.discardConfirm
            ? h('span', { class: 'note-alert-actions' }, [
                h('span', 'Delete this audio for good?'),
                button('Cancel', { onClick: () => (append.discardConfirm = false) }),
                button('Delete', {
                  class: 'btn-danger',
                  onClick: () => detail.append.discardFailed(),
                }),
              ])
            : h('span', { class: 'note-alert-actions' }, [
                button(append.transcribing ? 'Trying…' : 'Try again', {
                  disabled: append.transcribing,
                  onClick: () => detail.append.tryAgain(),
                }),
                button('Discard audio', { onClick: () => (append.discardConfirm = true) }),
              ]),
        ])
      : null;

  const left = state.confirmDelete
    ? h('div', { class: 'note-delete-confirm' }, [
        h('span', 'Delete this note?'),
        // The question takes the focus on its harmless answer.
        button('Cancel', {
          onClick: () => (state.confirmDelete = false),
          onVnodeMounted: ({ el }) => el.focus(),
        }),
        button('Delete', { class: 'btn-danger', onClick: () => detail.deleteNote() }),
      ])
    : h(
        'button',
        {
          type: 'button',
          class: 'note-delete-link',
          title: 'Delete note',
          onClick: () => (state.confirmDelete = true),
        },
        [iconTrash(15), 'Delete'],
      );

  let appendButton;
  if (append.transcribing) {
    // Marked disabled rather than disabled outright, so that the focus stays on it through the
    // transcription (presses are ignored then).
    appendButton = button(
      'Transcribing…',
      { class: 'note-append-btn busy', 'aria-disabled': 'true' },
      [spinner(), 'Transcribing…'],
    );
  } else if (append.recording) {
    appendButton = button(
      'Stop & append',
      {
        class: 'note-append-btn recording',
        title: 'Stop and append to this note',
        onClick: () => detail.append.toggleSegmentRecording(),
      },
      [iconStop(15), 'Stop & append'],
    );
  } else {
    appendButton = button(
      'Continue recording',
      {
        class: 'note-append-btn',
        title: 'Record more and append it to this note',
        onClick: () => detail.append.toggleSegmentRecording(),
      },
      [iconMic(15), 'Continue recording'],
    );
  }
  const right = [appendButton];
  if (!hasEnhanced(current)) {
    right.push(
      button(
        'Enhance',
        {
          title: 'Clean up this text with AI, using the level set in Settings',
          disabled: state.enhancing || state.detecting || busyAppend,
          onClick: () => detail.enhance(),
        },
        state.enhancing ? [spinner(), 'Enhancing…'] : [iconWandSparkles(15), 'Enhance'],
      ),
    );
  }
  const speakerBusy = state.detecting || state.enhancing || busyAppend;
  right.push(
    hasSpeakers(current)
      ? button(
          'Clear speakers',
          {
            title: 'Remove the speaker split and go back to the plain transcript',
            disabled: speakerBusy,
            onClick: () => detail.clearSpeakerSplit(),
          },
          [iconUsers(15), 'Clear speakers'],
        )
      : button(
          'Detect speakers',
          {
            title: 'Split this transcript into speaker turns',
            disabled: speakerBusy,
            onClick: () => detail.detectSpeakers(),
          },
          state.detecting ? [spinner(), 'Detecting…'] : [iconUsers(15), 'Detect speakers'],
        ),
  );
  right.push(
    button(
      state.copied ? 'Copied!' : 'Copy',
      { class: { copied: state.copied }, onClick: () => detail.copy() },
      state.copied ? [iconCheck(15), 'Copied!'] : [iconCopy(15), 'Copy'],
    ),
  );

  const footer = h('div', { class: 'note-detail-footer' }, [
    h('div', { class: 'note-detail-footer-left' }, [left]),
    h('div', { class: 'note-detail-footer-right' }, right),
  ]);

  return h(
    'div',
    {
      class: 'note-detail-backdrop',
      onClick: (event) => {
        if (event.target === event.currentTarget) detail.close();
      },
    },
    [
      h(
        'div',
        {
          class: 'note-detail-panel',
          role: 'dialog',
          'aria-modal': 'true',
          'aria-label': title || 'Note',
          tabindex: -1,
          ref: (el) => (refs.panel = el),
          onKeydown: onPanelKeydown,
        },
        [
          header,
          titleRow,
          toolbar,
          summaryRow,
          h('div', { class: 'note-detail-body' }, [body]),
          enhanceErrorRow,
          failedRow,
          footer,
        ],
      ),
    ],
  );
}

export const NoteDetailModal = {
  name: 'NoteDetailModal',
  setup() {
    const state = reactive(freshState());
    const detail = createNoteDetail({ store: pageStore, state });
    const refs = {
      panel: null,
      titleInput: null,
      restore: null,
      // The title takes the focus back when its field closes, so that the keyboard stays on it.
      focusTitle: false,
      // The note named once the dialog holds the focus for it: the keyboard can go on from here.
      openedId: null,
      sayOpened() {
        if (refs.openedId === null) return;
        console.info(`[quillan] note ${refs.openedId} opened`);
        refs.openedId = null;
      },
      focusEditor(el) {
        globalThis.requestAnimationFrame(() => {
          try {
            el.focus({ preventScroll: true });
            const end = el.value.length;
            el.setSelectionRange(end, end);
          } catch {
            // A text area gone by the next frame needs no focus.
          }
          refs.sayOpened();
        });
      },
    };

    watch(
      () => state.editingTitle,
      (editing, was) => {
        if (was && !editing) refs.focusTitle = true;
      },
    );
    // A control that went away or was disabled under the focus (a confirmation answered, a
    // button busy) leaves the focus on the page; the dialog takes it, so that its keys still
    // work.
    onUpdated(() => {
      if (!refs.panel || !refs.panel.isConnected) return;
      if (refs.focusTitle) {
        refs.focusTitle = false;
        const title = refs.panel.querySelector('.note-detail-title');
        if (title) {
          title.focus({ preventScroll: true });
          return;
        }
      }
      const active = globalThis.document.activeElement;
      if (!active || active === globalThis.document.body) refs.panel.focus({ preventScroll: true });
    });
    watch(
      () => pageStore.activeNoteId,
      (id, previous) => {
        if (id !== null && previous === null) refs.restore = rememberOpener();
        refs.openedId = id;
        detail.opened();
        if (id === null && refs.restore) {
          const restore = refs.restore;
          refs.restore = null;
          nextTick(() => {
            restore();
            // The opener is gone (its note was deleted): the focus lands on the first card, or on
            // the record button when no card is left, never on nothing.
            const doc = globalThis.document;
            if (doc.activeElement && doc.activeElement !== doc.body) return;
            const next = doc.querySelector('.note-card') ?? doc.querySelector('.mic-btn');
            if (next) next.focus({ preventScroll: true });
          });
        } else if (id !== null) {
          // A speakers view has no editor to take the focus: the panel takes it.
          nextTick(() => {
            if (refs.panel && !refs.panel.querySelector('.note-editor')) {
              refs.panel.focus({ preventScroll: true });
              refs.sayOpened();
            }
          });
        }
      },
    );
    // "stop-recording" and a click on the record button stop this view's take as they stop the
    // button's own.
    let unregister = null;
    onMounted(() => {
      unregister = registerLocalTake(() => detail.append.stop());
      if (pageStore.activeNoteId !== null) detail.opened();
    });
    onUnmounted(() => {
      if (unregister) unregister();
      detail.dispose();
    });
    return () => render(detail, refs);
  },
};

export default NoteDetailModal;
