/*
 * Checks the shell's bridge functions by their results alone: which addresses and window labels
 * count as the program's own, how replies and events become JSON and script text, and which
 * built-in commands exist. Tables of cases feed the parameterised tests, where each row runs as a
 * test of its own. The envelope and delivery tests go the opposite way to the code they check:
 * they parse the produced text back into JSON and compare values, so the escaping may take
 * whatever form it likes as long as the meaning survives.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/capability.hpp"

namespace quillan::shell {
namespace {

struct OriginCase {
    std::string uri;
    bool own;
};

class OwnOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OwnOrigin, OnlyTheSchemeAndHostExactlyAreTrusted) {
    EXPECT_EQ(is_own_origin(GetParam().uri), GetParam().own) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(Addresses, OwnOrigin,
                         ::testing::Values(OriginCase{"quillan://localhost", true},
                                           OriginCase{"quillan://localhost/", true},
                                           OriginCase{"quillan://localhost/index.html", true},
                                           OriginCase{"quillan://localhost?x=1", true},
                                           OriginCase{"quillan://localhost#top", true},
                                           OriginCase{"quillan://localhost.evil.example/", false},
                                           OriginCase{"quillan://localhost:8080/", false},
                                           OriginCase{"quillan://localhost@evil.example/", false},
                                           OriginCase{"quillan://other/index.html", false},
                                           OriginCase{"http://localhost/", false},
                                           OriginCase{"file:///index.html", false},
                                           OriginCase{"about:blank", false},
                                           OriginCase{"", false}));

TEST(OwnPageUrl, RelativePagesLiveUnderTheOwnOrigin) {
    // With or without a leading slash in the argument, exactly one slash follows the host.
    EXPECT_EQ(own_page_url("index.html"), "quillan://localhost/index.html");
    EXPECT_EQ(own_page_url("/overlay.html"), "quillan://localhost/overlay.html");
}

struct CallerCase {
    std::string label;
    bool own_origin;
    bool may_call;
};

class PageMayCall : public ::testing::TestWithParam<CallerCase> {};

TEST_P(PageMayCall, OnlyOwnPagesOfTheTwoWindowsMayCall) {
    EXPECT_EQ(page_may_call(GetParam().label, GetParam().own_origin), GetParam().may_call);
}

// Both conditions have to hold: "other" fails on its label despite the own origin, "main" fails on
// the origin despite its label. "Main" pins down that case matters.
INSTANTIATE_TEST_SUITE_P(
    Callers, PageMayCall,
    ::testing::Values(CallerCase{"main", true, true}, CallerCase{"overlay", true, true},
                      CallerCase{"other", true, false}, CallerCase{"Main", true, false},
                      CallerCase{"main", false, false}, CallerCase{"overlay", false, false}));

TEST(ReplyEnvelope, SuccessCarriesTheValueAndRejectionTheErrorValueItself) {
    const Json success = Json::parse(reply_envelope(CommandReply::success(Json{{"n", 1}})));
    // Compared as parsed values, so key order and spacing in the envelope are left open.
    EXPECT_EQ(success, (Json{{"ok", true}, {"value", {{"n", 1}}}}));

    const std::string sentence = "Your session has expired — please sign in again.";
    const Json rejection = Json::parse(reply_envelope(CommandReply::rejection(sentence)));
    EXPECT_EQ(rejection, (Json{{"ok", false}, {"error", sentence}}));
}

TEST(ReplyEnvelope, NullResultIsAValueNotAnAbsence) {
    const Json envelope = Json::parse(reply_envelope(CommandReply::success(nullptr)));
    // A missing key and a null value must stay distinguishable to the page, so presence is
    // required before the value is looked at.
    ASSERT_TRUE(envelope.contains("value"));
    EXPECT_TRUE(envelope["value"].is_null());
}

// The delivery script is "…__QUILLAN_DELIVER__(<name>, <payload>);": whatever the texts hold,
// the argument list must read back as exactly those two JSON values, and nothing else.
Json delivered_arguments(const std::string& script) {
    const std::string call = "window.__QUILLAN_DELIVER__(";
    // Searched from the end, so an earlier mention of the function in the script is not taken for
    // the call.
    const std::size_t start = script.rfind(call);
    EXPECT_NE(start, std::string::npos) << script;
    EXPECT_TRUE(script.ends_with(");")) << script;
    const std::size_t from = start + call.size();
    // Drops the closing ");" and wraps the rest in brackets, so `"e", {"a":1}` parses as the array
    // ["e", {"a":1}]. Text that ended the call early would leave invalid JSON here, and the parse
    // would throw.
    return Json::parse("[" + script.substr(from, script.size() - 2 - from) + "]");
}

TEST(EventDeliveryScript, NoPayloadTextCanEndTheCallEarly) {
    // The last text is given its length of 8, because a plain literal would end at the embedded
    // NUL.
    const std::vector<std::string> hostile = {
        R"(");alert(1);(")",
        "</script><script>alert(1)</script>",
        "line\u2028separator\u2029paragraph",
        "back\\slash and 'single' quotes and ${template}",
        std::string("nul\0byte", 8),
    };
    for (const auto& text : hostile) {
        const Json payload{{"text", text}, {"list", {text, 1, nullptr}}};
        const std::string script = event_delivery_script("main-focus", payload);
        EXPECT_EQ(delivered_arguments(script), (Json{"main-focus", payload})) << script;
    }
}

TEST(EventDeliveryScript, IsPlainAsciiSoLineSeparatorsStayEscaped) {
    const std::string script = event_delivery_script("e", Json("ü\u2028"));
    // Read as unsigned: where char is signed, a byte of 0x80 or more would be negative and pass
    // the comparison.
    for (const unsigned char c : script)
        EXPECT_LT(c, 0x80) << script;
}

TEST(EventDeliveryScript, TextThatIsNotUtf8IsReplacedNotFatal) {
    const std::string script = event_delivery_script("e", Json(std::string("bad \xff byte")));
    // Index 0 is the event name, index 1 the payload. The byte 0xff cannot occur in UTF-8 and
    // comes back as U+FFFD, with the text around it kept.
    EXPECT_EQ(delivered_arguments(script)[1], "bad \uFFFD byte");
}

TEST(ScriptForWindow, TheLabelTokenBecomesAJsonString) {
    // The token stands twice, so replacing only its first occurrence would fail. The second label
    // holds a quote, which must come out escaped.
    const std::string script = std::string("const a = ") + std::string(WINDOW_LABEL_TOKEN) +
                               "; const b = " + std::string(WINDOW_LABEL_TOKEN) + ";";
    EXPECT_EQ(script_for_window(script, "main"), R"(const a = "main"; const b = "main";)");
    EXPECT_EQ(script_for_window(script, "a\"b"), R"(const a = "a\"b"; const b = "a\"b";)");
}

struct EventNameCase {
    std::string name;
    bool valid;
};

class EventName : public ::testing::TestWithParam<EventNameCase> {};

TEST_P(EventName, OnlyPlainNamesAreAccepted) {
    EXPECT_EQ(is_valid_event_name(GetParam().name), GetParam().valid) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, EventName,
    ::testing::Values(EventNameCase{"main-focus", true}, EventNameCase{"hotkey:ptt/down_1", true},
                      EventNameCase{"", false}, EventNameCase{"with space", false},
                      EventNameCase{"quote\"", false}, EventNameCase{"ü", false}));

TEST(ImplementedBuiltins, EveryOneIsAllowedToTheTwoWindows) {
    const std::vector<std::string> implemented = {
        "plugin:event|listen",     "plugin:event|unlisten", "plugin:event|emit",
        "plugin:event|emit_to",    "plugin:window|show",    "plugin:window|unminimize",
        "plugin:window|set_focus",
    };
    for (const auto& key : implemented) {
        EXPECT_TRUE(implemented_builtin(key).has_value()) << key;
        EXPECT_TRUE(builtin_command_allowed(key, "main", true)) << key;
        EXPECT_TRUE(builtin_command_allowed(key, "overlay", true)) << key;
    }
}

TEST(ImplementedBuiltins, AllowedButUnimplementedKeysAreNotPretended) {
    EXPECT_FALSE(implemented_builtin("plugin:app|version").has_value());
    EXPECT_FALSE(implemented_builtin("plugin:window|hide").has_value());
    // The trailing space makes this another key, so the lookup must not trim.
    EXPECT_FALSE(implemented_builtin("plugin:event|listen ").has_value());
}

}  // namespace
}  // namespace quillan::shell
