// Outcome reports: the key and the body of a report, nothing sent in a default build, one report
// per distinct outcome once the relay accepted it, and every failure only logged. The relay is a
// loopback fake service.
#include "records/outcome_reports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "records/pipeline_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::string_view TAKE = "7f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

PipelineRecord failed_record() {
    PipelineRecord record;
    record.recording_id = std::string(TAKE);
    record.started_at = "2026-03-02T08:15:04+00:00";
    record.source = "button";
    record.stage = PipelineStage::Failed;
    record.attempts = 2;
    record.last_fault = "rate_limited";
    record.updated_at = record.started_at;
    return record;
}

class OutcomeReports : public ::testing::Test {
  protected:
    OutcomeReports() {
        register_outcome_transport(
            app, OutcomeTransport{.id_token = [this]() -> Result<std::string> {
                                      if (!signed_in)
                                          return fail(AppError::reauth_required());
                                      return std::string("id-token");
                                  },
                                  .client = client.get(),
                                  .relay_base = relay.base_url(),
                                  .app_version = "0.2.41"});
    }

    void store(const PipelineRecord& record) {
        auto lock = take_pipeline_lock();
        ASSERT_TRUE(save_pipeline_record(dir.path(), record));
    }

    // Reports with the setting on and waits for the report's task to end.
    std::string report_logged(bool enabled = true) {
        CaptureStderr();
        report_outcome_when(app, dir.path(), TAKE, enabled);
        app.runtime().wait_idle();
        return GetCapturedStderr();
    }

    test::TempDir dir;
    test::FakeService relay;
    std::shared_ptr<HttpClient> client = test::make_test_client();
    bool signed_in = true;
    test::FakeAppHandle app;
};

TEST_F(OutcomeReports, KeyAndBodyCarryTheOutcomeAndNothingSpoken) {
    PipelineRecord record = failed_record();
    record.pending_text = "never sent";
    EXPECT_EQ(outcome_report_key(record), "failed:rate_limited:2");
    EXPECT_EQ(outcome_event_json(record, "0.2.41"),
              fmt::format(R"({{"recordingId":"{}","startedAt":"2026-03-02T08:15:04+00:00",)"
                          R"("durationMs":null,"source":"button","outcome":"failed",)"
                          R"("reason":"rate_limited","modelUsed":null,"attempts":2,)"
                          R"("appVersion":"0.2.41","platform":"linux"}})",
                          TAKE));
    record.stage = PipelineStage::Done;
    record.last_fault.reset();
    record.attempts = 1;
    EXPECT_EQ(outcome_report_key(record), "done:-:1");
}

TEST_F(OutcomeReports, DefaultBuildSendsNothing) {
    EXPECT_FALSE(outcome_reports_enabled());
    store(failed_record());
    report_outcome(app, dir.path(), TAKE);
    app.runtime().wait_idle();
    EXPECT_EQ(report_logged(false), "");
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->reported_outcome, std::nullopt);
}

TEST_F(OutcomeReports, AcceptedReportIsNotSentAgainForTheSameOutcome) {
    store(failed_record());
    relay.push({.status = 202});
    EXPECT_EQ(report_logged(), "");
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/events");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer id-token");
    EXPECT_EQ(requests[0].body, outcome_event_json(failed_record(), "0.2.41"));
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->reported_outcome, "failed:rate_limited:2");

    (void)report_logged();
    EXPECT_EQ(relay.requests().size(), 1U);
}

TEST_F(OutcomeReports, RejectedReportIsLoggedAndSentAgainNextTime) {
    store(failed_record());
    relay.push({.status = 500});
    EXPECT_EQ(
        report_logged(),
        fmt::format("[events] could not report {}: relay answered 500 Internal Server Error\n",
                    TAKE));
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->reported_outcome, std::nullopt);
    relay.push({.status = 200});
    EXPECT_EQ(report_logged(), "");
    EXPECT_EQ(relay.requests().size(), 2U);
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->reported_outcome, "failed:rate_limited:2");
}

TEST_F(OutcomeReports, WithoutASignInNothingIsSent) {
    store(failed_record());
    signed_in = false;
    EXPECT_EQ(report_logged(),
              fmt::format("[events] could not report {}: no usable session: auth_expired\n", TAKE));
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(OutcomeReports, MissingRecordSendsNothingAndADeletedOneIsNotMadeAgain) {
    EXPECT_EQ(report_logged(), "");
    EXPECT_TRUE(relay.requests().empty());

    relay.push({.status = 200});
    post_outcome_event(OutcomeTransport{.id_token = [] { return Result<std::string>("t"); },
                                        .client = client.get(),
                                        .relay_base = relay.base_url(),
                                        .app_version = "0.2.41"},
                       dir.path(), "{}", std::string(TAKE), "done:-:1");
    EXPECT_EQ(relay.requests().size(), 1U);
    EXPECT_FALSE(read_pipeline_record(dir.path(), TAKE).has_value());
}

}  // namespace
}  // namespace quillan
