// Building, saving and loading the code index.
#include "code_index/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "code_index/index_json.hpp"
#include "glob/walker.hpp"
#include "places/layout.hpp"
#include "places/sensitive_places.hpp"
#include "util/lines.hpp"
#include "util/mapped_file.hpp"
#include "util/os_error.hpp"
#include "places/owned_folders.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"
#include "util/utf8.hpp"

namespace orvik::code_index {
namespace {

constexpr std::array<std::string_view, 7> kSkippedNames = {
    ".git", "dist", ".next", "build", places::kProjectStateFolder, "target", "node_modules"};

namespace sys = util::sys;

bool is_skipped(std::string_view name) {
    // As the exposure decision takes them: on a case-folding file system `.ORVIK` is `.orvik`.
    if (places::is_state_folder_name(name) || places::is_git_entry_name(name)) return true;
    return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

// Files in a sensitive place below the root (the home's dot files where the
// root is the home, the configuration file in use) are neither indexed nor served.
class SensitiveFiles {
public:
    explicit SensitiveFiles(const fs::path& root) : filter_(places::process_site(root)) {
        std::error_code ec;
        const fs::path real = fs::canonical(root, ec);
        real_root_ = ec ? util::lexically_normal(fs::absolute(root, ec).native()) : real.native();
        if (real_root_ != "/") real_root_ += '/';
    }
    // `relative` is a path below the root, with forward slashes.
    bool leaves_out(std::string_view relative) const { return filter_.leaves_out(real_root_ + std::string(relative)); }

private:
    places::TreeFilter filter_;
    std::string real_root_;
};

// One file of the walk: read from its open folder without following a link;
// too big, binary or not UTF-8 is not indexed.
std::expected<void, std::string> index_file(int dir_fd, const std::string& name, std::string rel,
                                            std::vector<IndexedFile>& files, std::string& buffer) {
    struct stat st {};
    auto read = util::read_bounded_regular_file_into(dir_fd, name.c_str(), kMaxIndexedFileBytes, false, buffer, &st);
    if (!read) {
        // Too big, or no longer a regular file: not indexed.
        const auto& error = read.error();
        if (error.kind == util::RegularReadError::Kind::Os && error.os_error != EISDIR)
            return std::unexpected(util::os_error_message(error.os_error));
        return {};
    }
    if (!*read) return std::unexpected(util::os_error_message(ENOENT));
    const std::string& text = buffer;
    if (std::memchr(text.data(), 0, text.size()) || !util::is_valid_utf8(text)) return {};
    IndexedFile file;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    file.language = language_for(util::from_utf8_lossy(name));
    file.path = std::move(rel);
    file.modified_secs = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    file.size = static_cast<std::uint64_t>(st.st_size);
    collect_file_lines(text, file.lines);
    files.push_back(std::move(file));
    return {};
}

// The folder is opened link by link from the root down, so a cloned
// repository's `.orvik -> /elsewhere` never redirects the write.
std::expected<void, std::string> write_index_file(const fs::path& root, std::string_view content) {
    auto dir = places::open_orvik_dir(root, places::project_state_relative(places::kCodeIndexFolder), true);
    if (!dir) return std::unexpected(dir.error());
    return util::write_file_atomically_at(dir->get(), places::kCodeIndexFileName, content, 0666);
}

}  // namespace

fs::path index_file_path(const fs::path& root) {
    return root / places::project_state_relative(places::kCodeIndexFolder) / places::kCodeIndexFileName;
}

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
    std::string prefix = (rel.empty() || rel == ".") ? "" : util::from_utf8_lossy(rel.generic_string()) + "/";
    struct stat st {};
    if (sys::fstatat(AT_FDCWD, dir.c_str(), &st, 0) != 0) return std::unexpected(util::os_error_message(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(util::os_error_message(ENOTDIR));

    // Links are neither followed nor indexed, and pipes, sockets and devices
    // are skipped: they are no text files and reading them could block.
    glob::WalkOptions options;
    options.follow_links = false;
    options.skip = is_skipped;
    glob::Walker walker(glob::everything_under(dir.native()), std::move(options));
    const std::string& base = walker.base();
    const SensitiveFiles sensitive(root);
    std::string buffer;
    while (true) {
        if (stop.stop_requested()) return std::unexpected(std::string(kStoppedText));
        auto item = walker.next();
        if (!item) return {};
        if (const auto* failed = std::get_if<glob::WalkError>(&*item)) return std::unexpected(failed->message);
        const auto& entry = std::get<glob::WalkEntry>(*item);
        if (entry.is_symlink || entry.type != glob::EntryType::Regular) continue;
        std::string_view below = std::string_view(entry.path).substr(base.size());
        if (below.starts_with('/')) below.remove_prefix(1);
        const int folder = walker.entry_folder();
        if (folder < 0) return std::unexpected(util::os_error_message(errno));
        const std::string name(below.substr(below.rfind('/') + 1));
        std::string relative = prefix + util::from_utf8_lossy(below);
        if (sensitive.leaves_out(relative)) continue;
        if (auto indexed = index_file(folder, name, std::move(relative), files, buffer); !indexed)
            return indexed;
    }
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
    const auto file = util::MappedFile::try_map(index_file_path(root), UINT64_MAX);
    if (!file) return StoredVisit::Unreadable;
    // An index written before a place became sensitive (a new --config file) still holds its lines.
    const SensitiveFiles sensitive(root);
    const auto visit = [&](const IndexedFile& f) {
        if (stop.stop_requested()) return false;
        if (!sensitive.leaves_out(f.path)) on_entry(f);
        return true;
    };
    switch (visit_code_index(file->text(), visit)) {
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
