// The words the pages show for a finished take: the one place where an insert outcome from the
// back end, or a failed back-end command, becomes the text and style of an in-app toast. The
// overlay and the main window both use it so that the same event reads the same in both.
//
// It only words things: the operating-system notice for the same event is posted by the back end,
// so nothing here asks for a notification. Both functions accept any value (null, undefined, an
// object of some later shape) and never throw, because a toast that cannot be worded must not
// take the delivery of a take down with it.

// The reason codes an insert outcome carries; the back end keeps the same list.
export const REASON_CODES = Object.freeze([
  'inserted_unverified',
  'empty',
  'no_target',
  'not_a_text_field',
  'target_gone',
  'paste_failed',
]);

const GENERIC_CAUSE = "Couldn't paste into the app — saved as a note instead.";

// A Map rather than an object literal, so that a reason such as "constructor" or "__proto__"
// finds nothing instead of something inherited.
const CAUSE_BY_REASON = new Map([
  ['no_target', 'Nothing was pasted — saved as a note instead.'],
  ['not_a_text_field', 'No text field was selected — saved as a note instead.'],
  ['target_gone', 'The app you were dictating into closed — saved as a note instead.'],
  ['paste_failed', GENERIC_CAUSE],
]);

// Each clipboard sentence starts with a blank: it follows the cause sentence directly.
const ALSO_ON_CLIPBOARD = " It's also on the clipboard — press Cmd/Ctrl+V to paste it.";
// Said whenever the copy is not confirmed: never promise a paste from a clipboard that may not
// hold the text.
const NOTE_IS_ONLY_COPY = ' The clipboard was unavailable, so the note is the only copy.';

export const DEFAULT_FAILURE_DURATION_MS = 6000;
const PROCESSING_TIMEOUT_DURATION_MS = 8000;
const REAUTH_DURATION_MS = 6000;

// Reads one field of a value that may be anything; a throwing getter or a revoked proxy reads as
// absent.
function field(value, name) {
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
    return undefined;
  }
  try {
    return value[name];
  } catch {
    return undefined;
  }
}

/**
 * Describes an insert outcome for the overlay.
 * @param {unknown} outcome an InsertOutcome, null, undefined or an object of unknown shape
 * @returns {{flash: 'inserted'|'saved'|'info', message: string|null, type: 'info'}}
 *   `flash` is the capsule's colour signal; `message` the toast text, or null when nothing is
 *   worth saying.
 */
export function describeInsertOutcome(outcome) {
  // The expected result gets no confirmation toast.
  if (field(outcome, 'inserted') === true) {
    return { flash: 'inserted', message: null, type: 'info' };
  }
  const reason = field(outcome, 'reason');
  if (reason === 'empty') {
    return { flash: 'info', message: null, type: 'info' };
  }
  const cause = (typeof reason === 'string' && CAUSE_BY_REASON.get(reason)) || GENERIC_CAUSE;
  const clipboard =
    field(outcome, 'copiedToClipboard') === true ? ALSO_ON_CLIPBOARD : NOTE_IS_ONLY_COPY;
  return { flash: 'saved', message: cause + clipboard, type: 'info' };
}

// The rejection value as text. A value that refuses conversion (an object without a prototype,
// a revoked proxy) falls back to the tag a plain object would have converted to.
function failureText(error) {
  try {
    return String(error);
  } catch {
    try {
      return Object.prototype.toString.call(error);
    } catch {
      return '';
    }
  }
}

// First match wins. The time-out rule needs the whole phrase: a stalled sign-in refresh carries a
// transport text ending in "operation timed out", which is not a processing time-out.
const FAILURE_RULES = [
  {
    contains: 'Processing timed out',
    describe: (text) => ({
      message: `${text} Open Quillan → Recovery Center to retry.`,
      type: 'info',
      duration: PROCESSING_TIMEOUT_DURATION_MS,
    }),
  },
  {
    contains: 'sign in again',
    describe: () => ({
      message: 'Session expired — please sign in again',
      type: 'info',
      duration: REAUTH_DURATION_MS,
      needsReauth: true,
    }),
  },
  {
    contains: 'empty_transcription',
    describe: (_text, duration) => ({ message: 'No speech detected', type: 'info', duration }),
  },
  {
    contains: 'Invalid API key',
    describe: (_text, duration) => ({
      message: 'Invalid API key — check Settings',
      type: 'error',
      duration,
    }),
  },
  {
    contains: 'No API key',
    describe: (_text, duration) => ({
      message: 'API key required — open Quillan Settings',
      type: 'error',
      duration,
      needsSettings: true,
    }),
  },
];

/**
 * Describes a failed back-end command for a toast.
 * @param {unknown} error the rejection value; its text is already the user sentence
 * @param {number} [durationMs=6000] display time for the rules that do not fix their own; any
 *   value that is not a finite, non-negative number means the default
 * @returns {{message: string, type: 'info'|'error', duration: number, needsReauth: boolean,
 *   needsSettings: boolean}} `needsReauth` / `needsSettings`: the caller must start a new sign-in
 *   or open Settings
 */
export function describeFailure(error, durationMs = DEFAULT_FAILURE_DURATION_MS) {
  const duration =
    typeof durationMs === 'number' && Number.isFinite(durationMs) && durationMs >= 0
      ? durationMs
      : DEFAULT_FAILURE_DURATION_MS;
  const text = failureText(error);
  const rule = FAILURE_RULES.find((candidate) => text.includes(candidate.contains));
  // Anything unrecognised is shown as it came: it is already the user sentence, so no prefix.
  const described = rule
    ? rule.describe(text, duration)
    : { message: text, type: 'error', duration };
  return { needsReauth: false, needsSettings: false, ...described };
}
