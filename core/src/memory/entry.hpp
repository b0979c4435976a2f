// One durable memory: the record, its two enumerations and their word forms.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::memory {

enum class MemoryCategory { Script, Command, Pattern, Fact, Workflow };
enum class MemoryStatus { Working, NeedsFix, Deprecated };

inline constexpr MemoryCategory kAllCategories[] = {MemoryCategory::Script, MemoryCategory::Command,
                                                    MemoryCategory::Pattern, MemoryCategory::Fact,
                                                    MemoryCategory::Workflow};

// "script", "command", ...: the front-matter and JSON word.
std::string_view category_word(MemoryCategory category);
// "scripts", "commands", ...: the entry's folder under the memory root.
std::string_view category_dir(MemoryCategory category);
// Exact, case-sensitive.
std::optional<MemoryCategory> parse_category(std::string_view word);

// "working", "needs_fix", "deprecated".
std::string_view status_word(MemoryStatus status);
std::optional<MemoryStatus> parse_status(std::string_view word);

// One memory as its file holds it: eleven front-matter fields in this order,
// then the Markdown body that follows the front matter.
struct MemoryEntry {
    std::string name;
    std::string description;
    MemoryCategory category = MemoryCategory::Fact;
    std::vector<std::string> tags;
    std::string created;
    std::string updated;
    MemoryStatus status = MemoryStatus::Working;
    std::uint32_t times_used = 0;
    std::optional<std::string> confidence;
    std::vector<std::string> related;
    std::optional<std::string> source_session;
    std::string body;

    // The eleven front-matter fields as a JSON object (keys sorted), without the body.
    nlohmann::json to_json() const;

    bool operator==(const MemoryEntry&) const = default;
};

// Whole seconds since the Unix epoch in decimal; empty before 1970.
std::string unix_timestamp_string();

}  // namespace orvik::memory
