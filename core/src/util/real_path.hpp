// The real location of a path that may not exist yet.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace orvik::util {

// The real location of `path`: its canonical form when it exists, else the
// canonical form of its nearest existing ancestor with the missing names
// appended. A relative path with no existing ancestor in its own text hangs
// from `base`. The error is that of canonicalizing the ancestor.
std::expected<std::filesystem::path, std::error_code> real_location(const std::filesystem::path& path,
                                                                    const std::filesystem::path& base);

}  // namespace orvik::util
