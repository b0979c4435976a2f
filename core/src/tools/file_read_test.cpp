// Tests of the Read tool on real files: windows, notices, limits and refusals.
#include "tools/file_read.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"

namespace orvik::tools {
namespace {

using test::error_text;
namespace fs = std::filesystem;

// Calls the Read tool on files written into a test project, then checks both its answer and the
// record it leaves for later writes. read() goes straight to execute, so each refusal seen here
// comes from execute and not from validate or check_permission. entry() looks into the read-state
// map that the context points to, which is how a test sees what a read recorded. The final test
// needs no project and tries the line rules of read_window on plain strings.
class ReadTool : public ::testing::Test {
protected:
    Result<nlohmann::json> read(nlohmann::json args) { return tool.execute(std::move(args), p.context); }
    std::optional<FileReadState> entry(const std::string& relative) {
        return p.context.read_state->lookup(p.root / relative);
    }
    test::TestProject p;
    FileReadTool tool;
};

TEST_F(ReadTool, NumbersCrlfLinesAndRecordsAFullRead) {
    p.write("a.txt", "a\r\nb\r\n");
    auto r = read({{"file_path", "a.txt"}});
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, (nlohmann::json{{"file_path", "a.txt"},
                                  {"path", (p.root / "a.txt").string()},
                                  {"content", "1: a\n2: b"},
                                  {"start_line", 1},
                                  {"total_lines", 2}}));
    ASSERT_TRUE(entry("a.txt"));
    // The record stands for the file's own bytes, carriage returns included, not for the numbered
    // text shown in the answer.
    EXPECT_TRUE(entry("a.txt")->matches("a\r\nb\r\n"));
    EXPECT_FALSE(entry("a.txt")->is_partial);
}

TEST_F(ReadTool, WindowsAndPartialFlags) {
    p.write("f.txt", "one\ntwo\nthree");
    struct Case {
        nlohmann::json args;
        std::string content;
        std::uint64_t start;
        bool partial;
    };
    const std::string past = "<system-reminder>Warning: the file exists but is shorter than the provided offset (9). "
                             "The file has 3 lines.</system-reminder>";
    const Case cases[] = {
        {{{"offset", 2}, {"limit", 1}}, "2: two", 2, true},
        {{{"offset", 0}}, "1: one\n2: two\n3: three", 1, false},
        {{{"offset", -3}, {"start_line", 3}}, "3: three", 3, true},
        {{{"offset", 2.5}}, "1: one\n2: two\n3: three", 1, false},
        {{{"limit", 3}}, "1: one\n2: two\n3: three", 1, false},
        {{{"limit", 2}}, "1: one\n2: two", 1, true},
        {{{"max_lines", 1}}, "1: one", 1, true},
        {{{"offset", 9}}, past, 9, true},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args["file_path"] = "f.txt";
        auto r = read(args);
        ASSERT_TRUE(r) << error_text(r);
        EXPECT_EQ((*r)["content"], c.content) << c.args;
        EXPECT_EQ((*r)["start_line"], c.start) << c.args;
        EXPECT_EQ((*r)["total_lines"], 3) << c.args;
        // Each read replaces the record of the one before: the full read with limit 3 clears the
        // flag, and the next one with limit 2 sets it again.
        EXPECT_EQ(entry("f.txt")->is_partial, c.partial) << c.args;
    }
}

TEST_F(ReadTool, EmptyFileGivesTheEmptyNotice) {
    p.write("e.txt", "");
    auto r = read({{"file_path", "e.txt"}, {"offset", 4}});
    ASSERT_TRUE(r);
    // With no lines at all, the empty notice takes precedence over the one for an offset past the
    // end.
    EXPECT_EQ((*r)["content"], "<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>");
    EXPECT_EQ((*r)["total_lines"], 0);
    EXPECT_EQ((*r)["start_line"], 4);
}

TEST_F(ReadTool, Refusals) {
    // The length is given because the literal alone would stop at its zero byte and give an empty
    // file.
    p.write("bin", std::string("\0", 1));
    p.write("latin1.txt", "caf\xE9");
    // The limit is inclusive: 4 bytes pass and 5 are refused. The two unreadable files hold 1 and
    // 4 bytes, so they get past it and reach the content checks.
    p.context.max_file_read_bytes = 4;
    p.write("exact.txt", "abcd");
    p.write("big.txt", "abcde");
    EXPECT_TRUE(read({{"file_path", "exact.txt"}}));
    EXPECT_EQ(error_text(read({{"file_path", "big.txt"}})),
              "tool `Read` failed: file exceeds maximum read size (4 bytes): " + (p.root / "big.txt").string());
    EXPECT_EQ(error_text(read({{"file_path", "bin"}})),
              "tool `Read` failed: file appears to be binary; Read only supports UTF-8 text in orvik_agent");
    EXPECT_EQ(error_text(read({{"file_path", "latin1.txt"}})), "tool `Read` failed: file is not valid UTF-8 text");
    EXPECT_EQ(error_text(read({{"file_path", "missing.txt"}})),
              "tool `Read` failed: File does not exist. Current working directory: " + p.root.string() +
                  ". Requested path: " + (p.root / "missing.txt").string());
    EXPECT_EQ(error_text(read({{"file_path", "../x"}})),
              "permission denied: path escapes cwd: " + (p.root / "../x").string());
    EXPECT_EQ(error_text(read({{"path", 1}})), "validation error: missing string `file_path` or `path`");
    // A refused read leaves no record, so it cannot satisfy the read-before-write check.
    EXPECT_FALSE(entry("big.txt"));
}

TEST_F(ReadTool, RefusesLinksOutAndSpecialFilesWithoutBlocking) {
    p.outside.write("secret.txt", "s");
    fs::create_symlink(p.outside.path() / "secret.txt", p.root / "link.txt");
    auto r = read({{"file_path", "link.txt"}});
    EXPECT_EQ(error_text(r), "permission denied: path escapes cwd after following symlinks: " +
                                 (p.root / "link.txt").string());
    // Nothing ever writes to this pipe, so an ordinary blocking open would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((p.root / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(error_text(read({{"file_path", "fifo"}})), "tool `Read` failed: not a regular file");
    fs::create_directory(p.root / "dir");
    EXPECT_EQ(error_text(read({{"file_path", "dir"}})), "tool `Read` failed: Is a directory");
}

TEST(ReadWindow, LineRules) {
    // A lone line break is one empty line, which differs from an empty text.
    EXPECT_EQ(read_window("\n", 1, std::nullopt).content, "1: ");
    EXPECT_EQ(read_window("a\n\nb", 1, std::nullopt).content, "1: a\n2: \n3: b");
    // A carriage return with no line feed after it neither ends a line nor is removed.
    EXPECT_EQ(read_window("a\rb\r", 1, std::nullopt).content, "1: a\rb\r");
    EXPECT_EQ(read_window("\xEF\xBB\xBFx", 1, std::nullopt).content, "1: \xEF\xBB\xBFx");
    // A count of zero shows nothing but still counts both lines, so the window is partial.
    auto zero = read_window("a\nb", 1, 0);
    EXPECT_TRUE(zero.is_partial);
    EXPECT_EQ(zero.total_lines, 2u);
}

}  // namespace
}  // namespace orvik::tools
