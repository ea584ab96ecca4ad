// Both take flows in headless Chromium against a fake back end (fake_backend.js): the overlay
// page as the program ships it, driven by the shortcut and call events, and the main window's
// record button, clicked. Chromium's fake microphone plays a spoken recording in one browser and
// digital silence in another, and the program's own recorder, session client, speech meter,
// watch and capsule do the work. Every step waits for the call or event it checks.
//
// Run: node web/tests/browser/take_flows.chromium.mjs (needs chromium, espeak-ng, sox and the npm
// package playwright-core). CHROMIUM overrides the browser's path.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { makeRecordings, startRun } from './chromium_support.mjs';

const FAKE_BACKEND = fileURLToPath(new URL('./fake_backend.js', import.meta.url));
const OVERLAY = '/overlay.html';
const MAIN = '/tests/browser/take_flows_main.html';
const WEBM_OPUS = 'audio/webm;codecs=opus';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const SENTENCE = 'Quillan takes dictation. The quick brown fox jumps over the lazy dog.';
// Short enough that a take crosses two boundaries in a few seconds.
const TEST_SEGMENT_MS = 1200;
const RUN_LIMIT_MS = 170000;
const WAIT_MS = 20000;

const run = startRun('take-flows', RUN_LIMIT_MS);
const browsers = { spoken: null, silent: null };
let baseUrl = '';

before(async () => {
  const recordings = makeRecordings(run.dir, SENTENCE);
  baseUrl = await run.serve();
  browsers.spoken = await run.launch('spoken', recordings.played, FAKE_BACKEND);
  browsers.silent = await run.launch('silent', recordings.silent, FAKE_BACKEND);
});

after(async () => {
  await run.finish();
});

// A fresh page of `context` with the fake back end; `problems` collects what the page reported
// as errors.
async function open(context, pagePath, query = '') {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  // A missing file is reported by its address below; the browser's own favicon request is not
  // the page's.
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(message.text());
    }
  });
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (response.status() >= 400 && url.pathname !== '/favicon.ico') {
      problems.push(`${response.status()} ${url.pathname}`);
    }
  });
  await page.goto(`${baseUrl}${pagePath}${query}`);
  return { page, problems };
}

const until = (page, predicate, arg) =>
  page.waitForFunction(predicate, arg, { timeout: WAIT_MS, polling: 50 });
const calls = (page) => page.evaluate(() => window.__fake.calls.map(({ cmd, args }) => ({ cmd, args })));
const argsOf = (page, cmd) =>
  page.evaluate((name) => window.__fake.callsOf(name).map((call) => call.args), cmd);
const countOf = (page, cmd) => page.evaluate((name) => window.__fake.count(name), cmd);
const emittedOf = (page, event) =>
  page.evaluate((name) => window.__fake.emittedOf(name).map((entry) => entry.payload), event);
const deliver = (page, event, payload = null) =>
  page.evaluate(([name, value]) => window.__fake.deliver(name, value), [event, payload]);
const sessions = (page) =>
  page.evaluate(() => [...window.__fake.sessions.keys()].map((id) => window.__fake.session(id)));

// The overlay page once it listens for the shortcuts and has prepared its recording audio (the
// warm microphone is open and the speech meter loaded), as it has long before a user's first
// press.
async function openOverlay(context, query = '', { prepared = true } = {}) {
  const opened = await open(context, OVERLAY, query);
  await until(opened.page, () => window.__fake.hasListener('hotkey-recording-toggle'));
  if (prepared) {
    await until(opened.page, () =>
      window.__fake.loadedModules.some((url) => url.includes('speechMeterWorklet')),
    );
  }
  await opened.page.evaluate(() => {
    // Every look and label the capsule shows, in order.
    const capsule = document.getElementById('capsule');
    window.capsuleLooks = [];
    const note = () =>
      window.capsuleLooks.push({
        classes: [...capsule.classList],
        label: capsule.getAttribute('aria-label'),
      });
    new MutationObserver(note).observe(capsule, { attributes: true });
  });
  return opened;
}

const looks = (page) => page.evaluate(() => window.capsuleLooks);
const sawLook = (list, name) => list.some((look) => look.classes.includes(name));

// The first position of a command in the call list, or -1.
const firstAt = (list, cmd) => list.findIndex((call) => call.cmd === cmd);

function assertBefore(list, earlier, later) {
  const a = firstAt(list, earlier);
  const b = firstAt(list, later);
  assert.ok(a >= 0, `${earlier} was not called`);
  assert.ok(b >= 0, `${later} was not called`);
  assert.ok(a < b, `${earlier} came after ${later}`);
}

// A recording of one toggle take in the overlay: started, held until the session has `pieces`
// pieces on disk, stopped.
async function toggleTake(page, { pieces = 1, rolls = 0 } = {}) {
  const pushesBefore = await countOf(page, 'segment_push');
  await deliver(page, 'hotkey-recording-toggle');
  await until(
    page,
    ([from, wantPieces, wantRolls]) =>
      window.__fake.count('segment_push') >= from + wantPieces &&
      window.__fake.count('segment_roll') >= wantRolls,
    [pushesBefore, pieces, rolls],
  );
  await deliver(page, 'hotkey-recording-toggle');
}

test('overlay: a toggle take is streamed to disk, transcribed once and pasted', async () => {
  const { page, problems } = await openOverlay(browsers.spoken);
  await deliver(page, 'hotkey-recording-toggle');
  await until(page, () => window.__fake.count('segment_push') >= 2);
  const during = await page.evaluate(() => ({
    classes: [...document.getElementById('capsule').classList],
    label: document.getElementById('capsule').getAttribute('aria-label'),
  }));
  await deliver(page, 'hotkey-recording-toggle');
  await until(
    page,
    () =>
      window.__fake.count('discard_session') === 1 &&
      window.__fake.count('end_processing') === 1 &&
      window.__fake.count('forget_target_focus') === 1,
  );

  assert.ok(during.classes.includes('recording'), `capsule while recording: ${during.classes}`);
  assert.equal(during.label, 'Quillan is recording');

  const list = await calls(page);
  for (const [earlier, later] of [
    ['capture_target_focus', 'try_acquire_recording_lock'],
    ['try_acquire_recording_lock', 'ensure_recording_permissions'],
    ['ensure_recording_permissions', 'pipeline_begin'],
    ['ensure_recording_permissions', 'segment_begin'],
    ['segment_begin', 'release_recording_lock'],
    ['release_recording_lock', 'begin_processing'],
    ['begin_processing', 'transcribe_audio'],
    ['transcribe_audio', 'auto_insert_text'],
    ['auto_insert_text', 'discard_session'],
    ['auto_insert_text', 'end_processing'],
    ['auto_insert_text', 'forget_target_focus'],
  ]) {
    assertBefore(list, earlier, later);
  }

  const [capture] = await argsOf(page, 'capture_target_focus');
  const id = capture.recordingId;
  assert.match(id, UUID);
  assert.deepEqual(await argsOf(page, 'ensure_recording_permissions'), [{ forInsert: true }]);
  assert.deepEqual(await argsOf(page, 'pipeline_begin'), [{ recordingId: id, source: 'overlay' }]);
  const [begin] = await argsOf(page, 'segment_begin');
  assert.deepEqual(begin, { source: 'overlay', mimeType: WEBM_OPUS, noteId: null, recordingId: id });
  assert.ok(
    (await argsOf(page, 'broadcast_recording_state')).some((args) => args.state === 'recording'),
  );

  const [upload] = await argsOf(page, 'transcribe_audio');
  assert.equal(upload.save, false);
  assert.equal(upload.durationMs, null);
  assert.equal(upload.recordingId, id);
  assert.equal(upload.silent, false, 'a spoken take was sent as silent');
  assert.equal(upload.mimeType, WEBM_OPUS);
  assert.deepEqual(await argsOf(page, 'auto_insert_text'), [
    { text: 'Hello from the fake microphone', recordingId: id },
  ]);
  assert.deepEqual(await argsOf(page, 'forget_target_focus'), [{ recordingId: id }]);

  // Every byte that was uploaded had reached the disk, piece by piece, as it was spoken.
  const [session] = await sessions(page);
  assert.ok(session.pushes.length >= 2, `${session.pushes.length} pieces on disk`);
  assert.ok(session.pushes.every((push) => push.index === 0));
  const onDisk = session.pushes.reduce((sum, push) => sum + push.bytes, 0);
  const uploaded = await page.evaluate((b64) => atob(b64).length, upload.audioB64);
  assert.equal(onDisk, uploaded, 'the session on disk is not the uploaded take');
  assert.equal(session.seals.length, 1);
  assert.equal(session.seals[0].index, 0);
  assert.ok(session.seals[0].durationMs >= 1500, `a ${session.seals[0].durationMs} ms segment`);
  assert.ok(session.seals[0].speechMs > 0, 'the spoken segment was journalled without speech');
  assert.equal(session.discarded, true);
  // A take that never crossed a boundary is transcribed from memory only.
  assert.equal(await countOf(page, 'transcribe_segment'), 0);
  assert.equal(await countOf(page, 'session_assemble'), 0);

  assert.ok(sawLook(await looks(page), 'flash-ok'), 'no green flash for the paste');
  assert.deepEqual(problems, []);
  await page.close();
});

test('overlay: a take that crosses segment boundaries is sealed, transcribed while spoken and assembled', async () => {
  const { page, problems } = await openOverlay(browsers.spoken, `?segmentMs=${TEST_SEGMENT_MS}`);
  // No paste target: the take becomes a note.
  await page.evaluate(() => window.__fake.answer('capture_target_focus', false));
  await toggleTake(page, { rolls: 2 });
  await until(page, () => window.__fake.emittedOf('note-added').length === 1);
  await until(page, () => window.__fake.count('discard_session') === 1);

  assert.deepEqual(await argsOf(page, 'ensure_recording_permissions'), [{ forInsert: false }]);
  const [session] = await sessions(page);
  const seals = session.seals.map((seal) => seal.index);
  const last = seals.length - 1;
  assert.ok(last >= 2, `only ${seals.length} segments`);
  assert.deepEqual(
    seals,
    seals.map((_, index) => index),
  );

  const list = await calls(page);
  const rolls = await argsOf(page, 'segment_roll');
  rolls.forEach((roll, index) => {
    assert.equal(roll.sealIndex, index);
    assert.equal(roll.openIndex, index + 1);
    // A boundary comes when the segment timer fires, late on a loaded machine. A segment is
    // counted from the moment the one before it had ended, which on a loaded machine is a little
    // after the timer that cut it: the segment after a slow end counts that much less.
    assert.ok(
      roll.sealDurationMs >= TEST_SEGMENT_MS - 500 && roll.sealDurationMs < TEST_SEGMENT_MS + 1500,
      `segment ${index} lasted ${roll.sealDurationMs} ms`,
    );
    assert.ok(roll.sealSpeechMs > 0, `spoken segment ${index} journalled without speech`);
  });
  assert.deepEqual(
    (await argsOf(page, 'segment_finish')).map((args) => args.index),
    [last],
  );

  // Each piece went to the open segment: none after its segment was sealed.
  let sealed = -1;
  for (const call of list) {
    if (call.cmd === 'segment_roll') sealed = call.args.sealIndex;
    if (call.cmd === 'segment_push') assert.ok(call.args.index > sealed, 'a piece after its seal');
  }

  // Every segment was transcribed exactly once, the sealed ones while the take still ran.
  const transcribed = (await argsOf(page, 'transcribe_segment')).map((args) => args.index);
  assert.deepEqual(
    [...transcribed].sort((a, b) => a - b),
    seals,
  );
  const stopAt = list.findIndex((call) => call.cmd === 'release_recording_lock');
  assert.ok(
    list.slice(0, stopAt).filter((call) => call.cmd === 'transcribe_segment').length >= 2,
    'no segment was transcribed while the take ran',
  );
  assertBefore(list, 'segment_finish', 'session_assemble');
  assert.deepEqual(await argsOf(page, 'session_assemble'), [
    { sessionId: session.id, save: true },
  ]);
  assert.equal(await countOf(page, 'transcribe_audio'), 0, 'a long take was uploaded whole');

  const [note] = await emittedOf(page, 'note-added');
  assert.equal(note.transcription, seals.map((index) => `words of segment ${index}`).join(' '));
  assert.deepEqual(await argsOf(page, 'notify_notice'), [{ id: 'saved-in-app' }]);
  assert.ok(sawLook(await looks(page), 'flash-saved'), 'no orange flash for the note');
  assert.deepEqual(problems, []);
  await page.close();
});

test('overlay: a tap shorter than 300 ms is dropped without a transcription or a session', async () => {
  const { page, problems } = await openOverlay(browsers.spoken);
  // The release comes while the lock and the permission are still being asked for.
  await page.evaluate(() => {
    window.__fake.deliver('hotkey-ptt-start');
    window.__fake.deliver('hotkey-ptt-stop');
  });
  await until(page, () =>
    window.__fake.emittedOf('overlay-toast').some((t) => t.payload.message === 'Recording too short'),
  );
  await until(page, () => window.__fake.count('forget_target_focus') === 1);
  await until(page, () => [...window.__fake.sessions.values()].every((s) => s.discarded));

  const [toast] = await emittedOf(page, 'overlay-toast');
  assert.deepEqual(toast, { message: 'Recording too short', type: 'info', duration: 3500 });
  const [capture] = await argsOf(page, 'capture_target_focus');
  assert.deepEqual(await argsOf(page, 'discard_recording'), [{ recordingId: capture.recordingId }]);
  assert.equal(await countOf(page, 'release_recording_lock'), 1);
  assert.equal(await countOf(page, 'transcribe_audio'), 0);
  assert.equal(await countOf(page, 'begin_processing'), 0, 'a dropped take was counted');
  assert.ok(sawLook(await looks(page), 'flash-info'), 'no blue flash');
  assert.deepEqual(problems, []);
  await page.close();
});

test('overlay: a silent take is sent flagged silent and ends as "No speech detected"', async () => {
  const { page, problems } = await openOverlay(browsers.silent);
  await toggleTake(page, { pieces: 1 });
  await until(page, () => window.__fake.count('discard_session') === 1);

  const [upload] = await argsOf(page, 'transcribe_audio');
  assert.equal(upload.silent, true, 'digital silence was sent as sound');
  const toasts = await emittedOf(page, 'overlay-toast');
  assert.deepEqual(toasts, [{ message: 'No speech detected', type: 'info', duration: 3500 }]);
  assert.deepEqual(await argsOf(page, 'notify_user'), [
    { title: 'Quillan Deruz', body: 'No speech detected — no note was created.', action: null },
  ]);
  const [session] = await sessions(page);
  assert.equal(session.seals[0].speechMs, 0, 'the silent segment was journalled with speech');
  assert.equal(await countOf(page, 'auto_insert_text'), 0);
  assert.equal(await countOf(page, 'defer_recording'), 0, 'a silent take was held for a retry');
  assert.ok(sawLook(await looks(page), 'flash-info'));
  assert.deepEqual(problems, []);
  await page.close();
});

test('overlay: a refusal by the permission gate records nothing and frees the lock', async () => {
  const { page, problems } = await openOverlay(browsers.spoken);
  const message =
    'Microphone access for Quillan is switched off, so recording will not work. Turn it back on in Settings → Privacy & security → Microphone.';
  await page.evaluate(
    (text) =>
      window.__fake.answer('ensure_recording_permissions', {
        ok: false,
        microphone: 'denied',
        accessibility: 'unknown',
        message: text,
      }),
    message,
  );
  await deliver(page, 'hotkey-recording-toggle');
  await until(page, () => window.__fake.count('forget_target_focus') === 1);

  assert.deepEqual(await emittedOf(page, 'overlay-toast'), [
    { message, type: 'error', duration: 8000 },
  ]);
  assert.equal(await countOf(page, 'release_recording_lock'), 1);
  for (const cmd of ['pipeline_begin', 'segment_begin', 'transcribe_audio', 'begin_processing']) {
    assert.equal(await countOf(page, cmd), 0, `${cmd} after a refusal`);
  }
  assert.equal(await page.evaluate(() => window.__fake.state.lock), false);
  assert.ok(sawLook(await looks(page), 'flash-err'), 'no red flash');
  assert.deepEqual(problems, []);
  await page.close();
});

test('overlay: a microphone the browser refuses is reported with the settings action', async () => {
  const { page } = await openOverlay(browsers.spoken, '?micDenied=1', { prepared: false });
  await deliver(page, 'hotkey-recording-toggle');
  await until(page, () => window.__fake.count('notify_user') === 1);
  await until(page, () => window.__fake.count('forget_target_focus') === 1);

  const [notice] = await argsOf(page, 'notify_user');
  assert.equal(notice.title, 'Quillan cannot use the microphone');
  assert.equal(notice.action, 'settings:microphone');
  assert.deepEqual(await emittedOf(page, 'overlay-toast'), [
    { message: notice.body, type: 'error', duration: 8000 },
  ]);
  assert.equal(await countOf(page, 'release_recording_lock'), 1);
  assert.equal(await countOf(page, 'segment_begin'), 0);
  assert.equal(await countOf(page, 'transcribe_audio'), 0);
  const broadcasts = await argsOf(page, 'broadcast_recording_state');
  assert.equal(broadcasts.at(-1).state, 'idle', 'the failed take still counts as recording');
  assert.ok(sawLook(await looks(page), 'flash-err'));
  await page.close();
});

test('overlay: while the other window holds the lock, a press records nothing and a toggle stops it', async () => {
  const { page, problems } = await openOverlay(browsers.spoken);
  await page.evaluate(() => {
    window.__fake.state.lockElsewhere = true;
  });
  await deliver(page, 'hotkey-ptt-start');
  await until(page, () => window.__fake.count('forget_target_focus') === 1);
  assert.equal(await countOf(page, 'try_acquire_recording_lock'), 1);
  for (const cmd of ['ensure_recording_permissions', 'segment_begin', 'pipeline_begin']) {
    assert.equal(await countOf(page, cmd), 0, `${cmd} without the lock`);
  }
  assert.deepEqual(await emittedOf(page, 'overlay-toast'), [], 'a refused lock was announced');

  await deliver(page, 'hotkey-recording-toggle');
  await until(page, () => window.__fake.emittedOf('stop-recording').length === 1);
  assert.equal(await countOf(page, 'try_acquire_recording_lock'), 1, 'the toggle tried to record');
  assert.deepEqual(problems, []);
  await page.close();
});

test('overlay: a second take records while the first is transcribed and waits its turn', async () => {
  const { page, problems } = await openOverlay(browsers.spoken);
  await page.evaluate(() => window.__fake.hold('transcribe_audio'));
  await toggleTake(page);
  await until(page, () => window.__fake.heldCount('transcribe_audio') === 1);
  await until(page, () => document.getElementById('capsule').classList.contains('processing'));
  const transcribing = await page.evaluate(() =>
    document.getElementById('capsule').getAttribute('aria-label'),
  );

  await toggleTake(page);
  await until(page, () => window.__fake.count('begin_processing') === 2);
  assert.equal(await countOf(page, 'transcribe_audio'), 1, 'the second take did not wait');

  await page.evaluate(() => window.__fake.release('transcribe_audio'));
  await until(page, () => window.__fake.heldCount('transcribe_audio') === 1);
  await page.evaluate(() => window.__fake.release('transcribe_audio'));
  await until(page, () => window.__fake.count('end_processing') === 2);
  await until(page, () => window.__fake.count('forget_target_focus') === 2);

  assert.equal(transcribing, 'Quillan is transcribing');
  const ids = (await argsOf(page, 'capture_target_focus')).map((args) => args.recordingId);
  assert.notEqual(ids[0], ids[1]);
  const list = await calls(page);
  const uploads = list.filter((call) => call.cmd === 'transcribe_audio');
  const pastes = list.filter((call) => call.cmd === 'auto_insert_text');
  assert.deepEqual(
    uploads.map((call) => call.args.recordingId),
    ids,
  );
  assert.deepEqual(
    pastes.map((call) => call.args.recordingId),
    ids,
  );
  assert.ok(list.indexOf(pastes[0]) < list.indexOf(uploads[1]), 'the second upload came first');
  const looksSeen = await looks(page);
  assert.ok(sawLook(looksSeen, 'processing') && sawLook(looksSeen, 'flash-ok'));
  assert.equal(
    await page.evaluate(() => document.getElementById('capsule').classList.contains('processing')),
    false,
  );
  assert.deepEqual(problems, []);
  await page.close();
});

test('overlay: a call take is saved as a note that is not announced', async () => {
  const { page, problems } = await openOverlay(browsers.spoken);
  await deliver(page, 'call-detected', { bundleId: 'zoom', appName: 'Zoom' });
  assert.ok(
    await page.evaluate(() => document.getElementById('capsule').classList.contains('call-offer')),
  );
  await deliver(page, 'call-record-request');
  await until(page, () => window.__fake.count('segment_push') >= 1);
  await deliver(page, 'stop-recording', {});
  await until(page, () => window.__fake.emittedOf('note-added').length === 1);
  await until(page, () => window.__fake.count('discard_session') === 1);

  assert.equal(await countOf(page, 'capture_target_focus'), 0);
  assert.deepEqual(await argsOf(page, 'ensure_recording_permissions'), [{ forInsert: false }]);
  const [upload] = await argsOf(page, 'transcribe_audio');
  assert.equal(upload.save, true);
  assert.ok(upload.durationMs >= 900, `a ${upload.durationMs} ms call take`);
  const [note] = await emittedOf(page, 'note-added');
  assert.equal(note.recordingId, upload.recordingId);
  assert.equal(await countOf(page, 'notify_notice'), 0, 'the call note was announced');
  const seen = await looks(page);
  assert.ok(sawLook(seen, 'flash-saved'));
  assert.ok(seen.some((look) => !look.classes.includes('call-offer')), 'the offer stayed');
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- the record button of the main window ----

async function openMain(context) {
  const opened = await open(context, MAIN);
  await until(opened.page, () => window.quillanMain !== undefined);
  return opened;
}

const store = (page, key) => page.evaluate((name) => window.quillanMain.store[name], key);
const setStore = (page, values) =>
  page.evaluate((entries) => {
    const target = window.quillanMain.store;
    for (const [key, value] of Object.entries(entries)) {
      if (key === 'settings') Object.assign(target.settings, value);
      else target[key] = value;
    }
  }, values);
const button = (page) =>
  page.evaluate(() => {
    const element = document.querySelector('.mic-btn');
    return { classes: [...element.classList], title: element.title };
  });

// One button take: clicked, held until `pieces` more pieces are on disk, clicked again.
async function buttonTake(page, pieces = 1) {
  const before = await countOf(page, 'segment_push');
  await page.click('.mic-btn');
  await until(page, (from) => window.__fake.count('segment_push') >= from, before + pieces);
  await page.click('.mic-btn');
}

test('record button: a take is saved as a note in the list and its audio discarded', async () => {
  const { page, problems } = await openMain(browsers.spoken);
  assert.equal((await button(page)).title, 'Start recording');
  await page.click('.mic-btn');
  await until(page, () => window.__fake.count('segment_push') >= 2);
  await until(page, () => window.__fake.emittedOf('overlay-volume').length >= 5);
  const during = await button(page);
  await page.click('.mic-btn');
  await until(page, () => window.quillanMain.store.notes.length === 1);
  await until(page, () => window.__fake.count('discard_session') === 1);
  await until(page, () => window.quillanMain.store.notes[0].autoTitle === 'A better title');

  assert.ok(during.classes.includes('recording'));
  assert.equal(during.title, 'Stop recording');
  assert.deepEqual(await argsOf(page, 'ensure_recording_permissions'), [{ forInsert: false }]);
  const [begin] = await argsOf(page, 'pipeline_begin');
  assert.equal(begin.source, 'button');
  assert.match(begin.recordingId, UUID);
  const [session] = await argsOf(page, 'segment_begin');
  assert.deepEqual(session, {
    source: 'button',
    mimeType: WEBM_OPUS,
    noteId: null,
    recordingId: begin.recordingId,
  });
  const [upload] = await argsOf(page, 'transcribe_audio');
  assert.equal(upload.save, true);
  assert.equal(upload.recordingId, begin.recordingId);
  assert.equal(upload.silent, false);
  assert.ok(upload.durationMs >= 1500, `a ${upload.durationMs} ms take`);
  const volumes = await emittedOf(page, 'overlay-volume');
  for (const { levels } of volumes) {
    assert.equal(levels.length, 9);
    assert.ok(levels.every((level) => level >= 0 && level <= 1));
  }
  assert.ok(
    volumes.some(({ levels }) => levels.some((level) => level > 0)),
    'speech never moved the bars',
  );
  const list = await calls(page);
  assertBefore(list, 'release_recording_lock', 'transcribe_audio');
  assertBefore(list, 'transcribe_audio', 'discard_session');
  assert.ok((await countOf(page, 'hide_overlay')) >= 1);
  assert.deepEqual(await argsOf(page, 'generate_note_title'), [
    { text: 'Hello from the fake microphone' },
  ]);
  assert.deepEqual(problems, []);
  await page.close();
});

// The mend: the key guard applies to a click that would start a take, never to one that stops
// a running capture.
test('record button: a running take stops without a key; only a new take asks for one', async () => {
  const { page, problems } = await openMain(browsers.spoken);
  await page.click('.mic-btn');
  await until(page, () => window.__fake.count('segment_push') >= 1);
  // Settings arrive during the take: relay off, no key saved.
  await setStore(page, {
    settingsLoaded: true,
    proxyEnabled: false,
    settings: { geminiApiKey: '', modelName: 'gemini-2.5-flash' },
  });
  await page.click('.mic-btn');
  await until(
    page,
    () => window.quillanMain.store.notes.length === 1 || window.quillanMain.store.settingsPanelOpen,
  );
  assert.equal(await store(page, 'settingsPanelOpen'), false, 'the stop click opened Settings');
  assert.equal(await countOf(page, 'transcribe_audio'), 1);

  await page.click('.mic-btn');
  await until(page, () => window.quillanMain.store.settingsPanelOpen === true);
  assert.equal(await store(page, 'settingsPanelRequired'), true);
  assert.equal(await countOf(page, 'try_acquire_recording_lock'), 1, 'a take started without a key');

  // A shortcut take of the overlay shows here as "recording": the click stops it too.
  await setStore(page, { settingsPanelOpen: false, settingsPanelRequired: false });
  await page.evaluate(() => {
    window.__fake.state.lockElsewhere = true;
    window.__fake.deliver('recording-state', { state: 'recording' });
  });
  await until(page, () => window.quillanMain.store.isRecording === true);
  await page.click('.mic-btn');
  await until(page, () => window.__fake.emittedOf('stop-recording').length === 1);
  assert.equal(await store(page, 'settingsPanelOpen'), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('record button: a refused lock or permission is said in a toast and nothing records', async () => {
  const { page, problems } = await openMain(browsers.spoken);
  await page.evaluate(() => {
    window.__fake.state.lockElsewhere = true;
  });
  await page.click('.mic-btn');
  await until(page, () => window.quillanMain.store.toast !== null);
  assert.deepEqual(await store(page, 'toast'), {
    message: 'Already recording — release the hotkey first',
    type: 'info',
  });

  await page.evaluate(() => {
    window.__fake.state.lockElsewhere = false;
    window.__fake.answer('ensure_recording_permissions', { ok: false, message: 'Mic is off' });
  });
  await page.click('.mic-btn');
  await until(page, () => window.quillanMain.store.toast?.message === 'Mic is off');
  assert.equal((await store(page, 'toast')).type, 'error');
  assert.equal(await countOf(page, 'release_recording_lock'), 1);
  assert.equal(await countOf(page, 'segment_begin'), 0);
  assert.equal(await page.evaluate(() => window.__fake.state.lock), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('record button: a click during a transcription starts a second take that waits its turn', async () => {
  const { page, problems } = await openMain(browsers.spoken);
  await page.evaluate(() => window.__fake.hold('transcribe_audio'));
  await buttonTake(page);
  await until(page, () => window.__fake.heldCount('transcribe_audio') === 1);
  await until(page, () => document.querySelector('.mic-btn').classList.contains('processing'));
  assert.equal(
    (await button(page)).title,
    'Start another recording — it will be transcribed next',
  );
  assert.equal(await page.locator('.mic-spinner').count(), 1);

  await buttonTake(page);
  await until(page, () => document.querySelector('.mic-queue')?.textContent === '1 recording waiting');
  assert.equal(await countOf(page, 'transcribe_audio'), 1, 'the second take did not wait');

  await page.evaluate(() => window.__fake.releaseAll('transcribe_audio'));
  await until(page, () => window.quillanMain.store.notes.length === 2);
  await until(page, () => document.querySelector('.mic-queue') === null);
  const ids = (await argsOf(page, 'pipeline_begin')).map((args) => args.recordingId);
  assert.notEqual(ids[0], ids[1]);
  assert.deepEqual(
    (await argsOf(page, 'transcribe_audio')).map((args) => args.recordingId),
    ids,
  );
  // Newest first.
  assert.deepEqual(
    (await store(page, 'notes')).map((note) => note.recordingId),
    [ids[1], ids[0]],
  );
  assert.equal(await countOf(page, 'begin_processing'), 2);
  await until(page, () => window.__fake.count('end_processing') === 2);
  assert.deepEqual(problems, []);
  await page.close();
});

test('record button: a take stopped at once is too short and leaves nothing behind', async () => {
  const { page, problems } = await openMain(browsers.spoken);
  // Both clicks from inside the page, the second as soon as the take is under way (its job is
  // listed): clicks sent from here one after the other can be far enough apart on a busy machine
  // to make a real take.
  await page.evaluate(async () => {
    const button = document.querySelector('.mic-btn');
    button.click();
    while (!(window.quillanMain.store.jobs?.length > 0)) {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    button.click();
  });
  await until(page, () => window.quillanMain.store.toast?.message === 'Recording too short');
  await until(page, () => [...window.__fake.sessions.values()].every((s) => s.discarded));
  const [begin] = await argsOf(page, 'pipeline_begin');
  assert.deepEqual(await argsOf(page, 'discard_recording'), [{ recordingId: begin.recordingId }]);
  assert.equal(await countOf(page, 'transcribe_audio'), 0);
  assert.ok((await countOf(page, 'hide_overlay')) >= 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test('record button: call recording says it is not available yet and records the microphone', async () => {
  const { page, problems } = await openMain(browsers.spoken);
  await setStore(page, { settings: { callRecordingEnabled: true } });
  await page.click('.mic-btn');
  await until(page, () => window.quillanMain.store.toast !== null);
  const toast = await store(page, 'toast');
  assert.match(toast.message, /not available in this version yet/);
  const [asked] = await page.evaluate(() => window.__fake.callsOf('system_audio_supported'));
  assert.equal(asked.rejected, 'Command system_audio_supported not found');
  await until(page, () => window.__fake.count('segment_push') >= 1);
  assert.equal((await argsOf(page, 'segment_begin'))[0].source, 'button');
  await page.click('.mic-btn');
  await until(page, () => window.quillanMain.store.notes.length === 1);
  assert.equal(await countOf(page, 'call_recording_start'), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('record button: a stuck "recording" look is cleared when nothing records', async () => {
  const { page, problems } = await openMain(browsers.spoken);
  await setStore(page, { isRecording: true });
  await page.evaluate(() => window.quillanMain.reconcileRecordingState());
  await until(page, () => window.quillanMain.store.isRecording === false);
  assert.equal(await countOf(page, 'is_recording_active'), 1);
  assert.deepEqual(problems, []);
  await page.close();
});
