// The file digest cache: a text file of "dev ino size mtime ctime sha256" lines.
#include "trust/digest_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "trace/trace.hpp"
#include "util/atomic_file.hpp"
#include "util/file_stamp.hpp"
#include "util/read_file.hpp"
#include "util/sha256.hpp"
#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr std::string_view kHeader = "orvik-trust-digests 1\n";
constexpr std::uint64_t kCacheLimit = 64 << 20;
constexpr std::size_t kMaxEntries = 200000;

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::size_t DigestCache::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h = k.ino * 0x9E3779B97F4A7C15ull;
    for (std::uint64_t part : {k.dev, k.size, std::uint64_t(k.mtime_ns), std::uint64_t(k.ctime_ns)})
        h ^= part + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

DigestCache::DigestCache(std::optional<fs::path> path) : path_(std::move(path)) {
    if (!path_) return;
    auto read = util::read_regular_file(*path_, kCacheLimit);
    if (!read || !*read || !(*read)->starts_with(kHeader)) return;
    std::string_view text = **read;
    text.remove_prefix(kHeader.size());
    // A line is some 110 bytes: the table is sized once rather than grown.
    entries_.reserve(std::min<std::size_t>(text.size() / 100 + 1, kMaxEntries));
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const auto key = util::FileStamp::parse(line);
        if (!key || !is_hex_digest(line)) continue;
        FileDigest::Hex hex;
        std::copy_n(line.data(), hex.size(), hex.begin());
        entries_.emplace(*key, hex);
    }
}

FileDigest DigestCache::digest(const std::string& path, const struct stat* known) {
    struct stat st {};
    if (known)
        st = *known;
    else if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? FileDigest::State::Missing : FileDigest::State::Unreadable, {}};
    if (!S_ISREG(st.st_mode)) return {FileDigest::State::Other, {}};
    const auto key_of = [](const struct stat& s) { return util::FileStamp::of(s); };
    if (auto found = entries_.find(key_of(st)); found != entries_.end()) return {FileDigest::State::File, found->second};

    // O_NONBLOCK: a FIFO swapped in after the stat must not hang start-up.
    util::UniqueFd fd(util::sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || util::sys::fstat(fd.get(), &st) != 0) return {FileDigest::State::Unreadable, {}};
    if (!S_ISREG(st.st_mode)) return {FileDigest::State::Other, {}};
    util::Sha256 sha;
    static thread_local char buf[1 << 16];
    for (;;) {
        const ssize_t n = util::sys::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {FileDigest::State::Unreadable, {}};
        if (n == 0) break;
        sha.update(std::string_view(buf, std::size_t(n)));
    }
    const std::string text = sha.finish_hex();
    FileDigest::Hex hex;
    std::copy_n(text.data(), hex.size(), hex.begin());
    struct stat after {};
    // Written to while it was read, or changed within the last second (it may change again
    // within the same time stamp): the digest is used but not remembered.
    if (key_of(st).is_settled() && util::sys::fstat(fd.get(), &after) == 0 && key_of(after) == key_of(st)) {
        entries_.insert_or_assign(key_of(st), hex);
        changed_ = true;
    }
    return {FileDigest::State::File, hex};
}

void DigestCache::save() {
    if (!path_ || !changed_) return;
    std::string text(kHeader);
    std::size_t count = 0;
    for (const auto& [key, hex] : entries_) {
        if (++count > kMaxEntries) break;
        text += fmt::format("{} {}\n", key.text(), std::string_view(hex.data(), hex.size()));
    }
    std::error_code ec;
    fs::create_directories(path_->parent_path(), ec);
    auto written = util::write_file_atomically(*path_, text, util::AtomicWriteOptions{.new_file_mode = 0600});
    if (!written)
        trace::warn("orvik_agent::trust", "trust digest cache not written",
                    {{"path", path_->string()}, {"error", written.error()}});
    changed_ = false;
}

std::optional<fs::path> default_digest_cache_path() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir / "orvik" / "trust-digests";
}

}  // namespace orvik::trust
