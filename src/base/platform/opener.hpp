// Hands a web address to the desktop's browser. The address travels as one argument of one
// program started directly, never through a command shell, so no character of it is
// interpreted.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace quillan {

class Opener {
  public:
    virtual ~Opener() = default;

    // Starts the opener for `url` and returns once it is running; does not wait for the
    // browser. `Internal` error with the operating system's text when it cannot be started.
    [[nodiscard]] virtual Status open_url(std::string_view url) = 0;
};

// The opener of the Linux desktops: `xdg-open {url}` found on PATH, with standard input,
// output and error as the program's own. The finished child is reaped on a thread of its own
// so no zombie stays behind.
class XdgOpener final : public Opener {
  public:
    // How the started program ended: its wait status as waitpid reports it.
    using ExitObserver = std::function<void(int wait_status)>;

    // `program` is looked up on PATH unless it contains a slash; `on_exit` (optional) is called
    // on the reaping thread.
    explicit XdgOpener(std::string program = "xdg-open", ExitObserver on_exit = {});

    [[nodiscard]] Status open_url(std::string_view url) override;

  private:
    std::string program_;
    ExitObserver on_exit_;
};

}  // namespace quillan
