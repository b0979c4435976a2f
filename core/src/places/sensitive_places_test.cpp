#include "places/sensitive_places.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace orvik::places {
namespace {

namespace fs = std::filesystem;

// A machine in a folder: the home `h` with its orvik folders and dot files,
// beside it a project `w`, and a configuration file given by `--config`.
class SensitivePlaces : public ::testing::Test {
protected:
    SensitivePlaces()
        : root_(fs::canonical(dir_.path())),
          home_(root_ / "h"),
          env_home_("HOME", home_.native()),
          env_config_("XDG_CONFIG_HOME", (home_ / ".config").native()),
          env_data_("XDG_DATA_HOME", (home_ / ".local/share").native()) {
        for (auto file : {"h/.ssh/id_ed25519", "h/.config/orvik/config.toml", "h/notes.txt", "h/w/src/a.cpp",
                          "h/.cargo/bin/rg", "w/src/a.cpp", "w/keys.toml", "h/.cargo/credentials.toml"})
            dir_.write(file, "x");
    }

    std::string at(std::string_view relative) const { return (root_ / relative).native(); }
    Site site(std::string_view project) const { return make_site(root_ / project, home_.native(), std::nullopt); }

    test::TempDir dir_{"orvik-places"};
    fs::path root_, home_;
    test::EnvGuard env_home_, env_config_, env_data_;
};

TEST_F(SensitivePlaces, ByWhereTheProjectLies) {
    const struct {
        std::string_view project;
        std::string_view path;
        bool sensitive;
    } cases[] = {
        // The project is the home: only its dot files (and orvik's folders, the toolchains' files).
        {"h", "h/.ssh/id_ed25519", true},
        {"h", "h/.config/orvik/config.toml", true},
        {"h", "h/notes.txt", false},
        {"h", "h/w/src/a.cpp", false},
        // The project holds the home: the same.
        {"", "h/.ssh/id_ed25519", true},
        {"", "h/notes.txt", false},
        // The project inside the home: everything of the home beside it.
        {"h/w", "h/notes.txt", true},
        {"h/w", "h", true},
        {"h/w", "h/w/src/a.cpp", false},
        // The project outside the home: every reader of the home asks.
        {"w", "h/notes.txt", true},
        {"w", "h", true},
        {"w", "h/w/src/a.cpp", true},
        {"w", "w/src/a.cpp", false},
        // A toolchain's credentials even where the project holds them.
        {"h/.cargo", "h/.cargo/credentials.toml", true},
        {"h/.cargo", "h/.cargo/bin/rg", false},
        {"h", "h/.npmrc", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_sensitive(at(c.path), site(c.project)), c.sensitive) << c.path << " from " << c.project;
    // Fixed places hold wherever the project lies.
    for (std::string_view fixed : {"/etc/shadow", "/proc/self/environ", "/etc/ssh/ssh_host_ed25519_key", "/tmp/krb5cc_0"})
        EXPECT_TRUE(is_sensitive(fixed, site("w"))) << fixed;
    EXPECT_FALSE(is_sensitive("/dev/null", site("w")));
    // A tree read over the home reads its dot files.
    EXPECT_TRUE(holds_sensitive(at("h"), site("h")));
    EXPECT_FALSE(holds_sensitive(at("h/w"), site("h")));
}

TEST_F(SensitivePlaces, TheConfigurationFileInUseWhereverItLies) {
    EXPECT_FALSE(is_sensitive(at("w/keys.toml"), site("w")));
    set_config_file(at("w/keys.toml"));
    EXPECT_TRUE(is_sensitive(at("w/keys.toml"), site("w")));
    EXPECT_TRUE(holds_sensitive(at("w"), site("w")));
    // Reached through a link, it is still the file.
    fs::create_symlink(at("w/keys.toml"), at("w/innocent.txt"));
    util::RealPaths real_paths;
    EXPECT_TRUE(reaches_sensitive(at("w/innocent.txt"), false, site("w"), real_paths));
    EXPECT_FALSE(reaches_sensitive(at("w/src/a.cpp"), false, site("w"), real_paths));
    set_config_file("/nonexistent/orvik-test-config.toml");
}

// A walk's filter decides as is_sensitive does for every path below the working directory.
TEST_F(SensitivePlaces, TreeFilterAgreesWithTheDecision) {
    for (std::string_view project : {"h", "", "h/w", "w", "h/.cargo"}) {
        const TreeFilter filter(site(project));
        for (const auto& entry : fs::recursive_directory_iterator(root_ / project)) {
            const std::string path = entry.path().native();
            EXPECT_EQ(filter.leaves_out(path), is_sensitive(path, site(project))) << path << " from " << project;
        }
    }
    // Started in orvik's own folder, all of it is left out.
    EXPECT_TRUE(TreeFilter(site("h/.config/orvik")).leaves_out(at("h/.config/orvik/config.toml")));
}

TEST_F(SensitivePlaces, WhatTheSandboxHides) {
    const auto hidden = hidden_places(site("h"), at("h"));
    const auto has = [&](const std::string& place) { return std::ranges::find(hidden, place) != hidden.end(); };
    EXPECT_TRUE(has(at("h/.ssh")));
    EXPECT_TRUE(has(at("h/.config/orvik")));
    EXPECT_TRUE(has(at("h/.cargo/credentials.toml")));
    EXPECT_TRUE(has(at("h/.orvik")));
    EXPECT_TRUE(has("/etc/shadow"));
    EXPECT_FALSE(has(at("h/notes.txt")));
    // A project beside the home: its dot files are the sandbox's home rule, not listed one by one.
    const auto beside = hidden_places(site("w/src"), at("w"));
    EXPECT_EQ(std::ranges::count(beside, at("h/.ssh")), 0);
    EXPECT_EQ(std::ranges::count(beside, at("w/.orvik")), 1);
    EXPECT_EQ(std::ranges::count(beside, at("w/src/.orvik")), 1);
    // The narrow question gives the same answer for each, and keeps the project and the home's files out.
    for (const auto& place : beside) EXPECT_TRUE(is_hidden_place(place, site("w/src"))) << place;
    for (const auto& plain : {at("w/src/a.cpp"), at("h/notes.txt"), at("h/.ssh/id_ed25519")})
        EXPECT_FALSE(is_hidden_place(plain, site("w/src"))) << plain;
}

}  // namespace
}  // namespace orvik::places
