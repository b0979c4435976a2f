// Policy lookup and the console dialogue of the terminal approval handler.
#include "terminal_approval.hpp"

#include <fmt/format.h>

#include "json/strict_reader.hpp"
#include "platform/console.hpp"
#include "util/debug_text.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::cli {
namespace {

using executor::ApprovalDecision;

std::string_view policy_name(config::ApprovalPolicy policy) {
    switch (policy) {
        case config::ApprovalPolicy::AlwaysAllow:
            return "AlwaysAllow";
        case config::ApprovalPolicy::AlwaysAsk:
            return "AlwaysAsk";
        case config::ApprovalPolicy::AlwaysDeny:
            return "AlwaysDeny";
    }
    return "AlwaysAsk";
}

// The answer line, or nullopt for end of input, a failed read, bad UTF-8 or a stop.
std::optional<std::string> read_answer(platform::ConsoleInput& input, std::stop_token stop, bool& failed) {
    auto read = input.read_line(stop);
    failed = std::holds_alternative<platform::InputError>(read);
    auto* line = std::get_if<platform::InputLine>(&read);
    if (!line) return std::nullopt;
    if (!util::is_valid_utf8(line->text)) {
        failed = true;
        return std::nullopt;
    }
    return std::string(util::trim_white_space(line->text));
}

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

}  // namespace

std::optional<std::string> long_command_line(std::string_view command) {
    constexpr std::size_t kShown = 300;
    constexpr std::size_t kHidingRun = 20;
    std::string shown;
    std::size_t characters = 0, run = 0, longest_run = 0;
    bool line_break = false, blank_pending = false;
    for (std::size_t i = 0; i < command.size();) {
        const auto step = util::decode_utf8(command, i);
        const char32_t c = step.valid ? step.code_point : 0xFFFD;
        const std::string_view bytes = command.substr(i, step.length);
        i += step.length;
        const bool kept = characters++ < kShown;
        if (is_line_break(c)) {
            line_break = true;
            run = 0;
            // Folded into the line, a break must still show: after it runs another command.
            if (kept)
                shown += c == U'\n'   ? std::string("\\n")
                         : c == U'\r' ? std::string("\\r")
                                      : fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
            blank_pending = false;
            continue;
        }
        if (util::is_white_space(c)) {
            longest_run = std::max(longest_run, ++run);
            if (kept) blank_pending = true;
            continue;
        }
        run = 0;
        if (!kept) continue;
        if (blank_pending) shown.push_back(' ');
        blank_pending = false;
        shown += bytes;
    }
    if (characters <= kShown && longest_run < kHidingRun && !line_break) return std::nullopt;
    if (blank_pending) shown.push_back(' ');
    if (characters > kShown) shown += "...";
    return fmt::format("Command: {} (command of {} characters)", shown, with_thousands(characters));
}

TerminalApprovalHandler::TerminalApprovalHandler(std::optional<config::PolicyConfig> policy,
                                                 platform::ConsoleInput& input, std::FILE* err)
    : policy_(std::move(policy)), input_(input), err_(err) {}

std::string TerminalApprovalHandler::debug_text() const {
    if (!policy_) return "TerminalApprovalHandler { policy: None }";
    std::string entries;
    for (const auto& [name, policy] : policy_->policies) {
        if (!entries.empty()) entries += ", ";
        entries += fmt::format("{}: {}", util::debug_quote(name), policy_name(policy));
    }
    return fmt::format("TerminalApprovalHandler {{ policy: Some(PolicyConfig {{ default: {}, policies: {{{}}} }}) }}",
                       policy_name(policy_->default_policy), entries);
}

void TerminalApprovalHandler::say(std::string_view text) const {
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fflush(err_);
}

ApprovalDecision TerminalApprovalHandler::request_approval(executor::ApprovalRequest request, std::stop_token stop) {
    if (policy_) {
        switch (policy_->policy_for(request.tool_name, request.tool_names)) {
            case config::ApprovalPolicy::AlwaysAllow:
                return ApprovalDecision::allow();
            case config::ApprovalPolicy::AlwaysDeny:
                return ApprovalDecision::deny("policy: always deny");
            case config::ApprovalPolicy::AlwaysAsk:
                break;
        }
    }
    {
        std::unique_lock lock(prompt_mutex_);
        // A stop (Ctrl+C) ends the turn: the questions still queued are not asked.
        if (!prompt_free_.wait(lock, stop, [&] { return !prompting_; }) || stop.stop_requested())
            return ApprovalDecision::deny("no input received");
        prompting_ = true;
    }
    ApprovalDecision decision = prompt(request, stop);
    {
        std::lock_guard lock(prompt_mutex_);
        prompting_ = false;
    }
    prompt_free_.notify_one();
    return decision;
}

ApprovalDecision TerminalApprovalHandler::prompt(const executor::ApprovalRequest& request, std::stop_token stop) {
    // Names, reasons and arguments can come from a model or an MCP server: on a terminal
    // their control characters must not hide, redraw or reorder what is being approved.
    const auto shown = [&](const std::string& text) { return platform::shown_on(err_, text); };
    std::string text = fmt::format("\nApproval required: {}\n", shown(request.tool_name));
    if (!request.reason.empty()) text += fmt::format("Reason: {}\n", shown(request.reason));
    text += fmt::format("Arguments: {}\n",
                        shown(request.arguments.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
    if (request.tool_name == "Bash" || request.tool_name == "PowerShell") {
        const auto command = request.arguments.find("command");
        if (command != request.arguments.end() && command->is_string())
            if (auto line = long_command_line(command->get_ref<const std::string&>()))
                text += shown(*line) + "\n";
    }
    text += "Allow? [y/n/m] (default: n)\n";
    // Only keys pressed after the question answer it: not a "y" typed ahead, nor a pasted line.
    input_.discard_pending();
    say(text);

    bool failed = false;
    const auto answer = read_answer(input_, stop, failed);
    if (!answer) return ApprovalDecision::deny("no input received");
    const std::string lower = util::to_lower(*answer);
    if (lower == "y" || lower == "yes") return ApprovalDecision::allow();
    if (lower != "m" && lower != "modify") return ApprovalDecision::deny("user denied");

    say("Enter modified arguments as JSON (empty to deny):\n");
    const auto modified = read_answer(input_, stop, failed);
    if (failed) return ApprovalDecision::deny("failed to read modification");
    if (!modified || modified->empty()) return ApprovalDecision::deny("modification cancelled");
    auto parsed = json::parse_strict(*modified);
    if (!parsed) {
        say(fmt::format("Invalid JSON: {}\n", parsed.error().to_string()));
        return ApprovalDecision::deny("invalid modified arguments");
    }
    return ApprovalDecision::modify(std::move(*parsed));
}

std::shared_ptr<executor::ApprovalHandler> make_console_approval_handler(const config::FileConfig& config) {
    auto& input = platform::ConsoleInput::standard();
    if (!input.is_terminal()) return nullptr;
    return std::make_shared<TerminalApprovalHandler>(config::build_policy_config(config), input, stderr);
}

}  // namespace orvik::cli
