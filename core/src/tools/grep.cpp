// The Grep tool.
#include "tools/grep.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/arguments.hpp"
#include "tools/glob_scope.hpp"
#include "tools/grep_search.hpp"
#include "tools/sensitive_reads.hpp"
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

// How often a byte turns up in source code and prose, by rank: the bytes
// listed by their place, most common first; all others count as rarest.
int commonness(char c) {
    static constexpr std::string_view kByFrequency =
        " e\ntaoirsnlcdu_\thpm(f),;g=.x*b-v\"y/k01w{}2>ET:ASRIN[]3O4C58D#L<69P7MUF&'G+B!XH|VWYK%$?@JQZ^~`";
    const auto at = kByFrequency.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(kByFrequency.size() - at);
}

// Finds a literal of two bytes or more 16 places at a time: each place is
// first judged by two of the pattern's bytes, its rarest ones, and only the
// places where both agree are compared whole. Several times faster than
// memmem on text that holds the pattern seldom, which is most text.
class Finder {
public:
    explicit Finder(std::string_view pattern) : pattern_(pattern) {
        for (std::size_t i = 1; i < pattern.size(); ++i) {
            if (commonness(pattern[i]) < commonness(pattern[first_])) first_ = i;
        }
        second_ = first_ == 0 ? 1 : 0;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (i != first_ && commonness(pattern[i]) < commonness(pattern[second_])) second_ = i;
        }
    }

    // The first place of the pattern at or after `from`, or npos.
    std::size_t find(std::string_view text, std::size_t from) const {
        const std::size_t m = pattern_.size();
        if (from > text.size() || text.size() - from < m) return std::string_view::npos;
        std::size_t pos = from;
#if defined(__SSE2__)
        if (m >= 2) {
            const char* const s = text.data();
            const std::size_t starts_end = text.size() - m + 1;  // one past the last place it may start
            const __m128i first = _mm_set1_epi8(pattern_[first_]);
            const __m128i second = _mm_set1_epi8(pattern_[second_]);
            for (; pos + 16 <= starts_end; pos += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos + first_));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos + second_));
                auto mask = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
                while (mask != 0) {
                    const std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
                    if (std::memcmp(s + at, pattern_.data(), m) == 0) return at;
                    mask &= mask - 1;
                }
            }
        }
#endif
        const void* found = ::memmem(text.data() + pos, text.size() - pos, pattern_.data(), m);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : std::string_view::npos;
    }

private:
    std::string_view pattern_;
    std::size_t first_ = 0;
    std::size_t second_ = 0;
};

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
    const Finder finder(pattern);
    std::size_t pos = 0;  // always the start of a line
    std::uint64_t line_no = 1;
    while (pos < text.size()) {
        const std::size_t hit = finder.find(text, pos);
        if (hit == std::string_view::npos) return;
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

Result<tool::PermissionDecision> GrepTool::check_permission(const nlohmann::json& arguments,
                                                            const tool::ToolContext& context) const {
    if (!arguments.is_object() || !arguments.contains("glob") || !arguments["glob"].is_string())
        return tool::PermissionDecision::allow();
    return sensitive_walk_decision(arguments["glob"].get<std::string>(), context);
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
    auto walk = start_confined_walk(context.cwd, glob, default_search_walk_threads());
    if (!walk) return std::unexpected(walk.error());
    walk->sensitive.emplace(call_site(context));

    const GrepQuery query{*pattern, limit, context.max_file_read_bytes};
    const SearchThreadLease threads(default_search_threads());
    auto matches = search_walk(*walk, context.cwd, query, context.stop, SearchAhead{.threads = threads.count()});
    if (!matches) return std::unexpected(matches.error());
    nlohmann::json result{{"matches", std::move(*matches)}};
    add_left_out(result, walk->left_out);
    return result;
}

}  // namespace orvik::tools
