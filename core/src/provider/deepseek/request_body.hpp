// The DeepSeek endpoint URLs and the JSON body of a chat-completions request.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/traits.hpp"

namespace orvik::deepseek {

// Body switches that the provider operations always leave off.
struct DeepSeekRequestOptions {
    std::optional<std::string> prefix;
    std::optional<std::vector<std::string>> stop;
    bool json_object = false;
};

// base + "/" + version + "/" + path, without doubling a trailing "/v1" or
// "/beta" and leaving a base that already ends with the endpoint as it is.
std::string join_base_url(std::string_view base, std::string_view version, std::string_view path);

// The request body; a nlohmann::json object keeps its keys sorted.
nlohmann::json build_deepseek_request_body(std::string_view model, const provider::ChatRequest& request, bool stream,
                                           const DeepSeekRequestOptions& options = {});

// The same body as its compact JSON text, written straight from the request: a
// history holding a text of many megabytes is not copied into a tree first. The
// bytes are those of json::dump(build_deepseek_request_body(...)).
std::string write_deepseek_request_body(std::string_view model, const provider::ChatRequest& request, bool stream,
                                        const DeepSeekRequestOptions& options = {});
// As above with `messages` in place of request.messages.
std::string write_deepseek_request_body(std::string_view model, std::span<const Message> messages,
                                        const provider::ChatRequest& request, bool stream,
                                        const DeepSeekRequestOptions& options = {});

std::vector<nlohmann::json> convert_message_to_deepseek(const Message& message);
nlohmann::json convert_tool_definition_to_deepseek(const ToolDefinition& definition);
nlohmann::json convert_tool_call_to_deepseek(const ToolCall& call);
nlohmann::json convert_tool_result_to_deepseek(const ToolResult& result);

}  // namespace orvik::deepseek
