#include "base/window_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/strict_json.hpp"

namespace quillan {
namespace {

Result<std::int32_t> read_coordinate(const RecordFields& fields, std::string_view key) {
    const Json* value = TRY(fields.require(key));
    const std::int64_t number = TRY(read_json_i64(*value, fields.path_of(key)));
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        return fail(
            AppError::json(fmt::format("coordinate out of range at {}", fields.path_of(key))));
    }
    return static_cast<std::int32_t>(number);
}

Result<std::uint32_t> read_extent(const RecordFields& fields, std::string_view key) {
    const std::uint64_t number = TRY(fields.required_u64(key));
    if (number == 0 || number > std::numeric_limits<std::uint32_t>::max()) {
        return fail(AppError::json(fmt::format("size out of range at {}", fields.path_of(key))));
    }
    return static_cast<std::uint32_t>(number);
}

Result<WindowGeometry> read_geometry(const Json& value, const std::string& label) {
    const RecordFields fields = TRY(RecordFields::read(
        value, "a window geometry",
        {"x", "y", "width", "height", "maximized", "fullscreen", "decorations"}, label));
    WindowGeometry geometry;
    geometry.x = TRY(read_coordinate(fields, "x"));
    geometry.y = TRY(read_coordinate(fields, "y"));
    geometry.width = TRY(read_extent(fields, "width"));
    geometry.height = TRY(read_extent(fields, "height"));
    geometry.maximized = TRY(fields.bool_or("maximized", false));
    geometry.fullscreen = TRY(fields.bool_or("fullscreen", false));
    geometry.decorations = TRY(fields.bool_or("decorations", true));
    return geometry;
}

Result<WindowStates> parse_window_states(std::string_view text) {
    const Json root = TRY(parse_strict_json(text));
    if (!root.is_object()) {
        return fail(json_type_error(root, "a map of window geometries", ""));
    }
    WindowStates windows;
    // Iterating the underlying member list, not the lookup view, so that a label given twice is
    // seen and refused rather than silently resolved one way or the other.
    using Members = Json::object_t::Container;
    for (const auto& [label, value] :
         static_cast<const Members&>(root.get_ref<const Json::object_t&>())) {
        WindowGeometry geometry = TRY(read_geometry(value, label));
        if (!windows.emplace(label, geometry).second) {
            return fail(AppError::json(fmt::format("duplicate window `{}`", label)));
        }
    }
    return windows;
}

Json geometry_to_json(const WindowGeometry& geometry) {
    Json entry = Json::object();
    entry["x"] = geometry.x;
    entry["y"] = geometry.y;
    entry["width"] = geometry.width;
    entry["height"] = geometry.height;
    entry["maximized"] = geometry.maximized;
    entry["fullscreen"] = geometry.fullscreen;
    entry["decorations"] = geometry.decorations;
    return entry;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path folder,
                                   std::vector<std::string> excluded_labels)
    : folder_(std::move(folder)), excluded_(std::move(excluded_labels)) {}

bool WindowStateStore::is_excluded(std::string_view label) const {
    return std::find(excluded_.begin(), excluded_.end(), label) != excluded_.end();
}

const WindowStates& WindowStateStore::load() {
    windows_.clear();
    // A missing or damaged file only costs the windows their last place, so it is not reported;
    // the next save replaces it with a good one.
    const Result<std::string> bytes = read_file_bytes(file_path());
    if (!bytes) {
        return windows_;
    }
    Result<WindowStates> parsed = parse_window_states(*bytes);
    if (!parsed) {
        return windows_;
    }
    windows_ = std::move(*parsed);
    std::erase_if(windows_, [this](const auto& entry) { return is_excluded(entry.first); });
    return windows_;
}

std::optional<WindowGeometry> WindowStateStore::saved(std::string_view label) const {
    if (is_excluded(label)) {
        return std::nullopt;
    }
    const auto found = windows_.find(label);
    if (found == windows_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void WindowStateStore::record(std::string_view label, const WindowGeometry& geometry) {
    if (is_excluded(label)) {
        return;
    }
    windows_.insert_or_assign(std::string(label), geometry);
}

Status WindowStateStore::save() const {
    Json root = Json::object();
    for (const auto& [label, geometry] : windows_) {
        root[label] = geometry_to_json(geometry);
    }
    const std::string text = TRY(dump_pretty(root));
    return write_file_atomic(file_path(), text);
}

}  // namespace quillan
