// Tests for saving the first-run setup: read-modify-write, mode 0600, damaged files left alone.
#include "config/save.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "support/temp_dir.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;

// Each test works on real files in its own temporary folder, runs the save on a prepared starting
// state, and then checks what is on disk. Results are checked by exact text where layout matters,
// through load_config_file where only the values matter, and by permission bits. The failure tests
// also check which step the error names and that the original file, folder or link is still there.
// These values are the shared input wherever a test does not need particular ones.
const SetupValues kDeepSeek{"deepseek", "deepseek-v4-pro", "deepseek-v4-flash", "sk-secret"};

// stat follows symbolic links, so for a link this gives the mode of its final target. The mask
// drops the file-type bits and keeps the permission bits. If stat fails, the zeroed struct yields
// 0, which cannot pass for 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(SaveSetupConfig, FreshFileHasTheSetupTextAndMode0600) {
    test::TempDir dir;
    // Nothing has created the "orvik" folder yet, so the save has to make it before it can write.
    auto path = dir.path() / "orvik" / "config.toml";
    ASSERT_TRUE(save_setup_config(path, kDeepSeek));
    // Comparing the whole text pins the table order, the blank line between tables and the absence
    // of unset fields.
    EXPECT_EQ(test::read_file(path),
              "[agent]\nprovider = \"deepseek\"\n\n[agent.models]\nthinking = \"deepseek-v4-pro\"\nfast = "
              "\"deepseek-v4-flash\"\n\n[env]\nDEEPSEEK_API_KEY = \"sk-secret\"\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SaveSetupConfig, KeepsOtherValuesAndTightensAWideFile) {
    test::TempDir dir;
    auto path = dir.write("config.toml",
                          "# comment\n[agent]\nmodel = \"keep\"\n[agent.models]\nthinking = \"old\"\n"
                          "[env]\nOTHER = \"x\"\nDEEPSEEK_API_KEY = \"old\"\n[tui]\n");
    fs::permissions(path, fs::perms(0644));
    // With no API key given, the stored one must survive: "old" is still expected in the env map
    // below.
    ASSERT_TRUE(save_setup_config(path, {"mock", "t", "f", std::nullopt}));
    auto loaded = load_config_file(path);
    // The loader's result has two layers: the outer one fails on an error, the inner one is empty
    // when there is no file.
    ASSERT_TRUE(loaded && loaded->has_value());
    const FileConfig& c = **loaded;
    EXPECT_EQ(c.agent->model, "keep");
    EXPECT_EQ(c.agent->provider, "mock");
    EXPECT_EQ(c.agent->models, (ModelsSection{"t", "f"}));
    EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"DEEPSEEK_API_KEY", "old"}, {"OTHER", "x"}}));
    // An empty [tui] table must come back as a present, empty section; an absent one would not
    // compare equal.
    EXPECT_EQ(c.tui, TuiSection{});
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SaveSetupConfig, DamagedFileIsReportedAndLeftUntouched) {
    test::TempDir dir;
    // The three inputs fail at different stages: broken syntax, a negative number the
    // configuration does not accept, and a byte that is not UTF-8, which counts as a read failure
    // rather than a parse failure.
    struct Case {
        std::string_view content;
        std::string_view context;
    } cases[] = {
        {"[agent\n", "failed to parse config file: "},
        {"[agent]\nmax_iterations = -3\n", "failed to parse config file: "},
        {"a = \"\xff\"\n", "failed to read config: "},
    };
    for (const auto& c : cases) {
        auto path = dir.write("config.toml", c.content);
        auto saved = save_setup_config(path, kDeepSeek);
        ASSERT_FALSE(saved) << c.content;
        EXPECT_EQ(saved.error().context, std::string(c.context) + path.string());
        EXPECT_EQ(test::read_file(path), c.content);
    }
}

TEST(SaveSetupConfig, DirectoryInPlaceOfTheFileIsAnError) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "config.toml");
    auto saved = save_setup_config(dir.path() / "config.toml", kDeepSeek);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "failed to read config: " + (dir.path() / "config.toml").string() +
                                           ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir.path() / "config.toml"));
}

TEST(SaveSetupConfig, ThroughALinkTheTargetIsReplacedAndTheLinkStays) {
    // A dotfile manager: config.toml -> ../dotfiles/orvik.toml, itself a relative link one step further.
    test::TempDir dir;
    auto real = dir.write("dotfiles/real.toml", "[agent]\nmodel = \"keep\"\n");
    // A relative link target is resolved from the folder holding the link, so this one leads to
    // dotfiles/real.toml whatever the working directory is.
    fs::create_symlink("real.toml", dir.path() / "dotfiles" / "orvik.toml");
    fs::create_directories(dir.path() / "orvik");
    const auto link = dir.path() / "orvik" / "config.toml";
    fs::create_symlink("../dotfiles/orvik.toml", link);
    ASSERT_TRUE(save_setup_config(link, kDeepSeek));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dotfiles" / "orvik.toml"));
    auto loaded = load_config_file(real);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->agent->model, "keep");
    EXPECT_EQ((*loaded)->agent->provider, "deepseek");
    EXPECT_EQ(mode_of(real), 0600u);
    // The link must be the folder's only entry, so a leftover temporary file would raise the count
    // to 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "orvik"), fs::directory_iterator{}), 1)
        << "no temp file left next to the link";
}

TEST(SaveSetupConfig, WriteFailuresNameTheConfigFile) {
    test::TempDir dir;
    const auto loop = dir.path() / "config.toml";
    // The link points to itself and can never be resolved. The expected context shows that the
    // read step lets this pass and the write step reports it.
    fs::create_symlink("config.toml", loop);
    auto looped = save_setup_config(loop, kDeepSeek);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().context, "failed to write config: " + loop.string());

    // A link into a folder that does not exist: nothing to read, the write fails.
    const auto dangling = dir.path() / "dangling.toml";
    fs::create_symlink(dir.path() / "missing" / "c.toml", dangling);
    auto saved = save_setup_config(dangling, kDeepSeek);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().context, "failed to write config: " + dangling.string());
    EXPECT_TRUE(fs::is_symlink(dangling));
}

TEST(WriteConfigFile, SerializerAndFolderFailuresAreReported) {
    test::TempDir dir;
    // ~0ull is 2^64 - 1, above the largest signed 64-bit integer, so serializing fails and no file
    // may appear at the path.
    FileConfig too_big{.agent = AgentSection{.max_iterations = ~0ull}};
    auto saved = write_config_file(dir.path() / "c.toml", too_big);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "failed to serialize config: out-of-range value for u64 type");
    EXPECT_FALSE(fs::exists(dir.path() / "c.toml"));

    // A regular file stands where the parent folder should be, so the error names that folder path
    // and not the configuration file.
    auto blocker = dir.write("file", "");
    auto nested = write_config_file(blocker / "c.toml", FileConfig{});
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().context, "failed to create config directory: " + blocker.string());
}

}  // namespace
}  // namespace orvik::config
