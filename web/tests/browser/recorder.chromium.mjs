// The recorder, the speech meter and the warm microphone in headless Chromium, whose fake
// microphone plays a WAV file: a spoken recording in one browser, digital silence in another.
// Chromium records with its own MediaRecorder (WebM/Opus), unlike WebKitGTK, so this covers the
// recorder's native path; a second page forces our own WebM recorder, so that Chromium's decoder
// checks our WebM writer too. The page decodes what was recorded.
//
// Pages whose worklet modules load slowly (as on a loaded machine) check that the first take
// after a page load is timed from its first captured audio, and that a speech meter prepared at
// page load hears a silent take from its start.
//
// Run: node web/tests/browser/recorder.chromium.mjs (needs chromium, espeak-ng, sox and the npm
// package playwright-core). CHROMIUM overrides the browser's path.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { sh, startRun } from './chromium_support.mjs';

const PAGE = '/tests/browser/recorder_page.html';
const WEBM_OPUS = 'audio/webm;codecs=opus';
const TOLERANCE_MS = 100;
const SENTENCE = 'Quillan takes dictation. The quick brown fox jumps over the lazy dog.';
// Silence before and after the speech in the played file: the fake device starts playing when it
// opens, a little before the media recorder starts, so the speech lies wholly inside the take.
const LEAD_MS = 500;
const TAIL_MS = 1000;
// The whole run, browsers included, ends well inside CTest's limit whatever hangs.
const RUN_LIMIT_MS = 90000;
const CHECK_LIMIT_MS = 20000;
// How much longer every worklet module takes to load on the slow pages.
const SLOW_MODULES_MS = 300;

// The run; `before()` adds the length of the played speech to it as `speechMs`.
const run = startRun('recorder.chromium', RUN_LIMIT_MS);
let baseUrl = '';

// The spoken file (speech trimmed at the page's speech level, padded with silence) and a file of
// digital silence, both 48 kHz mono.
function makeRecordings(dir) {
  const spoken = path.join(dir, 'spoken.wav');
  const speech = path.join(dir, 'speech.wav');
  const played = path.join(dir, 'played.wav');
  const silent = path.join(dir, 'silent.wav');
  sh('espeak-ng', ['-w', spoken, SENTENCE]);
  const trim = 'silence 1 0 2% reverse silence 1 0 2% reverse'.split(' ');
  sh('sox', [spoken, '-r', '48000', '-c', '1', speech, ...trim]);
  sh('sox', [speech, played, 'pad', `${LEAD_MS / 1000}`, `${TAIL_MS / 1000}`]);
  sh('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', silent, 'trim', '0', '10']);
  const speechMs = Math.round(Number(sh('soxi', ['-D', speech]).trim()) * 1000);
  return { played, silent, speechMs };
}

// A browser whose microphone plays `wavPath`, with the test page in its first tab.
async function launch(name, wavPath, query = '') {
  const context = await run.launch(name, wavPath);
  return { context, ...(await open(context, query, context.pages()[0])) };
}

// The test page in a tab of `context` (a new one unless given), once its checks are there.
async function open(context, query = '', tab = undefined) {
  const page = tab ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  await page.goto(`${baseUrl}${PAGE}${query}`);
  await page.waitForFunction(() => window.quillanChecks !== undefined, null, { timeout: 10000 });
  return { page, problems };
}

// Runs one page check with a bound of its own.
function check(page, name, args = {}) {
  return page.evaluate(
    ([check, values]) => window.quillanChecks[check](values),
    [name, args],
    { timeout: CHECK_LIMIT_MS },
  );
}

const recordings = { played: '', silent: '' };

before(async () => {
  Object.assign(recordings, makeRecordings(run.dir));
  run.speechMs = recordings.speechMs;
  assert.ok(run.speechMs > 2000, `the spoken recording is only ${run.speechMs} ms long`);
  baseUrl = await run.serve();
});

after(() => run.finish());

function assertDecodesToTake(take, label) {
  assert.ok(take.header, `${label}: no WebM header at the start`);
  assert.ok(
    Math.abs(take.decodedMs - take.durationMs) <= TOLERANCE_MS,
    `${label}: decoded ${take.decodedMs} ms of a ${take.durationMs} ms take`,
  );
}

// A take of the spoken recording: whole, in pieces that make the take, its speech kept whole,
// and heard as sound by the speech meter.
function assertSpokenTake(take, label) {
  assert.equal(take.mimeType, WEBM_OPUS);
  assert.equal(take.stateAtStart, 'recording');
  assertDecodesToTake(take, label);
  assert.ok(take.chunkCount >= 2, `${take.chunkCount} chunks`);
  assert.deepEqual(take.chunkTags, [`0 ${WEBM_OPUS}`]);
  assert.ok(take.chunksAreTake, 'the chunks together are not the take');
  assert.ok(take.span !== null, 'the recording is silent');
  assert.ok(
    Math.abs(take.span.spanMs - run.speechMs) <= TOLERANCE_MS,
    `speech of ${take.span.spanMs} ms recorded, ${run.speechMs} ms played`,
  );
  assert.ok(take.firstPiece?.header, 'the first piece has no header');
  const firstMs = take.firstPiece.decodedMs;
  assert.ok(firstMs >= 500, `the first piece holds ${firstMs} ms`);

  assert.equal(take.meterReady, true, 'the speech meter did not come up');
  assert.ok(take.reading !== null, 'the speech meter gave no reading');
  assert.equal(take.silent, false, `a spoken take read silent: ${JSON.stringify(take.reading)}`);
  assert.ok(
    take.reading.speechMs >= run.speechMs / 2,
    `${take.reading.speechMs} ms of sound heard in ${run.speechMs} ms of speech`,
  );
}

// A 2.5 s take cut every second: three segments, the last marked, each decoding by itself.
function assertSegmentsDecode(take, label) {
  assert.deepEqual(
    take.segments.map(({ index, last }) => [index, last]),
    [
      [0, false],
      [1, false],
      [2, true],
    ],
  );
  for (const segment of take.segments) {
    assertDecodesToTake(segment, `${label} ${segment.index}`);
  }
}

// The take ends in the silence after the speech, wherever the device's start falls.
const spokenLengthMs = () => LEAD_MS + run.speechMs + TAIL_MS / 2;

function describeSpokenTake(take) {
  return (
    `${take.decodedMs} ms decoded of ${take.durationMs} ms; ` +
    `speech ${take.span?.spanMs} ms of ${run.speechMs} ms; meter ${JSON.stringify(take.reading)}`
  );
}

test('with a spoken recording as the microphone', async (t) => {
  const { context, page, problems } = await launch('spoken', recordings.played);

  await t.test('Chromium records WebM/Opus with its own MediaRecorder, no bridge', async () => {
    const found = await check(page, 'environment');
    assert.equal(found.bridge, 'undefined');
    assert.equal(found.nativeWebm, true);
    assert.equal(found.selected, WEBM_OPUS);
    assert.equal(found.nativeRecorder, true, 'the own recorder was chosen over the native one');
  });

  await t.test('a spoken take decodes to its length and keeps the speech whole', async (t) => {
    const take = await check(page, 'meteredTake', { lengthMs: spokenLengthMs() });
    t.diagnostic(`spoken take: ${describeSpokenTake(take)}`);
    assertSpokenTake(take, 'spoken take');
  });

  await t.test('a one-second take is one segment that decodes', async () => {
    const take = await check(page, 'meteredTake', { lengthMs: 1000 });
    assertDecodesToTake(take, 'one-second take');
    assert.equal(take.segmentCount, 1);
    assert.ok(take.blobIsOnlySegment, 'the take is not its one segment');
  });

  // Chromium's MediaRecorder drops the unfinished last Opus frame (up to 60 ms) when it stops, so
  // each segment may lose that much at its end; no more.
  await t.test('every segment of a cut take decodes by itself to its own length', async () => {
    const take = await check(page, 'segmentedTake', { lengthMs: 2500, segmentMs: 1000 });
    assertSegmentsDecode(take, 'segment');
  });

  await t.test('the warm microphone starts takes on its open stream and keeps it', async (t) => {
    const { afterWarmUp, takes } = await check(page, 'warmTakes', { lengthMs: 1000 });
    t.diagnostic(`warm takes started after ${takes.map((take) => take.startWaitMs).join(', ')} ms`);
    assert.deepEqual(afterWarmUp, { usable: true, requests: 1 });
    takes.forEach((take, i) => {
      const label = `warm take ${i + 1}`;
      assert.equal(take.sameStream, true, `${label} recorded another stream`);
      assert.equal(take.requests, 1, `${label} asked for the microphone again`);
      assert.equal(take.stateAtStart, 'recording');
      assertDecodesToTake(take, label);
      assert.equal(take.usableAfter, true, `${label} left the warm stream unusable`);
      assert.equal(take.trackState, 'live');
    });
  });

  assert.deepEqual(problems, [], 'the page reported errors');

  // Our recorder in a fresh page whose worklet modules load slowly: the first take starts while
  // the page is still preparing.
  const own = await open(context, `?recorder=own&slowModules=${SLOW_MODULES_MS}`);

  await t.test('a page can record with our WebM recorder instead of the MediaRecorder', async () => {
    const found = await check(own.page, 'environment');
    assert.equal(found.selected, WEBM_OPUS);
    assert.equal(found.ownRecorder, true, 'the page did not record with our recorder');
  });

  await t.test('our first take after the page loads decodes to its full length', async (t) => {
    const take = await check(own.page, 'take', { lengthMs: 1000 });
    t.diagnostic(`first take counted after ${take.startWaitMs} ms`);
    assert.equal(take.mimeType, WEBM_OPUS);
    assertDecodesToTake(take, 'first take');
    assert.ok(take.durationMs >= 1000, `a ${take.durationMs} ms take`);
  });

  await t.test('our spoken take decodes in Chromium and keeps the speech whole', async (t) => {
    await check(own.page, 'prepared');
    const take = await check(own.page, 'meteredTake', { lengthMs: spokenLengthMs() });
    t.diagnostic(`our spoken take: ${describeSpokenTake(take)}`);
    assertSpokenTake(take, 'our spoken take');
  });

  // Our recorder loses no sample at a boundary, so the segments together hold the whole take.
  await t.test('our segments decode by themselves and together hold the whole take', async () => {
    const take = await check(own.page, 'segmentedTake', { lengthMs: 2500, segmentMs: 1000 });
    assertSegmentsDecode(take, 'our segment');
    const sum = (key) => take.segments.reduce((total, segment) => total + segment[key], 0);
    assert.ok(
      Math.abs(sum('decodedMs') - sum('durationMs')) <= TOLERANCE_MS,
      `the segments decode to ${sum('decodedMs')} ms of ${sum('durationMs')} ms`,
    );
  });

  assert.deepEqual(own.problems, [], 'the page with our recorder reported errors');
});

test('with digital silence as the microphone', async (t) => {
  const { page, problems } = await launch(
    'silent',
    recordings.silent,
    `?slowModules=${SLOW_MODULES_MS}`,
  );

  // A silent take read as sound is sent to a model, which may make up words for it.
  await t.test('the speech meter reads a silent take as silent', async (t) => {
    // A page is prepared long before its first take; the worklet loads slowly here.
    await check(page, 'prepared');
    const take = await check(page, 'meteredTake', { lengthMs: 2000 });
    t.diagnostic(`silent take: meter ${JSON.stringify(take.reading)}`);
    assertDecodesToTake(take, 'silent take');
    assert.equal(take.span, null, 'the silent take holds sound');
    assert.equal(take.meterReady, true, 'the speech meter did not come up');
    assert.ok(take.reading !== null, 'the speech meter gave no reading');
    assert.equal(take.reading.speechMs, 0);
    assert.ok(take.reading.totalMs >= 1500, `the meter heard only ${take.reading.totalMs} ms`);
    assert.equal(take.silent, true, `a silent take read as sound: ${JSON.stringify(take.reading)}`);
  });

  assert.deepEqual(problems, [], 'the page reported errors');
});
