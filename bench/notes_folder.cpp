// The notes of a user who has dictated for a while, written into a data folder by the program's
// own code (its note record and its writer), for the benchmarks that start the program with a
// realistic data folder:
//   notes_folder <data folder> <number of notes>
// writes "notes.json" with that many notes and "settings.json" with their note counter. The
// notes are the same on every run: texts of 200 to 2,000 characters of spoken words in
// sentences, the program's own heuristic title, one note a minute back from a fixed time (newest
// first, as the program keeps them), every fourth with an enhanced copy, every tenth renamed by
// the user, and each with the timeline and recording id of the take it came from.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "records/note.hpp"
#include "records/note_title.hpp"
#include "records/settings.hpp"
#include "records/time_text.hpp"

namespace {

constexpr std::size_t MIN_CHARS = 200;
constexpr std::size_t MAX_CHARS = 2000;

constexpr std::string_view WORDS[] = {
    "the",      "we",       "need",   "to",      "review", "budget", "before",   "friday",
    "and",      "then",     "call",   "Jon",     "about",  "the",    "board",    "it",
    "is",       "a",        "good",   "idea",    "for",    "next",   "quarter",  "meeting",
    "notes",    "customer", "said",   "that",    "they",   "would",  "like",     "more",
    "time",     "cluster",  "moving", "data",    "into",   "new",    "storage",  "tomorrow",
    "morning",  "please",   "remind", "me",      "again",  "later",  "so",       "basically",
    "I",        "think",    "our",    "plan",    "works",  "if",     "everyone", "agrees",
    "shipping", "release",  "draft",  "summary", "follow", "up",     "with",     "design",
};

// A small deterministic generator, so that every run writes the same folder.
struct Sequence {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1'103'515'245U + 12'345U;
        return state >> 8;
    }
};

// Words with a capital after each sentence end, cut at a word end near `length`.
std::string spoken_text(Sequence& sequence, std::size_t length) {
    std::string text;
    std::size_t until_stop = 0;
    while (text.size() < length) {
        std::string word(WORDS[sequence.next() % std::size(WORDS)]);
        if (until_stop == 0) {
            if (!text.empty())
                text += ". ";
            word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            until_stop = 6 + sequence.next() % 14;
        } else {
            text += ' ';
        }
        text += word;
        --until_stop;
    }
    text += '.';
    return text;
}

std::string recording_id(std::size_t index) {
    return fmt::format("5f0c2a7e-{:04x}-4{:03x}-8{:03x}-{:012x}", (index >> 24) & 0xffff,
                       (index >> 12) & 0xfff, index & 0xfff,
                       (std::uint64_t{index} * 2'654'435'761U) & 0xffff'ffff'ffffU);
}

quillan::Note note_of(std::size_t index, quillan::UtcTime newest) {
    Sequence sequence{static_cast<std::uint32_t>(index * 7919 + 17)};
    const std::size_t length = MIN_CHARS + sequence.next() % (MAX_CHARS - MIN_CHARS + 1);
    quillan::Note note;
    note.recording_id = recording_id(index);
    note.id = *note.recording_id;
    note.transcription = spoken_text(sequence, length);
    note.auto_title = quillan::heuristic_title(note.transcription).value_or("Note");
    if (index % 10 == 3)
        note.user_title = fmt::format("Meeting {}", index);
    if (index % 4 == 1) {
        note.enhanced_text = spoken_text(sequence, length * 9 / 10);
        note.enhancement_level = "balanced";
    }
    note.created_at = newest - std::chrono::minutes(index);
    // About fifteen characters a second of speech.
    note.timeline = std::vector<quillan::TimelineSpan>{
        {.chars = note.transcription.size(), .duration_ms = note.transcription.size() * 66}};
    return note;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: notes_folder <data folder> <number of notes>\n");
        return 2;
    }
    const std::filesystem::path data_dir = argv[1];
    char* end = nullptr;
    const unsigned long long count = std::strtoull(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0') {
        std::fprintf(stderr, "notes_folder: the number of notes is a whole number\n");
        return 2;
    }
    std::filesystem::create_directories(data_dir);
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);

    const auto newest = *quillan::parse_rfc3339("2026-06-09T15:57:00Z");
    std::vector<quillan::Note> notes;
    notes.reserve(count);
    for (std::size_t index = 0; index < count; ++index)
        notes.push_back(note_of(index, newest));
    if (const auto saved = quillan::save_notes(data_dir, notes); !saved) {
        std::fprintf(stderr, "notes_folder: %s\n", saved.error().display().c_str());
        return 1;
    }
    quillan::Settings settings = quillan::default_settings();
    settings.note_counter = count;
    if (const auto saved = quillan::save_settings(data_dir, settings); !saved) {
        std::fprintf(stderr, "notes_folder: %s\n", saved.error().display().c_str());
        return 1;
    }
    return 0;
}
