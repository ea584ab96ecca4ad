// The main window's checks: the script API, command calls, built-in commands, showing the
// window, events between the windows and from the back end, and the page policy.
import { SENTENCE, TRICKY, api, check, expect, invoke, nextEvent, report, settle, withTimeout } from './checks.js';

await check('api-namespaces', () => {
  const names = ['core', 'event', 'window', 'autostart', 'globalShortcut', 'notification', 'updater', 'windowState'];
  const missing = names.filter((name) => typeof api[name] !== 'object');
  expect(missing.length === 0, `missing ${missing.join(',')}`);
  expect(api.window.getCurrentWindow().label === 'main', 'wrong label');
  return names.join(',');
});

await check('own-origin', () => {
  expect(location.origin === 'quillan://localhost', location.origin);
  expect(window.isSecureContext, 'not a secure context');
  return location.href;
});

await check('invoke-echo', async () => {
  const value = await invoke('echo', { text: TRICKY });
  expect(value.text === TRICKY && value.window === 'main', JSON.stringify(value));
  return 'round trip';
});

// A page's reactive store hands out proxies; a call whose arguments are one is answered like
// any other, not left pending.
await check('invoke-proxy-args', async () => {
  const args = new Proxy({ text: TRICKY, nested: { list: [1, 2] } }, {});
  const value = await withTimeout(invoke('echo', args), 10000, 'a call with proxy arguments');
  expect(value.text === TRICKY, JSON.stringify(value));
  return 'answered';
});

await check('invoke-rejects-with-sentence', async () => {
  const outcome = await settle(invoke('fail'));
  expect(outcome.rejected === SENTENCE, `got ${JSON.stringify(outcome)}`);
  return outcome.rejected;
});

await check('unknown-command', async () => {
  const outcome = await settle(invoke('no_such_command', {}));
  expect(outcome.rejected === 'Command no_such_command not found', JSON.stringify(outcome));
  return outcome.rejected;
});

await check('invalid-args', async () => {
  const outcome = await settle(invoke('echo', { text: 5 }));
  expect(typeof outcome.rejected === 'string' && outcome.rejected.startsWith('invalid args `text` for command `echo`'), JSON.stringify(outcome));
  return outcome.rejected;
});

await check('builtin-refused', async () => {
  const refused = [
    ['plugin:autostart|enable', api.autostart.enable()],
    ['plugin:notification|notify', api.notification.sendNotification('hello')],
    ['plugin:updater|check', api.updater.check()],
    ['plugin:window-state|filename', api.windowState.filename()],
    ['plugin:window|set_size', invoke('plugin:window|set_size', {})],
  ];
  for (const [key, call] of refused) {
    const outcome = await settle(call);
    expect(outcome.rejected === `${key} is not allowed for this page`, `${key}: ${JSON.stringify(outcome)}`);
  }
  return refused.map(([key]) => key).join(',');
});

await check('builtin-not-available', async () => {
  const outcome = await settle(invoke('plugin:app|version', {}));
  expect(outcome.rejected === 'plugin:app|version is not available', JSON.stringify(outcome));
  const missing = await settle(invoke('plugin:window|show', { label: 'nope' }));
  expect(missing.rejected === 'Window error: no window labelled "nope"', JSON.stringify(missing));
  return outcome.rejected;
});

await check('window-show', async () => {
  expect(document.visibilityState === 'hidden', `started ${document.visibilityState}`);
  const visible = new Promise((resolve) => {
    document.addEventListener('visibilitychange', function shown() {
      if (document.visibilityState !== 'visible') return;
      document.removeEventListener('visibilitychange', shown);
      resolve();
    });
  });
  const current = api.window.getCurrentWindow();
  await current.show();
  await current.unminimize();
  await current.setFocus();
  await withTimeout(visible, 10000, 'becoming visible');
  return 'hidden, then shown';
});

await report('inner-size', true, `${window.innerWidth}x${window.innerHeight}`);
await report('position', true, `${window.screenX},${window.screenY}`);

await check('event-roundtrip', async () => {
  const pong = nextEvent('pong');
  const deadline = Date.now() + 15000;
  let payload;
  // The overlay may not listen yet: ask again until it answers.
  while (payload === undefined) {
    expect(Date.now() < deadline, 'no answer from the overlay');
    await api.event.emit('ping', { text: TRICKY });
    payload = await Promise.race([pong, new Promise((resolve) => setTimeout(resolve, 250))]);
  }
  expect(payload.text === TRICKY, `payload changed: ${JSON.stringify(payload)}`);
  return 'ping, pong';
});

await check('emit-to', async () => {
  const ack = nextEvent('direct-ack');
  await api.event.emitTo('overlay', 'direct', { n: 42 });
  const payload = await withTimeout(ack, 10000, 'the acknowledgement');
  expect(payload.n === 42, JSON.stringify(payload));
  const missing = await settle(api.event.emitTo('nowhere', 'direct', {}));
  expect(missing.rejected === 'Window error: no window labelled "nowhere"', JSON.stringify(missing));
  return 'delivered to overlay only';
});

await check('backend-event', async () => {
  const arrived = nextEvent('from-backend');
  await invoke('emit_from_backend', { event: 'from-backend' });
  const payload = await withTimeout(arrived, 10000, 'the back end event');
  expect(payload.from === 'backend' && payload.text === 'x\u2028y', JSON.stringify(payload));
  return 'from a worker thread';
});

// A byte stream the back end offers a window is read by that window's page, once; another
// window's stream is nobody else's to read.
await check('page-stream', async () => {
  const read = async (name) => {
    try {
      const response = await fetch(`/streams/${name}`);
      return response.ok ? await response.text() : `status ${response.status}`;
    } catch (error) {
      return `refused: ${error}`;
    }
  };
  await invoke('offer_stream', { name: 'bytes-1', text: 'hello from the back end' });
  const first = await read('bytes-1');
  expect(first === 'hello from the back end', `read ${first}`);
  const again = await read('bytes-1');
  expect(again !== first, `read twice: ${again}`);
  await invoke('offer_stream', { name: 'bytes-2', text: 'for the overlay', to: 'overlay' });
  const foreign = await read('bytes-2');
  expect(foreign !== 'for the overlay', `read the overlay's stream: ${foreign}`);
  return 'own streams only, once';
});

// A stream that is a file of JSON is taken whole by the page, parsed beside it, once, by the
// window it was offered to; a stream that is no file is left to fetch, and a file that is not
// JSON is refused with the reason.
await check('page-file', async () => {
  const take = async (name) => {
    try {
      return { value: await withTimeout(api.core.takePageFile(name), 10000, `the file ${name}`) };
    } catch (error) {
      return { refused: String(error) };
    }
  };
  const document = { text: TRICKY, list: [1, 2.5, null, true], nested: { empty: '' } };
  await invoke('offer_stream', { name: 'file-1', text: JSON.stringify(document), file: true });
  const taken = await take('file-1');
  expect(JSON.stringify(taken.value) === JSON.stringify(document), `took ${JSON.stringify(taken)}`);
  // 17 bytes the page does not get, then these: a file of two whole pages, no zero after it.
  const paged = JSON.stringify({ pad: 'x'.repeat(8165) });
  await invoke('offer_stream', { name: 'file-paged', text: paged, file: true });
  const whole = await take('file-paged');
  expect(whole.value?.pad?.length === 8165, `took ${JSON.stringify(whole).slice(0, 200)}`);
  const again = await take('file-1');
  expect(again.refused?.includes('no such stream'), `took twice: ${JSON.stringify(again)}`);

  await invoke('offer_stream', { name: 'file-2', text: '{"for":"overlay"}', file: true, to: 'overlay' });
  const foreign = await take('file-2');
  expect(foreign.refused?.includes('no such stream'), `took the overlay's file: ${JSON.stringify(foreign)}`);

  await invoke('offer_stream', { name: 'pipe-1', text: '{"a":1}' });
  const pipe = await take('pipe-1');
  expect(pipe.refused?.includes('not a file'), `took a pipe: ${JSON.stringify(pipe)}`);
  const fetched = await (await fetch('/streams/pipe-1')).text();
  expect(fetched === '{"a":1}', `the pipe was not left to fetch: ${fetched}`);

  await invoke('offer_stream', { name: 'file-3', text: '{"cut": "off', file: true });
  const broken = await take('file-3');
  expect(broken.refused?.includes('not JSON'), `took a broken file: ${JSON.stringify(broken)}`);
  return 'whole, once, own files only';
});

await check('unlisten', async () => {
  let stale = 0;
  const unlisten = await api.event.listen('self-test', () => stale++);
  await unlisten();
  const marker = nextEvent('self-marker');
  await api.event.emit('self-test', {});
  await api.event.emit('self-marker', {});
  await withTimeout(marker, 10000, 'the marker event');
  expect(stale === 0, 'a removed listener was called');
  return 'removed';
});

const outside = await invoke('outside_url');
if (outside) {
  await check('outside-script-blocked', async () => {
    const violation = new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (event) => {
        if (event.blockedURI.startsWith(outside)) resolve(event.violatedDirective);
      });
    });
    const loaded = await new Promise((resolve) => {
      const script = document.createElement('script');
      script.src = `${outside}x.js`;
      script.onload = () => resolve('loaded');
      script.onerror = () => resolve('refused');
      document.head.append(script);
    });
    expect(loaded === 'refused', 'the outside script loaded');
    expect(window.__outsideRan === undefined, 'the outside script ran');
    return withTimeout(violation, 10000, 'the policy violation');
  });

  await check('outside-fetch-blocked', async () => {
    const outcome = await settle(fetch(`${outside}data`));
    expect(outcome.rejected !== undefined, 'the fetch went through');
    return String(outcome.rejected);
  });

  await check('window-open-refused', () => {
    const opened = window.open(`${outside}popup.html`);
    expect(opened === null, 'a window opened');
    return 'null';
  });

  // The test asks with the event "probe" whether this page is still here after each attempt.
  let probes = 0;
  await api.event.listen('probe', async () => {
    probes += 1;
    await report(`still-on-own-page-${probes}`, location.origin === 'quillan://localhost', location.href);
    if (probes === 1) {
      location.href = 'file:///etc/hostname';
      await report('file-navigation-attempted', true);
    }
  });
  location.href = `${outside}page.html`;
  await report('navigation-attempted', true);
}

await report('main-done', true);
