// The main window's one way to the back end: a function per command, the event subscriptions,
// the recording-lock heartbeat and the minting of recording ids. Views import it whole
// (`import * as api from './api.js'`) and never build command names or argument objects
// themselves. It holds no state.
//
// Every wrapper returns the command's promise as it is (the result, or the back end's sentence
// as the rejection) unless its comment says otherwise. Commands without arguments are invoked
// with no argument object. The overlay page does not load this module.

import { fetchPageStream } from './pageStream.js';

const MISSING_BRIDGE = 'the command channel is not available';

// What Settings gets when the status could not be read: the fields it builds its sentence
// from, and the mark that says nothing is known, so that it never claims nothing is sent.
const UNREAD_RECOVERY_LOG_STATUS = () => ({
  enabled: false,
  sends: [],
  neverSends: [],
  readFailed: true,
});

function bridgeOf(win) {
  try {
    return win && win.__QUILLAN__ ? win.__QUILLAN__ : null;
  } catch {
    return null;
  }
}

// A deep copy of JSON-shaped data as plain objects and arrays.
function plainData(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// Builds the whole client over one page bridge ({core: {invoke}, event: {listen}}). The page's
// own client below is built once, when the module loads; tests build one over a fake bridge.
// `env` supplies the timer, UUID and page-stream functions (defaults: the page's own, looked up
// per call).
export function createApi(bridge, env = {}) {
  const core = bridge && bridge.core;
  const events = bridge && bridge.event;
  // Taken once, so that a page replacing the bridge later cannot redirect the calls.
  const invokeFn = core && typeof core.invoke === 'function' ? core.invoke.bind(core) : null;
  // Where the shell hands files over, a stream that is a file is taken whole, without a fetch.
  const takeFileFn =
    core && typeof core.takePageFile === 'function' ? core.takePageFile.bind(core) : null;
  const listenFn =
    events && typeof events.listen === 'function' ? events.listen.bind(events) : null;

  const setIntervalFn = env.setInterval ?? ((fn, ms) => globalThis.setInterval(fn, ms));
  const clearIntervalFn = env.clearInterval ?? ((id) => globalThis.clearInterval(id));
  const randomUUID = env.randomUUID ?? (() => globalThis.crypto.randomUUID());
  const fetchStream = env.fetchPageStream ?? fetchPageStream;

  // Always a promise, also when the bridge is missing or throws while posting.
  async function invoke(cmd, args) {
    if (!invokeFn) throw MISSING_BRIDGE;
    return args === undefined ? invokeFn(cmd) : invokeFn(cmd, args);
  }

  async function listen(event, callback) {
    if (!listenFn) throw MISSING_BRIDGE;
    return listenFn(event, callback);
  }

  // Calls whose failure is no one's concern (bookkeeping, notices, warm-up).
  async function invokeQuietly(cmd, args) {
    try {
      await invoke(cmd, args);
    } catch {
      // Swallowed by design: the caller fires and forgets.
    }
  }

  const api = {
    // Notes.
    // The list comes as a page stream where the back end offers one: as one reply through the
    // command channel a large list is copied and converted several times over on its way. The
    // stream is taken whole where the shell hands files over (read and parsed beside the page),
    // else fetched. A host without streams, or a stream that cannot be read, gets the list as a
    // reply.
    getNotes: async () => {
      let offered = null;
      try {
        offered = await invoke('get_notes_stream');
      } catch {
        offered = null;
      }
      if (offered && typeof offered.stream === 'string') {
        if (takeFileFn) {
          try {
            return await takeFileFn(offered.stream);
          } catch {
            // fetched below
          }
        }
        try {
          const response = await fetchStream(offered.stream);
          return await response.json();
        } catch {
          // read below
        }
      }
      return invoke('get_notes');
    },
    // Sent as plain data: a note taken from the window's reactive store is a proxy, which the
    // web view's message channel cannot carry.
    saveNote: async (note) => invoke('save_note', { note: plainData(note) }),
    deleteNote: async (id) => invoke('delete_note', { id }),
    updateNoteTitle: async (id, title) => invoke('update_note_title', { id, title }),
    setAutoTitle: async (id, title) => invoke('set_auto_title', { id, title }),
    generateNoteTitle: async (text) => invoke('generate_note_title', { text }),
    diarizeNote: async (id) => invoke('diarize_note', { id }),
    clearSpeakers: async (id) => invoke('clear_speakers', { id }),
    speakerTranscript: async (id) => invoke('speaker_transcript', { id }),
    diarizationLimitations: async () => invoke('diarization_limitations'),
    // null level or instruction lets the back end use the stored ones.
    enhanceText: async (text, level = null, customPrompt = null) =>
      invoke('enhance_text', { text, level, customPrompt }),
    saveVocabulary: async (vocabulary) => invoke('save_vocabulary', { vocabulary }),
    getVocabSuggestions: async () => invoke('get_vocab_suggestions'),
    recordVocabEdit: async (before, after) => invoke('record_vocab_edit', { before, after }),
    resolveVocabSuggestions: async (accepted) =>
      invoke('resolve_vocab_suggestions', { accepted }),

    // Settings.
    getSettings: async () => invoke('get_settings'),
    saveApiKey: async (apiKey) => invoke('save_api_key', { apiKey }),
    verifyGeminiKey: async (apiKey) => invoke('verify_gemini_key', { apiKey }),
    saveModel: async (modelName) => invoke('save_model', { modelName }),
    saveHotkeys: async (hotkeyToggle, hotkeyPtt) =>
      invoke('save_hotkeys', { hotkeyToggle, hotkeyPtt }),
    saveAutoUpdate: async (enabled) => invoke('save_auto_update', { enabled }),
    saveTranscriptionLanguage: async (language) =>
      invoke('save_transcription_language', { language }),
    saveCallDetectEnabled: async (enabled) => invoke('save_call_detect_enabled', { enabled }),
    saveCallRecordingEnabled: async (enabled) =>
      invoke('save_call_recording_enabled', { enabled }),
    resetCallDetectIgnored: async () => invoke('reset_call_detect_ignored'),
    // Rejects when the operating system refuses; nothing was stored then.
    saveAutoStart: async (enabled) => invoke('save_auto_start', { enabled }),
    autoStartStatus: async () => invoke('auto_start_status'),
    enhancementLevels: async () => invoke('enhancement_levels'),
    saveEnhancementLevel: async (level) => invoke('save_enhancement_level', { level }),
    saveEnhancementPrompt: async (prompt) => invoke('save_enhancement_prompt', { prompt }),
    resetEnhancementSettings: async () => invoke('reset_enhancement_settings'),
    hotkeyStatus: async () => invoke('hotkey_status'),
    // The back end reads a strict boolean.
    setHotkeyTestMode: async (on) => invoke('set_hotkey_test_mode', { on: Boolean(on) }),

    // Calls.
    systemAudioSupported: async () => {
      try {
        return (await invoke('system_audio_supported')) === true;
      } catch {
        return false;
      }
    },
    callRecordingStart: async (noteId = null, recordingId = null) =>
      invoke('call_recording_start', { noteId, recordingId }),
    callRecordingStop: async () => invoke('call_recording_stop'),
    detectCallNow: async () => invoke('detect_call_now'),
    testCallNotification: async () => invoke('test_call_notification'),
    dismissCallOffer: async (bundleId, forever = false) =>
      invoke('dismiss_call_offer', { bundleId, forever }),

    // Diagnostics, permissions, updates, version.
    copyDiagnostics: async () => invoke('copy_diagnostics'),
    sendTestAlert: async () => invoke('send_test_alert'),
    checkPermissions: async () => invoke('check_permissions'),
    resetAccessibilityGrant: async () => invoke('reset_accessibility_grant'),
    openOsSettings: async (pane) => invoke('open_os_settings', { pane }),
    checkForUpdate: async () => invoke('check_for_update'),
    downloadAndInstallUpdate: async () => invoke('download_and_install_update'),
    // Rejects while a recording or its transcription is in flight.
    restartToUpdate: async () => invoke('restart_to_update'),
    getAppVersion: async () => invoke('get_app_version'),
    installLocationStatus: async () => invoke('install_location_status'),

    // Transcription, journal and recovery. One take uses one recording id throughout.
    transcribeAudio: async (
      audioB64,
      mimeType,
      save = true,
      durationMs = null,
      recordingId = null,
      silent = false,
    ) => invoke('transcribe_audio', { audioB64, mimeType, save, durationMs, recordingId, silent }),
    // A take without an id has no journal record to open; bookkeeping never fails a take.
    pipelineBegin: async (recordingId, source) => {
      if (recordingId === null || recordingId === undefined || recordingId === '') return;
      await invokeQuietly('pipeline_begin', { recordingId, source });
    },
    listRecoverable: async () => {
      try {
        const items = await invoke('list_recoverable');
        return Array.isArray(items) ? items : [];
      } catch {
        return [];
      }
    },
    retryRecording: async (recordingId) => invoke('retry_recording', { recordingId }),
    discardRecording: async (recordingId) => invoke('discard_recording', { recordingId }),
    openRecoveryCenter: async () => invoke('open_recovery_center'),
    // The view the program's first launch asked for ("recovery-center"), handed out once; null
    // when there is none or the question fails.
    takeLaunchView: async () => {
      try {
        return (await invoke('take_launch_view')) ?? null;
      } catch {
        return null;
      }
    },
    copyRecordingText: async (recordingId) => invoke('copy_recording_text', { recordingId }),
    // What a held take's session has transcribed so far: on the clipboard, or saved as a note.
    copySessionText: async (sessionId) => invoke('copy_session_text', { sessionId }),
    saveSessionText: async (sessionId) => invoke('save_session_text', { sessionId }),
    // Settings builds a sentence from the fields, so a back end that answers nothing, or a
    // failed call, still yields a whole record, marked `readFailed`.
    recoveryLogStatus: async () => {
      try {
        const status = await invoke('recovery_log_status');
        return status !== null && typeof status === 'object' ? status : UNREAD_RECOVERY_LOG_STATUS();
      } catch {
        return UNREAD_RECOVERY_LOG_STATUS();
      }
    },
    notifyNotice: async (id) => invokeQuietly('notify_notice', { id }),
    // Callers never await it.
    prewarmTranscription: async () => invokeQuietly('prewarm_transcription'),

    // Recording lock and processing state. beginProcessing and endProcessing come in pairs, one
    // pair per take: the counter is process-wide.
    tryAcquireRecordingLock: async () => invoke('try_acquire_recording_lock'),
    releaseRecordingLock: async () => invoke('release_recording_lock'),
    beginProcessing: async () => invoke('begin_processing'),
    endProcessing: async () => invoke('end_processing'),
    broadcastRecordingState: async (state) => invoke('broadcast_recording_state', { state }),
    isRecordingActive: async () => invoke('is_recording_active'),

    // Overlay, focus and insertion.
    showOverlay: async () => invoke('show_overlay'),
    hideOverlay: async () => invoke('hide_overlay'),
    openExternalUrl: async (url) => invoke('open_external_url', { url }),
    captureTargetFocus: async (recordingId = null) =>
      invoke('capture_target_focus', { recordingId }),
    autoInsertText: async (text, recordingId = null) =>
      invoke('auto_insert_text', { text, recordingId }),
    // action names where a click lands: "settings", "open" or "sign-in".
    notifyUser: async (title, body, action = null) =>
      invoke('notify_user', { title, body, action }),

    // Relay and sign-in.
    proxyStatus: async () => invoke('proxy_status'),
    listProxyModels: async () => invoke('list_proxy_models'),
    googleOAuthStart: async (remember) => invoke('google_oauth_start', { remember }),
    checkSession: async () => invoke('check_session'),
    ensureSession: async () => invoke('ensure_session'),
    logout: async () => invoke('logout'),

    // A random UUID, or null when the web view cannot make one, so that a take without an id
    // still records.
    newRecordingId() {
      try {
        const id = randomUUID();
        return typeof id === 'string' && id !== '' ? id : null;
      } catch {
        return null;
      }
    },

    // Keeps the recording lock alive for paths that hold it without a recorder watch. The first
    // renewal comes one interval after the start; failures are ignored. Returns the stop
    // function, which the caller runs in its clean-up.
    startLockHeartbeat(intervalMs = 60000) {
      const timer = setIntervalFn(() => {
        invokeQuietly('renew_recording_lock');
      }, intervalMs);
      let stopped = false;
      return () => {
        if (stopped) return;
        stopped = true;
        clearIntervalFn(timer);
      };
    },

    // Event subscriptions: each resolves to an unsubscribe function.
    onUpdateProgress: (callback) => listen('update-progress', callback),
    onUpdateReady: (callback) => listen('update-ready', callback),
    onUpdateError: (callback) => listen('update-error', callback),
    onNotificationAction: (callback) => listen('notification-action', callback),
    onOpenRecoveryCenter: (callback) => listen('open-recovery-center', callback),
    // Hands over the payload itself ({role}), or an empty object when the event carries none.
    onHotkeyTestPressed: (callback) =>
      listen('hotkey-test-pressed', (event) => {
        const payload = event ? event.payload : undefined;
        callback(payload !== null && typeof payload === 'object' ? payload : {});
      }),
    onHotkeyToggle: (callback) => listen('hotkey-recording-toggle', callback),
    onPttStart: (callback) => listen('hotkey-ptt-start', callback),
    onPttStop: (callback) => listen('hotkey-ptt-stop', callback),
  };
  return Object.freeze(api);
}

const PAGE_API = createApi(bridgeOf(globalThis.window));

export const {
  getNotes,
  saveNote,
  deleteNote,
  updateNoteTitle,
  setAutoTitle,
  generateNoteTitle,
  diarizeNote,
  clearSpeakers,
  speakerTranscript,
  diarizationLimitations,
  enhanceText,
  saveVocabulary,
  getVocabSuggestions,
  recordVocabEdit,
  resolveVocabSuggestions,
  getSettings,
  saveApiKey,
  verifyGeminiKey,
  saveModel,
  saveHotkeys,
  saveAutoUpdate,
  saveTranscriptionLanguage,
  saveCallDetectEnabled,
  saveCallRecordingEnabled,
  resetCallDetectIgnored,
  saveAutoStart,
  autoStartStatus,
  enhancementLevels,
  saveEnhancementLevel,
  saveEnhancementPrompt,
  resetEnhancementSettings,
  hotkeyStatus,
  setHotkeyTestMode,
  systemAudioSupported,
  callRecordingStart,
  callRecordingStop,
  detectCallNow,
  testCallNotification,
  dismissCallOffer,
  copyDiagnostics,
  sendTestAlert,
  checkPermissions,
  resetAccessibilityGrant,
  openOsSettings,
  checkForUpdate,
  downloadAndInstallUpdate,
  restartToUpdate,
  getAppVersion,
  installLocationStatus,
  transcribeAudio,
  pipelineBegin,
  listRecoverable,
  retryRecording,
  discardRecording,
  openRecoveryCenter,
  takeLaunchView,
  copyRecordingText,
  copySessionText,
  saveSessionText,
  recoveryLogStatus,
  notifyNotice,
  prewarmTranscription,
  tryAcquireRecordingLock,
  releaseRecordingLock,
  beginProcessing,
  endProcessing,
  broadcastRecordingState,
  isRecordingActive,
  showOverlay,
  hideOverlay,
  openExternalUrl,
  captureTargetFocus,
  autoInsertText,
  notifyUser,
  proxyStatus,
  listProxyModels,
  googleOAuthStart,
  checkSession,
  ensureSession,
  logout,
  newRecordingId,
  startLockHeartbeat,
  onUpdateProgress,
  onUpdateReady,
  onUpdateError,
  onNotificationAction,
  onOpenRecoveryCenter,
  onHotkeyTestPressed,
  onHotkeyToggle,
  onPttStart,
  onPttStop,
} = PAGE_API;
