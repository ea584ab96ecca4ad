// The words both lists of unfinished recordings use (the held-recordings strip and the Recovery
// Center), so that one failure always reads the same way: each journal stage, each outcome of a
// finished recording and each fault code in plain words, and the one reading of the journal's
// timestamps. Nothing here touches the framework, the bridge or the DOM.

// By journal stage.
export const STAGE_LABEL = Object.freeze({
  recorded: 'Waiting to be transcribed',
  transcribing: 'Transcription was interrupted',
  transcribed: 'Transcribed, not yet saved',
  inserting: 'Was being inserted',
  done: 'Delivered',
  failed: 'Failed',
});

// By outcome of a finished recording.
export const OUTCOME_LABEL = Object.freeze({
  inserted:
    'Sent to the app you were dictating into (not verified) — not saved as a note. ' +
    "Kept here for about a day in case it didn't arrive.",
  note: 'Saved as a note',
  empty: 'No speech detected — nothing to save',
});

// By fault code. Each label follows a stage and a dash ("Failed — it took too long") or fills
// "Not transcribed — {}.", which is why "internal" reads "of an internal error".
export const REASON_LABEL = Object.freeze({
  auth_expired: 'your session had expired',
  auth_rejected: 'the server would not accept the session',
  quota_exceeded: 'the daily limit was reached',
  rate_limited: 'the service was busy',
  model_unavailable: 'the transcription model was unavailable',
  upstream_unavailable: 'the transcription service was unavailable',
  upstream_timeout: 'it took too long',
  network_offline: 'there was no connection',
  empty_transcription: 'no speech was detected',
  transcription_unreliable: 'the transcript could not be trusted',
  bad_api_key: 'the API key was rejected',
  no_api_key: 'no API key was configured',
  paste_blocked: 'the app would not accept the text',
  target_gone: 'the target app had closed',
  clipboard_failed: 'the clipboard was unavailable',
  storage: 'a file could not be written',
  internal: 'of an internal error',
  diarization: 'speakers could not be separated',
  prompt: 'the custom instruction could not be used',
});

// The entry of `table` for `key`, or null: only the table's own keys count, so that a code
// such as "constructor" from a newer back end is never mistaken for a label.
function own(table, key) {
  return typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : null;
}

export const stageLabel = (stage) => own(STAGE_LABEL, stage);
export const outcomeLabel = (outcome) => own(OUTCOME_LABEL, outcome);
export const faultLabel = (code) => own(REASON_LABEL, code);

// The journal writes RFC 3339 times with a fraction of 0 to 9 digits and "Z" or an offset. The
// date reader of a web view is not obliged to take more than three fraction digits, and takes
// texts that are no time at all ("1" reads as a year), so only this form is read, cut to
// milliseconds. The instant, or null.
const RFC3339 = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/;

export function parseTimestamp(text) {
  if (typeof text !== 'string') return null;
  const parts = RFC3339.exec(text.trim());
  if (!parts) return null;
  const [, date, time, fraction = '', zone] = parts;
  const millis = fraction.slice(0, 3).padEnd(3, '0');
  const instant = Date.parse(`${date}T${time}.${millis}${zone.toUpperCase()}`);
  return Number.isNaN(instant) ? null : new Date(instant);
}
