// The conversation model: messages, content blocks, tool calls and results,
// stop reasons and token usage, with their JSON form.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvik {

enum class Role { System, User, Assistant, Tool };

// "System", "User", "Assistant", "Tool": the JSON form and display name.
std::string_view role_name(Role role);

struct TextBlock {
    std::string text;
    bool operator==(const TextBlock&) const = default;
};

struct ThinkingBlock {
    std::string text;
    std::optional<std::string> signature;
    bool is_redacted = false;
    bool operator==(const ThinkingBlock&) const = default;
};

// A model's request to run a tool; `name` is as the model wrote it.
struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;
    bool operator==(const ToolCall&) const = default;
};

// The outcome of one call; `content` holds the tool-error object when is_error.
struct ToolResult {
    std::string tool_call_id;
    std::string name;
    nlohmann::json content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
};

// Variant order is the system's: Text, ToolCall, ToolResult, Thinking.
using ContentBlock = std::variant<TextBlock, ToolCall, ToolResult, ThinkingBlock>;

// What the history estimate learned about a message, kept with it so that a
// long history is measured once instead of on every request. Not part of the
// message's value: copies carry it, comparisons and the JSON form ignore it.
// Code that edits a message's blocks in place calls forget(). Filled by the
// one thread that owns the history.
struct MessageMeasure {
    mutable std::optional<std::uint64_t> bytes;
    mutable std::uint64_t counter = 0;  // the id of the counter whose count `tokens` is; 0 for none
    mutable std::uint64_t tokens = 0;

    void forget() const {
        bytes.reset();
        counter = 0;
    }
    bool operator==(const MessageMeasure&) const { return true; }
};

struct Message {
    Role role = Role::User;
    std::vector<ContentBlock> blocks;
    MessageMeasure measure{};

    bool operator==(const Message&) const = default;

    // The Text blocks joined with "\n"; other blocks add nothing.
    std::string text() const;

    static Message user(std::string text);
    static Message assistant(std::string text);
    static Message system(std::string text);
    // One Tool message holding one ToolResult block per record, in order.
    static Message tool_results(std::vector<ToolResult> results);
};

enum class StopReason { EndTurn, ToolUse };

// "EndTurn" or "ToolUse".
std::string_view stop_reason_name(StopReason reason);

// Usage counters of one reply; an absent optional was not reported (not zero).
struct TokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::uint64_t> prompt_cache_hit_tokens;
    std::optional<std::uint64_t> prompt_cache_miss_tokens;
    std::optional<std::uint64_t> reasoning_tokens;
    bool operator==(const TokenUsage&) const = default;
};

// JSON forms: objects with sorted keys, optional values as null, blocks
// externally tagged ({"Text": {...}}).
nlohmann::json to_json(const ContentBlock& block);
nlohmann::json to_json(const Message& message);
nlohmann::json to_json(const TokenUsage& usage);

}  // namespace orvik
