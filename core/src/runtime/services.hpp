// The services an agent configuration holds, as narrow interfaces of the subsystems that provide them.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompt/sources.hpp"
#include "types/error.hpp"
#include "types/message.hpp"

// Services whose subsystems hold them; the configuration only carries the handles.
namespace orvik::tasks {
class TaskManager;
}
namespace orvik::plugin {
class PluginRegistry;
}
namespace orvik::mcp {
class McpManager;
}

namespace orvik::runtime {

enum class MemoryCategory { Script, Command, Pattern, Fact, Workflow };

// "Script", "Command", "Pattern", "Fact" or "Workflow".
std::string_view memory_category_name(MemoryCategory category);

// One memory as the relevant-memories reminder shows it.
struct RelevantMemory {
    std::string name;
    std::string description;
    MemoryCategory category = MemoryCategory::Fact;
    bool needs_fix = false;
    std::string body;
    // From the memory of a project that is not trusted.
    bool supplied_by_project = false;
};

// The memory store as the first-iteration reminder searches it. The store
// holds its own lock while it searches; nullopt means that lock is poisoned.
class MemorySource {
public:
    virtual ~MemorySource() = default;
    // Entries scoring at least `min_score`, best first, at most `max`; never deprecated ones.
    virtual std::optional<std::vector<RelevantMemory>> search_relevant(std::string_view query, std::size_t max,
                                                                       double min_score) const = 0;
};

// Where sessions may be saved: the pre-compaction snapshot and the daemon's
// session-state record. Nothing in the program installs one yet.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual Result<void> save(std::string_view name, const std::vector<Message>& history) = 0;
    virtual Result<void> save_state(std::string_view session_id, const nlohmann::json& state) = 0;
};

}  // namespace orvik::runtime
