// The trust step's own files in the user's data folder.
#include "trust/cache_file.hpp"

#include <fmt/format.h>

#include "trace/trace.hpp"
#include "util/atomic_file.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {

void write_user_file(const fs::path& path, std::string_view text, std::string_view what) {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing. The code is not
    // read: if the folder could not be made, the write below fails too, and that failure is
    // traced.
    fs::create_directories(path.parent_path(), ec);
    auto written = util::write_file_atomically(path, text, util::AtomicWriteOptions{.new_file_mode = 0600});
    if (!written)
        trace::warn("orvik_agent::trust", fmt::format("{} not written", what),
                    {{"path", path.string()}, {"error", written.error()}});
}

}  // namespace orvik::trust
