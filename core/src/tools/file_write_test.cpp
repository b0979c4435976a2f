// Tests of the Write tool: read-before-write, previews, links and permissions.
#include "tools/file_write.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"
#include "tools/file_read.hpp"

namespace orvik::tools {
namespace {

using test::error_text;
namespace fs = std::filesystem;

// Runs the Write tool on a test project, with the real Read tool filling the same read-state map,
// so the read-before-write rules are met as in a session. write() calls execute directly, without
// validate or check_permission. Most tests check the answer or error text and then the disk,
// because a refused call must also leave files and links as they were.
class WriteTool : public ::testing::Test {
protected:
    Result<nlohmann::json> write(const std::string& path, const std::string& content) {
        return tool.execute({{"file_path", path}, {"content", content}}, p.context);
    }
    void read(const std::string& path, nlohmann::json extra = nlohmann::json::object()) {
        extra["file_path"] = path;
        // A fatal assertion needs a function returning void, and it leaves only this helper, not
        // the test that called it.
        ASSERT_TRUE(FileReadTool().execute(extra, p.context));
    }
    test::TestProject p;
    FileWriteTool tool;
};

TEST_F(WriteTool, CreatesFilesAndFoldersWithoutARead) {
    // Neither folder exists yet; the write has to create both.
    auto r = write("new/dir/f.txt", "a\r\nb");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, (nlohmann::json{{"file_path", "new/dir/f.txt"},
                                  {"path", (p.root / "new/dir/f.txt").string()},
                                  {"written", true},
                                  {"bytes", 4},
                                  {"content_preview", "a\r\nb"},
                                  {"content_truncated", false}}));
    EXPECT_EQ(p.read("new/dir/f.txt"), "a\r\nb");
    auto entry = p.context.read_state->lookup(p.root / "new/dir/f.txt");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->matches("a\r\nb"));
    // The same four bytes in another order do not match, so equal length is not enough.
    EXPECT_FALSE(entry->matches("a\nb\r"));
    // The record lets a second write through without a Read.
    EXPECT_TRUE(write("new/dir/f.txt", ""));
    EXPECT_EQ(p.read("new/dir/f.txt"), "");
}

TEST_F(WriteTool, EnforcesReadBeforeWrite) {
    p.write("f.txt", "one\ntwo\n");
    p.write("empty.txt", "");
    const std::string not_read = "tool `Write` failed: File has not been read yet. Read it first before writing to it.";
    EXPECT_EQ(error_text(write("f.txt", "x")), not_read);
    // Even an empty file, with no text to lose, has to be read first.
    EXPECT_EQ(error_text(write("empty.txt", "x")), not_read);
    // One line of two makes the record partial, which is refused with a message of its own.
    read("f.txt", {{"limit", 1}});
    EXPECT_EQ(error_text(write("f.txt", "x")),
              "tool `Write` failed: File has only been partially read. Read the full file before writing to it.");
    read("f.txt");
    // The new text is as long as the old one, so a comparison of sizes alone would miss the
    // change.
    p.write("f.txt", "one\nTWO\n");
    EXPECT_EQ(error_text(write("f.txt", "x")),
              "tool `Write` failed: File has been modified since read, either by the user or by a linter. Read it "
              "again before attempting to write it.");
    // With the old text back in place the write passes: the content decides, not the fact that the
    // file was written again.
    p.write("f.txt", "one\ntwo\n");
    EXPECT_TRUE(write("f.txt", "x"));
    EXPECT_EQ(p.read("f.txt"), "x");
}

TEST_F(WriteTool, OverwritesNonTextFilesWithoutCheckAndKeepsMode) {
    // The last byte starts a sequence that is never completed, so the file is not UTF-8 and no
    // read is asked for.
    auto f = p.write("latin1.txt", "caf\xE9");
    ::chmod(f.c_str(), 0750);
    ASSERT_TRUE(write("latin1.txt", "café"));
    EXPECT_EQ(p.read("latin1.txt"), "café");
    struct stat st {};
    ::stat(f.c_str(), &st);
    // An overwrite keeps the permission bits the file had, here including the owner's execute bit.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(WriteTool, PreviewCutsByCharacters) {
    // Exactly at the limit nothing is cut.
    std::string exact(20000, 'x');
    auto r = write("a.txt", exact);
    EXPECT_EQ((*r)["content_truncated"], false);
    EXPECT_EQ((*r)["content_preview"], exact);
    std::string multi;
    // Each letter takes two bytes: 20001 of them make 40002 bytes, and the preview keeps 20000
    // letters, or 40000 bytes.
    for (int i = 0; i < 20001; ++i) multi += "é";
    r = write("b.txt", multi);
    EXPECT_EQ((*r)["content_truncated"], true);
    EXPECT_EQ((*r)["bytes"], 40002);
    EXPECT_EQ((*r)["content_preview"].get<std::string>(), multi.substr(0, 40000));
}

TEST_F(WriteTool, NeverWritesThroughALinkOutOfTheProject) {
    auto target = p.outside.path() / "new.txt";
    // The target does not exist, so following the link would create a file outside the project.
    fs::create_symlink(target, p.root / "x");
    EXPECT_EQ(error_text(write("x", "data")), "tool `Write` failed: refusing to follow a symbolic link");
    EXPECT_FALSE(fs::exists(target));
    // The link itself is left in place and not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(p.root / "x"));

    // Here the link is a folder on the way, so the path is already refused when it is resolved,
    // with a different error.
    fs::create_directory_symlink(p.outside.path(), p.root / "out");
    EXPECT_EQ(error_text(write("out/y.txt", "data")),
              "permission denied: path escapes cwd after following symlinks: " + (p.root / "out/y.txt").string());
    // Missing folders are normally created, so this checks that the one behind a dangling link is
    // not.
    fs::create_symlink(p.outside.path() / "gone", p.root / "dangling_dir");
    EXPECT_FALSE(write("dangling_dir/z.txt", "data"));
    EXPECT_FALSE(fs::exists(p.outside.path() / "gone"));
    EXPECT_TRUE(fs::is_empty(p.outside.path()));
}

TEST_F(WriteTool, RefusesFoldersAndSpecialFiles) {
    fs::create_directory(p.root / "dir");
    EXPECT_EQ(error_text(write("dir", "x")), "tool `Write` failed: Is a directory");
    // No one reads from this pipe, so a blocking open for writing would hang.
    ASSERT_EQ(::mkfifo((p.root / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(error_text(write("fifo", "x")), "tool `Write` failed: not a regular file");
}

TEST_F(WriteTool, AStoppedCallWritesNothing) {
    // An abandoned call (its time-out passed) must not change files afterwards.
    p.write("f.txt", "old");
    // With the read on record, only the stop can keep the first write from happening.
    read("f.txt");
    std::stop_source stop;
    stop.request_stop();
    p.context.stop = stop.get_token();
    // One path overwrites a file, the other would also have to create a folder.
    for (const char* path : {"f.txt", "new/g.txt"}) {
        auto r = write(path, "new");
        ASSERT_FALSE(r) << path;
        EXPECT_TRUE(std::holds_alternative<AgentError::Cancelled>(r.error().kind)) << error_text(r);
    }
    EXPECT_EQ(p.read("f.txt"), "old");
    EXPECT_FALSE(fs::exists(p.root / "new"));
    // Only f.txt may remain; a leftover temporary file would raise the count to 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.root), fs::directory_iterator{}), 1) << "no temp file left";
}

TEST_F(WriteTool, ValidatesArguments) {
    EXPECT_EQ(error_text(tool.validate({{"file_path", "x"}}, p.context)), "validation error: missing string `content`");
    EXPECT_EQ(error_text(tool.validate({{"content", "x"}}, p.context)),
              "validation error: missing string `file_path` or `path`");
    // `content` is missing too, but execute resolves the path first, so the path error is the one
    // returned.
    EXPECT_EQ(error_text(tool.execute({{"file_path", "../x"}}, p.context)),
              "permission denied: path escapes cwd: " + (p.root / "../x").string());
    // When both names are given, `file_path` wins.
    auto both = tool.execute({{"file_path", "a.txt"}, {"path", "b.txt"}, {"content", "1"}}, p.context);
    EXPECT_TRUE(fs::exists(p.root / "a.txt"));
    auto decision = tool.check_permission({}, p.context);
    EXPECT_EQ(*decision, tool::PermissionDecision::ask("file write requires approval"));
}

}  // namespace
}  // namespace orvik::tools
