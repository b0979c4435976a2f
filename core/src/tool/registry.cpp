// Registration, lookup, schema checks and narrowing of the tool registry.
#include "tool/registry.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "trace/trace.hpp"

namespace orvik::tool {

namespace {

// Keeps an agent's tools in three linked tables: an ordered list of canonical names, a map from
// names and aliases to tools, and a map from canonical names to entries holding the schema.
// Registration builds an entry, detaches the tables if another copy shares them, then writes all
// three. A plain lookup reads the key map directly, while an argument check first resolves the
// name through the ordered list, so the two may settle a contested alias differently. Entries
// store the outcome of compiling their schema and are shared with copies and narrowed registries.
bool contains(std::span<const std::string> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void warn_skipped_tool(const std::string& error) {
    trace::warn("orvik_agent::tool::registry", "skipping tool with an invalid input schema", {{"error", error}});
}

}  // namespace

// Held by shared pointer and never copied, as a once_flag cannot be. Copied tables lead to the
// same entry, so a schema compiled through one registry is ready for the others.
struct ToolRegistry::Entry {
    std::string description;
    std::vector<std::string> aliases;
    ToolSchema schema;

    // The compiled schema, or why it does not compile; made by the first caller
    // from any thread.
    const Result<schema::Validator, std::string>& validator() const {
        // A failed compile is stored too, so later callers get the same error without a second
        // attempt. Concurrent first callers wait here until the result is in place.
        std::call_once(compiled_once_, [this] { compiled_.emplace(schema::Validator::compile(*schema)); });
        return *compiled_;
    }

private:
    // Mutable because the tables hold entries as const, while the first check still has to fill in
    // the result.
    mutable std::once_flag compiled_once_;
    mutable std::optional<Result<schema::Validator, std::string>> compiled_;
};

ToolRegistry::ToolRegistry() : tables_(std::make_shared<Tables>()) {}

// Copy on write: the clone gets its own name list and maps, but their pointers still lead to the
// same tools and entries. Changing shared tables without this step would alter the other copies as
// well.
ToolRegistry::Tables& ToolRegistry::own_tables() {
    // Registration happens before a registry is shared between threads, so no
    // other thread can be taking a further copy of these tables meanwhile.
    if (tables_.use_count() > 1) tables_ = std::make_shared<Tables>(*tables_);
    return *tables_;
}

void ToolRegistry::Tables::add_aliases(const ToolPtr& tool, const Entry& entry,
                                       const std::vector<std::string>& reserved) {
    for (const auto& alias : entry.aliases) {
        // A canonical name cannot be taken by an alias, but an alias key held by another tool
        // passes to this one.
        if (contains(reserved, alias)) continue;
        tools.insert_or_assign(alias, tool);
    }
}

Result<void, std::string> ToolRegistry::try_register(ToolPtr tool, SchemaCompile when) {
    ToolDefinition definition = tool->definition();
    auto entry = std::make_shared<Entry>();
    entry->description = std::move(definition.description);
    // Aliases arrive as views, so the entry stores them as strings of its own.
    auto aliases = tool->aliases();
    entry->aliases.assign(aliases.begin(), aliases.end());
    entry->schema = std::move(definition.input_schema);
    // Compiled here, the registry never holds a tool whose schema is known not to compile.
    if (when == SchemaCompile::AtRegistration) {
        if (const auto& validator = entry->validator(); !validator)
            return std::unexpected(
                fmt::format("tool `{}` has an invalid input schema: {}", definition.name, validator.error()));
    }

    Tables& tables = own_tables();
    // An alias key under this name is replaced too; only a canonical name keeps its place.
    if (!contains(tables.names, definition.name)) tables.names.push_back(definition.name);
    tables.tools.insert_or_assign(definition.name, tool);
    // Follows the update of `tables.names`, so the tool's own name counts as reserved too.
    tables.add_aliases(tool, *entry, tables.names);
    // Name and entry are moved from only here, because the steps above still read them.
    tables.entries.insert_or_assign(std::move(definition.name), std::move(entry));
    return {};
}

Result<ToolPtr> ToolRegistry::get(std::string_view name) const {
    auto it = tables_->tools.find(name);
    if (it == tables_->tools.end()) return std::unexpected(AgentError::tool_not_found(std::string(name)));
    return it->second;
}

// Walks the tools in registration order and tests each one's name, then its aliases, so the first
// tool matching either way decides.
std::optional<std::string> ToolRegistry::resolve_name(std::string_view name) const {
    for (const auto& canonical : tables_->names) {
        if (canonical == name) return canonical;
        auto it = tables_->entries.find(canonical);
        if (it == tables_->entries.end()) continue;
        if (contains(it->second->aliases, name)) return canonical;
    }
    return std::nullopt;
}

Result<void> ToolRegistry::validate_tool_arguments(std::string_view name, const nlohmann::json& arguments) const {
    auto canonical = resolve_name(name);
    if (!canonical) return std::unexpected(AgentError::tool_not_found(std::string(name)));
    auto it = tables_->entries.find(*canonical);
    if (it == tables_->entries.end())
        return std::unexpected(AgentError::validation("validator missing for registered tool"));

    const auto& validator = it->second->validator();
    // This message gives the canonical name; the one for rejected arguments below gives the name
    // as called.
    if (!validator)
        return std::unexpected(AgentError::validation(
            fmt::format("tool `{}` has an invalid input schema: {}", *canonical, validator.error())));
    auto errors = validator->validate(arguments);
    if (errors.empty()) return {};
    std::string lines;
    for (const auto& error : errors) {
        // Two errors at /a and /b become "/a: ...; /b: ...". An error at the root has an empty
        // path, so its part starts with ": ".
        if (!lines.empty()) lines += "; ";
        lines += error.instance_path;
        lines += ": ";
        lines += error.message;
    }
    return std::unexpected(
        AgentError::validation(fmt::format("tool `{}` arguments failed schema validation: {}", name, lines)));
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
    std::vector<ToolDefinition> out;
    out.reserve(tables_->names.size());
    for (const auto& name : tables_->names) {
        auto it = tables_->entries.find(name);
        if (it != tables_->entries.end())
            out.push_back({name, it->second->description, it->second->schema});
    }
    return out;
}

ToolRegistry ToolRegistry::filtered(std::span<const std::string> allow, std::span<const std::string> deny) const {
    const bool allow_all = allow.empty() || contains(allow, "*");
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
    // Entries are resolved first, so an alias selects its tool. Unknown entries are dropped, yet a
    // list of only unknown names still counts as an allow list and keeps nothing.
    for (const auto& entry : allow)
        if (auto name = resolve_name(entry)) allowed.push_back(*name);
    for (const auto& entry : deny)
        if (auto name = resolve_name(entry)) denied.push_back(*name);

    ToolRegistry out;
    for (const auto& name : tables_->names) {
        if (!allow_all && !contains(allowed, name)) continue;
        if (contains(denied, name)) continue;
        auto tool = tables_->tools.find(name);
        auto entry = tables_->entries.find(name);
        if (tool == tables_->tools.end() || entry == tables_->entries.end()) continue;
        // `out` is new and its tables are not shared yet, so they are written directly.
        out.tables_->names.push_back(name);
        out.tables_->tools.insert_or_assign(name, tool->second);
        out.tables_->entries.insert_or_assign(name, entry->second);
        // Aliases that equal any source name stay out, kept or not.
        out.tables_->add_aliases(tool->second, *entry->second, tables_->names);
    }
    return out;
}

Result<void, std::string> register_tool(ToolRegistry& registry, ToolPtr tool) {
    // With OnFirstUse, try_register skips its one failing step, so a bad schema surfaces at the
    // first argument check.
    return registry.try_register(std::move(tool), ToolRegistry::SchemaCompile::OnFirstUse);
}

bool register_external_tool(ToolRegistry& registry, ToolPtr tool) {
    auto registered = registry.try_register(std::move(tool));
    if (registered) return true;
    warn_skipped_tool(registered.error());
    return false;
}

}  // namespace orvik::tool
