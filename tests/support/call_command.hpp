// Calls a command of a table as a page would and waits for its answer.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"

namespace quillan::test {

// Hands the call to `invoke_handler` from `window` and waits for the reply (at most 30 s, a
// failure of the test beyond that). The command must be in the table.
inline CommandReply call_command(const CommandTable& table, AppHandle& app, std::string name,
                                 Json args, std::string window = "overlay") {
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    CommandCall call{std::move(name), std::move(args), std::move(window),
                     [&promise](CommandReply reply) { promise.set_value(std::move(reply)); }};
    EXPECT_TRUE(invoke_handler(table, app, std::move(call)));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the command did not answer";
        return CommandReply::rejection("no answer");
    }
    return future.get();
}

}  // namespace quillan::test
