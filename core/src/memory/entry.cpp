/*
 * Translates the category and status enumerations to and from their words, and turns an entry into
 * JSON. Both directions read the same two constant tables: enum to word indexes by the enum's
 * value, word to enum scans the rows. The tables must therefore stay in step with the
 * enumerations, while the JSON takes its words from the same lookups.
 */
#include "memory/entry.hpp"

#include <chrono>

namespace orvik::memory {

namespace {

struct CategoryRow {
    MemoryCategory category;
    std::string_view word;
    std::string_view dir;
};

// Rows stand in the order of the enumerators, since row_of uses the value as an index: Fact is 3
// and finds the fourth row. An enumerator added or moved in the header needs the same change here,
// or words silently shift.
constexpr CategoryRow kCategories[] = {
    {MemoryCategory::Script, "script", "scripts"},    {MemoryCategory::Command, "command", "commands"},
    {MemoryCategory::Pattern, "pattern", "patterns"}, {MemoryCategory::Fact, "fact", "facts"},
    {MemoryCategory::Workflow, "workflow", "workflows"},
};

// Indexed by value as well: NeedsFix is 1 and gives "needs_fix".
constexpr std::pair<MemoryStatus, std::string_view> kStatuses[] = {
    {MemoryStatus::Working, "working"},
    {MemoryStatus::NeedsFix, "needs_fix"},
    {MemoryStatus::Deprecated, "deprecated"},
};

const CategoryRow& row_of(MemoryCategory category) { return kCategories[static_cast<int>(category)]; }

// An absent text becomes an explicit null, so the JSON object has the same eleven keys for every
// entry.
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view category_word(MemoryCategory category) { return row_of(category).word; }
std::string_view category_dir(MemoryCategory category) { return row_of(category).dir; }

std::optional<MemoryCategory> parse_category(std::string_view word) {
    for (const auto& row : kCategories)
        if (row.word == word) return row.category;
    // Nothing rather than a default, so the caller can report the unknown word.
    return std::nullopt;
}

std::string_view status_word(MemoryStatus status) { return kStatuses[static_cast<int>(status)].second; }

std::optional<MemoryStatus> parse_status(std::string_view word) {
    for (const auto& [status, text] : kStatuses)
        if (text == word) return status;
    return std::nullopt;
}

nlohmann::json MemoryEntry::to_json() const {
    return nlohmann::json{{"name", name},
                          {"description", description},
                          {"category", category_word(category)},
                          {"tags", tags},
                          {"created", created},
                          {"updated", updated},
                          {"status", status_word(status)},
                          {"times_used", times_used},
                          {"confidence", optional_text(confidence)},
                          {"related", related},
                          {"source_session", optional_text(source_session)}};
}

std::string unix_timestamp_string() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? std::string() : std::to_string(seconds);
}

}  // namespace orvik::memory
