// Operator alerts in the running program (src/domain/notices/alerts.hpp holds the queue and its
// delivery): the program's transport, the background sender and the test-alert command.
#pragma once

#include <chrono>

#include "base/app_handle.hpp"
#include "commands/dispatch.hpp"
#include "domain/notices/alerts.hpp"

namespace quillan {

// The transport of the running program: `refresh_id_token` of the registered state, the shared
// client, the relay base of now and the program's version.
[[nodiscard]] AlertTransport app_alert_transport(AppHandle& app);

// Starts the sender on the app's runtime: a cycle every ALERT_SEND_INTERVAL (the first one
// that long after the start, each later one that long after the previous ended) until the
// process ends.
void start_alert_sender(AppHandle& app);

// Starts the sender with another pause between cycles (tests); `start_alert_sender` uses
// ALERT_SEND_INTERVAL.
void start_alert_sender(AppHandle& app, std::chrono::milliseconds interval);

// `send_test_alert` (Task): one test alert past the queue, with a 15 s deadline over the
// token and the POST; answers a sentence, or fails with a sentence (a plain string).
void add_alert_commands(CommandTable& table);

}  // namespace quillan
