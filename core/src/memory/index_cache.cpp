// The memory index cache file: a binary record of every entry file's stamp, front matter and tokens.
//
// Layout (native byte order; the magic tells another order apart):
//   magic, version, root key, dictionary (count, texts), files (count, records), checksum.
// A text is a 32-bit length and its bytes; a record is the folder index, the
// file name, the stamp, and, when the file holds an entry, its eleven
// front-matter fields and its token numbers (count, four field ends, numbers).
#include "memory/index_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/sha256.hpp"
#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"

namespace orvik::memory {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMagic = 0x58444e494d4b5652ull;  // "RVKMINDX" in little-endian bytes
// Raised whenever the layout or the tokenizer changes: an older cache is then rebuilt.
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kCacheLimit = 512ull << 20;
constexpr std::size_t kCategoryCount = std::size(kAllCategories);

// A checksum against damage (not against someone who can write the user's
// data folder, who could write anything): eight bytes at a time, mixed.
std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
    const auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 29;
    };
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        mix(word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    mix(tail);
    h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

template <class T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

void put_text(std::string& out, std::string_view text) {
    put(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

void put_optional(std::string& out, const std::optional<std::string>& text) {
    put(out, std::uint8_t(text ? 1 : 0));
    if (text) put_text(out, *text);
}

void put_list(std::string& out, const std::vector<std::string>& items) {
    put(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) put_text(out, item);
}

// Reads the layout back; the first thing that does not fit marks it failed,
// and from then on every read gives nothing.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    Reader(std::string_view bytes, std::size_t at) : rest_(bytes.substr(at)) {}

    // How far into `whole` (the bytes it was made from) it has read.
    std::size_t offset_in(std::string_view whole) const { return std::size_t(rest_.data() - whole.data()); }

    bool ok() const { return ok_; }
    bool at_end() const { return rest_.empty(); }
    std::size_t left() const { return rest_.size(); }
    void fail() { ok_ = false; }

    template <class T>
    T get() {
        T value{};
        if (!ok_ || rest_.size() < sizeof(T)) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, rest_.data(), sizeof(T));
        rest_.remove_prefix(sizeof(T));
        return value;
    }

    std::string_view text() {
        const auto length = get<std::uint32_t>();
        if (!ok_ || rest_.size() < length) {
            ok_ = false;
            return {};
        }
        const auto out = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return out;
    }

    // A count of items each at least `min_bytes` long: more than what is left could hold fails.
    std::uint32_t count(std::size_t min_bytes) {
        const auto n = get<std::uint32_t>();
        if (ok_ && std::uint64_t(n) * min_bytes > rest_.size()) ok_ = false;
        return ok_ ? n : 0;
    }

    bool flag() {
        const auto byte = get<std::uint8_t>();
        if (byte > 1) ok_ = false;
        return byte == 1;
    }

    std::optional<std::string> optional_text() {
        if (!flag()) return std::nullopt;
        return std::string(text());
    }

    std::vector<std::string> list() {
        std::vector<std::string> items(count(sizeof(std::uint32_t)));
        for (auto& item : items) item = text();
        return items;
    }

private:
    std::string_view rest_;
    bool ok_ = true;
};

bool read_entry(Reader& in, MemoryEntry& entry) {
    entry.name = in.text();
    entry.description = in.text();
    const auto category = in.get<std::uint8_t>();
    if (category >= kCategoryCount) return false;
    entry.category = kAllCategories[category];
    entry.tags = in.list();
    entry.created = in.text();
    entry.updated = in.text();
    const auto status = in.get<std::uint8_t>();
    if (status > static_cast<std::uint8_t>(MemoryStatus::Deprecated)) return false;
    entry.status = static_cast<MemoryStatus>(status);
    entry.times_used = in.get<std::uint32_t>();
    entry.confidence = in.optional_text();
    entry.related = in.list();
    entry.source_session = in.optional_text();
    return in.ok();
}

// The same checks as read_entry, building nothing.
bool skip_entry(Reader& in) {
    const auto skip_list = [&] {
        for (auto n = in.count(sizeof(std::uint32_t)); n > 0; --n) in.text();
    };
    const auto skip_optional = [&] {
        if (in.flag()) in.text();
    };
    in.text();
    in.text();
    if (in.get<std::uint8_t>() >= kCategoryCount) return false;
    skip_list();
    in.text();
    in.text();
    if (in.get<std::uint8_t>() > static_cast<std::uint8_t>(MemoryStatus::Deprecated)) return false;
    in.get<std::uint32_t>();
    skip_optional();
    skip_list();
    skip_optional();
    return in.ok();
}

// Token numbers: a count, four non-decreasing field ends (the last one the
// count), then the numbers, each below `token_count`. `tokens` null: checked only.
bool read_tokens(Reader& in, std::size_t token_count, TokenNumbers* tokens) {
    const auto count = in.count(sizeof(std::uint32_t));
    std::array<std::uint32_t, 4> ends{};
    std::uint32_t previous = 0;
    for (auto& end : ends) {
        end = in.get<std::uint32_t>();
        if (end < previous || end > count) return false;
        previous = end;
    }
    if (!in.ok() || ends.back() != count) return false;
    if (tokens) {
        tokens->ends = ends;
        tokens->numbers.resize(count);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto number = in.get<std::uint32_t>();
        if (number >= token_count) return false;
        if (tokens) tokens->numbers[i] = number;
    }
    return in.ok();
}

}  // namespace

IndexCacheWriter::IndexCacheWriter(std::string_view root_key, std::size_t token_count) {
    put(out_, kMagic);
    put(out_, kVersion);
    put_text(out_, root_key);
    put(out_, static_cast<std::uint32_t>(token_count));
}

void IndexCacheWriter::token(std::string_view text) { put_text(out_, text); }

void IndexCacheWriter::file_count(std::size_t count) { put(out_, static_cast<std::uint32_t>(count)); }

void IndexCacheWriter::file(std::uint8_t dir, std::string_view file, const FileStamp& stamp, const MemoryEntry* entry,
                            const TokenNumbers* tokens) {
    put(out_, dir);
    put_text(out_, file);
    put(out_, stamp.dev);
    put(out_, stamp.ino);
    put(out_, stamp.size);
    put(out_, stamp.mtime_ns);
    put(out_, stamp.ctime_ns);
    put(out_, std::uint8_t(entry ? 1 : 0));
    if (!entry) return;
    put_text(out_, entry->name);
    put_text(out_, entry->description);
    put(out_, static_cast<std::uint8_t>(entry->category));
    put_list(out_, entry->tags);
    put_text(out_, entry->created);
    put_text(out_, entry->updated);
    put(out_, static_cast<std::uint8_t>(entry->status));
    put(out_, entry->times_used);
    put_optional(out_, entry->confidence);
    put_list(out_, entry->related);
    put_optional(out_, entry->source_session);
    put(out_, static_cast<std::uint32_t>(tokens->numbers.size()));
    for (const auto end : tokens->ends) put(out_, end);
    for (const auto number : tokens->numbers) put(out_, number);
}

std::string IndexCacheWriter::finish() && {
    put(out_, checksum(out_));
    return std::move(out_);
}

// The cache's bytes: a string, or memory mapped already populated, so that
// reading a cache of megabytes takes no page fault per page.
class IndexCache::Bytes {
public:
    explicit Bytes(std::string text) : text_(std::move(text)), view_(text_) {}
    Bytes(void* mapped, std::size_t size) : mapped_(mapped), mapped_size_(size) {}
    ~Bytes() {
        if (mapped_) ::munmap(mapped_, mapped_size_);
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    void set_length(std::size_t length) { view_ = std::string_view(static_cast<const char*>(mapped_), length); }
    std::string_view view() const { return view_; }

private:
    std::string text_;
    void* mapped_ = nullptr;
    std::size_t mapped_size_ = 0;
    std::string_view view_;
};

IndexCache::IndexCache(std::unique_ptr<Bytes> bytes) : bytes_(std::move(bytes)) {}
IndexCache::IndexCache(IndexCache&&) noexcept = default;
IndexCache& IndexCache::operator=(IndexCache&&) noexcept = default;
IndexCache::~IndexCache() = default;

std::optional<IndexCache> IndexCache::decode(std::string bytes, std::string_view root_key) {
    IndexCache cache(std::make_unique<Bytes>(std::move(bytes)));
    if (!cache.check(root_key)) return std::nullopt;
    return cache;
}

std::optional<IndexCache> IndexCache::read(const IndexCacheLocation& at) {
    util::UniqueFd fd(util::sys::open(at.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || util::sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        std::uint64_t(st.st_size) > kCacheLimit)
        return std::nullopt;
    // One byte more than the file holds, to see it grow while it is read.
    const std::size_t capacity = std::size_t(st.st_size) + 1;
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    auto bytes = std::make_unique<Bytes>(mapped, capacity);
    std::size_t got = 0;
    while (got < capacity) {
        const ssize_t n = util::sys::read(fd.get(), static_cast<char*>(mapped) + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += std::size_t(n);
    }
    if (got != std::size_t(st.st_size)) return std::nullopt;
    bytes->set_length(got);
    IndexCache cache(std::move(bytes));
    if (!cache.check(at.root_key)) return std::nullopt;
    return cache;
}

bool IndexCache::check(std::string_view root_key) {
    const auto bytes = bytes_->view();
    if (bytes.size() < sizeof(std::uint64_t) * 2) return false;
    const auto body = bytes.substr(0, bytes.size() - sizeof(std::uint64_t));
    std::uint64_t stored = 0;
    std::memcpy(&stored, bytes.data() + body.size(), sizeof stored);
    if (stored != checksum(body)) return false;

    Reader in(body);
    if (in.get<std::uint64_t>() != kMagic || in.get<std::uint32_t>() != kVersion || in.text() != root_key || !in.ok())
        return false;
    dictionary_.resize(in.count(sizeof(std::uint32_t)));
    for (std::size_t i = 0; i < dictionary_.size(); ++i) {
        dictionary_[i] = in.text();
        // Ascending without repeats, so token i can take number i.
        if (!in.ok() || (i > 0 && !(dictionary_[i - 1] < dictionary_[i]))) return false;
    }
    // A record is at least its folder, name length, stamp and entry flag.
    constexpr std::size_t kMinRecord = 1 + 4 + 5 * 8 + 1;
    files_.resize(in.count(kMinRecord));
    for (std::size_t i = 0; i < files_.size() && in.ok(); ++i) {
        auto& file = files_[i];
        file.dir = in.get<std::uint8_t>();
        file.file = in.text();
        file.stamp.dev = in.get<std::uint64_t>();
        file.stamp.ino = in.get<std::uint64_t>();
        file.stamp.size = in.get<std::uint64_t>();
        file.stamp.mtime_ns = in.get<std::int64_t>();
        file.stamp.ctime_ns = in.get<std::int64_t>();
        if (file.dir >= kCategoryCount) return false;
        // Files in the order a scan meets them, each once.
        if (i > 0) {
            const auto& before = files_[i - 1];
            if (before.dir > file.dir || (before.dir == file.dir && !(before.file < file.file))) return false;
        }
        if (in.flag()) {
            file.entry_at = in.offset_in(body);
            if (!skip_entry(in) || !read_tokens(in, dictionary_.size(), nullptr)) return false;
        }
    }
    return in.ok() && in.at_end();
}

void IndexCache::entry(const CachedFile& file, MemoryEntry& entry, TokenNumbers& tokens) const {
    Reader in(bytes_->view(), file.entry_at);
    // Checked whole by check(): these reads cannot fail.
    read_entry(in, entry);
    read_tokens(in, dictionary_.size(), &tokens);
}

std::string reseal_index_cache(std::string bytes) {
    if (bytes.size() < sizeof(std::uint64_t)) return bytes;
    const auto sum = checksum(std::string_view(bytes).substr(0, bytes.size() - sizeof(std::uint64_t)));
    std::memcpy(bytes.data() + bytes.size() - sizeof(std::uint64_t), &sum, sizeof sum);
    return bytes;
}

std::optional<IndexCacheLocation> index_cache_location(const fs::path& folder, const fs::path& root) {
    std::error_code ec;
    const auto real = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    util::Sha256 sha;
    sha.update(real.native());
    return IndexCacheLocation{folder / sha.finish_hex().substr(0, 32), real.native()};
}

std::optional<fs::path> default_index_cache_folder() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir / "orvik" / "memory-index";
}

void write_index_cache(const IndexCacheLocation& at, std::string_view bytes) {
    const auto folder = at.file.parent_path();
    // Owner-only from the start: the cache repeats what the user's memories say.
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (util::sys::mkdirat(AT_FDCWD, folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    util::UniqueFd dir(util::sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    // What a writer killed mid-write left.
    util::remove_stale_temp_files_at(dir.get(), false);
    // A lost cache is rebuilt from the files, so the write need not wait for the disk.
    util::replace_file_atomically_at(dir.get(), at.file.filename().native(), bytes,
                                     util::AtomicWriteOptions{.new_file_mode = 0600, .durable = false}, 0600);
}

}  // namespace orvik::memory
