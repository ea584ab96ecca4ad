// The release tool: the signing key, the update package and the release document, in the formats
// the program's updater reads (scripts/release.sh drives it).
//
//   sign_release keygen --secret-key FILE --public-key FILE
//       A new minisign key pair. The secret key is encrypted with the password in
//       QUILLAN_RELEASE_KEY_PASSWORD when that is set, else stored unencrypted (mode 0600).
//   sign_release pubkey-config --public-key FILE [--output FILE]
//       The public key as the build's UPDATER_PUBKEY takes it (Base64 of the file), printed or
//       written to the output file.
//   sign_release package --folder DIR --output FILE [--mtime SECONDS]
//       The gzip-compressed tar of the folder's tree (the same tree gives the same bytes).
//   sign_release platform
//       The platform name packages of this build are released under ("linux-x86_64").
//   sign_release sign --secret-key FILE --version V --input FILE --output FILE [--platform P]
//       The minisign signature of FILE, its trusted comment naming the version and the platform
//       (this build's unless given).
//   sign_release manifest --version V --url URL --signature FILE --output FILE
//                         [--notes TEXT] [--pub-date TEXT] [--platform P]
//       The release document for the platform's package (this build's unless given).
//   sign_release verify --public-key FILE --input FILE --signature FILE [--version V]
//                       [--platform P]
//       Checks a signature as the updater does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/base64.hpp"
#include "linux/updater_minisign.hpp"
#include "linux/updater_package.hpp"
#include "linux/updater_release.hpp"

namespace fs = std::filesystem;

namespace quillan {
namespace {

constexpr const char* PASSWORD_VARIABLE = "QUILLAN_RELEASE_KEY_PASSWORD";

using Options = std::map<std::string, std::string, std::less<>>;

AppError usage(std::string_view text) {
    return AppError::other(std::string(text));
}

Result<Options> read_options(int argc, char** argv) {
    Options options;
    for (int index = 2; index < argc; index += 2) {
        const std::string_view name = argv[index];
        if (!name.starts_with("--") || index + 1 >= argc)
            return fail(usage(fmt::format("expected --name value, got {}", name)));
        options[std::string(name.substr(2))] = argv[index + 1];
    }
    return options;
}

Result<std::string> required(const Options& options, std::string_view name) {
    const auto found = options.find(name);
    if (found == options.end())
        return fail(usage(fmt::format("--{} is required", name)));
    return found->second;
}

Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(usage(fmt::format("cannot read {}", path)));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a new file (never over an existing one when `fresh`), with `mode`.
Status write_file(const std::string& path, std::string_view bytes, mode_t mode, bool fresh) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC);
    const int file = ::open(path.c_str(), flags, mode);
    if (file < 0)
        return fail(usage(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t step = ::write(file, bytes.data() + written, bytes.size() - written);
        if (step < 0) {
            ::close(file);
            return fail(usage(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
        }
        written += static_cast<std::size_t>(step);
    }
    if (::fchmod(file, mode) != 0 || ::close(file) != 0)
        return fail(usage(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
    return {};
}

std::optional<std::string> key_password() {
    const char* password = std::getenv(PASSWORD_VARIABLE);
    if (password == nullptr || *password == '\0')
        return std::nullopt;
    return std::string(password);
}

// The platform a package is released for: the one given, else this build's.
std::string platform_option(const Options& options) {
    const auto given = options.find("platform");
    return given != options.end() ? given->second : std::string(update_platform());
}

Status keygen(const Options& options) {
    const std::string secret_path = TRY(required(options, "secret-key"));
    const std::string public_path = TRY(required(options, "public-key"));
    const MinisignKeyPair pair = generate_minisign_key_pair();
    const std::string secret = TRY(render_minisign_secret_key(pair.secret_key, key_password()));
    TRY(write_file(secret_path, secret, 0600, true));
    TRY(write_file(public_path, render_minisign_public_key(pair.public_key), 0644, true));
    std::printf("key %s\n", minisign_key_id_text(pair.public_key.key_id).c_str());
    return {};
}

Status pubkey_config(const Options& options) {
    const std::string text = TRY(read_file(TRY(required(options, "public-key"))));
    TRY(parse_minisign_public_key(text));  // refuses anything the program could not read
    if (const auto output = options.find("output"); output != options.end())
        return write_file(output->second, encode_base64(text) + "\n", 0644, false);
    std::printf("%s\n", encode_base64(text).c_str());
    return {};
}

Status package(const Options& options) {
    const std::string folder = TRY(required(options, "folder"));
    const std::string output = TRY(required(options, "output"));
    std::int64_t mtime = 0;
    if (const auto given = options.find("mtime"); given != options.end())
        mtime = std::stoll(given->second);
    const auto entries = TRY(package_entries_of(folder));
    const std::string bytes = TRY(write_update_package(entries, mtime));
    return write_file(output, bytes, 0644, false);
}

Status sign(const Options& options) {
    const std::string version = TRY(required(options, "version"));
    const std::string input = TRY(required(options, "input"));
    const std::string key_text = TRY(read_file(TRY(required(options, "secret-key"))));
    const MinisignSecretKey key = TRY(parse_minisign_secret_key(key_text, key_password()));
    const std::string message = TRY(read_file(input));
    const std::string comment = release_trusted_comment(
        static_cast<std::int64_t>(std::time(nullptr)), fs::path(input).filename().string(), version,
        platform_option(options));
    const MinisignSignature signature = TRY(sign_minisign(key, message, comment));
    return write_file(TRY(required(options, "output")), render_minisign_signature(signature), 0644,
                      false);
}

Status manifest(const Options& options) {
    ReleaseDocument document;
    document.version = TRY(required(options, "version"));
    if (const auto notes = options.find("notes"); notes != options.end())
        document.notes = notes->second;
    if (const auto date = options.find("pub-date"); date != options.end())
        document.pub_date = date->second;
    const std::string signature = TRY(read_file(TRY(required(options, "signature"))));
    TRY(parse_minisign_signature(signature));
    document.platforms.emplace(
        platform_option(options),
        ReleasePackage{TRY(required(options, "url")), encode_base64(signature)});
    const std::string text = TRY(render_release_document(document));
    return write_file(TRY(required(options, "output")), text + "\n", 0644, false);
}

Status verify(const Options& options) {
    const auto key =
        TRY(parse_minisign_public_key(TRY(read_file(TRY(required(options, "public-key"))))));
    const auto signature =
        TRY(parse_minisign_signature(TRY(read_file(TRY(required(options, "signature"))))));
    TRY(verify_minisign(key, signature, TRY(read_file(TRY(required(options, "input"))))));
    if (const auto version = options.find("version"); version != options.end()) {
        if (trusted_comment_field(signature.trusted_comment, "version") != version->second)
            return fail(usage("the signature names another version"));
    }
    if (const auto platform = options.find("platform"); platform != options.end()) {
        if (signed_platform(signature.trusted_comment) != platform->second)
            return fail(usage("the signature names another platform"));
    }
    std::printf("signature verified: %s\n", signature.trusted_comment.c_str());
    return {};
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: sign_release keygen|pubkey-config|platform|package|sign|manifest|verify "
            "--name value...\n");
        return 2;
    }
    const std::string_view command = argv[1];
    auto options = read_options(argc, argv);
    Status done = options ? Status{} : Status(fail(options.error()));
    if (done) {
        if (command == "keygen")
            done = keygen(*options);
        else if (command == "platform")
            std::printf("%s\n", std::string(update_platform()).c_str());
        else if (command == "pubkey-config")
            done = pubkey_config(*options);
        else if (command == "package")
            done = package(*options);
        else if (command == "sign")
            done = sign(*options);
        else if (command == "manifest")
            done = manifest(*options);
        else if (command == "verify")
            done = verify(*options);
        else
            done = fail(usage(fmt::format("unknown command {}", command)));
    }
    if (!done) {
        std::fprintf(stderr, "sign_release: %s\n", done.error().display().c_str());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace quillan

int main(int argc, char** argv) {
    return quillan::run(argc, argv);
}
