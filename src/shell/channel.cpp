// The command channel: a page's call arrives as a script message with a reply; the shell checks
// who sent it, answers its own built-in commands and hands every other call to the dispatcher.
// Replies may come from worker threads; they reach WebKit on the main thread only.
#include <atomic>
#include <expected>
#include <memory>

#include <fmt/format.h>

#include "base/capability.hpp"
#include "base/command_args.hpp"
#include "shell/bridge.hpp"
#include "shell/shell_core.hpp"

namespace quillan {
namespace {

// Answers one page call exactly once. The WebKit objects it holds are touched, and let go, on
// the main thread only; a call whose command dropped it unanswered is rejected rather than
// left hanging in the page.
class PendingReply : public std::enable_shared_from_this<PendingReply> {
  public:
    // Takes its own references to the reply and the context, because the answer may come long
    // after the page's message handler has returned.
    PendingReply(shell::MainQueue& queue, WebKitScriptMessageReply* reply, JSCContext* context,
                 std::string command)
        : queue_(queue),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          command_(std::move(command)) {}

    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Runs on whichever thread drops the last reference, often a worker that held the command's
    // `respond`, so the release itself may have to travel to the main thread.
    ~PendingReply() {
        // Captures the pointers and the command by value and not `this`: a posted release runs
        // after this object is gone. For the same reason `finish` is static.
        auto release = [reply = reply_, context = context_, unanswered = !answered_.load(),
                        command = std::move(command_)] {
            if (unanswered) {
                finish(reply, context,
                       CommandReply::rejection(
                           fmt::format("Command {} ended without an answer", command)));
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // Once the loop has ended the process is going away: the objects are left to it.
        if (queue_.on_main_thread()) {
            if (!queue_.is_closed())
                release();
        } else {
            queue_.post(std::move(release));
        }
    }

    // Callable from any thread; every answer after the first is ignored.
    void answer(CommandReply reply) {
        // The exchange is one atomic step, so when two threads answer at once exactly one sees
        // false and goes on.
        if (answered_.exchange(true))
            return;
        if (queue_.on_main_thread()) {
            finish(reply_, context_, reply);
            return;
        }
        // The shared reference keeps the WebKit objects alive until the posted job has run. It
        // requires the object to be owned by a `shared_ptr`, as `handle_page_call` creates it.
        queue_.post([self = shared_from_this(), reply = std::move(reply)] {
            finish(self->reply_, self->context_, reply);
        });
    }

  private:
    static void finish(WebKitScriptMessageReply* reply, JSCContext* context,
                       const CommandReply& answer) {
        const std::string envelope = shell::reply_envelope(answer);
        JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
        // Text that is not valid JSON shows up as a null value or as an exception on the context;
        // either way the page's promise is rejected instead of waiting.
        if (value != nullptr && jsc_context_get_exception(context) == nullptr) {
            webkit_script_message_reply_return_value(reply, value);
        } else {
            // The exception would otherwise stay on the context, and the check above would take
            // the next good reply for a failed one.
            jsc_context_clear_exception(context);
            webkit_script_message_reply_return_error_message(reply,
                                                             "the reply could not be encoded");
        }
        if (value != nullptr)
            g_object_unref(value);
    }

    // Held by reference and used in the destructor, so the queue must outlive every pending reply,
    // including those held by worker threads.
    shell::MainQueue& queue_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::string command_;
    std::atomic<bool> answered_{false};
};

// A call after reading. `args` without a value means raw bytes were sent; a call that sent no
// arguments has an empty object instead.
struct PageMessage {
    std::string name;
    std::optional<Json> args;
};

// Takes ownership of a GLib string: copies it, then frees it. Null becomes an empty string, which
// the callers refuse later, as a missing name or as arguments that do not parse.
std::string take_string(char* text) {
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

// The page's message: {cmd: string, args: object | bytes | nothing}.
std::expected<PageMessage, std::string> read_page_message(JSCValue* message) {
    if (!jsc_value_is_object(message))
        return std::unexpected("a call must be an object");
    PageMessage read;
    // Each property read returns a new reference, so `name` and `args` must be released on every
    // way out, the early error returns included.
    JSCValue* name = jsc_value_object_get_property(message, "cmd");
    const bool named = jsc_value_is_string(name);
    if (named)
        read.name = take_string(jsc_value_to_string(name));
    g_object_unref(name);
    if (!named || read.name.empty())
        return std::unexpected("a call must name its command");

    JSCValue* args = jsc_value_object_get_property(message, "args");
    // A property the page left out reads as undefined, so leaving out `args` and passing null come
    // to the same.
    if (jsc_value_is_undefined(args) || jsc_value_is_null(args)) {
        read.args = Json::object();
    } else if (jsc_value_is_typed_array(args) || jsc_value_is_array_buffer(args)) {
        read.args.reset();  // raw bytes: no argument object
    } else {
        const std::string text = take_string(jsc_value_to_json(args, 0));
        // Parses without exceptions: bad text gives a discarded value. Arrays and plain values
        // also pass here, so later code must test for an object before looking up keys.
        Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded()) {
            g_object_unref(args);
            return std::unexpected(
                fmt::format("the arguments of {} cannot be sent as JSON", read.name));
        }
        read.args = std::move(parsed);
    }
    g_object_unref(args);
    return read;
}

// An event sent without a payload, or with raw bytes as its arguments, is still delivered, with
// null as its payload.
Json payload_of(const std::optional<Json>& args) {
    if (args && args->is_object()) {
        if (auto found = args->find("payload"); found != args->end())
            return *found;
    }
    return nullptr;
}

Result<std::string> event_name(const ArgumentReader& reader) {
    std::string name = TRY(reader.string("event"));
    if (!shell::is_valid_event_name(name))
        return fail(AppError::window(fmt::format("invalid event name \"{}\"", name)));
    return name;
}

// The built-in commands the shell answers itself; the access rule was checked before.
Result<Json> run_builtin(ShellCore& core, ShellWindow& caller, shell::Builtin builtin,
                         std::string_view key, const std::optional<Json>& args) {
    const ArgumentReader reader(key, args);
    // Without a "label" argument the command acts on the window that called it. A lookup error
    // leaves the built-in through the caller's `TRY`.
    const auto target_window = [&]() -> Result<ShellWindow*> {
        const std::optional<std::string> label = TRY(reader.optional_string("label"));
        return core.require_window(label.value_or(caller.label));
    };
    switch (builtin) {
        case shell::Builtin::EventListen: {
            const std::string name = TRY(event_name(reader));
            const std::uint64_t handler = TRY(reader.u64("handler"));
            caller.listeners[name].insert(handler);
            // The page gets its own handler number back, and this is the number it must later pass
            // as "eventId" to stop listening.
            return Json(handler);
        }
        case shell::Builtin::EventUnlisten: {
            const std::string name = TRY(event_name(reader));
            const std::uint64_t handler = TRY(reader.u64("eventId"));
            // Removing a handler or an event that is not registered is no error; the answer is
            // null in both cases.
            if (auto found = caller.listeners.find(name); found != caller.listeners.end()) {
                found->second.erase(handler);
                if (found->second.empty())
                    caller.listeners.erase(found);
            }
            return Json(nullptr);
        }
        case shell::Builtin::EventEmit: {
            const std::string name = TRY(event_name(reader));
            // A null target addresses every window that listens for the event, the caller included
            // if it does; `EventEmitTo` passes one label instead.
            TRY(core.emit_event(nullptr, name, payload_of(args)));
            return Json(nullptr);
        }
        case shell::Builtin::EventEmitTo: {
            const std::string target = TRY(reader.string("target"));
            const std::string name = TRY(event_name(reader));
            TRY(core.emit_event(&target, name, payload_of(args)));
            return Json(nullptr);
        }
        case shell::Builtin::WindowShow: {
            ShellWindow* window = TRY(target_window());
            TRY(core.show_window(window->label));
            return Json(nullptr);
        }
        case shell::Builtin::WindowUnminimize: {
            ShellWindow* window = TRY(target_window());
            gtk_window_deiconify(GTK_WINDOW(window->window));
            return Json(nullptr);
        }
        case shell::Builtin::WindowSetFocus: {
            ShellWindow* window = TRY(target_window());
            gtk_window_present(GTK_WINDOW(window->window));
            return Json(nullptr);
        }
    }
    // Every case above returns, so this is reached only by a value that has no case.
    return fail(AppError::internal(fmt::format("{} has no implementation", key)));
}

CommandReply answer_builtin(ShellCore& core, ShellWindow& caller, const std::string& key,
                            const std::optional<Json>& args, bool own_origin) {
    // The access rule comes before the table lookup, so a forbidden key is answered as not allowed
    // even when the shell does not implement it.
    if (!builtin_command_allowed(key, caller.label, own_origin))
        return CommandReply::rejection(fmt::format("{} is not allowed for this page", key));
    const std::optional<shell::Builtin> builtin = shell::implemented_builtin(key);
    if (!builtin)
        return CommandReply::rejection(fmt::format("{} is not available", key));
    Result<Json> result = run_builtin(core, caller, *builtin, key, args);
    if (!result)
        return CommandReply::rejection(user_sentence(result.error()));
    return CommandReply::success(*result);
}

}  // namespace

void ShellCore::handle_page_call(ShellWindow& caller, JSCValue* message,
                                 WebKitScriptMessageReply* reply) {
    auto read = read_page_message(message);
    // Created before any check, so that a malformed call is answered through the same object. The
    // name is copied, since `read` is still needed below.
    auto pending = std::make_shared<PendingReply>(queue, reply, jsc_value_get_context(message),
                                                  read ? read->name : std::string("(unnamed)"));
    if (!read) {
        pending->answer(CommandReply::rejection(read.error()));
        return;
    }
    PageMessage& call = *read;
    const bool own_origin = view_is_own_origin(caller.view);
    // Must stay ahead of both the built-ins and the dispatcher: neither may see a call from a page
    // that fails this test.
    if (!shell::page_may_call(caller.label, own_origin)) {
        pending->answer(CommandReply::rejection(shell::refused_page_sentence(call.name)));
        return;
    }
    if (is_builtin_command(call.name)) {
        pending->answer(answer_builtin(*this, caller, call.name, call.args, own_origin));
        return;
    }
    // The name is copied because the not-found answer below still uses it; the arguments are
    // moved, as nothing here reads them again. `respond` shares `pending`, so a command that drops
    // it unanswered triggers the rejection in the destructor.
    CommandCall command{
        .name = call.name,
        .args = std::move(call.args),
        .window_label = caller.label,
        .respond = [pending](CommandReply answer) { pending->answer(std::move(answer)); },
    };
    // False means no command took the call. Had an answer already been given, this one would be
    // ignored.
    if (!config.dispatch(handle, std::move(command)))
        pending->answer(CommandReply::rejection(fmt::format("Command {} not found", call.name)));
}

Status ShellCore::emit_event(const std::string* target, std::string_view event,
                             const Json& payload) {
    if (!shell::is_valid_event_name(event))
        return fail(AppError::window(fmt::format("invalid event name \"{}\"", event)));
    // An unknown label is an error, whereas an existing window that does not listen for the event
    // is passed over silently and still counts as success.
    if (target != nullptr && find_window(*target) == nullptr)
        return fail(AppError::window(fmt::format("no window labelled \"{}\"", *target)));
    // Built once and reused, since the text does not depend on the window that receives it.
    const std::string script = shell::event_delivery_script(event, payload);
    for (auto& [label, window] : windows) {
        if (target != nullptr && label != *target)
            continue;
        auto listening = window->listeners.find(event);
        if (listening == window->listeners.end() || listening->second.empty())
            continue;
        // No callback is given, so success means the script was handed to WebKit, not that a
        // listener has run or that it ran without an error.
        webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    return {};
}

}  // namespace quillan
