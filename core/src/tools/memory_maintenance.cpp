// The MemoryMaintenance tool: previews or applies the retention clean-up and reports it as JSON.
#include <fmt/format.h>

#include "memory/store.hpp"
#include "tools/memory.hpp"

namespace orvik::tools {

namespace {

// Absent gives `absent`, null switches the rule off, a non-negative integer is the cap.
Result<std::optional<std::size_t>> cap_arg(const nlohmann::json& arguments, const char* key,
                                           std::optional<std::size_t> absent) {
    if (!arguments.is_object() || !arguments.contains(key)) return absent;
    const auto& value = arguments.at(key);
    if (value.is_null()) return std::optional<std::size_t>{};
    if (value.is_number_unsigned()) return std::optional<std::size_t>{value.get<std::size_t>()};
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return std::optional<std::size_t>{static_cast<std::size_t>(value.get<std::int64_t>())};
    }
    return std::unexpected(AgentError::validation(fmt::format("`{}` must be a non-negative integer", key)));
}

bool bool_arg(const nlohmann::json& arguments, const char* key, bool fallback) {
    if (!arguments.is_object()) return fallback;
    auto found = arguments.find(key);
    return found != arguments.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

nlohmann::json report_json(const memory::MaintenanceReport& report) {
    auto actions = nlohmann::json::array();
    for (const auto& action : report.actions) {
        actions.push_back({{"action", action.action}, {"name", action.name}, {"reason", action.reason}});
    }
    return {{"actions", std::move(actions)},
            {"active_before", report.active_before},
            {"applied", report.applied},
            {"archived_count", report.archived_count}};
}

}  // namespace

ToolDefinition MemoryMaintenanceTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        // The caps admit null as well, the value that switches a rule off.
        auto cap = [](const char* description) {
            return nlohmann::json{{"type", {"integer", "null"}}, {"minimum", 0}, {"description", description}};
        };
        return {
            "MemoryMaintenance",
            "Preview or apply conservative memory cleanup by archiving stale low-value entries. Defaults to dry-run.",
            {{"type", "object"},
             {"properties",
              {{"apply",
                {{"type", "boolean"},
                 {"description", "When true, archive the reported candidates. Defaults to false."}}},
               {"archive_deprecated",
                {{"type", "boolean"}, {"description", "Archive deprecated memories. Defaults to true."}}},
               {"max_auto_learned_commands",
                cap("Keep at most this many active auto-learned command memories. Defaults to 20. Set null to "
                    "disable this rule.")},
               {"max_active_entries", cap("Optional cap for active memories overall. Omit or null to disable.")}}}}};
    }();
    return kDefinition;
}

Result<nlohmann::json> MemoryMaintenanceTool::run(const nlohmann::json& arguments) const {
    const bool apply = bool_arg(arguments, "apply", false);
    memory::MaintenanceOptions options;
    options.archive_deprecated = bool_arg(arguments, "archive_deprecated", true);
    auto commands = cap_arg(arguments, "max_auto_learned_commands", 20);
    if (!commands) return std::unexpected(commands.error());
    auto active = cap_arg(arguments, "max_active_entries", std::nullopt);
    if (!active) return std::unexpected(active.error());
    options.max_auto_learned_commands = *commands;
    options.max_active_entries = *active;

    if (!apply) return report_json(store().plan_maintenance(options));
    auto report = store().apply_maintenance(options);
    if (!report) return std::unexpected(AgentError::tool_execution("MemoryMaintenance", report.error()));
    return report_json(*report);
}

}  // namespace orvik::tools
