// What the console's approval question shows: the arguments folded to fit the screen, the subject last.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::executor {
struct ApprovalRequest;
}

namespace orvik::cli {

// A text as the question shows it. Runs of 20 or more blanks (line breaks
// among them) become one marker with their count ("[6,000 blanks]"), so
// padding can neither push the rest off the screen nor pass unseen.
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

// The subject on a line of its own, for just above the question:
// "Command: <folded>" or "Path: <folded>", with the length after it when
// anything was folded or cut ("(command of 6,025 characters)").
std::optional<std::string> subject_line(const executor::ApprovalRequest& request);

}  // namespace orvik::cli
