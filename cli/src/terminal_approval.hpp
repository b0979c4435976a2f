// The console approval handler of the one-shot and chat modes: configured policies, then a y/n/m prompt.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/file_config.hpp"
#include "config/policy.hpp"
#include "executor/approval.hpp"

namespace orvik::platform {
class ConsoleInput;
}

namespace orvik::cli {

// Decides by the approval policies of the configuration and asks the person
// at the console when the policy is to ask (or there are no policies). Asks
// one request at a time: a second call waits until the first prompt is
// answered, so two prompts never compete for the same answer line. Shared by
// the agent configuration and all its copies.
class TerminalApprovalHandler final : public executor::ApprovalHandler {
public:
    TerminalApprovalHandler(std::optional<config::PolicyConfig> policy, platform::ConsoleInput& input, std::FILE* err);

    std::string debug_text() const override;
    executor::ApprovalDecision request_approval(executor::ApprovalRequest request, std::stop_token stop) override;
    // Requests waiting for the prompt on screen to be answered: a test waits for one before it looks.
    std::size_t waiting() const;

private:
    executor::ApprovalDecision prompt(const executor::ApprovalRequest& request, std::stop_token stop);
    void say(std::string_view text) const;

    std::optional<config::PolicyConfig> policy_;
    platform::ConsoleInput& input_;
    std::FILE* err_;
    mutable std::mutex prompt_mutex_;
    std::condition_variable_any prompt_free_;
    bool prompting_ = false;
    std::size_t waiting_ = 0;
};

// The handler for the console modes: one over standard input and standard
// error when standard input is a terminal, else none.
std::shared_ptr<executor::ApprovalHandler> make_console_approval_handler(const config::FileConfig& config);

}  // namespace orvik::cli
