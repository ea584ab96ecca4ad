// A stand-in for the global-shortcut add-on: grabs are a set, refusals are chosen by the test,
// and every request is recorded in order. Like the real add-on, whose key filter reads the grabs
// on the main thread, it may only be called there: the main thread is the one that built it, the
// test's own, which is also where the fake application handle runs main-thread work (at once, or
// from `run_main_queue`). A call from any other thread fails the test. The records themselves
// are guarded, so such a call is reported rather than racing.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/accelerator.hpp"
#include "base/platform/global_shortcuts.hpp"

namespace quillan::test {

class FakeGlobalShortcuts final : public GlobalShortcuts {
  public:
    // One request: "register" or "unregister", then the canonical text of the shortcut.
    struct Call {
        std::string operation;
        std::string shortcut;

        bool operator==(const Call&) const = default;
    };

    void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override {
        expect_main_thread("set_handler");
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    Status register_shortcut(const Shortcut& shortcut) override {
        const std::string text = format_shortcut(shortcut);
        expect_main_thread("register " + text);
        std::lock_guard lock(mutex_);
        calls_.push_back({"register", text});
        if (refused_.contains(text))
            return fail(AppError::other("HotKey already registered: " + text));
        bound_.insert(text);
        return {};
    }

    Status unregister_shortcut(const Shortcut& shortcut) override {
        const std::string text = format_shortcut(shortcut);
        expect_main_thread("unregister " + text);
        std::lock_guard lock(mutex_);
        calls_.push_back({"unregister", text});
        bound_.erase(text);
        return {};
    }

    // Makes every later grab of `accelerator` fail as if another program held it.
    void refuse(std::string_view accelerator) {
        const std::string text = format_shortcut(parse_shortcut(accelerator).value());
        std::lock_guard lock(mutex_);
        refused_.insert(text);
    }
    // Marks `accelerator` as grabbed, without recording a call (what the start-up left).
    void hold(std::string_view accelerator) {
        const std::string text = format_shortcut(parse_shortcut(accelerator).value());
        std::lock_guard lock(mutex_);
        bound_.insert(text);
    }

    // The canonical texts grabbed now.
    [[nodiscard]] std::set<std::string> bound() const {
        std::lock_guard lock(mutex_);
        return bound_;
    }
    [[nodiscard]] std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The canonical texts of the "register" requests, in order.
    [[nodiscard]] std::vector<std::string> registered() const {
        std::vector<std::string> texts;
        for (const Call& call : calls()) {
            if (call.operation == "register")
                texts.push_back(call.shortcut);
        }
        return texts;
    }
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    void expect_main_thread(const std::string& request) const {
        EXPECT_EQ(std::this_thread::get_id(), main_thread_)
            << "the shortcut add-on was asked to " << request << " off the main thread";
    }

    const std::thread::id main_thread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::function<void(const Shortcut&, ShortcutState)> handler_;
    std::set<std::string> refused_;
    std::set<std::string> bound_;
    std::vector<Call> calls_;
};

}  // namespace quillan::test
