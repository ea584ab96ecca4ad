// Outcome reports: what became of each take, sent to the relay when the build turns them on.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/app_handle.hpp"

namespace quillan {

// The build's report setting; reports are on when it holds anything but white space.
[[nodiscard]] bool outcome_reports_enabled();

// Called by the closing operations after their journal write; returns at once. This build
// carries no report setting, so nothing is sent and the record's reportedOutcome stays absent.
void report_outcome(AppHandle& app, const std::filesystem::path& data_dir, std::string_view id);

}  // namespace quillan
