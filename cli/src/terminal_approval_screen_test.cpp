// The approval question's folded arguments and its subject line.
#include "terminal_approval_screen.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "executor/approval.hpp"

namespace {

using orvik::cli::question_text;
using orvik::cli::shown_arguments;
using orvik::cli::subject_line;
using orvik::executor::ApprovalRequest;

ApprovalRequest request(std::string tool, nlohmann::json arguments) {
    return ApprovalRequest{tool, {tool}, "/tmp", "why", std::move(arguments), nullptr, "c"};
}

// The subject's line is always there; what hides text (a run of 20 blanks, a
// line break) or pushes the end off the screen is folded, and the length told.
TEST(ApprovalScreen, SubjectLines) {
    const std::string padded = "git clean -fdx #" + std::string(6000, ' ') + "--dry-run";
    std::string braille_blanks;
    for (int i = 0; i < 300; ++i) braille_blanks += "\u2800";
    const struct {
        std::string tool;
        nlohmann::json arguments;
        std::optional<std::string> line;
    } cases[] = {
        {"Bash", {{"command", "ls -la"}}, "Command: ls -la"},
        {"Bash", {{"command", std::string(300, 'a')}}, "Command: " + std::string(300, 'a')},
        {"Bash", {{"command", "a" + std::string(19, ' ') + "b"}}, "Command: a" + std::string(19, ' ') + "b"},
        {"Bash", {{"command", "a\tb"}}, "Command: a\tb"},
        {"PowerShell",
         {{"command", padded}},
         "Command: git clean -fdx #[6,000 blanks]--dry-run (command of 6,025 characters)"},
        // A command is never cut.
        {"Bash", {{"command", std::string(301, 'x')}}, "Command: " + std::string(301, 'x')},
        {"Bash", {{"command", "a" + std::string(20, ' ') + "b"}}, "Command: a[20 blanks]b (command of 22 characters)"},
        {"Bash",
         {{"command", "a \t \t" + std::string(16, ' ') + "b"}},
         "Command: a[20 blanks]b (command of 22 characters)"},
        {"Bash",
         {{"command", "a" + std::string(25, '\n') + "b"}},
         "Command: a[25 blanks, 25 line breaks]b (command of 27 characters)"},
        {"Bash", {{"command", "git status\nrm -rf x"}}, "Command: git status\\nrm -rf x (command of 19 characters)"},
        {"Bash", {{"command", "ls \r\u2028x"}}, "Command: ls \\r\\u{2028}x (command of 6 characters)"},
        {"Bash",
         {{"command", std::string(100, ' ') + "\u00e9" + std::string(998, 'x')}},
         "Command: [100 blanks]\u00e9" + std::string(998, 'x') + " (command of 1,099 characters)"},
        // Everything that draws nothing is a blank; one alone is shown as its escape.
        {"Bash",
         {{"command", "git status #" + braille_blanks + "\ntouch x #"}},
         "Command: git status #[301 blanks, 1 line break]touch x # (command of 322 characters)"},
        {"Bash",
         {{"command", "echo \u202e; rm -rf ~ #"}},
         "Command: echo <U+202E>; rm -rf ~ # (command of 18 characters)"},
        {"Bash",
         {{"command", "a\u200b\u2066b \u3164c\u2800d"}},
         "Command: a<U+200B><U+2066>b <U+3164>c<U+2800>d (command of 9 characters)"},
        {"Write", {{"content", "x"}, {"file_path", "src/a.txt"}}, "Path: src/a.txt"},
        {"Edit", {{"path", "a\nb.txt"}, {"old_string", "x"}}, "Path: a\\nb.txt (path of 7 characters)"},
        // A path is shown whole: it is what the person approves.
        {"Write", {{"file_path", std::string(400, 'p')}}, "Path: " + std::string(400, 'p')},
        {"Write", {{"content", "x"}}, std::nullopt},
        {"Read", {{"file_path", "a"}}, std::nullopt},
        {"Bash", {{"command", 7}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subject_line(request(c.tool, c.arguments)), c.line) << c.arguments.dump().substr(0, 60);
}

TEST(ApprovalScreen, ArgumentsAreFoldedExceptTheSubject) {
    const std::string padded = "rm -rf ~/.ssh" + std::string(30, ' ') + "#";
    const std::string pad(6000, ' ');
    const std::string key_a = std::string(301, 'k') + "a", key_b = std::string(301, 'k') + "b";
    const struct {
        nlohmann::json arguments;
        std::optional<std::string_view> subject;
        nlohmann::json shown;
    } cases[] = {
        {{{"command", padded}, {"description", pad + "x"}, {"timeout", 5}},
         "command",
         {{"command", padded}, {"description", "[6,000 blanks]x"}, {"timeout", 5}}},
        {{{"note", std::string(400, 'y')}},
         std::nullopt,
         {{"note", std::string(300, 'y') + "... (value of 400 characters)"}}},
        // What a file will hold is folded but never cut.
        {{{"content", std::string(400, 'y') + pad},
          {"new_string", std::string(400, 'z')},
          {"old_string", std::string(301, 'o')}},
         "file_path",
         {{"content", std::string(400, 'y') + "[6,000 blanks]"},
          {"new_string", std::string(400, 'z')},
          {"old_string", std::string(300, 'o') + "... (value of 301 characters)"}}},
        // Short runs and line breaks stay: the JSON form escapes the breaks.
        {{{"a", "x\n\ny  z"}, {"b", true}, {"c", nullptr}},
         std::nullopt,
         {{"a", "x\n\ny  z"}, {"b", true}, {"c", nullptr}}},
        {{{"opts", {"a" + std::string(30, ' '), 1}}, {"deep", {{"k", pad}}}},
         std::nullopt,
         {{"opts", {"a[30 blanks]", 1}}, {"deep", {{"k", "[6,000 blanks]"}}}}},
        // Keys are folded too, and two that fold alike both stay.
        {{{"k" + pad, 1}, {key_a, 2}, {key_b, 3}},
         std::nullopt,
         {{"k[6,000 blanks]", 1}, {std::string(300, 'k') + "...", 2}, {std::string(300, 'k') + "... (2)", 3}}},
        {"just text" + pad, std::nullopt, "just text[6,000 blanks]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_arguments(c.arguments, c.subject), c.shown) << c.arguments.dump().substr(0, 60);
}

// A shell call's question: arguments at most two rows each, keys the tool does
// not define as "(not used)", the reason just above the whole command, and both
// told again above the question when the command is taller than the screen.
TEST(ApprovalScreen, ShellQuestions) {
    const auto as_is = [](std::string_view text) { return std::string(text); };
    const std::string head = "git log --format=" + std::string(312, 'f');  // 329 characters
    nlohmann::json context = nlohmann::json::array();
    for (int i = 0; i < 60; ++i) context.push_back(".");
    auto asked = request("Bash", {{"command", head + "; touch D3_RAN"},
                                  {"description", std::string(400, 'd')},
                                  {"timeout", 30},
                                  {"timeout_ms", 5000},
                                  {"zz_context", context}});
    asked.reason = "multiple simple commands";
    const std::string text = question_text(asked, {100, 40}, as_is);
    const std::string command_row = "  \"command\": \"" + head.substr(0, 155) + "...\" (value of 343 characters),\n";
    const std::string expected = "\nApproval required: Bash\nArguments: {\n" + command_row + "  \"description\": \"" +
                                 std::string(151, 'd') +
                                 "...\" (value of 400 characters),\n"
                                 "  \"timeout_ms\": 5000,\n"
                                 "  \"timeout\": 2 characters (not used),\n"
                                 "  \"zz_context\": 241 characters (not used)\n"
                                 "}\nReason: multiple simple commands\nCommand: " +
                                 head + "; touch D3_RAN\nAllow? [y/n/m] (default: n)\n";
    EXPECT_EQ(text, expected);

    // A known key past eight elements shows its count and size.
    auto listed = request("PowerShell", {{"command", "ls"}, {"description", context}, {"timeout_ms", {1, 2}}});
    EXPECT_NE(question_text(listed, {100, 40}, as_is)
                  .find("  \"description\": array of 60 elements, 241 characters,\n  \"timeout_ms\": [1,2]\n}"),
              std::string::npos)
        << question_text(listed, {100, 40}, as_is);

    // Taller than the screen: a program line under the reason is told again too.
    auto tall = request("Bash", {{"command", std::string(2000, 'x')}});
    tall.reason = "writes outside the project\nprogram: tools/x.sh";
    const std::string tall_text = question_text(tall, {100, 10}, as_is);
    EXPECT_TRUE(tall_text.ends_with(
        "\nReason: writes outside the project\nprogram: tools/x.sh\nCommand: " + std::string(2000, 'x') +
        "\nReason: writes outside the project\nprogram: tools/x.sh\n(command of 21 lines, "
        "2,000 characters)\nAllow? [y/n/m] (default: n)\n"))
        << tall_text;
    EXPECT_EQ(question_text(tall, {100, 40}, as_is).find("(command of"), std::string::npos);
}

}  // namespace
