// Retention maintenance: which entries to archive, by three rules in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory/entry.hpp"

namespace orvik::memory {

struct MaintenanceOptions {
    // Rule 2: at most this many active auto-learned command memories; nullopt switches it off.
    std::optional<std::size_t> max_auto_learned_commands;
    // Rule 3: at most this many entries overall; nullopt switches it off.
    std::optional<std::size_t> max_active_entries;
    // Rule 1: archive every deprecated entry.
    bool archive_deprecated = true;
};

inline constexpr std::string_view kReasonDeprecated = "status is deprecated";
inline constexpr std::string_view kReasonAutoLearned = "exceeds auto-learned command retention limit";
inline constexpr std::string_view kReasonActive = "exceeds active memory retention limit";

struct MaintenanceAction {
    std::string name;
    // The only action there is.
    std::string_view action = "archive";
    std::string reason;

    bool operator==(const MaintenanceAction&) const = default;
};

struct MaintenanceReport {
    bool applied = false;
    std::size_t active_before = 0;
    std::size_t archived_count = 0;
    std::vector<MaintenanceAction> actions;
};

// Adds the action unless the name was chosen before in this run.
void push_maintenance_action(MaintenanceReport& report, std::set<std::string, std::less<>>& chosen,
                             std::string_view name, std::string_view reason);

// Category command, status working and a tag equal to "auto-learned" ignoring ASCII case:
// the first two, and the tag.
bool is_auto_learned_command(const MemoryEntry& entry);
bool may_be_auto_learned_command(MemoryCategory category, MemoryStatus status);
bool is_auto_learned_tag(std::string_view tag);
// `updated` as an unsigned 64-bit decimal with an optional '+'; anything else is 0.
std::uint64_t updated_number(std::string_view updated);

// The plan over a name-ordered set of entries; applied false, archived_count 0.
MaintenanceReport plan_maintenance(const std::map<std::string, MemoryEntry, std::less<>>& entries,
                                   const MaintenanceOptions& options);

}  // namespace orvik::memory
