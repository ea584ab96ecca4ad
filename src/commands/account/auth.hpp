// The account commands of the pages (sign in, who is signed in, is the session still good,
// log out) and the background task that keeps a signed-in session's token fresh.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/app_handle.hpp"
#include "commands/dispatch.hpp"
#include "domain/auth/google_sign_in.hpp"
#include "domain/auth/id_token.hpp"
#include "domain/notices/notifications.hpp"
#include "records/state.hpp"

namespace quillan {

// The wait of the background refresh before each attempt, counted from the end of the last.
inline constexpr std::chrono::seconds SESSION_REFRESH_INTERVAL{600};

inline constexpr std::string_view OAUTH_SUCCESS_EVENT = "oauth-success";
inline constexpr std::string_view NEED_REAUTH_EVENT = "need-reauth";
inline constexpr std::string_view REAUTH_NOTIFICATION_TITLE = "Quillan Deruz — sign in again";
inline constexpr std::string_view REAUTH_NOTIFICATION_BODY =
    "Your Google session has expired. Open Quillan and sign in to keep transcribing.";

// Signs in (`run_google_sign_in` with `services`), then makes the new session the one in
// memory, writes it when `remember` (sealed, or kept for this run when sealing is impossible),
// and emits "oauth-success" with the page form. A failed write fails the call after memory
// took the session, and emits nothing. Answers the page form.
[[nodiscard]] Result<Json> google_oauth_start(AppHandle& app, AppState& state, bool remember,
                                              const SignInServices& services);

// The session in memory in the page form, or null. No refresh, no file, no network.
[[nodiscard]] Result<Json> check_session(AppState& state);

// The session after making sure it can still be refreshed: null without a session; null, with
// memory and "session.json" cleared, when only a fresh sign-in helps; the stored session
// unchanged after any other failure of the refresh (an outage never signs anyone out).
[[nodiscard]] Result<Json> ensure_session(AppState& state, const TokenRefreshServices& services);

// Clears the session in memory, then deletes "session.json" (a failure is the `Io` error, the
// user signed out for this run all the same). Contacts no server.
[[nodiscard]] Result<Json> logout(AppState& state);

// How the refresh task is paced: runs `work` once `delay` has passed. The program's schedules
// on its runtime; tests give one on their own clock.
using RefreshSchedule =
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

// One attempt of the background refresh: nothing without a session (or with a poisoned lock);
// otherwise a refresh, and when only a fresh sign-in helps, the log line, the notification
// (action "sign-in") and "need-reauth" to every window. Never changes the session itself.
void run_session_refresh_cycle(AppHandle& app, AppState& state,
                               const std::function<void(AppHandle&, NotificationRequest)>& post,
                               const TokenRefreshServices& services);

// Starts the background refresh: an attempt SESSION_REFRESH_INTERVAL after now, and each later
// one that long after the previous attempt ended, for as long as the process runs, through
// `schedule` (the app's runtime when empty) and the real refresh services.
void start_session_refresh_task(AppHandle& app,
                                std::function<void(AppHandle&, NotificationRequest)> post,
                                RefreshSchedule schedule = {});

// The same with the refresh services given (tests).
void start_session_refresh_task(AppHandle& app,
                                std::function<void(AppHandle&, NotificationRequest)> post,
                                RefreshSchedule schedule,
                                std::function<TokenRefreshServices()> services);

// `google_oauth_start` {remember}, `check_session`, `ensure_session`, `logout` (all tasks).
void add_auth_commands(CommandTable& table);

}  // namespace quillan
