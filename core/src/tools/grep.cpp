// The Grep tool.
#include "tools/grep.hpp"

#include <cstring>

#include "tools/arguments.hpp"
#include "tools/glob_scope.hpp"
#include "tools/grep_search.hpp"
#include "util/lines.hpp"

namespace orvik::tools {
namespace {

constexpr std::string_view kGrepName = "Grep";
constexpr std::uint64_t kGrepDefaultLimit = 200;

std::uint64_t count_newlines(std::string_view text) {
    std::uint64_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
        ++n;
        ++p;
    }
    return n;
}

}  // namespace

void find_lines(std::string_view text, std::string_view pattern,
                const std::function<bool(std::uint64_t, std::string_view)>& on_hit) {
    if (pattern.empty()) {
        std::uint64_t n = 0;
        for (auto line : util::split_lines(text)) {
            if (!on_hit(++n, line)) return;
        }
        return;
    }
    if (pattern.find('\n') != std::string_view::npos) return;
    // Search the whole text at once and work out the line only around a hit:
    // most files hold no hit at all.
    std::size_t pos = 0;  // always the start of a line
    std::uint64_t line_no = 1;
    while (pos < text.size()) {
        const void* found = ::memmem(text.data() + pos, text.size() - pos, pattern.data(), pattern.size());
        if (!found) return;
        std::size_t hit = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        std::size_t start = text.rfind('\n', hit);
        start = (start == std::string_view::npos || start < pos) ? pos : start + 1;
        line_no += count_newlines(text.substr(pos, start - pos));
        std::size_t end = text.find('\n', hit);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        else if (end > start && text[end - 1] == '\r') --end;
        std::string_view line = text.substr(start, end - start);
        // A match that runs into the line ending is not in the line.
        if (line.find(pattern) != std::string_view::npos && !on_hit(line_no, line)) return;
        pos = next;
        ++line_no;
    }
}

ToolDefinition GrepTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {std::string(kGrepName),
                "Search UTF-8 files for a literal text pattern.",
                {{"type", "object"},
                 {"properties",
                  {{"pattern", {{"type", "string"}}},
                   {"glob", {{"type", "string"}}},
                   {"max_results", {{"type", "integer"}}}}},
                 {"required", {"pattern"}}}};
    }();
    return kDefinition;
}

Result<void> GrepTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    if (auto pattern = string_arg(arguments, "pattern"); !pattern) return std::unexpected(pattern.error());
    return check_optional_path_arg(arguments, "glob");
}

bool GrepTool::is_concurrency_safe(const nlohmann::json&) const { return true; }

Result<nlohmann::json> GrepTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto pattern = string_arg(arguments, "pattern");
    if (!pattern) return std::unexpected(pattern.error());
    if (auto ok = check_optional_path_arg(arguments, "glob"); !ok) return std::unexpected(ok.error());
    std::string glob = "**/*";
    if (arguments.is_object() && arguments.contains("glob") && arguments["glob"].is_string())
        glob = arguments["glob"].get<std::string>();
    const std::uint64_t limit = uint_arg(arguments, "max_results").value_or(kGrepDefaultLimit);
    auto walk = start_confined_walk(context.cwd, glob);
    if (!walk) return std::unexpected(walk.error());

    const GrepQuery query{*pattern, limit, context.max_file_read_bytes};
    auto matches = search_walk(*walk, context.cwd, query, context.stop, SearchAhead{.threads = default_search_threads()});
    if (!matches) return std::unexpected(matches.error());
    return nlohmann::json{{"matches", std::move(*matches)}};
}

}  // namespace orvik::tools
