// What the console's approval question shows: the arguments folded to fit the screen, the subject last.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::executor {
struct ApprovalRequest;
}

namespace orvik::cli {

// A text as the question shows it. Blanks are the characters that draw
// nothing (white space, line breaks, zero-width and bidirectional controls,
// U+2800, the Hangul fillers). Runs of 20 or more become one marker with their
// count ("[6,000 blanks]", "[301 blanks, 1 line break]"), so padding can
// neither push the rest off the screen nor pass unseen; in a shorter run every blank that is not white space
// is shown as its escape ("<U+202E>").
struct FoldedText {
    std::string text;
    std::size_t characters = 0;  // of the original text
    bool changed = false;        // a marker, an escape or a cut was made
    bool cut = false;            // the text ends in "..."
};
struct FoldRules {
    bool escape_line_breaks = false;  // "\n" in the text itself; JSON escapes them on its own
    bool may_cut = true;              // past 300 characters shown, the rest becomes "..."
};
FoldedText fold_for_screen(std::string_view text, FoldRules rules);

// The call's arguments as the question lists them: every string folded (the
// keys too), values past 300 characters cut with their length ("... (value of
// 6,042 characters)"), except the subject, which stays as it is, and
// `content` and `new_string`, which are folded but never cut.
nlohmann::json shown_arguments(const nlohmann::json& arguments, std::optional<std::string_view> subject_key);

// The key of the argument the person approves above all: a shell's
// `command`, the path of a Write or Edit. None for other tools.
std::optional<std::string_view> subject_key(const executor::ApprovalRequest& request);

// The subject on a line of its own, for just above the question, never cut:
// "Command: <folded>" or "Path: <folded>", with the length after it when
// anything was folded ("(command of 6,025 characters)").
std::optional<std::string> subject_line(const executor::ApprovalRequest& request);

struct ScreenSize {
    int columns = 80;
    int rows = 24;
};

// The whole question, from its empty first line to "Allow? [y/n/m] (default: n)",
// every text from outside passed through `shown`. A shell call's arguments are
// bounded to two rows each (a larger array or object shows its count and
// size; keys the tool does not define come last as "(not used)"); its reason
// stands just above the command, and when the command is taller than the
// screen the reason and "(command of N lines, M characters)" are told again
// just above the question.
std::string question_text(const executor::ApprovalRequest& request, ScreenSize size,
                          const std::function<std::string(std::string_view)>& shown);

}  // namespace orvik::cli
