// What git listed for folders of a repository, remembered across runs by what the listing reads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file_stamp.hpp"
#include "util/mapped_file.hpp"

namespace orvik::trust {

// The files and folders a listing's output depends on, each with its stamp
// (nullopt: missing), taken before the listing starts: a change after that
// gives another stamp, whether git saw it or not. git's own folder, its index
// and settings, the ignore files from the top down to each folder, and every
// folder below them: a name added, removed or renamed anywhere there changes
// its folder's stamp. `also`: the user's git settings and ignore file. Nothing
// when the listing cannot be pinned that way (`.git` no folder of its own or
// sharing another's, something changed within the last second, too many
// folders to look at). `folders` are real paths inside `top`.
struct ListingWitnesses {
    std::vector<std::pair<std::string, std::optional<util::FileStamp>>> stamps;
};
std::optional<ListingWitnesses> witness_listing(const std::string& top, std::span<const std::string> folders,
                                                std::span<const std::string> also);

// Listings by a key that names the repository, the command and the environment it ran in.
// Kept in the user's data folder (never in a project) and written atomically;
// an unreadable or foreign file is treated as empty. Without a path it lives in
// memory only.
class ListingCache {
public:
    explicit ListingCache(std::optional<std::filesystem::path> path = std::nullopt);

    // The listing kept for `key` when none of its witnesses changed since; valid
    // while the cache lives and keeps nothing new for the key.
    std::optional<std::string_view> find(const std::string& key);
    void keep(const std::string& key, ListingWitnesses witnesses, std::string listing);
    // Writes the file when something was kept; failures are only traced.
    void save();

private:
    struct Record {
        std::string key;
        ListingWitnesses witnesses;
        std::string_view listing;             // into file_, or into owned
        std::unique_ptr<std::string> owned;  // a listing kept in this run
    };
    void load();

    std::optional<std::filesystem::path> path_;
    bool loaded_ = false;
    bool changed_ = false;
    std::optional<util::MappedFile> file_;  // listings are not copied out of it
    std::vector<Record> records_;  // the most recently kept last
};

// `$XDG_DATA_HOME/orvik/trust-listings`; nullopt when no data folder is known.
std::optional<std::filesystem::path> default_listing_cache_path();

}  // namespace orvik::trust
