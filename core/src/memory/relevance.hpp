// Relevance search: how well each memory matches a free text, and the keyword test of MemoryGrep.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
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

// One distinct token of a query and how often the query has it. A query is
// scored as the list of all its tokens, repeats included; a long prompt
// repeats its words, so it is kept as its distinct ones.
struct QueryToken {
    std::string_view text;
    std::size_t count = 0;
    bool operator==(const QueryToken&) const = default;
};

// The distinct tokens of `tokens`, in the order they first appear, with their counts.
std::vector<QueryToken> count_query_tokens(std::span<const std::string_view> tokens);

// A query's lower-cased text and its distinct tokens (views into it).
struct SearchQuery {
    explicit SearchQuery(std::string_view query);
    SearchQuery(const SearchQuery&) = delete;
    SearchQuery& operator=(const SearchQuery&) = delete;

    std::string lower;
    std::vector<QueryToken> tokens;
    std::size_t size = 0;  // the query's tokens, repeats included
};

// Whether an entry's token answers the query token `q`: it is `q`, or `q`
// followed by `_` or `-` and more.
bool answers_query_token(std::string_view token, std::string_view q);

// The query tokens, repeats included, among the distinct ones whose bits `mask` sets (bit i: query[i]).
inline std::size_t answered_count(std::uint64_t mask, std::span<const QueryToken> query) {
    std::size_t count = 0;
    for (; mask != 0; mask &= mask - 1) count += query[static_cast<std::size_t>(std::countr_zero(mask))].count;
    return count;
}

// The score of an entry whose fields (name, description, tags, body) each
// answer `answered[f]` of the query's `query_size` tokens.
double relevance_score(std::uint32_t times_used, MemoryStatus status, const std::array<std::size_t, 4>& answered,
                       std::size_t query_size);

// Keeps of `scored` those at or above `min_score`, best first, equal scores
// by name (`name_of(item)`), at most `limit`.
template <class Item, class NameOf>
void keep_best(std::vector<std::pair<double, Item>>& scored, std::size_t limit, double min_score, NameOf name_of) {
    std::erase_if(scored, [&](const auto& item) { return !(item.first >= min_score); });
    // Names are unique, so the order is total and the best few need no full sort.
    const auto best = [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return name_of(a.second) < name_of(b.second);
    };
    const std::size_t count = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count), scored.end(), best);
    scored.resize(count);
}

// Usage bonus plus the weighted share of query tokens that hit each field,
// scaled by the status (working 1, needs_fix 0.5, deprecated 0). The query
// tokens must be lower-cased.
double score_memory_entry(const std::vector<std::string_view>& query_tokens, const MemoryEntry& entry);

// The lower-cased tokens of an entry's name, description, tags and body,
// each field sorted and without repeats, so that a query token is looked up
// instead of compared with every token. Neither copied nor changed once made:
// its views point into its own texts.
class EntryTokens {
public:
    explicit EntryTokens(const MemoryEntry& entry);
    EntryTokens(const EntryTokens&) = delete;
    EntryTokens& operator=(const EntryTokens&) = delete;

    // Field 0 name, 1 description, 2 tags, 3 body.
    const std::vector<std::string_view>& field(std::size_t index) const { return fields_[index]; }

private:
    std::vector<std::string> lowered_;
    std::array<std::vector<std::string_view>, 4> fields_;
};

// An entry's search tokens as numbers of a SearchTokenCache: the name's,
// then the description's, the tags' and the body's, each field's numbers
// ending at ends[field].
struct TokenNumbers {
    std::vector<std::uint32_t> numbers;
    std::array<std::uint32_t, 4> ends{};

    std::span<const std::uint32_t> field(std::size_t index) const {
        const std::uint32_t begin = index == 0 ? 0 : ends[index - 1];
        return std::span<const std::uint32_t>(numbers).subspan(begin, ends[index] - begin);
    }
};

// The search tokens of many entries, kept from one search to the next: every
// distinct token gets a number, and each entry keeps the numbers of its fields'
// tokens, so that a search decides once per distinct token which query tokens
// it answers and then only looks those answers up per entry. The memory index
// cache fills it from disk (adopt) and reads it back (tokens_of, token).
// Not thread-safe.
class SearchTokenCache {
public:
    // Drops what is kept for the entry (it changed or left).
    void forget(std::string_view name);

    // Only on an empty cache: token i of the ascending, distinct `tokens` gets number i.
    void adopt_dictionary(std::span<const std::string_view> tokens);
    // The entry's tokens as numbers of the adopted dictionary, each below its size.
    void adopt(std::string name, TokenNumbers numbers);

    std::size_t token_count() const { return by_number_.size(); }
    std::string_view token(std::uint32_t number) const { return by_number_[number]->first; }
    // Every number, in ascending order of its token.
    std::vector<std::uint32_t> ascending_numbers() const;
    // The entry's kept numbers, made from the entry (its body included) when none are kept.
    const TokenNumbers& tokens_of(const MemoryEntry& entry);

    // Usage bonus plus weighted hits of each entry, exactly as
    // score_memory_entry would give them, in the order of `entries` (whose
    // deprecated entries are left out); nullopt when the query has too many
    // distinct tokens for the lookup.
    std::optional<std::vector<std::pair<double, const MemoryEntry*>>> score_all(
        const std::map<std::string, MemoryEntry, std::less<>>& entries, const SearchQuery& query);

private:
    TokenNumbers make(const MemoryEntry& entry);

    std::map<std::string, std::uint32_t, std::less<>> numbers_;
    std::vector<std::map<std::string, std::uint32_t, std::less<>>::const_iterator> by_number_;
    std::map<std::string, TokenNumbers, std::less<>> entries_;
};

// Entries (never deprecated ones) scoring at least `min_score`, best first,
// equal scores by name; at most `limit`. `cache` (may be null) keeps the
// entries' tokens from one search to the next.
std::vector<const MemoryEntry*> rank_relevant(const std::map<std::string, MemoryEntry, std::less<>>& entries,
                                              std::string_view query, std::size_t limit, double min_score,
                                              SearchTokenCache* cache = nullptr);
// Copies of what rank_relevant gives.
std::vector<MemoryEntry> search_relevant(const std::map<std::string, MemoryEntry, std::less<>>& entries,
                                         std::string_view query, std::size_t limit, double min_score,
                                         SearchTokenCache* cache = nullptr);

// Whether the lower-cased name, description, one tag or the body contains
// `lower_query` (already lower-cased).
bool memory_matches_query(const MemoryEntry& entry, std::string_view lower_query);

}  // namespace orvik::memory
