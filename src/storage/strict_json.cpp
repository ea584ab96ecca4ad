#include "storage/strict_json.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace quillan {

namespace {

using Members = Json::object_t::Container;

// Where reading stopped, for messages: 1-based line, 1-based column counted in bytes. The
// parser reports how many bytes it consumed, the offending one included (one past the end when
// the text ran out).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

TextPosition position_of(std::string_view text, std::size_t consumed) {
    const std::size_t offending = std::min(consumed == 0 ? 0 : consumed - 1, text.size());
    const std::string_view before = text.substr(0, offending);
    TextPosition position;
    position.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    position.column = line_start == std::string_view::npos ? offending + 1 : offending - line_start;
    return position;
}

// How one of the library's syntax messages is told in the log. Only the fixed part of a message
// is ever looked at, and only to choose among these texts: the library quotes the input around
// the failure ("last read: '...'", "number overflow parsing '...'"), and the files hold keys and
// tokens.
struct SyntaxReason {
    std::string_view library_text;  // how the fixed part of the library's message begins
    std::string_view reason;
};

constexpr SyntaxReason LEXER_REASONS[] = {
    {"invalid string: missing closing quote", "unterminated string"},
    {"invalid string: control character", "unescaped control character in a string"},
    {"invalid string: ill-formed UTF-8 byte", "invalid UTF-8 in a string"},
    {"invalid string: ", "invalid escape in a string"},
    {"invalid number", "invalid number"},
    {"invalid literal", "invalid literal"},
    {"invalid BOM", "a byte-order mark is not allowed"},
    {"invalid comment", "comments are not allowed"},
};

// What was expected where the parser stopped, by the part of the text it was reading.
constexpr SyntaxReason CONTEXT_REASONS[] = {
    {"syntax error while parsing object key", "expected a string key"},
    {"syntax error while parsing object separator", "expected ':'"},
    {"syntax error while parsing object", "expected ',' or '}'"},
    {"syntax error while parsing array", "expected ',' or ']'"},
    {"syntax error while parsing value", "expected a value"},
};

constexpr std::string_view UNKNOWN_REASON = "syntax error";

// Identifiers of the library's exceptions: a syntax error, and a number too large for a double.
constexpr int LIBRARY_SYNTAX_ERROR = 101;
constexpr int LIBRARY_NUMBER_OVERFLOW = 406;

// One of the fixed texts above for the library's exception; never any of its own text.
std::string_view parse_error_reason(const nlohmann::detail::exception& error) {
    if (error.id == LIBRARY_NUMBER_OVERFLOW) {
        return "number out of range";
    }
    if (error.id != LIBRARY_SYNTAX_ERROR) {
        return UNKNOWN_REASON;
    }
    // "[json.exception.parse_error.101] parse error at line L, column C: syntax error while
    // parsing {context} - {detail}", where a lexer's detail ends in the quote of the input.
    std::string_view message = error.what();
    message = message.substr(0, message.find("; last read"));
    const std::size_t head_end = message.find(": ");
    if (head_end == std::string_view::npos) {
        return UNKNOWN_REASON;
    }
    message.remove_prefix(head_end + 2);
    const std::size_t detail_start = message.find(" - ");
    if (detail_start == std::string_view::npos) {
        return UNKNOWN_REASON;
    }
    const std::string_view context = message.substr(0, detail_start);
    const std::string_view detail = message.substr(detail_start + 3);
    for (const SyntaxReason& known : LEXER_REASONS) {
        if (detail.starts_with(known.library_text)) {
            return known.reason;
        }
    }
    if (detail.starts_with("unexpected end of input")) {
        return "unexpected end of input";
    }
    if (detail.ends_with("expected end of input")) {
        return "trailing characters";
    }
    for (const SyntaxReason& known : CONTEXT_REASONS) {
        if (context == known.library_text) {
            return known.reason;
        }
    }
    return UNKNOWN_REASON;
}

// Builds the tree from the parser's events. Unlike the library's own builder it appends object
// members to the underlying vector, so a key given twice stays twice, in order: the record
// readers must see duplicates to refuse them.
class TreeBuilder final : public nlohmann::json_sax<Json> {
  public:
    explicit TreeBuilder(Json& root) : root_(root) {}

    bool null() override { return add(Json(nullptr)) != nullptr; }
    bool boolean(bool value) override { return add(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return add(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return add(Json(value)) != nullptr;
    }
    bool string(string_t& value) override { return add(Json(std::move(value))) != nullptr; }
    bool binary(binary_t& value) override { return add(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t /*elements*/) override { return open(Json::object()); }
    bool key(string_t& value) override {
        pending_key_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }

    bool start_array(std::size_t /*elements*/) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) override {
        consumed_ = position;
        reason_ = parse_error_reason(error);
        return false;
    }

    [[nodiscard]] bool failed() const { return reason_.has_value(); }
    [[nodiscard]] std::size_t consumed() const { return consumed_; }
    [[nodiscard]] std::string_view reason() const { return *reason_; }

  private:
    // The parser sends a value only where one may stand, so the open container is the place.
    // Returns the stored value, which stays put while it is the innermost open container:
    // nothing is appended to its parent until it is closed.
    Json* add(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(pending_key_), std::move(value));
        pending_key_.clear();
        return &members.back().second;
    }

    bool open(Json container) {
        Json* slot = add(std::move(container));
        open_.push_back(slot);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    std::string pending_key_;
    std::size_t consumed_ = 0;
    std::optional<std::string_view> reason_;
};

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

Result<std::string> dump_with(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        // The library's text quotes the offending byte; say only what went wrong.
        return fail(AppError::json(std::string("a string is not valid UTF-8")));
    }
}

std::string member_path(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string at_path(std::string_view path) {
    return path.empty() ? std::string() : fmt::format(" at {}", path);
}

AppError invalid_value(std::string_view what, std::string_view expected, std::string_view path) {
    return AppError::json(
        fmt::format("invalid value: {}, expected {}{}", what, expected, at_path(path)));
}

}  // namespace

Result<Json> parse_strict_json(std::string_view text) {
    // The library would skip a byte-order mark without a word; the files are written without
    // one, so one in front means the file came from elsewhere.
    if (text.starts_with(BYTE_ORDER_MARK)) {
        return fail(
            AppError::json(std::string("a byte-order mark is not allowed at line 1 column 1")));
    }
    Json root;
    TreeBuilder builder(root);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                                        Json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    if (builder.failed()) {
        const TextPosition position = position_of(text, builder.consumed());
        return fail(AppError::json(fmt::format("{} at line {} column {}", builder.reason(),
                                               position.line, position.column)));
    }
    if (!parsed) {
        return fail(AppError::json(std::string("the JSON text could not be read")));
    }
    return root;
}

Result<std::string> dump_pretty(const Json& value) {
    return dump_with(value, 2);
}

Result<std::string> dump_compact(const Json& value) {
    return dump_with(value, -1);
}

std::string_view json_kind_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        case Json::value_t::number_float:
            return "a floating point";
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        case Json::value_t::binary:
            return "a byte array";
        case Json::value_t::discarded:
            break;
    }
    return "a discarded value";
}

AppError json_type_error(const Json& got, std::string_view expected, std::string_view path) {
    return AppError::json(fmt::format("invalid type: {}, expected {}{}", json_kind_name(got),
                                      expected, at_path(path)));
}

Result<std::string> read_json_string(const Json& value, std::string_view path) {
    if (!value.is_string()) {
        return fail(json_type_error(value, "a string", path));
    }
    return value.get_ref<const std::string&>();
}

Result<bool> read_json_bool(const Json& value, std::string_view path) {
    if (!value.is_boolean()) {
        return fail(json_type_error(value, "a boolean", path));
    }
    return value.get<bool>();
}

// The parser stores a non-negative integer as unsigned and a negative one as signed; a value
// built in code may hold a non-negative signed one, which is as good.
Result<std::uint64_t> read_json_u64(const Json& value, std::string_view path) {
    switch (value.type()) {
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case Json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            if (number < 0) {
                return fail(invalid_value("a negative integer", "u64", path));
            }
            return static_cast<std::uint64_t>(number);
        }
        default:
            return fail(json_type_error(value, "u64", path));
    }
}

Result<std::int64_t> read_json_i64(const Json& value, std::string_view path) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail(invalid_value("an integer above 9223372036854775807", "i64", path));
            }
            return static_cast<std::int64_t>(number);
        }
        default:
            return fail(json_type_error(value, "i64", path));
    }
}

Result<RecordFields> RecordFields::read(const Json& value, std::string_view record,
                                        std::initializer_list<std::string_view> known,
                                        std::string path, PositionalForm positional) {
    if (value.is_array() && positional == PositionalForm::EveryValue) {
        if (value.size() != known.size()) {
            return fail(
                AppError::json(fmt::format("invalid length {}, expected {} with {} elements{}",
                                           value.size(), record, known.size(), at_path(path))));
        }
        std::vector<std::pair<std::string_view, const Json*>> members;
        members.reserve(known.size());
        std::size_t index = 0;
        // The names of `known` are the callers' literals, so they outlive the fields.
        for (const std::string_view key : known) {
            members.emplace_back(key, &value[index++]);
        }
        return RecordFields(std::move(path), std::move(members));
    }
    if (!value.is_object()) {
        return fail(json_type_error(value, record, path));
    }
    std::vector<std::pair<std::string_view, const Json*>> members;
    for (const auto& [key, member] :
         static_cast<const Members&>(value.get_ref<const Json::object_t&>())) {
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            continue;
        }
        const bool seen = std::any_of(members.begin(), members.end(),
                                      [&](const auto& taken) { return taken.first == key; });
        if (seen) {
            return fail(AppError::json(fmt::format("duplicate field `{}`{}", key, at_path(path))));
        }
        // The key's text lives in `value`, which outlives the fields by contract.
        members.emplace_back(std::string_view(key), &member);
    }
    return RecordFields(std::move(path), std::move(members));
}

const Json* RecordFields::find(std::string_view key) const {
    for (const auto& [name, member] : members_) {
        if (name == key) {
            return member;
        }
    }
    return nullptr;
}

Result<const Json*> RecordFields::require(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr) {
        return fail(AppError::json(fmt::format("missing field `{}`{}", key, at_path(path_))));
    }
    return member;
}

std::string RecordFields::path_of(std::string_view key) const {
    return member_path(path_, key);
}

Result<std::string> RecordFields::required_string(std::string_view key) const {
    const Json* member = TRY(require(key));
    return read_json_string(*member, path_of(key));
}

Result<bool> RecordFields::required_bool(std::string_view key) const {
    const Json* member = TRY(require(key));
    return read_json_bool(*member, path_of(key));
}

Result<std::uint64_t> RecordFields::required_u64(std::string_view key) const {
    const Json* member = TRY(require(key));
    return read_json_u64(*member, path_of(key));
}

Result<std::optional<std::string>> RecordFields::optional_string(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(TRY(read_json_string(*member, path_of(key))));
}

Result<std::optional<std::uint64_t>> RecordFields::optional_u64(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) {
        return std::optional<std::uint64_t>();
    }
    return std::optional<std::uint64_t>(TRY(read_json_u64(*member, path_of(key))));
}

Result<std::optional<std::int64_t>> RecordFields::optional_i64(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) {
        return std::optional<std::int64_t>();
    }
    return std::optional<std::int64_t>(TRY(read_json_i64(*member, path_of(key))));
}

Result<std::string> RecordFields::string_or(std::string_view key, std::string fallback) const {
    const Json* member = find(key);
    if (member == nullptr) {
        return fallback;
    }
    return read_json_string(*member, path_of(key));
}

Result<bool> RecordFields::bool_or(std::string_view key, bool fallback) const {
    const Json* member = find(key);
    if (member == nullptr) {
        return fallback;
    }
    return read_json_bool(*member, path_of(key));
}

Result<std::uint64_t> RecordFields::u64_or(std::string_view key, std::uint64_t fallback) const {
    const Json* member = find(key);
    if (member == nullptr) {
        return fallback;
    }
    return read_json_u64(*member, path_of(key));
}

Result<std::vector<std::string>> RecordFields::string_list_or(
    std::string_view key, std::vector<std::string> fallback) const {
    const Json* member = find(key);
    if (member == nullptr) {
        return fallback;
    }
    const std::string path = path_of(key);
    if (!member->is_array()) {
        return fail(json_type_error(*member, "a sequence", path));
    }
    std::vector<std::string> texts;
    texts.reserve(member->size());
    for (std::size_t index = 0; index < member->size(); ++index) {
        texts.push_back(
            TRY(read_json_string((*member)[index], fmt::format("{}[{}]", path, index))));
    }
    return texts;
}

}  // namespace quillan
