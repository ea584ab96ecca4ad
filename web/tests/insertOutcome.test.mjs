// The toast wording of insert outcomes and back-end failures, run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  REASON_CODES,
  describeFailure,
  describeInsertOutcome,
} from '../js/insertOutcome.js';

const GENERIC = "Couldn't paste into the app — saved as a note instead.";
const ON_CLIPBOARD = " It's also on the clipboard — press Cmd/Ctrl+V to paste it.";
const ONLY_COPY = ' The clipboard was unavailable, so the note is the only copy.';

// The cause sentence of every note-fallback reason; the codes that never reach the fallback
// wording are listed apart so that a new code without a row here fails the coverage test.
const CAUSE_BY_REASON = {
  no_target: 'Nothing was pasted — saved as a note instead.',
  not_a_text_field: 'No text field was selected — saved as a note instead.',
  target_gone: 'The app you were dictating into closed — saved as a note instead.',
  paste_failed: GENERIC,
};
const REASONS_WITHOUT_FALLBACK_WORDING = ['inserted_unverified', 'empty'];

const fallback = (reason, copiedToClipboard) => ({
  inserted: false,
  savedAsNote: true,
  copiedToClipboard,
  reason,
  noteId: 'note-1',
});

test('every reason code has a wording under test', () => {
  const worded = [...Object.keys(CAUSE_BY_REASON), ...REASONS_WITHOUT_FALLBACK_WORDING];
  assert.deepEqual([...REASON_CODES].sort(), worded.sort());
});

test('a note fallback says why and whether the clipboard holds the text', async (t) => {
  for (const [reason, cause] of Object.entries(CAUSE_BY_REASON)) {
    for (const [copied, clipboard] of [
      [true, ON_CLIPBOARD],
      [false, ONLY_COPY],
    ]) {
      await t.test(`${reason}, copiedToClipboard ${copied}`, () => {
        assert.deepEqual(describeInsertOutcome(fallback(reason, copied)), {
          flash: 'saved',
          message: cause + clipboard,
          type: 'info',
        });
      });
    }
  }
});

test('the three failed-paste reasons read differently', () => {
  const messages = ['not_a_text_field', 'target_gone', 'paste_failed'].map(
    (reason) => describeInsertOutcome(fallback(reason, false)).message,
  );
  assert.equal(new Set(messages).size, 3);
});

test('no target reads as nothing pasted, never as a failed paste', () => {
  const { message } = describeInsertOutcome(fallback('no_target', true));
  assert.ok(message.startsWith('Nothing was pasted — saved as a note instead.'));
  assert.doesNotMatch(message, /couldn't paste|failed/i);
});

test('a closed target without the clipboard never offers Cmd/Ctrl+V', () => {
  const { message } = describeInsertOutcome(fallback('target_gone', false));
  assert.match(message, /^The app you were dictating into closed/);
  assert.ok(message.endsWith('so the note is the only copy.'));
  assert.doesNotMatch(message, /Cmd\/Ctrl\+V/);
});

test('an inserted take flashes inserted and says nothing', async (t) => {
  const cases = [
    { name: 'inserted unverified', outcome: { inserted: true, reason: 'inserted_unverified' } },
    { name: 'inserted with an unknown reason', outcome: { inserted: true, reason: 'later_code' } },
    // Inserted is checked first: the paste happened, whatever else the object says.
    { name: 'inserted with reason empty', outcome: { inserted: true, reason: 'empty' } },
    { name: 'inserted without a reason', outcome: { inserted: true } },
  ];
  for (const { name, outcome } of cases) {
    await t.test(name, () => {
      assert.deepEqual(describeInsertOutcome(outcome), {
        flash: 'inserted',
        message: null,
        type: 'info',
      });
    });
  }
});

test('empty text flashes info and says nothing', async (t) => {
  for (const copiedToClipboard of [true, false]) {
    await t.test(`copiedToClipboard ${copiedToClipboard}`, () => {
      const outcome = {
        inserted: false,
        savedAsNote: false,
        copiedToClipboard,
        reason: 'empty',
        noteId: null,
      };
      assert.deepEqual(describeInsertOutcome(outcome), {
        flash: 'info',
        message: null,
        type: 'info',
      });
    });
  }
});

test('a missing or unknown outcome gets the generic wording, no clipboard promise', async (t) => {
  const throwingGetters = Object.defineProperties(
    {},
    {
      inserted: {
        get() {
          throw new Error('boom');
        },
      },
      reason: {
        get() {
          throw new Error('boom');
        },
      },
    },
  );
  const revoked = Proxy.revocable({}, {});
  revoked.revoke();
  const cases = [
    { name: 'undefined', outcome: undefined },
    { name: 'null', outcome: null },
    { name: 'an empty object', outcome: {} },
    { name: 'a reason invented later', outcome: { reason: 'clipboard_locked', savedAsNote: true } },
    { name: 'reason naming an object property', outcome: { reason: 'constructor' } },
    { name: 'reason __proto__', outcome: JSON.parse('{"reason":"__proto__"}') },
    { name: 'a non-text reason', outcome: { reason: 42 } },
    { name: 'the reason code alone, not an object', outcome: 'no_target' },
    { name: 'a number', outcome: 7 },
    { name: 'inserted as text, not true', outcome: { inserted: 'true' } },
    { name: 'inserted_unverified without inserted', outcome: { reason: 'inserted_unverified' } },
    {
      name: 'clipboard copy given as text',
      outcome: { reason: 'paste_failed', copiedToClipboard: 'yes' },
    },
    { name: 'fields whose getters throw', outcome: throwingGetters },
    { name: 'a revoked proxy', outcome: revoked.proxy },
  ];
  for (const { name, outcome } of cases) {
    await t.test(name, () => {
      assert.deepEqual(describeInsertOutcome(outcome), {
        flash: 'saved',
        message: GENERIC + ONLY_COPY,
        type: 'info',
      });
    });
  }
});

test('an unknown reason with the clipboard copy still says it is on the clipboard', () => {
  const outcome = { reason: 'clipboard_locked', copiedToClipboard: true };
  assert.equal(describeInsertOutcome(outcome).message, GENERIC + ON_CLIPBOARD);
});

test('each description is a fresh object', () => {
  const first = describeInsertOutcome(fallback('no_target', true));
  first.message = 'changed';
  assert.notEqual(describeInsertOutcome(fallback('no_target', true)).message, 'changed');
  const failure = describeFailure('No API key configured');
  failure.needsSettings = false;
  assert.equal(describeFailure('No API key configured').needsSettings, true);
});

const TIMEOUT_TEXT = 'Processing timed out — your recording is saved, you can try again.';
const OAUTH_TIMEOUT_TEXT =
  'Could not refresh the sign-in: [28] Timeout was reached: operation timed out';

// Each row with no duration given and with 2500 ms given: the rules that fix their own display
// time ignore the given one.
const FAILURE_ROWS = [
  {
    name: 'a processing time-out points at the Recovery Center',
    error: TIMEOUT_TEXT,
    message: `${TIMEOUT_TEXT} Open Quillan → Recovery Center to retry.`,
    type: 'info',
    fixedDuration: 8000,
  },
  {
    name: 'an expired session asks for a new sign-in',
    error: 'Your session has expired; please sign in again.',
    message: 'Session expired — please sign in again',
    type: 'info',
    fixedDuration: 6000,
    needsReauth: true,
  },
  {
    name: 'an empty transcription is no speech, not an error',
    error: 'No speech detected (empty_transcription)',
    message: 'No speech detected',
    type: 'info',
  },
  {
    name: 'a rejected key points at Settings',
    error: 'Invalid API key for the transcription service',
    message: 'Invalid API key — check Settings',
    type: 'error',
  },
  {
    name: 'a missing key asks Settings to open',
    error: 'No API key is set',
    message: 'API key required — open Quillan Settings',
    type: 'error',
    needsSettings: true,
  },
  {
    name: 'an OAuth transport time-out is not a processing time-out',
    error: OAUTH_TIMEOUT_TEXT,
    message: OAUTH_TIMEOUT_TEXT,
    type: 'error',
  },
  {
    name: 'any other text is shown unchanged, without a prefix',
    error: 'Recording 2024-05-01T10-00-00 could not be read',
    message: 'Recording 2024-05-01T10-00-00 could not be read',
    type: 'error',
  },
  // Texts that match more than one rule: the earlier rule wins.
  {
    name: 'a time-out wins over a sign-in hint',
    error: 'Processing timed out; sign in again later',
    message: 'Processing timed out; sign in again later Open Quillan → Recovery Center to retry.',
    type: 'info',
    fixedDuration: 8000,
  },
  {
    name: 'a sign-in hint wins over a missing key',
    error: 'No API key: sign in again',
    message: 'Session expired — please sign in again',
    type: 'info',
    fixedDuration: 6000,
    needsReauth: true,
  },
  {
    name: 'no speech wins over a rejected key',
    error: 'Invalid API key or empty_transcription',
    message: 'No speech detected',
    type: 'info',
  },
  {
    name: 'a rejected key wins over a missing key',
    error: 'Invalid API key (No API key fallback)',
    message: 'Invalid API key — check Settings',
    type: 'error',
  },
  {
    name: 'an Error object is matched by its string form',
    error: new Error('No API key'),
    message: 'API key required — open Quillan Settings',
    type: 'error',
    needsSettings: true,
  },
];

test('a failure is worded by the first rule its text matches', async (t) => {
  for (const row of FAILURE_ROWS) {
    for (const given of [undefined, 2500]) {
      await t.test(`${row.name}, duration ${given ?? 'default'}`, () => {
        assert.deepEqual(describeFailure(row.error, given), {
          message: row.message,
          type: row.type,
          duration: row.fixedDuration ?? given ?? 6000,
          needsReauth: row.needsReauth ?? false,
          needsSettings: row.needsSettings ?? false,
        });
      });
    }
  }
});

test('the OAuth time-out never mentions the Recovery Center', () => {
  const { message, type } = describeFailure(OAUTH_TIMEOUT_TEXT);
  assert.equal(type, 'error');
  assert.doesNotMatch(message, /Recovery Center/);
});

test('a display time that is not a usable number falls back to 6000', async (t) => {
  const cases = [
    { given: null, duration: 6000 },
    { given: Number.NaN, duration: 6000 },
    { given: Number.POSITIVE_INFINITY, duration: 6000 },
    { given: -1, duration: 6000 },
    { given: '8000', duration: 6000 },
    { given: 0, duration: 0 },
    { given: 12000, duration: 12000 },
  ];
  for (const { given, duration } of cases) {
    await t.test(`given ${String(given)}`, () => {
      assert.equal(describeFailure('Something else broke', given).duration, duration);
    });
  }
});

test('a rejection of any shape is worded without throwing', async (t) => {
  const revoked = Proxy.revocable({}, {});
  revoked.revoke();
  const cases = [
    { name: 'undefined', error: undefined, message: 'undefined' },
    { name: 'null', error: null, message: 'null' },
    { name: 'a number', error: 404, message: '404' },
    { name: 'a plain object', error: { code: 1 }, message: '[object Object]' },
    {
      name: 'an object without a prototype',
      error: Object.create(null),
      message: '[object Object]',
    },
    {
      name: 'an object whose toString throws',
      error: {
        toString() {
          throw new Error('boom');
        },
      },
      message: '[object Object]',
    },
    { name: 'a revoked proxy', error: revoked.proxy, message: '' },
  ];
  for (const { name, error, message } of cases) {
    await t.test(name, () => {
      assert.deepEqual(describeFailure(error), {
        message,
        type: 'error',
        duration: 6000,
        needsReauth: false,
        needsSettings: false,
      });
    });
  }
});
