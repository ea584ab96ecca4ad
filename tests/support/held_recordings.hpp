// What the tests of held recordings and of the Recovery Center share: a data folder with the
// program's states registered (application, sessions, held recordings), a notification service
// over a fake server, sessions laid out on disk as a take leaves them, and a transcription
// service scripted by the marker byte each segment's audio is made of (support/scripted_relay.hpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_call.hpp"
#include "base/network_state.hpp"
#include "base/service_settings.hpp"
#include "commands/takes/pending.hpp"
#include "domain/notices/notifications.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "records/session_store.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_notifier.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_relay.hpp"
#include "support/temp_dir.hpp"

namespace quillan::test {

// Long enough to pass the empty-audio gate of the transcription entry point.
inline constexpr std::size_t HELD_SEGMENT_BYTES = 2'000;

// The value a command answered with (a rejection's sentence as a JSON string).
inline Json reply_value(const CommandReply& reply) {
    return Json::parse(reply.json);
}

// One sealed segment of a laid-out session.
struct LaidSegment {
    char marker = 'A';
    std::uint64_t duration_ms = 4'000;
    std::optional<std::uint64_t> speech_ms = 3'000;
};

class HeldRecordings : public ::testing::Test {
  protected:
    HeldRecordings() {
        Settings settings;
        settings.model_name = "whisper-1";
        app.add_window("main", false);
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, settings, std::nullopt,
                                       std::nullopt, std::nullopt);
        app.states().emplace<SegmentState>();
        app.states().emplace<PendingState>();
        state = try_app_state(app.states());
        seg = app.states().try_get<SegmentState>();
        pending = app.states().try_get<PendingState>();
        start_notification_service(app, notifier);
        network_state().online.store(true);
        network_state().internet.store(true);
        network_state().last_probe_at.lock_unchecked()->reset();
        network_state().offline_notice_at.lock_unchecked()->reset();
    }

    // A finished session on disk, and the journal record of `recording_id` (none: no record,
    // and the session names no recording) linked to it.
    void lay_out(std::string_view session_id, std::optional<std::string_view> recording_id,
                 const std::vector<LaidSegment>& segments,
                 std::string started_at = "2026-03-02T08:15:04+00:00") {
        if (recording_id) {
            ASSERT_TRUE(ensure_pipeline_record(dir.path(), *recording_id, "button", std::nullopt));
            update_pipeline_record_or_log(dir.path(), *recording_id, [&](PipelineRecord& r) {
                r.session_id = std::string(session_id);
                r.mime_type = "audio/webm";
            });
        }
        const SessionMeta meta{.session_id = std::string(session_id),
                               .source = "button",
                               .mime_type = "audio/webm",
                               .started_at = std::move(started_at),
                               .note_id = std::nullopt,
                               .recording_id = recording_id
                                                   ? std::optional<std::string>(*recording_id)
                                                   : std::nullopt};
        auto session = create_session_dir(dir.path(), meta);
        ASSERT_TRUE(session.has_value());
        for (std::uint32_t index = 0; index < segments.size(); ++index) {
            const LaidSegment& laid = segments[index];
            ASSERT_TRUE(open_segment(*session, index));
            ASSERT_TRUE(
                append_segment(*session, index, std::string(HELD_SEGMENT_BYTES, laid.marker)));
            ASSERT_TRUE(seal_segment(*session, index, laid.duration_ms, laid.speech_ms));
        }
        drop_open_session(std::move(*session));
    }

    void set_last_fault(std::string_view recording_id, std::string_view code) {
        update_pipeline_record_or_log(dir.path(), recording_id, [&](PipelineRecord& r) {
            r.stage = PipelineStage::Failed;
            r.last_fault = std::string(code);
        });
    }

    [[nodiscard]] bool session_on_disk(std::string_view session_id) const {
        return std::filesystem::exists(session_dir(dir.path(), session_id));
    }

    std::optional<PendingRecording> entry(std::string_view session_id) {
        auto entries = pending->entries.lock_unchecked();
        const auto found = entries->find(session_id);
        if (found == entries->end())
            return std::nullopt;
        return found->second;
    }

    std::vector<Note> notes() { return state->notes.lock_unchecked()->notes(); }

    // Every notification shown up to now: a marker is posted and waited for, so that whatever
    // was posted before it has been shown too (the thread shows them in order).
    std::vector<OsNotification> shown_so_far() {
        // The notification thread shows in the order of posting: once this marker is shown,
        // everything posted before it is too. (Waiting for one more notification than were shown
        // could be met by an earlier marker still on its way.)
        const std::string marker = std::to_string(marker_++);
        post_notification(app, new_notification("marker", marker));
        EXPECT_TRUE(notifier->wait_until(
            [&marker](const std::vector<OsNotification>& all) {
                return std::ranges::any_of(all, [&marker](const OsNotification& notification) {
                    return notification.title == "marker" && notification.body == marker;
                });
            },
            HELD_WAIT));
        auto shown = notifier->shown();
        std::vector<OsNotification> real;
        for (const OsNotification& notification : shown) {
            if (notification.title != "marker")
                real.push_back(notification);
        }
        return real;
    }

    // What a click on the body of the shown notification with `body` sends to the windows: the
    // "notification-action" event's action, "" when it sends none.
    std::string click_action(std::string_view body) {
        const auto shown = notifier->shown();
        for (std::size_t index = 0; index < shown.size(); ++index) {
            if (shown[index].body != body)
                continue;
            const std::size_t before = app.events_named(NOTIFICATION_ACTION_EVENT).size();
            notifier->activate(index, std::nullopt);
            const auto events = app.events_named(NOTIFICATION_ACTION_EVENT);
            if (events.size() == before)
                return "";
            return events.back().payload.value("action", std::string());
        }
        ADD_FAILURE() << "no notification shown with the body " << body;
        return "";
    }

    TempDir dir;
    ScopedSecretSetting no_shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    // Before the handle, whose runtime ends first: no task outlives the service it calls.
    ScriptedRelay relay;
    FakeAppHandle app;
    AppState* state = nullptr;
    SegmentState* seg = nullptr;
    PendingState* pending = nullptr;
    int marker_ = 0;
};

}  // namespace quillan::test
