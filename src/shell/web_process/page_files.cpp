// The shell's extension inside the web process: a page takes a JSON file the back end offered
// it as a page stream, parsed here, next to the page, by the engine's own JSON parser. Fetched,
// the same bytes cross from the program to the page in 8 KiB pieces, each a round of both
// processes' main loops (about 20 MB/s); handed over, the web process reads the file itself.
//
// The page's script API finds `window.__QUILLAN_PAGE_FILES__` (set here in the default world,
// before any script of the page runs) and calls `take(name, resolve, reject)`. This asks the
// web view for the stream `name`; the shell answers with the file's descriptor, or with the
// reason there is none (then the stream, if any, is still there to fetch). Loaded into the
// web process only: it uses nothing of the program.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <string>

#include "shell/page_files_protocol.hpp"

namespace {

using quillan::shell::PAGE_FILE_MESSAGE;
using quillan::shell::PAGE_FILES_GLOBAL;

// One `take` waiting for the shell's answer: the page's two callbacks.
struct PendingTake {
    JSCValue* resolve = nullptr;
    JSCValue* reject = nullptr;
};

void finish(PendingTake* pending, JSCValue* callback, JSCValue* argument) {
    JSCValue* result = jsc_value_function_call(callback, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    if (result != nullptr)
        g_object_unref(result);
    g_object_unref(pending->resolve);
    g_object_unref(pending->reject);
    delete pending;
}

void refuse(PendingTake* pending, const std::string& reason) {
    JSCValue* text = jsc_value_new_string(jsc_value_get_context(pending->reject), reason.c_str());
    finish(pending, pending->reject, text);
    g_object_unref(text);
}

// The file's bytes from where the descriptor stands, mapped where the bytes after its end read
// as zero (the end of a page that is not full), or copied with a zero after them; the text ends
// at that zero.
class FileText {
  public:
    explicit FileText(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || status.st_size < 0)
            return;
        size_ = static_cast<std::size_t>(status.st_size);
        const off_t position = ::lseek(fd, 0, SEEK_CUR);
        const std::size_t start =
            position > 0 ? std::min(static_cast<std::size_t>(position), size_) : 0;
        if (size_ == 0) {
            readable_ = true;
            return;
        }
        // Mapped whole at once: on first touch, each page of a fresh copy would cost a fault,
        // which makes copying a large file several times slower than parsing it.
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (mapped == MAP_FAILED)
            return;
        mapped_ = static_cast<const char*>(mapped);
        readable_ = true;
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        if (size_ % page != 0) {
            text_ = mapped_ + start;
        } else {
            copy_.assign(mapped_ + start, size_ - start);
            text_ = copy_.c_str();
        }
    }
    ~FileText() {
        if (mapped_ != nullptr)
            ::munmap(const_cast<char*>(mapped_), size_);
    }
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;

    [[nodiscard]] bool readable() const { return readable_; }
    [[nodiscard]] const char* text() const { return text_; }

  private:
    const char* mapped_ = nullptr;
    std::size_t size_ = 0;
    std::string copy_;
    const char* text_ = "";
    bool readable_ = false;
};

void deliver(PendingTake* pending, WebKitUserMessage* reply) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        const char* reason =
            parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                ? g_variant_get_string(parameters, nullptr)
                : "the file was not handed over";
        refuse(pending, reason);
        return;
    }
    GError* error = nullptr;
    const int fd = g_unix_fd_list_get(fds, 0, &error);  // a copy, ours to close
    if (fd < 0) {
        refuse(pending, error->message);
        g_error_free(error);
        return;
    }
    JSCValue* value = nullptr;
    JSCContext* context = jsc_value_get_context(pending->resolve);
    {
        const FileText file(fd);
        ::close(fd);  // the mapping stays
        if (!file.readable()) {
            refuse(pending, "the file could not be read");
            return;
        }
        value = jsc_value_new_from_json(context, file.text());  // holds its own copy
    }
    JSCException* exception = jsc_context_get_exception(context);
    if (exception != nullptr || value == nullptr) {
        const std::string reason =
            exception != nullptr ? jsc_exception_get_message(exception) : "not JSON";
        jsc_context_clear_exception(context);
        if (value != nullptr)
            g_object_unref(value);
        refuse(pending, "the file is not JSON: " + reason);
        return;
    }
    finish(pending, pending->resolve, value);
    g_object_unref(value);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingTake*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (reply == nullptr) {
        refuse(pending, error != nullptr ? error->message : "the window did not answer");
        if (error != nullptr)
            g_error_free(error);
        return;
    }
    deliver(pending, reply);
    g_object_unref(reply);
}

// take(name, resolve, reject): asks the web view of `page` for the file offered as `name`.
void take(JSCValue* name, JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* page = static_cast<WebKitWebPage*>(data);
    if (!jsc_value_is_string(name) || !jsc_value_is_function(resolve) ||
        !jsc_value_is_function(reject)) {
        JSCContext* context = jsc_context_get_current();
        jsc_context_throw(context, "take(name, resolve, reject) needs a name and two functions");
        return;
    }
    auto* pending = new PendingTake{static_cast<JSCValue*>(g_object_ref(resolve)),
                                    static_cast<JSCValue*>(g_object_ref(reject))};
    char* text = jsc_value_to_string(name);
    WebKitUserMessage* message =
        webkit_user_message_new(PAGE_FILE_MESSAGE, g_variant_new_string(text));
    g_free(text);
    webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, pending);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer /*data*/) {
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    // The page lives as long as its frame's global object: the function goes with it.
    JSCValue* function =
        jsc_value_new_function(context, "take", G_CALLBACK(take), page, nullptr, G_TYPE_NONE, 3,
                               JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* files = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(files, "take", function);
    jsc_context_set_value(context, PAGE_FILES_GLOBAL, files);
    g_object_unref(files);
    g_object_unref(function);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* /*extension*/) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
