// Folding a call's arguments for the approval question, and the subject line below them.
#include "terminal_approval_screen.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "executor/approval.hpp"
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

}  // namespace

FoldedText fold_for_screen(std::string_view text, FoldRules rules) {
    FoldedText out;
    ShownText shown(rules.may_cut);
    std::string_view run;  // the blanks not shown yet
    std::size_t run_characters = 0;
    const auto end_run = [&] {
        if (run_characters >= kHidingRun) {
            const std::string marker = fmt::format("[{} blanks]", with_thousands(run_characters));
            shown.add(marker, marker.size());
            out.changed = true;
        } else {
            for (std::size_t i = 0; i < run.size();) {
                const auto step = util::decode_utf8(run, i);
                const std::string_view bytes = run.substr(i, step.length);
                i += step.length;
                if (rules.escape_line_breaks && is_line_break(step.code_point)) {
                    const std::string escape = line_break_escape(step.code_point);
                    shown.add(escape, escape.size());
                    out.changed = true;
                } else {
                    shown.add(bytes, 1);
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
        if (step.valid && util::is_white_space(step.code_point)) {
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
    // A path is shown whole: the file it names is what the person approves.
    const auto folded =
        fold_for_screen(it->get_ref<const std::string&>(), {.escape_line_breaks = true, .may_cut = command});
    std::string line = fmt::format("{}: {}", command ? "Command" : "Path", folded.text);
    if (folded.changed)
        line += fmt::format(" ({} of {} characters)", command ? "command" : "path", with_thousands(folded.characters));
    return line;
}

}  // namespace orvik::cli
