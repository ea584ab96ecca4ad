// The start-up sweep: at launch, every recording session an earlier run left on disk is turned
// into a note where it can be, thrown away when it held no speech, and otherwise held in the
// pending register, so that the strip, the Recovery Center and the back-online pass can come
// back for it. A recording is announced only once its note exists. Once the provider refuses a
// recording for a reason every other one would hit too (the same key, model or connection), the
// rest are held without being sent.
//
// `sweepOrphans` receives every operation it uses, so it runs without a back end in tests; the
// main window passes the real ones through `createStartupSweep`.

// The faults every recording in the queue would hit too. A time-out usually belongs to one long
// recording and does not stop the pass.
export const SHARED_FAULTS = Object.freeze([
  'quota_exceeded',
  'rate_limited',
  'upstream_unavailable',
  'model_unavailable',
  'bad_api_key',
  'no_api_key',
  'auth_expired',
  'auth_rejected',
  'network_offline',
]);

export const REASON_NOT_AUTOMATIC = 'not retried automatically at this launch';
export const REASON_BREAKER = 'not sent — the provider refused the recording before it';
export const RECOVERED_TOAST_MS = 8000;
export const SILENT_TOAST_MS = 6000;

export function recoveredMessage(durationText) {
  return `Recovered a recording from a previous session (${durationText}) — saved as a note.`;
}

export function silentMessage(count) {
  if (count === 1) {
    return 'A recording from an earlier session had no speech in it — it was removed.';
  }
  return `${count} recordings from an earlier session had no speech in them — they were removed.`;
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// One pass over the sessions left on disk; resolves to {held, needsYou, silent, stopped}.
export async function sweepOrphans(ops) {
  const result = { held: 0, needsYou: 0, silent: 0, stopped: null };
  let sessions = [];
  try {
    const listed = await ops.list();
    sessions = Array.isArray(listed) ? listed : [];
  } catch {
    sessions = [];
  }

  const countHold = (answer) => {
    result.held += 1;
    if (!answer || answer.kind !== 'network') result.needsYou += 1;
  };
  const hold = async (sessionId, reason, kind = null) => {
    try {
      return await ops.defer(sessionId, reason, { quiet: true, kind });
    } catch {
      return null;
    }
  };

  for (const session of sessions) {
    const sessionId = session && session.meta ? session.meta.sessionId : undefined;
    if (!sessionId) continue;

    if (session.autoRetry === false) {
      await hold(sessionId, REASON_NOT_AUTOMATIC);
      continue;
    }
    if (result.stopped !== null) {
      countHold(await hold(sessionId, REASON_BREAKER, result.stopped));
      continue;
    }
    try {
      const note = await ops.assemble(sessionId, true);
      if (note && typeof note.transcription === 'string' && note.transcription !== '') {
        ops.onNote(note);
        await ops.discard(sessionId);
        ops.toast(
          recoveredMessage(ops.formatDuration(session.totalDurationMs)),
          'info',
          RECOVERED_TOAST_MS,
        );
      }
    } catch (error) {
      const text = errorText(error);
      if (text.includes('empty_transcription')) {
        try {
          await ops.discard(sessionId);
        } catch {
          // The recording held no speech; its journal record is already closed as empty.
        }
        result.silent += 1;
        continue;
      }
      const answer = await hold(sessionId, text);
      countHold(answer);
      if (answer && answer.fault && SHARED_FAULTS.includes(answer.fault)) {
        result.stopped = answer.kind;
      }
    }
  }

  if (result.silent > 0) ops.toast(silentMessage(result.silent), 'info', SILENT_TOAST_MS);
  if (result.held > 0) await ops.notifySummary(result.held, result.needsYou);
  return result;
}

// The pass as the main window runs it: the real commands, and the window's own note list and
// toasts, which the root hands in.
export function createStartupSweep(commands) {
  return ({ onNote, showToast }) =>
    sweepOrphans({
      list: commands.listOrphanSessions,
      assemble: commands.assembleSession,
      discard: commands.discardSession,
      defer: (sessionId, reason, options) => commands.deferRecording(sessionId, reason, options),
      notifySummary: commands.notifyPendingSummary,
      onNote,
      toast: showToast,
      formatDuration: commands.formatDuration,
    });
}
