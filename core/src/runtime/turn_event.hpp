// TurnEvent: the 21 events a turn reports, and their JSON form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "executor/events.hpp"
#include "runtime/shared.hpp"
#include "types/error.hpp"
#include "types/message.hpp"

namespace orvik::runtime {

namespace event {

struct TurnStarted {
    std::string session_id;
    std::uint64_t turn_id = 0;
    SharedText user_input;
    bool operator==(const TurnStarted&) const = default;
};
struct IterationStarted {
    std::uint64_t iteration = 0;
    std::uint64_t message_count = 0;
    bool operator==(const IterationStarted&) const = default;
};
struct ProviderRequest {
    std::uint64_t iteration = 0;
    std::uint64_t message_count = 0;
    std::uint64_t tool_count = 0;
    bool operator==(const ProviderRequest&) const = default;
};
// The reply's counts and the model that spent them.
struct ProviderUsage : TokenUsage {
    std::optional<std::string> model;
    bool operator==(const ProviderUsage&) const = default;
};
// The texts a reply can make long, and the reply itself, are shared with the history.
struct AssistantDelta {
    SharedText text;
    bool operator==(const AssistantDelta&) const = default;
};
struct ThinkingDelta {
    SharedText text;
    bool operator==(const ThinkingDelta&) const = default;
};
// The history's copy of the message, lent to the event.
struct User {
    SharedMessage message;
    bool operator==(const User&) const = default;
};
struct Assistant {
    SharedMessage message;
    bool operator==(const Assistant&) const = default;
};
struct ToolCall {
    std::string tool_call_id;
    std::string name;
    std::string detail;
    bool operator==(const ToolCall&) const = default;
};
struct ToolProgress {
    std::optional<std::string> tool_call_id;
    std::string name;
    std::string message;
    nlohmann::json data;  // null when the tool sent none
    bool operator==(const ToolProgress&) const = default;
};
struct ToolCompleted {
    std::string tool_call_id;
    std::string name;
    bool is_error = false;
    std::optional<std::string> detail;
    bool operator==(const ToolCompleted&) const = default;
};
struct ToolResult {
    Message message;
    bool operator==(const ToolResult&) const = default;
};
struct CompactionStarted {
    std::string reason;
    bool operator==(const CompactionStarted&) const = default;
};
struct CompactionCompleted {
    std::string reason;
    bool operator==(const CompactionCompleted&) const = default;
};
struct TokenBudgetExceeded {
    std::uint64_t used_tokens = 0;
    std::uint64_t max_tokens = 0;
    bool operator==(const TokenBudgetExceeded&) const = default;
};
struct HookStarted {
    std::string phase;
    std::string name;
    bool operator==(const HookStarted&) const = default;
};
struct HookCompleted {
    std::string phase;
    std::string name;
    bool emitted_message = false;
    bool operator==(const HookCompleted&) const = default;
};
// The executor's own events, passed on as they are.
using ApprovalRequested = executor::event::ApprovalRequested;
using ApprovalResolved = executor::event::ApprovalResolved;
struct ProviderRetry {
    std::uint64_t attempt = 0;
    std::uint64_t max_retries = 0;
    std::uint64_t delay_ms = 0;
    // What failed ("HTTP 429", "timeout"), for the console's note; not serialized.
    std::string cause;
    bool operator==(const ProviderRetry&) const = default;
};
struct TurnFinished {
    StopReason stop_reason = StopReason::EndTurn;
    SharedText final_text;
    bool operator==(const TurnFinished&) const = default;
};

}  // namespace event

// Variant order is the system's: the index is the event's number.
using TurnEvent =
    std::variant<event::TurnStarted, event::IterationStarted, event::ProviderRequest, event::ProviderUsage,
                 event::AssistantDelta, event::ThinkingDelta, event::User, event::Assistant, event::ToolCall,
                 event::ToolProgress, event::ToolCompleted, event::ToolResult, event::CompactionStarted,
                 event::CompactionCompleted, event::TokenBudgetExceeded, event::HookStarted, event::HookCompleted,
                 event::ApprovalRequested, event::ApprovalResolved, event::ProviderRetry, event::TurnFinished>;

// "TurnStarted", "IterationStarted", ...
std::string_view turn_event_name(const TurnEvent& event);

// The externally tagged JSON form: {"<Variant>": {fields, keys sorted, absent values null}}.
Result<nlohmann::json> serialize_turn_event(const TurnEvent& event);

}  // namespace orvik::runtime
