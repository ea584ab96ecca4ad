// The web side of the back end's session store: every take is streamed to disk while it is
// spoken. A RecordingSession is the on-disk twin of one take. It opens the session with the
// first second of audio, appends every one-second piece as it arrives, seals each segment at
// its boundary with its duration and measured sound, has every sealed segment of a long take
// transcribed while the user keeps talking, and at the end fills any gap and has the back end
// assemble the transcript. A crash therefore costs at most the piece in flight, and no request
// ever carries more than one segment.
//
// Two questions stay apart at every call site: `isActive` (a session exists on disk) and
// `isMultiSegment` (the take outgrew one segment). A take that never crossed a boundary is
// written for safety only: its caller transcribes the recording in memory and then discards or
// keeps the disk copy. A take that crossed one is assembled from disk.

import { blobToBase64 } from './audio.js';
import { invoke as pageInvoke } from './bridge.js';
import { segmentSpeechMs } from './speechMeter.js';

// The readings a level snapshot gives never reach the recording: a failing one is no reading.
async function snapshotNow(levelSnapshot) {
  if (typeof levelSnapshot !== 'function') return null;
  try {
    return (await levelSnapshot()) ?? null;
  } catch {
    return null;
  }
}

const wholeMs = (value) => Math.max(0, Math.round(Number(value) || 0));

export class RecordingSession {
  source;
  noteId;
  recordingId;
  ontranscript;
  levelSnapshot;
  sessionId = null;
  mimeType = null;
  error = null;

  #invoke;
  #encode;
  #texts = [];
  // Every disk write runs through this chain, in the order the recorder delivered it. It never
  // rejects: a failed step is remembered in `error` and the next step still runs.
  #chain = Promise.resolve();
  #written = 0;
  #multiSegment = false;
  #streamed = new Set();
  #running = new Map();

  // `invoke` (the command call) and `encode` (blob → base64) default to the page's own; tests
  // pass their own.
  constructor({
    source,
    noteId = null,
    ontranscript = null,
    recordingId = null,
    levelSnapshot = null,
    invoke = pageInvoke,
    encode = blobToBase64,
  } = {}) {
    this.source = source;
    this.noteId = noteId ?? null;
    this.recordingId = recordingId ?? null;
    this.ontranscript = ontranscript;
    this.levelSnapshot = levelSnapshot;
    this.#invoke = invoke;
    this.#encode = encode;
  }

  get isActive() {
    return this.sessionId !== null;
  }

  get isMultiSegment() {
    return this.#multiSegment;
  }

  // Every recording path spreads these into its recorder's options, so that no path can forget
  // the half that makes short takes durable.
  recorderHooks() {
    return {
      onsegment: (segment) => this.push(segment),
      onchunk: (chunk) => this.pushChunk(chunk),
    };
  }

  #enqueue(step) {
    this.#chain = this.#chain.then(step).catch((error) => {
      if (this.error === null) this.error = error;
    });
    return this.#chain;
  }

  // A failed begin leaves `sessionId` null; the next write tries again.
  async #open(mimeType) {
    if (this.sessionId !== null) return;
    this.mimeType = mimeType ?? null;
    const id = await this.#invoke('segment_begin', {
      source: this.source,
      mimeType: this.mimeType ?? '',
      noteId: this.noteId,
      recordingId: this.recordingId,
    });
    if (typeof id !== 'string' || id === '') throw new Error('the back end opened no session');
    this.sessionId = id;
  }

  pushChunk(chunk) {
    this.#streamed.add(chunk.index);
    this.#enqueue(async () => {
      const audioB64 = await this.#encode(chunk.blob);
      await this.#open(chunk.mimeType);
      await this.#invoke('segment_push', {
        sessionId: this.sessionId,
        index: chunk.index,
        audioB64,
      });
    });
  }

  push(segment) {
    // Callers read this the moment the recorder resolves, while writes may still be in flight.
    if (!segment.last) this.#multiSegment = true;
    // Read now, not when the chain reaches this segment: later, the next segment's first words
    // would count into this one.
    const reading = Promise.resolve().then(() => snapshotNow(this.levelSnapshot));
    this.#enqueue(async () => {
      await this.#open(segment.mimeType);
      const speechMs = segmentSpeechMs(await reading);
      // A segment that arrived in pieces is on disk already; writing its blob as well would put
      // two container headers into one file.
      if (!this.#streamed.has(segment.index)) {
        const audioB64 = await this.#encode(segment.blob);
        await this.#invoke('segment_push', {
          sessionId: this.sessionId,
          index: segment.index,
          audioB64,
        });
      }
      const durationMs = wholeMs(segment.durationMs);
      if (segment.last) {
        const args = { sessionId: this.sessionId, index: segment.index, durationMs };
        if (speechMs !== undefined) args.speechMs = speechMs;
        await this.#invoke('segment_finish', args);
      } else {
        const args = {
          sessionId: this.sessionId,
          sealIndex: segment.index,
          sealDurationMs: durationMs,
          openIndex: segment.index + 1,
        };
        if (speechMs !== undefined) args.sealSpeechMs = speechMs;
        await this.#invoke('segment_roll', args);
      }
      this.#written = Math.max(this.#written, segment.index + 1);
      // A take that never crossed a boundary is transcribed from memory by its caller; sending
      // the disk copy too would double the cost of every short dictation.
      if (segment.index === 0 && segment.last) return;
      // Not awaited: a slow provider must never delay the next segment's write.
      this.#transcribe(segment.index);
    });
  }

  #transcribe(index) {
    const call = Promise.resolve()
      .then(() => this.#invoke('transcribe_segment', { sessionId: this.sessionId, index }))
      .then(
        (text) => {
          this.#texts[index] = typeof text === 'string' ? text : '';
          try {
            this.ontranscript?.(this.transcriptSoFar());
          } catch {
            // A listener's fault changes nothing here.
          }
          return true;
        },
        () => false,
      )
      .finally(() => {
        if (this.#running.get(index) === call) this.#running.delete(index);
      });
    this.#running.set(index, call);
    return call;
  }

  async flush() {
    await this.#chain;
    return this.error;
  }

  transcriptSoFar() {
    const parts = [];
    for (let index = 0; index < this.#texts.length; index += 1) {
      const text = this.#texts[index];
      if (typeof text !== 'string') continue;
      const trimmed = text.trim();
      if (trimmed !== '') parts.push(trimmed);
    }
    return parts.join(' ');
  }

  // A segment still being transcribed is waited for, never asked twice: paying twice against a
  // service that is already refusing, or letting a late empty answer overwrite a good one, are
  // both avoided. What is still missing then is asked once; a failure there leaves the empty
  // text and the back end's assembly decides.
  async #fillGap(index) {
    const running = this.#running.get(index);
    if (running) await running;
    if (typeof this.#texts[index] === 'string') return;
    const ok = await this.#transcribe(index);
    if (!ok && typeof this.#texts[index] !== 'string') this.#texts[index] = '';
  }

  async finish(save) {
    await this.#chain;
    if (this.sessionId === null) return null;
    const gaps = [];
    for (let index = 0; index < this.#written; index += 1) {
      if (typeof this.#texts[index] !== 'string') gaps.push(this.#fillGap(index));
    }
    await Promise.all(gaps);
    return this.#invoke('session_assemble', { sessionId: this.sessionId, save: save === true });
  }

  async settle() {
    await this.#chain;
  }

  // Waits for the write in flight first: a discard that did not would leave that write's files
  // behind as a phantom recording offered back at the next launch.
  async discard() {
    await this.#chain;
    if (this.sessionId === null) return;
    const sessionId = this.sessionId;
    try {
      await this.#invoke('discard_session', { sessionId });
    } catch {
      // What is left is found by the start-up sweep.
    }
    this.sessionId = null;
  }
}

// The session commands that need no take: the start-up sweep of sessions left by an earlier
// run, the note editor and the call recording, which the back end captured and segmented by
// itself, so nothing is uploaded from here.
export function sessionCommands(invoke) {
  return Object.freeze({
    async listOrphanSessions() {
      try {
        const list = await invoke('list_orphan_sessions');
        return Array.isArray(list) ? list : [];
      } catch {
        return [];
      }
    },
    discardSession: async (sessionId) => invoke('discard_session', { sessionId }),
    assembleSession: async (sessionId, save = true) =>
      invoke('session_assemble', { sessionId, save: save === true }),
    finishCallSession: async (sessionId, save = true) =>
      invoke('session_assemble', { sessionId, save: save === true }),
  });
}

export const { listOrphanSessions, discardSession, assembleSession, finishCallSession } =
  sessionCommands(pageInvoke);
