#include "bash_security/path_reach.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <span>
#include <string>

#include "bash_security/analyzer.hpp"
#include "bash_security/link_walk.hpp"
#include "bash_security/powershell.hpp"
#include "places/exposure.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::bash_security {
namespace {

namespace fs = std::filesystem;

struct Case {
    std::string_view command;
    bool asks;
};

// The tables spell a read of a home outside the project as kSensitiveLocation too: the reason that
// names the path ("reads ~/x, outside the project, in your home") has rows of its own.
std::string table_reason(const std::optional<std::string>& verdict) {
    std::string reason = verdict.value_or("");
    if (reason.starts_with("reads ") && (reason.ends_with(" your home") || reason.ends_with(" a home")))
        return std::string(kSensitiveLocation);
    return reason;
}

// A home with a project in it, secrets beside the project, and a sibling
// folder outside the home.
class SensitivePaths : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(dir_.path());
        // Test temp folders are their owner's alone: the files outside the
        // home go where every user may look, unless a case says otherwise.
        std::string pattern = "/tmp/orvik-outside-XXXXXX";
        outside_ = fs::path(mkdtemp(pattern.data()));
        fs::permissions(outside_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        dir_.write("home/project/src/a.cpp", "int a;\n");
        dir_.write("home/project/.orvik/memory/x.md", "x\n");
        dir_.write("home/.ssh/id_rsa", "secret\n");
        dir_.write("home/.bashrc", "x\n");
        dir_.write("home/.config/orvik/config.toml", "api_key = 'k'\n");
        dir_.write("home/other/notes.txt", "x\n");
        write_outside("sibling/b.txt");
        fs::create_directory_symlink(root_ / "home/.ssh", root_ / "home/project/keys");
        fs::create_symlink(root_ / "home/.bashrc", root_ / "home/project/rc");
        site_ = site_in(root_ / "home/project");
    }

    void TearDown() override { fs::remove_all(outside_); }

    void write_outside(const fs::path& relative) const {
        fs::create_directories((outside_ / relative).parent_path());
        std::ofstream(outside_ / relative) << "x\n";
    }

    CommandSite site_in(const fs::path& cwd) const {
        CommandSite site;
        site.cwd = cwd.native();
        site.real_cwd = cwd.native();
        site.env = std::map<std::string, std::string>{{"HOME", (root_ / "home").native()},
                    {"SECRET_FILE", (root_ / "home/.ssh/id_rsa").native()},
                    {"SOURCE_FILE", "src/a.cpp"},
                    {"OLDPWD", (root_ / "home").native()}};
        site.home = (root_ / "home").native();
        site.homes = {(root_ / "home").native()};
        site.private_dirs = {(root_ / "home/.config/orvik").native(), (root_ / "data/orvik").native()};
        // The folder outside stands for one the sandbox shows (the temp folders ask for another reason).
        site.temp_trees.clear();
        return site;
    }

    void run_bash(std::span<const Case> cases, const CommandSite& site) const {
        for (const auto& c : cases) {
            const auto verdict = analyze_bash_command(c.command, site);
            if (c.asks)
                EXPECT_EQ(table_reason(verdict), kSensitiveLocation) << "command: " << c.command;
            else
                EXPECT_EQ(verdict.value_or(""), "") << "command: " << c.command;
        }
    }

    // Each case's reason; empty: runs without approval.
    struct Verdict {
        std::string command;
        std::string_view reason;
    };
    void run_bash(std::span<const Verdict> cases) const { run_bash(cases, site_); }
    void run_bash(std::span<const Verdict> cases, const CommandSite& site) const {
        for (const auto& c : cases)
            EXPECT_EQ(table_reason(analyze_bash_command(c.command, site)), c.reason) << "command: " << c.command;
    }
    void run_powershell(std::span<const Verdict> cases) const {
        for (const auto& c : cases)
            EXPECT_EQ(table_reason(classify_powershell_command(c.command, site_)), c.reason)
                << "command: " << c.command;
    }
    std::string at(std::string_view relative) const { return (root_ / relative).native(); }
    std::string outside(std::string_view relative) const { return (outside_ / relative).native(); }

    test::TempDir dir_{"orvik-paths"};
    fs::path root_, outside_;
    CommandSite site_;
};

TEST_F(SensitivePaths, BashReads) {
    const std::string sibling = "cat " + outside("sibling/b.txt");
    const std::string private_data = "ls " + (root_ / "data/orvik").native();
    const Case cases[] = {
        // orvik's own folders, and /proc, /sys, /dev.
        {"cat ~/.config/orvik/config.toml", true},
        {private_data, true},
        {"cat /proc/$PPID/environ", true},
        {"cat /proc/self/environ", true},
        {"head /sys/kernel/mm/x", true},
        {"cat /dev/sda", true},
        {"ls /dev", true},
        {"cat /dev/null", false},
        {"wc -c /dev/stdin", false},
        {"head -c 10 /dev/zero", false},
        // The home outside the project, by every spelling.
        {"cat ~/.ssh/id_rsa", true},
        {"cat $HOME/.bashrc", true},
        {"cat \"$HOME/.bashrc\"", true},
        {"cat ~+/../.bashrc", true},
        {"cat ~-/.bashrc", true},
        {"cat ../.bashrc", true},
        {"cat src/../../.bashrc", true},
        {"ls ~", true},
        {"ls ..", true},
        {"cat ../other/notes.txt", true},
        {"cat $SECRET_FILE", true},
        {"X=~/.ssh; cat $X/id_rsa", true},
        {"X=../.bashrc; cat $X", true},
        // Symbolic links resolved as the file tools resolve them.
        {"cat keys/id_rsa", true},
        {"cat rc", true},
        {"cat keys/missing/../id_rsa", true},
        // System credential files.
        {"cat /etc/shadow", true},
        {"cat /etc/sudoers.d/90-x", true},
        {"cat /etc/ssh/ssh_host_ed25519_key", true},
        {"cat /etc/os-release", false},
        {"cat /etc/ssh/sshd_config", false},
        // Searches of a whole tree with / or ~.
        {"grep -r foo /", true},
        {"grep -rn foo ~", true},
        {"rg foo /", true},
        {"rg -n foo ~/", true},
        {"find / -name x", true},
        {"find ~ -name x", true},
        {"find . -newer ~/.bashrc", true},
        {"ls -R /etc", true},
        {"grep -rn foo /usr/include", false},
        {"find /usr/include -name '*.h'", false},
        // Option values that name files.
        {"grep -f ~/.ssh/id_rsa src", true},
        {"grep --file=../.bashrc src", true},
        {"rg --ignore-file ~/.bashrc foo", true},
        {"sed -n p ~/.bashrc", true},
        {"git diff --no-index ~/.ssh/id_rsa /dev/null", true},
        {"less ~/.ssh/id_rsa", true},
        {"file /dev/sda", true},
        {"stat /proc/1", true},
        {"test -f ~/.ssh/id_rsa", true},
        {"[ -f ~/.ssh/id_rsa ]", true},
        {"date -r ~/.bashrc", true},
        // An expansion the analysis cannot see could reach any of these.
        {"cat $BASH_ARGV", true},
        {"cat src/$BASHOPTS", true},
        // No false asks: the project, the system, a sibling outside the home.
        {"cat /usr/include/stdio.h", false},
        {"ls /usr/lib", false},
        {"ls /", false},
        {sibling, false},
        {"cat src/a.cpp", false},
        {"cat src/../src/a.cpp", false},
        {"grep -rn foo src", false},
        {"grep -rn foo .", false},
        {"grep -rn foo", false},
        {"rg foo", false},
        {"find . -name x", false},
        {"git log -- src", false},
        {"git show HEAD:src/a.cpp", false},
        {"head -n 5 src/a.cpp", false},
        {"cut -d / -f 1 src/a.cpp", false},
        {"cat $SOURCE_FILE", false},
        {"cat $UNSET_NAME", false},
        {"cat log$$.txt", false},
        {"X=src; cat $X/a.cpp", false},
        {"cat '~/.ssh/id_rsa'", false},
        {"cat ~nosuchuser0/x", false},
        {"grep --file=~/x src", false},
        // Words that are not paths: patterns, scripts, echoed text.
        {"grep /proc src", false},
        {"grep -rn ~/.ssh src", false},
        {"rg /etc/shadow src", false},
        {"sed -n /proc/p src/a.cpp", false},
        {"echo ~/.ssh/id_rsa", false},
        {"printf '%s' /proc/self/environ", false},
        {"date -d @0 +%s", false},
        {"[ -n $HOSTNAME ]", false},
    };
    run_bash(cases, site_);
}

// A project that is the home keeps its dot files out of reach.
TEST_F(SensitivePaths, ProjectIsTheHome) {
    const Case cases[] = {
        {"cat .bashrc", true},
        {"cat .ssh/id_rsa", true},
        {"grep -rn foo .", true},
        {"cat project/src/a.cpp", false},
        {"cat other/notes.txt", false},
    };
    run_bash(cases, site_in(root_ / "home"));
}

// A project beside the home (not in it, not holding it): every reader of the
// home asks, not only of its dot files; a project that holds the home keeps the dot-file rule.
TEST_F(SensitivePaths, ProjectBesideTheHome) {
    dir_.write("work/src/a.cpp", "int a;\n");
    dir_.write("home/Documents/notes.txt", "x\n");
    const Case beside[] = {
        {"cat ~/Documents/notes.txt", true},
        {"grep -rn password ~/other", true},
        {"ls ~", true},
        {"cat ../home/project/src/a.cpp", true},
        {"cat src/a.cpp", false},
    };
    run_bash(beside, site_in(root_ / "work"));
    const Case holding[] = {
        {"cat home/Documents/notes.txt", false},
        {"cat home/.bashrc", true},
        {"ls home", false},
    };
    run_bash(holding, site_in(root_));
}

// A cleared program that the search path finds inside the project asks; the
// person's own toolchains, in a home that is the project, do not.
TEST_F(SensitivePaths, ProgramsFromTheProject) {
    for (auto file : {"home/project/bin/wc", "home/.cargo/bin/rg", "home/project/bin/grep"}) {
        dir_.write(file, "#!/bin/sh\n");
        fs::permissions(root_ / file, fs::perms::owner_all);
    }
    auto site = site_in(root_ / "home/project");
    const std::string search = (root_ / "home/project/bin").native() + ":" + (root_ / "home/.cargo/bin").native() +
                               ":/usr/bin:/bin";
    (*site.env)["PATH"] = search;
    EXPECT_EQ(analyze_bash_command("wc -l src/a.cpp", site).value_or(""), "runs a program from the project");
    EXPECT_EQ(analyze_bash_command("cat src/a.cpp", site).value_or(""), "");
    // Debian's egrep and fgrep run the grep that PATH finds.
    EXPECT_EQ(analyze_bash_command("egrep foo src/a.cpp", site).value_or(""), "runs a program from the project");
    EXPECT_EQ(analyze_bash_command("fgrep foo src/a.cpp", site).value_or(""), "runs a program from the project");
    // From the home, every search folder under it is the person's own (~/.cargo/bin, shims).
    auto home = site_in(root_ / "home");
    (*home.env)["PATH"] = search;
    EXPECT_EQ(analyze_bash_command("rg -n x project/src", home).value_or(""), "");
    EXPECT_EQ(analyze_bash_command("wc -l project/src/a.cpp", home).value_or(""), "");
    EXPECT_EQ(analyze_bash_command("egrep foo project/src/a.cpp", home).value_or(""), "");
    // A relative entry never counts.
    (*site.env)["PATH"] = "bin:/usr/bin:/bin";
    EXPECT_EQ(analyze_bash_command("wc -l src/a.cpp", site).value_or(""), "");
}

// test's string and number operators open nothing; its file tests do.
TEST_F(SensitivePaths, TestOpensOnlyWhatItsFileTestsName) {
    const std::string_view S = kSensitiveLocation;
    const Verdict cases[] = {
        {"test -z ~", ""},
        {"test $HOME != /", ""},
        {"test ~/.ssh/id_rsa = x", ""},
        {"[ -n ~/.ssh/id_rsa ]", ""},
        {"test -f ~/.ssh/id_rsa", S},
        {"test -r ~/.ssh/id_rsa -a -z x", S},
        {"test ~/.ssh/id_rsa -nt x", S},
        {"test -n x -o ~/.ssh", S},
    };
    run_bash(cases);
}

// Under POSIXLY_CORRECT (or a _POSIX2_VERSION) getopt ends the options at the
// first operand, so what the permuted reading took for an option or its value
// is a file; the command is judged in both orders.
TEST_F(SensitivePaths, OptionsReadInPosixOrderToo) {
    const std::string_view S = kSensitiveLocation;
    const Verdict cases[] = {
        {"POSIXLY_CORRECT=1 uniq src/a.cpp -c", "uniq with a second operand writes to `-c`"},
        {"POSIXLY_CORRECT= grep root src/a.cpp -e ~/.ssh/id_rsa", S},
        {"POSIXLY_CORRECT=1 sed -n p src/a.cpp -l ~/.bashrc", S},
        {"sed -n p src/a.cpp -l ~/.bashrc", ""},
        {"POSIXLY_CORRECT=1; grep root src/a.cpp -e ~/.ssh/id_rsa", S},
        {"_POSIX2_VERSION=200112 grep root src/a.cpp -e ~/.ssh/id_rsa", S},
        {"grep root src/a.cpp -e ~/.ssh/id_rsa", ""},
        {"uniq src/a.cpp -c", ""},
        {"POSIXLY_CORRECT=1 uniq -c src/a.cpp", ""},
        {"POSIXLY_CORRECT=1 grep -e root src/a.cpp", ""},
    };
    run_bash(cases);
    auto from_env = site_in(root_ / "home/project");
    (*from_env.env)["POSIXLY_CORRECT"] = "";
    const Verdict env_cases[] = {
        {"grep root src/a.cpp -e ~/.ssh/id_rsa", S},
        {"grep -e root src/a.cpp", ""},
    };
    run_bash(env_cases, from_env);
}

// A file named inside an argument, or inside a file the program reads for
// more names, is judged like a plain operand.
TEST_F(SensitivePaths, FilesNamedInsideArguments) {
    dir_.write("home/project/reads-secret.sed", "1r ../.bashrc\n");
    dir_.write("home/project/safe.sed", "s/a/b/\n1r src/a.cpp\n");
    dir_.write("home/project/writes.sed", "p\nw out\n");
    dir_.write("home/project/secret.resp", "-a ../.bashrc\n");
    dir_.write("home/project/nested.resp", "src/a.cpp '@secret.resp'\n");
    dir_.write("home/project/safe.resp", "-n 8 \"src/a.cpp\"\n");
    dir_.write("home/project/secret.list", std::string("src/a.cpp\0../.bashrc\0", 22));
    dir_.write("home/project/safe.list", std::string("src/a.cpp\0", 10));
    dir_.write("home/project/up.list", std::string("..\0", 3));
    dir_.write("home/project/names.txt", "src/a.cpp\n../.bashrc\n");
    const std::string key = at("home/.ssh/id_rsa");
    const std::string_view S = kSensitiveLocation;
    const Verdict cases[] = {
        // sed: r and R in a script operand, -e or --expression, joined or spaced.
        {"sed 1r/proc/1/environ src/a.cpp", S},
        {"sed '1r /proc/1/environ' src/a.cpp", S},
        {"sed 'R " + key + "' src/a.cpp", S},
        {"sed -n -e p -e '$r ../.bashrc' src/a.cpp", S},
        {"sed -e1r../.bashrc src/a.cpp", S},
        {"sed --expression=1R../.bashrc src/a.cpp", S},
        {"sed '/x/{\nr ../.bashrc\n}' src/a.cpp", S},
        {"sed 1rsrc/a.cpp src/a.cpp", ""},
        {"sed '1r ~/.ssh/id_rsa' src/a.cpp", ""},  // sed expands no "~"
        // sed: script files are read and judged as scripts.
        {"sed -f reads-secret.sed src/a.cpp", S},
        {"sed --file=reads-secret.sed src/a.cpp", S},
        {"sed -f safe.sed src/a.cpp", ""},
        {"sed -fsafe.sed -n src/a.cpp", ""},
        {"sed -f writes.sed src/a.cpp", "sed script can write files or run commands"},
        {"sed -f missing.sed src/a.cpp", "sed script file `missing.sed` cannot be read"},
        {"sed -f - src/a.cpp", "sed script file `-` cannot be read"},
        {"sed -f src src/a.cpp", "sed script file `src` cannot be read"},
        {"sed -f ~/.ssh/id_rsa src/a.cpp", S},
        // w, W, e and the w flag write or run wherever they point.
        {"sed 'w src/out' src/a.cpp", "sed script can write files or run commands"},
        {"sed 1Wsrc/out src/a.cpp", "sed script can write files or run commands"},
        {"sed 's/a/b/w src/out' src/a.cpp", "sed script can write files or run commands"},
        {"sed 1e src/a.cpp", "sed script can write files or run commands"},
        // strings: response files, before or after "--", nested.
        {"strings @../.bashrc", S},
        {"strings -- @../.bashrc", S},
        {"strings @/proc/1/environ", S},
        {"strings @$HOME/.bashrc", S},
        {"strings @secret.resp", S},
        {"strings @nested.resp", S},
        {"strings @safe.resp", ""},
        {"strings @missing.resp", ""},
        {"strings -a src/a.cpp", ""},
        // Lists of names: sort and wc --files0-from, find -files0-from, file -f and -m.
        {"sort --files0-from=secret.list", S},
        {"sort --files0-from secret.list", S},
        {"wc --files0-from=secret.list", S},
        {"wc --files0=secret.list", S},
        {"wc -l --files0-from secret.list", S},
        {"wc --files0-from=safe.list", ""},
        {"wc --files0-from=-", "file list `-` cannot be read"},
        {"wc --files0-from=missing.list", "file list `missing.list` cannot be read"},
        {"find -files0-from up.list -name x", S},
        {"find -files0-from safe.list -name x", ""},
        {"file -f names.txt", S},
        {"file --files-from=names.txt", S},
        {"file -m src/a.cpp:../.bashrc src/a.cpp", S},
        {"file -m src/a.cpp src/a.cpp", ""},
        // git and grep option values that name files.
        {"git diff -O../.bashrc", S},
        {"git grep -f ../.bashrc HEAD", S},
        {"git ls-files --exclude-from=../.bashrc", S},
        {"git ls-files -X ../.bashrc", S},
        {"grep --exclude-from=../.bashrc x src", S},
        // A tag makes less open the file a tags file names.
        {"less -t main", "less option `-t` opens the file a tags file names"},
        {"less --tag=main", "less option `--tag=main` opens the file a tags file names"},
        {"less -T tags src/a.cpp", ""},
    };
    run_bash(cases);
}

// Outside the project a file that not every user may read is private, and
// so are the secrets a mode cannot show.
// A read the sandbox could not see (its private temp folders, the project's state) asks and names the place,
// but what the sandbox binds back there (a clone in a temp folder) does not.
TEST_F(SensitivePaths, WhatTheSandboxEmptiesAsksByItsPlace) {
    auto site = site_in(root_ / "home/project");
    site.temp_trees = CommandSite{}.temp_trees;
    const auto hides = [](std::string_view path) { return fmt::format("reads {}, which the sandbox hides", path); };
    const std::string state = at("home/project/.orvik/memory/x.md");
    const struct {
        std::string command;
        std::string reason;
    } cases[] = {
        {"cat /tmp/build.log", hides("/tmp/build.log")},
        {"grep -n error /tmp/build.log", hides("/tmp/build.log")},
        {"ls /run/user", hides("/run/user")},
        {"cat .orvik/memory/x.md", hides(state)},
        {"cat /dev/shm/x", hides("/dev/shm/x")},
        {"cat /run/secrets/db_password", std::string(kSensitiveLocation)},
        {"cat src/a.cpp", ""},
        {"grep -rn foo .", ""},  // the tree's .orvik is blank inside, nothing to approve
    };
    for (const auto& c : cases)
        EXPECT_EQ(table_reason(analyze_bash_command(c.command, site)), c.reason) << "command: " << c.command;

    write_outside("clone/README");
    write_outside("clone/src/a.c");
    test::git(outside_ / "clone", {"init", "-q"});
    auto clone = site_in(outside_ / "clone/src");
    clone = command_site(outside_ / "clone/src", *clone.env);
    EXPECT_EQ(analyze_bash_command("cat a.c ../README ../.git/config", clone).value_or(""), "");
    EXPECT_EQ(analyze_bash_command("cat ../../sibling/b.txt", clone).value_or(""),
              hides(outside("sibling/b.txt")));
}

TEST_F(SensitivePaths, ModesAndSecretPlaces) {
    write_outside("private.txt");
    write_outside("closed/x.txt");
    dir_.write("home/project/src/private.txt", "x\n");
    fs::permissions(outside_ / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(outside_ / "closed", fs::perms::owner_all);
    fs::permissions(root_ / "home/project/src/private.txt", fs::perms::owner_read);
    fs::create_symlink(outside_ / "private.txt", outside_ / "link.txt");
    const std::string_view O = kReadableByOwnerOnly, S = kSensitiveLocation;
    const Verdict cases[] = {
        {"cat " + outside("private.txt"), O},
        {"cat " + outside("link.txt"), O},
        {"cat " + outside("closed/x.txt"), O},
        {"ls " + outside("closed"), O},
        {"grep -rn x " + outside("closed"), O},
        {"cat " + outside("sibling/b.txt"), ""},
        {"cat " + outside("missing.txt"), ""},
        {"cat src/private.txt", ""},
        // Container secrets, WireGuard, Let's Encrypt and Kerberos keys, whatever their mode.
        {"cat /run/secrets/db_password", S},
        {"cat /var/run/secrets/kubernetes.io/serviceaccount/token", S},
        {"ls -R /run", S},
        {"cat /etc/wireguard/wg0.conf", S},
        {"cat /etc/letsencrypt/live/example.org/privkey.pem", S},
        {"cat /tmp/krb5cc_1000", S},
        {"strings /tmp/krb5cc_0_XYZ", S},
        {"cat /etc/os-release", ""},
    };
    run_bash(cases);
    const Verdict powershell[] = {
        {"Get-Content " + outside("private.txt"), O},
        {"Get-ChildItem " + outside("closed"), O},
        {"Get-Content /run/secrets/x", S},
        {"Get-Content " + outside("sibling/b.txt"), ""},
    };
    run_powershell(powershell);
}

// Bash takes PWD and OLDPWD for "~+", "~-" and the directory-stack forms
// from the text's own assignments before the environment.
TEST_F(SensitivePaths, TildeFormsReadTheTextsOwnDirectories) {
    const std::string_view S = kSensitiveLocation;
    const Verdict cases[] = {
        {"OLDPWD=/etc; cat ~-/shadow", S},
        {"OLDPWD=/etc/ssh; cat ~-/ssh_host_ed25519_key", S},
        {"PWD=/etc; cat ~+/shadow", S},
        {"PWD=/etc; cat ~0/shadow", S},
        {"PWD=/etc; cat ~+0/shadow", S},
        {"PWD=/etc; cat ~-0/shadow", S},
        {"PWD=/etc; head ~00/shadow", S},
        {"OLDPWD=src; OLDPWD=/etc; cat ~-/shadow", S},
        {"OLDPWD=" + at("home/.ssh") + "; cat ~-/id_rsa", S},
        {"OLDPWD=$SOURCE_FILE; cat ~-/a.cpp", S},  // a value the analysis cannot read
        {"cat ~1/a.cpp", S},                         // a stack entry nothing can have pushed
        {"cat ~+1/a.cpp", S},
        {"cat ~-2/a.cpp", S},
        {"OLDPWD=/etc; OLDPWD=src; cat ~-/a.cpp", ""},
        {"PWD=src; cat ~+/a.cpp", ""},
        {"cat ~0/src/a.cpp", ""},
        {"cat ~+0/src/a.cpp", ""},
        {"cat ~-0/src/a.cpp", ""},
        // Words are expanded before a command's own assignments take effect.
        {"PWD=/etc cat ~+/shadow", ""},
    };
    run_bash(cases);

    // An inherited OLDPWD that names no folder is dropped by Bash: the word stays as written.
    for (const char* oldpwd : {"", "home/.bashrc"}) {
        auto site = site_;
        if (*oldpwd) site.env->insert_or_assign("OLDPWD", at(oldpwd));
        else site.env->erase("OLDPWD");
        EXPECT_EQ(analyze_bash_command("cat ~-/.ssh/id_rsa", site).value_or(""), "") << oldpwd;
    }
}

// grep -R, rg -L, find -L and ls -LR read through the links below a tree:
// each link is judged as an operand, and the folder it leads to is read as
// its own files would be.
TEST_F(SensitivePaths, LinkFollowingWalksJudgeWhereTheLinksLead) {
    write_outside("pg/main/pg_hba.conf");
    write_outside("pub/notes.txt");
    fs::permissions(outside_ / "pg/main/pg_hba.conf", fs::perms::owner_read | fs::perms::owner_write);
    dir_.write("home/walk/src/a.txt", "x\n");
    dir_.write("home/plain/src/a.txt", "x\n");
    fs::create_directory_symlink(outside_ / "pg", root_ / "home/walk/docs-pg");
    // Links that lead nowhere sensitive, and one back up the tree.
    for (const auto* project : {"home/walk", "home/plain"})
        fs::create_directory_symlink(outside_ / "pub", root_ / project / "pub");
    fs::create_directory_symlink(root_ / "home/plain", root_ / "home/plain/src/up");
    const std::string_view O = kReadableByOwnerOnly;
    const Verdict cases[] = {
        {"grep -R -n 'local   all' .", O},
        {"grep -Rn peer", O},
        {"grep -nR peer src docs-pg", O},
        {"grep --dereference-recursive peer .", O},
        {"rg -L -n peer .", O},
        {"rg --follow peer", O},
        {"find -L . -name x", O},
        {"find . -follow -name x", O},
        {"find -L", O},
        {"ls -LR", O},
        {"ls -L -R .", O},
        {"cat docs-pg/main/pg_hba.conf", O},
        // Without following links below the tree, or below a tree without such a link.
        {"grep -rn peer .", ""},
        {"rg -n peer .", ""},
        {"find . -name x", ""},
        {"ls -R .", ""},
        {"ls -L docs-pg", ""},
        {"grep -R peer src", ""},
        {"rg -L peer pub", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table_reason(analyze_bash_command(c.command, site_in(root_ / "home/walk"))), c.reason)
            << "command: " << c.command;
    for (const char* command : {"grep -R -n peer .", "rg -L peer", "find -L . -name x", "ls -LR"})
        EXPECT_EQ(analyze_bash_command(command, site_in(root_ / "home/plain")).value_or(""), "") << command;

    // A link to the home's secrets, where grep -r alone reads only the project.
    EXPECT_EQ(table_reason(analyze_bash_command("grep -R x .", site_)), kSensitiveLocation);
    EXPECT_EQ(analyze_bash_command("grep -r x .", site_).value_or(""), "");
}

// grep -r, rg, find and ls -R name a tree outside the project: every entry
// below it is judged like `cat` of it, the links there left alone.
TEST_F(SensitivePaths, TreesOutsideTheProjectJudgeEachEntry) {
    write_outside("pg/15/main/pg_hba.conf");
    write_outside("pg/15/main/postgresql.conf");
    write_outside("keep/closed/x.txt");
    write_outside("pub/notes.txt");
    fs::permissions(outside_ / "pg/15/main/pg_hba.conf", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(outside_ / "keep/closed", fs::perms::owner_all);
    fs::create_symlink(outside_ / "pg/15/main/pg_hba.conf", outside_ / "pub/hba.conf");
    dir_.write("home/project/src/private.txt", "x\n");
    fs::permissions(root_ / "home/project/src/private.txt", fs::perms::owner_read);
    {
        std::ofstream list(root_ / "home/project/trees.list");
        list << outside("pg") << '\0';
    }
    const std::string_view O = kReadableByOwnerOnly;
    const Verdict cases[] = {
        {"grep -r peer " + outside("pg"), O},
        {"grep -rn peer " + outside("pg/15"), O},
        {"grep -r peer src " + outside("pg/15/main"), O},
        {"rg peer " + outside("pg"), O},
        {"find " + outside("pg") + " -name '*.conf'", O},
        {"find -files0-from trees.list -name x", O},
        {"ls -R " + outside("pg"), O},
        {"ls -R " + outside("keep"), O},  // a folder other users cannot list
        // World-readable trees outside, a link there not followed, and trees inside.
        {"grep -r peer " + outside("pub"), ""},
        {"rg peer " + outside("pub") + " " + outside("sibling"), ""},
        {"ls -R " + outside("pub"), ""},
        {"find " + outside("pg/15/main") + "/postgresql.conf", ""},
        {"ls " + outside("pg/15/main"), ""},
        {"grep -rn TODO .", ""},
        {"find . -name x", ""},
        {"ls -R src", ""},
        // ...but followed, the link asks.
        {"grep -R peer " + outside("pub"), O},
    };
    run_bash(cases);
    const Verdict powershell[] = {
        {"Get-ChildItem -Recurse " + outside("pg"), O},
        {"Select-String -Path " + outside("pg") + "/*/main/* -Pattern peer", O},
        {"Get-Content " + outside("pg") + "/*/main/pg_hba.conf", O},
        {"Get-ChildItem -Recurse " + outside("pub"), ""},
        {"Get-Content " + outside("pg") + "/15/main/postgresql.conf", ""},
    };
    run_powershell(powershell);
}

TEST_F(SensitivePaths, TreeWalksStopAtTheirEntryBudget) {
    for (int i = 0; i < 5; ++i) {
        dir_.write("home/plain/f" + std::to_string(i), "x\n");
        write_outside("many/f" + std::to_string(i));
    }
    const auto site = site_in(root_ / "home/plain");
    PathLookups lookups;
    for (bool follows : {true, false}) {
        TreeWalks small(4), enough(5);
        const NamedPath many{.text = outside("many"), .tree = true};
        EXPECT_EQ(small.reason(many, follows, site, lookups).value_or(""),
                  follows ? kTooManyLinkedEntries : kTooManyTreeEntries);
        EXPECT_EQ(enough.reason(many, follows, site, lookups).value_or(""), "");
    }
    // Inside the project only a followed walk lists the tree.
    TreeWalks small(4);
    EXPECT_EQ(small.reason({.text = ".", .tree = true}, false, site, lookups).value_or(""), "");
    EXPECT_EQ(small.reason({.text = ".", .tree = true}, true, site, lookups).value_or(""), kTooManyLinkedEntries);
}

// "@name" splats a variable: one PowerShell expands to a path is judged as
// that path, any other could bind what the analysis cannot see.
TEST_F(SensitivePaths, PowerShellSplatting) {
    const std::string_view S = kSensitiveLocation;
    const Verdict cases[] = {
        {"Get-ChildItem @HOME", S},
        {"gci @home -Recurse", S},
        {"gc @env:SECRET_FILE", S},
        {"gc @PROFILE", "argument `@PROFILE` depends on an expansion"},
        {"Get-Process @p", "argument `@p` depends on an expansion"},
        {"Select-String -Pattern '@Override' -Path src/a.cpp", ""},
        {"Write-Output '@types/node'", ""},
        {"Write-Output \"@types/node\"", ""},
        {"Get-ChildItem @PWD", ""},
        {"gc @env:SOURCE_FILE", ""},
        {"Write-Output a@b", ""},
        {"Write-Output ~/.ssh/id_rsa | Select-String ssh", ""},
        {"Write-Output ~/.ssh/id_rsa | Get-Content", "reads a sensitive location"},
        {"Get-Item ~/.ssh/id_rsa | Select-String ssh", "reads a sensitive location"},
    };
    run_powershell(cases);
}

// Run as root, every person's home is someone else's.
TEST(CommandSite, OtherHomesForRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::optional<std::string> other;
    setpwent();
    while (struct passwd* entry = getpwent())
        if (entry->pw_uid >= 1000 && entry->pw_uid != 65534 && entry->pw_dir && std::string_view(entry->pw_dir) != "/")
            other = entry->pw_dir;
    endpwent();
    if (!other) GTEST_SKIP() << "no other account";
    test::TempDir dir("orvik-root");
    const auto site = command_site(dir.path(), {{"HOME", (dir.path() / "h").native()}});
    EXPECT_EQ(analyze_bash_command("cat " + *other + "/.profile", site).value_or(""), kSensitiveLocation);
    EXPECT_EQ(analyze_bash_command("cat " + *other + "/notes.txt", site).value_or(""),
              "reads " + *other + "/notes.txt, outside the project, in a home");
}

// PowerShell binds a parameter by its name, an alias or a unique prefix in
// both PowerShell 7 and 5.1; only a parameter that takes a value takes the
// next word, and an unknown or ambiguous one leaves it to be judged as a path.
TEST_F(SensitivePaths, PowerShellParameterBinding) {
    const std::string_view S = kSensitiveLocation;
    const Verdict cases[] = {
        {"Get-Content -a ~/.ssh/id_rsa", S},  // AsByteStream in 7 only
        {"Select-String -a . ~/.ssh/id_rsa", S},
        {"Select-String -s . /etc/shadow", S},
        {"Select-String -Quiet -Pattern x ~/.bashrc", S},
        {"Get-ChildItem -h ~/.ssh", S},
        {"Get-ChildItem -d ~/.ssh", S},
        {"Get-ChildItem -Force -Name ~/.ssh", S},
        {"Get-Content -Raw ~/.bashrc", S},
        {"Get-Content -Wait:$false ~/.bashrc", S},
        {"Get-Content -Tail:5 ~/.bashrc", S},
        {"Get-Content -ReadCount 0 ~/.bashrc", S},
        {"gc -ea SilentlyContinue ~/.bashrc", S},
        {"gc -ErrorAction:Stop -ov o ~/.bashrc", S},
        {"Get-Content -Unknown ~/.bashrc", S},
        {"Get-Content -T 5 ~/.bashrc", S},  // Tail or TotalCount
        {"Get-Content -LP ~/.bashrc", S},
        {"Get-Content -PSPath:~/.bashrc", S},
        {"Get-Content -Pa ~/.bashrc", S},
        {"Get-Content 'src/a.cpp','~/.bashrc'", S},
        {"Get-Content -- '-x' '~/.bashrc'", S},
        {"Resolve-Path -RelativeBasePath ~/.ssh x", S},
        {"Get-Content -Tail 5 src/a.cpp", ""},
        {"Get-Content -Ta 5 src/a.cpp", ""},
        {"Get-Content -TotalCount:5 src/a.cpp", ""},
        {"gc -ea SilentlyContinue -ev e -wa Continue -iv i -pv p src/a.cpp", ""},
        {"Get-Content -Encoding utf8 src/a.cpp", ""},
        {"Get-ChildItem -Filter ~ src", ""},
        {"Select-String -Pattern ~/.bashrc -Path src/a.cpp", ""},
        // Named parameters bind first: with -Pattern anywhere, the first bare word is a path.
        {"Select-String /etc/shadow -Pattern root", S},
        {"Select-String ~/.ssh/id_ed25519 -Pattern KEY", S},
        {"Select-String /proc/self/environ -Pattern:root", S},
        {"Select-String ~/.bashrc -Patt root", S},
        {"Select-String ~/.bashrc -P root", S},  // Path, Pattern...: ambiguous
        {"Select-String ~/.bashrc src/a.cpp", ""},  // the pattern
        {"Select-String ~/.bashrc -Quiet src/a.cpp", ""},
        {"Select-String src/a.cpp -Pattern root", ""},
        {"Select-String root -Quiet src/a.cpp", ""},
        {"Select-String -co 2 x src/a.cpp", ""},
        {"Get-ChildItem -Depth 2 -Attributes Hidden src", ""},
    };
    run_powershell(cases);
}

// On Linux and macOS these names start the native programs, which the Bash
// rules judge; the cmdlets' other names still bind to the cmdlets.
TEST_F(SensitivePaths, PowerShellNativePrograms) {
    const Verdict cases[] = {
        {"ps", "command `ps` is not in the read-only allowlist"},
        {"ps eww", "command `ps` is not in the read-only allowlist"},
        {"cat -A /proc/1/environ", kSensitiveLocation},
        {"cat ~/.ssh/id_rsa", kSensitiveLocation},
        {"ls -la ~/.ssh", kSensitiveLocation},
        {"sort -o src/out src/a.cpp", "sort option `-o` can write files or run programs"},
        {"sort 'src/a.cpp','/etc/shadow'", kSensitiveLocation},
        {"tee src/out", "command `tee` is not in the read-only allowlist"},
        {"write root", "command `write` is not in the read-only allowlist"},
        {"ls *.cpp", "contains glob or brace expansion"},
        {"cat \"$HOME/.bashrc\"", "argument `$HOME/.bashrc` depends on an expansion"},
        {"cat @files", "argument `@files` depends on an expansion"},
        {"cat '@files'", ""},
        {"cat src/a.cpp", ""},
        {"ls -la src", ""},
        {"sort -r src/a.cpp > $null", ""},
        {"Get-Process", ""},
        {"gps -Name x", ""},
        {"gc src/a.cpp", ""},
    };
    run_powershell(cases);
}

// Drive letters, variable notation that reads an item, credential keys of the registry.
TEST_F(SensitivePaths, PowerShellWindowsPaths) {
    const std::string_view S = kSensitiveLocation;
    const Verdict cases[] = {
        {"Get-Content C:\\Users\\me\\.ssh\\id_rsa", S},
        {"Get-Content d:/notes.txt", S},
        {"gc -Path:C:\\x", S},
        {"Get-Content Temp:x.txt", S},
        {"Write-Output ${C:\\Users\\me\\.ssh\\id_rsa}", "`$C:` reads an item's content"},
        {"Write-Output \"${c:/x}\"", "`$c:` reads an item's content"},
        {"Write-Output $c:x.txt", "`$c:` reads an item's content"},
        {"Get-Item 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon'", S},
        {"Get-Item 'hklm:/software/wow6432node/microsoft/windows nt/currentversion/winlogon'", S},
        {"Get-ChildItem HKLM:\\SECURITY\\Policy\\Secrets", S},
        {"Get-Item Registry::HKEY_LOCAL_MACHINE\\SAM\\SAM", S},
        {"Get-ChildItem -Recurse HKLM:\\SOFTWARE", S},
        {"Get-ChildItem HKLM:\\SOFTWARE\\Microsoft\\Windows*", S},
        {"Get-Item HKLM:\\SOFTWARE\\Microsoft", ""},
        {"Test-Path HKCU:\\Software\\x", ""},
        {"Write-Output $env:PATH ${env:HOME} $global:x $script:y", ""},
        {"Get-Content Env:PATH", ""},
    };
    run_powershell(cases);
}

// A stage that takes paths from the pipeline (-Path and -LiteralPath by
// value or by PSPath) reads what the stage before writes out, judged as if it
// were named: Write-Output's words as those paths, a listing as everything
// below it with the links there opened; output the analysis cannot read asks.
TEST_F(SensitivePaths, PowerShellPipelineBindsPaths) {
    write_outside("pub/notes.txt");
    dir_.write("home/plain/src/a.txt", "x\n");
    dir_.write("home/plain/list.txt", "src/a.txt\n");
    fs::create_directory_symlink(outside_ / "pub", root_ / "home/plain/pub");
    const std::string_view S = kSensitiveLocation;
    const auto unbound = [](std::string_view cmdlet, std::string_view stage) {
        return fmt::format("{} takes paths from the output of `{}`, which the analysis cannot follow", cmdlet, stage);
    };
    const struct {
        std::string command;
        std::string reason;
    } cases[] = {
        {"gci /etc | gc", std::string(S)},
        {"Write-Output /etc/shadow | Get-Item | Get-Content", std::string(S)},
        {"Get-ChildItem /etc/ssh | Select-String PRIVATE", std::string(S)},
        {"echo ~/.ssh/id_rsa | gc", std::string(S)},
        {"Write-Output ../.bashrc | Get-Item | Select-String x", std::string(S)},
        {"Write-Output /etc | Get-ChildItem -Recurse", std::string(S)},
        {"Get-Item .. | Get-ChildItem", std::string(S)},
        {"Write-Output /etc/shadow | Write-Output | gc", std::string(S)},
        {"gci -Name | gc", unbound("Get-Content", "gci")},
        {"Get-Content list.txt | Get-Item", unbound("get-item", "Get-Content")},
        {"Get-Process | Get-Content", unbound("Get-Content", "Get-Process")},
        {"ls | Get-Content", unbound("Get-Content", "ls")},
        {"'' | gc", "'' is not provably read-only"},
        // Everyday pipelines inside the project.
        {"Get-ChildItem -Recurse | Select-String x", ""},
        {"gci -Recurse -Filter *.txt | Select-String TODO", ""},
        {"gci -Recurse -FollowSymlink | Select-String x", ""},
        {"gci src | gc", ""},
        {"Get-Item src | Get-ChildItem -Recurse | Get-Content", ""},
        {"Get-Content src/a.txt | Select-String x", ""},
        {"Write-Output src/a.txt | Get-Content", ""},
        {"Write-Output /etc | Get-ChildItem", ""},
        {"Write-Output ../.bashrc | Select-String x", ""},  // a string, searched as text
        {"Get-Process | Select-String x", ""},
        {"Get-Location | Get-ChildItem", ""},
        {"Get-ChildItem -Name", ""},
    };
    const CommandSite plain = site_in(root_ / "home/plain");
    for (const auto& c : cases)
        EXPECT_EQ(table_reason(classify_powershell_command(c.command, plain)), c.reason) << "command: " << c.command;

    // The project with links to the home's secrets: a listing's reader opens
    // them, -FollowSymlink walks through them, a listing alone does neither.
    const Verdict linked[] = {
        {"Get-ChildItem -Recurse | Select-String x", S},
        {"Get-ChildItem -Recurse -FollowSymlink", S},
        {"gci src -Recurse -FollowSymlink", ""},
        {"Get-ChildItem -Recurse", ""},
        {"Get-ChildItem -Recurse -Name", ""},
    };
    run_powershell(linked);
}

TEST_F(SensitivePaths, PowerShellReads) {
    const Case cases[] = {
        {"Get-Content ~/.ssh/id_rsa", true},
        {"gc '~/.ssh/id_rsa'", true},
        {"Get-Content \"$HOME/.bashrc\"", true},
        {"Get-Content \"$env:HOME/.bashrc\"", true},
        {"Get-Content ${env:SECRET_FILE}", true},
        {"gc ..\\.bashrc", true},
        {"Get-Content -Path:../.bashrc", true},
        {"Get-Content \u2013LiteralPath ../.bashrc", true},
        {"Get-Content /proc/self/environ", true},
        {"Get-Content FileSystem::/etc/shadow", true},
        {"Get-ChildItem -Recurse /", true},
        {"gci ~ -Recurse", true},
        {"Get-Content ../*/id_rsa", true},
        {"Get-Content src/*/../../../.bashrc", true},
        {"Select-String -Path ~/.bashrc -Pattern x", true},
        {"Select-String x ~/.bashrc", true},
        {"Get-Content $unknown", true},
        {"Get-FileHash keys/id_rsa", true},
        {"Get-Content src/a.cpp", false},
        {"Get-Content src/*.cpp", false},
        {"gci -Recurse src", false},
        {"gci /usr/lib", false},
        {"Get-Content /etc/os-release", false},
        {"Select-String -Pattern /etc/shadow src/a.cpp", false},
        {"Select-String /proc src/a.cpp", false},
        {"Get-Content src/a.cpp -Tail 5", false},
        {"Write-Output ~/.ssh/id_rsa", false},
        {"Get-Process -Name x", false},
        {"Get-Content Env:PATH", false},
    };
    for (const auto& c : cases) {
        const auto verdict = classify_powershell_command(c.command, site_);
        EXPECT_EQ(table_reason(verdict), c.asks ? kSensitiveLocation : "") << "command: " << c.command;
    }
}

// The site of a command: the home its environment names, orvik's own folders.
TEST(CommandSite, HomeAndOwnFolders) {
    test::TempDir dir("orvik-site");
    const fs::path config = fs::canonical(dir.path()) / "config";
    test::EnvGuard xdg("XDG_CONFIG_HOME", config.native());
    const auto site = command_site(dir.path() / "p", {{"HOME", (dir.path() / "h").native()}});
    EXPECT_EQ(site.home, (dir.path() / "h").native());
    EXPECT_NE(std::find(site.private_dirs.begin(), site.private_dirs.end(), (config / "orvik").native()),
              site.private_dirs.end());
    PathLookups lookups;
    auto reason = [&](NamedPath path) { return sensitive_read_reason(path, site, lookups).value_or(""); };
    EXPECT_EQ(reason({.text = (config / "orvik/config.toml").native()}), kSensitiveLocation);
    EXPECT_EQ(reason({.text = "../h/.netrc"}), kSensitiveLocation);  // a home's dot entries hold its secrets
    EXPECT_EQ(reason({.text = "../h/notes.txt"}), "reads ~/notes.txt, outside the project, in your home");
    EXPECT_EQ(reason({.text = "src/x"}), "");
    EXPECT_EQ(reason({.text = "src/", .complete = false}), kSensitiveLocation);
}

// The repository around the project is the project, from whatever folder of it the command runs:
// a subfolder, the root, a monorepo package with settings of its own. The home beside it asks
// and says so; a secret place keeps its reason.
TEST(ProjectReads, EveryFolderOfTheRepositoryReadsAsTheProject) {
    test::TempDir dir("orvik-project-reads");
    const fs::path home = fs::canonical(dir.path()) / "home";
    const fs::path p = home / "p";
    dir.write("home/p/README", "read me\n");
    dir.write("home/p/package.json", "{}\n");
    dir.write("home/p/src/main.c", "int main;\n");
    dir.write("home/p/packages/app/.orvik.toml", "# the package's own settings\n");
    dir.write("home/p/packages/app/index.js", "x\n");
    dir.write("home/notes.txt", "mine\n");
    dir.write("home/.bash_history", "secret\n");
    test::git(p, {"init", "-q"});
    const std::string notes = "reads ~/notes.txt, outside the project, in your home";
    const struct {
        fs::path cwd, root;
        std::string_view command, reason;
    } rows[] = {
        {p / "src", p, "cat ../README", ""},
        {p / "src", p, "ls ..", ""},
        {p / "src", p, "git diff -- ../README", ""},
        {p / "src", p, "grep -rn main ..", ""},
        {p / "src", p, "cat ~/notes.txt", notes},
        {p / "src", p, "ls ../..", "reads ~, outside the project, in your home"},
        {p / "src", p, "cat ~/.bash_history", kSensitiveLocation},
        {p, p, "cat README", ""},
        {p, p, "ls .", ""},
        {p, p, "git diff -- README", ""},
        {p, p, "cat ~/notes.txt", notes},
        {p, p, "cat ~/.bash_history", kSensitiveLocation},
        {p / "packages/app", p / "packages/app", "cat ../../package.json", ""},
        {p / "packages/app", p / "packages/app", "ls ../../src", ""},
        {p / "packages/app", p / "packages/app", "cat ~/notes.txt", notes},
    };
    for (const auto& row : rows) {
        const auto site = command_site(sandbox::SandboxSite{.cwd = row.cwd,
                                                            .project_root = row.root,
                                                            .env = {{"HOME", home.native()}, {"PATH", "/usr/bin:/bin"}}});
        EXPECT_EQ(analyze_bash_command(row.command, site).value_or(""), row.reason)
            << row.command << " in " << row.cwd.lexically_relative(home).native();
    }
    // A home reached through a link is still yours by its real path.
    fs::create_directory_symlink(home, dir.path() / "home-link");
    const auto linked = command_site(sandbox::SandboxSite{
        .cwd = p / "src", .project_root = p, .env = {{"HOME", (dir.path() / "home-link").native()}}});
    EXPECT_EQ(analyze_bash_command("cat ../../notes.txt", linked).value_or(""), notes);

    // A dotfiles repository at the home makes none of the home the project's.
    test::git(home, {"init", "-q"});
    dir.write("home/q/.orvik.toml", "# a project in the home's repository\n");
    for (const fs::path& cwd : {p / "src", home / "q"}) {
        const auto site = command_site(sandbox::SandboxSite{.cwd = cwd, .project_root = cwd.filename() == "q" ? cwd : p,
                                                            .env = {{"HOME", home.native()}}});
        EXPECT_EQ(analyze_bash_command("cat ~/notes.txt", site).value_or(""), notes) << cwd;
    }

    // A command's site finds the repository from its folder alone; the file tools keep to the working folder.
    EXPECT_EQ(analyze_bash_command("cat ../README", command_site(p / "src", {{"HOME", home.native()}})).value_or(""), "");
    const auto file_tools = places::make_site(p / "src", home.native(), std::nullopt);
    EXPECT_EQ(places::exposure((p / "README").native(), places::Reader::FileTools, file_tools), places::Exposure::Asks);
}

// In a partial clone a read of a missing object fetches it from the remote.
TEST(PartialClone, ObjectReadsAsk) {
    test::TempDir dir("orvik-partial");
    const fs::path source = dir.path() / "source", clone = dir.path() / "clone", plain = dir.path() / "plain";
    fs::create_directories(source);
    test::git(source, {"init", "-q"});
    dir.write("source/f.txt", "one\n");
    test::git(source, {"add", "f.txt"});
    test::git(source, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
    test::git(source, {"config", "uploadpack.allowFilter", "true"});
    test::git(dir.path(), {"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + source.native(), clone.native()});
    test::git(dir.path(), {"clone", "-q", "--no-checkout", "file://" + source.native(), plain.native()});

    const auto partial = command_site(clone, {});
    for (std::string_view command : {"git show HEAD:f.txt", "git log -p", "git diff HEAD~0", "git grep -n one HEAD",
                                     "git ls-files --with-tree=HEAD"})
        EXPECT_EQ(analyze_bash_command(command, partial).value_or(""), "may fetch from the network") << command;
    EXPECT_EQ(analyze_bash_command("git ls-files -s", partial).value_or(""), "");
    EXPECT_EQ(analyze_bash_command("cat f.txt", partial).value_or(""), "");
    EXPECT_EQ(analyze_bash_command("git show HEAD:f.txt", command_site(plain, {})).value_or(""), "");

    // The promisor setting alone marks one too.
    test::git(plain, {"config", "remote.origin.promisor", "true"});
    EXPECT_EQ(analyze_bash_command("git log", command_site(plain, {})).value_or(""), "may fetch from the network");
}

}  // namespace
}  // namespace orvik::bash_security
