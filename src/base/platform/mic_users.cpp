/*
 * Turns an application's name into a key for comparison, byte by byte, with no locale or shared
 * state.
 */
#include "base/platform/mic_users.hpp"

#include <algorithm>

namespace quillan {

namespace {

bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string holder_key_name(std::string_view name) {
    std::string path(name);
    // Entries of programs outside a package keep their full path with "#" for the separators.
    std::replace(path.begin(), path.end(), '#', '\\');
    const auto separator = path.find_last_of("\\/");
    // This view points into `path`, which must stay unchanged until `key` copies the text.
    std::string_view last = path;
    if (separator != std::string::npos)
        last.remove_prefix(separator + 1);
    // Trimming follows the cut, so "/opt/ Zoom " gives "zoom"; an all-blank rest gives an empty
    // key.
    while (!last.empty() && is_blank_byte(last.front()))
        last.remove_prefix(1);
    while (!last.empty() && is_blank_byte(last.back()))
        last.remove_suffix(1);
    std::string key(last);
    for (char& c : key) {
        // Other bytes, UTF-8 sequences included, pass unchanged.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace quillan
