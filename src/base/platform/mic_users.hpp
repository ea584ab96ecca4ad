// Which applications are recording from a microphone at this moment, as the sound system can
// tell. The call detector asks every three seconds; the web pages ask for the names when their
// own recording cannot open the microphone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan {

// One reading of the microphone's users.
struct HolderScan {
    // The holder key of each application found recording, in the order the system listed them;
    // repeats stay. A holder key is what `holder_key_name` makes of the application's name.
    std::vector<std::string> holders;
    // How many recording streams were examined, in use or not.
    std::uint64_t scanned = 0;

    bool operator==(const HolderScan&) const = default;
};

class MicUsers {
  public:
    virtual ~MicUsers() = default;

    // The applications recording from a microphone now, the program's own streams left out;
    // none when the sound system cannot be asked. Bounded in time, safe from any thread, keeps
    // nothing between calls.
    [[nodiscard]] virtual std::optional<HolderScan> scan() = 0;
};

// The normal form of an application's name: every "#" read as "\", only the text after the last
// "\" or "/" (empty when the name ends with one), white space trimmed at both ends, ASCII letters
// lower-cased. "C:#Program Files#Zoom#bin#Zoom.exe" and "/usr/bin/Zoom" give "zoom.exe" and
// "zoom".
[[nodiscard]] std::string holder_key_name(std::string_view name);

}  // namespace quillan
