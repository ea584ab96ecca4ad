// The per-window job queue: order, statuses, one step at a time, run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  JOB_DONE,
  JOB_FAILED,
  JOB_PROCESSING,
  JOB_QUEUED,
  JOB_RECORDING,
  createJobQueue,
  isPending,
} from '../js/recordingJobs.js';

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

// Lets every already-settled promise run its reactions.
const settle = () => new Promise((resolve) => setImmediate(resolve));

function recordingQueue(options = {}) {
  const reports = [];
  const queue = createJobQueue({ onChange: (jobs) => reports.push(jobs), ...options });
  return { queue, reports };
}

test('isPending is true exactly for the statuses still owed something', () => {
  const cases = [
    [JOB_RECORDING, true],
    [JOB_QUEUED, true],
    [JOB_PROCESSING, true],
    [JOB_DONE, false],
    [JOB_FAILED, false],
    ['', false],
    [undefined, false],
  ];
  for (const [status, pending] of cases) {
    assert.equal(isPending(status), pending, `status ${String(status)}`);
  }
});

test('jobs get rising ids, keep their sources in start order and are stamped by the clock', () => {
  let clock = 1000;
  const { queue, reports } = recordingQueue({ now: () => clock });
  const first = queue.start('overlay');
  clock = 2500;
  const second = queue.start('button');

  assert.notEqual(first.id, second.id);
  assert.deepEqual(
    queue.jobs.map(({ id, source, status, startedAt, error }) => ({
      id,
      source,
      status,
      startedAt,
      error,
    })),
    [
      { id: 1, source: 'overlay', status: JOB_RECORDING, startedAt: 1000, error: null },
      { id: 2, source: 'button', status: JOB_RECORDING, startedAt: 2500, error: null },
    ],
  );
  assert.equal(reports.length, 2, 'one change report per start');
  assert.equal(queue.isRecording, true);
  assert.equal(queue.isProcessing, false);
});

test('a take can start while the previous one is still being transcribed', async () => {
  const { queue } = recordingQueue();
  const first = queue.start('overlay');
  const gate = deferred();
  const done = queue.process(first, () => gate.promise);
  await settle();
  assert.equal(queue.jobs[0].status, JOB_PROCESSING);

  const second = queue.start('overlay');
  assert.equal(second.status, JOB_RECORDING);
  assert.equal(queue.isRecording, true);
  assert.equal(queue.isProcessing, true);

  gate.resolve('text');
  assert.equal(await done, 'text');
  assert.deepEqual(
    queue.jobs.map((job) => job.id),
    [second.id],
  );
});

test('the second step waits, queued, until the first has finished', async () => {
  const { queue } = recordingQueue();
  const events = [];
  const firstGate = deferred();
  const first = queue.start('overlay');
  const second = queue.start('overlay');

  const firstDone = queue.process(first, async () => {
    events.push('first begins');
    const value = await firstGate.promise;
    events.push('first ends');
    return value;
  });
  const secondDone = queue.process(second, async () => {
    events.push('second begins');
    return 'two';
  });
  await settle();

  assert.deepEqual(events, ['first begins']);
  assert.equal(queue.jobs.find((job) => job.id === second.id).status, JOB_QUEUED);
  assert.equal(queue.queuedCount, 1);

  firstGate.resolve('one');
  assert.deepEqual(await Promise.all([firstDone, secondDone]), ['one', 'two']);
  assert.deepEqual(events, ['first begins', 'first ends', 'second begins']);
});

test('steps start in the order process was called, not the order jobs were started', async () => {
  const { queue } = recordingQueue();
  const order = [];
  const early = queue.start('overlay');
  const late = queue.start('overlay');
  const lateDone = queue.process(late, async () => order.push('late'));
  const earlyDone = queue.process(early, async () => order.push('early'));
  await Promise.all([lateDone, earlyDone]);
  assert.deepEqual(order, ['late', 'early']);
});

test('a failing step rejects with its own error and does not block the next take', async () => {
  const { queue, reports } = recordingQueue();
  const failing = queue.start('overlay');
  const next = queue.start('overlay');
  const failure = new Error('upload refused');

  const failed = queue.process(failing, async () => {
    throw failure;
  });
  const after = queue.process(next, async () => 'transcript');

  await assert.rejects(failed, (err) => err === failure);
  assert.equal(await after, 'transcript');

  const failedReport = reports.find((jobs) =>
    jobs.some((job) => job.id === failing.id && job.status === JOB_FAILED),
  );
  assert.ok(failedReport, 'the failure is reported before the job is removed');
  assert.equal(failedReport.find((job) => job.id === failing.id).error, failure);
  assert.deepEqual(queue.jobs, []);
});

test('a step that throws before returning a promise is a failure of that take only', async () => {
  const { queue } = recordingQueue();
  const failure = new TypeError('not a blob');
  const failed = queue.process(queue.start('button'), () => {
    throw failure;
  });
  const after = queue.process(queue.start('button'), () => 42);
  await assert.rejects(failed, (err) => err === failure);
  assert.equal(await after, 42);
});

test('one job reports recording, queued, processing and done once each, then is gone', async () => {
  const { queue, reports } = recordingQueue();
  const job = queue.start('overlay');
  await queue.process(job, async () => 'ok');

  const statuses = reports.map((jobs) => (jobs.length === 0 ? 'gone' : jobs[0].status));
  assert.deepEqual(statuses, [JOB_RECORDING, JOB_QUEUED, JOB_PROCESSING, JOB_DONE, 'gone']);
  assert.deepEqual(reports.at(-1), []);
  assert.equal(queue.isProcessing, false);
  assert.equal(queue.isRecording, false);
});

test('drop removes a take that never reached the queue and always reports once', () => {
  const { queue, reports } = recordingQueue();
  const kept = queue.start('overlay');
  const tooShort = queue.start('overlay');
  reports.length = 0;

  queue.drop(tooShort);
  assert.deepEqual(reports, [[{ ...kept }]]);

  queue.drop(tooShort);
  queue.drop({ id: 99, source: 'elsewhere', status: JOB_RECORDING });
  assert.equal(reports.length, 3, 'a job not in the list still gives one report per drop');
  assert.deepEqual(
    queue.jobs.map((job) => job.id),
    [kept.id],
  );
});

test('a listener that throws on every report changes no result', async () => {
  const queue = createJobQueue({
    onChange: () => {
      throw new Error('display broken');
    },
  });
  const first = queue.start('overlay');
  const second = queue.start('overlay');
  const failure = new Error('no network');
  const results = await Promise.allSettled([
    queue.process(first, async () => 'one'),
    queue.process(second, async () => {
      throw failure;
    }),
  ]);
  assert.deepEqual(results, [
    { status: 'fulfilled', value: 'one' },
    { status: 'rejected', reason: failure },
  ]);
  assert.deepEqual(queue.jobs, []);
});

test('changing a snapshot never changes the queue', () => {
  const { queue, reports } = recordingQueue();
  queue.start('overlay');

  const snapshot = queue.jobs;
  snapshot[0].status = JOB_DONE;
  snapshot.push({ id: 7 });
  reports[0][0].source = 'tampered';

  assert.equal(queue.jobs.length, 1);
  assert.equal(queue.jobs[0].status, JOB_RECORDING);
  assert.equal(queue.jobs[0].source, 'overlay');
  assert.equal(queue.isRecording, true);
});

test('queues of two windows do not wait for each other', async () => {
  const overlay = createJobQueue();
  const main = createJobQueue();
  const stuck = deferred();
  const overlayDone = overlay.process(overlay.start('overlay'), () => stuck.promise);
  assert.equal(await main.process(main.start('button'), async () => 'main'), 'main');
  stuck.resolve('overlay');
  assert.equal(await overlayDone, 'overlay');
});
