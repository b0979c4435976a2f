#include "bash_security/path_reach.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "bash_security/analyzer.hpp"
#include "bash_security/powershell.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::bash_security {
namespace {

namespace fs = std::filesystem;

struct Case {
    std::string_view command;
    bool asks;
};

// A home with a project in it, secrets beside the project, and a sibling
// folder outside the home.
class SensitivePaths : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(dir_.path());
        dir_.write("home/project/src/a.cpp", "int a;\n");
        dir_.write("home/project/.orvik/memory/x.md", "x\n");
        dir_.write("home/.ssh/id_rsa", "secret\n");
        dir_.write("home/.bashrc", "x\n");
        dir_.write("home/.config/orvik/config.toml", "api_key = 'k'\n");
        dir_.write("home/other/notes.txt", "x\n");
        dir_.write("outside/sibling/b.txt", "x\n");
        fs::create_directory_symlink(root_ / "home/.ssh", root_ / "home/project/keys");
        fs::create_symlink(root_ / "home/.bashrc", root_ / "home/project/rc");
        site_ = site_in(root_ / "home/project");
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
        return site;
    }

    void run_bash(std::span<const Case> cases, const CommandSite& site) const {
        for (const auto& c : cases) {
            const auto verdict = analyze_bash_command(c.command, site);
            if (c.asks)
                EXPECT_EQ(verdict.value_or(""), kSensitiveLocation) << "command: " << c.command;
            else
                EXPECT_EQ(verdict.value_or(""), "") << "command: " << c.command;
        }
    }

    test::TempDir dir_{"orvik-paths"};
    fs::path root_;
    CommandSite site_;
};

TEST_F(SensitivePaths, BashReads) {
    const std::string sibling = "cat " + (root_ / "outside/sibling/b.txt").native();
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
        {"find /usr -name '*.h'", false},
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
        {"cat .orvik/memory/x.md", false},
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

TEST_F(SensitivePaths, PowerShellReads) {
    const Case cases[] = {
        {"Get-Content ~/.ssh/id_rsa", true},
        {"gc '~/.ssh/id_rsa'", true},
        {"Get-Content \"$HOME/.bashrc\"", true},
        {"Get-Content \"$env:HOME/.bashrc\"", true},
        {"Get-Content ${env:SECRET_FILE}", true},
        {"cat ..\\.bashrc", true},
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
        EXPECT_EQ(verdict.value_or(""), c.asks ? kSensitiveLocation : "") << "command: " << c.command;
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
    EXPECT_TRUE(reaches_sensitive_location({.text = (config / "orvik/config.toml").native()}, site));
    EXPECT_TRUE(reaches_sensitive_location({.text = "../h/.netrc"}, site));
    EXPECT_FALSE(reaches_sensitive_location({.text = "src/x"}, site));
    EXPECT_TRUE(reaches_sensitive_location({.text = "src/", .complete = false}, site));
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
