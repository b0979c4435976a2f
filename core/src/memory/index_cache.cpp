// The memory index cache file: a binary record of every entry file's stamp, front matter and tokens.
//
// Layout (native byte order; the magic tells another order apart):
//   magic, version, where the tables start, root key, the dictionary's texts,
//   the file records, the tables, checksum.
// A text is a 32-bit length and its bytes; a record is the folder index, the
// file name (and a NUL), the stamp, and, when the file holds an entry, its
// eleven front-matter fields and its token numbers (count, four field ends,
// numbers). The tables, 4-byte aligned: the three counts, where each token
// and each record starts, one row per entry in file order (its file, where
// its fields and tokens start, times used, status, category) and the rows in
// name order.
#include "memory/index_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

#include "places/layout.hpp"
#include "util/atomic_file.hpp"
#include "util/mapped_file.hpp"
#include "util/sha256.hpp"
#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"

namespace orvik::memory {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMagic = 0x58444e494d4b5652ull;  // "RVKMINDX" in little-endian bytes
// Raised whenever the layout or the tokenizer changes: an older cache is then rebuilt.
constexpr std::uint32_t kVersion = 2;
constexpr std::uint64_t kCacheLimit = 512ull << 20;
constexpr std::size_t kCategoryCount = std::size(kAllCategories);
// Where the header keeps the offset of the tables.
constexpr std::size_t kTablesAtOffset = sizeof(std::uint64_t) + sizeof(std::uint32_t);
constexpr std::size_t kRowBytes = 4 * sizeof(std::uint32_t) + 4;

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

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

// The same checks as read_entry, building nothing but what a cached entry's row says.
bool skip_entry(Reader& in, CachedEntry& row) {
    const auto skip_list = [&] {
        for (auto n = in.count(sizeof(std::uint32_t)); n > 0; --n) in.text();
    };
    const auto skip_optional = [&] {
        if (in.flag()) in.text();
    };
    in.text();
    in.text();
    const auto category = in.get<std::uint8_t>();
    if (category >= kCategoryCount) return false;
    row.category = kAllCategories[category];
    skip_list();
    in.text();
    in.text();
    const auto status = in.get<std::uint8_t>();
    if (status > static_cast<std::uint8_t>(MemoryStatus::Deprecated)) return false;
    row.status = static_cast<MemoryStatus>(status);
    row.times_used = in.get<std::uint32_t>();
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
    put(out_, std::uint32_t{0});  // where the tables start, once known
    put_text(out_, root_key);
    tokens_.reserve(token_count);
}

void IndexCacheWriter::token(std::string_view text) {
    tokens_.push_back(static_cast<std::uint32_t>(out_.size()));
    put_text(out_, text);
}

void IndexCacheWriter::file(std::uint8_t dir, std::string_view file, CachedKind kind, const FileStamp& stamp,
                            const MemoryEntry* entry, const TokenNumbers* tokens) {
    files_.push_back(static_cast<std::uint32_t>(out_.size()));
    put(out_, dir);
    put_text(out_, file);
    put(out_, std::uint8_t{0});
    const FileStamp kept = kind == CachedKind::NotRegular ? FileStamp{} : stamp;
    put(out_, kept.dev);
    put(out_, kept.ino);
    put(out_, kept.size);
    put(out_, kept.mtime_ns);
    put(out_, kept.ctime_ns);
    put(out_, static_cast<std::uint8_t>(kind));
    if (kind != CachedKind::Entry) return;
    CachedEntry row{static_cast<std::uint32_t>(files_.size() - 1), static_cast<std::uint32_t>(out_.size()), 0,
                    entry->times_used, entry->status, entry->category};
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
    row.tokens_at = static_cast<std::uint32_t>(out_.size());
    put(out_, static_cast<std::uint32_t>(tokens->numbers.size()));
    for (const auto end : tokens->ends) put(out_, end);
    for (const auto number : tokens->numbers) put(out_, number);
    entries_.push_back(row);
}

std::string IndexCacheWriter::finish() && {
    while (out_.size() % sizeof(std::uint32_t)) out_.push_back('\0');
    const auto tables_at = static_cast<std::uint32_t>(out_.size());
    std::memcpy(out_.data() + kTablesAtOffset, &tables_at, sizeof tables_at);
    put(out_, static_cast<std::uint32_t>(tokens_.size()));
    put(out_, static_cast<std::uint32_t>(files_.size()));
    put(out_, static_cast<std::uint32_t>(entries_.size()));
    for (const auto at : tokens_) put(out_, at);
    for (const auto at : files_) put(out_, at);
    for (const auto& row : entries_) {
        put(out_, row.file);
        put(out_, row.entry_at);
        put(out_, row.tokens_at);
        put(out_, row.times_used);
        put(out_, static_cast<std::uint8_t>(row.status));
        put(out_, static_cast<std::uint8_t>(row.category));
        put(out_, std::uint16_t{0});
    }
    std::vector<std::uint32_t> by_name(entries_.size());
    for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    const std::string_view bytes = out_;
    const auto name = [&](std::uint32_t i) { return Reader(bytes, entries_[i].entry_at).text(); };
    std::ranges::sort(by_name, [&](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); });
    for (const auto i : by_name) put(out_, i);
    put(out_, checksum(out_));
    return std::move(out_);
}

// The cache's bytes: a string, or the cache file mapped read-only (no copy,
// no fresh memory per page). The file lives in the user's own owner-only
// folder and is only ever replaced by a rename, never rewritten in place, so
// the mapped bytes stay what was checked.
class IndexCache::Bytes {
public:
    explicit Bytes(std::string text) : text_(std::move(text)), view_(text_) {}
    explicit Bytes(util::MappedFile mapped) : mapped_(std::move(mapped)), view_(mapped_->text()) {}
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    std::string_view view() const { return view_; }

private:
    std::string text_;
    std::optional<util::MappedFile> mapped_;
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
    auto mapped = util::MappedFile::try_map(at.file, kCacheLimit);
    if (!mapped) return std::nullopt;
    IndexCache cache(std::make_unique<Bytes>(std::move(*mapped)));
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

    Reader head(body);
    const bool known = head.get<std::uint64_t>() == kMagic && head.get<std::uint32_t>() == kVersion;
    const std::size_t tables_at = head.get<std::uint32_t>();
    if (!known || head.text() != root_key || !head.ok()) return false;
    // The tables: three counts, then tables whose sizes they give, to the end.
    const std::size_t records_at = head.offset_in(body);
    if (tables_at < records_at || tables_at > body.size() || body.size() - tables_at < 12 ||
        tables_at % sizeof(std::uint32_t))
        return false;
    token_count_ = u32_at(body, tables_at);
    file_count_ = u32_at(body, tables_at + 4);
    entry_count_ = u32_at(body, tables_at + 8);
    token_table_ = tables_at + 12;
    file_table_ = token_table_ + 4 * token_count_;
    entry_table_ = file_table_ + 4 * file_count_;
    name_table_ = entry_table_ + kRowBytes * entry_count_;
    if (std::uint64_t(name_table_) + 4 * std::uint64_t(entry_count_) != body.size()) return false;

    // The records, each where its table says, filling exactly what lies before the tables.
    Reader in(body.substr(0, tables_at), records_at);
    const auto records = body.substr(0, tables_at);
    std::string_view previous_token;
    for (std::size_t i = 0; i < token_count_; ++i) {
        if (u32_at(body, token_table_ + 4 * i) != in.offset_in(records)) return false;
        const auto token = in.text();
        // Ascending without repeats, so token i can take number i.
        if (!in.ok() || (i > 0 && !(previous_token < token))) return false;
        previous_token = token;
    }
    CachedFile before;
    std::size_t rows = 0;
    for (std::size_t i = 0; i < file_count_; ++i) {
        if (u32_at(body, file_table_ + 4 * i) != in.offset_in(records)) return false;
        CachedFile file;
        file.dir = in.get<std::uint8_t>();
        file.file = in.text();
        // Handed to the system as it stands: one name, no folder, NUL-terminated.
        if (in.get<std::uint8_t>() != 0 || file.file.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return false;
        file.stamp.dev = in.get<std::uint64_t>();
        file.stamp.ino = in.get<std::uint64_t>();
        file.stamp.size = in.get<std::uint64_t>();
        file.stamp.mtime_ns = in.get<std::int64_t>();
        file.stamp.ctime_ns = in.get<std::int64_t>();
        if (!in.ok() || file.dir >= kCategoryCount) return false;
        // Files in the order a scan meets them, each once.
        if (i > 0 && (before.dir > file.dir || (before.dir == file.dir && !(before.file < file.file)))) return false;
        before = file;
        const auto kind = in.get<std::uint8_t>();
        if (kind > static_cast<std::uint8_t>(CachedKind::NotRegular)) return false;
        if (kind != static_cast<std::uint8_t>(CachedKind::Entry)) continue;
        if (rows == entry_count_) return false;
        const auto said = entry_in_file_order(rows++);
        CachedEntry found{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(in.offset_in(records))};
        if (!skip_entry(in, found)) return false;
        found.tokens_at = static_cast<std::uint32_t>(in.offset_in(records));
        if (!read_tokens(in, token_count_, nullptr)) return false;
        const std::size_t row_at = entry_table_ + kRowBytes * (rows - 1);
        const std::uint8_t tail[4] = {static_cast<std::uint8_t>(found.status),
                                      static_cast<std::uint8_t>(found.category), 0, 0};
        if (said.file != found.file || said.entry_at != found.entry_at || said.tokens_at != found.tokens_at ||
            said.times_used != found.times_used || std::memcmp(body.data() + row_at + 16, tail, 4) != 0)
            return false;
    }
    // Then only the zeros that align the tables.
    if (in.left() >= sizeof(std::uint32_t)) return false;
    while (in.ok() && !in.at_end())
        if (in.get<std::uint8_t>() != 0) return false;
    if (!in.ok() || rows != entry_count_) return false;
    // Name order: every row once, names strictly ascending.
    std::string_view previous_name;
    for (std::size_t rank = 0; rank < entry_count_; ++rank) {
        const auto index = u32_at(body, name_table_ + 4 * rank);
        if (index >= entry_count_) return false;
        const auto name = Reader(body, entry_in_file_order(index).entry_at).text();
        if (rank > 0 && !(previous_name < name)) return false;
        previous_name = name;
    }
    return true;
}

CachedEntry IndexCache::entry_in_file_order(std::size_t index) const {
    const auto bytes = bytes_->view();
    const std::size_t at = entry_table_ + kRowBytes * index;
    CachedEntry row{u32_at(bytes, at), u32_at(bytes, at + 4), u32_at(bytes, at + 8), u32_at(bytes, at + 12)};
    // check() compares these bytes with the record's fields before any row is used.
    row.status = static_cast<MemoryStatus>(std::min<std::uint8_t>(static_cast<std::uint8_t>(bytes[at + 16]), static_cast<std::uint8_t>(MemoryStatus::Deprecated)));
    row.category = kAllCategories[std::min<std::size_t>(static_cast<std::uint8_t>(bytes[at + 17]), kCategoryCount - 1)];
    return row;
}

std::string_view IndexCache::token(std::uint32_t number) const {
    const auto bytes = bytes_->view();
    return Reader(bytes, u32_at(bytes, token_table_ + 4 * std::size_t(number))).text();
}

CachedFile IndexCache::file(std::size_t index) const {
    const auto bytes = bytes_->view();
    Reader in(bytes, u32_at(bytes, file_table_ + 4 * index));
    CachedFile file;
    file.dir = in.get<std::uint8_t>();
    file.file = in.text();
    in.get<std::uint8_t>();
    file.stamp.dev = in.get<std::uint64_t>();
    file.stamp.ino = in.get<std::uint64_t>();
    file.stamp.size = in.get<std::uint64_t>();
    file.stamp.mtime_ns = in.get<std::int64_t>();
    file.stamp.ctime_ns = in.get<std::int64_t>();
    // check() allows no other kind.
    file.kind = static_cast<CachedKind>(in.get<std::uint8_t>());
    if (file.kind == CachedKind::Entry) file.entry_at = in.offset_in(bytes);
    return file;
}

std::size_t IndexCache::name_order(std::size_t rank) const { return u32_at(bytes_->view(), name_table_ + 4 * rank); }

std::string_view IndexCache::name_of(const CachedEntry& entry) const {
    return Reader(bytes_->view(), entry.entry_at).text();
}

CachedTokens IndexCache::tokens_of(const CachedEntry& entry, std::size_t field) const {
    const auto bytes = bytes_->view();
    // count, four field ends, then the numbers: checked whole by check().
    const std::size_t ends_at = entry.tokens_at + 4;
    const std::uint32_t begin = field == 0 ? 0 : u32_at(bytes, ends_at + 4 * (field - 1));
    const std::uint32_t end = u32_at(bytes, ends_at + 4 * field);
    return CachedTokens(bytes.data() + ends_at + 16 + 4 * std::size_t(begin), end - begin);
}

bool IndexCache::any_tag(const CachedEntry& entry, bool (*test)(std::string_view tag)) const {
    // Name, description and category come first: checked whole by check().
    Reader in(bytes_->view(), entry.entry_at);
    in.text();
    in.text();
    in.get<std::uint8_t>();
    for (auto n = in.count(sizeof(std::uint32_t)); n > 0; --n)
        if (test(in.text())) return true;
    return false;
}

void IndexCache::entry(const CachedFile& file, MemoryEntry& entry, TokenNumbers& tokens) const {
    Reader in(bytes_->view(), file.entry_at);
    // Checked whole by check(): these reads cannot fail.
    read_entry(in, entry);
    read_tokens(in, token_count_, &tokens);
}

void IndexCache::entry(const CachedEntry& cached, MemoryEntry& entry) const {
    Reader in(bytes_->view(), cached.entry_at);
    read_entry(in, entry);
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
    return places::user_data_file(places::kMemoryIndexFileName);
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
