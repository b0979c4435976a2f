// Looking up members of JSON values that may not be objects at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvik::json {

// The member `key` of `object`, or null when it is missing or `object` is not an object.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);

// The member `key` when it holds a non-negative integer stored as unsigned.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key);

}  // namespace orvik::json
