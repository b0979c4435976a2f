// The sanitiser: placeholders, white space, the word passes, and a table of what must never survive.
#include "diagnostics/sanitize.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using orvik::diagnostics::known_secrets;
using orvik::diagnostics::redact_secrets;
using orvik::diagnostics::RedactionRoots;
using orvik::diagnostics::sanitize_email_word;
using orvik::diagnostics::sanitize_secret_word;
using orvik::diagnostics::sanitize_text;
using orvik::diagnostics::sanitize_url_query_word;
using orvik::diagnostics::truncate_with_marker;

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
        {"token inside an indented line", "export A=1\n  curl -H 'Authorization: Bearer abc123' x\n",
         "export A=1\n  curl -H 'Authorization: <SECRET> <SECRET>' x\n"},
        {"bearer's value on the next line", "Bearer\n\tabc123 rest", "<SECRET>\n\t<SECRET> rest"},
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

TEST(Sanitize, BearerMasksItselfAndTheNextWordOnly) {
    EXPECT_EQ(sanitize_text("Authorization: Bearer abc123 rest", roots("")), "Authorization: <SECRET> <SECRET> rest");
    EXPECT_EQ(sanitize_text("\"Bearer abc123\",", roots("")), "\"<SECRET> <SECRET>\",");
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
    EXPECT_EQ(sanitize_url_query_word("https://u:p@a.io/x"), "https://<SECRET>@a.io/x");
    EXPECT_EQ(sanitize_url_query_word("what?"), "what?");
    EXPECT_EQ(sanitize_email_word("a@b"), "a@b");
    EXPECT_EQ(sanitize_email_word("x.y@z"), "<EMAIL>");
    EXPECT_EQ(sanitize_secret_word("(sk-abc),"), "(<SECRET>),");
    EXPECT_EQ(sanitize_secret_word("task-list"), "task-list");
    EXPECT_EQ(sanitize_secret_word("max_tokens=100"), "max_tokens=100");
    EXPECT_EQ(sanitize_secret_word("AKIA1234"), "AKIA1234");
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

}  // namespace
