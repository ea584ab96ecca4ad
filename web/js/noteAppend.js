// "Continue recording" in the note detail view: one more take recorded into the open note. The
// take goes the durable way every take goes (a session on disk, segments every 30 s, the shared
// recording lock with its heartbeat, the app-wide recording state), is always transcribed with
// saving off, and its words are merged into the note here and stored with save_note. A take
// whose words did not arrive keeps its audio: the view offers to try again into the same note or
// to discard it, and a session left behind is found by the start-up sweep.

import { AudioRecorder, MIN_DURATION_MS, SEGMENT_MS } from './audio.js';
import { errorText } from './bridge.js';
import { RecordingSession } from './longRecording.js';
import {
  EMPTY_TRANSCRIPTION,
  NO_SPEECH,
  TOO_SHORT,
  encodeTakePayload,
  noteText,
} from './takeCommon.js';

export const SOURCE_NOTE_APPEND = 'note-append';
export const LOCK_HEARTBEAT_MS = 60000;
export const APPEND_FAILURE_TOAST_MS = 8000;
export const LOCK_REFUSED = 'Already recording — finish that take first';
export const ADDED = 'Added to this note';
export const MIC_DENIED_TEXT = 'Microphone access denied — check system permissions';
export const MIC_MISSING_TEXT = 'No microphone found';

const isText = (value) => typeof value === 'string';

// The note's text with one more take as its own paragraph.
export function appendSegment(existing, added) {
  const base = (isText(existing) ? existing : '').replace(/\s+$/u, '');
  const addition = (isText(added) ? added : '').trim();
  if (addition === '') return base;
  if (base === '') return addition;
  return `${base}\n\n${addition}`;
}

// The note's timeline grown by one take, or null for a note that never had one.
export function appendTimeline(timeline, existing, added, durationMs) {
  if (!Array.isArray(timeline) || timeline.length === 0) return null;
  const addition = (isText(added) ? added : '').trim();
  if (addition === '') return timeline;
  const separator = isText(existing) && existing.trim() !== '' ? 2 : 0;
  const ms = Number(durationMs);
  const duration = Number.isFinite(ms) && ms > 0 ? Math.round(ms) : 0;
  return [...timeline, { chars: [...addition].length + separator, durationMs: duration }];
}

// The clause that says why a take did not reach the note.
export function appendFailureReason(message) {
  const text = String(message ?? '').replace(/^Error:\s*/, '');
  const lower = text.toLowerCase();
  if (lower.includes('limit')) return 'the transcription limit is reached for now';
  if (lower.includes('busy')) return 'the transcription service is busy';
  if (['could not reach', 'connection', 'offline'].some((words) => lower.includes(words))) {
    return "Quillan couldn't reach the transcription service";
  }
  if (lower.includes('timed out')) return 'it took too long';
  const stop = text.indexOf('. ');
  let sentence = stop > 0 ? text.slice(0, stop) : text;
  if (sentence.endsWith('.')) sentence = sentence.slice(0, -1);
  if (sentence === '') return 'the transcription failed';
  return sentence.charAt(0).toLowerCase() + sentence.slice(1);
}

export function failedAppendNotice(reason) {
  return `Couldn't add this recording to the note — ${reason}. The audio is saved.`;
}

// The words of a failure, with a DOM error's name in front so that "NotAllowedError" is seen.
function failureText(error) {
  const text = errorText(error);
  const name = error && typeof error === 'object' && isText(error.name) ? error.name : '';
  return name && !text.includes(name) ? `${name}: ${text}` : text;
}

function quietly(call) {
  try {
    Promise.resolve(call()).catch(() => {});
  } catch {
    // Fired and forgotten.
  }
}

async function quietlyAwait(call) {
  try {
    await call();
  } catch {
    // The clean-up of a take never fails the take.
  }
}

/**
 * The append flow of one detail view. `state` is the view's reactive append state ({recording,
 * transcribing, failedAppend, discardConfirm}); `view` gives the note open now (`openNoteId()`),
 * `commitEdits()` (resolves true when saved), `inSaveTurn(work)` (runs `work` after the view's
 * saves under way, as its own turn) and `appendToDrafts(text)` (appends the words to the open
 * note's unsaved edits).
 */
export function createNoteAppend({
  state,
  store,
  api,
  view,
  showToast,
  requireReauth,
  isReauthError,
  sessions,
  invoke = undefined,
  createSession = (options) => new RecordingSession(invoke ? { ...options, invoke } : options),
  createRecorder = (options) => new AudioRecorder(options),
  encode = encodeTakePayload,
  encoders = {},
}) {
  let recorder = null;
  let stopHeartbeat = null;

  function resetState() {
    state.recording = false;
    state.transcribing = false;
    state.failedAppend = null;
    state.discardConfirm = false;
  }

  function stopBeat() {
    if (stopHeartbeat) stopHeartbeat();
    stopHeartbeat = null;
  }

  // Appends `text` to the note `noteId`; false when that note is gone. A save failure throws.
  // It waits for the view's saves under way, so that it appends to the note as they leave it.
  // What the user typed into the open note meanwhile stays unsaved in its drafts, with the
  // take's words appended there too.
  function appendToNote(noteId, text, durationMs) {
    return view.inSaveTurn(async () => {
      const index = store.notes.findIndex((note) => note && note.id === noteId);
      if (index < 0) return false;
      const note = store.notes[index];
      const copy = { ...note, transcription: appendSegment(note.transcription, text) };
      if (isText(note.enhancedText) && note.enhancedText !== '') {
        copy.enhancedText = appendSegment(note.enhancedText, text);
      }
      const timeline = appendTimeline(note.timeline, note.transcription, text, durationMs);
      if (timeline !== null) copy.timeline = timeline;
      await api.saveNote(copy);
      const now = store.notes.findIndex((listed) => listed && listed.id === noteId);
      if (now >= 0) store.notes.splice(now, 1, copy);
      if (view.openNoteId() === noteId) view.appendToDrafts(text);
      return true;
    });
  }

  function modelName() {
    const name = store.settings?.modelName;
    return isText(name) ? name : '';
  }

  async function transcribeTake(session, result, durationMs) {
    if (session.isMultiSegment) {
      const note = await session.finish(false);
      return isText(note) ? note.trim() : noteText(note);
    }
    const payload = await encode(result.blob, result.mimeType, modelName(), encoders);
    const reply = await api.transcribeAudio(payload.audioB64, payload.mimeType, false, durationMs);
    return isText(reply) ? reply.trim() : noteText(reply);
  }

  async function toggleSegmentRecording() {
    if (state.transcribing) return;
    if (state.recording) {
      recorder?.stop();
      return;
    }
    const noteId = view.openNoteId();
    if (!noteId) return;
    if (!(await view.commitEdits())) return;

    let granted = true;
    try {
      granted = (await api.tryAcquireRecordingLock()) !== false;
    } catch {
      granted = true;
    }
    if (!granted) {
      showToast(LOCK_REFUSED, 'info');
      return;
    }
    const take = {
      holdsLock: true,
      processing: false,
      appended: false,
      failure: null,
      durationMs: 0,
      session: null,
    };
    const releaseLock = () => {
      if (!take.holdsLock) return;
      take.holdsLock = false;
      quietly(() => api.releaseRecordingLock());
    };
    stopHeartbeat = api.startLockHeartbeat(LOCK_HEARTBEAT_MS);

    try {
      take.session = createSession({ source: SOURCE_NOTE_APPEND, noteId });
      recorder = createRecorder({ segmentMs: SEGMENT_MS, ...take.session.recorderHooks() });
      state.recording = true;
      quietly(() => api.broadcastRecordingState('recording'));
      quietly(() => api.prewarmTranscription());
      const result = await recorder.start();

      take.durationMs = Math.round(Number(result?.durationMs) || 0);
      state.recording = false;
      recorder = null;
      releaseLock();
      stopBeat();

      if (take.durationMs < MIN_DURATION_MS) {
        take.appended = true;
        showToast(TOO_SHORT, 'info');
        return;
      }
      state.transcribing = true;
      take.processing = true;
      quietly(() => api.beginProcessing());
      quietly(() => api.broadcastRecordingState('processing'));

      const text = await transcribeTake(take.session, result, take.durationMs);
      if (text === '') {
        take.appended = true;
        showToast(NO_SPEECH, 'info');
        return;
      }
      // A note deleted meanwhile: the audio waits for the start-up sweep.
      if (!(await appendToNote(noteId, text, take.durationMs))) return;
      take.appended = true;
      showToast(ADDED, 'info');
    } catch (error) {
      state.recording = false;
      recorder = null;
      const message = failureText(error);
      if (isReauthError(message)) {
        requireReauth(message);
      } else if (message.includes('NotAllowedError') || message.includes('Permission')) {
        showToast(MIC_DENIED_TEXT, 'error');
      } else if (
        message.includes('NotFoundError') ||
        message.includes('Requested device not found')
      ) {
        showToast(MIC_MISSING_TEXT, 'error');
      } else if (message.includes(EMPTY_TRANSCRIPTION)) {
        take.appended = true;
        showToast(NO_SPEECH, 'info');
      } else {
        const reason = appendFailureReason(message);
        showToast(`Couldn't add to this note: ${reason}`, 'error', APPEND_FAILURE_TOAST_MS);
        take.failure = reason;
      }
    } finally {
      if (take.session) {
        if (take.appended) await quietlyAwait(() => take.session.discard());
        else await quietlyAwait(() => take.session.settle());
        if (take.failure !== null && take.session.sessionId && view.openNoteId() === noteId) {
          state.failedAppend = {
            sessionId: take.session.sessionId,
            noteId,
            durationMs: take.durationMs,
            reason: take.failure,
          };
        }
      }
      state.transcribing = false;
      state.recording = false;
      recorder = null;
      stopBeat();
      if (take.processing) quietly(() => api.endProcessing());
      quietly(() => api.broadcastRecordingState('idle'));
      releaseLock();
    }
  }

  async function tryAgain() {
    const failed = state.failedAppend;
    if (!failed || state.transcribing) return;
    if (!(await view.commitEdits())) return;
    state.transcribing = true;
    const discard = () => quietlyAwait(() => sessions.discardSession(failed.sessionId));
    const clearIfSame = () => {
      if (state.failedAppend === failed) state.failedAppend = null;
    };
    try {
      const note = await sessions.assembleSession(failed.sessionId, false);
      const text = isText(note) ? note.trim() : noteText(note);
      if (text !== '') {
        // The note is gone: its audio is kept for the start-up sweep.
        if (!(await appendToNote(failed.noteId, text, failed.durationMs))) return;
        showToast(ADDED, 'info');
      } else {
        showToast(NO_SPEECH, 'info');
      }
      clearIfSame();
      await discard();
    } catch (error) {
      const message = failureText(error);
      if (message.includes(EMPTY_TRANSCRIPTION)) {
        clearIfSame();
        await discard();
        showToast(NO_SPEECH, 'info');
      } else if (view.openNoteId() === failed.noteId && state.failedAppend === failed) {
        state.failedAppend = { ...failed, reason: appendFailureReason(message) };
      }
    } finally {
      state.transcribing = false;
    }
  }

  async function discardFailed() {
    const failed = state.failedAppend;
    state.discardConfirm = false;
    state.failedAppend = null;
    if (failed) await quietlyAwait(() => sessions.discardSession(failed.sessionId));
  }

  return {
    toggleSegmentRecording,
    tryAgain,
    discardFailed,
    resetState,
    // Stops a take in progress (closing the view, "stop-recording"); true when one was running.
    stop() {
      if (!state.recording || !recorder) return false;
      recorder.stop();
      return true;
    },
    get isRecording() {
      return state.recording === true;
    },
  };
}
