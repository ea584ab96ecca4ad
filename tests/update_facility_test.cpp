// The Linux self-update facility against a fake release host on loopback, with packages signed
// by a throwaway key: the check, the download, the signature over the bytes received, the
// unpacking beside the installation and the two renames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/updates/rollback.hpp"
#include "linux/updater_linux.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"

namespace fs = std::filesystem;

namespace quillan {
namespace {

using Kind = PackageEntry::Kind;
using test::FakeAnswer;
using test::FakeService;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using ::testing::HasSubstr;

// The running version sits one step below the offered one, so NEXT counts as newer and an install
// is not turned away on its version. The text 0.2.42 is also spelled out in the package path, in
// default arguments and in expected errors, so all of them must change together.
constexpr std::string_view CURRENT = "0.2.41";
constexpr std::string_view NEXT = "0.2.42";
// The single folder in front of the file name matters: the relative redirect cases below resolve
// against /download/.
const std::string PACKAGE_PATH = "/download/quillan-deruz-0.2.42.tar.gz";

// Public, so that the table of refused downloads below can build its packages from it.
class Facility : public ::testing::Test {
  public:
    // Lays down an old installation holding both required files, plus only-in-old.txt, which the
    // new package lacks. That extra file shows whether an install swapped the whole tree or merged
    // into it. The staging and aside folders are left uncreated, so finding either later means the
    // updater made it.
    void SetUp() override {
        fs::create_directories(install);
        write_bytes(install / "quillan-deruz", "old build");
        fs::permissions(install / "quillan-deruz", fs::perms(0755));
        write_bytes(install / ".quillan-install", "");
        write_bytes(install / "only-in-old.txt", "old");
    }

    // Returns a fresh copy on each call, so a test can change one field and build its own updater
    // without touching the others. The key and the service must already exist, as their public key
    // and address go in here.
    UpdaterSettings settings() const {
        UpdaterSettings result;
        result.manifest_url = service.base_url() + "/latest.json";
        result.public_key = key.config_pubkey();
        result.current_version = std::string(CURRENT);
        result.install_dir = install;
        result.staging_dir = staging;
        result.aside_dir = aside;
        result.required_files = {"quillan-deruz", ".quillan-install"};
        result.executable_name = "quillan-deruz";
        return result;
    }

    // Each call builds a new updater over the fixture's one client, so an updater's own state does
    // not carry over from one call to the next. The limits differ from the defaults only in the
    // tests of time-outs and of the size cap.
    std::unique_ptr<Updater> updater(LinuxUpdaterLimits limits = {}) {
        auto built = LinuxUpdater::build(settings(), *client, limits);
        EXPECT_TRUE(built.has_value()) << built.error().display();
        return std::move(*built);
    }

    // The release of `package`, as a check of the release document would find it.
    UpdateRelease release_of(const test::SignedPackage& package, std::string version = "0.2.42") {
        // Filled in by hand instead of through check(), so an install test needs to queue only the
        // answers of the download itself. The signature always comes from the package, while the
        // version is whatever the caller offers.
        return UpdateRelease{std::move(version), std::nullopt, service.base_url() + PACKAGE_PATH,
                             package.signature};
    }

    // Signed with the key whose public half settings() hands to the updater, so the signature
    // holds unless a test spoils something.
    test::SignedPackage next_package() { return test::signed_package(key, NEXT, next_tree()); }
    // The marker path goes into the tree so that running the package can leave a trace; tests then
    // check that the marker does not exist.
    std::vector<PackageEntry> next_tree() { return test::install_tree(NEXT, ran_marker); }

    Status install_from(const FakeAnswer& answer, const UpdateRelease& release,
                        LinuxUpdaterLimits limits = {}) {
        // Answers go out in the order they were pushed. A test that wants a redirect first pushes
        // it before calling this, and the package then answers the second request.
        service.push(answer);
        return updater(limits)->download_and_install(
            release, [this](std::uint64_t bytes, std::optional<std::uint64_t> total) {
                // The first argument is the size of this piece, not a running sum, which is why
                // the tests add the pieces up. Both vectors grow by one entry per call.
                chunks.push_back(bytes);
                totals.push_back(total);
            });
    }

    // The installation is exactly the old one, with nothing beside it.
    void expect_installation_untouched() {
        // The old bytes and the extra file show that no new tree took the place of the old one.
        // The two absent folders show that a failed install also cleans up after itself, wherever
        // it stopped.
        EXPECT_EQ(read_bytes(install / "quillan-deruz"), "old build");
        EXPECT_TRUE(fs::exists(install / "only-in-old.txt"));
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_FALSE(fs::exists(aside));
    }

    // Members are initialised in the order they are declared, so this must stay ahead of the paths
    // built from it. It is also destroyed last, after the service and the client.
    TempDir dir;
    fs::path install = dir / "lib" / "quillan-deruz";
    // Staging and aside share the installation's parent folder, so each swap is a rename within
    // one folder, and making that one folder unwritable blocks them all.
    fs::path staging = dir / "lib" / "quillan-deruz.quillan-update-new";
    // This name is not free to change: remove_rollback_leftovers is given only the installation's
    // path and must still find this folder.
    fs::path aside = dir / "lib" / "quillan-deruz.quillan-rollback-old";
    fs::path ran_marker = dir / "package-was-run";
    test::TestSigningKey key = test::make_signing_key();
    FakeService service;
    std::shared_ptr<HttpClient> client = test::make_test_client();
    std::vector<std::uint64_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
};

// ---- The check -------------------------------------------------------------------------------

TEST_F(Facility, TheSameOrAnOlderVersionIsNothingToInstall) {
    // The third version has a last number above the current one, 99 against 41, but a lower middle
    // number, 1 against 2. It would pass as newer if only the last numbers were compared.
    for (const std::string version : {"0.2.41", "0.2.40", "0.1.99"}) {
        service.push({.body = test::release_document(version, "https://example.test/p", "sig")});
        const auto found = updater()->check();
        // The result has two layers: the outer one says whether the check worked, the inner one
        // whether there is a release to install. Being up to date is a success with an empty inner
        // value, not an error.
        ASSERT_TRUE(found.has_value()) << found.error().display();
        EXPECT_FALSE(found->has_value()) << version;
    }
    EXPECT_EQ(service.requests().at(0).path, "/latest.json");
}

TEST_F(Facility, ANewerVersionIsFoundWithItsNotesPackageAndSignatureFile) {
    const test::SignedPackage package = next_package();
    service.push({.body = test::release_document(NEXT, service.base_url() + PACKAGE_PATH,
                                                 package.signature, "Faster start")});
    const auto found = updater()->check();
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_TRUE(found->has_value());
    // Comparing the whole struct covers version, notes, address and signature at once. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(**found, (UpdateRelease{"0.2.42", "Faster start", service.base_url() + PACKAGE_PATH,
                                      package.signature}));
}

TEST_F(Facility, ANewerVersionWithoutThisPlatformsPackageIsAnError) {
    // The version is newer, so the check cannot end early as up to date; it has to look for this
    // platform's entry, and finds only the Windows one.
    service.push({.body = R"({"version": "0.2.42", "platforms": {"windows-x86_64": )"
                          R"({"url": "https://example.test/p.msi", "signature": "c2ln"}}})"});
    const auto found = updater()->check();
    ASSERT_FALSE(found.has_value());
    // The expected text stops after "linux-" because the processor name that follows depends on
    // the machine the test is built for.
    EXPECT_THAT(found.error().display(), HasSubstr("names no package of 0.2.42 for linux-"));
}

TEST_F(Facility, AMissingReleaseDocumentIsAnErrorNamingTheStatusAndAddress) {
    service.push({.status = 404, .body = "no such file"});
    const auto found = updater()->check();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().display(),
              "the release host answered 404 Not Found for " + service.base_url() + "/latest.json");
}

TEST_F(Facility, AReleaseHostThatDoesNotAnswerInTimeIsATimeOut) {
    // The answer is held back for 3000 ms against a limit of 200 ms, so the limit runs out first
    // even on a slow machine.
    service.push({.body = "{}", .delay = std::chrono::milliseconds(3000)});
    const auto found = updater({.check_timeout = std::chrono::milliseconds(200)})->check();
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(is_timeout_failure(found.error())) << error_chain_redacted(found.error());
}

TEST_F(Facility, PlainHttpToAnotherComputerIsRefusedWithoutARequest) {
    UpdaterSettings outside = settings();
    outside.manifest_url = "http://updates.example.test/latest.json";
    // Building with such an address succeeds; the refusal comes from check(), so the error is
    // looked for there.
    const auto found = (*LinuxUpdater::build(outside, *client))->check();
    ASSERT_FALSE(found.has_value());
    EXPECT_THAT(found.error().display(), HasSubstr("only https, or http to this computer"));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Facility, ACopyWithoutAnInstallationFolderCannotUpdateItself) {
    UpdaterSettings system_copy = settings();
    // Here build() itself fails, unlike with a refused address: without an installation folder
    // there is no updater to ask anything of.
    system_copy.install_dir.reset();
    const auto built = LinuxUpdater::build(system_copy, *client);
    ASSERT_FALSE(built.has_value());
    EXPECT_THAT(built.error().display(), HasSubstr("cannot update itself"));
}

// ---- Download and install ----------------------------------------------------------------------

TEST_F(Facility, AGoodPackageReplacesTheInstallationAndSetsTheOldOneAside) {
    const test::SignedPackage package = next_package();
    const Status installed = install_from({.body = package.bytes}, release_of(package));
    ASSERT_TRUE(installed.has_value()) << error_chain_redacted(installed.error());

    EXPECT_EQ(read_bytes(install / "VERSION"), "0.2.42");
    EXPECT_EQ(read_bytes(install / "lib" / "libquillan.so"), "library 0.2.42");
    EXPECT_TRUE(fs::exists(install / ".quillan-install"));
    // The old tree's own file is gone, so the package replaced the folder as a whole instead of
    // being unpacked over it.
    EXPECT_FALSE(fs::exists(install / "only-in-old.txt"));
    EXPECT_EQ(read_bytes(aside / "quillan-deruz"), "old build");
    // Staging is gone because it was renamed into the installation's place, not copied there.
    EXPECT_FALSE(fs::exists(staging));
    // Installing runs nothing of the package.
    EXPECT_FALSE(fs::exists(ran_marker));

    // Progress: the pieces add up to the package, each with its announced size.
    std::uint64_t received = 0;
    for (const auto bytes : chunks)
        received += bytes;
    EXPECT_EQ(received, package.bytes.size());
    // Without this the loop below would pass on an empty list, when no progress was reported at
    // all.
    ASSERT_FALSE(totals.empty());
    for (const auto& total : totals)
        EXPECT_EQ(total, package.bytes.size());

    // The next start's clean-up removes the old tree.
    remove_rollback_leftovers(install);
    EXPECT_FALSE(fs::exists(aside));
    // The clean-up must take only the tree set aside and leave the new one standing.
    EXPECT_EQ(read_bytes(install / "VERSION"), "0.2.42");
}

TEST_F(Facility, AChunkedDownloadReportsProgressWithoutATotal) {
    const test::SignedPackage package = next_package();
    // The second piece takes whatever is left, so an odd size loses nothing: 1001 bytes would
    // split into 500 and 501.
    const std::size_t half = package.bytes.size() / 2;
    const Status installed =
        install_from({.body_chunks = {package.bytes.substr(0, half), package.bytes.substr(half)}},
                     release_of(package));
    ASSERT_TRUE(installed.has_value()) << error_chain_redacted(installed.error());
    // At least two, not exactly two, since the transport may hand over a body chunk in several
    // pieces. A chunked answer gives no length in advance, hence the empty totals.
    ASSERT_GE(chunks.size(), 2U);
    for (const auto& total : totals)
        EXPECT_EQ(total, std::nullopt);
}

TEST_F(Facility, ARedirectToASignedAddressIsFollowed) {
    const test::SignedPackage package = next_package();
    // Queued ahead of the package, so the first request gets the redirect and the second the
    // package.
    service.push({.status = 302,
                  .body = "<a href=/objects/p.tar.gz>moved</a>",
                  .headers = {{"Location", "/objects/p.tar.gz?token=abc"}}});
    const Status installed = install_from({.body = package.bytes}, release_of(package));
    ASSERT_TRUE(installed.has_value()) << error_chain_redacted(installed.error());
    // Only the package's own bytes count as progress, not the redirect's page.
    std::uint64_t received = 0;
    for (const auto bytes : chunks)
        received += bytes;
    EXPECT_EQ(received, package.bytes.size());
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1].path, "/objects/p.tar.gz");
    // The token has to survive the redirect, since a signed address is of no use without its
    // query.
    EXPECT_EQ(requests[1].query, "token=abc");
}

// A redirect is resolved as a URL: a relative address stays on the host whatever its query
// holds, "://" included.
TEST_F(Facility, ARelativeRedirectIsResolvedAgainstTheAddressItCameFrom) {
    // The first request is for a file in /download/. A leading slash replaces the whole path,
    // "objects/p.tar.gz" lands in /download/objects/, and "../p.tar.gz" climbs out of /download/
    // to /p.tar.gz.
    const struct {
        std::string location;
        std::string path;
        std::string query;
    } cases[] = {
        {"/objects/p.tar.gz?from=https://cdn.example.test/x", "/objects/p.tar.gz",
         "from=https://cdn.example.test/x"},
        {"objects/p.tar.gz?next=http://elsewhere.example.test", "/download/objects/p.tar.gz",
         "next=http://elsewhere.example.test"},
        {"../p.tar.gz?mirror=a://b", "/p.tar.gz", "mirror=a://b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // A new host for each case starts with an empty request list, so exactly two requests
        // means both the redirect and the package were served here. Following the address inside
        // the query would leave only one.
        FakeService host;
        const test::SignedPackage package = next_package();
        host.push({.status = 302, .body = "moved", .headers = {{"Location", c.location}}});
        host.push({.body = package.bytes});
        // The cases share one installation, so the later ones install over the result of the
        // earlier and find an old tree already set aside. NEXT still counts as newer each time
        // because settings() keeps reporting CURRENT. No progress callback is given, which the
        // updater must accept.
        const Status installed = updater()->download_and_install(
            UpdateRelease{std::string(NEXT), std::nullopt, host.base_url() + PACKAGE_PATH,
                          package.signature},
            {});
        ASSERT_TRUE(installed.has_value()) << error_chain_redacted(installed.error());
        const auto requests = host.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[1].path, c.path);
        EXPECT_EQ(requests[1].query, c.query);
    }
}

// One row of the table of refused downloads. The row holds a function instead of a ready package
// because the table is built before any fixture exists, while the package needs the fixture's key
// and the address its service listens on.
struct BadDownload {
    std::string name;
    // The package served and the release offered, from the good package and its release.
    std::function<std::pair<FakeAnswer, UpdateRelease>(Facility&)> serve;
    // A part of the redacted error chain, not the whole of it, so a row can leave out what varies
    // between runs.
    std::string error;
};

// Facility already derives from the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class RefusedDownloads : public Facility, public ::testing::WithParamInterface<BadDownload> {};

TEST_P(RefusedDownloads, LeaveTheInstallationAsItWas) {
    // The row only builds the answer and the release; install_from queues the answer and starts
    // the download.
    auto [answer, release] = GetParam().serve(*this);
    const Status installed = install_from(answer, release);
    ASSERT_FALSE(installed);
    EXPECT_THAT(error_chain_redacted(installed.error()), HasSubstr(GetParam().error));
    expect_installation_untouched();
    EXPECT_FALSE(fs::exists(ran_marker));
}

// The version is the one offered, which need not be the one the package was signed for. The rows
// on wrong and older versions rest on that difference.
UpdateRelease with_package_of(Facility& fixture, const test::SignedPackage& package,
                              std::string version = "0.2.42") {
    return UpdateRelease{std::move(version), std::nullopt,
                         fixture.service.base_url() + PACKAGE_PATH, package.signature};
}

// The last argument names each test after its row, so row names must be unique and hold only
// characters that gtest allows in a test name.
INSTANTIATE_TEST_SUITE_P(
    Packages, RefusedDownloads,
    ::testing::Values(
        BadDownload{"Tampered",
                    [](Facility& f) {
                        auto package = f.next_package();
                        std::string bytes = package.bytes;
                        // Flipping one bit always changes the byte, 0x41 to 0x61 for example, and
                        // keeps the length, so only the signature can tell the difference.
                        bytes[bytes.size() / 2] ^= 0x20;
                        return std::pair{FakeAnswer{.body = bytes}, with_package_of(f, package)};
                    },
                    "the package does not match its signature"},
        BadDownload{
            "SignedByAnotherKey",
            [](Facility& f) {
                // The signature is sound in itself and fits the bytes, but its key is not the one
                // in the settings. The updater must report that apart from damaged bytes.
                const auto other = test::make_signing_key();
                auto package = test::signed_package(other, NEXT, f.next_tree());
                return std::pair{FakeAnswer{.body = package.bytes}, with_package_of(f, package)};
            },
            "signature was made with another key"},
        BadDownload{"Truncated",
                    [](Facility& f) {
                        auto package = f.next_package();
                        return std::pair{
                            FakeAnswer{.body = package.bytes.substr(0, package.bytes.size() / 2)},
                            with_package_of(f, package)};
                    },
                    "the package does not match its signature"},
        // A package really signed, but for an older version, offered as the newer one.
        BadDownload{
            "SignedForAnotherVersion",
            [](Facility& f) {
                // Signed for 0.2.40 but offered under the default 0.2.42, so the bytes match their
                // signature and only the signed version gives it away.
                auto package = test::signed_package(f.key, "0.2.40",
                                                    test::install_tree("0.2.40", f.ran_marker));
                return std::pair{FakeAnswer{.body = package.bytes}, with_package_of(f, package)};
            },
            "the package's signature is for version 0.2.40, not for the offered 0.2.42"},
        // A package really signed, but for another processor: it would install, and then
        // could neither start nor roll itself back.
        BadDownload{
            "SignedForAnotherPlatform",
            [](Facility& f) {
                auto package = test::signed_package(f.key, NEXT, f.next_tree(), "linux-riscv64");
                return std::pair{FakeAnswer{.body = package.bytes}, with_package_of(f, package)};
            },
            fmt::format("the package's signature is for linux-riscv64, not for this {}",
                        update_platform())},
        BadDownload{"SignedWithoutAPlatform",
                    [](Facility& f) {
                        // As signed before the signature named a platform, under a file name
                        // that names none either.
                        auto bytes = write_update_package(f.next_tree());
                        // The text signed along with the package holds tab-separated fields, and
                        // here the platform field is left out. The file name must not name a
                        // platform either.
                        auto signature =
                            sign_minisign(f.key.pair.secret_key, *bytes,
                                          "timestamp:0\tfile:package.tar.gz\tversion:0.2.42");
                        return std::pair{
                            FakeAnswer{.body = *bytes},
                            with_package_of(f, test::SignedPackage{
                                                   *bytes, render_minisign_signature(*signature)})};
                    },
                    "the package's signature is for no platform named"},
        BadDownload{"Missing",
                    [](Facility& f) {
                        // The package behind the release is good, so the status alone causes the
                        // failure. The expected text stops before the port, which the table cannot
                        // know.
                        return std::pair{FakeAnswer{.status = 404, .body = "gone"},
                                         with_package_of(f, f.next_package())};
                    },
                    "the release host answered 404 Not Found for http://127.0.0.1:"},
        BadDownload{
            "DotDotEntry",
            [](Facility& f) {
                auto tree = f.next_tree();
                // This tree and the bad ones below are signed with the right key, so the signature
                // passes and the refusal has to come from looking at the entries.
                tree.push_back({"../escaped", Kind::File, "x"});
                auto package = test::signed_package(f.key, NEXT, tree);
                return std::pair{FakeAnswer{.body = package.bytes}, with_package_of(f, package)};
            },
            "../escaped is not a plain name inside the tree"},
        BadDownload{
            "AbsoluteEntry",
            [](Facility& f) {
                auto tree = f.next_tree();
                // The absolute path lies inside the test's own temporary folder, so even an entry
                // wrongly written would stay within it. The path varies by run, so the expected
                // error leaves it out.
                tree.push_back({(f.dir / "escaped").string(), Kind::File, "x"});
                auto package = test::signed_package(f.key, NEXT, tree);
                return std::pair{FakeAnswer{.body = package.bytes}, with_package_of(f, package)};
            },
            "is not a plain name inside the tree"},
        BadDownload{
            "LinkOutOfTheTree",
            [](Facility& f) {
                auto tree = f.next_tree();
                // Seen from lib/, the first ".." reaches the root of the tree, and the second
                // already leaves it.
                tree.push_back({"lib/escape", Kind::Link, "", "../../../outside", 0777});
                auto package = test::signed_package(f.key, NEXT, tree);
                return std::pair{FakeAnswer{.body = package.bytes}, with_package_of(f, package)};
            },
            "lib/escape is a link that points out of its folder"},
        BadDownload{
            "WithoutTheExecutable",
            [](Facility& f) {
                auto tree = f.next_tree();
                // Relies on install_tree listing the executable first; if that order changes, this
                // removes some other entry and the expected error no longer fits.
                tree.erase(tree.begin());
                auto package = test::signed_package(f.key, NEXT, tree);
                return std::pair{FakeAnswer{.body = package.bytes}, with_package_of(f, package)};
            },
            "the update package holds no quillan-deruz"},
        BadDownload{"OlderVersionOffered",
                    [](Facility& f) {
                        // Here the signed and the offered version agree on 0.2.40, so only the
                        // comparison with the running 0.2.41 can refuse it.
                        auto package = test::signed_package(
                            f.key, "0.2.40", test::install_tree("0.2.40", f.ran_marker));
                        return std::pair{FakeAnswer{.body = package.bytes},
                                         with_package_of(f, package, "0.2.40")};
                    },
                    "version 0.2.40 is not newer than the running 0.2.41"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Facility, AnOlderVersionIsRefusedBeforeAnythingIsDownloaded) {
    // The same version as the running one, since equal must be refused like older. The release
    // points at the fake service, so a download attempt would show up in its request list.
    const auto package =
        test::signed_package(key, "0.2.41", test::install_tree("0.2.41", ran_marker));
    const Status installed = updater()->download_and_install(release_of(package, "0.2.41"), {});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Facility, ADownloadThatDoesNotEndInTimeIsATimeOut) {
    const test::SignedPackage package = next_package();
    // The download has a time limit of its own, apart from the check's; the answer comes 2800 ms
    // after it has run out.
    const Status installed =
        install_from({.body = package.bytes, .delay = std::chrono::milliseconds(3000)},
                     release_of(package), {.download_timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(is_timeout_failure(installed.error())) << error_chain_redacted(installed.error());
    expect_installation_untouched();
}

TEST_F(Facility, APackageOverTheDownloadCapIsRefused) {
    const test::SignedPackage package = next_package();
    // The package is otherwise good and offered properly, so the cap of 100 bytes is the only
    // thing that can refuse it.
    const Status installed =
        install_from({.body = package.bytes}, release_of(package), {.max_package_bytes = 100});
    ASSERT_FALSE(installed);
    EXPECT_THAT(error_chain_redacted(installed.error()), HasSubstr("limit of 100 bytes"));
    expect_installation_untouched();
}

// No fork: a child of a process with threads can deadlock in the allocator before it gets to the
// install, so the identity is dropped on this thread alone (support/update_release.hpp).
TEST_F(Facility, AFolderThatMayNotBeWrittenGivesTheSystemsPermissionDenied) {
    const test::SignedPackage package = next_package();
    service.push({.body = package.bytes});
    // The package, the queued answer and the updater are all made before the folder is closed off,
    // so that only the install itself runs without the right to write.
    const std::unique_ptr<Updater> built = updater();
    Status installed;
    {
        // This folder is the parent of the installation, staging and aside, so no new tree can be
        // created beside the old one. The block ends the restriction before the checks below look
        // at the files.
        const test::UnwritableFolder unwritable(dir / "lib", dir.path());
        // A process with root's rights could write regardless of the folder's mode, so the test
        // stops here if the restriction did not take hold.
        ASSERT_TRUE(unwritable.in_force());
        installed = built->download_and_install(release_of(package), {});
    }
    ASSERT_FALSE(installed);
    EXPECT_THAT(error_chain_redacted(installed.error()), HasSubstr("Permission denied"));
    expect_installation_untouched();
}

}  // namespace
}  // namespace quillan
