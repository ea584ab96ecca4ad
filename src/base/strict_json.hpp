// The one strict JSON reader of the program's data files, and helpers to read records from it.
//
// Strict: UTF-8 without a byte-order mark, no comments, no trailing commas, nothing but white
// space after the one value, an empty text refused. Objects keep every member in the order
// given, duplicates included, so that a record reader can refuse a known key given twice while
// skipping unknown keys whatever they hold. Error messages carry the reason and the position
// (line and column), or the path of the offending value; never bytes of the input, which may be
// secret (an API key, a token).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"

namespace quillan {

using Json = nlohmann::ordered_json;

// Parses one JSON text by the strict rules; `Json` error on failure, worded
// "{reason} at line {L} column {C}": both 1-based, the column counted in bytes.
[[nodiscard]] Result<Json> parse_strict_json(std::string_view text);

// A JSON text handed over in pieces, so that a large file need not be held whole.
class JsonTextSource {
  public:
    virtual ~JsonTextSource() = default;
    // The next piece of the text, which stays valid until the next call; empty at the end.
    [[nodiscard]] virtual Result<std::string_view> next_piece() = 0;
};

// Parses the text of `source` by the same rules and with the same messages as
// `parse_strict_json`. When the top-level value is an array, each element is passed to `element`
// as soon as it is complete and then dropped, and the answer is an empty array: the tree of the
// whole text is never held. Any other top-level value is answered whole. The first error of
// `element` or of the source ends the parse and is the answer.
[[nodiscard]] Result<Json> parse_strict_json_elements(JsonTextSource& source,
                                                      const std::function<Status(Json)>& element);

// Renders with a two-space indent (or compactly), non-ASCII as UTF-8, no final line break.
// `Json` error when a string is not valid UTF-8.
[[nodiscard]] Result<std::string> dump_pretty(const Json& value);
[[nodiscard]] Result<std::string> dump_compact(const Json& value);

// The text, or null when there is none: how every record writes an optional string.
[[nodiscard]] inline Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// What a value is, in the words of the reader's messages: "null", "a boolean", "a string",
// "an integer", "a floating point", "a sequence", "a map".
[[nodiscard]] std::string_view json_kind_name(const Json& value);

// Follows a JSON text a byte at a time and tells which bytes lie inside strings, for code that
// scans a text without parsing it.
class JsonStringScan {
  public:
    // Takes the next byte: true when it belongs to a string, its two quotes included.
    bool in_string(char byte) {
        if (inside_) {
            if (escaped_)
                escaped_ = false;
            else if (byte == '\\')
                escaped_ = true;
            else if (byte == '"')
                inside_ = false;
            return true;
        }
        inside_ = byte == '"';
        return inside_;
    }

  private:
    bool inside_ = false;
    bool escaped_ = false;
};

// "invalid type: {kind}, expected {expected} at {path}"; " at {path}" is left off when `path`
// is empty (the top-level value). The same holds for every message below that names a path.
[[nodiscard]] AppError json_type_error(const Json& got, std::string_view expected,
                                       std::string_view path);

// Typed reads of single values; `path` names the value in error messages ("notes[3].id").
[[nodiscard]] Result<std::string> read_json_string(const Json& value, std::string_view path);
[[nodiscard]] Result<bool> read_json_bool(const Json& value, std::string_view path);
// A JSON integer from 0 to 2^64-1; fractions, exponents and negative numbers are refused.
[[nodiscard]] Result<std::uint64_t> read_json_u64(const Json& value, std::string_view path);
// A JSON integer from -2^63 to 2^63-1; fractions and exponents are refused.
[[nodiscard]] Result<std::int64_t> read_json_i64(const Json& value, std::string_view path);

// Whether a record may also be given as an array of its values, in the order of its keys.
enum class PositionalForm : std::uint8_t {
    Refused,
    // The array holds one value for every key, no more and no fewer; a null stands for an
    // absent value where the record allows one.
    EveryValue,
};

// The known members of one record object. Unknown keys are skipped; a known key given twice
// is refused ("duplicate field `{}`"); a value that is not an object (nor, where allowed, an
// array) is refused ("invalid type: {kind}, expected {record}"). An array of the wrong length is
// refused as "invalid length {n}, expected {record} with {keys} elements".
class RecordFields {
  public:
    // `known` lists the keys in the record's order, which is also the order of the array form.
    [[nodiscard]] static Result<RecordFields> read(
        const Json& value, std::string_view record, std::initializer_list<std::string_view> known,
        std::string path, PositionalForm positional = PositionalForm::Refused);

    // The value of a known key, or null when the key is absent.
    [[nodiscard]] const Json* find(std::string_view key) const;
    // The value of a key that must be there ("missing field `{}`").
    [[nodiscard]] Result<const Json*> require(std::string_view key) const;
    // The path of a member, for messages: "{path}.{key}", or "{key}" under an empty path.
    [[nodiscard]] std::string path_of(std::string_view key) const;

    // Required text, boolean and numbers.
    [[nodiscard]] Result<std::string> required_string(std::string_view key) const;
    [[nodiscard]] Result<bool> required_bool(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> required_u64(std::string_view key) const;
    // Absent or null mean none.
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
    // Absent means the default; null is refused like any other wrong type.
    [[nodiscard]] Result<std::string> string_or(std::string_view key, std::string fallback) const;
    [[nodiscard]] Result<bool> bool_or(std::string_view key, bool fallback) const;
    [[nodiscard]] Result<std::uint64_t> u64_or(std::string_view key, std::uint64_t fallback) const;
    [[nodiscard]] Result<std::vector<std::string>> string_list_or(
        std::string_view key, std::vector<std::string> fallback) const;

  private:
    RecordFields(std::string path, std::vector<std::pair<std::string_view, const Json*>> members)
        : path_(std::move(path)), members_(std::move(members)) {}

    std::string path_;
    std::vector<std::pair<std::string_view, const Json*>> members_;
};

}  // namespace quillan
