// The arguments of one page call, read by key: the readers that the shell's own commands and
// the program's share, so that a wrong argument is worded the same wherever it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/strict_json.hpp"

namespace quillan {

// What an argument is read as.
enum class ArgumentKind : std::uint8_t {
    String,
    Boolean,
    U32,
    U64,
    StringList,
    Note,
};

// One argument as a command body asked for it.
struct ArgumentRead {
    std::string key;
    ArgumentKind kind = ArgumentKind::String;
    bool optional = false;  // absent or null reads as none
};

// Reads a command's arguments by key, in the order the command declares them. The first
// argument that cannot be read fails the call with the `Other` error
// "invalid args `{key}` for command `{name}`: {reason}", whose sentence is that text and which
// logs nothing. A key no argument reads is ignored.
class ArgumentReader {
  public:
    // With `reads`, every read is noted there, in order, before the value is looked at, so that
    // the keys and kinds a registered body reads can be checked without a page.
    ArgumentReader(std::string_view command, const std::optional<Json>& args,
                   std::vector<ArgumentRead>* reads = nullptr)
        : command_(command), args_(args), reads_(reads) {}

    [[nodiscard]] Result<std::string> string(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;
    [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
    [[nodiscard]] Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    [[nodiscard]] Result<std::vector<std::string>> string_list(std::string_view key) const;

  protected:
    // For the readers a layer above adds (a record of its own): notes the read, then gives the
    // required value under `key`, or the argument error of a missing key or a bytes payload.
    [[nodiscard]] Result<const Json*> required_value(std::string_view key, ArgumentKind kind) const;
    // The argument error of a value under `key` that its reader refused with `error`.
    [[nodiscard]] AppError invalid_value(std::string_view key, const AppError& error) const;

  private:
    void note_read(std::string_view key, ArgumentKind kind, bool optional) const;

    std::string_view command_;
    const std::optional<Json>& args_;
    std::vector<ArgumentRead>* reads_;
};

}  // namespace quillan
