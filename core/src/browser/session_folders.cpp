// Choosing a session's folder by the record of what orvik made, and keeping that record.
#include "browser/session_folders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/strict_reader.hpp"
#include "places/layout.hpp"
#include "places/owned_folders.hpp"
#include "places/tracked_files.hpp"
#include "util/atomic_file.hpp"
#include "util/lines.hpp"
#include "util/os_error.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"

namespace orvik::browser {
namespace {

namespace fs = std::filesystem;

// Picks the folder a browser session works in and makes its subfolders, telling orvik's own
// folders from others by a per-user record of device and inode pairs. prepare_session_folder()
// takes the record's lock, tries names in order, collects the identities of the folders it opened
// or made, and writes them with add_locked() before the lock goes. Lookups in the record take no
// lock, which is why they can run while one is held. Session folders and their subfolders are
// reached by descriptor, so the identity recorded is that of the folder actually opened.
constexpr std::uint64_t kRecordLimitBytes = 4ull << 20;
// Far more folders than a person's projects make; the oldest fall out first.
constexpr std::size_t kRecordLimitEntries = 4096;
// Bounds two searches: prepare_session_folder() tries the plain name and then `.1` to `.100`, 101
// names in all, while set_aside() tries `.set-aside-1` to `.set-aside-100`.
constexpr int kMaxSuffix = 100;

// The folders of a session, below its own, in the order they are made.
constexpr const char* kSubfolders[] = {"profile", "profile/xdg-config", "downloads"};

// One line of the record. Entries keep the order of the file, oldest first, which is what lets
// add_locked() trim from the front.
struct Entry {
    // This pair alone decides whether a folder is orvik's. The path serves is_gone() and is
    // written back, but is never compared to claim a folder.
    FolderIdentity id;
    std::string path;
};

// A failed read or a malformed line gives fewer entries, not an error, so a folder whose line is
// lost counts as unrecorded. Since add_locked() writes back what was read here, a skipped line is
// dropped at the next write.
std::deque<Entry> read_entries(const fs::path& file) {
    std::deque<Entry> out;
    auto text = util::read_regular_file(file, kRecordLimitBytes);
    if (!text || !*text) return out;
    util::for_each_line(**text, [&](std::string_view line) {
        auto parsed = json::parse_strict(line);
        // The unsigned check comes before the conversion, so `[-1, 5, "/p"]` is skipped instead of
        // having -1 turned into a huge device number.
        if (!parsed || !parsed->is_array() || parsed->size() != 3 || !(*parsed)[0].is_number_unsigned() ||
            !(*parsed)[1].is_number_unsigned() || !(*parsed)[2].is_string())
            return;
        out.push_back({{(*parsed)[0].get<std::uint64_t>(), (*parsed)[1].get<std::uint64_t>()},
                       (*parsed)[2].get<std::string>()});
    });
    return out;
}

// A link as the last part of the path is not followed and gives nullopt, so a link put in the
// place of a recorded folder does not pass for it. Links further up the path are followed.
std::optional<FolderIdentity> identity_at(const std::string& path) {
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

// Asks the open descriptor, not a path, so a rename in the meantime cannot swap in another
// folder's identity. A failing fstat gives the default pair 0, 0 and no error.
FolderIdentity identity_of(int fd) {
    struct stat st {};
    if (util::sys::fstat(fd, &st) != 0) return {};
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

// A folder whose project (the folder holding its `.orvik`) is still there, without the folder.
bool is_gone(const Entry& entry) {
    if (identity_at(entry.path) == entry.id) return false;
    // The position is that of the slash before the state folder: for `/home/p/.orvik/browser/a` it
    // is 7, and the first 7 characters are the project, `/home/p`. A position of 0 therefore means
    // a project at `/`.
    const auto at = places::find_state_component(entry.path);
    if (at == std::string::npos) return true;
    return identity_at(at == 0 ? std::string("/") : entry.path.substr(0, at)).has_value();
}

// The folder `name` inside `parent`, made when missing; never through a link.
std::expected<util::UniqueFd, std::string> made_subdir(int parent, const std::string& name, const std::string& shown) {
    // mkdirat answers EEXIST for a file or a link of that name too, so the open that follows is
    // what settles that a folder is there.
    if (util::sys::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("creating {}: {}", shown, util::os_error_message(errno)));
    auto opened = util::open_subdir_at(parent, name);
    if (!opened) return std::unexpected(fmt::format("opening {}: {}", shown, util::os_error_message(opened.error())));
    return std::move(*opened);
}

// The session folder's subfolders that exist, each only as a folder (a link or file there is none of ours).
struct Found {
    std::vector<std::pair<FolderIdentity, std::string>> folders;
    bool foreign = false;  // an entry of a subfolder's name that is not a folder
};

Found existing_subfolders(int session_fd, const std::string& path) {
    Found out;
    for (const char* sub : kSubfolders) {
        const fs::path relative(sub);
        util::UniqueFd parent;
        int at = session_fd;
        // A nested name is opened in two steps, so that a link at `profile` is refused and not
        // walked through on the way to `xdg-config`.
        if (relative.has_parent_path()) {
            auto opened = util::open_subdir_at(session_fd, relative.parent_path().native());
            // Nothing is flagged here: `profile` comes earlier in kSubfolders, so a link or file
            // in its place was already seen in its own round.
            if (!opened) continue;
            parent = std::move(*opened);
            at = parent.get();
        }
        auto opened = util::open_subdir_at(at, relative.filename().native());
        if (opened) {
            out.folders.emplace_back(identity_of(opened->get()), path + "/" + sub);
            continue;
        }
        struct stat st {};
        // The open failed although the name exists. A name that is simply free leaves `foreign`
        // alone, and complete() makes that folder later.
        if (util::sys::fstatat(at, relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out.foreign = true;
    }
    return out;
}

// Makes the missing subfolders of the open session folder and adds every folder of it to `made`.
std::expected<void, std::string> complete(int session_fd, const std::string& path, const std::string& shown,
                                          std::vector<std::pair<FolderIdentity, std::string>>& made) {
    // Folders that already exist are added as well, so that a reused session gets its present path
    // into the record and an adopted one becomes recorded.
    made.emplace_back(identity_of(session_fd), path);
    auto profile = made_subdir(session_fd, "profile", shown + "/profile");
    if (!profile) return std::unexpected(profile.error());
    made.emplace_back(identity_of(profile->get()), path + "/profile");
    auto config = made_subdir(profile->get(), "xdg-config", shown + "/profile/xdg-config");
    if (!config) return std::unexpected(config.error());
    made.emplace_back(identity_of(config->get()), path + "/profile/xdg-config");
    auto downloads = made_subdir(session_fd, "downloads", shown + "/downloads");
    if (!downloads) return std::unexpected(downloads.error());
    made.emplace_back(identity_of(downloads->get()), path + "/downloads");
    return {};
}

// Renames `name` aside to the first free `<name>.set-aside-<n>`; the new name, or an error.
std::expected<std::string, std::string> set_aside(int browser_fd, const std::string& name, const std::string& shown) {
    for (int n = 1; n <= kMaxSuffix; ++n) {
        const std::string aside = fmt::format("{}.set-aside-{}", name, n);
        // RENAME_NOREPLACE makes finding a free name and taking it one step; a plain rename would
        // silently replace an empty folder of that name. If `default.set-aside-1` is taken, the
        // next round tries `default.set-aside-2`.
        if (util::sys::renameat2(browser_fd, name.c_str(), browser_fd, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST) return std::unexpected(fmt::format("moving {} aside: {}", shown, util::os_error_message(errno)));
    }
    return std::unexpected(fmt::format("moving {} aside: every name beside it is taken", shown));
}

}  // namespace

std::optional<SessionFolderRecord> SessionFolderRecord::of_user() {
    auto file = places::user_data_file(places::kBrowserSessionsFileName);
    if (!file) return std::nullopt;
    return SessionFolderRecord(std::move(*file));
}

// Reads the file anew at each call, so lines another process has just written count.
bool SessionFolderRecord::holds(const FolderIdentity& folder) const {
    const auto entries = read_entries(file_);
    return std::ranges::any_of(entries, [&](const Entry& entry) { return entry.id == folder; });
}

std::expected<util::UniqueFd, std::string> SessionFolderRecord::lock() const {
    std::error_code ec;
    // The error is not looked at: without the folder, opening the lock file just below fails and
    // reports the cause.
    fs::create_directories(file_.parent_path(), ec);
    // The lock has a file of its own because the record is replaced at each write, and a lock on
    // the replaced file would no longer keep others out.
    const fs::path lock_path = file_.string() + ".lock";
    auto lock = util::lock_file_at(AT_FDCWD, lock_path.c_str(), LOCK_EX, 0600);
    if (!lock)
        return std::unexpected(fmt::format("{} {}: {}", lock.error().opening ? "opening" : "locking", lock_path.string(),
                                           util::os_error_text(lock.error().error)));
    return std::move(*lock);
}

std::expected<void, std::string> SessionFolderRecord::add(
    const std::vector<std::pair<FolderIdentity, std::string>>& folders) const {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    return add_locked(folders);
}

// The caller must hold lock(). Reading, changing and writing are one step only under it; two
// writers without it could each write back a record lacking the other's folders.
std::expected<void, std::string> SessionFolderRecord::add_locked(
    const std::vector<std::pair<FolderIdentity, std::string>>& folders) const {
    auto entries = read_entries(file_);
    // An entry for the same identity is removed here and appended again below, so a folder has one
    // line, with its latest path, and counts as newest. Adding A to the entries A, B gives B, A.
    std::erase_if(entries, [&](const Entry& entry) {
        return is_gone(entry) || std::ranges::any_of(folders, [&](const auto& folder) { return folder.first == entry.id; });
    });
    // New entries go to the back before the trimming: with 4094 kept and 4 added there are 4098,
    // so the 2 oldest go.
    for (const auto& [id, path] : folders) entries.push_back({id, path});
    while (entries.size() > kRecordLimitEntries) entries.pop_front();
    std::string text;
    // Paths need not be UTF-8, and dump() throws on such bytes by default. The replacing handler
    // alters the stored path instead, while the identity, which decides, stays exact.
    for (const auto& entry : entries)
        text += nlohmann::json::array({entry.id.device, entry.id.inode, entry.path})
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                "\n";
    if (auto written = util::write_file_atomically(file_, text, {.new_file_mode = 0600, .keep_existing_mode = false});
        !written)
        return std::unexpected(written.error());
    return {};
}

bool is_orvik_session_folder(const fs::path& path, const SessionFolderRecord* record) {
    std::error_code ec;
    const std::string absolute = util::lexically_normal(fs::absolute(path, ec).native());
    // Comes before the record on purpose: a folder orvik made and recorded stops being its to tidy
    // once files in it are committed.
    if (places::holds_tracked_files(absolute)) return false;
    if (!record) return true;
    const auto id = identity_at(absolute);
    return id && record->holds(*id);
}

// Each round skips a name holding tracked files, uses the folder there, or puts a fresh one in its
// place. Only the first case goes on to the next name; the others end the loop or return an error.
std::expected<SessionFolder, std::string> prepare_session_folder(const fs::path& cwd, const std::string& dir_name,
                                                                 bool adopt_unrecorded,
                                                                 const SessionFolderRecord* record) {
    // Without a data folder there is no record: only what the repository tracks is kept apart.
    const auto recorded = [&](const FolderIdentity& id) { return !record || record->holds(id); };
    // Another orvik starting the same session must not take this one's new folder for a stranger's.
    util::UniqueFd held;
    if (record) {
        auto locked = record->lock();
        if (!locked) return std::unexpected(fmt::format("recording the browser session folder: {}", locked.error()));
        held = std::move(*locked);
    }
    const fs::path relative = places::project_state_relative(places::kBrowserFolder);
    auto browser = places::open_orvik_dir(cwd, relative, true);
    if (!browser) return std::unexpected(browser.error());
    std::error_code ec;
    const std::string base = util::lexically_normal(fs::absolute(cwd / relative, ec).native());
    const auto shown_of = [&](const std::string& name) { return (relative / name).string(); };

    SessionFolder out;
    std::vector<std::string> tracked;
    std::vector<std::pair<FolderIdentity, std::string>> made;
    for (int n = 0; n <= kMaxSuffix; ++n) {
        const std::string name = n == 0 ? dir_name : fmt::format("{}.{}", dir_name, n);
        const std::string path = base + "/" + name, shown = shown_of(name);
        // What the repository ships is the repository's: never used, never moved.
        if (places::holds_tracked_files(path)) {
            tracked.push_back(shown);
            continue;
        }
        // A failure can mean a free name as well as a file or link there; the fstatat further down
        // tells them apart.
        auto opened = util::open_subdir_at(browser->get(), name);
        if (opened) {
            const auto found = existing_subfolders(opened->get(), path);
            bool ours = !found.foreign && recorded(identity_of(opened->get()));
            // A recorded session folder is not enough: a `profile` copied into it has another
            // identity, and that alone makes the whole folder not orvik's.
            for (const auto& folder : found.folders) ours = ours && recorded(folder.first);
            // Trust makes up for a missing record, not for a link or file where a subfolder
            // belongs; such a folder is set aside in a trusted project too.
            if (!ours && adopt_unrecorded && !found.foreign) {
                out.notes.push_back(fmt::format(
                    "Browser session folder {} was made before orvik recorded its own; this trusted project's is "
                    "kept as orvik's.",
                    shown));
                ours = true;
            }
            if (ours) {
                if (auto done = complete(opened->get(), path, shown, made); !done) return std::unexpected(done.error());
                out.dir_name = name;
                break;
            }
            // Closes the descriptor only. `opened` still holds a value, which the next condition
            // relies on to know that the name is taken.
            opened->reset();
        }
        struct stat st {};
        // The fstatat catches a file or link of that name, which is renamed aside like a folder;
        // renaming a link moves the link and leaves its target alone.
        if (opened || util::sys::fstatat(browser->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // An untracked folder orvik did not make (copied, unpacked, an earlier release's).
            auto aside = set_aside(browser->get(), name, shown);
            if (!aside) return std::unexpected(aside.error());
            out.notes.push_back(fmt::format("Browser session folder {} was not made by orvik; moved it to {} and "
                                            "started a fresh one (log in again there).",
                                            shown, shown_of(*aside)));
        }
        auto fresh = made_subdir(browser->get(), name, shown);
        if (!fresh) return std::unexpected(fresh.error());
        if (auto done = complete(fresh->get(), path, shown, made); !done) return std::unexpected(done.error());
        out.dir_name = name;
        break;
    }
    // Still empty only when all 101 names were skipped for their tracked files.
    if (out.dir_name.empty())
        return std::unexpected(fmt::format("choosing a browser session folder: {} and every name beside it hold "
                                           "files the repository tracks",
                                           shown_of(dir_name)));
    // The loop passes tracked names only, so the first one in the list is the name that was asked
    // for.
    if (!tracked.empty())
        out.notes.insert(out.notes.begin(),
                         fmt::format("Browser session folder {} holds files the repository tracks: left as it is; "
                                     "this session uses {}.",
                                     tracked.front(), shown_of(out.dir_name)));
    // `held` still has the lock. add() would open the lock file again and wait for this very call,
    // since such locks belong to the open file and not to the process.
    if (record)
        if (auto added = record->add_locked(made); !added)
            return std::unexpected(fmt::format("recording the browser session folder: {}", added.error()));
    return out;
}

}  // namespace orvik::browser
