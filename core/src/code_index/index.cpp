// Building, saving and loading the code index.
#include "code_index/index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "code_index/index_json.hpp"
#include "util/syscalls.hpp"
#include "util/read_file.hpp"
#include "util/lines.hpp"
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace orvik::code_index {
namespace {

constexpr std::array<std::string_view, 7> kSkippedNames = {".git", "dist", ".next", "build", ".orvik", "target",
                                                           "node_modules"};

std::string os_error(int err) { return std::strerror(err); }

namespace sys = platform::sys;
using platform::UniqueFd;

// A folder deeper than this is not kept open while the walk is below it,
// but opened again from the deepest folder that is: a deep tree costs
// reopenings, never EMFILE.
constexpr std::size_t kHeldLevels = 32;

// The recursive walk of the code index: links are neither followed nor
// indexed, folders are opened without following a link that took a folder's
// place since it was listed, and pipes, sockets and devices are skipped
// (they are no text files and reading them could block).
class IndexWalk {
public:
    IndexWalk(std::vector<IndexedFile>& files, std::stop_token stop) : files_(files), stop_(std::move(stop)) {}

    std::expected<void, std::string> walk(UniqueFd dir, const std::string& rel, std::size_t depth) {
        if (stop_.stop_requested()) return std::unexpected(std::string(kStoppedText));
        auto entries = util::read_dir_entries_at(dir.get());
        if (!entries) return std::unexpected(os_error(entries.error()));
        std::vector<std::string> folders;
        for (const auto& entry : *entries) {
            if (stop_.stop_requested()) return std::unexpected(std::string(kStoppedText));
            std::string shown = util::from_utf8_lossy(entry.name);
            if (std::find(kSkippedNames.begin(), kSkippedNames.end(), shown) != kSkippedNames.end()) continue;
            if (entry.kind == util::EntryKind::Directory) folders.push_back(entry.name);
            if (entry.kind != util::EntryKind::Regular) continue;
            if (auto r = index_file(dir.get(), entry.name, rel.empty() ? shown : rel + "/" + shown, shown); !r)
                return r;
        }
        if (depth + 1 == kHeldLevels) anchor_ = dir.get();
        for (const auto& name : folders) {
            if (!dir && !(dir = reopen(depth))) return std::unexpected(os_error(errno));
            UniqueFd child(sys::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            if (!child) return std::unexpected(os_error(errno));
            if (depth >= kHeldLevels) dir.reset();
            const std::string shown = util::from_utf8_lossy(name);
            deep_names_.push_back(name);
            auto r = walk(std::move(child), rel.empty() ? shown : rel + "/" + shown, depth + 1);
            deep_names_.pop_back();
            if (!r) return r;
        }
        return {};
    }

private:
    // Opens the folder at `depth` (past the held ones) again from the anchor,
    // one name at a time without following links.
    UniqueFd reopen(std::size_t depth) const {
        UniqueFd fd;
        int at = anchor_;
        for (std::size_t level = kHeldLevels; level <= depth; ++level) {
            fd.reset(sys::openat(at, deep_names_[level - 1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd) break;
            at = fd.get();
        }
        return fd;
    }

    std::expected<void, std::string> index_file(int dir_fd, const std::string& name, std::string rel,
                                                const std::string& shown) {
        struct stat st {};
        auto read = util::read_bounded_regular_file_into(dir_fd, name.c_str(), kMaxIndexedFileBytes, false, buffer_, &st);
        if (!read) {
            // Too big, or no longer a regular file: not indexed.
            const auto& error = read.error();
            if (error.kind == util::RegularReadError::Kind::Os && error.os_error != EISDIR)
                return std::unexpected(os_error(error.os_error));
            return {};
        }
        if (!*read) return std::unexpected(os_error(ENOENT));
        const std::string& text = buffer_;
        if (std::memchr(text.data(), 0, text.size()) || !util::is_valid_utf8(text)) return {};
        IndexedFile file;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        file.path = std::move(rel);
        file.language = language_for(shown);
        file.modified_secs = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
        file.size = static_cast<std::uint64_t>(st.st_size);
        collect_file_lines(text, file.lines);
        files_.push_back(std::move(file));
        return {};
    }

    std::vector<IndexedFile>& files_;
    std::stop_token stop_;
    std::string buffer_;
    // Names of the folders below the root on the way down; deep_names_[i] is
    // the folder at depth i + 1.
    std::vector<std::string> deep_names_;
    int anchor_ = -1;  // the folder at depth kHeldLevels - 1 while the walk is below it
};

// The folder is opened link by link from the root down, so a cloned
// repository's `.orvik -> /elsewhere` never redirects the write.
std::expected<void, std::string> write_index_file(const fs::path& root, std::string_view content) {
    auto dir = util::open_owned_dir(root, fs::path(".orvik") / "index", true);
    if (!dir) return std::unexpected(dir.error());
    return util::write_file_atomically_at(dir->get(), "code_index.json", content, 0666);
}

// The index file mapped read-only; index files are large and read once.
class MappedFile {
public:
    explicit MappedFile(const fs::path& path) {
        UniqueFd fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return;
        struct stat st {};
        if (sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        ok_ = true;
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ == 0) return;
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
        if (p == MAP_FAILED) {
            ok_ = false;
            return;
        }
        data_ = static_cast<const char*>(p);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return ok_; }
    std::string_view text() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

}  // namespace

fs::path index_file_path(const fs::path& root) { return root / ".orvik" / "index" / "code_index.json"; }

void collect_file_lines(std::string_view text, LineStore& lines) {
    util::for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
}

std::string language_for(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "text";
    std::string_view ext = file_name.substr(dot + 1);
    if (ext.empty() || ext.find("\xEF\xBF\xBD") != std::string_view::npos) return "text";
    struct Row {
        std::string_view ext, language;
    };
    static constexpr Row kTable[] = {
        {"c", "cpp"},     {"h", "cpp"},         {"cc", "cpp"},        {"cpp", "cpp"},     {"hpp", "cpp"},
        {"rs", "rust"},   {"md", "markdown"},   {"js", "javascript"}, {"jsx", "javascript"},
        {"ts", "typescript"}, {"tsx", "typescript"}, {"py", "python"}, {"go", "go"},      {"yml", "yaml"},
        {"yaml", "yaml"}, {"toml", "toml"},     {"json", "json"},     {"java", "java"},
    };
    for (const auto& row : kTable)
        if (row.ext == ext) return std::string(row.language);
    return std::string(ext);
}

std::expected<void, std::string> walk_code_index_dir(const fs::path& root, const fs::path& dir,
                                                     std::vector<IndexedFile>& files, std::stop_token stop) {
    fs::path rel = dir.lexically_relative(root);
    std::string rel_text = (rel.empty() || rel == ".") ? "" : util::from_utf8_lossy(rel.generic_string());
    UniqueFd fd(sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error(errno));
    return IndexWalk(files, std::move(stop)).walk(std::move(fd), rel_text, 0);
}

IndexResult save_code_index(const fs::path& root, std::stop_token stop) {
    CodeIndex index;
    index.root = root;
    if (auto walked = walk_code_index_dir(root, root, index.files, stop); !walked)
        return std::unexpected(walked.error());
    std::sort(index.files.begin(), index.files.end(),
              [](const IndexedFile& a, const IndexedFile& b) { return a.path < b.path; });
    auto text = serialize_code_index(index);
    if (!text) return std::unexpected(text.error());
    if (stop.stop_requested()) return std::unexpected(std::string(kStoppedText));
    if (auto written = write_index_file(root, *text); !written) return std::unexpected(written.error());
    return index;
}

StoredVisit visit_stored_index(const fs::path& root, const std::function<void(const IndexedFile&)>& on_entry,
                               std::stop_token stop) {
    if (stop.stop_requested()) return StoredVisit::Stopped;
    // A file that shrinks under the mapping would fault on access; the index
    // is only ever replaced by rename, so a mapped file never changes.
    MappedFile file(index_file_path(root));
    if (!file.ok()) return StoredVisit::Unreadable;
    const auto visit = [&](const IndexedFile& f) {
        if (stop.stop_requested()) return false;
        on_entry(f);
        return true;
    };
    switch (visit_code_index(file.text(), visit)) {
        case VisitEnd::Complete:
            return StoredVisit::Complete;
        case VisitEnd::Stopped:
            return StoredVisit::Stopped;
        case VisitEnd::Malformed:
            break;
    }
    return StoredVisit::Unreadable;
}

IndexResult load_code_index(const fs::path& root, std::stop_token stop) {
    CodeIndex index;
    index.root = root;
    switch (visit_stored_index(root, [&](const IndexedFile& f) { index.files.push_back(f); }, stop)) {
        case StoredVisit::Complete:
            return index;
        case StoredVisit::Stopped:
            return std::unexpected(std::string(kStoppedText));
        case StoredVisit::Unreadable:
            break;
    }
    return save_code_index(root, stop);
}

}  // namespace orvik::code_index
