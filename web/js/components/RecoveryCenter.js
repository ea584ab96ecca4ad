// The Recovery Center: the main window's panel of every recording the program has not finished
// delivering, and of the finished ones the journal still keeps, each with its start, its state
// in plain words, a preview, its journal id in a form that can be selected and copied, and the
// actions that apply to it (retry, save as note, copy the text, open the note, discard). It is
// where a user goes back to a failure after its notification is gone.
//
// The root mounts it once, from the start, so that its "open-recovery-center" listener (the
// tray's item and the back end's `open_recovery_center`) is live from the first moment. It is
// shown exactly while `store.recoveryOpen` is set, whoever sets it (Settings sets it directly).
//
// The wording helpers at the top need neither the framework's rendering nor the page bridge, so
// that node's test runner covers them; `createRecoveryCenter` builds the component over injected
// services, and the page's own is at the bottom.

import { h, nextTick, onMounted, onUnmounted, reactive, ref, watch } from '../vendor/vue.esm-browser.prod.js';
import * as pageApi from '../api.js';
import { errorText } from '../bridge.js';
import { faultLabel, outcomeLabel, parseTimestamp, stageLabel } from '../faultLabels.js';
import { iconClose } from '../icons.js';
import { discardSession } from '../longRecording.js';
import { focusFirst, rememberOpener, trapTab } from '../modalFocus.js';
import { showToast as pageShowToast, store as pageStore } from '../store.js';

export const ERROR_TOAST_MS = 8000;
const EMPTY_TRANSCRIPTION = 'empty_transcription';

export const INTRODUCTION =
  'Recordings Quillan has not finished delivering, and ones it finished recently. Nothing listed ' +
  'here is lost — each one still has either its transcript or its audio.';
export const ALL_DELIVERED = 'Every recording has been delivered. Nothing needs your attention.';

// ---- Words ---------------------------------------------------------------------------------------

// The start as the web view writes a local date and time, or the stored text when it is no time.
export function formatStartTime(startedAt, locale = undefined) {
  const date = parseTimestamp(startedAt);
  if (!date) return typeof startedAt === 'string' ? startedAt : '';
  return date.toLocaleString(locale);
}

// "7 s", "1 min", "2 min 14 s"; null when the duration is unknown, zero or negative.
export function formatLength(durationMs) {
  if (typeof durationMs !== 'number' || !Number.isFinite(durationMs) || durationMs <= 0) return null;
  const seconds = Math.round(durationMs / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return rest === 0 ? `${minutes} min` : `${minutes} min ${rest} s`;
}

const present = (value) => typeof value === 'string' && value !== '';

// What became of a row: its own outcome, or for a finished row without one what it must have
// been; null otherwise.
export function rowOutcome(row) {
  if (present(row.outcome)) return row.outcome;
  if (row.stage !== 'done') return null;
  if (present(row.noteId)) return 'note';
  if (row.hasText === true) return 'inserted';
  return null;
}

export const RECORDED_NOTHING = 'Nothing was recorded — the microphone gave no audio';

// The key of a row: its recording id, or for a damaged session no record names, its session.
export function rowKey(row) {
  if (present(row.recordingId)) return row.recordingId;
  return present(row.sessionId) ? `session:${row.sessionId}` : '';
}

// The state sentence of a row, and whether it reads as delivered (drawn in the success colour).
// A reason code without a label is shown in parentheses, so that a code from a newer back end
// is shown rather than hidden.
export function statusSentence(row) {
  if (row.recordedNothing === true) return { text: RECORDED_NOTHING, done: false };
  if (present(row.damage)) return { text: `Damaged — ${row.damage}`, done: false };
  const done = row.stage === 'done';
  const finished = done ? outcomeLabel(rowOutcome(row)) : null;
  if (finished) return { text: finished, done };
  const stage = stageLabel(row.stage) ?? String(row.stage ?? '');
  if (!present(row.reason)) return { text: stage, done };
  const reason = faultLabel(row.reason);
  return { text: reason ? `${stage} — ${reason}` : `${stage} (${row.reason})`, done };
}

export function headLine(row, locale = undefined) {
  const parts = [formatStartTime(row.startedAt, locale)];
  const length = formatLength(row.durationMs);
  if (length) parts.push(length);
  parts.push(String(row.source ?? ''));
  return parts.join(' · ');
}

export function discardQuestion(row) {
  return row.hasText === true
    ? 'Discard this recording? Its transcript and audio will be deleted for good.'
    : 'Discard this recording? Its audio will be deleted for good.';
}

export function discardTooltip(row) {
  return row.hasText === true
    ? 'Forget this recording — its saved transcript and any audio are deleted'
    : 'Forget this recording and delete its audio';
}

// The actions a row offers, in their order down the column. A take held with part of its
// transcript (its session journalled some segments' texts) offers that part: copied, or saved as
// a note of its own while the rest waits.
export function rowActions(row) {
  const actions = [];
  const ownText = row.hasText === true || present(row.noteId);
  const partOnly = !ownText && present(row.partialText) && present(row.sessionId);
  if (row.canRetry === true) actions.push('retry');
  if (rowOutcome(row) === 'inserted' && !present(row.noteId) && row.hasText === true)
    actions.push('save');
  if (partOnly) actions.push('save-part');
  if (ownText) actions.push('copy');
  if (partOnly) actions.push('copy-part');
  if (present(row.noteId)) actions.push('open');
  actions.push('discard');
  return actions;
}

export const SAVED_PART =
  'Saved what was transcribed as a note. The rest of the recording stays here until it is done.';

export function retrySucceededMessage(outcome) {
  if (outcome && outcome.wasAlreadyDone === true)
    return 'That recording had already been saved as a note.';
  if (outcome && outcome.resumedFrom === 'saved')
    return 'Saved as a note — the transcript was already done.';
  return 'Recording recovered and saved as a note.';
}

// ---- The panel -----------------------------------------------------------------------------------

// `api` needs listRecoverable, retryRecording, discardRecording, discardSession,
// copyRecordingText, copySessionText, saveSessionText and onOpenRecoveryCenter (and
// takeLaunchView, where there is one); `win` is the window whose keys the panel takes while it is open.
export function createRecoveryCenter({
  api,
  store,
  showToast,
  win = globalThis.window,
} = {}) {
  return {
    name: 'RecoveryCenter',
    props: {
      // Off while the window has no note detail view to open a note in.
      canOpenNote: { type: Boolean, default: true },
    },
    setup(props) {
      const state = reactive({ entries: [], loading: false, busyId: null, confirmingId: null });
      const panelRef = ref(null);
      let restoreFocus = null;
      let listRequest = 0;
      let unlisten = null;
      let unmounted = false;

      async function refresh() {
        listRequest += 1;
        const request = listRequest;
        state.loading = true;
        let list = [];
        try {
          list = await api.listRecoverable();
        } catch {
          // The page's wrapper already answers an empty list for a failed call.
        }
        // An older answer never replaces a newer one.
        if (request !== listRequest) return;
        state.entries = Array.isArray(list) ? list.filter((row) => row && rowKey(row) !== '') : [];
        state.loading = false;
        console.info(`[quillan] Recovery Center lists ${state.entries.length} recording(s)`);
      }

      function close() {
        store.recoveryOpen = false;
      }

      async function busy(row, work) {
        const key = rowKey(row);
        state.busyId = key;
        try {
          await work();
        } finally {
          if (state.busyId === key) state.busyId = null;
        }
      }

      const retry = (row) =>
        busy(row, async () => {
          try {
            const outcome = await api.retryRecording(row.recordingId);
            showToast(retrySucceededMessage(outcome), 'info');
          } catch (error) {
            const text = errorText(error);
            if (text.includes(EMPTY_TRANSCRIPTION))
              showToast('That recording had no speech in it — nothing to recover.', 'info');
            else showToast(text, 'error', ERROR_TOAST_MS);
          }
          await refresh();
        });

      // For a delivered transcript the retry's first step saves it; a second press finds the
      // recording done already.
      const saveAsNote = (row) =>
        busy(row, async () => {
          try {
            await api.retryRecording(row.recordingId);
          } catch (error) {
            showToast(errorText(error), 'error', ERROR_TOAST_MS);
            return;
          }
          showToast('Saved as a note.', 'info');
          await refresh();
        });

      const savePart = (row) =>
        busy(row, async () => {
          try {
            await api.saveSessionText(row.sessionId);
          } catch (error) {
            showToast(errorText(error), 'error', ERROR_TOAST_MS);
            return;
          }
          showToast(SAVED_PART, 'info');
          await refresh();
        });

      const copy = (row, part = false) =>
        busy(row, async () => {
          try {
            const copied = part
              ? await api.copySessionText(row.sessionId)
              : await api.copyRecordingText(row.recordingId);
            if (copied === true) showToast('Copied to the clipboard.', 'info');
            else showToast('The clipboard is still unavailable — try again in a moment.', 'error');
          } catch (error) {
            showToast(errorText(error), 'error');
          }
        });

      const discard = (row) =>
        busy(row, async () => {
          try {
            // A damaged session no record names goes by its own id.
            if (present(row.recordingId)) await api.discardRecording(row.recordingId);
            else await api.discardSession(row.sessionId);
          } catch (error) {
            showToast(errorText(error), 'error');
            return;
          }
          await refresh();
        });

      function openNote(row) {
        close();
        store.activeNoteId = row.noteId;
      }

      // The button that had the focus goes away when a confirmation opens or ends; the focus
      // moves to the one that stands for it (Cancel, or the row's Discard again).
      function focusInRow(key, selector) {
        nextTick(() => {
          const panel = panelRef.value;
          if (!panel) return;
          for (const element of panel.querySelectorAll('.recovery-row')) {
            if (element.dataset.rowKey !== key) continue;
            element.querySelector(selector)?.focus();
            return;
          }
        });
      }

      function askDiscard(row) {
        // A recording already kept as a note loses nothing that is not in the note.
        if (present(row.noteId)) {
          discard(row);
          return;
        }
        state.confirmingId = rowKey(row);
        focusInRow(rowKey(row), '.recovery-confirm-cancel');
      }

      function cancelDiscard() {
        const id = state.confirmingId;
        state.confirmingId = null;
        if (id !== null) focusInRow(id, '.recovery-discard');
      }

      function confirmDiscard(row) {
        state.confirmingId = null;
        discard(row);
      }

      // ---- Opening, closing and keys ----

      function onOpened(open) {
        if (open) {
          refresh();
          return;
        }
        state.confirmingId = null;
        const restore = restoreFocus;
        restoreFocus = null;
        if (restore) restore();
      }

      // Another panel stacked above this one (sign-in, welcome) keeps its own keys.
      const covered = () => store.authPanelOpen === true || store.welcomeOpen === true;

      function onWindowKey(event) {
        if (!store.recoveryOpen || covered() || event.type !== 'keydown') return;
        if (event.key === 'Escape') {
          // Consumed: the views under the panel do not see it.
          event.preventDefault();
          event.stopPropagation();
          if (state.confirmingId !== null) cancelDiscard();
          else close();
          return;
        }
        trapTab(event, panelRef.value);
      }

      // The refresh starts before the first drawing of an open panel, so that it never shows
      // the all-delivered sentence from a list it did not ask for.
      watch(() => store.recoveryOpen, onOpened, { flush: 'sync' });
      // When the panel element appears, it takes the focus from the control that opened it.
      // After the current task, so that a panel closing in the same update (Settings, whose
      // button opens this one) has given the focus back to its own opener first, and that
      // control is the one remembered.
      watch(
        panelRef,
        (element) => {
          if (!element) return;
          win.setTimeout(() => {
            if (panelRef.value !== element) return;
            restoreFocus = rememberOpener(element.ownerDocument);
            focusFirst(element);
          }, 0);
        },
        { flush: 'post' },
      );

      onMounted(async () => {
        win.addEventListener('keydown', onWindowKey, true);
        if (store.recoveryOpen) onOpened(true);
        let subscription;
        try {
          subscription = await api.onOpenRecoveryCenter(() => {
            store.recoveryOpen = true;
          });
        } catch (error) {
          console.error('[quillan] could not subscribe to open-recovery-center:', error);
          return;
        }
        if (unmounted) {
          Promise.resolve(subscription?.()).catch(() => {});
          return;
        }
        unlisten = subscription;
        // A program started from its icon's "Recovery Center" action opens with the panel: the
        // back end keeps that request until a listening page takes it.
        if (typeof api.takeLaunchView === 'function' && (await api.takeLaunchView()) === 'recovery-center')
          store.recoveryOpen = true;
      });

      onUnmounted(() => {
        unmounted = true;
        win.removeEventListener('keydown', onWindowKey, true);
        const stop = unlisten;
        unlisten = null;
        if (typeof stop === 'function') Promise.resolve(stop()).catch(() => {});
      });

      // ---- Drawing ----

      function actionButton(label, onClick, { title, disabled, kind = 'btn btn-small' } = {}) {
        return h('button', { type: 'button', class: kind, title, disabled, onClick }, label);
      }

      function renderActions(row) {
        const key = rowKey(row);
        const isBusy = state.busyId === key;
        const buttons = [];
        for (const action of rowActions(row)) {
          if (action === 'retry') {
            buttons.push(
              actionButton(isBusy ? 'Working…' : row.retryDescription, () => retry(row), {
                title: row.retryDescription,
                disabled: isBusy,
              }),
            );
          } else if (action === 'save') {
            buttons.push(
              actionButton(isBusy ? 'Working…' : 'Save as note', () => saveAsNote(row), {
                title: 'Keep this transcript as a note in Quillan',
                disabled: isBusy,
              }),
            );
          } else if (action === 'save-part') {
            buttons.push(
              actionButton(isBusy ? 'Working…' : 'Save what was transcribed', () => savePart(row), {
                title: 'Keep the part transcribed so far as a note; the rest of the recording stays here',
                disabled: isBusy,
              }),
            );
          } else if (action === 'copy') {
            buttons.push(
              actionButton('Copy text', () => copy(row), {
                title: 'Put this transcript on the clipboard',
                disabled: isBusy,
              }),
            );
          } else if (action === 'copy-part') {
            buttons.push(
              actionButton('Copy what was transcribed', () => copy(row, true), {
                title: 'Put the part transcribed so far on the clipboard',
                disabled: isBusy,
              }),
            );
          } else if (action === 'open' && props.canOpenNote) {
            buttons.push(actionButton('Open note', () => openNote(row), { disabled: isBusy }));
          } else if (action === 'discard' && state.confirmingId !== key) {
            buttons.push(
              actionButton('Discard', () => askDiscard(row), {
                kind: 'btn btn-small btn-ghost recovery-discard',
                title: discardTooltip(row),
                disabled: isBusy,
              }),
            );
          }
        }
        return h('div', { class: 'recovery-row-actions' }, buttons);
      }

      function renderRow(row) {
        const status = statusSentence(row);
        const left = [
          h('div', { class: 'recovery-row-head' }, headLine(row)),
          h(
            'div',
            { class: ['recovery-row-status', status.done ? 'is-done' : 'is-open'] },
            status.text,
          ),
        ];
        if (present(row.preview)) left.push(h('div', { class: 'recovery-row-preview' }, row.preview));
        // Where a damaged recording's files are, for the user to look at them.
        if (present(row.folder)) {
          left.push(
            h('div', { class: 'recovery-row-folder' }, [
              'Its files: ',
              h('code', { title: 'Folder' }, row.folder),
            ]),
          );
        }
        const meta = [
          h(
            'code',
            { class: 'recovery-row-id', title: present(row.recordingId) ? 'Journal id' : 'Session id' },
            present(row.recordingId) ? row.recordingId : row.sessionId,
          ),
        ];
        if (present(row.modelUsed)) meta.push(h('span', { class: 'recovery-row-model' }, row.modelUsed));
        left.push(h('div', { class: 'recovery-row-meta' }, meta));
        const children = [
          h('div', { class: 'recovery-row-body' }, [
            h('div', { class: 'recovery-row-main' }, left),
            renderActions(row),
          ]),
        ];
        const key = rowKey(row);
        if (state.confirmingId === key) {
          const isBusy = state.busyId === key;
          children.push(
            h('div', { class: 'recovery-confirm' }, [
              h('span', { class: 'recovery-confirm-text' }, discardQuestion(row)),
              actionButton('Cancel', cancelDiscard, {
                kind: 'btn btn-small recovery-confirm-cancel',
                disabled: isBusy,
              }),
              actionButton('Discard', () => confirmDiscard(row), {
                kind: 'btn btn-small btn-danger',
                disabled: isBusy,
              }),
            ]),
          );
        }
        return h(
          'li',
          {
            class: 'recovery-row',
            key,
            'data-row-key': key,
            'data-recording-id': row.recordingId ?? '',
          },
          children,
        );
      }

      function renderBody() {
        const body = [h('p', { class: 'recovery-intro' }, INTRODUCTION)];
        if (state.entries.length > 0) {
          body.push(h('ul', { class: 'recovery-list' }, state.entries.map(renderRow)));
        } else if (state.loading) {
          body.push(h('p', { class: 'recovery-empty' }, 'Loading…'));
        } else {
          body.push(h('p', { class: 'recovery-empty' }, ALL_DELIVERED));
        }
        return h('div', { class: 'modal-body recovery-body' }, body);
      }

      return () => {
        if (!store.recoveryOpen) return null;
        return h(
          'div',
          {
            class: 'recovery-backdrop',
            onClick: (event) => {
              if (event.target === event.currentTarget) close();
            },
          },
          [
            h(
              'div',
              {
                ref: panelRef,
                class: 'recovery-panel',
                role: 'dialog',
                'aria-modal': 'true',
                'aria-labelledby': 'recovery-title',
                tabindex: '-1',
                onClick: (event) => event.stopPropagation(),
              },
              [
                h('div', { class: 'modal-header' }, [
                  h('h2', { id: 'recovery-title', class: 'modal-title' }, 'Recovery Center'),
                  h(
                    'button',
                    {
                      type: 'button',
                      class: 'modal-close',
                      title: 'Close',
                      'aria-label': 'Close',
                      onClick: close,
                    },
                    [iconClose(18)],
                  ),
                ]),
                renderBody(),
                h('div', { class: 'modal-footer recovery-footer' }, [
                  actionButton(state.loading ? 'Refreshing…' : 'Refresh', () => refresh(), {
                    disabled: state.loading,
                  }),
                  actionButton('Close', close, { kind: 'btn' }),
                ]),
              ],
            ),
          ],
        );
      };
    },
  };
}

export const RecoveryCenter = createRecoveryCenter({
  api: { ...pageApi, discardSession },
  store: pageStore,
  showToast: pageShowToast,
});

export default RecoveryCenter;
