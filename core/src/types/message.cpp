/*
 * Builds messages for the four roles, reads their plain text back, and turns messages, blocks and
 * token usage into JSON. The makers move their text or results into blocks, and to_json for a
 * message converts those blocks one by one through the overload for a single block. The names
 * given by role_name() become part of that JSON, so changing one changes the output.
 */
#include "types/message.hpp"

namespace orvik {

// The switch has no default, so a compiler can warn when a new role lacks a case. The return after
// it is reached only by a value outside the enum.
std::string_view role_name(Role role) {
    switch (role) {
        case Role::System: return "System";
        case Role::User: return "User";
        case Role::Assistant: return "Assistant";
        case Role::Tool: return "Tool";
    }
    return "User";
}

// Whatever is not EndTurn reads "ToolUse", so a further stop reason needs its own test here.
std::string_view stop_reason_name(StopReason reason) {
    return reason == StopReason::EndTurn ? "EndTurn" : "ToolUse";
}

// Only text blocks count: "a", a tool call, "b" gives "a\nb". The flag, not the length of `out`,
// decides on the newline, so an empty first block still gets its separator.
std::string Message::text() const {
    std::string out;
    bool first = true;
    for (const auto& block : blocks) {
        if (const auto* text = std::get_if<TextBlock>(&block)) {
            if (!first) out += '\n';
            out += text->text;
            first = false;
        }
    }
    return out;
}

namespace {

// One text block, moved in: a braced list would copy it, and a prompt can be the size of a file.
Message text_message(Role role, std::string text) {
    Message message{role, {}};
    message.blocks.emplace_back(TextBlock{std::move(text)});
    return message;
}

}  // namespace

Message Message::user(std::string text) { return text_message(Role::User, std::move(text)); }
Message Message::assistant(std::string text) { return text_message(Role::Assistant, std::move(text)); }
Message Message::system(std::string text) { return text_message(Role::System, std::move(text)); }

// Keeps the order of the results, one block for each; an empty list gives a Tool message without
// blocks.
Message Message::tool_results(std::vector<ToolResult> results) {
    Message message{Role::Tool, {}};
    message.blocks.reserve(results.size());
    for (auto& result : results) message.blocks.emplace_back(std::move(result));
    return message;
}

namespace {

// An absent value becomes null, so its key stays in the object.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// A block becomes an object with one key naming its kind, as in {"Text": {"text": "hi"}}. The last
// branch takes whatever is not matched before it, which is the thinking block.
nlohmann::json to_json(const ContentBlock& block) {
    using nlohmann::json;
    return std::visit(
        [](const auto& b) -> json {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, TextBlock>) {
                // nlohmann::json reads a braced list of pairs that start with a string as an
                // object; both levels depend on that.
                return json{{"Text", json{{"text", b.text}}}};
            } else if constexpr (std::is_same_v<B, ToolCall>) {
                return json{{"ToolCall", json{{"arguments", b.arguments}, {"id", b.id}, {"name", b.name}}}};
            } else if constexpr (std::is_same_v<B, ToolResult>) {
                return json{{"ToolResult", json{{"content", b.content},
                                                {"is_error", b.is_error},
                                                {"name", b.name},
                                                {"tool_call_id", b.tool_call_id}}}};
            } else {
                return json{{"Thinking", json{{"is_redacted", b.is_redacted},
                                              {"signature", optional_json(b.signature)},
                                              {"text", b.text}}}};
            }
        },
        block);
}

nlohmann::json to_json(const Message& message) {
    // Starting from an array, not a default json value, makes a message without blocks give [] and
    // not null.
    auto blocks = nlohmann::json::array();
    for (const auto& block : message.blocks) blocks.push_back(to_json(block));
    return nlohmann::json{{"blocks", std::move(blocks)}, {"role", role_name(message.role)}};
}

// Counts that were not set are written as null, which keeps them apart from a real 0.
nlohmann::json to_json(const TokenUsage& usage) {
    return nlohmann::json{{"input_tokens", usage.input_tokens},
                          {"output_tokens", usage.output_tokens},
                          {"prompt_cache_hit_tokens", optional_json(usage.prompt_cache_hit_tokens)},
                          {"prompt_cache_miss_tokens", optional_json(usage.prompt_cache_miss_tokens)},
                          {"reasoning_tokens", optional_json(usage.reasoning_tokens)},
                          {"total_tokens", optional_json(usage.total_tokens)}};
}

}  // namespace orvik
