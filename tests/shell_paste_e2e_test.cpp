// Text insertion end to end on a real X server managed by openbox: the real desktop layer, the
// GTK clipboard and the insertion commands paste a take's text into the text field of another
// application (tests/e2e/text_target.cpp) that was in front when the take began, after the focus
// has moved elsewhere; the clipboard text that another application offered before is offered
// again afterwards; the same into an xterm running cat; a target closed before delivery ends as a
// note; a text typed key by key lands whole. Skipped when Xvfb, openbox or xclip is missing (the
// xterm case when xterm is).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "commands/takes/insert.hpp"
#include "domain/notices/notices.hpp"
#include "domain/notices/notifications.hpp"
#include "linux/desktop_x11.hpp"
#include "records/pipeline_store.hpp"
#include "shell/clipboard_gtk.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_notifier.hpp"
#include "support/private_display.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
constexpr auto PATIENCE = 15s;
constexpr std::string_view TAKE_ID = "5d41402a-bc4b-4a76-b971-9d911017c592";

// Runs the GTK main loop until `done` holds or the patience runs out: the program's clipboard is
// served from this loop, as it is in the real program.
template <typename Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds patience = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        while (g_main_context_iteration(nullptr, FALSE) == TRUE) {
        }
        g_usleep(5000);
    }
    return true;
}

// A started program whose standard output is read line by line, without blocking.
class Program {
  public:
    explicit Program(const std::vector<std::string>& argv, const std::string& display) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = test::spawn(argv, display, {.stdout_fd = out[1], .close_in_child = {out[0]}});
        close(out[1]);
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Program() {
        stop();
        if (out_ >= 0)
            close(out_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

    // The next line beginning with `prefix`, read while the main loop keeps running.
    std::optional<std::string> await_line(std::string_view prefix) {
        std::optional<std::string> found;
        pump_until([&] {
            read_available();
            for (auto line = lines_.begin(); line != lines_.end(); ++line) {
                if (line->starts_with(prefix)) {
                    found = line->substr(prefix.size());
                    lines_.erase(lines_.begin(), line + 1);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    void read_available() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
        for (std::size_t end = pending_.find('\n'); end != std::string::npos;
             end = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

// The one managed display of this process, with GTK initialised on it.
const std::string* managed_display() {
    static const std::optional<std::string> display = []() -> std::optional<std::string> {
        if (std::system("command -v Xvfb >/dev/null && command -v openbox >/dev/null && "
                        "command -v xclip >/dev/null") != 0)
            return std::nullopt;
        auto started = test::start_private_display();
        if (!started)
            return std::nullopt;
        const pid_t openbox = test::spawn({"openbox", "--sm-disable"}, *started);
        if (openbox < 0)
            return std::nullopt;
        test::started_processes().push_back(openbox);
        setenv("DISPLAY", started->c_str(), 1);
        gdk_set_allowed_backends("x11");
        if (gtk_init_check(nullptr, nullptr) != TRUE)
            return std::nullopt;
        return started;
    }();
    return display ? &*display : nullptr;
}

std::string target_program() {
    const char* binary_dir = std::getenv("QUILLAN_TEST_BINARY_DIR");
    return std::string(binary_dir != nullptr ? binary_dir : ".") +
           "/tests/e2e/quillan_e2e_text_target";
}

// What another application offers on the clipboard: xclip keeps serving it until the clipboard
// is taken by someone else.
void offer_clipboard_from_another_app(const std::string& display, const std::string& text) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const pid_t xclip = test::spawn({"xclip", "-quiet", "-selection", "clipboard", "-i"}, display,
                                    {.stdin_fd = in[0], .close_in_child = {in[1]}});
    close(in[0]);
    ASSERT_GT(xclip, 0);
    test::started_processes().push_back(xclip);
    ASSERT_EQ(write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(in[1]);
}

// The clipboard as another application reads it (while this process keeps serving its own).
std::string clipboard_as_others_see_it(const std::string& display) {
    Program reader({"sh", "-c", "xclip -selection clipboard -o; echo; echo END"}, display);
    std::string text;
    pump_until([&] {
        const auto line = reader.await_line("");
        if (!line || *line == "END")
            return true;
        text += text.empty() ? *line : "\n" + *line;
        return false;
    });
    return text;
}

// The clipboard text once it reads `expected` (another program may take a moment to take the
// clipboard), or the last text read when it never did.
std::string clipboard_once_it_reads(const std::string& display, const std::string& expected) {
    std::string seen;
    pump_until(
        [&] {
            seen = clipboard_as_others_see_it(display);
            return seen == expected;
        },
        5s);
    return seen;
}

class PasteEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = managed_display();
        if (display_ == nullptr)
            GTEST_SKIP() << "needs Xvfb, openbox and xclip";
        auto windows = X11DesktopWindows::create(*display_);
        ASSERT_TRUE(windows.has_value()) << windows.error().display();
        services_.windows = std::move(*windows);
        services_.clipboard = std::make_shared<GtkClipboardText>(
            [](std::function<void()> work) {
                auto* job = new std::function<void()>(std::move(work));
                g_idle_add(
                    [](gpointer data) -> gboolean {
                        std::unique_ptr<std::function<void()>> owned(
                            static_cast<std::function<void()>*>(data));
                        (*owned)();
                        return G_SOURCE_REMOVE;
                    },
                    job);
            },
            // A loaded test machine can take longer than the program's own two seconds.
            std::chrono::seconds(20));
        app_.states().emplace<AppState>(dir_.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                        std::nullopt, std::nullopt);
        state_ = try_app_state(app_.states());
        start_notification_service(app_, notifier_);
    }

    // A text target that is up and has said its window id.
    std::unique_ptr<Program> start_target(const std::string& title, WindowId& window) {
        auto target =
            std::make_unique<Program>(std::vector<std::string>{target_program(), title}, *display_);
        EXPECT_TRUE(target->started());
        const auto ready = target->await_line("READY ");
        EXPECT_TRUE(ready.has_value()) << "the text target never showed its window";
        window = ready ? std::stoul(*ready) : 0;
        return target;
    }

    // Brings `window` to the front as the user would, and waits until the desktop says so.
    void bring_to_front(WindowId window) {
        services_.windows->raise_window(window);
        ASSERT_TRUE(pump_until([&] {
            const auto front = services_.windows->foreground_window();
            return front && front->window == window;
        })) << "the window never came to the front";
    }

    // The take's start: what the overlay's capture does.
    void capture_for_take() {
        const auto found = read_capture_target(*services_.windows, getpid());
        ASSERT_TRUE(found.has_value());
        ASSERT_TRUE(remember_target(*state_, std::string(TAKE_ID), found).value());
    }

    // The delivery runs on a worker, as a command task does, while this thread keeps serving
    // the main loop.
    Result<InsertOutcome> deliver(std::string text) {
        auto delivery = std::async(std::launch::async, [&, text = std::move(text)] {
            return auto_insert_text(app_, *state_, services_, text, std::string(TAKE_ID));
        });
        EXPECT_TRUE(pump_until([&] { return delivery.wait_for(0s) == std::future_status::ready; }));
        return delivery.get();
    }

    const std::string* display_ = nullptr;
    test::TempDir dir_;
    test::FakeAppHandle app_;
    std::shared_ptr<test::FakeNotifier> notifier_ = std::make_shared<test::FakeNotifier>();
    InsertionServices services_;
    AppState* state_ = nullptr;
};

TEST_F(PasteEndToEnd, TextLandsInTheWindowThatWasInFrontWhenTheTakeBegan) {
    WindowId editor = 0;
    WindowId elsewhere = 0;
    auto editor_app = start_target("editor", editor);
    auto other_app = start_target("elsewhere", elsewhere);
    offer_clipboard_from_another_app(*display_, "what the user had copied");
    ASSERT_EQ(clipboard_once_it_reads(*display_, "what the user had copied"),
              "what the user had copied");

    bring_to_front(editor);
    capture_for_take();
    // While the take is transcribed the user moves on to another window.
    bring_to_front(elsewhere);

    const auto outcome = deliver("Dictated into the editor");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->reason, "inserted_unverified");
    EXPECT_TRUE(outcome->inserted);

    const auto typed = editor_app->await_line("TEXT Dictated into the editor");
    EXPECT_TRUE(typed.has_value()) << "the editor's field never received the text";
    // The user's own clipboard text is offered again once the paste has been read.
    EXPECT_EQ(clipboard_as_others_see_it(*display_), "what the user had copied");

    const auto record = read_pipeline_record(dir_.path(), TAKE_ID);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->stage, PipelineStage::Done);
    EXPECT_EQ(record->outcome, "inserted");
    EXPECT_TRUE(state_->notes.lock_unchecked()->empty());
}

TEST_F(PasteEndToEnd, TextLandsInAnXtermRunningCatAndTheUsersClipboardComesBack) {
    if (std::system("command -v xterm >/dev/null") != 0)
        GTEST_SKIP() << "needs xterm";
    WindowId elsewhere = 0;
    auto other_app = start_target("elsewhere", elsewhere);
    offer_clipboard_from_another_app(*display_, "what the user had copied");
    ASSERT_EQ(clipboard_once_it_reads(*display_, "what the user had copied"),
              "what the user had copied");
    const auto typed_file = dir_.path() / "typed.txt";
    Program terminal({"env", "LC_ALL=C.UTF-8", "xterm", "-e", "sh", "-c", "exec cat >\"$1\"", "sh",
                      typed_file.string()},
                     *display_);
    ASSERT_TRUE(terminal.started());
    // The new window comes to the front once cat runs in it.
    ASSERT_TRUE(pump_until([&] {
        const auto front = services_.windows->foreground_window();
        return front && front->window_class == "XTerm" && std::filesystem::exists(typed_file);
    })) << "the xterm never came to the front";

    capture_for_take();
    bring_to_front(elsewhere);
    const auto outcome = deliver("Dictated into a terminal \u2014 whole");

    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->reason, "inserted_unverified");
    // cat reads the terminal a line at a time: the line ends as the user ends it, in the
    // terminal the paste brought to the front.
    ASSERT_TRUE(services_.windows->type_text("\n").has_value());
    std::string typed;
    EXPECT_TRUE(pump_until([&] {
        typed = test::read_bytes(typed_file);
        return typed == "Dictated into a terminal \u2014 whole\n";
    })) << "cat got: "
        << typed;
    EXPECT_EQ(clipboard_as_others_see_it(*display_), "what the user had copied");
    EXPECT_EQ(read_pipeline_record(dir_.path(), TAKE_ID)->outcome, "inserted");
}

TEST_F(PasteEndToEnd, TargetClosedBeforeDeliveryBecomesANote) {
    WindowId editor = 0;
    auto editor_app = start_target("editor", editor);
    bring_to_front(editor);
    capture_for_take();
    editor_app->stop();
    ASSERT_TRUE(pump_until([&] { return !services_.windows->window_exists(editor); }));

    const auto outcome = deliver("Words that must not be lost");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->reason, "target_gone");
    EXPECT_TRUE(outcome->saved_as_note);
    EXPECT_TRUE(outcome->copied_to_clipboard);
    const auto notes = state_->notes.lock_unchecked()->notes();
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].transcription, "Words that must not be lost");
    EXPECT_EQ(outcome->note_id, notes[0].id);
    EXPECT_EQ(clipboard_as_others_see_it(*display_), "Words that must not be lost");
    ASSERT_TRUE(notifier_->wait_for_shown(1, PATIENCE));
    EXPECT_EQ(notifier_->shown()[0].body, notices::find("target-gone")->body);
    EXPECT_EQ(read_pipeline_record(dir_.path(), TAKE_ID)->outcome, "note");
}

TEST_F(PasteEndToEnd, TextTypedKeyByKeyLandsWholeInATextField) {
    WindowId editor = 0;
    auto editor_app = start_target("editor", editor);
    bring_to_front(editor);
    // Characters a US keyboard has, with and without Shift, and ones it lacks.
    const std::string text = "Gr\u00fc\u00dfe \u2014 na\u00efve \u2713, 42 \u20ac!";

    auto typing =
        std::async(std::launch::async, [&] { return services_.windows->type_text(text); });
    EXPECT_TRUE(editor_app->await_line("TEXT " + text).has_value())
        << "the field never held the whole text";
    ASSERT_TRUE(pump_until([&] { return typing.wait_for(0s) == std::future_status::ready; }));
    const Status typed = typing.get();
    EXPECT_TRUE(typed.has_value()) << typed.error().text();
}

}  // namespace
}  // namespace quillan
