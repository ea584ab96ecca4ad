// The rules of the notes grid and the note detail view that need no browser: what a card and the
// dialog show of a note (title, preview, time and date), the speaker turns as text, the edits
// waiting to be saved, what produced the enhanced copy, the sentences of an enhancement's
// outcome, and the split of the vocabulary editor's text. The views (components/NoteGrid.js,
// components/NoteDetailModal.js, components/VocabSuggestModal.js) only draw and call.

import { DEFAULT_HOTKEY_TOGGLE, SHOW_HOTKEYS, formatHotkey } from './platform.js';

const isText = (value) => typeof value === 'string';

// The title shown: the user's own when there is one, else the generated one.
export function displayTitle(note) {
  if (!note) return '';
  if (isText(note.userTitle) && note.userTitle !== '') return note.userTitle;
  return isText(note.autoTitle) ? note.autoTitle : '';
}

export function hasEnhanced(note) {
  return Boolean(note) && isText(note.enhancedText) && note.enhancedText !== '';
}

export function hasSpeakers(note) {
  return Boolean(note) && Array.isArray(note.speakers) && note.speakers.length > 0;
}

// The text a card shows and copies: the enhanced copy when there is one, else the transcript.
export function previewText(note) {
  if (hasEnhanced(note)) return note.enhancedText;
  return note && isText(note.transcription) ? note.transcription : '';
}

// The user title to store after a rename: null when the trimmed text is empty (the generated
// title shows again), undefined when nothing changed (no call is made).
export function renamedTitle(note, fieldText) {
  const trimmed = isText(fieldText) ? fieldText.trim() : '';
  if (trimmed === displayTitle(note)) return undefined;
  return trimmed === '' ? null : trimmed;
}

function dateOf(createdAt) {
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? null : date;
}

// The creation time in local time: hour and minute, two digits each.
export function noteTime(createdAt, locale = undefined) {
  const date = dateOf(createdAt);
  return date ? date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' }) : '';
}

// The creation date on a card: day and month two digits, the year in full.
export function noteDate(createdAt, locale = undefined) {
  const date = dateOf(createdAt);
  return date
    ? date.toLocaleDateString(locale, { day: '2-digit', month: '2-digit', year: 'numeric' })
    : '';
}

// The dialog's header: "03:57 PM · Tue, Jun 9, 2026" in the user's locale.
export function noteStamp(createdAt, locale = undefined) {
  const date = dateOf(createdAt);
  if (!date) return '';
  const day = date.toLocaleDateString(locale, {
    weekday: 'short',
    day: 'numeric',
    month: 'short',
    year: 'numeric',
  });
  return `${noteTime(createdAt, locale)} · ${day}`;
}

// The grid's hint under "No notes yet".
export function emptyHint(settings, showHotkeys = SHOW_HOTKEYS) {
  if (!showHotkeys) return 'Press the mic button to record';
  const toggle =
    settings && isText(settings.hotkeyToggle) && settings.hotkeyToggle !== ''
      ? settings.hotkeyToggle
      : DEFAULT_HOTKEY_TOGGLE;
  return `Press the mic button or ${formatHotkey(toggle)} to record`;
}

const two = (n) => String(n).padStart(2, '0');

// A turn's time stamp: none without `startMs`; m:ss as "MM:SS" below an hour, "H:MM:SS" from one.
export function turnStamp(startMs) {
  if (typeof startMs !== 'number' || !Number.isFinite(startMs) || startMs < 0) return null;
  const seconds = Math.floor(startMs / 1000);
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  if (hours > 0) return `${hours}:${two(minutes)}:${two(rest)}`;
  return `${two(minutes)}:${two(rest)}`;
}

// The speakers view as copied: one paragraph per turn, "[stamp] Speaker: text".
export function speakersCopyText(turns) {
  return (Array.isArray(turns) ? turns : [])
    .map((turn) => {
      const stamp = turnStamp(turn?.startMs);
      const line = `${turn?.speaker ?? ''}: ${turn?.text ?? ''}`;
      return stamp === null ? line : `[${stamp}] ${line}`;
    })
    .join('\n\n');
}

export function speakersCaveat(turns) {
  const list = Array.isArray(turns) ? turns : [];
  const timed = list.some((turn) => turnStamp(turn?.startMs) !== null);
  return (
    'Speakers are inferred from the words, not from the voices, and the text of each turn is ' +
    'taken from your transcript unchanged. ' +
    (timed
      ? 'Timestamps are accurate to about 30 seconds. '
      : 'This note has no timing information, so its turns are shown without timestamps. ') +
    'See Settings → About speaker detection.'
  );
}

export const VIEW_ORIGINAL = 'original';
export const VIEW_ENHANCED = 'enhanced';
export const VIEW_SPEAKERS = 'speakers';

// The view a note opens on.
export function initialView(note) {
  return hasEnhanced(note) ? VIEW_ENHANCED : VIEW_ORIGINAL;
}

// The field the editor edits in a view: the enhanced copy on the enhanced view of a note that has
// one, else the transcript (the speakers view maps to the transcript but hides the editor).
export function editedField(note, view) {
  return view === VIEW_ENHANCED && hasEnhanced(note) ? 'enhancedText' : 'transcription';
}

// The editor's text: the field's draft when there is one, else its stored text.
export function editorText(note, view, drafts) {
  const field = editedField(note, view);
  const draft = drafts ? drafts[field] : null;
  if (isText(draft)) return draft;
  return note && isText(note[field]) ? note[field] : '';
}

// The edits waiting to be saved, transcript first: {field, before, after} for each draft that
// differs from the stored text.
export function pendingChanges(note, drafts) {
  if (!note || !drafts) return [];
  const changes = [];
  const stored = isText(note.transcription) ? note.transcription : '';
  if (isText(drafts.transcription) && drafts.transcription !== stored) {
    changes.push({ field: 'transcription', before: stored, after: drafts.transcription });
  }
  const enhancedDraft = drafts.enhancedText;
  if (hasEnhanced(note) && isText(enhancedDraft) && enhancedDraft !== note.enhancedText) {
    changes.push({ field: 'enhancedText', before: note.enhancedText, after: enhancedDraft });
  }
  return changes;
}

// What produced the enhanced copy, or null: {label, instruction}.
export function appliedSummary(note) {
  if (!hasEnhanced(note)) return null;
  const present = (value) => (isText(value) && value !== '' ? value : null);
  const level = present(note.enhancementLevel);
  const prompt = present(note.enhancementPrompt);
  if (level === null && prompt === null) return null;
  const label = level === null ? 'Balanced' : level.charAt(0).toUpperCase() + level.slice(1);
  return { label, instruction: prompt };
}

// A back-end sentence without its leading "Error: ".
export function withoutErrorPrefix(text) {
  return String(text ?? '').replace(/^Error:\s*/, '');
}

export const TRUNCATION_TOAST_MS = 9000;
export const LEVEL_IGNORED =
  'Your enhancement level and instruction were not applied — the Quillan server has not been ' +
  'updated yet. The text was cleaned up at the default level.';
export const REJECTED_PART =
  "Part of the AI's answer didn't pass Quillan's checks, so those parts of your note were left " +
  'as they were.';
export const REJECTED_ALL =
  "The AI's answer didn't pass Quillan's checks, so your note was left unchanged.";

// The toast of a truncated enhancement; `kept` says whether a processed part was saved.
export function truncationMessage(result, kept) {
  let main;
  if (result && isText(result.customPrompt) && result.customPrompt !== '') {
    main =
      'This note is too long to apply your custom instruction in one pass. Clear the instruction ' +
      'in Settings to have long notes processed in sections, or run it on a shorter note.';
  } else if (result && result.level === 'strong') {
    main =
      'This note is too long to restructure in one pass. Minimal and Balanced process long notes ' +
      'in sections and will work here.';
  } else {
    main = 'The AI ran out of room on part of this note.';
  }
  const after = kept ? ' The part that was processed has been saved.' : ' The note was left unchanged.';
  return main + after;
}

// An enhancement reply as a result object: a bare text is the result's text.
export function enhanceResult(reply) {
  if (isText(reply)) return { text: reply };
  return reply && typeof reply === 'object' ? reply : { text: '' };
}

// The toast of a finished speaker detection: [message, duration or undefined].
export function speakersFoundToast(reply) {
  const count = reply && Number.isFinite(reply.speakerCount) ? reply.speakerCount : 0;
  if (count === 1) return ['Only one speaker found — this reads as a single voice', 5000];
  if (reply && reply.windowed === true) {
    return [
      `Found ${count} speakers. This recording was long enough to be processed in sections, so a ` +
        'speaker may be numbered differently between sections.',
      8000,
    ];
  }
  return [`Found ${count} speakers`, undefined];
}

// The vocabulary editor's text as the terms to send: split at commas, semicolons and line feeds,
// trimmed, empty pieces dropped.
export function splitTerms(text) {
  return String(text ?? '')
    .split(/[,;\n]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

export function vocabResolvedToast(sent) {
  if (sent === 0) return 'Suggestions dismissed — they will not come back';
  return sent === 1 ? 'Added 1 term to your vocabulary' : `Added ${sent} terms to your vocabulary`;
}

// The editor's text when the review opens: the corrections, in order, joined with ", ".
export function vocabEditorText(suggestions) {
  return (Array.isArray(suggestions) ? suggestions : [])
    .map((suggestion) => (suggestion && isText(suggestion.to) ? suggestion.to : ''))
    .join(', ');
}
