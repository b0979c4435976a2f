// The JSON form of turn events.
#include "runtime/turn_event.hpp"

#include <array>

namespace orvik::runtime {
namespace {

// Turns one event into a JSON object whose single key is the event's name and whose value holds
// its fields. serialize_turn_event visits the variant, which picks the matching fields overload at
// compile time, then gets the key from turn_event_name, which looks it up here by the variant's
// index. The names must therefore stand in the order of TurnEvent's alternatives: index 3 is
// ProviderUsage in both.
constexpr std::array<std::string_view, 21> kNames = {
    "TurnStarted",
    "IterationStarted",
    "ProviderRequest",
    "ProviderUsage",
    "AssistantDelta",
    "ThinkingDelta",
    "User",
    "Assistant",
    "ToolCall",
    "ToolProgress",
    "ToolCompleted",
    "ToolResult",
    "CompactionStarted",
    "CompactionCompleted",
    "TokenBudgetExceeded",
    "HookStarted",
    "HookCompleted",
    "ApprovalRequested",
    "ApprovalResolved",
    "ProviderRetry",
    "TurnFinished",
};
// Compares the counts only: two swapped names would still compile and tag both events wrongly.
static_assert(std::variant_size_v<TurnEvent> == kNames.size());

// An absent value keeps its key and becomes null. Both arms are spelled as json because the
// conditional needs one common type.
template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json fields(const event::TurnStarted& e) {
    return {{"session_id", e.session_id}, {"turn_id", e.turn_id}, {"user_input", e.user_input.str()}};
}
nlohmann::json fields(const event::IterationStarted& e) {
    return {{"iteration", e.iteration}, {"message_count", e.message_count}};
}
nlohmann::json fields(const event::ProviderRequest& e) {
    return {{"iteration", e.iteration}, {"message_count", e.message_count}, {"tool_count", e.tool_count}};
}
// The counts come from the base's to_json and the model joins them in the same flat object, where
// sorting puts it between input_tokens and output_tokens.
nlohmann::json fields(const event::ProviderUsage& e) {
    nlohmann::json out = to_json(static_cast<const TokenUsage&>(e));
    out["model"] = optional_value(e.model);
    return out;
}
// The double braces matter: a single pair of them would build an array of two strings, not an
// object.
nlohmann::json fields(const event::AssistantDelta& e) { return {{"text", e.text.str()}}; }
nlohmann::json fields(const event::ThinkingDelta& e) { return {{"text", e.text.str()}}; }
// The message's own object is the body, so blocks and role sit directly under the event's name.
nlohmann::json fields(const event::User& e) { return to_json(e.message.get()); }
nlohmann::json fields(const event::Assistant& e) { return to_json(e.message.get()); }
nlohmann::json fields(const event::ToolResult& e) { return to_json(e.message); }
nlohmann::json fields(const event::ToolCall& e) {
    return {{"tool_call_id", e.tool_call_id}, {"name", e.name}, {"detail", e.detail}};
}
// data is already JSON and goes in as it is, nested values included.
nlohmann::json fields(const event::ToolProgress& e) {
    return {
        {"tool_call_id", optional_value(e.tool_call_id)}, {"name", e.name}, {"message", e.message}, {"data", e.data}};
}
nlohmann::json fields(const event::ToolCompleted& e) {
    return {{"tool_call_id", e.tool_call_id},
            {"name", e.name},
            {"is_error", e.is_error},
            {"detail", optional_value(e.detail)}};
}
nlohmann::json fields(const event::CompactionStarted& e) { return {{"reason", e.reason}}; }
nlohmann::json fields(const event::CompactionCompleted& e) { return {{"reason", e.reason}}; }
nlohmann::json fields(const event::TokenBudgetExceeded& e) {
    return {{"used_tokens", e.used_tokens}, {"max_tokens", e.max_tokens}};
}
nlohmann::json fields(const event::HookStarted& e) { return {{"phase", e.phase}, {"name", e.name}}; }
nlohmann::json fields(const event::HookCompleted& e) {
    return {{"phase", e.phase}, {"name", e.name}, {"emitted_message", e.emitted_message}};
}
nlohmann::json fields(const event::ApprovalRequested& e) {
    return {{"tool_call_id", e.tool_call_id}, {"name", e.name}, {"reason", e.reason}};
}
nlohmann::json fields(const event::ApprovalResolved& e) {
    return {{"tool_call_id", e.tool_call_id}, {"name", e.name}, {"decision", e.decision}};
}
nlohmann::json fields(const event::ProviderRetry& e) {
    return {{"attempt", e.attempt}, {"max_retries", e.max_retries}, {"delay_ms", e.delay_ms}};
}
nlohmann::json fields(const event::TurnFinished& e) {
    return {{"stop_reason", std::string(stop_reason_name(e.stop_reason))}, {"final_text", e.final_text.str()}};
}

}  // namespace

// The event must hold a value: a valueless variant's index is variant_npos, far outside the table.
std::string_view turn_event_name(const TurnEvent& event) { return kNames[event.index()]; }

// Only JSON library exceptions become a validation error; others pass through. The caller's later
// dump() runs outside this try.
Result<nlohmann::json> serialize_turn_event(const TurnEvent& event) {
    // nlohmann::json keeps object keys in a std::map, so every level comes out sorted.
    try {
        // A new alternative needs its own fields overload, or this visit does not compile.
        nlohmann::json body = std::visit([](const auto& e) { return fields(e); }, event);
        nlohmann::json out = nlohmann::json::object();
        out[std::string(turn_event_name(event))] = std::move(body);
        return out;
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(AgentError::validation(std::string("serializing turn event: ") + error.what()));
    }
}

}  // namespace orvik::runtime
