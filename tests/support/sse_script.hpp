// Builders for chat-API streamed bodies (server-sent events) that the loopback server plays.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test::sse {

inline constexpr std::string_view kModel = "deepseek-v4-flash";

// Chunk objects in the service's shape.
nlohmann::json text_chunk(std::string_view text, std::string_view model = kModel);
nlohmann::json reasoning_chunk(std::string_view text, std::string_view model = kModel);
// A tool-call fragment; absent parts are left out of the JSON.
nlohmann::json tool_call_chunk(std::int64_t index, std::optional<std::string> id, std::optional<std::string> name,
                               std::optional<std::string> arguments);
// A choice with an empty delta and this finish_reason (null when absent).
nlohmann::json finish_chunk(std::optional<std::string> reason);
// A usage-only chunk with an empty "choices" array.
nlohmann::json usage_chunk(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                           std::optional<std::uint64_t> total_tokens = std::nullopt);

// A whole streamed body, built event by event. Each event is
// "data: <payload>" followed by a blank line; crlf() switches line ends to "\r\n".
class Body {
public:
    Body& chunk(const nlohmann::json& chunk);
    Body& text(std::string_view text) { return chunk(text_chunk(text)); }
    Body& reasoning(std::string_view text) { return chunk(reasoning_chunk(text)); }
    Body& tool_call(std::int64_t index, std::optional<std::string> id, std::optional<std::string> name,
                    std::optional<std::string> arguments) {
        return chunk(tool_call_chunk(index, std::move(id), std::move(name), std::move(arguments)));
    }
    Body& finish(std::optional<std::string> reason) { return chunk(finish_chunk(std::move(reason))); }
    Body& usage(std::uint64_t prompt, std::uint64_t completion, std::optional<std::uint64_t> total = std::nullopt) {
        return chunk(usage_chunk(prompt, completion, total));
    }
    Body& done();
    // Bytes added as they are (comments, other fields, broken lines).
    Body& raw(std::string_view bytes);
    Body& crlf(bool on = true);

    const std::string& str() const { return bytes_; }

private:
    std::string eol() const { return crlf_ ? "\r\n" : "\n"; }
    std::string bytes_;
    bool crlf_ = false;
};

// Cuts `bytes` at the given ascending offsets.
std::vector<std::string> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets);
// Cuts `bytes` into pieces of `size` bytes (the last may be shorter).
std::vector<std::string> split_every(std::string_view bytes, std::size_t size);

}  // namespace orvik::test::sse
