// The Write and Edit question: the real file, and the places whose files make git or orvik run something.
#include "tools/write_permission.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "git/repository.hpp"
#include "places/layout.hpp"
#include "tool/paths.hpp"
#include "tools/arguments.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitFolder = "the file is in a repository's git folder, whose configuration and hooks choose programs git runs";
constexpr std::string_view kStateFolder = "the file is in orvik's state folder .orvik";
constexpr std::string_view kProjectConfig = "the file is a project configuration .orvik.toml";

// Canonicalising needs the path to exist, so a folder that is missing or cannot be read gives
// nullopt, and the callers then treat it as holding no file. The error_code overload turns such
// file system errors into that result instead of an exception.
std::optional<std::string> real_of(const fs::path& path) {
    std::error_code ec;
    const auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return util::lexically_normal(real.native());
}

// Looks at the entry itself and not at what it points to, so a link counts as present even when
// its target is missing.
bool has_entry(const std::string& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A `.git` file or link may name a git folder of any name, and that folder a common one: those
// of the repositories around `from` (the file's folder, the working folder).
bool in_named_git_folder(const std::string& real, std::string from) {
    // Climbs from `from` to the root: /r/w/src is followed by /r/w, /r and /. The root gets an
    // empty prefix so the entry has no double slash, and it ends the walk because it has no parent
    // to move to.
    for (std::string folder = std::move(from); !folder.empty();) {
        const std::string entry = (folder == "/" ? std::string() : folder) + "/" + std::string(places::kGitEntryName);
        if (has_entry(entry))
            if (const auto git_dir = git::entry_git_dir(entry)) {
                // `real` has its links resolved already, so the git folder must be resolved as
                // well before the two can be compared as paths.
                const auto real_git_dir = real_of(*git_dir);
                if (real_git_dir && util::is_within(real, *real_git_dir)) return true;
                // With w/.git naming meta and meta/commondir naming common,
                // common/hooks/pre-commit is not within meta and matches only through this second
                // lookup. A miss here goes on to the next folder up.
                if (const auto common = git::read_commondir(*git_dir))
                    if (const auto real_common = real_of(*common); real_common && util::is_within(real, *real_common))
                        return true;
            }
        if (folder == "/") break;
        folder = std::string(util::split_last_name(folder).first);
    }
    return false;
}

// The real paths judged for calls still to run; a call that is denied never takes its entry
// back, so the oldest fall out.
class JudgedFiles {
public:
    static JudgedFiles& instance() {
        static JudgedFiles files;
        return files;
    }
    // A key judged again loses its old entry first, so a key has at most one entry and take()
    // finds the latest judgement. Adding a 257th entry drops the one at the front.
    void keep(std::string key, std::string real) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
        entries_.emplace_back(std::move(key), std::move(real));
        if (entries_.size() > kKept) entries_.pop_front();
    }
    // Removes the entry it returns, so one judgement serves one check and a second take for the
    // same key finds nothing.
    std::optional<std::string> take(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto it = std::ranges::find_if(entries_, [&](const auto& entry) { return entry.first == key; });
        if (it == entries_.end()) return std::nullopt;
        auto real = std::move(it->second);
        entries_.erase(it);
        return real;
    }

private:
    static constexpr std::size_t kKept = 256;
    std::mutex mutex_;
    std::deque<std::pair<std::string, std::string>> entries_;
};

// Without a tool call id there is no key, and then write_decision keeps nothing and
// check_judged_file has nothing to compare.
std::optional<std::string> call_key(const tool::ToolContext& context) {
    if (!context.tool_call_id) return std::nullopt;
    return fmt::format("{}\n{}\n{}", context.session_id, context.turn_id, *context.tool_call_id);
}

}  // namespace

// Takes the entry write_decision kept under the same key and compares the real paths, both
// normalised. With no key or no kept entry there is no earlier answer to hold the call to, and it
// goes ahead.
Result<void> check_judged_file(std::string_view tool, const tool::ToolContext& context, const fs::path& real) {
    const auto key = call_key(context);
    if (!key) return {};
    const auto judged = JudgedFiles::instance().take(*key);
    if (!judged || *judged == util::lexically_normal(real.native())) return {};
    std::error_code ec;
    const fs::path real_cwd = fs::canonical(context.cwd, ec);
    // The real working folder matters only for how the paths are shown, so failing to resolve it
    // falls back to the folder as given and the call still reports the changed link.
    const auto shown = [&](const fs::path& path) { return tool::display_path(ec ? context.cwd : real_cwd, path); };
    return std::unexpected(AgentError::tool_execution(
        std::string(tool), fmt::format("the path now leads to {}, not to {} as when it was asked about; nothing was "
                                       "written",
                                       shown(real), shown(*judged))));
}

// Judges the names within the path first, then the git folders named by entries around the file
// and around the working folder. The state folder is only remembered on the way and reported last,
// so a `.git` inside a `.orvik` gives the git reason.
std::optional<std::string> guarded_write_reason(const fs::path& real_path, const fs::path& real_cwd) {
    const std::string real = util::lexically_normal(real_path.native());
    const std::string cwd = util::lexically_normal(real_cwd.native());
    std::size_t state_at = std::string::npos;
    // Takes one name per slash. In /r/app/.orvik.toml the slash at 6 gives an end of 18, the size
    // of the path, which marks the last name; a configuration name counts only there, while git
    // and state names count at any depth.
    for (std::size_t at = real.find('/'); at != std::string::npos; at = real.find('/', at + 1)) {
        const std::size_t end = std::min(real.find('/', at + 1), real.size());
        const std::string_view name = std::string_view(real).substr(at + 1, end - at - 1);
        if (places::is_git_entry_name(name)) return std::string(kGitFolder);
        // A `.orvik` that holds the working folder is the project the person works on.
        if (state_at == std::string::npos && places::is_state_folder_name(name) &&
            !util::is_within(cwd, std::string_view(real).substr(0, end)))
            state_at = at;
        if (end == real.size() && places::is_project_config_name(name)) return std::string(kProjectConfig);
    }
    if (in_named_git_folder(real, std::string(util::split_last_name(real).first)) || in_named_git_folder(real, cwd))
        return std::string(kGitFolder);
    if (state_at != std::string::npos) return std::string(kStateFolder);
    return std::nullopt;
}

// Until both paths are resolved, each failure returns the plain question and keeps nothing for
// check_judged_file.
tool::PermissionDecision write_decision(std::string_view base_reason, const nlohmann::json& arguments,
                                        const tool::ToolContext& context) {
    const auto plain = tool::PermissionDecision::ask(std::string(base_reason));
    // What cannot be resolved fails at execution as it fails here.
    const auto text = path_string_arg(arguments, {"file_path", "path"});
    if (!text) return plain;
    const auto lexical = tool::resolve_in_cwd(context.cwd, *text);
    if (!lexical) return plain;
    const auto real = tool::resolve_tool_path(context.cwd, *lexical);
    if (!real) return plain;
    std::error_code ec;
    const fs::path real_cwd = fs::canonical(context.cwd, ec);
    if (ec) return plain;

    // Where the text leads with no link on the way: below the real working folder.
    const std::string cwd = util::lexically_normal(context.cwd.native());
    std::string unlinked = lexical->native();
    // A working folder reached through a link must not make its files look linked. If /l links to
    // /r, the text a.md gives /l/a.md, which is rebased to /r/a.md and equals the real path, so no
    // link is reported.
    if (util::is_within(unlinked, cwd) && !util::is_within(unlinked, real_cwd.native()))
        unlinked = util::lexically_normal((real_cwd / fs::path(unlinked).lexically_relative(cwd)).native());
    // Kept for plain files as well as guarded ones, since a link can be changed to lead to a
    // guarded file after the question.
    if (const auto key = call_key(context)) JudgedFiles::instance().keep(*key, util::lexically_normal(real->native()));
    std::string reason(base_reason);
    const auto guarded = guarded_write_reason(*real, real_cwd);
    if (guarded) reason += "; " + *guarded;
    if (util::lexically_normal(real->native()) != unlinked)
        reason += fmt::format(". Path: {} -> {} (a link)", *text, tool::display_path(real_cwd, *real));
    return guarded ? tool::PermissionDecision::ask_the_person(std::move(reason))
                   : tool::PermissionDecision::ask(std::move(reason));
}

}  // namespace orvik::tools
