// Where paths really lead: the name-at-a-time resolver against fs::weakly_canonical.
#include "util/real_path.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::util {
namespace {

namespace fs = std::filesystem;

TEST(RealPaths, LeadWhereWeaklyCanonicalSays) {
    test::TempDir dir;
    const auto top = fs::canonical(dir.path());
    dir.write("real/sub/file", "x");
    fs::create_directories(top / "other");
    fs::create_symlink(top / "real", top / "link");
    fs::create_symlink(top / "real/sub/file", top / "other/file-link");
    fs::create_symlink(top / "other", top / "real/sub/up");
    const std::string t = top.native();
    const std::vector<std::string> paths = {
        t + "/real/sub/file",     t + "/link/sub/file",     t + "/other/file-link", t + "/real/sub/up/file-link",
        t + "/real/sub/up/..",    t + "/link/../other",     t + "/real/missing/deeper", t + "/link/missing",
        t + "/real/./sub//file",  t + "/real/sub/file/x",   "/",                   t,
    };
    RealPaths resolver;  // one for all: what a path remembers must not mislead the next
    for (const auto& path : paths) {
        std::error_code ec;
        const auto expected = fs::weakly_canonical(path, ec);
        ASSERT_FALSE(ec) << path;
        EXPECT_EQ(resolver.resolve(path), expected.native()) << path;
        EXPECT_EQ(RealPaths().resolve(path), expected.native()) << path;
    }
}

// Spellings the project's older resolvers read apart: a missing name followed by
// ".." was kept as text (so the path looked inside), a missing folder was taken as given.
TEST(RealPaths, MissingNamesThenDotDotLeadWhereTheKernelWouldGo) {
    test::TempDir dir;
    const auto top = fs::canonical(dir.path());
    dir.write("proj/file", "x");
    fs::create_directories(top / "outside");
    fs::create_directory_symlink(top / "outside", top / "proj/out");
    const std::string t = top.native();
    const struct {
        std::string path;
        std::string leads_to;
    } cases[] = {
        {t + "/proj/missing/../../outside/x", t + "/outside/x"},
        {t + "/proj/missing/deeper/../../../outside", t + "/outside"},
        {t + "/proj/out/missing/../x", t + "/outside/x"},
        {t + "/proj/missing/../file", t + "/proj/file"},
        {t + "/gone/away", t + "/gone/away"},
    };
    for (const auto& c : cases) EXPECT_EQ(RealPaths().resolve(c.path), c.leads_to) << c.path;
}

TEST(RealPaths, AKnownFolderIsTakenAsGivenAndAFailureGivesNothing) {
    test::TempDir dir;
    const auto top = fs::canonical(dir.path());
    RealPaths resolver;
    resolver.know((top / "named").native(), "/where/it/is");
    EXPECT_EQ(resolver.resolve((top / "named/a/b").native()), "/where/it/is/a/b");
    // A link that leads to itself cannot be resolved; nor can what lies below it.
    fs::create_symlink(top / "loop", top / "loop");
    EXPECT_EQ(resolver.resolve((top / "loop/x").native()), std::nullopt);
    // The kernel takes a name only up to a NUL: such a text names nothing it can be judged by.
    EXPECT_EQ(resolver.resolve(top.native() + std::string("/a\0/../../etc", 13)), std::nullopt);
}

TEST(IsWithin, ANameThatOnlyStartsTheSameLiesOutside) {
    const struct {
        const char* path;
        const char* root;
        bool within;
    } cases[] = {
        {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},    {"/x", "/", true},        {"/a/b/c", "/a/b/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(LexicallyNormal, DropsDotsAndSlashesWithoutLookingAtTheDisk) {
    const struct {
        std::string_view path, normal;
    } cases[] = {
        {"/a/./b/../c/", "/a/c"}, {"//a//b", "/a/b"},    {"/", "/"},      {"/..", "/"},
        {"/a/../../b", "/b"},     {"a/..", "."},         {"./", "."},     {"", ""},
        {"../a/../b", "../b"},    {"a/../../b", "../b"}, {"a/b/..", "a"}, {"/a/b/.", "/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(lexically_normal(c.path), c.normal) << c.path;
}

}  // namespace
}  // namespace orvik::util
