// What the text features cost the program itself on the transcript of a 60-minute recording
// (about 9,000 words), apart from any model: learning from an edit of the note, the heuristic
// title, and placing speaker turns on the recording's timeline. Each benchmark names the text it
// works on; the transcripts are made here, the same on every run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "domain/speakers/placement.hpp"
#include "domain/speakers/turn_text.hpp"
#include "domain/vocab/vocab_learning.hpp"
#include "domain/vocab/vocab_text.hpp"
#include "records/note_title.hpp"

#ifdef QUILLAN_BENCH_WITH_APP
#include "commands/notes_text/vocab.hpp"
#include "records/state.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"
#endif

namespace {

// Spoken English at about 150 words a minute.
constexpr std::size_t HOUR_WORDS = 9000;

constexpr std::string_view WORDS[] = {
    "the",     "we",       "need",       "to",      "review", "budget", "before",   "friday",
    "and",     "then",     "call",       "Jon",     "Smyth",  "about",  "grafanna", "board",
    "it",      "is",       "a",          "good",    "idea",   "for",    "next",     "quarter",
    "meeting", "notes",    "customer",   "said",    "that",   "they",   "would",    "like",
    "more",    "time",     "kubernetis", "cluster", "moving", "data",   "into",     "new",
    "storage", "tomorrow", "morning",    "please",  "remind", "me",     "again",    "later",
};

// A deterministic stream of words, with a sentence end every 8 to 19 words when `punctuated`.
std::string transcript(std::size_t word_count, bool punctuated) {
    std::string text;
    std::uint32_t seed = 12345;
    std::size_t until_stop = 8;
    for (std::size_t i = 0; i < word_count; ++i) {
        seed = seed * 1'103'515'245U + 12'345U;
        if (!text.empty())
            text += ' ';
        text += WORDS[(seed >> 16) % std::size(WORDS)];
        if (punctuated && --until_stop == 0) {
            text += (seed & 1) != 0 ? "." : ",";
            until_stop = 8 + (seed >> 8) % 12;
        }
    }
    return text;
}

// The same text with every `kubernetis` and `grafanna` corrected, as a user edits a note.
std::string corrected(std::string text) {
    for (const auto& [from, to] :
         {std::pair{"kubernetis", "Kubernetes"}, std::pair{"grafanna", "Grafana"}}) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + 1)) {
            text.replace(at, std::string_view(from).size(), to);
        }
    }
    return text;
}

// ---- Vocabulary learning -------------------------------------------------------------------

// An edit of the whole hour: beyond the learner's word limit, so the work is finding that out.
void BM_VocabAlignment_HourTranscript(benchmark::State& state) {
    const std::string before = transcript(HOUR_WORDS, true);
    const std::string after = corrected(before);
    for (auto _ : state)
        benchmark::DoNotOptimize(quillan::learned_pairs(before, after));
    state.SetLabel("9000 words each side");
}
BENCHMARK(BM_VocabAlignment_HourTranscript)->Unit(benchmark::kMicrosecond);

// The largest edit that is aligned: 400 words each side, the table at its full size.
void BM_VocabAlignment_LargestAlignedEdit(benchmark::State& state) {
    const std::string before = transcript(quillan::LEARN_MAX_TEXT_WORDS, true);
    const std::string after = corrected(before);
    std::size_t pairs = 0;
    for (auto _ : state) {
        const auto learned = quillan::learned_pairs(before, after);
        pairs = learned.size();
        benchmark::DoNotOptimize(learned);
    }
    state.counters["pairs"] = static_cast<double>(pairs);
    state.SetLabel("400 words each side");
}
BENCHMARK(BM_VocabAlignment_LargestAlignedEdit)->Unit(benchmark::kMicrosecond);

#ifdef QUILLAN_BENCH_WITH_APP
// The whole `record_vocab_edit` command as the note view sends it after saving a 400-word note:
// argument decoding, the vocabulary, the alignment, and the learning file read and written.
void BM_VocabAlignment_RecordEditCommand(benchmark::State& state) {
    quillan::test::TempDir dir;
    quillan::test::FakeAppHandle app;
    quillan::CommandTable table;
    quillan::add_vocab_commands(table);
    quillan::Settings settings;
    settings.custom_vocabulary = "Postgres, Quillan, Deruz";
    app.states().emplace<quillan::AppState>(dir.path(), std::vector<quillan::Note>{}, settings,
                                            std::nullopt, std::nullopt, std::nullopt);
    const std::string before = transcript(quillan::LEARN_MAX_TEXT_WORDS, true);
    const quillan::Json args = {{"before", before}, {"after", corrected(before)}};
    for (auto _ : state) {
        const auto reply = quillan::test::call_command(table, app, "record_vocab_edit", args);
        benchmark::DoNotOptimize(reply);
    }
    state.SetLabel("400 words each side, file read and written");
}
BENCHMARK(BM_VocabAlignment_RecordEditCommand)->Unit(benchmark::kMicrosecond);
#endif

// ---- Heuristic title -----------------------------------------------------------------------

void BM_HeuristicTitle_HourTranscript(benchmark::State& state) {
    const std::string text = transcript(HOUR_WORDS, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(quillan::heuristic_title(text));
    state.SetLabel("9000 words with sentence ends");
}
BENCHMARK(BM_HeuristicTitle_HourTranscript)->Unit(benchmark::kMicrosecond);

// Without a single sentence end the whole hour is the lead.
void BM_HeuristicTitle_HourTranscriptWithoutPunctuation(benchmark::State& state) {
    const std::string text = transcript(HOUR_WORDS, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(quillan::heuristic_title(text));
    state.SetLabel("9000 words, no sentence end");
}
BENCHMARK(BM_HeuristicTitle_HourTranscriptWithoutPunctuation)->Unit(benchmark::kMicrosecond);

// An hour of line breaks after a short first line: every break ends a piece of the lead.
void BM_HeuristicTitle_ShortLineThenLineBreaks(benchmark::State& state) {
    const std::string text = "ok\n" + std::string(60'000, '\n') + transcript(HOUR_WORDS, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(quillan::heuristic_title(text));
    state.SetLabel("60000 line breaks, then 9000 words");
}
BENCHMARK(BM_HeuristicTitle_ShortLineThenLineBreaks)->Unit(benchmark::kMicrosecond);

// ---- Speaker placement ---------------------------------------------------------------------

// The hour's transcript as a meeting of four speakers: its timeline, and the model's answers.
struct MeetingFixture {
    std::string text;
    std::vector<quillan::TimelineSpan> timeline;
    // One model answer per window, as JSON text, in window order.
    std::vector<std::string> answers;
};

enum class QuoteKind { Exact, ChangedLastWord, NotInTranscript };

// A turn every 60 words, each quoted by its first six words as a model would (`kind` says how
// faithfully), in the answer of the window it falls in.
MeetingFixture meeting(QuoteKind kind) {
    MeetingFixture fixture;
    fixture.text = transcript(HOUR_WORDS, true);
    // 120 sealed segments of 30 s, their characters shared out evenly.
    const std::size_t segments = 120;
    for (std::size_t i = 0; i < segments; ++i) {
        const std::uint64_t chars = fixture.text.size() / segments +
                                    (i + 1 == segments ? fixture.text.size() % segments : 0);
        fixture.timeline.push_back({.chars = chars, .duration_ms = 30'000});
    }

    std::vector<std::size_t> word_starts;
    for (std::size_t at = 0; at < fixture.text.size(); at = fixture.text.find(' ', at) + 1) {
        word_starts.push_back(at);
        if (fixture.text.find(' ', at) == std::string::npos)
            break;
    }
    const auto windows = quillan::diarize_windows(fixture.text);
    std::vector<quillan::Json> turns(windows.size(), quillan::Json::array());
    for (std::size_t word = 0, turn = 0; word + 6 < word_starts.size(); word += 60, ++turn) {
        const std::size_t from = word_starts[word];
        std::string quote = fixture.text.substr(from, word_starts[word + 6] - from - 1);
        if (kind == QuoteKind::ChangedLastWord)
            quote = quote.substr(0, quote.rfind(' ')) + " whatever";
        if (kind == QuoteKind::NotInTranscript)
            quote = fmt::format("zebra {} quokka yak", turn);
        std::size_t window = 0;
        while (window + 1 < windows.size() && windows[window + 1].first_char <= from)
            ++window;
        turns[window].push_back(
            {{"speaker", fmt::format("Speaker {}", turn % 4 + 1)}, {"start", quote}});
    }
    for (const quillan::Json& window_turns : turns)
        fixture.answers.push_back(quillan::Json{{"turns", window_turns}}.dump());
    return fixture;
}

// What a separation does with the model's answers: the windows, each answer read, the window
// offsets, and the turns placed and timed.
std::vector<quillan::SpeakerTurn> separate(const MeetingFixture& fixture) {
    const auto windows = quillan::diarize_windows(fixture.text);
    std::vector<quillan::ParsedTurn> collected;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        auto turns = quillan::parse_diarize_reply(fixture.answers[i]);
        const std::size_t offset = quillan::normalized_offset(fixture.text, windows[i].first_char);
        for (quillan::ParsedTurn& turn : *turns) {
            turn.window_offset = offset;
            if (i > 0)
                turn.label = fmt::format("w{}:{}", i, turn.label);
            collected.push_back(std::move(turn));
        }
    }
    return quillan::place_speaker_turns(fixture.text, collected, fixture.timeline);
}

void run_placement(benchmark::State& state, QuoteKind kind, const char* label) {
    const MeetingFixture fixture = meeting(kind);
    std::size_t placed = 0;
    for (auto _ : state) {
        const auto turns = separate(fixture);
        placed = turns.size();
        benchmark::DoNotOptimize(turns);
    }
    state.counters["turns"] = static_cast<double>(placed);
    state.counters["windows"] = static_cast<double>(fixture.answers.size());
    state.counters["chars"] = static_cast<double>(fixture.text.size());
    state.SetLabel(label);
}

void BM_SpeakerPlacement_HourTranscript(benchmark::State& state) {
    run_placement(state, QuoteKind::Exact, "9000 words, 150 exact quotes");
}
BENCHMARK(BM_SpeakerPlacement_HourTranscript)->Unit(benchmark::kMillisecond);

// Every quote ends in a word the transcript does not have: the shorter prefixes find them.
void BM_SpeakerPlacement_ChangedQuotes(benchmark::State& state) {
    run_placement(state, QuoteKind::ChangedLastWord, "9000 words, 150 quotes with a changed end");
}
BENCHMARK(BM_SpeakerPlacement_ChangedQuotes)->Unit(benchmark::kMillisecond);

// The slowest answer: no quote is found, so every one is searched for to the end three times.
void BM_SpeakerPlacement_NoQuoteFound(benchmark::State& state) {
    run_placement(state, QuoteKind::NotInTranscript, "9000 words, 150 quotes never found");
}
BENCHMARK(BM_SpeakerPlacement_NoQuoteFound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
