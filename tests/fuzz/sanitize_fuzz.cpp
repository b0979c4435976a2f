// The sanitisers: a secret planted anywhere in a random text never survives, whatever stands around it.
#include <array>
#include <string>

#include "fuzz_check.hpp"
#include "sanitize/sanitize.hpp"

namespace {

// Every secret is spelled with 'Z', which the random text never holds (it
// becomes 'Y' there) and no placeholder holds: any 'Z' left is a leak.
constexpr std::string_view kValue = "ZZ9aZZ8bZZ7cZZ6dZZ5e";
constexpr std::string_view kAlnum36 = "ZZ9aZZ8bZZ7cZZ6dZZ5eZZ4fZZ3gZZ2hZZ1i";
constexpr std::string_view kUpper16 = "ZZ9ZZ8ZZ7ZZ6ZZ5Z";
constexpr std::string_view kAwsSecret = "ZZ9a/ZZ8b+ZZ7cZZ6dZZ5eZZ4fZZ3gZZ2hZZ1iZZ";

std::string fill(std::string_view form) {
    std::string out;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] != '%' || i + 1 == form.size()) {
            out += form[i];
            continue;
        }
        switch (form[++i]) {
            case 'v': out += kValue; break;
            case 'n': out += kAlnum36; break;
            case 'u': out += kUpper16; break;
            case 'w': out += kAwsSecret; break;
            default: out += form[i];
        }
    }
    return out;
}

constexpr std::array<std::string_view, 60> kPlants = {
    "password=%v",
    "AWS_SECRET_ACCESS_KEY=%w",
    "aws_secret_access_key = %w",
    "PGPASSWORD='%v'",
    "\"client_secret\": \"%v\"",
    "{\\\"apiKey\\\":\\\"%v\\\"}",
    "db_password:\n  %v",
    "credentials: %v",
    "--password %v",
    "--password=%v",
    "mysql -u root -p%v db",
    "mongosh -p %v",
    "sshpass -p %v ssh",
    "curl -u admin:%v https://h",
    "docker login -u me -p %v",
    "Authorization: token %v %v",
    "Proxy-Authorization: Basic %v",
    "curl -H 'Authorization: Bearer %v' x",
    "X-Api-Key: %v",
    "X-Auth-Token: %v",
    "Bearer %v",
    "postgres://u:%v@db/x",
    "https://hooks.slack.com/services/T0/B0/%v",
    "AccountName=a;AccountKey=%v==;",
    "<password>%v</password>",
    "sk-%v",
    "sk_live_%v",
    "rk_live_%v",
    "ghp_%v",
    "github_pat_%v",
    "glpat-%v",
    "npm_%n",
    "AIza%v",
    "xoxb-%v",
    "AKIA%u",
    "AKIA%u %w",
    "%w,ASIA%u",
    "eyJ%v.eyJ%v.%v",
    "-----BEGIN OPENSSH PRIVATE KEY-----\n%v\n%v\n-----END OPENSSH PRIVATE KEY-----",
    "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n%v\n=%v\n-----END PGP PRIVATE KEY BLOCK-----",
    "DB_PASS=%v",
    "machine h login u password %v",
    "openssl rsa -passin pass:%v",
    "keytool -storepass %v",
    "ldapsearch -x -w %v",
    "az login -u u -p %v",
    "smbclient -U u%%%v",
    "hf_%n",
    "GOCSPX-%v",
    "ya29.%v%v",
    "xoxc-%v",
    "dop_v1_%v%v",
    "pypi-AgE%v",
    "AGE-SECRET-KEY-1%u",
    "client_secret: |\n  %v\n  %v",
    "user%%3Db%%26password%%3D%v",
    "?sv=1&sig=%v",
    "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n%v\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
    "Private-Lines: 1\n%v\nPrivate-MAC: %v",
    "Authorization: Basic %v",
};

constexpr std::array<std::string_view, 4> kSeparators = {" ", "\n", "\t", "\r\n"};

std::string random_part(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (c == 'Z') c = 'Y';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::string planted = fill(kPlants[data[0] % kPlants.size()]);
    const std::string_view before = kSeparators[data[1] % kSeparators.size()];
    const std::string_view after = kSeparators[(data[1] / 4) % kSeparators.size()];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::size_t split = rest.empty() ? 0 : data[2] % (rest.size() + 1);
    const std::string text =
        random_part(rest.substr(0, split)) + std::string(before) + planted + std::string(after) + random_part(rest.substr(split));

    orvik::sanitize::RedactionRoots roots;
    roots.project_root = "/work/proj";
    roots.home = "/home/u";
    const std::string flat = orvik::sanitize::sanitize_text(text, roots);
    FUZZ_CHECK(flat.find('Z') == std::string::npos);
    const std::string kept = orvik::sanitize::redact_secrets(text, {});
    FUZZ_CHECK(kept.find('Z') == std::string::npos);
    // The same text as a decoded JSON string, under a harmless name.
    const auto walked = orvik::sanitize::sanitize_json(
        nlohmann::json{{"output", text}}, [](std::string_view t) { return orvik::sanitize::redact_secrets(t, {}); });
    FUZZ_CHECK(walked.dump().find('Z') == std::string::npos);
    return 0;
}
