// What the program itself costs on a ten-minute take, apart from the network: decoding the
// window's arguments, building each service's request, the answer tests and spelling repair on
// a long transcript, and the whole transcription command with the service replaced by a
// stand-in that only serialises the request. Heap use is tracked by counting allocations; the
// counter "peak_heap_x_audio" is the peak of live heap bytes during one iteration divided by
// the size of the take's base64 text.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "commands/dispatch.hpp"
#include "commands/transcription/transcribe.hpp"
#include "domain/services/openrouter.hpp"
#include "domain/services/relay_client.hpp"
#include "domain/transcription/answer_tests.hpp"
#include "domain/transcription/transcribe_ladder.hpp"
#include "domain/vocab/vocab_text.hpp"

#ifdef QUILLAN_BENCH_WITH_APP
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"
#endif

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void note_allocation(std::int64_t bytes) {
    const std::int64_t now = live_bytes.fetch_add(bytes) + bytes;
    std::int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

// Resets the peak to what is live now and reports, at the end, how far above that it rose.
class HeapWatch {
  public:
    HeapWatch() : start_(live_bytes.load()) { peak_bytes.store(start_); }
    [[nodiscard]] std::int64_t rise() const { return peak_bytes.load() - start_; }

  private:
    std::int64_t start_;
};

}  // namespace

// Every allocation carries its size in a header so that frees can be counted too.
void* operator new(std::size_t size) {
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr)
        throw std::bad_alloc();
    *block = size;
    note_allocation(static_cast<std::int64_t>(size));
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* pointer) noexcept {
    if (pointer == nullptr)
        return;
    auto* block =
        reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    live_bytes.fetch_sub(static_cast<std::int64_t>(*block));
    std::free(block);
}
void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete[](void* pointer) noexcept {
    operator delete(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace quillan {
namespace {

// Opus in WebM at about 32 kbit/s: ten minutes is 2.4 MB of audio, 3.2 MB of base64.
constexpr std::size_t TEN_MINUTES_AUDIO_BYTES = 600 * 32'000 / 8;

const std::string& ten_minute_take() {
    static const std::string audio = [] {
        static constexpr char ALPHABET[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;
        const std::size_t length = (TEN_MINUTES_AUDIO_BYTES + 2) / 3 * 4;
        text.reserve(length);
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245U + 12345U;
            text.push_back(ALPHABET[(seed >> 16) % 64]);
        }
        return text;
    }();
    return audio;
}

// About 150 spoken words a minute: ten minutes of dictation with vocabulary words in it.
const std::string& ten_minute_transcript() {
    static const std::string text = [] {
        const std::vector<std::string> sentences = {
            "We moved the Kubernetes rollout to Thursday because the Postgres migration slipped. ",
            "Anna will check the Grafana dashboards and ping the on-call team in Slack. ",
            "The quarterly numbers look fine, but the churn in the starter plan worries me. ",
            "Let's ask Dmytro whether the Terraform modules are ready for review next week. ",
            "Remind me to book the venue, order the catering and send the agenda on Monday. ",
        };
        std::string transcript;
        for (std::size_t i = 0; transcript.size() < 9000; ++i)
            transcript += sentences[i % sentences.size()];
        return transcript;
    }();
    return text;
}

std::vector<std::string> fifty_terms() {
    std::vector<std::string> terms = {"Kubernetes", "Postgres", "Grafana", "Slack",
                                      "Terraform",  "Dmytro",   "Anna"};
    for (int i = 0; terms.size() < 50; ++i)
        terms.push_back("Project Codename " + std::to_string(i));
    return terms;
}

void report_heap(benchmark::State& state, std::int64_t peak_rise) {
    state.counters["peak_heap_x_audio"] =
        static_cast<double>(peak_rise) / static_cast<double>(ten_minute_take().size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(ten_minute_take().size()));
}

// The window's message as the shell parses it, then the command's own decoding.
void BM_DecodeTakeArguments(benchmark::State& state) {
    const std::string message = Json{{"audioB64", ten_minute_take()},
                                     {"mimeType", "audio/webm;codecs=opus"},
                                     {"save", true},
                                     {"durationMs", 600'000},
                                     {"recordingId", "9b2f6c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b"}}
                                    .dump();
    std::int64_t peak = 0;
    for (auto _ : state) {
        const HeapWatch watch;
        const std::optional<Json> args = parse_strict_json(message).value();
        const ArgReader reader("transcribe_audio", args);
        auto decoded = read_transcribe_args(reader);
        benchmark::DoNotOptimize(decoded);
        peak = std::max(peak, watch.rise());
    }
    report_heap(state, peak);
}
BENCHMARK(BM_DecodeTakeArguments)->Unit(benchmark::kMillisecond);

// One route's request: the body built from the take and serialised as it goes on the wire,
// with the peak heap of an iteration.
template <typename BuildBody>
void measure_request(benchmark::State& state, const BuildBody& build_body) {
    std::int64_t peak = 0;
    for (auto _ : state) {
        const HeapWatch watch;
        const Json body = build_body();
        std::string wire = body.dump();
        benchmark::DoNotOptimize(wire);
        peak = std::max(peak, watch.rise());
    }
    report_heap(state, peak);
}

void BM_BuildRelayRequest(benchmark::State& state) {
    const std::string prompt = *join_terms(fifty_terms());
    measure_request(state, [&] {
        return relay_transcription_body({.audio_b64 = ten_minute_take(),
                                         .mime_type = "audio/webm;codecs=opus",
                                         .model = "gpt-4o-mini-transcribe",
                                         .prompt = prompt,
                                         .language = "uk"});
    });
}
BENCHMARK(BM_BuildRelayRequest)->Unit(benchmark::kMillisecond);

void BM_BuildGeminiRequest(benchmark::State& state) {
    const std::vector<std::string> terms = fifty_terms();
    measure_request(state, [&] {
        return gemini_transcription_body(gemini_instruction("uk", terms), "audio/webm;codecs=opus",
                                         ten_minute_take());
    });
}
BENCHMARK(BM_BuildGeminiRequest)->Unit(benchmark::kMillisecond);

void BM_BuildOpenRouterRequest(benchmark::State& state) {
    const std::string prompt = *join_terms(fifty_terms());
    measure_request(state, [&] {
        return openrouter_transcription_body({.ladder_model = "gpt-4o-mini-transcribe",
                                              .audio_b64 = ten_minute_take(),
                                              .mime_type = "audio/webm;codecs=opus",
                                              .prompt = prompt,
                                              .language = "uk"});
    });
}
BENCHMARK(BM_BuildOpenRouterRequest)->Unit(benchmark::kMillisecond);

// The answer tests and the spelling repair on ten minutes of dictation with fifty terms.
void BM_AnswerTestsLongTranscript(benchmark::State& state) {
    const std::vector<std::string> terms = fifty_terms();
    const AnswerContext context{.use_vocabulary = true, .terms = terms, .language = "en"};
    for (auto _ : state) {
        auto verdict = test_answer(ten_minute_transcript(), context);
        std::string repaired =
            apply_vocabulary_spellings(std::get<KeptAnswer>(verdict.value()).text, terms);
        benchmark::DoNotOptimize(repaired);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(ten_minute_transcript().size()));
}
BENCHMARK(BM_AnswerTestsLongTranscript)->Unit(benchmark::kMillisecond);

#ifdef QUILLAN_BENCH_WITH_APP
// The whole command on a journalled take, the relay replaced by a stand-in that serialises the
// request as the client would and answers the long transcript: gate, journal writes, ladder,
// answer tests, spelling repair, the unsaved note.
void BM_TranscribeAudioTenMinuteTake(benchmark::State& state) {
    test::TempDir dir;
    test::FakeAppHandle app;
    Settings settings;
    settings.model_name = "gpt-4o-mini-transcribe";
    settings.custom_vocabulary = join_vocabulary(fifty_terms());
    AppState app_state(dir.path(), {}, settings, std::nullopt, std::nullopt, std::nullopt);

    TranscriptionClients clients = TranscriptionClients::real();
    clients.id_token = [](AppState&) -> Result<std::string> { return std::string("token"); };
    clients.relay_transcribe = [](std::string_view, const Json& body,
                                  std::uint32_t) -> Result<Json> {
        std::string wire = body.dump();
        benchmark::DoNotOptimize(wire);
        return Json{{"text", ten_minute_transcript()}, {"model", "gpt-4o-mini-transcribe"}};
    };

    TranscribeArgs args;
    args.audio_b64 = ten_minute_take();
    args.mime_type = "audio/webm;codecs=opus";
    args.save = false;
    args.duration_ms = 600'000;
    args.recording_id = "9b2f6c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
    // The command logs a few lines per take; they would drown the report.
    const int saved_stderr = ::dup(2);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    std::int64_t peak = 0;
    for (auto _ : state) {
        const HeapWatch watch;
        auto note = transcribe_audio(app, app_state, args, clients);
        benchmark::DoNotOptimize(note);
        peak = std::max(peak, watch.rise());
    }
    ::dup2(saved_stderr, 2);
    ::close(quiet);
    ::close(saved_stderr);
    report_heap(state, peak);
}
BENCHMARK(BM_TranscribeAudioTenMinuteTake)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace quillan

BENCHMARK_MAIN();
