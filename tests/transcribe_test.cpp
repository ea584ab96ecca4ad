// The transcription command end to end: the gate's order, the journal stages a take leaves, the
// parked audio of a failed take, the note of a saved one, the notices; and the warm-up, model
// list and relay status commands. Services are scripted clients or a loopback fake service.
#include "commands/transcription/transcribe.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "domain/auth/id_token.hpp"
#include "domain/notices/alerts.hpp"
#include "domain/notices/notices.hpp"
#include "domain/notices/notifications.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_notifier.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeAppHandle;
using test::FakeService;
using test::ScopedEnv;
using test::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Also the stem of the take's files in the journal folder: `<id>.json` for the record and
// `<id>.audio` for parked audio.
constexpr std::string_view TAKE_ID = "9b2f6c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view MIME = "audio/webm;codecs=opus";
constexpr std::string_view EMPTY_SENTENCE = "No speech detected (empty_transcription)";

// The fill is also the last character, so a scripted service can tell takes apart with
// `audio.back()`.
std::string take_audio(char fill = 'Q') {
    // Long enough to pass the empty-audio gate, and recognisable byte for byte.
    std::string audio = "GkXfo59ChoEBQveBAULygQRC84EIQoKEd2VibUKHgQRChYECGFOAZwEAAAAAAA";
    // The fill alone is 2000 characters, above the limit of 1364 up to which audio counts as
    // empty.
    audio.append(2000, fill);
    return audio;
}

// Nothing is contacted: the address is only message text. The chain runs from the outer error to
// its cause, and the tests below rely on it being classified as NetworkOffline.
AppError connection_refused() {
    WrappedError wrapped;
    wrapped.chain.push_back(
        {"error sending request for url (http://127.0.0.1:9/v1/transcribe)", false, true});
    wrapped.chain.push_back({"Connection refused", false, true});
    return AppError::http(std::move(wrapped));
}

// A relay route whose single service answers from a script; records every body it was sent.
struct ScriptedRelay {
    // Guards `bodies`, because the gate test sends takes from several threads.
    std::mutex mutex;
    std::vector<Json> bodies;
    // Tests replace this before they start a take. The default text has 31 characters, a number
    // the timeline check depends on.
    std::function<Result<Json>(const Json&)> answer = [](const Json&) -> Result<Json> {
        return Json{{"text", "Meet me at the station at noon."}, {"model", "whisper-1"}};
    };

    // The relay client captures `this`, so the clients must not outlive this object. The two
    // clients for the other providers fail the test if they are reached.
    TranscriptionClients clients() {
        TranscriptionClients clients;
        // Hands out a token without looking at the state, so takes get through although the
        // fixture's state has no session.
        clients.id_token = [](AppState&) -> Result<std::string> { return std::string("tok"); };
        clients.relay_transcribe = [this](std::string_view, const Json& body,
                                          std::uint32_t) -> Result<Json> {
            {
                // The lock ends before the answer runs. The gate test blocks inside `answer` while
                // its main thread asks for `calls()`, which needs the same mutex and would
                // otherwise wait for ever.
                std::lock_guard lock(mutex);
                bodies.push_back(body);
            }
            return answer(body);
        };
        clients.openrouter_transcribe = [](const Json&, std::uint32_t) -> Result<Json> {
            // ADD_FAILURE records the failure and carries on, which works in a lambda that returns
            // a value; an ASSERT macro would need a void function. The error below then gives the
            // command an ordinary result to handle.
            ADD_FAILURE() << "the relay route never calls OpenRouter";
            return fail(AppError::internal("unexpected"));
        };
        clients.gemini_transcribe = [](std::string_view, std::string_view, const Json&,
                                       std::uint32_t) -> Result<std::string> {
            ADD_FAILURE() << "the relay route never calls Gemini";
            return fail(AppError::internal("unexpected"));
        };
        return clients;
    }

    std::size_t calls() {
        std::lock_guard lock(mutex);
        return bodies.size();
    }
};

// This model has no "gemini-" prefix, so with no shared key the route is the relay.
Settings relay_settings() {
    Settings settings;
    settings.model_name = "whisper-1";
    settings.note_counter = 4;
    return settings;
}

// Runs the command directly against a scripted relay, with its files in a temporary folder and its
// notices caught by a fake notifier. Tests adjust `relay.answer` or the arguments, call `run`,
// then look at the record, the parked audio and the notes.
class TranscribeCommand : public ::testing::Test {
  protected:
    // The state has to be placed in the app before it can be looked up. The alert queue is shared
    // by the whole process, so it is emptied here to keep alerts of earlier tests out of the
    // counts.
    TranscribeCommand() {
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, relay_settings(),
                                       std::nullopt, std::nullopt, std::nullopt);
        state = try_app_state(app.states());
        start_notification_service(app, notifier);
        alert_queue().reset();
    }
    // Ends the refusals set up with `hold_unread_file`, so they do not reach later tests. A
    // destructor's body runs before the members are destroyed, so this happens while `dir` still
    // exists.
    ~TranscribeCommand() override { quillan::testing::release_held_files(); }

    // By default a take with an id. Passing `nullopt` gives one without, which has no journal
    // record and whose failures are announced by the command itself.
    TranscribeArgs args(bool save, std::optional<std::string_view> id = TAKE_ID) const {
        TranscribeArgs decoded;
        decoded.audio_b64 = take_audio();
        decoded.mime_type = std::string(MIME);
        decoded.save = save;
        decoded.duration_ms = 4200;
        if (id)
            decoded.recording_id = std::string(*id);
        return decoded;
    }

    // The clients are built anew for each run but all point to the same `relay`, so its request
    // list spans several runs.
    Result<Json> run(const TranscribeArgs& decoded) {
        return transcribe_audio(app, *state, decoded, relay.clients());
    }

    // Goes back to the journal folder for each call, so a test sees what was really written.
    std::optional<PipelineRecord> record() const {
        return read_pipeline_record(dir.path(), TAKE_ID);
    }

    std::filesystem::path parked() const {
        return pipeline_dir(dir.path()) / fmt::format("{}.audio", TAKE_ID);
    }

    // The temporary guard lives until the end of the return statement, so the notes are copied
    // while the lock is held.
    std::vector<Note> notes() { return state->notes.lock_unchecked()->notes(); }

    TempDir dir;
    // Keeps a key from the developer's own environment from turning the route to OpenRouter.
    test::ScopedSecretSetting no_shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    FakeAppHandle app;
    // Shared, because the notification service is handed the same object the tests inspect.
    std::shared_ptr<test::FakeNotifier> notifier = std::make_shared<test::FakeNotifier>();
    // Points into `app`, which owns the state, so it is valid only as long as `app` is.
    AppState* state = nullptr;
    ScriptedRelay relay;
};

TEST_F(TranscribeCommand, SilentTakeSendsNothingAndClosesTheRecordAsEmpty) {
    TranscribeArgs decoded = args(true);
    decoded.silent = true;
    CaptureStderr();
    const auto answer = run(decoded);
    // Fetched before the first assertion, since a failing ASSERT would leave the test with the
    // capture still running.
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(user_sentence(answer.error()), EMPTY_SENTENCE);
    EXPECT_EQ(relay.calls(), 0U);
    EXPECT_NE(log.find("[transcribe] no sound above the noise floor — not sent to the provider"),
              std::string::npos);
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    // Silence closes the record as done, not as failed: there is nothing worth trying again, and
    // so no audio is parked either.
    EXPECT_EQ(stored->stage, PipelineStage::Done);
    EXPECT_EQ(stored->outcome, "empty");
    // Counts runs of the command, not requests: nothing was sent, and this is still one attempt.
    EXPECT_EQ(stored->attempts, 1U);
    EXPECT_EQ(stored->duration_ms, 4200U);
    EXPECT_FALSE(std::filesystem::exists(parked()));
    // A take with an id is announced by its window, not here.
    EXPECT_EQ(log.find("[notice]"), std::string::npos);
    EXPECT_TRUE(notes().empty());
}

TEST_F(TranscribeCommand, SilentTakeWithoutAnIdShowsTheEmptyNoteNotice) {
    TranscribeArgs decoded = args(true, std::nullopt);
    decoded.silent = true;
    const auto answer = run(decoded);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(user_sentence(answer.error()), EMPTY_SENTENCE);
    // Waits for the notice instead of expecting it as soon as `run` returns. The assertion also
    // protects the index into the list on the next line.
    ASSERT_TRUE(notifier->wait_for_shown(1, 5s));
    EXPECT_EQ(notifier->shown()[0].body, notices::find("empty-note")->body);
    // Without an id there is no record to write, and not even the journal folder is created.
    EXPECT_FALSE(std::filesystem::exists(pipeline_dir(dir.path())));
}

TEST_F(TranscribeCommand, NetworkFailureParksTheExactAudioAndMarksTheRecordFailed) {
    relay.answer = [](const Json&) -> Result<Json> { return fail(connection_refused()); };
    CaptureStderr();
    const auto answer = run(args(true));
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(fault_of(answer.error()), Fault::NetworkOffline);
    // What is parked is the base64 text as it came in, not decoded audio, so it can be sent again
    // unchanged.
    EXPECT_EQ(test::read_bytes(parked()), take_audio());
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->stage, PipelineStage::Failed);
    EXPECT_EQ(stored->last_fault, "network_offline");
    // The outcome joins "failed:" and the fault code that also stands alone in `last_fault`.
    EXPECT_EQ(stored->outcome, "failed:network_offline");
    // The record keeps the bare file name, without the folder.
    EXPECT_EQ(stored->audio_file, fmt::format("{}.audio", TAKE_ID));
    EXPECT_EQ(stored->mime_type, MIME);
    EXPECT_EQ(stored->attempts, 1U);
    EXPECT_EQ(log.find("[notice]"), std::string::npos);
    // network_offline is never alerted.
    EXPECT_TRUE(alert_queue().take().alerts.empty());
}

// With no id, no window follows this take, so the command must show the notice itself. The alert
// depends on the fault: a quota fault is queued, while the lost network of the test before was
// not.
TEST_F(TranscribeCommand, FailureWithoutAnIdIsAnnouncedAndAlertedButParksNothing) {
    relay.answer = [](const Json&) -> Result<Json> {
        return fail(classified_error(Fault::QuotaExceeded,
                                     "Daily transcription limit reached. Your recording is saved "
                                     "— try again later.",
                                     "429 per-user daily cap: Daily request limit"));
    };
    const auto answer = run(args(true, std::nullopt));
    ASSERT_FALSE(answer.has_value());
    ASSERT_TRUE(notifier->wait_for_shown(1, 5s));
    EXPECT_EQ(notifier->shown()[0].body, notices::find("quota-exceeded")->body);
    EXPECT_FALSE(std::filesystem::exists(pipeline_dir(dir.path())));
    const AlertBatch alerts = alert_queue().take();
    ASSERT_EQ(alerts.alerts.size(), 1U);
    EXPECT_EQ(alerts.alerts[0].fault, Fault::QuotaExceeded);
}

TEST_F(TranscribeCommand, SavedTakeBecomesANoteAndClosesTheRecord) {
    const auto answer = run(args(true));
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    const std::vector<Note> stored_notes = notes();
    ASSERT_EQ(stored_notes.size(), 1U);
    const Note& note = stored_notes[0];
    // The answer is the stored note, so the window can refer to it by the id it receives.
    EXPECT_EQ((*answer)["id"], note.id);
    EXPECT_EQ(note.transcription, "Meet me at the station at noon.");
    EXPECT_EQ(note.recording_id, TAKE_ID);
    ASSERT_TRUE(note.timeline.has_value());
    ASSERT_EQ(note.timeline->size(), 1U);
    // One entry covers the whole take: the 31 characters of the text over its 4200 ms.
    EXPECT_EQ((*note.timeline)[0].chars, 31U);
    EXPECT_EQ((*note.timeline)[0].duration_ms, 4200U);
    EXPECT_TRUE(std::filesystem::exists(dir / "notes.json"));

    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->stage, PipelineStage::Done);
    EXPECT_EQ(stored->outcome, "note");
    EXPECT_EQ(stored->note_id, note.id);
    EXPECT_EQ(stored->model_used, "whisper-1");
    // The pending text is kept only while no note holds the transcript, so it is gone once the
    // note is stored.
    EXPECT_FALSE(stored->pending_text.has_value());
    EXPECT_FALSE(stored->last_fault.has_value());
}

// The recording id ties a note to its take. A repeated run counts as a second attempt in the
// record but answers with the existing note and adds no other.
TEST_F(TranscribeCommand, SameRecordingTwiceReturnsTheFirstNote) {
    const auto first = run(args(true));
    const auto second = run(args(true));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*first)["id"], (*second)["id"]);
    EXPECT_EQ(notes().size(), 1U);
    EXPECT_EQ(record()->attempts, 2U);
}

TEST_F(TranscribeCommand, UnknownOrZeroDurationGivesNoTimeline) {
    for (const std::optional<std::uint64_t> duration :
         {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
        // No id here: with a shared one, the second pass would get the note of the first pass back
        // and prove nothing about its own duration.
        TranscribeArgs decoded = args(true, std::nullopt);
        decoded.duration_ms = duration;
        const auto answer = run(decoded);
        ASSERT_TRUE(answer.has_value());
        // The key stays in the answer with a null value, for a duration of zero as for a missing
        // one.
        EXPECT_TRUE((*answer)["timeline"].is_null());
    }
}

TEST_F(TranscribeCommand, UnsavedTakeAnswersTheTextAndLeavesTheRecordTranscribed) {
    const auto answer = run(args(false));
    ASSERT_TRUE(answer.has_value());
    // An unsaved take has the shape of a note but is none: id and title are empty and the
    // recording id is null, although the take had one.
    EXPECT_EQ((*answer)["id"], "");
    EXPECT_EQ((*answer)["autoTitle"], "");
    EXPECT_EQ((*answer)["transcription"], "Meet me at the station at noon.");
    EXPECT_TRUE((*answer)["recordingId"].is_null());
    EXPECT_TRUE(notes().empty());
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    // Not done yet: no note holds the text, so the record keeps it as pending together with the
    // model that produced it.
    EXPECT_EQ(stored->stage, PipelineStage::Transcribed);
    EXPECT_EQ(stored->pending_text, "Meet me at the station at noon.");
    EXPECT_EQ(stored->model_used, "whisper-1");
}

TEST_F(TranscribeCommand, MalformedRecordingIdTouchesNoJournal) {
    // A failing service is the case that would park audio, so an id wrongly let through would
    // leave a file behind.
    relay.answer = [](const Json&) -> Result<Json> { return fail(connection_refused()); };
    // The id becomes part of a file name, so one that climbs out of the folder, one with a space
    // and one that is too long are all ignored. The take itself goes on as if it had no id.
    const std::vector<std::string> malformed = {"../../outside", "has space", std::string(65, 'a')};
    for (const std::string& id : malformed) {
        CaptureStderr();
        const auto answer = run(args(true, id));
        const std::string log = GetCapturedStderr();
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(log.find("[transcribe] ignoring a malformed recording id"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(pipeline_dir(dir.path()))) << id;
        // Where the first id would have put its audio: two levels up from the journal folder,
        // beside the temporary folder.
        EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "outside.audio"));
    }
}

TEST_F(TranscribeCommand, AudioThatCannotBeParkedIsLoggedAndTheRecordStillFails) {
    relay.answer = [](const Json&) -> Result<Json> { return fail(connection_refused()); };
    // The writer refuses the parked audio's file: the write cannot happen.
    hold_unread_file(parked());
    CaptureStderr();
    const auto answer = run(args(true));
    const std::string log = GetCapturedStderr();
    ASSERT_FALSE(answer.has_value());
    // The answer keeps the fault of the service; the trouble with parking is only logged and does
    // not replace it.
    EXPECT_EQ(fault_of(answer.error()), Fault::NetworkOffline);
    EXPECT_NE(log.find(fmt::format("[transcribe] could not park audio for {}: ", TAKE_ID)),
              std::string::npos);
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->stage, PipelineStage::Failed);
    // No file name is recorded, so the record does not point to audio that was never written.
    EXPECT_FALSE(stored->audio_file.has_value());
}

TEST_F(TranscribeCommand, JournalThatCannotBeWrittenNeverFailsTheTake) {
    // The record exists but cannot be rewritten: every stage update fails to save.
    ASSERT_TRUE(ensure_pipeline_record(dir.path(), TAKE_ID, "overlay", std::nullopt));
    // Must follow the creation of the record, which writes this very file. Only the record is
    // held; the notes can still be saved.
    hold_unread_file(pipeline_dir(dir.path()) / fmt::format("{}.json", TAKE_ID));
    CaptureStderr();
    const auto answer = run(args(true));
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ((*answer)["transcription"], "Meet me at the station at noon.");
    EXPECT_NE(log.find(fmt::format("[pipeline] could not update {}: ", TAKE_ID)),
              std::string::npos);
    EXPECT_EQ(notes().size(), 1U);
    // Still the stage the record was created with, since none of the later updates reached the
    // disk.
    EXPECT_EQ(record()->stage, PipelineStage::Recorded);
}

TEST_F(TranscribeCommand, NoteThatCannotBeStoredKeepsTheTranscriptInTheRecord) {
    // A folder where the notes file belongs: the save cannot replace it.
    std::filesystem::create_directories(dir / "notes.json" / "blocker");
    const auto answer = run(args(true));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(fault_of(answer.error()), Fault::Storage);
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    // Not marked as failed: the service did its work and the text is safe in the record. Saving it
    // again needs no audio, so none is parked.
    EXPECT_EQ(stored->stage, PipelineStage::Transcribed);
    EXPECT_EQ(stored->pending_text, "Meet me at the station at noon.");
    EXPECT_FALSE(std::filesystem::exists(parked()));
}

// The first take is held inside the service while the other two line up one by one, which makes
// the arrival order certain. Both the overlap and the order are then read from what the service
// saw.
TEST_F(TranscribeCommand, TakesOfBothWindowsRunOneAtATimeInArrivalOrder) {
    std::promise<void> first_inside;
    std::promise<void> let_first_finish;
    std::shared_future<void> release = let_first_finish.get_future().share();
    // Takes inside the service right now, and the highest number seen. Two takes getting past the
    // gate together would raise the second above 1.
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    relay.answer = [&](const Json& body) -> Result<Json> {
        const int now_inside = ++inside;
        most_inside = std::max(most_inside.load(), now_inside);
        const std::string audio = body["audio_b64"].get<std::string>();
        // Only take A waits; B and C pass straight through once the gate lets them in. The promise
        // can be fulfilled once only, so A must reach the service a single time.
        if (audio.back() == 'A') {
            first_inside.set_value();
            release.wait();
        }
        --inside;
        return Json{{"text", fmt::format("Take {}.", audio.back())}};
    };

    std::vector<std::string> answered;
    std::mutex answered_mutex;
    auto take = [&](char fill) {
        // Without ids the takes share no record and no note, so the gate is all that links them.
        TranscribeArgs decoded = args(false, std::nullopt);
        decoded.audio_b64 = take_audio(fill);
        const auto answer = run(decoded);
        std::lock_guard lock(answered_mutex);
        answered.push_back(answer ? (*answer)["transcription"].get<std::string>() : "error");
    };

    std::thread overlay(take, 'A');
    // B may start only once A holds the gate; otherwise B could get in first.
    first_inside.get_future().wait();
    std::thread main_window(take, 'B');
    // The second take is queued at the gate, not at the service.
    while (transcribe_gate().occupancy() < 2)
        std::this_thread::yield();
    // Started only after the occupancy has reached 2, A inside and B waiting, so C is certain to
    // queue behind B.
    std::thread overlay_again(take, 'C');
    while (transcribe_gate().occupancy() < 3)
        std::this_thread::yield();
    // Two takes are waiting by now, yet the service has seen only A.
    EXPECT_EQ(relay.calls(), 1U);
    let_first_finish.set_value();
    // All threads must have ended before `relay.bodies` is read below, as that loop takes no lock.
    overlay.join();
    main_window.join();
    overlay_again.join();

    EXPECT_EQ(most_inside.load(), 1);
    // The service saw the takes in the order they asked for the gate.
    std::string service_order;
    for (const Json& body : relay.bodies)
        service_order.push_back(body["audio_b64"].get<std::string>().back());
    EXPECT_EQ(service_order, "ABC");
    // Sorted because the answers are collected after each take has left the gate, so their order
    // may differ from the order of service.
    std::ranges::sort(answered);
    EXPECT_EQ(answered, (std::vector<std::string>{"Take A.", "Take B.", "Take C."}));
}

// The command through the table, the real clients and a loopback relay.
class TranscribeThroughTheRelay : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, so `relay` is already running and
    // has an address when `relay_url` puts it into the environment.
    TranscribeThroughTheRelay() : relay_url("QUILLAN_PROXY_URL", relay.base_url().c_str()) {
        add_transcribe_commands(table);
        AuthSession session;
        session.email = "ada@example.com";
        session.id_token = "id-token-of-ada";
        // Far enough ahead that the stored token is used as it is and no refresh is attempted.
        session.id_token_expires_at = 32503680000;  // the year 3000
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, relay_settings(), session,
                                       std::nullopt, std::nullopt);
        start_notification_service(app, std::make_shared<test::FakeNotifier>());
    }

    // Turns the reply callback into a return value: the callback fulfils a promise and this thread
    // waits for it. The checks inside are EXPECT, since ASSERT cannot be used in a function that
    // returns a value.
    CommandReply call(std::string name, Json args) {
        std::promise<CommandReply> promise;
        auto future = promise.get_future();
        CommandCall command{
            std::move(name), std::move(args), "overlay",
            [&promise](CommandReply reply) { promise.set_value(std::move(reply)); }};
        EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        // Still waits if the 30 seconds ran out. The callback refers to the local promise, so
        // returning before the reply would leave it with a dangling reference.
        return future.get();
    }

    TempDir dir;
    FakeService relay;
    ScopedEnv relay_url;
    test::ScopedSecretSetting no_shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    FakeAppHandle app;
    CommandTable table;
};

TEST_F(TranscribeThroughTheRelay, SavedTakeReachesTheRelayAndBecomesANote) {
    relay.push({.status = 200,
                .body = R"({"text":"Buy oat milk and bread.","model":"whisper-1"})",
                .headers = {{"Content-Type", "application/json"}}});
    // The window sends camelCase keys; the request to the relay checked below uses snake_case. A
    // null `silent` is accepted like a missing one.
    const CommandReply reply = call("transcribe_audio", Json{{"audioB64", take_audio()},
                                                             {"mimeType", MIME},
                                                             {"save", true},
                                                             {"durationMs", 3000},
                                                             {"recordingId", TAKE_ID},
                                                             {"silent", nullptr}});
    ASSERT_TRUE(reply.ok) << reply.json;
    const Json note = Json::parse(reply.json);
    EXPECT_EQ(note["transcription"], "Buy oat milk and bread.");
    EXPECT_EQ(note["recordingId"], TAKE_ID);

    const auto received = relay.requests();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/v1/transcribe");
    // The token comes from the session in the state, through the real clients.
    EXPECT_EQ(received[0].header("Authorization"), "Bearer id-token-of-ada");
    const Json body = Json::parse(received[0].body);
    EXPECT_EQ(body["audio_b64"], take_audio());
    EXPECT_EQ(body["mime_type"], MIME);
    EXPECT_EQ(body["model"], "whisper-1");
    // Without a prompt or a language the keys are left out, not sent empty.
    EXPECT_FALSE(body.contains("prompt"));
    EXPECT_FALSE(body.contains("language"));

    const auto stored = read_pipeline_record(dir.path(), TAKE_ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->stage, PipelineStage::Done);
    // The source is "webview" although the call came from the window "overlay": it is not the
    // window's label.
    EXPECT_EQ(stored->source, "webview");
}

TEST_F(TranscribeThroughTheRelay, DailyLimitParksTheTakeAndAnswersTheSentence) {
    // The body is plain text. A 429 alone could be a passing rate limit; here the outcome is a
    // used-up quota, with its own sentence for the user.
    relay.push({.status = 429, .body = "Daily request limit reached for this account"});
    const CommandReply reply = call("transcribe_audio", Json{{"audioB64", take_audio()},
                                                             {"mimeType", MIME},
                                                             {"save", true},
                                                             {"recordingId", TAKE_ID}});
    ASSERT_FALSE(reply.ok);
    // A failed command replies with a JSON string, so the text is parsed before it is compared.
    EXPECT_EQ(Json::parse(reply.json),
              "Daily transcription limit reached. Your recording is saved — try again later.");
    // A daily limit is not a reason to try the next model.
    EXPECT_EQ(relay.requests().size(), 1U);
    const auto stored = read_pipeline_record(dir.path(), TAKE_ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->outcome, "failed:quota_exceeded");
    EXPECT_EQ(test::read_bytes(pipeline_dir(dir.path()) / fmt::format("{}.audio", TAKE_ID)),
              take_audio());
}

// The arguments are checked as a whole before the take begins: even with good audio and a valid
// id, no request is sent and no journal folder appears.
TEST_F(TranscribeThroughTheRelay, MissingSaveIsRefusedBeforeAnythingHappens) {
    const CommandReply reply =
        call("transcribe_audio",
             Json{{"audioB64", take_audio()}, {"mimeType", MIME}, {"recordingId", TAKE_ID}});
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.json.find("invalid args `save` for command `transcribe_audio`"),
              std::string::npos);
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(pipeline_dir(dir.path())));
}

TEST_F(TranscribeThroughTheRelay, ModelListIsPassedThroughAndErrorsNameTheStatus) {
    // The three replies are queued in advance and used up in this order by the two commands and
    // the direct call below.
    relay.push(
        {.status = 200,
         .body =
             R"({"models":[{"id":"whisper-1","label":"Whisper"}],"default_transcribe":"whisper-1"})"});
    relay.push({.status = 503, .body = "down"});
    relay.push({.status = 200, .body = "<html>not json</html>"});

    const CommandReply listed = call("list_proxy_models", Json::object());
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(Json::parse(listed.json)["models"][0]["label"], "Whisper");
    EXPECT_EQ(relay.requests()[0].method, "GET");
    EXPECT_EQ(relay.requests()[0].path, "/v1/models");
    // The list is fetched without the token, although the state holds a session.
    EXPECT_FALSE(relay.requests()[0].header("Authorization").has_value());

    const CommandReply unavailable = call("list_proxy_models", Json::object());
    ASSERT_FALSE(unavailable.ok);
    EXPECT_EQ(Json::parse(unavailable.json),
              "Internal error: Proxy /v1/models returned 503 Service Unavailable");

    // Called directly, because the reply of a command carries only the sentence and not the kind
    // of error.
    const auto not_json = list_proxy_models(shared_http_client(), relay.base_url());
    ASSERT_FALSE(not_json.has_value());
    EXPECT_EQ(not_json.error().kind(), AppError::Kind::Json);
}

TEST_F(TranscribeThroughTheRelay, ProxyStatusNamesTheRelayAndWhetherOpenRouterIsDirect) {
    const CommandReply plain = call("proxy_status", Json::object());
    // The whole object is compared, so an added key fails here too.
    EXPECT_EQ(Json::parse(plain.json),
              (Json{{"enabled", true}, {"baseUrl", relay.base_url()}, {"direct", false}}));
    test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "  sk-or-shared  ");
    EXPECT_EQ(proxy_status()["direct"], true);
    // Overrides the key above while both are in scope. Blanks count as no key, as they do in the
    // route rule.
    test::ScopedSecretSetting blank_key(OPENROUTER_SHARED_KEY_VARIABLE, "   ");
    EXPECT_EQ(proxy_status()["direct"], false);
}

// Runs the warm-up with the real client and token refresh. The state has no session, so wherever
// the token job runs it has nothing to refresh and says so in the log.
class Prewarm : public ::testing::Test {
  protected:
    Prewarm() {
        Settings settings;
        settings.model_name = "whisper-1";
        state = std::make_unique<AppState>(dir.path(), std::vector<Note>{}, settings, std::nullopt,
                                           std::nullopt, std::nullopt);
    }

    // Sets the relay address for this one call and returns what was logged. The tests look at the
    // requests straight afterwards, so both jobs must be finished when the warm-up returns.
    std::string prewarm(const std::string& relay_base) {
        ScopedEnv base("QUILLAN_PROXY_URL", relay_base.c_str());
        CaptureStderr();
        prewarm_transcription(*state, shared_http_client(),
                              [](AppState& s) { return refresh_id_token(s); });
        return GetCapturedStderr();
    }

    TempDir dir;
    test::ScopedSecretSetting no_shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    std::unique_ptr<AppState> state;
};

TEST_F(Prewarm, GeminiRouteSendsNothing) {
    FakeService relay;
    state->settings.lock_unchecked()->model_name = "gemini-3.5-flash";
    // An empty log also shows that the token job did not run, as it would have reported the
    // missing session.
    EXPECT_EQ(prewarm(relay.base_url()), "");
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(Prewarm, AnyAnswerOfTheRelayCountsAsWarm) {
    FakeService relay;
    // The status does not matter: the aim is an open connection, and an error page proves that as
    // well as a good answer.
    relay.push({.status = 404, .body = "no such page"});
    const std::string log = prewarm(relay.base_url());
    ASSERT_EQ(relay.requests().size(), 1U);
    EXPECT_EQ(relay.requests()[0].path, "/healthz");
    EXPECT_EQ(log.find("warm-up skipped"), std::string::npos);
    // Signed out: the token job says so, and the connection was still opened.
    EXPECT_NE(log.find("[prewarm] token refresh skipped: Your session has expired"),
              std::string::npos);
}

TEST_F(Prewarm, UnreachableRelayIsOnlyLogged) {
    test::RefusingPort nobody;
    // The jobs do not depend on each other: the refused connection is logged, and the token job
    // still runs and logs its own line.
    const std::string log = prewarm(nobody.base_url());
    EXPECT_NE(log.find("[prewarm] connection warm-up skipped: "), std::string::npos);
    EXPECT_NE(log.find("[prewarm] token refresh skipped: "), std::string::npos);
}

TEST_F(Prewarm, SharedKeyWarmsOpenRouterWithTheKey) {
    FakeService openrouter;
    // Takes the place of the fixture's empty setting until the test ends, which moves the route
    // from the relay to OpenRouter.
    test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-shared");
    ScopedEnv url("QUILLAN_OPENROUTER_URL", openrouter.base_url().c_str());
    openrouter.push({.status = 200, .body = "{}"});
    (void)prewarm("http://127.0.0.1:9");
    // The relay address passed above has no part in this route; the single request goes to
    // OpenRouter and carries the shared key.
    ASSERT_EQ(openrouter.requests().size(), 1U);
    EXPECT_EQ(openrouter.requests()[0].path, "/key");
    EXPECT_EQ(openrouter.requests()[0].header("Authorization"), "Bearer sk-or-shared");
}

// The stored token while it has more than two minutes left; otherwise a refresh, or a new
// sign-in when there is nothing to refresh with.
TEST(IdToken, StoredTokenIsUsedOnlyWhileItStaysValid) {
    // The time is passed in, so the edge can be tested to the second without waiting.
    constexpr std::int64_t NOW = 1'800'000'000;
    // The three answers of `cached_id_token`: a result with a token, a result that holds nothing
    // because a refresh is needed, and an error that asks for a new sign-in.
    enum class Expect { Token, NeedsRefresh, SignIn };
    struct Case {
        std::string label;
        std::optional<AuthSession> session;
        Expect expect;
    };
    auto session = [](std::optional<std::string> token, std::optional<std::int64_t> expires,
                      std::optional<std::string> refresh) {
        AuthSession s;
        s.email = "ada@example.com";
        s.id_token = std::move(token);
        s.id_token_expires_at = expires;
        s.refresh_token = std::move(refresh);
        return std::optional<AuthSession>(s);
    };
    // The margin is strict: with 121 s left the token is used, with 120 s it is not. The refresh
    // token counts only after that point, so a token valid for an hour needs none. A missing
    // expiry is treated as expired, and a session without an id token leads to a sign-in even if
    // it has a refresh token.
    const std::vector<Case> cases = {
        {"no session", std::nullopt, Expect::SignIn},
        {"no id token", session(std::nullopt, NOW + 3600, "r"), Expect::SignIn},
        {"valid for an hour", session("t", NOW + 3600, std::nullopt), Expect::Token},
        {"121 s left", session("t", NOW + 121, std::nullopt), Expect::Token},
        {"exactly 120 s left", session("t", NOW + 120, "r"), Expect::NeedsRefresh},
        {"exactly 120 s left, nothing to refresh with", session("t", NOW + 120, std::nullopt),
         Expect::SignIn},
        {"expired with a refresh token", session("t", NOW - 10, "r"), Expect::NeedsRefresh},
        {"no expiry recorded", session("t", std::nullopt, "r"), Expect::NeedsRefresh},
    };
    TempDir dir;
    for (const Case& c : cases) {
        AppState state(dir.path(), {}, Settings{}, c.session, std::nullopt, std::nullopt);
        const auto cached = cached_id_token(state, NOW);
        switch (c.expect) {
            case Expect::Token:
                ASSERT_TRUE(cached.has_value()) << c.label;
                EXPECT_EQ(*cached, "t") << c.label;
                break;
            case Expect::NeedsRefresh:
                ASSERT_TRUE(cached.has_value()) << c.label;
                // The inner value is checked here: the call succeeded, but there is no usable
                // token in it.
                EXPECT_FALSE(cached->has_value()) << c.label;
                break;
            case Expect::SignIn:
                ASSERT_FALSE(cached.has_value()) << c.label;
                EXPECT_EQ(cached.error().kind(), AppError::Kind::ReAuthRequired) << c.label;
                break;
        }
    }
    // What a token that needs renewing leads to is pinned in auth_refresh_test.cpp.
}

TEST(FairGate, WaitersEnterInTheOrderTheyArrived) {
    FairGate gate;
    std::vector<int> entered;
    std::mutex entered_mutex;
    // Kept behind a pointer so the permit can be given back at a chosen moment, before the end of
    // the scope.
    auto holder = std::make_unique<FairGate::Permit>(gate.acquire());
    std::vector<std::thread> waiters;
    // Waiters are started one at a time. After starting number i the loop waits for an occupancy
    // of i + 2, the holder and the waiters 0 to i: 2 for the first and 7 for the last.
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&, i] {
            // Held until the number has been added, so the order in `entered` is the order of
            // entry. `i` is captured by value because the loop changes it while the threads run.
            const FairGate::Permit permit = gate.acquire();
            std::lock_guard lock(entered_mutex);
            entered.push_back(i);
        });
        // The next waiter arrives only once this one has drawn its turn.
        while (gate.occupancy() < static_cast<std::uint64_t>(i) + 2)
            std::this_thread::yield();
    }
    // Only now can the first waiter enter, with all six in the queue.
    holder.reset();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(entered, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Each permit has been given back by the time its thread is joined, so nobody is counted any
    // more.
    EXPECT_EQ(gate.occupancy(), 0U);
}

}  // namespace
}  // namespace quillan
