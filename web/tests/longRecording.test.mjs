// The session client: the order and arguments of its disk writes, the segment transcriptions
// during and after a take, and what a failed write leaves. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  APP_TITLE,
  DISK_FULL_BODY,
  RecordingSession,
  sessionCommands,
} from '../js/longRecording.js';

const WEBM = 'audio/webm;codecs=opus';

// A step the test finishes by hand, so that "still running" is a fact, not a timing.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A back end that records every call; `replies[cmd]` answers (a function may throw or return a
// promise), the rest answer as the session store does.
function fakeStore(replies = {}) {
  const calls = [];
  const invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd in replies) return typeof replies[cmd] === 'function' ? replies[cmd](args) : replies[cmd];
    if (cmd === 'segment_begin') return 'session-1';
    if (cmd === 'segment_push') return { totalBytes: 1 };
    if (cmd === 'transcribe_segment') return `text ${args.index}`;
    if (cmd === 'session_assemble') return { id: 'note-1', transcription: 'assembled' };
    return null;
  };
  return { calls, invoke, names: () => calls.map(([cmd]) => cmd) };
}

// Blobs are strings here; their base64 is the string itself.
const encode = async (blob) => `b64(${blob})`;
const chunk = (index, blob = `piece-${index}`) => ({ blob, index, mimeType: WEBM });
const segment = (index, last, extra = {}) => ({
  blob: `segment-${index}`,
  index,
  mimeType: WEBM,
  durationMs: 30000.4,
  last,
  ...extra,
});

function newSession(store, options = {}) {
  return new RecordingSession({
    source: 'overlay',
    recordingId: 'rec-1',
    invoke: store.invoke,
    encode,
    ...options,
  });
}

test('the first piece opens the session and is written, nothing sealed', async () => {
  const store = fakeStore();
  const session = newSession(store);
  session.pushChunk(chunk(0));
  assert.equal(await session.flush(), null);
  assert.deepEqual(store.calls, [
    ['segment_begin', { source: 'overlay', mimeType: WEBM, noteId: null, recordingId: 'rec-1' }],
    ['segment_push', { sessionId: 'session-1', index: 0, audioB64: 'b64(piece-0)' }],
  ]);
  assert.equal(session.isActive, true);
  assert.equal(session.isMultiSegment, false);
});

test('streamed segments are sealed, not written again, and each written piece goes in order', async () => {
  const store = fakeStore();
  const session = newSession(store);
  const hooks = session.recorderHooks();
  hooks.onchunk(chunk(0));
  hooks.onchunk(chunk(0, 'piece-0b'));
  hooks.onsegment(segment(0, false));
  hooks.onchunk(chunk(1));
  hooks.onsegment(segment(1, true));
  await session.flush();
  const writes = store.names().filter((cmd) => cmd !== 'transcribe_segment');
  assert.deepEqual(writes, [
    'segment_begin',
    'segment_push',
    'segment_push',
    'segment_roll',
    'segment_push',
    'segment_finish',
  ]);
  const pushed = store.calls.filter(([cmd]) => cmd === 'segment_push').map(([, a]) => a.audioB64);
  assert.deepEqual(pushed, ['b64(piece-0)', 'b64(piece-0b)', 'b64(piece-1)']);
  const roll = store.calls.find(([cmd]) => cmd === 'segment_roll')[1];
  assert.deepEqual(roll, { sessionId: 'session-1', sealIndex: 0, sealDurationMs: 30000, openIndex: 1 });
});

test('a segment that received no pieces is written whole with one push', async () => {
  const store = fakeStore();
  const session = newSession(store);
  session.push(segment(0, true));
  await session.flush();
  assert.deepEqual(store.names(), ['segment_begin', 'segment_push', 'segment_finish']);
  assert.equal(store.calls[1][1].audioB64, 'b64(segment-0)');
});

test('a take of one segment is written and finished but never sent for transcription', async () => {
  const store = fakeStore();
  const session = newSession(store);
  session.pushChunk(chunk(0));
  session.push(segment(0, true));
  await session.flush();
  assert.equal(store.names().includes('transcribe_segment'), false);
  assert.equal(session.isMultiSegment, false);
});

test('three segments: one begin, two rolls, one finish, each segment transcribed as sealed', async () => {
  const store = fakeStore();
  const transcripts = [];
  const session = newSession(store, { ontranscript: (text) => transcripts.push(text) });
  for (const index of [0, 1, 2]) {
    session.pushChunk(chunk(index));
    session.push(segment(index, index === 2));
  }
  await session.flush();
  await session.finish(true);
  const rolls = store.calls.filter(([cmd]) => cmd === 'segment_roll').map(([, a]) => [a.sealIndex, a.openIndex]);
  assert.deepEqual(rolls, [
    [0, 1],
    [1, 2],
  ]);
  assert.equal(store.names().filter((cmd) => cmd === 'segment_begin').length, 1);
  assert.deepEqual(
    store.calls.filter(([cmd]) => cmd === 'segment_finish').map(([, a]) => a.index),
    [2],
  );
  const asked = store.calls.filter(([cmd]) => cmd === 'transcribe_segment').map(([, a]) => a.index);
  assert.deepEqual(asked, [0, 1, 2]);
  assert.equal(session.transcriptSoFar(), 'text 0 text 1 text 2');
  assert.equal(transcripts.at(-1), 'text 0 text 1 text 2');
});

test('isMultiSegment is true the moment a segment that is not the last is pushed', () => {
  const session = newSession(fakeStore());
  session.push(segment(0, false));
  assert.equal(session.isMultiSegment, true);
  assert.equal(session.isActive, false, 'no write can have landed yet');
});

test('texts that come back out of order still join in spoken order', async () => {
  const first = deferred();
  const store = fakeStore({
    transcribe_segment: ({ index }) => (index === 0 ? first.promise : ` second  `),
  });
  const session = newSession(store);
  session.push(segment(0, false));
  session.push(segment(1, false));
  await session.flush();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(session.transcriptSoFar(), 'second');
  first.resolve('first');
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(session.transcriptSoFar(), 'first second');
});

test('finish asks again for a failed segment and waits for a running one instead of asking twice', async () => {
  const running = deferred();
  let failures = 0;
  const store = fakeStore({
    transcribe_segment: ({ index }) => {
      if (index === 0 && failures === 0) {
        failures += 1;
        throw 'rate limited';
      }
      if (index === 1) return running.promise;
      return `text ${index}`;
    },
  });
  const session = newSession(store);
  session.push(segment(0, false));
  session.push(segment(1, false));
  session.push(segment(2, true));
  await session.flush();
  const finished = session.finish(false);
  await new Promise((resolve) => setImmediate(resolve));
  running.resolve('text 1');
  assert.deepEqual(await finished, { id: 'note-1', transcription: 'assembled' });
  const asked = store.calls.filter(([cmd]) => cmd === 'transcribe_segment').map(([, a]) => a.index);
  assert.deepEqual(
    asked.sort(),
    [0, 0, 1, 2],
    'segment 0 asked again, segment 1 once, segment 2 (the last) by finish',
  );
  assert.deepEqual(store.calls.at(-1), ['session_assemble', { sessionId: 'session-1', save: false }]);
});

const DISK_FULL =
  'The disk is full — Quillan keeps this recording and writes it to disk as soon as there is room.';

test('a segment whose write failed is still sealed, then written whole from its copy', async () => {
  let refusals = 1;
  const store = fakeStore({
    segment_push: ({ index }) => {
      if (index === 1 && refusals > 0) {
        refusals -= 1;
        throw DISK_FULL;
      }
      return { totalBytes: 1 };
    },
  });
  const session = newSession(store);
  session.push(segment(0, false));
  session.push(segment(1, false));
  session.push(segment(2, true));
  assert.equal(await session.flush(), DISK_FULL);
  const writes = store.names().filter((cmd) => cmd !== 'transcribe_segment' && cmd !== 'notify_user');
  assert.deepEqual(writes, [
    'segment_begin',
    'segment_push',
    'segment_roll',
    'segment_push',
    'segment_roll',
    'segment_mend',
    'segment_push',
    'segment_finish',
  ]);
  const mend = store.calls.find(([cmd]) => cmd === 'segment_mend')[1];
  assert.deepEqual(mend, { sessionId: 'session-1', index: 1, durationMs: 30000, audioB64: 'b64(segment-1)' });
  assert.deepEqual(session.unwritten, []);
  // Told once, in the words of a full disk.
  const told = store.calls.filter(([cmd]) => cmd === 'notify_user').map(([, args]) => args);
  assert.deepEqual(told, [{ title: APP_TITLE, body: DISK_FULL_BODY, action: null }]);
  // The mended segment is sent once it is whole, like the others.
  const sent = store.calls.filter(([cmd]) => cmd === 'transcribe_segment').map(([, a]) => a.index);
  assert.deepEqual(sent.sort(), [0, 1, 2]);
});

test('pieces the disk refused make their segment written whole at its end', async () => {
  const store = fakeStore({
    segment_push: ({ audioB64 }) => {
      if (audioB64 === 'b64(piece-0b)') throw DISK_FULL;
      return { totalBytes: 1 };
    },
  });
  const session = newSession(store);
  session.pushChunk(chunk(0));
  session.pushChunk(chunk(0, 'piece-0b'));
  session.pushChunk(chunk(0, 'piece-0c'));
  session.push(segment(0, true, { blob: 'segment-0-whole' }));
  await session.flush();
  const writes = store.names().filter((cmd) => cmd !== 'notify_user');
  assert.deepEqual(writes, [
    'segment_begin',
    'segment_push',
    'segment_push',
    'segment_push',
    'segment_finish',
    'segment_mend',
  ]);
  assert.equal(store.calls.find(([cmd]) => cmd === 'segment_mend')[1].audioB64, 'b64(segment-0-whole)');
  assert.equal(store.names().filter((cmd) => cmd === 'notify_user').length, 1);
});

test('a segment the disk goes on refusing is kept, tried again, and sent from the copy at the end', async () => {
  const store = fakeStore({
    segment_push: ({ index }) => {
      if (index === 0) throw DISK_FULL;
      return { totalBytes: 1 };
    },
    segment_mend: () => {
      throw DISK_FULL;
    },
  });
  const session = newSession(store);
  session.push(segment(0, false));
  session.push(segment(1, false));
  await session.flush();
  assert.deepEqual(session.unwritten, [0]);
  const mends = () => store.calls.filter(([cmd]) => cmd === 'segment_mend').length;
  assert.equal(mends(), 2, 'tried at its own end and at the next one');
  assert.equal(
    store.calls.some(([cmd, args]) => cmd === 'transcribe_segment' && args.index === 0),
    false,
    'never sent from a disk that does not hold it',
  );

  session.push(segment(2, true));
  await session.finish(true);
  assert.equal(mends(), 4, 'and at the last segment and the end of the take');
  const fromMemory = store.calls.find(([cmd, args]) => cmd === 'transcribe_segment' && args.index === 0);
  assert.deepEqual(fromMemory[1], { sessionId: 'session-1', index: 0, audioB64: 'b64(segment-0)' });
  assert.equal(store.names().filter((cmd) => cmd === 'notify_user').length, 1);
});

test('speech readings are journalled as sealSpeechMs and speechMs; no reading leaves them out', async (t) => {
  const cases = [
    {
      name: 'a silent first segment and a spoken last one',
      readings: [
        { speechMs: 0, totalMs: 30000, unmeasuredMs: 0 },
        { speechMs: 900, totalMs: 30000, unmeasuredMs: 0 },
      ],
      roll: 0,
      finish: 900,
    },
    { name: 'no readings', readings: [null, null], roll: undefined, finish: undefined },
    {
      name: 'a failing snapshot',
      readings: [new Error('meter gone'), new Error('meter gone')],
      roll: undefined,
      finish: undefined,
    },
  ];
  for (const { name, readings, roll, finish } of cases) {
    await t.test(name, async () => {
      const store = fakeStore();
      const queue = [...readings];
      const session = newSession(store, {
        levelSnapshot: async () => {
          const next = queue.shift();
          if (next instanceof Error) throw next;
          return next;
        },
      });
      session.push(segment(0, false));
      session.push(segment(1, true));
      await session.flush();
      const rollArgs = store.calls.find(([cmd]) => cmd === 'segment_roll')[1];
      const finishArgs = store.calls.find(([cmd]) => cmd === 'segment_finish')[1];
      assert.equal(rollArgs.sealSpeechMs, roll);
      assert.equal('sealSpeechMs' in rollArgs, roll !== undefined);
      assert.equal(finishArgs.speechMs, finish);
      assert.equal('speechMs' in finishArgs, finish !== undefined);
    });
  }
});

test('the reading of a segment is taken when it is pushed, not when its write runs', async () => {
  const begin = deferred();
  const store = fakeStore({ segment_begin: () => begin.promise });
  let reads = 0;
  const session = newSession(store, { levelSnapshot: async () => ({ reads: ++reads }) });
  session.push(segment(0, false));
  session.push(segment(1, true));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(reads, 2, 'both readings taken while the first write still waits');
  begin.resolve('session-1');
  await session.flush();
});

test('discard right after a push waits for the finish before deleting the session', async () => {
  const store = fakeStore();
  const session = newSession(store);
  session.push(segment(0, true));
  await session.discard();
  assert.deepEqual(store.names(), [
    'segment_begin',
    'segment_push',
    'segment_finish',
    'discard_session',
  ]);
  assert.deepEqual(store.calls.at(-1)[1], { sessionId: 'session-1' });
  assert.equal(session.isActive, false);
});

test('a session that never opened finishes with null and discards nothing', async () => {
  const store = fakeStore({
    segment_begin: () => {
      throw 'Command segment_begin not found';
    },
  });
  const session = newSession(store);
  session.pushChunk(chunk(0));
  session.push(segment(0, true));
  assert.equal(await session.flush(), 'Command segment_begin not found');
  assert.equal(session.isActive, false);
  assert.equal(await session.finish(true), null);
  await session.discard();
  assert.deepEqual(store.names(), ['segment_begin', 'segment_begin']);
});

test('a take without a recording id sends it as null; a note take carries its note id', async () => {
  const store = fakeStore();
  const session = new RecordingSession({
    source: 'note-append',
    noteId: 'note-9',
    invoke: store.invoke,
    encode,
  });
  session.pushChunk(chunk(0));
  await session.flush();
  assert.deepEqual(store.calls[0][1], {
    source: 'note-append',
    mimeType: WEBM,
    noteId: 'note-9',
    recordingId: null,
  });
});

test('a final segment not marked last is sealed with a roll and never finished', async () => {
  const store = fakeStore();
  const session = newSession(store);
  session.push(segment(0, false));
  session.push(segment(1, false));
  await session.finish(true);
  assert.equal(store.names().includes('segment_finish'), false);
  assert.deepEqual(store.calls.at(-1), ['session_assemble', { sessionId: 'session-1', save: true }]);
});

test('the session commands without a take', async () => {
  const store = fakeStore({ list_orphan_sessions: () => [{ meta: {} }] });
  const commands = sessionCommands(store.invoke);
  assert.deepEqual(await commands.listOrphanSessions(), [{ meta: {} }]);
  await commands.discardSession('s-1');
  await commands.assembleSession('s-2');
  await commands.finishCallSession('s-3', false);
  assert.deepEqual(store.calls.slice(1), [
    ['discard_session', { sessionId: 's-1' }],
    ['session_assemble', { sessionId: 's-2', save: true }],
    ['session_assemble', { sessionId: 's-3', save: false }],
  ]);
  const failing = sessionCommands(async () => {
    throw 'down';
  });
  assert.deepEqual(await failing.listOrphanSessions(), []);
});
