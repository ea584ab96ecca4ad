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
//
// A write that fails (a full disk, an I/O error) costs nothing of the take: the segment it
// belonged to is kept here, whole, as the recorder handed it over, and written over what the
// disk holds of it (`segment_mend`) at that segment's end, at every later one and when the take
// ends. One that still cannot be written by then is sent from here for its text. The user is
// told once, on the first failure, that the take is kept.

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

export const APP_TITLE = 'Quillan Deruz';
export const DISK_FULL_BODY =
  'The disk is full. Quillan keeps this recording and writes it to disk as soon as there is room.';
export const WRITE_FAILED_BODY =
  'Quillan could not write this recording to disk. It keeps the recording and tries again.';

function failureText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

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
  // Segments part of whose writes failed, and the whole copies kept of them until the disk
  // holds them: index → { blob, durationMs, speechMs }.
  #holes = new Set();
  #kept = new Map();
  #notify;
  #toldOfTrouble = false;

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
    notify = null,
  } = {}) {
    this.source = source;
    this.noteId = noteId ?? null;
    this.recordingId = recordingId ?? null;
    this.ontranscript = ontranscript;
    this.levelSnapshot = levelSnapshot;
    this.#invoke = invoke;
    this.#encode = encode;
    this.#notify =
      notify ??
      ((title, body) => Promise.resolve(invoke('notify_user', { title, body, action: null })));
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

  // The first failed write of the take, whatever follows: the user hears of it once. A session
  // that never opened for another reason than a full disk (a host without the session
  // commands) keeps nothing to speak of: its caller says what became of the take.
  #writeFailed(error) {
    if (this.error === null) this.error = error;
    const diskFull = failureText(error).includes('disk is full');
    if (this.#toldOfTrouble || (!diskFull && this.sessionId === null)) return;
    this.#toldOfTrouble = true;
    const body = diskFull ? DISK_FULL_BODY : WRITE_FAILED_BODY;
    try {
      Promise.resolve(this.#notify(APP_TITLE, body)).catch(() => {});
    } catch {
      // A notice that cannot be shown changes nothing on disk.
    }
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
      try {
        const audioB64 = await this.#encode(chunk.blob);
        await this.#open(chunk.mimeType);
        await this.#invoke('segment_push', {
          sessionId: this.sessionId,
          index: chunk.index,
          audioB64,
        });
      } catch (error) {
        this.#holes.add(chunk.index);
        this.#writeFailed(error);
      }
    });
  }

  push(segment) {
    // Callers read this the moment the recorder resolves, while writes may still be in flight.
    if (!segment.last) this.#multiSegment = true;
    // Read now, not when the chain reaches this segment: later, the next segment's first words
    // would count into this one.
    const reading = Promise.resolve().then(() => snapshotNow(this.levelSnapshot));
    this.#enqueue(async () => {
      const speechMs = segmentSpeechMs(await reading);
      const durationMs = wholeMs(segment.durationMs);
      try {
        await this.#write(segment, durationMs, speechMs);
      } catch (error) {
        this.#holes.add(segment.index);
        this.#writeFailed(error);
      }
      if (this.#holes.has(segment.index)) {
        this.#kept.set(segment.index, { blob: segment.blob, durationMs, speechMs });
      }
      this.#written = Math.max(this.#written, segment.index + 1);
      await this.#mendKept();
      // A take that never crossed a boundary is transcribed from memory by its caller; sending
      // the disk copy too would double the cost of every short dictation.
      if (segment.index === 0 && segment.last) return;
      // A segment still waiting to be written whole is sent once it is, or from here at the end.
      if (this.#kept.has(segment.index)) return;
      // Not awaited: a slow provider must never delay the next segment's write.
      this.#transcribe(segment.index);
    });
  }

  // The segment's own writes: the whole segment when no piece of it came, then its seal. The
  // seal is asked for even after a failed write, so that the next segment is opened on disk.
  async #write(segment, durationMs, speechMs) {
    await this.#open(segment.mimeType);
    let failure = null;
    // A segment that arrived in pieces is on disk already; writing its blob as well would put
    // two container headers into one file.
    if (!this.#streamed.has(segment.index)) {
      try {
        const audioB64 = await this.#encode(segment.blob);
        await this.#invoke('segment_push', {
          sessionId: this.sessionId,
          index: segment.index,
          audioB64,
        });
      } catch (error) {
        failure = error;
      }
    }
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
    if (failure !== null) throw failure;
  }

  // Writes every kept segment whole over what the disk holds of it; the ones the disk still
  // refuses stay kept for the next try. Answers whether none is left.
  async #mendKept() {
    if (this.sessionId === null) return this.#kept.size === 0;
    for (const [index, kept] of [...this.#kept.entries()].sort((a, b) => a[0] - b[0])) {
      try {
        const args = {
          sessionId: this.sessionId,
          index,
          durationMs: kept.durationMs,
          audioB64: await this.#encode(kept.blob),
        };
        if (kept.speechMs !== undefined) args.speechMs = kept.speechMs;
        await this.#invoke('segment_mend', args);
        this.#kept.delete(index);
        this.#holes.delete(index);
        // Sealed and whole at last: a segment of a long take is sent now, like any other.
        if (this.#multiSegment && index < this.#written - 1) this.#transcribe(index);
      } catch (error) {
        this.#writeFailed(error);
      }
    }
    return this.#kept.size === 0;
  }

  // What the disk still lacks of the take: the indexes of the segments kept in memory only.
  get unwritten() {
    return [...this.#kept.keys()].sort((a, b) => a - b);
  }

  #transcribe(index, audioB64 = null) {
    const args = { sessionId: this.sessionId, index };
    // From memory: the disk could not be given the segment whole.
    if (audioB64 !== null) args.audioB64 = audioB64;
    const call = Promise.resolve()
      .then(() => this.#invoke('transcribe_segment', args))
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
    const kept = this.#kept.get(index);
    let audioB64 = null;
    if (kept) {
      try {
        audioB64 = await this.#encode(kept.blob);
      } catch {
        audioB64 = null;
      }
    }
    const ok = await this.#transcribe(index, audioB64);
    if (!ok && typeof this.#texts[index] !== 'string') this.#texts[index] = '';
  }

  async finish(save) {
    await this.#chain;
    if (this.sessionId === null) return null;
    // The last chance to give the disk what it refused during the take.
    await this.#mendKept();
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
