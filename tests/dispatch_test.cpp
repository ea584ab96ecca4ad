// The command channel: name lookup, argument decoding, the two modes, and the replies.
#include "commands/dispatch.hpp"

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "commands/settings_windows/app.hpp"
#include "support/fake_app_handle.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Long enough never to run out on a loaded machine; only a broken dispatcher waits this long.
constexpr std::chrono::seconds PATIENCE{10};

// An empty optional turns into JSON null and not into a missing key, so an echo has the same keys
// whether or not the caller sent the optional ones. Both branches are spelled as Json because the
// conditional operator needs one common type.
Json optional_json(const auto& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Commands with the argument lists of real rows of the table; each echoes what it read, so
// that a test sees the decoded values.
CommandTable echo_table() {
    // Each body writes its keys in the order it reads its arguments. The order counts twice: the
    // tests compare the reply as text, and the first argument that fails decides which error the
    // caller sees.
    CommandTable table;
    // The row with the widest mix: three required arguments, then an optional number, string and
    // boolean. Most decoding cases start from it and change one key.
    table.add({.name = "transcribe_audio",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
                   Json echo = Json::object();
                   // TRY gives the decoded value or returns the error from the body at once, so a
                   // half-filled echo is dropped. With {"save": "yes"} the body stops here and
                   // reports the missing audioB64, and the wrong kind of save is never looked at.
                   echo["audioB64"] = TRY(args.string("audioB64"));
                   echo["mimeType"] = TRY(args.string("mimeType"));
                   echo["save"] = TRY(args.boolean("save"));
                   echo["durationMs"] = optional_json(TRY(args.optional_u64("durationMs")));
                   echo["recordingId"] = optional_json(TRY(args.optional_string("recordingId")));
                   echo["silent"] = optional_json(TRY(args.optional_boolean("silent")));
                   return echo;
               }});
    table.add({.name = "segment_push",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
                   Json echo = Json::object();
                   echo["sessionId"] = TRY(args.string("sessionId"));
                   // The required u32 sits between two strings so that its range can be probed
                   // alone: 4294967295 is echoed, while 4294967296, -1 and 2.5 are each refused
                   // with a reason of their own.
                   echo["index"] = TRY(args.u32("index"));
                   echo["audioB64"] = TRY(args.string("audioB64"));
                   return echo;
               }});
    table.add({.name = "notify_pending_summary",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
                   Json echo = Json::object();
                   echo["count"] = TRY(args.u32("count"));
                   // An optional argument still has its range checked once it is present: needsYou
                   // may be absent, which echoes null, but 4294967296 is refused just as it is for
                   // a required u32.
                   echo["needsYou"] = optional_json(TRY(args.optional_u32("needsYou")));
                   return echo;
               }});
    table.add({.name = "save_model",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
                   // Replies with a bare JSON string, not an object, so the expected text is just
                   // the quoted model name.
                   return Json(TRY(args.string("modelName")));
               }});
    table.add({.name = "dismiss_call_offer",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
                   Json echo = Json::object();
                   echo["bundleId"] = TRY(args.string("bundleId"));
                   echo["forever"] = TRY(args.boolean("forever"));
                   return echo;
               }});
    table.add({.name = "resolve_vocab_suggestions",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
                   // The elements are decoded one by one, and an error names the position of the
                   // bad one: for {"Quillan", 3} it ends in "at accepted[1]", counting from zero.
                   return Json(TRY(args.string_list("accepted")));
               }});
    table.add({.name = "save_note",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
                   // The note is decoded into a Note and encoded again, so a reply equal to the
                   // input shows that the sample's fields survive both directions.
                   return note_to_json_value(TRY(args.note("note")));
               }});
    // The echo command with arguments that runs in Now mode. Tests use it to see decoding and
    // replying happen on the caller's own thread.
    table.add({.name = "notify_user",
               .mode = CommandMode::Now,
               .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
                   Json echo = Json::object();
                   echo["title"] = TRY(args.string("title"));
                   echo["body"] = TRY(args.string("body"));
                   echo["action"] = optional_json(TRY(args.optional_string("action")));
                   return echo;
               }});
    // Its body never touches the reader. A call without JSON arguments therefore succeeds here,
    // while the same call to a command that reads a key is rejected.
    table.add({.name = "no_arguments",
               .mode = CommandMode::Now,
               .body = [](const ArgReader&, CommandContext&) -> Result<Json> { return "ran"; }});
    return table;
}

// One call's reply and the thread that sent it.
struct Answer {
    CommandReply reply;
    std::thread::id thread;
};

// Two separate facts, because a call can fail in two ways: the name was not handled at all, or it
// was handled and no reply came within PATIENCE. In both cases the answer is empty, so a test that
// cares about the difference must check handled first.
struct Outcome {
    bool handled = false;
    std::optional<Answer> answer;  // none when the call was never answered
};

// Makes a call and waits for its answer, if the call was handled.
Outcome call(const CommandTable& table, FakeAppHandle& app, std::string name,
             std::optional<Json> args, std::string window = "main") {
    // The promise is shared with the respond callback so that a reply arriving after this function
    // has given up still finds a live promise. It also keeps the callback copyable, which a
    // promise captured by value would not.
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answered = promise->get_future();
    CommandCall command{.name = std::move(name),
                        .args = std::move(args),
                        .window_label = std::move(window),
                        .respond = [promise](CommandReply reply) {
                            // The thread id has to be taken inside the callback, since this is the
                            // code that runs on the answering thread. A second reply to the same
                            // call would make set_value throw, so a double answer cannot quietly
                            // replace the first.
                            promise->set_value({std::move(reply), std::this_thread::get_id()});
                        }};
    Outcome outcome;
    outcome.handled = invoke_handler(table, app, std::move(command));
    // An unhandled call skips the wait, as nobody would fulfil the promise and the test would
    // stall for the full ten seconds. For a Now command the future is already ready here and the
    // wait ends at once.
    if (outcome.handled && answered.wait_for(PATIENCE) == std::future_status::ready)
        outcome.answer = answered.get();
    return outcome;
}

// CommandReply::json holds encoded JSON text, so an expected sentence must be encoded too, with
// its outer quotes and escapes: You are offline. becomes "You are offline." with the quotes as
// part of the string.
std::string rejection_text(std::string_view sentence) {
    return Json(sentence).dump();
}

// The smallest argument object transcribe_audio accepts: its three required keys and none of the
// optional ones. Cases derive from it through with and without, so each differs from a good call
// only in what it tests.
Json valid_transcribe_args() {
    return {{"audioB64", "AAAA"}, {"mimeType", "audio/webm"}, {"save", true}};
}

// Takes the object by value and returns the changed copy, so calls can be nested to set several
// keys. A key that exists is overwritten, and a new one is added.
Json with(Json args, std::string_view key, Json value) {
    args[std::string(key)] = std::move(value);
    return args;
}

// The counterpart of with: works on its own copy, so the object passed in by the caller keeps the
// key.
Json without(Json args, std::string_view key) {
    args.erase(std::string(key));
    return args;
}

// Uses a fixed creation time, midnight UTC on 9 March 2024, so that encoding the note twice gives
// the same text. Fields not set here keep the defaults of Note.
Note sample_note() {
    Note note;
    note.id = "n-1";
    note.auto_title = "Standup";
    note.transcription = "We shipped.";
    note.created_at = UtcTime{std::chrono::sys_days{std::chrono::year{2024} / 3 / 9}};
    return note;
}

// One call and the exact reply it must get. An args of nullopt stands for a call whose payload was
// bytes and not JSON, which differs from an empty object: the first is refused with a message
// about the payload, the second with one about a missing key.
struct DecodingCase {
    std::string_view what;
    std::string command;
    std::optional<Json> args;
    bool ok;
    std::string expected;  // the reply's JSON text
};

// Needs no state of its own; the test body builds a fresh app and table for each case.
class ArgumentDecoding : public ::testing::TestWithParam<DecodingCase> {};

// Refused arguments are still replies. The test asserts handled even for cases with ok false,
// because an unhandled result is reserved for names the table does not know.
TEST_P(ArgumentDecoding, ReadsOrRefusesEachArgumentKind) {
    const DecodingCase& c = GetParam();
    FakeAppHandle app;
    const CommandTable table = echo_table();
    const Outcome outcome = call(table, app, c.command, c.args);
    ASSERT_TRUE(outcome.handled);
    ASSERT_TRUE(outcome.answer.has_value()) << "the call was never answered";
    EXPECT_EQ(outcome.answer->reply.ok, c.ok);
    EXPECT_EQ(outcome.answer->reply.json, c.expected);
}

// Lists the keys in the order the transcribe_audio body writes them. The cases compare dumped
// text, so moving a key here or in that body breaks them even when the values agree.
const Json TRANSCRIBE_ECHO_WITHOUT_OPTIONALS = {
    {"audioB64", "AAAA"},    {"mimeType", "audio/webm"}, {"save", true},
    {"durationMs", nullptr}, {"recordingId", nullptr},   {"silent", nullptr}};

// Assigns to a key that already exists in the copied constant, so the value changes while the key
// keeps its place in the text.
Json transcribe_echo(std::string_view key, Json value) {
    Json echo = TRANSCRIBE_ECHO_WITHOUT_OPTIONALS;
    echo[std::string(key)] = std::move(value);
    return echo;
}

// Rejections share one frame, the argument and command names followed by a reason. A value of the
// wrong kind is an "invalid type", and one of the right kind outside the range is an "invalid
// value": for a u64, 1234.5 gives the first and -1234 the second. Null counts as absent for an
// optional argument but as a wrong type for a required one. The message names the kind found and
// not the content, which is why the array holding "sk-secret" is reported merely as a sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentDecoding,
    ::testing::Values(
        DecodingCase{"missing required boolean", "transcribe_audio",
                     without(valid_transcribe_args(), "save"), false,
                     rejection_text("invalid args `save` for command `transcribe_audio`: command "
                                    "transcribe_audio missing required key save")},
        DecodingCase{"optionals absent", "transcribe_audio", valid_transcribe_args(), true,
                     TRANSCRIBE_ECHO_WITHOUT_OPTIONALS.dump()},
        DecodingCase{
            "optionals null", "transcribe_audio",
            with(with(with(valid_transcribe_args(), "durationMs", nullptr), "recordingId", nullptr),
                 "silent", nullptr),
            true, TRANSCRIBE_ECHO_WITHOUT_OPTIONALS.dump()},
        DecodingCase{
            "optionals given", "transcribe_audio",
            with(with(with(valid_transcribe_args(), "durationMs", 1234), "recordingId", "r-7"),
                 "silent", false),
            true,
            with(with(transcribe_echo("durationMs", 1234), "recordingId", "r-7"), "silent", false)
                .dump()},
        DecodingCase{"fractional u64", "transcribe_audio",
                     with(valid_transcribe_args(), "durationMs", 1234.5), false,
                     rejection_text("invalid args `durationMs` for command `transcribe_audio`: "
                                    "invalid type: a floating point, expected u64")},
        DecodingCase{"negative u64", "transcribe_audio",
                     with(valid_transcribe_args(), "durationMs", -1234), false,
                     rejection_text("invalid args `durationMs` for command `transcribe_audio`: "
                                    "invalid value: a negative integer, expected u64")},
        DecodingCase{"largest u64", "transcribe_audio",
                     with(valid_transcribe_args(), "durationMs", 18446744073709551615ULL), true,
                     transcribe_echo("durationMs", 18446744073709551615ULL).dump()},
        DecodingCase{"null for a required string", "transcribe_audio",
                     with(valid_transcribe_args(), "audioB64", nullptr), false,
                     rejection_text("invalid args `audioB64` for command `transcribe_audio`: "
                                    "invalid type: null, expected a string")},
        DecodingCase{"the wrong kind for a string names no content", "transcribe_audio",
                     with(valid_transcribe_args(), "mimeType", Json::array({"sk-secret"})), false,
                     rejection_text("invalid args `mimeType` for command `transcribe_audio`: "
                                    "invalid type: a sequence, expected a string")},
        DecodingCase{"a string for a boolean", "transcribe_audio",
                     with(valid_transcribe_args(), "save", "true"), false,
                     rejection_text("invalid args `save` for command `transcribe_audio`: invalid "
                                    "type: a string, expected a boolean")},
        DecodingCase{"arguments are read in declared order", "transcribe_audio",
                     Json{{"save", "yes"}}, false,
                     rejection_text("invalid args `audioB64` for command `transcribe_audio`: "
                                    "command transcribe_audio missing required key audioB64")},
        DecodingCase{"a bytes payload", "transcribe_audio", std::nullopt, false,
                     rejection_text("invalid args `audioB64` for command `transcribe_audio`: "
                                    "command transcribe_audio expected a value for key audioB64 "
                                    "but the IPC call used a bytes payload")},
        DecodingCase{"a bytes payload for a command without arguments", "no_arguments",
                     std::nullopt, true, R"("ran")"},
        DecodingCase{"a payload that is not an object has no keys", "save_model",
                     Json::array({"gemini"}), false,
                     rejection_text("invalid args `modelName` for command `save_model`: command "
                                    "save_model missing required key modelName")},
        DecodingCase{"u32 above its range", "segment_push",
                     Json{{"sessionId", "s"}, {"index", 4294967296ULL}, {"audioB64", "A"}}, false,
                     rejection_text("invalid args `index` for command `segment_push`: invalid "
                                    "value: an integer above 4294967295, expected u32")},
        DecodingCase{"u32 at the top of its range", "segment_push",
                     Json{{"sessionId", "s"}, {"index", 4294967295ULL}, {"audioB64", "A"}}, true,
                     Json{{"sessionId", "s"}, {"index", 4294967295ULL}, {"audioB64", "A"}}.dump()},
        DecodingCase{"negative u32", "segment_push",
                     Json{{"sessionId", "s"}, {"index", -1}, {"audioB64", "A"}}, false,
                     rejection_text("invalid args `index` for command `segment_push`: invalid "
                                    "value: a negative integer, expected u32")},
        DecodingCase{"fractional u32", "segment_push",
                     Json{{"sessionId", "s"}, {"index", 2.5}, {"audioB64", "A"}}, false,
                     rejection_text("invalid args `index` for command `segment_push`: invalid "
                                    "type: a floating point, expected u32")},
        DecodingCase{"optional u32 absent", "notify_pending_summary", Json{{"count", 3}}, true,
                     R"({"count":3,"needsYou":null})"},
        DecodingCase{"optional u32 above its range", "notify_pending_summary",
                     Json{{"count", 3}, {"needsYou", 4294967296ULL}}, false,
                     rejection_text("invalid args `needsYou` for command `notify_pending_summary`: "
                                    "invalid value: an integer above 4294967295, expected u32")},
        DecodingCase{"extra keys are ignored", "save_model",
                     Json{{"modelName", "gemini-flash"}, {"other", {{"deep", 1}}}}, true,
                     R"("gemini-flash")"},
        DecodingCase{"a required boolean stays required", "dismiss_call_offer",
                     Json{{"bundleId", "us.zoom.xos"}}, false,
                     rejection_text("invalid args `forever` for command `dismiss_call_offer`: "
                                    "command dismiss_call_offer missing required key forever")},
        DecodingCase{"list of strings", "resolve_vocab_suggestions",
                     Json{{"accepted", {"Quillan", "Deruz"}}}, true, R"(["Quillan","Deruz"])"},
        DecodingCase{"list with a member of the wrong kind", "resolve_vocab_suggestions",
                     Json{{"accepted", {"Quillan", 3}}}, false,
                     rejection_text("invalid args `accepted` for command "
                                    "`resolve_vocab_suggestions`: invalid type: an integer, "
                                    "expected a string at accepted[1]")},
        DecodingCase{"null for a list", "resolve_vocab_suggestions", Json{{"accepted", nullptr}},
                     false,
                     rejection_text("invalid args `accepted` for command "
                                    "`resolve_vocab_suggestions`: invalid type: null, expected "
                                    "a sequence")},
        DecodingCase{"note object", "save_note", Json{{"note", note_to_json_value(sample_note())}},
                     true, note_to_json_value(sample_note()).dump()},
        DecodingCase{"note object without its id", "save_note",
                     Json{{"note", without(note_to_json_value(sample_note()), "id")}}, false,
                     rejection_text("invalid args `note` for command `save_note`: missing field "
                                    "`id` at note")}),
    [](const ::testing::TestParamInfo<DecodingCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and requires them
        // to be unique. "largest u64" becomes largest_u64, and two descriptions that differ only
        // in punctuation would collide.
        std::string name;
        // The cast to unsigned char is needed because isalnum is undefined for negative values,
        // which a plain char can hold.
        for (const char c : info.param.what)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Names must match exactly: case, a trailing space or a newline all make a name unknown. The real
// table is used, so get_app_version exists and each near miss is refused for its spelling.
TEST(Dispatch, UnknownNamesAreNotHandledAndNotAnswered) {
    FakeAppHandle app;
    const CommandTable table = build_command_table();
    for (const std::string name :
         {"get_app_versio", "GET_APP_VERSION", "Get_App_Version", "get_app_version ",
          " get_app_version", "get_app_version\n", "", "plugin:app|version"}) {
        // Declared inside the loop so that an answer to one name cannot be mistaken for an answer
        // to the next. An unhandled call must leave respond untouched, so that whoever made the
        // call can still answer it.
        bool answered = false;
        const bool handled = invoke_handler(
            table, app, {.name = name, .respond = [&answered](CommandReply) { answered = true; }});
        EXPECT_FALSE(handled) << '"' << name << '"';
        EXPECT_FALSE(answered) << '"' << name << '"';
    }
}

// Calls invoke_handler directly instead of through the call helper, because that helper waits and
// would hide a reply that came late.
TEST(Dispatch, NowCommandAnswersOnTheCallingThreadBeforeReturning) {
    FakeAppHandle app;
    const CommandTable table = echo_table();
    // Written by the callback and read straight after invoke_handler returns, without any locking.
    // That works only because a Now command replies on this same thread before returning.
    std::optional<Answer> answer;
    const bool handled =
        invoke_handler(table, app,
                       {.name = "notify_user",
                        .args = Json{{"title", "Saved"}, {"body", "Your note is safe."}},
                        .respond = [&answer](CommandReply reply) {
                            answer = Answer{std::move(reply), std::this_thread::get_id()};
                        }});
    EXPECT_TRUE(handled);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->thread, std::this_thread::get_id());
    EXPECT_TRUE(answer->reply.ok);
    // The caller left out action, and it shows up as null. The keys stand in the order the body
    // wrote them, not in alphabetical order.
    EXPECT_EQ(answer->reply.json, R"({"title":"Saved","body":"Your note is safe.","action":null})");
}

// A decoding error in Now mode follows the same path as a result: the call counts as handled, and
// the rejection is there when invoke_handler returns. Title decodes well here, so the error is
// about body.
TEST(Dispatch, NowCommandArgumentErrorRejectsBeforeReturning) {
    FakeAppHandle app;
    const CommandTable table = echo_table();
    std::optional<CommandReply> reply;
    EXPECT_TRUE(
        invoke_handler(table, app,
                       {.name = "notify_user",
                        .args = Json{{"title", "Saved"}},
                        .respond = [&reply](CommandReply answer) { reply = std::move(answer); }}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->json, rejection_text("invalid args `body` for command `notify_user`: command "
                                          "notify_user missing required key body"));
}

TEST(Dispatch, TaskCommandReturnsAtOnceAndAnswersLaterFromAWorker) {
    FakeAppHandle app;
    // The gate proves the order of events without sleeping: the task cannot finish until the test
    // opens it, and the test opens it only after the dispatcher has returned.
    std::promise<void> gate;
    // A shared_future can be copied into the body, whereas a plain future can only be moved and
    // would make the lambda uncopyable.
    std::shared_future<void> opened = gate.get_future().share();
    CommandTable table;
    table.add({.name = "slow",
               .mode = CommandMode::Task,
               .body = [opened](const ArgReader& args, CommandContext& context) -> Result<Json> {
                   // The body can only end once the dispatcher has returned to the test.
                   if (opened.wait_for(PATIENCE) != std::future_status::ready)
                       return fail(AppError::other("the dispatcher waited for the task"));
                   // Returns the window label along with the argument, which shows that the label
                   // given in the call reaches the context of a body run on another thread.
                   return Json{{"id", TRY(args.string("id"))}, {"window", context.window_label}};
               }});

    std::promise<Answer> answered;
    const bool handled =
        invoke_handler(table, app,
                       {.name = "slow",
                        .args = Json{{"id", "n-9"}},
                        .window_label = "overlay",
                        .respond = [&answered](CommandReply reply) {
                            answered.set_value({std::move(reply), std::this_thread::get_id()});
                        }});
    EXPECT_TRUE(handled);
    // Opened after invoke_handler has returned. Had the body run inline, it would have waited out
    // PATIENCE with the gate shut and replied with the failure sentence, and the checks below
    // would fail.
    gate.set_value();

    // Taking the future this late loses nothing: a value set earlier is kept in the promise's
    // shared state.
    std::future<Answer> future = answered.get_future();
    ASSERT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
    const Answer answer = future.get();
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    EXPECT_TRUE(answer.reply.ok);
    EXPECT_EQ(answer.reply.json, R"({"id":"n-9","window":"overlay"})");
}

// For a Task command the arguments are decoded inside the task, so even an error that needs no
// real work is reported from the worker and not from the calling thread.
TEST(Dispatch, TaskCommandArgumentErrorRejectsFromTheTask) {
    FakeAppHandle app;
    const CommandTable table = echo_table();
    const Outcome outcome = call(table, app, "save_model", Json::object());
    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_NE(outcome.answer->thread, std::this_thread::get_id());
    EXPECT_FALSE(outcome.answer->reply.ok);
    EXPECT_EQ(outcome.answer->reply.json,
              rejection_text("invalid args `modelName` for command `save_model`: command "
                             "save_model missing required key modelName"));
}

// Separates what the user is told from what is logged. An empty expected_log means that standard
// error must stay silent for that failure.
struct FailureCase {
    std::string_view what;
    CommandMode mode;
    AppError error;
    std::string expected_reply;
    std::string expected_log;  // what reaches standard error
};

TEST(Dispatch, FailingBodyAnswersWithTheUserSentenceAndLogsTheDetail) {
    // A classified error carries a sentence and a detail: the reply holds "You are offline." while
    // the log gets the fault name and "dns lookup failed". An error made with AppError::other has
    // just its sentence, so nothing is logged. The classified kind runs in both modes, as the
    // split must not depend on the thread.
    const std::vector<FailureCase> cases = {
        {"classified, now", CommandMode::Now,
         classified_error(Fault::NetworkOffline, "You are offline.", "dns lookup failed"),
         rejection_text("You are offline."), "[error] network_offline → dns lookup failed\n"},
        {"classified, task", CommandMode::Task,
         classified_error(Fault::UpstreamTimeout, "The service took too long.", "read timed out"),
         rejection_text("The service took too long."),
         "[error] upstream_timeout → read timed out\n"},
        {"own sentence", CommandMode::Task, AppError::other("Only available on \"macOS\"."),
         rejection_text("Only available on \"macOS\"."), ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAppHandle app;
        CommandTable table;
        table.add({.name = "failing",
                   .mode = c.mode,
                   .body = [error = c.error](const ArgReader&, CommandContext&) -> Result<Json> {
                       return fail(error);
                   }});
        // Capturing starts before the call because a Now command logs while the call is still
        // running.
        CaptureStderr();
        const Outcome outcome = call(table, app, "failing", Json::object());
        // An answer proves only that respond has run. Waiting for the runtime to go idle before
        // the capture ends keeps a late log line in this case's text and out of the next one's.
        app.runtime().wait_idle();
        // The capture ends before the first assertion. A failed ASSERT leaves the test function,
        // and a capture still open then would disturb later tests that start their own.
        const std::string logged = GetCapturedStderr();
        ASSERT_TRUE(outcome.answer.has_value());
        EXPECT_FALSE(outcome.answer->reply.ok);
        EXPECT_EQ(outcome.answer->reply.json, c.expected_reply);
        EXPECT_EQ(logged, c.expected_log);
    }
}

// Bad bytes in a result must not cost the caller its reply. The call stays a success, and each
// undecodable byte is replaced by U+FFFD, written EF BF BD: the two bytes ff and fe give two
// replacement characters.
TEST(Dispatch, ResultWithInvalidUtf8IsStillAnswered) {
    FakeAppHandle app;
    CommandTable table;
    table.add({.name = "garbled",
               .mode = CommandMode::Now,
               .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
                   // The space after \xfe matters: a hex escape takes as many hex digits as follow
                   // it, so an "e" right behind it would be read as part of the number.
                   return Json{{"text", std::string("ok \xff\xfe end")}};
               }});
    const Outcome outcome = call(table, app, "garbled", Json::object());
    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_TRUE(outcome.answer->reply.ok);
    EXPECT_EQ(outcome.answer->reply.json, "{\"text\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
}

// A panic travels as an exception, and one that left the dispatcher would leave the caller waiting
// for good. Both modes are tried because the body runs on a different thread in each.
TEST(Dispatch, PanickingBodyStillAnswersTheCallInBothModes) {
    for (const CommandMode mode : {CommandMode::Now, CommandMode::Task}) {
        FakeAppHandle app;
        CommandTable table;
        table.add({.name = "boom",
                   .mode = mode,
                   .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
                       panic("a value that must be there is missing");
                   }});
        ::testing::internal::CaptureStderr();
        const Outcome outcome = call(table, app, "boom", Json::object());
        // Read right after the answer, with no wait for the runtime, so the test relies on the
        // panic text being written before the reply goes out, also in Task mode.
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(outcome.answer.has_value());
        EXPECT_FALSE(outcome.answer->reply.ok);
        // The caller learns just which command failed. The panic's own text goes to standard
        // error.
        EXPECT_EQ(outcome.answer->reply.json,
                  rejection_text("Internal error: the command boom failed unexpectedly"));
        // Searches for the text instead of comparing the whole output, so whatever else is logged
        // around it may change freely.
        EXPECT_NE(logged.find("a value that must be there is missing"), std::string::npos);
    }
}

// A command with no result still sends a successful reply whose text is the four letters null, not
// an empty string, so the receiver can parse it like any other.
TEST(Dispatch, NothingToReturnAnswersNull) {
    FakeAppHandle app;
    CommandTable table;
    table.add({.name = "quiet",
               .mode = CommandMode::Task,
               .body = [](const ArgReader&, CommandContext&) -> Result<Json> { return nullptr; }});
    const Outcome outcome = call(table, app, "quiet", Json::object());
    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_TRUE(outcome.answer->reply.ok);
    EXPECT_EQ(outcome.answer->reply.json, "null");
}

// The quotes and the newline are escaped, and the stray ff byte becomes EF BF BD, so any sentence
// ends up as one valid JSON string.
TEST(CommandReplies, RejectionEncodesTheSentenceAsOneJsonString) {
    const CommandReply reply = CommandReply::rejection("Say \"hi\"\nthen \xff go");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, "\"Say \\\"hi\\\"\\nthen \xEF\xBF\xBD go\"");
    // rejection_json takes text that is already JSON and passes it on unchanged. Sending such text
    // through rejection would encode it twice and show the user escaped quotes.
    const CommandReply passed = CommandReply::rejection_json(R"("already encoded")");
    EXPECT_FALSE(passed.ok);
    EXPECT_EQ(passed.json, R"("already encoded")");
}

// The second add throws Panic and must leave the first entry as it was.
TEST(CommandTables, AddingANameTwiceIsAProgrammingError) {
    CommandTable table;
    const CommandBody body = [](const ArgReader&, CommandContext&) -> Result<Json> {
        return nullptr;
    };
    table.add({.name = "twice", .mode = CommandMode::Now, .body = body});
    // Uses a different mode from the first row on purpose: the body is the same, so the mode is
    // what shows below which of the two rows the table kept.
    EXPECT_THROW(table.add({.name = "twice", .mode = CommandMode::Task, .body = body}), Panic);
    // A failed find gives a null pointer, so this has to be an ASSERT: the next line dereferences
    // the result.
    ASSERT_NE(table.find("twice"), nullptr);
    EXPECT_EQ(table.find("twice")->mode, CommandMode::Now);
}

// Looks only at the mode in the real table and runs neither command. In Now mode the reply is sent
// before the dispatcher returns, without a trip through a worker.
TEST(AppCommands, BothAreAnsweredAtOnce) {
    const CommandTable table = build_command_table();
    for (const std::string_view name : {"get_app_version", "is_main_focused"}) {
        const CommandSpec* spec = table.find(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->mode, CommandMode::Now) << name;
    }
}

TEST(AppCommands, VersionIsTheBuildVersion) {
    FakeAppHandle app;
    const Outcome outcome = call(build_command_table(), app, "get_app_version", Json::object());
    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_TRUE(outcome.answer->reply.ok);
    EXPECT_EQ(outcome.answer->reply.json, Json(QUILLAN_VERSION).dump());
    // MatchesRegex must match the whole string, so "1.2.3" passes while "1.2" and "1.2.3-beta" do
    // not. This checks the shape of the version, which the comparison above cannot, as both of its
    // sides come from the same macro.
    EXPECT_THAT(std::string(QUILLAN_VERSION), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

// The arrange function sets up the windows on an app that starts without any, and expected is the
// boolean the command must then report.
struct FocusCase {
    std::string_view what;
    std::function<void(FakeAppHandle&)> arrange;
    bool expected;
};

// Three conditions must hold together, and the cases drop them one at a time. In add_window the
// first flag is whether the window is shown and the second whether it has focus, so ("main",
// false, true) is a hidden window that still claims focus.
TEST(AppCommands, MainIsFocusedOnlyWhenItExistsIsShownAndHasFocus) {
    const std::vector<FocusCase> cases = {
        {"no windows", [](FakeAppHandle&) {}, false},
        {"only the overlay, focused",
         [](FakeAppHandle& app) { app.add_window("overlay", true, true); }, false},
        {"main shown without focus",
         [](FakeAppHandle& app) { app.add_window("main", true, false); }, false},
        {"main hidden though the toolkit still reports focus",
         [](FakeAppHandle& app) { app.add_window("main", false, true); }, false},
        {"main shown with focus", [](FakeAppHandle& app) { app.add_window("main", true, true); },
         true},
        {"the focus query fails",
         [](FakeAppHandle& app) {
             // The window is shown and focused, which alone would give true. The false expected
             // here can therefore come only from the failure set on the next line.
             app.add_window("main", true, true);
             app.set_window_failure("main", "the window is being destroyed");
         },
         false},
    };
    const CommandTable table = build_command_table();
    for (const FocusCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new app for each case, so windows and failures from one do not carry over. The table
        // holds no such state here and is built once.
        FakeAppHandle app;
        c.arrange(app);
        const Outcome outcome = call(table, app, "is_main_focused", Json::object());
        ASSERT_TRUE(outcome.answer.has_value());
        // Holds for the failing focus query too: the command answers false as a normal success and
        // does not pass the window error on to the caller.
        EXPECT_TRUE(outcome.answer->reply.ok);
        EXPECT_EQ(outcome.answer->reply.json, c.expected ? "true" : "false");
    }
}

}  // namespace
}  // namespace quillan
