/*
 * Plans which memories to archive and returns the list, without moving files or changing entries.
 * plan_maintenance applies its rules in order: deprecated entries, surplus auto-learned commands,
 * then the surplus over the total cap. The rules share one set of chosen names, so a name is
 * listed once and the last rule counts only what the earlier ones left.
 */
#include "memory/maintenance.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "util/ascii.hpp"

namespace orvik::memory {

namespace {

// Lower ranks are archived first. A value outside the enumerators counts as working.
int status_rank(MemoryStatus status) {
    switch (status) {
    case MemoryStatus::Deprecated: return 0;
    case MemoryStatus::Working: return 1;
    case MemoryStatus::NeedsFix: return 2;
    }
    return 1;
}

// Sorts least used first, then oldest. Timestamps that are not plain numbers all count as 0, so
// their text decides, and the name settles ties. The views point into the entry, which must
// outlive the key.
auto usage_key(const MemoryEntry* e) {
    return std::make_tuple(e->times_used, updated_number(e->updated), std::string_view(e->updated),
                           std::string_view(e->name));
}

}  // namespace

void push_maintenance_action(MaintenanceReport& report, std::set<std::string, std::less<>>& chosen,
                             std::string_view name, std::string_view reason) {
    if (!chosen.emplace(name).second) return;
    report.actions.push_back(MaintenanceAction{std::string(name), "archive", std::string(reason)});
}

bool may_be_auto_learned_command(MemoryCategory category, MemoryStatus status) {
    return category == MemoryCategory::Command && status == MemoryStatus::Working;
}

bool is_auto_learned_tag(std::string_view tag) { return util::ascii_iequal(tag, "auto-learned"); }

bool is_auto_learned_command(const MemoryEntry& entry) {
    return may_be_auto_learned_command(entry.category, entry.status) &&
           std::ranges::any_of(entry.tags, [](const std::string& tag) { return is_auto_learned_tag(tag); });
}

std::uint64_t updated_number(std::string_view updated) {
    // std::from_chars does not accept a leading plus.
    if (!updated.empty() && updated.front() == '+') updated.remove_prefix(1);
    // Without this check, "12-3" would be a candidate for parsing as 12.
    if (updated.empty() || !std::ranges::all_of(updated, [](char c) { return c >= '0' && c <= '9'; })) return 0;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(updated.data(), updated.data() + updated.size(), value);
    // A number too large for 64 bits gives 0 and so sorts as oldest.
    return error == std::errc() && end == updated.data() + updated.size() ? value : 0;
}

// Each map key must equal its entry's name, since the rules use both to fill and query the chosen
// set.
MaintenanceReport plan_maintenance(const std::map<std::string, MemoryEntry, std::less<>>& entries,
                                   const MaintenanceOptions& options) {
    MaintenanceReport report;
    report.active_before = entries.size();
    std::set<std::string, std::less<>> chosen;

    if (options.archive_deprecated) {
        for (const auto& [name, entry] : entries)
            if (entry.status == MemoryStatus::Deprecated) push_maintenance_action(report, chosen, name, kReasonDeprecated);
    }

    if (options.max_auto_learned_commands) {
        std::vector<const MemoryEntry*> candidates;
        for (const auto& [name, entry] : entries)
            if (is_auto_learned_command(entry)) candidates.push_back(&entry);
        const std::size_t cap = *options.max_auto_learned_commands;
        // With 5 candidates and a cap of 3, the first 2 go. The comparison also keeps the unsigned
        // subtraction from wrapping.
        if (candidates.size() > cap) {
            std::ranges::stable_sort(candidates, {}, usage_key);
            for (std::size_t i = 0; i < candidates.size() - cap; ++i)
                push_maintenance_action(report, chosen, candidates[i]->name, kReasonAutoLearned);
        }
    }

    if (options.max_active_entries) {
        // With 10 entries, 3 already chosen and a cap of 5, 7 remain and 2 more go.
        const std::size_t remaining = entries.size() > chosen.size() ? entries.size() - chosen.size() : 0;
        const std::size_t cap = *options.max_active_entries;
        if (remaining > cap) {
            std::vector<const MemoryEntry*> candidates;
            for (const auto& [name, entry] : entries)
                if (!chosen.contains(name)) candidates.push_back(&entry);
            // Status outweighs usage: an unused entry that needs fixing outlasts a working one
            // used 50 times.
            std::ranges::stable_sort(candidates, {}, [](const MemoryEntry* e) {
                return std::tuple_cat(std::make_tuple(status_rank(e->status)), usage_key(e));
            });
            for (std::size_t i = 0; i < remaining - cap && i < candidates.size(); ++i)
                push_maintenance_action(report, chosen, candidates[i]->name, kReasonActive);
        }
    }
    return report;
}

}  // namespace orvik::memory
