/*
 * Keeps one signed-in session in the shared application state and gives the pages and a timer
 * their ways to it. Sign-in puts a session there, the page commands read or clear it, and the
 * timer only tries its refresh. They all reach it through the one session mutex, held just long
 * enough to copy, test, set or reset the value. Browser sign-in, token refresh and file work run
 * with that mutex released. The refresh task has to be started once; after that it arms itself
 * again after each attempt.
 */
#include "commands/account/auth.hpp"

#include <memory>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "commands/takes/overlay.hpp"
#include "commands/takes/recording_lock.hpp"

namespace quillan {

namespace {

// The program's one opener (the one `open_external_url` uses); the desktop's when none is
// registered.
Opener& sign_in_opener(AppHandle& app) {
    // A registered state whose opener is null counts as none and falls through to the desktop's.
    if (const UrlOpenerState* registered = app.states().try_get<UrlOpenerState>();
        registered != nullptr && registered->opener != nullptr) {
        return *registered->opener;
    }
    // Built on first use, once even when calls race, and kept until the process exits, so the
    // returned reference stays valid.
    static XdgOpener system_opener;
    return system_opener;
}

// The lock ends with this call, so the caller holds a snapshot that a sign-in or logout may
// already have replaced.
Result<std::optional<AuthSession>> session_copy(AppState& state) {
    auto session = TRY(lock_mutex(state.session));
    return *session;
}

// The refresh schedule re-arms itself from the end of each attempt, so the pause runs from
// there. The handle and the runtime outlive every task of the runtime.
void arm_refresh(AppHandle& app, std::shared_ptr<const RefreshSchedule> schedule,
                 std::function<void(AppHandle&, NotificationRequest)> post,
                 std::function<TokenRefreshServices()> services) {
    (*schedule)(std::chrono::duration_cast<std::chrono::milliseconds>(SESSION_REFRESH_INTERVAL),
                [&app, schedule, post = std::move(post), services = std::move(services)] {
                    // The state is looked up at each firing. Without one this attempt is skipped,
                    // but the next is still armed.
                    if (AppState* state = try_app_state(app.states()))
                        run_session_refresh_cycle(app, *state, post, services());
                    // With a 600 s pause, an attempt that starts at 600 s and takes 5 s puts the
                    // next at 1205 s. The schedule must defer its work: one that ran it at once
                    // would recurse here without end.
                    arm_refresh(app, schedule, post, services);
                });
}

}  // namespace

Result<Json> google_oauth_start(AppHandle& app, AppState& state, bool remember,
                                const SignInServices& services) {
    // A failed or abandoned sign-in returns here, before the session in memory is touched.
    AuthSession session = TRY(run_google_sign_in(remember, services));
    {
        auto slot = TRY(lock_mutex(state.session));
        *slot = session;
    }
    if (remember)
        TRY(save_remembered_session(state.data_dir, session, state.session_protector.get()));
    // Built once, so the event and the reply carry the same JSON. A failed emit is ignored because
    // the sign-in already holds.
    const Json shown = page_session_json(session);
    (void)app.emit(OAUTH_SUCCESS_EVENT, shown);
    return shown;
}

Result<Json> check_session(AppState& state) {
    // A lock failure comes back as an error, so null still means signed out.
    return page_session_json(TRY(session_copy(state)));
}

Result<Json> ensure_session(AppState& state, const TokenRefreshServices& services) {
    if (!TRY(session_copy(state)).has_value())
        return Json(nullptr);
    // Kept as a result instead of passed on with TRY, because the kind of error decides between
    // signing out and keeping the session.
    const Result<std::string> token = refresh_id_token(state, services);
    if (!token && token.error().kind() == AppError::Kind::ReAuthRequired) {
        {
            auto session = TRY(lock_mutex(state.session));
            session->reset();
        }
        // Memory is what counts for this run; a file that stays is refused again at next use.
        (void)remove_file_if_present(state.data_dir / SESSION_FILE);
        return Json(nullptr);
    }
    // A token, or a failure that is no verdict on the session (an outage, a relay error).
    return page_session_json(TRY(session_copy(state)));
}

Result<Json> logout(AppState& state) {
    {
        auto session = TRY(lock_mutex(state.session));
        session->reset();
    }
    // Unlike in ensure_session, a failed delete is reported: no server has refused this session,
    // so a file left behind matters.
    TRY(remove_file_if_present(state.data_dir / SESSION_FILE));
    return Json(nullptr);
}

void run_session_refresh_cycle(AppHandle& app, AppState& state,
                               const std::function<void(AppHandle&, NotificationRequest)>& post,
                               const TokenRefreshServices& services) {
    {
        // This lock call returns no error, so the poison flag is tested by hand. The block closes
        // before the refresh to free the mutex.
        auto session = state.session.lock_unchecked();
        if (state.session.is_poisoned() || !session->has_value())
            return;
    }
    const Result<std::string> token = refresh_id_token(state, services);
    if (token)
        return;
    const std::string reason = token.error().display();
    // Nothing is retried here; the next scheduled attempt serves as the retry.
    if (!is_session_expired_error(token.error())) {
        log_fmt("[auth] background refresh deferred: {}", reason);
        return;
    }
    // The session stays in memory, so a later cycle that meets the same error notifies again. An
    // empty post skips only the notification; the event still goes out.
    log_fmt("[auth] background refresh needs a fresh sign-in: {}", reason);
    if (post)
        post(app,
             notice_with_action(
                 new_notification(REAUTH_NOTIFICATION_TITLE, REAUTH_NOTIFICATION_BODY), "sign-in"));
    (void)app.emit(NEED_REAUTH_EVENT, Json(nullptr));
}

void start_session_refresh_task(AppHandle& app,
                                std::function<void(AppHandle&, NotificationRequest)> post,
                                RefreshSchedule schedule,
                                std::function<TokenRefreshServices()> services) {
    if (!schedule) {
        // Held by reference: a timer that fires while the runtime shuts down is dropped unrun
        // instead of asking a shell that may already have let go of it.
        AsyncRuntime& runtime = app.runtime();
        schedule = [&runtime](std::chrono::milliseconds delay, std::function<void()> work) {
            runtime.spawn_after(delay, std::move(work));
        };
    }
    // Shared ownership lets each re-arm pass on the same callable instead of copying it.
    arm_refresh(app, std::make_shared<const RefreshSchedule>(std::move(schedule)), std::move(post),
                std::move(services));
}

void start_session_refresh_task(AppHandle& app,
                                std::function<void(AppHandle&, NotificationRequest)> post,
                                RefreshSchedule schedule) {
    // A factory, not a finished object: the services are built anew for each attempt.
    start_session_refresh_task(app, std::move(post), std::move(schedule),
                               [] { return TokenRefreshServices::real(); });
}

void add_auth_commands(CommandTable& table) {
    table.add({
        .name = "google_oauth_start",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            // A bad argument ends the command before any browser opens.
            const bool remember = TRY(args.boolean("remember"));
            AppState* state = TRY(require_app_state(context.app, "google_oauth_start"));
            return google_oauth_start(context.app, *state, remember,
                                      SignInServices::real(sign_in_opener(context.app)));
        },
    });
    table.add({
        .name = "check_session",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(require_app_state(context.app, "check_session"));
            return check_session(*state);
        },
    });
    table.add({
        .name = "ensure_session",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(require_app_state(context.app, "ensure_session"));
            return ensure_session(*state, TokenRefreshServices::real());
        },
    });
    table.add({
        .name = "logout",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(require_app_state(context.app, "logout"));
            return logout(*state);
        },
    });
}

}  // namespace quillan
