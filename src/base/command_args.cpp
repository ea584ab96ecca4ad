/*
 * Reads a command's arguments out of its JSON payload and words every failure alike. Each public
 * reader first notes the read, then hands a small typed reader to read_required or read_optional,
 * which look up the key, run it and wrap its error with the key and the command. Errors of the
 * lookup itself are already worded and pass through unwrapped. An ArgumentReader keeps only a view
 * of the command name and a reference to the payload, so both must outlive it.
 */
#include "base/command_args.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace quillan {
namespace {

AppError argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return AppError::other(
        fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// The reader's own words, without the "JSON error: " of the error's display text.
std::string reader_message(const AppError& error) {
    // The wrapped source carries the bare message; an error without one falls back to its display
    // text.
    if (const WrappedError* source = error.source())
        return source->text();
    return error.display();
}

// The value under `key`; null when the payload has no such key. A payload that is JSON but
// not an object holds no keys at all.
Result<const Json*> find_argument(std::string_view command, const std::optional<Json>& args,
                                  std::string_view key) {
    // A bytes payload is an error even for an optional argument. A missing key is not an error
    // yet: it comes back as null, and read_required and read_optional each answer that in their
    // own way.
    if (!args.has_value()) {
        return fail(argument_error(
            command, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                        "payload",
                        command, key)));
    }
    if (!args->is_object())
        return nullptr;
    const auto found = args->find(key);
    if (found == args->end())
        return nullptr;
    // Points into the payload, so it is good only while that lives unchanged.
    return &*found;
}

// Reads a required argument with `read`, which turns one JSON value into the argument.
template <typename Read>
auto read_required(std::string_view command, const std::optional<Json>& args, std::string_view key,
                   Read read) -> decltype(read(std::declval<const Json&>())) {
    const Json* value = TRY(find_argument(command, args, key));
    // This catches only a missing key. A JSON null under the key gives a valid pointer and goes on
    // to the typed reader, which decides about it.
    if (value == nullptr) {
        return fail(argument_error(
            command, key, fmt::format("command {} missing required key {}", command, key)));
    }
    auto result = read(*value);
    if (!result)
        return fail(argument_error(command, key, reader_message(result.error())));
    return result;
}

// Reads an optional argument: absent or null is none.
template <typename Read>
auto read_optional(std::string_view command, const std::optional<Json>& args, std::string_view key,
                   Read read)
    -> Result<std::optional<typename decltype(read(std::declval<const Json&>()))::value_type>> {
    const Json* value = TRY(find_argument(command, args, key));
    if (value == nullptr || value->is_null())
        return std::nullopt;
    auto result = read(*value);
    // A value that is present but refused fails the call; it does not fall back to none.
    if (!result)
        return fail(argument_error(command, key, reader_message(result.error())));
    return std::move(result).value();
}

// Top-level values are read without a path: the key already leads the message.
Result<std::string> read_string(const Json& value) {
    return read_json_string(value, "");
}

Result<bool> read_boolean(const Json& value) {
    return read_json_bool(value, "");
}

Result<std::uint64_t> read_u64(const Json& value) {
    return read_json_u64(value, "");
}

// Checks integer, then sign, then size. The sign has to come before the unsigned read, where -1
// would turn into 18446744073709551615 and be reported as too large. 4294967295 is accepted,
// 4294967296 is refused.
Result<std::uint32_t> read_u32(const Json& value) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
    if (!value.is_number_integer())
        return fail(json_type_error(value, "u32", ""));
    // The unsigned test comes first because a value above the int64 range could look negative when
    // read as int64.
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return fail(AppError::json("invalid value: a negative integer, expected u32"));
    const auto number = value.get<std::uint64_t>();
    if (number > MAX) {
        return fail(
            AppError::json(fmt::format("invalid value: an integer above {}, expected u32", MAX)));
    }
    return static_cast<std::uint32_t>(number);
}

}  // namespace

// Can be const because it changes the caller's vector, not the reader. The key is copied, as the
// view may not outlast the call.
void ArgumentReader::note_read(std::string_view key, ArgumentKind kind, bool optional) const {
    if (reads_ != nullptr)
        reads_->push_back({.key = std::string(key), .kind = kind, .optional = optional});
}

Result<std::string> ArgumentReader::string(std::string_view key) const {
    note_read(key, ArgumentKind::String, false);
    return read_required(command_, args_, key, read_string);
}

Result<bool> ArgumentReader::boolean(std::string_view key) const {
    note_read(key, ArgumentKind::Boolean, false);
    return read_required(command_, args_, key, read_boolean);
}

Result<std::uint32_t> ArgumentReader::u32(std::string_view key) const {
    note_read(key, ArgumentKind::U32, false);
    return read_required(command_, args_, key, read_u32);
}

Result<std::uint64_t> ArgumentReader::u64(std::string_view key) const {
    note_read(key, ArgumentKind::U64, false);
    return read_required(command_, args_, key, read_u64);
}

Result<std::optional<std::string>> ArgumentReader::optional_string(std::string_view key) const {
    note_read(key, ArgumentKind::String, true);
    return read_optional(command_, args_, key, read_string);
}

Result<std::optional<bool>> ArgumentReader::optional_boolean(std::string_view key) const {
    note_read(key, ArgumentKind::Boolean, true);
    return read_optional(command_, args_, key, read_boolean);
}

Result<std::optional<std::uint32_t>> ArgumentReader::optional_u32(std::string_view key) const {
    note_read(key, ArgumentKind::U32, true);
    return read_optional(command_, args_, key, read_u32);
}

Result<std::optional<std::uint64_t>> ArgumentReader::optional_u64(std::string_view key) const {
    note_read(key, ArgumentKind::U64, true);
    return read_optional(command_, args_, key, read_u64);
}

Result<std::vector<std::string>> ArgumentReader::string_list(std::string_view key) const {
    note_read(key, ArgumentKind::StringList, false);
    // Elements are named from the key ("accepted[2]"), as the note's members are below.
    return read_required(
        command_, args_, key, [key](const Json& value) -> Result<std::vector<std::string>> {
            if (!value.is_array())
                return fail(json_type_error(value, "a sequence", ""));
            // An empty array gives an empty list. One refused element fails the whole read, and
            // read_required then puts the key and command in front of that element's message.
            std::vector<std::string> list;
            list.reserve(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) {
                list.push_back(TRY(read_json_string(value[i], fmt::format("{}[{}]", key, i))));
            }
            return list;
        });
}

// Hands out the value unread, as a pointer into the payload that is not null on success. A JSON
// null also passes, so the caller must check the type itself and can word a refusal through
// invalid_value.
Result<const Json*> ArgumentReader::required_value(std::string_view key, ArgumentKind kind) const {
    note_read(key, kind, false);
    return read_required(command_, args_, key,
                         [](const Json& value) -> Result<const Json*> { return &value; });
}

AppError ArgumentReader::invalid_value(std::string_view key, const AppError& error) const {
    return argument_error(command_, key, reader_message(error));
}

}  // namespace quillan
