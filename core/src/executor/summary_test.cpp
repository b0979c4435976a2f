// Tests of argument summaries and result texts.
#include "executor/summary.hpp"

#include <gtest/gtest.h>

namespace orvik::executor {
namespace {

using nlohmann::json;

// Checks the summary and result texts with tables of inputs and exact outputs. The cases cover
// name matching in any letter case, key priority, values of the wrong type and the 120 byte limit,
// including a cut that would split a UTF-8 character.
TEST(ArgumentSummary, PicksTheKeyByToolName) {
    const std::string long_command(200, 'a');
    const std::string exact(120, 'b');
    std::string long_path(300, 'p');
    // A line feed in the middle of a 300 byte path shows that a Whole value is cut neither at a
    // line end nor by length.
    long_path[150] = '\n';
    std::string cut(117, 'a');
    // 117 letters and the three byte ellipsis: what 200 letters are cut to, while 120 letters stay
    // as they are.
    cut.append("\xE2\x80\xA6");
    struct Case {
        const char* tool;
        json arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"Bash", {{"command", "make\nmake test"}}, "make"},
        {"shell", {{"command", long_command}}, cut},
        {"Bash", {{"command", exact}}, exact},
        {"Read", {{"file_path", long_path}}, long_path},
        {"edit", {{"path", "a.txt"}}, "a.txt"},
        {"Glob", {{"pattern", 5}}, ""},
        {"Unknown", {{"path", 5}, {"query", "q"}}, ""},
        {"Unknown", {{"query", "q"}, {"url", "u"}}, "q"},
        {"task", {{"description", "first\r\nsecond"}}, "first"},
        {"Agent", {{"prompt", "do it"}}, "do it"},
        {"WebFetch", {{"urls", "u1"}}, "u1"},
        {"WebSearch", {{"query", "weather"}}, "weather"},
        {"PowerShell", {{"command", "ls\nrm"}}, "ls"},
        {"Bash", json::array({"x"}), ""},
        {"Bash", json::object(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_tool_arguments(c.tool, c.arguments), c.expected) << c.tool;
}

TEST(ArgumentSummary, FirstLineCutsAtCharacterStarts) {
    // "é" is two bytes: bytes 116-117 hold one, so the cut moves back to 116.
    std::string text(128, 'y');
    // Puts 116 + 2 bytes in place of 118, so the text keeps its 128 bytes and is long enough to be
    // cut.
    text.replace(0, 118, std::string(116, 'x').append("\xC3\xA9"));
    std::string expected(116, 'x');
    expected.append("\xE2\x80\xA6");
    EXPECT_EQ(first_line_summary(text), expected);
    EXPECT_EQ(first_line_summary(""), "");
    EXPECT_EQ(first_line_summary("no newline\r"), "no newline\r");
}

TEST(ResultText, PrefersMessageThenErrorThenOutput) {
    // An "error" that is an object falls through to the compact JSON, and a bare string keeps its
    // quotes.
    const std::pair<json, std::string> cases[] = {
        {{{"message", "m"}, {"error", "e"}}, "m"},
        {{{"message", 1}, {"error", "e"}}, "e"},
        {{{"output", "o"}}, "o"},
        {"bare", "\"bare\""},
        {{{"error", {{"kind", "k"}, {"message", "m"}}}}, R"({"error":{"kind":"k","message":"m"}})"},
    };
    for (const auto& [content, text] : cases) EXPECT_EQ(result_text(content), text);
}

}  // namespace
}  // namespace orvik::executor
