// Writes a remembered sign-in into a data folder, as the program itself stores one, so that an
// end-to-end test can start the program signed in without a sign-in through the browser.
//   signed_in_session <data folder> <e-mail address>
// The identity token is a well-formed token that expires in 2100; its tokens are sealed with the
// user's key ($XDG_CONFIG_HOME/com.vornik.quillan/token.key), made when missing.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "linux/key_file_token_protector.hpp"
#include "records/auth_session.hpp"

namespace {

constexpr std::int64_t EXPIRES_AT = 4'102'444'800;  // 2100-01-01T00:00:00Z

// Base64url without padding, as tokens are written.
std::string url_base64(std::string_view bytes) {
    std::string text = quillan::encode_base64(bytes);
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: signed_in_session <data folder> <e-mail address>\n");
        return 2;
    }
    const std::filesystem::path data_dir = argv[1];
    std::filesystem::create_directories(data_dir);
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
    quillan::AuthSession session;
    session.email = argv[2];
    session.name = "End To End";
    session.remember = true;
    session.id_token = url_base64(R"({"alg":"none","typ":"JWT"})") + "." +
                       url_base64(R"({"email":")" + session.email + R"(","exp":)" +
                                  std::to_string(EXPIRES_AT) + "}") +
                       ".c2lnbmF0dXJl";
    session.id_token_expires_at = EXPIRES_AT;
    session.refresh_token = "e2e-refresh-token";
    quillan::KeyFileTokenProtector protector(quillan::KeyFileTokenProtector::default_key_path());
    const auto saved = quillan::save_session(data_dir, session, protector);
    if (!saved) {
        std::fprintf(stderr, "signed_in_session: %s\n", saved.error().display().c_str());
        return 1;
    }
    return 0;
}
