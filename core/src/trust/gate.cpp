// The trust decision: fingerprint, the record of answers, the prompt.
#include "trust/gate.hpp"

#include "places/layout.hpp"
#include "trust/cache_file.hpp"
#include "trust/digest_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/strict_reader.hpp"
#include "util/syscalls.hpp"
#include "trace/trace.hpp"
#include "util/atomic_file.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"
#include "util/sha256.hpp"
#include "util/terminal_text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr std::string_view kTarget = "orvik_agent::trust";
constexpr std::uint64_t kRecordLimit = 16 << 20;
// What a record's digest covers: 2 adds the programs components name and plugins hold; 3 every
// file a pull can bring to a plugin's folder, and the files trusted git settings name.
constexpr std::uint64_t kCoverage = 3;
constexpr std::size_t kMaxLookThreads = 4;
constexpr std::size_t kFilesPerLookThread = 1000;

// Record keys are the root's text; a root that is not UTF-8 is keyed by its hex bytes.
std::string record_key(const fs::path& root) {
    const std::string text = root.string();
    if (util::is_valid_utf8(text)) return text;
    std::string out = "hex:";
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
}

nlohmann::json load_record(const fs::path& record_path) {
    auto read = util::read_regular_file(record_path, kRecordLimit);
    if (!read) {
        trace::warn(kTarget, "trust record unreadable",
                    {{"path", record_path.string()}, {"error", read.error().cause(kRecordLimit)}});
        return nlohmann::json::object();
    }
    if (!*read) return nlohmann::json::object();
    auto parsed = json::parse_strict(**read);
    if (!parsed || !parsed->is_object()) {
        trace::warn(kTarget, "trust record malformed", {{"path", record_path.string()}});
        return nlohmann::json::object();
    }
    return std::move(*parsed);
}

std::string subjects_line(std::span<const TrustSubject> subjects) {
    std::string out;
    for (const auto& subject : subjects) out += (out.empty() ? "" : "; ") + printable(subject.description);
    return out;
}

bool has_parent_step(std::string_view path) {
    for (std::size_t at = 0; at <= path.size();) {
        const auto end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

// Whether fs::path::lexically_normal() would give `path` back: no empty, "."
// or ".." names and no separator at the end.
bool is_lexically_normal(std::string_view path) {
    if (path.empty() || path == "/") return true;
    if (path.back() == '/' || path.find("//") != std::string_view::npos) return false;
    for (std::size_t at = path.front() == '/' ? 1 : 0; at <= path.size();) {
        const auto end = std::min(path.find('/', at), path.size());
        const auto name = path.substr(at, end - at);
        if (name == "." || name == "..") return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

std::string printable(std::string_view text) {
    // The approval prompt's escaping, and the line breaks and tabs too: one
    // description must stay one line of the prompt.
    std::string out;
    for (const char c : util::terminal_text(text)) {
        if (c == '\n' || c == '\r' || c == '\t')
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

std::string fingerprint(std::span<const TrustSubject> subjects, DigestCache& cache) {
    // By real path: a folder link moved to another folder with the same files asks again.
    // Folders are resolved once each (a plugin's thousands of files share a few), and the
    // one lstat that says whether a file is a link also keys its digest.
    // Paths are handled as text, and what is kept per file is small: a fresh page
    // costs more than the look itself on some machines, and thousands of files pass
    // here. A folder that cannot be resolved counts by its text.
    // Subjects share files (each plugin's names plugin_state.json): each path is looked at once.
    // A folder's files come sorted: the few named ones are sorted and each listing merged in.
    const auto before = [](const std::string* a, const std::string* b) { return *a < *b; };
    std::vector<const std::string*> named;
    std::size_t count = 0;
    for (const auto& subject : subjects) count += subject.files.size() + subject.folder_files.size();
    named.reserve(count);
    for (const auto& subject : subjects)
        for (const auto& file : subject.files) named.push_back(&file.native());
    std::sort(named.begin(), named.end(), before);
    for (const auto& subject : subjects) {
        const auto middle = named.size();
        for (const auto& file : subject.folder_files) named.push_back(&file);
        const auto from = named.begin() + std::ptrdiff_t(middle);
        if (!std::is_sorted(from, named.end(), before)) std::sort(from, named.end(), before);
        std::inplace_merge(named.begin(), from, named.end(), before);
    }
    named.erase(std::unique(named.begin(), named.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
                named.end());
    // What a look found: a digest the cache remembers, or that the file must be read.
    struct Look {
        const char* remembered = nullptr;  // 64 hex digits
        FileDigest::State state = FileDigest::State::Missing;
        bool read = false;  // a regular file the cache does not know, or a link: digested after the looks
    };
    std::vector<Look> looks(named.size());
    // Where a file really is, for the few whose real path is not their text (links, "." steps).
    using Moved = std::vector<std::pair<std::size_t, std::string>>;
    // The looks are system calls, dear on some machines: thousands of files are looked
    // at on a few threads, each a run of whole folders' files. The cache is only read meanwhile.
    const auto look_at = [&](std::size_t begin, std::size_t end, Moved& moved) {
        util::RealPaths folders;
        // Sorted names come folder by folder: each file is looked up from its folder, opened
        // once and resolved once, rather than along its whole path.
        std::optional<std::string> open_parent;
        std::string real_parent;
        util::UniqueFd parent_fd;
        const auto enter = [&](std::string_view parent) {
            if (open_parent && parent == *open_parent) return;
            open_parent.emplace(parent);
            parent_fd.reset(util::sys::open(open_parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            real_parent = folders.resolve(*open_parent).value_or(*open_parent);
        };
        std::string normal;
        for (std::size_t i = begin; i < end; ++i) {
            // A ".." is left for the resolve below: after a link it leads where the text does not.
            const std::string& text = *named[i];
            const bool as_written = has_parent_step(text) || is_lexically_normal(text);
            if (!as_written) normal = fs::path(text).lexically_normal().native();
            const std::string& path = as_written ? text : normal;
            const auto [parent, name] = util::split_last_name(path);
            struct stat st {};
            bool found;
            int error = 0;
            if (parent.empty() || name.empty() || name == "." || name == "..") {
                found = util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                error = found ? 0 : errno;
                if (!(found && S_ISLNK(st.st_mode))) enter(parent);
            } else {
                enter(parent);
                found = parent_fd ? util::sys::fstatat(parent_fd.get(), std::string(name).c_str(), &st,
                                                       AT_SYMLINK_NOFOLLOW) == 0
                                  : util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                error = found ? 0 : errno;
            }
            Look& look = looks[i];
            if (found && S_ISLNK(st.st_mode)) {
                std::error_code ec;
                auto real = fs::weakly_canonical(fs::path(path), ec);
                moved.emplace_back(i, ec ? path : real.native());
                look.read = true;
                continue;
            }
            if (real_parent != parent || !as_written) moved.emplace_back(i, util::joined_path(real_parent, name));
            if (!found) {
                look.state = error == ENOENT || error == ENOTDIR ? FileDigest::State::Missing
                                                                 : FileDigest::State::Unreadable;
            } else if (!S_ISREG(st.st_mode)) {
                look.state = FileDigest::State::Other;
            } else if ((look.remembered = cache.remembered(util::FileStamp::of(st)))) {
                look.state = FileDigest::State::File;
            } else {
                look.read = true;
            }
        }
    };
    const std::size_t parts =
        std::clamp<std::size_t>(std::min<std::size_t>(kMaxLookThreads, std::thread::hardware_concurrency()), 1,
                                std::max<std::size_t>(named.size() / kFilesPerLookThread, 1));
    std::vector<Moved> moved(parts);
    {
        std::vector<std::jthread> threads;
        const std::size_t step = (named.size() + parts - 1) / parts;
        for (std::size_t part = 1; part < parts && part * step < named.size(); ++part)
            threads.emplace_back(look_at, part * step, std::min(named.size(), (part + 1) * step), std::ref(moved[part]));
        look_at(0, std::min(named.size(), step), moved[0]);
    }
    // Each file's path as counted and its digest; what the cache did not know is read now.
    std::vector<std::pair<std::size_t, std::string>> real;
    for (auto& part : moved) std::move(part.begin(), part.end(), std::back_inserter(real));
    std::size_t next_real = 0;
    const auto path_of = [&](std::size_t i) -> const std::string& {
        while (next_real < real.size() && real[next_real].first < i) ++next_real;
        return next_real < real.size() && real[next_real].first == i ? real[next_real].second : *named[i];
    };
    const auto digest_of = [&](std::size_t i, const std::string& path) {
        const Look& look = looks[i];
        if (look.read) return cache.digest(path);
        FileDigest digest{look.state, {}};
        if (look.remembered) std::copy_n(look.remembered, digest.sha256.size(), digest.sha256.begin());
        return digest;
    };
    util::Sha256 sha;
    const auto add = [&](std::string_view path, const FileDigest& digest) {
        sha.update(path);
        sha.update(std::string_view("\0", 1));
        switch (digest.state) {
            case FileDigest::State::File:
                sha.update("file:");
                sha.update(digest.hex());
                break;
            case FileDigest::State::Missing:
                sha.update("missing");
                break;
            case FileDigest::State::Other:
                sha.update("other");
                break;
            case FileDigest::State::Unreadable:
                sha.update("error");
                break;
        }
        sha.update(std::string_view("\0", 1));
    };
    // What an entry not pinned to files runs is its own text: that is what the record holds for it.
    // Nothing is added when every entry is pinned, so such digests read as before.
    const auto finish = [&] {
        for (const auto& subject : subjects)
            for (const auto& text : subject.unpinned_texts) {
                sha.update("text:");
                sha.update(text);
                sha.update(std::string_view("\0", 1));
            }
        return sha.finish_hex();
    };
    if (real.empty()) {
        // Every file is where its text says: already sorted and each there once.
        for (std::size_t i = 0; i < named.size(); ++i) add(*named[i], digest_of(i, *named[i]));
        return finish();
    }
    struct Entry {
        std::string_view path;
        FileDigest digest;
    };
    std::vector<Entry> files;
    files.reserve(named.size());
    for (std::size_t i = 0; i < named.size(); ++i) {
        const std::string& path = path_of(i);
        files.push_back({path, digest_of(i, path)});
    }
    // Sorted by the path's bytes (comparing fs::path by components is far slower).
    const auto by_path = [](const Entry& a, const Entry& b) { return a.path < b.path; };
    if (!std::is_sorted(files.begin(), files.end(), by_path)) std::stable_sort(files.begin(), files.end(), by_path);
    files.erase(std::unique(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.path == b.path; }),
                files.end());
    for (const auto& file : files) add(file.path, file.digest);
    return finish();
}

std::string fingerprint(std::span<const TrustSubject> subjects) {
    DigestCache in_memory;
    return fingerprint(subjects, in_memory);
}

std::optional<fs::path> default_record_path() { return places::user_data_file(places::kTrustRecordsFileName); }

RecordState recorded_state(const fs::path& record_path, const fs::path& root, const std::string& digest) {
    const auto record = load_record(record_path);
    const auto projects = record.find("projects");
    if (projects == record.end() || !projects->is_object()) return RecordState::None;
    const auto entry = projects->find(record_key(root));
    if (entry == projects->end() || !entry->is_object()) return RecordState::None;
    const auto coverage = entry->find("coverage");
    if (coverage == entry->end() || !coverage->is_number_unsigned() || coverage->get<std::uint64_t>() < kCoverage)
        return RecordState::Predates;
    const auto sha = entry->find("sha256");
    return sha != entry->end() && sha->is_string() && sha->get<std::string>() == digest ? RecordState::Matches
                                                                                        : RecordState::Differs;
}

std::expected<void, std::string> record_trust(const fs::path& record_path, const fs::path& root,
                                              const std::string& digest) {
    auto record = load_record(record_path);
    if (!record.contains("projects") || !record["projects"].is_object()) record["projects"] = nlohmann::json::object();
    record["projects"][record_key(root)] = {{"coverage", kCoverage}, {"sha256", digest}};
    std::error_code ec;
    fs::create_directories(record_path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("creating {}: {}", record_path.parent_path().string(), ec.message()));
    return util::write_file_atomically(record_path, record.dump(2) + "\n",
                                       util::AtomicWriteOptions{.new_file_mode = 0600, .keep_existing_mode = true});
}

TrustOutcome decide(const TrustRequest& request) {
    auto make = [&](bool trusted) {
        return std::make_shared<const ProjectTrust>(request.project_root, trusted, request.git,
                                                    trusted ? nullptr : request.git_watch);
    };
    if (request.trusted_by_environment) return {make(true), ""};
    if (request.subjects.empty()) return {make(false), ""};
    DigestCache cache(request.digest_cache_path);
    const std::string digest = fingerprint(request.subjects, cache);
    cache.save();
    const RecordState state =
        request.record_path ? recorded_state(*request.record_path, request.project_root, digest) : RecordState::None;
    if (state == RecordState::Matches) return {make(true), ""};
    const std::string root = printable(request.project_root.string());
    if (request.prompt) {
        const std::string note =
            state == RecordState::Predates
                ? fmt::format("The trust recorded for {} was given before it covered the programs the project "
                              "runs: asking once more.\n",
                              root)
                : "";
        if (request.prompt->ask(request.project_root, request.subjects, note)) {
            if (request.record_path) {
                if (auto saved = record_trust(*request.record_path, request.project_root, digest); !saved)
                    return {make(true),
                            fmt::format("Could not record the trust for this project: {}\n", saved.error())};
            }
            return {make(true), ""};
        }
    }
    std::string why;
    if (!request.prompt && state == RecordState::Predates)
        why = " (its recorded trust predates the coverage of the programs it runs)";
    else if (!request.prompt && state == RecordState::Differs)
        why = " (files changed since it was trusted)";
    return {make(false),
            fmt::format("Untrusted project {}{}: ignored {}. To trust it, answer y at the trust prompt on a terminal "
                        "or set ORVIK_TRUST_PROJECT=1.\n",
                        root, why, subjects_line(request.subjects))};
}

}  // namespace orvik::trust
