// A note as the back end stores and lists it: every field present, the optional ones empty.
// `fields` replace any of them (tests give their own title and text).
export const noteRecord = (fields = {}) => ({
  id: 'n1',
  autoTitle: 'Auto',
  userTitle: null,
  transcription: '',
  enhancedText: null,
  createdAt: '2026-06-09T15:57:00Z',
  enhancementLevel: null,
  enhancementPrompt: null,
  speakers: null,
  timeline: null,
  recordingId: null,
  ...fields,
});
