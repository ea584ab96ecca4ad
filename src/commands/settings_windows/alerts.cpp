#include "commands/settings_windows/alerts.hpp"

#include <string>
#include <utility>

#include "base/app_version.hpp"
#include "domain/auth/id_token.hpp"
#include "domain/transcription/transcribe_route.hpp"
#include "records/state.hpp"

namespace quillan {

AlertTransport app_alert_transport(AppHandle& app) {
    AlertTransport transport;
    // The registry keeps a state for the life of the process, so the pointer stays good.
    AppState* state = try_app_state(app.states());
    transport.id_token = [state]() -> Result<std::string> {
        if (state == nullptr)
            return fail(AppError::reauth_required());
        return refresh_id_token(*state);
    };
    transport.relay_base = relay_base_url();
    transport.app_version = std::string(app_version());
    return transport;
}

namespace {

// The runtime is held by reference rather than asked of `app` again: a cycle that ends while
// the runtime shuts down re-arms on a stopped pool, where the timer is dropped unrun, instead
// of asking a shell that may already have let go of its runtime.
void arm_alert_cycle(AppHandle& app, AsyncRuntime& runtime, std::chrono::milliseconds interval) {
    // Each cycle arms the next only once it has ended, so the pause runs from the end.
    runtime.spawn_after(interval, [&app, &runtime, interval] {
        run_alert_cycle(alert_queue(), app_alert_transport(app));
        arm_alert_cycle(app, runtime, interval);
    });
}

}  // namespace

void start_alert_sender(AppHandle& app, std::chrono::milliseconds interval) {
    arm_alert_cycle(app, app.runtime(), interval);
}

void start_alert_sender(AppHandle& app) {
    start_alert_sender(app, ALERT_SEND_INTERVAL);
}

void add_alert_commands(CommandTable& table) {
    table.add({
        .name = "send_test_alert",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            auto sentence = TRY(send_test_alert_over(
                context.app.runtime(), app_alert_transport(context.app), TEST_ALERT_TIMEOUT));
            return Json(std::move(sentence));
        },
    });
}

}  // namespace quillan
