// Relevance search: how well each memory matches a free text, and the keyword test of MemoryGrep.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "memory/entry.hpp"

namespace orvik::memory {

inline constexpr double kNameWeight = 0.35;
inline constexpr double kDescriptionWeight = 0.30;
inline constexpr double kTagsWeight = 0.25;
inline constexpr double kBodyWeight = 0.05;

// Pieces between characters that are neither letters, digits, `_` nor `-`,
// kept when at least two bytes long; views into `text`.
std::vector<std::string_view> tokenize_words(std::string_view text);

// Usage bonus plus the weighted share of query tokens that hit each field,
// scaled by the status (working 1, needs_fix 0.5, deprecated 0). The query
// tokens must be lower-cased.
double score_memory_entry(const std::vector<std::string_view>& query_tokens, const MemoryEntry& entry);

// Entries (never deprecated ones) scoring at least `min_score`, best first,
// equal scores by name; at most `limit`.
std::vector<MemoryEntry> search_relevant(const std::map<std::string, MemoryEntry, std::less<>>& entries,
                                         std::string_view query, std::size_t limit, double min_score);

// Whether the lower-cased name, description, one tag or the body contains
// `lower_query` (already lower-cased).
bool memory_matches_query(const MemoryEntry& entry, std::string_view lower_query);

}  // namespace orvik::memory
