// The overlay's takes: every recording started by a global shortcut (toggle and push-to-talk)
// and by the call notification's "Start recording", from the key press to the transcript pasted
// into another application or saved as a note, with the fate of the audio on disk in every
// branch. The overlay window is never hidden, so this page keeps running at full speed while
// the main window sits in the tray.
//
// The page has no store and cannot show panels: what the user must see goes out as an
// operating-system notification, a notice of the catalogue, a toast shown by the main window
// ("overlay-toast"), a capsule flash, or an event that makes the main window raise a panel.
//
// Only the paste-target capture, the recording lock and the permission gate stand between the
// key and the microphone; every bookkeeping call is fired without waiting and its failure
// ignored. A safety check blocks a take only on an explicit refusal.

import { AudioRecorder, MIN_DURATION_MS, SEGMENT_MS } from './audio.js';
import { errorText, fire, newRecordingId as mintRecordingId } from './bridge.js';
import { describeFailure, describeInsertOutcome } from './insertOutcome.js';
import { RecordingSession } from './longRecording.js';
import { MIC_STOPPED_NOTICE, wordMicFailure } from './micError.js';
import { createNotify } from './notify.js';
import { createJobQueue } from './recordingJobs.js';
import { createRecordingWatch, inputDeviceQuestion } from './recordingWatch.js';
import { isSilentTake } from './speechMeter.js';
import {
  APP_TITLE,
  ERROR_TOAST_MS,
  LONG_FAILURE_TOAST_MS,
  LOST_TAKE_BODY,
  LOST_TAKE_LOG,
  NOT_ON_DISK,
  NO_SPEECH,
  NO_SPEECH_BODY,
  TOO_SHORT,
  discardUnlessOnDisk,
  encodeTakePayload,
  isNoSpeechNote,
  noteText,
  permissionRefusal,
  queueCounted,
  takeRecordingLock,
  wholeTakeReading,
} from './takeCommon.js';
import { createWarmMic } from './warmMic.js';

export const SOURCE_OVERLAY = 'overlay';
export const SOURCE_CALL = 'call';
// A call recorded by the back end has no recording watch to keep the recording lock fresh.
export const CALL_HEARTBEAT_MS = 60000;
export const DEFAULT_TOAST_MS = 3500;
export const DELIVERY_TOAST_MS = 6000;
export const REAUTH_TOAST_MS = 6000;

// Over the web view's own capture (hosts without the back end's feed) a take records from its
// own copy of the warm stream. WebKitGTK queues a stream's audio for a page source node that
// nothing pulls between two takes and plays the queue out when the next take pulls again, so
// takes on the warm stream itself began with up to seconds of audio from before their key press
// and lost as much of their own end, which turned up at the start of the take after. A copy
// starts with nothing queued, and ending it leaves the warm stream running. A tap of the feed
// (a FeedStream) is the take's own already.
function copyOfStream(stream) {
  try {
    if (stream && !stream.isFeed && typeof stream.clone === 'function') return stream.clone();
  } catch {
    // recorded from the warm stream itself
  }
  return stream;
}

function endCopyOfStream(copy, warm) {
  if (!copy || copy === warm) return;
  try {
    for (const track of copy.getTracks()) track.stop();
  } catch {
    // a copy that cannot be ended ends with the page
  }
}

const COULD_NOT_SAVE =
  "Couldn't save the transcript. It may still be on the clipboard — try Cmd/Ctrl+V.";
const SESSION_EXPIRED = 'Session expired — please sign in again';

/**
 * The take half of the overlay page.
 * @param {object} deps
 * @param {(cmd: string, args?: object) => Promise<unknown>} deps.invoke the command call
 * @param {(event: string, payload?: unknown) => Promise<unknown>} deps.emit to every window
 * @param {object} deps.capsule the capsule (flashCapsule, attachVolumeMeter, detachVolumeMeter,
 *   meterAudio, clearCallOffer)
 * The other options replace the recorder, the session, the warm microphone, the watch, the id,
 * the encoders and the console (tests).
 */
export function createOverlayTakes({
  invoke,
  emit,
  capsule,
  createRecorder = (options) => new AudioRecorder(options),
  createSession = (options) => new RecordingSession({ ...options, invoke }),
  makeWarmMic = createWarmMic,
  makeWatch = createRecordingWatch,
  newRecordingId = () => mintRecordingId(),
  encoders = {},
  log = console,
  setIntervalFn = (callback, ms) => setInterval(callback, ms),
  clearIntervalFn = (timer) => clearInterval(timer),
}) {
  const notices = createNotify(invoke);

  let recorder = null;
  let session = null;
  let startLock = false;
  let isRecording = false;
  let isProcessing = false;
  let cachedModelName = '';
  // The take between its key press and its recorder: a release or second press that comes
  // while the lock and the permission are still being asked for must not be lost.
  let startingTake = null;
  // A call offered by the notification and recorded on both sides by the back end: its session
  // while it records, and whether it is being stopped.
  let callSessionId = null;
  let callStarting = false;
  let stoppingCall = false;
  let callHeartbeat = null;

  const jobs = createJobQueue({
    onChange: () => {
      isRecording = jobs.isRecording;
      isProcessing = jobs.isProcessing;
      fire(invoke, 'broadcast_recording_state', { state: isRecording ? 'recording' : 'idle' });
    },
  });

  function toast(message, type = 'info', duration = DEFAULT_TOAST_MS) {
    try {
      Promise.resolve(emit('overlay-toast', { message, type, duration })).catch(() => {});
    } catch {
      // A lost toast is no failure.
    }
  }

  function emitQuietly(event, payload) {
    try {
      Promise.resolve(emit(event, payload)).catch(() => {});
    } catch {
      // Nobody listening is no failure.
    }
  }

  function flash(kind) {
    try {
      capsule.flashCapsule(kind);
    } catch {
      // The capsule only shows; it never decides.
    }
  }

  const osNotify = (title, body, action = null) => {
    notices.notify(title, body, action);
  };

  const warmMic = makeWarmMic({
    isBusy: async () => {
      if (isRecording || isProcessing) return true;
      try {
        return (await invoke('is_recording_active')) === true;
      } catch {
        return false;
      }
    },
  });

  const watch = makeWatch({
    notify: (notice) => {
      osNotify(notice.title, notice.body);
      flash('info');
    },
    onAutoStop: () => recorder?.stop(),
    onHeartbeat: () => fire(invoke, 'renew_recording_lock'),
    audioSource: () => capsule.meterAudio(),
    deviceSilenced: inputDeviceQuestion(invoke),
  });

  async function refreshModel() {
    try {
      const settings = await invoke('get_settings');
      if (settings && typeof settings.modelName === 'string') cachedModelName = settings.modelName;
    } catch {
      // The last known model stays.
    }
  }

  async function askTrue(cmd) {
    try {
      return (await invoke(cmd)) === true;
    } catch {
      return false;
    }
  }

  function queueTake(job, step) {
    return queueCounted(jobs, job, step, {
      begin: () => fire(invoke, 'begin_processing'),
      end: () => fire(invoke, 'end_processing'),
    });
  }

  function reportFailure(error, duration = DELIVERY_TOAST_MS) {
    const described = describeFailure(error, duration);
    toast(described.message, described.type, described.duration);
    if (described.needsReauth) emitQuietly('need-reauth', {});
    if (described.needsSettings) emitQuietly('open-settings', {});
  }

  // The take ended early because the microphone stopped; what it captured goes on as usual.
  function reportMicrophoneStopped(error) {
    log.error?.('[quillan] a take ended early:', error);
    flash('error');
    osNotify(MIC_STOPPED_NOTICE.title, MIC_STOPPED_NOTICE.body, MIC_STOPPED_NOTICE.action);
    toast(MIC_STOPPED_NOTICE.body, 'error', ERROR_TOAST_MS);
  }

  async function reportRecordingFailure(error) {
    const { notice } = await wordMicFailure(error, invoke);
    osNotify(notice.title, notice.body, notice.action);
    toast(notice.body, 'error', ERROR_TOAST_MS);
  }

  async function deliver(text, recordingId) {
    let outcome;
    try {
      outcome = await invoke('auto_insert_text', { text, recordingId });
    } catch (error) {
      // Only when even the note fallback could not save the text.
      flash('error');
      log.error('auto_insert_text failed:', error);
      toast(COULD_NOT_SAVE, 'error', ERROR_TOAST_MS);
      return { delivered: false, error };
    }
    const described = describeInsertOutcome(outcome);
    flash(described.flash);
    if (described.message) toast(described.message, described.type, DELIVERY_TOAST_MS);
    return { delivered: true, error: null };
  }

  function saidNoSpeech() {
    flash('info');
    toast(NO_SPEECH, 'info');
  }

  // A transcript is pasted where the take began, or its note announced; answers whether the
  // audio must stay on disk (only a paste whose note fallback failed too).
  async function pasteOrAnnounce(take, note, text) {
    if (!take.willInsert) {
      emitQuietly('note-added', note);
      flash('saved');
      if (take.announceNote) fire(invoke, 'notify_notice', { id: 'saved-in-app' });
      return false;
    }
    const delivery = await deliver(text, take.recordingId);
    if (delivery.delivered) return false;
    await holdOnDisk(take, errorText(delivery.error));
    return true;
  }

  // Holds the audio of a failed take for a retry, once the writes in flight have told whether
  // a session exists on disk; answers whether it did.
  async function holdOnDisk(take, msg, quiet = false) {
    await take.session.flush();
    if (!take.session.isActive) return false;
    notices.deferRecording(take.session.sessionId, msg, { quiet });
    return true;
  }

  // A take whose audio never reached the disk is said to be lost, so that nobody waits for a
  // retry that cannot come.
  async function holdOrSayLost(take, msg, quiet = false) {
    if (await holdOnDisk(take, msg, quiet)) return;
    log.error(LOST_TAKE_LOG, msg);
    osNotify(APP_TITLE, LOST_TAKE_BODY, 'open');
  }

  // A take that did not outgrow one segment: transcribed from memory.
  async function processAudio(take, result, silent) {
    const { recordingId, willInsert } = take;
    let keepAudio = true;
    try {
      const payload = await encodeTakePayload(
        result.blob,
        result.mimeType,
        cachedModelName,
        encoders,
      );
      const note = await invoke('transcribe_audio', {
        audioB64: payload.audioB64,
        mimeType: payload.mimeType,
        save: !willInsert,
        durationMs: willInsert ? null : durationOf(result) || null,
        recordingId,
        silent,
      });
      const text = noteText(note);
      if (willInsert ? text === '' : isNoSpeechNote(note)) {
        keepAudio = false;
        saidNoSpeech();
        fire(invoke, 'notify_notice', { id: 'empty-note' });
        return;
      }
      keepAudio = await pasteOrAnnounce(take, note, text);
    } catch (error) {
      const msg = errorText(error);
      let announced = false;
      if (msg.includes('sign in again')) {
        flash('error');
        toast(SESSION_EXPIRED, 'info', REAUTH_TOAST_MS);
        emitQuietly('need-reauth', { reason: msg });
      } else if (msg.includes('empty_transcription')) {
        keepAudio = false;
        saidNoSpeech();
        osNotify(APP_TITLE, NO_SPEECH_BODY);
      } else if (msg.includes('Invalid API key')) {
        flash('error');
        toast('Invalid API key — open Quillan Settings', 'error');
        osNotify(
          APP_TITLE,
          'The API key was rejected. Your recording is saved — ' +
            'fix the key in Settings and retry it.',
          'settings',
        );
        announced = true;
      } else if (msg.includes('No API key')) {
        flash('error');
        toast('API key required — open Quillan Settings', 'error');
        emitQuietly('open-settings', {});
        osNotify(
          APP_TITLE,
          'An API key is needed to transcribe. Your recording is saved until one is set.',
          'settings',
        );
        announced = true;
      } else {
        flash('error');
        reportFailure(error);
      }
      // A key error already told the user, so the pending register adds no second notice.
      if (keepAudio) await holdOrSayLost(take, msg, announced);
    } finally {
      if (keepAudio) await take.session.settle();
      else await take.session.discard();
    }
  }

  // A take that outgrew one segment: the back end assembles it from disk.
  async function processLongRecording(take) {
    let keepAudio = true;
    try {
      const note = await take.session.finish(!take.willInsert);
      // Without a session nothing reached the disk: that is a lost take, not a silent one.
      if (!take.session.isActive) {
        log.error('[quillan] a long take has no session on disk:', take.session.error);
        throw new Error(NOT_ON_DISK);
      }
      const text = noteText(note);
      if (text === '') {
        keepAudio = false;
        saidNoSpeech();
        fire(invoke, 'notify_notice', { id: 'empty-note' });
        return;
      }
      keepAudio = await pasteOrAnnounce(take, note, text);
    } catch (error) {
      const msg = errorText(error);
      if (msg.includes('empty_transcription')) {
        keepAudio = false;
        saidNoSpeech();
        osNotify(APP_TITLE, NO_SPEECH_BODY);
        return;
      }
      flash('error');
      reportFailure(error, LONG_FAILURE_TOAST_MS);
      // The segments are never discarded on a failure.
      await holdOrSayLost(take, msg);
    } finally {
      if (keepAudio) await take.session.settle();
      else await take.session.discard();
    }
  }

  function durationOf(result) {
    const ms = Number(result && result.durationMs);
    return Number.isFinite(ms) && ms > 0 ? Math.round(ms) : 0;
  }

  function endCapture(take) {
    try {
      capsule.detachVolumeMeter();
    } catch {
      // Only the bars lose their levels.
    }
    watch.stop();
    recorder = null;
    if (take.holdsLock) {
      take.holdsLock = false;
      fire(invoke, 'release_recording_lock');
    }
  }

  // One take; resolves once the take has been delivered (or has ended otherwise).
  async function startRecording(willInsert, options = {}) {
    if (startLock || isRecording) return;
    startLock = true;
    const recordingId = 'recordingId' in options ? options.recordingId : newRecordingId();
    const take = {
      recordingId,
      willInsert: willInsert === true,
      announceNote: options.announceNote !== false,
      job: null,
      holdsLock: false,
      session: null,
      handedOff: false,
      warmStream: null,
      stream: null,
    };
    const token = options.token ?? null;

    if (!(await takeRecordingLock(() => invoke('try_acquire_recording_lock')))) {
      // The other window captures: the press is ignored silently.
      startLock = false;
      return;
    }
    take.holdsLock = true;

    const refusal = await permissionRefusal(invoke, take.willInsert);
    if (refusal !== null) {
      flash('error');
      toast(refusal, 'error', ERROR_TOAST_MS);
      startLock = false;
      take.holdsLock = false;
      fire(invoke, 'release_recording_lock');
      return;
    }

    let result;
    let reading = null;
    try {
      take.session = createSession({
        source: SOURCE_OVERLAY,
        recordingId,
        levelSnapshot: () => watch.speechSegment(),
      });
      session = take.session;
      recorder = createRecorder({
        acquireStream: async () => {
          take.warmStream = await warmMic.acquireForRecording();
          take.stream = copyOfStream(take.warmStream);
          return take.stream;
        },
        // The copy is ended once the take is over: ending a track holds the page up for a good
        // tenth of a second, which would stand between the stop and the upload.
        releaseStream: () => warmMic.releaseAfterRecording(take.warmStream),
        segmentMs: SEGMENT_MS,
        ...take.session.recorderHooks(),
      });
      recorder.onstream = (stream) => {
        try {
          capsule.attachVolumeMeter(stream);
        } catch {
          // The bars keep their idle wobble.
        }
        watch.start(stream);
      };
      // The wall-clock time of the first audio the take holds: the end-to-end tests speak only
      // after it, and the dictation benchmark measures the key press to it.
      recorder.onstart = (started) => {
        const since = Date.now() - Math.max(0, Number(started?.elapsedMs) || 0);
        log.info?.(`[quillan] overlay take ${recordingId} captures audio since ${since}`);
      };
      if (recordingId !== null) {
        fire(invoke, 'pipeline_begin', { recordingId, source: SOURCE_OVERLAY });
      }
      take.job = jobs.start(SOURCE_OVERLAY);
      fire(invoke, 'prewarm_transcription');
      notices.preflightRecording();
      refreshModel();
      startLock = false;
      const capture = recorder.start();
      if (token) {
        if (token.stopWanted) recorder.stop();
        if (startingTake === token) startingTake = null;
      }
      result = await capture;
      reading = await wholeTakeReading(watch);
      endCapture(take);
    } catch (error) {
      failedToStart(take, error);
      return;
    }
    if (result?.microphoneStopped) reportMicrophoneStopped(result.microphoneStopped);

    // The next take may start from here on, while this one is still being transcribed.
    if (durationOf(result) < MIN_DURATION_MS) {
      jobs.drop(take.job);
      // A stray segment must not come back at the next launch as a recording to recover.
      take.session.discard();
      flash('info');
      if (recordingId !== null) fire(invoke, 'discard_recording', { recordingId });
      toast(TOO_SHORT, 'info');
      endCopy(take);
      return;
    }

    take.handedOff = true;
    const step = take.session.isMultiSegment
      ? () => processLongRecording(take)
      : () => processAudio(take, result, isSilentTake(reading));
    try {
      await queueTake(take.job, step);
    } catch (error) {
      log.error('[quillan] a take failed after its hand-off:', error);
    } finally {
      endCopy(take);
    }
  }

  function endCopy(take) {
    endCopyOfStream(take.stream, take.warmStream);
    take.stream = null;
  }

  function failedToStart(take, error) {
    startLock = false;
    try {
      capsule.detachVolumeMeter();
    } catch {
      // Only the bars lose their levels.
    }
    watch.stop();
    recorder = null;
    if (take.job) jobs.drop(take.job);
    // After the end of capture the lock may already belong to the next take.
    if (take.holdsLock) {
      take.holdsLock = false;
      fire(invoke, 'release_recording_lock');
    }
    flash('error');
    endCopy(take);
    if (take.session && !take.handedOff) discardUnlessOnDisk(take.session, log);
    // The warm stream is likely dead.
    warmMic.scheduleRewarm();
    reportRecordingFailure(error).catch((problem) =>
      log.error('[quillan] could not word a failed start:', problem),
    );
  }

  // ---- the call recording, captured by the back end on both sides ----

  async function recordsBothSides() {
    try {
      const settings = await invoke('get_settings');
      if (settings?.callRecordingEnabled !== true) return false;
    } catch {
      return false;
    }
    return askTrue('system_audio_supported');
  }

  function stopCallHeartbeat() {
    if (callHeartbeat !== null) clearIntervalFn(callHeartbeat);
    callHeartbeat = null;
  }

  async function startCall() {
    if (startLock || isRecording) return;
    callStarting = true;
    try {
      if (!(await takeRecordingLock(() => invoke('try_acquire_recording_lock')))) return;
      const refusal = await permissionRefusal(invoke, false);
      if (refusal !== null) {
        flash('error');
        toast(refusal, 'error', ERROR_TOAST_MS);
        fire(invoke, 'release_recording_lock');
        return;
      }
      const recordingId = newRecordingId();
      if (recordingId !== null) {
        fire(invoke, 'pipeline_begin', { recordingId, source: SOURCE_CALL });
      }
      let sessionId;
      try {
        sessionId = await invoke('call_recording_start', { noteId: null, recordingId });
      } catch (error) {
        fire(invoke, 'release_recording_lock');
        flash('error');
        await reportRecordingFailure(error);
        return;
      }
      callSessionId = typeof sessionId === 'string' && sessionId !== '' ? sessionId : null;
      if (callSessionId === null) {
        fire(invoke, 'release_recording_lock');
        return;
      }
      // The lock taken above stays held for the whole call.
      callHeartbeat = setIntervalFn(() => fire(invoke, 'renew_recording_lock'), CALL_HEARTBEAT_MS);
      fire(invoke, 'broadcast_recording_state', { state: 'recording' });
      fire(invoke, 'prewarm_transcription');
      log.info?.(`[quillan] overlay records both sides of a call into ${callSessionId}`);
    } finally {
      callStarting = false;
    }
  }

  async function stopCall() {
    if (stoppingCall || callSessionId === null) return;
    stoppingCall = true;
    // Cleared first, so that a second stop cannot see it.
    const remembered = callSessionId;
    callSessionId = null;
    let sessionId = remembered;
    try {
      // The back end joins its capture and writer threads here, which may take a while.
      const answer = await invoke('call_recording_stop');
      sessionId = typeof answer === 'string' && answer !== '' ? answer : null;
    } catch {
      sessionId = remembered;
    }
    stopCallHeartbeat();
    fire(invoke, 'release_recording_lock');
    fire(invoke, 'begin_processing');
    fire(invoke, 'broadcast_recording_state', { state: 'processing' });
    try {
      if (sessionId !== null) await finishCallTake(sessionId);
    } finally {
      stoppingCall = false;
      fire(invoke, 'end_processing');
      fire(invoke, 'broadcast_recording_state', { state: 'idle' });
    }
  }

  // The session is assembled into a note like any long take; its audio goes once the text is
  // saved, and stays held for a retry when it could not be transcribed.
  async function finishCallTake(sessionId) {
    const discard = () => fire(invoke, 'discard_session', { sessionId });
    try {
      const note = await invoke('session_assemble', { sessionId, save: true });
      if (noteText(note) === '') {
        saidNoSpeech();
        fire(invoke, 'notify_notice', { id: 'empty-note' });
        discard();
        return;
      }
      emitQuietly('note-added', note);
      flash('saved');
      discard();
    } catch (error) {
      const msg = errorText(error);
      if (msg.includes('empty_transcription')) {
        saidNoSpeech();
        discard();
        return;
      }
      flash('error');
      reportFailure(error, LONG_FAILURE_TOAST_MS);
      notices.deferRecording(sessionId, msg);
    }
  }

  async function startHotkeyTake() {
    const mine = startingTake === null;
    const token = startingTake ?? { stopWanted: false };
    startingTake = token;
    const recordingId = newRecordingId();
    let willInsert = false;
    try {
      willInsert = (await invoke('capture_target_focus', { recordingId })) === true;
    } catch {
      willInsert = false;
    }
    try {
      await startRecording(willInsert, { recordingId, token: mine ? token : null });
    } finally {
      if (mine && startingTake === token) startingTake = null;
      // startRecording returns after the paste, so the target is forgotten after it.
      if (recordingId !== null) fire(invoke, 'forget_target_focus', { recordingId });
    }
  }

  // A stop for this window's take: its recorder, or the take still starting.
  function stopOwnTake() {
    if (recorder) recorder.stop();
    else if (startingTake) startingTake.stopWanted = true;
  }

  const handlers = {
    async 'hotkey-recording-toggle'() {
      if (callSessionId !== null) {
        await stopCall();
        return;
      }
      if (recorder) {
        recorder.stop();
        return;
      }
      if (await askTrue('is_capture_active')) {
        emitQuietly('stop-recording', {});
        return;
      }
      await startHotkeyTake();
    },
    async 'hotkey-ptt-start'() {
      if (isRecording) return;
      await startHotkeyTake();
    },
    'hotkey-ptt-stop'() {
      stopOwnTake();
    },
    async 'stop-recording'() {
      if (callSessionId !== null) {
        await stopCall();
        return;
      }
      stopOwnTake();
    },
    async 'call-record-request'() {
      if (isRecording || callSessionId !== null || callStarting) return;
      if (await askTrue('is_capture_active')) return;
      try {
        capsule.clearCallOffer();
      } catch {
        // The offer fades by itself.
      }
      // Both sides of the call when the user allowed it and the computer's sound can be heard;
      // else the microphone alone. Either way the call is saved as a note that is not announced.
      if (await recordsBothSides()) {
        await startCall();
        return;
      }
      await startRecording(false, { announceNote: false });
    },
  };

  return {
    handlers,
    startHotkeyTake,
    startRecording,
    refreshModel,
    warmUp: () => warmMic.warmUp(),
    get isRecording() {
      return isRecording;
    },
    get isProcessing() {
      return isProcessing;
    },
    // Whether this window captures now (the capsule ignores a call offer then).
    get isCapturing() {
      return recorder !== null || isRecording || callSessionId !== null;
    },
    get session() {
      return session;
    },
  };
}
