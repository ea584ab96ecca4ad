/*
 * Drives a PulseAudio client connection on the calling thread, with no thread behind it. The loop
 * is made first, then the context on top of it, and the handshake that connect starts moves on
 * only while run_until turns the loop. Callers then start their requests on the context and wait
 * for them through run_until in the same way, so callbacks run inside iterate, on the thread that
 * waits. Teardown goes the other way round, the context before the loop it uses.
 */
#include "linux/pulse_connection.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>

#include <algorithm>

#include <fmt/format.h>

namespace quillan {

namespace {

// Bounds the sleep of one turn, so a cancel flag set by another thread is noticed within about 20
// ms even while the server is silent.
constexpr std::chrono::milliseconds STEP{20};

bool context_failed(pa_context* context) {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(Deadline deadline,
                                                                  const std::atomic<bool>* cancel) {
    // Owned from the first line, so each early return below frees what has been made so far; the
    // destructor accepts a null loop or context.
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->loop_ = pa_mainloop_new();
    if (connection->loop_ == nullptr)
        return fail(AppError::other("the sound server's main loop could not be made"));
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Quillan-Deruz");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.vornik.quillan");
    connection->context_ = pa_context_new_with_proplist(pa_mainloop_get_api(connection->loop_),
                                                        "Quillan-Deruz", properties);
    pa_proplist_free(properties);
    if (connection->context_ == nullptr)
        return fail(AppError::other("the sound server's client could not be made"));
    // Asking about the microphone must never start a sound server of its own.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(AppError::other(
            fmt::format("the sound server cannot be reached: {}", connection->last_error())));
    }
    pa_context* context = connection->context_;
    TRY(connection->run_until(
        [context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, deadline, cancel,
        "the sound server cannot be reached"));
    return connection;
}

PulseConnection::~PulseConnection() {
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr)
        pa_mainloop_free(loop_);
}

Status PulseConnection::run_until(const std::function<bool()>& done, Deadline deadline,
                                  const std::atomic<bool>* cancel, std::string_view what) {
    // The condition is tested first, so one that already holds succeeds even with the deadline
    // past or the flag set.
    while (!done()) {
        if (context_failed(context_))
            return fail(AppError::other(fmt::format("{}: {}", what, last_error())));
        if (cancel != nullptr && cancel->load())
            return fail(AppError::other(fmt::format("{}: given up", what)));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return fail(AppError::other(fmt::format("{}: no answer in time", what)));
        // Rounded up, so that 0.3 ms left waits 1 ms instead of becoming a zero timeout that
        // spins; with 50 ms left the wait is 20 ms.
        iterate(std::min(STEP, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
    return {};
}

void PulseConnection::iterate(std::chrono::milliseconds timeout) {
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    // The loop wants prepare, poll and dispatch in this order, and its timeout in microseconds: 20
    // ms becomes 20000.
    if (pa_mainloop_prepare(loop_, static_cast<int>(microseconds.count())) < 0)
        return;
    if (pa_mainloop_poll(loop_) < 0)
        return;
    (void)pa_mainloop_dispatch(loop_);
}

std::string PulseConnection::last_error() const {
    const int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    return pa_strerror(code);
}

}  // namespace quillan
