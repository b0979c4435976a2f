// A DOM-free fast path for the common shapes of DeepSeek stream chunks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/deepseek/stream_chunk.hpp"

namespace orvik::deepseek {

// Checks `payload` as strict JSON and applies it exactly as
// apply_deepseek_stream_chunk would, without building a JSON tree. Returns
// false, having changed nothing, for whatever it does not take on itself
// (invalid JSON, a usage object, duplicate keys, floats, surrogate escapes,
// deep nesting); the caller then takes the tree path, which also words the
// parse error. `line`, when given, holds `payload` and is the caller's no more once
// the chunk is taken: its buffer may become the longest text.
bool try_scan_deepseek_stream_chunk(std::string_view payload, StreamState& state,
                                    std::vector<provider::ProviderEvent>& out, std::string* line = nullptr);

}  // namespace orvik::deepseek
