// Random identifiers.
#pragma once

#include <string>

namespace quillan {

// A random version-4 UUID: 36 characters, lower-case hexadecimal digits and hyphens.
[[nodiscard]] std::string random_uuid_v4();

}  // namespace quillan
