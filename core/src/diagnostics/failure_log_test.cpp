// The failure log: set-up on and off, where it lives, appending, rotation, hostile folders and our own sessions.
#include "diagnostics/failure_log.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "diagnostics/own_sessions.hpp"
#include "support/temp_dir.hpp"
#include "util/lines.hpp"
#include "util/syscalls.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::diagnostics::DiagnosticsPaths;
using orvik::diagnostics::FailureKind;
using orvik::diagnostics::open_tool_failure_log;
using orvik::diagnostics::parse_failure_event_line;
using orvik::diagnostics::ToolFailureLog;
using orvik::executor::ToolFailureRecorder;
using orvik::test::TempDir;

orvik::config::FileConfig diagnostics_enabled(std::optional<bool> enabled) {
    orvik::config::FileConfig config;
    config.diagnostics = orvik::config::DiagnosticsSection{.enabled = enabled};
    return config;
}

orvik::executor::ToolFailureEvent failure(const fs::path& cwd, std::string error = "boom") {
    return {
        "s1", 1, "c1", "Read", FailureKind::ExecutionError, {{"file_path", (cwd / "a.txt").string()}}, std::move(error),
        cwd,  {}};
}

std::vector<std::string> lines_of(const fs::path& path) {
    const std::string text = orvik::test::read_file(path);
    std::vector<std::string> lines;
    for (auto line : orvik::util::split_lines(text)) lines.emplace_back(line);
    return lines;
}

TEST(FailureLog, OffEmptiesTheSlotAndCreatesNothing) {
    TempDir project;
    std::shared_ptr<ToolFailureRecorder> slot =
        std::make_shared<ToolFailureLog>(DiagnosticsPaths{}, std::vector<std::string>{});
    auto opened = open_tool_failure_log(slot, diagnostics_enabled(false), project.path());
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
    EXPECT_FALSE(slot);
    EXPECT_FALSE(fs::exists(project.path() / ".orvik"));
}

TEST(FailureLog, OnUnlessSwitchedOff) {
    for (const auto& config :
         {orvik::config::FileConfig{}, diagnostics_enabled(std::nullopt), diagnostics_enabled(true)}) {
        TempDir project;
        std::shared_ptr<ToolFailureRecorder> slot;
        auto opened = open_tool_failure_log(slot, config, project.path());
        ASSERT_TRUE(opened && *opened);
        EXPECT_EQ((*opened)->dir, project.path() / ".orvik" / "diagnostics");
        EXPECT_EQ((*opened)->log_path, project.path() / ".orvik" / "diagnostics" / "tool-failures.jsonl");
        EXPECT_TRUE(fs::is_directory((*opened)->dir));
        EXPECT_TRUE(std::dynamic_pointer_cast<ToolFailureLog>(slot));
    }
}

TEST(FailureLog, WithoutAProjectRootTheDataFolder) {
    TempDir data;
    orvik::test::EnvGuard xdg("XDG_DATA_HOME", (data.path() / "fresh").string());
    std::shared_ptr<ToolFailureRecorder> slot;
    auto opened = open_tool_failure_log(slot, {}, std::nullopt);
    ASSERT_TRUE(opened && *opened) << (opened ? "" : opened.error().display());
    EXPECT_EQ((*opened)->dir, data.path() / "fresh" / "orvik" / "diagnostics");
    EXPECT_TRUE(fs::is_directory((*opened)->dir));
}

TEST(FailureLog, NeverWritesThroughALinkedFolder) {
    TempDir project, elsewhere;
    fs::create_symlink(elsewhere.path(), project.path() / ".orvik");
    std::shared_ptr<ToolFailureRecorder> slot;
    auto opened = open_tool_failure_log(slot, {}, project.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              "failed to create diagnostics directory: " + (project.path() / ".orvik" / "diagnostics").string());
    EXPECT_NE(opened.error().cause.find("symbolic link"), std::string::npos) << opened.error().cause;
    EXPECT_FALSE(slot);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(FailureLog, AppendsSanitisedLinesAndRecreatesARemovedFolder) {
    TempDir project;
    std::shared_ptr<ToolFailureRecorder> slot;
    auto paths = **open_tool_failure_log(slot, {}, project.path(), {"configured-key-1"});
    ASSERT_TRUE(slot->record(failure(project.path(), "no such file; key configured-key-1")));
    ASSERT_TRUE(slot->record(failure(project.path())));
    auto lines = lines_of(paths.log_path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("exit_code":null)"), std::string::npos);
    auto first = parse_failure_event_line(lines[0]);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->argument_summary, "<PROJECT>/a.txt");
    EXPECT_EQ(first->error_summary, "no such file; key <ENV_VALUE>");

    fs::remove_all(paths.dir);
    ASSERT_TRUE(slot->record(failure(project.path())));
    EXPECT_EQ(lines_of(paths.log_path).size(), 1u);
}

TEST(FailureLog, AnUnwritableLogIsAConfigErrorEveryTime) {
    TempDir project;
    std::shared_ptr<ToolFailureRecorder> slot;
    auto paths = **open_tool_failure_log(slot, {}, project.path());
    fs::create_directory(paths.log_path);
    for (int i = 0; i < 2; ++i) {
        auto recorded = slot->record(failure(project.path()));
        ASSERT_FALSE(recorded);
        EXPECT_TRUE(recorded.error().is<orvik::AgentError::Config>());
        EXPECT_NE(recorded.error().display().find("tool-failures.jsonl"), std::string::npos)
            << recorded.error().display();
    }
    fs::remove(paths.log_path);
    ASSERT_EQ(::mkfifo(paths.log_path.c_str(), 0600), 0);
    EXPECT_FALSE(slot->record(failure(project.path())));  // refused at once, not blocked on the FIFO
}

// A torn record (a full disk) is reported and cut back off, so the next one is a line of its own.
TEST(FailureLog, AShortWriteFailsAndLeavesNoTornRecord) {
    TempDir project;
    std::shared_ptr<ToolFailureRecorder> slot;
    auto paths = **open_tool_failure_log(slot, {}, project.path());
    // The first record of a session also notes the session; the second writes only its line.
    ASSERT_TRUE(slot->record(failure(project.path())));
    const auto before = orvik::test::read_file(paths.log_path).size();
    {
        orvik::util::sys::ShortWrites short_write(5);
        auto recorded = slot->record(failure(project.path()));
        ASSERT_FALSE(recorded);
        EXPECT_EQ(recorded.error().display(), "configuration error: writing tool-failures.jsonl: short write");
    }
    EXPECT_EQ(orvik::test::read_file(paths.log_path).size(), before);
    ASSERT_TRUE(slot->record(failure(project.path())));
    const std::string log = orvik::test::read_file(paths.log_path);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(log.back(), '\n');
}

// Two logs on one file stand for two processes: their lines never interleave.
TEST(FailureLog, ConcurrentWritersKeepLinesWhole) {
    TempDir project;
    std::shared_ptr<ToolFailureRecorder> slot;
    auto paths = **open_tool_failure_log(slot, {}, project.path());
    ToolFailureLog other(paths, {});
    const std::string long_error(5000, 'x');
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < 50; ++i) {
                    auto recorded = w % 2 ? other.record(failure(project.path(), long_error))
                                          : slot->record(failure(project.path(), long_error));
                    EXPECT_TRUE(recorded);
                }
            });
    }
    const auto lines = lines_of(paths.log_path);
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) EXPECT_TRUE(parse_failure_event_line(line));
}

TEST(FailureLog, RotatesBeforeGrowingPastTheBound) {
    TempDir project;
    std::shared_ptr<ToolFailureRecorder> unused;
    auto paths = **open_tool_failure_log(unused, {}, project.path());
    ToolFailureLog log(paths, {}, 1000);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(log.record(failure(project.path())));
    const auto previous = paths.dir / "tool-failures.jsonl.1";
    ASSERT_TRUE(fs::exists(previous));
    EXPECT_LE(fs::file_size(paths.log_path), 1000u);
    EXPECT_LE(fs::file_size(previous), 1000u);
    EXPECT_GT(lines_of(paths.log_path).size(), 0u);
}

}  // namespace

namespace {

using orvik::diagnostics::load_own_sessions;
using orvik::diagnostics::record_own_session;

TEST(OwnSessions, NewestKeptWithinTheBound) {
    TempDir dir;
    const auto path = dir.path() / "data" / "sessions";
    EXPECT_TRUE(load_own_sessions(path).empty());
    for (const char* id : {"a", "b", "c", "a", "d"}) ASSERT_TRUE(record_own_session(path, id, 3));
    // "a" came again, so "b" is the oldest and falls out.
    EXPECT_EQ(orvik::test::read_file(path), "c\na\nd\n");
    EXPECT_EQ(load_own_sessions(path), (std::unordered_set<std::string>{"a", "c", "d"}));
    ASSERT_TRUE(record_own_session(path, "two\nlines"));
    EXPECT_EQ(load_own_sessions(path).size(), 3u);
}

TEST(OwnSessions, ConcurrentWritersLoseNoId) {
    TempDir dir;
    const auto path = dir.path() / "sessions";
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(record_own_session(path, fmt::format("s-{}-{}", w, i)));
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(load_own_sessions(path).size(), 120u);
}

TEST(OwnSessions, TheLogNotesEachSessionOnce) {
    TempDir project;
    const auto own = project.path() / "own";
    auto paths = *orvik::diagnostics::diagnostics_dir(project.path());
    ToolFailureLog log(paths, {});
    log.note_sessions_in(own);
    ASSERT_TRUE(log.record(failure(project.path())));
    ASSERT_TRUE(log.record(failure(project.path())));
    EXPECT_EQ(orvik::test::read_file(own), "s1\n");
    EXPECT_EQ(lines_of(paths.log_path).size(), 2u);
}

}  // namespace
