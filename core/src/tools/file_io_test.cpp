// Tests of the file tools' bounded reads and confined atomic writes.
#include "tools/file_io.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;

TEST(FileIo, ReadsNoFurtherThanTheLimitWhenAFileOutgrowsItsSize) {
    // Files under /proc report size 0 but hold more: a file that grew since it was measured.
    auto small = read_regular_file("/proc/self/status", 16);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind, FileFailure::Kind::TooLarge);
    auto whole = read_regular_file("/proc/self/status");
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->find("Name:"), std::string::npos);
}

TEST(FileIo, WritesAtomicallyWithoutLeftovers) {
    test::TestProject p;
    auto target = p.root / "sub" / "f.txt";
    ASSERT_TRUE(write_file_confined(target, "one"));
    ASSERT_TRUE(write_file_confined(target, "two"));
    EXPECT_EQ(p.read("sub/f.txt"), "two");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.root / "sub")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
    ASSERT_TRUE(write_file_confined(target, "three", WriteOptions{0600}));
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileIo, RefusesAFolderThatBecameALink) {
    test::TestProject p;
    // The path was resolved while `dir` was a folder; a link took its place since.
    fs::create_directory_symlink(p.outside.path(), p.root / "dir");
    auto written = write_file_confined(p.root / "dir" / "f.txt", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "refusing to follow a symbolic link");
    EXPECT_TRUE(fs::is_empty(p.outside.path()));
}

}  // namespace
}  // namespace orvik::tools
