/*
 * Runs at most one call recording, held in a slot of the shared state. A start keeps the slot
 * locked while it brings up one capture thread per side, waits for their reports, makes the
 * session with its first segment and hands everything to a writer thread; only then is the slot
 * filled. A stop empties the slot under the lock, then sets the writer's flag and joins it with
 * the lock released. The destructor ends a writer still running at shutdown, and the command table
 * entries at the end give the page access to it all.
 */
#include "commands/calls/system_audio.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/uuid.hpp"
#include "commands/dispatch.hpp"
#include "commands/settings_windows/settings.hpp"
#include "domain/call_audio/call_services.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "records/session_store.hpp"
#include "records/state.hpp"

namespace quillan {

namespace {

// Both the number of reports a start waits for and the size of the array indexed by a
// `CaptureSide`'s numeric value, so the sides must be numbered 0 and 1.
constexpr std::size_t CAPTURE_SIDES = 2;
// Names no side, because a vanished thread is only counted and left no report to say which it was.
constexpr std::string_view VANISHED = "a capture thread stopped before it started";

// Null until the state is registered. Start and stop turn that into an error; the session id
// lookup answers none.
CallRecordingState* recording_state(AppHandle& app) {
    return app.states().try_get<CallRecordingState>();
}

AppError start_failure(const std::vector<std::string>& reasons) {
    return AppError::internal(
        fmt::format("could not start call recording — {}", fmt::join(reasons, "; ")));
}

// Counting in fractional seconds with `{:g}` keeps the text short: 5000 ms reads "5 s" and 1500 ms
// reads "1.5 s".
std::string late_start_reason(CaptureSide side, std::chrono::milliseconds bound) {
    const auto seconds = std::chrono::duration<double>(bound).count();
    return fmt::format("{}: did not start within {:g} s", capture_side_name(side), seconds);
}

// The reasons of every side that did not start, in the order the reports came; a side that
// said nothing by the deadline comes last.
std::vector<std::string> start_failures(const StartReports::Outcome& outcome,
                                        std::chrono::milliseconds bound) {
    std::vector<std::string> reasons;
    // Marks a side that reported at all, whether with success or an error, so a side that failed
    // is not called late as well.
    bool heard[CAPTURE_SIDES] = {false, false};
    for (const CaptureReport& report : outcome.reports) {
        heard[static_cast<std::size_t>(report.side)] = true;
        if (report.error)
            reasons.push_back(fmt::format("{}: {}", capture_side_name(report.side), *report.error));
    }
    for (std::size_t gone = 0; gone < outcome.gone; ++gone)
        reasons.emplace_back(VANISHED);
    // With one report and one vanished thread the sum is 2, so nobody is late. With one report and
    // nothing vanished it is 1, and the side not heard is named.
    if (outcome.reports.size() + outcome.gone < CAPTURE_SIDES) {
        for (const CaptureSide side : {CaptureSide::Microphone, CaptureSide::SystemAudio}) {
            if (!heard[static_cast<std::size_t>(side)])
                reasons.push_back(late_start_reason(side, bound));
        }
    }
    return reasons;
}

// The flag is set before the first join, so the threads wind down side by side instead of one
// after the other. It also works on a list that holds only the first thread.
void stop_and_join(std::atomic<bool>& stop_flag, std::vector<std::thread>& threads) {
    stop_flag.exchange(true);
    for (std::thread& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
}

// The two capture threads, started and reported; the handles in spawn order (microphone first).
Result<CaptureSet> start_capture(AudioCapture& capture, std::chrono::milliseconds bound) {
    auto mixer = std::make_shared<CallMixer>();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto reports = std::make_shared<StartReports>();
    // Taken once, before the first thread exists, so both sides share one bound and a slow first
    // side does not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + bound;

    std::vector<std::thread> threads;
    for (const CaptureSide side : {CaptureSide::Microphone, CaptureSide::SystemAudio}) {
        try {
            // The thread holds `capture` by reference, so that object must outlive it; the mixer,
            // flag and reports are shared pointers that each thread co-owns.
            threads.emplace_back([&capture, side, mixer, stop_flag, reports] {
                (void)catch_panic([&] { capture_loop(capture, side, mixer, stop_flag, reports); });
            });
        } catch (const std::system_error& error) {
            // The microphone thread may already be running when the second one cannot be created.
            // It has to be joined before the vector goes, since destroying a joinable
            // `std::thread` terminates the program.
            stop_and_join(*stop_flag, threads);
            return fail(start_failure({fmt::format("{}: no thread could be started ({})",
                                                   capture_side_name(side), error.what())}));
        }
    }

    const StartReports::Outcome outcome = reports->wait(CAPTURE_SIDES, deadline);
    const std::vector<std::string> reasons = start_failures(outcome, bound);
    // One reason is enough to refuse the start: a side that did come up is stopped too, so a call
    // is never recorded from one side only.
    if (!reasons.empty()) {
        // A thread still opening its device sees the flag within one short wait.
        stop_and_join(*stop_flag, threads);
        return fail(start_failure(reasons));
    }
    return CaptureSet(std::move(threads), std::move(mixer), std::move(stop_flag));
}

// The journal record of the take (made when the page's own call has not arrived yet) learns its
// session; trouble with it never fails the recording.
void link_recording_to_session(const std::filesystem::path& data_dir, std::string_view recording_id,
                               std::string_view session_id) {
    (void)ensure_pipeline_record(data_dir, recording_id, CALL_SOURCE, std::nullopt);
    update_pipeline_record_or_log(data_dir, recording_id, [&](PipelineRecord& record) {
        record.session_id = std::string(session_id);
        record.mime_type = std::string(CALL_MIME_TYPE);
    });
}

Result<CallRecordingState*> require_recording_state(AppHandle& app) {
    CallRecordingState* state = recording_state(app);
    if (state == nullptr)
        return fail(AppError::internal("the call recording state is not registered yet"));
    return state;
}

}  // namespace

CallRecordingState::~CallRecordingState() {
    // Taken without the poison check, so that a writer is still joined after an earlier holder of
    // the lock failed. Below, abandon is set before stop: a writer that sees the stop can then
    // already see that it must not seal.
    auto slot = recording.lock_unchecked();
    if (!slot->has_value())
        return;
    (*slot)->writer_abandon->exchange(true);
    (*slot)->writer_stop->exchange(true);
    if ((*slot)->writer.joinable())
        (*slot)->writer.join();
}

Result<std::string> call_recording_start(AppHandle& app, std::optional<std::string> note_id,
                                         std::optional<std::string> recording_id,
                                         const CallRecorderOptions& options) {
    CallRecordingState* state = TRY(require_recording_state(app));
    AppState* app_state = TRY(settings_state(app));
    // Held through the whole start: a second start, a stop or the orphan listing waits for it.
    auto slot = TRY(lock_mutex(state->recording));
    // Tested under the lock that is kept until the slot is filled, so two starts cannot both find
    // it empty.
    if (slot->has_value())
        return fail(AppError::internal("a call recording is already running"));

    const CallPlatform* platform = call_platform(app);
    if (platform == nullptr || !platform->audio_capture)
        return fail(start_failure({"there is no sound system to record from"}));
    // Capture comes before the session, so a device that fails to open leaves no session directory
    // behind.
    CaptureSet capture = TRY(start_capture(*platform->audio_capture, options.start_timeout));

    // Checked before anything reaches a path: a page's text never names a journal file.
    if (recording_id && !is_valid_recording_id(*recording_id))
        recording_id.reset();
    // `note_id` is moved because nothing needs it afterwards; `recording_id` is copied because the
    // journal link below still reads it.
    const SessionMeta meta{
        .session_id = random_uuid_v4(),
        .source = std::string(CALL_SOURCE),
        .mime_type = std::string(CALL_MIME_TYPE),
        .started_at = format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now())),
        .note_id = std::move(note_id),
        .recording_id = recording_id};
    // On a failure from here on, the capture set stops and joins its threads as it goes.
    OpenSession session = TRY(create_session_dir(app_state->data_dir, meta));
    // Opened now: the writer writes its header with the first samples.
    if (Status opened = open_segment(session, 0); !opened) {
        drop_open_session(std::move(session));
        return fail(std::move(opened).error());
    }
    // Linked only after the session and its first segment are open, so the journal never points to
    // a session that could not be made.
    if (recording_id)
        link_recording_to_session(app_state->data_dir, *recording_id, meta.session_id);

    // The writer and the slot each hold both flags. That is how a stop or the destructor reaches a
    // writer that has moved to its own thread.
    auto writer_stop = std::make_shared<std::atomic<bool>>(false);
    auto writer_abandon = std::make_shared<std::atomic<bool>>(false);
    auto writer =
        std::make_unique<CallWriter>(app, std::move(capture), std::move(session), writer_stop,
                                     writer_abandon, *options.clock, *options.sleeper);
    *slot = CallRecording{.session_id = meta.session_id,
                          .writer_stop = std::move(writer_stop),
                          .writer_abandon = std::move(writer_abandon),
                          .writer = spawn_call_writer(std::move(writer))};
    log_fmt("[call] recording both sides of the call into session {}", meta.session_id);
    return meta.session_id;
}

Result<std::optional<std::string>> call_recording_stop(AppHandle& app) {
    CallRecordingState* state = TRY(require_recording_state(app));
    std::optional<CallRecording> recording;
    {
        // Only the exchange happens under the lock; the join may take as long as the last write. A
        // second stop finds the slot empty and answers none without waiting.
        auto slot = TRY(lock_mutex(state->recording));
        recording = std::exchange(*slot, std::nullopt);
    }
    if (!recording)
        return std::optional<std::string>();
    // The abandon flag stays unset here, which is what makes this a stop that seals, unlike the
    // destructor's.
    recording->writer_stop->exchange(true);
    // Returns once the writer has sealed (or left) the last segment and closed the session; a
    // writer that already ended after a failed write is joined at once.
    if (recording->writer.joinable())
        recording->writer.join();
    return std::optional<std::string>(recording->session_id);
}

bool system_audio_supported(AppHandle& app) {
    const CallPlatform* platform = call_platform(app);
    return platform != nullptr && platform->audio_capture &&
           platform->audio_capture->system_audio_supported();
}

std::optional<std::string> running_call_session_id(AppHandle& app) {
    CallRecordingState* state = recording_state(app);
    if (state == nullptr)
        return std::nullopt;
    auto slot = state->recording.lock_unchecked();
    // Poison is tested after the lock is taken, because the holder waited for may be the one that
    // poisoned it.
    if (state->recording.is_poisoned() || !slot->has_value())
        return std::nullopt;
    return (*slot)->session_id;
}

void add_system_audio_commands(CommandTable& table) {
    // These run as tasks because a start can wait for the devices up to its timeout and a stop
    // joins the writer, which would hold up the thread that delivers calls.
    table.add({
        .name = "call_recording_start",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            // Both arguments are read before the start, so a malformed one fails the call before a
            // device is opened.
            std::optional<std::string> note_id = TRY(args.optional_string("noteId"));
            std::optional<std::string> recording_id = TRY(args.optional_string("recordingId"));
            return Json(TRY(
                call_recording_start(context.app, std::move(note_id), std::move(recording_id))));
        },
    });
    table.add({
        .name = "call_recording_stop",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            const std::optional<std::string> session_id = TRY(call_recording_stop(context.app));
            // Stopping when nothing runs is no error: the page gets null in place of a session id.
            return session_id ? Json(*session_id) : Json(nullptr);
        },
    });
    table.add({
        .name = "system_audio_supported",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            return Json(system_audio_supported(context.app));
        },
    });
}

}  // namespace quillan
