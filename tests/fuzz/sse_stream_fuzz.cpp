// The streamed-reply decoder: bytes split anywhere give the same events, and the DOM-free fast path agrees with the tree path.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json/strict_reader.hpp"
#include "provider/deepseek/chunk_scanner.hpp"
#include "provider/deepseek/stream_chunk.hpp"

namespace ds = orvik::deepseek;
using Events = std::vector<orvik::provider::ProviderEvent>;

namespace {

struct Outcome {
    Events events;
    bool failed = false;
    ds::StreamState state;
};

Outcome decode(std::string_view body, std::size_t piece) {
    Outcome out;
    ds::StreamDecoder decoder;
    while (!body.empty() && !out.failed) {
        auto n = std::min(piece, body.size());
        out.failed = !decoder.feed(body.substr(0, n), out.events);
        body.remove_prefix(n);
    }
    if (!out.failed) out.failed = !decoder.finish(out.events);
    out.state = decoder.state();
    return out;
}

// A payload the fast path takes must leave exactly what the tree path leaves.
void compare_paths(std::string_view payload) {
    ds::StreamState fast_state, tree_state;
    Events fast_events, tree_events;
    if (!ds::try_scan_deepseek_stream_chunk(payload, fast_state, fast_events)) {
        FUZZ_CHECK(fast_state == ds::StreamState{} && fast_events.empty());
        return;
    }
    auto tree = orvik::json::parse_strict(payload, {.reject_duplicate_keys = true});
    FUZZ_CHECK(tree);
    FUZZ_CHECK(ds::apply_deepseek_stream_chunk(*tree, tree_state, tree_events));
    FUZZ_CHECK(fast_state == tree_state);
    FUZZ_CHECK(fast_events == tree_events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = 1 + data[0] % 17;
    auto whole = decode(body, body.size() + 1);
    auto split = decode(body, piece);
    FUZZ_CHECK(whole.failed == split.failed);
    if (!whole.failed) FUZZ_CHECK(whole.events == split.events);
    compare_paths(body);
    return 0;
}
