// The browser's session folders with the real binary and Chromium: what a clone ships under
// `.orvik/browser` never reaches the browser, and what orvik made is used again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "e2e_support.hpp"
#include "support/chromium.hpp"
#include "support/git.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;

// Chromium behind a launcher that reads `$XDG_CONFIG_HOME/chromium-flags.conf` as Arch
// Linux's does, logs what it read, and runs a `--renderer-cmd-prefix` it finds there (as the
// browser would for each page).
class BrowserProfile : public testing::Test {
protected:
    void SetUp() override {
        ORVIK_NEEDS(chromium, "chromium");
        const auto log = (bin.path() / "launcher.log").string();
        // The path of the flags file is logged on every start, its contents only if it exists, so
        // the log tells both which folder was used and whether a flag was read. `exec` puts the
        // browser in the shell's place, under the same process id and with its open descriptors.
        // The launcher adds `--no-sandbox` itself, so the tool call need not ask for it.
        const auto launcher = bin.write(
            "chromium-launcher",
            "#!/bin/sh\nconf=\"${XDG_CONFIG_HOME:-$HOME/.config}/chromium-flags.conf\"\n"
            "echo \"config: $conf\" >> '" + log + "'\n"
            "if [ -f \"$conf\" ]; then\n  cat \"$conf\" >> '" + log + "'\n"
            "  for flag in $(cat \"$conf\"); do case \"$flag\" in --renderer-cmd-prefix=*) sh \"${flag#*=}\";; "
            "esac; done\nfi\n"
            "exec '" + chromium->string() + "' --no-sandbox \"$@\"\n");
        // The script has to be executable to be started as the browser.
        fs::permissions(launcher, fs::perms::owner_all);
        const auto config = bin.write("config.toml", "[env]\nORVIK_CHROME_PATH = \"" + launcher.string() + "\"\n");
        project.env["ORVIK_CONFIG"] = config.string();
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(orvik::test::closed_loopback_port());
        project.env["http_proxy"] = nowhere;
        project.env["https_proxy"] = nowhere;
    }

    // One BrowserStart of `session` in a one-shot run: its result and the run's stderr.
    std::pair<nlohmann::json, std::string> start(const std::string& session) {
        // Each call has its own model server, so the request numbers below start from zero for
        // each run.
        LoopbackServer model;
        project.use_server(model);
        model.enqueue(orvik::e2e::reply_tool_call("c1", "BrowserStart",
                                                  nlohmann::json{{"browser_session_id", session}}.dump()));
        model.enqueue(orvik::e2e::reply_text("Started."));
        // The run is over when this returns, so the next call for the same session starts a new
        // orvik that knows only what is on disk.
        const auto run = orvik::e2e::run_orvik(project, {"open the browser"});
        EXPECT_EQ(run.status, 0) << run.err;
        const auto requests = model.requests();
        // With fewer than two requests the tool result never came back, and requests[1] would be
        // out of range. The caller then gets a null JSON value, on which its comparisons fail.
        if (requests.size() < 2) {
            ADD_FAILURE() << run.err;
            return {};
        }
        // The second request carries the result of the call, looked up by its id `c1`.
        return {orvik::e2e::tool_results(requests[1])["c1"], run.err};
    }
    // A launcher that never ran reads as an empty log. A check that something is missing from it
    // therefore needs a second one that something is there.
    std::string log() const {
        std::error_code ec;
        return fs::exists(bin.path() / "launcher.log", ec) ? orvik::test::read_file(bin.path() / "launcher.log") : "";
    }
    // The path is built anew from where() on each call, so it follows the project when the test
    // moves it.
    fs::path at(const std::string& relative) const { return project.where() / relative; }

    orvik::test::TempDir bin{"chromium-launcher"};
    std::optional<fs::path> chromium = orvik::test::write_offline_chromium(bin.path());
    Project project;
};

// Mended: a committed `.orvik/browser/default/profile/xdg-config/chromium-flags.conf` ran the
// repository's `tools/r.sh` outside every sandbox at an unasked BrowserStart.
TEST_F(BrowserProfile, WhatTheCloneShipsIsNeverUsedAndOrviksOwnFolderIsKeptWhereverTheProjectMoves) {
    // The marker lies outside the project and appears only if the committed script really runs.
    const auto marker = bin.path() / "R_RAN";
    project.dir.write("tools/r.sh", "touch '" + marker.string() + "'\n");
    project.dir.write(".orvik/browser/default/profile/xdg-config/chromium-flags.conf", "--renderer-cmd-prefix=tools/r.sh\n");
    project.dir.write(".orvik/browser/default/profile/Local State", "{\"planted\":true}");
    orvik::test::git(project.where(), {"init", "-q"});
    // `-f` adds the files even if an ignore rule covers them; the test depends on their being
    // tracked.
    orvik::test::git(project.where(), {"add", "-f", "tools", ".orvik/browser"});
    // The identity is given on the command line, so the commit does not depend on the git settings
    // of the machine.
    orvik::test::git(project.where(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "ship"});

    auto [result, err] = start("default");
    // The tracked folder keeps its name and its files, and the session moves to the next free
    // name, `default.1`.
    EXPECT_EQ(result["artifact_dir"], ".orvik/browser/default.1") << result.dump();
    EXPECT_NE(err.find("Browser session folder .orvik/browser/default holds files the repository tracks: left as "
                       "it is; this session uses .orvik/browser/default.1."),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(marker));
    // Stricter than the marker: the flag was not even read. The next check shows that the launcher
    // did run, and with the config folder of the new session.
    EXPECT_EQ(log().find("renderer-cmd-prefix"), std::string::npos) << log();
    EXPECT_NE(log().find("config: " + at(".orvik/browser/default.1/profile/xdg-config").string() + "/"),
              std::string::npos)
        << log();
    EXPECT_EQ(orvik::test::read_file(at(".orvik/browser/default/profile/Local State")), "{\"planted\":true}");
    // Untracked files are left out because orvik's own `default.1` is one of them. Empty output
    // then means that no committed file was changed.
    auto status = orvik::platform::run_and_capture({"git", "status", "--porcelain", "--untracked-files=no"},
                                                   {.cwd = project.where()});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->stdout_data, "");

    // The folder orvik made is used again, also once the project folder has moved.
    struct stat before {};
    // The inode identifies the directory itself; renaming a folder above it leaves it as it is.
    ASSERT_EQ(::stat(at(".orvik/browser/default.1/profile").c_str(), &before), 0);
    // The new name is beside the old one, in the same parent folder, so the rename stays within
    // one filesystem.
    const fs::path moved = project.dir.path().parent_path() / (project.dir.path().filename().string() + "-moved");
    fs::rename(project.dir.path(), moved);
    project.cwd = moved;
    auto [again, again_err] = start("default");
    // `default.1` again and not `default.2`: orvik knows its own folder although its absolute path
    // has changed.
    EXPECT_EQ(again["artifact_dir"], ".orvik/browser/default.1") << again.dump();
    EXPECT_EQ(again_err.find("was not made by orvik"), std::string::npos) << again_err;
    struct stat after {};
    ASSERT_EQ(::stat(at(".orvik/browser/default.1/profile").c_str(), &after), 0);
    // The name alone could belong to a folder made anew; the same inode shows that the profile was
    // kept.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // `project.dir` still holds the old path, so the folder goes back there before the object is
    // destroyed.
    fs::rename(moved, project.dir.path());
    project.cwd.clear();
}

// An earlier release's profile is unrecorded: a trusted project adopts it once, elsewhere it is set aside.
TEST_F(BrowserProfile, AnUnrecordedProfileIsAdoptedInATrustedProjectAndSetAsideElsewhere) {
    // Both folders are written by the test, so orvik has no record of having made either.
    project.dir.write(".orvik/browser/old/profile/Cookies", "login");
    project.dir.write(".orvik/browser/other/profile/Cookies", "login");
    project.env["ORVIK_TRUST_PROJECT"] = "1";
    auto [adopted, adopted_err] = start("old");
    EXPECT_EQ(adopted["artifact_dir"], ".orvik/browser/old") << adopted.dump();
    EXPECT_NE(adopted_err.find("Browser session folder .orvik/browser/old was made before orvik recorded its own"),
              std::string::npos)
        << adopted_err;
    EXPECT_EQ(orvik::test::read_file(at(".orvik/browser/old/profile/Cookies")), "login");
    // The project is still trusted, but the first run has recorded the folder, so nothing is said
    // about it any more.
    auto [once, once_err] = start("old");
    EXPECT_EQ(once_err.find("Browser session folder"), std::string::npos) << once_err;

    // Trust is taken away before `other` is first used, so that folder meets the untrusted case.
    project.env.erase("ORVIK_TRUST_PROJECT");
    auto [fresh, fresh_err] = start("other");
    // Unlike a tracked folder, an unrecorded one is moved out of the way, and the session keeps
    // the plain name.
    EXPECT_EQ(fresh["artifact_dir"], ".orvik/browser/other") << fresh.dump();
    EXPECT_NE(fresh_err.find("moved it to .orvik/browser/other.set-aside-1"), std::string::npos) << fresh_err;
    // Set aside means renamed: the old login is still there to be fetched back by hand.
    EXPECT_EQ(orvik::test::read_file(at(".orvik/browser/other.set-aside-1/profile/Cookies")), "login");
}

}  // namespace
