// Tests for sizing and removing folder trees: links are never followed out of the tree.
#include "util/tree_at.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace orvik::util {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(size, 'x');
}

UniqueFd open_dir(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// A tree with nested files and links that lead out of it, to a folder and to a file.
struct Tree {
    test::TempDir root{"tree"};
    test::TempDir outside{"outside"};
    Tree() {
        write_bytes(root.path() / "top/a", 100);
        write_bytes(root.path() / "top/deep/er/b", 23);
        write_bytes(outside.path() / "kept/big", 5000);
        write_bytes(outside.path() / "file", 7000);
        fs::create_directory_symlink(outside.path() / "kept", root.path() / "top/to-dir");
        fs::create_symlink(outside.path() / "file", root.path() / "top/deep/to-file");
        fs::create_directory_symlink(outside.path() / "kept", root.path() / "link-at-top");
    }
};

TEST(TreeAt, CountsOnlyTheFilesInsideTheTree) {
    Tree tree;
    const auto dir = open_dir(tree.root.path());
    EXPECT_EQ(tree_bytes_at(dir.get()).value(), 123u);
}

TEST(TreeAt, RemovesFoldersAndLinksButNeverWhatALinkLeadsTo) {
    Tree tree;
    const auto dir = open_dir(tree.root.path());
    ASSERT_TRUE(remove_tree_at(dir.get(), "top"));
    ASSERT_TRUE(remove_tree_at(dir.get(), "link-at-top"));
    EXPECT_TRUE(remove_tree_at(dir.get(), "missing")) << "nothing to remove is no failure";
    EXPECT_TRUE(fs::is_empty(tree.root.path()));
    EXPECT_EQ(fs::file_size(tree.outside.path() / "kept/big"), 5000u);
    EXPECT_EQ(fs::file_size(tree.outside.path() / "file"), 7000u);
}

}  // namespace
}  // namespace orvik::util
