// The small helpers under both take flows: the page bridge's answers for a missing bridge or
// command, the whole-take payload with its WAV fallback, the no-speech answers, and the title
// refinement of a new note. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  MISSING_BRIDGE,
  bridgeFunctions,
  errorText,
  isMissingCommand,
  newRecordingId,
} from '../js/bridge.js';
import { createTitleRefiner } from '../js/noteTitles.js';
import { encodeTakePayload, isNoSpeechNote, noteText } from '../js/takeCommon.js';

test('without a bridge every call rejects with one sentence instead of throwing', async () => {
  const { invoke, listen, emit } = bridgeFunctions(null);
  for (const call of [invoke('get_settings'), listen('x', () => {}), emit('x', {})]) {
    await assert.rejects(call, (error) => error === MISSING_BRIDGE);
  }
});

test('a command call passes no argument object when it has none', async () => {
  const seen = [];
  const { invoke } = bridgeFunctions({ core: { invoke: async (...params) => seen.push(params) } });
  await invoke('is_capture_active');
  await invoke('notify_notice', { id: 'empty-note' });
  assert.deepEqual(seen, [['is_capture_active'], ['notify_notice', { id: 'empty-note' }]]);
});

test("the shell's answer for a command the back end lacks is told from other failures", () => {
  assert.equal(isMissingCommand('Command defer_recording not found'), true);
  assert.equal(isMissingCommand('Command defer_recording not found', 'defer_recording'), true);
  assert.equal(isMissingCommand('Command defer_recording not found', 'segment_begin'), false);
  assert.equal(isMissingCommand('Internal error: Command x not found here'), false);
  assert.equal(isMissingCommand(new Error('Command x not found')), false);
  assert.equal(errorText('sentence'), 'sentence');
  assert.equal(errorText(new Error('message')), 'message');
  assert.equal(errorText(42), '42');
});

test('a recording id is a UUID, or null where none can be made', () => {
  assert.equal(newRecordingId(() => 'abc'), 'abc');
  assert.equal(
    newRecordingId(() => {
      throw new Error('no crypto');
    }),
    null,
  );
  assert.equal(newRecordingId(() => ''), null);
});

test('a model that needs WAV gets WAV, and the recording as made when converting fails', async () => {
  const encode = async (blob) => `b64:${blob}`;
  const plain = await encodeTakePayload('webm-bytes', 'audio/webm', 'gpt-4o', { encode });
  assert.deepEqual(plain, { audioB64: 'b64:webm-bytes', mimeType: 'audio/webm' });
  const wav = await encodeTakePayload('webm-bytes', 'audio/webm', 'wav-model', {
    encode,
    needsWav: () => true,
    toWav: async () => 'wav-bytes',
  });
  assert.deepEqual(wav, { audioB64: 'b64:wav-bytes', mimeType: 'audio/wav' });
  const failed = await encodeTakePayload('webm-bytes', 'audio/webm', 'wav-model', {
    encode,
    needsWav: () => true,
    toWav: async () => {
      throw new Error('cannot decode');
    },
  });
  assert.deepEqual(failed, plain);
});

test('missing answers and the empty marker mean no speech; a note carries its trimmed text', () => {
  assert.equal(isNoSpeechNote(null), true);
  assert.equal(isNoSpeechNote(undefined), true);
  assert.equal(isNoSpeechNote('empty_transcription'), true);
  assert.equal(isNoSpeechNote({ transcription: 'hi' }), false);
  assert.equal(noteText({ transcription: '  hi there ' }), 'hi there');
  assert.equal(noteText({ transcription: null }), '');
  assert.equal(noteText('empty_transcription'), '');
});

function refiner({ title = 'Groceries for the week', listed = null, fail = null } = {}) {
  const asked = [];
  const stored = [];
  const notes = listed ?? [];
  const refine = createTitleRefiner({
    generateNoteTitle: async (text) => {
      asked.push(text);
      if (fail === 'generate') throw 'no service';
      return title;
    },
    setAutoTitle: async (id, value) => {
      if (fail === 'store') throw 'disk full';
      stored.push([id, value]);
    },
    listedNote: (id) => notes.find((note) => note.id === id),
  });
  return { refine, asked, stored, notes };
}

test('a new note gets a better title unless it is short, titled by the user, or gone', async (t) => {
  const long = 'buy milk eggs and bread';
  const cases = [
    ['a listed four-word note', { id: 'n', autoTitle: 'Buy', transcription: long }, true, true],
    ['three words', { id: 'n', autoTitle: 'Buy', transcription: 'buy milk eggs' }, false, false],
    ['a user title', { id: 'n', autoTitle: 'Buy', userTitle: 'Mine', transcription: long }, false, false],
    ['no id', { id: '', autoTitle: 'Buy', transcription: long }, false, false],
    ['no longer listed', { id: 'gone', autoTitle: 'Buy', transcription: long }, true, false],
  ];
  for (const [name, note, asks, stores] of cases) {
    await t.test(name, async () => {
      const listedNote = { ...note };
      const r = refiner({ listed: note.id === 'gone' ? [] : [listedNote] });
      await r.refine(note);
      assert.equal(r.asked.length, asks ? 1 : 0);
      assert.deepEqual(r.stored, stores ? [['n', 'Groceries for the week']] : []);
      if (stores) assert.equal(listedNote.autoTitle, 'Groceries for the week');
    });
  }
});

test('a failed or unchanged title leaves the note as it was, and nothing rejects', async () => {
  const note = { id: 'n', autoTitle: 'Groceries for the week', transcription: 'buy milk eggs and bread' };
  for (const options of [{ fail: 'generate' }, { fail: 'store' }, {}]) {
    const listedNote = { ...note, autoTitle: options.fail ? 'Buy' : note.autoTitle };
    const r = refiner({ ...options, listed: [listedNote] });
    await r.refine({ ...listedNote });
    assert.equal(listedNote.autoTitle, options.fail ? 'Buy' : note.autoTitle);
  }
});
