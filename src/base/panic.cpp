#include "base/panic.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quillan {
namespace {

constexpr std::string_view UNKNOWN_LOCATION = "unknown location";
constexpr std::string_view UNKNOWN_MESSAGE = "unknown panic";
constexpr int PANIC_EXIT_STATUS = 101;

struct PanicInfo {
    std::string message;
    std::string location;
};

PanicInfo describe(std::exception_ptr panic) {
    PanicInfo info{std::string(UNKNOWN_MESSAGE), std::string(UNKNOWN_LOCATION)};
    if (!panic)
        return info;
    try {
        std::rethrow_exception(panic);
    } catch (const Panic& raised) {
        info.message = raised.what();
        info.location =
            fmt::format("{}:{}", raised.location().file_name(), raised.location().line());
    } catch (const std::exception& raised) {
        info.message = raised.what();
    } catch (...) {
        // Neither text nor location: the defaults stand.
    }
    return info;
}

std::string thread_name() {
    // Linux limits thread names to 15 bytes and the terminator.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name;
}

void report_to_stderr(const PanicInfo& info) {
    std::string report = fmt::format("thread '{}' panicked at {}:\n{}\n", thread_name(),
                                     info.location, info.message);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

// A panic raised while the terminate handler runs the hook would call the handler again;
// the second entry ends the process at once instead of looping.
std::atomic<bool> terminating{false};

[[noreturn]] void terminate_with_hook() {
    if (!terminating.exchange(true)) {
        panic_hook(std::current_exception());
    }
    _exit(PANIC_EXIT_STATUS);
}

}  // namespace

void panic(std::string message, std::source_location location) {
    throw Panic(std::move(message), location);
}

std::string panic_log_message(std::exception_ptr panic) {
    PanicInfo info = describe(std::move(panic));
    return fmt::format("[panic] {} at {}", info.message, info.location);
}

void panic_hook(std::exception_ptr panic) {
    // The hook runs at boundaries and inside the terminate handler: nothing may escape it.
    try {
        PanicInfo info = describe(std::move(panic));
        // The file gets the line; standard error gets only the report below.
        log_line(fmt::format("[panic] {} at {}", info.message, info.location));
        report_to_stderr(info);
    } catch (...) {
        std::fputs("panic hook failed while reporting a panic\n", stderr);
    }
}

bool catch_panic(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds with this; swallowing it aborts the process.
        throw;
    } catch (...) {
        panic_hook(std::current_exception());
        return false;
    }
}

void install_panic_hook() {
    std::set_terminate(terminate_with_hook);
}

}  // namespace quillan
