// Building, saving and loading the code index.
#include "code_index/index.hpp"

#include <dirent.h>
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
#include "platform/unique_fd.hpp"
#include "util/lines.hpp"
#include "util/owned_dir.hpp"
#include "util/utf8.hpp"

namespace orvik::code_index {
namespace {

constexpr std::array<std::string_view, 7> kSkippedNames = {".git", "dist", ".next", "build", ".orvik", "target",
                                                           "node_modules"};

std::string os_error(int err) { return std::strerror(err); }

using platform::UniqueFd;

// Reads a regular file of at most `limit` bytes; nullopt for anything bigger.
std::expected<std::optional<std::string>, std::string> read_small_file(int dir_fd, const char* name,
                                                                       std::uint64_t limit, struct stat& st) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::unexpected(os_error(errno));
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return std::optional<std::string>{};
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return std::optional<std::string>{};  // grew past the limit while we read
    bytes.resize(got);
    return std::optional<std::string>{std::move(bytes)};
}

// `parent_fd` is the folder that holds `dir_path` (AT_FDCWD for the root):
// subfolders are opened relative to it without following a link that took a
// folder's place since it was listed.
std::expected<void, std::string> walk_dir(int parent_fd, const std::string& dir_path, const std::string& rel,
                                          std::vector<IndexedFile>& files, const std::stop_token& stop) {
    if (stop.stop_requested()) return std::unexpected(std::string(kStoppedText));
    const bool is_root = parent_fd == AT_FDCWD;
    const char* open_name = is_root ? dir_path.c_str() : std::strrchr(dir_path.c_str(), '/') + 1;
    UniqueFd dir_fd(::openat(parent_fd, open_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW)));
    if (!dir_fd) return std::unexpected(os_error(errno));
    int list_fd = ::dup(dir_fd.get());
    if (list_fd < 0) return std::unexpected(os_error(errno));
    DIR* d = ::fdopendir(list_fd);
    if (!d) {
        int err = errno;
        ::close(list_fd);
        return std::unexpected(os_error(err));
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (true) {
        if (stop.stop_requested()) return std::unexpected(std::string(kStoppedText));
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return std::unexpected(os_error(errno));
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string shown = util::from_utf8_lossy(name);
        if (std::find(kSkippedNames.begin(), kSkippedNames.end(), shown) != kSkippedNames.end()) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir_fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        // Links are neither followed nor indexed; pipes, sockets and devices
        // are no text files and reading them could block.
        if (type == DT_LNK) continue;
        std::string child_rel = rel.empty() ? shown : rel + "/" + shown;
        std::string child_path = dir_path + "/" + std::string(name);
        if (type == DT_DIR) {
            if (auto r = walk_dir(dir_fd.get(), child_path, child_rel, files, stop); !r) return r;
            continue;
        }
        if (type != DT_REG) continue;
        struct stat st {};
        auto bytes = read_small_file(dir_fd.get(), e->d_name, kMaxIndexedFileBytes, st);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) continue;
        const std::string& text = **bytes;
        if (std::memchr(text.data(), 0, text.size()) || !util::is_valid_utf8(text)) continue;
        IndexedFile file;
        std::replace(child_rel.begin(), child_rel.end(), '\\', '/');
        file.path = std::move(child_rel);
        file.language = language_for(shown);
        file.modified_secs = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
        file.size = static_cast<std::uint64_t>(st.st_size);
        collect_file_lines(text, file.lines);
        files.push_back(std::move(file));
    }
    return {};
}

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
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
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
    return walk_dir(AT_FDCWD, dir.native(), rel_text, files, stop);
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
