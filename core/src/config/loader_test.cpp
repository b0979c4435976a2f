// Tests for loading configuration files and finding the project root on a real file system.
#include "config/loader.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sanitize/sanitize.hpp"
#include "support/temp_dir.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;

// Runs the loader on real files, links, a FIFO and directories in a temporary folder. A load ends
// in one of three ways: a configuration, a filled `expected` around an empty optional when there
// is no file, or an error whose text names the file. Tests therefore assert the outer value before
// they look at the inner one. Where the environment steers the result, the variable is set before
// the call, because the loader looks it up while it runs. The root tests compare against a
// canonical base, since find_project_root returns canonical paths.
TEST(LoadConfigFile, MissingFileAndDanglingLinkGiveNoConfiguration) {
    test::TempDir dir;
    auto missing = load_config_file(dir.path() / "missing.toml");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    // The link itself exists but its target does not. The metadata check follows links, so it
    // fails here as for a missing file and the load gives no configuration instead of an error.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.toml");
    auto dangling = load_config_file(dir.path() / "link.toml");
    ASSERT_TRUE(dangling);
    EXPECT_FALSE(dangling->has_value());
}

TEST(LoadConfigFile, ReadsAFile) {
    test::TempDir dir;
    auto path = dir.write("c.toml", "[agent]\nmodel = \"m\"\n");
    auto loaded = load_config_file(path);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->agent->model, "m");
}

// Each file's keys are known to the mask as the file is read, before the
// project's file can override the user's.
TEST(LoadConfigFile, RegistersTheEnvKeysItReads) {
    test::TempDir dir;
    // Both values are handed over with the whole [env] table; the expected line shows that only
    // the one under SERVICE_TOKEN gets masked, while NODE_ENV's stays readable.
    auto path =
        dir.write("c.toml", "[env]\nSERVICE_TOKEN = \"cfg-load-Xr8vTq2m\"\nNODE_ENV = \"cfg-load-production\"\n");
    // The load is run for its side effect: the masking call below gets nothing but the text, so it
    // can know the key only through what was registered here.
    ASSERT_TRUE(load_config_file(path));
    const std::string line = sanitize::mask_configured_keys("failed: cfg-load-Xr8vTq2m cfg-load-production");
    EXPECT_EQ(line, "failed: <ENV_VALUE> cfg-load-production");
}

TEST(LoadConfigFile, ErrorsNameTheFile) {
    test::TempDir dir;
    // A directory passes the metadata check, so it is not taken for a missing file; the read then
    // fails with the system's own cause.
    fs::create_directory(dir.path() / "dir.toml");
    // "[agent]" and its newline take 8 bytes and `model = "caf` takes 12, so the lone 0xE9 sits at
    // byte offset 20. The quote after it is no continuation byte, which makes the sequence
    // invalid.
    auto bad_utf8 = dir.write("latin1.toml", "[agent]\nmodel = \"caf\xe9\"\n");
    auto bad_value = dir.write("bad.toml", "[agent]\nmax_iterations = -1\n");
    auto duplicate = dir.write("dup.toml", "auto_mode = true\nauto_mode = false\n");
    auto section_string = dir.write("section.toml", "tui = \"compact\"\n");
    struct Case {
        fs::path path;
        std::string display;
    } cases[] = {
        {dir.path() / "dir.toml",
         "failed to read config file: " + (dir.path() / "dir.toml").string() + ": Is a directory (os error 21)"},
        {bad_utf8, "failed to read config file: " + bad_utf8.string() +
                       ": stream did not contain valid UTF-8 (byte offset 20)"},
        {bad_value, "failed to parse config file: " + bad_value.string() +
                        ": key agent.max_iterations at line 2, column 18: invalid value: integer -1, expected a "
                        "non-negative integer (u64)"},
        {section_string, "failed to parse config file: " + section_string.string() +
                             ": key tui at line 1, column 7: invalid type: string, expected struct TuiSection"},
    };
    for (const auto& c : cases) {
        auto loaded = load_config_file(c.path);
        ASSERT_FALSE(loaded) << c.path;
        EXPECT_EQ(loaded.error().display(), c.display);
    }
    auto dup = load_config_file(duplicate);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().context, "failed to parse config file: " + duplicate.string());
    EXPECT_TRUE(dup.error().cause.starts_with("TOML parse error at line 2")) << dup.error().cause;
}

TEST(LoadConfigFile, OnlyBoundedRegularFilesAreRead) {
    test::TempDir dir;
    // The link resolves to a device that never reaches an end of file, so the kind of file has to
    // be checked before its content is read.
    fs::create_symlink("/dev/zero", dir.path() / "zero.toml");
    // Nobody writes to this FIFO. A plain blocking open for reading would wait for a writer, so a
    // loader that lost its check would hang here rather than fail.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.toml").c_str(), 0600), 0);
    // Two bytes, 1048576 times 'x' and a newline make 1048579 bytes, three over the limit. The
    // content is one valid TOML comment, so nothing but its size can be the reason for refusal.
    auto big = dir.write("big.toml", "# " + std::string(kMaxConfigFileBytes, 'x') + "\n");
    auto linked = dir.write("real.toml", "auto_mode = true\n");
    // Links as such are not refused: what counts is the kind of file at the end of the link.
    fs::create_symlink(linked, dir.path() / "link.toml");
    struct Case {
        const char* name;
        const char* cause;
    } cases[] = {
        {"zero.toml", "not a regular file"},
        {"fifo.toml", "not a regular file"},
        {"big.toml", "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto loaded = load_config_file(dir.path() / c.name);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().context, "failed to read config file: " + (dir.path() / c.name).string());
        EXPECT_EQ(loaded.error().cause, c.cause) << c.name;
    }
    auto through_link = load_config_file(dir.path() / "link.toml");
    ASSERT_TRUE(through_link && *through_link);
    EXPECT_EQ((*through_link)->auto_mode, true);
}

TEST(LoadConfigFile, RejectsOverlongAndSurrogateEncodings) {
    test::TempDir dir;
    // In order: an overlong form of '/', the surrogate U+D800, a code point above U+10FFFF, and a
    // three-byte sequence cut short by the quote. `a = "` takes 5 bytes before each of them, and
    // the offset reported is that of the sequence's first byte.
    for (std::string bytes : {std::string("a = \"\xc0\xaf\"\n"), std::string("a = \"\xed\xa0\x80\"\n"),
                              std::string("a = \"\xf4\x90\x80\x80\"\n"), std::string("a = \"\xe2\x82\"\n")}) {
        auto path = dir.write("x.toml", bytes);
        auto loaded = load_config_file(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().cause, "stream did not contain valid UTF-8 (byte offset 5)");
    }
}

TEST(LoadUserConfig, DefaultLocationAndExplicitPath) {
    test::TempDir dir;
    // Moves the default location into the temporary folder, so that the configuration of whoever
    // runs the tests cannot decide the outcome.
    test::EnvGuard config_home("XDG_CONFIG_HOME", dir.path().string());
    EXPECT_EQ(default_user_config_path(), dir.path() / "orvik" / "config.toml");
    // Not even the orvik folder exists yet; a first start without any configuration is no error.
    auto none = load_user_config(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    dir.write("orvik/config.toml", "auto_mode = true\n");
    auto user = load_user_config(std::nullopt);
    ASSERT_TRUE(user && user->has_value());
    EXPECT_EQ((*user)->auto_mode, true);

    // The default file still says true at this point, so reading false proves that the explicit
    // path replaced it and was not merged with it.
    auto explicit_path = dir.write("other.toml", "auto_mode = false\n");
    auto other = load_user_config(explicit_path);
    ASSERT_TRUE(other && other->has_value());
    EXPECT_EQ((*other)->auto_mode, false);

    // An explicit path with no file behind it gives no configuration. It does not fall back to the
    // default file, which is still there.
    auto mistyped = load_user_config(dir.path() / "typo.toml");
    ASSERT_TRUE(mistyped);
    EXPECT_FALSE(mistyped->has_value());
}

// A wait no reply can meet would fail every model call after four paid attempts.
TEST(LoadUserConfig, RefusesAWaitLimitNoCallCanMeet) {
    test::TempDir dir;
    // 9 is the highest value refused and 10, tried after the loop, the lowest accepted.
    for (const std::string value : {"0", "5", "9"}) {
        auto file = dir.write("config.toml", "[agent]\nprovider_wait_limit_secs = " + value + "\n");
        // The value is a valid non-negative integer, so parsing succeeds and the refusal comes
        // from the check after the load. That is why the message has no line and column.
        auto loaded = load_user_config(file);
        ASSERT_FALSE(loaded) << value;
        EXPECT_EQ(loaded.error().display(), "failed to parse config file: " + file.string() +
                                                ": key agent.provider_wait_limit_secs = " + value +
                                                " must be at least 10");
    }
    auto file = dir.write("config.toml", "[agent]\nprovider_wait_limit_secs = 10\n");
    auto loaded = load_user_config(file);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->agent->provider_wait_limit_secs, 10u);
    EXPECT_EQ((*loaded)->agent->provider_wait_limit_file, file.string());  // for the time-out it ends in
}

TEST(LoadUserConfig, NoConfigDirectoryIsAnError) {
    // Under the XDG rules an unset XDG_CONFIG_HOME falls back to a folder below HOME, so both must
    // be unset to leave no directory.
    test::EnvGuard config_home("XDG_CONFIG_HOME", std::nullopt);
    test::EnvGuard home("HOME", std::nullopt);
    auto loaded = load_user_config(std::nullopt);
    ASSERT_FALSE(loaded);
    // The cause is empty here, so display() gives the context alone, without a trailing colon.
    EXPECT_EQ(loaded.error().display(), "could not determine user config directory");
}

TEST(FindProjectRoot, NearestMarkerWins) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    dir.write("outer/.orvik.toml", "");
    fs::create_directories(base / "outer/repo/.git");
    fs::create_directories(base / "outer/repo/src/deep");
    // The walk passes deep and src and stops at repo for its .git. The .orvik.toml further up in
    // outer is not reached: distance decides, not the kind of marker.
    EXPECT_EQ(find_project_root(base / "outer/repo/src/deep"), base / "outer/repo");
    EXPECT_EQ(find_project_root(base / "outer/repo"), base / "outer/repo");
    fs::create_directories(base / "outer/other");
    // The folder other has no marker of its own, so the walk goes one level up.
    EXPECT_EQ(find_project_root(base / "outer/other"), base / "outer");
}

TEST(FindProjectRoot, OrvikTomlBeatsGitInTheSameDirectoryAndAnyKindOfMarkerCounts) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    dir.write("a/.git", "gitdir: elsewhere\n");  // a worktree's .git is a file
    fs::create_directories(base / "a/b");
    EXPECT_EQ(find_project_root(base / "a/b"), base / "a");
    // Mended: start-up's walk passed over a dangling link while the runtime's stopped
    // at it, so trust was asked for one root and another one's servers started.
    // Any entry counts, whether or not a link's target exists.
    for (const char* marker : {".git", ".orvik.toml"}) {
        // This `dir` hides the TempDir and is the path of the marker itself, such as c/.git; its
        // parent is the root expected below.
        const fs::path dir = base / "c" / marker;
        fs::create_directories(dir.parent_path() / "d");
        fs::create_symlink(base / "missing", dir.parent_path() / marker);
        EXPECT_EQ(find_project_root(dir.parent_path() / "d"), dir.parent_path()) << marker;
        // Without this the .git link would still mark c in the second round, and the test would
        // pass even if .orvik.toml links were ignored.
        fs::remove(dir.parent_path() / marker);
    }
}

TEST(FindProjectRoot, WalkStopsAtTheTempDirectory) {
    test::TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    // Makes base itself count as a shared temp folder. TMPDIR is read on every call, so it has to
    // be set before the first search.
    test::EnvGuard tmpdir("TMPDIR", base.string());
    fs::create_directories(base / ".git");  // the temp directory's own marker is never seen
    fs::create_directories(base / "x/y");
    // Only x/y and x are looked at. With no marker in either, the result is the start, not base
    // with its .git.
    EXPECT_EQ(find_project_root(base / "x/y"), base / "x/y");
    // The start may be the temp folder itself: its marker is ignored and the start comes back as
    // the fallback.
    EXPECT_EQ(find_project_root(base), base);
    // Below a marker that sits between start and temp directory, the marker wins.
    fs::create_directories(base / "x/.git");
    EXPECT_EQ(find_project_root(base / "x/y"), base / "x");
}

TEST(FindProjectRoot, CanonicalisesTheStartAndFailsWhenItIsMissing) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "real/.git");
    fs::create_directory_symlink(base / "real", base / "alias");
    // Links are resolved before the walk, so one project reached by two paths has one root.
    EXPECT_EQ(find_project_root(base / "alias"), base / "real");
    EXPECT_EQ(find_project_root(base / "real/../real/."), base / "real");
    // Canonicalising needs the whole path to exist; the system's error code is passed on
    // unchanged.
    auto missing = find_project_root(base / "does-not-exist");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(LoadProjectConfig, ReadsOrvikTomlInTheRoot) {
    test::TempDir dir;
    // The root is taken as given, with no walk upward; a project without the file simply has no
    // settings.
    auto none = load_project_config(dir.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    dir.write(".orvik.toml", "[tui]\ndensity = \"compact\"\n");
    auto loaded = load_project_config(dir.path());
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->tui->density, TuiDensity::Compact);
}

}  // namespace
}  // namespace orvik::config
