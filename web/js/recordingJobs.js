// The takes of one window and the order their transcriptions run in. A take may be captured while
// an earlier one is still being transcribed (it is on disk once capture ends), but the window
// transcribes one take at a time, in the order the takes were handed over: the provider quota is
// shared and bursts trip it, two uploads slow each other, and notes must keep the order they were
// spoken in. Which window may use the microphone is decided by the back end's recording lock, not
// here; this module calls no command at all.
//
// Everything runs on the page's one event loop; `start` and `drop` may come at any moment, also
// while a step runs.

export const JOB_RECORDING = 'recording';
export const JOB_QUEUED = 'queued';
export const JOB_PROCESSING = 'processing';
export const JOB_DONE = 'done';
export const JOB_FAILED = 'failed';

const PENDING = new Set([JOB_RECORDING, JOB_QUEUED, JOB_PROCESSING]);

/** True for a take that is still owed something: capturing, waiting its turn or being processed. */
export function isPending(status) {
  return PENDING.has(status);
}

/**
 * A job queue for one window.
 * @param {{onChange?: (jobs: object[]) => void, now?: () => number}} [options]
 *   `onChange` gets a fresh list of copies of the live jobs after every change; `now` stamps
 *   `startedAt` (default: the wall clock in milliseconds).
 * @returns the queue: `start(source)`, `process(job, fn)`, `drop(job)` and the read-only
 *   properties `isRecording`, `isProcessing`, `queuedCount` and `jobs` (a snapshot).
 */
export function createJobQueue({ onChange, now = () => Date.now() } = {}) {
  const live = [];
  let sequence = 0;
  // Each step waits for this; it never rejects, so a failed take cannot stall the ones behind it.
  let tail = Promise.resolve();

  const snapshot = () => live.map((job) => ({ ...job }));

  function report() {
    if (typeof onChange !== 'function') return;
    try {
      onChange(snapshot());
    } catch {
      // A display that cannot show the list must not take a recording down with it.
    }
  }

  function setStatus(job, status) {
    if (job.status === status) return;
    job.status = status;
    report();
  }

  function remove(job) {
    const at = live.indexOf(job);
    if (at >= 0) live.splice(at, 1);
    report();
  }

  function start(source) {
    sequence += 1;
    const job = { id: sequence, source, status: JOB_RECORDING, startedAt: now(), error: null };
    live.push(job);
    report();
    return job;
  }

  // Resolves or rejects with what `fn` gave, so that the caller decides about the take's audio.
  function process(job, fn) {
    setStatus(job, JOB_QUEUED);
    const step = tail.then(async () => {
      setStatus(job, JOB_PROCESSING);
      let result;
      try {
        result = await fn();
      } catch (err) {
        job.error = err;
        setStatus(job, JOB_FAILED);
        remove(job);
        throw err;
      }
      setStatus(job, JOB_DONE);
      remove(job);
      return result;
    });
    tail = step.catch(() => {});
    return step;
  }

  // For a take that never reached the queue: too short, or it failed to start.
  function drop(job) {
    remove(job);
  }

  return {
    start,
    process,
    drop,
    get isRecording() {
      return live.some((job) => job.status === JOB_RECORDING);
    },
    get isProcessing() {
      return live.some((job) => job.status === JOB_QUEUED || job.status === JOB_PROCESSING);
    },
    get queuedCount() {
      return live.filter((job) => job.status === JOB_QUEUED).length;
    },
    get jobs() {
      return snapshot();
    },
  };
}
