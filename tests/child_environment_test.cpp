// The environment handed to the programs this one starts: what the program set for itself stays
// its own, and the user's own settings pass through untouched.
#include "base/child_environment.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quillan {
namespace {

std::vector<std::string> entries_named(std::string_view name) {
    std::vector<std::string> found;
    for (const char* entry : child_environment()) {
        if (entry == nullptr)
            break;
        const std::string_view assignment(entry);
        if (assignment.substr(0, assignment.find('=')) == name)
            found.emplace_back(assignment);
    }
    return found;
}

TEST(ChildEnvironment, AVariableSetForThisProgramAloneStaysOutOfTheProgramsItStarts) {
    ::unsetenv("QUILLAN_TEST_OWN_THREADS");
    set_own_variable("QUILLAN_TEST_OWN_THREADS", "0");

    ASSERT_NE(std::getenv("QUILLAN_TEST_OWN_THREADS"), nullptr);
    EXPECT_STREQ(std::getenv("QUILLAN_TEST_OWN_THREADS"), "0");
    EXPECT_TRUE(entries_named("QUILLAN_TEST_OWN_THREADS").empty());
    // Everything else is passed on, and the list ends as posix_spawn needs it to.
    EXPECT_EQ(entries_named("PATH").size(), std::getenv("PATH") != nullptr ? 1U : 0U);
    EXPECT_EQ(child_environment().back(), nullptr);
}

TEST(ChildEnvironment, TheUsersOwnValueStandsAndIsPassedOn) {
    ::setenv("QUILLAN_TEST_USER_THREADS", "4", 1);
    set_own_variable("QUILLAN_TEST_USER_THREADS", "0");

    EXPECT_STREQ(std::getenv("QUILLAN_TEST_USER_THREADS"), "4");
    EXPECT_EQ(entries_named("QUILLAN_TEST_USER_THREADS"),
              std::vector<std::string>{"QUILLAN_TEST_USER_THREADS=4"});
}

}  // namespace
}  // namespace quillan
