// The own origin: the web context every window shares, and the scheme handler that serves the
// embedded assets under "quillan://localhost" with their type and, for pages, the policy.
#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/data_dir.hpp"
#include "base/log.hpp"
#include "shell/bridge.hpp"
#include "shell/page_files_protocol.hpp"
#include "shell/shell_core.hpp"

namespace quillan {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    shell::run_guarded([&] { core->serve(request); });
}

void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void release_body(gpointer body) {
    delete static_cast<std::string*>(body);
}

}  // namespace

bool view_is_own_origin(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && shell::is_own_origin(uri);
}

void ShellCore::create_web_context() {
    // The pages keep their storage between runs, beside the program's other files.
    const std::filesystem::path data_dir = config.web_data_dir.value_or(
        xdg_base_dir("XDG_DATA_HOME", ".local/share") / config.app.identifier / "webview");
    const std::filesystem::path cache_dir = config.web_cache_dir.value_or(
        xdg_base_dir("XDG_CACHE_HOME", ".cache") / config.app.identifier / "webview");
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // Two pages of our own, served from memory, that never navigate: no memory cache of
    // resources and no page kept for going back.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (config.web_extensions_dir) {
        webkit_web_context_set_web_extensions_directory(web_context,
                                                        config.web_extensions_dir->c_str());
    }

    const std::string scheme(shell::OWN_SCHEME);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this,
                                           nullptr);
    // Secure, so the pages may open the microphone; CORS-enabled, so module scripts and the
    // audio worklet load. WebKit grants both by default today; being explicit keeps it so.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void ShellCore::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == nullptr)
        path = "/";
    // Another host under the scheme would be another origin: it gets nothing.
    if (uri == nullptr || !shell::is_own_origin(uri)) {
        finish_not_found(request, path);
        return;
    }
    constexpr std::string_view STREAMS = "/streams/";
    if (std::string_view(path).starts_with(STREAMS)) {
        serve_page_stream(request, std::string_view(path).substr(STREAMS.size()));
        return;
    }
    std::optional<ServedAsset> served =
        serve_asset(*config.assets, path, config.app.content_security_policy);
    if (!served) {
        finish_not_found(request, path);
        return;
    }

    // The stream reads the decompressed body in place; it is freed with the last reference.
    auto* body = new std::string(std::move(served->body));
    const auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), release_body, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    if (served->content_security_policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void ShellCore::serve_page_stream(WebKitURISchemeRequest* request, std::string_view name) {
    // Only the page a stream was offered to gets it: the window is the one whose web view asks.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    ShellWindow* owner = nullptr;
    for (auto& [label, window] : windows) {
        if (window->view == view)
            owner = window.get();
    }
    if (owner == nullptr || !view_is_own_origin(view)) {
        finish_not_found(request, webkit_uri_scheme_request_get_path(request));
        return;
    }
    const auto found = owner->page_streams.find(name);
    if (found == owner->page_streams.end()) {
        finish_not_found(request, webkit_uri_scheme_request_get_path(request));
        return;
    }
    // A socket or a pipe is pollable: WebKit reads it from the main loop as the bytes come,
    // without a thread. A file (bytes all there already) is read through GIO's threads.
    GInputStream* stream = g_unix_input_stream_new(found->second.release(), TRUE);
    owner->page_streams.erase(found);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void ShellCore::hand_over_page_file(ShellWindow& window, WebKitUserMessage* message) {
    auto answer = [&](const char* reason) {
        webkit_user_message_send_reply(
            message,
            webkit_user_message_new(shell::PAGE_FILE_MESSAGE, g_variant_new_string(reason)));
    };
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
        answer("no stream was named");
        return;
    }
    // The message comes from this window's web process for its page; a page of another
    // origin in it gets nothing, as its fetch would not.
    if (!view_is_own_origin(window.view)) {
        answer("the page is not the program's own");
        return;
    }
    const auto found = window.page_streams.find(g_variant_get_string(parameters, nullptr));
    if (found == window.page_streams.end()) {
        answer("no such stream was offered to this page");
        return;
    }
    // Only a file is there whole; a socket or a pipe is read as its bytes come, by a fetch.
    struct stat status {};
    if (::fstat(found->second.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        answer("the stream is not a file");
        return;
    }
    UniqueFd file = std::move(found->second);
    window.page_streams.erase(found);
    GUnixFDList* fds = g_unix_fd_list_new();
    GError* error = nullptr;
    const bool appended = g_unix_fd_list_append(fds, file.get(), &error) >= 0;  // a copy
    if (!appended) {
        log_fmt("[shell] a page file could not be handed over: {}", error->message);
        g_error_free(error);
        g_object_unref(fds);
        answer("the file could not be handed over");
        return;
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new_with_fd_list(shell::PAGE_FILE_MESSAGE, nullptr, fds));
    g_object_unref(fds);
}

}  // namespace quillan
