#include "storage/outcome_reports.hpp"

#include <string_view>

#include "lib/text.hpp"

// A build that reports outcomes passes the report setting with -D.
#ifndef QUILLAN_OUTCOME_REPORTS
#define QUILLAN_OUTCOME_REPORTS ""
#endif

namespace quillan {

bool outcome_reports_enabled() {
    return !trim_unicode(std::string_view(QUILLAN_OUTCOME_REPORTS)).empty();
}

void report_outcome(AppHandle& /*app*/, const std::filesystem::path& /*data_dir*/,
                    std::string_view /*id*/) {
    // The report itself (its request to the relay and the reportedOutcome it leaves in the
    // record) is not part of this build, whose setting is empty: nothing is sent.
}

}  // namespace quillan
