#include "base/strict_json.hpp"

#include <algorithm>
#include <array>
#include <iterator>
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
// readers must see duplicates to refuse them. Given an element sink, it hands each finished
// element of a top-level array to it instead of keeping it.
class TreeBuilder final : public nlohmann::json_sax<Json> {
  public:
    explicit TreeBuilder(Json& root, const std::function<Status(Json)>* element_sink = nullptr)
        : root_(root), element_sink_(element_sink) {}

    bool null() override { return add_scalar(Json(nullptr)); }
    bool boolean(bool value) override { return add_scalar(Json(value)); }
    bool number_integer(number_integer_t value) override { return add_scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add_scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return add_scalar(Json(value));
    }
    bool string(string_t& value) override { return add_scalar(Json(std::move(value))); }
    bool binary(binary_t& value) override { return add_scalar(Json::binary(std::move(value))); }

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
    [[nodiscard]] const std::optional<AppError>& element_error() const { return element_error_; }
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

    bool add_scalar(Json value) {
        add(std::move(value));
        return hand_over_finished_element();
    }

    bool open(Json container) {
        Json* slot = add(std::move(container));
        open_.push_back(slot);
        return true;
    }

    bool close() {
        open_.pop_back();
        return hand_over_finished_element();
    }

    // Called after each value ends: when it was an element of the top-level array, the sink
    // takes it. Stops the parse when the sink refuses it.
    bool hand_over_finished_element() {
        if (element_sink_ == nullptr || open_.size() != 1 || !open_.front()->is_array()) {
            return true;
        }
        auto& elements = open_.front()->get_ref<Json::array_t&>();
        Json finished = std::move(elements.back());
        elements.pop_back();
        Status taken = (*element_sink_)(std::move(finished));
        if (!taken) {
            element_error_ = std::move(taken).error();
            return false;
        }
        return true;
    }

    Json& root_;
    const std::function<Status(Json)>* element_sink_;
    std::optional<AppError> element_error_;
    std::vector<Json*> open_;
    std::string pending_key_;
    std::size_t consumed_ = 0;
    std::optional<std::string_view> reason_;
};

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

AppError byte_order_mark_error() {
    return AppError::json(std::string("a byte-order mark is not allowed at line 1 column 1"));
}

AppError syntax_error(std::string_view reason, TextPosition position) {
    return AppError::json(
        fmt::format("{} at line {} column {}", reason, position.line, position.column));
}

// Hands the parser the bytes of a source one at a time. The parser reports where it stopped as
// a count of bytes, and that byte is one of the last three handed over (it may have put one
// back, or read past the end), so where the last three lines began is kept for the message.
class PieceReader {
  public:
    explicit PieceReader(JsonTextSource& source) : source_(source) {}

    [[nodiscard]] bool at_end() {
        return ended_ || (position_in_piece_ == piece_.size() && !next_piece());
    }
    [[nodiscard]] const char& current() const { return piece_[position_in_piece_]; }

    void advance() {
        const char byte = piece_[position_in_piece_++];
        if (handed_ < BYTE_ORDER_MARK.size()) {
            leading_mark_bytes_ += byte == BYTE_ORDER_MARK[handed_] ? 1 : 0;
            // A byte-order mark ends the text at once: the library would skip it unseen.
            ended_ = saw_byte_order_mark();
        }
        ++handed_;
        if (byte == '\n') {
            line_breaks_ += 1;
            std::copy_backward(line_starts_.begin(), line_starts_.end() - 1, line_starts_.end());
            line_starts_[0] = handed_;
        }
    }

    // Where the byte after the first `consumed` ones stands; as `position_of` counts.
    [[nodiscard]] TextPosition position_of(std::size_t consumed) const {
        const std::size_t offending = std::min(consumed == 0 ? 0 : consumed - 1, handed_);
        std::size_t later_breaks = 0;
        while (later_breaks + 1 < line_starts_.size() && line_starts_[later_breaks] > offending) {
            ++later_breaks;
        }
        const std::size_t line_start = std::min(line_starts_[later_breaks], offending);
        return TextPosition{1 + line_breaks_ - std::min(later_breaks, line_breaks_),
                            offending - line_start + 1};
    }

    [[nodiscard]] bool saw_byte_order_mark() const {
        return leading_mark_bytes_ == BYTE_ORDER_MARK.size();
    }
    [[nodiscard]] const std::optional<AppError>& read_error() const { return read_error_; }

  private:
    bool next_piece() {
        Result<std::string_view> piece = source_.next_piece();
        if (!piece) {
            read_error_ = std::move(piece).error();
        }
        if (!piece || piece->empty()) {
            ended_ = true;
            return false;
        }
        piece_ = *piece;
        position_in_piece_ = 0;
        return true;
    }

    JsonTextSource& source_;
    std::string_view piece_;
    std::size_t position_in_piece_ = 0;
    std::size_t handed_ = 0;
    std::size_t leading_mark_bytes_ = 0;
    bool ended_ = false;
    std::optional<AppError> read_error_;
    std::size_t line_breaks_ = 0;
    // Where the last three lines began, the latest first; 0 before the first line breaks.
    std::array<std::size_t, 3> line_starts_{};
};

// The parser's view of a `PieceReader`: an input iterator, equal to the default one at the end.
class PieceIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    PieceIterator() = default;
    explicit PieceIterator(PieceReader& reader) : reader_(&reader) {}

    reference operator*() const { return reader_->current(); }
    PieceIterator& operator++() {
        reader_->advance();
        return *this;
    }
    PieceIterator operator++(int) {
        PieceIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const PieceIterator& other) const { return ended() == other.ended(); }

  private:
    [[nodiscard]] bool ended() const { return reader_ == nullptr || reader_->at_end(); }

    PieceReader* reader_ = nullptr;
};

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
        return fail(byte_order_mark_error());
    }
    Json root;
    TreeBuilder builder(root);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                                        Json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    if (builder.failed()) {
        return fail(syntax_error(builder.reason(), position_of(text, builder.consumed())));
    }
    if (!parsed) {
        return fail(AppError::json(std::string("the JSON text could not be read")));
    }
    return root;
}

Result<Json> parse_strict_json_elements(JsonTextSource& source,
                                        const std::function<Status(Json)>& element) {
    PieceReader reader(source);
    Json root;
    TreeBuilder builder(root, &element);
    const bool parsed = Json::sax_parse(PieceIterator(reader), PieceIterator(), &builder,
                                        Json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    if (reader.read_error()) {
        return fail(*reader.read_error());
    }
    if (reader.saw_byte_order_mark()) {
        return fail(byte_order_mark_error());
    }
    if (builder.element_error()) {
        return fail(*builder.element_error());
    }
    if (builder.failed()) {
        return fail(syntax_error(builder.reason(), reader.position_of(builder.consumed())));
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
