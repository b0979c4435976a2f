// The memory runtime: where the memory lives, opening it at start-up, and the text helpers of the learning hooks.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "memory/store.hpp"
#include "runtime/services.hpp"
#include "types/error.hpp"
#include "types/message.hpp"

namespace orvik::frontend {

// <project root>/.orvik/memory, else <user config dir>/orvik/memory; fails
// with "could not determine user config directory" when there is neither.
Result<memory::MemoryRoot> memory_root_dir(const std::optional<std::filesystem::path>& project_root);

// Starts loading the memory of `project_root` (none: the user's), when it
// has one, while start-up goes on; nothing is written until open_memory_store
// takes it over.
memory::MemoryStorePtr start_loading_memory(const std::optional<std::filesystem::path>& project_root);

// Loads the store (takes over `started` when it is this project's) and runs
// the start-up maintenance (auto-learned command cap 20, deprecated entries
// archived) in the background; a failed run is a warning. The store's first
// operation waits for both.
Result<memory::MemoryStorePtr> open_memory_store(const std::optional<std::filesystem::path>& project_root,
                                                 memory::MemoryStorePtr started = nullptr);

// Merges one learned entry into the store; a failure is a warning, never the caller's.
void record_memory(memory::MemoryStore& store, const memory::MemoryEntry& entry);

// The store as the turn loop's relevant-memories reminder searches it.
std::shared_ptr<const runtime::MemorySource> memory_source(memory::MemoryStorePtr store);

// The 64-bit FNV-1a hash of the bytes as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view text);
// "remember", "always" or "prefer" anywhere (any case), or 记住, 以后, 偏好.
bool has_preference_cue(std::string_view text);
// The lines under the first "Reusable learning" heading up to the next heading; nothing when empty.
std::optional<std::string> extract_reusable_learning(std::string_view text);
// Named "subagent", or content with kind "subagent" or an agent_id.
bool is_subagent_result(const ToolResult& block);
// Pretty JSON with two-space indentation and sorted keys.
std::string error_payload_text(const nlohmann::json& value);

}  // namespace orvik::frontend
