// Tests of path confinement and path display of the file tools.
#include "tool/paths.hpp"

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"

namespace orvik::tool {
namespace {

// Exercises path confinement and display, with made-up /proj paths where the code works on text
// alone and a project on disk with symlinks where it asks the file system. Most refusals are
// compared by their full text, so rewording an error message breaks these tests.
TEST(ToolPaths, LexicalRule) {
    struct Case {
        std::string_view path;
        std::string_view result;  // the resolved path, or the error text
    };
    const Case cases[] = {
        {"a/../b.txt", "/proj/b.txt"},
        {"./a/./b", "/proj/a/b"},
        {"", "/proj"},
        {"/proj/f", "/proj/f"},
        {"/../../proj/f", "/proj/f"},
        {"//proj//f/", "/proj/f"},
        {"../x", "permission denied: path escapes cwd: /proj/../x"},
        {"/proj2/f", "permission denied: path escapes cwd: /proj2/f"},
        {"/PROJ/f", "permission denied: path escapes cwd: /PROJ/f"},
        {"/etc/x", "permission denied: path escapes cwd: /etc/x"},
        {"a/../../proj/f", "/proj/f"},
        {"a/../../other", "permission denied: path escapes cwd: /proj/a/../../other"},
    };
    // The verdict depends on where the normalised path ends: a/../../proj/f leaves /proj, comes
    // back and passes. A refusal quotes the joined path before normalising, hence /proj/../x.
    for (const auto& c : cases) {
        auto r = resolve_in_cwd("/proj", c.path);
        EXPECT_EQ(r ? r->string() : r.error().display(), c.result) << c.path;
    }
}

TEST(ToolPaths, CanonicalRuleFollowsLinksAndResolvesMissingTails) {
    tools::test::TestProject p;
    p.write("inside/f.txt", "x");
    p.outside.write("secret.txt", "s");
    fs::create_directory_symlink(p.outside.path(), p.root / "out");
    fs::create_symlink(p.root / "inside" / "f.txt", p.root / "alias.txt");

    auto via_alias = resolve_tool_path(p.root, p.root / "alias.txt");
    ASSERT_TRUE(via_alias) << via_alias.error().display();
    // Holds only while p.root is itself free of symlinks, since the result is the real location.
    EXPECT_EQ(*via_alias, p.root / "inside" / "f.txt");

    auto missing = resolve_tool_path(p.root, p.root / "new" / "dir" / "f.txt");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, p.root / "new" / "dir" / "f.txt");

    auto escaped = resolve_tool_path(p.root, p.root / "out" / "secret.txt");
    EXPECT_EQ(tools::test::error_text(escaped),
              "permission denied: path escapes cwd after following symlinks: " + (p.root / "out/secret.txt").string());
    // The link is followed although new and x do not exist, so a missing tail cannot hide the
    // escape.
    auto escaped_new = resolve_tool_path(p.root, p.root / "out" / "new" / "x");
    EXPECT_FALSE(escaped_new);
    // A missing name does not hide the ".." after it.
    const auto up = p.outside.path().filename();
    EXPECT_FALSE(resolve_tool_path(p.root, p.root / "missing/../.." / up / "secret.txt"));
    auto relative = resolve_tool_path(p.root, "new/../inside/f.txt");
    ASSERT_TRUE(relative) << relative.error().display();
    EXPECT_EQ(*relative, p.root / "inside" / "f.txt");

    // The cwd is canonicalised first and must exist, so its error comes before the path is looked
    // at.
    auto bad_cwd = resolve_tool_path(p.root / "nope", p.root / "nope" / "x");
    EXPECT_EQ(tools::test::error_text(bad_cwd), "tool `filesystem` failed: failed to canonicalize cwd: No such file or directory");
}

TEST(ToolPaths, DisplayPath) {
    EXPECT_EQ(display_path("/proj", "/proj"), "");
    EXPECT_EQ(display_path("/proj", "/proj/a/b.txt"), "a/b.txt");
    // The prefix is cut off without normalising, so the ".." stays.
    EXPECT_EQ(display_path("/proj", "/proj/../proj"), "../proj");
    // A prefix counts only up to a component boundary; here "2" follows it, so the whole path
    // comes back.
    EXPECT_EQ(display_path("/proj", "/proj2/x"), "/proj2/x");
    EXPECT_EQ(display_path("/proj", "/proj/bad\xff"), "bad\xEF\xBF\xBD");
}

TEST(ToolPaths, MissingFileMessage) {
    EXPECT_EQ(missing_file_message("/proj", "/proj/x", std::make_error_code(std::errc::no_such_file_or_directory)),
              "File does not exist. Current working directory: /proj. Requested path: /proj/x");
    // Codes other than a missing file give just the system's message, without either path.
    EXPECT_EQ(missing_file_message("/proj", "/proj/x", std::make_error_code(std::errc::permission_denied)),
              "Permission denied");
}

}  // namespace
}  // namespace orvik::tool
