// The sanitiser: placeholders, white space, the word passes, and a table of what must never survive.
#include "sanitize/sanitize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "sanitize/rule_set.hpp"
#include "json/writer.hpp"
#include "support/secret_forms.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "trace/capture_sink.hpp"
#include "util/utf8.hpp"

namespace {

using orvik::sanitize::mask_configured_keys;
using orvik::sanitize::known_secrets;
using orvik::sanitize::redact_secrets;
using orvik::sanitize::RedactionRoots;
using orvik::sanitize::sanitize_email_word;
using orvik::sanitize::sanitize_json;
using orvik::sanitize::sanitize_secret_word;
using orvik::sanitize::sanitize_text;
using orvik::sanitize::sanitize_url_query_word;
using orvik::sanitize::truncate_with_marker;

RedactionRoots roots(std::string project, std::optional<std::string> home = std::nullopt,
                     std::vector<std::string> env = {}, std::vector<std::string> secrets = {}) {
    RedactionRoots r;
    r.project_root = std::move(project);
    r.home = std::move(home);
    r.env_values = std::move(env);
    r.secrets = std::move(secrets);
    return r;
}

struct Case {
    const char* name;
    RedactionRoots roots;
    std::string input;
    std::string expected;
};

TEST(Sanitize, PlaceholdersAndWhiteSpace) {
    const Case cases[] = {
        {"project inside home", roots("/home/u/proj", "/home/u"), "open /home/u/proj/a.rs and /home/u/.bashrc",
         "open <PROJECT>/a.rs and <HOME>/.bashrc"},
        {"empty and dot roots are kept", roots(".", ""), "./a and . b", "./a and . b"},
        {"tmp always", roots(""), "wrote /tmp/x and /tmpfile", "wrote <TMP>/x and <TMP>file"},
        {"env value of 4 bytes, inside words", roots("", {}, {"abcd"}), "xabcdx abc", "x<ENV_VALUE>x abc"},
        {"longer env value first", roots("", {}, {"/opt/tool/bin", "/opt"}), "/opt/tool/bin:/opt/x",
         "<ENV_VALUE>:<ENV_VALUE>/x"},
        {"backslash root does not match slashes", roots("C:\\work\\p"), "C:/work/p/a", "C:/work/p/a"},
        {"lines and indentation flattened", roots(""), "  first\n\t  second\r\n\u00A0third  ", "first second third"},
        {"empty text", roots("/p"), " \n\t", ""},
        {"query dropped", roots(""), "GET https://x.io/a?key=1#frag done", "GET https://x.io/a<QUERY> done"},
        {"e-mail", roots(""), "mail bob@example.com or a@b", "mail <EMAIL> or a@b"},
        {"token in parentheses keeps them", roots(""), "(ghp_abcdef123456,", "(<SECRET>,"},
        // Later placeholders replace in a text an earlier step already changed.
        {"every occurrence, adjacent ones too", roots("/w/p", "/home/u", {"/opt/bin"}),
         "/w/p/home/u/home/u x/home/u /opt/bin/opt/bin /tmp", "<PROJECT><HOME><HOME> x<HOME> <ENV_VALUE><ENV_VALUE> <TMP>"},
        {"flattened runs between words", roots(""), "a  b\tc \n d\u2003e", "a b c d e"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.input, c.roots), c.expected) << c.name;
}

// Whatever surrounds them, none of these may appear in a sanitised text.
struct Forbidden {
    std::string input;
    std::string forbidden;
    bool secret = true;  // else a folder or an environment value
};
const Forbidden kForbidden[] = {
    {"Authorization: Bearer abc.def.ghi", "abc.def"},
    {"authorization: bearer s3cr3tvalue", "s3cr3tvalue"},
    {"BEARER s3cr3tvalue", "s3cr3tvalue"},
    {"key sk-0123456789abcdef", "0123456789abcdef"},
    {"ghp_AAAAbbbbCCCCdddd gho_AAAAbbbb ghu_AAAAbbbb ghs_AAAAbbbb ghr_AAAAbbbb", "AAAAbbbb"},
    {"token=github_pat_11ABCDEFG_xyz", "11ABCDEFG"},
    {"slack xoxb-1234-5678-abcdef and xoxp-9999", "1234-5678"},
    {"slack xoxp-9999-zzzz", "9999-zzzz"},
    {"aws AKIAIOSFODNN7EXAMPLE", "IOSFODNN7EXAMPLE"},
    {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "eyJzdWIiOiIxIn0"},
    {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabcDEF/tmp+xyz\n-----END RSA PRIVATE KEY-----\nafter",
     "MIIEowIBAAKCAQEA"},
    {"-----BEGIN OPENSSH PRIVATE KEY----- b3BlbnNzaC1rZXk (cut off", "b3BlbnNzaC1rZXk"},
    {"db password=hunter2 user=x", "hunter2"},
    {"PASSWD:hunter2", "hunter2"},
    {R"({"secret":"hunter2","n":1})", "hunter2"},
    {R"("password": "hunter2")", "hunter2"},
    {"api_key = hunter2", "hunter2"},
    {"ApiKey:hunter2&x=1", "hunter2"},
    {"client_secret=hunter2;", "hunter2"},
    {"url=\"https://host.io/cb?code=hunter2\"", "hunter2"},
    {"'http://h.io/?q=hunter2'", "hunter2"},
    {"HTTPS://host.io/p?token=hunter2", "hunter2"},
    {"clone https://user:hunter2@localhost/repo", "hunter2"},
    {"postgres://admin:hunter2@db/prod", "hunter2"},
    {"read /home/alice/.ssh/id_rsa", "/home/alice", false},
    {"cwd=/work/proj/src", "/work/proj", false},
    {"host alice-laptop-env", "alice-laptop-env", false},
    {"sent key-from-config-7f3a to the service", "key-from-config-7f3a"},
};

TEST(Sanitize, SecretsAndPathsNeverSurvive) {
    const auto r = roots("/work/proj", "/home/alice", {"alice-laptop-env"}, {"key-from-config-7f3a"});
    for (const auto& c : kForbidden) {
        const std::string out = sanitize_text(c.input, r);
        EXPECT_EQ(out.find(c.forbidden), std::string::npos) << c.input << " -> " << out;
    }
}

// Learned memories keep their layout; only the secrets go.
TEST(Sanitize, RedactSecretsKeepsLinesAndSpacing) {
    const std::vector<std::string> secrets = {"key-from-config-7f3a"};
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"layout kept", "  run:\n\tmake -j4  \r\n\u00A0x\n", "  run:\n\tmake -j4  \r\n\u00A0x\n"},
        {"only white space", " \n ", " \n "},
        {"empty", "", ""},
        {"header inside an indented line", "export A=1\n  curl -H 'Authorization: Bearer abc123' x\n",
         "export A=1\n  curl -H 'Authorization: Bearer <SECRET>' x\n"},
        {"bearer's value on the next line", "Bearer\n\tabc123 rest", "Bearer\n\t<SECRET> rest"},
        {"password value after a line break", "password:\n  hunter2", "password:\n  <SECRET>"},
        {"configured key", "use key-from-config-7f3a\n", "use <ENV_VALUE>\n"},
        {"key block across lines", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nb",
         "a\n<SECRET>\nb"},
        {"folders stay", "cd /home/u/proj && ls /tmp", "cd /home/u/proj && ls /tmp"},
        {"query and e-mail", "see https://x.io/a?t=1\nmail bob@example.com", "see https://x.io/a<QUERY>\nmail <EMAIL>"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input, secrets), c.expected) << c.name;

    for (const auto& c : kForbidden) {
        if (!c.secret) continue;
        const std::string out = redact_secrets(c.input, secrets);
        EXPECT_EQ(out.find(c.forbidden), std::string::npos) << c.input << " -> " << out;
    }
}

// The scheme word says what kind of credential it was; only the credential goes.
TEST(Sanitize, BearerKeepsTheSchemeWordAndMasksTheNextWord) {
    EXPECT_EQ(sanitize_text("got Bearer abc123 rest", roots("")), "got Bearer <SECRET> rest");
    EXPECT_EQ(sanitize_text("\"Bearer abc123\",", roots("")), "\"Bearer <SECRET>\",");
    EXPECT_EQ(sanitize_text("password: hunter2 next", roots("")), "password: <SECRET> next");
}

TEST(Sanitize, SecretsGoFirstSoNoOtherStepSplitsThem) {
    // The key holds "/tmp": replaced as a whole before the folder steps run.
    EXPECT_EQ(sanitize_text("key abc/tmpdef", roots("", {}, {}, {"abc/tmpdef"})), "key <ENV_VALUE>");
}

// A known key inside a longer token takes the whole token with it; the tail
// alone would no longer look like a token to the word passes.
TEST(Sanitize, KnownSecretMasksTheWholeTokenHoldingIt) {
    const std::vector<std::string> secrets = {"sk-e2e"};
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"prefix of a longer token", "key=sk-e2etoken123abc next", "key=<ENV_VALUE> next"},
        {"inside a token", "x_sk-e2e-tail9 y", "<ENV_VALUE> y"},
        {"punctuation around stays", "(\"sk-e2etoken\"),", "(\"<ENV_VALUE>\"),"},
        {"twice in a line", "sk-e2eA/sk-e2eB", "<ENV_VALUE>/<ENV_VALUE>"},
        {"exact key", "use sk-e2e.", "use <ENV_VALUE>."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_text(c.input, roots("", {}, {}, secrets)), c.expected) << c.name;
        EXPECT_EQ(redact_secrets(c.input, secrets), c.expected) << c.name;
    }
    // A key ending in punctuation does not reach into the next token.
    EXPECT_EQ(redact_secrets("a-key! next", {"a-key!"}), "<ENV_VALUE> next");
    EXPECT_EQ(redact_secrets("xa-key!next", {"a-key!"}), "<ENV_VALUE>next");
}

TEST(Sanitize, WordSanitisers) {
    EXPECT_EQ(sanitize_url_query_word("https://a.io/x?y=1#z"), "https://a.io/x<QUERY>");
    EXPECT_EQ(sanitize_url_query_word("http://a.io/x"), "http://a.io/x");
    EXPECT_EQ(sanitize_url_query_word("ftp://a.io/x?y"), "ftp://a.io/x?y");
    EXPECT_EQ(sanitize_url_query_word("what?"), "what?");
    EXPECT_EQ(sanitize_email_word("a@b"), "a@b");
    EXPECT_EQ(sanitize_email_word("x.y@z"), "<EMAIL>");
    EXPECT_EQ(sanitize_email_word("ghcr.io/o/app@sha256:9f86d0"), "ghcr.io/o/app@sha256:9f86d0");  // an image digest
    EXPECT_EQ(sanitize_secret_word("(sk-abc),"), "(<SECRET>),");
    EXPECT_EQ(sanitize_secret_word("task-list"), "task-list");
    EXPECT_EQ(sanitize_secret_word("max_tokens=100"), "max_tokens=100");
    EXPECT_EQ(sanitize_secret_word("AKIA1234"), "AKIA1234");
    EXPECT_EQ(sanitize_secret_word("https://u:p@a.io/x"), "https://<SECRET>@a.io/x");
}

struct Masked {
    const char* input;
    const char* expected;
};

void expect_masked(const char* family, std::initializer_list<Masked> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_secret_word(c.input), c.expected) << family << ": " << c.input;
        // A second run changes nothing: stored signatures stay stable.
        EXPECT_EQ(sanitize_secret_word(c.expected), c.expected) << family << ": " << c.expected;
    }
}

TEST(SanitizeSecrets, KeyBlocksOfAnyLabel) {
    expect_masked("key blocks",
                  {
                      {"a\n-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: 1\n\nlQOYBF\n=ab12\n"
                       "-----END PGP PRIVATE KEY BLOCK-----\nb",
                       "a\n<SECRET>\nb"},
                      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIE\n-----END ENCRYPTED PRIVATE KEY-----", "<SECRET>"},
                      {"-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nMHc\n-----END EC PRIVATE KEY-----",
                       "<SECRET>"},
                      {R"({"private_key": "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"})",
                       R"({"private_key": "<SECRET>"})"},
                      {"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----",
                       "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"},
                  });
}

TEST(SanitizeSecrets, NamedValuesByTheirSegments) {
    expect_masked(
        "names",
        {
            {"aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCY x", "aws_secret_access_key=<SECRET> x"},
            {"export AWS_SECRET_ACCESS_KEY=abc DB_PASSWORD=def", "export AWS_SECRET_ACCESS_KEY=<SECRET> DB_PASSWORD=<SECRET>"},
            {"PGPASSWORD=pw psql", "PGPASSWORD=<SECRET> psql"},
            {"MYSQL_PWD=pw GITHUBTOKEN=t", "MYSQL_PWD=<SECRET> GITHUBTOKEN=<SECRET>"},
            {R"({"client_secret": "s 1", "clientSecret":"s2", "refreshToken": 12})",
             R"({"client_secret": "<SECRET>", "clientSecret":"<SECRET>", "refreshToken": <SECRET>})"},
            {R"({\"apiKey\":\"s3\",\"n\":1})", R"({\"apiKey\":\"<SECRET>\",\"n\":1})"},
            {"db:\n  password: pw1\n  user: bob\ncredentials:\n  user: bob",
             "db:\n  password: <SECRET>\n  user: bob\ncredentials:\n  user: bob"},
            {"password:\n  pw2", "password:\n  <SECRET>"},
            {"api_key = \"pw3\"", "api_key = \"<SECRET>\""},
            {"apiKey := \"pw4\"", "apiKey := \"<SECRET>\""},
            {"-Dspring.datasource.password=pw5 x", "-Dspring.datasource.password=<SECRET> x"},
            {"?access_token=pw6&page=2", "?access_token=<SECRET>&page=2"},
            {"AUTH=pw7 X_AUTH=pw8 auth_type: basic", "AUTH=<SECRET> X_AUTH=<SECRET> auth_type: basic"},
            {"private_key=k1 PRIVATEKEY=k2 passphrase=k3 credentials=k4", "private_key=<SECRET> PRIVATEKEY=<SECRET> passphrase=<SECRET> credentials=<SECRET>"},
            {"<password>pw9</password>", "<password><SECRET></password>"},
            {"AccountName=a;AccountKey=ab+/c==;EndpointSuffix=core.windows.net",
             "AccountName=a;AccountKey=<SECRET>;EndpointSuffix=core.windows.net"},
            {"SharedAccessKey=k5;", "SharedAccessKey=<SECRET>;"},
        });
}

TEST(SanitizeSecrets, HeadersAndOptions) {
    expect_masked(
        "headers and options",
        {
            {"Authorization: token ghx123\nnext", "Authorization: token <SECRET>\nnext"},
            {"proxy-authorization: Digest username=\"u\", response=\"r\"", "proxy-authorization: Digest <SECRET>"},
            {"curl -H 'Authorization: Basic dXNlcjpw' https://h", "curl -H 'Authorization: Basic <SECRET>' https://h"},
            {R"({"Authorization": "Bearer xyz", "x": 1})", R"({"Authorization": "Bearer <SECRET>", "x": 1})"},
            {"X-Api-Key: k1\nX-Auth-Token: k2\nPrivate-Token: k3", "X-Api-Key: <SECRET>\nX-Auth-Token: <SECRET>\nPrivate-Token: <SECRET>"},
            {"Set-Cookie: session=abc; Path=/", "Set-Cookie: <SECRET>"},
            {R"("token": Bearer abc, "access_key": AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY)",
             R"("token": Bearer <SECRET>, "access_key": <SECRET> <SECRET>)"},
            {"PWD_TOKEN= docker login -p pw9", "PWD_TOKEN= <SECRET> login -p <SECRET>"},
            {"x_token: credentials: pw10 y_token:password=\"p w\"", "x_token: <SECRET> <SECRET> y_token:<SECRET>\"<SECRET>\""},
            {"mysql --password pw1 -u root", "mysql --password <SECRET> -u root"},
            {"mysqldump --password=pw2 -phunter2 db", "mysqldump --password=<SECRET> -p<SECRET> db"},
            {"mysql -u root -p db", "mysql -u root -p db"},
            {"mongosh -u admin -p pw3", "mongosh -u admin -p <SECRET>"},
            {"sshpass -p pw4 ssh h", "sshpass -p <SECRET> ssh h"},
            {"redis-cli -a pw5 ping", "redis-cli -a <SECRET> ping"},
            {"curl -u admin:pw6 https://h ; curl --user bob h", "curl -u <SECRET> https://h ; curl --user bob h"},
            {"docker run -p 8080:80 img; docker login -u bob -p pw7 r.io", "docker run -p 8080:80 img; docker login -u bob -p <SECRET> r.io"},
            {"app --client-secret pw8 --db-password 'p w'", "app --client-secret <SECRET> --db-password '<SECRET>'"},
            {"docker login --password-stdin r.io --no-password x", "docker login --password-stdin r.io --no-password x"},
            {"psql -p 5432 -h db", "psql -p 5432 -h db"},
            {"mysql -phunter2 | grep -pattern; mysql -u r\nls -pa", "mysql -p<SECRET> | grep -pattern; mysql -u r\nls -pa"},
        });
}

TEST(SanitizeSecrets, TokensUrlsAndWebhooks) {
    expect_masked(
        "tokens",
        {
            {"sk-proj-abc sk_live_4eC39HqLyjWDarjtT1zdp7dc rk_live_x sk_test_y rk_test_z",
             "<SECRET> <SECRET> <SECRET> <SECRET> <SECRET>"},
            {"(glpat-xxxxxxxxxxxxxxxxxxxx), npm_abcdefghijklmnopqrstuvwxyz0123456789.",
             "(<SECRET>), <SECRET>."},
            {"key=AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI", "key=<SECRET>"},
            {"xoxa-1 xoxb-2 xoxp-3 xoxr-4", "<SECRET> <SECRET> <SECRET> <SECRET>"},
            {"id AKIAIOSFODNN7EXAMPLE secret wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
             "id <SECRET> secret <SECRET>"},
            {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY,ASIAIOSFODNN7EXAMPLE", "<SECRET>,<SECRET>"},
            {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln.", "jwt <SECRET>."},
            {"postgres://u:pw@db/prod mongodb+srv://a:b@c/d", "postgres://<SECRET>@db/prod mongodb+srv://<SECRET>@c/d"},
            {"https://hooks.slack.com/services/T0/B0/XXXX done", "https://hooks.slack.com/services/<SECRET> done"},
            {"https://discord.com/api/webhooks/123/abcDEF", "https://discord.com/api/webhooks/123/<SECRET>"},
        });
}

// Ordinary tool errors and outputs: nothing in them is a secret, so nothing is masked.
TEST(SanitizeSecrets, OrdinaryOutputStaysReadable) {
    const char* ordinary[] = {
        "author=bob \"author\": \"bob\" max_tokens=100 tokenizer=gpt2 oauth_callback=https://x.io/cb",
        "commit 3f2a9c1e7b4d5a6f8e9d0c1b2a3f4e5d6c7b8a9f\nMerge: 1a2b3c4 5d6e7f8\nDate:   Mon Jan 1 10:00:00 2024",
        "uuid 123e4567-e89b-12d3-a456-426614174000 version 1.2.3-beta.4+build.5 v20.11.1",
        "error[E0425]: cannot find value `token_count` in this scope\n  --> src/main.rs:2:5",
        "npm ERR! code ERESOLVE npm_config_cache=/home/u/.npm npm_lifecycle_event=build",
        "PWD=/work/proj OLDPWD=/home/u SHLVL=1 TERM=xterm-256color",
        "SyntaxError: Unexpected token } in JSON at position 5",
        "FAILED tests/test_auth.py::test_login - AssertionError: assert 401 == 200",
        "fatal: unable to access 'https://github.com/org/repo.git/': Could not resolve host: github.com",
        "To github.com:org/repo.git\n ! [rejected]        main -> main (fetch first)",
        "git config credential.helper=store; git config user.name Bob",
        "-rw-r--r--  1 bob staff  4096 Jan  1 10:00 tokenizer.json",
        "usage: tool login <token> [--verbose]\nerror: the following required arguments were not provided",
        "make: *** [Makefile:12: build] Error 2\ng++ -std=c++23 -O2 -c src/auth.cpp -o build/auth.o",
        "Traceback (most recent call last):\n  File \"/app/main.py\", line 3, in <module>\nKeyError: 'token'",
        "docker run -p 8080:80 -e MODE=dev nginx:1.25 && kubectl get pods -n default",
        "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 passwordless=true",
        "OAuthCallback=/cb risk-free task-list desk-top skip_tokens=3 prompt_tokens: 12",
        "open /run/secrets/token: permission denied; credentials.json: No such file; src/auth.rs:12:5: error",
        "npm_execpath=/usr/lib/node_modules/npm/bin/npm-cli.js",
        "file.cpp:3:12: warning: unused variable 'max_token_length' [-Wunused-variable]",
        "docker run -e API_TOKEN=${API_TOKEN} img && echo \"the api_key (optional)\"",
    };
    for (const char* text : ordinary)
        EXPECT_EQ(sanitize_secret_word(text), text) << text;
}

// Escapes that stand for bytes that are no UTF-8 are decoded, judged and masked like any other.
TEST(SanitizeSecrets, PercentEscapesOfInvalidBytes) {
    EXPECT_EQ(redact_secrets("x token%3D%ff%fe%fdabcdefghijkl y", {}), "x token%3D<SECRET> y");
    EXPECT_EQ(redact_secrets("a%ff%fe%fd plain%c3%28word", {}), "a%ff%fe%fd plain%c3%28word");
}

TEST(Sanitize, TruncateCountsCharacters) {
    const std::string exact(240, 'a');
    EXPECT_EQ(truncate_with_marker(exact, 240), exact);
    EXPECT_EQ(truncate_with_marker(exact + "b", 240), exact + "<truncated>");
    EXPECT_EQ(truncate_with_marker("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
    EXPECT_EQ(truncate_with_marker("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9<truncated>");
}

TEST(Sanitize, RootsFromTheContext) {
    orvik::test::EnvGuard home("HOME", "/home/bob");
    orvik::test::EnvGuard key("DEEPSEEK_API_KEY", "deep-key-123");
    const auto r = RedactionRoots::for_context("/w/p", {{"A", "abc"}, {"B", "longer-value"}, {"C", "four"}}, {"cfg"});
    EXPECT_EQ(r.project_root, "/w/p");
    EXPECT_EQ(r.home, "/home/bob");
    EXPECT_EQ(r.env_values, (std::vector<std::string>{"longer-value", "four"}));
    EXPECT_EQ(r.secrets, (std::vector<std::string>{"deep-key-123"}));

    EXPECT_EQ(known_secrets({"cfg", "config-key", "deep-key-123"}),
              (std::vector<std::string>{"deep-key-123", "config-key"}));

    orvik::test::EnvGuard no_home("HOME", std::nullopt);
    EXPECT_FALSE(RedactionRoots::for_context("/w/p", {}).home);
}

// A configured value becomes a key every later mask knows when its name says
// secret and it has 8 characters or more; the API key and the service
// variables whatever their names and lengths.
TEST(Sanitize, RegisteredSecretsAreMaskedOnEveryComposedLine) {
    const struct {
        const char* name;
        const char* value;
        bool registered;
    } cases[] = {
        {"SERVICE_PASSWORD", "reg-pw-Wq3vKs8p", true},
        {"GITHUB_TOKEN", "gh-reg", true},
        {"", "api-reg-key", true},
        {"deployToken", "reg-tok-Lm4x9", true},
        {"SHORT_SECRET", "reg-7ch", false},
        {"LOG_LEVEL", "reg-level-debug", false},
        {"TOKEN_TTL", "reg-ttl-3600", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::sanitize::register_secret(c.value, c.name), c.registered) << c.name;
        const std::string line = std::string("[tool Bash failed] ls /missing-") + c.value;
        EXPECT_EQ(mask_configured_keys(line).find(c.value) == std::string::npos, c.registered) << c.name;
    }
}

}  // namespace

namespace {

// Each family alone, between other lines, and as a decoded JSON string (an
// argument or an error payload) is masked in every entry point.
TEST(SanitizeForms, EveryFamilyInEveryPlacementAndEntryPoint) {
    const auto r = roots("/work/proj", "/home/alice");
    auto flat = [&](std::string_view text) { return sanitize_text(text, r); };
    auto kept = [](std::string_view text) { return redact_secrets(text, {}); };
    for (const auto& form : orvik::test::kSecretForms) {
        const std::string text(form.text);
        const std::string placements[] = {text, "first line\n" + text + "\r\nlast line", "x " + text + " y"};
        for (const auto& placed : placements) {
            for (const auto& out : {flat(placed), kept(placed)})
                EXPECT_EQ(out.find(form.secret), std::string::npos) << form.family << ": " << out;
            const nlohmann::json value = {{"command", placed}, {"error", {{"message", placed}}}, {"list", {placed}}};
            for (const auto& out : {orvik::json::dump(sanitize_json(value, flat)), sanitize_json(value, kept).dump(2)})
                EXPECT_EQ(out.find(form.secret), std::string::npos) << form.family << ": " << out;
        }
    }
}

// Forms of further families, each with a guessable and a random value ("{v}"),
// as written, escaped in a JSON string, inside a JSON-lines log's "msg" and
// coloured: masked through every entry point. Their near misses stay.
TEST(SanitizeForms, FamiliesInEveryPlacement) {
    const char* forms[] = {
        // Names in other languages and scripts.
        "Passwort lautet: {v}", "DB_KENNWORT={v}", "mot de passe : {v}", "Contraseña: {v}", "пароль: {v}",
        "密码：{v}", "パスワード: {v}", "senha={v}", "wachtwoord: {v}", "motDePasse = \"{v}\"",
        "contrasena_db = \"{v}\"", "비밀번호: {v}",
        // Programs outside the table: login subcommands, and programs whose short options take one.
        "oc login -u developer -p {v}", "skopeo login -p {v} quay.io", "oras login -u u -p {v} reg.io",
        "smbmap -u admin -p {v} -H host", "mycli -u root -p {v}", "tsql -S db -U sa -P {v}",
        "vsql -U dbadmin -w {v}", "rpcclient -U \"admin%{v}\" host", "schtasks /create /tn t /rp {v}",
        "keytool -storepasswd -new {v} -keystore k.jks", "racadm -r h -u root -p {v} getsysinfo",
        "mosquitto_passwd -b pwfile bob {v}", "rabbitmqctl change_password bob {v}",
        "ipmitool user set password 2 {v}", "isql -v MyDSN bob {v}", "db2 connect to SAMPLE user bob using {v}",
        "openssl passwd -6 {v}", "openssl passwd -apr1 -salt s4lt {v}",
        "ansible-vault encrypt_string '{v}' --name 'db_password'",
        // A secret piped into a program that reads one.
        "echo {v} | gh secret set DEPLOY_TOKEN", "printf '%s' '{v}' | wrangler secret put API_KEY",
        "echo {v} | kinit bob@REALM", "echo {v} | passwd --stdin bob",
        // Names run together, configuration lines, terraform's plan.
        "requirepass {v}", "CONFIG SET requirepass \"{v}\"", "remotepass = {v}", "sendemail.smtppass={v}",
        "Pass {v}", "  ~ password = \"Old9Pw\" -> \"{v}\"",
        // Protocol lines in their context.
        "/msg NickServ IDENTIFY {v}", "> PASS {v}", "USER bob\nPASS {v}", "a001 LOGIN bob {v}",
        "tacacs-server host 10.0.0.1 key {v}", "crypto isakmp key {v} address 10.0.0.2", " key-string {v}",
        // Secrets by their position in signing, HMAC, basic-auth, FTP and credential calls.
        "jwt.sign(payload, \"{v}\", { expiresIn: \"1h\" })", "jwt.encode(payload, \"{v}\", algorithm=\"HS256\")",
        "hmac.new(b\"{v}\", msg, hashlib.sha256)", "crypto.createHmac(\"sha256\", \"{v}\")",
        "btoa(\"bob:{v}\")", "new UsernamePasswordCredentials(\"bob\", \"{v}\")",
        "requests.get(u, auth=basic_auth(\"bob\", \"{v}\"))", "ftplib.FTP(host, \"bob\", \"{v}\")",
        "Fernet(b\"{v}=\")",
        // What JSON-lines logs used to hide.
        "storePassword \"{v}\"", "client_secret = <<EOT\n{v}\nEOT",
        // Tokens in a URL: a path segment under a segment that names it, a signed request's signature.
        "https://conda.anaconda.org/t/{v}/linux-64/repodata.json", "https://api.example.com/v1/token/{v}/info",
        "wss://stream.example.com/ws?X-Amz-Signature={v}", "GET /upload?X-Amz-Signature={v}&X-Amz-Date=20240101",
        // A header's value in a list ("Authorization":["token X"]).
        // A value nested under a name that says secret (composer's auth.json), OAuth's device code.
        "{\"github-oauth\": {\"github.com\": \"{v}\"}}", "{\"device_code\": \"{v}\", \"user_code\": \"WDJB-MJHT\"}",
        "\"Authorization\":[\"token {v}\"]", "CREATE USER MAPPING FOR bob SERVER s OPTIONS (user 'u', password '{v}');",
        // Table cells under a secret's column header: psql's aligned output, a box, Markdown.
        " username | password\n----------+----------\n bob      | {v}\n(1 row)",
        "+------+----------+\n| user | password |\n+------+----------+\n| bob  | {v} |\n+------+----------+",
        "| name | api_key |\n|------|---------|\n| prod | {v} |",
        "-[ RECORD 1 ]-----\nid        | 1\napi_token | {v}\ncreated   | 2024-01-02",
        "NAME      TOKEN         CREATED\nci        {v}  2024-01-02\ndeploy    Zr8mW3kq1Tb   2024-01-03",
        "ID   NAME    API KEY\n1    prod    {v}",
    };
    const char* values[] = {"hunter2", "Qx7vL2pq9Zk"};
    const auto r = roots("/work/proj", "/home/alice");
    auto flat = [&](std::string_view text) { return sanitize_text(text, r); };
    auto kept = [](std::string_view text) { return redact_secrets(text, {}); };
    for (const char* form : forms)
        for (const char* value : values) {
            std::string text = form;
            text.replace(text.find("{v}"), 3, value);
            const std::string escaped = nlohmann::json(text).dump();
            const std::string placements[] = {text, escaped.substr(1, escaped.size() - 2),
                                              nlohmann::json{{"level", "error"}, {"msg", text}}.dump(),
                                              "\x1b[31m" + text + "\x1b[0m"};
            for (const auto& placed : placements) {
                for (const auto& out : {flat(placed), kept(placed)})
                    EXPECT_EQ(out.find(value), std::string::npos) << form << "\n" << placed << "\n -> " << out;
                const auto walked = sanitize_json(nlohmann::json{{"output", placed}}, kept).dump();
                EXPECT_EQ(walked.find(value), std::string::npos) << placed << "\n -> " << walked;
            }
        }
    for (const char* near : {"ssh -p 22 host", "echo done; kinit bob", "PASS  src/a.test.js", "Token expired",
                             "  ~ password = (sensitive value)", "Passwort ist falsch", "пароль неверный",
                             "mkdir -p build", "open the login page", "git log -p HEAD", "Pass the salt",
                             "please identify the cause", "a001 OK LOGIN completed", " PASS  src/a.test.js",
                             "hmac.new(key, msg, hashlib.sha256)", "jwt.sign(payload, secret)", "btoa(\"hello world\")",
                             "https://github.com/org/repo/commit/3f2a9c4e1b7d8e6f5a4c3b2a1d0e9f8c7b6a5d4e",
                             "GET https://api.example.com/v1/tokens/550e8400-e29b-41d4-a716-446655440000",
                             "https://api.example.com/token/550e8400-e29b-41d4-a716-446655440000",
                             "docker pull ghcr.io/org/img@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                             "https://registry.npmjs.org/lodash/-/lodash-4.17.21.tgz",
                             "https://discourse.example.org/t/how-to-install-python3/12345",
                             "https://example.com/api/token/refresh", "X-Amz-SignedHeaders=host",
                             "| name | token |\n|------|-------|\n| ci | the token of the CI |\n| x | NULL |",
                             " id | name\n----+------\n  1 | Qx7vL2pq9Zk", "max_tokens: [1, 2]", "password: [REDACTED]",
                             "NAME      TYPE     DATA   AGE\nregcred   Opaque   1      5d", "PASS  src/a.test.js\nQx7vL2pq9Zk",
                             "MODEL   TOKENS   COST\ngpt-4   1234     0.05", "NAME   TOKEN\n\nQx7vL2pq9Zk    x",
                             "-[ RECORD 1 ]--------\nid            | 1\npassword_hash | \ntoken_count   | 42\ncomment       | Qx7vL2pq9Zk\n(1 row)\nQx7vL2pq9Zk | x",
                             "{\"auth\": {\"type\": \"basic\", \"user\": \"bob\"}}", "{\"user_code\": \"WDJB-MJHT\"}",
                             "{\"repositories\": {\"packagist.org\": \"https://repo.packagist.org\"}}"})
        EXPECT_EQ(redact_secrets(near, {}), near);
    // Where a program's operands hold a user or an id beside the password, only the password goes.
    const struct {
        const char* in;
        const char* out;
    } exact[] = {
        {"rabbitmqctl change_password bob hunter2", "rabbitmqctl change_password bob <SECRET>"},
        {"ipmitool user set password 2 hunter2", "ipmitool user set password 2 <SECRET>"},
        {"isql MyDSN bob hunter2", "isql MyDSN bob <SECRET>"},
        {"openssl passwd -6 -in passwords.txt", "openssl passwd -6 -in passwords.txt"},
        {"openssl passwd -1 -stdin", "openssl passwd -1 -stdin"},
        {"openssl enc -aes-256-cbc -in a.txt -out a.enc", "openssl enc -aes-256-cbc -in a.txt -out a.enc"},
        {"ipmitool user list 1", "ipmitool user list 1"},
    };
    for (const auto& c : exact) EXPECT_EQ(redact_secrets(c.in, {}), c.out);
}

TEST(SanitizeForms, HarmlessValuesStayInEveryEntryPoint) {
    for (auto text : orvik::test::kHarmlessForms) {
        EXPECT_EQ(redact_secrets(text, {}), text);
        const nlohmann::json value = {{"output", text}};
        EXPECT_EQ(sanitize_json(value, [](std::string_view t) { return redact_secrets(t, {}); }), value) << text;
    }
}

// Member names decide for their values; settings stay and an authorization keeps its scheme.
TEST(SanitizeForms, JsonMembersByTheirNames) {
    const nlohmann::json in = {
        {"password", "hunter2"},
        {"pin", 4821},
        {"password_min_length", 12},
        {"password_required", true},
        {"token_type", "refresh"},
        {"Authorization", "Bearer abc123"},
        {"nested", {{"client_secret", "s1"}, {"items", {{{"api_key", "k1"}}}}}},
        {"note", "line one\nghp_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c"},
        {"github-oauth", {{"github.com", "3f2a9c4e1b7d8e6f5a4c3b2a1d0e9f8c7b6a5d4e"}}},
        {"auth", {{"type", "basic"}}},
        {"token", {{"title.main", "Reset your token"}}},
        {"device_code", "GmRhmhcxhwAzkoEqiMEg_DnyEysNkuNhszIySk9eS"},
        {"user_code", "WDJB-MJHT"},
    };
    const nlohmann::json expected = {
        {"password", "<SECRET>"},
        {"pin", "<SECRET>"},
        {"password_min_length", 12},
        {"password_required", true},
        {"token_type", "refresh"},
        {"Authorization", "Bearer <SECRET>"},
        {"nested", {{"client_secret", "<SECRET>"}, {"items", {{{"api_key", "<SECRET>"}}}}}},
        {"note", "line one\n<SECRET>"},
        {"github-oauth", {{"github.com", "<SECRET>"}}},
        {"auth", {{"type", "basic"}}},
        {"token", {{"title.main", "Reset your token"}}},
        {"device_code", "<SECRET>"},
        {"user_code", "WDJB-MJHT"},
    };
    EXPECT_EQ(sanitize_json(in, [](std::string_view t) { return redact_secrets(t, {}); }), expected);
}

TEST(SanitizeRuleSet, EveryRuleCompiles) { EXPECT_EQ(orvik::sanitize::rules_failing_to_compile(), std::vector<std::string>{}); }

// Formats only the rule set knows, its entropy threshold, and its allowlists.
TEST(SanitizeRuleSet, FindsFormatsHonouringEntropyAndAllowlists) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"export SHOPIFY=shpat_0123456789abcdef0123456789abcdef", "export SHOPIFY=<SECRET>"},
        {"glsa tok: glsa_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z_0a1b2c3d", "glsa tok: <SECRET>"},
        {"linear lin_api_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7cDe0f", "linear <SECRET>"},
        // Below its entropy threshold: a placeholder, not a key.
        {"export SHOPIFY=shpat_00000000000000000000000000000000", "export SHOPIFY=shpat_00000000000000000000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input, {}), c.expected) << c.input;
    // The rule's own allowlist (AWS's documentation key) and its entropy threshold, on the rule set alone.
    using orvik::sanitize::rule_set_findings;
    EXPECT_TRUE(rule_set_findings("doc AKIAIOSFODNN7EXAMPLE").empty());
    EXPECT_TRUE(rule_set_findings("aws AKIAAAAAAAAAAAAAAAAA").empty());
    EXPECT_EQ(rule_set_findings("aws AKIAQ3EGRTY7ZWXH4KLM").size(), 1u);
}

// A line made to make a rule backtrack costs the rule its limit, and the line is masked with a trace event.
TEST(SanitizeRuleSet, ARuleAtItsLimitMasksItsLineAndSaysWhich) {
    orvik::trace::CaptureSink capture;
    std::string line = "curl ";
    for (int i = 0; i < 100000; ++i) line += "-u ";
    line += "x";
    const std::string text = "before\n" + line + "\nafter";
    const auto findings = orvik::sanitize::rule_set_findings(text);
    bool whole_line = false;
    for (const auto& f : findings) whole_line |= f.begin == 7 && f.end == 7 + line.size();
    EXPECT_TRUE(whole_line);
    const auto event = capture.find("a secret rule reached its limit; the whole line is masked");
    ASSERT_TRUE(event);
    ASSERT_NE(event->field("rule"), nullptr);
    EXPECT_TRUE(event->field("rule")->get<std::string>().starts_with("curl-auth-")) << *event->field("rule");
    EXPECT_EQ(redact_secrets(text, {}), "before\n<SECRET>\nafter");
}

// The fuzz target's inputs and the vendored rule set in runs of lines
// (regexes, keywords, examples): whatever the sanitisers mask, a second look
// finds nothing more, so no part of a secret is left beside its placeholder.
TEST(SanitizeCorpus, NothingIsLeftForASecondLook) {
    namespace fs = std::filesystem;
    const fs::path root = orvik::test::source_dir();
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(root / "tests/fuzz/corpus/sanitize"))
        texts.push_back(orvik::test::read_file(entry.path()));
    std::istringstream rules(orvik::test::read_file(root / "third_party/gitleaks/gitleaks.toml"));
    std::string line, run;
    for (int number = 1; std::getline(rules, line); ++number) {
        run += line + "\n";
        if (number % 20 == 0) texts.push_back(std::exchange(run, {}));
    }
    for (const auto& text : texts) {
        if (!orvik::util::is_valid_utf8(text)) continue;
        const std::string kept = redact_secrets(text, {});
        EXPECT_EQ(redact_secrets(kept, {}), kept) << text;
        EXPECT_EQ(sanitize_secret_word(kept), kept) << text;
    }
}

}  // namespace
