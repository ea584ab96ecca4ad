/*
 * Limits log lines per window, which opens at the first line logged and not on a fixed schedule.
 * Time comes only from the caller, so a held-back count is written when a later log or flush
 * passes a time at or past the window's end.
 */
#include "base/log_budget.hpp"

#include <utility>

#include "base/log.hpp"

namespace quillan {

LogBudget::LogBudget(std::string tag, std::string what, std::size_t lines_per_window,
                     std::chrono::seconds window)
    : tag_(std::move(tag)),
      what_(std::move(what)),
      lines_per_window_(lines_per_window),
      window_(window) {}

void LogBudget::log(std::string_view line, Clock::SteadyTime now) {
    // Must come first: it closes an ended window, letting this line open a new one.
    flush(now);
    if (!window_start_) {
        window_start_ = now;
        logged_in_window_ = 0;
    }
    if (logged_in_window_ >= lines_per_window_) {
        ++held_back_;
        return;
    }
    ++logged_in_window_;
    log_message(line);
}

void LogBudget::flush(Clock::SteadyTime now) {
    if (!window_start_ || now < *window_start_ + window_)
        return;
    if (held_back_ > 0)
        log_fmt("{} {} more {} in the last {} s", tag_, held_back_, what_, window_.count());
    window_start_.reset();
    held_back_ = 0;
}

std::optional<Clock::SteadyTime> LogBudget::flush_due() const {
    if (!window_start_ || held_back_ == 0)
        return std::nullopt;
    return *window_start_ + window_;
}

}  // namespace quillan
