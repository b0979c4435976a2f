// The first-iteration context blocks: relevant memories and recommended skills.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/agent_config.hpp"
#include "runtime/notice.hpp"

namespace orvik::runtime {

// A notice to append and the fingerprint that says whether it changed.
struct ReminderBlock {
    SystemNotice notice;
    std::uint64_t fingerprint = 0;
};

// "## Relevant Memories" for the input; nothing when no memory matches or the store's lock is poisoned.
std::optional<ReminderBlock> relevant_memories_block(const MemoryRuntime& memory, std::string_view input);
// "## Recommended Skills" for the input; nothing when no skill scores.
std::optional<ReminderBlock> skill_discovery_block(const SkillDiscovery& discovery, std::string_view input);

}  // namespace orvik::runtime
