// Opening the memory at start-up, the reminder's view of it, and the learning hooks' text helpers.
#include "frontend/memory_runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "places/layout.hpp"
#include "platform/folders.hpp"
#include "trace/trace.hpp"
#include "util/ascii.hpp"
#include "util/owned_dir.hpp"
#include "util/unicode.hpp"

namespace orvik::frontend {

namespace {

// Finds the memory folder of a project or of the user, opens its store with a background load, and
// gives the runtime a search view of it. start_loading_memory can begin the load early;
// open_memory_store later takes that store over if its root path matches, or else opens another,
// and hands it the maintenance through begin(). Because begin() is called only there, a load that
// is never taken over archives nothing. The functions after these keep no state: they hash text,
// look for cues and headings, and inspect JSON.
constexpr std::string_view kTarget = "orvik_agent::frontend::memory_runtime";

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a category is added.
runtime::MemoryCategory runtime_category(memory::MemoryCategory category) {
    switch (category) {
        case memory::MemoryCategory::Script:
            return runtime::MemoryCategory::Script;
        case memory::MemoryCategory::Command:
            return runtime::MemoryCategory::Command;
        case memory::MemoryCategory::Pattern:
            return runtime::MemoryCategory::Pattern;
        case memory::MemoryCategory::Fact:
            return runtime::MemoryCategory::Fact;
        case memory::MemoryCategory::Workflow:
            return runtime::MemoryCategory::Workflow;
    }
    // Reached only by a value outside the named enumerators, which then counts as a fact.
    return runtime::MemoryCategory::Fact;
}

// Adapts the store to the runtime's search interface, turning each hit into the runtime's own type
// so that callers need not know the store's entries.
class StoreSource final : public runtime::MemorySource {
public:
    explicit StoreSource(memory::MemoryStorePtr store) : store_(std::move(store)) {}

    std::optional<std::vector<runtime::RelevantMemory>> search_relevant(std::string_view query, std::size_t max,
                                                                        double min_score) const override {
        std::vector<memory::MemoryEntry> found;
        try {
            found = store_->search_relevant(query, max, min_score);
        } catch (const std::exception&) {
            // A search that throws gives nullopt, while one that finds nothing gives an empty
            // list, so the caller can tell the two apart.
            return std::nullopt;
        }
        std::vector<runtime::RelevantMemory> out;
        for (auto& entry : found) {
            // `found` is a local vector, so its strings can be moved out. Of the status only
            // NeedsFix survives, as a flag; the other statuses look alike to the runtime.
            out.push_back({std::move(entry.name), std::move(entry.description), runtime_category(entry.category),
                           entry.status == memory::MemoryStatus::NeedsFix, std::move(entry.body),
                           store_->is_supplied_by_project()});
        }
        return out;
    }

private:
    memory::MemoryStorePtr store_;
};

// A heading's words: white space, then number signs, then white space and trailing colons trimmed.
std::string_view heading_words(std::string_view line) {
    // Outer white space goes first so that the loops see the number signs at the ends: "# REUSABLE
    // LEARNING #" loses its signs, and the second trim takes the spaces they leave. The result is
    // a view into `line`.
    auto text = util::trim_white_space(line);
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    while (!text.empty() && text.back() == '#') text.remove_suffix(1);
    text = util::trim_white_space(text);
    while (!text.empty() && text.back() == ':') text.remove_suffix(1);
    return text;
}

// Tells where a collected section ends: at a line starting with a number sign, or at one ending in
// a colon that is not a list item. "Notes:" stops, "- Flags:" does not, and a blank line does not
// either.
bool is_stop_line(std::string_view line) {
    const auto text = util::trim_white_space(line);
    if (text.empty()) return false;
    if (text.front() == '#') return true;
    return text.back() == ':' && text.front() != '-' && !util::ascii_iequal(text, "reusable learning:");
}

}  // namespace

Result<memory::MemoryRoot> memory_root_dir(const std::optional<std::filesystem::path>& project_root) {
    // A given project root needs no lookup, so only the user's memory can fail to resolve.
    if (project_root) return memory::MemoryRoot{*project_root, places::project_state_relative(places::kMemoryFolder)};
    auto config = platform::config_dir();
    if (!config) return std::unexpected(AgentError::config("could not determine user config directory"));
    return memory::MemoryRoot{*config, std::filesystem::path(places::kUserFolderName) / "memory"};
}

memory::MemoryStorePtr start_loading_memory(const std::optional<std::filesystem::path>& project_root) {
    auto root = memory_root_dir(project_root);
    // Nothing to load yet, and nothing is created before the runtime asks.
    if (!root || !util::open_owned_dir(root->base, root->relative, false)) return nullptr;
    return memory::MemoryStore::open_in_background(std::move(*root), memory::default_index_cache_folder());
}

// A `started` store with another root path is dropped and a new one opened, as for null. The only
// error returned here is a root that cannot be determined; maintenance runs later and cannot fail
// this call.
Result<memory::MemoryStorePtr> open_memory_store(const std::optional<std::filesystem::path>& project_root,
                                                 memory::MemoryStorePtr started) {
    auto root = memory_root_dir(project_root);
    if (!root) return std::unexpected(root.error());
    // A load start-up began is taken when it is of this memory.
    auto store = started && started->root_path() == root->path()
                     ? std::move(started)
                     : memory::MemoryStore::open_in_background(std::move(*root), memory::default_index_cache_folder());
    // Loaded while the rest of start-up goes on; the first use waits for it.
    store->begin([](memory::MemoryStore& store) {
        // Planned under a shared lock first: applying takes the store's write lock and
        // makes every other session reload, which a start with nothing to archive need not.
        const memory::MaintenanceOptions maintenance{20, std::nullopt, true};
        // An empty plan ends the run before the write lock is asked for, and without an event.
        if (store.plan_maintenance(maintenance).actions.empty()) return;
        // The store's background work has no caller to return an error to, so the outcome goes to
        // the trace.
        auto report = store.apply_maintenance(maintenance);
        if (!report) {
            trace::warn(kTarget, fmt::format("memory maintenance failed: {}", report.error()));
        } else if (report->archived_count > 0) {
            // Both numbers are traced because the planned actions and the entries actually
            // archived are counted separately.
            trace::info(kTarget, "memory maintenance archived stale entries",
                        {{"archived_count", report->archived_count}, {"candidates", report->actions.size()}});
        }
    });
    return store;
}

void record_memory(memory::MemoryStore& store, const memory::MemoryEntry& entry) {
    if (auto stored = store.upsert(entry); !stored) {
        trace::warn(kTarget, fmt::format("failed to write memory: {}", stored.error()));
    }
}

std::shared_ptr<const runtime::MemorySource> memory_source(memory::MemoryStorePtr store) {
    return std::make_shared<const StoreSource>(std::move(store));
}

// XOR comes before the multiplication, which is what makes this FNV-1a and not FNV-1. The product
// wraps at 64 bits, as unsigned arithmetic defines. Empty text returns the starting value,
// "cbf29ce484222325".
std::string fnv1a64_hex(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // The byte must be unsigned: a negative char would be sign-extended and flip the upper bits of
    // the hash for non-ASCII text.
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    // Padding with zeros keeps the length at 16 even when the hash has leading zero digits.
    return fmt::format("{:016x}", hash);
}

// Cues match as substrings, not words, so "Remembering the flags" counts, while "refer to the
// docs" does not because it lacks the "p" of "prefer".
bool has_preference_cue(std::string_view text) {
    const auto lower = util::to_lower(text);
    for (std::string_view cue : {"remember", "always", "prefer"})
        if (lower.find(cue) != std::string::npos) return true;
    // These cues have no upper or lower case, so the original text is searched.
    for (std::string_view cue : {"\u8BB0\u4F4F", "\u4EE5\u540E", "\u504F\u597D"})
        if (text.find(cue) != std::string_view::npos) return true;
    return false;
}

std::optional<std::string> extract_reusable_learning(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        auto line = text.substr(pos, end - pos);
        // A '\r' is dropped only as part of a "\r\n" ending; text after the last newline is left
        // as it is.
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // On the last line `end` is the text's size, so this steps past it and ends the loop. A
        // final newline adds no empty line.
        pos = end + 1;
    }
    std::size_t i = 0;
    while (i < lines.size()) {
        const auto words = heading_words(lines[i]);
        // The whole line must be the heading once trimmed; "**Reusable learning**" keeps its
        // asterisks and does not match.
        if (!words.empty() && util::ascii_iequal(words, "reusable learning")) break;
        ++i;
    }
    if (i == lines.size()) return std::nullopt;
    std::vector<std::string_view> collected;
    for (++i; i < lines.size(); ++i) {
        // The first line after the heading is taken whatever it is, so a subheading such as "###
        // Commands" directly below stays in the result. A blank first line counts as collected, so
        // a heading after it already ends the section.
        if (!collected.empty() && is_stop_line(lines[i])) break;
        collected.push_back(lines[i]);
    }
    std::string joined;
    for (std::size_t k = 0; k < collected.size(); ++k) {
        if (k) joined += '\n';
        joined += collected[k];
    }
    const auto trimmed = util::trim_white_space(joined);
    // A heading with only blank lines below it gives the same answer as no heading.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_subagent_result(const ToolResult& block) {
    if (block.name == "subagent") return true;
    if (!block.content.is_object()) return false;
    const auto kind = block.content.find("kind");
    // The type is checked first, so a `kind` that is a number is simply no match.
    if (kind != block.content.end() && kind->is_string() && *kind == "subagent") return true;
    // The key alone decides; its value may even be null.
    return block.content.contains("agent_id");
}

std::string error_payload_text(const nlohmann::json& value) {
    try {
        // dump throws on strings that are not valid UTF-8; the exception's own text then stands in
        // for the payload, so this exception does not reach the caller.
        return value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
}

}  // namespace orvik::frontend
