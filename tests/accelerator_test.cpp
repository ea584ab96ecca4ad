/*
 * Checks parse_shortcut and format_shortcut against tables of shortcut texts. Two parameterised
 * suites feed one text per case: the first compares the modifier bits and the key of the result,
 * the second the kind and exact wording of the error. The plain tests after them cover what a
 * single case cannot show: spellings that compare equal, formatted text that parses back, and key
 * codes that parse to themselves. The cases share no changing state, so their order does not
 * matter.
 */
#include "base/accelerator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillan {
namespace {

// A case joins these bytes with |, which yields an int; the braces of ValidCase accept it without
// a cast only because it is a constant that fits a byte.
constexpr std::uint8_t ALT = static_cast<std::uint8_t>(Modifier::Alt);
constexpr std::uint8_t CONTROL = static_cast<std::uint8_t>(Modifier::Control);
constexpr std::uint8_t SHIFT = static_cast<std::uint8_t>(Modifier::Shift);
constexpr std::uint8_t SUPER = static_cast<std::uint8_t>(Modifier::Super);

// `key` is the canonical code, which may differ from the spelling in `text`: "Alt+r" must give
// "KeyR".
struct ValidCase {
    std::string text;
    std::uint8_t modifiers;
    std::string key;
};

class ValidAccelerator : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidAccelerator, ParsesToModifiersAndCanonicalKey) {
    const auto& param = GetParam();
    const auto parsed = parse_shortcut(param.text);
    // Stops the case here on failure, since the checks below read through `parsed`.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->modifiers, param.modifiers);
    EXPECT_EQ(parsed->key, param.key);
}

// Repeated modifiers fold into one bit, so "Cmd+Meta+Command+Slash" gives SUPER alone. Case and
// the blanks around a part do not count.
INSTANTIATE_TEST_SUITE_P(
    Accelerators, ValidAccelerator,
    ::testing::Values(
        ValidCase{"Alt+Space", ALT, "Space"}, ValidCase{"Alt+KeyR", ALT, "KeyR"},
        // The cross-platform spelling is Control on this system.
        ValidCase{"CommandOrControl+Shift+Space", CONTROL | SHIFT, "Space"},
        ValidCase{"CmdOrCtrl+KeyA", CONTROL, "KeyA"}, ValidCase{"Option+F5", ALT, "F5"},
        ValidCase{"Ctrl+F24", CONTROL, "F24"}, ValidCase{"Super+Digit0", SUPER, "Digit0"},
        ValidCase{"Cmd+Meta+Command+Slash", SUPER, "Slash"},
        ValidCase{"control+alt+shift+super+ArrowUp", CONTROL | ALT | SHIFT | SUPER, "ArrowUp"},
        ValidCase{"  alt +  keyr ", ALT, "KeyR"}, ValidCase{"Alt+r", ALT, "KeyR"},
        ValidCase{"Shift+7", SHIFT, "Digit7"}, ValidCase{"Ctrl+[", CONTROL, "BracketLeft"},
        ValidCase{"Ctrl+/", CONTROL, "Slash"}, ValidCase{"Alt+Esc", ALT, "Escape"},
        ValidCase{"Alt+Up", ALT, "ArrowUp"}, ValidCase{"Alt+Numpad5", ALT, "Numpad5"},
        ValidCase{"Alt+NumpadAdd", ALT, "NumpadAdd"}, ValidCase{"Alt+PageDown", ALT, "PageDown"},
        ValidCase{"Alt+Alt+Enter", ALT, "Enter"},
        // One part is a key without modifiers.
        ValidCase{"F9", 0, "F9"}));

struct InvalidCase {
    std::string text;
    std::string message;
};

class InvalidAccelerator : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidAccelerator, FailsNamingTheTextAndTheReason) {
    const auto& param = GetParam();
    const auto parsed = parse_shortcut(param.text);
    // The error may be read only when there is no value, hence ASSERT and not EXPECT.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(parsed.error().text(), param.message);
}

// A single part is taken as the key, so "Alt" is an unknown key, while "Alt+Shift" lacks a key
// after its modifiers. F25 is refused where F24 parses above.
INSTANTIATE_TEST_SUITE_P(
    Accelerators, InvalidAccelerator,
    ::testing::Values(
        InvalidCase{"", "Invalid shortcut '': no key given"},
        InvalidCase{"Alt+", "Invalid shortcut 'Alt+': an empty part"},
        InvalidCase{"Option++F5", "Invalid shortcut 'Option++F5': an empty part"},
        InvalidCase{"Alt+Shift", "Invalid shortcut 'Alt+Shift': no key after the modifiers"},
        InvalidCase{"Alt", "Invalid shortcut 'Alt': unknown key 'Alt'"},
        InvalidCase{"Alt+Banana", "Invalid shortcut 'Alt+Banana': unknown key 'Banana'"},
        InvalidCase{"Alt+F25", "Invalid shortcut 'Alt+F25': unknown key 'F25'"},
        InvalidCase{"Space+Alt",
                    "Invalid shortcut 'Space+Alt': 'Alt' follows the key 'Space'; the key comes "
                    "last"},
        InvalidCase{"Alt+KeyA+KeyB",
                    "Invalid shortcut 'Alt+KeyA+KeyB': 'KeyB' follows the key 'KeyA'; the key "
                    "comes last"},
        InvalidCase{"Hyper+KeyA", "Invalid shortcut 'Hyper+KeyA': unknown key 'Hyper'"}));

TEST(Accelerator, DifferentTextsForTheSameCombinationParseEqual) {
    const std::vector<std::string> spellings = {"Alt+Space", "alt+space", "Option+Space",
                                                " ALT + SPACE "};
    const auto first = parse_shortcut(spellings.front());
    ASSERT_TRUE(first.has_value());
    for (const auto& text : spellings) {
        const auto parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, *first) << text;
    }
    EXPECT_EQ(parse_shortcut("CommandOrControl+Shift+KeyA").value(),
              parse_shortcut("Shift+Ctrl+A").value());
    // The first pair differs only in modifiers and the second only in the key, so a comparison
    // that ignored either field would fail.
    EXPECT_NE(parse_shortcut("Alt+Space").value(), parse_shortcut("Alt+Shift+Space").value());
    EXPECT_NE(parse_shortcut("Alt+KeyR").value(), parse_shortcut("Alt+KeyT").value());
}

TEST(Accelerator, CanonicalTextParsesBackToTheSameShortcut) {
    for (const std::string text : {"CmdOrCtrl+Shift+Space", "Super+Alt+F1", "Alt+r", "Tab"}) {
        const auto parsed = parse_shortcut(text).value();
        // Compares shortcuts and not texts, because "Alt+r" holds the key KeyR and need not come
        // back as typed.
        EXPECT_EQ(parse_shortcut(format_shortcut(parsed)).value(), parsed) << text;
    }
    // Modifiers are written in a fixed order, whatever order they were typed in.
    EXPECT_EQ(format_shortcut(parse_shortcut("shift+super+alt+ctrl+q").value()),
              "Control+Alt+Shift+Super+KeyQ");
}

TEST(Accelerator, EveryKnownKeyCodeParsesToItself) {
    const auto codes = known_key_codes();
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(codes.empty());
    for (const auto& code : codes) {
        const auto parsed = parse_shortcut("Alt+" + code);
        ASSERT_TRUE(parsed.has_value()) << code;
        EXPECT_EQ(parsed->key, code);
    }
}

}  // namespace
}  // namespace quillan
