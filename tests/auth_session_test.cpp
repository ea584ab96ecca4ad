/*
 * Tests how a signed-in session is saved to session.json, loaded back and shown to pages, and how
 * its tokens are sealed on disk. The session tests mostly pass a FakeTokenProtector, whose sealed
 * form is predictable and whose failures are switched on by flags. The KeyFileProtector tests run
 * the real key-file sealing against temporary folders, partly through the same save_session and
 * load_session calls. Two outcomes are kept apart throughout: a value that cannot be opened with
 * the key at hand yields nothing, while an unreachable key is an error that leaves the stored file
 * alone. Expected files and log lines are compared in full, so a change of wording or spacing
 * fails here.
 */
#include "records/auth_session.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "linux/key_file_token_protector.hpp"
#include "support/fake_token_protector.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::FakeTokenProtector;
using test::names_in;

// Compared with everything captured from stderr, final newline included, so an extra log line
// during a load fails the case too.
constexpr std::string_view DROP_LINE =
    "[auth] dropping stale session without id_token (proxy mode requires it)\n";

// Sets all seven values that the file stores, with both tokens in plain form. The non-ASCII letter
// in the name makes the byte-exact test also check that such text is written unescaped.
AuthSession full_session() {
    AuthSession session;
    session.email = "ada@deruz.com";
    session.name = "Ada Lövelace";
    session.picture_url = "https://lh3.example/photo.jpg";
    session.remember = true;
    session.id_token = "header.payload.sig";
    session.id_token_expires_at = 1784711945;
    session.refresh_token = "1//refresh";
    return session;
}

// The session file's text for `session`, whose tokens must already be in stored form.
std::string stored_text(const AuthSession& session) {
    // Rendering does not seal anything, which lets the load tests build files with plain, sealed
    // or mixed tokens. A failed render is recorded by EXPECT_TRUE and the caller goes on with an
    // empty text, since ASSERT macros cannot be used in a function that returns a value.
    const Result<std::string> text = render_session_file(session);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// A fresh iterator equals the end iterator only when there is no entry. The constructor throws if
// the folder itself does not exist, so a deleted folder is not mistaken for an empty one.
bool folder_is_empty(const fs::path& dir) {
    return fs::directory_iterator(dir) == fs::directory_iterator();
}

// The mask leaves the nine read, write and execute bits and drops set-uid, set-gid and sticky, so
// results compare directly with owner_read and the like.
fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

std::string base64url(std::string_view bytes) {
    // The encoded length counts the terminating NUL that sodium writes. For the two bytes {} it is
    // 4: the three characters e30 and the NUL.
    std::string text(
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // Removes that NUL, which would otherwise end up inside the token as a real character.
    text.pop_back();
    return text;
}

// Only the middle part varies between cases. The header and signature are constants, and the
// signature does not belong to the claims, so a reader that verified it would reject these tokens.
std::string token_with_claims(std::string_view claims) {
    return "eyJhbGciOiJSUzI1NiJ9." + base64url(claims) + ".c2lnbmF0dXJl";
}

using test::ScopedEnv;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The raw string fixes key order, two-space indent and the absence of a newline after the closing
// brace. The fake seals by reversing the token behind a prefix, so 1//refresh becomes
// sealed:hserfer//1.
TEST(SessionFile, TextIsByteExactWithEveryTokenProtected) {
    constexpr std::string_view expected = R"json({
  "email": "ada@deruz.com",
  "name": "Ada Lövelace",
  "pictureUrl": "https://lh3.example/photo.jpg",
  "remember": true,
  "idToken": "sealed:gis.daolyap.redaeh",
  "idTokenExpiresAt": 1784711945,
  "refreshToken": "sealed:hserfer//1"
})json";
    test::TempDir dir;
    FakeTokenProtector protector;
    const Status saved = save_session(dir.path(), full_session(), protector);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(test::read_bytes(dir / "session.json"), expected);
    // The session file must be the only entry, so a temporary file left behind by the save would
    // fail here.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session.json"});
}

TEST(SessionFile, AbsentValuesAreWrittenAsNullAndOnlyPresentTokensAreProtected) {
    constexpr std::string_view expected = R"json({
  "email": "ada@deruz.com",
  "name": null,
  "pictureUrl": null,
  "remember": true,
  "idToken": "sealed:gis.daolyap.redaeh",
  "idTokenExpiresAt": null,
  "refreshToken": null
})json";
    AuthSession session;
    session.email = "ada@deruz.com";
    session.remember = true;
    session.id_token = "header.payload.sig";

    test::TempDir dir;
    FakeTokenProtector protector;
    ASSERT_TRUE(save_session(dir.path(), session, protector).has_value());
    EXPECT_EQ(test::read_bytes(dir / "session.json"), expected);
    // One call, for the identity token. The absent refresh token is written as null without being
    // passed to the protector.
    EXPECT_EQ(protector.protect_calls, 1);
}

TEST(SessionFile, FailedProtectionStoresNothingAndKeepsTheOldFile) {
    test::TempDir dir;
    FakeTokenProtector protector;
    ASSERT_TRUE(save_session(dir.path(), full_session(), protector).has_value());
    const std::string before = test::read_bytes(dir / "session.json");

    // The first save had to succeed so that there is an old file to preserve. From here on each
    // protect call fails.
    protector.fail_protect = true;
    AuthSession changed = full_session();
    // The new token differs from the stored one, so an overwrite would show up in the byte
    // comparison below.
    changed.id_token = "header.fresh.sig";
    const Status saved = save_session(dir.path(), changed, protector);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(test::read_bytes(dir / "session.json"), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session.json"});
}

// Saving nullopt is how a session is cleared, and clearing must also work when there is nothing to
// delete.
TEST(SessionFile, SavingNoSessionWithoutAFileSucceedsAndCreatesNothing) {
    test::TempDir dir;
    FakeTokenProtector protector;
    const Status saved = save_session(dir.path(), std::nullopt, protector);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_TRUE(folder_is_empty(dir.path()));
}

TEST(SessionFile, SavingNoSessionDeletesTheFile) {
    test::TempDir dir;
    FakeTokenProtector protector;
    ASSERT_TRUE(save_session(dir.path(), full_session(), protector).has_value());
    ASSERT_TRUE(save_session(dir.path(), std::nullopt, protector).has_value());
    EXPECT_FALSE(fs::exists(dir / "session.json"));
}

// Which key the protector has for the sealed tokens of a file.
enum class Key : std::uint8_t {
    Theirs,       // the one they were sealed with
    Foreign,      // another one: the file came from another machine
    Unavailable,  // none at all: the key file is missing or unreadable
};

// The part in parentheses is the text of the error that the fake returns when key_unavailable is
// set; the real protector gives a different text in the same frame.
constexpr std::string_view KEY_LOST_LINE =
    "[auth] starting signed out and keeping session.json: its tokens cannot be unsealed (IO "
    "error: No such file or directory (os error 2))\n";

// Each case writes a file, loads it and checks three things together: the session returned,
// whether the file survives, and the log. A file without a usable identity token is deleted with a
// log line, one whose key is unavailable is kept with a log line, and one that does not parse as a
// session is kept silently.
TEST(SessionLoad, FileContentsDecideWhetherASessionStarts) {
    struct Case {
        const char* name;
        std::string text;
        Key key;
        std::optional<AuthSession> expected;
        // When true, the file must also still hold exactly the bytes in text, so loading may not
        // rewrite it, not even to seal plain tokens.
        bool file_kept;
        std::string_view log;
    };
    AuthSession stored = full_session();
    // Sealed by hand because stored_text writes the tokens as they are given.
    stored.id_token = FakeTokenProtector::sealed(*stored.id_token);
    stored.refresh_token = FakeTokenProtector::sealed(*stored.refresh_token);

    AuthSession not_remembered_stored = stored;
    not_remembered_stored.remember = false;
    AuthSession not_remembered = full_session();
    not_remembered.remember = false;

    // With the identity token plain, only the refresh token depends on the key. A foreign key then
    // costs just the refresh token and the session still loads, whereas an unavailable key refuses
    // the whole session, because loading without the refresh token could let a later save discard
    // it for good.
    AuthSession plain_id_sealed_refresh = stored;
    plain_id_sealed_refresh.id_token = full_session().id_token;
    AuthSession refresh_lost = full_session();
    refresh_lost.refresh_token.reset();

    // What the array form should give: values are taken by position in the order of the file's
    // keys, so index 0 is the email, 3 is remember and 4 is the identity token. Exactly seven
    // values are accepted; six or eight count as malformed.
    AuthSession from_array;
    from_array.email = "ada@deruz.com";
    from_array.remember = true;
    from_array.id_token = "a.b.c";

    const std::vector<Case> cases = {
        {"protected tokens are unprotected", stored_text(stored), Key::Theirs, full_session(), true,
         ""},
        {"remember false is still loaded", stored_text(not_remembered_stored), Key::Theirs,
         not_remembered, true, ""},
        {"plain tokens are used as they are", stored_text(full_session()), Key::Theirs,
         full_session(), true, ""},
        {"plain tokens need no key", stored_text(full_session()), Key::Unavailable, full_session(),
         true, ""},
        {"email and remember only: dropped and deleted",
         R"({"email":"ada@deruz.com","remember":true})", Key::Theirs, std::nullopt, false,
         DROP_LINE},
        {"identity token from another machine: dropped and deleted", stored_text(stored),
         Key::Foreign, std::nullopt, false, DROP_LINE},
        {"refresh token from another machine counts as absent",
         stored_text(plain_id_sealed_refresh), Key::Foreign, refresh_lost, true, ""},
        {"no key for the tokens: kept for a later start", stored_text(stored), Key::Unavailable,
         std::nullopt, true, KEY_LOST_LINE},
        {"no key for the refresh token: kept rather than loaded without it",
         stored_text(plain_id_sealed_refresh), Key::Unavailable, std::nullopt, true, KEY_LOST_LINE},
        {"white space only", " \n\t\r\n", Key::Theirs, std::nullopt, true, ""},
        {"empty file", "", Key::Theirs, std::nullopt, true, ""},
        {"syntax error", R"({"email":"ada@deruz.com","remember":true,)", Key::Theirs, std::nullopt,
         true, ""},
        {"trailing characters", R"({"email":"ada@deruz.com","remember":true} x)", Key::Theirs,
         std::nullopt, true, ""},
        {"missing remember", R"({"email":"ada@deruz.com","idToken":"a.b.c"})", Key::Theirs,
         std::nullopt, true, ""},
        {"wrong type", R"({"email":"ada@deruz.com","remember":"yes","idToken":"a.b.c"})",
         Key::Theirs, std::nullopt, true, ""},
        {"record as an array of every value",
         R"(["ada@deruz.com",null,null,true,"a.b.c",null,null])", Key::Theirs, from_array, true,
         ""},
        {"record as an array of six values", R"(["ada@deruz.com",null,null,true,"a.b.c",null])",
         Key::Theirs, std::nullopt, true, ""},
        {"record as an array of eight values",
         R"(["ada@deruz.com",null,null,true,"a.b.c",null,null,null])", Key::Theirs, std::nullopt,
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_bytes(dir / "session.json", c.text);
        FakeTokenProtector protector;
        // The two flags model different answers: fail_unprotect stands for a key that does not fit
        // the value, key_unavailable for having no key to try. With Key::Theirs both stay false.
        protector.fail_unprotect = c.key == Key::Foreign;
        protector.key_unavailable = c.key == Key::Unavailable;

        ::testing::internal::CaptureStderr();
        const std::optional<AuthSession> loaded = load_session(dir.path(), protector);
        // Ends the capture before the checks, as only one stderr capture can be active at a time
        // and the next case starts its own.
        const std::string logged = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(loaded, c.expected);
        EXPECT_EQ(fs::exists(dir / "session.json"), c.file_kept);
        if (c.file_kept) {
            EXPECT_EQ(test::read_bytes(dir / "session.json"), c.text);
        }
        EXPECT_EQ(logged, c.log);
    }
}

TEST(SessionLoad, NoFileMeansNoSessionSilently) {
    test::TempDir dir;
    FakeTokenProtector protector;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_session(dir.path(), protector), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Loading must not create an empty session file or anything else as a side effect.
    EXPECT_TRUE(folder_is_empty(dir.path()));
}

// Loading accepts plain tokens but leaves the file unchanged; sealing happens on the save that
// follows.
TEST(SessionLoad, PlainTokensAreWrittenProtectedAtTheNextSave) {
    test::TempDir dir;
    test::write_bytes(dir / "session.json", stored_text(full_session()));
    FakeTokenProtector protector;
    const std::optional<AuthSession> loaded = load_session(dir.path(), protector);
    ASSERT_TRUE(loaded.has_value());

    ASSERT_TRUE(save_session(dir.path(), *loaded, protector).has_value());
    // Parsed instead of compared as text, because only the two token values matter here.
    const Result<Json> saved = parse_strict_json(test::read_bytes(dir / "session.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["idToken"], FakeTokenProtector::sealed("header.payload.sig"));
    EXPECT_EQ((*saved)["refreshToken"], FakeTokenProtector::sealed("1//refresh"));
}

// Pages need only who is signed in; the token keys stay in place, always null.
TEST(SessionPageForm, CarriesEveryKeyInOrderWithTheTokensNull) {
    AuthSession session = full_session();
    session.name.reset();
    session.picture_url.reset();
    // Both tokens and the expiry are set in this session, so the nulls show that they are
    // withheld, while name and pictureUrl are null because they were reset above.
    EXPECT_EQ(write_auth_session_json(session),
              R"({"email":"ada@deruz.com","name":null,"pictureUrl":null,"remember":true,)"
              R"("idToken":null,"idTokenExpiresAt":null,"refreshToken":null})");
    EXPECT_EQ(write_optional_session_json(std::nullopt), "null");
    // The optional form adds only the null case; for a present session the two writers must agree
    // exactly.
    EXPECT_EQ(write_optional_session_json(session), write_auth_session_json(session));
    EXPECT_EQ(page_session_json(full_session())["pictureUrl"], "https://lh3.example/photo.jpg");
    EXPECT_EQ(page_session_json(std::nullopt), Json(nullptr));
}

TEST(RememberedSave, SealedTokensAreWritten) {
    test::TempDir dir;
    FakeTokenProtector protector;
    const Result<RememberedSave> saved =
        save_remembered_session(dir.path(), full_session(), &protector);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, RememberedSave::Written);
    // Equality with the plain session shows that the seals written to disk open again under the
    // same protector.
    EXPECT_EQ(load_session(dir.path(), protector), full_session());
}

// Where tokens cannot be sealed they are never written in the clear: the session lives for the
// run, an older session's file goes (it would sign in someone else at the next start), and the
// log says so once.
TEST(RememberedSave, TokensThatCannotBeSealedKeepTheSessionForThisRunOnly) {
    test::TempDir dir;
    FakeTokenProtector failing;
    failing.fail_protect = true;
    // The notice is printed once and then remembered beyond a single call, so it is reset here to
    // keep the result independent of tests that ran earlier in the process.
    testing::reset_session_not_sealable_notice();
    // A protector that fails and no protector at all must behave alike. The casts give both
    // entries one pointer type, without which the braced list has no common element type.
    for (TokenProtector* protector :
         {static_cast<TokenProtector*>(&failing), static_cast<TokenProtector*>(nullptr)}) {
        // Written again in each round, because the round before deleted it.
        test::write_bytes(dir / "session.json", "{\"older\": true}");
        CaptureStderr();
        const Result<RememberedSave> saved =
            save_remembered_session(dir.path(), full_session(), protector);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(*saved, RememberedSave::KeptForThisRun);
        EXPECT_FALSE(fs::exists(dir / "session.json"));
        EXPECT_TRUE(folder_is_empty(dir.path()));
        // The failing protector comes first and gets the notice. The null round must log nothing,
        // which proves the once-only rule; swapping the two would break this check.
        EXPECT_EQ(log, protector == &failing ? std::string(SESSION_NOT_SEALABLE_LOG) + "\n"
                                             : std::string());
    }
}

// Anything but a JSON integer that fits in a signed 64-bit value gives nullopt, with no rounding
// or conversion: 1e3 and a quoted number are refused. The largest such value is accepted and the
// next one up is not. A token needs at least a header and a payload, but the signature part may be
// absent.
TEST(IdTokenExpiry, ReadsOnlyAnIntegerExpClaimOfAWellFormedPayload) {
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"integer claim", token_with_claims(R"({"sub":"1","exp":1784711945})"), 1784711945},
        {"negative claim", token_with_claims(R"({"exp":-5})"), -5},
        {"largest signed value", token_with_claims(R"({"exp":9223372036854775807})"),
         std::numeric_limits<std::int64_t>::max()},
        {"no signature part", "eyJhbGciOiJSUzI1NiJ9.eyJleHAiOjd9", 7},
        {"URL-safe alphabet", "h.eyJleHAiOjEsIm4iOiI_Pz4ifQ.s", 1},
        {"empty claims", token_with_claims("{}"), std::nullopt},
        {"fraction", token_with_claims(R"({"exp":1.5})"), std::nullopt},
        {"exponent", token_with_claims(R"({"exp":1e3})"), std::nullopt},
        {"text", token_with_claims(R"({"exp":"1784711945"})"), std::nullopt},
        {"null", token_with_claims(R"({"exp":null})"), std::nullopt},
        {"past signed 64 bits", token_with_claims(R"({"exp":9223372036854775808})"), std::nullopt},
        {"claims not an object", token_with_claims("[1784711945]"), std::nullopt},
        {"claims not JSON", token_with_claims("exp=1784711945"), std::nullopt},
        {"padding", "h.eyJleHAiOjEyfQ==.s", std::nullopt},
        {"standard alphabet", "h.eyJleHAiOjEsIm4iOiI/Pz4ifQ.s", std::nullopt},
        {"one part", "eyJleHAiOjd9", std::nullopt},
        {"empty payload", "h..s", std::nullopt},
        {"empty token", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(id_token_expiry(c.token), c.expected);
    }
    // The padded case differs from a good token only by its padding.
    EXPECT_EQ(id_token_expiry("h.eyJleHAiOjEyfQ.s"), 12);
}

// Each test gets its own temporary folder. The members must stay in this order, since key_path_ is
// built from home_ and protector_ from key_path_. Neither the key file nor its folders exist when
// a test starts.
class KeyFileProtector : public ::testing::Test {
  protected:
    test::TempDir home_;
    fs::path key_path_ = home_ / "config" / "com.vornik.quillan" / "token.key";
    KeyFileTokenProtector protector_{key_path_};
};

TEST_F(KeyFileProtector, RoundTripSealsWithAFreshNonceEachTime) {
    const Result<std::string> first = protector_.protect("header.payload.sig");
    const Result<std::string> second = protector_.protect("header.payload.sig");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(first->starts_with("qdp1:"));
    EXPECT_TRUE(protector_.is_protected(*first));
    EXPECT_EQ(first->find("payload"), std::string::npos);
    // Equal inputs must give different sealed texts, so sealed values cannot be compared to find
    // out whether two tokens match.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(protector_.unprotect(*first), "header.payload.sig");
    EXPECT_EQ(protector_.unprotect(*second), "header.payload.sig");

    // An empty token is a valid value: it must come back as an empty string and not as nullopt,
    // which means unreadable.
    const Result<std::string> empty = protector_.protect("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(protector_.unprotect(*empty), "");
}

TEST_F(KeyFileProtector, KeyFileIsCreatedPrivateOnFirstProtect) {
    // Constructing the protector creates nothing; the key appears with the first protect.
    EXPECT_FALSE(fs::exists(key_path_));
    ASSERT_TRUE(protector_.protect("token").has_value());
    EXPECT_EQ(fs::file_size(key_path_), 32u);
    EXPECT_EQ(mode_of(key_path_), fs::perms::owner_read | fs::perms::owner_write);
    // Both folders that had to be created are closed to group and others, not just the innermost
    // one.
    EXPECT_EQ(mode_of(key_path_.parent_path()), fs::perms::owner_all);
    EXPECT_EQ(mode_of(home_ / "config"), fs::perms::owner_all);
}

TEST_F(KeyFileProtector, ValueSealedUnderAnotherKeyIsUnreadable) {
    const Result<std::string> sealed = protector_.protect("token");
    ASSERT_TRUE(sealed.has_value());
    // The replacement has the full 32 bytes, so it is taken as a valid but different key. A wrong
    // length would be an error instead of nullopt.
    const std::string other_key(32, '\x5a');
    test::write_bytes(key_path_, other_key);
    // The same protector sealed this value, so the check also requires it to use the key now on
    // disk and not one remembered from protect.
    EXPECT_EQ(protector_.unprotect(*sealed), std::nullopt);

    KeyFileTokenProtector elsewhere(home_ / "elsewhere" / "token.key");
    const Result<std::string> theirs = elsewhere.protect("token");
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(protector_.unprotect(*theirs), std::nullopt);
}

TEST_F(KeyFileProtector, DamagedOrForeignValuesUnprotectToNothing) {
    const Result<std::string> sealed = protector_.protect("token");
    ASSERT_TRUE(sealed.has_value());
    std::string tampered = *sealed;
    // An index of half the size plus 3 lies past the five-character prefix, so the sealed data is
    // altered and not the marker.
    char& middle = tampered[tampered.size() / 2 + 3];
    // Picks B when the character is already A, so the value is certain to change.
    middle = middle == 'A' ? 'B' : 'A';

    // Covers a value without the prefix, the prefix in the wrong case, bodies that are empty, too
    // short or not base64, and a good value with one character added, removed or changed. The key
    // is present throughout, so each gives nullopt and not an error.
    const std::vector<std::string> values = {
        "token",       "QDP1:" + sealed->substr(5),           "qdp1:",  "qdp1:AAAA", "qdp1:!!!!",
        *sealed + "=", sealed->substr(0, sealed->size() - 1), tampered,
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        EXPECT_EQ(protector_.unprotect(value), std::nullopt);
    }
}

// Without a key the value is out of reach, not known to be foreign: an error, so that the
// caller keeps what it read.
TEST_F(KeyFileProtector, MissingUnreadableOrDamagedKeyFileIsAnErrorAndCreatesNoKey) {
    // Seals with a key of its own at another path, so a well-formed value exists while key_path_
    // is still absent.
    KeyFileTokenProtector sealer(home_ / "sealer" / "token.key");
    const Result<std::string> sealed = sealer.protect("token");
    ASSERT_TRUE(sealed.has_value());

    const Result<std::optional<std::string>> missing = protector_.unprotect(*sealed);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(error_chain_redacted(missing.error()),
              "IO error: the token key " + key_path_.string() + " is missing");
    EXPECT_FALSE(fs::exists(key_path_));

    // A folder in place of the key file exists but cannot be read as a key, which must be reported
    // differently from a missing one.
    fs::create_directories(key_path_);
    const Result<std::optional<std::string>> unreadable = protector_.unprotect(*sealed);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(
        error_chain_redacted(unreadable.error()),
        "IO error: the token key " + key_path_.string() + " could not be read: not a regular file");
    fs::remove(key_path_);

    // Five bytes instead of 32. Unprotect reports this and leaves the file untouched; only protect
    // may replace it.
    test::write_bytes(key_path_, "short");
    const Result<std::optional<std::string>> damaged = protector_.unprotect(*sealed);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(error_chain_redacted(damaged.error()),
              "IO error: the token key " + key_path_.string() + " holds no key");
    EXPECT_EQ(test::read_bytes(key_path_), "short");
}

TEST_F(KeyFileProtector, SessionWhoseKeyIsGoneIsKeptForALaterStart) {
    test::TempDir data;
    ASSERT_TRUE(save_session(data.path(), full_session(), protector_).has_value());
    const std::string saved = test::read_bytes(data / "session.json");
    const std::string key = test::read_bytes(key_path_);
    fs::remove(key_path_);

    ::testing::internal::CaptureStderr();
    // The same nullopt as for no session at all; the log line and the untouched file are what tell
    // the two apart.
    EXPECT_EQ(load_session(data.path(), protector_), std::nullopt);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged,
              "[auth] starting signed out and keeping session.json: its tokens cannot be "
              "unsealed (IO error: the token key " +
                  key_path_.string() + " is missing)\n");
    EXPECT_EQ(test::read_bytes(data / "session.json"), saved);

    // The key comes back (a folder that was not mounted, a restored backup): so does the session.
    test::write_bytes(key_path_, key);
    EXPECT_EQ(load_session(data.path(), protector_), full_session());
}

TEST_F(KeyFileProtector, LeftoversOfInterruptedKeyWritesAreRemovedButTheKeyStays) {
    ASSERT_TRUE(protector_.protect("token").has_value());
    const fs::path folder = key_path_.parent_path();
    // Both temporary names start with the key's own file name, one with a random-looking middle
    // part and one without. The key must survive although it shares that prefix.
    test::write_bytes(folder / "token.key.0123456789abcdef.tmp", std::string(32, 'k'));
    test::write_bytes(folder / "token.key.tmp", std::string(32, 'k'));

    protector_.remove_leftovers();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"token.key"});
}

// Protect writes a new key over a file that cannot hold one, as sealing would otherwise fail at
// every save.
TEST_F(KeyFileProtector, KeyFileOfTheWrongLengthIsReplaced) {
    fs::create_directories(key_path_.parent_path());
    test::write_bytes(key_path_, "short");
    const Result<std::string> sealed = protector_.protect("token");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    EXPECT_EQ(fs::file_size(key_path_), 32u);
    EXPECT_EQ(protector_.unprotect(*sealed), "token");
}

TEST_F(KeyFileProtector, SessionFileNeverHoldsTheTokensInTheClear) {
    test::TempDir data;
    ASSERT_TRUE(save_session(data.path(), full_session(), protector_).has_value());
    const std::string text = test::read_bytes(data / "session.json");
    EXPECT_EQ(text.find("header.payload.sig"), std::string::npos) << text;
    EXPECT_EQ(text.find("1//refresh"), std::string::npos) << text;
    // Finding the prefix right after the key rules out that the plain texts are absent merely
    // because no token was written.
    EXPECT_NE(text.find("\"idToken\": \"qdp1:"), std::string::npos) << text;

    EXPECT_EQ(load_session(data.path(), protector_), full_session());
}

TEST_F(KeyFileProtector, NoKeyMeansNoSessionFileRatherThanPlainTokens) {
    // A regular file stands where the key's folder would have to be, so the folder cannot be
    // created and protect has no key to use.
    test::write_bytes(home_ / "blocker", "a file where the key folder should be");
    KeyFileTokenProtector blocked(home_ / "blocker" / "token.key");
    ASSERT_FALSE(blocked.protect("token").has_value());

    test::TempDir data;
    const Status saved = save_session(data.path(), full_session(), blocked);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
    // The save must fail before anything reaches the disk, leaving neither a session file nor a
    // temporary one.
    EXPECT_TRUE(folder_is_empty(data.path()));
}

// Only an absolute XDG_CONFIG_HOME is used. Unset, empty and relative values all fall back to
// .config under HOME, so the key's place does not depend on the working directory.
TEST(KeyFileLocation, FollowsXdgConfigHomeElseTheHomeConfigFolder) {
    struct Case {
        // A null pointer means the variable is unset, which is a separate case from an empty
        // string.
        const char* xdg;
        const char* home;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"/srv/cfg", "/home/ada", "/srv/cfg/com.vornik.quillan/token.key"},
        {nullptr, "/home/ada", "/home/ada/.config/com.vornik.quillan/token.key"},
        {"", "/home/ada", "/home/ada/.config/com.vornik.quillan/token.key"},
        {"relative/cfg", "/home/ada", "/home/ada/.config/com.vornik.quillan/token.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg == nullptr ? "(unset)" : c.xdg);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(KeyFileTokenProtector::default_key_path(), c.expected);
    }
}

}  // namespace
}  // namespace quillan
