// Turning the chunks of a DeepSeek streamed reply into provider events.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "provider/deepseek/sse_splitter.hpp"
#include "provider/traits.hpp"
#include "types/error.hpp"

namespace orvik::deepseek {

// Tool-call slots beyond this index are not allocated; a fragment aimed at one
// fails the reply the way the empty slots before it would.
inline constexpr std::size_t kMaxToolCallSlots = 1024;

// One tool call assembled from fragments that share an index.
struct StreamedToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const StreamedToolCall&) const = default;
};

// What a streamed reply accumulates while its body is read.
struct StreamState {
    std::vector<StreamedToolCall> tool_calls;
    bool stop_is_tool_use = false;  // the last finish_reason seen was "tool_calls"
    std::optional<TokenUsage> usage;
    std::optional<std::string> model;
    bool slot_overflow = false;
    bool saw_choice = false;  // a chunk with at least one choice arrived
    bool saw_finish = false;  // some choice carried a finish_reason that is a string
    bool operator==(const StreamState&) const = default;
};

// The tool call ids handed on so far. A client keeps one for its whole life,
// so no two of its calls share an id, in one reply or in two (an answer keyed
// by the id then answers one call); a repeat goes on as "id-2", "id-3"...
// Safe to use from several threads at once.
class SeenCallIds {
public:
    std::string claim(std::string id);

private:
    std::mutex mutex_;
    std::unordered_set<std::string> ids_;
};

// Appends the delta events of one parsed chunk to `out`; updates the tool-call
// slots, stop flag, usage and model of `state`. A non-object chunk yields nothing.
Result<void, ProviderError> apply_deepseek_stream_chunk(const nlohmann::json& chunk, StreamState& state,
                                                        std::vector<provider::ProviderEvent>& out);
// One "tool_calls" entry: `index` when it was an unsigned integer (else slot
// 0), the strings that were present. Indexes past the bound only mark overflow.
void apply_tool_call_fragment(std::optional<std::uint64_t> index, std::optional<std::string> id,
                              std::optional<std::string> name, std::optional<std::string> arguments,
                              StreamState& state);
// After the body: one ToolCall per slot in slot order, then Finished. The ids
// are claimed in `seen`, or, without one, only kept apart within the reply.
Result<void, ProviderError> finish_deepseek_stream(StreamState& state, std::vector<provider::ProviderEvent>& out,
                                                   SeenCallIds* seen = nullptr);

// The splitter and the chunk parser together: bytes in, events out. After an
// error the decoder takes no more input. A body past `max_body_bytes` fails
// before its excess is looked at.
class StreamDecoder {
public:
    explicit StreamDecoder(std::size_t max_body_bytes = SIZE_MAX, SeenCallIds* seen = nullptr)
        : max_body_bytes_(max_body_bytes), seen_(seen) {}

    Result<void, ProviderError> feed(std::string_view bytes, std::vector<provider::ProviderEvent>& out);
    // The end of the body. A reply whose choices never carried a finish reason
    // was cut off (StreamEnded), and so was one that left an unfinished last
    // line before its finish; after a finish such a line is dropped. A body
    // without one data line (a "[DONE]" alone included) is no reply but an
    // invalid one.
    Result<void, ProviderError> finish(std::vector<provider::ProviderEvent>& out);

    const StreamState& state() const noexcept { return state_; }
    // Data lines with content fed so far: the reply's progress, which keep-alives are not.
    std::uint64_t data_events() const noexcept { return data_events_; }

private:
    SseLineSplitter splitter_;
    StreamState state_;
    std::optional<ProviderError> failed_;
    bool saw_data_ = false;
    std::uint64_t data_events_ = 0;
    std::size_t max_body_bytes_;
    std::size_t body_bytes_ = 0;
    SeenCallIds* seen_;
};

}  // namespace orvik::deepseek
