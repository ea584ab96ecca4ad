// The pieces of the Linux self-update facility: minisign keys and signatures, unpacking a
// package into a staging folder, the release document and the version order.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/platform/updater.hpp"
#include "linux/updater_minisign.hpp"
#include "linux/updater_package.hpp"
#include "linux/updater_release.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"

namespace fs = std::filesystem;

namespace quillan {
namespace {

using Kind = PackageEntry::Kind;
using test::read_bytes;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Signatures ------------------------------------------------------------------------------

class Signatures : public ::testing::Test {
  protected:
    // Gives the tests a signature that has been rendered and parsed once, so what they verify is
    // also what survives the file format. The trusted comment is fixed at version 0.2.42; the test
    // that swaps in another version depends on that.
    MinisignSignature signed_by(const MinisignKeyPair& pair, std::string_view message) {
        auto signature = sign_minisign(pair.secret_key, message, "timestamp:1\tversion:0.2.42");
        EXPECT_TRUE(signature.has_value());
        // Through its file form, as the updater receives it.
        auto parsed = parse_minisign_signature(render_minisign_signature(*signature));
        EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
        return *parsed;
    }

    // GoogleTest builds a new fixture object for each test, so each one gets its own random pair
    // and no test may count on a particular key id.
    MinisignKeyPair pair = generate_minisign_key_pair();
    // 4096 + 3 = 4099 bytes, so the length is not a round block size and index 100, which a test
    // below alters, is well inside.
    std::string package = std::string(4096, 'p') + "end";
};

TEST_F(Signatures, APackageSignedWithTheKeyVerifiesThroughTheConfiguredForm) {
    // The configured form is base64 around the whole rendered public key, not just around the raw
    // key bytes, so the parser has to undo that outer layer first.
    const auto key = parse_minisign_public_key_base64(
        encode_base64(render_minisign_public_key(pair.public_key)));
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_TRUE(verify_minisign(*key, signed_by(pair, package), package).has_value());
}

TEST_F(Signatures, OneChangedByteFailsTheSignature) {
    const MinisignSignature signature = signed_by(pair, package);
    std::string tampered = package;
    // Flips the lowest bit of one byte: 'p' (0x70) becomes 'q' (0x71). The length stays the same,
    // so only the content can make the check fail.
    tampered[100] ^= 0x01;
    const Status verified = verify_minisign(pair.public_key, signature, tampered);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().display(), "the package does not match its signature");
}

TEST_F(Signatures, ASignatureByAnotherKeyIsRefusedNamingBothKeys) {
    const MinisignKeyPair other = generate_minisign_key_pair();
    // The signature is a good one for this package, only made by the other pair. The refusal
    // therefore has to come from the key ids differing, and the message has to show the signer's
    // id in the form minisign_key_id_text gives.
    const Status verified = verify_minisign(pair.public_key, signed_by(other, package), package);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().display(), HasSubstr("signature was made with another key"));
    EXPECT_THAT(verified.error().display(),
                HasSubstr(minisign_key_id_text(other.public_key.key_id)));
}

TEST_F(Signatures, AnAlteredTrustedCommentFailsTheGlobalSignature) {
    MinisignSignature signature = signed_by(pair, package);
    // Only the comment changes after signing, so the signature over the package still matches.
    // What fails is the global signature, which covers the signature bytes followed by the
    // comment; without it the version in the comment could be changed freely.
    signature.trusted_comment = "timestamp:1\tversion:0.2.99";
    const Status verified = verify_minisign(pair.public_key, signature, package);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().display(), HasSubstr("trusted comment"));
    EXPECT_THAT(verified.error().display(), HasSubstr("signature"));
}

TEST_F(Signatures, TheBuildsPlaceholderKeyVerifiesNothing) {
    // The placeholder of CMakeLists.txt: a well-formed key of zeros.
    const auto placeholder = parse_minisign_public_key_base64(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQU"
        "FB"
        "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=");
    ASSERT_TRUE(placeholder.has_value()) << placeholder.error().display();
    MinisignKeyPair impostor = generate_minisign_key_pair();
    // With the placeholder's key id on a freshly made secret key, the ids agree and a mismatch of
    // ids cannot be the reason for the refusal. The check of the signature itself has to fail.
    impostor.secret_key.key_id = placeholder->key_id;
    EXPECT_FALSE(verify_minisign(*placeholder, signed_by(impostor, package), package));
}

TEST_F(Signatures, ALegacySignatureOverTheWholeFileVerifiesToo) {
    // The legacy "Ed" form signs the file itself rather than its hash.
    std::array<unsigned char, 64> raw{};
    // An Ed25519 signature is 64 bytes long, which is the size of raw. As the length is fixed,
    // libsodium accepts a null pointer in place of the length output.
    crypto_sign_detached(raw.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                         pair.secret_key.key.data());
    // An ordinary signature supplies the key id and trusted comment; the flag, the signature and
    // the global signature are then replaced.
    MinisignSignature signature = signed_by(pair, package);
    signature.prehashed = false;
    signature.signature = raw;
    const std::string comment = signature.trusted_comment;
    // The global message is the 64 raw signature bytes followed directly by the trusted comment,
    // with nothing between them. It has to be built from the new raw signature, because the global
    // signature that came from signed_by covers the old bytes and would no longer match.
    const std::string global_message =
        std::string(reinterpret_cast<const char*>(raw.data()), raw.size()) + comment;
    crypto_sign_detached(signature.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), pair.secret_key.key.data());
    const auto parsed = parse_minisign_signature(render_minisign_signature(signature));
    ASSERT_TRUE(parsed.has_value());
    // The legacy marking has to survive rendering and parsing. If it were lost, verification would
    // hash the package first and compare against a signature made over the file itself.
    EXPECT_FALSE(parsed->prehashed);
    EXPECT_TRUE(verify_minisign(pair.public_key, *parsed, package).has_value());
}

TEST_F(Signatures, DamagedSignatureFilesAreRefusedAsSignatures) {
    const std::string good = render_minisign_signature(signed_by(pair, package));
    // The three damaged forms are an empty file, the first line alone without its line break, and
    // a file with all four lines whose signature line is not base64.
    const std::vector<std::string> damaged_files = {
        "", good.substr(0, good.find('\n')),
        "untrusted comment: x\nnot base64!\ntrusted comment: y\nAAAA\n"};
    for (const std::string& damaged : damaged_files) {
        const auto parsed = parse_minisign_signature(damaged);
        ASSERT_FALSE(parsed.has_value()) << damaged;
        EXPECT_THAT(parsed.error().display(), HasSubstr("signature"));
    }
}

TEST_F(Signatures, SecretKeysReadBackUnencryptedAndEncryptedButNotWithAWrongPassword) {
    // No password means the key is written in the clear, and it must then be read back without a
    // password too.
    const auto plain = render_minisign_secret_key(pair.secret_key, std::nullopt);
    ASSERT_TRUE(plain.has_value());
    const auto read_plain = parse_minisign_secret_key(*plain, std::nullopt);
    ASSERT_TRUE(read_plain.has_value()) << read_plain.error().display();
    EXPECT_EQ(read_plain->key, pair.secret_key.key);

    // The smallest cost scrypt allows, so the test does not need minisign's gigabyte.
    const ScryptCost cheap{.opslimit = 32'768, .memlimit = 16'777'216};
    const auto encrypted = render_minisign_secret_key(pair.secret_key, "hunter2", cheap);
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_THAT(*encrypted, HasSubstr("encrypted secret key"));
    // The parser is not told the cost used above, so it has to find it in the rendered key. That
    // is what lets a key made with a cheap cost and one made with the default be read by the same
    // call.
    const auto read_encrypted = parse_minisign_secret_key(*encrypted, "hunter2");
    ASSERT_TRUE(read_encrypted.has_value()) << read_encrypted.error().display();
    EXPECT_EQ(read_encrypted->key, pair.secret_key.key);
    EXPECT_EQ(read_encrypted->key_id, pair.secret_key.key_id);

    // Decrypting with a wrong password still yields bytes, just not the right ones. The checksum
    // stored with the key is what shows the difference, hence the word expected in the error.
    const auto wrong = parse_minisign_secret_key(*encrypted, "hunter3");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_THAT(wrong.error().display(), HasSubstr("checksum"));
    EXPECT_FALSE(parse_minisign_secret_key(*encrypted, std::nullopt).has_value());
}

TEST(TrustedComment, FieldsAreFoundByNameOnly) {
    const std::string comment = "timestamp:5\tfile:p.tar.gz\tversion:0.2.42";
    EXPECT_EQ(trusted_comment_field(comment, "version"), "0.2.42");
    EXPECT_EQ(trusted_comment_field(comment, "file"), "p.tar.gz");
    // The whole name before the colon has to match; a prefix such as "versio" must not find
    // "version".
    EXPECT_EQ(trusted_comment_field(comment, "versio"), std::nullopt);
    // Fields are separated by tabs. With a space instead, the text is a single field called
    // timestamp, so no version is found.
    EXPECT_EQ(trusted_comment_field("timestamp:5 version:0.2.42", "version"), std::nullopt);
}

TEST(TrustedComment, ThePlatformIsTheSignedFieldElseTheSignedFileNameOfThisPlatform) {
    // The cases are built from the platform the test runs on, because the file name is only
    // compared with that one. In the first row the platform field decides, though p.tar.gz names
    // none. Without the field, a file name ending in this platform gives it, while one for
    // linux-riscv64 gives nothing instead of the foreign name.
    const std::string here(update_platform());
    const struct {
        std::string comment;
        std::optional<std::string> platform;
    } cases[] = {
        {release_trusted_comment(5, "p.tar.gz", "0.2.42", "linux-riscv64"), "linux-riscv64"},
        {release_trusted_comment(5, "quillan-deruz-0.2.42-" + here + ".tar.gz", "0.2.42", here),
         here},
        // Signed before the field existed: the release script's file name names it.
        {"timestamp:5\tfile:quillan-deruz-0.2.42-" + here + ".tar.gz\tversion:0.2.42", here},
        {"timestamp:5\tfile:quillan-deruz-0.2.42-linux-riscv64.tar.gz\tversion:0.2.42",
         std::nullopt},
        {"timestamp:5\tfile:p.tar.gz\tversion:0.2.42", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signed_platform(c.comment), c.platform) << c.comment;
    // Pins the exact text: the order of the fields and the tabs between them, since this string is
    // what gets signed.
    EXPECT_EQ(release_trusted_comment(7, "p.tar.gz", "0.2.42", "linux-x86_64"),
              "timestamp:7\tfile:p.tar.gz\tversion:0.2.42\tplatform:linux-x86_64");
}

// ---- Unpacking -------------------------------------------------------------------------------

class Unpacking : public ::testing::Test {
  protected:
    // Packs the entries in memory and unpacks them into staging. The writer has to accept odd
    // names such as "../escaped" as they are, since the tests of refused trees need the error to
    // come from the unpacker.
    Status unpack(const std::vector<PackageEntry>& entries, PackageLimits limits = {}) {
        auto bytes = write_update_package(entries);
        EXPECT_TRUE(bytes.has_value());
        return unpack_update_package(*bytes, staging, limits);
    }

    TempDir dir;
    // Initialised from dir, so it must stay declared after it. The folder is only named here, not
    // made: unpacking creates it itself and fails if it already exists.
    fs::path staging = dir / "app.quillan-update-new";
};

TEST_F(Unpacking, ATreeOfFilesFoldersAndDownwardLinksIsUnpackedWithItsModes) {
    // Names come with and without a leading "./", and folders with a trailing slash, to show that
    // these spellings lead to the same places under staging.
    const Status unpacked = unpack({
        {"./", Kind::Folder, "", "", 0755},
        {"./quillan-deruz", Kind::File, "#!/bin/sh\n", "", 04755},
        {"./lib/", Kind::Folder, "", "", 0700},
        {"./lib/libx.so.1", Kind::File, "lib", "", 0666},
        {"./lib/libx.so", Kind::Link, "", "libx.so.1", 0777},
        {"share/icons/app.png", Kind::File, "png", "", 0644},
        {"icon", Kind::Link, "", "share/icons/app.png", 0777},
    });
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().display();
    EXPECT_EQ(read_bytes(staging / "quillan-deruz"), "#!/bin/sh\n");
    // Reads through the link libx.so to libx.so.1, so it checks both the link and the file it
    // leads to.
    EXPECT_EQ(read_bytes(staging / "lib" / "libx.so"), "lib");
    EXPECT_EQ(fs::read_symlink(staging / "icon"), "share/icons/app.png");
    struct stat status {};
    // The mask 07777 keeps the set-id and sticky bits in view as well as the permissions, so 04755
    // passes only if it was cut down to 0755.
    ASSERT_EQ(::stat((staging / "quillan-deruz").c_str(), &status), 0);
    // The set-id bit never comes from a package; others never get write permission.
    EXPECT_EQ(status.st_mode & 07777, 0755U);
    // 0666 becomes 0644: the write bits 0022 are taken away, the group's along with that of
    // others.
    ASSERT_EQ(::stat((staging / "lib" / "libx.so.1").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U);
}

// One tree that must be refused. The name becomes part of the test's name, so it has to be unique
// and made of letters and digits only; the reason is a part of the expected message, not all of
// it.
struct RefusedTree {
    std::string name;
    std::vector<PackageEntry> entries;
    std::string reason;
};

// Takes the parameter interface beside the fixture, because Unpacking is a plain test fixture and
// the unpack helper is needed here too.
class UnpackingRefuses : public Unpacking, public ::testing::WithParamInterface<RefusedTree> {};

TEST_P(UnpackingRefuses, AndLeavesNothingBehind) {
    const Status unpacked = unpack(GetParam().entries);
    ASSERT_FALSE(unpacked);
    EXPECT_THAT(unpacked.error().display(), HasSubstr(GetParam().reason));
    // Several trees begin with an entry that is fine, so staging may already hold a file when the
    // bad one is met. The refusal must remove it again. The temporary folder is the parent of
    // staging, so "../escaped" would show up in the listing below.
    EXPECT_FALSE(fs::exists(staging));
    // Nothing was written beside the staging folder either.
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{});
}

// Each tree breaks one rule, and any entries before the bad one are acceptable. "./a" counts as
// the same name as "a" but is quoted in the message as it was written. "a/b" after the file "a"
// would need "a" to be a folder as well.
INSTANTIATE_TEST_SUITE_P(
    Trees, UnpackingRefuses,
    ::testing::Values(
        RefusedTree{"ParentName",
                    {{"ok", Kind::File, "x"}, {"../escaped", Kind::File, "x"}},
                    "../escaped is not a plain name inside the tree"},
        RefusedTree{"ParentInside",
                    {{"a/../../escaped", Kind::File, "x"}},
                    "is not a plain name inside the tree"},
        RefusedTree{"AbsoluteName", {{"/tmp/escaped", Kind::File, "x"}}, "not a plain name"},
        RefusedTree{"LinkUpAndOut",
                    {{"out", Kind::Link, "", "../../etc/passwd", 0777}},
                    "out is a link that points out of its folder"},
        RefusedTree{"AbsoluteLink",
                    {{"out", Kind::Link, "", "/etc/passwd", 0777}},
                    "is a link that points out of its folder"},
        // Lexically inside ("sub/.." is the tree), but ".." after a link climbs from wherever
        // the link leads, so no ".." is taken at all.
        RefusedTree{"LinkWithParentPart",
                    {{"sub", Kind::Folder, "", "", 0755}, {"sub/up", Kind::Link, "", "..", 0777}},
                    "sub/up is a link that points out of its folder"},
        RefusedTree{"NameThroughALink",
                    {{"real", Kind::Folder, "", "", 0755},
                     {"via", Kind::Link, "", "real", 0777},
                     {"via/file", Kind::File, "x"}},
                    "via/file passes through a link of the package"},
        RefusedTree{"SameNameTwice",
                    {{"a", Kind::File, "one"}, {"./a", Kind::File, "two"}},
                    "./a is listed twice"},
        RefusedTree{"FileInsideAFile",
                    {{"a", Kind::File, "one"}, {"a/b", Kind::File, "two"}},
                    "a/b lies inside a file"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Unpacking, MoreThanTheSizeCapIsRefused) {
    // Each file of 600 bytes fits under the cap of 1000, but both together make 1200, so the limit
    // has to be kept on the running total and not on each file.
    const Status unpacked =
        unpack({{"a", Kind::File, std::string(600, 'a')}, {"b", Kind::File, std::string(600, 'b')}},
               PackageLimits{.max_unpacked_bytes = 1000, .max_entries = 10});
    ASSERT_FALSE(unpacked);
    EXPECT_THAT(unpacked.error().display(), HasSubstr("unpacks to more than 1000 bytes"));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(Unpacking, MoreEntriesThanTheCapAreRefused) {
    // The three files hold 3 bytes in all, far below the size cap, so only the entry count can
    // refuse them: two are allowed and the third is one too many.
    const Status unpacked =
        unpack({{"a", Kind::File, "a"}, {"b", Kind::File, "b"}, {"c", Kind::File, "c"}},
               PackageLimits{.max_unpacked_bytes = 1000, .max_entries = 2});
    ASSERT_FALSE(unpacked);
    EXPECT_THAT(unpacked.error().display(), HasSubstr("more than 2 entries"));
}

// Entry kinds the package writer never makes, written with the archive library directly.
std::string archive_with(const std::function<void(struct archive_entry*)>& describe,
                         bool compressed = true) {
    // The archive library writes into this string through a pointer until the archive is closed,
    // so it has to be declared before the archive and outlive it.
    std::string output;
    struct archive* archive = archive_write_new();
    if (compressed)
        archive_write_add_filter_gzip(archive);
    archive_write_set_format_pax_restricted(archive);
    // The lambda captures nothing, so it converts to the plain function pointer the library wants,
    // and the string travels as its client data. Returning the full size reports that everything
    // was taken; a smaller number would mean a partial write.
    archive_write_open(
        archive, &output, nullptr,
        [](struct archive*, void* out, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    struct archive_entry* entry = archive_entry_new();
    describe(entry);
    // Only a header is written, with no data after it, so describe must not give the entry a size
    // above zero.
    archive_write_header(archive, entry);
    archive_entry_free(entry);
    // Closing writes out the end of the archive and whatever the gzip filter still holds, so the
    // string is complete only after this call.
    archive_write_close(archive);
    archive_write_free(archive);
    return output;
}

TEST_F(Unpacking, HardLinksFifosAndUncompressedArchivesAreRefused) {
    // The entry has the type of a regular file and differs only in its hard link target, so
    // looking at the file type alone would not notice it.
    const std::string hard_link = archive_with([](struct archive_entry* entry) {
        archive_entry_set_pathname(entry, "copy");
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, "/etc/shadow");
    });
    const std::string fifo = archive_with([](struct archive_entry* entry) {
        archive_entry_set_pathname(entry, "pipe");
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
    });
    // Apart from the missing gzip layer this is an ordinary archive with one empty file, so the
    // compression alone decides the refusal.
    const std::string plain_tar = archive_with(
        [](struct archive_entry* entry) {
            archive_entry_set_pathname(entry, "a");
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, 0);
        },
        false);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {hard_link, "copy is a hard link"},
        {fifo, "pipe is neither a file, a folder nor a link"},
        {plain_tar, "not gzip-compressed"},
        {"not an archive at all", "cannot be read"},
    };
    // All cases share one staging path. If a refusal left the folder behind, the next case would
    // fail with "File exists" instead of its own reason, so its absence is checked each time.
    for (const auto& [bytes, reason] : cases) {
        const Status unpacked = unpack_update_package(bytes, staging);
        ASSERT_FALSE(unpacked) << reason;
        EXPECT_THAT(unpacked.error().display(), HasSubstr(reason));
        EXPECT_FALSE(fs::exists(staging)) << reason;
    }
}

TEST_F(Unpacking, AnExistingDestinationIsNeitherUsedNorRemoved) {
    fs::create_directories(staging);
    test::write_bytes(staging / "keep", "mine");
    const Status unpacked = unpack({{"a", Kind::File, "a"}});
    ASSERT_FALSE(unpacked);
    EXPECT_THAT(unpacked.error().display(), HasSubstr("File exists"));
    // Cleaning up after a failure may only remove a folder the unpacking made itself; here it made
    // none, so the earlier content has to stay.
    EXPECT_EQ(read_bytes(staging / "keep"), "mine");
}

TEST(PackageWriting, AFolderIsPackedTheSameWayEveryTimeAndUnpacksToTheSameTree) {
    TempDir dir;
    fs::create_directories(dir / "tree" / "lib");
    test::write_bytes(dir / "tree" / "quillan-deruz", "binary");
    fs::permissions(dir / "tree" / "quillan-deruz", fs::perms(0755));
    test::write_bytes(dir / "tree" / "lib" / "b", "b");
    // Made after "b" although it sorts before it, so the order checked below cannot simply be the
    // order of creation.
    fs::create_symlink("b", dir / "tree" / "lib" / "a");
    const auto entries = package_entries_of(dir / "tree");
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> paths;
    for (const auto& entry : *entries)
        paths.push_back(entry.path);
    // Paths are relative to the packed folder and sorted, with a folder ahead of its contents. A
    // folder listing has no fixed order of its own, so without sorting the archive could differ
    // between runs.
    EXPECT_EQ(paths, (std::vector<std::string>{"lib", "lib/a", "lib/b", "quillan-deruz"}));

    const auto first = write_update_package(*entries, 1'700'000'000);
    // Lists the folder afresh but passes the same timestamp, so equal bytes show that neither the
    // listing nor the clock gets into the archive.
    const auto second = write_update_package(*package_entries_of(dir / "tree"), 1'700'000'000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    ASSERT_TRUE(unpack_update_package(*first, dir / "copy").has_value());
    EXPECT_EQ(read_bytes(dir / "copy" / "quillan-deruz"), "binary");
    EXPECT_EQ(fs::read_symlink(dir / "copy" / "lib" / "a"), "b");
    EXPECT_EQ(fs::status(dir / "copy" / "quillan-deruz").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
}

// ---- The release document and versions ---------------------------------------------------------

TEST(ReleaseDocuments, ReadBackWhatIsWrittenAndSkipUnknownKeys) {
    const std::string text = test::release_document("0.2.42", "https://example.test/p.tar.gz",
                                                    "signature file", "Faster start");
    const auto document = parse_release_document(text);
    ASSERT_TRUE(document.has_value()) << document.error().display();
    EXPECT_EQ(document->version, "0.2.42");
    EXPECT_EQ(document->notes, "Faster start");
    const auto& package = document->platforms.at(std::string(update_platform()));
    EXPECT_EQ(package.url, "https://example.test/p.tar.gz");
    // The document carries the signature file as base64, so it has to be decoded before it can be
    // parsed as a signature.
    EXPECT_EQ(decode_base64(package.signature), "signature file");

    // An unknown key is skipped whatever its value, here an array, and an empty platforms object
    // is valid: it only means there is no package for anyone.
    const auto extended =
        parse_release_document(R"({"version": "1.0", "future": [1, 2], "platforms": {}})");
    ASSERT_TRUE(extended.has_value());
    EXPECT_TRUE(extended->platforms.empty());
}

TEST(ReleaseDocuments, UnreadableOnesAreRefusedWithoutTheirBytes) {
    // In order: a key given twice, a platform given twice, no version, platforms of the wrong
    // type, and text that is not JSON. Duplicates are refused so that it never depends on the
    // parser which of two values counts.
    for (const std::string text :
         {R"({"version": "secret-1", "version": "2", "platforms": {}})",
          R"({"version": "1", "platforms": {"linux-x86_64": {"url": "u", "signature": "s"},)"
          R"( "linux-x86_64": {"url": "u", "signature": "s"}}})",
          R"({"platforms": {}})", R"({"version": "1", "platforms": []})", "secret-token"}) {
        const auto document = parse_release_document(text);
        ASSERT_FALSE(document.has_value()) << text;
        EXPECT_THAT(document.error().display(),
                    ::testing::StartsWith("the release document cannot be read: "));
        // The first and last texts contain the word "secret", so an error that quoted the document
        // would be caught here.
        EXPECT_THAT(document.error().display(), Not(HasSubstr("secret")));
    }
}

struct VersionOrder {
    std::string candidate;
    std::string current;
    bool newer;
};

class Versions : public ::testing::TestWithParam<VersionOrder> {};

TEST_P(Versions, AreComparedAsDottedNumbers) {
    // Only "newer" is true; an equal version, an older one and one that cannot be read all give
    // false.
    EXPECT_EQ(is_newer_version(GetParam().candidate, GetParam().current), GetParam().newer)
        << GetParam().candidate << " over " << GetParam().current;
}

// Parts are compared as numbers: 0.2.100 is above 0.2.99 because 100 > 99, though as text "1"
// sorts before "9". A candidate with a suffix, a leading "v", an empty part, five parts or a
// number as large as 9999999999 is not newer, even where its first number alone would win, as in
// 1.2.3.4.5 over 0.2.41.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Versions,
    ::testing::Values(
        VersionOrder{"0.2.42", "0.2.41", true}, VersionOrder{"0.2.100", "0.2.99", true},
        VersionOrder{"0.10.0", "0.9.9", true}, VersionOrder{"1", "0.99.99", true},
        VersionOrder{"0.2.41", "0.2.41", false}, VersionOrder{"0.2.41.0", "0.2.41", false},
        VersionOrder{"0.2.40", "0.2.41", false}, VersionOrder{"0.2.42-beta", "0.2.41", false},
        VersionOrder{"v0.2.42", "0.2.41", false}, VersionOrder{"0..2", "0.0.1", false},
        VersionOrder{"", "0.2.41", false}, VersionOrder{"1.2.3.4.5", "0.2.41", false},
        VersionOrder{"9999999999", "0.2.41", false}));

}  // namespace
}  // namespace quillan
