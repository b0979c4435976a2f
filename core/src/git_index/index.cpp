// The index's entry table: each entry's path and mode.
#include "git_index/index.hpp"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "util/read_file.hpp"

namespace orvik::git {
namespace {

constexpr std::uint64_t kIndexLimit = std::uint64_t(1) << 31;
constexpr std::uint32_t kGitlinkMode = 0160000;
constexpr std::size_t kStatFields = 40;  // ctime, mtime, dev, ino, mode, uid, gid, size
constexpr std::uint16_t kExtendedFlag = 0x4000;

std::uint32_t be32(std::string_view bytes, std::size_t at) {
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::uint16_t be16(std::string_view bytes, std::size_t at) {
    return std::uint16_t(static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]));
}

// A split index's `link` extension: the shared index it builds on and which of that
// index's entries it replaces and deletes.
struct Link {
    std::string shared;  // the shared index's hash, in hex; empty for none
    std::vector<std::size_t> deleted, replaced;
};

struct Parsed {
    std::vector<IndexEntry> entries;
    bool split = false;
    Link link;
};

// The set bits of an EWAH bitmap as git writes one (bit count, word count, the words, the
// last run-length word's position), read from `at` on; nullopt for one that does not fit.
std::optional<std::vector<std::size_t>> ewah_bits(std::string_view data, std::size_t& at) {
    if (at + 8 > data.size()) return std::nullopt;
    const std::uint64_t bits = be32(data, at), words = be32(data, at + 4);
    at += 8;
    if (words > (data.size() - at) / 8 || at + words * 8 + 4 > data.size()) return std::nullopt;
    auto word = [&](std::uint64_t i) { return std::uint64_t(be32(data, at + i * 8)) << 32 | be32(data, at + i * 8 + 4); };
    std::vector<std::size_t> out;
    std::uint64_t position = 0;
    for (std::uint64_t i = 0; i < words;) {
        const std::uint64_t marker = word(i++);
        const std::uint64_t run = (marker >> 1) & 0xffffffffu, literals = marker >> 33;
        if (marker & 1)
            for (std::uint64_t b = 0; b < run * 64 && position + b < bits; ++b) out.push_back(position + b);
        position += run * 64;
        if (literals > words - i || position > bits + 64) return std::nullopt;
        for (std::uint64_t l = 0; l < literals; ++l, position += 64) {
            const std::uint64_t literal = word(i++);
            for (int b = 0; b < 64; ++b)
                if ((literal >> b & 1) && position + b < bits) out.push_back(position + b);
        }
    }
    at += words * 8 + 4;
    return out;
}

std::optional<Link> parse_link(std::string_view data, std::size_t hash) {
    if (data.size() < hash) return std::nullopt;
    Link link;
    constexpr std::string_view kHex = "0123456789abcdef";
    bool zero = true;
    for (std::size_t i = 0; i < hash; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        zero = zero && c == 0;
        link.shared += kHex[c >> 4];
        link.shared += kHex[c & 15];
    }
    if (zero) link.shared.clear();
    std::size_t at = hash;
    if (at == data.size()) return link;
    auto deleted = ewah_bits(data, at);
    auto replaced = deleted ? ewah_bits(data, at) : std::nullopt;
    if (!replaced || at != data.size()) return std::nullopt;
    link.deleted = std::move(*deleted);
    link.replaced = std::move(*replaced);
    return link;
}

std::optional<Parsed> parse_index(std::string_view data);

// The entries a split index stands for, as git merges them: its first entries (nameless)
// replace the shared index's marked ones, the deleted ones go, the rest are added.
std::optional<std::vector<IndexEntry>> merge_split(Parsed split, const std::filesystem::path& dir) {
    const auto& link = split.link;
    if (link.shared.empty()) return std::move(split.entries);
    auto read = util::read_regular_file(dir / ("sharedindex." + link.shared), kIndexLimit);
    if (!read || !*read) return std::nullopt;
    auto shared = parse_index(**read);
    if (!shared || shared->split) return std::nullopt;
    auto& base = shared->entries;
    if (link.replaced.size() > split.entries.size()) return std::nullopt;
    std::vector<bool> gone(base.size(), false);
    for (std::size_t i = 0; i < link.replaced.size(); ++i) {
        const auto pos = link.replaced[i];
        if (pos >= base.size() || !split.entries[i].path.empty()) return std::nullopt;
        base[pos].mode = split.entries[i].mode;
    }
    for (const auto pos : link.deleted) {
        if (pos >= base.size()) return std::nullopt;
        gone[pos] = true;
    }
    std::vector<IndexEntry> out;
    for (std::size_t i = 0; i < base.size(); ++i)
        if (!gone[i]) out.push_back(std::move(base[i]));
    for (std::size_t i = link.replaced.size(); i < split.entries.size(); ++i) {
        if (split.entries[i].path.empty()) return std::nullopt;
        out.push_back(std::move(split.entries[i]));
    }
    return out;
}

}  // namespace

std::optional<std::vector<IndexEntry>> index_entries(const std::filesystem::path& index) {
    auto read = util::read_regular_file(index, kIndexLimit);
    if (!read) return std::nullopt;
    if (!*read) return std::vector<IndexEntry>{};
    auto parsed = parse_index(**read);
    if (!parsed) return std::nullopt;
    if (parsed->split) return merge_split(std::move(*parsed), index.parent_path());
    return std::move(parsed->entries);
}

std::optional<std::vector<std::string>> index_gitlinks(const std::filesystem::path& index) {
    auto summary = index_summary(index);
    if (!summary) return std::nullopt;
    return std::move(summary->gitlinks);
}

std::optional<std::vector<std::string>> parse_index_gitlinks(std::string_view data) {
    auto summary = parse_index_summary(data);
    if (!summary) return std::nullopt;
    return std::move(summary->gitlinks);
}

namespace {

IndexSummary summary_of(std::vector<IndexEntry>& entries) {
    IndexSummary out;
    for (auto& entry : entries) {
        if ((entry.mode & 0170000) == kGitlinkMode) out.gitlinks.push_back(std::move(entry.path));
        else if (entry.path == ".gitmodules") out.has_gitmodules = true;
    }
    return out;
}

}  // namespace

std::optional<IndexSummary> index_summary(const std::filesystem::path& index) {
    auto entries = index_entries(index);
    if (!entries) return std::nullopt;
    return summary_of(*entries);
}

std::optional<IndexSummary> parse_index_summary(std::string_view data) {
    auto entries = parse_index_entries(data);
    if (!entries) return std::nullopt;
    return summary_of(*entries);
}

std::optional<std::vector<IndexEntry>> parse_index_entries(std::string_view data) {
    auto parsed = parse_index(data);
    if (!parsed || parsed->split) return std::nullopt;
    return std::move(parsed->entries);
}

namespace {

std::optional<Parsed> parse_index(std::string_view data) {
    if (data.size() < 12 || data.substr(0, 4) != "DIRC") return std::nullopt;
    const std::uint32_t version = be32(data, 4), count = be32(data, 8);
    if (version < 2 || version > 4) return std::nullopt;
    // The hash length is not in the header: SHA-1 unless the entries only line up with SHA-256.
    for (const std::size_t hash : {std::size_t(20), std::size_t(32)}) {
        std::vector<IndexEntry> out;
        std::string previous;
        std::size_t at = 12;
        bool whole = true;
        for (std::uint32_t n = 0; n < count && whole; ++n) {
            const std::size_t start = at;
            if (at + kStatFields + hash + 2 > data.size()) { whole = false; break; }
            const std::uint32_t mode = be32(data, at + 24);
            const std::uint16_t flags = be16(data, at + kStatFields + hash);
            at += kStatFields + hash + 2;
            if (flags & kExtendedFlag) {
                if (version < 3) { whole = false; break; }
                at += 2;
            }
            std::string path;
            if (version == 4) {
                // A varint of how many bytes of the previous path to drop, then the rest.
                std::uint64_t drop = 0;
                for (int shift = 0;; ++shift) {
                    if (at >= data.size() || shift > 8) { whole = false; break; }
                    const auto c = static_cast<unsigned char>(data[at++]);
                    drop = (drop << 7) | (c & 0x7f);
                    if (!(c & 0x80)) break;
                    ++drop;
                }
                if (!whole || drop > previous.size()) { whole = false; break; }
                path = previous.substr(0, previous.size() - drop);
            }
            const auto end = data.find('\0', at);
            if (end == std::string_view::npos) { whole = false; break; }
            path.append(data.substr(at, end - at));
            at = end + 1;
            // Versions 2 and 3 pad each entry with NULs to a multiple of eight bytes.
            if (version < 4) at = start + ((at - start + 7) & ~std::size_t(7));
            previous = path;
            out.push_back({std::move(path), mode});
        }
        // The checksum must fit after the entries (an index shorter than a hash is no index).
        if (!whole || data.size() < hash || at > data.size() - hash) continue;
        // What follows the entries: extensions (four-letter signature, size) and the checksum.
        std::optional<std::string_view> link;
        bool fits = true;
        while (fits && at + 8 <= data.size() - hash) {
            const std::string_view signature = data.substr(at, 4);
            const std::uint32_t size = be32(data, at + 4);
            if (at + 8 + std::size_t(size) > data.size() - hash) fits = false;
            else if (signature == "link") link = data.substr(at + 8, size);
            at += 8 + std::size_t(size);
        }
        if (!fits || at != data.size() - hash) continue;
        Parsed parsed;
        parsed.entries = std::move(out);
        if (link) {
            auto read = parse_link(*link, hash);
            if (!read) return std::nullopt;
            parsed.split = true;
            parsed.link = std::move(*read);
        }
        return parsed;
    }
    return std::nullopt;
}

}  // namespace

}  // namespace orvik::git
