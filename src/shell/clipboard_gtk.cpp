#include "shell/clipboard_gtk.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>

#include "base/log.hpp"

namespace quillan {

namespace {

AppError no_answer() {
    return AppError::internal("the clipboard did not answer");
}

using ReadAnswer = Result<std::optional<std::string>>;

struct ReadRequest {
    std::promise<ReadAnswer> answer;
};

// Who decided the fate of a write: the main thread by starting it, or the caller by withdrawing
// it when its patience ran out. Whichever comes first decides, so a write reported as failed
// never happens behind the caller's back (it would overwrite whatever the caller did next), and
// one that happens is never reported as failed.
enum class WriteStage : std::uint8_t { Queued, Started, Withdrawn };

struct WriteRequest {
    std::promise<Status> answer;
    Selection selection = Selection::Clipboard;
    std::string text;
    std::shared_ptr<GtkClipboardText::ReadCounts> reads;
    std::atomic<WriteStage> stage = WriteStage::Queued;
};

GdkAtom selection_atom(Selection selection) {
    return selection == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

std::size_t count_index(Selection selection) {
    return selection == Selection::Primary ? 1 : 0;
}

// What GTK serves for one write: the text, and the count its reads go to.
struct ServedText {
    std::string text;
    std::shared_ptr<GtkClipboardText::ReadCounts> reads;
    std::size_t index = 0;
};

// GTK hands the request back to this callback, with one reference to it as user data.
void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    const std::unique_ptr<std::shared_ptr<ReadRequest>> request(
        static_cast<std::shared_ptr<ReadRequest>*>(data));
    (*request)->answer.set_value(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
}

// Main thread only.
void start_read(const std::shared_ptr<ReadRequest>& request, Selection selection) {
    if (gdk_display_get_default() == nullptr) {
        request->answer.set_value(
            fail(AppError::internal("there is no display for the clipboard")));
        return;
    }
    gtk_clipboard_request_text(gtk_clipboard_get(selection_atom(selection)), on_text,
                               new std::shared_ptr<ReadRequest>(request));
}

void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    const auto* served = static_cast<const ServedText*>(data);
    gtk_selection_data_set_text(selection, served->text.data(),
                                static_cast<gint>(served->text.size()));
    ++(*served->reads)[served->index];
}

void forget_text(GtkClipboard*, gpointer data) {
    delete static_cast<ServedText*>(data);
}

// Main thread only. What gtk_clipboard_set_text does, except that it says whether the
// selection was taken and counts the reads of the text.
Status take_selection(Selection selection, const std::string& text,
                      const std::shared_ptr<GtkClipboardText::ReadCounts>& reads) {
    if (gdk_display_get_default() == nullptr)
        return fail(AppError::internal("there is no display for the clipboard"));
    GtkClipboard* clipboard = gtk_clipboard_get(selection_atom(selection));
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* served = new ServedText{text, reads, count_index(selection)};
    const gboolean taken = gtk_clipboard_set_with_data(
        clipboard, targets, static_cast<guint>(count), serve_text, forget_text, served);
    gtk_target_table_free(targets, count);
    if (taken == FALSE) {
        // GTK calls the clear function only for contents it accepted.
        delete served;
        return fail(AppError::internal("the clipboard could not be taken"));
    }
    // A clipboard manager may keep the text after the program has quit.
    if (selection == Selection::Clipboard)
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
}

// Waits for the answer however long it takes.
template <typename Answer>
Answer take_answer(std::future<Answer>& answer) {
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The main loop dropped the work unrun: it is shutting down.
        return fail(no_answer());
    }
}

template <typename Answer>
Answer await_answer(std::future<Answer>& answer, std::chrono::milliseconds patience) {
    if (answer.wait_for(patience) != std::future_status::ready)
        return fail(no_answer());
    return take_answer(answer);
}

}  // namespace

GtkClipboardText::GtkClipboardText(RunOnMain run_on_main, std::chrono::milliseconds patience)
    : run_on_main_(std::move(run_on_main)),
      patience_(patience),
      main_thread_(std::this_thread::get_id()) {}

bool GtkClipboardText::on_main_thread() const {
    return std::this_thread::get_id() == main_thread_ ||
           g_main_context_is_owner(g_main_context_default()) == TRUE;
}

Result<std::optional<std::string>> GtkClipboardText::read_selection(Selection selection) {
    auto request = std::make_shared<ReadRequest>();
    std::future<ReadAnswer> answer = request->answer.get_future();
    if (!on_main_thread()) {
        run_on_main_([request, selection] { start_read(request, selection); });
        request.reset();
        return await_answer(answer, patience_);
    }
    // The owner answers through the main loop, which is this thread's to run meanwhile.
    start_read(request, selection);
    bool timed_out = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(patience_.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!timed_out && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        g_main_context_iteration(nullptr, TRUE);
    if (!timed_out)
        g_source_remove(timer);
    return await_answer(answer, std::chrono::milliseconds(0));
}

Status GtkClipboardText::write_selection(Selection selection, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(G_MAXINT) ||
        g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE)
        return fail(AppError::internal("the text for the clipboard is not UTF-8"));
    if (on_main_thread())
        return take_selection(selection, std::string(text), reads_);
    auto request = std::make_shared<WriteRequest>();
    request->selection = selection;
    request->text = text;
    request->reads = reads_;
    std::future<Status> answer = request->answer.get_future();
    run_on_main_([request] {
        WriteStage queued = WriteStage::Queued;
        if (!request->stage.compare_exchange_strong(queued, WriteStage::Started)) {
            request->answer.set_value(fail(no_answer()));
            return;
        }
        request->answer.set_value(
            take_selection(request->selection, request->text, request->reads));
    });
    if (answer.wait_for(patience_) != std::future_status::ready) {
        WriteStage queued = WriteStage::Queued;
        if (request->stage.compare_exchange_strong(queued, WriteStage::Withdrawn))
            return fail(no_answer());
        // The main thread began the write as the patience ran out; it is a few calls from its
        // end, and what it did is the answer.
        log_message("[clipboard] the main thread began the write late — waiting for its outcome");
    }
    return take_answer(answer);
}

std::uint64_t GtkClipboardText::times_read(Selection selection) {
    return (*reads_)[count_index(selection)].load();
}

}  // namespace quillan
