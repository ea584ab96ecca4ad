/*
 * Reports how a recording's pipeline went by posting a JSON event to a relay, then notes in the
 * pipeline record which outcome was delivered. The record is read and its key compared with the
 * stored one; a new outcome becomes an event that a task on the app's runtime posts. The key is
 * stored only after a 2xx answer, so a failed post is logged and a later call can try again. A
 * transport has to be registered before an outcome can be sent.
 */
#include "records/outcome_reports.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

// A build that reports outcomes passes the report setting with -D.
#ifndef QUILLAN_OUTCOME_REPORTS
#define QUILLAN_OUTCOME_REPORTS ""
#endif

namespace quillan {

namespace {

// The managed state that holds the transport.
struct OutcomeReportTransport {
    OutcomeTransport transport;
};

void log_report_failure(std::string_view id, std::string_view reason) {
    log_fmt("[events] could not report {}: {}", id, reason);
}

}  // namespace

// Fixed when the program is built; a setting of nothing but white space counts as off.
bool outcome_reports_enabled() {
    return !trim_unicode(std::string_view(QUILLAN_OUTCOME_REPORTS)).empty();
}

// Identifies an outcome for the repeat check. With no fault and 2 attempts the key is the stage
// name followed by ":-:2"; a third attempt changes it, so the same stage is reported again.
std::string outcome_report_key(const PipelineRecord& record) {
    return fmt::format("{}:{}:{}", pipeline_stage_name(record.stage),
                       record.last_fault.value_or("-"), record.attempts);
}

std::string outcome_event_json(const PipelineRecord& record, std::string_view app_version) {
    Json event = Json::object();
    event["recordingId"] = record.recording_id;
    event["startedAt"] = record.started_at;
    event["durationMs"] = record.duration_ms ? Json(*record.duration_ms) : Json(nullptr);
    event["source"] = record.source;
    event["outcome"] = std::string(pipeline_stage_name(record.stage));
    event["reason"] = optional_text(record.last_fault);
    event["modelUsed"] = optional_text(record.model_used);
    event["attempts"] = record.attempts;
    event["appVersion"] = std::string(app_version);
    event["platform"] = std::string(OUTCOME_PLATFORM);
    // Compact output on one line; invalid UTF-8 in a field is replaced, where the default handler
    // would throw.
    return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void register_outcome_transport(AppHandle& app, OutcomeTransport transport) {
    app.states().emplace<OutcomeReportTransport>(OutcomeReportTransport{std::move(transport)});
}

void report_outcome(AppHandle& app, const std::filesystem::path& data_dir, std::string_view id) {
    report_outcome_when(app, data_dir, id, outcome_reports_enabled());
}

void report_outcome_when(AppHandle& app, const std::filesystem::path& data_dir, std::string_view id,
                         bool enabled) {
    const auto record = read_pipeline_record(data_dir, id);
    if (!record || !enabled)
        return;
    std::string key = outcome_report_key(*record);
    if (record->reported_outcome == key)
        return;
    const OutcomeReportTransport* registered = app.states().try_get<OutcomeReportTransport>();
    if (registered == nullptr) {
        log_report_failure(id, "no usable session: no transport");
        return;
    }
    // The task may run after this call has returned, so it owns copies of all it uses. The event
    // is built before the transport is moved into the task, because it reads `app_version` from
    // it.
    OutcomeTransport transport = registered->transport;
    std::string event = outcome_event_json(*record, transport.app_version);
    app.runtime().spawn(
        [transport = std::move(transport), data_dir, event = std::move(event), id = std::string(id),
         key = std::move(key)] { post_outcome_event(transport, data_dir, event, id, key); });
}

void post_outcome_event(const OutcomeTransport& transport, const std::filesystem::path& data_dir,
                        const std::string& event, const std::string& id, const std::string& key) {
    if (!transport.id_token) {
        log_report_failure(id, "no usable session: auth_expired");
        return;
    }
    auto token = transport.id_token();
    if (!token) {
        log_report_failure(
            id, fmt::format("no usable session: {}", fault_code(fault_of(token.error()))));
        return;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = transport.relay_base + std::string(OUTCOME_EVENTS_PATH);
    request.headers = {{"Authorization", fmt::format("Bearer {}", *token)},
                       {"Content-Type", "application/json"}};
    request.body = event;
    request.timeout = OUTCOME_POST_TIMEOUT;
    request.unread_body = UnreadBody::KeepStatus;
    const HttpClient& client =
        transport.client != nullptr ? *transport.client : shared_http_client();
    auto response = client.send(request);
    if (!response) {
        log_report_failure(id, error_chain_redacted(response.error()));
        return;
    }
    if (response->status < 200 || response->status > 299) {
        log_report_failure(id,
                           fmt::format("relay answered {}", http_status_text(response->status)));
        return;
    }
    // The lock is taken only after the network exchange, so a slow relay does not hold it.
    auto lock = take_pipeline_lock();
    const auto path = pipeline_record_path(data_dir, id);
    if (!path)
        return;
    // Loaded afresh because the record may have changed during the post; saving the earlier copy
    // would undo that.
    auto record = load_pipeline_record(*path);
    if (!record)
        return;
    // The key of what was sent, not of the record as it is now: if attempts rose from 1 to 2
    // meanwhile, the stored key ends in ":1" and the next report still goes out.
    record->reported_outcome = key;
    if (auto saved = save_pipeline_record(data_dir, *record); !saved)
        log_fmt("[pipeline] could not update {}: {}", id, saved.error().display());
}

}  // namespace quillan
