// BrowserFindUrl.
#include "browser/find_url.hpp"

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/strict_reader.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::browser {
namespace {

// The tool definition below repeats this default as a literal 10, so the two must change together.
constexpr std::size_t kDefaultLimit = 10;
constexpr std::size_t kMaxLimit = 50;

std::string string_or_empty(const nlohmann::json& node, const char* key) {
    const auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A bad limit is never an error. Missing, non-integer, negative or over 32-bit values give the
// default, while smaller values are capped: 200 gives 50, but 5000000000 and -1 give 10. Zero
// stays zero and yields no results.
std::size_t read_limit(const nlohmann::json& arguments) {
    const auto it = arguments.is_object() ? arguments.find("limit") : arguments.end();
    if (!arguments.is_object() || it == arguments.end() || !it->is_number_integer()) return kDefaultLimit;
    // The JSON parser stores non-negative integers as unsigned, so the signed branch below serves
    // negatives and values built from signed integers in code.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= 0xFFFFFFFFu ? std::min<std::size_t>(v, kMaxLimit) : kDefaultLimit;
    }
    const auto v = it->get<std::int64_t>();
    return v >= 0 && v <= 0xFFFFFFFFll ? std::min<std::size_t>(std::size_t(v), kMaxLimit) : kDefaultLimit;
}

}  // namespace

ToolDefinition BrowserFindUrlTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"BrowserFindUrl",
                "Search local browser bookmarks/history metadata for likely URLs. Requires explicit approval.",
                {{"type", "object"},
                 {"properties", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}, {"default", 10}}}}},
                 {"required", {"query"}}}};
    }();
    return kDefinition;
}

Result<tool::PermissionDecision> BrowserFindUrlTool::check_permission(const nlohmann::json&,
                                                                      const tool::ToolContext&) const {
    return tool::PermissionDecision::ask("reading local browser bookmarks/history metadata requires approval");
}

std::vector<std::filesystem::path> find_bookmark_files() {
    // Paths are listed without checking that they exist, and without HOME the list is empty, so
    // the search then reports zero results.
    std::vector<std::filesystem::path> files;
    // The Windows profile folders under LOCALAPPDATA have no counterpart here.
    if (const char* home = std::getenv("HOME")) {
        for (const char* relative : {".config/google-chrome/Default/Bookmarks", ".config/chromium/Default/Bookmarks",
                                     ".config/microsoft-edge/Default/Bookmarks"})
            files.push_back(std::filesystem::path(home) / relative);
    }
    return files;
}

void search_bookmark_file(std::string_view text, std::string_view query, std::size_t limit, nlohmann::json& results) {
    const auto parsed = orvik::json::parse_strict(text, orvik::json::kOutsideText);
    // Text that does not parse adds nothing and leaves earlier results in place, so the caller can
    // go on to the next file.
    if (!parsed) return;
    const nlohmann::json& document = *parsed;
    const std::string needle = util::to_lower(query);
    // Depth first in document order, without recursion: a node, its children, then its roots.
    std::vector<const nlohmann::json*> pending = {&document};
    // One node adds at most one result, so testing the limit before each node is enough to never
    // exceed it.
    while (!pending.empty() && results.size() < limit) {
        const nlohmann::json& node = *pending.back();
        pending.pop_back();
        if (!node.is_object()) continue;
        const std::string name = string_or_empty(node, "name");
        const std::string url = string_or_empty(node, "url");
        // A folder has a name but no url, so it is never a result itself, though its children are
        // still visited. The single space lets a query span the end of the title and the start of
        // the url.
        if (!url.empty() && util::to_lower(name + " " + url).find(needle) != std::string::npos)
            results.push_back({{"source", "bookmark"}, {"title", name}, {"url", url}});
        // The stack pops in reverse, so "roots" is visited first and "synced" last. The children
        // pushed after these come before them all.
        for (const char* key : {"synced", "other", "bookmark_bar", "roots"}) {
            if (const auto it = node.find(key); it != node.end()) pending.push_back(&*it);
        }
        if (const auto children = node.find("children"); children != node.end() && children->is_array()) {
            // Pushing from last to first leaves the first child on top, which keeps document order
            // and decides which matches survive the limit.
            for (auto child = children->rbegin(); child != children->rend(); ++child) pending.push_back(&*child);
        }
    }
}

Result<nlohmann::json> BrowserFindUrlTool::execute(nlohmann::json arguments, tool::ToolContext) const {
    const auto query = arguments.is_object() ? arguments.find("query") : arguments.end();
    if (!arguments.is_object() || query == arguments.end() || !query->is_string())
        return std::unexpected(AgentError::validation("missing string `query`"));
    const std::size_t limit = read_limit(arguments);
    auto results = nlohmann::json::array();
    for (const auto& file : find_bookmark_files()) {
        // The limit covers all files together, so later files are not even read once it is
        // reached.
        if (results.size() >= limit) break;
        auto text = util::read_regular_file(file, std::numeric_limits<std::uint64_t>::max());
        // An unreadable file, absent content or invalid UTF-8 skips only this file, so a browser
        // that is not installed does not fail the call.
        if (!text || !*text || !util::is_valid_utf8(**text)) continue;
        search_bookmark_file(**text, query->get_ref<const std::string&>(), limit, results);
    }
    // Braced lists evaluate left to right, so "count" must stay ahead of the entry that moves
    // `results` away; after the move the size would be 0.
    return nlohmann::json{
        {"count", results.size()},
        {"note", "Only bookmark metadata is read in v1; browser history databases are intentionally not opened yet."},
        {"query", *query},
        {"results", std::move(results)}};
}

}  // namespace orvik::browser
