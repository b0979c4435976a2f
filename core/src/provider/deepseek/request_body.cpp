// Building DeepSeek request bodies from chat requests.
#include "provider/deepseek/request_body.hpp"

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace orvik::deepseek {
namespace {

using nlohmann::json;

std::string text_of(const Message& message) {
    std::string text;
    bool first = true;
    for (const auto& block : message.blocks) {
        if (const auto* t = std::get_if<TextBlock>(&block)) {
            if (!first) text += '\n';
            text += t->text;
            first = false;
        }
    }
    return text;
}

}  // namespace

std::string join_base_url(std::string_view base, std::string_view version, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    const std::string endpoint = "/" + std::string(version) + "/" + std::string(path);
    if (base.ends_with(endpoint)) return std::string(base);
    if (base.ends_with("/v1"))
        base.remove_suffix(3);
    else if (base.ends_with("/beta"))
        base.remove_suffix(5);
    return std::string(base) + endpoint;
}

json convert_tool_call_to_deepseek(const ToolCall& call) {
    return {{"id", call.id},
            {"type", "function"},
            {"function", {{"name", call.name}, {"arguments", orvik::json::dump(call.arguments)}}}};
}

json convert_tool_result_to_deepseek(const ToolResult& result) {
    return {{"role", "tool"}, {"tool_call_id", result.tool_call_id}, {"content", orvik::json::dump(result.content)}};
}

json convert_tool_definition_to_deepseek(const ToolDefinition& definition) {
    return {{"type", "function"},
            {"function",
             {{"name", definition.name},
              {"description", definition.description},
              {"parameters", definition.input_schema}}}};
}

std::vector<json> convert_message_to_deepseek(const Message& message) {
    switch (message.role) {
        case Role::System:
            return {json{{"role", "system"}, {"content", text_of(message)}}};
        case Role::User:
            return {json{{"role", "user"}, {"content", text_of(message)}}};
        case Role::Assistant: {
            json out = {{"role", "assistant"}};
            if (std::string text = text_of(message); !text.empty()) out["content"] = std::move(text);
            json calls = json::array();
            for (const auto& block : message.blocks)
                if (const auto* call = std::get_if<ToolCall>(&block))
                    calls.push_back(convert_tool_call_to_deepseek(*call));
            if (!calls.empty()) out["tool_calls"] = std::move(calls);
            return {std::move(out)};
        }
        case Role::Tool: {
            std::vector<json> out;
            for (const auto& block : message.blocks)
                if (const auto* result = std::get_if<ToolResult>(&block))
                    out.push_back(convert_tool_result_to_deepseek(*result));
            return out;
        }
    }
    return {};
}

json build_deepseek_request_body(std::string_view model, const provider::ChatRequest& request, bool stream,
                                 const DeepSeekRequestOptions& options) {
    json messages = json::array();
    for (const auto& message : request.messages)
        for (auto& converted : convert_message_to_deepseek(message)) messages.push_back(std::move(converted));

    std::optional<std::string> system;
    if (request.system_prompt) {
        system = *request.system_prompt;
    } else if (request.system_sections) {
        std::string joined;
        for (std::size_t i = 0; i < request.system_sections->size(); ++i) {
            if (i) joined += "\n\n";
            joined += (*request.system_sections)[i].text;
        }
        system = std::move(joined);
    }
    if (system && (messages.empty() || messages[0].value("role", json()) != "system"))
        messages.insert(messages.begin(), json{{"role", "system"}, {"content", *system}});

    json body = json::object();
    body["model"] = model;
    if (options.prefix) messages.push_back({{"role", "assistant"}, {"content", *options.prefix}, {"prefix", true}});
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools) tools.push_back(convert_tool_definition_to_deepseek(tool));
        body["tools"] = std::move(tools);
    }
    if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
    const std::uint32_t budget = request.max_tokens ? (*request.max_tokens == 0 ? 0 : *request.max_tokens - 1) : 127999;
    if (request.hint == provider::ReasoningHint::Thinking || request.hint == provider::ReasoningHint::Recovery)
        body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
    if (options.json_object) body["response_format"] = {{"type", "json_object"}};
    if (options.stop) body["stop"] = *options.stop;
    if (stream) {
        body["stream"] = true;
        body["stream_options"] = {{"include_usage", true}};
    }
    return body;
}

}  // namespace orvik::deepseek
