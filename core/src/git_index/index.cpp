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

}  // namespace

std::optional<std::vector<IndexEntry>> index_entries(const std::filesystem::path& index) {
    auto read = util::read_regular_file(index, kIndexLimit);
    if (!read) return std::nullopt;
    if (!*read) return std::vector<IndexEntry>{};
    return parse_index_entries(**read);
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

std::optional<IndexSummary> index_summary(const std::filesystem::path& index) {
    auto read = util::read_regular_file(index, kIndexLimit);
    if (!read) return std::nullopt;
    if (!*read) return IndexSummary{};
    return parse_index_summary(**read);
}

std::optional<IndexSummary> parse_index_summary(std::string_view data) {
    auto entries = parse_index_entries(data);
    if (!entries) return std::nullopt;
    IndexSummary out;
    for (auto& entry : *entries) {
        if ((entry.mode & 0170000) == kGitlinkMode) out.gitlinks.push_back(std::move(entry.path));
        else if (entry.path == ".gitmodules") out.has_gitmodules = true;
    }
    return out;
}

std::optional<std::vector<IndexEntry>> parse_index_entries(std::string_view data) {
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
        bool split = false, fits = true;
        while (fits && at + 8 <= data.size() - hash) {
            const std::string_view signature = data.substr(at, 4);
            const std::uint32_t size = be32(data, at + 4);
            if (signature == "link") split = true;
            if (at + 8 + std::size_t(size) > data.size() - hash) fits = false;
            at += 8 + std::size_t(size);
        }
        if (!fits || at != data.size() - hash) continue;
        if (split) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace orvik::git
