// A row of the recovery list as the back end gives it: a failed hotkey take whose audio is kept
// and may be transcribed again. `overrides` replace any field.
export function recoveryRow(overrides = {}) {
  return {
    recordingId: '1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed',
    startedAt: '2026-12-16T09:05:07.123456+00:00',
    durationMs: 7400,
    source: 'hotkey',
    stage: 'failed',
    reason: 'upstream_timeout',
    modelUsed: 'gemini-3.5-flash',
    noteId: null,
    outcome: null,
    canRetry: true,
    retryDescription: 'Transcribe the saved audio',
    hasText: false,
    hasAudio: true,
    preview: null,
    ...overrides,
  };
}
