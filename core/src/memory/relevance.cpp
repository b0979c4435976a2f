/*
 * Scores memory entries against a free text and ranks them. Query and entry texts are lower-cased
 * and cut into tokens by the same walk, then each field counts how many query tokens it answers,
 * and relevance_score turns the four counts into one number. There are two ways to those counts:
 * scoring an entry afresh from its sorted tokens, or SearchTokenCache, which numbers each distinct
 * token and keeps the numbers between searches. Both must follow the same match rule and end in
 * relevance_score, so that a search gives the same result with or without a cache. The cache
 * relies on forget being called when an entry changes.
 */
#include "memory/relevance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::memory {

namespace {

bool is_token_char(char32_t c) {
    if (c < 0x80) {
        // Setting bit 0x20 maps A-Z onto a-z and brings no other ASCII character into that range,
        // so one comparison covers both cases.
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '-';
    }
    return util::is_alphanumeric(c);
}

// Calls on_token with each token of `text`, in order.
template <class OnToken>
void for_each_token(std::string_view text, OnToken&& on_token) {
    std::size_t start = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        // The length is in bytes, so "x" is dropped while a single two-byte letter is kept. Two
        // separators in a row give length 0 and are dropped by the same test.
        if (end - start >= 2) on_token(text.substr(start, end - start));
    };
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t c = byte;
        std::size_t length = 1;
        if (byte >= 0x80) {
            const auto step = util::decode_utf8(text, i);
            // Invalid UTF-8 is judged as the replacement character, so bad bytes do not stop the
            // walk.
            c = step.valid ? step.code_point : util::kReplacementChar;
            length = step.length;
        }
        if (!is_token_char(c)) {
            flush(i);
            // The next token can begin only after the whole separator, which may be several bytes
            // long. In "a, bc" the comma moves start to 2, the space moves it to 3, and the final
            // flush yields "bc".
            start = i + length;
        }
        i += length;
    }
    // No separator follows the last token, so it has to be handed over here.
    flush(text.size());
}

void tokenize_into(std::string_view text, std::vector<std::string_view>& out) {
    for_each_token(text, [&](std::string_view token) { out.push_back(token); });
}

// Adds `token` to the distinct ones, `index` mapping each to its place.
void count_token(std::string_view token, std::vector<QueryToken>& distinct,
                 std::unordered_map<std::string_view, std::size_t>& index) {
    // The place offered is the current size, which is where push_back puts a new token. For "go go
    // stop", "go" gets place 0 and count 2, "stop" place 1 and count 1. The map holds views, so
    // the text must outlive it.
    const auto [at, added] = index.try_emplace(token, distinct.size());
    if (added) distinct.push_back({token, 0});
    ++distinct[at->second].count;
}

// Whether `q` equals a token or is a prefix of one that continues with `_` or
// `-`. The field is sorted, so every token that starts with `q` follows the
// first one not below it.
bool hits(std::string_view q, const std::vector<std::string_view>& field) {
    // The walk cannot stop at the first token that fails the test: for q "go" the field may hold
    // "go1" before "go_x", and only the second one answers. It ends when the prefix no longer
    // matches.
    for (auto t = std::ranges::lower_bound(field, q); t != field.end() && t->starts_with(q); ++t) {
        if (answers_query_token(*t, q)) return true;
    }
    return false;
}

double status_weight(MemoryStatus status) {
    switch (status) {
        case MemoryStatus::Working:
            return 1.0;
        case MemoryStatus::NeedsFix:
            return 0.5;
        case MemoryStatus::Deprecated:
            return 0.0;
    }
    // Reached only for a value outside the enumerators; it then weighs as little as a deprecated
    // entry.
    return 0.0;
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text takes the bytewise route, the rest the Unicode one. SearchQuery always uses
// util::to_lower, so both routes must agree on ASCII or entries would stop matching their own
// words.
std::string lowered(std::string_view text) {
    std::string out;
    if (is_ascii(text))
        util::ascii_lower_into(text, out);
    else
        out = util::to_lower(text);
    return out;
}

}  // namespace

std::vector<QueryToken> count_query_tokens(std::span<const std::string_view> tokens) {
    std::vector<QueryToken> distinct;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const auto token : tokens) count_token(token, distinct, index);
    return distinct;
}

// The tokens are cut from the member `lower`, not from the argument, so the caller's text may go
// away afterwards. `lower` must not change once the tokens point into it.
SearchQuery::SearchQuery(std::string_view query) : lower(util::to_lower(query)) {
    std::unordered_map<std::string_view, std::size_t> index;
    for_each_token(lower, [&](std::string_view token) {
        count_token(token, tokens, index);
        ++size;
    });
}

// The size comparison comes before the index, so token[q.size()] is read only when the token is
// longer than q. "build_deploy" answers "build"; "builds" does not.
bool answers_query_token(std::string_view token, std::string_view q) {
    return token.starts_with(q) && (token.size() == q.size() || token[q.size()] == '_' || token[q.size()] == '-');
}

double relevance_score(std::uint32_t times_used, MemoryStatus status, const std::array<std::size_t, 4>& answered,
                       std::size_t query_size) {
    // Adding 1 gives an unused entry log(1) = 0. One use gives about 0.069, and from two uses on
    // (log(3) / 10 is about 0.110) the cap of 0.1 holds.
    const double bonus = std::min(std::log(static_cast<double>(times_used) + 1.0) / 10.0, 0.1);
    // Avoids the division by zero below: without query tokens only the usage bonus is left.
    if (query_size == 0) return bonus;
    constexpr double kWeights[] = {kNameWeight, kDescriptionWeight, kTagsWeight, kBodyWeight};
    double relevance = 0.0;
    for (std::size_t f = 0; f < answered.size(); ++f)
        relevance += static_cast<double>(answered[f]) / static_cast<double>(query_size) * kWeights[f];
    // Only the relevance is scaled. A needs_fix entry used once whose name answers the whole query
    // gets 0.069 + 0.35 * 0.5, about 0.244.
    return bonus + relevance * status_weight(status);
}

std::vector<std::string_view> tokenize_words(std::string_view text) {
    std::vector<std::string_view> out;
    tokenize_into(text, out);
    return out;
}

EntryTokens::EntryTokens(const MemoryEntry& entry) {
    // Every text is in before any is cut: the views must not see a vector grow.
    lowered_.reserve(entry.tags.size() + 3);
    // This order is what the code below relies on: name at 0, description at 1, tags from 2, body
    // last.
    lowered_.push_back(lowered(entry.name));
    lowered_.push_back(lowered(entry.description));
    for (const auto& tag : entry.tags) lowered_.push_back(lowered(tag));
    lowered_.push_back(lowered(entry.body));
    tokenize_into(lowered_.front(), fields_[0]);
    tokenize_into(lowered_[1], fields_[1]);
    // Stops one short of the end because the last text is the body; without tags the loop does not
    // run. Each tag is cut on its own, so no token spans two tags.
    for (std::size_t i = 2; i + 1 < lowered_.size(); ++i) tokenize_into(lowered_[i], fields_[2]);
    tokenize_into(lowered_.back(), fields_[3]);
    // hits() needs sorted fields for its binary search. Sorting also has to come before unique,
    // which removes only equal neighbours.
    for (auto& field : fields_) {
        std::ranges::sort(field);
        field.erase(std::ranges::unique(field).begin(), field.end());
    }
}

namespace {

// `size` is the query's token count, repeats included.
double score_tokens(std::span<const QueryToken> query, std::size_t size, const EntryTokens& tokens,
                    const MemoryEntry& entry) {
    // Each field counts a query token at most once, however many of its own tokens answer it, but
    // adds all of that token's repeats in the query.
    std::array<std::size_t, 4> answered{};
    for (std::size_t f = 0; f < answered.size(); ++f)
        for (const auto& q : query)
            if (hits(q.text, tokens.field(f))) answered[f] += q.count;
    return relevance_score(entry.times_used, entry.status, answered, size);
}

}  // namespace

double score_memory_entry(const std::vector<std::string_view>& query, const MemoryEntry& entry) {
    return score_tokens(count_query_tokens(query), query.size(), EntryTokens(entry), entry);
}

// Must be called whenever an entry's text changes, since the cache looks entries up by name alone
// and would go on using the old tokens. The numbers given to its tokens stay, because other
// entries may use them.
void SearchTokenCache::forget(std::string_view name) {
    if (auto found = entries_.find(name); found != entries_.end()) entries_.erase(found);
}

void SearchTokenCache::adopt_dictionary(std::span<const std::string_view> tokens) {
    // Numbers already given out must keep their meaning for the entries that hold them, so a
    // filled dictionary is left as it is.
    if (!numbers_.empty()) return;
    by_number_.reserve(tokens.size());
    for (const auto token : tokens) {
        // Ascending input makes the end the right hint each time. by_number_ can keep map
        // iterators because later insertions do not invalidate them.
        by_number_.push_back(
            numbers_.emplace_hint(numbers_.end(), std::string(token), static_cast<std::uint32_t>(by_number_.size())));
    }
}

void SearchTokenCache::adopt(std::string name, TokenNumbers numbers) {
    entries_.insert_or_assign(std::move(name), std::move(numbers));
}

// Numbers follow the order in which tokens arrived, the map the order of their text. If "go" came
// first and "build" second, the result is 1, 0.
std::vector<std::uint32_t> SearchTokenCache::ascending_numbers() const {
    std::vector<std::uint32_t> out;
    out.reserve(numbers_.size());
    for (const auto& [token, number] : numbers_) out.push_back(number);
    return out;
}

const TokenNumbers& SearchTokenCache::tokens_of(const MemoryEntry& entry) {
    auto kept = entries_.find(entry.name);
    if (kept == entries_.end()) kept = entries_.emplace(entry.name, make(entry)).first;
    return kept->second;
}

TokenNumbers SearchTokenCache::make(const MemoryEntry& entry) {
    const EntryTokens tokens(entry);
    TokenNumbers made;
    for (std::size_t f = 0; f < made.ends.size(); ++f) {
        for (const auto token : tokens.field(f)) {
            auto number = numbers_.find(token);
            if (number == numbers_.end()) {
                // The new number is the size of by_number_ before the push, so by_number_[number]
                // leads back to this token. The text is copied because `tokens` ends with this
                // call.
                number = numbers_.emplace(std::string(token), static_cast<std::uint32_t>(by_number_.size())).first;
                by_number_.push_back(number);
            }
            made.numbers.push_back(number->second);
        }
        // The ends are running totals: two name tokens, no description and one tag token give 2,
        // 2, 3, and an empty field repeats the end before it.
        made.ends[f] = static_cast<std::uint32_t>(made.numbers.size());
    }
    return made;
}

std::optional<std::vector<std::pair<double, const MemoryEntry*>>> SearchTokenCache::score_all(
    const std::map<std::string, MemoryEntry, std::less<>>& entries, const SearchQuery& search) {
    const auto& query = search.tokens;
    // Each distinct query token needs one bit of a 64-bit mask. The caller has to score the
    // entries without the cache when this gives nullopt.
    if (query.empty() || query.size() > 64) return std::nullopt;
    // Both maps are in name order, so the kept tokens are walked beside the entries.
    std::vector<std::pair<const MemoryEntry*, const TokenNumbers*>> walked;
    walked.reserve(entries.size());
    auto kept = entries_.begin();
    for (const auto& [name, entry] : entries) {
        if (entry.status == MemoryStatus::Deprecated) continue;
        while (kept != entries_.end() && kept->first < name) ++kept;
        // Names kept for entries that are gone were passed over above. A missing entry is made
        // here and inserted in front of `kept`, which keeps both walks in step. Pointers stored
        // from earlier rounds stay valid, as a map does not move its nodes.
        if (kept == entries_.end() || kept->first != name) kept = entries_.emplace_hint(kept, name, make(entry));
        walked.emplace_back(&entry, &kept->second);
    }
    // Which query tokens (bit i: the i-th) each distinct token answers, by the
    // same rule as hits(): the token itself, or q followed by `_` or `-`.
    std::vector<std::uint64_t> answers(by_number_.size());
    // `answers` gets its size only after the walk, because make() may have added new numbers
    // there.
    for (std::size_t i = 0; i < query.size(); ++i) {
        const std::string_view q = query[i].text;
        for (auto t = numbers_.lower_bound(q); t != numbers_.end() && t->first.starts_with(q); ++t) {
            if (answers_query_token(t->first, q)) answers[t->second] |= std::uint64_t{1} << i;
        }
    }
    std::vector<std::pair<double, const MemoryEntry*>> scored;
    scored.reserve(walked.size());
    for (const auto& [entry, tokens] : walked) {
        std::array<std::size_t, 4> answered{};
        for (std::size_t f = 0; f < answered.size(); ++f) {
            // Joining with OR makes a query token count once per field, as hits() does. For the
            // query "go go stop", a field with "go" and "go-on" sets bit 0 twice and answers 2
            // tokens, not 4.
            std::uint64_t mask = 0;
            for (const auto number : tokens->field(f)) mask |= answers[number];
            answered[f] = answered_count(mask, query);
        }
        scored.emplace_back(relevance_score(entry->times_used, entry->status, answered, search.size), entry);
    }
    return scored;
}

std::vector<const MemoryEntry*> rank_relevant(const std::map<std::string, MemoryEntry, std::less<>>& entries,
                                              std::string_view query, std::size_t limit, double min_score,
                                              SearchTokenCache* cache) {
    // Nothing to rank: a long prompt is not cut into its words for no memory at all.
    if (entries.empty()) return {};
    const SearchQuery search(query);
    // A query without tokens finds nothing even at a minimum score of 0; otherwise the usage bonus
    // alone would bring up entries.
    if (search.tokens.empty()) return {};
    auto all = cache ? cache->score_all(entries, search) : std::nullopt;
    // Taken without a cache or when the query has more than 64 distinct tokens. Deprecated entries
    // are left out here as in score_all.
    if (!all) {
        all.emplace();
        for (const auto& [name, entry] : entries)
            if (entry.status != MemoryStatus::Deprecated)
                all->emplace_back(score_tokens(search.tokens, search.size, EntryTokens(entry), entry), &entry);
    }
    keep_best(*all, limit, min_score, [](const MemoryEntry* entry) -> std::string_view { return entry->name; });
    std::vector<const MemoryEntry*> out;
    out.reserve(all->size());
    for (const auto& item : *all) out.push_back(item.second);
    return out;
}

std::vector<MemoryEntry> search_relevant(const std::map<std::string, MemoryEntry, std::less<>>& entries,
                                         std::string_view query, std::size_t limit, double min_score,
                                         SearchTokenCache* cache) {
    std::vector<MemoryEntry> out;
    // Ranking works on pointers into `entries`, so only the entries that made the limit are
    // copied, bodies included.
    for (const auto* entry : rank_relevant(entries, query, limit, min_score, cache)) out.push_back(*entry);
    return out;
}

// Searches for a substring, not for tokens, and in each text separately, so a match cannot span
// two tags or two fields. An empty query matches every entry. The body is lower-cased only when
// nothing before it matched.
bool memory_matches_query(const MemoryEntry& entry, std::string_view lower_query) {
    auto contains = [lower_query](std::string_view text) {
        return util::to_lower(text).find(lower_query) != std::string::npos;
    };
    return contains(entry.name) || contains(entry.description) || std::ranges::any_of(entry.tags, contains) ||
           contains(entry.body);
}

}  // namespace orvik::memory
