// Panics: the response to a broken internal expectation, never an error value for a caller.
// A panic is thrown as `Panic`; every thread entry, task and callback boundary catches it with
// `catch_panic`, which runs the panic hook: the line "[panic] {} at {}" goes to the log file
// only, and the runtime-style report goes to standard error.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace quillan {

class Panic : public std::runtime_error {
  public:
    Panic(std::string message, std::source_location location)
        : std::runtime_error(std::move(message)), location_(location) {}
    [[nodiscard]] const std::source_location& location() const { return location_; }

  private:
    std::source_location location_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// The hook itself: logs the panic line for the exception and writes the standard report to
// standard error. Exceptions that are not `Panic` have no location; those that are not
// `std::exception` have no message ("unknown panic").
void panic_hook(std::exception_ptr panic);

// The texts the hook uses, for tests: "[panic] {message} at {location}".
[[nodiscard]] std::string panic_log_message(std::exception_ptr panic);

// Runs `body`; a panic escaping it runs the hook and is swallowed. Returns false after a panic.
bool catch_panic(const std::function<void()>& body);

// Installs the process-wide hook for panics that reach no boundary (std::terminate): the hook
// runs, then the process ends with status 101.
void install_panic_hook();

}  // namespace quillan
