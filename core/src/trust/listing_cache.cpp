// The listing cache: records of length-prefixed fields ("<bytes>:<text>"), the
// key, the witnesses with their stamps, and git's output as it came.
#include "trust/listing_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>
#include <string_view>

#include "places/layout.hpp"
#include "trust/cache_file.hpp"
#include "util/owned_dir.hpp"
#include "util/mapped_file.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

// Pins a git listing to the stamps of what it depends on, and hands the stored output back only
// while each of those stamps still matches. witness_listing gathers the stamps through Witness,
// which gives up at the first path it cannot pin; they have to be taken before git runs and then
// go to keep with the output. find and keep load the file on first use, and save writes the
// records back in the form load reads. Loaded listings point into the mapped file, so the mapping
// has to live as long as the records.
constexpr std::string_view kListingHeader = "orvik-trust-listings 1\n";
constexpr std::uint64_t kFileLimit = 64 << 20;
constexpr std::size_t kMaxRecords = 16;
constexpr std::size_t kMaxWatchedFolders = 4096;  // each is looked at on every start
constexpr int kMaxWalkDepth = 32;

using Stamp = std::optional<util::FileStamp>;

// A name's stamp, not following a link; nullopt when nothing is there. Any other failure: unknown.
std::expected<Stamp, int> stamp_at(int dir_fd, const char* name) {
    struct stat st {};
    if (util::sys::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return util::FileStamp::of(st);
    // ENOTDIR means a parent is no folder, so the name cannot exist either. Absence is a state
    // worth recording: an ignore file created later then differs from it.
    if (errno == ENOENT || errno == ENOTDIR) return Stamp{};
    return std::unexpected(errno);
}

class Witness {
public:
    explicit Witness(std::int64_t now) : now_(now) {}

    bool file(const std::string& path) { return take(path, stamp_at(AT_FDCWD, path.c_str())); }

    // `dir` and every folder below it, and the ignore files in them. A folder
    // holding a `.git` is a repository of its own: git lists it as one entry,
    // so only the folder itself is watched.
    bool tree(const std::string& dir, bool is_top) {
        auto fd = util::open_owned_dir(fs::path(dir), {}, false);
        return fd && walk(fd->get(), dir, is_top, 0);
    }

    ListingWitnesses done() { return std::move(out_); }

private:
    bool take(std::string path, std::expected<Stamp, int> stamp) {
        if (!stamp) return false;
        // A stamp of the last second may not change with the next write.
        if (*stamp && !(*stamp)->is_settled(now_)) return false;
        out_.stamps.emplace_back(std::move(path), *stamp);
        return true;
    }

    bool walk(int dir_fd, const std::string& dir, bool is_top, int depth) {
        // Depth starts at 0, so 33 levels pass. folders_ runs on across tree calls, so the 4096
        // folders are shared by everything one Witness looks at.
        if (depth > kMaxWalkDepth || ++folders_ > kMaxWatchedFolders) return false;
        struct stat st {};
        // Stamped from the open descriptor before its entries are read: a name added during the
        // read then leaves the recorded stamp out of date.
        if (util::sys::fstat(dir_fd, &st) != 0 || !take(dir, Stamp(util::FileStamp::of(st)))) return false;
        auto entries = util::read_dir_entries_at(dir_fd);
        if (!entries) return false;
        // The top holds a `.git` itself; without is_top its walk would end here.
        const bool nested = !is_top && std::ranges::any_of(*entries, [](const auto& e) { return e.name == ".git"; });
        if (nested) return true;
        for (const auto& e : *entries) {
            if (e.name == ".git") continue;
            // Rewriting an ignore file in place leaves its folder's stamp alone, so it needs one
            // of its own. Other files matter by name only, which the folder's stamp covers.
            if (e.name == ".gitignore") {
                if (!take(util::joined_path(dir, e.name), stamp_at(dir_fd, e.name.c_str()))) return false;
                continue;
            }
            if (e.kind != util::EntryKind::Directory) continue;
            auto sub = util::open_subdir_at(dir_fd, e.name);
            if (!sub || !walk(sub->get(), util::joined_path(dir, e.name), false, depth + 1)) return false;
        }
        return true;
    }

    std::int64_t now_;
    std::size_t folders_ = 0;
    ListingWitnesses out_;
};

void put(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

// Splits one field off the front: "3:abc2:de" gives "abc" and leaves "2:de". After a failure `in`
// may already have moved past the length, so callers have to stop reading.
bool take(std::string_view& in, std::string_view& field) {
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), size);
    if (ec != std::errc() || end == in.data() || end == in.data() + in.size() || *end != ':') return false;
    in.remove_prefix(std::size_t(end - in.data()) + 1);
    // substr would quietly shorten a field that runs past the end: "5:abc" has to fail, not give
    // "abc".
    if (size > in.size()) return false;
    field = in.substr(0, size);
    in.remove_prefix(size);
    return true;
}

std::string stamp_text(const Stamp& stamp) { return stamp ? stamp->text() : "-"; }

// Two levels of empty: the outer nullopt is a malformed field, an inner one is a witness recorded
// as missing.
std::optional<Stamp> parse_stamp(std::string_view text) {
    if (text == "-") return Stamp{};
    auto stamp = util::FileStamp::parse(text);
    if (!stamp || !text.empty()) return std::nullopt;
    return Stamp(*stamp);
}

}  // namespace

std::optional<ListingWitnesses> witness_listing(const std::string& top, std::span<const std::string> folders,
                                                std::span<const std::string> also) {
    Witness witness(util::wall_clock_ns());
    const std::string git = util::joined_path(top, ".git");
    struct stat st {};
    // A `.git` file leads elsewhere, a common folder shares settings kept there: not pinned here.
    if (util::sys::fstatat(AT_FDCWD, git.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    const std::string common = util::joined_path(git, "commondir");
    if (util::sys::fstatat(AT_FDCWD, common.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return std::nullopt;
    for (const char* name : {"index", "config", "info/exclude"})
        if (!witness.file(util::joined_path(git, name))) return std::nullopt;
    for (const auto& file : also)
        if (!witness.file(file)) return std::nullopt;
    for (const auto& folder : folders) {
        if (!util::is_within(folder, top)) return std::nullopt;
        // The ignore files on the way down, then the folder's own tree.
        for (std::string dir = top; dir.size() < folder.size();) {
            if (!witness.file(util::joined_path(dir, ".gitignore"))) return std::nullopt;
            const auto next = folder.find('/', dir.size() + 1);
            dir = folder.substr(0, next);
        }
        if (!witness.tree(folder, folder == top)) return std::nullopt;
    }
    return witness.done();
}

ListingCache::ListingCache(std::optional<fs::path> path) : path_(std::move(path)) {}

void ListingCache::load() {
    if (loaded_) return;
    // Set before reading, so a missing or malformed file is not tried again.
    loaded_ = true;
    if (!path_) return;
    file_ = util::MappedFile::try_map(*path_, kFileLimit);
    if (!file_ || !file_->text().starts_with(kListingHeader)) return;
    std::string_view in = file_->text();
    in.remove_prefix(kListingHeader.size());
    while (!in.empty() && records_.size() < kMaxRecords) {
        Record record;
        std::string_view key, count_text, listing;
        std::size_t count = 0;
        // A malformed record ends the load, but the records before it stay usable.
        if (!take(in, key) || !take(in, count_text)) return;
        const auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
        if (ec != std::errc() || end != count_text.data() + count_text.size()) return;
        bool ok = true;
        // The count comes from the file, so nothing is reserved by it; one too large ends at the
        // first field that fails.
        for (std::size_t i = 0; ok && i < count; ++i) {
            std::string_view path, stamp_field;
            ok = take(in, path) && take(in, stamp_field);
            auto stamp = ok ? parse_stamp(stamp_field) : std::nullopt;
            if (!stamp) return;
            record.witnesses.stamps.emplace_back(std::string(path), *stamp);
        }
        if (!ok || !take(in, listing)) return;
        record.key = key;
        record.listing = listing;
        records_.push_back(std::move(record));
    }
}

std::optional<std::string_view> ListingCache::find(const std::string& key) {
    load();
    const auto found = std::ranges::find(records_, key, &Record::key);
    if (found == records_.end()) return std::nullopt;
    for (const auto& [path, stamp] : found->witnesses.stamps) {
        auto now = stamp_at(AT_FDCWD, path.c_str());
        // A failed look counts as a change, while a witness still missing matches its empty stamp.
        if (!now || *now != stamp) return std::nullopt;
    }
    return found->listing;
}

void ListingCache::keep(const std::string& key, ListingWitnesses witnesses, std::string listing) {
    load();
    std::erase_if(records_, [&](const Record& r) { return r.key == key; });
    // keep appends, so the front is the record kept longest ago; find does not renew a record's
    // place.
    if (records_.size() >= kMaxRecords) records_.erase(records_.begin());
    // On the heap so the characters stay put when records_ grows or shifts; a short string held
    // directly in the record would move them and leave the view dangling.
    auto owned = std::make_unique<std::string>(std::move(listing));
    const std::string_view view = *owned;
    records_.push_back({key, std::move(witnesses), view, std::move(owned)});
    changed_ = true;
}

void ListingCache::save() {
    if (!path_ || !changed_) return;
    std::string text(kListingHeader);
    for (const auto& record : records_) {
        put(text, record.key);
        put(text, std::to_string(record.witnesses.stamps.size()));
        for (const auto& [path, stamp] : record.witnesses.stamps) {
            put(text, path);
            put(text, stamp_text(stamp));
        }
        // May still point into the mapped file, so the whole text is built before that file is
        // replaced.
        put(text, record.listing);
    }
    write_user_file(*path_, text, "trust listing cache");
    changed_ = false;
}

std::optional<fs::path> default_listing_cache_path() { return places::user_data_file(places::kTrustListingsFileName); }

}  // namespace orvik::trust
