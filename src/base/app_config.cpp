#include "base/app_config.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/service_settings.hpp"
#include "base/strict_json.hpp"

namespace quillan {

// config/quillan.json, embedded by the build.
extern const std::string_view EMBEDDED_APP_CONFIG;

namespace {

// The window definition of the configuration over the shell's defaults. Only what the program
// departs from is written in the file.
Result<WindowOptions> window_from_json(const Json& value, const std::string& path) {
    const auto fields = TRY(RecordFields::read(
        value, "struct WindowConfig",
        {"label", "url", "title", "width", "height", "minWidth", "minHeight", "center", "visible"},
        path));
    WindowOptions window;
    window.label = TRY(fields.required_string("label"));
    window.url = TRY(fields.required_string("url"));
    window.title = TRY(fields.string_or("title", ""));
    window.width = static_cast<int>(TRY(fields.u64_or("width", 800)));
    window.height = static_cast<int>(TRY(fields.u64_or("height", 600)));
    if (auto width = TRY(fields.optional_u64("minWidth")))
        window.min_width = static_cast<int>(*width);
    if (auto height = TRY(fields.optional_u64("minHeight"))) {
        window.min_height = static_cast<int>(*height);
    }
    window.center = TRY(fields.bool_or("center", false));
    window.visible = TRY(fields.bool_or("visible", true));
    return window;
}

// "default-src 'self'; style-src ...": the directives in file order, joined by "; ".
Result<std::string> policy_from_json(const Json& csp, const std::string& path) {
    if (!csp.is_object())
        return fail(json_type_error(csp, "a map", path));
    std::string policy;
    for (const auto& [directive, sources] : csp.items()) {
        const std::string text = TRY(read_json_string(sources, path + "." + directive));
        if (!policy.empty())
            policy += "; ";
        policy += directive;
        policy += ' ';
        policy += text;
    }
    return policy;
}

Result<UpdaterConfig> updater_from_json(const Json& value, const std::string& path) {
    const auto fields = TRY(RecordFields::read(value, "struct UpdaterConfig",
                                               {"endpoints", "pubkey", "windows"}, path));
    UpdaterConfig updater;
    const Json* endpoints = TRY(fields.require("endpoints"));
    if (!endpoints->is_array())
        return fail(json_type_error(*endpoints, "a sequence", fields.path_of("endpoints")));
    for (std::size_t index = 0; index < endpoints->size(); ++index) {
        updater.endpoints.push_back(TRY(read_json_string(
            (*endpoints)[index], fields.path_of("endpoints") + "[" + std::to_string(index) + "]")));
    }
    // Every check asks one address: there is no second one to fall back to.
    if (updater.endpoints.size() != 1) {
        return fail(AppError::json(fmt::format("{}: the updater takes exactly one endpoint",
                                               fields.path_of("endpoints"))));
    }
    updater.pubkey = TRY(fields.required_string("pubkey"));
    const auto windows =
        TRY(RecordFields::read(*TRY(fields.require("windows")), "struct WindowsUpdaterConfig",
                               {"installMode"}, fields.path_of("windows")));
    updater.install_mode = TRY(windows.required_string("installMode"));
    return updater;
}

// The add-on configuration: the updater's entry, and no other.
Result<UpdaterConfig> plugins_from_json(const Json& plugins, const std::string& path) {
    if (!plugins.is_object())
        return fail(json_type_error(plugins, "a map", path));
    for (const auto& [name, entry] : plugins.items()) {
        if (name != "updater") {
            return fail(AppError::json(fmt::format(
                "{}: no add-on but the updater takes a configuration entry ({})", path, name)));
        }
    }
    if (!plugins.contains("updater"))
        return fail(AppError::json(fmt::format("{}: missing field `updater`", path)));
    return updater_from_json(plugins.at("updater"), path + ".updater");
}

}  // namespace

Result<AppConfig> build_app_config() {
    const Json root = TRY(parse_strict_json(EMBEDDED_APP_CONFIG));
    const auto fields = TRY(
        RecordFields::read(root, "struct Config",
                           {"productName", "version", "identifier", "app", "plugins"}, "config"));
    AppConfig config;
    config.product_name = TRY(fields.required_string("productName"));
    config.version = TRY(fields.required_string("version"));
    config.identifier = TRY(fields.required_string("identifier"));

    const Json* app = TRY(fields.require("app"));
    const auto app_fields =
        TRY(RecordFields::read(*app, "struct AppSection", {"windows", "security"}, "config.app"));
    const Json* windows = TRY(app_fields.require("windows"));
    if (!windows->is_array())
        return fail(json_type_error(*windows, "a sequence", "config.app.windows"));
    for (std::size_t index = 0; index < windows->size(); ++index) {
        config.windows.push_back(TRY(window_from_json(
            (*windows)[index], "config.app.windows[" + std::to_string(index) + "]")));
    }
    const Json* security = TRY(app_fields.require("security"));
    const auto security_fields =
        TRY(RecordFields::read(*security, "struct Security", {"csp"}, "config.app.security"));
    config.content_security_policy =
        TRY(policy_from_json(*TRY(security_fields.require("csp")), "config.app.security.csp"));
    config.updater = TRY(plugins_from_json(*TRY(fields.require("plugins")), "config.plugins"));
    return config;
}

std::string update_manifest_url(const UpdaterConfig& updater) {
    return service_address(UPDATE_URL_VARIABLE,
                           updater.endpoints.empty() ? "" : updater.endpoints.front());
}

}  // namespace quillan
