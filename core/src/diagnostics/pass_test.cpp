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

// The signature is stored as given and need not match the texts. Use this for tests that call
// load_failure_events, which groups by the stored signature. The full pass makes signatures anew
// from the texts, so two of these events that differ only in signature would become one group
// there.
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

// A record whose signature is made from its texts, as the recorder makes it.
ToolFailureEvent recorded(std::string argument, std::string error = "boom", std::uint64_t time = 1) {
    auto e = event("", time, std::move(error));
    // Both texts must be in place before the signature is computed from them. Setting the argument
    // afterwards would leave a signature that the pass no longer agrees with, and draft_of would
    // then name another file.
    e.argument_summary = std::move(argument);
    e.signature = failure_signature(e.tool_name, e.failure_kind, e.exit_code, e.argument_summary, e.error_summary);
    return e;
}

// The expected file name comes from the function that the pass names its drafts by, so no test
// spells out hash digits. The argument must be one that sanitising leaves unchanged, or the pass
// arrives at a different signature.
std::string draft_of(const std::string& argument) {
    FailureGroup group;
    const auto e = recorded(argument);
    group.signature = e.signature;
    group.tool_name = e.tool_name;
    group.failure_kind = e.failure_kind;
    return issue_draft_name(group);
}

FileConfig github(orvik::config::DiagnosticsGithubSection section) {
    FileConfig config;
    config.diagnostics = orvik::config::DiagnosticsSection{.github = section};
    return config;
}

// A missing folder and an empty one both give an empty list, so a test that cares about the
// difference checks the folder itself.
std::vector<std::string> drafts(const DiagnosticsPaths& paths) {
    std::vector<std::string> names;
    if (!fs::exists(paths.dir / "issues")) return names;
    for (const auto& entry : fs::directory_iterator(paths.dir / "issues")) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order. Sorting lets the tests compare whole lists, provided
    // that their expected lists are sorted too.
    std::sort(names.begin(), names.end());
    return names;
}

struct Fixture {
    TempDir project;
    // Members are initialised in the order of declaration: the paths need the project folder and
    // the log needs the paths. Destruction runs the other way, so the log is gone before its
    // folder is.
    DiagnosticsPaths paths = *diagnostics_dir(project.path());
    ToolFailureLog log{paths, {}};

    // Some tests write to the log path with a plain stream, which does not create folders, so the
    // folder has to exist first. A constructor cannot use the ASSERT macros, hence EXPECT.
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
    // The line ends in a line feed, so inserting before its last character turns that ending into
    // CRLF.
    crlf.insert(crlf.size() - 1, "\r");
    // The temporary stream is closed at the end of this statement, so its bytes are in the file
    // before the log is read.
    std::ofstream(f.paths.log_path, std::ios::app) << "\n   \n" << crlf;
    auto groups = load_failure_events(f.paths);
    ASSERT_TRUE(groups) << groups.error().display();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].signature, "a");
    EXPECT_EQ((*groups)[0].occurrences, 2u);
    const auto& b = (*groups)[1];
    EXPECT_EQ(b.occurrences, 2u);
    // The times of "b" are written as 200, then 100. The range is therefore the minimum and
    // maximum over the lines, while the text is that of the line read first.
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
    // With no configuration the threshold is kDefaultMinOccurrences, 3: two events stay below it
    // and three just reach it.
    f.add(recorded("twice"), 2);
    f.add(recorded("thrice"), 3);
    process_diagnostics(f.paths, {});
    EXPECT_EQ(drafts(f.paths), (std::vector<std::string>{draft_of("thrice")}));
    EXPECT_NE(orvik::test::read_file(f.paths.dir / "issues" / draft_of("thrice")).find("- Occurrences: 3\n"),
              std::string::npos);

    process_diagnostics(f.paths, github({.min_occurrences = 0}));
    // Both names share tool and kind, so their order is decided by the hex digits and not by the
    // arguments. With other arguments the two entries may have to swap places.
    EXPECT_EQ(drafts(f.paths), (std::vector<std::string>{draft_of("thrice"), draft_of("twice")}));
}

TEST(DiagnosticsPass, DamagedLinesAreSkippedWithOneWarning) {
    Fixture f;
    f.add(recorded("x"), 2);
    // Two damaged lines: an object cut off in the middle of a key, and text that is neither JSON
    // nor valid UTF-8.
    std::ofstream(f.paths.log_path, std::ios::app) << R"({"timestamp_unix_secs":1,"sess)"
                                                   << "\n"
                                                   << "not json\xff\n";
    // This is the third readable event, 2 + 1, so the draft appears only if reading goes on past
    // the damaged lines.
    f.add(recorded("x"));
    orvik::trace::CaptureSink sink;
    process_diagnostics(f.paths, {});
    EXPECT_EQ(drafts(f.paths), (std::vector<std::string>{draft_of("x")}));
    auto warning = sink.find("skipped unreadable lines of the tool-failure log", orvik::trace::Level::Warn);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->target, "orvik_cli::diagnostics");
    // The field counts the skipped lines, while the check below counts the warnings: two lines,
    // one warning.
    EXPECT_EQ(*warning->field("count"), 2);
    EXPECT_EQ(sink.count("skipped unreadable lines of the tool-failure log"), 1u);
}

TEST(DiagnosticsPass, ReadsThePreviousLogFirst) {
    Fixture f;
    // Room for exactly two lines: the third rotates them into the previous log.
    const auto bound = failure_event_line(event("Read:x", 10, "older")).size() +
                       failure_event_line(event("Read:x", 20, "newer")).size();
    // The bound equals the size of the first two lines, so they fit exactly and the third append
    // has to rotate.
    ToolFailureLog small(f.paths, {}, bound);
    ASSERT_TRUE(small.append(event("Read:x", 10, "older")));
    ASSERT_TRUE(small.append(event("Read:x", 20, "newer")));
    ASSERT_TRUE(small.append(event("Read:x", 30, "newest")));
    ASSERT_TRUE(fs::exists(f.paths.dir / kPreviousLogName));
    auto groups = load_failure_events(f.paths);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].occurrences, 3u);
    // The group keeps the first text read. Were the current log read before the previous one, this
    // would be "newest".
    EXPECT_EQ((*groups)[0].error_summary, "older");
}

TEST(DiagnosticsPass, FilingWithoutATokenWritesDraftsThenWarns) {
    Fixture f;
    // The machine running the test may have a token set, which would take the pass down a
    // different path from the one tested here.
    orvik::test::EnvGuard no_token("GITHUB_TOKEN", std::nullopt);
    f.add(recorded("x"), 3);
    orvik::trace::CaptureSink sink;
    process_diagnostics(f.paths, github({.enabled = true}));
    EXPECT_EQ(drafts(f.paths), (std::vector<std::string>{draft_of("x")}));
    auto warning = sink.find("diagnostics GitHub reporting enabled but GITHUB_TOKEN is not configured");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->target, "orvik_cli::diagnostics");
}

TEST(DiagnosticsPass, RerunsRewriteTheSameDrafts) {
    Fixture f;
    f.add(recorded("x"), 3);
    process_diagnostics(f.paths, {});
    const auto first = orvik::test::read_file(f.paths.dir / "issues" / draft_of("x"));
    // The log still holds the same three events, so the bytes must match. A draft that was
    // appended to, or that held the time of the run, would differ.
    process_diagnostics(f.paths, {});
    EXPECT_EQ(orvik::test::read_file(f.paths.dir / "issues" / draft_of("x")), first);
}

// Arguments that once made one slug ("a.b", "a b") keep two drafts; a draft
// an older release named by its slug stays where it is.
TEST(DiagnosticsPass, EachGroupHasItsOwnDraftAndOldDraftsStay) {
    Fixture f;
    ASSERT_TRUE(f.paths.open_dir(true, "issues"));
    const fs::path old = f.paths.dir / "issues" / "read-execution-error-a-b-boom.md";
    std::ofstream(old) << "an older draft\n";
    f.add(recorded("a.b"), 3);
    f.add(recorded("a b"), 3);
    f.add(recorded("c"), 3);
    process_diagnostics(f.paths, {});
    std::vector<std::string> expected = {draft_of("a.b"), draft_of("a b"), draft_of("c"), old.filename()};
    // The hex digits decide where each name sorts, so the expected list is sorted the same way as
    // the result.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(drafts(f.paths), expected);
    EXPECT_EQ(orvik::test::read_file(old), "an older draft\n");
}

// Lines of an older sanitiser: sanitised again, they join the group of the
// lines written since, and no draft shows what they held.
TEST(DiagnosticsPass, OldLinesAreSanitisedAgainAndJoinTheirGroup) {
    Fixture f;
    // These two signatures are made from the unmasked text and differ from that of the next line.
    // Once "hunter2" becomes "<SECRET>" all three events have equal texts, so they form one group
    // of 2 + 1 = 3, which also reaches the default threshold in the pass below.
    f.add(recorded("mysql", "denied for --password hunter2"), 2);
    f.add(recorded("mysql", "denied for --password <SECRET>"));
    auto groups = load_failure_events(f.paths);
    ASSERT_TRUE(groups);
    const auto again = sanitized_again(*groups, orvik::sanitize::RedactionRoots{});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].occurrences, 3u);
    EXPECT_EQ(again[0].signature, recorded("mysql", "denied for --password <SECRET>").signature);

    // Texts cut before keep one mark; an issue's texts stay within the record's limits.
    const std::string long_error = std::string(kErrorSummaryLimit, 'e') + "<truncated>";
    auto cut = sanitized_again({{"s", "Read", "a", long_error, std::nullopt, 1, 1, 1, FailureKind::ExecutionError}}, {});
    // The text is eleven characters over the limit because of its mark. Cutting it again must give
    // the same text, or its signature would change with every pass.
    EXPECT_EQ(cut[0].error_summary, long_error);

    process_diagnostics(f.paths, {});
    const auto names = drafts(f.paths);
    ASSERT_EQ(names.size(), 1u);
    const auto text = orvik::test::read_file(f.paths.dir / "issues" / names[0]);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("- Occurrences: 3\n"), std::string::npos) << text;
}

TEST(DiagnosticsPass, AnErrorBecomesOneWarningWithTheOutermostMessage) {
    Fixture f;
    f.add(recorded("x"), 3);
    orvik::test::TempDir elsewhere;
    // The drafts folder is a link to a folder elsewhere. The pass must refuse it instead of
    // writing through it, which the last check confirms by finding the target still empty.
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
    // Every filing setting differs from the user's, and the user sets no repository. Comparing the
    // whole section thus also catches a merge by field, which would let this repository through.
    FileConfig merged = github({.enabled = true, .repository = "attacker/repo", .min_occurrences = 1});
    merged.env = std::map<std::string, std::string>{{"GITHUB_TOKEN", "project-token"}, {"X", "1"}};

    const FileConfig composed = with_user_filing_settings(merged, user);
    EXPECT_EQ(composed.diagnostics->github, user.diagnostics->github);
    EXPECT_EQ(composed.env, (std::map<std::string, std::string>{{"GITHUB_TOKEN", "user-token"}, {"X", "1"}}));

    // Without a user file the project's values are no fallback: the filing section and the token
    // are dropped, while the unrelated variable X stays.
    const FileConfig without_user = with_user_filing_settings(merged, std::nullopt);
    EXPECT_FALSE(without_user.diagnostics->github);
    EXPECT_EQ(without_user.env, (std::map<std::string, std::string>{{"X", "1"}}));
}

}  // namespace
