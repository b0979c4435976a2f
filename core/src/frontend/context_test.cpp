// The project root walk: nearest marker wins, the temporary directory stops the walk.
#include "frontend/context.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::frontend {
namespace {

namespace fs = std::filesystem;

TEST(LocateProject, Table) {
    struct Row {
        std::vector<std::string> markers;  // relative to the temp folder
        std::string cwd;
        std::string root;
    };
    const Row rows[] = {
        {{"p/.git"}, "p/src/deep", "p"},
        {{"p/.orvik.toml", "p/src/.git"}, "p/src", "p/src"},
        {{"p/.git", "p/src/.orvik.toml"}, "p/src/x", "p/src"},
        {{}, "p/src", "p/src"},        // nothing below the stop folder: the working directory
        {{".git"}, "p/src", "p/src"},  // a marker in the stop folder itself is not seen
    };
    for (const auto& row : rows) {
        orvik::test::TempDir tmp;
        for (const auto& marker : row.markers) {
            if (marker.ends_with(".git")) {
                fs::create_directories(tmp.path() / marker);
            } else {
                tmp.write(marker, "");
            }
        }
        fs::create_directories(tmp.path() / row.cwd);
        const auto stop = fs::canonical(tmp.path());
        auto location = locate_project(tmp.path() / row.cwd, stop);
        ASSERT_TRUE(location.root) << row.cwd;
        EXPECT_EQ(*location.root, stop / row.root) << row.cwd;
        EXPECT_EQ(location.base, *location.root);
    }
}

TEST(LocateProject, MissingWorkingDirectoryHasNoRoot) {
    orvik::test::TempDir tmp;
    const auto missing = tmp.path() / "not" / "there";
    auto location = locate_project(missing, fs::canonical(tmp.path()));
    EXPECT_FALSE(location.root);
    EXPECT_EQ(location.base, missing);
}

TEST(LocateProject, WalkWithoutStopFolderReachesTheMarker) {
    orvik::test::TempDir tmp;
    tmp.write("proj/.orvik.toml", "");
    fs::create_directories(tmp.path() / "proj/a/b");
    auto location = locate_project(tmp.path() / "proj/a/b", std::nullopt);
    ASSERT_TRUE(location.root);
    EXPECT_EQ(*location.root, fs::canonical(tmp.path() / "proj"));
}

}  // namespace
}  // namespace orvik::frontend
