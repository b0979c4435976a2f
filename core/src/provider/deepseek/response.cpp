// Parsing DeepSeek replies and usage, and the HTTP error labels.
#include "provider/deepseek/response.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http/retry_after.hpp"
#include "json/member.hpp"
#include "json/strict_reader.hpp"
#include "provider/deepseek/stall_clock.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::deepseek {
namespace {

using nlohmann::json;

using orvik::json::find_member;
using orvik::json::unsigned_member;

// A missing member and one of the wrong type both give the fallback, so a numeric or null "name"
// reads the same as no name at all.
std::string string_or(const json* value, std::string fallback) {
    return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

}  // namespace

std::string reply_too_large(std::size_t limit) {
    return fmt::format("the reply is larger than the limit of {} bytes", limit);
}

// Both tool arguments and error bodies go through here. The parser's error object is reduced to
// its text, which lets a caller put its own words in front of it.
Result<json, std::string> parse_json_text(std::string_view text) {
    auto value = orvik::json::parse_strict(text, orvik::json::kOutsideText);
    if (!value) return std::unexpected(value.error().to_string());
    return std::move(*value);
}

// The two required counters are checked in order, and the first one that fails ends the parse: a
// usage with neither reports prompt_tokens.
Result<TokenUsage, ProviderError> parse_deepseek_usage(const json& usage) {
    TokenUsage out;
    const auto prompt = unsigned_member(usage, "prompt_tokens");
    if (!prompt) return std::unexpected(ProviderError::invalid_response("usage missing prompt_tokens"));
    const auto completion = unsigned_member(usage, "completion_tokens");
    if (!completion) return std::unexpected(ProviderError::invalid_response("usage missing completion_tokens"));
    out.input_tokens = *prompt;
    out.output_tokens = *completion;
    // The optional counters are stored just as read, so an absent one stays empty instead of
    // becoming 0, and nothing checks that the total equals the sum.
    out.total_tokens = unsigned_member(usage, "total_tokens");
    out.prompt_cache_hit_tokens = unsigned_member(usage, "prompt_cache_hit_tokens");
    out.prompt_cache_miss_tokens = unsigned_member(usage, "prompt_cache_miss_tokens");
    if (const json* details = find_member(usage, "completion_tokens_details"))
        out.reasoning_tokens = unsigned_member(*details, "reasoning_tokens");
    return out;
}

// Blocks are built in a fixed order: reasoning, then content, then the tool calls as listed. The
// first malformed part fails the whole reply, so a caller never gets half of the blocks.
Result<provider::ChatResponse, ProviderError> parse_deepseek_response(const json& reply) {
    const json* choices = find_member(reply, "choices");
    // The emptiness test has to come before the [0] below, because indexing a const json array
    // past its end is undefined.
    if (!choices || !choices->is_array() || choices->empty())
        return std::unexpected(ProviderError::invalid_response("provider response missing choice"));
    const json& choice = (*choices)[0];
    const json* message = find_member(choice, "message");
    if (!message) return std::unexpected(ProviderError::invalid_response("provider response missing message"));

    provider::ChatResponse out;
    auto& blocks = out.message.blocks;
    // An empty string makes no block, the same as a missing or null member.
    if (const std::string reasoning = string_or(find_member(*message, "reasoning_content"), ""); !reasoning.empty())
        blocks.emplace_back(ThinkingBlock{reasoning, std::nullopt, false});
    if (const std::string content = string_or(find_member(*message, "content"), ""); !content.empty())
        blocks.emplace_back(TextBlock{content});
    // A "tool_calls" that is null or otherwise not an array counts as no calls, not as an error.
    if (const json* calls = find_member(*message, "tool_calls"); calls && calls->is_array()) {
        for (const json& call : *calls) {
            ToolCall block;
            block.id = string_or(find_member(call, "id"), "");
            const json* function = find_member(call, "function");
            // Only the function object is required of a call; a missing id or name becomes an
            // empty string.
            if (!function) return std::unexpected(ProviderError::invalid_response("tool call missing function"));
            block.name = string_or(find_member(*function, "name"), "");
            // The arguments arrive as JSON text inside a JSON string, hence this second parse.
            // Without the member the text is "{}" and gives an empty object, but a member that is
            // present and empty is parsed as it stands and fails.
            auto arguments = parse_json_text(string_or(find_member(*function, "arguments"), "{}"));
            if (!arguments)
                return std::unexpected(
                    ProviderError::invalid_response(fmt::format("invalid tool arguments: {}", arguments.error())));
            block.arguments = std::move(*arguments);
            blocks.emplace_back(std::move(block));
        }
    }
    const json* finish = find_member(choice, "finish_reason");
    // The stop reason comes from finish_reason alone, not from the blocks found. A missing, null
    // or different value gives EndTurn.
    out.stop_reason = finish && *finish == "tool_calls" ? StopReason::ToolUse : StopReason::EndTurn;
    // A reply without usage is accepted and leaves out.usage empty, but a usage that is present
    // must parse: even null fails the reply.
    if (const json* usage = find_member(reply, "usage")) {
        auto parsed = parse_deepseek_usage(*usage);
        if (!parsed) return std::unexpected(parsed.error());
        out.usage = *parsed;
    }
    if (const json* model = find_member(reply, "model"); model && model->is_string()) out.model = model->get<std::string>();
    return out;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view deepseek_status_label(int status) {
    switch (status) {
        case 400:
            return "DeepSeek bad request";
        case 401:
            return "DeepSeek authentication failed";
        case 402:
            return "DeepSeek insufficient balance";
        case 422:
            return "DeepSeek invalid parameters";
        case 429:
            return "DeepSeek rate limit reached";
        case 500:
            return "DeepSeek server error";
        case 503:
            return "DeepSeek server overloaded";
        default:
            return "DeepSeek HTTP error";
    }
}

// The body is made valid UTF-8 first, so both the JSON parse and the raw-text fallback work on the
// same cleaned text.
ProviderError deepseek_http_error(int status, std::string_view body) {
    const std::string text = util::from_utf8_lossy(body);
    std::string detail;
    if (auto parsed = parse_json_text(text)) {
        const json* error = find_member(*parsed, "error");
        if (error) detail = string_or(find_member(*error, "message"), "");
    }
    // Reached when the body is not JSON, has no error.message string, or has an empty one. A body
    // of blanks trims to nothing, which leaves the label alone as the message.
    if (detail.empty()) detail = std::string(util::trim_ascii_space(text));
    const std::string_view label = deepseek_status_label(status);
    std::string message = detail.empty() ? std::string(label) : fmt::format("{}: {}", label, detail);
    return ProviderError::http(static_cast<std::uint16_t>(status), std::move(message));
}

ProviderError map_deepseek_http_error(http::Response& response, std::stop_token stop, std::chrono::milliseconds limit) {
    // Bytes of any kind are filler here: an error body dripped for ever ends at the limit.
    StallClock clock(limit, limit);
    // With the default limit of 60 s a quarter would be 15 s, which the clock clamps to 1 s.
    response.set_wake_interval(clock.wake_interval());
    std::string body;
    while (body.size() < kErrorBodyLimit) {
        auto piece = response.next_chunk(stop);
        // A timeout here is only a wake-up, so it must be told apart before the check below treats
        // every other error as the end of the body.
        if (!piece && piece.error().kind == http::Error::Kind::Timeout) {
            if (!clock.wake(StallClock::Clock::now(), Arrival::Nothing)) break;
            continue;
        }
        if (!piece || !*piece) break;
        // The count clips the last piece: with 65000 bytes held, a piece of 1000 adds only 536.
        // The loop condition keeps the subtraction from wrapping.
        body.append(**piece, 0, kErrorBodyLimit - body.size());
        // Data is never reported to the clock, so pieces that keep arriving reset its silence but
        // not its total wait, and that total ends the loop.
        if (!clock.wake(StallClock::Clock::now(), Arrival::Filler)) break;
    }
    ProviderError error = deepseek_http_error(response.status(), body);
    // The std::get relies on deepseek_http_error building the Http kind. The current wall-clock
    // time is passed because Retry-After may hold a date instead of a number of seconds.
    if (auto value = response.header("Retry-After"))
        std::get<ProviderError::Http>(error.kind).retry_after_s =
            http::parse_retry_after(*value, std::chrono::system_clock::now());
    return error;
}

// The checks run from the most specific to the least, and whatever none of them claims becomes a
// network error.
ProviderError provider_error_from_http(const http::Error& error) {
    if (error.is_timeout()) return ProviderError::timeout();
    if (error.kind == http::Error::Kind::Decode) {
        // The transport already names the phase; the kind's own text says it again.
        constexpr std::string_view phase = "invalid response: ";
        std::string_view message = error.message;
        // "invalid response: bad status line" is cut to "bad status line", since the error's
        // display puts the phase in front again. Text without the prefix is kept whole.
        if (message.starts_with(phase)) message.remove_prefix(phase.size());
        return ProviderError::invalid_response(std::string(message));
    }
    // Not a network error: retrying the same URL cannot help.
    if (error.is_permanent()) return ProviderError::other(error.message);
    return ProviderError::network(error.message);
}

}  // namespace orvik::deepseek
