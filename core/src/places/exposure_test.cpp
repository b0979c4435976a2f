// The exposure table over kinds of path and readers, and the readers that must agree with it.
#include "places/exposure.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "bash_security/path_reach.hpp"
#include "places/tracked_files.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::places {
namespace {

namespace fs = std::filesystem;
using enum Exposure;

// A home `h` and beside it a project `w` whose repository ships files in `.orvik`,
// with a folder `t` standing for $TMPDIR.
class ExposureTable : public ::testing::Test {
protected:
    ExposureTable()
        : root_(fs::canonical(dir_.path())),
          env_home_("HOME", (root_ / "h").native()),
          env_config_("XDG_CONFIG_HOME", (root_ / "h/.config").native()),
          env_data_("XDG_DATA_HOME", (root_ / "h/.local/share").native()) {
        for (auto file : {"h/.ssh/id_ed25519", "h/.config/orvik/config.toml", "h/notes.txt", "h/.gnupg/pubring.kbx",
                          "h/.bash_history", "h/.local/state/app/history", "h/.local/state/nix/profiles/p",
                          "h/.local/share/keyrings/login.keyring", "w/src/a.cpp", "w/.orvik/plugins/p/tool.sh",
                          "w/.orvik/skills/s/SKILL.md", "w/.orvik/browser/tracked.txt", "w/.orvik/agents/a.md",
                          "w/.orvik/plugins/untracked.txt", "w/.orvik/browser/prof/Local Storage/t", "o/agents/a.md",
                          "t/build.log"})
            dir_.write(file, "x\n");
        fs::create_symlink(at("h/.ssh/id_ed25519"), at("w/.orvik/plugins/k"));
        test::git(at("w"), {"init", "-q"});
        test::git(at("w"), {"add", "src", ".orvik/plugins/p", ".orvik/plugins/k", ".orvik/skills",
                            ".orvik/browser/tracked.txt", ".orvik/agents"});
        // A tracked folder swapped for a link out after it was added: the index still names its file.
        fs::remove_all(at("w/.orvik/agents"));
        fs::create_symlink(at("o/agents"), at("w/.orvik/agents"));
    }

    std::string at(std::string_view relative) const { return (root_ / relative).native(); }
    Site site() const {
        Site out = make_site(root_ / "w", at("h"), std::nullopt);
        out.tmpdirs = {at("t")};
        return out;
    }

    test::TempDir dir_{"orvik-exposure"};
    fs::path root_;
    test::EnvGuard env_home_, env_config_, env_data_;
};

struct Row {
    std::string path;  // relative to the fixture unless absolute
    Place place;
    Exposure confined, analysis, file_tools, code_index;
};

TEST_F(ExposureTable, EachKindOfPathForEachReader) {
    const Row rows[] = {
        {"w/src/a.cpp", Place::Open, Visible, Visible, Visible, Visible},
        {"/dev/null", Place::Open, Visible, Visible, Visible, Visible},
        {"/etc/shadow", Place::Secret, Hidden, Asks, Asks, Hidden},
        {"/etc/ssh/ssh_host_ed25519_key", Place::Secret, Hidden, Asks, Asks, Hidden},
        {"/run/secrets/token", Place::Secret, Hidden, Asks, Asks, Hidden},
        {"h/.gnupg/pubring.kbx", Place::Secret, Hidden, Asks, Asks, Hidden},
        {"h/.bash_history", Place::Secret, Hidden, Asks, Asks, Hidden},
        {"h/.local/state/app/history", Place::Secret, Hidden, Asks, Asks, Hidden},
        {"h/.local/share/keyrings/login.keyring", Place::Secret, Hidden, Asks, Asks, Hidden},
        {"h/.local/state/nix/profiles/p", Place::Home, Hidden, Asks, Asks, Hidden},
        {"/tmp/krb5cc_1000", Place::TicketCache, Visible, Asks, Asks, Hidden},
        {"h/.config/orvik/config.toml", Place::OwnFolder, Hidden, Asks, Asks, Hidden},
        {"/proc/self/environ", Place::SystemTree, Visible, Asks, Asks, Hidden},
        {"h/notes.txt", Place::Home, Hidden, Asks, Asks, Hidden},
        // The project's state: hidden but what the repository tracks under plugins, skills and agents.
        {"w/.orvik", Place::ProjectState, Hidden, Asks, Asks, Hidden},
        {"w/.orvik/browser/prof/Local Storage/t", Place::ProjectState, Hidden, Asks, Asks, Hidden},
        {"w/.orvik/browser/tracked.txt", Place::ProjectState, Hidden, Asks, Asks, Hidden},
        {"w/.orvik/plugins/untracked.txt", Place::ProjectState, Hidden, Asks, Asks, Hidden},
        {"w/.orvik/plugins/k", Place::ProjectState, Hidden, Asks, Asks, Hidden},      // a tracked link
        {"w/.orvik/agents/a.md", Place::ProjectState, Hidden, Asks, Asks, Hidden},    // tracked, behind a link
        {"w/.orvik/plugins/p/tool.sh", Place::TrackedState, Visible, Visible, Visible, Hidden},
        {"w/.orvik/skills/s/SKILL.md", Place::TrackedState, Visible, Visible, Visible, Hidden},
        {"w/.orvik/plugins", Place::TrackedState, Visible, Visible, Visible, Hidden},  // holds tracked files
        {"w/.orvik/browser", Place::ProjectState, Hidden, Asks, Asks, Hidden},
        // What the sandbox empties: the file tools read the host's, the analysis asks.
        {"t/build.log", Place::TempFolder, Hidden, Asks, Visible, Visible},
        {"/tmp/build.log", Place::TempFolder, Hidden, Asks, Visible, Visible},
        {"/run/user/1000/bus", Place::TempFolder, Hidden, Asks, Visible, Visible},
        {"/dev/shm/x", Place::TempFolder, Hidden, Asks, Visible, Visible},
    };
    const Site here = site();
    for (const auto& row : rows) {
        const std::string path = row.path.starts_with('/') ? row.path : at(row.path);
        EXPECT_EQ(place_of(path, here), row.place) << row.path;
        EXPECT_EQ(exposure(path, Reader::Confined, here), row.confined) << row.path;
        EXPECT_EQ(exposure(path, Reader::Analysis, here), row.analysis) << row.path;
        EXPECT_EQ(exposure(path, Reader::FileTools, here), row.file_tools) << row.path;
        EXPECT_EQ(exposure(path, Reader::CodeIndex, here), row.code_index) << row.path;
        // The older questions are this one's answers.
        EXPECT_EQ(is_sensitive(path, here), row.file_tools == Asks) << row.path;
        // The shell analysis asks exactly where the table says, naming the place the sandbox empties.
        auto command_site = bash_security::command_site(root_ / "w", {{"HOME", at("h")}, {"TMPDIR", at("t")}});
        bash_security::PathLookups lookups;
        const auto reason = bash_security::sensitive_read_reason({.text = path}, command_site, lookups);
        EXPECT_EQ(reason.has_value(), row.analysis == Asks) << row.path;
        // (A link into a secret gives that reason instead.)
        if (reason && is_emptied_by_sandbox(row.place) && !fs::is_symlink(path)) {
            EXPECT_EQ(*reason, fmt::format("reads {}, which the sandbox hides", path));
        }
    }
    // The table has one row per kind, in order.
    const auto table = place_rows();
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(table[i].place), i);
}

// Every place the sandbox blanks is one the table hides from a confined command.
TEST_F(ExposureTable, TheSandboxBlanksOnlyWhatIsHidden) {
    const Site here = site();
    const auto hidden = hidden_places(here, at("w"));
    for (const auto& place : hidden) EXPECT_EQ(exposure(place, Reader::Confined, here), Hidden) << place;
    const auto has = [&](std::string_view place) { return std::ranges::find(hidden, at(place)) != hidden.end(); };
    EXPECT_TRUE(has("w/.orvik"));
    EXPECT_TRUE(has("h/.gnupg"));
    EXPECT_TRUE(has("h/.bash_history"));
    EXPECT_TRUE(has("h/.local/state/app"));
    EXPECT_FALSE(has("h/.local/state/nix"));
    EXPECT_FALSE(has("h/.local/state"));
}

TEST_F(ExposureTable, AProjectInATempFolderIsBoundBack) {
    dir_.write("t/clone/src/a.c", "x\n");
    test::git(at("t/clone"), {"init", "-q"});
    const auto command_site = bash_security::command_site(root_ / "t/clone/src", {{"TMPDIR", at("t")}});
    for (const auto* path : {"t/clone/src/a.c", "t/clone/README", "t/clone/.git/config"})
        EXPECT_NE(place_of(at(path), command_site), Place::TempFolder) << path;
    EXPECT_EQ(place_of(at("t/build.log"), command_site), Place::TempFolder);
    // A $TMPDIR inside the project is laid again over it.
    dir_.write("t/clone/tmp/x", "x\n");
    const auto inside = bash_security::command_site(root_ / "t/clone", {{"TMPDIR", at("t/clone/tmp")}});
    EXPECT_EQ(place_of(at("t/clone/tmp/x"), inside), Place::TempFolder);
}

// What only the sandbox keeps out (all of /home) the analysis asks about, naming the sandbox;
// the file tools read the host's file as before.
TEST_F(ExposureTable, WhatOnlyTheSandboxHidesAsksTheAnalysisAlone) {
    const std::string shared = "/home/orvik-nobody-shares-this/readme";
    const auto command_site = bash_security::command_site(root_ / "w", {{"HOME", at("h")}});
    EXPECT_EQ(place_of(shared, command_site), Place::HiddenFolder);
    EXPECT_EQ(exposure(shared, Reader::Confined, command_site), Hidden);
    EXPECT_EQ(exposure(shared, Reader::Analysis, command_site), Asks);
    EXPECT_EQ(exposure(shared, Reader::FileTools, command_site), Visible);
    EXPECT_EQ(place_of(shared, site()), Place::Open);
    EXPECT_EQ(place_of(at("w/src/a.cpp"), command_site), Place::Open);
}

TEST(TrackedStateNames, OnlyBelowPluginsSkillsAndAgents) {
    const struct {
        std::string_view relative;
        bool counts;
    } cases[] = {
        {".orvik/plugins/p/tool.sh", true}, {"pkg/.orvik/skills/s/SKILL.md", true}, {".orvik/agents/a.md", true},
        {".orvik/plugins", false},          {".orvik/browser/x", false},            {".orvik/memory/m.md", false},
        {".orvik/plugins/a/.orvik/x", false}, {"plugins/x", false},                 {".orvik/plugins/../tasks/t", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_state_file_name(c.relative), c.counts) << c.relative;
}

}  // namespace
}  // namespace orvik::places
