#include "json/writer.hpp"

namespace orvik::json {

namespace {

template <class Json>
std::string dump_replacing(const Json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        // Unreachable with the replace handler; a dump must still never throw.
        return "null";
    }
}

}  // namespace

std::string dump(const nlohmann::json& value) { return dump_replacing(value); }
std::string dump(const OrderedJson& value) { return dump_replacing(value); }

}  // namespace orvik::json
