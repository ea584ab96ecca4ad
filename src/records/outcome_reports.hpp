// Outcome reports: what became of each take, sent to the relay's administrators' log when the
// build turns them on (`QUILLAN_OUTCOME_REPORTS`), once per distinct outcome of a recording.
// A report carries the recording id, its start and length, how it ended and why, the model, the
// program's version and the platform; never the audio, the transcript or any note text.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/http_client.hpp"
#include "records/pipeline_store.hpp"

namespace quillan {

inline constexpr std::string_view OUTCOME_PLATFORM = "linux";
inline constexpr std::string_view OUTCOME_EVENTS_PATH = "/v1/events";
inline constexpr std::chrono::milliseconds OUTCOME_POST_TIMEOUT{10'000};

// The build's report setting; reports are on when it holds anything but white space.
[[nodiscard]] bool outcome_reports_enabled();

// "{stage}:{lastFault or -}:{attempts}", e.g. "done:-:1" or "failed:rate_limited:3".
[[nodiscard]] std::string outcome_report_key(const PipelineRecord& record);

// The compact body of one report: {recordingId, startedAt, durationMs, source, outcome,
// reason, modelUsed, attempts, appVersion, platform}, absent values as null.
[[nodiscard]] std::string outcome_event_json(const PipelineRecord& record,
                                             std::string_view app_version);

// What a report needs from outside: the bearer, the client (null: the shared one), the relay's
// base address without a trailing slash, and the program's version.
struct OutcomeTransport {
    std::function<Result<std::string>()> id_token;
    const HttpClient* client = nullptr;
    std::string relay_base;
    std::string app_version;
};

// Registers the transport as a managed state; reports find it there. Without one nothing is
// sent (logged like a missing session).
void register_outcome_transport(AppHandle& app, OutcomeTransport transport);

// Called by the closing operations after their journal write; returns at once. Nothing for a
// missing record, with reports off, or when this outcome's key was reported already; otherwise
// the report is sent by a task of the runtime.
void report_outcome(AppHandle& app, const std::filesystem::path& data_dir, std::string_view id);
// The same with the setting given (tests).
void report_outcome_when(AppHandle& app, const std::filesystem::path& data_dir, std::string_view id,
                         bool enabled);

// The body of that task: the token, one POST of the event, and on a 2xx answer the key stored
// as the record's reportedOutcome (a record deleted meanwhile is not made again). Any failure
// is logged "[events] could not report {id}: {reason}" and nothing else happens.
void post_outcome_event(const OutcomeTransport& transport, const std::filesystem::path& data_dir,
                        const std::string& event, const std::string& id, const std::string& key);

}  // namespace quillan
