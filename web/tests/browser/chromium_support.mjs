// What a Chromium page test needs around it: the web folder served on 127.0.0.1, headless
// Chromium whose fake microphone plays a WAV file (or a plain one for pages over the fake page
// bridge), recordings made with espeak-ng and sox, and one bound on the whole run that closes
// everything it started, whatever hangs.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { startStaticServer } from './static_server.mjs';

export const WEB_ROOT = fileURLToPath(new URL('../..', import.meta.url));
const BRIDGE_SCRIPT = fileURLToPath(new URL('./fake_page_bridge.js', import.meta.url));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CLEAN_UP_LIMIT_MS = 10000;
// A plain browser for pages over the fake page bridge: no microphone, nothing in the background.
const PLAIN_BROWSER_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
];

// Runs `tool` and gives back what it printed; throws when it fails.
export function sh(tool, args) {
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

// The watchdog of a run: past `limitMs`, or on SIGINT or SIGTERM unless `signals` is false, it
// runs `cleanUp()` and ends the process with a failure. Returns what stops it.
function watchRun(name, limitMs, cleanUp, { signals = true } = {}) {
  // On exit playwright-core kills the browsers it launched, so a clean-up that hangs is cut short.
  function abort(why) {
    console.error(`${name}: ${why}; stopping`);
    setTimeout(() => process.exit(1), CLEAN_UP_LIMIT_MS).unref();
    cleanUp().finally(() => process.exit(1));
  }
  const watchdog = setTimeout(() => abort(`the run took longer than ${limitMs} ms`), limitMs);
  watchdog.unref();
  if (signals) {
    for (const signal of ['SIGINT', 'SIGTERM']) {
      process.once(signal, () => abort(`ended by ${signal}`));
    }
  }
  return () => clearTimeout(watchdog);
}

// One run: a temporary folder, the server and the browsers, closed by `finish()` or, past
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
  const stopWatchdog = watchRun(name, limitMs, cleanUp);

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
      stopWatchdog();
      await cleanUp();
    },
  };
}

// One run of pages over the fake page bridge: the server and one plain browser (started with
// `args`), both started by `start()` and closed by `finish()` or, past `limitMs`, by the
// watchdog, which then ends the process with a failure (also on SIGINT or SIGTERM unless
// `signals` is false).
export function startPlainRun(name, limitMs, { args = PLAIN_BROWSER_ARGS, signals = true } = {}) {
  const run = { server: null, browser: null };

  async function cleanUp() {
    const browser = run.browser;
    run.browser = null;
    await browser?.close().catch(() => {});
    await run.server?.close();
    run.server = null;
  }
  const stopWatchdog = watchRun(name, limitMs, cleanUp, { signals });

  return {
    get browser() {
      return run.browser;
    },
    get url() {
      return run.server.url;
    },
    async start() {
      run.server = await startStaticServer(WEB_ROOT);
      run.browser = await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args,
        timeout: 30000,
      });
    },
    async finish() {
      stopWatchdog();
      await cleanUp();
    },
  };
}

// What a page of the main window reports that its test did not provoke, collected into the
// returned list: uncaught errors, the framework's warnings, and console errors other than the
// page's own "[quillan]" log lines (which report failures the test provoked) and the refused web
// font. The web font is the only outside request of the page; the test machine has no network.
export async function collectProblems(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() === 'warning' && text.includes('[Vue warn]')) problems.push(text);
    if (message.type() !== 'error' || text.startsWith('[quillan]')) return;
    if (String(message.location().url).startsWith('https://fonts.')) return;
    problems.push(text);
  });
  await page.route(/^https:\/\/fonts\./, (route) => route.abort());
  return problems;
}

// The fake page bridge (fake_page_bridge.js) in every document of `page`, set up by `config`.
export async function addFakeBridge(page, config) {
  await page.addInitScript(
    (value) => {
      window.__FAKE_CONFIG__ = value;
    },
    config,
  );
  await page.addInitScript({ path: BRIDGE_SCRIPT });
}
