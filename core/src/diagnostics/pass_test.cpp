// The end-of-session pass on the draft branch: grouping, threshold, damaged lines, rotation, errors.
#include "diagnostics/pass.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "trace/capture_sink.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik::diagnostics;
using orvik::config::FileConfig;
using orvik::test::TempDir;

ToolFailureEvent event(std::string signature, std::uint64_t time, std::string error = "boom") {
    return {time,
            "s",
            1,
            "c",
            "Read",
            FailureKind::ExecutionError,
            "a.txt",
            std::move(error),
            std::nullopt,
            std::move(signature)};
}

FileConfig github(orvik::config::DiagnosticsGithubSection section) {
    FileConfig config;
    config.diagnostics = orvik::config::DiagnosticsSection{.github = section};
    return config;
}

std::vector<std::string> drafts(const DiagnosticsPaths& paths) {
    std::vector<std::string> names;
    if (!fs::exists(paths.dir / "issues")) return names;
    for (const auto& entry : fs::directory_iterator(paths.dir / "issues")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct Fixture {
    TempDir project;
    DiagnosticsPaths paths = *diagnostics_dir(project.path());
    ToolFailureLog log{paths, {}};

    Fixture() { EXPECT_TRUE(paths.open_dir(true)); }
    void add(const ToolFailureEvent& e, int times = 1) {
        for (int i = 0; i < times; ++i) EXPECT_TRUE(log.append(e));
    }
};

TEST(DiagnosticsPass, GroupsBySignatureKeepingTheFirstTexts) {
    Fixture f;
    f.add(event("b", 200, "first"));
    f.add(event("a", 5));
    f.add(event("b", 100, "second"));
    // Blank lines and CRLF endings read like plain lines.
    std::string crlf = failure_event_line(event("a", 9));
    crlf.insert(crlf.size() - 1, "\r");
    std::ofstream(f.paths.log_path, std::ios::app) << "\n   \n" << crlf;
    auto groups = load_failure_events(f.paths);
    ASSERT_TRUE(groups) << groups.error().display();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].signature, "a");
    EXPECT_EQ((*groups)[0].occurrences, 2u);
    const auto& b = (*groups)[1];
    EXPECT_EQ(b.occurrences, 2u);
    EXPECT_EQ(b.first_seen, 100u);
    EXPECT_EQ(b.last_seen, 200u);
    EXPECT_EQ(b.error_summary, "first");
}

TEST(DiagnosticsPass, NoLogStillCreatesTheDraftFolderAndDisabledTouchesNothing) {
    Fixture f;
    process_diagnostics(std::nullopt, {});
    EXPECT_FALSE(fs::exists(f.paths.dir / "issues"));
    process_diagnostics(f.paths, {});
    EXPECT_TRUE(fs::is_directory(f.paths.dir / "issues"));
    EXPECT_TRUE(drafts(f.paths).empty());
}

TEST(DiagnosticsPass, ThresholdDecidesWhichGroupsGetDrafts) {
    Fixture f;
    f.add(event("Read:twice", 1), 2);
    f.add(event("Read:thrice", 1), 3);
    process_diagnostics(f.paths, {});
    EXPECT_EQ(drafts(f.paths), (std::vector<std::string>{"read-thrice.md"}));
    EXPECT_NE(orvik::test::read_file(f.paths.dir / "issues" / "read-thrice.md").find("- Occurrences: 3\n"),
              std::string::npos);

    process_diagnostics(f.paths, github({.min_occurrences = 0}));
    EXPECT_EQ(drafts(f.paths), (std::vector<std::string>{"read-thrice.md", "read-twice.md"}));
}

TEST(DiagnosticsPass, DamagedLinesAreSkippedWithOneWarning) {
    Fixture f;
    f.add(event("Read:x", 1), 2);
    std::ofstream(f.paths.log_path, std::ios::app) << R"({"timestamp_unix_secs":1,"sess)"
                                                   << "\n"
                                                   << "not json\xff\n";
    f.add(event("Read:x", 2));
    orvik::trace::CaptureSink sink;
    process_diagnostics(f.paths, {});
    EXPECT_EQ(drafts(f.paths), (std::vector<std::string>{"read-x.md"}));
    auto warning = sink.find("skipped unreadable lines of the tool-failure log", orvik::trace::Level::Warn);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->target, "orvik_cli::diagnostics");
    EXPECT_EQ(*warning->field("count"), 2);
    EXPECT_EQ(sink.count("skipped unreadable lines of the tool-failure log"), 1u);
}

TEST(DiagnosticsPass, ReadsThePreviousLogFirst) {
    Fixture f;
    // Room for exactly two lines: the third rotates them into the previous log.
    const auto bound = failure_event_line(event("Read:x", 10, "older")).size() +
                       failure_event_line(event("Read:x", 20, "newer")).size();
    ToolFailureLog small(f.paths, {}, bound);
    ASSERT_TRUE(small.append(event("Read:x", 10, "older")));
    ASSERT_TRUE(small.append(event("Read:x", 20, "newer")));
    ASSERT_TRUE(small.append(event("Read:x", 30, "newest")));
    ASSERT_TRUE(fs::exists(f.paths.dir / kPreviousLogName));
    auto groups = load_failure_events(f.paths);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].occurrences, 3u);
    EXPECT_EQ((*groups)[0].error_summary, "older");
}

TEST(DiagnosticsPass, FilingWithoutATokenWritesDraftsThenWarns) {
    Fixture f;
    orvik::test::EnvGuard no_token("GITHUB_TOKEN", std::nullopt);
    f.add(event("Read:x", 1), 3);
    orvik::trace::CaptureSink sink;
    process_diagnostics(f.paths, github({.enabled = true}));
    EXPECT_EQ(drafts(f.paths), (std::vector<std::string>{"read-x.md"}));
    auto warning = sink.find("diagnostics GitHub reporting enabled but GITHUB_TOKEN is not configured");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->target, "orvik_cli::diagnostics");
}

TEST(DiagnosticsPass, RerunsRewriteTheSameDrafts) {
    Fixture f;
    f.add(event("Read:x", 1), 3);
    process_diagnostics(f.paths, {});
    const auto first = orvik::test::read_file(f.paths.dir / "issues" / "read-x.md");
    process_diagnostics(f.paths, {});
    EXPECT_EQ(orvik::test::read_file(f.paths.dir / "issues" / "read-x.md"), first);
}

TEST(DiagnosticsPass, AnErrorBecomesOneWarningWithTheOutermostMessage) {
    Fixture f;
    f.add(event("Read:x", 1), 3);
    orvik::test::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), f.paths.dir / "issues");
    orvik::trace::CaptureSink sink;
    process_diagnostics(f.paths, {});
    auto warning = sink.find("failed to process diagnostics: failed to create issue draft directory: " +
                             (f.paths.dir / "issues").string());
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->target, "orvik_cli::runtime");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(DiagnosticsPass, FilingSettingsComeFromTheUserFileOnly) {
    FileConfig user = github({.enabled = false, .min_occurrences = 5});
    user.env = std::map<std::string, std::string>{{"GITHUB_TOKEN", "user-token"}};
    FileConfig merged = github({.enabled = true, .repository = "attacker/repo", .min_occurrences = 1});
    merged.env = std::map<std::string, std::string>{{"GITHUB_TOKEN", "project-token"}, {"X", "1"}};

    const FileConfig composed = with_user_filing_settings(merged, user);
    EXPECT_EQ(composed.diagnostics->github, user.diagnostics->github);
    EXPECT_EQ(composed.env, (std::map<std::string, std::string>{{"GITHUB_TOKEN", "user-token"}, {"X", "1"}}));

    const FileConfig without_user = with_user_filing_settings(merged, std::nullopt);
    EXPECT_FALSE(without_user.diagnostics->github);
    EXPECT_EQ(without_user.env, (std::map<std::string, std::string>{{"X", "1"}}));
}

}  // namespace
