// The DeepSeek stream-chunk parser: text and reasoning deltas, tool-call fragments, usage.
#include "provider/deepseek/stream_chunk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

#include "provider/deepseek/chunk_scanner.hpp"
#include "json/member.hpp"
#include "provider/deepseek/response.hpp"
#include "trace/trace.hpp"
#include "util/ascii.hpp"

namespace orvik::deepseek {
namespace {

using nlohmann::json;
using provider::ProviderEvent;

using orvik::json::find_member;
using orvik::json::unsigned_member;

// Both warnings below use this target: the one for a renamed tool call id and the one for a
// dropped last line.
constexpr std::string_view kTraceTarget = "orvik_agent::provider::deepseek";

// The pointer refers into `object`, so it must not outlive the parsed chunk. A missing member, a
// non-string and an empty string all give null, which is why an empty delta emits no event.
const std::string* nonempty_string(const json& object, std::string_view key) {
    const json* value = find_member(object, key);
    if (!value || !value->is_string()) return nullptr;
    const auto* text = value->get_ptr<const std::string*>();
    return text->empty() ? nullptr : text;
}

// Unlike nonempty_string, this copies the text and counts an empty string as present, so an empty
// `id` or `name` in a later fragment overwrites the slot's earlier one.
std::optional<std::string> string_member(const json& object, std::string_view key) {
    const json* value = find_member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void apply_fragment(const json& fragment, StreamState& state) {
    const std::optional<std::uint64_t> index = unsigned_member(fragment, "index");
    std::optional<std::string> name, arguments;
    if (const json* function = find_member(fragment, "function")) {
        name = string_member(*function, "name");
        arguments = string_member(*function, "arguments");
    }
    apply_tool_call_fragment(index, string_member(fragment, "id"), std::move(name), std::move(arguments), state);
}

}  // namespace

void apply_tool_call_fragment(std::optional<std::uint64_t> index, std::optional<std::string> id,
                              std::optional<std::string> name, std::optional<std::string> arguments,
                              StreamState& state) {
    const std::uint64_t n = index.value_or(0);
    // The bound is tested before the resize below, so an index of 1000000000 sets a flag and
    // allocates nothing.
    if (n >= kMaxToolCallSlots) {
        state.slot_overflow = true;
        return;
    }
    // Growing fills the gap with empty slots. Index 2 alone makes three slots, and
    // finish_deepseek_stream then rejects the reply because slots 0 and 1 have no id or name.
    if (n >= state.tool_calls.size()) state.tool_calls.resize(std::size_t(n) + 1);
    // Taken only after the resize, which may move the slots and would leave an earlier reference
    // dangling.
    StreamedToolCall& slot = state.tool_calls[std::size_t(n)];
    if (id) slot.id = std::move(*id);
    if (name) slot.name = std::move(*name);
    // The first piece is taken as it is: a call's arguments often come in one.
    if (arguments && slot.arguments.empty())
        slot.arguments = std::move(*arguments);
    else if (arguments)
        slot.arguments += *arguments;
}

Result<void, ProviderError> apply_deepseek_stream_chunk(const json& chunk, StreamState& state,
                                                        std::vector<ProviderEvent>& out) {
    // Usage comes first so that a bad one fails the chunk before any of its deltas reach `out`. A
    // null is skipped, while an empty object goes to the parser and fails there.
    if (const json* usage = find_member(chunk, "usage"); usage && !usage->is_null()) {
        auto parsed = parse_deepseek_usage(*usage);
        if (!parsed) return std::unexpected(parsed.error());
        state.usage = *parsed;
    }
    if (const json* model = find_member(chunk, "model"); model && model->is_string())
        state.model = model->get<std::string>();
    const json* choices = find_member(chunk, "choices");
    if (!choices || !choices->is_array()) return {};
    // A chunk with an empty `choices` array, such as one that only carries usage, must not set
    // this, or finish() would demand a finish reason for it.
    if (!choices->empty()) state.saw_choice = true;
    for (const json& choice : *choices) {
        if (const json* delta = find_member(choice, "delta")) {
            // Text goes out before reasoning, whatever their order in the JSON.
            if (const std::string* text = nonempty_string(*delta, "content"))
                out.push_back(ProviderEvent::text_delta(*text));
            if (const std::string* text = nonempty_string(*delta, "reasoning_content"))
                out.push_back(ProviderEvent::reasoning_delta(*text));
            if (const json* calls = find_member(*delta, "tool_calls"); calls && calls->is_array())
                for (const json& fragment : *calls) apply_fragment(fragment, state);
        }
        if (const json* finish = find_member(choice, "finish_reason")) {
            // Runs for a null too, so "tool_calls" followed by null ends as EndTurn. saw_finish
            // below is never taken back, so that reply still counts as complete.
            state.stop_is_tool_use = *finish == "tool_calls";
            if (finish->is_string()) state.saw_finish = true;
        }
    }
    return {};
}

std::string SeenCallIds::claim(std::string id) {
    std::lock_guard lock(mutex_);
    // The insert copies `id`, which leaves it intact to be returned or used as the stem of the new
    // name.
    if (ids_.insert(id).second) return id;
    std::string renamed;
    // Each candidate is claimed as it is tried, so a later id that equals it is renamed in turn:
    // a, a, a-2, a come out as a, a-2, a-2-2, a-3.
    for (std::size_t n = 2; !ids_.insert(renamed = fmt::format("{}-{}", id, n)).second; ++n) {
    }
    trace::warn(kTraceTarget, "renamed a repeated tool call id", {{"id", id}, {"renamed", renamed}});
    return renamed;
}

Result<void, ProviderError> finish_deepseek_stream(StreamState& state, std::vector<ProviderEvent>& out,
                                                   SeenCallIds* seen) {
    const auto missing = [] {
        return std::unexpected(ProviderError::invalid_response("streamed tool call missing id or name"));
    };
    // A service that repeats an id would get two results for one call back in
    // every later request, and an answer keyed by the id would answer both.
    SeenCallIds in_reply;
    SeenCallIds& ids = seen ? *seen : in_reply;
    // All slots are checked before the first claim, so a reply with an incomplete call emits no
    // calls and uses up no ids in a shared record.
    for (const StreamedToolCall& slot : state.tool_calls)
        if (slot.id.empty() || slot.name.empty()) return missing();
    for (StreamedToolCall& slot : state.tool_calls) {
        slot.id = ids.claim(std::move(slot.id));
        json arguments = json::object();
        // A call without arguments, or with blanks only, gets an empty object instead of a parse
        // error.
        if (!util::is_ascii_blank(slot.arguments)) {
            auto parsed = parse_json_text(slot.arguments);
            if (!parsed)
                return std::unexpected(ProviderError::invalid_response(
                    fmt::format("invalid streamed tool arguments: {}", parsed.error())));
            arguments = std::move(*parsed);
        }
        // Only the parsed form goes on; the text would stay with the decoder as long as the stream.
        std::string().swap(slot.arguments);
        out.push_back(
            ProviderEvent::tool_call(ToolCall{std::move(slot.id), std::move(slot.name), std::move(arguments)}));
    }
    // The slots past the bound would all have been empty.
    if (state.slot_overflow) return missing();
    out.push_back(ProviderEvent::finished(
        state.usage, state.stop_is_tool_use ? StopReason::ToolUse : StopReason::EndTurn, state.model));
    return {};
}

Result<void, ProviderError> StreamDecoder::feed(std::string_view bytes, std::vector<ProviderEvent>& out) {
    if (failed_) return std::unexpected(*failed_);
    // body_bytes_ never exceeds the limit, so the subtraction cannot wrap, as adding the two sizes
    // could. With a limit of 100 and 90 bytes read, 10 more pass and 11 fail.
    if (bytes.size() > max_body_bytes_ - body_bytes_) {
        failed_ = ProviderError::invalid_response(reply_too_large(max_body_bytes_));
        return std::unexpected(*failed_);
    }
    body_bytes_ += bytes.size();
    splitter_.feed(bytes, [&](std::string_view payload, std::string* line) {
        saw_data_ = true;
        if (!util::trim_ascii_space(payload).empty()) ++data_events_;
        // The scanner gets the first try, and a payload it declines is parsed in full here. A
        // refusal must therefore leave state_ and `out` untouched, or the same deltas would be
        // applied twice.
        if (try_scan_deepseek_stream_chunk(payload, state_, out, line)) return true;
        auto chunk = parse_json_text(payload);
        if (!chunk) {
            failed_ = ProviderError::invalid_response(fmt::format("invalid stream chunk: {}", chunk.error()));
            return false;
        }
        auto applied = apply_deepseek_stream_chunk(*chunk, state_, out);
        if (!applied) {
            // The error is kept, so later calls to feed() and finish() return it again. Events
            // from earlier lines stay in `out`.
            failed_ = applied.error();
            return false;
        }
        return true;
    });
    if (failed_) return std::unexpected(*failed_);
    return {};
}

Result<void, ProviderError> StreamDecoder::finish(std::vector<ProviderEvent>& out) {
    if (failed_) return std::unexpected(*failed_);
    // Tested before the no-data check, so a body that breaks off within its very first line is
    // reported as cut off. With no choice seen and nothing buffered, the missing finish reason is
    // no error.
    if (!state_.saw_finish && (state_.saw_choice || splitter_.buffered() != 0)) {
        failed_ = ProviderError::stream_ended();
        return std::unexpected(*failed_);
    }
    if (splitter_.buffered() != 0)
        trace::warn(kTraceTarget, "dropped an unfinished last line", {{"bytes", splitter_.buffered()}});
    if (!saw_data_) {
        failed_ = ProviderError::invalid_response("the stream ended without any data");
        return std::unexpected(*failed_);
    }
    auto finished = finish_deepseek_stream(state_, out, seen_);
    if (!finished) failed_ = finished.error();
    return finished;
}

}  // namespace orvik::deepseek
