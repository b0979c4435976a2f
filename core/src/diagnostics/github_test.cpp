// Issue filing against a loopback server: the request, replies, the report state and the due rule.
#include "diagnostics/github.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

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
    const std::string expected_body = R"x({"title":"Tool failure: Read execution_error (read-x)","body":)x" +
                                      nlohmann::json(format_issue_markdown(group("Read:x"))).dump() +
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
        {"201 not JSON", ScriptedResponse::text(201, "<html>"), "failed to parse GitHub issue response"},
        {"html_url a number", ScriptedResponse::json(201, {{"html_url", 5}}), "failed to parse GitHub issue response"},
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
            EXPECT_FALSE(fs::exists(f.paths.dir / kReportStateName)) << c.name;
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

TEST(GithubFiling, AFailureKeepsTheEarlierStateSoTheNextPassFilesAgain) {
    Fixture f;
    ASSERT_TRUE(save_report_state({{"old", 5}}, f.paths));
    f.server.enqueue(ScriptedResponse::json(201, nlohmann::json::object()));
    f.server.enqueue(ScriptedResponse::json(422, nlohmann::json::object()));
    auto filed = f.file({group("a"), group("b")}, 1000);
    ASSERT_FALSE(filed);
    EXPECT_EQ(f.state(), (ReportState{{"old", 5}}));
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
    ToolFailureLog log(f.paths, {});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(log.append(
            {1, "s", 1, "c", "Read", orvik::executor::FailureKind::ExecutionError, "a", "e", std::nullopt, "Read:a"}));
    process_diagnostics(f.paths, filing(), PassSettings{f.server.base_url(), 77});
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_EQ(f.state(), (ReportState{{"Read:a", 77}}));
    EXPECT_FALSE(fs::exists(f.paths.dir / "issues"));
}

}  // namespace
