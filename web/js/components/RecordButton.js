// The main window's record button: the second place where takes are recorded. It records in
// this window's own web view (visible whenever its button is clicked), opens the microphone per
// take, and saves every take as a note. With the call-recording option on and system audio
// available it starts a call recording instead, which the back end captures by itself. It also
// shows the app-wide state, stops a shortcut take running in the overlay when clicked during
// it, feeds the overlay's bars with its microphone levels, and heals itself when a missed state
// event left it stuck.
//
// The take follows the overlay's step for step; where it differs: the microphone is opened per
// take; no paste target is captured; the lock refusal is said in a toast; there is no capsule
// flash; the note goes straight into this window's list; key and sign-in failures open the
// panels directly; the no-speech error posts no notification; held recordings are never quiet;
// `hide_overlay` is called when a take ends.

import { h } from '../vendor/vue.esm-browser.prod.js';
import * as api from '../api.js';
import { AudioRecorder, MIN_DURATION_MS, SEGMENT_MS } from '../audio.js';
import {
  emit as pageEmit,
  errorText,
  invoke as pageInvoke,
  isMissingCommand,
} from '../bridge.js';
import { iconMic } from '../icons.js';
import { describeFailure } from '../insertOutcome.js';
import { RecordingSession, finishCallSession } from '../longRecording.js';
import { attachLevelAnalyser } from '../levelGraph.js';
import { BAR_COUNT, bandLevels, roundLevels } from '../meter.js';
import { MIC_STOPPED_NOTICE, wordMicFailure } from '../micError.js';
import { refineNoteTitle as pageRefineNoteTitle } from '../noteTitles.js';
import { createNotify } from '../notify.js';
import {
  DEFAULT_HOTKEY_PTT,
  DEFAULT_HOTKEY_TOGGLE,
  SHOW_HOTKEYS,
  formatHotkey,
} from '../platform.js';
import { JOB_QUEUED, createJobQueue } from '../recordingJobs.js';
import { createRecordingWatch, inputDeviceQuestion } from '../recordingWatch.js';
import { isSilentTake } from '../speechMeter.js';
import { requireReauth as pageRequireReauth, showToast as pageShowToast, store } from '../store.js';
import {
  APP_TITLE,
  ERROR_TOAST_MS,
  LONG_FAILURE_TOAST_MS,
  LOST_TAKE_BODY,
  LOST_TAKE_LOG,
  NOT_ON_DISK,
  NO_SPEECH,
  TOO_SHORT,
  discardUnlessOnDisk,
  encodeTakePayload,
  isNoSpeechNote,
  noteText,
  permissionRefusal,
  queueCounted,
  takeRecordingLock,
  wholeTakeReading,
} from '../takeCommon.js';

export const SOURCE_BUTTON = 'button';
export const SOURCE_CALL = 'call';
export const VOLUME_INTERVAL_MS = 33;
export const CALL_HEARTBEAT_MS = 60000;

export const LOCK_REFUSED = 'Already recording — release the hotkey first';
export const CALLS_UNAVAILABLE =
  'Recording both sides of a call is not available in this version yet — ' +
  'recording your microphone only.';
export const CALL_START_UNAVAILABLE =
  'Recording calls is not available in this version yet. Turn call recording off in Settings ' +
  'to record your microphone.';

// The button's words, by the store's state.
export function buttonTitle({ isRecording, isProcessing }) {
  if (isRecording) return 'Stop recording';
  if (isProcessing) return 'Start another recording — it will be transcribed next';
  return 'Start recording';
}

export function queueLabel(count) {
  if (!(count > 0)) return '';
  return count === 1 ? '1 recording waiting' : `${count} recordings waiting`;
}

export function hotkeyHint(settings) {
  const toggle = settings?.hotkeyToggle || DEFAULT_HOTKEY_TOGGLE;
  const ptt = settings?.hotkeyPtt || DEFAULT_HOTKEY_PTT;
  return `${formatHotkey(toggle)} toggle · ${formatHotkey(ptt)} push-to-talk`;
}

// Whether a take started now would need the user's own Gemini key and none is saved. Before
// settings have loaded no key is demanded.
export function needsApiKey(state) {
  if (!state.settingsLoaded) return false;
  const settings = state.settings || {};
  const model = typeof settings.modelName === 'string' ? settings.modelName : '';
  const keyNeeded = !state.proxyEnabled || model.startsWith('gemini-');
  const key = typeof settings.geminiApiKey === 'string' ? settings.geminiApiKey.trim() : '';
  return keyNeeded && key === '';
}

function defaultAudioContextType() {
  return globalThis.AudioContext ?? globalThis.webkitAudioContext;
}

/**
 * The button's behaviour over a store-shaped object and the page's services; one per page.
 * The options replace the recorder, the session, the watch, the take's encoders, the audio graph,
 * the animation frames and the console (tests).
 */
export function createRecordButton({
  store: state,
  api: client,
  invoke,
  emit,
  showToast,
  requireReauth,
  refineNoteTitle = () => {},
  finishCall = finishCallSession,
  createRecorder = (options) => new AudioRecorder(options),
  createSession = (options) => new RecordingSession({ ...options, invoke }),
  makeWatch = createRecordingWatch,
  encoders = {},
  AudioContext: AudioContextType = defaultAudioContextType(),
  requestFrame = (callback) => globalThis.requestAnimationFrame(callback),
  cancelFrame = (handle) => globalThis.cancelAnimationFrame(handle),
  log = console,
}) {
  const notices = createNotify(invoke);

  let recorder = null;
  let toggleLock = false;
  let callSessionId = null;
  let callRecordingId = null;
  let stoppingCall = false;
  let stopCallHeartbeat = null;
  let systemAudio = null; // {supported, missing}, asked once
  let callsUnavailableSaid = false;
  let meter = null; // {graph (levelGraph.js), buffer, frame, lastEmit, levels}
  // Other takes of this window (the note detail view's "Continue recording"): each stopper stops
  // its take and answers true when one was running.
  const localTakeStoppers = new Set();

  const jobs = createJobQueue({
    onChange: (snapshot) => {
      state.jobs = snapshot.map(({ id, source, status, startedAt }) => ({
        id,
        source,
        status,
        startedAt,
      }));
      // Clearing is left to "recording-state": this window cannot see the overlay's takes.
      if (jobs.isRecording) state.isRecording = true;
      if (jobs.isProcessing) state.isProcessing = true;
      quietly(() => client.broadcastRecordingState(jobs.isRecording ? 'recording' : 'idle'));
    },
  });

  function quietly(call) {
    try {
      Promise.resolve(call()).catch(() => {});
    } catch {
      // Fired and forgotten.
    }
  }

  const watch = makeWatch({
    notify: (notice) => {
      quietly(() => client.notifyUser(notice.title, notice.body));
      showToast(notice.body, 'info', ERROR_TOAST_MS);
    },
    onAutoStop: () => recorder?.stop(),
    onHeartbeat: () => quietly(() => invoke('renew_recording_lock')),
    audioSource: () => (meter ? meter.graph.lend() : null),
    deviceSilenced: inputDeviceQuestion(invoke),
  });

  // ---- the level meter that drives the overlay's bars during a button take ----

  function meterFrame(t) {
    if (!meter) return;
    if (meter.lastEmit === null || t - meter.lastEmit >= VOLUME_INTERVAL_MS) {
      meter.lastEmit = t;
      try {
        meter.graph.analyser.getByteFrequencyData(meter.buffer);
        bandLevels(
          meter.buffer,
          meter.graph.sampleRate,
          meter.graph.analyser.fftSize,
          BAR_COUNT,
          meter.levels,
        );
        const levels = roundLevels(meter.levels);
        Promise.resolve(emit('overlay-volume', { levels })).catch(() => {});
      } catch {
        // A frame that cannot be read is skipped.
      }
    }
    meter.frame = requestFrame(meterFrame);
  }

  function attachMeter(stream) {
    detachMeter();
    try {
      const graph = attachLevelAnalyser(stream, {
        createAudioContext: () => new AudioContextType(),
      });
      meter = {
        graph,
        buffer: new Uint8Array(graph.analyser.frequencyBinCount),
        levels: new Array(BAR_COUNT).fill(0),
        lastEmit: null,
        frame: null,
      };
      meter.frame = requestFrame(meterFrame);
    } catch {
      meter = null;
    }
  }

  function detachMeter() {
    if (!meter) return;
    const { graph, frame } = meter;
    meter = null;
    try {
      if (frame !== null) cancelFrame(frame);
    } catch {
      // The next frame finds no meter.
    }
    try {
      graph.close();
    } catch {
      // Already gone.
    }
  }

  // ---- wording ----

  function openSettingsRequired() {
    state.settingsPanelOpen = true;
    state.settingsPanelRequired = true;
  }

  // A back-end failure of a take: a new sign-in or Settings directly, else a toast.
  function sayFailure(error, duration) {
    const msg = errorText(error);
    const described = describeFailure(error, duration);
    if (described.needsReauth) requireReauth(msg);
    else if (described.needsSettings) openSettingsRequired();
    else showToast(described.message, described.type, described.duration);
  }

  async function sayStartFailure(error) {
    try {
      const { notice } = await wordMicFailure(error, invoke);
      quietly(() => client.notifyUser(notice.title, notice.body, notice.action));
      showToast(notice.body, 'error', ERROR_TOAST_MS);
    } catch (problem) {
      log.error('[quillan] could not word a failed start:', problem);
    }
  }

  function insertNote(note) {
    if (note && note.id && state.notes.some((listed) => listed && listed.id === note.id)) return;
    state.notes.unshift(note);
    refineNoteTitle(note);
  }

  // Held for a retry when the take's session exists on disk; otherwise the take is lost, and
  // saying so keeps anyone from waiting for a retry that cannot come.
  async function holdOrSayLost(take, msg) {
    await take.session.flush();
    if (take.session.isActive) {
      notices.deferRecording(take.session.sessionId, msg);
      return;
    }
    log.error(LOST_TAKE_LOG, msg);
    notices.notify(APP_TITLE, LOST_TAKE_BODY, 'open');
  }

  function saidNoSpeech(withNotice) {
    showToast(NO_SPEECH, 'info');
    if (withNotice) quietly(() => client.notifyNotice('empty-note'));
  }

  // ---- the button's own take ----

  function queueTake(job, step) {
    return queueCounted(jobs, job, step, {
      begin: () => quietly(() => client.beginProcessing()),
      end: () => quietly(() => client.endProcessing()),
    });
  }

  async function singleFinish(take, payload, durationMs, silent) {
    quietly(() => client.hideOverlay());
    try {
      const note = await client.transcribeAudio(
        payload.audioB64,
        payload.mimeType,
        true,
        durationMs,
        take.recordingId,
        silent,
      );
      if (isNoSpeechNote(note)) {
        saidNoSpeech(true);
      } else {
        insertNote(note);
      }
      await take.session.discard();
    } catch (error) {
      await takeFailed(take, error);
    }
  }

  // A take whose transcription failed: no speech discards its audio; anything else is worded
  // and the session stays on disk for the retry.
  async function takeFailed(take, error, duration = undefined) {
    const msg = errorText(error);
    if (msg.includes('empty_transcription')) {
      saidNoSpeech(false);
      await take.session.discard();
      return;
    }
    sayFailure(error, duration);
    await holdOrSayLost(take, msg);
  }

  async function longFinish(take) {
    try {
      const note = await take.session.finish(true);
      if (!take.session.isActive) {
        log.error('[quillan] a long take has no session on disk:', take.session.error);
        throw new Error(NOT_ON_DISK);
      }
      if (noteText(note) === '') saidNoSpeech(true);
      else insertNote(note);
      await take.session.discard();
    } catch (error) {
      await takeFailed(take, error, LONG_FAILURE_TOAST_MS);
    } finally {
      quietly(() => client.hideOverlay());
    }
  }

  function releaseLock(take) {
    if (!take.holdsLock) return;
    take.holdsLock = false;
    quietly(() => client.releaseRecordingLock());
  }

  async function askSystemAudio() {
    if (systemAudio) return systemAudio;
    try {
      const supported = (await invoke('system_audio_supported')) === true;
      systemAudio = { supported, missing: false };
    } catch (error) {
      systemAudio = { supported: false, missing: isMissingCommand(error) };
    }
    return systemAudio;
  }

  async function start() {
    toggleLock = true;
    const take = {
      recordingId: null,
      job: null,
      holdsLock: false,
      session: null,
      handedOff: false,
    };
    try {
      if (!(await takeRecordingLock(() => client.tryAcquireRecordingLock()))) {
        showToast(LOCK_REFUSED, 'info');
        toggleLock = false;
        return;
      }
      take.holdsLock = true;

      const refusal = await permissionRefusal(invoke, false);
      if (refusal !== null) {
        showToast(refusal, 'error', ERROR_TOAST_MS);
        releaseLock(take);
        toggleLock = false;
        return;
      }

      if (state.settings?.callRecordingEnabled === true) {
        const audio = await askSystemAudio();
        if (audio.supported) {
          toggleLock = false;
          take.holdsLock = false; // the call recording keeps the lock for the whole call
          await startCall();
          return;
        }
        // The option is on, but this build's back end cannot record the other side.
        if (audio.missing && !callsUnavailableSaid) {
          callsUnavailableSaid = true;
          showToast(CALLS_UNAVAILABLE, 'info', ERROR_TOAST_MS);
        }
      }

      take.recordingId = client.newRecordingId();
      quietly(() => client.pipelineBegin(take.recordingId, SOURCE_BUTTON));
      take.session = createSession({
        source: SOURCE_BUTTON,
        recordingId: take.recordingId,
        levelSnapshot: () => watch.speechSegment(),
      });
      recorder = createRecorder({ segmentMs: SEGMENT_MS, ...take.session.recorderHooks() });
      recorder.onstream = (stream) => {
        attachMeter(stream);
        watch.start(stream);
      };
      take.job = jobs.start(SOURCE_BUTTON);
      toggleLock = false;
      quietly(() => client.prewarmTranscription());
      notices.preflightRecording();
      const result = await recorder.start();

      const reading = await wholeTakeReading(watch);
      detachMeter();
      watch.stop();
      recorder = null;
      releaseLock(take);
      if (result?.microphoneStopped) {
        // The take ends early with what it captured, which goes on to be transcribed.
        log.error('[quillan] a take ended early:', result.microphoneStopped);
        quietly(() =>
          client.notifyUser(MIC_STOPPED_NOTICE.title, MIC_STOPPED_NOTICE.body, MIC_STOPPED_NOTICE.action),
        );
        showToast(MIC_STOPPED_NOTICE.body, 'error', ERROR_TOAST_MS);
      }

      const durationMs = Math.round(Number(result?.durationMs) || 0);
      if (durationMs < MIN_DURATION_MS) {
        jobs.drop(take.job);
        take.session.discard();
        if (take.recordingId !== null) quietly(() => client.discardRecording(take.recordingId));
        showToast(TOO_SHORT, 'info');
        quietly(() => client.hideOverlay());
        return;
      }

      let step;
      if (take.session.isMultiSegment) {
        step = () => longFinish(take);
      } else {
        // Encoded now, before queuing, so that the queued step holds no recorder state.
        const payload = await encodeTakePayload(
          result.blob,
          result.mimeType,
          modelName(),
          encoders,
        );
        const silent = isSilentTake(reading);
        step = () => singleFinish(take, payload, durationMs, silent);
      }
      take.handedOff = true;
      queueTake(take.job, step).catch((error) =>
        log.error('[quillan] a take failed after its hand-off:', error),
      );
    } catch (error) {
      toggleLock = false;
      detachMeter();
      watch.stop();
      recorder = null;
      if (take.job && !take.handedOff) jobs.drop(take.job);
      releaseLock(take);
      if (take.session && !take.handedOff) await discardUnlessOnDisk(take.session, log);
      await sayStartFailure(error);
    }
  }

  function modelName() {
    const name = state.settings?.modelName;
    return typeof name === 'string' ? name : '';
  }

  // ---- the call recording, captured by the back end ----

  async function startCall() {
    const recordingId = client.newRecordingId();
    quietly(() => client.pipelineBegin(recordingId, SOURCE_CALL));
    let sessionId;
    try {
      sessionId = await client.callRecordingStart(null, recordingId);
    } catch (error) {
      quietly(() => client.releaseRecordingLock());
      if (isMissingCommand(error)) {
        showToast(CALL_START_UNAVAILABLE, 'info', ERROR_TOAST_MS);
        return;
      }
      await sayStartFailure(error);
      return;
    }
    callSessionId = typeof sessionId === 'string' && sessionId !== '' ? sessionId : null;
    callRecordingId = recordingId;
    // No recording watch runs for a capture without a web recorder.
    stopCallHeartbeat = client.startLockHeartbeat(CALL_HEARTBEAT_MS);
    state.isRecording = true;
    quietly(() => client.broadcastRecordingState('recording'));
    quietly(() => client.prewarmTranscription());
  }

  async function stopCall() {
    if (stoppingCall) return;
    stoppingCall = true;
    // Cleared first, so that a second stop cannot see them.
    const remembered = callSessionId;
    callSessionId = null;
    callRecordingId = null;
    let sessionId = remembered;
    try {
      // The back end joins its capture and writer threads here, which may take a while.
      const answer = await client.callRecordingStop();
      sessionId = typeof answer === 'string' && answer !== '' ? answer : null;
    } catch {
      sessionId = remembered;
    }
    if (stopCallHeartbeat) stopCallHeartbeat();
    stopCallHeartbeat = null;
    quietly(() => client.releaseRecordingLock());
    quietly(() => client.beginProcessing());
    state.isRecording = false;
    state.isProcessing = true;
    quietly(() => client.broadcastRecordingState('processing'));
    try {
      if (sessionId !== null) await finishCallTake(sessionId);
    } finally {
      stoppingCall = false;
      state.isProcessing = false;
      quietly(() => client.endProcessing());
      quietly(() => client.broadcastRecordingState('idle'));
      quietly(() => client.hideOverlay());
    }
  }

  async function finishCallTake(sessionId) {
    const discard = () =>
      Promise.resolve(invoke('discard_session', { sessionId })).catch(() => {});
    try {
      const note = await finishCall(sessionId, true);
      if (noteText(note) === '') {
        saidNoSpeech(true);
        await discard();
        return;
      }
      insertNote(note);
      // The call's audio is not kept once its text is saved.
      await discard();
    } catch (error) {
      const msg = errorText(error);
      if (msg.includes('empty_transcription')) {
        saidNoSpeech(false);
        await discard();
        return;
      }
      sayFailure(error, LONG_FAILURE_TOAST_MS);
      notices.deferRecording(sessionId, msg);
    }
  }

  // ---- click, stop, reconcile ----

  function stopOtherLocalTake() {
    for (const stopper of localTakeStoppers) {
      try {
        if (stopper() === true) return true;
      } catch {
        // A stopper that fails stops nothing.
      }
    }
    return false;
  }

  // Lets another take of this window be stopped where this button's would be ("stop-recording",
  // a click during it). Returns the function that unregisters it.
  function registerLocalTake(stopper) {
    localTakeStoppers.add(stopper);
    return () => localTakeStoppers.delete(stopper);
  }

  async function stop() {
    if (callSessionId !== null || stoppingCall) {
      await stopCall();
      return;
    }
    if (recorder) {
      recorder.stop();
      return;
    }
    if (stopOtherLocalTake()) return;
    // The capture is the overlay's, or the store's flag is stale.
    let active = true;
    try {
      active = (await invoke('is_capture_active')) !== false;
    } catch {
      active = true;
    }
    if (active) {
      Promise.resolve(emit('stop-recording', {})).catch(() => {});
    } else {
      state.isRecording = false;
      state.isProcessing = false;
    }
  }

  function isCapturing() {
    return jobs.isRecording || callSessionId !== null || state.isRecording === true;
  }

  async function click() {
    if (toggleLock) return;
    if (isCapturing()) {
      // A running capture is always stoppable: the key is needed to start a take, not to end
      // one that is already recording.
      await stop();
      return;
    }
    if (needsApiKey(state)) {
      openSettingsRequired();
      return;
    }
    await start();
  }

  // Stops this window's capture: a call recording (saved as a note) or the local recorder.
  async function stopLocalRecording() {
    if (callSessionId !== null) {
      await stopCall();
      return;
    }
    if (recorder) {
      recorder.stop();
      return;
    }
    stopOtherLocalTake();
  }

  // Heals a button left "recording" or "processing" by a state event missed while the window
  // was throttled.
  async function reconcileRecordingState() {
    if (jobs.jobs.length > 0 || recorder || callSessionId !== null || stoppingCall) return;
    if (!state.isRecording && !state.isProcessing) return;
    let active;
    try {
      active = await client.isRecordingActive();
    } catch {
      return;
    }
    if (active === false) {
      state.isRecording = false;
      state.isProcessing = false;
    }
  }

  function render() {
    const recording = state.isRecording === true;
    const processing = state.isProcessing === true;
    const title = buttonTitle({ isRecording: recording, isProcessing: processing });
    const waiting = (state.jobs || []).filter((job) => job.status === JOB_QUEUED).length;
    const children = [
      h(
        'button',
        {
          type: 'button',
          class: ['mic-btn', { recording, processing }],
          title,
          'aria-label': title,
          onClick: () => {
            click().catch((error) => log.error('[quillan] record button failed:', error));
          },
        },
        [processing ? h('span', { class: 'mic-spinner', 'aria-hidden': 'true' }) : iconMic(24)],
      ),
    ];
    if (waiting > 0) children.push(h('div', { class: 'mic-queue' }, queueLabel(waiting)));
    if (SHOW_HOTKEYS) children.push(h('div', { class: 'mic-hint' }, hotkeyHint(state.settings)));
    return h('div', { class: 'mic-area' }, children);
  }

  return {
    click,
    stopLocalRecording,
    reconcileRecordingState,
    registerLocalTake,
    render,
    // Whether this window captures now: its own take or a call recording.
    get isRecordingHere() {
      return jobs.isRecording || callSessionId !== null;
    },
  };
}

const PAGE_BUTTON = createRecordButton({
  store,
  api,
  invoke: pageInvoke,
  emit: pageEmit,
  showToast: pageShowToast,
  requireReauth: pageRequireReauth,
  refineNoteTitle: pageRefineNoteTitle,
});

// Called by the main window's root: on "stop-recording", and on focus, on becoming visible and
// every 2 s.
export const stopLocalRecording = () => PAGE_BUTTON.stopLocalRecording();
export const reconcileRecordingState = () => PAGE_BUTTON.reconcileRecordingState();
export const registerLocalTake = (stopper) => PAGE_BUTTON.registerLocalTake(stopper);

export const RecordButton = {
  name: 'RecordButton',
  setup() {
    return () => PAGE_BUTTON.render();
  },
};

export default RecordButton;
