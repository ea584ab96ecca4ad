// The overlay's checks: it answers the main window's events, and a page in a window that was
// never shown can open the microphone.
import { api, check, expect, report, withTimeout } from './checks.js';

await check('api-namespaces', () => {
  expect(typeof api.event === 'object' && typeof api.windowState === 'object', 'missing namespaces');
  expect(api.window.getCurrentWindow().label === 'overlay', 'wrong label');
  return 'present';
});

await api.event.listen('direct', (event) => api.event.emit('direct-ack', event.payload));
await api.event.listen('ping', (event) => api.event.emit('pong', event.payload));
await report('overlay-listening', true);

await check('microphone', async () => {
  expect(document.visibilityState === 'hidden', 'the overlay was shown');
  const stream = await withTimeout(
    navigator.mediaDevices.getUserMedia({ audio: { sampleRate: 48000 } }),
    15000,
    'getUserMedia',
  );
  const tracks = stream.getAudioTracks();
  expect(tracks.length === 1, `${tracks.length} audio tracks`);
  const label = tracks[0].label;
  for (const track of stream.getTracks()) track.stop();
  return label;
});
