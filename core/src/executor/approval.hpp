// The approval exchange's types: what an approver is asked and what it answers.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "types/message.hpp"

namespace orvik::tool {
class ConversationSnapshot;
}  // namespace orvik::tool

namespace orvik::executor {

// One question to the approver; it carries no tool call id.
struct ApprovalRequest {
    std::string tool_name;
    std::vector<std::string> tool_names;
    std::filesystem::path cwd;
    std::string reason;
    nlohmann::json arguments;
    std::shared_ptr<const tool::ConversationSnapshot> conversation;
    std::string tool_call_id;
    // The person answers, not a policy (tool::PermissionDecision::Ask's past_policy).
    bool past_policy = false;
};

struct ApprovalDecision {
    struct Allow {};
    struct Deny {
        std::string reason;
    };
    struct Modify {
        nlohmann::json arguments;
    };
    std::variant<Allow, Deny, Modify> kind;

    static ApprovalDecision allow() { return {Allow{}}; }
    static ApprovalDecision deny(std::string reason) { return {Deny{std::move(reason)}}; }
    static ApprovalDecision modify(nlohmann::json arguments) { return {Modify{std::move(arguments)}}; }

    // "Allow", "Deny { reason: \"...\" }" or "Modify { arguments: Object {...} }".
    std::string debug_text() const;
};

// The approver shared by every call of a session (the console prompt, the
// daemon's exchange). It cannot fail: an approver without an answer denies
// with a reason of its own. request_approval blocks the calling call's thread
// and should give up (answering Deny) once `stop` is requested.
class ApprovalHandler {
public:
    virtual ~ApprovalHandler() = default;
    virtual std::string debug_text() const = 0;
    virtual ApprovalDecision request_approval(ApprovalRequest request, std::stop_token stop) = 0;
};

// The debug form of a JSON value: Null, Bool(true), Number(1), String("x"),
// Array [..], Object {"k": ..}.
std::string json_debug_form(const nlohmann::json& value);

}  // namespace orvik::executor
