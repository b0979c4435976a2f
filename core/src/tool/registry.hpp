// The tool registry: the tools one agent can call, by name and alias, each with its compiled argument schema.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schema/validator.hpp"
#include "tool/tool.hpp"

namespace orvik::tool {

// Keeps tools in registration order, finds them by name or alias and checks
// call arguments against each tool's schema. Copies share tools and
// validators, so a turn or a sub-agent can extend or narrow its own copy.
// Read-only once shared: concurrent lookups and validations need no lock.
class ToolRegistry {
public:
    ToolRegistry();
    // No move operations: a copy costs one reference count, and a registry
    // moved from keeps its tools rather than being left without tables.
    ToolRegistry(const ToolRegistry&) = default;
    ToolRegistry& operator=(const ToolRegistry&) = default;

    // When a tool's input schema is compiled: at registration, or at its first
    // argument check. Built-in schemas are fixed and compiled by their tests,
    // so start-up leaves the compiling to the tools the model calls.
    enum class SchemaCompile { AtRegistration, OnFirstUse };

    // Adds a tool, or replaces the one registered under the same name (which
    // keeps its place). Compiling at registration, fails, leaving the registry
    // unchanged, when the input schema does not compile: "tool `{}` has an
    // invalid input schema: {}"; compiling on first use, that check fails instead.
    Result<void, std::string> try_register(ToolPtr tool, SchemaCompile when = SchemaCompile::AtRegistration);

    // The tool under a canonical name or alias key; ToolNotFound otherwise.
    Result<ToolPtr> get(std::string_view name) const;
    // The canonical name a name or alias stands for; earlier tools win.
    std::optional<std::string> resolve_name(std::string_view name) const;
    // Checks arguments against the schema of the tool the name resolves to.
    Result<void> validate_tool_arguments(std::string_view name, const nlohmann::json& arguments) const;
    // The definitions in registration order (callers sort them by name).
    std::vector<ToolDefinition> definitions() const;
    // A registry holding the allowed tools minus the denied ones; an empty
    // allow list, or one holding "*", allows every tool.
    ToolRegistry filtered(std::span<const std::string> allow, std::span<const std::string> deny) const;

    const std::vector<std::string>& names() const { return tables_->names; }
    bool empty() const { return tables_->names.empty(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    template <class V>
    using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

    // What registration learnt of one tool (its definition, aliases and
    // compiled schema), shared by the copies of a registry.
    struct Entry;

    struct Tables {
        std::vector<std::string> names;
        Map<ToolPtr> tools;
        Map<std::shared_ptr<const Entry>> entries;  // by canonical name
        void add_aliases(const ToolPtr& tool, const Entry& entry, const std::vector<std::string>& reserved);
    };

    // Tables no other copy holds, copied first when they are shared.
    Tables& own_tables();

    // Copies share the tables until one of them registers a tool: a turn's or a
    // tool phase's copy costs one reference count.
    std::shared_ptr<Tables> tables_;
};

// Registers a built-in tool, its schema compiled on first use: one that does
// not compile is a program fault, which the tools' tests catch.
Result<void, std::string> register_tool(ToolRegistry& registry, ToolPtr tool);

// Registers a tool whose schema comes from outside (an MCP server, a plugin):
// when it does not compile the tool is left out with a warning and false is
// returned; the program carries on.
bool register_external_tool(ToolRegistry& registry, ToolPtr tool);

}  // namespace orvik::tool
