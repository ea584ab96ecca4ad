// The text of the clipboard and of the primary selection through GTK (the CLIPBOARD and PRIMARY
// selections of GDK's display). Callable from any thread: the GTK work runs on the main thread,
// and a caller elsewhere waits for its answer.
//
// This header knows no toolkit; only the shell's own sources do.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/app_error.hpp"
#include "base/platform/desktop.hpp"

namespace quillan {

// How long a caller waits for the main thread's answer before giving up.
inline constexpr std::chrono::milliseconds CLIPBOARD_ANSWER_TIMEOUT{2000};

class GtkClipboardText final : public ClipboardText {
  public:
    // Queues work for the main loop (the shell's `AppHandle::run_on_main`).
    using RunOnMain = std::function<void(std::function<void()>)>;

    // Build it on the main thread, after GTK is initialised: calls from that thread run their
    // GTK work at once instead of queueing it.
    explicit GtkClipboardText(RunOnMain run_on_main,
                              std::chrono::milliseconds patience = CLIPBOARD_ANSWER_TIMEOUT);

    // Asks the selection's owner for text. None when the selection has no owner or offers no
    // text. `Internal` "the clipboard did not answer" when the main thread or the owner gave
    // no answer within the patience. On the main thread it runs the main loop while waiting.
    [[nodiscard]] Result<std::optional<std::string>> read_selection(Selection selection) override;

    // Takes the selection with `text` (UTF-8, offered in every text form GTK knows:
    // UTF8_STRING, STRING, text/plain, ...); the main loop serves it to other applications
    // from then on. Fails with `Internal` for text that is not UTF-8, when GTK cannot take the
    // selection, or, as "the clipboard did not answer", when the main thread had not begun the
    // write within the patience: the write is then withdrawn and never happens. A write the
    // main thread has begun is waited for, so the answer always says what happened.
    [[nodiscard]] Status write_selection(Selection selection, std::string_view text) override;

    // Counted as the main loop hands the text of this object's writes to another application
    // (a request for the list of forms offered is no read).
    [[nodiscard]] std::uint64_t times_read(Selection selection) override;

    // One count for each selection, shared with the texts GTK serves: they can outlive this.
    using ReadCounts = std::array<std::atomic<std::uint64_t>, 2>;

  private:
    [[nodiscard]] bool on_main_thread() const;

    RunOnMain run_on_main_;
    std::chrono::milliseconds patience_;
    std::thread::id main_thread_;
    std::shared_ptr<ReadCounts> reads_ = std::make_shared<ReadCounts>();
};

}  // namespace quillan
