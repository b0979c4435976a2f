// Path confinement and path display shared by every tool family.
#include "tool/paths.hpp"

#include <vector>

#include <fmt/format.h>

#include "util/real_path.hpp"
#include "util/utf8.hpp"

namespace orvik::tool {
namespace {

// The components of a path without the empty name a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& c : path) {
        if (!c.empty()) out.push_back(c);
    }
    return out;
}

Result<fs::path> canonicalize(const fs::path& path, std::string_view context) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(AgentError::tool_execution("filesystem", fmt::format("{}{}", context, ec.message())));
    return canonical;
}

// Whether `path` begins with every component of `prefix`, compared byte for byte:
// unlike util::is_within, for paths that may not be normalised.
bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    auto a = components(path);
    auto b = components(prefix);
    if (b.size() > a.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (a[i].native() != b[i].native()) return false;
    }
    return true;
}

}  // namespace

Result<fs::path> resolve_in_cwd(const fs::path& cwd, std::string_view text) {
    fs::path given(text);
    fs::path joined = given.is_absolute() ? given : cwd / given;
    std::string normalized = util::lexically_normal(joined.native());
    if (util::is_within(normalized, util::lexically_normal(cwd.native()))) return fs::path(std::move(normalized));
    return std::unexpected(AgentError::permission_denied(fmt::format("path escapes cwd: {}", path_text(joined))));
}

Result<fs::path> resolve_tool_path(const fs::path& cwd, const fs::path& path) {
    auto real_cwd = canonicalize(cwd, "failed to canonicalize cwd: ");
    if (!real_cwd) return std::unexpected(real_cwd.error());
    // Missing names are resolved with the rest, so `missing/../../x` is judged where it leads.
    const fs::path absolute = path.is_absolute() ? path : cwd / path;
    auto resolved = util::RealPaths().resolve(absolute.native());
    if (!resolved)
        return std::unexpected(
            AgentError::tool_execution("filesystem", fmt::format("failed to resolve path: {}", path_text(path))));
    fs::path real(std::move(*resolved));
    if (util::is_within(real.native(), real_cwd->native())) return real;
    return std::unexpected(AgentError::permission_denied(
        fmt::format("path escapes cwd after following symlinks: {}", path_text(path))));
}

std::string display_path(const fs::path& cwd, const fs::path& path) {
    // Walk hits are cwd's text, a separator and clean names: cut the prefix
    // without splitting either path into components.
    const std::string& w = cwd.native();
    const std::string& p = path.native();
    if (!w.empty() && w.back() != '/' && p.size() > w.size() + 1 && p.compare(0, w.size(), w) == 0 &&
        p[w.size()] == '/') {
        std::string_view rest = std::string_view(p).substr(w.size() + 1);
        if (rest.front() != '/' && rest.back() != '/' && rest.find("//") == std::string_view::npos)
            return util::from_utf8_lossy(rest);
    }
    if (!path_starts_with(path, cwd)) return path_text(path);
    auto base = components(cwd).size();
    auto parts = components(path);
    std::string out;
    for (std::size_t i = base; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i].native();
    }
    return util::from_utf8_lossy(out);
}

std::string path_text(const fs::path& path) { return util::from_utf8_lossy(path.native()); }

std::string missing_file_message(const fs::path& cwd, const fs::path& path, const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) {
        return fmt::format("File does not exist. Current working directory: {}. Requested path: {}", path_text(cwd),
                           path_text(path));
    }
    return error.message();
}

Result<std::string> result_path_text(std::string_view tool, const fs::path& path) {
    if (!util::is_valid_utf8(path.native()))
        return std::unexpected(AgentError::tool_execution(std::string(tool), "path contains invalid UTF-8 characters"));
    return path.native();
}

}  // namespace orvik::tool
