// What the start-up sweep costs the back end as the sessions on disk grow: one pass lists the
// orphan sessions once, then assembles each one and holds it again (the service stand-in fails
// every segment with a passing fault, so that nothing leaves the disk and every pass does the
// same work). A pass whose every step read all the sessions would grow with their square; the
// complexity fit of the runs at 1,000 to 10,000 sessions (`BigO`, `RMS`) and the counter
// "per_session" (time per session of a pass) show how it grows.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/service_settings.hpp"
#include "commands/recovery/recovery.hpp"
#include "commands/takes/pending.hpp"
#include "commands/takes/segments.hpp"
#include "records/pipeline_store.hpp"
#include "records/session_store.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_relay.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SEGMENT_BYTES = 2'000;

std::string numbered_id(std::string_view prefix, std::size_t number) {
    return fmt::format("{}-0000-4000-8000-{:012}", prefix, number);
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Session `number` as a take leaves it: its description, one sealed segment with its journal
// line, and the journal record that names it. Written directly, without the store's syncs, so
// that laying out ten thousand of them takes seconds.
void lay_out_take(const fs::path& data_dir, std::size_t number) {
    const std::string session_id = numbered_id("5e551000", number);
    const std::string recording_id = numbered_id("7a4e0000", number);
    const fs::path folder = session_dir(data_dir, session_id);
    fs::create_directories(folder);
    const SessionMeta meta{.session_id = session_id,
                           .source = "overlay",
                           .mime_type = "audio/webm;codecs=opus",
                           .started_at = fmt::format("2026-03-02T08:{:02}:{:02}.{:06}+00:00",
                                                     number / 6000 % 60, number / 100 % 60, number),
                           .note_id = std::nullopt,
                           .recording_id = recording_id};
    write_file(folder / SESSION_META_FILE, session_meta_to_json(meta).dump(2));
    const SegmentRecord segment{.index = 0,
                                .bytes = SEGMENT_BYTES,
                                .duration_ms = 4'000,
                                .text = std::nullopt,
                                .speech_ms = 3'000};
    write_file(folder / SESSION_JOURNAL_FILE, *segment_journal_line(segment) + "\n");
    write_file(folder / segment_file_name(0), std::string(SEGMENT_BYTES, 'A'));

    PipelineRecord record;
    record.recording_id = recording_id;
    record.started_at = meta.started_at;
    record.source = meta.source;
    record.session_id = session_id;
    record.mime_type = meta.mime_type;
    record.updated_at = meta.started_at;
    write_file(pipeline_dir(data_dir) / (recording_id + ".json"),
               *serialize_pipeline_record(record));
}

struct SweepFixture {
    explicit SweepFixture(std::size_t sessions) {
        Settings settings;
        settings.model_name = "whisper-1";
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, settings, std::nullopt,
                                       std::nullopt, std::nullopt);
        app.states().emplace<SegmentState>();
        app.states().emplace<PendingState>();
        state = try_app_state(app.states());
        seg = app.states().try_get<SegmentState>();
        fs::create_directories(pipeline_dir(dir.path()));
        for (std::size_t number = 0; number < sessions; ++number)
            lay_out_take(dir.path(), number);
    }

    // One pass of the sweep's back-end work; answers how many sessions it went through.
    std::size_t pass() {
        const auto orphans = list_orphan_sessions(*state, *seg, {});
        std::size_t handled = 0;
        for (const OrphanSession& orphan : orphans.value_or(std::vector<OrphanSession>{})) {
            const std::string& session_id = orphan.session.meta.session_id;
            const auto assembled =
                session_assemble(app, *state, *seg, session_id, true, service.clients());
            const DeferRequest request{.session_id = session_id,
                                       .kind = std::nullopt,
                                       .reason = assembled ? "" : assembled.error().display(),
                                       .quiet = true};
            benchmark::DoNotOptimize(defer_recording(app, request));
            ++handled;
        }
        return handled;
    }

    test::TempDir dir;
    test::ScopedSecretSetting no_shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    test::FakeAppHandle app;
    AppState* state = nullptr;
    SegmentState* seg = nullptr;
    test::ScriptedRelay service{
        test::ScriptedRelay::fails(test::refused_error(Fault::UpstreamTimeout))};
};

void BM_SweepOfHeldSessions(benchmark::State& bench) {
    const auto sessions = static_cast<std::size_t>(bench.range(0));
    SweepFixture fixture(sessions);
    std::size_t handled = 0;
    for (auto _ : bench)
        handled = fixture.pass();
    if (handled != sessions)
        bench.SkipWithError("the pass did not go through every session");
    bench.SetComplexityN(bench.range(0));
    bench.counters["per_session"] = benchmark::Counter(
        static_cast<double>(sessions),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SweepOfHeldSessions)
    ->Arg(1'000)
    ->Arg(2'500)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Complexity();

}  // namespace
}  // namespace quillan

BENCHMARK_MAIN();
