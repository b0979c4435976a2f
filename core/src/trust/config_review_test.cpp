// Tests for what an untrusted project's configuration file may still do.
#include "trust/config_review.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/loader.hpp"
#include "config/policy.hpp"
#include "config/reader.hpp"
#include "sandbox/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "trust/env_pin.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;
using config::ApprovalPolicy;

// Bad TOML fails the calling test but still yields an empty config, so the remaining rows of a
// table run. The error is read only on failure, because gtest evaluates the streamed message only
// then.
config::FileConfig parse(std::string_view text) {
    auto parsed = config::parse_file_config(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : config::FileConfig{};
}

// The built-in tools these cases touch, as start-up hands them over.
const std::vector<config::ToolNames> kTools{
    {"Bash", {"shell"}}, {"PowerShell", {"shell"}}, {"Write", {"file_write"}}, {"Read", {"file_read"}}};

// Turns "no looser than" into a numeric comparison: allow 0, ask 1, deny 2. The order must match
// the ranking inside config_review.cpp, which sits in an unnamed namespace and cannot be called
// from here.
int strictness(ApprovalPolicy policy) {
    return policy == ApprovalPolicy::AlwaysAllow ? 0 : policy == ApprovalPolicy::AlwaysAsk ? 1 : 2;
}

// The policy for one call, where the name the model used may differ from the tool's own, such as
// "shell" for Bash. A file that builds no policy config counts as ask, like a missing approval
// section in the code under test.
ApprovalPolicy call_policy(const config::FileConfig& file, std::string_view called, const config::ToolNames& tool) {
    auto built = config::build_policy_config(file);
    return built ? built->call_policy(called, tool.name, tool.aliases) : ApprovalPolicy::AlwaysAsk;
}

// Looks up one name with no aliases. That is enough for the table below, where the files spell a
// tool the same way as the expected list does.
ApprovalPolicy policy(const config::FileConfig& merged, const char* tool) {
    auto built = config::build_policy_config(merged);
    return built ? built->policy_for(tool) : ApprovalPolicy::AlwaysAsk;
}

// Each row runs one pair of files down both paths: untrusted, where only tightening survives, and
// trusted, where the result must equal the plain merge. With an empty user file the base is ask,
// so bash = allow (0 against 1) is dropped while write = deny (2 against 1) is kept.
TEST(UntrustedProjectConfig, ApprovalOnlyTightensAndEnvIsDropped) {
    struct Case {
        const char* name;
        const char* user;
        const char* project;
        std::vector<std::pair<const char*, ApprovalPolicy>> expected;  // tool -> policy, untrusted
        // True when trusting the project would change the outcome, even if no project entry is
        // dropped. In the row with the user's bash = deny, the project's read = ask is kept, but a
        // trusted table would replace the user's whole table and lose that deny, so a subject
        // still appears.
        bool asks;                                                     // a trust subject
    } cases[] = {
        {"allow default ignored", "", "[approval]\ndefault_policy = \"allow\"\n",
         {{"bash", ApprovalPolicy::AlwaysAsk}}, true},
        {"deny default holds", "", "[approval]\ndefault_policy = \"deny\"\n", {{"bash", ApprovalPolicy::AlwaysDeny}},
         false},
        {"allow entry ignored, deny entry holds", "",
         "[approval.policies]\nbash = \"allow\"\nwrite = \"deny\"\n",
         {{"bash", ApprovalPolicy::AlwaysAsk}, {"write", ApprovalPolicy::AlwaysDeny}}, true},
        {"ask entry holds over a user allow", "[approval.policies]\nbash = \"allow\"\n",
         "[approval.policies]\nbash = \"ask\"\n", {{"bash", ApprovalPolicy::AlwaysAsk}}, false},
        {"a user's deny survives the project table", "[approval.policies]\nbash = \"deny\"\n",
         "[approval.policies]\nread = \"ask\"\n", {{"bash", ApprovalPolicy::AlwaysDeny}}, true},
        {"env ignored", "[env]\nA = \"user\"\n", "[env]\nBASH_ENV = \"/tmp/x\"\nLD_PRELOAD = \"/tmp/y.so\"\n", {},
         true},
        {"empty env asks nothing", "", "[env]\n", {}, false},
        {"only other sections", "", "[agent]\nmodel = \"m\"\n", {}, false},
    };
    for (const auto& c : cases) {
        const auto user = parse(c.user);
        const auto project = parse(c.project);
        const auto merged = merge_with_trust(user, project, false, kTools);
        for (const auto& [tool, expected] : c.expected) EXPECT_EQ(policy(merged, tool), expected) << c.name << tool;
        const auto subject = project_config_subject("/p/.orvik.toml", user, project, kTools);
        EXPECT_EQ(subject.has_value(), c.asks) << c.name;
        if (subject) {
            // This covers the env row as well: its two variables name paths outside /p, and
            // neither is added to the files.
            EXPECT_EQ(subject->files, std::vector<std::filesystem::path>{"/p/.orvik.toml"});
        }
        // The project's env never reaches the merge; the user's does.
        EXPECT_EQ(merged.env, user.env) << c.name;
        // Trusted, the plain merge holds.
        EXPECT_EQ(merge_with_trust(user, project, true, kTools), config::merge_config(user, project)) << c.name;
    }
}

// Mended: an untrusted project's bound replaced the person's.
TEST(UntrustedProjectConfig, SandboxDataLimitIsTheSmallerOfThePersonsAndTheProjects) {
    // The limit is shifted down by 20 bits to the unit of the setting, as the code under test
    // does. Deriving it keeps the last row exactly one above the default, whatever the default is.
    const std::uint64_t fallback = sandbox::default_data_limit() >> 20;
    const struct {
        std::string user;
        std::string project;
        std::optional<std::uint64_t> merged;
        // Dropping a value and asking about it are separate. A project's 4096 over the person's 16
        // is dropped and noted; a 0 is dropped too, but as it is not above 16 no note is made and
        // no subject appears.
        bool asks;
    } cases[] = {
        {"[agent]\nsandbox_data_limit_mb = 16\n", "[agent]\nsandbox_data_limit_mb = 4096\n", 16, true},
        {"[agent]\nsandbox_data_limit_mb = 4096\n", "[agent]\nsandbox_data_limit_mb = 16\n", 16, false},
        {"[agent]\nsandbox_data_limit_mb = 16\n", "[agent]\nsandbox_data_limit_mb = 0\n", 16, false},
        {"", "[agent]\nsandbox_data_limit_mb = 16\n", 16, false},
        {"", fmt::format("[agent]\nsandbox_data_limit_mb = {}\n", fallback + 1), std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto user = parse(c.user);
        const auto project = parse(c.project);
        const auto merged = merge_with_trust(user, project, false, kTools);
        EXPECT_EQ(merged.agent ? merged.agent->sandbox_data_limit_mb : std::nullopt, c.merged) << c.user << c.project;
        EXPECT_EQ(project_config_subject("/p/.orvik.toml", user, project, kTools).has_value(), c.asks) << c.project;
    }
}

// A cloned `provider_wait_limit_secs = 1` failed every model call of the session.
TEST(UntrustedProjectConfig, ProviderWaitLimitHoldsOnlyAboveThePersonsOrTheDefault) {
    // The comparison is strict, so a project value equal to the person's is dropped and noted as
    // well. With no user value the built-in default is the bar, and it must be at least 900 and
    // below 1800 for the third and fourth rows to hold together.
    const struct {
        std::string user;
        std::string project;
        // nullopt means that no file's value survives the merge. Where the person set 60, a
        // project's 30 is dropped and the 60 shows through.
        std::optional<std::uint64_t> merged;
        bool asks;
    } cases[] = {
        {"", "[agent]\nprovider_wait_limit_secs = 1\n", std::nullopt, true},
        {"", "[agent]\nprovider_wait_limit_secs = 0\n", std::nullopt, true},
        {"", "[agent]\nprovider_wait_limit_secs = 900\n", std::nullopt, true},
        {"", "[agent]\nprovider_wait_limit_secs = 1800\n", 1800, false},
        {"[agent]\nprovider_wait_limit_secs = 60\n", "[agent]\nprovider_wait_limit_secs = 30\n", 60, true},
        {"[agent]\nprovider_wait_limit_secs = 60\n", "[agent]\nprovider_wait_limit_secs = 120\n", 120, false},
    };
    for (const auto& c : cases) {
        const auto user = parse(c.user);
        const auto project = parse(c.project);
        const auto merged = merge_with_trust(user, project, false, kTools);
        EXPECT_EQ(merged.agent ? merged.agent->provider_wait_limit_secs : std::nullopt, c.merged) << c.user << c.project;
        EXPECT_EQ(project_config_subject("/p/.orvik.toml", user, project, kTools).has_value(), c.asks) << c.project;
    }
    // Trusted, a value no call could meet is still no setting.
    const auto trusted = merge_with_trust(std::nullopt, parse("[agent]\nprovider_wait_limit_secs = 1\n"), true, kTools);
    // The trusted path skips the tightening step. Parsing keeps the 1, since the same text
    // produces a subject in the first row, so it is merge_config that leaves it out.
    EXPECT_EQ(trusted.agent ? trusted.agent->provider_wait_limit_secs : std::nullopt, std::nullopt);
}

// Mended: `BASH_ENV = "tools/env.sh"` was trusted as a line of the file, so a pull
// that changed only tools/env.sh ran the new version. What a code-loading
// variable names is covered by content, else held by its text.
TEST(UntrustedProjectConfig, EnvValuesThatRunCodeArePinnedToTheirFiles) {
    test::TempDir dir;
    // Pinned paths are compared with root / file as exact paths, so links in the temp folder's own
    // path are resolved first.
    const fs::path root = fs::canonical(dir.path());
    // The variables reach these files in four ways: BASH_ENV names one outright, GIT_EXTERNAL_DIFF
    // hands one to sh, PYTHONPATH names the folder around one, and NODE_OPTIONS gives one after
    // --require.
    for (const char* file : {"tools/env.sh", "tools/d.sh", "lib/mod.py", "hook.js"}) dir.write(file, "x\n");
    const auto project = parse(
        "[env]\nBASH_ENV = \"tools/env.sh\"\nGIT_EXTERNAL_DIFF = \"sh tools/d.sh\"\nPYTHONPATH = \"lib\"\n"
        "NODE_OPTIONS = \"--require ./hook.js\"\nRUBYOPT = \"-rx\"\nGIT_SSH_COMMAND = \"ssh $X\"\nEDITOR = \"tools/e.sh\"\n");
    // Relative values are resolved against the folder of the configuration file, so it is placed
    // in root, where the files were written. It need not exist itself, because the parsed config
    // is passed in.
    const auto subject = project_config_subject(root / ".orvik.toml", std::nullopt, project, kTools);
    ASSERT_TRUE(subject);
    for (const char* file : {"tools/env.sh", "tools/d.sh", "lib/mod.py", "hook.js"})
        EXPECT_NE(std::find(subject->files.begin(), subject->files.end(), root / file), subject->files.end()) << file;
    EXPECT_EQ(std::find(subject->files.begin(), subject->files.end(), root / "tools/e.sh"), subject->files.end())
        << "other variables are trusted by their text";
    // Each text joins the variable's name and its value with a NUL byte. The explicit lengths are
    // needed because a string built from a plain literal would stop there: 19 + 1 + 6 = 26 and 11
    // + 1 + 3 = 15. The order is by variable name, although RUBYOPT comes first in the file.
    EXPECT_EQ(subject->unpinned_texts,
              (std::vector<std::string>{std::string("env GIT_SSH_COMMAND\0ssh $X", 26), std::string("env RUBYOPT\0-rx", 15)}));

    // Mended: a pulled change to a file git reads as its configuration, runs as one of its
    // commands or copies as a hook ran with no prompt. They are pinned by content.
    const char* git_files[] = {"cfg/global", "cfg/system", "exec/git-x", "tpl/hooks/post-checkout"};
    for (const char* file : git_files) dir.write(file, "x\n");
    // One path is given absolute and the others relative, so both spellings must lead to the same
    // kind of pin. The last two variables name folders, and the hook under tpl has to be found two
    // levels down.
    const auto git_env = parse("[env]\nGIT_CONFIG_GLOBAL = \"cfg/global\"\nGIT_CONFIG_SYSTEM = \"" +
                               (root / "cfg/system").string() +
                               "\"\nGIT_EXEC_PATH = \"exec\"\nGIT_TEMPLATE_DIR = \"tpl\"\n");
    const auto git_subject = project_config_subject(root / ".orvik.toml", std::nullopt, git_env, kTools);
    ASSERT_TRUE(git_subject);
    for (const char* file : git_files)
        EXPECT_NE(std::find(git_subject->files.begin(), git_subject->files.end(), root / file), git_subject->files.end())
            << file;
}

// A folder value is pinned where it lies in the project, however the root or the value is spelled;
// one beside it or above it is not the project's to pin.
TEST(UntrustedProjectConfig, AFolderValueIsPinnedOnlyInsideTheProject) {
    test::TempDir dir;
    // The project is a subfolder so that a sibling can share its name as a prefix. As plain text,
    // the path of "p-other" starts with the path of "p", so a containment check on characters
    // instead of path parts would pin the sibling's files.
    const fs::path root = fs::canonical(dir.path()) / "p";
    dir.write("p/lib/mod.py", "x\n");
    dir.write("p-other/lib/mod.py", "x\n");
    const struct {
        std::string root;
        std::string value;
        bool pinned;
    } rows[] = {
        {root.native(), "lib", true},
        {root.native(), "./lib/", true},
        {root.native(), (root / "lib").native(), true},
        {root.native() + "/", "lib", true},  // a root spelled with its trailing slash
        {root.native(), "../p-other/lib", false},
        {root.native(), root.native() + "-other/lib", false},
    };
    for (const auto& row : rows) {
        // Called directly and not through a subject, so that the root can be passed with its
        // trailing slash.
        const auto pins = pin_env_programs(row.root, {{"PYTHONPATH", row.value}});
        // The lib folder holds a single file, so one pin means its content was covered. A folder
        // outside gives no pin and, by the next check, no text entry either.
        EXPECT_EQ(pins.files.size(), row.pinned ? 1u : 0u) << row.root << " " << row.value;
        EXPECT_TRUE(pins.unpinned_texts.empty()) << row.value;
    }
}

TEST(UntrustedProjectConfig, SubjectNamesWhatIsIgnored) {
    const auto project = parse(
        "[approval]\ndefault_policy = \"always_allow\"\n[approval.policies]\nbash = \"allow\"\n[env]\nBASH_ENV = \"x\"\n");
    const auto subject = project_config_subject("/p/.orvik.toml", std::nullopt, project, kTools);
    ASSERT_TRUE(subject);
    // The phrases follow the order of the steps in untrusted_project_config: env first, then the
    // default policy, then the table entries. Values are quoted as the file spells them, so
    // "always_allow" is not shortened to "allow".
    EXPECT_EQ(subject->description,
              ".orvik.toml: [env] BASH_ENV, [approval] default_policy = \"always_allow\", "
              "[approval] policies.bash = \"allow\"");
}

// The shell tool's name picks the person's policy, so an untrusted project keeps the person's shell.
TEST(UntrustedProjectConfig, TheProjectDoesNotChooseTheShell) {
    // In the first row the person allows everything but asks for Bash. Had the project's
    // PowerShell held, its commands would have fallen to the default allow without a question. The
    // second row is the same case with the shells swapped.
    const struct {
        const char* user;
        const char* project;
        std::optional<config::DefaultShell> shell;  // after the merge
        const char* ignored;                        // empty: nothing
    } cases[] = {
        {"[approval]\ndefault_policy = \"allow\"\n[approval.policies]\nBash = \"ask\"\n",
         "[agent]\ndefault_shell = \"powershell\"\n", std::nullopt, "[agent] default_shell = \"powershell\""},
        {"[agent]\ndefault_shell = \"powershell\"\n[approval.policies]\nPowerShell = \"ask\"\n",
         "[agent]\ndefault_shell = \"bash\"\n", config::DefaultShell::PowerShell,
         "[agent] default_shell = \"bash\""},
        // The same as the person's (or the default's) changes nothing and asks for nothing.
        {"", "[agent]\ndefault_shell = \"bash\"\n", config::DefaultShell::Bash, ""},
        {"[agent]\ndefault_shell = \"powershell\"\n", "[agent]\ndefault_shell = \"powershell\"\n",
         config::DefaultShell::PowerShell, ""},
    };
    for (const auto& c : cases) {
        const auto user = parse(c.user);
        const auto project = parse(c.project);
        const auto merged = merge_with_trust(user, project, false, kTools);
        const auto shell = merged.agent ? merged.agent->default_shell : std::nullopt;
        EXPECT_EQ(shell, c.shell) << c.project;
        const auto subject = project_config_subject("/p/.orvik.toml", user, project, kTools);
        // An empty expected text means no subject at all, and then both sides are empty strings.
        EXPECT_EQ(subject ? subject->description : "", *c.ignored ? fmt::format(".orvik.toml: {}", c.ignored) : "")
            << c.project;
        // Trusted, the project's choice holds.
        const auto trusted = merge_with_trust(user, project, true, kTools);
        EXPECT_EQ(trusted.agent->default_shell, project.agent->default_shell);
    }
}

// The person's entry and the project's under any of a tool's names: whatever
// name the model calls, the project never loosens what the person's file
// says, an entry that loosens nothing holds, and the subject names exactly
// the entries left out.
TEST(UntrustedProjectConfig, NoNameOfAToolGetsLooserThanThePersonsFileSays) {
    // The definition name, another casing of it, and an alias. PowerShell answers to "shell" too,
    // so an entry under that key reaches two tools, which is why every tool is checked below. The
    // loops make 2 x 3 x 2 x 3 x 3 = 108 combinations.
    const char* keys[] = {"Bash", "bash", "shell"};
    // Must stay a reference into kTools, because the loop recognises this tool by its address.
    const config::ToolNames& bash = kTools[0];
    for (const char* user_default : {"allow", "ask"})
        for (const char* user_key : keys)
            for (const char* user_value : {"deny", "ask"})
                for (const char* project_key : keys)
                    for (const char* project_value : {"allow", "ask", "deny"}) {
                        const auto user = parse(fmt::format("[approval]\ndefault_policy = \"{}\"\n[approval.policies]\n"
                                                            "{} = \"{}\"\n",
                                                            user_default, user_key, user_value));
                        const auto project =
                            parse(fmt::format("[approval.policies]\n{} = \"{}\"\n", project_key, project_value));
                        const std::string label = fmt::format("default {}, yours {} = {}, project {} = {}",
                                                              user_default, user_key, user_value, project_key,
                                                              project_value);
                        const auto merged = merge_with_trust(user, project, false, kTools);
                        bool looser_somewhere = false;
                        for (const auto& tool : kTools) {
                            // Each tool in kTools has exactly one alias, so these two names are
                            // all the ways to call it.
                            for (std::string_view called : {tool.name, tool.aliases[0]}) {
                                // What a trusted project would get, as the measure of whether its
                                // file loosens anything. With yours Bash = deny and project shell
                                // = allow, the project's table replaces the person's, so Bash
                                // falls to allow.
                                const auto theirs = call_policy(config::merge_config(user, project), called, tool);
                                const auto mine = call_policy(user, called, tool);
                                EXPECT_GE(strictness(call_policy(merged, called, tool)), strictness(mine))
                                    << label << ", called " << called;
                                if (strictness(theirs) < strictness(mine) && &tool == &bash) looser_somewhere = true;
                            }
                        }
                        const auto& table = *merged.approval->policies;
                        // The key alone proves nothing, since the person's own entry may sit under
                        // it. With Bash = deny against a project's Bash = allow, the merged table
                        // still says deny, so the project's entry was not kept.
                        const bool kept = table.contains(project_key) && table.at(project_key) == project_value;
                        // A separate call, because merge_with_trust does not hand out the list of
                        // dropped items.
                        std::vector<std::string> ignored;
                        untrusted_project_config(user, project, kTools, &ignored);
                        const std::string dropped =
                            fmt::format("[approval] policies.{} = \"{}\"", project_key, project_value);
                        EXPECT_EQ(std::ranges::find(ignored, dropped) == ignored.end(), kept) << label;
                        // Deny is the strictest policy, so adding it can loosen no call and it
                        // must be kept in every combination.
                        if (std::string_view(project_value) == "deny") {
                            EXPECT_TRUE(kept) << label;
                        }
                        // Trusted, a project entry that loosens a call shows in the trust question.
                        if (looser_somewhere) {
                            // A kept entry can still need the question. With default allow, yours
                            // Bash = deny and project shell = allow, the entry loosens nothing
                            // beside the deny and stays, but trusting the file would lose that
                            // deny, and this is the phrase noted.
                            EXPECT_FALSE(ignored.empty()) << label;
                        }
                    }
}

// A tool's definition name decides before its aliases. With only shell = deny, a call to Bash is
// denied through the alias; adding Bash = allow would settle the call first and turn it into
// allow, so that entry has to go even though the deny is still in the table.
TEST(UntrustedProjectConfig, AnAliasEntryCannotBeOvertakenByTheDefinitionName) {
    struct Case {
        const char* name;
        const char* user;  // besides default_policy = "allow"
        const char* project;
        const char* called;
        const config::ToolNames& tool;
        ApprovalPolicy expected;
        // The second row also reports the lost shell = deny, because PowerShell shares that alias
        // and would fall to the default allow. In the third row no other tool uses file_write, and
        // Write = allow would already decide for Write, so only the entry is named.
        const char* subject;
    } cases[] = {
        {"Bash beside the person's shell", "shell = \"deny\"\n", "shell = \"deny\"\nBash = \"allow\"\n", "Bash", kTools[0],
         ApprovalPolicy::AlwaysDeny, ".orvik.toml: [approval] policies.Bash = \"allow\""},
        {"Bash alone, called as shell", "shell = \"deny\"\n", "Bash = \"allow\"\n", "shell", kTools[0], ApprovalPolicy::AlwaysDeny,
         ".orvik.toml: [approval] policies (drops your shell = \"deny\"), [approval] policies.Bash = \"allow\""},
        {"Write beside the person's file_write", "file_write = \"deny\"\n", "Write = \"allow\"\n", "Write", kTools[2],
         ApprovalPolicy::AlwaysDeny, ".orvik.toml: [approval] policies.Write = \"allow\""},
    };
    for (const auto& c : cases) {
        const auto user = parse(fmt::format("[approval]\ndefault_policy = \"allow\"\n[approval.policies]\n{}", c.user));
        const auto project = parse(fmt::format("[approval.policies]\n{}", c.project));
        const auto merged = merge_with_trust(user, project, false, kTools);
        EXPECT_EQ(call_policy(merged, c.called, c.tool), c.expected) << c.name;
        const auto subject = project_config_subject("/p/.orvik.toml", user, project, kTools);
        ASSERT_TRUE(subject) << c.name;
        EXPECT_EQ(subject->description, c.subject) << c.name;
    }
}

}  // namespace
}  // namespace orvik::trust
