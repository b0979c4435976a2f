// The memory index: finding and searching entries, bodies read when first asked for.
#include "memory/index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "memory/entry_file.hpp"
#include "memory/index_files.hpp"
#include "memory/relevance.hpp"
#include "util/ascii.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "places/owned_folders.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::memory {

namespace index_files {

// Answers lookups and searches over the entries of a memory root, touching entry files as late as
// it can. While compact_ is set, contains and search_relevant work on the cache in place; the
// other lookups call materialize first and then use paths_ and entries_. Bodies are read one by
// one when an entry is handed out, and the stamp remembered at load decides whether the file is
// still the one that was loaded. A search that the cache cannot finish starts again on the maps.
std::expected<util::UniqueFd, std::string> open_dir(const MemoryRoot& root, std::string_view dir, bool create) {
    return places::open_orvik_dir(root.base, dir.empty() ? root.relative : root.relative / dir, create);
}

std::string entry_file_name(std::string_view name) { return memory_slug(name) + ".md"; }

// The stamp comes from the same read as the text, so a caller can compare it with the remembered
// one and know which version it holds. A folder that does not open, a failed read and invalid
// UTF-8 all come back as nothing.
std::optional<std::pair<std::string, FileStamp>> read_entry_text(const MemoryRoot& root, std::string_view dir,
                                                                 const char* file) {
    auto folder = open_dir(root, dir, false);
    if (!folder) return std::nullopt;
    std::string text;
    struct stat st {};
    auto read = util::read_bounded_regular_file_into(folder->get(), file, kMaxEntryFileBytes, false, text, &st);
    if (!read || !*read || !util::is_valid_utf8(text)) return std::nullopt;
    return std::pair{std::move(text), FileStamp::of(st)};
}

}  // namespace index_files

using namespace index_files;

// Binary search for the first name not below the wanted one; it relies on the name table being
// strictly ascending, which the cache's check() ensures. With a, c, e and the wanted name d, low
// goes from 0 to 2, where e is not d, so nothing is returned.
std::optional<std::size_t> MemoryIndex::compact_rank(std::string_view name) const {
    std::size_t low = 0, high = compact_->entry_count();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (compact_->name_of(compact_->entry_by_name(mid)) < name)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < compact_->entry_count() && compact_->name_of(compact_->entry_by_name(low)) == name) return low;
    return std::nullopt;
}

bool MemoryIndex::contains(std::string_view name) const {
    // Being const, this cannot build the maps, so it asks whichever of the two states holds the
    // names.
    return compact_ ? compact_rank(name).has_value() : entries_.contains(name);
}

void MemoryIndex::read_body(std::string_view name) {
    auto where = paths_.find(name);
    if (where == paths_.end() || !where->second.unread_body) return;
    // Copied because the mark is cleared before the file is read: the read is tried once, and if
    // it fails the entry keeps what it has.
    const auto stamp = *where->second.unread_body;
    where->second.unread_body.reset();
    auto entry = entries_.find(name);
    if (entry == entries_.end()) return;
    auto read = read_entry_text(root_, where->second.location.dir, where->second.location.file.c_str());
    if (!read) return;
    const auto& [text, read_stamp] = *read;
    // Same file as at load, so the front matter already held is right and only the body is
    // missing.
    if (read_stamp == stamp) {
        if (const auto parts = split_memory_file(text)) entry->second.body = std::string(parts->body);
        return;
    }
    // Changed since the load by someone else: taken whole while it still holds this entry.
    auto fresh = parse_memory_file(text);
    // A file that no longer parses or now holds another name changes nothing here.
    if (fresh && fresh->name == entry->first) {
        entry->second = std::move(*fresh);
        // The tokens belong to the replaced text. The map key is used, not `name`, because
        // search_relevant passes a view of the entry's own name, which the assignment has just
        // overwritten.
        search_tokens_.forget(entry->first);
    }
}

std::optional<MemoryEntry> MemoryIndex::compact_entry(const CachedEntry& cached) {
    MemoryEntry entry;
    compact_->entry(cached, entry);
    // A body handed out before is used again without another look at the file, so repeated
    // searches agree.
    if (auto kept = compact_bodies_.find(entry.name); kept != compact_bodies_.end()) {
        entry.body = kept->second;
        return entry;
    }
    // The cached file name is a view, yet its data() can serve as a C string because check()
    // requires a NUL after it.
    const auto file = compact_->file(cached.file);
    auto read = read_entry_text(root_, category_dir(kAllCategories[file.dir]), file.file.data());
    // Anything but the file the load found is for the maps' own rules.
    if (!read || read->second != file.stamp) return std::nullopt;
    if (const auto parts = split_memory_file(read->first)) entry.body = std::string(parts->body);
    compact_bodies_.emplace(entry.name, entry.body);
    return entry;
}

const std::map<std::string, MemoryEntry, std::less<>>& MemoryIndex::entries() {
    materialize();
    // read_body changes values in the maps but adds or removes no keys, so this loop stays valid.
    for (const auto& [name, where] : paths_)
        if (where.unread_body) read_body(name);
    return entries_;
}

const MemoryEntry* MemoryIndex::find(std::string_view name) {
    materialize();
    auto found = entries_.find(name);
    if (found == entries_.end()) return nullptr;
    // May replace the entry's contents, but by assignment in place, so `found` still points to it.
    read_body(name);
    return &found->second;
}

std::optional<MemoryEntry> MemoryIndex::get(std::string_view name) {
    const auto* entry = find(name);
    return entry ? std::optional<MemoryEntry>(*entry) : std::nullopt;
}

std::optional<EntryLocation> MemoryIndex::location(std::string_view name) {
    materialize();
    auto found = paths_.find(name);
    return found == paths_.end() ? std::nullopt : std::optional<EntryLocation>(found->second.location);
}

// An empty list means that nothing matched; an empty optional means that the cache cannot answer
// and the caller must use the maps.
std::optional<std::vector<MemoryEntry>> MemoryIndex::search_compact(std::string_view query, std::size_t limit,
                                                                    double min_score) {
    const auto& cache = *compact_;
    if (cache.entry_count() == 0) return std::vector<MemoryEntry>{};
    const SearchQuery search(query);
    const auto& tokens = search.tokens;
    if (tokens.empty()) return std::vector<MemoryEntry>{};
    // One bit per distinct token; a longer query goes the way of the loaded entries.
    if (tokens.size() > 64) return std::nullopt;
    // The dictionary is sorted and token i is number i: the tokens answering a
    // query token follow the first one not below it. Few answer anything, so
    // they are kept as a sorted list beside one bit per token.
    std::vector<std::uint64_t> answers_any((cache.token_count() + 63) / 64);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> answers;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view q = tokens[i].text;
        // Finds the first dictionary token not below q. Tokens that start with q sort together
        // from there, so the next loop can stop at the first that does not.
        std::uint32_t low = 0, high = static_cast<std::uint32_t>(cache.token_count());
        while (low < high) {
            const std::uint32_t mid = low + (high - low) / 2;
            if (cache.token(mid) < q)
                low = mid + 1;
            else
                high = mid;
        }
        for (std::uint32_t n = low; n < cache.token_count() && cache.token(n).starts_with(q); ++n) {
            // Sharing the prefix is necessary but not enough; this call has the last word.
            if (!answers_query_token(cache.token(n), q)) continue;
            answers.emplace_back(n, std::uint64_t{1} << i);
            // Token 70, for instance, is bit 6 of word 1.
            answers_any[n / 64] |= std::uint64_t{1} << (n % 64);
        }
    }
    // Pairs were added query token by query token, so their numbers are not yet in the order the
    // lookup below needs.
    std::ranges::sort(answers);
    const auto answer = [&](std::uint32_t n) {
        std::uint64_t mask = 0;
        // Masks in the list are never zero, so {n, 0} sorts before each pair of n. If token 70
        // answers query tokens 0 and 2, the pairs (70, 1) and (70, 4) combine to the mask 5.
        for (auto at = std::ranges::lower_bound(answers, std::pair{n, std::uint64_t{0}});
             at != answers.end() && at->first == n; ++at)
            mask |= at->second;
        return mask;
    };
    // In file order, the order of the bytes; the ranking orders by name.
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t index = 0; index < cache.entry_count(); ++index) {
        const auto entry = cache.entry_in_file_order(index);
        if (entry.status == MemoryStatus::Deprecated) continue;
        std::array<std::size_t, 4> answered{};
        for (std::size_t f = 0; f < answered.size(); ++f) {
            const auto field = cache.tokens_of(entry, f);
            std::uint64_t mask = 0;
            for (std::uint32_t k = 0; k < field.size(); ++k) {
                const auto n = field[k];
                // The one-bit test spares the binary search for tokens that answer nothing.
                // Collecting bits in a mask counts a query token once per field, however often it
                // is answered there.
                if (answers_any[n / 64] >> (n % 64) & 1) mask |= answer(n);
            }
            answered[f] = answered_count(mask, tokens);
        }
        // keep_best drops what scores below the floor: kept from the start, the list stays
        // as short as the matches (fresh pages are dear at start-up).
        const double score = relevance_score(entry.times_used, entry.status, answered, search.size);
        if (score >= min_score) scored.emplace_back(score, index);
    }
    keep_best(scored, limit, min_score,
              [&](std::size_t index) { return cache.name_of(cache.entry_in_file_order(index)); });
    std::vector<MemoryEntry> out;
    for (const auto& [score, index] : scored) {
        auto entry = compact_entry(cache.entry_in_file_order(index));
        // One changed file gives up the whole result, as the ranking used tokens that may no
        // longer fit it.
        if (!entry) return std::nullopt;
        out.push_back(std::move(*entry));
    }
    return out;
}

std::vector<MemoryEntry> MemoryIndex::search_relevant(std::string_view query, std::size_t limit, double min_score) {
    if (compact_) {
        if (auto found = search_compact(query, limit, min_score)) return std::move(*found);
    }
    materialize();
    std::vector<MemoryEntry> out;
    // The ranking gives pointers into entries_, which stay good because read_body assigns in
    // place. The body must be read before the copy is made, and a file changed since the load can
    // bring newer text than was ranked.
    for (const auto* entry : rank_relevant(entries_, query, limit, min_score, &search_tokens_)) {
        read_body(entry->name);
        out.push_back(*entry);
    }
    return out;
}

}  // namespace orvik::memory
