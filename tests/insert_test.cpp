// Text insertion end to end on a scripted desktop: the paste targets kept per take, the paste
// with its focus wait and clipboard restore on a hand-moved clock, every way a delivery turns
// into a note (with its reason, log line, journal stage and notice), and the recovery copy.
#include "commands/takes/insert.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/notices/alerts.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::DesktopCall;
using test::FakeAppHandle;
using test::FakeClock;
using test::FakeDesktop;
using test::FakeSleeper;
using test::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A bound in real time on waiting for a command's reply. The fake clock has no effect on it.
constexpr std::chrono::seconds PATIENCE{10};
// The id that the helpers below use unless told otherwise. It is a usable id, so captures under it
// are keyed and deliveries are journalled.
const std::string TAKE = "take-7f3a";
const std::string OTHER_TAKE = "take-b200";
// Three different ids, so a paste target taken from the wrong take or slot shows up as the wrong
// window.
constexpr WindowId EDITOR = 0x3a0000b;
constexpr WindowId BROWSER = 0x4c00012;
constexpr WindowId TERMINAL = 0x2600007;
const std::string DICTATED = "Meet me at the station at noon.";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The clipboard writes in order, without their times. A refused write is listed as well, so a text
// found here need not have reached the clipboard; check desktop->clipboard() for that.
std::vector<std::string> written_texts(const FakeDesktop& desktop) {
    std::vector<std::string> texts;
    for (const DesktopCall& call : desktop.calls_named("write_text"))
        texts.push_back(call.detail);
    return texts;
}

// Leaves the mutex poisoned: a holder's work ends in an exception that unwinds through it.
template <typename T>
void poison(Mutex<T>& mutex) {
    // The catch must sit outside the guard's scope: the guard has to be destroyed while the
    // exception is unwinding, since that is what marks the mutex. The mark stays for the rest of
    // the test, so a test that loops over cases has to poison in its last one.
    try {
        auto guard = mutex.lock_unchecked();
        throw std::runtime_error("a task failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

// The fixture for insertion with a scripted desktop, a fake clock and a real data directory. Its
// members are public because the setup functions in ReasonCase get the fixture as an argument and
// call it from outside the class.
class Insertion : public ::testing::Test {
  public:
    Insertion() {
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                       std::nullopt, std::nullopt);
        // A plain pointer to the state that the app's container holds. It is not owned here.
        state = try_app_state(app.states());
        // The app gets a copy of the services as they are now. A test that later changes a field
        // of `services`, such as the sleeper, changes what deliver() uses but not what commands
        // run through call() use.
        app.states().manage(std::make_shared<InsertionServices>(services));
        add_insert_commands(table);
    }

    // The command's answer, as the page would receive it.
    CommandReply call(const std::string& name, Json args) {
        // The reply callback refers to this local promise, so the function must not return before
        // the reply has come. Waiting on the future ensures that, on whichever thread the command
        // answers.
        std::promise<CommandReply> promise;
        auto future = promise.get_future();
        CommandCall command{name, std::move(args), "overlay", [&promise](CommandReply reply) {
                                promise.set_value(std::move(reply));
                            }};
        EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
        EXPECT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
        return future.get();
    }

    // `window` of another program comes to the front and a take begins under `id`.
    void capture(const std::optional<std::string>& id, WindowId window,
                 WindowRole role = WindowRole::Normal, std::string window_class = "gedit") {
        // The window stays in front afterwards. A delivery straight after a capture therefore
        // finds its target focused and sends the keys at once; tests of the focus wait put another
        // window in front first.
        desktop->put_in_front(window, role, std::move(window_class));
        // Our own process id is passed in so that a window of this program can be told from one of
        // another program.
        const auto found = read_capture_target(*desktop, getpid());
        ASSERT_TRUE(remember_target(*state, id, found).has_value());
    }

    // Calls the insertion directly, not through the command table, so tests see the result itself
    // and not its JSON. Passing std::nullopt delivers a take without an id, which is different
    // from leaving the argument out.
    Result<InsertOutcome> deliver(std::string text, std::optional<std::string> id = TAKE) {
        return auto_insert_text(app, *state, services, std::move(text), std::move(id));
    }

    // Returns a copy made under the lock, which is released when the call ends. Tests can hold on
    // to the result while later calls change the store.
    PasteTargets targets() { return *state->insert_targets.lock_unchecked(); }
    std::vector<Note> notes() { return state->notes.lock_unchecked()->notes(); }
    // Reads the journal from disk at each call, so it shows what a fresh start of the program
    // would find. It is empty when the take has no record.
    std::optional<PipelineRecord> record(const std::string& id = TAKE) const {
        return read_pipeline_record(dir.path(), id);
    }
    // Leaves a record as it stands once a take is transcribed and not yet delivered. The stage,
    // note id and pending text are overwritten even if the record exists, so a loop can reuse one
    // id and start each case from Transcribed.
    void seed_record(const std::string& id, std::optional<std::string> note_id,
                     std::optional<std::string> pending_text) {
        ASSERT_TRUE(ensure_pipeline_record(dir.path(), id, "webview", 3100).has_value());
        const auto changed = update_pipeline_record(dir.path(), id, [&](PipelineRecord& r) {
            r.stage = PipelineStage::Transcribed;
            r.note_id = note_id;
            r.pending_text = pending_text;
        });
        // Having a value means no error; the value itself must also be true, or the update has
        // changed nothing.
        ASSERT_TRUE(changed.has_value() && *changed) << id;
    }
    Note add_note(std::string id, std::string transcription) {
        Note note = note_from_text(std::move(transcription));
        note.id = std::move(id);
        // Made to differ from the transcription so that a test can tell which of the two texts was
        // copied.
        note.enhanced_text = "Enhanced: " + note.transcription;
        auto stored = state->notes.lock_unchecked();
        stored->insert_front(note);
        return note;
    }

    // The order of these members matters. The sleeper and the desktop are built on the clock, and
    // the services on all three, so each must be declared after what it uses; destruction then
    // runs the other way.
    FakeClock clock;
    FakeSleeper sleeper{clock};
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(clock);
    InsertionServices services = test::fake_services(desktop, clock, sleeper);
    TempDir dir;
    FakeAppHandle app;
    CommandTable table;
    AppState* state = nullptr;
};

// ---- paste targets -----------------------------------------------------------------------

TEST_F(Insertion, SeventeenTakesKeepTheLastSixteenTargets) {
    // Takes 0 to 16 are one more than the store keeps, so take-0 is pushed out and index 0 holds
    // take-1 with window 0x101.
    for (int take = 0; take < 17; ++take)
        capture(fmt::format("take-{}", take), 0x100 + take);

    const PasteTargets kept = targets();
    ASSERT_EQ(kept.keyed.size(), MAX_CAPTURED_TARGETS);
    for (std::size_t index = 0; index < kept.keyed.size(); ++index) {
        EXPECT_EQ(kept.keyed[index].recording_id, fmt::format("take-{}", index + 1));
        EXPECT_EQ(kept.keyed[index].window, 0x100 + index + 1);
    }
    // A take whose entry was pushed out is no error: the call succeeds and holds an empty
    // optional.
    EXPECT_FALSE(take_captured_target(*state, "take-0").value().has_value());
}

// One take has one entry. Capturing a, b and a again leaves b, a, with the second window for a.
// Moving it to the back counts it as the newest, so it is not the next to be pushed out.
TEST_F(Insertion, RecapturingATakeMovesItToTheBackWithItsNewestWindow) {
    capture("take-a", EDITOR);
    capture("take-b", BROWSER);
    capture("take-a", 0x5e00001);

    const PasteTargets kept = targets();
    ASSERT_EQ(kept.keyed.size(), 2U);
    EXPECT_EQ(kept.keyed[0].recording_id, "take-b");
    EXPECT_EQ(kept.keyed[0].window, BROWSER);
    EXPECT_EQ(kept.keyed[1].recording_id, "take-a");
    EXPECT_EQ(kept.keyed[1].window, 0x5e00001U);
}

TEST_F(Insertion, OwnWindowInFrontCapturesNothingAndDropsTheTakesOlderTarget) {
    // The first capture has to succeed so that there is an older entry for the second one to drop.
    // Keeping it would let the take paste into a window the user had already left.
    desktop->put_in_front(EDITOR);
    EXPECT_EQ(call("capture_target_focus", {{"recordingId", TAKE}}).json, "true");
    desktop->set_foreground(ForegroundWindow{BROWSER, getpid(), "quillan", WindowRole::Normal});

    const CommandReply reply = call("capture_target_focus", {{"recordingId", TAKE}});

    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "false");
    EXPECT_TRUE(targets().keyed.empty());
}

// The answer is false and not an error, the same as when our own window is in front.
TEST_F(Insertion, NoWindowInFrontCapturesNothing) {
    desktop->set_foreground(std::nullopt);
    EXPECT_EQ(call("capture_target_focus", {{"recordingId", TAKE}}).json, "false");
    EXPECT_TRUE(targets().keyed.empty());
}

TEST_F(Insertion, TakesWithoutAUsableIdShareTheUnkeyedSlot) {
    struct Case {
        std::string label;
        Json args;
    };
    // Five forms of id that cannot name a take: missing, null, empty, with a space in it, and too
    // long. None of them is refused; each capture goes to the one unkeyed slot and leaves the
    // keyed list empty.
    const std::vector<Case> cases = {
        {"absent", Json::object()},
        {"null", {{"recordingId", nullptr}}},
        {"empty", {{"recordingId", ""}}},
        {"with a blank", {{"recordingId", "take 7"}}},
        {"65 characters", {{"recordingId", std::string(65, 'a')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        desktop->put_in_front(EDITOR);
        EXPECT_EQ(call("capture_target_focus", c.args).json, "true");
        EXPECT_TRUE(targets().keyed.empty());
        const auto slot = targets().unkeyed;
        ASSERT_TRUE(slot.has_value());
        EXPECT_EQ(slot->window, EDITOR);
        EXPECT_EQ(slot->kind, TargetKind::Unknown);

        // Our own window in front empties the unkeyed slot too. It also means the next case starts
        // with an empty slot and cannot pass on what this one left.
        desktop->set_foreground(ForegroundWindow{BROWSER, getpid(), "quillan", WindowRole::Normal});
        EXPECT_EQ(call("capture_target_focus", c.args).json, "false");
        EXPECT_FALSE(targets().unkeyed.has_value());
    }
}

// The window's role decides, not its class. Unknown does not stop a delivery: an ordinary window
// is pasted into, and just the desktop and panels are ruled out beforehand.
TEST_F(Insertion, OnlyTheDesktopAndPanelsAreNotTextFields) {
    struct Case {
        ForegroundWindow window;
        TargetKind kind;
    };
    const std::vector<Case> cases = {
        {{EDITOR, 31, "gedit", WindowRole::Normal}, TargetKind::Unknown},
        {{EDITOR, 31, "Edit", WindowRole::Normal}, TargetKind::Unknown},
        {{EDITOR, std::nullopt, "", WindowRole::Normal}, TargetKind::Unknown},
        {{EDITOR, 31, "xfdesktop", WindowRole::Desktop}, TargetKind::NotTextField},
        {{EDITOR, 31, "xfce4-panel", WindowRole::Dock}, TargetKind::NotTextField},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window.window_class);
        EXPECT_EQ(classify_target(c.window), c.kind);
        desktop->set_foreground(c.window);
        // Each is captured, the one whose client never set its process id included.
        const auto found = read_capture_target(*desktop, getpid());
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->kind, c.kind);
    }
}

TEST_F(Insertion, KnownTerminalsAreCapturedWithThePasteKeysTheyTake) {
    struct Case {
        std::string window_class;
        TargetKind kind;
        PasteKeys keys;
    };
    // The class picks both the kind and the keys. The three xterm-like classes take Shift+Insert,
    // the other terminals listed take Ctrl+Shift+V, and a class not known as a terminal, the empty
    // one included, gets Ctrl+V.
    const std::vector<Case> cases = {
        {"XTerm", TargetKind::Terminal, PasteKeys::ShiftInsert},
        {"UXTerm", TargetKind::Terminal, PasteKeys::ShiftInsert},
        {"URxvt", TargetKind::Terminal, PasteKeys::ShiftInsert},
        {"Gnome-terminal", TargetKind::Terminal, PasteKeys::ControlShiftV},
        {"Xfce4-terminal", TargetKind::Terminal, PasteKeys::ControlShiftV},
        {"konsole", TargetKind::Terminal, PasteKeys::ControlShiftV},
        {"Konsole", TargetKind::Terminal, PasteKeys::ControlShiftV},
        {"kitty", TargetKind::Terminal, PasteKeys::ControlShiftV},
        {"Alacritty", TargetKind::Terminal, PasteKeys::ControlShiftV},
        {"Terminator", TargetKind::Terminal, PasteKeys::ControlShiftV},
        {"Tilix", TargetKind::Terminal, PasteKeys::ControlShiftV},
        {"Gedit", TargetKind::Unknown, PasteKeys::ControlV},
        {"", TargetKind::Unknown, PasteKeys::ControlV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window_class);
        capture(TAKE, TERMINAL, WindowRole::Normal, c.window_class);

        const auto taken = take_captured_target(*state, TAKE);

        // Two layers have to be checked before reading on: the outer one says the store could be
        // read, the inner one that the take had a target.
        ASSERT_TRUE(taken.has_value() && taken->has_value());
        EXPECT_EQ((*taken)->kind, c.kind);
        EXPECT_EQ((*taken)->keys, c.keys);
    }
    // A panel stays a panel whatever its class says.
    capture(TAKE, TERMINAL, WindowRole::Dock, "XTerm");
    EXPECT_EQ(take_captured_target(*state, TAKE).value()->kind, TargetKind::NotTextField);
}

// Forgetting an id that has no entry succeeds and answers null, as forgetting a known one does,
// and leaves other takes' entries in place.
TEST_F(Insertion, ForgettingATakeNeverTouchesTheUnkeyedSlot) {
    capture(std::nullopt, EDITOR);
    capture(TAKE, BROWSER);

    EXPECT_EQ(call("forget_target_focus", {{"recordingId", OTHER_TAKE}}).json, "null");
    EXPECT_EQ(targets().keyed.size(), 1U);

    EXPECT_EQ(call("forget_target_focus", {{"recordingId", TAKE}}).json, "null");
    EXPECT_TRUE(targets().keyed.empty());
    ASSERT_TRUE(targets().unkeyed.has_value());
    EXPECT_EQ(targets().unkeyed->window, EDITOR);
}

// A keyed take does not fall back on the unkeyed slot, since the window in it may belong to
// another take. Without an id the slot is used, and taking it empties it, so one capture serves
// one delivery.
TEST_F(Insertion, KeyedTakeWithoutAnEntryGetsNoTargetEvenWhenTheUnkeyedSlotIsFilled) {
    capture(std::nullopt, EDITOR);

    EXPECT_FALSE(take_captured_target(*state, TAKE).value().has_value());
    const auto unkeyed = take_captured_target(*state, std::nullopt);
    ASSERT_TRUE(unkeyed.has_value());
    ASSERT_TRUE(unkeyed->has_value());
    EXPECT_EQ((*unkeyed)->window, EDITOR);
    EXPECT_FALSE(targets().unkeyed.has_value());
}

// A store that cannot be locked is reported as an error, so the page can tell it from the plain
// false that means there was nothing to capture.
TEST_F(Insertion, PoisonedTargetStoreFailsTheCaptureWithTheLockError) {
    poison(state->insert_targets);
    desktop->put_in_front(EDITOR);

    const CommandReply reply = call("capture_target_focus", {{"recordingId", TAKE}});

    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(contains(reply.json, "Mutex poisoned")) << reply.json;
}

TEST(InsertionWithoutServices, CommandsNeedingTheDesktopSayInsertionIsNotAvailable) {
    TempDir dir;
    FakeAppHandle app;
    // The app state is set up but no InsertionServices are registered, unlike in the fixture. Each
    // command listed below must then answer with an error instead of reaching for a desktop.
    app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                   std::nullopt, std::nullopt);
    CommandTable table;
    add_insert_commands(table);
    const std::vector<std::pair<std::string, Json>> calls = {
        {"capture_target_focus", {{"recordingId", TAKE}}},
        {"auto_insert_text", {{"text", DICTATED}, {"recordingId", TAKE}}},
        {"copy_recording_text", {{"recordingId", TAKE}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        std::promise<CommandReply> promise;
        auto future = promise.get_future();
        ASSERT_TRUE(
            invoke_handler(table, app, CommandCall{name, args, "overlay", [&](CommandReply reply) {
                                                       promise.set_value(std::move(reply));
                                                   }}));
        ASSERT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
        const CommandReply reply = future.get();
        EXPECT_FALSE(reply.ok);
        // The reply is a JSON string with its quotes, so it is parsed before it is compared.
        EXPECT_EQ(Json::parse(reply.json), "Internal error: text insertion is not available");
    }
}

// ---- auto_insert_text: reason codes ------------------------------------------------------

struct ReasonCase {
    // One way a delivery can end. The setup function prepares the desktop through the fixture. An
    // empty log_line means the text was inserted, and the test then requires that no "saving as a
    // note" line appears. The defaults fit a failed delivery whose text still reached the
    // clipboard.
    std::string reason;
    std::function<void(Insertion&)> setup;
    std::string log_line;  // "{id}" stands for the take's id
    bool saved_as_note = true;
    bool copied = true;
};

class DeliveryReason : public Insertion, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(DeliveryReason, AnswersItsOutcomeLogsAndClosesTheJournal) {
    const ReasonCase& c = GetParam();
    // Runs before stderr is captured, so the log holds what the delivery wrote and nothing from
    // the setup.
    c.setup(*this);

    CaptureStderr();
    const CommandReply reply =
        call("auto_insert_text", {{"text", DICTATED}, {"recordingId", TAKE}});
    const std::string log = GetCapturedStderr();

    ASSERT_TRUE(reply.ok) << reply.json;
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->stage, PipelineStage::Done);
    if (c.saved_as_note) {
        ASSERT_EQ(notes().size(), 1U);
        const Note note = notes().front();
        EXPECT_EQ(note.transcription, DICTATED);
        // The reply is compared as exact text, which fixes the field names and their order.
        // Doubled braces are literal ones for fmt. The id comes from the stored note, so the
        // reply, the journal and the note store must all agree on it.
        EXPECT_EQ(reply.json, fmt::format(R"({{"inserted":false,"savedAsNote":true,)"
                                          R"("copiedToClipboard":{},"reason":"{}","noteId":"{}"}})",
                                          c.copied, c.reason, note.id));
        EXPECT_EQ(stored->outcome, "note");
        EXPECT_EQ(stored->note_id, note.id);
        // The journal's copy of the text is dropped once a note holds it. After an insertion no
        // note exists, and the copy is kept.
        EXPECT_FALSE(stored->pending_text.has_value());
        EXPECT_EQ(app.events_named("note-added").size(), 1U);
    } else {
        EXPECT_EQ(reply.json, R"({"inserted":true,"savedAsNote":false,"copiedToClipboard":false,)"
                              R"("reason":"inserted_unverified","noteId":null})");
        EXPECT_EQ(stored->outcome, "inserted");
        EXPECT_TRUE(notes().empty());
    }
    std::string expected_line = c.log_line;
    // Replaces the 4 characters of "{id}" with the take's id. Lines without the placeholder are
    // compared as they are.
    if (const auto at = expected_line.find("{id}"); at != std::string::npos)
        expected_line.replace(at, 4, TAKE);
    if (!expected_line.empty()) {
        EXPECT_TRUE(contains(log, expected_line)) << log;
    } else {
        EXPECT_FALSE(contains(log, "saving as a note")) << log;
    }
    // The take's target was consumed, whatever became of it.
    EXPECT_TRUE(targets().keyed.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EveryReason, DeliveryReason,
    ::testing::Values(
        ReasonCase{"inserted_unverified", [](Insertion& t) { t.capture(TAKE, EDITOR); }, "", false,
                   false},
        ReasonCase{"no_target", [](Insertion&) {},
                   "[auto_insert_text] no captured target for recording {id} — saving as a note"},
        ReasonCase{"not_a_text_field",
                   [](Insertion& t) { t.capture(TAKE, EDITOR, WindowRole::Desktop); },
                   "[auto_insert_text] focused element is not editable — saving as a note"},
        ReasonCase{"target_gone",
                   [](Insertion& t) {
                       // The capture comes first, so the take holds a target that was alive when
                       // recorded and is gone at delivery.
                       t.capture(TAKE, EDITOR);
                       t.desktop->close_window(EDITOR);
                   },
                   "[auto_insert_text] the target window/process is gone — refusing to paste "
                   "into whatever took its place, saving as a note"},
        ReasonCase{"paste_failed",
                   [](Insertion& t) {
                       t.capture(TAKE, EDITOR);
                       // The refusal lasts, so it stops the paste and then the fallback's copy as
                       // well. This is the one case here that ends with a note and copied set to
                       // false.
                       t.desktop->refuse_writes("the clipboard is held by another program");
                   },
                   "[auto_insert_text] insertion failed: clipboard: the clipboard is held by "
                   "another program — saving as a note",
                   true, false},
        ReasonCase{"paste_failed",
                   [](Insertion& t) {
                       t.capture(TAKE, EDITOR);
                       // Just the keys fail. The clipboard still works, so the note comes with a
                       // copy of the text, unlike in the case before.
                       t.desktop->fail_keystroke("XTEST is not available");
                   },
                   "[auto_insert_text] insertion failed: keystroke: XTEST is not available — "
                   "saving as a note"},
        ReasonCase{"inserted_unverified",
                   [](Insertion& t) {
                       t.capture(TAKE, TERMINAL, WindowRole::Normal, "XTerm");
                       // XTerm reads the primary selection, here 40 ms after the keys. That read
                       // is what makes the delivery count as inserted.
                       t.desktop->read_pastes_from(Selection::Primary, 40ms);
                   },
                   "", false, false},
        ReasonCase{"paste_failed",
                   [](Insertion& t) {
                       t.capture(TAKE, TERMINAL, WindowRole::Normal, "XTerm");
                       // No time given means the window does not read at all, so the wait runs to
                       // its 3000 ms bound and the delivery becomes a note.
                       t.desktop->read_pastes_from(Selection::Clipboard, std::nullopt);
                   },
                   "[auto_insert_text] insertion failed: paste: the terminal did not read the "
                   "text within 3000 ms of Shift+Insert — saving as a note"}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) {
        // The same reason appears in several cases, so the index is added to keep the test names
        // unique.
        return fmt::format("{}_{}", info.param.reason, info.index);
    });

TEST_F(Insertion, BlankTextAnswersEmptyTouchesNothingAndKeepsTheTarget) {
    capture(TAKE, EDITOR);
    // The capture itself looks at the desktop. Clearing the list makes the check for no calls
    // below speak of the delivery alone.
    desktop->clear_calls();

    const CommandReply reply =
        call("auto_insert_text", {{"text", "  \n\t \r\n"}, {"recordingId", TAKE}});

    // Blank text is turned away before anything else happens: no journal record, no note, no
    // desktop call. The target is not consumed either, so a later delivery of the same take can
    // still use it.
    EXPECT_EQ(reply.json, R"({"inserted":false,"savedAsNote":false,"copiedToClipboard":false,)"
                          R"("reason":"empty","noteId":null})");
    EXPECT_TRUE(desktop->calls().empty());
    EXPECT_TRUE(notes().empty());
    EXPECT_FALSE(std::filesystem::exists(pipeline_dir(dir.path())));
    ASSERT_EQ(targets().keyed.size(), 1U);
    EXPECT_EQ(targets().keyed[0].window, EDITOR);
}

// Blanks matter for deciding whether a text is empty, but they are not trimmed from one that is
// not. The first delivery shows this for the paste; the second, under an id without a target,
// shows it for the note.
TEST_F(Insertion, LeadingBlanksArePastedAndSavedAsDictated) {
    const std::string text = "   and then the second point.";
    capture(TAKE, EDITOR);
    ASSERT_TRUE(deliver(text).has_value());
    EXPECT_EQ(written_texts(*desktop), std::vector<std::string>{text});

    const auto saved = deliver(text, OTHER_TAKE);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(notes().front().transcription, text);
}

// A user who cancelled a take's target must not have the text land in some other window. The
// unkeyed BROWSER target is neither raised nor used up.
TEST_F(Insertion, KeyedTakeWhoseTargetWasForgottenBecomesANoteDespiteAnUnkeyedTarget) {
    capture(std::nullopt, BROWSER);
    capture(TAKE, EDITOR);
    ASSERT_TRUE(forget_target(*state, TAKE).has_value());

    const auto outcome = deliver(DICTATED);

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->reason, "no_target");
    EXPECT_TRUE(desktop->calls_named("raise_window").empty());
    EXPECT_TRUE(targets().unkeyed.has_value());
}

TEST_F(Insertion, NotATextFieldLeavesTheClipboardAloneUntilTheFallback) {
    capture(TAKE, EDITOR, WindowRole::Dock);
    desktop->clear_calls();

    ASSERT_TRUE(deliver(DICTATED).has_value());

    // A single call at time 0: the target was ruled out without asking the desktop again or
    // waiting, and the one write is the fallback's copy.
    EXPECT_EQ(desktop->calls(), (std::vector<DesktopCall>{{"write_text", DICTATED, 0ms}}));
}

TEST_F(Insertion, TargetClosedBeforeDeliveryNeverSeesTheTranscriptBeforeTheFallback) {
    capture(TAKE, EDITOR);
    desktop->close_window(EDITOR);
    desktop->clear_calls();

    ASSERT_TRUE(deliver(DICTATED).has_value());

    // The window is looked for before the text is put on the clipboard, so a closed target leads
    // to no raise and no keys. The write that follows is the fallback's.
    EXPECT_EQ(desktop->call_names_without_polls(),
              (std::vector<std::string>{"window_exists", "write_text"}));
}

// ---- the paste and its timing --------------------------------------------------------------

TEST_F(Insertion, PreviousClipboardTextComesBack700msAfterTheKeys) {
    struct Case {
        std::string label;
        std::function<void(FakeDesktop&)> clipboard_before;
        std::string clipboard_after;
    };
    // Only earlier text can be given back. When the clipboard holds something else or cannot be
    // read, there is nothing to restore, so one write is expected and the transcript stays.
    const std::vector<Case> cases = {
        {"text", [](FakeDesktop& d) { d.set_clipboard("the user's own copy"); },
         "the user's own copy"},
        {"an image", [](FakeDesktop& d) { d.set_clipboard(std::nullopt); }, DICTATED},
        {"unreadable", [](FakeDesktop& d) { d.refuse_reads("no selection owner"); }, DICTATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        capture(TAKE, EDITOR);
        c.clipboard_before(*desktop);
        desktop->clear_calls();

        const auto outcome = deliver(DICTATED);

        ASSERT_TRUE(outcome.has_value());
        // Fields left out keep their defaults, so this also checks that no note was saved, nothing
        // was reported as copied and no note id was returned.
        EXPECT_EQ(*outcome, (InsertOutcome{.inserted = true, .reason = "inserted_unverified"}));
        EXPECT_EQ(desktop->clipboard(), c.clipboard_after);
        const auto keys = desktop->calls_named("send_paste_keystroke");
        ASSERT_EQ(keys.size(), 1U);
        const auto writes = desktop->calls_named("write_text");
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front().detail, DICTATED);
        // The transcript is on the clipboard before the keys go (at once: the target is in front).
        const auto all = desktop->calls();
        const auto named = [&](std::string_view name) {
            return std::ranges::find_if(all,
                                        [&](const DesktopCall& call) { return call.name == name; });
        };
        // Compares positions in the list of calls, not times, because the write and the keys
        // happen at the same moment of the fake clock.
        EXPECT_LT(named("write_text"), named("send_paste_keystroke"));
        if (c.clipboard_after == DICTATED) {
            EXPECT_EQ(writes.size(), 1U);
        } else {
            ASSERT_EQ(writes.size(), 2U);
            EXPECT_EQ(writes[1], (DesktopCall{"write_text", c.clipboard_after,
                                              keys[0].at + CLIPBOARD_RESTORE_DELAY_MS}));
        }
        // The call returns only after the restore delay, whether or not anything came back.
        EXPECT_EQ(clock.elapsed() - keys[0].at, CLIPBOARD_RESTORE_DELAY_MS);
        // Lifts the refusal set by the last case, so that it does not outlive its own pass through
        // the loop.
        desktop->refuse_reads(std::nullopt);
    }
}

TEST_F(Insertion, ATargetStillInFrontGetsTheKeysAtOnceWithoutARaiseOrASettle) {
    capture(TAKE, EDITOR);
    desktop->add_window(EDITOR);
    desktop->put_in_front(EDITOR);
    desktop->clear_calls();
    const auto started = clock.elapsed();

    const auto outcome = deliver(DICTATED);

    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->inserted);
    EXPECT_TRUE(desktop->calls_named("raise_window").empty());
    const auto keys = desktop->calls_named("send_paste_keystroke");
    ASSERT_EQ(keys.size(), 1U);
    // Equal times mean that the fake clock did not move between the call and the keys, so neither
    // the focus wait nor the settle delay was spent.
    EXPECT_EQ(keys[0].at, started) << "the keys waited for a focus that was already there";
}

TEST_F(Insertion, KeysTheUserStillHoldsDelayThePasteKeysUntilTheyAreUp) {
    // A take stopped by Alt+Space ends on the press; while the key is down the shortcut's grab
    // would take the paste keys, and the text would reach no window.
    struct Case {
        std::string label;
        std::optional<std::chrono::milliseconds> held_until;
        std::chrono::milliseconds keys_after;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"released after 400 ms", 400ms, 400ms, false},
        {"nothing held", 0ms, 0ms, false},
        {"held for ever: the keys go at the bound", std::nullopt, KEY_RELEASE_TIMEOUT_MS, true},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // A new id for each case gives it its own target and its own journal record.
        const Case& c = cases[index];
        SCOPED_TRACE(c.label);
        const std::string id = fmt::format("take-held-{}", index);
        capture(id, EDITOR);
        desktop->set_clipboard("the user's own copy");
        const auto start = clock.elapsed();
        // The desktop expects a moment on the fake clock, not a length, so the start is added.
        // Nothing passed means the keys are not let go, and the paste keys then follow at the 3000
        // ms bound with a line in the log.
        desktop->hold_keys_until(c.held_until ? std::optional(start + *c.held_until)
                                              : std::nullopt);
        desktop->clear_calls();

        CaptureStderr();
        const auto outcome = deliver(DICTATED, id);
        const std::string log = GetCapturedStderr();

        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->inserted);
        const auto keys = desktop->calls_named("send_paste_keystroke");
        ASSERT_EQ(keys.size(), 1U);
        EXPECT_EQ(keys[0].at - start, c.keys_after);
        EXPECT_EQ(contains(log, "[do_insert] keys still held 3000 ms after the paste was ready"),
                  c.logged)
            << log;
        // A moment already past, so no key counts as held when the next case begins.
        desktop->hold_keys_until(0ms);
        clock.advance(1s);
    }
}

TEST_F(Insertion, FocusArrivingEarlyEndsTheWaitAndTheKeysFollowTheSettle) {
    capture(TAKE, EDITOR);
    // The capture left EDITOR in front. Moving BROWSER there is what makes the delivery raise its
    // target and wait for the focus.
    desktop->put_in_front(BROWSER);
    desktop->add_window(EDITOR);
    desktop->set_focus_delay(100ms);
    desktop->clear_calls();

    ASSERT_TRUE(deliver(DICTATED).has_value());

    const auto raise = desktop->calls_named("raise_window");
    const auto keys = desktop->calls_named("send_paste_keystroke");
    ASSERT_EQ(raise.size(), 1U);
    ASSERT_EQ(keys.size(), 1U);
    EXPECT_EQ(raise[0].detail, std::to_string(EDITOR));
    // The wait ends when the focus arrives, 100 ms after the raise, and not at its timeout. The
    // settle delay is then added in full.
    EXPECT_EQ(keys[0].at - raise[0].at, 100ms + PASTE_SETTLE_DELAY_MS);
}

TEST_F(Insertion, FocusNeverArrivingStillSendsTheKeysAfterTheWholeWaitAndTheSettle) {
    capture(TAKE, EDITOR);
    desktop->put_in_front(BROWSER);
    desktop->add_window(EDITOR);
    // The focus does not arrive at all. The keys are still sent, since the window exists and may
    // take them, and the outcome is the same inserted_unverified as for a quick focus.
    desktop->set_focus_delay(std::nullopt);
    desktop->clear_calls();

    const auto outcome = deliver(DICTATED);

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->reason, "inserted_unverified");
    const auto raise = desktop->calls_named("raise_window");
    const auto keys = desktop->calls_named("send_paste_keystroke");
    ASSERT_EQ(raise.size(), 1U);
    ASSERT_EQ(keys.size(), 1U);
    EXPECT_EQ(keys[0].at - raise[0].at, FOCUS_RESTORE_TIMEOUT_MS + PASTE_SETTLE_DELAY_MS);
    // The first look comes at once after the raise, the last one before the deadline.
    const auto polls = desktop->calls_named("foreground_window");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.front().at, raise[0].at);
    // Looks start at the raise and repeat at each poll interval, so the last one falls one
    // interval before the timeout and none falls on it.
    EXPECT_EQ(polls.back().at, raise[0].at + FOCUS_RESTORE_TIMEOUT_MS - FOCUS_POLL_INTERVAL_MS);
}

TEST_F(Insertion, TargetDyingDuringTheFocusWaitGetsTheClipboardBackAtOnceAndNoKeys) {
    capture(TAKE, EDITOR);
    desktop->put_in_front(BROWSER);
    desktop->add_window(EDITOR);
    desktop->set_focus_delay(std::nullopt);
    desktop->set_clipboard("the user's own copy");
    // The window dies 300 ms from now, while the delivery is waiting for a focus that will not
    // come. It was alive at the earlier checks, so only a check made after the wait can notice.
    desktop->close_window_at(EDITOR, clock.elapsed() + 300ms);
    desktop->clear_calls();

    CaptureStderr();
    const auto outcome = deliver(DICTATED);
    const std::string log = GetCapturedStderr();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->reason, "target_gone");
    EXPECT_TRUE(outcome->saved_as_note);
    EXPECT_TRUE(contains(log,
                         "[do_insert] target died while focus was being restored — not "
                         "pasting"));
    EXPECT_TRUE(desktop->calls_named("send_paste_keystroke").empty());
    const auto writes = desktop->calls_named("write_text");
    // Three writes: the transcript for the paste, the user's text given back because no keys will
    // be sent, and the transcript again from the fallback that saves the note.
    ASSERT_EQ(writes.size(), 3U);
    EXPECT_EQ(writes[0].detail, DICTATED);
    // Put back right after the failed check, with no restore delay.
    EXPECT_EQ(writes[1], (DesktopCall{"write_text", "the user's own copy",
                                      FOCUS_RESTORE_TIMEOUT_MS + PASTE_SETTLE_DELAY_MS}));
    // The fallback then leaves the transcript on the clipboard.
    EXPECT_EQ(writes[2].detail, DICTATED);
    EXPECT_EQ(desktop->clipboard(), DICTATED);
    EXPECT_EQ(notes().size(), 1U);
}

TEST_F(Insertion, TargetClosingRightAfterTheClipboardWriteDiscardsThePreviousText) {
    capture(TAKE, EDITOR);
    desktop->set_clipboard("the user's own copy");
    // The first check passes and the window is gone at the second. The first comes before the
    // clipboard write, the second before the raise, so this is a target that closes just between
    // them.
    desktop->close_window_after_checks(EDITOR, 1);
    desktop->clear_calls();

    const auto outcome = deliver(DICTATED);

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->reason, "target_gone");
    EXPECT_TRUE(desktop->calls_named("raise_window").empty());
    // Both writes are the transcript, one for the paste and one from the fallback. The user's text
    // is not written in between, unlike when the target dies during the focus wait; the clipboard
    // ends up the same either way.
    EXPECT_EQ(written_texts(*desktop), (std::vector<std::string>{DICTATED, DICTATED}));
}

TEST_F(Insertion, FailedKeystrokeLeavesTheTranscriptOnTheClipboardAndSavesANote) {
    capture(TAKE, EDITOR);
    desktop->set_clipboard("the user's own copy");
    desktop->fail_keystroke("XTEST is not available");
    desktop->clear_calls();

    const auto outcome = deliver(DICTATED);

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->reason, "paste_failed");
    EXPECT_TRUE(outcome->copied_to_clipboard);
    // The previous text is not put back after a failed keystroke. The second write is the
    // fallback's, and it leaves the transcript ready for the user to paste by hand.
    EXPECT_EQ(written_texts(*desktop), (std::vector<std::string>{DICTATED, DICTATED}));
    EXPECT_EQ(desktop->clipboard(), DICTATED);
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(outcome->note_id, notes().front().id);
}

TEST_F(Insertion, RefusedClipboardRestoreStillCountsAsInserted) {
    capture(TAKE, EDITOR);
    desktop->set_clipboard("the user's own copy");
    // The 1 lets one write through before the refusals start: the transcript gets onto the
    // clipboard and giving back the user's text fails.
    desktop->refuse_writes("the clipboard is held by another program", 1);

    const auto outcome = deliver(DICTATED);

    ASSERT_TRUE(outcome.has_value());
    // The text has already gone to the window by then, so a failed restore must not turn the
    // delivery into a note as well.
    EXPECT_EQ(outcome->reason, "inserted_unverified");
    EXPECT_EQ(written_texts(*desktop), (std::vector<std::string>{DICTATED, "the user's own copy"}));
    EXPECT_EQ(desktop->clipboard(), DICTATED);
}

TEST_F(Insertion, AWindowThatReadsItsPasteLateGetsTheTranscriptAndTheUsersTextComesBackAfter) {
    // A busy or stopped window reads its paste long after the keys; the user's own text must not
    // be back on the clipboard before it has, or the window pastes that instead of the dictation.
    struct Case {
        std::string label;
        std::chrono::milliseconds reads_after;
        std::chrono::milliseconds restored_after;
    };
    // The user's text returns at the later of two moments, the fixed delay and the window's read.
    // A read at 40 ms still waits for the fixed delay; a read at 1500 ms puts it back at 1500 ms.
    // The last case reads one poll before the wait would give up.
    const std::vector<Case> cases = {
        {"reads at once: the fixed delay still holds", 40ms, CLIPBOARD_RESTORE_DELAY_MS},
        {"reads after the fixed delay", 1500ms, 1500ms},
        {"reads just before giving up", PASTE_READ_TIMEOUT_MS - PASTE_READ_POLL_MS,
         PASTE_READ_TIMEOUT_MS - PASTE_READ_POLL_MS},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.label);
        const std::string id = fmt::format("take-late-{}", index);
        seed_record(id, std::nullopt, DICTATED);
        capture(id, EDITOR);
        desktop->set_clipboard("the user's own copy");
        desktop->read_pastes_from(Selection::Clipboard, c.reads_after);
        desktop->clear_calls();

        const auto outcome = deliver(DICTATED, id);

        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, (InsertOutcome{.inserted = true, .reason = "inserted_unverified"}));
        const auto keys = desktop->calls_named("send_paste_keystroke");
        // One keystroke, however long the read takes: a slow window is waited for, not sent the
        // keys again.
        ASSERT_EQ(keys.size(), 1U);
        // The transcript is what the clipboard held until the window's read.
        EXPECT_EQ(desktop->calls_named("write_text"),
                  (std::vector<DesktopCall>{
                      {"write_text", DICTATED, keys[0].at},
                      {"write_text", "the user's own copy", keys[0].at + c.restored_after}}));
        EXPECT_EQ(desktop->clipboard(), "the user's own copy");
        ASSERT_TRUE(record(id).has_value());
        EXPECT_EQ(record(id)->outcome, OUTCOME_INSERTED);
        EXPECT_TRUE(notes().empty());
        clock.advance(1s);
    }
}

// Waits as FakeSleeper does, and notes the take's journal stage at each: the wait before the
// clipboard is given back among them.
class StageNotingSleeper final : public Sleeper {
  public:
    StageNotingSleeper(FakeClock& clock, std::filesystem::path data_dir)
        : clock_(clock), data_dir_(std::move(data_dir)) {}
    // The stage is read before the clock moves, so each entry shows the journal as it stood when
    // that wait began. A take without a record is noted as an empty entry.
    void sleep_for(std::chrono::milliseconds length) override {
        const auto record = read_pipeline_record(data_dir_, TAKE);
        stages.push_back(record ? std::optional(record->stage) : std::nullopt);
        clock_.advance(length);
    }
    std::vector<std::optional<PipelineStage>> stages;

  private:
    FakeClock& clock_;
    std::filesystem::path data_dir_;
};

TEST_F(Insertion,
       TheTakeIsJournalledDeliveredOnceTheTextIsWithTheTargetBeforeTheClipboardComesBack) {
    // A program ended while the user's clipboard is being given back has delivered the take; the
    // sweep at the next start must find it done, not paste it again or offer it as held.
    struct Case {
        std::string window_class;
        WindowId window;
        Selection read_from;
        // The journal stage at the waits: the last is the one before the clipboard comes back.
        std::vector<std::optional<PipelineStage>> stages;
    };
    // Each target is watched for its read: not delivered until it has read the text.
    const std::vector<Case> cases = {
        {"gedit",
         EDITOR,
         Selection::Clipboard,
         {PipelineStage::Inserting, PipelineStage::Inserting, PipelineStage::Done}},
        {"XTerm",
         TERMINAL,
         Selection::Primary,
         {PipelineStage::Inserting, PipelineStage::Inserting}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window_class);
        StageNotingSleeper noting(clock, dir.path());
        // This sleeper lives for one pass of the loop, so the fixture's own must be put back
        // before the pass ends or the services would point to a destroyed object. It works because
        // deliver() uses the fixture's services and not the copy held by the app.
        services.sleeper = &noting;
        seed_record(TAKE, std::nullopt, DICTATED);
        capture(TAKE, c.window, WindowRole::Normal, c.window_class);
        desktop->set_clipboard("the user's own copy");
        desktop->read_pastes_from(c.read_from, 2 * PASTE_READ_POLL_MS);

        const auto outcome = deliver(DICTATED);

        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->inserted);
        EXPECT_EQ(noting.stages, c.stages);
        ASSERT_TRUE(record().has_value());
        EXPECT_EQ(record()->stage, PipelineStage::Done);
        EXPECT_EQ(record()->outcome, OUTCOME_INSERTED);
        EXPECT_EQ(desktop->clipboard(), "the user's own copy");
        services.sleeper = &sleeper;
        clock.advance(1s);
    }
}

// ---- terminals -----------------------------------------------------------------------------

TEST_F(Insertion, TerminalPastesWithItsOwnKeysAndGetsTheUsersTextsBackOnceItHasReadTheText) {
    struct Case {
        std::string window_class;
        std::string keys;
        Selection read_from;
        bool on_primary;  // the text is offered in the primary selection too
    };
    // The two kinds of terminal differ in where they read. For Ctrl+Shift+V the transcript goes to
    // the clipboard; for Shift+Insert it goes to the primary selection as well, and both earlier
    // texts have to be given back.
    const std::vector<Case> cases = {
        {"Gnome-terminal", "Ctrl+Shift+V", Selection::Clipboard, false},
        {"XTerm", "Shift+Insert", Selection::Primary, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window_class);
        capture(TAKE, TERMINAL, WindowRole::Normal, c.window_class);
        desktop->set_clipboard("the user's own copy");
        desktop->set_primary("the user's selection");
        desktop->read_pastes_from(c.read_from, 40ms);
        desktop->clear_calls();
        const auto start = clock.elapsed();

        const auto outcome = deliver(DICTATED);

        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, (InsertOutcome{.inserted = true, .reason = "inserted_unverified"}));
        const auto keys = desktop->calls_named("send_paste_keystroke");
        ASSERT_EQ(keys.size(), 1U);
        EXPECT_EQ(keys[0].detail, c.keys);
        // Both texts come back as soon as the terminal has read the transcript, not 700 ms on.
        const auto restored_at = keys[0].at + 40ms;
        EXPECT_EQ(desktop->calls_named("write_text"),
                  (std::vector<DesktopCall>{{"write_text", DICTATED, start},
                                            {"write_text", "the user's own copy", restored_at}}));
        // Stays empty for a terminal that reads the clipboard, which then checks that the user's
        // selection was not written to at all.
        std::vector<DesktopCall> primary_writes;
        if (c.on_primary)
            primary_writes = {{"write_primary", DICTATED, start},
                              {"write_primary", "the user's selection", restored_at}};
        EXPECT_EQ(desktop->calls_named("write_primary"), primary_writes);
        EXPECT_EQ(desktop->clipboard(), "the user's own copy");
        EXPECT_EQ(desktop->primary(), "the user's selection");
        // The call returns at the moment of the restore, with no further delay after it.
        EXPECT_EQ(clock.elapsed(), restored_at);
        EXPECT_TRUE(desktop->calls_named("type_text").empty());
        clock.advance(1s);
    }
}

TEST_F(Insertion, ATargetThatNeverReadsTheTextGetsANoteInsteadOfASilentSuccess) {
    struct Case {
        std::string label;
        std::string window_class;
        WindowId window;
        bool clipboard_manager;
        std::string what;
        std::string keys;
    };
    // Each case differs in who fails to read: a terminal, an ordinary window, and a terminal
    // beside a clipboard manager that does read. The last must still end as paste_failed, so a
    // read counts only when it is the target's.
    const std::vector<Case> cases = {
        {"xterm", "XTerm", TERMINAL, false, "terminal", "Shift+Insert"},
        // A window with no text field in focus, or one that hangs, takes the keys and reads
        // nothing.
        {"a window", "gedit", EDITOR, false, "window", "Ctrl+V"},
        // The manager's copy of every new text is no read of the terminal's.
        {"a clipboard manager copies the text", "Gnome-terminal", TERMINAL, true, "terminal",
         "Ctrl+Shift+V"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.label);
        // Each case needs its own id. A take that already has a note gets that note back, so one
        // shared id would leave one note instead of three.
        const std::string id = fmt::format("take-{}", index);
        capture(id, c.window, WindowRole::Normal, c.window_class);
        desktop->set_clipboard("the user's own copy");
        desktop->set_primary("the user's selection");
        // No time given, so the target does not read. The delivery waits the full 3000 ms after
        // the keys and then saves a note.
        desktop->read_pastes_from(Selection::Clipboard, std::nullopt);
        if (c.clipboard_manager)
            desktop->copy_every_clipboard_write();
        desktop->clear_calls();

        CaptureStderr();
        const auto outcome = deliver(DICTATED, id);
        const std::string log = GetCapturedStderr();

        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->reason, "paste_failed");
        EXPECT_TRUE(outcome->saved_as_note);
        EXPECT_TRUE(outcome->copied_to_clipboard);
        EXPECT_TRUE(contains(log, fmt::format("paste: the {} did not read the text within "
                                              "3000 ms of {} — saving as a note",
                                              c.what, c.keys)))
            << log;
        const auto keys = desktop->calls_named("send_paste_keystroke");
        ASSERT_EQ(keys.size(), 1U);
        EXPECT_EQ(clock.elapsed() - keys[0].at, PASTE_READ_TIMEOUT_MS);
        // The transcript stays offered: a target that reads it late pastes the dictation, never
        // the user's older text.
        EXPECT_EQ(desktop->clipboard(), DICTATED);
        // XTerm is the one case whose text was offered in the primary selection, and it stays
        // there. In the others the user's selection was not touched.
        EXPECT_EQ(desktop->primary(),
                  c.window_class == "XTerm" ? DICTATED : "the user's selection");
        const auto stored = record(id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->outcome, "note");
    }
    EXPECT_EQ(notes().size(), cases.size());
}

TEST_F(Insertion, TerminalWhoseSelectionRefusesTheTextIsTypedInto) {
    struct Case {
        std::string window_class;
        std::function<void(FakeDesktop&)> refuse;
    };
    // Each terminal is refused the selection it would have read: the primary for XTerm, the
    // clipboard for kitty. Typing takes the place of the paste in both. An ordinary window whose
    // clipboard write is refused gets a note instead.
    const std::vector<Case> cases = {
        {"XTerm", [](FakeDesktop& d) { d.refuse_primary_writes("the selection is held"); }},
        {"kitty", [](FakeDesktop& d) { d.refuse_writes("the clipboard is held"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window_class);
        capture(TAKE, TERMINAL, WindowRole::Normal, c.window_class);
        desktop->set_clipboard("the user's own copy");
        c.refuse(*desktop);
        desktop->clear_calls();

        CaptureStderr();
        const auto outcome = deliver(DICTATED);
        const std::string log = GetCapturedStderr();

        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->reason, "inserted_unverified");
        // Typing replaces the paste keys and does not follow them, or the text could arrive twice.
        EXPECT_TRUE(desktop->calls_named("send_paste_keystroke").empty());
        const auto typed = desktop->calls_named("type_text");
        ASSERT_EQ(typed.size(), 1U);
        EXPECT_EQ(typed[0].detail, DICTATED);
        EXPECT_EQ(clock.elapsed(), typed[0].at) << "typing waits for no read";
        EXPECT_EQ(desktop->clipboard(), "the user's own copy");
        EXPECT_TRUE(contains(log, "typing it instead")) << log;
        // Both refusals are lifted, so the next case meets the one it sets itself.
        desktop->refuse_writes(std::nullopt);
        desktop->refuse_primary_writes(std::nullopt);
    }
}

TEST_F(Insertion, TextWithLineBreaksIsNeverTypedIntoATerminal) {
    // Typed, each line break would be a Return that runs the line before it in a shell.
    for (const std::string text : {"ls\nrm -r notes", "first line\r\nsecond", "trailing\r"}) {
        SCOPED_TRACE(text);
        // The texts are 14, 18 and 9 characters long, so each take gets its own id and its own
        // note. Two texts of equal length would share an id and break the count at the end.
        const std::string id = fmt::format("take-{}", text.size());
        capture(id, TERMINAL, WindowRole::Normal, "XTerm");
        // Refuses the primary selection alone. The clipboard goes on working, so the fallback can
        // still leave the text there.
        desktop->refuse_primary_writes("the selection is held");
        desktop->clear_calls();

        CaptureStderr();
        const auto outcome = deliver(text, id);
        const std::string log = GetCapturedStderr();

        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->reason, "paste_failed");
        EXPECT_TRUE(outcome->saved_as_note);
        EXPECT_TRUE(contains(log, "typed, its line breaks would run as commands")) << log;
        EXPECT_TRUE(desktop->calls_named("type_text").empty());
        // The text is turned down before the terminal is brought to the front, so the user's focus
        // does not change for a paste that will not happen.
        EXPECT_TRUE(desktop->calls_named("raise_window").empty());
        EXPECT_EQ(desktop->clipboard(), text);
    }
    EXPECT_EQ(notes().size(), 3U);
}

TEST_F(Insertion, TerminalThatCannotBeTypedIntoEitherGetsANote) {
    capture(TAKE, TERMINAL, WindowRole::Normal, "XTerm");
    desktop->refuse_primary_writes("the selection is held");
    // Both ways in are closed now, the selection and the keyboard. The keyboard's own message has
    // to reach the log unchanged, and the fallback still copies the text and saves the note.
    desktop->fail_typing("the keyboard has 0 free keys for the 3 characters it lacks");

    CaptureStderr();
    const auto outcome = deliver(DICTATED);
    const std::string log = GetCapturedStderr();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->reason, "paste_failed");
    EXPECT_TRUE(outcome->saved_as_note);
    EXPECT_TRUE(contains(log,
                         "insertion failed: keystroke: the keyboard has 0 free keys for the 3 "
                         "characters it lacks — saving as a note"))
        << log;
    EXPECT_EQ(desktop->clipboard(), DICTATED);
    ASSERT_EQ(notes().size(), 1U);
}

// ---- the journal -------------------------------------------------------------------------

TEST_F(Insertion, DeliveryKeepsTheJournalsTranscriptAndOpensAMissingRecord) {
    struct Case {
        std::string label;
        std::optional<std::string> pending_before;  // none: no record at all
        std::string source_after;
        std::string pending_after;
    };
    // Without a record the delivery opens one, with "insert" as its source and the delivered text
    // as pending text. An existing record keeps its source and its raw transcript, even though the
    // text delivered is a different one.
    const std::vector<Case> cases = {
        {"no record yet", std::nullopt, "insert", DICTATED},
        {"a transcribed take", "the raw transcript", "webview", "the raw transcript"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Picks the id that suits the case: TAKE has no record at this point, OTHER_TAKE is seeded
        // just below.
        const std::string id = c.pending_before ? OTHER_TAKE : TAKE;
        if (c.pending_before)
            seed_record(id, std::nullopt, c.pending_before);
        capture(id, EDITOR);

        ASSERT_TRUE(deliver(DICTATED, id).has_value());

        const auto stored = record(id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->source, c.source_after);
        EXPECT_EQ(stored->stage, PipelineStage::Done);
        EXPECT_EQ(stored->outcome, "inserted");
        EXPECT_EQ(stored->pending_text, c.pending_after);
    }
}

// An id with slashes in it is handled like no id at all. Both deliveries succeed, and the
// journal's directory is not even created.
TEST_F(Insertion, TakeWithoutAUsableIdIsNotJournalled) {
    capture(std::nullopt, EDITOR);
    ASSERT_TRUE(deliver(DICTATED, "not/a/take").has_value());
    ASSERT_TRUE(deliver(DICTATED, std::nullopt).has_value());
    EXPECT_FALSE(std::filesystem::exists(pipeline_dir(dir.path())));
}

TEST_F(Insertion, PoisonedTargetStoreFailsTheDeliveryAfterTheJournalWrite) {
    poison(state->insert_targets);

    const auto outcome = deliver(DICTATED);

    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(contains(outcome.error().text(), "Mutex poisoned"));
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    // The stage is written before the target is looked up, so a delivery that fails at the lookup
    // leaves a record behind, and the desktop has not been touched.
    EXPECT_EQ(stored->stage, PipelineStage::Inserting);
    EXPECT_TRUE(desktop->calls().empty());
}

TEST_F(Insertion, FailedNoteLeavesTheTakeInsertingWithItsTextOnTheClipboard) {
    // The take has no target, so the delivery goes to the note fallback and fails there on the
    // note store.
    poison(state->notes);

    CaptureStderr();
    const auto outcome = deliver(DICTATED);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(contains(outcome.error().text(), "Mutex poisoned"));
    // The copy to the clipboard comes before the note is stored, so the user has the text even
    // though the note failed. The record stays at Inserting and keeps the pending text, which
    // leaves the take open for recovery.
    EXPECT_EQ(desktop->clipboard(), DICTATED);
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->stage, PipelineStage::Inserting);
    EXPECT_EQ(stored->pending_text, DICTATED);
    EXPECT_TRUE(app.events_named("note-added").empty());
    // No notice may claim that a note was saved when there is none.
    EXPECT_FALSE(contains(log, "[notice]")) << log;
}

// ---- the note fallback ---------------------------------------------------------------------

TEST_F(Insertion, FallbackPostsTheNoticeForItsReasonAndTheClipboard) {
    struct Case {
        std::string reason;
        bool clipboard_works;
        std::string notice;
    };
    // A refused clipboard replaces the notice of each reason except not_a_text_field, which is
    // announced in the same way whether or not the copy worked.
    const std::vector<Case> cases = {
        {"no_target", true, "no-target-for-take"},
        {"no_target", false, "clipboard-unavailable"},
        {"not_a_text_field", true, "no-text-field"},
        {"not_a_text_field", false, "no-text-field"},
        {"target_gone", true, "target-gone"},
        {"target_gone", false, "clipboard-unavailable"},
        {"paste_failed", true, "saved-as-note-clipboard"},
        {"paste_failed", false, "clipboard-unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} with the clipboard {}", c.reason,
                                 c.clipboard_works ? "working" : "refused"));
        desktop->refuse_writes(c.clipboard_works
                                   ? std::nullopt
                                   : std::optional<std::string>("held by another program"));
        // Events from the case before would otherwise add to the count of one checked below.
        app.clear_events();

        CaptureStderr();
        // Called without a recording id, so nothing is journalled, which the last line of the test
        // checks, and each case makes a new note.
        const auto outcome =
            save_as_note_fallback(app, *state, services, DICTATED, c.reason, std::nullopt);
        const std::string log = GetCapturedStderr();

        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->copied_to_clipboard, c.clipboard_works);
        EXPECT_EQ(outcome->reason, c.reason);
        EXPECT_TRUE(contains(log, fmt::format("[notice] {} → ", c.notice))) << log;
        ASSERT_EQ(app.events_named("note-added").size(), 1U);
        EXPECT_EQ(app.events_named("note-added")[0].payload["id"], outcome->note_id);
        // New notes go to the front of the list, so the first one must be the note just reported.
        EXPECT_EQ(notes().front().id, outcome->note_id);
    }
    EXPECT_FALSE(std::filesystem::exists(pipeline_dir(dir.path())));
}

TEST_F(Insertion, FallbackForATakeThatAlreadyHasANoteReturnsThatNote) {
    seed_record(TAKE, std::nullopt, DICTATED);
    // Gives the take its note first, as if an earlier delivery had got that far. The fallback must
    // find it through the take's id and return it instead of saving the same text twice, and still
    // close the record.
    const auto first = create_note_for_recording(*state, DICTATED, std::nullopt, TAKE);
    ASSERT_TRUE(first.has_value());

    const auto outcome = save_as_note_fallback(app, *state, services, DICTATED, "no_target", TAKE);

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->note_id, first->id);
    EXPECT_EQ(notes().size(), 1U);
    const auto stored = record();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->stage, PipelineStage::Done);
    EXPECT_EQ(stored->note_id, first->id);
}

// ---- copy_recording_text -------------------------------------------------------------------

TEST_F(Insertion, CopyRefusesTakesItCannotCopy) {
    // Three records with nothing to copy: no text at all, blanks alone, and a note id that is not
    // in the note store with no pending text to fall back on.
    seed_record("take-no-text", std::nullopt, std::nullopt);
    seed_record("take-blank", std::nullopt, " \n ");
    seed_record("take-deleted-note", "note-gone", std::nullopt);
    struct Case {
        std::string id;
        std::string error;
    };
    // An id that is malformed gets a different error from one that is well formed but has no
    // record, so a path such as "../settings" is not reported as a missing take.
    const std::vector<Case> cases = {
        {"../settings", "malformed recording id"},
        {"", "malformed recording id"},
        {"take-never", "no record for recording take-never"},
        {"take-no-text", "recording take-no-text has no text to copy"},
        {"take-blank", "recording take-blank has no text to copy"},
        {"take-deleted-note", "recording take-deleted-note has no text to copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const CommandReply reply = call("copy_recording_text", {{"recordingId", c.id}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(Json::parse(reply.json), "Internal error: " + c.error);
    }
    // Each refusal comes before any desktop call, so the user's clipboard keeps what it had.
    EXPECT_TRUE(desktop->calls().empty());
}

TEST_F(Insertion, CopyPrefersTheNotesTranscriptionOverThePendingText) {
    add_note("note-1", "  the note as dictated ");
    struct Case {
        std::string label;
        std::optional<std::string> note_id;
        bool poisoned_notes;
        std::string copied;
    };
    // The note's transcription is preferred, blanks included, and the enhanced text is not what
    // gets copied. The journal's pending text is used when the note is missing, the note id is
    // empty or the note store cannot be read.
    const std::vector<Case> cases = {
        {"note found", "note-1", false, "  the note as dictated "},
        {"note deleted", "note-gone", false, "the journal's copy"},
        {"empty note id", "", false, "the journal's copy"},
        {"notes unreadable", "note-1", true, "the journal's copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Must stay in the last case, because the note store remains poisoned afterwards. Seeding
        // the record still works, since that goes through files and not through the notes.
        if (c.poisoned_notes)
            poison(state->notes);
        seed_record(TAKE, c.note_id, "the journal's copy");

        const auto copied = copy_recording_text(*state, services, TAKE);

        ASSERT_TRUE(copied.has_value()) << copied.error().display();
        EXPECT_TRUE(*copied);
        EXPECT_EQ(desktop->clipboard(), c.copied);
    }
}

TEST_F(Insertion, CopyIntoARefusingClipboardAnswersFalseLogsAndAlertsOnce) {
    seed_record(TAKE, std::nullopt, DICTATED);
    desktop->refuse_writes("held by another program");
    // The alert queue is shared by the whole process. Emptying it first keeps alerts from other
    // tests out of the exact comparison below.
    alert_queue().reset();

    CaptureStderr();
    const CommandReply reply = call("copy_recording_text", {{"recordingId", TAKE}});
    const std::string log = GetCapturedStderr();

    EXPECT_TRUE(reply.ok);
    // A refused clipboard is an answer and not an error: the command succeeds with false, after a
    // single write and no second try.
    EXPECT_EQ(reply.json, "false");
    EXPECT_EQ(desktop->calls_named("write_text").size(), 1U);
    EXPECT_TRUE(
        contains(log, "[copy_recording_text] clipboard refused again: held by another program"))
        << log;
    EXPECT_EQ(
        alert_queue().take().alerts,
        (std::vector<QueuedAlert>{{"user-initiated clipboard retry failed: held by another program",
                                   Fault::ClipboardFailed}}));
}

}  // namespace
}  // namespace quillan
