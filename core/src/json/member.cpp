// Looking up members of JSON values that may not be objects at all.
#include "json/member.hpp"

#include <nlohmann/json.hpp>

namespace orvik::json {

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = find_member(object, key);
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

}  // namespace orvik::json
