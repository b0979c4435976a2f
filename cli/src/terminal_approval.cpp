// Policy lookup and the console dialogue of the terminal approval handler.
#include "terminal_approval.hpp"

#include <fmt/format.h>

#include "json/strict_reader.hpp"
#include "platform/console.hpp"
#include "terminal_approval_screen.hpp"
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

}  // namespace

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
                if (!request.past_policy) return ApprovalDecision::allow();
                break;
            case config::ApprovalPolicy::AlwaysDeny:
                return ApprovalDecision::deny("policy: always deny");
            case config::ApprovalPolicy::AlwaysAsk:
                break;
        }
    }
    {
        std::unique_lock lock(prompt_mutex_);
        ++waiting_;
        const bool free = prompt_free_.wait(lock, stop, [&] { return !prompting_; });
        --waiting_;
        // A stop (Ctrl+C) ends the turn: the questions still queued are not asked.
        if (!free || stop.stop_requested()) return ApprovalDecision::deny("no input received");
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

std::size_t TerminalApprovalHandler::waiting() const {
    std::lock_guard lock(prompt_mutex_);
    return waiting_;
}

ApprovalDecision TerminalApprovalHandler::prompt(const executor::ApprovalRequest& request, std::stop_token stop) {
    // Names, reasons and arguments can come from a model or an MCP server: on a terminal
    // their control characters must not hide, redraw or reorder what is being approved.
    const auto shown = [&](const std::string& text) { return platform::shown_on(err_, text); };
    std::string text = fmt::format("\nApproval required: {}\n", shown(request.tool_name));
    if (!request.reason.empty()) text += fmt::format("Reason: {}\n", shown(request.reason));
    // Padding in an argument must not push what is approved off the screen: the
    // arguments are folded and the subject comes last, just above the question.
    const nlohmann::json arguments = shown_arguments(request.arguments, subject_key(request));
    text += fmt::format("Arguments: {}\n",
                        shown(arguments.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
    if (auto line = subject_line(request)) text += shown(*line) + "\n";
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
