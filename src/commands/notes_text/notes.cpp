#include "commands/notes_text/notes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "commands/settings_windows/settings.hpp"

namespace quillan {
namespace {

Result<std::string> note_list(AppState& state) {
    // Made under the lock from the kept texts, at the speed of a copy: a copy of the notes to
    // render outside it, and the tree of the reply, held the list three times over beside the
    // notes themselves.
    auto guard = TRY(lock_mutex(state.notes));
    return guard->compact_list();
}

// The list written straight from the kept texts into a file in memory, under the lock (or the
// one written at start, when nothing changed since); the page reads it once the lock is gone.
Result<Json> offer_note_list(AppHandle& app, AppState& state, const std::string& window_label) {
    static std::atomic<std::uint64_t> next_stream{1};
    UniqueFd list;
    {
        auto guard = TRY(lock_mutex(state.notes));
        list = guard->take_list_file();
        if (!list.valid()) {
            TRY(guard->prepare_list_file());
            list = guard->take_list_file();
        }
    }
    std::string name = fmt::format("notes-{}", next_stream++);
    TRY(app.offer_page_stream(window_label, name, std::move(list)));
    Json reply = Json::object();
    reply["stream"] = std::move(name);
    return reply;
}

Result<Json> store_note(AppState& state, Note note) {
    Json reply = note_to_json_value(note);
    TRY(change_notes(state, [&note](NoteList& notes) {
        if (Note* same = notes.edit(note.id))
            *same = std::move(note);
        else
            notes.insert_front(std::move(note));
        return SaveNotes::Yes;
    }));
    return reply;
}

Status delete_notes(AppState& state, const std::string& id) {
    return change_notes(state, [&id](NoteList& notes) {
        notes.erase(id);
        return SaveNotes::Yes;
    });
}

Status set_user_title(AppState& state, const std::string& id, std::string title) {
    return change_notes(state, [&](NoteList& notes) {
        if (Note* found = notes.edit(id)) {
            // Kept exactly as typed; only a title of white space alone gives way to the
            // generated one.
            if (trim_unicode(title).empty())
                found->user_title.reset();
            else
                found->user_title = std::move(title);
        }
        return SaveNotes::Yes;
    });
}

}  // namespace

Status change_notes(AppState& state, const std::function<SaveNotes(NoteList&)>& change) {
    auto guard = TRY(lock_mutex(state.notes));
    if (change(*guard) == SaveNotes::No)
        return {};
    return guard->save(state.data_dir);
}

void add_note_commands(CommandTable& table) {
    table.add({
        .name = "get_notes",
        .mode = CommandMode::Task,
        .text_body = [](const ArgReader&, CommandContext& context) -> Result<std::string> {
            AppState* state = TRY(settings_state(context.app));
            return note_list(*state);
        },
    });
    table.add({
        .name = "get_notes_stream",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(settings_state(context.app));
            return offer_note_list(context.app, *state, context.window_label);
        },
    });
    table.add({
        .name = "save_note",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            Note note = TRY(args.note("note"));
            AppState* state = TRY(settings_state(context.app));
            return store_note(*state, std::move(note));
        },
    });
    table.add({
        .name = "delete_note",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string id = TRY(args.string("id"));
            AppState* state = TRY(settings_state(context.app));
            TRY(delete_notes(*state, id));
            return Json(nullptr);
        },
    });
    table.add({
        .name = "update_note_title",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string id = TRY(args.string("id"));
            std::string title = TRY(args.string("title"));
            AppState* state = TRY(settings_state(context.app));
            TRY(set_user_title(*state, id, std::move(title)));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
