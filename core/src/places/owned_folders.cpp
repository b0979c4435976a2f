// orvik's own folders through the one owned-folder walk.
#include "places/owned_folders.hpp"

#include "places/layout.hpp"
#include "util/owned_dir.hpp"

namespace orvik::places {

std::expected<util::UniqueFd, std::string> open_orvik_dir(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative, bool create) {
    return util::open_owned_dir(root, relative, create, kProjectStateFolder);
}

}  // namespace orvik::places
