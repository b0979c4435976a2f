// Tool schemas shared between the copies of a definition.
#include "types/tool_definition.hpp"

#include "json/writer.hpp"

namespace orvik {

std::shared_ptr<const ToolSchema::Shared> ToolSchema::make(nlohmann::json value) {
    auto shared = std::make_shared<Shared>();
    shared->text = json::dump(value);
    shared->value = std::move(value);
    return shared;
}

ToolSchema::ToolSchema() {
    static const auto null_schema = make(nullptr);
    shared_ = null_schema;
}

ToolSchema::ToolSchema(nlohmann::json schema) : shared_(make(std::move(schema))) {}

}  // namespace orvik
