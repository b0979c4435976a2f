// The file tools' side of the sensitive places.
#include "tools/sensitive_reads.hpp"

#include <nlohmann/json.hpp>

#include "tool/paths.hpp"
#include "tools/glob_scope.hpp"

namespace orvik::tools {

namespace {

std::optional<std::string_view> variable(const tool::ToolContext& context, const std::string& name) {
    if (auto it = context.env.find(name); it != context.env.end() && !it->second.empty()) return it->second;
    return std::nullopt;
}

// Only what the confinement lets through is judged: the call fails on anything else.
tool::PermissionDecision decision(const std::string& absolute, const tool::ToolContext& context) {
    if (!tool::resolve_tool_path(context.cwd, absolute)) return tool::PermissionDecision::allow();
    util::RealPaths real_paths;
    if (places::reaches_sensitive(absolute, false, call_site(context), real_paths))
        return tool::PermissionDecision::ask(std::string(places::kSensitiveLocation));
    return tool::PermissionDecision::allow();
}

}  // namespace

places::Site call_site(const tool::ToolContext& context) {
    return places::make_site(context.cwd, variable(context, "HOME"), variable(context, "XDG_CONFIG_HOME"));
}

tool::PermissionDecision sensitive_read_decision(const std::string& path, const tool::ToolContext& context) {
    const auto lexical = tool::resolve_in_cwd(context.cwd, path);
    if (!lexical) return tool::PermissionDecision::allow();  // the call fails on it
    return decision(tool::path_text(*lexical), context);
}

tool::PermissionDecision sensitive_walk_decision(const std::string& pattern, const tool::ToolContext& context) {
    const auto base = walk_base(context.cwd, pattern);
    if (!base) return tool::PermissionDecision::allow();  // the walk reports the bad pattern
    return decision(base->empty() ? tool::path_text(context.cwd) : *base, context);
}

void add_left_out(nlohmann::json& result, std::uint64_t count) {
    if (count > 0) result["left_out"] = {{"count", count}, {"reason", "sensitive location"}};
}

}  // namespace orvik::tools
