// What the user is told when a take cannot start because the microphone could not be opened or
// the recorder failed. Whatever the microphone request rejected with is sorted into one of four
// codes, an unexplained failure is corrected with the permission as it stands now, and each code
// gets a notice that says what to do, naming the applications that hold a busy microphone.
//
// Both windows word the same failure through this module, so they read the same. Apart from
// `wordMicFailure`, which asks the back end through the `invoke` it is given, it is pure; nothing
// here throws, whatever it is handed.

export const MIC_DENIED = 'denied';
export const MIC_MISSING = 'missing';
export const MIC_BUSY = 'busy';
export const MIC_UNKNOWN = 'unknown';

// The action of a notification that offers to open the microphone privacy pane.
export const MIC_SETTINGS_ACTION = 'settings:microphone';

// First match wins, so a text naming both a refusal and a busy device reads as a refusal: the
// refusal is the one the user can fix.
const RULES = [
  [MIC_DENIED, ['notallowederror', 'securityerror', 'permission']],
  [MIC_MISSING, ['notfounderror', 'devicesnotfound', 'requested device not found']],
  [MIC_BUSY, ['notreadableerror', 'trackstarterror', 'aborterror', 'could not start audio source']],
];

const NOTICE_TITLE_DENIED = 'Quillan cannot use the microphone';
// A microphone that stops in the middle of a take (the sound server went away, the device was
// unplugged) is not a busy one: the take keeps what was said until then.
export const MIC_STOPPED_NOTICE = Object.freeze({
  title: 'Your microphone stopped',
  body: 'The microphone stopped during the recording. What you said until then is kept.',
  action: null,
});
const NOTICE_TITLE_BUSY = 'Your microphone is busy';
const NOTICE_TITLE_FAILED = 'Recording failed';

// Reads one field of a value that may be anything; a throwing getter reads as absent.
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

function asText(value) {
  try {
    return String(value);
  } catch {
    return '';
  }
}

// A browser exception carries the useful part in its name, an ordinary error in its message.
function examinedText(err) {
  if (err === null || err === undefined) return '';
  if (typeof err === 'string') return err;
  const name = field(err, 'name');
  const message = field(err, 'message');
  const joined = `${typeof name === 'string' ? name : ''} ${
    typeof message === 'string' ? message : ''
  }`.trim();
  return joined || asText(err);
}

/** The code for an error value, a plain text or nothing: "denied", "missing", "busy", "unknown". */
export function classifyMicError(err) {
  const text = examinedText(err).toLowerCase();
  if (!text) return MIC_UNKNOWN;
  for (const [code, needles] of RULES) {
    if (needles.some((needle) => text.includes(needle))) return code;
  }
  return MIC_UNKNOWN;
}

/**
 * The code corrected by the report of `check_permissions`. Only an unexplained failure changes,
 * and only to "denied" when the microphone reads "denied": a start-up time-out is often a revoked
 * permission in disguise. "notdetermined" stays unknown, since a first permission prompt may still
 * be open, and a code the error itself named is never overridden.
 */
export function refineMicCode(code, perms) {
  if (code === MIC_UNKNOWN && field(perms, 'microphone') === 'denied') return MIC_DENIED;
  return code;
}

/** The application names as one phrase: "A", "A and B", "A, B and C"; empty entries are skipped. */
export function listApps(holders) {
  if (!Array.isArray(holders)) return '';
  const names = holders
    .filter((name) => typeof name === 'string')
    .map((name) => name.trim())
    .filter((name) => name !== '');
  if (names.length <= 1) return names[0] ?? '';
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

/**
 * The notice for a microphone failure: {title, body, action}, `action` a notification action id
 * or null. A code this module does not know is worded as unknown. The raw error text is shown
 * only for an unknown failure, where it is all anyone can report.
 * @param {string} code
 * @param {string[]} [holders] the applications holding the microphone, for a busy one
 * @param {string} [raw] the error's own text
 */
export function micErrorNotice(code, holders = [], raw = '') {
  switch (code) {
    case MIC_DENIED:
      return {
        title: NOTICE_TITLE_DENIED,
        body:
          'Microphone access for Quillan is switched off, so recording will not work. ' +
          'Turn it back on in System Settings → Privacy & Security → Microphone.',
        action: MIC_SETTINGS_ACTION,
      };
    case MIC_MISSING:
      return {
        title: 'No microphone found',
        body:
          'Quillan could not find a microphone to record from. ' +
          'Connect one or pick a different input device, then try again.',
        action: MIC_SETTINGS_ACTION,
      };
    case MIC_BUSY: {
      // Nothing in the settings fixes another application's call, so a busy device has no action.
      const apps = listApps(holders);
      return {
        title: NOTICE_TITLE_BUSY,
        body: apps
          ? `${apps} is using the microphone, so Quillan could not record. ` +
            'Close it or leave the call, then try again.'
          : 'Another app is using the microphone, so Quillan could not record. ' +
            'Close it, then try again.',
        action: null,
      };
    }
    default: {
      const detail = typeof raw === 'string' ? raw.trim() : '';
      return {
        title: NOTICE_TITLE_FAILED,
        body: detail
          ? `Quillan could not start recording: ${detail}`
          : 'Quillan could not start recording.',
        action: null,
      };
    }
  }
}

/** The error's own text for the unknown notice: its message, or the error as text. */
export function rawMicErrorText(err) {
  if (err === null || err === undefined) return '';
  if (typeof err === 'string') return err;
  const message = field(err, 'message');
  if (typeof message === 'string' && message !== '') return message;
  return asText(err);
}

async function ask(invoke, command) {
  try {
    return { ok: true, value: await invoke(command) };
  } catch {
    return { ok: false, value: undefined };
  }
}

/**
 * The whole wording of a take that failed to start, as both windows do it: the permission is read
 * only for an unexplained failure, and the holders only for a busy device. A failed question, or a
 * platform that cannot name the holders, gives no report and no names.
 * @param {unknown} err what the microphone request or the recorder rejected with
 * @param {(command: string) => Promise<unknown>} invoke the page's command call
 * @returns {Promise<{code: string, notice: {title: string, body: string, action: string|null}}>}
 */
export async function wordMicFailure(err, invoke) {
  const raw = rawMicErrorText(err);
  let code = classifyMicError(err);
  if (code === MIC_UNKNOWN) {
    const perms = await ask(invoke, 'check_permissions');
    code = refineMicCode(code, perms.ok ? perms.value : null);
  }
  let holders = [];
  if (code === MIC_BUSY) {
    const answer = await ask(invoke, 'microphone_holders');
    if (answer.ok && Array.isArray(answer.value)) holders = answer.value;
  }
  return { code, notice: micErrorNotice(code, holders, raw) };
}
