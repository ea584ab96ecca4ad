// The held-recordings strip under the top bar of the main window: the recordings saved on disk
// but not transcribed yet (the back end's pending register), each with Retry and Delete, and for
// the whole list "Check now", which probes the connection at once and lets the back end retry
// what waits for it. It is also where the window says that the transcription service cannot be
// reached, even while nothing waits yet. A recording held for the network is normally finished
// by the back end within seconds; its row then goes away without the user doing anything.
//
// `store.pendingRecordings` is written here only, by `refreshPending`, which the root calls at
// launch, on "pending-changed", on a notification's "retry" and after the start-up sweep.
//
// The wording helpers at the top need neither the framework's rendering nor the page bridge, so
// that node's test runner covers them; `createPendingStrip` holds the strip's actions over
// injected services, and the component draws it.

import { h, onUnmounted, reactive, watch } from '../vendor/vue.esm-browser.prod.js';
import { errorText } from '../bridge.js';
import { faultLabel, parseTimestamp } from '../faultLabels.js';
import * as pageNotify from '../notify.js';
import { showToast as pageShowToast, store as pageStore } from '../store.js';

export const CHECK_RESULT_MS = 10000;
export const RETRY_FAILED_TOAST_MS = 8000;
const NO_SPEECH_PREFIX = 'That recording had no speech';
const EMPTY_TRANSCRIPTION = 'empty_transcription';

// ---- Words ---------------------------------------------------------------------------------------

// "12 sec", "3 min", "1 h 04 min": rounded seconds below a minute, whole minutes below an hour.
export function formatDuration(ms) {
  const value = typeof ms === 'number' && Number.isFinite(ms) ? ms : 0;
  const total = Math.max(0, Math.round(value / 1000));
  if (total < 60) return `${total} sec`;
  const minutes = Math.floor(total / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  return `${hours} h ${String(minutes % 60).padStart(2, '0')} min`;
}

// The local time of day ("14:05" or "02:05 PM"), or the empty text for anything that is no time.
export function formatStartedAt(iso, locale = undefined) {
  const date = parseTimestamp(iso);
  if (!date) return '';
  return date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

export function outcomeFor(kind) {
  if (kind === 'network') return 'Waiting for the connection — this will finish by itself.';
  if (kind === 'auth') return 'Sign in again, then retry this recording.';
  return 'Ready to try again.';
}

// The second line of a row. The entry's `reason` is written for a notification and is never
// shown here.
export function rowDetail(item, locale = undefined) {
  const entry = item ?? {};
  if (entry.kind !== 'error') return outcomeFor(entry.kind);
  const label = faultLabel(entry.fault);
  const head = label ? `Not transcribed — ${label}.` : outcomeFor('error');
  const tried = formatStartedAt(entry.lastTriedAt, locale);
  return tried ? `${head} Tried again at ${tried}.` : head;
}

// The toast of a failed Retry; `item` is the recording's entry in the list read after the
// failure, or null when it is no longer there.
export function retryFailedMessage(message, item) {
  const text = errorText(message);
  if (text.includes(EMPTY_TRANSCRIPTION))
    return 'That recording had no speech in it — it has been removed.';
  if (!item) return text.replace(/^Error:\s*/, '');
  const label = faultLabel(item.fault) ?? 'the transcription service did not answer';
  return `Retry didn't work — ${label}. The recording is still saved.`;
}

export function checkResultText(result) {
  const { online, internet, waiting } = result ?? {};
  if (online) {
    return waiting > 0
      ? 'Connected — retrying your saved recordings now.'
      : "Connected — Quillan's transcription service is reachable.";
  }
  if (internet === false)
    return "Still offline. Your recordings are safe and will be processed once you're back online.";
  return "Still can't reach Quillan's transcription service. Your recordings are safe and will be processed automatically.";
}

export function offlineHeading(internet) {
  if (internet === false)
    return 'No internet connection — recordings will be saved and processed once you are back online.';
  return "Quillan's transcription service isn't responding — recordings will be saved and processed automatically once it is back.";
}

export function heldTitle(count) {
  return count === 1
    ? '1 recording is saved and waiting for its transcript.'
    : `${count} recordings are saved and waiting for their transcripts.`;
}

// ---- Actions -----------------------------------------------------------------------------------

// One line for the log: which recordings are held, and in which state.
export function heldSummary(list) {
  const rows = (Array.isArray(list) ? list : []).filter((item) => item && typeof item.sessionId === 'string');
  if (rows.length === 0) return 'held recordings: none';
  const parts = rows.map(
    (item) => `${item.sessionId} (${String(item.kind)}${item.retrying === true ? ', retrying' : ''})`,
  );
  return `held recordings: ${parts.join(', ')}`;
}

// Reads the held recordings into `store.pendingRecordings`, never leaving it undefined. Each
// change of what is held is written to the log once.
export function createRefreshPending({ store, notify, log = (line) => console.info(line) }) {
  let logged = null;
  return async function refreshPending() {
    const list = await notify.listPendingRecordings();
    store.pendingRecordings = Array.isArray(list) ? list : [];
    const summary = heldSummary(store.pendingRecordings);
    if (summary !== logged) {
      logged = summary;
      log(`[quillan] ${summary}`);
    }
  };
}

// The strip's state and actions over the store, the notification module's calls, the toast and
// the timers; `state` is made reactive by the component and plain in tests.
export function createPendingStrip({
  store,
  notify,
  showToast,
  refreshPending = createRefreshPending({ store, notify }),
  timers = {},
  state = { confirmingId: null, checking: false, checkResult: '', retryingIds: [] },
  log = (line) => console.info(line),
}) {
  const setTimer = timers.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const clearTimer = timers.clearTimeout ?? ((id) => globalThis.clearTimeout(id));
  let clearCheckResult = null;

  const items = () => (Array.isArray(store.pendingRecordings) ? store.pendingRecordings : []);

  // A Retry pressed twice before the back end's "pending-changed" arrives would be refused as
  // already running and reported as a failure; the row counts as retrying from the press on.
  function isRetrying(item) {
    return item.retrying === true || state.retryingIds.includes(item.sessionId);
  }

  async function retry(item) {
    const sessionId = item.sessionId;
    if (isRetrying(item)) return;
    state.retryingIds = [...state.retryingIds, sessionId];
    try {
      const note = await notify.retryPendingRecording(sessionId);
      // The note reaches the notes list through the root's "note-added" listener, never here.
      if (note !== null && typeof note === 'object') showToast('Recording transcribed', 'info');
      await refreshPending();
    } catch (error) {
      await refreshPending();
      const entry = items().find((listed) => listed && listed.sessionId === sessionId) ?? null;
      const message = retryFailedMessage(error, entry);
      showToast(
        message,
        message.startsWith(NO_SPEECH_PREFIX) ? 'info' : 'error',
        RETRY_FAILED_TOAST_MS,
      );
    } finally {
      state.retryingIds = state.retryingIds.filter((id) => id !== sessionId);
    }
  }

  function askDelete(item) {
    state.confirmingId = item.sessionId;
  }

  function cancelDelete() {
    state.confirmingId = null;
  }

  async function confirmDelete(item) {
    state.confirmingId = null;
    try {
      await notify.discardPendingRecording(item.sessionId);
    } catch (error) {
      showToast(`Could not delete the recording: ${errorText(error)}`, 'error');
    }
    await refreshPending();
  }

  async function checkNow() {
    if (state.checking) return;
    state.checking = true;
    state.checkResult = '';
    try {
      let result = await notify.recheckNetwork();
      if (result === null || typeof result !== 'object')
        result = { online: false, internet: true, waiting: 0 };
      store.online = Boolean(result.online);
      store.internet = result.internet !== false;
      state.checkResult = checkResultText(result);
      log(`[quillan] check now: ${state.checkResult}`);
      await refreshPending();
    } finally {
      state.checking = false;
      if (clearCheckResult !== null) clearTimer(clearCheckResult);
      clearCheckResult = setTimer(() => {
        clearCheckResult = null;
        state.checkResult = '';
      }, CHECK_RESULT_MS);
    }
  }

  function dispose() {
    if (clearCheckResult !== null) clearTimer(clearCheckResult);
    clearCheckResult = null;
  }

  return { state, items, isRetrying, retry, askDelete, cancelDelete, confirmDelete, checkNow, dispose };
}

// ---- Drawing -----------------------------------------------------------------------------------

function button(label, onClick, { kind = 'btn btn-small', title, disabled = false } = {}) {
  return h('button', { type: 'button', class: kind, title, disabled, onClick }, label);
}

function renderRow(strip, item, confirming) {
  const started = formatStartedAt(item.startedAt);
  const when = started ? `${formatDuration(item.durationMs)} · ${started}` : formatDuration(item.durationMs);
  const main = h('div', { class: 'pending-row-main' }, [
    h('span', { class: 'pending-when' }, when),
    h('span', { class: 'pending-why' }, rowDetail(item)),
  ]);
  let actions;
  if (confirming) {
    actions = h('div', { class: 'pending-row-actions delete-confirm' }, [
      h('span', null, "Delete this recording? Its audio can't be recovered."),
      button('Cancel', () => strip.cancelDelete()),
      button('Delete', () => strip.confirmDelete(item), { kind: 'btn btn-small btn-danger' }),
    ]);
  } else {
    const retrying = strip.isRetrying(item);
    actions = h('div', { class: 'pending-row-actions' }, [
      button(retrying ? 'Retrying…' : 'Retry', () => strip.retry(item), {
        title: 'Transcribe this recording again',
        disabled: retrying,
      }),
      button('Delete', () => strip.askDelete(item), {
        kind: 'btn btn-small btn-ghost',
        title: 'Delete this recording and its audio',
        disabled: retrying,
      }),
    ]);
  }
  return h('div', { class: 'pending-row', key: item.sessionId }, [main, actions]);
}

export function renderStrip(strip, store) {
  const items = strip.items().filter((item) => item && typeof item.sessionId === 'string');
  const { state } = strip;
  const offline = store.online === false;
  if (items.length === 0 && !offline && state.checkResult === '') return null;

  let title;
  if (items.length === 0) title = offline ? offlineHeading(store.internet) : state.checkResult;
  else title = heldTitle(items.length);
  const children = [
    h('div', { class: 'pending-head' }, [
      h('p', { class: 'pending-title' }, title),
      button(state.checking ? 'Checking…' : 'Check now', () => strip.checkNow(), {
        kind: 'btn btn-small btn-ghost',
        title: 'Check the connection and try again now',
        disabled: state.checking,
      }),
    ]),
  ];
  // With nothing held while online, the result is the title itself.
  if (state.checkResult !== '' && (items.length > 0 || offline)) {
    children.push(
      h('p', { class: 'pending-check-result', role: 'status', 'aria-live': 'polite' }, state.checkResult),
    );
  }
  for (const item of items)
    children.push(renderRow(strip, item, state.confirmingId === item.sessionId));
  return h('section', { class: 'pending-strip', 'aria-label': 'Recordings waiting for a transcript' }, children);
}

// The component over its services; the page's own is below.
export function createPendingRecordings({ store, notify, showToast, refreshPending, timers } = {}) {
  return {
    name: 'PendingRecordings',
    setup() {
      const strip = createPendingStrip({
        store,
        notify,
        showToast,
        refreshPending,
        timers,
        state: reactive({ confirmingId: null, checking: false, checkResult: '', retryingIds: [] }),
      });
      // A confirmation is for one row: when that row leaves the list, it ends.
      watch(
        () => strip.items().map((item) => item && item.sessionId),
        (ids) => {
          if (strip.state.confirmingId !== null && !ids.includes(strip.state.confirmingId))
            strip.state.confirmingId = null;
        },
      );
      onUnmounted(() => strip.dispose());
      return () => renderStrip(strip, store);
    },
  };
}

export const refreshPending = createRefreshPending({ store: pageStore, notify: pageNotify });

export const PendingRecordings = createPendingRecordings({
  store: pageStore,
  notify: pageNotify,
  showToast: pageShowToast,
  refreshPending,
});

export default PendingRecordings;
