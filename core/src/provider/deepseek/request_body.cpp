// Building DeepSeek request bodies from chat requests.
#include "provider/deepseek/request_body.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace orvik::deepseek {
namespace {

using nlohmann::json;

// The separator depends on whether a Text block came before, not on whether text is empty, so two
// empty blocks give "\n" and blocks "a" and "b" give "a\nb". Blocks of other kinds are skipped,
// and a message without Text blocks gives "".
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

// The one Text block of a message, or null when it has none or several.
const std::string* only_text(const Message& message) {
    const std::string* found = nullptr;
    for (const auto& block : message.blocks) {
        if (const auto* t = std::get_if<TextBlock>(&block)) {
            // A second Text block makes the result null, which sends the caller to text_of for the
            // joined copy. The pointer otherwise returned refers into the message and is valid
            // only as long as that block is.
            if (found) return nullptr;
            found = &t->text;
        }
    }
    return found;
}

// A set system_prompt wins over the sections, even when it is empty. The result tells "no system
// text" (nullopt) from "empty system text": an empty prompt or an empty section list still leads
// to a system message with "" as its content. build_deepseek_request_body applies the same rule in
// its own code, so the two must change together.
std::optional<std::string> system_text(const provider::ChatRequest& request) {
    if (request.system_prompt) return *request.system_prompt;
    if (!request.system_sections) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < request.system_sections->size(); ++i) {
        if (i) joined += "\n\n";
        joined += (*request.system_sections)[i].text;
    }
    return joined;
}

// Whether the first message sent is a system one; a Tool message without results sends nothing.
bool starts_with_system(std::span<const Message> messages) {
    for (const auto& message : messages) {
        // The first message that is not a Tool one decides, since System, User and Assistant
        // messages are written even when they have no blocks. A Tool message ends the search only
        // if it holds a result, because that result would then be the first item sent.
        if (message.role != Role::Tool) return message.role == Role::System;
        for (const auto& block : message.blocks)
            if (std::holds_alternative<ToolResult>(block)) return false;
    }
    return false;
}

// The budget stays one below max_tokens, so 1000 gives 999. Zero is handled apart because the
// unsigned subtraction would wrap to 4294967295. Without a limit the budget is 127999, the same as
// for a max_tokens of 128000.
std::uint32_t thinking_budget(const provider::ChatRequest& request) {
    return request.max_tokens ? (*request.max_tokens == 0 ? 0 : *request.max_tokens - 1) : 127999;
}

// The body's members in the order of a tree's sorted keys, to `out`; a text block is
// written from where it is, and only a message of several is joined first.
class BodyWriter {
public:
    explicit BodyWriter(orvik::json::PieceWriter& out) : out_(out) {}

    // The members must be written in alphabetical order to match the dump of the tree, so a new
    // key has to go in at its sorted place. "messages" and "model" are written in all cases:
    // max_tokens before them can therefore carry a trailing comma, and the optional members after
    // them a leading one.
    void body(std::string_view model, std::span<const Message> messages, const provider::ChatRequest& request,
              bool stream, const DeepSeekRequestOptions& options) {
        out_.raw("{");
        if (request.max_tokens) out_.raw("\"max_tokens\":").raw(std::to_string(*request.max_tokens)).raw(",");
        out_.raw("\"messages\":[");
        first_ = true;
        const auto system = system_text(request);
        // The request's system text is dropped when the history already opens with a system
        // message, so the body does not start with two of them.
        if (system && !starts_with_system(messages)) role_content("system", *system);
        for (const auto& message : messages) this->message(message);
        if (options.prefix) {
            item();
            out_.raw("{\"content\":").string(*options.prefix).raw(",\"prefix\":true,\"role\":\"assistant\"}");
        }
        out_.raw("],\"model\":").string(model);
        if (options.json_object) out_.raw(",\"response_format\":{\"type\":\"json_object\"}");
        if (options.stop) {
            out_.raw(",\"stop\":[");
            for (std::size_t i = 0; i < options.stop->size(); ++i) {
                if (i) out_.raw(",");
                out_.string((*options.stop)[i]);
            }
            out_.raw("]");
        }
        if (stream) out_.raw(",\"stream\":true,\"stream_options\":{\"include_usage\":true}");
        if (request.hint == provider::ReasoningHint::Thinking || request.hint == provider::ReasoningHint::Recovery)
            out_.raw(",\"thinking\":{\"budget_tokens\":")
                .raw(std::to_string(thinking_budget(request)))
                .raw(",\"type\":\"enabled\"}");
        if (!request.tools.empty()) {
            out_.raw(",\"tools\":[");
            // The messages array has used up the flag by now; without this reset the first tool
            // would be written with a comma before it.
            first_ = true;
            for (const auto& tool : request.tools) {
                item();
                out_.raw("{\"function\":{\"description\":").string(tool.description);
                // The schema is spliced in as JSON text, so it becomes a nested object and not a
                // quoted string as the arguments of a call do.
                out_.raw(",\"name\":").string(tool.name).raw(",\"parameters\":").raw(tool.input_schema.text());
                out_.raw("},\"type\":\"function\"}");
            }
            out_.raw("]");
        }
        out_.raw("}");
    }

private:
    // Must run once before an array element is written, and not for an element that is then left
    // out, or a stray comma would remain.
    void item() {
        if (!first_) out_.raw(",");
        first_ = false;
    }

    void role_content(std::string_view role, std::string_view content) {
        item();
        // The role goes between the quotes without escaping, so it has to be a plain word such as
        // "system"; the content takes the escaping path through string().
        out_.raw("{\"content\":").string(content).raw(",\"role\":\"").raw(role).raw("\"}");
    }

    void text(const Message& message) {
        if (const std::string* one = only_text(message))
            out_.string(*one);
        else
            out_.string(text_of(message));
    }

    void message(const Message& message) {
        switch (message.role) {
            case Role::System:
            case Role::User:
                item();
                out_.raw("{\"content\":");
                text(message);
                out_.raw(message.role == Role::System ? ",\"role\":\"system\"}" : ",\"role\":\"user\"}");
                return;
            case Role::Assistant: {
                item();
                out_.raw("{");
                // As text_of would have it: two empty texts still join to a line break.
                const auto texts = std::ranges::count_if(
                    message.blocks, [](const ContentBlock& block) { return std::holds_alternative<TextBlock>(block); });
                const std::string* one = only_text(message);
                // This matches the tree's test for a non-empty joined text without building that
                // text. Two or more blocks hold at least one "\n" between them, so they count as
                // non-empty; a single block counts only if it has characters. Otherwise the
                // content key is left out.
                if (texts > 1 || (one && !one->empty())) {
                    out_.raw("\"content\":");
                    text(message);
                    out_.raw(",");
                }
                // The role is written for all assistant messages, which is why content before it
                // ends with a comma and tool_calls after it starts with one.
                out_.raw("\"role\":\"assistant\"");
                bool any_call = false;
                for (const auto& block : message.blocks) {
                    const auto* call = std::get_if<ToolCall>(&block);
                    if (!call) continue;
                    // The array is opened at the first call found, so a message without calls gets
                    // no tool_calls key at all instead of an empty list.
                    out_.raw(any_call ? "," : ",\"tool_calls\":[");
                    any_call = true;
                    // The arguments are sent as a string that holds JSON text: {"b":1} is written
                    // as "{\"b\":1}". convert_tool_call_to_deepseek gets the same effect by
                    // storing the result of json::dump as a string.
                    out_.raw("{\"function\":{\"arguments\":").dumped_string(call->arguments);
                    out_.raw(",\"name\":").string(call->name).raw("},\"id\":").string(call->id);
                    out_.raw(",\"type\":\"function\"}");
                }
                if (any_call) out_.raw("]");
                out_.raw("}");
                return;
            }
            case Role::Tool:
                for (const auto& block : message.blocks) {
                    const auto* result = std::get_if<ToolResult>(&block);
                    if (!result) continue;
                    // Called inside the loop because one Tool message becomes as many array items
                    // as it has results, and none when it has no results.
                    item();
                    out_.raw("{\"content\":").dumped_string(result->content);
                    out_.raw(",\"role\":\"tool\",\"tool_call_id\":").string(result->tool_call_id).raw("}");
                }
                return;
        }
    }

    // Held by reference, so the PieceWriter must outlive this object. Finishing it is left to the
    // caller.
    orvik::json::PieceWriter& out_;
    bool first_ = true;
};

}  // namespace

std::string write_deepseek_request_body(std::string_view model, const provider::ChatRequest& request, bool stream,
                                        const DeepSeekRequestOptions& options) {
    return write_deepseek_request_body(model, request.messages, request, stream, options);
}

std::string write_deepseek_request_body(std::string_view model, std::span<const Message> messages,
                                        const provider::ChatRequest& request, bool stream,
                                        const DeepSeekRequestOptions& options) {
    // Measured first and then written into a buffer of that size: a growing one would
    // copy a body of many megabytes at each doubling.
    constexpr std::size_t kPiece = 64 << 10;
    std::size_t size = 0;
    {
        // The first pass adds up piece sizes and keeps no text. Both passes must get the same
        // arguments and options, or the reserved size would not fit what is written. finish() ends
        // the pass before size is used.
        orvik::json::PieceWriter counter(kPiece, [&](std::string_view piece) { size += piece.size(); });
        BodyWriter(counter).body(model, messages, request, stream, options);
        counter.finish();
    }
    std::string body;
    body.reserve(size);
    orvik::json::PieceWriter writer(kPiece, [&](std::string_view piece) { body.append(piece); });
    BodyWriter(writer).body(model, messages, request, stream, options);
    writer.finish();
    return body;
}

std::string join_base_url(std::string_view base, std::string_view version, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // Slashes at the joints are already trimmed, so version "v1" and path "/user/balance/" give
    // "/v1/user/balance".
    const std::string endpoint = "/" + std::string(version) + "/" + std::string(path);
    // This test has to come before a version is cut off. A base that ends with some other endpoint
    // is not caught here and is treated as a plain prefix.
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

// The content is dumped to JSON text even when it is a plain string, so "file text" is sent with
// its own quotes inside the string. BodyWriter mirrors this with dumped_string.
json convert_tool_result_to_deepseek(const ToolResult& result) {
    return {{"role", "tool"}, {"tool_call_id", result.tool_call_id}, {"content", orvik::json::dump(result.content)}};
}

json convert_tool_definition_to_deepseek(const ToolDefinition& definition) {
    return {{"type", "function"},
            {"function",
             {{"name", definition.name},
              {"description", definition.description},
              {"parameters", *definition.input_schema}}}};
}

// System, User and Assistant messages give exactly one element, with User and System content kept
// even when empty. A Tool message gives one element per result and may give none, so callers must
// not assume that an element exists.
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
    // The test looks at the converted messages, where Tool messages without results have already
    // vanished; starts_with_system repeats that by hand for the written body. The empty() check
    // comes first because messages[0] needs an element.
    if (system && (messages.empty() || messages[0].value("role", json()) != "system"))
        messages.insert(messages.begin(), json{{"role", "system"}, {"content", *system}});

    json body = json::object();
    body["model"] = model;
    // The prefix has to be the last message and must be added before messages is moved into the
    // body on the next step.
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
    // A stop list that is set but empty still produces the key, with [] as its value.
    if (options.stop) body["stop"] = *options.stop;
    if (stream) {
        body["stream"] = true;
        body["stream_options"] = {{"include_usage", true}};
    }
    return body;
}

}  // namespace orvik::deepseek
