// The diagnostics summary from a fixture data folder and log: the exact text, which journal
// records count as undelivered, the log tail across the rotated file, and the clipboard's
// refusal; nothing secret (keys, tokens, URL queries) reaches the text.
#include "commands/settings_windows/diagnostics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/app_version.hpp"
#include "base/log.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "records/state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

constexpr std::string_view GENERATED = "2026-03-02 09:15:00";
constexpr std::string_view PLACEHOLDERS =
    "notices  : 13 of the notification texts are still placeholders (quota-exceeded, "
    "rate-limited, processing-timed-out, transcription-unavailable, empty-note, "
    "saved-as-note-clipboard, saved-as-note-only, no-text-field, target-gone, "
    "clipboard-unavailable, saved-in-app, focus-moved, no-target-for-take)\n";

std::string numbered_lines(std::string_view name, int count, std::string_view ending = "\n") {
    std::string text;
    for (int line = 1; line <= count; ++line)
        text += fmt::format("{} line {}{}", name, line, ending);
    return text;
}

class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::reset_log_path();
        ASSERT_TRUE(set_log_path(dir / "quillan.log"));
    }
    void TearDown() override { testing::reset_log_path(); }

    // A journal record as a take leaves it.
    void record(std::string_view id, std::string started_at, PipelineStage stage,
                std::function<void(PipelineRecord&)> more = {}) {
        ASSERT_TRUE(ensure_pipeline_record(dir.path(), id, "overlay", std::nullopt));
        update_pipeline_record_or_log(dir.path(), id, [&](PipelineRecord& r) {
            r.started_at = started_at;
            r.stage = stage;
            if (more)
                more(r);
        });
    }

    Result<std::string> copy() { return copy_diagnostics(state, &desktop, std::string(GENERATED)); }

    test::TempDir dir;
    test::ScopedEnv relay{"QUILLAN_PROXY_URL", "https://relay.example.test"};
    test::ScopedSecretSetting shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    AppState state{dir.path(), {}, Settings{}, std::nullopt, std::nullopt, std::nullopt};
    test::FakeClock clock;
    test::FakeDesktop desktop{clock};
};

TEST_F(Diagnostics, NothingToReportReadsExactlySo) {
    const auto text = copy();
    ASSERT_TRUE(text.has_value()) << user_sentence(text.error());
    const std::string expected = fmt::format("Quillan-Deruz {} — diagnostics\n", app_version()) +
                                 "platform : linux x86_64\n"
                                 "account  : not signed in\n"
                                 "server   : https://relay.example.test\n"
                                 "generated: 2026-03-02 09:15:00\n"
                                 "pending  : none — every recording was delivered\n" +
                                 std::string(PLACEHOLDERS) +
                                 "\n"
                                 "--- last 250 log lines ---\n"
                                 "(the log is empty — this build has not written anything yet)\n";
    EXPECT_EQ(*text, expected);
    EXPECT_EQ(desktop.clipboard(), expected);
}

TEST_F(Diagnostics, SignedInWithUndeliveredRecordingsAndALog) {
    *state.session.lock_unchecked() =
        AuthSession{.email = "ada@quillan-deruz.com", .id_token = "id", .refresh_token = "r"};
    record("aaaa0001", "2026-03-02T08:00:00+00:00", PipelineStage::Failed,
           [](PipelineRecord& r) { r.audio_file = "pipeline/aaaa0001.audio"; });
    record("aaaa0002", "2026-03-02T09:00:00+00:00", PipelineStage::Done,
           [](PipelineRecord& r) { r.audio_file = "pipeline/aaaa0002.audio"; });
    record("aaaa0003", "2026-03-02T10:00:00+00:00", PipelineStage::Recorded,
           [](PipelineRecord& r) { r.pending_text = " \n\t"; });
    record("aaaa0004", "2026-03-02T11:00:00+00:00", PipelineStage::Transcribed,
           [](PipelineRecord& r) { r.pending_text = "Buy milk."; });
    record("aaaa0005", "2026-03-02T12:00:00+00:00", PipelineStage::Recorded,
           [](PipelineRecord& r) { r.session_id = "5e55"; });
    test::write_bytes(dir / "quillan.log", "2026-03-02 09:14:59 [start] ok\r\n");

    const auto text = copy();
    ASSERT_TRUE(text.has_value());
    const std::string expected =
        fmt::format("Quillan-Deruz {} — diagnostics\n", app_version()) +
        "platform : linux x86_64\n"
        "account  : ada@quillan-deruz.com\n"
        "server   : https://relay.example.test\n"
        "generated: 2026-03-02 09:15:00\n"
        "pending  : 3 recording(s) not delivered: aaaa0005, aaaa0004, aaaa0001\n" +
        std::string(PLACEHOLDERS) +
        "\n"
        "--- last 250 log lines ---\n"
        "2026-03-02 09:14:59 [start] ok\n";
    EXPECT_EQ(*text, expected);
}

TEST_F(Diagnostics, TailTakesTheEndOfTheRotatedFileThenTheWholeCurrentOne) {
    test::write_bytes(dir / "quillan.log.1", numbered_lines("old", 300));
    test::write_bytes(dir / "quillan.log", numbered_lines("new", 100, "\r\n"));
    const std::string tail = read_log_tail(dir / "quillan.log");
    const std::string expected =
        numbered_lines("old", 300).substr(numbered_lines("old", 150).size()) +
        numbered_lines("new", 100);
    EXPECT_EQ(tail, expected.substr(0, expected.size() - 1));  // no line feed after the last
    EXPECT_EQ(tail.find('\r'), std::string::npos);
}

TEST_F(Diagnostics, UnreadableLogFilesAddNothing) {
    test::write_bytes(dir / "quillan.log.1", "bad \xff\xfe bytes\n");
    test::write_bytes(dir / "quillan.log", "  \n\n");
    EXPECT_EQ(read_log_tail(dir / "quillan.log"), "  \n");  // the white space, untrimmed
    EXPECT_EQ(read_log_tail(std::nullopt), "");
    const auto text = copy();
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(
        text->ends_with("--- last 250 log lines ---\n"
                        "(the log is empty — this build has not written anything yet)\n"));
}

TEST_F(Diagnostics, SecretsAndQueriesNeverReachTheSummary) {
    state.settings.lock_unchecked()->gemini_api_key = "AIzaSecretUserKey0123456789";
    test::ScopedSecretSetting key{OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-shared-secret-99"};
    *state.session.lock_unchecked() = AuthSession{.email = "ada@quillan-deruz.com",
                                                  .id_token = "idtoken-abcdef-123",
                                                  .refresh_token = "refresh-secret-456"};
    test::ScopedEnv relay_with_query("QUILLAN_PROXY_URL", "https://relay.example.test?k=v");
    test::write_bytes(dir / "quillan.log",
                      "[gemini] key AIzaSecretUserKey0123456789 refused\n"
                      "[or] key sk-or-shared-secret-99\n"
                      "[auth] tokens idtoken-abcdef-123 refresh-secret-456 "
                      "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl\n"
                      "[http] https://relay.example.test/v1/x?token=hidden failed\n");
    const auto text = copy();
    ASSERT_TRUE(text.has_value());
    for (const char* secret : {"AIzaSecretUserKey", "sk-or-shared", "idtoken-abcdef",
                               "refresh-secret", "eyJhbGci", "hidden", "k=v"}) {
        EXPECT_EQ(text->find(secret), std::string::npos) << secret << "\n" << *text;
    }
    EXPECT_NE(text->find("[http] https://relay.example.test/v1/x?<redacted> failed"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("[gemini] key <redacted> refused"), std::string::npos) << *text;
}

TEST_F(Diagnostics, CopiedSummaryIsLoggedWithItsByteCount) {
    const auto text = copy();
    ASSERT_TRUE(text.has_value());
    const std::string log = read_log_tail(dir / "quillan.log");
    EXPECT_NE(log.find(fmt::format("[diag] diagnostics copied ({} bytes)", text->size())),
              std::string::npos)
        << log;
    // Bytes, not characters: each of the three dashes ("—") counts three.
    std::size_t characters = 0;
    for (const char byte : *text)
        characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(text->size(), characters + 3 * 2);
}

TEST_F(Diagnostics, RefusedClipboardIsAWindowErrorAndNothingIsLoggedAsCopied) {
    desktop.refuse_writes("the clipboard is held by another program");
    const auto text = copy();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(user_sentence(text.error()),
              "Window error: could not copy: the clipboard is held by another program");
    EXPECT_EQ(read_log_tail(dir / "quillan.log").find("[diag] diagnostics copied"),
              std::string::npos);

    const auto missing = copy_diagnostics(state, nullptr, std::string(GENERATED));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(user_sentence(missing.error()),
              "Window error: could not copy: the clipboard is not available");
}

TEST_F(Diagnostics, PoisonedSessionLockFailsBeforeAnythingIsCopied) {
    try {
        auto guard = state.session.lock_unchecked();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    const auto text = copy();
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(user_sentence(text.error()).starts_with("Internal error: Mutex poisoned: "));
    EXPECT_FALSE(desktop.clipboard().has_value());
}

}  // namespace
}  // namespace quillan
