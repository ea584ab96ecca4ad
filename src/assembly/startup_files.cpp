#include "assembly/startup_files.hpp"

#include <charconv>
#include <chrono>
#include <future>
#include <memory>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/data_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "records/note_title.hpp"
#include "records/time_text.hpp"

namespace quillan {

namespace {

constexpr std::string_view FALLBACK_TITLE_PREFIX = "Text ";

struct BackupOutcome {
    std::optional<std::filesystem::path> backup;
    std::optional<AppError> move_error;  // set when the file is there but could not be moved
};

// Moves the file to its backup name: none when the file is not there, an error when the move
// failed.
Result<std::optional<std::filesystem::path>> move_to_backup(const std::filesystem::path& dir,
                                                            std::string_view name,
                                                            UnmovedFile unmoved) {
    const auto source = dir / name;
    if (file_absent(source))
        return std::nullopt;
    return TRY(set_aside_unreadable_file(source, format_compact_utc_stamp(real_clock().utc_now()),
                                         unmoved));
}

// Moves the unreadable file aside; when that fails, the file is held for the rest of the run so
// that no later save replaces the only copy of the user's data.
BackupOutcome back_up_unreadable_file(const std::filesystem::path& dir, std::string_view name) {
    auto moved = move_to_backup(dir, name, UnmovedFile::Held);
    if (moved)
        return BackupOutcome{*moved, std::nullopt};
    return BackupOutcome{std::nullopt, std::move(moved).error()};
}

std::string backup_text(const BackupOutcome& outcome) {
    return outcome.backup ? outcome.backup->string() : std::string("nothing");
}

void log_held_file(std::string_view tag, std::string_view name, const AppError& move_error) {
    log_fmt(
        "[{}] could not move the unreadable {} aside ({}) — leaving it untouched and not "
        "writing {} during this run",
        tag, name, error_chain_redacted(move_error), name);
}

Result<Settings> read_settings_file(const std::filesystem::path& path) {
    const std::string bytes = TRY(read_file_bytes(path));
    return parse_settings_file(bytes);
}

// "Text " followed by one or more ASCII digits and nothing else.
bool is_exact_fallback_title(std::string_view title) {
    if (!title.starts_with(FALLBACK_TITLE_PREFIX))
        return false;
    const auto digits = title.substr(FALLBACK_TITLE_PREFIX.size());
    if (digits.empty())
        return false;
    for (const char character : digits) {
        if (character < '0' || character > '9')
            return false;
    }
    return true;
}

// The number of a fallback title for counting: the rest after "Text ", trimmed, read as an
// unsigned 64-bit decimal with an optional leading "+".
std::optional<std::uint64_t> fallback_number(std::string_view title) {
    if (!title.starts_with(FALLBACK_TITLE_PREFIX))
        return std::nullopt;
    std::string_view rest = trim_unicode(title.substr(FALLBACK_TITLE_PREFIX.size()));
    if (rest.starts_with('+'))
        rest.remove_prefix(1);
    if (rest.empty())
        return std::nullopt;
    for (const char character : rest) {
        if (character < '0' || character > '9')
            return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end != rest.data() + rest.size())
        return std::nullopt;
    return value;
}

// Larger than any save of the program writes; a file that cannot be measured is left to the
// reading, which reports why.
bool notes_file_too_large(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return !error && size > MAX_NOTES_FILE_BYTES;
}

// Size alone is no sign of damage, and such a file is the user's notes all the same: it stays
// where it is, and no save of this run replaces it.
void keep_too_large_notes_file(const std::filesystem::path& path, const StartupServices& services) {
    hold_unread_file(path);
    log_fmt(
        "[notes] notes.json is larger than {} bytes, more than Quillan reads — leaving it "
        "untouched, not writing notes.json during this run and starting an empty list",
        MAX_NOTES_FILE_BYTES);
    services.post_notification(new_notification(
        "Quillan could not open your notes",
        "Your notes file is larger than Quillan can read, so Quillan started with an empty list "
        "and will not change the file. It was left untouched in Quillan's data folder — contact "
        "support to recover it."));
}

}  // namespace

std::optional<std::filesystem::path> corrupt_backup_name(const std::filesystem::path& dir,
                                                         std::string_view file_name) {
    auto moved = move_to_backup(dir, file_name, UnmovedFile::LeftAsItIs);
    return moved ? *moved : std::nullopt;
}

bool retitle_fallback_notes(NoteList& notes) {
    bool changed = false;
    for (std::size_t index = 0; index < notes.size(); ++index) {
        const Note& note = notes[index];
        if (note.user_title || !is_exact_fallback_title(note.auto_title))
            continue;
        auto title = heuristic_title(note.transcription);
        if (title && *title != note.auto_title) {
            notes.edit_at(index).auto_title = std::move(*title);
            changed = true;
        }
    }
    return changed;
}

NoteList load_startup_notes(const std::filesystem::path& data_dir, const StartupServices& services,
                            bool with_list_file) {
    const auto path = data_dir / NOTES_FILE;
    // Only a file that is not there is missing: one that cannot even be looked at (a link
    // loop) is unreadable, and a later save must not replace it unseen.
    if (file_absent(path))
        return {};
    if (notes_file_too_large(path)) {
        keep_too_large_notes_file(path, services);
        return {};
    }
    auto notes = read_notes_file(path, with_list_file);
    if (notes) {
        if (retitle_fallback_notes(*notes)) {
            (void)notes->save(data_dir);  // a failed write keeps the new titles in memory
            if (with_list_file)
                (void)notes->prepare_list_file();  // the one read has the old titles
        }
        return std::move(*notes);
    }
    const auto outcome = back_up_unreadable_file(data_dir, NOTES_FILE);
    log_fmt("[notes] could not read notes.json ({}) — kept it as {} and started an empty list",
            error_chain_redacted(notes.error()), backup_text(outcome));
    if (outcome.move_error)
        log_held_file("notes", NOTES_FILE, *outcome.move_error);
    services.post_notification(new_notification(
        "Quillan could not read your notes",
        "Your notes file could not be read, so Quillan started with an empty list. The original "
        "was kept in Quillan's data folder, untouched — contact support to recover it."));
    return {};
}

namespace {

void read_notes_into(AppState& state, NoteList& list, const StartupServices& services,
                     bool with_list_file) {
    list = load_startup_notes(state.data_dir, services, with_list_file);
    if (auto settings = lock_mutex(state.settings)) {
        raise_note_counter(state.data_dir, list.notes(), **settings);
    } else {
        log_fmt("[notes] the note counter was not raised: {}", settings.error().display());
    }
}

}  // namespace

void start_reading_notes(AppHandle& app, AppState& state, StartupServices services) {
    auto holding = std::make_shared<std::promise<void>>();
    std::future<void> held = holding->get_future();
    const Status started = app.runtime().spawn_thread([&state, services, holding] {
        // The main window of a signed-in user asks for the list as it opens: written as the
        // notes are read, it is there when they are. For another user it would wait in memory
        // until the sign-in.
        const bool signed_in = state.session.lock_unchecked()->has_value();
        auto notes = state.notes.lock_unchecked();
        holding->set_value();
        read_notes_into(state, *notes, services, signed_in);
    });
    if (started) {
        held.wait();  // the thread's first step: a moment
        return;
    }
    log_fmt("[notes] reading the notes before the windows: {}", started.error().display());
    auto notes = state.notes.lock_unchecked();
    read_notes_into(state, *notes, services, false);
}

StartupSettings load_startup_settings(const std::filesystem::path& data_dir,
                                      const StartupServices& services) {
    const auto path = data_dir / SETTINGS_FILE;
    if (file_absent(path))
        return StartupSettings{default_settings(), false};
    auto settings = read_settings_file(path);
    if (settings) {
        if (is_retired_gemini_model(settings->model_name)) {
            log_fmt("[settings] migrating retired model '{}' -> '{}'", settings->model_name,
                    DEFAULT_GEMINI_MODEL);
            settings->model_name = std::string(DEFAULT_GEMINI_MODEL);
            (void)save_settings(data_dir, *settings);  // the migration repeats at the next start
        }
        return StartupSettings{std::move(*settings), false};
    }

    const auto outcome = back_up_unreadable_file(data_dir, SETTINGS_FILE);
    log_fmt(
        "[settings] could not read settings.json ({}) — kept it as {}, starting from defaults "
        "and leaving the login item untouched",
        error_chain_redacted(settings.error()), backup_text(outcome));
    Settings defaults = default_settings();
    // The preference follows the login item as it stands, so the start-up reconcile finds
    // nothing to change.
    defaults.auto_start = services.read_login_item() == LoginItemStatus::Registered;
    if (outcome.move_error) {
        log_held_file("settings", SETTINGS_FILE, *outcome.move_error);
    } else {
        (void)save_settings(data_dir, defaults);
    }
    services.post_notification(notice_with_action(
        new_notification("Quillan reset its settings",
                         "Quillan's settings file could not be read, so default settings are in "
                         "use. Open Settings to check your shortcuts and preferences."),
        "settings"));
    return StartupSettings{std::move(defaults), true};
}

std::optional<AuthSession> load_startup_session(const std::filesystem::path& data_dir,
                                                TokenProtector& protector) {
    protector.remove_leftovers();
    return load_session(data_dir, protector);
}

void raise_note_counter(const std::filesystem::path& data_dir, const std::vector<Note>& notes,
                        Settings& settings) {
    std::optional<std::uint64_t> largest;
    for (const auto& note : notes) {
        if (auto number = fallback_number(note.auto_title)) {
            if (!largest || *number > *largest)
                largest = number;
        }
    }
    if (!largest || *largest <= settings.note_counter)
        return;
    settings.note_counter = *largest;
    (void)save_settings(data_dir, settings);
}

void migrate_old_default_shortcuts(const std::filesystem::path& data_dir, Settings& settings) {
    bool changed = false;
    auto migrate = [&](std::string& shortcut, std::string_view old_default,
                       std::string_view current_default) {
        if (shortcut != old_default)
            return;
        shortcut = std::string(current_default);
        changed = true;
    };
    migrate(settings.hotkey_toggle, "CommandOrControl+Shift+Space", "Alt+Space");
    migrate(settings.hotkey_ptt, "CommandOrControl+Shift+KeyA", "Alt+KeyR");
    if (changed)
        (void)save_settings(data_dir, settings);
}

}  // namespace quillan
