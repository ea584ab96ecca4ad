// A transcription service scripted by the marker byte each segment's audio is made of, on the
// relay route, and the service faults the tests script it with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "base/base64.hpp"
#include "domain/transcription/transcribe_ladder.hpp"
#include "records/state.hpp"

namespace quillan::test {

inline constexpr std::chrono::seconds HELD_WAIT{10};

inline AppError offline_error() {
    WrappedError wrapped;
    wrapped.chain.push_back({"Connection refused", false, true});
    return AppError::http(std::move(wrapped));
}

inline AppError refused_error(Fault fault) {
    return classified_error(fault, "The service refused.", "refused by the fake service");
}

// The relay route, answering each request by the marker byte its audio is made of; an
// unscripted marker (or audio without one) gets the unscripted outcome, by default a failure as
// unavailable. A gate, when closed, holds every request until it is opened again.
class ScriptedRelay {
  public:
    using Outcome = std::function<Result<Json>()>;

    static Outcome says(std::string text) {
        return [text = std::move(text)]() -> Result<Json> { return Json{{"text", text}}; };
    }
    static Outcome fails(AppError error) {
        return [error = std::move(error)]() -> Result<Json> { return fail(error); };
    }

    explicit ScriptedRelay(Outcome unscripted = fails(refused_error(Fault::UpstreamUnavailable)))
        : unscripted_(std::move(unscripted)) {}

    void answer(char marker, Outcome outcome) {
        std::lock_guard lock(mutex_);
        outcomes_[marker] = std::move(outcome);
    }

    // Requests received for the segment of `marker`.
    std::size_t asked(char marker) {
        std::lock_guard lock(mutex_);
        return asked_[marker];
    }
    std::size_t asked_in_all() {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (const auto& [marker, count] : asked_)
            total += count;
        return total;
    }

    // The audio of every request that carried some, in order.
    std::vector<std::string> audio_sent() {
        std::lock_guard lock(mutex_);
        return audio_;
    }

    // The mime type of every request, in order.
    std::vector<std::string> mime_types() {
        std::lock_guard lock(mutex_);
        return mime_types_;
    }

    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_open_ = true;
        }
        changed_.notify_all();
    }
    // Waits until a request is held at the closed gate.
    [[nodiscard]] bool wait_for_held_request() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, HELD_WAIT, [this] { return waiting_ > 0; });
    }

    TranscriptionClients clients() {
        TranscriptionClients clients;
        clients.id_token = [](AppState&) -> Result<std::string> { return std::string("tok"); };
        clients.relay_transcribe = [this](std::string_view, const Json& body,
                                          std::uint32_t) -> Result<Json> {
            const auto audio = decode_base64(body.at("audio_b64").get<std::string>());
            Outcome outcome;
            {
                std::unique_lock lock(mutex_);
                ++waiting_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return gate_open_; });
                --waiting_;
                outcome = unscripted_;
                mime_types_.push_back(body.value("mime_type", std::string()));
                if (audio && !audio->empty()) {
                    const char marker = audio->back();
                    ++asked_[marker];
                    audio_.push_back(*audio);
                    if (outcomes_.contains(marker))
                        outcome = outcomes_[marker];
                }
            }
            return outcome();
        };
        clients.openrouter_transcribe = [](const Json&, std::uint32_t) -> Result<Json> {
            return fail(AppError::internal("the relay route never calls OpenRouter"));
        };
        clients.gemini_transcribe = [](std::string_view, std::string_view, const Json&,
                                       std::uint32_t) -> Result<std::string> {
            return fail(AppError::internal("the relay route never calls Gemini"));
        };
        return clients;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Outcome unscripted_;
    std::map<char, Outcome> outcomes_;
    std::map<char, std::size_t> asked_;
    std::vector<std::string> audio_;
    std::vector<std::string> mime_types_;
    bool gate_open_ = true;
    int waiting_ = 0;
};

}  // namespace quillan::test
