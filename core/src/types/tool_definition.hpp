// What the model is told about one tool: its name, description and argument schema.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace orvik {

// A tool's argument schema and its compact JSON text (json::dump), both fixed
// once built. Definitions are copied for each registration, prompt and
// request, so the copies share one schema and the text written at the start.
class ToolSchema {
public:
    ToolSchema();
    // Implicit, as the JSON it stands for, braced lists included.
    ToolSchema(nlohmann::json schema);
    ToolSchema(nlohmann::json::initializer_list_t schema) : ToolSchema(nlohmann::json(schema)) {}

    const nlohmann::json& json() const { return shared_->value; }
    const nlohmann::json& operator*() const { return shared_->value; }
    const nlohmann::json* operator->() const { return &shared_->value; }
    const std::string& text() const { return shared_->text; }

    bool operator==(const ToolSchema& other) const { return shared_ == other.shared_ || json() == other.json(); }

private:
    struct Shared {
        nlohmann::json value;
        std::string text;
    };
    static std::shared_ptr<const Shared> make(nlohmann::json value);
    std::shared_ptr<const Shared> shared_;
};

// A tool's model-facing definition; tools hand out a fresh copy on every request.
// `name` is the registry key, compared byte for byte.
struct ToolDefinition {
    std::string name;
    std::string description;
    ToolSchema input_schema;

    bool operator==(const ToolDefinition&) const = default;
};

}  // namespace orvik
