// What the two take flows (the overlay's shortcut takes and the main window's record button)
// share: the words they say about a take's fate, and the encoding of a whole take for upload.

import { blobToBase64 } from './audio.js';
import { modelNeedsWav, toWavBlob } from './wav.js';

export const APP_TITLE = 'Quillan Deruz';
export const TOO_SHORT = 'Recording too short';
export const NO_SPEECH = 'No speech detected';
export const NO_SPEECH_BODY = 'No speech detected — no note was created.';
export const MIC_REFUSED = 'Quillan cannot use the microphone';
export const LOST_TAKE_BODY =
  'Transcription failed and the recording could not be saved. Please record it again.';
export const LOST_TAKE_LOG = 'transcription failed with no audio on disk:';
export const NOT_ON_DISK = 'Quillan could not save this recording to disk.';
export const EMPTY_TRANSCRIPTION = 'empty_transcription';

export const ERROR_TOAST_MS = 8000;
export const LONG_FAILURE_TOAST_MS = 8000;

// The whole take as the transcription command receives it. A model that needs WAV gets WAV;
// when that conversion fails the recording goes as it was made.
export async function encodeTakePayload(
  blob,
  mimeType,
  modelName,
  { encode = blobToBase64, toWav = toWavBlob, needsWav = modelNeedsWav } = {},
) {
  if (needsWav(modelName)) {
    try {
      const wav = await toWav(blob);
      return { audioB64: await encode(wav), mimeType: 'audio/wav' };
    } catch {
      // sent as recorded
    }
  }
  return { audioB64: await encode(blob), mimeType };
}

// An answer of the transcription commands that means the take held no speech.
export function isNoSpeechNote(note) {
  if (note === null || note === undefined || note === EMPTY_TRANSCRIPTION) return true;
  return false;
}

// The trimmed transcript of a note, or the empty text.
export function noteText(note) {
  const text = note && typeof note === 'object' ? note.transcription : null;
  return typeof text === 'string' ? text.trim() : '';
}

// The recording lock for a take: only an explicit refusal keeps the take out; a failed call
// counts as acquired.
export async function takeRecordingLock(tryAcquire) {
  try {
    return (await tryAcquire()) !== false;
  } catch {
    return true;
  }
}

// The permission gate's message when it refuses the take, or null when the take may go on: a
// gate that fails or answers in an unknown shape never blocks a take.
export async function permissionRefusal(invoke, forInsert) {
  let gate;
  try {
    gate = await invoke('ensure_recording_permissions', { forInsert });
  } catch {
    return null;
  }
  if (!gate || typeof gate !== 'object' || gate.ok !== false) return null;
  return typeof gate.message === 'string' && gate.message ? gate.message : MIC_REFUSED;
}

// The speech reading of the whole take, asked while the watch is still attached; none on failure.
export async function wholeTakeReading(watch) {
  try {
    return await watch.speechTake();
  } catch {
    return null;
  }
}

// A take's step through the window's queue, counted by the back end as processing from before
// it queues until it settles, whichever way, so that a take merely waiting reads "processing".
export function queueCounted(jobs, job, step, { begin, end }) {
  begin();
  const processed = jobs.process(job, step);
  processed.then(end, end);
  return processed;
}

// A take that failed before it was handed on (its recorder broke): audio that already reached
// the disk stays there, for the start-up sweep and the Recovery Center to offer back; a session
// that holds nothing goes. Answers whether the session was kept.
export async function discardUnlessOnDisk(session, log = console) {
  await session.flush();
  if (session.isActive) {
    log.error?.('[quillan] a take that failed keeps its audio on disk:', session.sessionId);
    return true;
  }
  await session.discard();
  return false;
}
