// Folding a call's arguments for the approval question, and the subject line below them.
#include "terminal_approval_screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "executor/approval.hpp"
#include "shell_tools/shell_schema.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::cli {
namespace {

constexpr std::size_t kShown = 300;
constexpr std::size_t kHidingRun = 20;

// "6,042".
std::string with_thousands(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string line_break_escape(char32_t c) {
    if (c == U'\n') return "\\n";
    if (c == U'\r') return "\\r";
    return fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
}

// The shown text, which stops growing once a cut text has no room left.
class ShownText {
public:
    explicit ShownText(bool may_cut) : may_cut_(may_cut) {}
    void add(std::string_view bytes, std::size_t characters) {
        if (cut_) return;
        if (may_cut_ && shown_ + characters > kShown) {
            cut_ = true;
            return;
        }
        text_ += bytes;
        shown_ += characters;
    }
    bool cut() const { return cut_; }
    std::string take() { return std::move(text_); }

private:
    bool may_cut_;
    bool cut_ = false;
    std::string text_;
    std::size_t shown_ = 0;
};

bool never_cut(std::string_view key) { return key == "content" || key == "new_string"; }

nlohmann::json folded_value(const nlohmann::json& value, bool may_cut) {
    if (value.is_string()) {
        auto folded = fold_for_screen(value.get_ref<const std::string&>(), {.may_cut = may_cut});
        if (folded.cut) folded.text += fmt::format(" (value of {} characters)", with_thousands(folded.characters));
        return folded.text;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(folded_value(element, true));
        return out;
    }
    if (value.is_object()) return shown_arguments(value, std::nullopt);
    return value;
}

// The rows `text` takes on a screen `columns` cells wide; a wide character
// that does not fit at the end of a row starts the next one.
std::size_t rows_of(std::string_view text, int columns) {
    std::size_t rows = 1;
    int column = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        i += step.length;
        if (step.code_point == U'\n') {
            ++rows;
            column = 0;
            continue;
        }
        const int cells = step.code_point == U'\t' ? 8 - column % 8 : util::terminal_columns(step.code_point);
        if (column + cells > columns) {
            ++rows;
            column = 0;
        }
        column += step.code_point == U'\t' ? std::min(cells, columns - column) : cells;
    }
    return rows;
}

std::string dumped(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::size_t kArgumentRows = 2;
constexpr std::size_t kShownElements = 8;

// "array of 60 elements, 301 characters".
std::string count_and_size(const nlohmann::json& value) {
    return fmt::format("{} of {} elements, {} characters", value.is_array() ? "array" : "object",
                       with_thousands(value.size()), with_thousands(util::count_chars(dumped(value))));
}

// One argument of a shell call as its row shows it, at most two rows high:
// a longer text keeps the head that fits, a larger array or object shows its
// count and size.
std::string argument_row(const std::string& key, const nlohmann::json& value, int columns) {
    const std::string head = fmt::format("  {}: ", dumped(key));
    const auto fits = [&](std::string_view shown) {
        return rows_of(head + std::string(shown) + ",", columns) <= kArgumentRows;
    };
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const auto folded = fold_for_screen(text, {.may_cut = false});
        if (std::string whole = dumped(folded.text); fits(whole)) return head + whole;
        const std::string size = fmt::format(" (value of {} characters)", with_thousands(util::count_chars(text)));
        // The longest head of the folded text that fits with the size after it.
        std::vector<std::size_t> ends;
        for (std::size_t i = 0; i < folded.text.size(); ends.push_back(i))
            i += util::decode_utf8(folded.text, i).length;
        std::size_t low = 0, high = ends.size();
        while (low < high) {
            const std::size_t mid = (low + high + 1) / 2;
            if (fits(dumped(folded.text.substr(0, ends[mid - 1]) + "...") + size))
                low = mid;
            else
                high = mid - 1;
        }
        return head + dumped(folded.text.substr(0, low == 0 ? 0 : ends[low - 1]) + "...") + size;
    }
    if (value.is_structured()) {
        if (value.size() <= kShownElements)
            if (std::string whole = dumped(folded_value(value, true)); fits(whole)) return head + whole;
        return head + count_and_size(value);
    }
    return head + dumped(value);
}

// A shell call's arguments, the keys the tool defines first and then, one row
// each, those it does not, which it never reads.
std::string shell_arguments(const nlohmann::json& arguments, int columns) {
    if (!arguments.is_object()) return dumped(folded_value(arguments, true));
    if (arguments.empty()) return "{}";
    const nlohmann::json defined = shell_tools::shell_input_schema()["properties"];
    std::vector<std::string> rows;
    for (const auto& [key, value] : arguments.items())
        if (defined.contains(key)) rows.push_back(argument_row(fold_for_screen(key, {}).text, value, columns));
    for (const auto& [key, value] : arguments.items()) {
        if (defined.contains(key)) continue;
        const std::size_t size =
            util::count_chars(value.is_string() ? value.get_ref<const std::string&>() : dumped(value));
        rows.push_back(fmt::format("  {}: {} character{} (not used)", dumped(fold_for_screen(key, {}).text),
                                   with_thousands(size), size == 1 ? "" : "s"));
    }
    std::string out = "{\n";
    for (std::size_t i = 0; i < rows.size(); ++i) out += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
    return out + "}";
}

}  // namespace

FoldedText fold_for_screen(std::string_view text, FoldRules rules) {
    FoldedText out;
    ShownText shown(rules.may_cut);
    std::string_view run;  // the blanks not shown yet
    std::size_t run_characters = 0;
    const auto end_run = [&] {
        if (run_characters >= kHidingRun) {
            // A line break may end a comment, so the marker tells it is there.
            std::size_t breaks = 0;
            for (std::size_t i = 0; i < run.size();) {
                const auto step = util::decode_utf8(run, i);
                i += step.length;
                if (is_line_break(step.code_point)) ++breaks;
            }
            const std::string marker = breaks == 0
                                           ? fmt::format("[{} blanks]", with_thousands(run_characters))
                                           : fmt::format("[{} blanks, {} line break{}]", with_thousands(run_characters),
                                                         with_thousands(breaks), breaks == 1 ? "" : "s");
            shown.add(marker, marker.size());
            out.changed = true;
        } else {
            for (std::size_t i = 0; i < run.size();) {
                const auto step = util::decode_utf8(run, i);
                const std::string_view bytes = run.substr(i, step.length);
                i += step.length;
                std::string escape;
                if (rules.escape_line_breaks && is_line_break(step.code_point))
                    escape = line_break_escape(step.code_point);
                // One zero-width or bidirectional control would pass unseen, or reorder what is shown.
                else if (!util::is_white_space(step.code_point))
                    escape = fmt::format("<U+{:04X}>", static_cast<unsigned>(step.code_point));
                if (escape.empty()) {
                    shown.add(bytes, 1);
                } else {
                    shown.add(escape, escape.size());
                    out.changed = true;
                }
            }
        }
        run = {};
        run_characters = 0;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        const std::string_view bytes = text.substr(i, step.length);
        ++out.characters;
        if (step.valid && util::is_blank(step.code_point)) {
            if (run.empty())
                run = bytes;
            else
                run = std::string_view(run.data(), run.size() + bytes.size());
            ++run_characters;
        } else {
            end_run();
            shown.add(bytes, 1);
        }
        i += step.length;
    }
    end_run();
    out.text = shown.take();
    if (shown.cut()) {
        out.text += "...";
        out.changed = out.cut = true;
    }
    return out;
}

nlohmann::json shown_arguments(const nlohmann::json& arguments, std::optional<std::string_view> subject_key) {
    if (!arguments.is_object()) return folded_value(arguments, true);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : arguments.items()) {
        std::string shown_key = fold_for_screen(key, {}).text;
        // Two keys that fold alike must both stay on the screen.
        for (int n = 2; out.contains(shown_key); ++n) shown_key = fmt::format("{} ({})", shown_key, n);
        if (subject_key && key == *subject_key)
            out[shown_key] = value;
        else
            out[shown_key] = folded_value(value, !never_cut(key));
    }
    return out;
}

std::optional<std::string_view> subject_key(const executor::ApprovalRequest& request) {
    const auto& name = request.tool_name;
    if (name == "Bash" || name == "PowerShell") return "command";
    if ((name == "Write" || name == "Edit") && request.arguments.is_object()) {
        for (const std::string_view key : {"file_path", "path"})
            if (const auto it = request.arguments.find(key); it != request.arguments.end() && it->is_string())
                return key;
    }
    return std::nullopt;
}

std::optional<std::string> subject_line(const executor::ApprovalRequest& request) {
    const auto key = subject_key(request);
    if (!key || !request.arguments.is_object()) return std::nullopt;
    const auto it = request.arguments.find(*key);
    if (it == request.arguments.end() || !it->is_string()) return std::nullopt;
    const bool command = *key == "command";
    // Shown whole, a command or a path: it is what the person approves.
    const auto folded =
        fold_for_screen(it->get_ref<const std::string&>(), {.escape_line_breaks = true, .may_cut = false});
    std::string line = fmt::format("{}: {}", command ? "Command" : "Path", folded.text);
    if (folded.changed)
        line += fmt::format(" ({} of {} characters)", command ? "command" : "path", with_thousands(folded.characters));
    return line;
}

std::string question_text(const executor::ApprovalRequest& request, ScreenSize size,
                          const std::function<std::string(std::string_view)>& shown) {
    std::string text = fmt::format("\nApproval required: {}\n", shown(request.tool_name));
    const std::string reason = request.reason.empty() ? "" : shown(fmt::format("Reason: {}\n", request.reason));
    const auto key = subject_key(request);
    const auto subject = subject_line(request);
    if (!key || *key != "command" || !subject) {
        // Padding in an argument must not push what is approved off the screen: the
        // arguments are folded and the subject comes last, just above the question.
        text += reason;
        const nlohmann::json arguments = shown_arguments(request.arguments, key);
        text += fmt::format("Arguments: {}\n",
                            shown(arguments.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
        if (subject) text += shown(*subject) + "\n";
        return text + "Allow? [y/n/m] (default: n)\n";
    }
    // A command is shown whole, with its reason just above it; when it is taller
    // than the screen, both are told again just above the question.
    text += fmt::format("Arguments: {}\n", shown(shell_arguments(request.arguments, size.columns)));
    const std::string command = shown(*subject);
    text += reason + command + "\n";
    const std::size_t command_rows = rows_of(command, size.columns);
    const std::size_t reason_rows = reason.empty() ? 0 : rows_of(reason, size.columns) - 1;
    if (command_rows + reason_rows + 1 >= static_cast<std::size_t>(size.rows)) {
        const std::size_t characters = util::count_chars(request.arguments["command"].get_ref<const std::string&>());
        text += reason + fmt::format("(command of {} lines, {} characters)\n", with_thousands(command_rows),
                                     with_thousands(characters));
    }
    return text + "Allow? [y/n/m] (default: n)\n";
}

}  // namespace orvik::cli
