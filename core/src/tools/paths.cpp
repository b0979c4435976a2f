// Path confinement and argument lookups shared by the file tools.
#include "tools/paths.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "tools/text.hpp"
#include "util/utf8.hpp"

namespace orvik::tools {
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

}  // namespace

fs::path normalize_lexically(const fs::path& path) {
    fs::path out;
    std::vector<std::string> names;
    bool rooted = path.has_root_directory();
    for (const auto& c : path) {
        const auto& s = c.native();
        if (s.empty() || s == "." || s == "/") continue;
        if (s == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(s);
    }
    std::string text = rooted ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += '/';
        text += names[i];
    }
    return fs::path(text);
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    auto a = components(path);
    auto b = components(prefix);
    if (b.size() > a.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (a[i].native() != b[i].native()) return false;
    }
    return true;
}

Result<fs::path> resolve_in_cwd(const fs::path& cwd, std::string_view text) {
    fs::path given(text);
    fs::path joined = given.is_absolute() ? given : cwd / given;
    fs::path normalized = normalize_lexically(joined);
    if (path_starts_with(normalized, normalize_lexically(cwd))) return normalized;
    return std::unexpected(AgentError::permission_denied(fmt::format("path escapes cwd: {}", path_text(joined))));
}

Result<fs::path> resolve_tool_path(const fs::path& cwd, const fs::path& path) {
    auto real_cwd = canonicalize(cwd, "failed to canonicalize cwd: ");
    if (!real_cwd) return std::unexpected(real_cwd.error());
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) {
        // The target (or part of its folder chain) does not exist yet: resolve
        // the nearest ancestor that does and append the missing names.
        fs::path tail;
        fs::path current = path;
        fs::path ancestor;
        while (true) {
            fs::path parent = current.parent_path();
            fs::path name = current.filename();
            if (!name.empty()) tail = tail.empty() ? name : name / tail;
            if (parent.empty() || parent == current) {
                ancestor = cwd;
                break;
            }
            struct stat st {};
            if (::stat(parent.c_str(), &st) == 0) {
                ancestor = parent;
                break;
            }
            current = parent;
        }
        auto real_ancestor = canonicalize(ancestor, "failed to canonicalize parent directory: ");
        if (!real_ancestor) return std::unexpected(real_ancestor.error());
        resolved = tail.empty() ? *real_ancestor : *real_ancestor / tail;
    }
    if (path_starts_with(resolved, *real_cwd)) return resolved;
    return std::unexpected(AgentError::permission_denied(
        fmt::format("path escapes cwd after following symlinks: {}", path_text(path))));
}

Result<FileArg> resolve_file_arg(const nlohmann::json& args, const fs::path& cwd) {
    auto text = path_string_arg(args, {"file_path", "path"});
    if (!text) return std::unexpected(text.error());
    auto lexical = resolve_in_cwd(cwd, *text);
    if (!lexical) return std::unexpected(lexical.error());
    auto path = resolve_tool_path(cwd, *lexical);
    if (!path) return std::unexpected(path.error());
    return FileArg{std::move(*text), std::move(*path)};
}

Result<std::string> first_string_arg(const nlohmann::json& args, std::initializer_list<std::string_view> names) {
    if (args.is_object()) {
        for (auto name : names) {
            auto it = args.find(name);
            if (it != args.end() && it->is_string()) return it->get<std::string>();
        }
    }
    std::string joined;
    for (auto name : names) {
        if (!joined.empty()) joined += "` or `";
        joined += name;
    }
    return std::unexpected(AgentError::validation(fmt::format("missing string `{}`", joined)));
}

Result<std::string> string_arg(const nlohmann::json& args, std::string_view name) {
    return first_string_arg(args, {name});
}

namespace {

Result<void> refuse_nul(std::string_view name, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return {};
    return std::unexpected(AgentError::validation(fmt::format("`{}` must not contain a NUL character", name)));
}

}  // namespace

Result<std::string> path_string_arg(const nlohmann::json& args, std::initializer_list<std::string_view> names) {
    auto text = first_string_arg(args, names);
    if (!text) return text;
    for (auto name : names) {
        auto it = args.find(name);
        if (it == args.end() || !it->is_string()) continue;
        if (auto ok = refuse_nul(name, *text); !ok) return std::unexpected(ok.error());
        break;
    }
    return text;
}

Result<void> check_optional_path_arg(const nlohmann::json& args, std::string_view name) {
    if (!args.is_object()) return {};
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return {};
    return refuse_nul(name, it->get_ref<const std::string&>());
}

std::optional<std::uint64_t> uint_arg(const nlohmann::json& args, std::string_view name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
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

std::string utc_date_of(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const std::chrono::year_month_day day{std::chrono::sys_days{std::chrono::days{seconds / 86400}}};
    return fmt::format("{}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

std::string today_utc_date() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return utc_date_of(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string missing_file_message(const fs::path& cwd, const fs::path& path, const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) {
        return fmt::format("File does not exist. Current working directory: {}. Requested path: {}", path_text(cwd),
                           path_text(path));
    }
    return error.message();
}

Result<std::string> result_path_text(std::string_view tool, const fs::path& path) {
    if (!is_valid_utf8(path.native()))
        return std::unexpected(AgentError::tool_execution(std::string(tool), "path contains invalid UTF-8 characters"));
    return path.native();
}

}  // namespace orvik::tools
