// Tests for the project instruction file, real git status in temp repositories, and their sections.
#include "prompt/project_context.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "prompt/assembly.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::prompt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using test::git;

// A directory holding a fake `git` script, put first on PATH for the scope.
class FakeGit {
public:
    // The system directories stay on PATH after the fake one, so that scripts can still find cat
    // and sleep.
    explicit FakeGit(std::string_view body) : path_guard_("PATH", (dir_.path().string() + ":/usr/bin:/bin")) {
        auto script = dir_.write("git", "#!/bin/sh\n" + std::string(body) + "\n");
        fs::permissions(script, fs::perms(0755));
    }

private:
    // Must be declared before path_guard_: members are initialised in this order, and the guard's
    // value is built from dir_.path().
    test::TempDir dir_;
    test::EnvGuard path_guard_;
};

TEST(ProjectInstructions, FirstReadableCandidateInTheRoot) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool claude_is_dir;
        // The rows write files out of priority order, so a pass cannot come from creation order.
        // The "x\r\n  " row shows that content is kept untrimmed, and the byte E9 at the end of a
        // file is an incomplete UTF-8 sequence.
        std::optional<ProjectInstructionsFile> expected;
    } cases[] = {
        {"none", {}, false, std::nullopt},
        {"order", {{"GEMINI.md", "g"}, {"AGENTS.md", "a"}}, false, ProjectInstructionsFile{"AGENTS.md", "a"}},
        {"claude first", {{"CODEBUDDY.md", "c"}, {"CLAUDE.md", "x\r\n  "}}, false,
         ProjectInstructionsFile{"CLAUDE.md", "x\r\n  "}},
        {"directory skipped", {{"AGENTS.md", "a"}}, true, ProjectInstructionsFile{"AGENTS.md", "a"}},
        {"not utf-8 skipped", {{"CLAUDE.md", "caf\xE9"}, {"GEMINI.md", "g"}}, false,
         ProjectInstructionsFile{"GEMINI.md", "g"}},
        {"empty counts", {{"CLAUDE.md", ""}, {"AGENTS.md", "a"}}, false, ProjectInstructionsFile{"CLAUDE.md", ""}},
    };
    for (const auto& c : cases) {
        // A new directory for each row keeps one row's files from being candidates in the next.
        test::TempDir dir;
        for (const auto& [name, content] : c.files) dir.write(name, content);
        if (c.claude_is_dir) fs::create_directory(dir.path() / "CLAUDE.md");
        EXPECT_EQ(load_project_instructions(dir.path()).instructions, c.expected) << c.name;
    }
}

TEST(ProjectInstructions, OnlyTheRootIsSearched) {
    test::TempDir dir;
    dir.write("AGENTS.md", "parent");
    dir.write("sub/docs/CLAUDE.md", "nested");
    fs::create_directories(dir.path() / "sub");
    // One candidate lies above the searched directory and one below it; neither may be picked up.
    EXPECT_FALSE(load_project_instructions(dir.path() / "sub").instructions);
}

TEST(ProjectInstructions, DanglingLinkIsSkipped) {
    test::TempDir dir;
    // The link exists but its target does not, so resolving it fails and the search moves on to
    // AGENTS.md.
    fs::create_symlink(dir.path() / "missing", dir.path() / "CLAUDE.md");
    dir.write("AGENTS.md", "a");
    EXPECT_EQ(load_project_instructions(dir.path()).instructions, (ProjectInstructionsFile{"AGENTS.md", "a"}));
}

TEST(ProjectInstructions, LinksCountOnlyWhenTheyStayInsideTheRoot) {
    test::TempDir outside;
    const auto secret = outside.write("id_ed25519", "PRIVATE KEY");
    test::TempDir dir;
    fs::create_symlink(secret, dir.path() / "CLAUDE.md");
    dir.write("docs/agents.md", "inside");
    // A relative target is resolved from the link's own directory and so stays inside the root.
    // The expected file_name is the link's name, not that of the file it leads to.
    fs::create_symlink("docs/agents.md", dir.path() / "AGENTS.md");
    EXPECT_EQ(load_project_instructions(dir.path()).instructions, (ProjectInstructionsFile{"AGENTS.md", "inside"}));
}

// Mended: a committed `AGENTS.md -> .orvik/diagnostics/tool-failures.jsonl` put the failure log
// into the system prompt unasked, though a Read of `AGENTS.md` asks.
TEST(ProjectInstructions, ALinkWhereTheFileToolsAskIsLeftOutAndSaidSo) {
    test::TempDir dir;
    dir.write(".orvik/diagnostics/tool-failures.jsonl", "{\"error\":\"token sk-1\"}\n");
    // The upper-case spelling is expected to count as project state just like the lower-case one.
    dir.write(".ORVIK/memory/m.md", "memory");
    fs::create_symlink(".orvik/diagnostics/tool-failures.jsonl", dir.path() / "CLAUDE.md");
    fs::create_symlink(".ORVIK/memory/m.md", dir.path() / "AGENTS.md");
    dir.write("GEMINI.md", "g");
    const auto context = load_project_instructions(dir.path());
    EXPECT_EQ(context.instructions, (ProjectInstructionsFile{"GEMINI.md", "g"}));
    // The lines come in candidate order, and being passed over does not stop the search: GEMINI.md
    // is still reached.
    EXPECT_EQ(context.left_out,
              (std::vector<std::string>{
                  "Instruction file CLAUDE.md left out: it leads to .orvik/diagnostics/tool-failures.jsonl, where "
                  "reading asks first (project state).",
                  "Instruction file AGENTS.md left out: it leads to .ORVIK/memory/m.md, where reading asks first "
                  "(project state)."}));
}

TEST(ProjectInstructions, FifoIsSkippedWithoutBlocking) {
    test::TempDir dir;
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(::mkfifo((dir.path() / "CLAUDE.md").c_str(), 0600), 0);
    dir.write("AGENTS.md", "a");
    EXPECT_EQ(load_project_instructions(dir.path()).instructions, (ProjectInstructionsFile{"AGENTS.md", "a"}));
}

TEST(GitStatus, RealRepositories) {
    test::TempDir dir;
    git(dir.path(), {"init", "-q"});
    // Compares with "", not with an absent value: git ran and had nothing to report.
    EXPECT_EQ(load_project_instructions(dir.path()).git_status, "") << "a clean tree is a status too";
    dir.write("notes.txt", "x");
    dir.write("src/a.cpp", "y");
    // Git's short format folds a wholly untracked directory into one entry, so src/a.cpp shows as
    // src/.
    EXPECT_EQ(load_project_instructions(dir.path()).git_status, "?? notes.txt\n?? src/\n");

    test::TempDir plain;
    EXPECT_FALSE(load_project_instructions(plain.path()).git_status) << "not a repository";
}

TEST(GitStatus, FailuresLeaveNoStatus) {
    struct Case {
        const char* name;
        // The first script prints a plausible line before failing, which shows that the exit code
        // outweighs the output. In the second, octal 351 is the byte E9, not valid UTF-8 before a
        // newline.
        std::string_view script;
    } cases[] = {
        {"non-zero exit", "echo 'M x'; exit 1"},
        {"not utf-8", "printf 'M caf\\351\\n'"},
        {"killed by a signal", "kill -9 $$"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // Made inside the loop so that each row puts its own script on PATH.
        FakeGit fake(c.script);
        EXPECT_FALSE(load_project_instructions(dir.path()).git_status) << c.name;
    }
}

TEST(GitStatus, ArgumentsStdinAndStderr) {
    test::TempDir dir;
    // Echoes its arguments and its stdin (which must be empty); stderr is dropped.
    FakeGit fake("echo \"$@\"; cat; echo noise >&2");
    // Trusted too, a folder laid out as a git directory is used only where named.
    EXPECT_EQ(load_project_instructions(dir.path()).git_status, "-c safe.bareRepository=explicit status --short\n");
}

TEST(GitStatus, GuardArgumentsComeFirstAndSubmodulesAreIgnored) {
    test::TempDir dir;
    FakeGit fake("echo \"$@\"");
    git::GitGuard guard;
    std::string expected;
    // Built from the guard itself, so the test fixes where its arguments stand without repeating
    // what they are.
    for (const auto& arg : guard.arguments()) expected += arg + " ";
    EXPECT_EQ(load_project_instructions(dir.path(), {.guard = guard}).git_status,
              expected + "--no-literal-pathspecs status --short --ignore-submodules=all -- :(exclude).orvik\n");
    // The fake git would have echoed something, so a missing status shows that it was not run.
    EXPECT_FALSE(load_project_instructions(dir.path(), {.run = false}).git_status);
    // The reviewed repository, named to git.
    EXPECT_EQ(load_project_instructions(dir.path(), {.git_dir = "/r/.git", .work_tree = "/r"}).git_status,
              "-c safe.bareRepository=explicit --git-dir=/r/.git --work-tree=/r status --short\n");
}

TEST(GitStatus, MissingGitLeavesNoStatus) {
    test::TempDir empty_bin;
    // PATH names just an empty directory, so no git can be found.
    test::EnvGuard path("PATH", empty_bin.path().string());
    test::TempDir dir;
    EXPECT_FALSE(load_project_instructions(dir.path()).git_status);
}

TEST(GitStatus, HungGitIsBoundedByTheTimeout) {
    test::TempDir dir;
    FakeGit fake("sleep 30");
    auto start = steady_clock::now();
    auto context = load_project_instructions(dir.path(), {.timeout = milliseconds(300)});
    EXPECT_FALSE(context.git_status);
    // The script sleeps 30 s and the limit is 300 ms. Ten seconds leaves room for a slow machine,
    // yet falling back to the default limit of 10 s would still fail.
    EXPECT_LT(steady_clock::now() - start, seconds(10));
}

TEST(ProjectContextSections, TextsAndOrder) {
    PromptAssembly assembly;
    project_context_sections(assembly, ProjectContext{});
    // With neither part set, no section is appended, not even an empty one.
    EXPECT_TRUE(assembly.section_names().empty());

    ProjectContext context{ProjectInstructionsFile{"AGENTS.md", "Use tabs."}, "?? a\n"};
    project_context_sections(assembly, context);
    EXPECT_EQ(assembly.section_names(), (std::vector<std::string>{"ProjectInstructions", "GitStatus"}));
    auto rendered = assembly.render();
    ASSERT_EQ(rendered.size(), 2u);
    EXPECT_EQ(rendered[0].text, "## Project Instructions (from AGENTS.md)\n\nUse tabs.");
    // The blank line before the closing fence comes from the status's own final newline, which is
    // kept.
    EXPECT_EQ(rendered[1].text, "## Git Status\n\n```\n?? a\n\n```");
}

TEST(ProjectContextSections, EmptyFileAndCleanTree) {
    PromptAssembly assembly;
    // Both parts are present but empty, which must still yield two sections; only an absent value
    // leaves one out.
    project_context_sections(assembly, ProjectContext{ProjectInstructionsFile{"CLAUDE.md", ""}, ""});
    auto rendered = assembly.render();
    ASSERT_EQ(rendered.size(), 2u);
    EXPECT_EQ(rendered[0].text, "## Project Instructions (from CLAUDE.md)\n\n");
    EXPECT_EQ(rendered[1].text, "## Git Status\n\n```\n\n```");
}

// Git still running when the sections are appended: its output is collected by the first
// render, once, whichever thread renders; a failed git leaves the section out.
TEST(ProjectContextSections, PendingGitStatusIsCollectedByTheFirstRender) {
    test::TempDir dir;
    dir.write("AGENTS.md", "Use tabs.");
    // Each run of the first script adds one "x" line here, so the file counts how often git ran.
    const std::string count = (dir.path() / "runs").string();
    struct Case {
        std::string script;
        std::size_t rendered;
    } cases[] = {{"echo x >> '" + count + "'; sleep 0.2; echo '?? a'", 2}, {"exit 1", 1}};
    for (const auto& c : cases) {
        FakeGit fake(c.script);
        auto pending = std::make_shared<const PendingProjectContext>(dir.path(), GitStatusOptions{});
        PromptAssembly assembly;
        project_context_sections(assembly, pending);
        // Both names are listed even for the failing script, because git's outcome is not known
        // until a render.
        EXPECT_EQ(assembly.section_names(), (std::vector<std::string>{"ProjectInstructions", "GitStatus"}));
        std::vector<provider::RenderedSection> other;
        // Two renders compete to be the first; whichever loses must wait and get the same text.
        std::thread second([&] { other = assembly.render(); });
        const auto rendered = assembly.render();
        // Joined before other is read, since the second thread writes to it.
        second.join();
        ASSERT_EQ(rendered.size(), c.rendered) << c.script;
        EXPECT_EQ(other.size(), c.rendered);
        if (c.rendered == 2) {
            EXPECT_EQ(rendered[1].text, "## Git Status\n\n```\n?? a\n\n```");
            EXPECT_EQ(other[1].text, rendered[1].text);
            // A later get() returns the stored status again, although the run has already been
            // finished.
            EXPECT_EQ(pending->get().git_status, "?? a\n");
        }
    }
    // Only the first script writes here, so a single line proves that two renders and a get()
    // shared one run.
    EXPECT_EQ(test::read_file(count), "x\n") << "git ran once";
}

}  // namespace
}  // namespace orvik::prompt
