#include "base/uuid.hpp"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

namespace quillan {

std::string random_uuid_v4() {
    // sodium_init is idempotent and thread-safe; randombytes_buf needs it done once.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string id;
    id.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10)
            id.push_back('-');
        id += fmt::format("{:02x}", bytes[index]);
    }
    return id;
}

}  // namespace quillan
