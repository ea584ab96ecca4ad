/*
 * Fixes what an AppError turns into for the rest of the program: a fault with its code, a display
 * text, an optional detail for the log and a sentence for the user. One table with a row or more
 * per variant goes through user_message, which returns the sentence as a JSON string and, if there
 * is a detail, writes a line to standard error and to the log file. Further tables feed texts and
 * cause chains to the URL redaction, the joining of causes and the time-out check. The log path
 * and the allowed email domains are process-wide, so the fixture sets them before each of its
 * tests and clears them afterwards.
 */
#include "base/app_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The log file's content with its leading time stamp checked and removed; the content unchanged
// when it does not start with a stamp, so that the comparison shows it.
std::string without_time_stamp(const std::string& file_content) {
    // Checks the shape of the stamp and not its ranges, so a time of 99:99:99 would pass. The
    // blank after the time belongs to the stamp.
    static const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    std::smatch found;
    if (!std::regex_search(file_content, found, stamp))
        return file_content;
    // The match is anchored at the start, so its length, 20 characters, is also where the rest
    // begins.
    return file_content.substr(found.length());
}

// Gives each test a log file of its own in a temporary folder. Tests that neither write to the log
// file nor need the email domains use plain TEST.
class ErrorLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path outlives a single test, so one left by earlier code is dropped before the new
        // one is set.
        testing::reset_log_path();
        ASSERT_TRUE(set_log_path(log_file_));
        // The text of the invalid email domain error names these two domains, so the expected
        // sentence in the table depends on this value.
        setenv("QUILLAN_ALLOWED_EMAIL_DOMAINS", "alpha.example,beta.example", 1);
    }
    void TearDown() override {
        // Done before dir_ is destroyed, so that the log does not keep a path into a folder of a
        // finished test.
        testing::reset_log_path();
        unsetenv("QUILLAN_ALLOWED_EMAIL_DOMAINS");
    }

    // Runs `user_message` with standard error captured and the log file emptied first.
    struct Logged {
        std::string answer;
        // Everything written to standard error during the call, including the final line break.
        std::string err;
        std::optional<std::string> file;  // none when no log file was created
    };
    // Takes the error by value because user_message consumes it; the caller's table row stays
    // usable.
    Logged run_user_message(AppError error) {
        // Removing a file that does not exist is no error. Afterwards the file's existence alone
        // tells whether this call logged anything.
        std::filesystem::remove(log_file_);
        CaptureStderr();
        Logged logged;
        logged.answer = user_message(std::move(error));
        // GoogleTest allows one capture of standard error at a time, so it is closed here before
        // the next row opens another.
        logged.err = GetCapturedStderr();
        // Reading is tied to existence because a missing file and an empty one are different
        // results here.
        if (std::filesystem::exists(log_file_))
            logged.file = test::read_bytes(log_file_);
        return logged;
    }

    // Must stay declared before log_file_, whose initialiser uses it: members are initialised in
    // the order of their declaration.
    test::TempDir dir_;
    std::filesystem::path log_file_ = dir_ / "quillan.log";
};

TEST(FaultCodes, EveryFaultHasItsFixedValueAndCode) {
    // The position in the table is the expected number: AuthExpired is 0, Internal is 18. A new
    // row therefore belongs where its enumerator stands.
    const std::vector<std::pair<Fault, std::string_view>> table = {
        {Fault::AuthExpired, "auth_expired"},
        {Fault::AuthRejected, "auth_rejected"},
        {Fault::QuotaExceeded, "quota_exceeded"},
        {Fault::RateLimited, "rate_limited"},
        {Fault::ModelUnavailable, "model_unavailable"},
        {Fault::UpstreamUnavailable, "upstream_unavailable"},
        {Fault::UpstreamTimeout, "upstream_timeout"},
        {Fault::NetworkOffline, "network_offline"},
        {Fault::EmptyTranscription, "empty_transcription"},
        {Fault::TranscriptionUnreliable, "transcription_unreliable"},
        {Fault::BadApiKey, "bad_api_key"},
        {Fault::NoApiKey, "no_api_key"},
        {Fault::PasteBlocked, "paste_blocked"},
        {Fault::TargetGone, "target_gone"},
        {Fault::ClipboardFailed, "clipboard_failed"},
        {Fault::Diarization, "diarization"},
        {Fault::Prompt, "prompt"},
        {Fault::Storage, "storage"},
        {Fault::Internal, "internal"},
    };
    // A fault added to the enum without a row here makes the counts differ and stops the test.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(FAULT_COUNT));
    for (std::size_t value = 0; value < table.size(); ++value) {
        const auto& [fault, code] = table[value];
        SCOPED_TRACE(code);
        // Other modules keep fault sets as bit masks, so the numbers must not move.
        EXPECT_EQ(static_cast<std::size_t>(fault), value);
        EXPECT_EQ(fault_code(fault), code);
        // The way back from the code must give the same fault, so two faults cannot share one
        // code.
        EXPECT_EQ(fault_from_code(code), fault);
    }
    // Codes are matched with their exact case: "internal" is known, "Internal" is not. An unknown
    // code gives no value instead of a default fault.
    EXPECT_EQ(fault_from_code("Internal"), std::nullopt);
    EXPECT_EQ(fault_from_code(""), std::nullopt);
}

// Io first, Internal last, in one fixed order. An operation refused because another one holds
// it (an update already running) has no variant of its own: it is `Internal` with its sentence.
TEST(ErrorVariants, KeepTheirFixedOrder) {
    using Kind = AppError::Kind;
    // As with the faults, the position is the expected number. A variant inserted in the middle
    // shifts all those after it and fails from there on.
    const std::vector<Kind> order = {
        Kind::Io,
        Kind::Json,
        Kind::Http,
        Kind::Gemini,
        Kind::Other,
        Kind::Classified,
        Kind::ProcessingTimedOut,
        Kind::InvalidApiKey,
        Kind::NoApiKey,
        Kind::Window,
        Kind::InvalidEmailDomain,
        Kind::OAuthError,
        Kind::ReAuthRequired,
        Kind::SessionRejected,
        Kind::UnreliableTranscript,
        Kind::Prompt,
        Kind::Diarization,
        Kind::Internal,
    };
    for (std::size_t value = 0; value < order.size(); ++value)
        EXPECT_EQ(static_cast<std::size_t>(order[value]), value) << "variant " << value;
    // Internal is 17 and the list has 18 entries. The later check that the big table names every
    // variant counts the same way, so it too relies on Internal being last.
    EXPECT_EQ(static_cast<std::size_t>(Kind::Internal) + 1, order.size());
}

// One error with everything that is derived from it, so that a change to a variant shows in a
// single row.
struct VariantCase {
    std::string_view name;
    AppError error;
    AppError::Kind kind;
    // True for the rows that wrap an error from below: io, json and http. For the others source()
    // must be null.
    bool wraps_source;
    Fault fault;
    // The display text is not redacted: the http row keeps its full query here.
    std::string display;
    // Decides the logging. No value means that nothing is logged, while an empty text still gives
    // a line with nothing after the arrow.
    std::optional<std::string> detail;
    std::string sentence;
};

// The rows are built on each call, after SetUp has set the domain list, and not as a global before
// any test runs.
std::vector<VariantCase> variant_cases() {
    using Kind = AppError::Kind;
    // Carries a query so that the row shows both sides: the display keeps it, the detail replaces
    // it with "<redacted>".
    const std::string http_cause_url =
        "error sending request for url (https://relay.example/v1?key=SECRET)";
    // The Gemini text "empty_transcription" is a marker compared as a whole: in another case or
    // with a trailing blank it is an ordinary service failure with the general sentence. Some
    // variants show the user their own text, such as "other" and "prompt", and have no detail;
    // others, such as "io" and "http", show a fixed sentence and keep the technical text for the
    // log. For "http" the display has the first link alone, and the detail adds the cause.
    return {
        {"io", AppError::io(os_error(ENOENT)), Kind::Io, true, Fault::Storage,
         "IO error: No such file or directory (os error 2)",
         "IO error: No such file or directory (os error 2)",
         "Quillan could not read or write a file on this machine."},
        {"json", AppError::json(std::string("expected value at line 1 column 1")), Kind::Json, true,
         Fault::UpstreamUnavailable, "JSON error: expected value at line 1 column 1",
         "JSON error: expected value at line 1 column 1",
         "Quillan received a reply it could not read. Please try again."},
        {"http refused",
         AppError::http(WrappedError{{{http_cause_url}, {"Connection refused (os error 111)"}}}),
         Kind::Http, true, Fault::NetworkOffline, "HTTP error: " + http_cause_url,
         "HTTP error: error sending request for url (https://relay.example/v1?<redacted>): "
         "Connection refused (os error 111)",
         "Quillan could not reach the transcription service. Please try again in a moment."},
        {"gemini", AppError::gemini("model overloaded"), Kind::Gemini, false,
         Fault::UpstreamUnavailable, "Gemini API error: model overloaded",
         "Gemini API error: model overloaded",
         "The transcription service could not process this recording. Please try again."},
        {"gemini no speech", AppError::gemini("empty_transcription"), Kind::Gemini, false,
         Fault::EmptyTranscription, "Gemini API error: empty_transcription", std::nullopt,
         "No speech detected (empty_transcription)"},
        {"gemini no speech other case", AppError::gemini("Empty_Transcription"), Kind::Gemini,
         false, Fault::UpstreamUnavailable, "Gemini API error: Empty_Transcription",
         "Gemini API error: Empty_Transcription",
         "The transcription service could not process this recording. Please try again."},
        {"gemini no speech trailing blank", AppError::gemini("empty_transcription "), Kind::Gemini,
         false, Fault::UpstreamUnavailable, "Gemini API error: empty_transcription ",
         "Gemini API error: empty_transcription ",
         "The transcription service could not process this recording. Please try again."},
        {"other", AppError::other("Clipboard \"primary\" unavailable"), Kind::Other, false,
         Fault::UpstreamUnavailable, "Clipboard \"primary\" unavailable", std::nullopt,
         "Clipboard \"primary\" unavailable"},
        {"classified",
         classified_error(Fault::QuotaExceeded, "Daily limit reached.", "relay 429: daily quota"),
         Kind::Classified, false, Fault::QuotaExceeded, "Daily limit reached.",
         "relay 429: daily quota", "Daily limit reached."},
        {"classified empty detail", classified_error_str(Fault::RateLimited, "Slow down.", ""),
         Kind::Classified, false, Fault::RateLimited, "Slow down.", "", "Slow down."},
        {"processing timed out", AppError::processing_timed_out(), Kind::ProcessingTimedOut, false,
         Fault::UpstreamTimeout,
         "Processing timed out — your recording is saved, you can try again.", std::nullopt,
         "Processing timed out — your recording is saved, you can try again."},
        {"invalid api key", AppError::invalid_api_key(), Kind::InvalidApiKey, false,
         Fault::BadApiKey, "Invalid API key — check Settings", std::nullopt,
         "Invalid API key — check Settings"},
        {"no api key", AppError::no_api_key(), Kind::NoApiKey, false, Fault::NoApiKey,
         "No API key configured — open Settings", std::nullopt,
         "No API key configured — open Settings"},
        {"window", AppError::window("no main window"), Kind::Window, false, Fault::Internal,
         "Window error: no main window", std::nullopt, "Window error: no main window"},
        {"invalid email domain", AppError::invalid_email_domain(), Kind::InvalidEmailDomain, false,
         Fault::AuthRejected, "Only @alpha.example and @beta.example emails are allowed",
         std::nullopt, "Only @alpha.example and @beta.example emails are allowed"},
        {"oauth", AppError::oauth("state mismatch"), Kind::OAuthError, false, Fault::AuthExpired,
         "OAuth error: state mismatch", std::nullopt, "OAuth error: state mismatch"},
        {"reauth required", AppError::reauth_required(), Kind::ReAuthRequired, false,
         Fault::AuthExpired, "Your session has expired — please sign in again.", std::nullopt,
         "Your session has expired — please sign in again."},
        {"session rejected", AppError::session_rejected("token revoked"), Kind::SessionRejected,
         false, Fault::AuthRejected,
         "Your session has expired — please sign in again. Because: token revoked", "token revoked",
         "Your session has expired — please sign in again. Because: token revoked"},
        {"unreliable transcript", AppError::unreliable_transcript("Transcript repeats itself"),
         Kind::UnreliableTranscript, false, Fault::TranscriptionUnreliable,
         "Transcript repeats itself", std::nullopt, "Transcript repeats itself"},
        {"prompt", AppError::prompt("Instruction too long"), Kind::Prompt, false, Fault::Prompt,
         "Instruction too long", std::nullopt, "Instruction too long"},
        {"diarization", AppError::diarization("Speaker separation failed"), Kind::Diarization,
         false, Fault::Diarization, "Speaker separation failed", std::nullopt,
         "Speaker separation failed"},
        {"internal", AppError::internal("worker vanished"), Kind::Internal, false, Fault::Internal,
         "Internal error: worker vanished", "worker vanished", "Internal error: worker vanished"},
        {"refused while another operation runs",
         AppError::internal("An update check is already running"), Kind::Internal, false,
         Fault::Internal, "Internal error: An update check is already running",
         "An update check is already running",
         "Internal error: An update check is already running"},
    };
}

TEST_F(ErrorLogTest, EveryVariantHasItsFaultTextDetailAndSentence) {
    // Collects the kinds that the rows cover. It is a set because several rows share a kind, as
    // the four Gemini ones do.
    std::set<AppError::Kind> kinds_seen;
    for (const VariantCase& row : variant_cases()) {
        SCOPED_TRACE(row.name);
        kinds_seen.insert(row.kind);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.source() != nullptr, row.wraps_source);
        EXPECT_EQ(fault_of(row.error), row.fault);
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(error_detail(row.error), row.detail);
        EXPECT_EQ(user_sentence(row.error), row.sentence);

        // A copy of the row's error is passed, so the checks above and this call see the same
        // content.
        const Logged logged = run_user_message(row.error);
        // The command layer hands this value to the web UI, which reads it as a JSON string.
        EXPECT_EQ(nlohmann::json::parse(logged.answer), nlohmann::json(row.sentence));
        if (row.detail) {
            // For the first row this gives "[error] storage → IO error: No such file or directory
            // (os error 2)".
            const std::string line =
                fmt::format("[error] {} → {}", fault_code(row.fault), *row.detail);
            EXPECT_EQ(logged.err, line + "\n");
            // Has to stop the test on a missing file, since the next line reads the optional.
            ASSERT_TRUE(logged.file.has_value());
            // The file line carries a time stamp and the one on standard error does not; without
            // the stamp both must be equal.
            EXPECT_EQ(without_time_stamp(*logged.file), line + "\n");
        } else {
            EXPECT_EQ(logged.err, "");
            // Without a detail the log file is not even created.
            EXPECT_EQ(logged.file, std::nullopt);
        }
    }
    // Io .. Internal: the table must name every variant.
    EXPECT_EQ(kinds_seen.size(), static_cast<std::size_t>(AppError::Kind::Internal) + 1);
}

TEST_F(ErrorLogTest, UserMessageIsAnEscapedJsonString) {
    // The expected text is a raw string, so the backslashes in it are real characters: the line
    // break inside the message comes back as a backslash and an n, and the surrounding quotes
    // belong to the answer.
    EXPECT_EQ(user_message(AppError::other("Clipboard \"primary\"\nunavailable")),
              R"("Clipboard \"primary\"\nunavailable")");
}

TEST_F(ErrorLogTest, ClassifiedErrorWithEmptyDetailStillLogsTheArrowAndBlank) {
    // Compare the variants that have no detail at all, where nothing is written.
    const Logged logged =
        run_user_message(classified_error(Fault::TargetGone, "Window closed.", ""));
    EXPECT_EQ(logged.err, "[error] target_gone → \n");
}

TEST_F(ErrorLogTest, NothingReachesTheFileBeforeTheLogPathIsSet) {
    // Takes back the path that SetUp has just set, which recreates the state of a program before
    // its log file is known.
    testing::reset_log_path();
    CaptureStderr();
    (void)user_message(AppError::internal("early"));
    // An early error is not lost: standard error gets its line with or without a log path.
    EXPECT_EQ(GetCapturedStderr(), "[error] internal → early\n");
    EXPECT_FALSE(std::filesystem::exists(log_file_));
}

struct RedactionCase {
    std::string_view input;
    std::string_view expected;
};

TEST(Redaction, OnlyTheQueryOfEachUrlIsReplaced) {
    const std::vector<RedactionCase> cases = {
        {"failed x://h/p?k=v (y)", "failed x://h/p?<redacted> (y)"},
        {"x://h/p?k=v, z", "x://h/p?<redacted>, z"},
        {"x://h/p", "x://h/p"},
        {"x://h/p then why?", "x://h/p then why?"},
        {"x://?a", "x://?<redacted>"},
        {"a https://h/p?key=1 b http://g/q?t=2&u=3 c",
         "a https://h/p?<redacted> b http://g/q?<redacted> c"},
        {"no address here? none=1", "no address here? none=1"},
        {"", ""},
        // Every character that ends a URL body, and what follows it, stays.
        {"x://h/p?k=v\"q", "x://h/p?<redacted>\"q"},
        {"x://h/p?k=v'q", "x://h/p?<redacted>'q"},
        {"<x://h/p?k=v>", "<x://h/p?<redacted>>"},
        {"x://h/p?k=v\tnext", "x://h/p?<redacted>\tnext"},
        {"x://h/p?k=v\nnext", "x://h/p?<redacted>\nnext"},
        {"x://h/p?k=v\u00A0next", "x://h/p?<redacted>\u00A0next"},
        {"x://h/p?k=v\u2003next", "x://h/p?<redacted>\u2003next"},
        // The first "?" of the body starts the redaction; later ones are inside it.
        {"x://h/p?a=1?b=2", "x://h/p?<redacted>"},
        // Non-ASCII inside the query is removed whole, not cut in the middle of a character.
        {"x://h/p?name=José end", "x://h/p?<redacted> end"},
        {"x://h/é?k=v", "x://h/é?<redacted>"},
        // A URL body may be empty; the search goes on after it.
        {":// then y://h?s=1", ":// then y://h?<redacted>"},
    };
    for (const RedactionCase& row : cases) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(redact_url_queries(row.input), row.expected);
        // Every logged or stored form of an error goes through the chain redaction.
        EXPECT_EQ(error_chain_redacted(AppError::other(std::string(row.input))), row.expected);
    }
}

// The first link is the client's own text; each later one is the cause of the link before it.
struct ChainCase {
    std::string_view name;
    std::vector<ErrorLink> chain;
    std::string expected;
};

TEST(ErrorChain, CausesAreAppendedUnlessTheLineAlreadyEndsWithThem) {
    // Each cause is compared with the end of the whole line built so far, not with the previous
    // link. In "repeated then new" the line is "A: B", the cause B is skipped and C is added. The
    // comparison is of plain text and ignores word boundaries: "send failed: reset" ends with "d:
    // reset", so that cause is skipped too.
    const std::vector<ChainCase> cases = {
        {"cause repeated by the client text", {{"A: B"}, {"B"}}, "HTTP error: A: B"},
        {"new cause", {{"A"}, {"C"}}, "HTTP error: A: C"},
        {"repeated then new", {{"A: B"}, {"B"}, {"C"}}, "HTTP error: A: B: C"},
        {"new then same again", {{"A"}, {"B"}, {"B"}}, "HTTP error: A: B"},
        {"cause is a suffix of the line",
         {{"send failed: reset"}, {"reset"}, {"d: reset"}},
         "HTTP error: send failed: reset"},
        {"no chain beyond the client", {{"A"}}, "HTTP error: A"},
        {"query in a cause",
         {{"request failed"}, {"for https://h/p?token=abc"}},
         "HTTP error: request failed: for https://h/p?<redacted>"},
    };
    for (const ChainCase& row : cases) {
        SCOPED_TRACE(row.name);
        const AppError error = AppError::http(WrappedError{row.chain});
        EXPECT_EQ(error_chain_redacted(error), row.expected);
        // For an HTTP error the logged detail is this same redacted chain.
        EXPECT_EQ(error_detail(error), row.expected);
    }
}

TEST(ErrorChain, VariantsWithoutSourceAreTheirDisplayTextAlone) {
    // Without a source there is nothing to append, but the redaction still applies to the display
    // text.
    EXPECT_EQ(error_chain_redacted(AppError::internal("x://h?k=v")),
              "Internal error: x://h?<redacted>");
    // The detail of a classified error is not a cause, so the chain text leaves it out and
    // consists of the display "Limit".
    EXPECT_EQ(error_chain_redacted(
                  classified_error(Fault::QuotaExceeded, "Limit", "detail https://h?k=v")),
              "Limit");
}

// An HTTP error and the fault that its chain leads to.
struct TimeoutCase {
    std::string_view name;
    WrappedError error;
    Fault expected;
};

TEST(HttpFault, ATimeOutAnywhereInTheChainIsUpstreamTimeout) {
    // The second value of a link is its time-out mark, which is off when left out; os_error sets
    // it from the error number. One marked link is enough, whether it comes first or third. A
    // chain without a mark gives NetworkOffline, for a refused connection as for a failed name
    // lookup. The third row passes a std::error_code instead of a plain number, and both forms
    // must be recognised.
    const std::vector<TimeoutCase> cases = {
        {"client deadline", WrappedError{{{"operation timed out", true}}}, Fault::UpstreamTimeout},
        {"os time-out as a cause",
         WrappedError{{{"error sending request"}, os_error(ETIMEDOUT).chain[0]}},
         Fault::UpstreamTimeout},
        {"os time-out deep in the chain",
         WrappedError{{{"request"},
                       {"connect"},
                       os_error(std::make_error_code(std::errc::timed_out)).chain[0]}},
         Fault::UpstreamTimeout},
        {"refused connection",
         WrappedError{{{"error sending request"}, os_error(ECONNREFUSED).chain[0]}},
         Fault::NetworkOffline},
        {"no cause", WrappedError{{{"dns error"}}}, Fault::NetworkOffline},
    };
    for (const TimeoutCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fault_of(AppError::http(row.error)), row.expected);
    }
}

TEST(OsError, WordsTheSystemMessageWithItsNumber) {
    // The wording and the number 111 are those of Linux, as is the "os error 2" in the variant
    // table.
    const WrappedError refused = os_error(ECONNREFUSED);
    // The checks after this one describe a single link: an operating system error starts a chain
    // without causes of its own.
    ASSERT_EQ(refused.chain.size(), 1u);
    EXPECT_EQ(refused.text(), "Connection refused (os error 111)");
    EXPECT_FALSE(refused.any_timed_out());
    // The same function marks one number as a time-out and not the other, which the HTTP fault
    // rows above depend on.
    EXPECT_TRUE(os_error(ETIMEDOUT).any_timed_out());
}

}  // namespace
}  // namespace quillan
