// What a Chromium page test needs around it: the web folder served on 127.0.0.1, headless
// Chromium whose fake microphone plays a WAV file, recordings made with espeak-ng and sox, and
// one bound on the whole run that closes everything it started, whatever hangs.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { startStaticServer } from './static_server.mjs';

export const WEB_ROOT = fileURLToPath(new URL('../..', import.meta.url));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CLEAN_UP_LIMIT_MS = 10000;

function sh(tool, args) {
  return execFileSync(tool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A spoken sentence and a file of digital silence, both 48 kHz mono, in `dir`. Chromium plays
// the file in a loop, so a take of any length hears speech throughout.
export function makeRecordings(dir, sentence) {
  const spoken = path.join(dir, 'spoken.wav');
  const played = path.join(dir, 'played.wav');
  const silent = path.join(dir, 'silent.wav');
  sh('espeak-ng', ['-w', spoken, sentence]);
  sh('sox', [spoken, '-r', '48000', '-c', '1', played]);
  sh('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', silent, 'trim', '0', '10']);
  return { played, silent };
}

// One run: a temporary folder, the server and the browsers, closed by `cleanUp()` or, past
// `limitMs`, by the watchdog, which then ends the process with a failure.
export function startRun(name, limitMs) {
  const run = { dir: mkdtempSync(path.join(tmpdir(), `quillan-${name}-`)), server: null };
  const browsers = [];

  async function cleanUp() {
    const open = browsers.splice(0);
    await Promise.allSettled(open.map((context) => context.close()));
    await run.server?.close();
    run.server = null;
    if (run.dir) rmSync(run.dir, { recursive: true, force: true });
    run.dir = null;
  }

  // On exit playwright-core kills the browsers it launched, so a clean-up that hangs is cut short.
  function abort(why) {
    console.error(`${name}: ${why}; stopping`);
    setTimeout(() => process.exit(1), CLEAN_UP_LIMIT_MS).unref();
    cleanUp().finally(() => process.exit(1));
  }
  const watchdog = setTimeout(() => abort(`the run took longer than ${limitMs} ms`), limitMs);
  watchdog.unref();
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => abort(`ended by ${signal}`));

  return {
    get dir() {
      return run.dir;
    },
    async serve() {
      run.server = await startStaticServer(WEB_ROOT);
      return run.server.url;
    },
    // A browser whose microphone plays `wavPath`, with `initScript` (a file) in every page.
    async launch(label, wavPath, initScript = null) {
      const profile = mkdtempSync(path.join(run.dir, `${label}-profile-`));
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        // Playwright mutes audio by default; the audio graph should run as it does in the program.
        ignoreDefaultArgs: ['--mute-audio'],
        args: [
          '--headless',
          '--no-sandbox',
          '--disable-gpu',
          '--disable-quic',
          '--no-first-run',
          '--disable-background-networking',
          '--disable-component-update',
          '--disable-sync',
          '--use-fake-ui-for-media-stream',
          '--use-fake-device-for-media-stream',
          `--use-file-for-fake-audio-capture=${wavPath}`,
          '--autoplay-policy=no-user-gesture-required',
        ],
        timeout: 30000,
      });
      browsers.push(context);
      if (initScript) await context.addInitScript({ path: initScript });
      return context;
    },
    async finish() {
      clearTimeout(watchdog);
      await cleanUp();
    },
  };
}
