#include "memory/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::memory {

namespace {

bool is_token_char(char32_t c) {
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '-';
    }
    return util::is_alphanumeric(c);
}

void tokenize_into(std::string_view text, std::vector<std::string_view>& out) {
    std::size_t start = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        if (end - start >= 2) out.push_back(text.substr(start, end - start));
    };
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t c = byte;
        std::size_t length = 1;
        if (byte >= 0x80) {
            const auto step = util::decode_utf8(text, i);
            c = step.valid ? step.code_point : util::kReplacementChar;
            length = step.length;
        }
        if (!is_token_char(c)) {
            flush(i);
            start = i + length;
        }
        i += length;
    }
    flush(text.size());
}

// Whether `q` equals a token or is a prefix of one that continues with `_` or `-`.
bool hits(std::string_view q, const std::vector<std::string_view>& field) {
    // Tokens are at least two bytes long, so the first byte rules most of them out cheaply.
    return std::ranges::any_of(field, [q](std::string_view t) {
        if (t.size() < q.size() || t[0] != q[0]) return false;
        if (t.size() > q.size() && t[q.size()] != '_' && t[q.size()] != '-') return false;
        return std::memcmp(t.data(), q.data(), q.size()) == 0;
    });
}

double status_weight(MemoryStatus status) {
    switch (status) {
    case MemoryStatus::Working: return 1.0;
    case MemoryStatus::NeedsFix: return 0.5;
    case MemoryStatus::Deprecated: return 0.0;
    }
    return 0.0;
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One field's lower-cased texts and their tokens; the buffers are kept from
// entry to entry so that a search allocates little.
struct FieldTokens {
    std::vector<std::string> lowered;
    std::size_t used = 0;
    std::vector<std::string_view> tokens;

    void reset() {
        used = 0;
        tokens.clear();
    }
    void add(std::string_view text) {
        if (used == lowered.size()) lowered.emplace_back();
        auto& buffer = lowered[used++];
        if (is_ascii(text)) util::ascii_lower_into(text, buffer);
        else buffer = util::to_lower(text);
    }
    // Views into `lowered`, so they are cut only once every text is in.
    const std::vector<std::string_view>& tokenize() {
        for (std::size_t i = 0; i < used; ++i) tokenize_into(lowered[i], tokens);
        return tokens;
    }
};

double field_part(const std::vector<std::string_view>& query, const std::vector<std::string_view>& field,
                  double weight) {
    if (field.empty()) return 0.0;
    std::size_t count = 0;
    for (const auto q : query)
        if (hits(q, field)) ++count;
    return static_cast<double>(count) / static_cast<double>(query.size()) * weight;
}

}  // namespace

std::vector<std::string_view> tokenize_words(std::string_view text) {
    std::vector<std::string_view> out;
    tokenize_into(text, out);
    return out;
}

double score_memory_entry(const std::vector<std::string_view>& query, const MemoryEntry& entry) {
    thread_local FieldTokens field;
    const double bonus = std::min(std::log(static_cast<double>(entry.times_used) + 1.0) / 10.0, 0.1);
    if (query.empty()) return bonus;
    auto part = [&](auto fill, double weight) {
        field.reset();
        fill();
        return field_part(query, field.tokenize(), weight);
    };
    double relevance = part([&] { field.add(entry.name); }, kNameWeight);
    relevance += part([&] { field.add(entry.description); }, kDescriptionWeight);
    relevance += part([&] { for (const auto& tag : entry.tags) field.add(tag); }, kTagsWeight);
    relevance += part([&] { field.add(entry.body); }, kBodyWeight);
    return bonus + relevance * status_weight(entry.status);
}

std::vector<MemoryEntry> search_relevant(const std::map<std::string, MemoryEntry, std::less<>>& entries,
                                         std::string_view query, std::size_t limit, double min_score) {
    const auto lower = util::to_lower(query);
    const auto tokens = tokenize_words(lower);
    if (tokens.empty() || entries.empty()) return {};
    std::vector<std::pair<double, const MemoryEntry*>> scored;
    for (const auto& [name, entry] : entries) {
        if (entry.status == MemoryStatus::Deprecated) continue;
        const double score = score_memory_entry(tokens, entry);
        if (score >= min_score) scored.emplace_back(score, &entry);
    }
    std::ranges::stable_sort(scored, [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->name < b.second->name;
    });
    std::vector<MemoryEntry> out;
    for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].second);
    return out;
}

bool memory_matches_query(const MemoryEntry& entry, std::string_view lower_query) {
    auto contains = [lower_query](std::string_view text) {
        return util::to_lower(text).find(lower_query) != std::string::npos;
    };
    return contains(entry.name) || contains(entry.description) || std::ranges::any_of(entry.tags, contains) ||
           contains(entry.body);
}

}  // namespace orvik::memory
