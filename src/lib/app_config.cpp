/*
 * Turns the JSON text embedded at build time into an AppConfig. The build goes from the outside
 * in: the root's identity strings, then the "app" section with its windows and its security
 * policy. Each level passes its own path down, so an error names the exact place of the bad value.
 * The first failure is returned at once, and no half-filled configuration reaches the caller.
 */
#include "lib/app_config.hpp"

#include <string_view>

#include "storage/strict_json.hpp"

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
    // The fallbacks here and below repeat the initialisers of WindowOptions (800 by 600, not
    // centred, visible), so a changed default has to be changed in both places.
    window.width = static_cast<int>(TRY(fields.u64_or("width", 800)));
    window.height = static_cast<int>(TRY(fields.u64_or("height", 600)));
    // A minimum has no fallback: when the field is absent the optional stays empty, which is
    // different from a minimum of 0.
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
        // The separator goes before each directive but the first, so none trails: "a" with "x" and
        // "b" with "y" give "a x; b y". An empty map gives an empty policy.
        if (!policy.empty())
            policy += "; ";
        policy += directive;
        policy += ' ';
        policy += text;
    }
    return policy;
}

}  // namespace

Result<AppConfig> build_app_config() {
    const Json root = TRY(parse_strict_json(EMBEDDED_APP_CONFIG));
    const auto fields = TRY(RecordFields::read(
        root, "struct Config", {"productName", "version", "identifier", "app"}, "config"));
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
    // Windows keep the order of the array, and the index goes into the path: a fault in the second
    // one is reported under "config.app.windows[1]".
    for (std::size_t index = 0; index < windows->size(); ++index) {
        config.windows.push_back(TRY(window_from_json(
            (*windows)[index], "config.app.windows[" + std::to_string(index) + "]")));
    }
    const Json* security = TRY(app_fields.require("security"));
    const auto security_fields =
        TRY(RecordFields::read(*security, "struct Security", {"csp"}, "config.app.security"));
    config.content_security_policy =
        TRY(policy_from_json(*TRY(security_fields.require("csp")), "config.app.security.csp"));
    return config;
}

}  // namespace quillan
