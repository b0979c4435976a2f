// The browser session folders orvik made: recorded in the person's data folder, where a clone
// cannot ship a record, by each folder's identity, so that a moved project keeps its profile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace orvik::browser {

// A folder as the file system knows it, whatever its path.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// `$XDG_DATA_HOME/orvik/browser-sessions`: one JSON line [device, inode, path last seen] per
// folder orvik made for a session (the session folder, its profile, the profile's
// XDG_CONFIG_HOME, its downloads). Owner-only; changed under a lock file beside it and
// written atomically.
class SessionFolderRecord {
public:
    explicit SessionFolderRecord(std::filesystem::path file) : file_(std::move(file)) {}
    // The person's record; nullopt when there is no data folder.
    static std::optional<SessionFolderRecord> of_user();

    const std::filesystem::path& file() const { return file_; }
    bool holds(const FolderIdentity& folder) const;
    // Adds (or moves to its new path) each folder, and drops the entries whose folder is gone:
    // its path holds another folder or none while the project around it (the folder holding
    // `.orvik`) is still there. A project that is gone may have moved, and keeps its entries.
    std::expected<void, std::string> add(const std::vector<std::pair<FolderIdentity, std::string>>& folders) const;
    // Holds the record's lock file until dropped: what is chosen and made under it is
    // recorded before another orvik looks (add() then must not lock again: add_locked()).
    std::expected<util::UniqueFd, std::string> lock() const;
    std::expected<void, std::string> add_locked(
        const std::vector<std::pair<FolderIdentity, std::string>>& folders) const;

private:
    std::filesystem::path file_;
};

// Whether the session folder at `path` is orvik's to tidy: one it recorded, or without a
// record one that holds nothing git tracks. Set-aside and shipped folders are not.
bool is_orvik_session_folder(const std::filesystem::path& path, const SessionFolderRecord* record);

// The folder a session uses below `<cwd>/.orvik/browser`, and what stderr is told about it.
struct SessionFolder {
    std::string dir_name;
    std::vector<std::string> notes;
};

// Chooses and makes the session folder for `dir_name` (nothing below `.orvik` followed
// through a link), with its `profile`, `profile/xdg-config` and `downloads`:
// - a folder that holds a file git tracks is left untouched, and `<dir_name>.<n>` beside
//   it (the first that is free, or orvik's and holds nothing tracked) is used instead;
// - a folder orvik recorded is used again;
// - one it did not (an earlier release's, a copied or unpacked one) is adopted into the
//   record when `adopt_unrecorded` (a trusted project), else renamed aside
//   (`<name>.set-aside-<n>`) and a fresh one made.
// Every folder made or adopted is recorded. Without a `record` (no data folder) every
// untracked folder counts as orvik's. Errors read "doing X: cause".
std::expected<SessionFolder, std::string> prepare_session_folder(const std::filesystem::path& cwd,
                                                                 const std::string& dir_name, bool adopt_unrecorded,
                                                                 const SessionFolderRecord* record);

}  // namespace orvik::browser
