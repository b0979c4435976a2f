// Reading an MCP server's lines: which are answers, which are its own requests (and their replies).
#include "mcp/messages.hpp"

#include <cstdint>

#include "json/member.hpp"
#include "json/strict_reader.hpp"
#include "mcp/client_support.hpp"
#include "tool/harness_tags.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::mcp {
namespace {

using nlohmann::json;

// The reply to a request the server sent us: we serve nothing but ping.
json reply_to_server_request(const json& message) {
    // The id goes back exactly as it came, whatever its type. The caller must have checked that it
    // is there: reading a missing key of a const object is undefined.
    json reply = {{"id", message["id"]}, {"jsonrpc", "2.0"}};
    const json* method = orvik::json::find_member(message, "method");
    // A method that is not a string falls to the error branch too, so a request with an id gets a
    // reply in either case.
    if (method && method->is_string() && *method == "ping") {
        reply["result"] = json::object();
    } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return reply;
}

}  // namespace

std::optional<ServerMessage> read_server_message(std::string_view line) {
    // Most lines are answers: only parse twice what may be a message of the server.
    if (line.find("\"method\"") == std::string_view::npos) return std::nullopt;
    // The search above also hits "method" inside an answer's text, so the parsed top-level key
    // decides. A line that does not parse is no server message here; read_answer_line reports it.
    auto message = orvik::json::parse_strict(line);
    if (!message || !message->is_object() || !message->contains("method")) return std::nullopt;
    // Only a missing id makes a notification; an id of null is present and gets a reply.
    if (!message->contains("id")) return ServerMessage{};
    return ServerMessage{reply_to_server_request(*message)};
}

std::optional<Result<json>> read_answer_line(std::string_view line, std::uint64_t id) {
    // This check and the next two come before the id is known, so such a line fails the waiting
    // request whichever request it was meant for.
    if (!util::is_valid_utf8(line)) {
        return std::unexpected(failure("read from MCP server stdout failed: stream did not contain valid UTF-8"));
    }
    const std::string_view trimmed = util::trim_ascii_space(line);
    if (trimmed.empty()) return std::unexpected(failure("MCP server returned empty response"));
    auto message = orvik::json::parse_strict(trimmed);
    if (!message) return std::unexpected(failure("parse MCP server response failed: " + message.error().to_string()));
    if (!message->is_object() || message->contains("method")) return std::nullopt;
    const auto found = message->find("id");
    // The comparison is by JSON value: for id 7 the text "7" does not match, and neither does an
    // answer without an id.
    if (found == message->end() || *found != json(id)) return std::nullopt;
    // The key alone decides, even beside a "result". With "error": null the failure reads "MCP
    // error (code 0): unknown".
    if (const auto error = message->find("error"); error != message->end()) {
        std::int64_t code = 0;
        std::string text_part = "unknown";
        if (error->is_object()) {
            const json* code_value = orvik::json::find_member(*error, "code");
            // Non-negative numbers are parsed as unsigned, and one above INT64_MAX, such as
            // 9223372036854775808, would turn negative in the cast. It keeps code 0 instead, as
            // does a fraction or a text.
            if (code_value && code_value->is_number_integer() &&
                (!code_value->is_number_unsigned() ||
                 code_value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
                code = code_value->get<std::int64_t>();
            }
            const json* message_value = orvik::json::find_member(*error, "message");
            // The server's words reach the model: data, never the harness's tags.
            if (message_value && message_value->is_string())
                text_part = orvik::tool::defuse_harness_tags(message_value->get_ref<const std::string&>());
        }
        return std::unexpected(failure("MCP error (code " + std::to_string(code) + "): " + text_part));
    }
    const auto result = message->find("result");
    return result == message->end() ? json(nullptr) : std::move(*result);
}

std::vector<McpToolInfo> parse_tool_list(const json& result) {
    std::vector<McpToolInfo> tools;
    const json* list = orvik::json::find_member(result, "tools");
    // A result without a "tools" array counts as an empty page, not as a failure.
    if (!list || !list->is_array()) return tools;
    for (const auto& element : *list) {
        // Each element starts from these defaults and overwrites only what it holds in the right
        // type. An element that is no object still becomes an entry with an empty name, so the
        // result has as many tools as the list.
        McpToolInfo tool{{}, {}, json{{"type", "object"}}};
        if (element.is_object()) {
            if (auto name = element.find("name"); name != element.end() && name->is_string()) tool.name = *name;
            if (auto text = element.find("description"); text != element.end() && text->is_string())
                tool.description = orvik::tool::defuse_harness_tags(text->get_ref<const std::string&>());
            if (auto schema = element.find("inputSchema"); schema != element.end()) tool.input_schema = *schema;
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

}  // namespace orvik::mcp
