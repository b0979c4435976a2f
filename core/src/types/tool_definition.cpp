// Tool schemas shared between the copies of a definition.
#include "types/tool_definition.hpp"

#include "json/writer.hpp"

namespace orvik {

std::shared_ptr<const ToolSchema::Shared> ToolSchema::make(nlohmann::json value) {
    auto shared = std::make_shared<Shared>();
    shared->value = std::move(value);
    return shared;
}

ToolSchema::ToolSchema() {
    static const auto null_schema = make(nullptr);
    shared_ = null_schema;
}

ToolSchema::ToolSchema(nlohmann::json schema) : shared_(make(std::move(schema))) {}

const std::string& ToolSchema::text() const {
    std::call_once(shared_->written, [shared = shared_.get()] { shared->text = json::dump(shared->value); });
    return shared_->text;
}

}  // namespace orvik
