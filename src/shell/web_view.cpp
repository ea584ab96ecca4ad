// The web view of a window: its settings, the six scripts injected into every page, the command
// channel's message handler, and the rules that keep a page on the own origin (navigation, new
// windows, permissions).
#include <fmt/format.h>

#include "base/log.hpp"
#include "shell/bridge.hpp"
#include "shell/injected_scripts.hpp"
#include "shell/page_files_protocol.hpp"
#include "shell/shell_core.hpp"

namespace quillan {
namespace {

ShellWindow& window_of(gpointer data) {
    return *static_cast<ShellWindow*>(data);
}

gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    ShellWindow& window = window_of(data);
    shell::run_guarded([&] { window.core->handle_page_call(window, message, reply); });
    return TRUE;
}

// Pages stay on the own origin: a link, a script or a dropped file (a navigation to file://)
// that leads anywhere else is refused, and nothing opens a new window.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    ShellWindow& window = window_of(data);
    gboolean handled = FALSE;
    shell::run_guarded([&] {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(
                        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri =
                    webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (uri != nullptr && shell::is_own_origin(uri)) {
                    webkit_policy_decision_use(decision);
                } else {
                    log_fmt("[shell] refused a navigation of window \"{}\" to {}", window.label,
                            redact_url_queries(uri != nullptr ? uri : "(none)"));
                    webkit_policy_decision_ignore(decision);
                }
                handled = TRUE;
                break;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                handled = TRUE;
                break;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                // A response the view cannot show would become a download.
                if (!webkit_response_policy_decision_is_mime_type_supported(
                        WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                    webkit_policy_decision_ignore(decision);
                    handled = TRUE;
                }
                break;
            default:
                break;
        }
    });
    return handled;
}

GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                     gpointer /*data*/) {
    return nullptr;
}

// The microphone, and the device list that goes with it, for the own origin only; no camera,
// no screen, nothing else for anyone.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer /*data*/) {
    shell::run_guarded([&] {
        bool allow = false;
        if (view_is_own_origin(view)) {
            if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
                auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
                allow = webkit_user_media_permission_is_for_audio_device(media) &&
                        !webkit_user_media_permission_is_for_video_device(media) &&
                        !webkit_user_media_permission_is_for_display_device(media);
            } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
                allow = true;
            }
        }
        if (allow)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
    });
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    shell::run_guarded([&] {
        ShellWindow& window = window_of(data);
        if (event == WEBKIT_LOAD_STARTED) {
            window.load_failed = false;
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            // A new document registers its own listeners and asks for its own streams; the old
            // one's are gone with it.
            window.listeners.clear();
            window.page_streams.clear();
        } else if (event == WEBKIT_LOAD_FINISHED && !window.load_failed) {
            const char* uri = webkit_web_view_get_uri(view);
            log_fmt("[shell] window \"{}\" loaded {}", window.label,
                    redact_url_queries(uri != nullptr ? uri : "(none)"));
        }
    });
}

gboolean on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, gchar* uri,
                        GError* error, gpointer data) {
    shell::run_guarded([&] {
        // A refused navigation ends as a cancelled load; it was logged when it was refused.
        const bool refused =
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
        if (!refused) {
            window_of(data).load_failed = true;
            log_fmt("[shell] window \"{}\" could not load {}: {}", window_of(data).label,
                    redact_url_queries(uri != nullptr ? uri : "(none)"), error->message);
        }
    });
    return FALSE;
}

gboolean on_user_message(WebKitWebView* /*view*/, WebKitUserMessage* message, gpointer data) {
    bool handled = false;
    shell::run_guarded([&] {
        if (std::string_view(webkit_user_message_get_name(message)) != shell::PAGE_FILE_MESSAGE)
            return;
        handled = true;
        ShellWindow& window = window_of(data);
        window.core->hand_over_page_file(window, message);
    });
    return handled ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    shell::run_guarded([&] {
        log_fmt("[shell] the page of window \"{}\" ended ({}); reloading it", window_of(data).label,
                reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed");
        window_of(data).listeners.clear();
        webkit_web_view_reload(view);
    });
}

void switch_off_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize index = 0; index < webkit_feature_list_get_length(features); ++index) {
        WebKitFeature* feature = webkit_feature_list_get(features, index);
        if (identifier == webkit_feature_get_identifier(feature)) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
            break;
        }
    }
    webkit_feature_list_unref(features);
}

WebKitSettings* page_settings(bool console_to_stdout) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_enable_mediasource(settings, TRUE);
    webkit_settings_set_enable_media_capabilities(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                console_to_stdout ? TRUE : FALSE);
    // A view that has never been shown (the overlay before it appears, "main" started at
    // login) would otherwise wait for ever in getUserMedia.
    switch_off_feature(settings, "GetUserMediaRequiresFocus");
    return settings;
}

}  // namespace

void ShellCore::attach_web_view(ShellWindow& window, bool transparent) {
    window.content = webkit_user_content_manager_new();
    const std::string handler_name(shell::MESSAGE_HANDLER);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        window.content, handler_name.c_str(), nullptr);
    g_signal_connect(window.content,
                     fmt::format("script-message-with-reply-received::{}", handler_name).c_str(),
                     G_CALLBACK(on_script_message), &window);

    const auto scripts = shell::injected_scripts();
    for (std::size_t index = 0; index < scripts.size(); ++index) {
        // The core script learns its window's label; the add-on scripts are the same everywhere.
        const std::string text = index == 0 ? shell::script_for_window(scripts[index], window.label)
                                            : std::string(scripts[index]);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window.content, script);
        webkit_user_script_unref(script);
    }

    WebKitSettings* settings = page_settings(config.web_console_to_stdout);
    // An opaque page of ours paints fast enough in software; the GL compositor would keep its
    // buffers in the web process for the life of the program. A transparent window (the
    // overlay) keeps it: without it, WebKitGTK does not hand the window premultiplied colours.
    if (!transparent) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The windows share one web process: another one would hold a second copy of the engine
    // (about 90 MB) for two small pages of our own. The page's scripts run as fast there while
    // the other window is hidden (WebKit throttles a hidden page, not its process), and when
    // the process ends, each page reloads itself (on_web_process_terminated).
    WebKitWebView* related = nullptr;
    for (const auto& [label, other] : windows) {
        if (other->view != nullptr) {
            related = other->view;
            break;
        }
    }
    if (related != nullptr) {
        window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", window.content,
                                                   "settings", settings, nullptr));
    } else {
        window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                   "user-content-manager", window.content,
                                                   "settings", settings, nullptr));
    }
    g_object_unref(settings);
    if (transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(window.view, &clear);
    }

    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(window.view, "create", G_CALLBACK(on_create), &window);
    g_signal_connect(window.view, "permission-request", G_CALLBACK(on_permission), &window);
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(window.view, "load-failed", G_CALLBACK(on_load_failed), &window);
    g_signal_connect(window.view, "user-message-received", G_CALLBACK(on_user_message), &window);
    g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     &window);

    gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
    gtk_widget_show(GTK_WIDGET(window.view));
}

}  // namespace quillan
