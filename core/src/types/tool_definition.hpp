// What the model is told about one tool: its name, description and argument schema.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvik {

// A tool's model-facing definition; tools hand out a fresh copy on every request.
// `name` is the registry key, compared byte for byte.
struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;

    bool operator==(const ToolDefinition&) const = default;
};

}  // namespace orvik
