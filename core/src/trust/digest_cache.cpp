// The file digest cache: a text file of "dev ino size mtime ctime sha256" lines.
#include "trust/digest_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "places/layout.hpp"
#include "trust/cache_file.hpp"
#include "util/file_stamp.hpp"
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
    // Thousands of lines: no search through a set of digits per character.
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
    file_ = util::MappedFile::try_map(*path_, kCacheLimit);
    if (!file_ || !file_->text().starts_with(kHeader)) {
        file_.reset();
        return;
    }
    std::string_view text = file_->text();
    text.remove_prefix(kHeader.size());
    // A line is some 110 bytes: the table is sized once rather than grown.
    kept_.reserve(std::min<std::size_t>(text.size() / 100 + 1, kMaxEntries));
    while (!text.empty() && kept_.size() < kMaxEntries) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const auto key = util::FileStamp::parse(line);
        if (!key || !is_hex_digest(line)) continue;
        kept_.push_back({*key, line.data()});
    }
    const auto before = [](const Kept& a, const Kept& b) { return a.key < b.key; };
    if (!std::is_sorted(kept_.begin(), kept_.end(), before)) std::sort(kept_.begin(), kept_.end(), before);
}

const char* DigestCache::remembered(const util::FileStamp& stamp) const {
    if (auto found = fresh_.find(stamp); found != fresh_.end()) return found->second.data();
    const auto at = std::lower_bound(kept_.begin(), kept_.end(), stamp,
                                     [](const Kept& k, const util::FileStamp& s) { return k.key < s; });
    return at != kept_.end() && at->key == stamp ? at->hex : nullptr;
}

FileDigest DigestCache::digest(const std::string& path, const struct stat* known) {
    struct stat st {};
    if (known)
        st = *known;
    else if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? FileDigest::State::Missing : FileDigest::State::Unreadable, {}};
    if (!S_ISREG(st.st_mode)) return {FileDigest::State::Other, {}};
    const auto key_of = [](const struct stat& s) { return util::FileStamp::of(s); };
    if (const char* hex = remembered(key_of(st))) {
        FileDigest found{FileDigest::State::File, {}};
        std::copy_n(hex, found.sha256.size(), found.sha256.begin());
        return found;
    }

    // O_NONBLOCK: a FIFO swapped in after the stat must not hang start-up.
    util::UniqueFd fd(util::sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || util::sys::fstat(fd.get(), &st) != 0) return {FileDigest::State::Unreadable, {}};
    if (!S_ISREG(st.st_mode)) return {FileDigest::State::Other, {}};
    util::Sha256 sha;
    // On the heap, only when a file is read: a thread_local buffer would be cleared in
    // every thread the program starts, 16 fresh pages each.
    constexpr std::size_t kChunk = 1 << 16;
    const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
        const ssize_t n = util::sys::read(fd.get(), buf.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {FileDigest::State::Unreadable, {}};
        if (n == 0) break;
        sha.update(std::string_view(buf.get(), std::size_t(n)));
    }
    const std::string text = sha.finish_hex();
    FileDigest::Hex hex;
    std::copy_n(text.data(), hex.size(), hex.begin());
    struct stat after {};
    // Written to while it was read, or changed within the last second (it may change again
    // within the same time stamp): the digest is used but not remembered.
    if (key_of(st).is_settled() && util::sys::fstat(fd.get(), &after) == 0 && key_of(after) == key_of(st)) {
        fresh_.insert_or_assign(key_of(st), hex);
        changed_ = true;
    }
    return {FileDigest::State::File, hex};
}

void DigestCache::save() {
    if (!path_ || !changed_) return;
    std::string text(kHeader);
    // Kept sorted, so that the next start finds it so; the newest first when the file is full.
    std::vector<Kept> all;
    all.reserve(kept_.size() + fresh_.size());
    for (const auto& [key, hex] : fresh_) all.push_back({key, hex.data()});
    for (const auto& kept : kept_)
        if (!fresh_.contains(kept.key)) all.push_back(kept);
    if (all.size() > kMaxEntries) all.resize(kMaxEntries);
    std::sort(all.begin(), all.end(), [](const Kept& a, const Kept& b) { return a.key < b.key; });
    for (const auto& entry : all)
        text += fmt::format("{} {}\n", entry.key.text(), std::string_view(entry.hex, FileDigest::Hex().size()));
    write_user_file(*path_, text, "trust digest cache");
    changed_ = false;
}

std::optional<fs::path> default_digest_cache_path() { return places::user_data_file(places::kTrustDigestsFileName); }

}  // namespace orvik::trust
