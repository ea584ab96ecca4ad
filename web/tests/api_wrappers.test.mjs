// Every command wrapper of the page command client, pinned row by row: the command it invokes,
// the exact argument object the back end receives, and what the caller gets back when the back
// end answers, answers nothing or rejects. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import * as pageApi from '../js/api.js';
import { createApi } from '../js/api.js';
import { fakeBridge as recordingBridge } from './support/fake_bridge.mjs';

const NOT_REJECTED = Symbol('resolved');
const outcome = (promise) =>
  promise.then(
    (value) => ({ value }),
    (error) => ({ error, value: NOT_REJECTED }),
  );

const NOTE = { id: 'n-7', text: 'Buy milk and eggs', title: 'Groceries' };
const RECOVERY_LOG = { enabled: true, sends: ['relay'], neverSends: ['audio'], alerts: true };
const UNREAD_RECOVERY_LOG = { enabled: false, sends: [], neverSends: [], readFailed: true };
// Bookkeeping calls resolve with nothing whatever the back end does.
const SWALLOWED = { ok: undefined, failed: undefined, empty: undefined };

// One row per call: `fn` is called with `args` and must invoke `cmd` with exactly `sends` (no
// `sends`: no argument object at all; `cmd` null: no invoke at all). The bridge answers `reply`
// (default: a token of its own); `ok`, `failed` and `empty` give what the caller gets when the
// bridge answers, rejects or answers null. A key left out means "passed through unchanged".
const WRAPPERS = [
  // Notes and vocabulary.
  { fn: 'saveNote', args: [NOTE], cmd: 'save_note', sends: { note: NOTE } },
  { fn: 'deleteNote', args: ['n-7'], cmd: 'delete_note', sends: { id: 'n-7' } },
  { fn: 'updateNoteTitle', args: ['n-7', 'Groceries'], cmd: 'update_note_title', sends: { id: 'n-7', title: 'Groceries' } },
  { fn: 'setAutoTitle', args: ['n-7', 'Shopping list'], cmd: 'set_auto_title', sends: { id: 'n-7', title: 'Shopping list' } },
  { fn: 'generateNoteTitle', args: ['Buy milk and eggs'], cmd: 'generate_note_title', sends: { text: 'Buy milk and eggs' } },
  { fn: 'diarizeNote', args: ['n-8'], cmd: 'diarize_note', sends: { id: 'n-8' } },
  { fn: 'clearSpeakers', args: ['n-8'], cmd: 'clear_speakers', sends: { id: 'n-8' } },
  { fn: 'speakerTranscript', args: ['n-8'], cmd: 'speaker_transcript', sends: { id: 'n-8' } },
  { fn: 'diarizationLimitations', cmd: 'diarization_limitations' },
  { fn: 'enhanceText', args: ['um so hello', 'medium', 'Keep it short'], cmd: 'enhance_text', sends: { text: 'um so hello', level: 'medium', customPrompt: 'Keep it short' } },
  { fn: 'enhanceText', args: ['um so hello'], cmd: 'enhance_text', sends: { text: 'um so hello', level: null, customPrompt: null } },
  { fn: 'saveVocabulary', args: ['Quillan\nDeruz'], cmd: 'save_vocabulary', sends: { vocabulary: 'Quillan\nDeruz' } },
  { fn: 'getVocabSuggestions', cmd: 'get_vocab_suggestions' },
  { fn: 'recordVocabEdit', args: ['quill an', 'Quillan'], cmd: 'record_vocab_edit', sends: { before: 'quill an', after: 'Quillan' } },
  { fn: 'resolveVocabSuggestions', args: [['Quillan', 'Deruz']], cmd: 'resolve_vocab_suggestions', sends: { accepted: ['Quillan', 'Deruz'] } },

  // Settings.
  { fn: 'getSettings', cmd: 'get_settings' },
  { fn: 'saveApiKey', args: ['AIza-test-key'], cmd: 'save_api_key', sends: { apiKey: 'AIza-test-key' } },
  { fn: 'verifyGeminiKey', args: ['AIza-other-key'], cmd: 'verify_gemini_key', sends: { apiKey: 'AIza-other-key' } },
  { fn: 'saveModel', args: ['gemini-2.5-flash'], cmd: 'save_model', sends: { modelName: 'gemini-2.5-flash' } },
  { fn: 'saveHotkeys', args: ['Alt+Space', 'Ctrl+Shift+KeyR'], cmd: 'save_hotkeys', sends: { hotkeyToggle: 'Alt+Space', hotkeyPtt: 'Ctrl+Shift+KeyR' } },
  { fn: 'saveAutoUpdate', args: [false], cmd: 'save_auto_update', sends: { enabled: false } },
  { fn: 'saveTranscriptionLanguage', args: ['de'], cmd: 'save_transcription_language', sends: { language: 'de' } },
  { fn: 'saveCallDetectEnabled', args: [true], cmd: 'save_call_detect_enabled', sends: { enabled: true } },
  { fn: 'saveCallRecordingEnabled', args: [false], cmd: 'save_call_recording_enabled', sends: { enabled: false } },
  { fn: 'resetCallDetectIgnored', cmd: 'reset_call_detect_ignored' },
  { fn: 'saveAutoStart', args: [true], cmd: 'save_auto_start', sends: { enabled: true } },
  { fn: 'autoStartStatus', cmd: 'auto_start_status' },
  { fn: 'enhancementLevels', cmd: 'enhancement_levels' },
  { fn: 'saveEnhancementLevel', args: ['high'], cmd: 'save_enhancement_level', sends: { level: 'high' } },
  { fn: 'saveEnhancementPrompt', args: ['Fix grammar only'], cmd: 'save_enhancement_prompt', sends: { prompt: 'Fix grammar only' } },
  { fn: 'resetEnhancementSettings', cmd: 'reset_enhancement_settings' },
  { fn: 'hotkeyStatus', cmd: 'hotkey_status' },
  // The back end reads a strict boolean, so truthy and falsy values are converted.
  { fn: 'setHotkeyTestMode', args: [true], cmd: 'set_hotkey_test_mode', sends: { on: true } },
  { fn: 'setHotkeyTestMode', args: [1], cmd: 'set_hotkey_test_mode', sends: { on: true } },
  { fn: 'setHotkeyTestMode', args: [0], cmd: 'set_hotkey_test_mode', sends: { on: false } },
  { fn: 'setHotkeyTestMode', args: [], cmd: 'set_hotkey_test_mode', sends: { on: false } },

  // Calls.
  { fn: 'systemAudioSupported', cmd: 'system_audio_supported', reply: true, failed: false, empty: false },
  { fn: 'callRecordingStart', args: ['n-9', 'rec-call'], cmd: 'call_recording_start', sends: { noteId: 'n-9', recordingId: 'rec-call' } },
  { fn: 'callRecordingStart', args: [], cmd: 'call_recording_start', sends: { noteId: null, recordingId: null } },
  { fn: 'callRecordingStop', cmd: 'call_recording_stop' },
  { fn: 'detectCallNow', cmd: 'detect_call_now' },
  { fn: 'testCallNotification', cmd: 'test_call_notification' },
  { fn: 'dismissCallOffer', args: ['us.zoom.xos', true], cmd: 'dismiss_call_offer', sends: { bundleId: 'us.zoom.xos', forever: true } },
  { fn: 'dismissCallOffer', args: ['us.zoom.xos'], cmd: 'dismiss_call_offer', sends: { bundleId: 'us.zoom.xos', forever: false } },

  // Diagnostics, permissions, updates, version.
  { fn: 'copyDiagnostics', cmd: 'copy_diagnostics' },
  { fn: 'sendTestAlert', cmd: 'send_test_alert' },
  { fn: 'checkPermissions', cmd: 'check_permissions' },
  { fn: 'resetAccessibilityGrant', cmd: 'reset_accessibility_grant' },
  { fn: 'openOsSettings', args: ['microphone'], cmd: 'open_os_settings', sends: { pane: 'microphone' } },
  { fn: 'checkForUpdate', cmd: 'check_for_update' },
  { fn: 'downloadAndInstallUpdate', cmd: 'download_and_install_update' },
  { fn: 'restartToUpdate', cmd: 'restart_to_update' },
  { fn: 'getAppVersion', cmd: 'get_app_version' },
  { fn: 'installLocationStatus', cmd: 'install_location_status' },

  // Transcription, journal and recovery.
  { fn: 'transcribeAudio', args: ['UklGRg==', 'audio/wav', false, 1234, 'rec-1', true], cmd: 'transcribe_audio', sends: { audioB64: 'UklGRg==', mimeType: 'audio/wav', save: false, durationMs: 1234, recordingId: 'rec-1', silent: true } },
  { fn: 'transcribeAudio', args: ['GkXfow==', 'audio/webm'], cmd: 'transcribe_audio', sends: { audioB64: 'GkXfow==', mimeType: 'audio/webm', save: true, durationMs: null, recordingId: null, silent: false } },
  { fn: 'pipelineBegin', args: ['rec-1', 'overlay'], cmd: 'pipeline_begin', sends: { recordingId: 'rec-1', source: 'overlay' }, ...SWALLOWED },
  // A take without an id has no journal record to open.
  { fn: 'pipelineBegin', args: [null, 'overlay'], cmd: null, ...SWALLOWED },
  { fn: 'pipelineBegin', args: ['', 'button'], cmd: null, ...SWALLOWED },
  { fn: 'pipelineBegin', args: [undefined, 'button'], cmd: null, ...SWALLOWED },
  { fn: 'listRecoverable', cmd: 'list_recoverable', reply: [{ recordingId: 'rec-2' }], failed: [], empty: [] },
  { fn: 'retryRecording', args: ['rec-2'], cmd: 'retry_recording', sends: { recordingId: 'rec-2' } },
  { fn: 'discardRecording', args: ['rec-3'], cmd: 'discard_recording', sends: { recordingId: 'rec-3' } },
  { fn: 'openRecoveryCenter', cmd: 'open_recovery_center' },
  { fn: 'takeLaunchView', cmd: 'take_launch_view', reply: 'recovery-center', failed: null, empty: null },
  { fn: 'copyRecordingText', args: ['rec-4'], cmd: 'copy_recording_text', sends: { recordingId: 'rec-4' } },
  { fn: 'copySessionText', args: ['s-4'], cmd: 'copy_session_text', sends: { sessionId: 's-4' } },
  { fn: 'saveSessionText', args: ['s-5'], cmd: 'save_session_text', sends: { sessionId: 's-5' } },
  { fn: 'recoveryLogStatus', cmd: 'recovery_log_status', reply: RECOVERY_LOG, failed: UNREAD_RECOVERY_LOG, empty: UNREAD_RECOVERY_LOG },
  { fn: 'notifyNotice', args: ['update-ready'], cmd: 'notify_notice', sends: { id: 'update-ready' }, ...SWALLOWED },
  { fn: 'prewarmTranscription', cmd: 'prewarm_transcription', ...SWALLOWED },

  // Recording lock and processing state.
  { fn: 'tryAcquireRecordingLock', cmd: 'try_acquire_recording_lock' },
  { fn: 'releaseRecordingLock', cmd: 'release_recording_lock' },
  { fn: 'beginProcessing', cmd: 'begin_processing' },
  { fn: 'endProcessing', cmd: 'end_processing' },
  { fn: 'broadcastRecordingState', args: ['recording'], cmd: 'broadcast_recording_state', sends: { state: 'recording' } },
  { fn: 'isRecordingActive', cmd: 'is_recording_active' },

  // Overlay, focus and insertion.
  { fn: 'showOverlay', cmd: 'show_overlay' },
  { fn: 'hideOverlay', cmd: 'hide_overlay' },
  { fn: 'openExternalUrl', args: ['https://example.com/help'], cmd: 'open_external_url', sends: { url: 'https://example.com/help' } },
  { fn: 'captureTargetFocus', args: ['rec-5'], cmd: 'capture_target_focus', sends: { recordingId: 'rec-5' } },
  { fn: 'captureTargetFocus', args: [], cmd: 'capture_target_focus', sends: { recordingId: null } },
  { fn: 'autoInsertText', args: ['Hello world', 'rec-5'], cmd: 'auto_insert_text', sends: { text: 'Hello world', recordingId: 'rec-5' } },
  { fn: 'autoInsertText', args: ['Hello world'], cmd: 'auto_insert_text', sends: { text: 'Hello world', recordingId: null } },
  { fn: 'notifyUser', args: ['Saved', 'Your note is saved.', 'open'], cmd: 'notify_user', sends: { title: 'Saved', body: 'Your note is saved.', action: 'open' } },
  { fn: 'notifyUser', args: ['Saved', 'Your note is saved.'], cmd: 'notify_user', sends: { title: 'Saved', body: 'Your note is saved.', action: null } },

  // Relay and sign-in.
  { fn: 'proxyStatus', cmd: 'proxy_status' },
  { fn: 'listProxyModels', cmd: 'list_proxy_models' },
  { fn: 'googleOAuthStart', args: [false], cmd: 'google_oauth_start', sends: { remember: false } },
  { fn: 'checkSession', cmd: 'check_session' },
  { fn: 'ensureSession', cmd: 'ensure_session' },
  { fn: 'logout', cmd: 'logout' },
];

// `gives`: the callback receives the whole event, or only its payload.
const SUBSCRIPTIONS = [
  { fn: 'onUpdateProgress', event: 'update-progress', payload: { downloaded: 512, total: null }, gives: 'event' },
  { fn: 'onUpdateReady', event: 'update-ready', payload: { version: '0.2.42' }, gives: 'event' },
  { fn: 'onUpdateError', event: 'update-error', payload: { message: 'The update could not be downloaded.' }, gives: 'event' },
  { fn: 'onNotificationAction', event: 'notification-action', payload: { action: 'open', arg: 'n-7' }, gives: 'event' },
  { fn: 'onOpenRecoveryCenter', event: 'open-recovery-center', payload: null, gives: 'event' },
  { fn: 'onHotkeyTestPressed', event: 'hotkey-test-pressed', payload: { role: 'ptt' }, gives: 'payload' },
  { fn: 'onHotkeyToggle', event: 'hotkey-recording-toggle', payload: null, gives: 'event' },
  { fn: 'onPttStart', event: 'hotkey-ptt-start', payload: null, gives: 'event' },
  { fn: 'onPttStop', event: 'hotkey-ptt-stop', payload: null, gives: 'event' },
];

// The client's functions that are not one-command wrappers.
// getNotes reads a stream before it falls back to its command: api.test.mjs pins it.
const NOT_WRAPPERS = ['newRecordingId', 'startLockHeartbeat', 'getNotes', ...SUBSCRIPTIONS.map((row) => row.fn)];

const label = (row) => `${row.fn}(${(row.args ?? []).map((a) => JSON.stringify(a) ?? 'undefined').join(', ')})`;

test('every wrapper invokes its command with exactly its argument object', async (t) => {
  for (const row of WRAPPERS) {
    await t.test(label(row), async () => {
      const { bridge, calls } = recordingBridge(() => null);
      await createApi(bridge)[row.fn](...(row.args ?? []));
      let want = [];
      if (row.cmd !== null) want = 'sends' in row ? [[row.cmd, row.sends]] : [[row.cmd]];
      assert.deepEqual(calls, want);
    });
  }
});

test('every wrapper hands the answer through, or its fallback where it has one', async (t) => {
  for (const row of WRAPPERS) {
    await t.test(label(row), async () => {
      const reply = 'reply' in row ? row.reply : { answer: row.cmd };
      const api = createApi(recordingBridge(() => reply).bridge);
      const got = await outcome(api[row.fn](...(row.args ?? [])));
      if ('ok' in row) assert.deepEqual(got, { value: row.ok });
      else assert.equal(got.value, reply, 'the very answer, not a copy');
    });
  }
});

test('every wrapper lets a rejection through unchanged, or resolves its fallback', async (t) => {
  for (const row of WRAPPERS) {
    await t.test(label(row), async () => {
      const sentence = `The back end refused ${row.fn}.`;
      const api = createApi(
        recordingBridge(() => {
          throw sentence;
        }).bridge,
      );
      const got = await outcome(api[row.fn](...(row.args ?? [])));
      const want = 'failed' in row ? { value: row.failed } : { error: sentence, value: NOT_REJECTED };
      assert.deepEqual(got, want);
    });
  }
});

test('every wrapper passes an empty answer through, or resolves its fallback', async (t) => {
  for (const row of WRAPPERS) {
    await t.test(label(row), async () => {
      const api = createApi(recordingBridge(() => null).bridge);
      const got = await outcome(api[row.fn](...(row.args ?? [])));
      assert.deepEqual(got, { value: 'empty' in row ? row.empty : null });
    });
  }
});

test('every subscription listens to its event and hands over the event or its payload', async (t) => {
  for (const row of SUBSCRIPTIONS) {
    await t.test(row.fn, async () => {
      const { bridge, listens } = recordingBridge(() => null);
      const received = [];
      const unlisten = await createApi(bridge)[row.fn]((value) => received.push(value));
      assert.equal(typeof unlisten, 'function');
      assert.deepEqual(
        listens.map((l) => l.event),
        [row.event],
      );
      const delivered = { event: row.event, id: 3, payload: row.payload };
      listens[0].handler(delivered);
      assert.deepEqual(received, [row.gives === 'payload' ? row.payload : delivered]);
    });
  }
});

test('the table covers every wrapper the client has, and the page module exports them all', () => {
  const client = createApi(null);
  const pinned = new Set(WRAPPERS.map((row) => row.fn));
  const wrappers = Object.keys(client).filter((name) => !NOT_WRAPPERS.includes(name));
  assert.deepEqual([...pinned].sort(), wrappers.sort(), 'a wrapper without a row, or a row without a wrapper');
  for (const name of Object.keys(client)) {
    assert.equal(typeof pageApi[name], 'function', `${name} is exported by the page module`);
  }
});

test('saveNote sends a note from the reactive store as plain data, not the store proxy', async () => {
  const { reactive } = await import('../js/vendor/vue.esm-browser.prod.js');
  const { types } = await import('node:util');
  const { bridge, calls } = recordingBridge(() => null);
  const client = createApi(bridge);
  const stored = reactive({ ...NOTE, timeline: [{ chars: 4, durationMs: 900 }] });
  await client.saveNote(stored);
  const [, args] = calls.at(-1);
  assert.equal(types.isProxy(args.note), false);
  assert.equal(types.isProxy(args.note.timeline), false);
  assert.deepEqual(args.note, { ...NOTE, timeline: [{ chars: 4, durationMs: 900 }] });
});
