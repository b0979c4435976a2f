// Reading a repository's configuration files for keys that name programs, without running git.
#include "trust/git_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr std::uint64_t kConfigLimit = 1 << 20;
constexpr int kIncludeDepth = 10;

std::string lower(std::string_view text) { return util::ascii_lower(text); }

bool is_dir(const fs::path& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_small(const fs::path& path) {
    auto read = util::read_regular_file(path, kConfigLimit);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return std::string(text);
}

// "gitdir: <path>" of a `.git` file or a `commondir` file, relative to `base`.
std::optional<fs::path> pointed_dir(const fs::path& file, const fs::path& base, bool gitdir_prefix) {
    auto text = read_small(file);
    if (!text) return std::nullopt;
    std::string line = trim(*text);
    if (gitdir_prefix) {
        if (!line.starts_with("gitdir:")) return std::nullopt;
        line = trim(std::string_view(line).substr(7));
    }
    if (line.empty()) return std::nullopt;
    fs::path path(line);
    return (path.is_absolute() ? path : base / path).lexically_normal();
}

// One parsed entry of a git configuration file.
struct Entry {
    std::string section;     // lower-cased
    std::string subsection;  // as written (lower-cased in the old "[a.b]" form)
    std::string name;        // lower-cased
    std::string value;
    bool has_value = false;
};

// Git's configuration syntax, read leniently: a line it would reject is
// skipped here, which can only list more keys than git would use.
class ConfigParser {
public:
    explicit ConfigParser(std::string_view text) : text_(text) {}

    std::vector<Entry> parse() {
        std::vector<Entry> out;
        while (pos_ < text_.size()) {
            skip_blanks();
            if (pos_ >= text_.size()) break;
            char c = text_[pos_];
            if (c == '\n') {
                ++pos_;
            } else if (c == '#' || c == ';') {
                skip_line();
            } else if (c == '[') {
                if (!section_header()) skip_line();
            } else if (is_name_char(c)) {
                if (auto entry = variable()) out.push_back(std::move(*entry));
            } else {
                skip_line();
            }
        }
        return out;
    }

private:
    static bool is_name_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    }
    void skip_blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r')) ++pos_;
    }
    void skip_line() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    }

    bool section_header() {
        ++pos_;  // '['
        std::string name;
        while (pos_ < text_.size() && (is_name_char(text_[pos_]) || text_[pos_] == '.')) name += text_[pos_++];
        skip_blanks();
        std::string sub;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\n') {
                if (text_[pos_] == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') ++pos_;
                sub += text_[pos_++];
            }
            if (pos_ >= text_.size() || text_[pos_] != '"') return false;
            ++pos_;
            skip_blanks();
        } else if (auto dot = name.find('.'); dot != std::string::npos) {
            sub = lower(name.substr(dot + 1));
            name.resize(dot);
        }
        if (pos_ >= text_.size() || text_[pos_] != ']' || name.empty()) return false;
        ++pos_;
        section_ = lower(name);
        subsection_ = std::move(sub);
        return true;
    }

    std::optional<Entry> variable() {
        Entry entry{section_, subsection_, {}, {}, false};
        while (pos_ < text_.size() && is_name_char(text_[pos_])) entry.name += text_[pos_++];
        entry.name = lower(entry.name);
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == '=') {
            ++pos_;
            entry.has_value = true;
            entry.value = value();
        } else {
            skip_line();
        }
        if (section_.empty()) return std::nullopt;
        return entry;
    }

    std::string value() {
        std::string out;
        bool quoted = false;
        skip_blanks();
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '\n' && !quoted) break;
            if (!quoted && (c == '#' || c == ';')) {
                skip_line();
                break;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (c == '\\' && pos_ < text_.size()) {
                char e = text_[pos_++];
                if (e == '\n') continue;
                if (e == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
                    ++pos_;
                    continue;
                }
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
                continue;
            }
            out += c;
        }
        return trim(out);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string section_;
    std::string subsection_;
};

bool is_false(std::string_view value) {
    const std::string v = lower(value);
    return v == "false" || v == "no" || v == "off" || v == "0";
}

// What a guarded git gets for the key instead.
std::string neutral_value(const Entry& e) {
    if (e.section == "core" && e.name == "fsmonitor") return "false";
    if (e.section == "core" && e.name == "pager") return "cat";
    if (e.section == "core" && e.name == "hookspath") return "/dev/null";
    if (e.section == "pager") return "false";
    if (e.section == "protocol") return "never";
    if (e.section == "remote" && e.name == "uploadpack") return "git-upload-pack";
    if (e.section == "remote" && e.name == "receivepack") return "git-receive-pack";
    if (e.section == "submodule") return "none";
    return "";
}

std::string key_of(const Entry& e) {
    return e.subsection.empty() ? fmt::format("{}.{}", e.section, e.name)
                                : fmt::format("{}.{}.{}", e.section, e.subsection, e.name);
}

class Reviewer {
public:
    void read(const fs::path& given, int depth) {
        const fs::path file = given.lexically_normal();
        if (depth > kIncludeDepth || !seen_.insert(file).second) return;
        auto text = read_small(file);
        if (!text) return;
        review_.files.push_back(file);
        for (const Entry& e : ConfigParser(*text).parse()) {
            if (e.name == "path" && e.has_value && (e.section == "include" || e.section == "includeif")) {
                // Conditions are not evaluated: every included file is read.
                if (auto target = include_target(file, e.value)) read(*target, depth + 1);
                continue;
            }
            if ((e.section == "extensions" && e.name == "partialclone" && e.has_value && !e.value.empty()) ||
                (e.section == "remote" && e.name == "promisor" && (!e.has_value || !is_false(e.value))))
                review_.partial_clone = true;
            if (!is_program_key(e.section, e.subsection, e.name)) continue;
            if (e.section == "core" && e.name == "fsmonitor" && (!e.has_value || is_false(e.value))) {
                if (!e.has_value) add(e, file);  // a bare key means true
                continue;
            }
            add(e, file);
        }
    }

    void hooks(const fs::path& dir) {
        auto entries = util::read_dir_entries(dir);
        if (!entries) return;
        for (const auto& entry : *entries) {
            const fs::path path = dir / entry.name;
            if (path.extension() == ".sample" || !is_file(path) || util::sys::faccessat(AT_FDCWD, path.c_str(), X_OK, 0) != 0) continue;
            review_.hooks.push_back(path);
        }
        std::sort(review_.hooks.begin(), review_.hooks.end());
    }

    GitConfigReview finish() {
        std::set<std::string> overridden;
        for (const auto& key : review_.keys) overridden.insert(key.key);
        if (!review_.keys.empty() || !review_.hooks.empty()) {
            review_.guard_args.push_back("--no-optional-locks");
            for (const auto& [key, value] : neutral_) {
                review_.guard_args.push_back("-c");
                review_.guard_args.push_back(fmt::format("{}={}", key, value));
            }
            if (!review_.hooks.empty() && !neutral_.contains("core.hookspath")) {
                review_.guard_args.push_back("-c");
                review_.guard_args.push_back("core.hooksPath=/dev/null");
            }
        }
        return std::move(review_);
    }

private:
    void add(const Entry& e, const fs::path& file) {
        const std::string key = key_of(e);
        // `git -c a=b` splits at the first "=": such a subsection cannot be overridden.
        if (e.subsection.find('=') != std::string::npos) review_.guard_complete = false;
        if (neutral_.emplace(key, neutral_value(e)).second) review_.keys.push_back(GitProgramKey{key, file});
    }

    static std::optional<fs::path> include_target(const fs::path& from, const std::string& value) {
        if (value.empty()) return std::nullopt;
        if (value.starts_with("~/")) {
            const char* home = std::getenv("HOME");
            if (!home) return std::nullopt;
            return fs::path(home) / value.substr(2);
        }
        fs::path path(value);
        return path.is_absolute() ? path : from.parent_path() / path;
    }

    GitConfigReview review_;
    std::set<fs::path> seen_;
    std::map<std::string, std::string> neutral_;
};

// The folders git may take as the repository from `start`, nearest first,
// up to and including the first one that looks complete.
std::vector<fs::path> git_dirs(const fs::path& start) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(start, ec);
    if (ec) dir = start;
    for (;;) {
        const fs::path dot_git = dir / ".git";
        std::optional<fs::path> found;
        if (is_dir(dot_git)) found = dot_git;
        else if (is_file(dot_git)) found = pointed_dir(dot_git, dir, true);
        else if (is_file(dir / "HEAD") && is_dir(dir / "objects") && is_dir(dir / "refs")) found = dir;
        if (found) {
            out.push_back(*found);
            if (is_file(*found / "HEAD")) break;
        }
        fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) break;
        dir = std::move(parent);
    }
    return out;
}

}  // namespace

bool is_program_key(std::string_view section, std::string_view subsection, std::string_view name) {
    auto in = [](std::string_view value, std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), value) != names.end();
    };
    if (section == "pager" || section == "alias") return subsection.empty();
    if (subsection.empty()) {
        if (section == "core")
            return in(name, {"fsmonitor", "pager", "editor", "sshcommand", "askpass", "hookspath", "gitproxy",
                             "alternaterefscommand"});
        return (section == "sequence" && name == "editor") || (section == "diff" && name == "external") ||
               (section == "gpg" && name == "program") || (section == "credential" && name == "helper") ||
               (section == "interactive" && name == "difffilter") || (section == "web" && name == "browser") ||
               (section == "protocol" && name == "allow") ||
               (section == "uploadpack" && name == "packobjectshook");
    }
    if (section == "diff") return in(name, {"textconv", "command"});
    if (section == "filter") return in(name, {"clean", "smudge", "process"});
    if (section == "merge") return name == "driver";
    if (section == "gpg") return name == "program";
    if (section == "credential") return name == "helper";
    if (in(section, {"difftool", "mergetool", "browser", "man"})) return in(name, {"cmd", "path"});
    if (section == "protocol") return name == "allow";
    if (section == "remote") return in(name, {"uploadpack", "receivepack"});
    if (section == "submodule") return name == "update";
    return false;
}

bool may_be_git_repository(const fs::path& start) { return !git_dirs(start).empty(); }

GitConfigReview review_git_config(const fs::path& start) {
    Reviewer reviewer;
    for (const auto& gitdir : git_dirs(start)) {
        fs::path common = gitdir;
        if (auto pointed = pointed_dir(gitdir / "commondir", gitdir, false)) common = *pointed;
        reviewer.read(common / "config", 0);
        reviewer.read(common / "config.worktree", 0);
        reviewer.read(gitdir / "config.worktree", 0);
        reviewer.hooks(common / "hooks");
    }
    return reviewer.finish();
}

std::optional<TrustSubject> GitConfigReview::subject() const {
    if (keys.empty() && hooks.empty()) return std::nullopt;
    std::string what;
    for (const auto& key : keys) what += (what.empty() ? "" : ", ") + key.key;
    for (const auto& hook : hooks) what += fmt::format("{}hook {}", what.empty() ? "" : ", ", hook.filename().string());
    TrustSubject subject{fmt::format("git configuration that runs programs: {}", what), files};
    subject.files.insert(subject.files.end(), hooks.begin(), hooks.end());
    return subject;
}

}  // namespace orvik::trust
