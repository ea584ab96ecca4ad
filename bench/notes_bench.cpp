// What the user's notes cost the back end as they grow (10 to 50,000 notes of 200 to 2,000
// characters, about 1.8 kB of "notes.json" each, as dictation makes them):
// - BM_SaveOneNote: the `save_note` command for one changed note, from the call to the file
//   replaced and synced (the window's save of an edit).
// - BM_SaveOneNoteRenderingEveryNote: the same file written as earlier releases did, every note
//   rendered again; the yardstick of the first.
// - BM_LoadNotes: the start-up reading of "notes.json"; fails unless every note was read.
// - BM_LoadNotesWithListFile: the same for a signed-in user: the list for the main window is
//   written into a file in memory as the notes are read.
// - BM_LoadNotesAsWholeTree: the reading of earlier releases (the file, its whole tree, then the
//   notes); the yardstick of the last.
// - BM_PeakMemoryOfLoad: in a fresh child process, the peak memory of reading the notes at start,
//   then of handing them to the main window as it asks for them (`get_notes_stream`, the stream
//   read to its end as the page reads it), and of answering `get_notes` as a host without streams
//   asks, each as a multiple of the file's size ("peak_load_per_file_byte",
//   "peak_streamed_per_file_byte", "peak_listed_per_file_byte"), and what the notes keep held
//   after the reading ("held_per_file_byte"). The stream's bytes wait in a file in memory,
//   outside the process, until the page has read them: "stream_per_file_byte".
// The data folder is made under the system's temporary folder, on the disk the tests use.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assembly/startup_files.hpp"
#include "base/atomic_file.hpp"
#include "commands/notes_text/notes.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view WORDS[] = {
    "the",      "meeting", "tomorrow", "client", "budget",  "review",  "and",     "we",
    "should",   "send",    "draft",    "before", "Friday",  "über",    "café",    "naïve",
    "schedule", "call",    "with",     "team",   "notes",   "project", "update",  "quickly",
    "please",   "remind",  "me",       "about",  "invoice", "report",  "numbers", "résumé",
};

// Note `number` as dictation leaves it: a transcription of 200 to 2,000 characters, a title of
// its first words, a few timeline spans and the take it came from.
Note dictated_note(std::size_t number, std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> length(200, 2'000);
    std::uniform_int_distribution<std::size_t> word(0, std::size(WORDS) - 1);
    const std::size_t target = length(random);
    std::string text;
    while (text.size() < target) {
        if (!text.empty())
            text += ' ';
        text += WORDS[word(random)];
    }
    Note note;
    note.id = fmt::format("9b2f6c1e-4d3a-4f5b-8e7d-{:012}", number);
    note.auto_title = text.substr(0, text.find(' ', 30));
    note.transcription = std::move(text);
    note.created_at = UtcTime{} + std::chrono::seconds(1'780'000'000 + number * 600);
    std::vector<TimelineSpan> spans;
    for (std::size_t span = 0; span < 1 + number % 3; ++span)
        spans.push_back({note.transcription.size() / 3, 4'000 + span * 250});
    note.timeline = std::move(spans);
    note.recording_id = fmt::format("7a4e0000-0000-4000-8000-{:012}", number);
    return note;
}

std::vector<Note> dictated_notes(std::size_t count) {
    std::mt19937 random(20'260'722);
    std::vector<Note> notes;
    notes.reserve(count);
    for (std::size_t number = count; number > 0; --number)
        notes.push_back(dictated_note(number, random));
    return notes;
}

StartupServices quiet_services() {
    return StartupServices{[](NotificationRequest) {}, [] { return LoginItemStatus::Unknown; }};
}

// A data folder whose "notes.json" holds `count` dictated notes, written once per count.
struct NotesFolder {
    explicit NotesFolder(std::size_t count) : notes(dictated_notes(count)) {
        if (!save_notes(dir.path(), notes))
            std::abort();
        file_bytes = fs::file_size(dir / NOTES_FILE);
    }

    test::TempDir dir;
    std::vector<Note> notes;
    std::size_t file_bytes = 0;
};

NotesFolder& folder_of(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<NotesFolder>> folders;
    auto& folder = folders[count];
    if (!folder)
        folder = std::make_unique<NotesFolder>(count);
    return *folder;
}

void add_file_counters(benchmark::State& bench, const NotesFolder& folder) {
    bench.counters["notes"] = static_cast<double>(folder.notes.size());
    bench.counters["file_MB"] = static_cast<double>(folder.file_bytes) / 1e6;
}

// The program as the main window meets it: the notes read at start, the note commands.
struct NotesApp {
    explicit NotesApp(const NotesFolder& folder) {
        add_note_commands(table);
        app.states().emplace<AppState>(folder.dir.path(),
                                       load_startup_notes(folder.dir.path(), quiet_services()),
                                       Settings{}, std::nullopt, std::nullopt, std::nullopt);
    }

    test::FakeAppHandle app;
    CommandTable table;
};

void over_note_counts(benchmark::internal::Benchmark* runs) {
    for (const int count : {10, 1'000, 10'000, 50'000})
        runs->Arg(count);
    runs->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Times `read_notes` on the folder of the benchmark's count; fails unless it read every note.
template <typename ReadNotes>
void time_reading(benchmark::State& bench, ReadNotes read_notes) {
    NotesFolder& folder = folder_of(static_cast<std::size_t>(bench.range(0)));
    std::size_t listed = 0;
    for (auto _ : bench)
        listed = read_notes(folder).size();
    if (listed != folder.notes.size())
        bench.SkipWithError("not every note was read back");
    add_file_counters(bench, folder);
}

void BM_SaveOneNote(benchmark::State& bench) {
    NotesFolder& folder = folder_of(static_cast<std::size_t>(bench.range(0)));
    NotesApp program(folder);
    Note edited = folder.notes[folder.notes.size() / 2];
    std::size_t round = 0;
    for (auto _ : bench) {
        edited.transcription += fmt::format(" edit {}", ++round);
        const CommandReply reply =
            test::call_command(program.table, program.app, "save_note",
                               {{"note", note_to_json_value(edited)}}, "main");
        if (!reply.ok)
            bench.SkipWithError(reply.json.c_str());
    }
    add_file_counters(bench, folder);
}
BENCHMARK(BM_SaveOneNote)->Apply(over_note_counts);

void BM_SaveOneNoteRenderingEveryNote(benchmark::State& bench) {
    NotesFolder& folder = folder_of(static_cast<std::size_t>(bench.range(0)));
    std::vector<Note> notes = folder.notes;
    Note& edited = notes[notes.size() / 2];
    std::size_t round = 0;
    for (auto _ : bench) {
        edited.transcription += fmt::format(" edit {}", ++round);
        if (!save_notes(folder.dir.path(), notes))
            bench.SkipWithError("the save failed");
    }
    add_file_counters(bench, folder);
}
BENCHMARK(BM_SaveOneNoteRenderingEveryNote)->Apply(over_note_counts);

void BM_LoadNotes(benchmark::State& bench) {
    time_reading(bench, [](const NotesFolder& folder) {
        return load_startup_notes(folder.dir.path(), quiet_services());
    });
}
BENCHMARK(BM_LoadNotes)->Apply(over_note_counts);

// The same for a signed-in user, whose main window will ask for the list: it is written into a
// file in memory as the notes are read.
void BM_LoadNotesWithListFile(benchmark::State& bench) {
    time_reading(bench, [](const NotesFolder& folder) {
        NoteList notes = load_startup_notes(folder.dir.path(), quiet_services(), true);
        if (!notes.take_list_file().valid())
            notes.clear();  // not read as asked
        return notes;
    });
}
BENCHMARK(BM_LoadNotesWithListFile)->Apply(over_note_counts);

// The reading of earlier releases: the whole file, then its whole tree, then the notes.
std::vector<Note> notes_from_whole_tree(const fs::path& path) {
    const std::string bytes = read_file_bytes(path, MAX_NOTES_FILE_BYTES).value();
    const Json tree = parse_strict_json(bytes).value();
    std::vector<Note> notes;
    notes.reserve(tree.size());
    for (const Json& value : tree)
        notes.push_back(note_from_json(value).value());
    return notes;
}

void BM_LoadNotesAsWholeTree(benchmark::State& bench) {
    time_reading(bench, [](const NotesFolder& folder) {
        return notes_from_whole_tree(folder.dir / NOTES_FILE);
    });
}
BENCHMARK(BM_LoadNotesAsWholeTree)->Apply(over_note_counts);

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// Makes the peak of this process its present size, so that what follows is measured alone.
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct LoadMemory {
    double peak_load = 0;      // peak above the start while reading, in bytes
    double held = 0;           // kept once the reading is done
    double peak_streamed = 0;  // peak above the start up to the stream read to its end
    double stream = 0;         // the stream's bytes
    double streamed = 0;       // notes in the stream
    double peak_listed = 0;    // peak above the start up to the answer of `get_notes`
    double listed = 0;         // notes in that answer
};

// The stream read to its end into a buffer that is reused, as the page takes it in pieces.
std::size_t drain(const UniqueFd& stream, std::string* kept) {
    std::size_t total = 0;
    std::vector<char> piece(1 << 16);
    for (;;) {
        const ssize_t got = ::read(stream.get(), piece.data(), piece.size());
        if (got <= 0)
            return total;
        total += static_cast<std::size_t>(got);
        if (kept != nullptr)
            kept->append(piece.data(), static_cast<std::size_t>(got));
    }
}

// Run in a child, whose freed memory is first handed back: the reading must not reuse pages that
// earlier runs left resident, unseen by the measure.
LoadMemory measure_load_memory(const NotesFolder& folder) {
    ::malloc_trim(0);
    const std::size_t start = status_bytes("VmRSS");
    reset_peak_memory();
    NoteList notes = load_startup_notes(folder.dir.path(), quiet_services());
    LoadMemory memory;
    memory.peak_load = static_cast<double>(status_bytes("VmHWM") - start);
    memory.held = static_cast<double>(status_bytes("VmRSS") - start);

    test::FakeAppHandle app;
    CommandTable table;
    add_note_commands(table);
    app.states().emplace<AppState>(folder.dir.path(), std::move(notes), Settings{}, std::nullopt,
                                   std::nullopt, std::nullopt);
    app.add_window("main");
    const CommandReply offered =
        test::call_command(table, app, "get_notes_stream", Json::object(), "main");
    const UniqueFd stream =
        offered.ok ? app.take_page_stream("main", Json::parse(offered.json).value("stream", ""))
                   : UniqueFd();
    memory.stream = static_cast<double>(drain(stream, nullptr));
    memory.peak_streamed = static_cast<double>(status_bytes("VmHWM") - start);
    // Counted once the peak is read: the count's own copy and tree are no part of the answer.
    if (stream.valid()) {
        std::string bytes;
        (void)::lseek(stream.get(), 0, SEEK_SET);
        drain(stream, &bytes);
        memory.streamed = static_cast<double>(Json::parse(bytes).size());
    }

    ::malloc_trim(0);
    reset_peak_memory();
    const CommandReply reply = test::call_command(table, app, "get_notes", Json::object(), "main");
    memory.peak_listed = static_cast<double>(status_bytes("VmHWM") - start);
    memory.listed = reply.ok ? static_cast<double>(Json::parse(reply.json).size()) : -1;
    return memory;
}

void BM_PeakMemoryOfLoad(benchmark::State& bench) {
    NotesFolder& folder = folder_of(static_cast<std::size_t>(bench.range(0)));
    LoadMemory memory;
    for (auto _ : bench) {
        int channel[2];
        if (::pipe(channel) != 0) {
            bench.SkipWithError("no pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(channel[0]);
            const LoadMemory measured = measure_load_memory(folder);
            const bool sent = ::write(channel[1], &measured, sizeof measured) == sizeof measured;
            ::_exit(sent ? 0 : 1);
        }
        ::close(channel[1]);
        const bool received = ::read(channel[0], &memory, sizeof memory) == sizeof memory;
        ::close(channel[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            bench.SkipWithError("the measuring child failed");
    }
    if (memory.listed != static_cast<double>(folder.notes.size()))
        bench.SkipWithError("get_notes did not list every note");
    if (memory.streamed != static_cast<double>(folder.notes.size()))
        bench.SkipWithError("get_notes_stream did not hand over every note");
    const auto file = static_cast<double>(folder.file_bytes);
    add_file_counters(bench, folder);
    bench.counters["peak_load_per_file_byte"] = memory.peak_load / file;
    bench.counters["held_per_file_byte"] = memory.held / file;
    bench.counters["peak_streamed_per_file_byte"] = memory.peak_streamed / file;
    bench.counters["stream_per_file_byte"] = memory.stream / file;
    bench.counters["peak_listed_per_file_byte"] = memory.peak_listed / file;
}
BENCHMARK(BM_PeakMemoryOfLoad)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace quillan

BENCHMARK_MAIN();
