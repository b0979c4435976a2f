// ExecutorEvent: what the tool executor reports about each call of a reply.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "types/message.hpp"

namespace orvik::executor {

namespace event {

struct Started {
    std::string tool_call_id;
    std::string name;
    std::string detail;
    bool operator==(const Started&) const = default;
};

struct Progress {
    std::optional<std::string> tool_call_id;
    std::string name;
    std::string message;
    nlohmann::json data;
    bool operator==(const Progress&) const = default;
};

struct Completed {
    std::string tool_call_id;
    std::string name;
    bool is_error = false;
    std::optional<std::string> detail;
    bool operator==(const Completed&) const = default;
};

struct ApprovalRequested {
    std::string tool_call_id;
    std::string name;
    std::string reason;
    bool operator==(const ApprovalRequested&) const = default;
};

struct ApprovalResolved {
    std::string tool_call_id;
    std::string name;
    std::string decision;
    bool operator==(const ApprovalResolved&) const = default;
};

struct Result {
    ToolResult result;
    bool operator==(const Result&) const = default;
};

}  // namespace event

// Per call, in this order: Started, Progress items, the approval events,
// Completed, Result.
using ExecutorEvent = std::variant<event::Started, event::Progress, event::Completed, event::ApprovalRequested,
                                   event::ApprovalResolved, event::Result>;

}  // namespace orvik::executor
