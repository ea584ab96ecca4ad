/*
 * Checks the fixed notices shown to the user: which failure leads to which notice, how the
 * catalogue is looked up, how a body is shortened for display, and how a notice is posted. A
 * failure maps to a catalogue entry or to none, and the lookup by id must return that same entry.
 * Posting writes its log line before it returns, while the showing happens on the service's
 * thread, so the tests read the log at once but wait for the fake notifier.
 */
#include "domain/notices/notices.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "domain/notices/notifications.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_notifier.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;

// One row of the mapping table; an empty notice means that this failure must not produce one.
struct FaultCase {
    Fault fault;
    std::optional<std::string_view> notice;
};

TEST(Notices, EveryFailureKindMapsToItsNoticeOrToNone) {
    const std::vector<FaultCase> cases{
        {Fault::QuotaExceeded, "quota-exceeded"},
        {Fault::RateLimited, "rate-limited"},
        {Fault::ModelUnavailable, "transcription-unavailable"},
        {Fault::UpstreamUnavailable, "transcription-unavailable"},
        {Fault::NetworkOffline, "transcription-unavailable"},
        {Fault::UpstreamTimeout, "processing-timed-out"},
        {Fault::EmptyTranscription, "empty-note"},
        {Fault::TargetGone, "target-gone"},
        {Fault::ClipboardFailed, "clipboard-unavailable"},
        {Fault::AuthExpired, std::nullopt},
        {Fault::AuthRejected, std::nullopt},
        {Fault::TranscriptionUnreliable, std::nullopt},
        {Fault::BadApiKey, std::nullopt},
        {Fault::NoApiKey, std::nullopt},
        {Fault::PasteBlocked, std::nullopt},
        {Fault::Diarization, std::nullopt},
        {Fault::Prompt, std::nullopt},
        {Fault::Storage, std::nullopt},
        {Fault::Internal, std::nullopt},
    };
    // The table has one row per failure kind, 19 in all, so a kind added without a row here stops
    // the test. Several kinds may share a notice, as the three that lead to
    // "transcription-unavailable" do.
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(FAULT_COUNT));
    for (const auto& c : cases) {
        const auto notice = notices::for_fault(c.fault);
        // This has to be fatal: the lines below dereference the expected id, which is only present
        // when both sides agree.
        ASSERT_EQ(notice.has_value(), c.notice.has_value()) << fault_code(c.fault);
        if (notice) {
            EXPECT_EQ(notice->id, *c.notice);
            // The same four values as the catalogue row of that id.
            EXPECT_EQ(*notice, *notices::find(*c.notice));
        }
    }
}

TEST(Notices, CatalogueIdsAreUniqueKebabCaseInTheirOrder) {
    const auto& all = notices::catalogue();
    std::set<std::string_view> ids;
    for (const Notice& notice : all) {
        // Inserting into a set reports false for a value already there, so the second entry with a
        // repeated id fails and is named.
        EXPECT_TRUE(ids.insert(notice.id).second) << notice.id;
        // Digits, capitals, blanks and underscores all fail; only a to z and the hyphen pass.
        for (const char c : notice.id)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << notice.id;
        EXPECT_FALSE(notice.title.empty());
        EXPECT_FALSE(notice.body.empty());
    }
    // Only the two ends of the order are pinned, so entries may be added between them without
    // touching this test.
    EXPECT_EQ(all.front().id, "quota-exceeded");
    EXPECT_EQ(all.back().id, "no-tray");
    // The entries whose wording is final.
    for (const Notice& notice : all) {
        // The flag must be set on each entry except these two, so finalising another entry's
        // wording means naming it here too.
        EXPECT_EQ(notice.placeholder, notice.id != "no-accessibility" && notice.id != "no-tray")
            << notice.id;
    }
}

// Without a tray the user must learn both ways back to the program, and that Quit is there.
TEST(Notices, NoTrayNoticeNamesBothWaysBack) {
    const Notice notice = *notices::find("no-tray");
    EXPECT_EQ(notice.title, "Quillan is running without a tray icon");
    EXPECT_NE(notice.body.find("start Quillan again"), std::string_view::npos);
    EXPECT_NE(notice.body.find("choose Show in the menu of its icon"), std::string_view::npos);
    EXPECT_NE(notice.body.find("Quit"), std::string_view::npos);
}

TEST(Notices, FindIsExactAndCaseSensitive) {
    EXPECT_EQ(notices::find("empty-note")->body, "No speech detected — no note was created.");
    // The lookup neither folds case nor trims: a capital or one trailing blank is enough to find
    // nothing, and an empty id is simply unknown.
    EXPECT_FALSE(notices::find("Empty-note").has_value());
    EXPECT_FALSE(notices::find("empty-note ").has_value());
    EXPECT_FALSE(notices::find("").has_value());
}

TEST(Notices, PreviewIsOneLineOfAtMostFiveHundredCharacters) {
    // Each line-break character becomes one space by itself, so the pair \r\n leaves two spaces
    // and the single \n leaves one.
    EXPECT_EQ(notice_preview("a\r\nb\nc"), "a  b c");
    // Exactly 500 characters is still within the limit, so nothing is cut and no ellipsis is
    // added.
    const std::string exact(500, 'x');
    EXPECT_EQ(notice_preview(exact), exact);
    // Counted in characters, not bytes: a cut never splits one.
    std::string long_body;
    // Each é takes two bytes in UTF-8, so this is 501 characters in 1002 bytes. A limit counted in
    // bytes would keep only 250 of them; here 500 stay and the ellipsis comes on top.
    for (int i = 0; i < 501; ++i)
        long_body += "é";
    std::string expected;
    for (int i = 0; i < 500; ++i)
        expected += "é";
    EXPECT_EQ(notice_preview(long_body), expected + "…");
}

TEST(Notices, PostNoticeLogsAndShowsWithoutButtonOrDedup) {
    test::FakeAppHandle app;
    auto notifier = std::make_shared<test::FakeNotifier>();
    start_notification_service(app, notifier);
    const Notice notice = *notices::find("target-gone");
    ::testing::internal::CaptureStderr();
    // The same notice is posted twice in a row because ordinary notifications drop a repeat; both
    // of these must be logged and shown.
    post_notice(app, notice);
    post_notice(app, notice);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("[notice] target-gone → {}\n[notice] target-gone → {}\n", notice.body,
                          notice.body));
    // Fatal, since the second shown entry is indexed below. The shown title is the program's name,
    // not the notice's own title.
    ASSERT_TRUE(notifier->wait_for_shown(2, 5s));
    const auto shown = notifier->shown();
    EXPECT_EQ(shown[1].title, "Quillan");
    EXPECT_EQ(shown[1].body, notice.body);
    EXPECT_FALSE(shown[1].action_id.has_value());
}

TEST(Notices, RefusedNoticeIsDroppedQuietly) {
    test::FakeAppHandle app;
    auto notifier = std::make_shared<test::FakeNotifier>();
    // The failure is set before the service starts, so the very first showing is already refused.
    notifier->set_failure("server gone");
    start_notification_service(app, notifier);
    post_notice(app, *notices::find("saved-in-app"));
    post_notice(app, *notices::find("saved-in-app"));
    // The fake counts a refused showing too, so reaching two means the second notice was still
    // tried after the first had failed.
    EXPECT_TRUE(notifier->wait_for_shown(2, 5s));
}

}  // namespace
}  // namespace quillan
