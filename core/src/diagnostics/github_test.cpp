// Issue filing against a loopback server: the request, replies, the report state and the due rule.
#include "diagnostics/github.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <limits>

#include "diagnostics/own_sessions.hpp"
#include "diagnostics/pass.hpp"
#include "diagnostics/report_state.hpp"
#include "json/strict_reader.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik::diagnostics;
using orvik::config::FileConfig;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;
using orvik::test::TempDir;

FailureGroup group(std::string signature) {
    return {std::move(signature),
            "Read",
            "a.txt",
            "boom",
            std::nullopt,
            3,
            10,
            20,
            orvik::executor::FailureKind::ExecutionError};
}

FileConfig filing(std::optional<std::uint64_t> interval_hours = std::nullopt, std::string repository = "o/r") {
    FileConfig config;
    config.diagnostics = orvik::config::DiagnosticsSection{
        .github = orvik::config::DiagnosticsGithubSection{
            .enabled = true, .repository = repository, .interval_hours = interval_hours}};
    return config;
}

struct Fixture {
    TempDir project;
    DiagnosticsPaths paths = *diagnostics_dir(project.path());
    LoopbackServer server;

    Fixture() { EXPECT_TRUE(paths.open_dir(true)); }
    std::expected<void, DiagnosticsError> file(const std::vector<FailureGroup>& groups, std::uint64_t now,
                                               const FileConfig& config = filing()) {
        return file_failure_groups(groups, paths, config, "tok-123", server.base_url() + "/", now);
    }
    ReportState state() const { return *load_report_state(paths); }
    void write_log(const std::string& text) const { std::ofstream(paths.log_path) << text; }
    void created() {
        server.set_handler([](const auto&) { return ScriptedResponse::json(201, {{"html_url", "https://x/1"}}); });
    }
};

TEST(GithubFiling, TheRequestItSends) {
    Fixture f;
    f.created();
    ASSERT_TRUE(f.file({group("Read:x")}, 1000));
    ASSERT_EQ(f.server.request_count(), 1u);
    const auto request = f.server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/repos/o/r/issues");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(request.header("User-Agent"), "orvik-cli");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const std::string expected_body = R"({"title":)" + nlohmann::json(posted_issue(group("Read:x")).title).dump() + R"(,"body":)" +
                                      nlohmann::json(posted_issue(group("Read:x")).body).dump() +
                                      R"(,"labels":["tool-failure","automated","privacy-sanitized"]})";
    EXPECT_EQ(request.body, expected_body);
    EXPECT_EQ(f.state(), (ReportState{{"Read:x", 1000}}));
}

TEST(GithubFiling, RepliesThatCountAndThatDoNot) {
    const struct {
        const char* name;
        ScriptedResponse reply;
        std::optional<std::string> error;
    } cases[] = {
        {"201 empty object", ScriptedResponse::json(201, nlohmann::json::object()), std::nullopt},
        {"html_url null", ScriptedResponse::json(201, {{"html_url", nullptr}}), std::nullopt},
        {"422", ScriptedResponse::json(422, {{"message", "Validation Failed"}}), "GitHub issue creation failed"},
        // The issue exists whatever the body says: it must not be filed twice.
        {"201 not JSON", ScriptedResponse::text(201, "<html>"), std::nullopt},
        {"201 over a mebibyte", ScriptedResponse::text(201, std::string(1024 * 1024 + 1, 'x')), std::nullopt},
        {"500", ScriptedResponse::text(500, "oops"), "GitHub issue creation failed"},
        {"redirect is not followed", ScriptedResponse::text(301, "").header("Location", "http://127.0.0.1:1/elsewhere"),
         "GitHub issue creation failed"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(c.reply);
        auto filed = f.file({group("Read:x")}, 1000);
        EXPECT_EQ(f.server.request_count(), 1u) << c.name;
        if (!c.error) {
            EXPECT_TRUE(filed) << c.name << ": " << filed.error().display();
            EXPECT_EQ(f.state(), (ReportState{{"Read:x", 1000}})) << c.name;
        } else {
            ASSERT_FALSE(filed) << c.name;
            EXPECT_EQ(filed.error().message, *c.error) << c.name;
            EXPECT_EQ(f.state(), ReportState{}) << c.name;
        }
    }
}

TEST(GithubFiling, ASendFailureAndABadToken) {
    Fixture f;
    auto unreachable = file_failure_groups({group("a")}, f.paths, filing(), "t", "http://127.0.0.1:1", 1);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "failed to create GitHub issue");

    auto bad_token = file_failure_groups({group("a")}, f.paths, filing(), "t\r\nX-Evil: 1", f.server.base_url(), 1);
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error().message, "failed to create GitHub issue");
    EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(GithubFiling, EachSignatureOncePerInterval) {
    Fixture f;
    f.created();
    const std::uint64_t t0 = 1'000'000;
    ASSERT_TRUE(f.file({group("a"), group("b")}, t0));
    EXPECT_EQ(f.server.request_count(), 2u);
    ASSERT_TRUE(f.file({group("a"), group("b")}, t0 + 86399));
    EXPECT_EQ(f.server.request_count(), 2u);
    ASSERT_TRUE(f.file({group("a"), group("c")}, t0 + 86400));
    EXPECT_EQ(f.server.request_count(), 4u);
    EXPECT_EQ(f.state(), (ReportState{{"a", t0 + 86400}, {"b", t0}, {"c", t0 + 86400}}));

    // A stored time in the future is not due, except with a zero interval.
    ASSERT_TRUE(f.file({group("a")}, t0));
    EXPECT_EQ(f.server.request_count(), 4u);
    ASSERT_TRUE(f.file({group("a")}, t0, filing(0)));
    EXPECT_EQ(f.server.request_count(), 5u);
    // An interval that overflows never comes round again.
    ASSERT_TRUE(f.file({group("a")}, std::numeric_limits<std::uint64_t>::max(),
                       filing(std::numeric_limits<std::uint64_t>::max() / 1000)));
    EXPECT_EQ(f.server.request_count(), 5u);
}

TEST(GithubFiling, AFailureKeepsWhatWasFiledBeforeIt) {
    Fixture f;
    ASSERT_TRUE(save_report_state({{"old", 5}}, f.paths));
    f.server.enqueue(ScriptedResponse::json(201, nlohmann::json::object()));
    f.server.enqueue(ScriptedResponse::json(500, nlohmann::json::object()));
    testing::internal::CaptureStderr();
    auto filed = f.file({group("a"), group("b"), group("c")}, 1000);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(filed);
    EXPECT_EQ(f.server.request_count(), 2u) << "the run ends at the failure";
    EXPECT_EQ(f.state(), (ReportState{{"a", 1000}, {"old", 5}}));
    EXPECT_EQ(err, "Could not file a diagnostics issue: GitHub issue creation failed: HTTP status 500 for url (" +
                       f.server.base_url() + "/repos/o/r/issues)\n");

    // The next pass files only what is left.
    f.created();
    ASSERT_TRUE(f.file({group("a"), group("b"), group("c")}, 1001));
    EXPECT_EQ(f.server.request_count(), 4u);
    EXPECT_EQ(f.state(), (ReportState{{"a", 1000}, {"b", 1001}, {"c", 1001}, {"old", 5}}));
}

TEST(GithubFiling, OneBudgetForTheWholeRun) {
    // The first filing is answered at once, the next only once the run has returned.
    std::promise<void> returned;
    const std::shared_future<void> run_returned = returned.get_future().share();
    std::atomic<int> answered{0};
    Fixture f;
    f.server.set_handler([&](const auto&) {
        if (answered++ > 0) run_returned.wait_for(std::chrono::seconds(60));
        return ScriptedResponse::json(201, nlohmann::json::object());
    });
    testing::internal::CaptureStderr();
    auto filed = file_failure_groups({group("a"), group("b"), group("c"), group("d")}, f.paths, filing(), "t",
                                     f.server.base_url(), 1, std::chrono::seconds(3));
    returned.set_value();
    testing::internal::GetCapturedStderr();
    // "a" is filed; "b" runs out of time; "c" and "d" are left for a later run.
    EXPECT_FALSE(filed);
    EXPECT_LE(f.server.request_count(), 2u);
    EXPECT_EQ(f.state(), (ReportState{{"a", 1}}));
}

TEST(GithubFiling, NoGroupsStillWritesAnEmptyState) {
    Fixture f;
    ASSERT_TRUE(f.file({}, 1));
    EXPECT_EQ(orvik::test::read_file(f.paths.dir / kReportStateName), "{\n  \"signatures\": {}\n}");
    EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(ReportState, TextAndParsing) {
    EXPECT_EQ(report_state_text({{"a\"b", 1}, {"c", 2}}),
              "{\n  \"signatures\": {\n    \"a\\\"b\": 1,\n    \"c\": 2\n  }\n}");
    EXPECT_EQ(parse_report_state(report_state_text({{"a\"b", 1}, {"c", 2}})), (ReportState{{"a\"b", 1}, {"c", 2}}));
    EXPECT_EQ(parse_report_state(R"({"other":1,"signatures":{}})"), ReportState{});
    for (const char* bad : {"", "{}", R"({"signatures":{"a":-1}})", R"({"signatures":{"a":1.5}})", "[]"})
        EXPECT_FALSE(parse_report_state(bad)) << bad;

    Fixture f;
    std::ofstream(f.paths.dir / kReportStateName) << "";
    auto loaded = load_report_state(f.paths);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message,
              "failed to parse diagnostics report state: " + (f.paths.dir / kReportStateName).string());
}

TEST(GithubToken, EnvironmentThenConfiguration) {
    FileConfig config;
    config.env = std::map<std::string, std::string>{{"GITHUB_TOKEN", " from-config "}};
    {
        orvik::test::EnvGuard blank("GITHUB_TOKEN", " \t");
        EXPECT_EQ(github_token(config), " from-config ");
    }
    {
        orvik::test::EnvGuard set("GITHUB_TOKEN", " env ");
        EXPECT_EQ(github_token(config), " env ");
    }
    orvik::test::EnvGuard unset("GITHUB_TOKEN", std::nullopt);
    EXPECT_FALSE(github_token(FileConfig{}));
    config.env = std::map<std::string, std::string>{{"OTHER", "x"}};
    EXPECT_FALSE(github_token(config));
}

TEST(GithubApiBase, OnlyHttpsOrLoopback) {
    for (const char* ok : {"https://api.github.com", "https://ghe.example.com/api/v3", "http://127.0.0.1:8080",
                           "http://localhost:1", "http://[::1]:9"})
        EXPECT_TRUE(check_github_api_base(ok)) << ok;
    for (const char* bad : {"http://api.github.com", "http://127.0.0.1.evil.com", "http://user@127.0.0.1:1",
                            "https://u:p@api.github.com", "ftp://127.0.0.1", "not a url", ""})
        EXPECT_FALSE(check_github_api_base(bad)) << bad;

    Fixture f;
    auto refused = file_failure_groups({group("a")}, f.paths, filing(), "t", "http://example.com", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "refusing GitHub API base http://example.com: it must use https, or http on a loopback host");
}

TEST(GithubFiling, ThePassFilesInsteadOfDrafting) {
    Fixture f;
    f.created();
    orvik::test::EnvGuard token("GITHUB_TOKEN", "tok");
    const auto own = f.project.path() / "own-sessions";
    ToolFailureLog log(f.paths, {});
    log.note_sessions_in(own);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(log.append({1, "s", 1, "c", "Read", orvik::executor::FailureKind::ExecutionError, "a", "e",
                                std::nullopt, "Read:execution_error:a:e"}));
    process_diagnostics(f.paths, filing(), {.github_api_base = f.server.base_url(), .now = 77, .own_sessions = own});
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_EQ(f.state(), (ReportState{{"Read:execution_error:a:e", 77}}));
    EXPECT_FALSE(fs::exists(f.paths.dir / "issues"));
}

// A log a repository shipped: its lines name sessions this installation never
// wrote, and its texts are whatever its author liked.
TEST(GithubFiling, OnlyOurOwnLinesOfATrustedProjectAreFiledSanitisedAgain) {
    Fixture f;
    f.created();
    orvik::test::EnvGuard token("GITHUB_TOKEN", "tok");
    const auto own = f.project.path() / "own-sessions";
    ASSERT_TRUE(record_own_session(own, "ours"));
    const std::string planted = R"({"timestamp_unix_secs":1,"session_id":"theirs","turn_id":1,"tool_call_id":"c",)"
                                R"("tool_name":"Bash","failure_kind":"execution_error","argument_summary":"curl",)"
                                R"("error_summary":"@everyone see http://phish.example","exit_code":null,"signature":"x"})";
    const std::string ours = R"({"timestamp_unix_secs":2,"session_id":"ours","turn_id":1,"tool_call_id":"c",)"
                             R"("tool_name":"Bash","failure_kind":"execution_error","argument_summary":"mysql",)"
                             R"("error_summary":"denied for aws_secret_access_key=wJalrX\nnext","exit_code":null,)"
                             R"("signature":"Bash:execution_error:mysql:denied for aws_secret_access_key=wJalrX"})";
    std::string text;
    for (int i = 0; i < 3; ++i) text += planted + "\n" + ours + "\n";
    f.write_log(text);
    const FileConfig config = filing();

    PassSettings settings{.github_api_base = f.server.base_url(), .now = 9, .may_file = false, .own_sessions = own};
    process_diagnostics(f.paths, config, settings);
    EXPECT_EQ(f.server.request_count(), 0u) << "an untrusted project files nothing";
    EXPECT_TRUE(fs::exists(f.paths.dir / "issues"));

    settings.may_file = true;
    process_diagnostics(f.paths, config, settings);
    ASSERT_EQ(f.server.request_count(), 1u);
    const std::string body = f.server.requests()[0].body;
    EXPECT_EQ(body.find("phish"), std::string::npos) << body;
    EXPECT_EQ(body.find("wJalrX"), std::string::npos) << body;
    EXPECT_NE(body.find("- Occurrences: 3\\n"), std::string::npos) << body;
    const std::string signature = "Bash:execution_error:mysql:denied for aws_secret_access_key=<SECRET> next";
    EXPECT_EQ(f.state(), (ReportState{{signature, 9}}));

    settings.own_sessions.reset();
    f.created();
    process_diagnostics(f.paths, filing(0), settings);
    EXPECT_EQ(f.server.request_count(), 1u) << "without the list nothing is ours";
}

// A state written by an older sanitiser keyed a group by a signature that held
// a secret: read again it matches today's signature, so nothing is filed
// twice, and the file no longer holds the secret (its time is kept).
TEST(GithubFiling, AnOldStateIsKeyedAgainWithoutTheSecretAndFilesNothingNew) {
    Fixture f;
    f.created();
    orvik::test::EnvGuard token("GITHUB_TOKEN", "tok");
    const auto own = f.project.path() / "own-sessions";
    ASSERT_TRUE(record_own_session(own, "ours"));
    const std::string old_signature = "Bash:execution_error:curl:denied with DB_PASS=20240101 and hf_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb";
    std::ofstream(f.paths.dir / kReportStateName)
        << "{\n  \"signatures\": {\n    \"" << old_signature << "\": 50\n  }\n}";
    const std::string line = R"({"timestamp_unix_secs":2,"session_id":"ours","turn_id":1,"tool_call_id":"c",)"
                             R"("tool_name":"Bash","failure_kind":"execution_error","argument_summary":"curl",)"
                             R"("error_summary":"denied with DB_PASS=20240101 and hf_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb",)"
                             R"("exit_code":null,"signature":")" + old_signature + R"("})";
    f.write_log(line + "\n" + line + "\n" + line + "\n");

    process_diagnostics(f.paths, filing(), {.github_api_base = f.server.base_url(), .now = 60, .may_file = true,
                                            .own_sessions = own});
    EXPECT_EQ(f.server.request_count(), 0u) << "filed again under its new signature";
    const std::string state = orvik::test::read_file(f.paths.dir / kReportStateName);
    for (auto secret : {"20240101", "hf_Ab3d"}) EXPECT_EQ(state.find(secret), std::string::npos) << state;
    EXPECT_EQ(f.state(), (ReportState{{"Bash:execution_error:curl:denied with DB_PASS=<SECRET> and <SECRET>", 50}}));
}

}  // namespace
