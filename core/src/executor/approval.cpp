// Debug texts of approval decisions as they appear in the approval-resolved event.
#include "executor/approval.hpp"

#include "util/debug_text.hpp"

namespace orvik::executor {

std::string json_debug_form(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "Null";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case nlohmann::json::value_t::string:
            return "String(" + util::debug_quote(value.get_ref<const std::string&>()) + ")";
        case nlohmann::json::value_t::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += json_debug_form(item);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "Object {";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += util::debug_quote(key) + ": " + json_debug_form(item);
            }
            return out + "}";
        }
        default:
            return "Number(" + value.dump() + ")";
    }
}

std::string ApprovalDecision::debug_text() const {
    if (const auto* deny = std::get_if<Deny>(&kind)) return "Deny { reason: " + util::debug_quote(deny->reason) + " }";
    if (const auto* modify = std::get_if<Modify>(&kind))
        return "Modify { arguments: " + json_debug_form(modify->arguments) + " }";
    return "Allow";
}

}  // namespace orvik::executor
