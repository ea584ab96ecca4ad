// The notes half of the fake back end for notes_views.chromium.mjs and notes_grid.chromium.mjs,
// injected after fake_backend.js (which keeps the recording lock, the sessions and the
// transcriptions): a notes list answered and changed as the note commands change it, the
// vocabulary learner's suggestions, the enhancement and speaker commands with answers the test
// may replace, the launch reads of the main window, and a clipboard that records what the page
// writes.
(() => {
  'use strict';
  const fake = window.__fake;
  const day = (hours) => `2026-06-0${hours.day}T${hours.at}:00Z`;
  const note = (id, fields) => ({
    id,
    autoTitle: '',
    userTitle: null,
    transcription: '',
    enhancedText: null,
    createdAt: day({ day: 9, at: '15:57' }),
    enhancementLevel: null,
    enhancementPrompt: null,
    speakers: null,
    timeline: null,
    recordingId: null,
    ...fields,
  });
  // Newest first, as the back end keeps them.
  const notes = [
    note('n-new', {
      autoTitle: 'Grocery run',
      transcription: 'Buy milk, eggs and the grafanna cheese on the way home.',
      createdAt: day({ day: 9, at: '15:57' }),
      timeline: [{ chars: 55, durationMs: 4000 }],
    }),
    note('n-mid', {
      autoTitle: 'Weekly sync',
      userTitle: 'Team sync notes',
      transcription: 'um so we talked about the release',
      enhancedText: 'We talked about the release.',
      enhancementLevel: 'strong',
      enhancementPrompt: 'Use bullet points',
      createdAt: day({ day: 8, at: '09:05' }),
    }),
    note('n-old', {
      autoTitle: 'Interview',
      transcription: 'How are you today? Fine thanks, and you?',
      createdAt: day({ day: 7, at: '11:30' }),
      speakers: [
        { speaker: 'Speaker 1', text: 'How are you today?', startMs: 0 },
        { speaker: 'Speaker 2', text: 'Fine thanks, and you?', startMs: 65000 },
      ],
    }),
  ];
  // `notes=<n>` in the page address: a list of n notes in place of the three above, newest
  // first, "Note 1" to "Note n", every third with an enhanced copy, texts of 40 to 2,000
  // characters.
  const many = Number(new URLSearchParams(location.search).get('notes')) || 0;
  if (many > 0) {
    const words = 'the release notes grid card focus scroll quick brown fox jumps over lazy dog'.split(' ');
    const textOf = (i) => {
      const length = 40 + ((i * 7919) % 1960);
      let text = `Text of note ${i + 1}:`;
      for (let w = i; text.length < length; w += 1) text += ` ${words[w % words.length]}`;
      return text.slice(0, length);
    };
    const start = Date.parse('2026-06-09T15:57:00Z');
    notes.length = 0;
    for (let i = 0; i < many; i += 1) {
      notes.push(
        note(`n-${i + 1}`, {
          autoTitle: `Note ${i + 1}`,
          transcription: textOf(i),
          enhancedText: i % 3 === 2 ? `Enhanced ${textOf(i)}` : null,
          createdAt: new Date(start - i * 60000).toISOString(),
        }),
      );
    }
  }
  let vocabulary = 'Quillan';
  let suggestions = [
    { from: 'grafanna', to: 'Grafana', count: 2, status: 'pending' },
    { from: 'postgress', to: 'Postgres', count: 3, status: 'pending' },
  ];
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const answers = {
    get_settings: () => ({ modelName: 'gpt-4o-mini-transcribe', hotkeyToggle: 'Alt+Space', customVocabulary: vocabulary }),
    proxy_status: { enabled: true, baseUrl: 'https://relay.invalid', direct: false },
    install_location_status: { translocated: false, message: null },
    get_app_version: '0.2.41',
    ensure_session: { email: 'ada@deruz.com', name: 'Ada', pictureUrl: '' },
    check_session: { email: 'ada@deruz.com', name: 'Ada', pictureUrl: '' },
    get_notes: () => clone(notes),
    save_note({ note: saved }) {
      const index = notes.findIndex((listed) => listed.id === saved.id);
      if (index >= 0) notes[index] = clone(saved);
      else notes.unshift(clone(saved));
      return clone(saved);
    },
    delete_note({ id }) {
      for (let i = notes.length - 1; i >= 0; i -= 1) if (notes[i].id === id) notes.splice(i, 1);
      return null;
    },
    update_note_title({ id, title }) {
      const found = notes.find((listed) => listed.id === id);
      if (found) found.userTitle = title.trim() === '' ? null : title;
      return null;
    },
    set_auto_title: () => null,
    generate_note_title: () => 'A refined title',
    record_vocab_edit: () => clone(suggestions),
    get_vocab_suggestions: () => clone(suggestions),
    resolve_vocab_suggestions({ accepted }) {
      vocabulary = [vocabulary, ...accepted].filter((term) => term !== '').join(', ');
      suggestions = [];
      return vocabulary;
    },
    enhance_text: ({ text }) => ({
      text: `Enhanced: ${text}`,
      level: 'balanced',
      levelLabel: 'Balanced',
      customPrompt: null,
      chunks: 1,
      truncated: false,
      changed: true,
      levelApplied: true,
      rejected: false,
    }),
    speaker_transcript: () => null,
    diarize_note({ id }) {
      const found = notes.find((listed) => listed.id === id);
      const turns = [
        { speaker: 'Speaker 1', text: 'Buy milk, eggs', startMs: 0 },
        { speaker: 'Speaker 2', text: 'and the grafanna cheese on the way home.', startMs: 2000 },
      ];
      if (found) found.speakers = turns;
      return { turns, speakerCount: 2, windowed: false, hasTimestamps: true };
    },
    clear_speakers({ id }) {
      const found = notes.find((listed) => listed.id === id);
      if (found) found.speakers = null;
      return null;
    },
    network_status: { online: true, internet: true },
    list_pending_recordings: [],
    list_orphan_sessions: [],
  };
  for (const [cmd, reply] of Object.entries(answers)) fake.answer(cmd, reply);
  fake.notes = notes;
  fake.vocabulary = () => vocabulary;

  const copied = [];
  fake.copied = copied;
  Object.defineProperty(Navigator.prototype, 'clipboard', {
    configurable: true,
    get: () => ({ writeText: async (text) => void copied.push(String(text)) }),
  });
})();
