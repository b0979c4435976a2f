// The Glob tool.
#include "tools/glob.hpp"

#include "tools/arguments.hpp"
#include "tools/glob_scope.hpp"
#include "tools/sensitive_reads.hpp"

namespace orvik::tools {
namespace {

// Lists the paths that match a pattern, up to a limit. execute gets a walk from
// start_confined_walk, pulls items from it one by one and lets the walk's admit decide which count
// as hits. What admit leaves out as sensitive is counted in the walk and added to the result at
// the end.
constexpr std::string_view kGlobName = "Glob";
constexpr std::uint64_t kDefaultLimit = 200;

}  // namespace

ToolDefinition GlobTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {std::string(kGlobName),
                "List files matching a glob pattern under the current working directory.",
                {{"type", "object"},
                 {"properties", {{"pattern", {{"type", "string"}}}, {"max_results", {{"type", "integer"}}}}},
                 {"required", {"pattern"}}}};
    }();
    return kDefinition;
}

Result<void> GlobTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    if (auto pattern = path_string_arg(arguments, {"pattern"}); !pattern) return std::unexpected(pattern.error());
    return {};
}

Result<tool::PermissionDecision> GlobTool::check_permission(const nlohmann::json& arguments,
                                                            const tool::ToolContext& context) const {
    auto pattern = path_string_arg(arguments, {"pattern"});
    if (!pattern) return tool::PermissionDecision::allow();  // validation has refused it
    return sensitive_walk_decision(*pattern, context);
}

bool GlobTool::is_concurrency_safe(const nlohmann::json&) const { return true; }

Result<nlohmann::json> GlobTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto pattern = path_string_arg(arguments, {"pattern"});
    if (!pattern) return std::unexpected(pattern.error());
    // Without a usable `max_results` the limit is 200; a limit of 0 gives an empty list.
    const std::uint64_t limit = uint_arg(arguments, "max_results").value_or(kDefaultLimit);
    auto walk = start_confined_walk(context.cwd, *pattern);
    if (!walk) return std::unexpected(walk.error());
    // Has to be set before the first item is judged, because admit filters sensitive places only
    // when this holds a value.
    walk->sensitive.emplace(call_site(context));

    auto matches = nlohmann::json::array();
    while (auto item = walk->walker.next()) {
        // Checked for each item and not just for each match, so a long walk without hits can be
        // stopped too.
        if (context.stop.stop_requested()) return std::unexpected(AgentError::cancelled());
        // Tested before admit, so items beyond the limit are neither listed nor counted as left
        // out.
        if (matches.size() >= limit) break;
        const auto* entry = std::get_if<glob::WalkEntry>(&*item);
        // The walk can yield items other than entries; these are skipped, as are hits that admit
        // turns down.
        if (!entry || !walk->admit(*entry)) continue;
        matches.push_back(tool::display_path(context.cwd, entry->path));
    }
    nlohmann::json result{{"matches", std::move(matches)}};
    add_left_out(result, walk->left_out);
    return result;
}

}  // namespace orvik::tools
