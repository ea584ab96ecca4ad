// The command client against a fake page bridge, run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { createApi } from '../js/api.js';
import { fakeBridge } from './support/fake_bridge.mjs';

const NO_CHANNEL = 'the command channel is not available';

// Interval timers that run only when the test moves the clock.
function fakeIntervals() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setInterval(fn, ms) {
      const id = nextId++;
      timers.set(id, { fn, ms, due: now + ms });
      return id;
    },
    clearInterval(id) {
      timers.delete(id);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...timers.entries()]
          .filter(([, t]) => t.due <= end)
          .sort((a, b) => a[1].due - b[1].due)[0];
        if (!next) break;
        const [, timer] = next;
        now = timer.due;
        timer.due += timer.ms;
        timer.fn();
      }
      now = end;
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('wrappers send their command with defaults filled in and no argument object when none', async () => {
  const cases = [
    {
      call: (api) => api.transcribeAudio('QUJD', 'audio/webm'),
      sent: ['transcribe_audio', { audioB64: 'QUJD', mimeType: 'audio/webm', save: true, durationMs: null, recordingId: null, silent: false }],
    },
    {
      call: (api) => api.transcribeAudio('QUJD', 'audio/wav', false, 1234, 'rec-1', true),
      sent: ['transcribe_audio', { audioB64: 'QUJD', mimeType: 'audio/wav', save: false, durationMs: 1234, recordingId: 'rec-1', silent: true }],
    },
    { call: (api) => api.dismissCallOffer('us.zoom.xos'), sent: ['dismiss_call_offer', { bundleId: 'us.zoom.xos', forever: false }] },
    { call: (api) => api.setHotkeyTestMode(1), sent: ['set_hotkey_test_mode', { on: true }] },
    { call: (api) => api.setHotkeyTestMode(), sent: ['set_hotkey_test_mode', { on: false }] },
    { call: (api) => api.setHotkeyTestMode('yes'), sent: ['set_hotkey_test_mode', { on: true }] },
    { call: (api) => api.enhanceText('hello'), sent: ['enhance_text', { text: 'hello', level: null, customPrompt: null }] },
    { call: (api) => api.callRecordingStart(), sent: ['call_recording_start', { noteId: null, recordingId: null }] },
    { call: (api) => api.captureTargetFocus(), sent: ['capture_target_focus', { recordingId: null }] },
    { call: (api) => api.autoInsertText('text'), sent: ['auto_insert_text', { text: 'text', recordingId: null }] },
    { call: (api) => api.notifyUser('T', 'B'), sent: ['notify_user', { title: 'T', body: 'B', action: null }] },
    { call: (api) => api.saveHotkeys('Alt+Space', 'Alt+KeyR'), sent: ['save_hotkeys', { hotkeyToggle: 'Alt+Space', hotkeyPtt: 'Alt+KeyR' }] },
    { call: (api) => api.updateNoteTitle('n1', 'Title'), sent: ['update_note_title', { id: 'n1', title: 'Title' }] },
    { call: (api) => api.recordVocabEdit('a', 'b'), sent: ['record_vocab_edit', { before: 'a', after: 'b' }] },
    { call: (api) => api.resolveVocabSuggestions(['x']), sent: ['resolve_vocab_suggestions', { accepted: ['x'] }] },
    { call: (api) => api.googleOAuthStart(true), sent: ['google_oauth_start', { remember: true }] },
    { call: (api) => api.pipelineBegin('rec-2', 'button'), sent: ['pipeline_begin', { recordingId: 'rec-2', source: 'button' }] },
    { call: (api) => api.tryAcquireRecordingLock(), sent: ['try_acquire_recording_lock'] },
    { call: (api) => api.getAppVersion(), sent: ['get_app_version'] },
  ];
  for (const { call, sent } of cases) {
    const { bridge, calls } = fakeBridge();
    await call(createApi(bridge));
    assert.deepEqual(calls, [sent], sent[0]);
  }
});

test('results and rejections pass through unchanged', async () => {
  const note = { id: 'n1', text: 'hello' };
  const { bridge } = fakeBridge((cmd) => {
    if (cmd === 'transcribe_audio') return note;
    throw 'Launch at login could not be changed.';
  });
  const api = createApi(bridge);
  assert.equal(await api.transcribeAudio('QUJD', 'audio/webm'), note);
  await assert.rejects(api.saveAutoStart(true), (error) => error === 'Launch at login could not be changed.');
});

const UNREAD_LOG_STATUS = { enabled: false, sends: [], neverSends: [], readFailed: true };

test('wrappers with fallbacks resolve their fallback on a rejection or an empty answer', async () => {
  const failures = [
    ['rejection', () => { throw 'boom'; }],
    ['null', () => null],
    ['undefined', () => undefined],
    ['empty text', () => ''],
  ];
  for (const [label, reply] of failures) {
    const api = createApi(fakeBridge(reply).bridge);
    assert.equal(await api.systemAudioSupported(), false, `systemAudioSupported, ${label}`);
    assert.deepEqual(await api.listRecoverable(), [], `listRecoverable, ${label}`);
    assert.deepEqual(await api.recoveryLogStatus(), UNREAD_LOG_STATUS, `recoveryLogStatus, ${label}`);
    assert.equal(await api.notifyNotice('n-1'), undefined, `notifyNotice, ${label}`);
    assert.equal(await api.prewarmTranscription(), undefined, `prewarmTranscription, ${label}`);
    assert.equal(await api.pipelineBegin('rec-1', 'overlay'), undefined, `pipelineBegin, ${label}`);
  }
});

test('wrappers with fallbacks hand real answers through', async () => {
  const status = { enabled: true, sends: ['a'], neverSends: ['b'], alerts: true };
  const items = [{ recordingId: 'r1' }];
  const { bridge } = fakeBridge((cmd) => ({
    system_audio_supported: true,
    list_recoverable: items,
    recovery_log_status: status,
  })[cmd]);
  const api = createApi(bridge);
  assert.equal(await api.systemAudioSupported(), true);
  assert.deepEqual(await api.listRecoverable(), items);
  assert.deepEqual(await api.recoveryLogStatus(), status);
});

test('the recovery log fallback is a fresh record each time', async () => {
  const api = createApi(fakeBridge(() => null).bridge);
  const first = await api.recoveryLogStatus();
  first.sends.push('changed by a caller');
  assert.deepEqual(await api.recoveryLogStatus(), UNREAD_LOG_STATUS);
});

test('a take without a recording id opens no journal record', async () => {
  for (const id of [null, undefined, '']) {
    const { bridge, calls } = fakeBridge();
    assert.equal(await createApi(bridge).pipelineBegin(id, 'overlay'), undefined);
    assert.deepEqual(calls, [], `id ${JSON.stringify(id)}`);
  }
});

test('without a bridge commands reject with the channel sentence and fallbacks still answer', async () => {
  for (const bridge of [null, undefined, {}, { core: {} }, { core: { invoke: 'not a function' } }]) {
    const api = createApi(bridge);
    await assert.rejects(api.getSettings(), (error) => error === NO_CHANNEL);
    await assert.rejects(api.onHotkeyToggle(() => {}), (error) => error === NO_CHANNEL);
    assert.equal(await api.systemAudioSupported(), false);
    assert.deepEqual(await api.recoveryLogStatus(), UNREAD_LOG_STATUS);
    assert.equal(await api.notifyNotice('n-1'), undefined);
  }
});

test('the notes come through the stream the back end offers, else as a reply', async () => {
  const NOTES = [{ id: 'n-2' }, { id: 'n-1' }];
  const streamOf = (body) => async (name) => {
    if (name !== 'notes-4') throw new Error(`no stream ${name}`);
    return { json: async () => JSON.parse(body) };
  };
  const cases = [
    {
      label: 'a stream is offered and read',
      offer: () => ({ stream: 'notes-4' }),
      fetchPageStream: streamOf(JSON.stringify(NOTES)),
      sent: ['get_notes_stream'],
    },
    {
      label: 'a host without streams',
      offer: () => {
        throw 'unknown command get_notes_stream';
      },
      sent: ['get_notes_stream', 'get_notes'],
    },
    {
      label: 'an offer without a stream',
      offer: () => null,
      sent: ['get_notes_stream', 'get_notes'],
    },
    {
      label: 'a stream cut short',
      offer: () => ({ stream: 'notes-4' }),
      fetchPageStream: streamOf('[{"id":"n-2"},{"id":'),
      sent: ['get_notes_stream', 'get_notes'],
    },
    {
      label: 'a stream that cannot be fetched',
      offer: () => ({ stream: 'notes-5' }),
      fetchPageStream: streamOf('[]'),
      sent: ['get_notes_stream', 'get_notes'],
    },
  ];
  for (const { label, offer, fetchPageStream, sent } of cases) {
    const { bridge, calls } = fakeBridge((cmd) => (cmd === 'get_notes' ? NOTES : offer()));
    const api = createApi(bridge, { fetchPageStream });
    assert.deepEqual(await api.getNotes(), NOTES, label);
    assert.deepEqual(
      calls.map(([cmd]) => cmd),
      sent,
      label,
    );
  }
});

test('a notes stream the shell hands over as a file is taken whole, else fetched', async () => {
  const NOTES = [{ id: 'n-2' }, { id: 'n-1' }];
  const cases = [
    {
      label: 'the file is taken',
      take: async () => NOTES,
      fetchPageStream: async () => {
        throw new Error('fetched a stream that was taken');
      },
      path: ['get_notes_stream', 'take notes-4'],
    },
    {
      label: 'a stream that is no file is fetched',
      take: async () => {
        throw 'the stream is not a file';
      },
      fetchPageStream: async () => ({ json: async () => NOTES }),
      path: ['get_notes_stream', 'take notes-4', 'fetch notes-4'],
    },
    {
      label: 'a file that is not JSON, gone once taken',
      take: async () => {
        throw 'the file is not JSON: unexpected end';
      },
      fetchPageStream: async () => {
        throw new Error('the stream notes-4 could not be read');
      },
      path: ['get_notes_stream', 'take notes-4', 'fetch notes-4', 'get_notes'],
    },
  ];
  for (const { label, take, fetchPageStream, path } of cases) {
    const seen = [];
    const { bridge } = fakeBridge((cmd) => {
      seen.push(cmd);
      return cmd === 'get_notes' ? NOTES : { stream: 'notes-4' };
    });
    bridge.core.takePageFile = (name) => {
      seen.push(`take ${name}`);
      return take();
    };
    const fetchLogged = (name) => {
      seen.push(`fetch ${name}`);
      return fetchPageStream(name);
    };
    const api = createApi(bridge, { fetchPageStream: fetchLogged });
    assert.deepEqual(await api.getNotes(), NOTES, label);
    assert.deepEqual(seen, path, label);
  }
});

test('a bridge that throws while posting gives a rejection, not an exception', async () => {
  const bridge = {
    core: {
      invoke() {
        throw 'post failed';
      },
    },
  };
  const api = createApi(bridge);
  const pending = api.getNotes();
  assert.ok(pending instanceof Promise);
  await assert.rejects(pending, (error) => error === 'post failed');
  assert.deepEqual(await api.listRecoverable(), []);
});

test('recording ids come from the UUID function, or are null when it cannot make one', () => {
  const cases = [
    ['a working UUID function', () => '5f0c6c1e-9a51-4d4e-8a0b-2f9b8e0c1d2a', '5f0c6c1e-9a51-4d4e-8a0b-2f9b8e0c1d2a'],
    ['a throwing UUID function', () => { throw new Error('insecure context'); }, null],
    ['a UUID function answering nothing', () => undefined, null],
  ];
  for (const [label, randomUUID, want] of cases) {
    assert.equal(createApi(null, { randomUUID }).newRecordingId(), want, label);
  }
});

test('the page UUID function is used when none is injected, and its absence yields null', (t) => {
  const api = createApi(null);
  assert.match(api.newRecordingId(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
  t.after(() => Object.defineProperty(globalThis, 'crypto', saved));
  Object.defineProperty(globalThis, 'crypto', { value: {}, configurable: true });
  assert.equal(api.newRecordingId(), null);
});

test('the lock heartbeat renews once per interval, never at once, and stops for good', async () => {
  const clock = fakeIntervals();
  const { bridge, calls } = fakeBridge();
  const api = createApi(bridge, clock);
  const stop = api.startLockHeartbeat(60000);
  assert.deepEqual(calls, []);
  clock.advance(59000);
  assert.deepEqual(calls, [], 'no renewal before the first interval has passed');
  clock.advance(1000);
  assert.deepEqual(calls, [['renew_recording_lock']]);
  clock.advance(120000);
  assert.equal(calls.length, 3);
  stop();
  stop();
  clock.advance(600000);
  assert.equal(calls.length, 3, 'no renewal after stop');
});

test('a failing renewal is ignored and the heartbeat keeps going', async () => {
  const clock = fakeIntervals();
  const { bridge, calls } = fakeBridge(() => {
    throw 'lock not held';
  });
  const stop = createApi(bridge, clock).startLockHeartbeat(1000);
  clock.advance(3000);
  await settle();
  assert.equal(calls.length, 3);
  stop();
});

test('event subscriptions listen to their events and hand the event through', async () => {
  const { bridge, listens } = fakeBridge();
  const api = createApi(bridge);
  const subscriptions = [
    ['onUpdateProgress', 'update-progress'],
    ['onUpdateReady', 'update-ready'],
    ['onUpdateError', 'update-error'],
    ['onNotificationAction', 'notification-action'],
    ['onHotkeyToggle', 'hotkey-recording-toggle'],
    ['onPttStart', 'hotkey-ptt-start'],
    ['onPttStop', 'hotkey-ptt-stop'],
  ];
  for (const [name, event] of subscriptions) {
    const received = [];
    const unlisten = await api[name]((e) => received.push(e));
    assert.equal(typeof unlisten, 'function', name);
    const last = listens.at(-1);
    assert.equal(last.event, event, name);
    const delivered = { event, id: 1, payload: { version: '1.0.0' } };
    last.handler(delivered);
    assert.deepEqual(received, [delivered], name);
  }
});

test('the shortcut test hands over the payload, or an empty object when there is none', async () => {
  const { bridge, listens } = fakeBridge();
  const received = [];
  await createApi(bridge).onHotkeyTestPressed((payload) => received.push(payload));
  assert.equal(listens[0].event, 'hotkey-test-pressed');
  listens[0].handler({ event: 'hotkey-test-pressed', id: 1, payload: { role: 'ptt' } });
  listens[0].handler({ event: 'hotkey-test-pressed', id: 1, payload: null });
  listens[0].handler({ event: 'hotkey-test-pressed', id: 1 });
  assert.deepEqual(received, [{ role: 'ptt' }, {}, {}]);
});

test('the module client uses the bridge the page had when the module loaded', async (t) => {
  const first = fakeBridge(() => 'from the first bridge');
  const second = fakeBridge(() => 'from a later bridge');
  const savedWindow = globalThis.window;
  t.after(() => {
    if (savedWindow === undefined) delete globalThis.window;
    else globalThis.window = savedWindow;
  });
  globalThis.window = { __QUILLAN__: first.bridge };
  const api = await import('../js/api.js?bridge=page');
  globalThis.window.__QUILLAN__ = second.bridge;
  assert.equal(await api.getAppVersion(), 'from the first bridge');
  assert.deepEqual(first.calls, [['get_app_version']]);
  assert.deepEqual(second.calls, []);
});
