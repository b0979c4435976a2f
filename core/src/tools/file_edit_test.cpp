// Tests of the Edit tool: matching, create mode, read-before-write and permissions.
#include "tools/file_edit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"
#include "tools/file_read.hpp"

namespace orvik::tools {
namespace {

using test::error_text;
namespace fs = std::filesystem;

// Runs the Edit tool on real files in a test project, mostly through `edit`, which calls execute
// directly and so bypasses validate. `read` runs the Read tool on the same context, and the record
// it leaves there is what lets a later `edit` pass the read-before-write check. The order of these
// calls is therefore part of what each test states: leaving out a `read` changes which error comes
// back.
class EditTool : public ::testing::Test {
protected:
    Result<nlohmann::json> edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                                nlohmann::json replace_all = nullptr) {
        nlohmann::json args = {{"file_path", path}, {"old_string", old_text}, {"new_string", new_text}};
        // Null stands for leaving the field out; other values are sent as they are, so tests can
        // also pass the wrong type.
        if (!replace_all.is_null()) args["replace_all"] = replace_all;
        return tool.execute(args, p.context);
    }
    void read(const std::string& path, nlohmann::json extra = nlohmann::json::object()) {
        extra["file_path"] = path;
        // A failed ASSERT only leaves this helper; the test that called it goes on.
        ASSERT_TRUE(FileReadTool().execute(extra, p.context));
    }
    test::TestProject p;
    FileEditTool tool;
};

TEST_F(EditTool, ReplacesOneExactOccurrence) {
    auto f = p.write("f.txt", "alpha\r\nbeta\r\n");
    ::chmod(f.c_str(), 0741);
    read("f.txt");
    auto r = edit("f.txt", "beta\r\n", "gamma\r\n");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, (nlohmann::json{{"file_path", "f.txt"},
                                  {"path", (p.root / "f.txt").string()},
                                  {"replace_all", false},
                                  {"replaced", true}}));
    EXPECT_EQ(p.read("f.txt"), "alpha\r\ngamma\r\n");
    struct stat st {};
    ::stat(f.c_str(), &st);
    // 0741 is a mode no usual default gives, so finding it again shows that the write kept the
    // file's own permissions.
    EXPECT_EQ(st.st_mode & 0777, 0741u);
    // The refreshed record lets the next edit through without a Read.
    EXPECT_TRUE(edit("f.txt", "alpha", "ALPHA"));
    EXPECT_EQ(p.read("f.txt"), "ALPHA\r\ngamma\r\n");
    // The file holds "gamma\r\n", so a needle ending in a bare "\n" does not match: line endings
    // are compared byte for byte.
    EXPECT_EQ(error_text(edit("f.txt", "gamma\n", "x")),
              "tool `Edit` failed: String to replace not found in file.\nString: gamma\n");
}

TEST_F(EditTool, AStoppedCallWritesNothing) {
    p.write("f.txt", "alpha\n");
    read("f.txt");
    std::stop_source stop;
    stop.request_stop();
    p.context.stop = stop.get_token();
    // The file has been read and the text matches, which leaves the stop as the only reason for
    // this call to fail.
    auto r = edit("f.txt", "alpha", "beta");
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<AgentError::Cancelled>(r.error().kind)) << error_text(r);
    EXPECT_EQ(p.read("f.txt"), "alpha\n");
    // The single entry left is f.txt itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.root), fs::directory_iterator{}), 1) << "no temp file left";
}

TEST_F(EditTool, CountsNonOverlappingMatches) {
    EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);

    p.write("g.txt", "x y x");
    read("g.txt");
    EXPECT_EQ(error_text(edit("g.txt", "x", "z")),
              "tool `Edit` failed: Found 2 matches of the string to replace, but replace_all is false. Provide more "
              "context to uniquely identify the instance or set replace_all to true.\nString: x");
    // The string "true" and the number 1 must both count as false, so both meet the refusal for
    // two matches, and the file stays unchanged.
    EXPECT_EQ(error_text(edit("g.txt", "x", "z", "true")), error_text(edit("g.txt", "x", "z", 1)));
    EXPECT_EQ(p.read("g.txt"), "x y x");
    auto r = edit("g.txt", "x", "z", true);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["replace_all"], true);
    EXPECT_EQ(p.read("g.txt"), "z y z");
}

TEST_F(EditTool, EnforcesReadBeforeWrite) {
    p.write("f.txt", "one\ntwo\n");
    // "zzz" is not in the file either, but the missing read is reported first.
    EXPECT_EQ(error_text(edit("f.txt", "zzz", "x")),
              "tool `Edit` failed: File has not been read yet. Read it first before writing to it.");
    read("f.txt", {{"offset", 2}});
    EXPECT_EQ(error_text(edit("f.txt", "one", "x")),
              "tool `Edit` failed: File has only been partially read. Read the full file before writing to it.");
    read("f.txt");
    // The new content has the same length and still contains "one", so neither the size nor the
    // match could reveal the change.
    p.write("f.txt", "one\nTWO\n");
    EXPECT_EQ(error_text(edit("f.txt", "one", "x")),
              "tool `Edit` failed: File has been modified since read, either by the user or by a linter. Read it "
              "again before attempting to write it.");
    EXPECT_EQ(error_text(edit("missing.txt", "one", "x")), "tool `Edit` failed: No such file or directory");
}

TEST_F(EditTool, CreatesNewFilesFromAnEmptyOldString) {
    // The directories a/b do not exist yet and are made along with the file.
    auto r = edit("a/b/new.txt", "", "hello", true);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ((*r)["replace_all"], true);
    EXPECT_EQ(p.read("a/b/new.txt"), "hello");
    // Needs no `read`, because creating the file already left a record of its content.
    EXPECT_TRUE(edit("a/b/new.txt", "hello", "bye"));

    // Blank goes beyond ASCII: the last three bytes are one Unicode space. The file is filled
    // without a `read`, and once it holds text the same call is refused.
    p.write("blank.txt", " \n\t\xE3\x80\x80");
    EXPECT_TRUE(edit("blank.txt", "", "filled"));
    EXPECT_EQ(p.read("blank.txt"), "filled");
    EXPECT_EQ(error_text(edit("blank.txt", "", "again")), "tool `Edit` failed: Cannot create new file - file already exists.");
    EXPECT_EQ(error_text(edit("none.txt", "", "")),
              "tool `Edit` failed: No changes to make: old_string and new_string are exactly the same.");
}

TEST_F(EditTool, RefusalsInStepOrder) {
    p.write("n.ipynb", "{}");
    p.write("N.IPYNB", "{}");
    p.write(".ipynb", "");
    // The two texts are equal as well, so this shows that the notebook check comes before the one
    // for no change.
    EXPECT_EQ(error_text(edit("n.ipynb", "x", "x")),
              "tool `Edit` failed: File is a Jupyter Notebook. Use a notebook-aware edit tool instead.");
    // The upper-case name passes the notebook check and fails only because "{}" is not blank; the
    // empty `.ipynb` below is filled like any other file.
    EXPECT_EQ(error_text(edit("N.IPYNB", "", "z")), "tool `Edit` failed: Cannot create new file - file already exists.");
    EXPECT_TRUE(edit(".ipynb", "", "z"));
    // A lone 0xE9 is not valid UTF-8. The file was not read first, so the encoding is checked
    // ahead of the read state.
    p.write("latin1.txt", "caf\xE9");
    EXPECT_EQ(error_text(edit("latin1.txt", "caf", "x")), "tool `Edit` failed: stream did not contain valid UTF-8");
    EXPECT_EQ(error_text(tool.validate({{"file_path", "x"}, {"old_string", "a"}}, p.context)),
              "validation error: missing string `new_string` or `new`");
    // The short names `path`, `old` and `new` work in place of the full ones.
    EXPECT_TRUE(tool.execute({{"path", "alias.txt"}, {"old", ""}, {"new", "x"}}, p.context));
    EXPECT_EQ(p.read("alias.txt"), "x");
}

TEST_F(EditTool, CreateModeNeverFollowsALinkOut) {
    auto target = p.outside.path() / "new.txt";
    // The link's target does not exist, so simply opening the link to create a file would make one
    // outside the project; the last check shows that none appeared.
    fs::create_symlink(target, p.root / "x");
    EXPECT_EQ(error_text(edit("x", "", "data")), "tool `Edit` failed: refusing to follow a symbolic link");
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace orvik::tools
