// DeepSeek one-piece replies, usage objects and the mapping of HTTP failures to provider errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "provider/traits.hpp"
#include "types/error.hpp"

namespace orvik::deepseek {

// "prompt_tokens" and "completion_tokens" are required unsigned integers;
// optional counters that are not unsigned integers count as absent.
Result<TokenUsage, ProviderError> parse_deepseek_usage(const nlohmann::json& usage);

// The first choice's message as Thinking, Text and ToolCall blocks.
Result<provider::ChatResponse, ProviderError> parse_deepseek_response(const nlohmann::json& reply);

// "DeepSeek rate limit reached" and the other labels by status.
std::string_view deepseek_status_label(int status);
// The Http error of a non-success reply from its status and raw body.
ProviderError deepseek_http_error(int status, std::string_view body);
// How much of an error reply's body is read: enough for any message, and a
// gateway that answers with an endless body cannot exhaust memory.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// Reads up to kErrorBodyLimit of `response` and maps it. The body is read for at most about
// `limit` in all (an error body is no data, however it trickles); what arrived by then, or
// before a read failure, is the message.
ProviderError map_deepseek_http_error(http::Response& response, std::stop_token stop = {},
                                      std::chrono::milliseconds limit = std::chrono::seconds(60));
// A transport failure: Timeout, InvalidResponse for undecodable bodies, Other
// for a request that cannot succeed as sent (bad URL), else Network.
ProviderError provider_error_from_http(const http::Error& error);

// The text of a reply that sent more than `limit` bytes of body.
std::string reply_too_large(std::size_t limit);

// Parses JSON text; the error is the parser's message. Nesting deeper than
// json::kMaxOutsideDepth fails too: the tree could not be copied or written.
Result<nlohmann::json, std::string> parse_json_text(std::string_view text);

}  // namespace orvik::deepseek
