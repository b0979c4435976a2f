// Content digests of the files a trust covers, remembered by file identity across runs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/file_stamp.hpp"
#include "util/mapped_file.hpp"

namespace orvik::trust {

// What one file contributes to a fingerprint.
struct FileDigest {
    enum class State { File, Missing, Other, Unreadable };
    using Hex = std::array<char, 64>;  // thousands are kept: no heap block each
    State state = State::Missing;
    Hex sha256{};  // hex, for State::File
    std::string_view hex() const { return {sha256.data(), sha256.size()}; }
};

// SHA-256 of files' bytes, keyed by device, inode, size, modification and
// change time, so that a warm start hashes only what changed. Kept in the
// user's data folder (never in a project), written atomically when something
// new was hashed; an unreadable or foreign cache file is treated as empty.
// Without a path it lives in memory only. The file is mapped, not copied, and
// only a sorted table of its stamps is built: a fresh page costs more than
// the look-up on some machines, and a large plugin has thousands of files.
class DigestCache {
public:
    explicit DigestCache(std::optional<std::filesystem::path> path = std::nullopt);

    // The file at `path`, links followed. `known`: its metadata, when the caller
    // has just read it and it is no link (saves a look-up per file).
    FileDigest digest(const std::string& path, const struct stat* known = nullptr);
    FileDigest digest(const std::filesystem::path& path, const struct stat* known = nullptr) {
        return digest(path.native(), known);
    }
    // The 64 hex digits remembered for a regular file with this stamp, or null. Only
    // reads: safe on several threads while nothing is digested; valid while the cache lives.
    const char* remembered(const util::FileStamp& stamp) const;
    // Writes the cache when something new was hashed; failures are only traced.
    void save();

private:
    using Key = util::FileStamp;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Kept {
        Key key;
        const char* hex;  // into the mapped file
    };
    std::optional<std::filesystem::path> path_;
    std::optional<util::MappedFile> file_;
    std::vector<Kept> kept_;  // sorted by key
    std::unordered_map<Key, FileDigest::Hex, KeyHash> fresh_;  // hashed in this run
    bool changed_ = false;
};

// `$XDG_DATA_HOME/orvik/trust-digests`; nullopt when no data folder is known.
std::optional<std::filesystem::path> default_digest_cache_path();

}  // namespace orvik::trust
