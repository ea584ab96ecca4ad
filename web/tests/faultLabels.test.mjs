// The plain words of the lists of unfinished recordings: a label for every fault code the back
// end can report (read from the back end's own code table, so a new code without a label fails
// here), the stage and outcome tables, lookups that only take a table's own keys, and the one
// reading of journal timestamps. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  OUTCOME_LABEL,
  REASON_LABEL,
  STAGE_LABEL,
  faultLabel,
  outcomeLabel,
  parseTimestamp,
  stageLabel,
} from '../js/faultLabels.js';

function backEndFaultCodes() {
  const source = readFileSync(new URL('../../src/base/app_error.cpp', import.meta.url), 'utf8');
  const table = source.match(/FAULT_CODES\s*=\s*\{([^}]*)\}/);
  assert.ok(table, 'src/base/app_error.cpp holds the FAULT_CODES table');
  return [...table[1].matchAll(/"([a-z_]+)"/g)].map((match) => match[1]);
}

test('every fault code of the back end has a label, and the table names no other code', () => {
  const codes = backEndFaultCodes();
  assert.equal(codes.length, 19);
  assert.deepEqual(Object.keys(REASON_LABEL).sort(), [...codes].sort());
  for (const code of codes) {
    const label = faultLabel(code);
    assert.equal(typeof label, 'string', code);
    // Each label follows "Failed — " or fills "Not transcribed — {}.": lower case, no full stop.
    assert.match(label, /^[a-z][^.]*[a-z]$/, code);
  }
});

test('the labels read as the lists show them', () => {
  const cases = [
    ['upstream_timeout', 'it took too long'],
    ['internal', 'of an internal error'],
    ['quota_exceeded', 'the daily limit was reached'],
    ['network_offline', 'there was no connection'],
    ['empty_transcription', 'no speech was detected'],
    ['prompt', 'the custom instruction could not be used'],
  ];
  for (const [code, label] of cases) assert.equal(faultLabel(code), label, code);
});

test('stage and outcome tables', () => {
  assert.deepEqual(STAGE_LABEL, {
    recorded: 'Waiting to be transcribed',
    transcribing: 'Transcription was interrupted',
    transcribed: 'Transcribed, not yet saved',
    inserting: 'Was being inserted',
    done: 'Delivered',
    failed: 'Failed',
  });
  assert.equal(
    OUTCOME_LABEL.inserted,
    'Sent to the app you were dictating into (not verified) — not saved as a note. ' +
      "Kept here for about a day in case it didn't arrive.",
  );
  assert.equal(outcomeLabel('note'), 'Saved as a note');
  assert.equal(outcomeLabel('empty'), 'No speech detected — nothing to save');
  assert.equal(stageLabel('failed'), 'Failed');
  assert.ok(Object.isFrozen(REASON_LABEL) && Object.isFrozen(STAGE_LABEL) && Object.isFrozen(OUTCOME_LABEL));
});

test('a lookup takes only a table’s own keys: unknown codes, inherited names and non-texts give null', () => {
  for (const key of ['constructor', '__proto__', 'toString', 'hasOwnProperty', 'Upstream_timeout', '', 'failed:internal', null, undefined, 7, {}]) {
    assert.equal(faultLabel(key), null, String(key));
    assert.equal(stageLabel(key), null, String(key));
    assert.equal(outcomeLabel(key), null, String(key));
  }
});

test('journal timestamps: every fraction length and zone form is read; anything else is no time', () => {
  const instant = Date.UTC(2026, 11, 16, 9, 5, 7, 123);
  const read = [
    ['2026-12-16T09:05:07.123+00:00', instant],
    ['2026-12-16T09:05:07.123456789+00:00', instant],
    ['2026-12-16T09:05:07.123456Z', instant],
    ['2026-12-16T09:05:07.1Z', Date.UTC(2026, 11, 16, 9, 5, 7, 100)],
    ['2026-12-16T09:05:07Z', Date.UTC(2026, 11, 16, 9, 5, 7)],
    ['2026-12-16t09:05:07z', Date.UTC(2026, 11, 16, 9, 5, 7)],
    ['2026-12-16T11:05:07.123+02:00', instant],
    ['  2026-12-16T09:05:07.123Z ', instant],
  ];
  for (const [text, expected] of read) assert.equal(parseTimestamp(text)?.getTime(), expected, text);
  for (const text of ['', '1', '2026', '2026-12-16', 'yesterday', '2026-13-01T00:00:00Z', '2026-12-16T25:00:00Z', '2026-12-16T09:05:07', null, undefined, 1765875907000]) {
    assert.equal(parseTimestamp(text), null, String(text));
  }
});
