// The overlay window's script: drives the capsule from the recorder's events.

const bridge = window.__QUILLAN__;

// The shortcut events reach this page; the recorder that acts on them comes with the capsule.
// Until then each one is written to the console, where the end-to-end tests read it.
for (const name of ['hotkey-recording-toggle', 'hotkey-ptt-start', 'hotkey-ptt-stop']) {
  bridge.event.listen(name, () => console.info(`[quillan] overlay received ${name}`));
}
