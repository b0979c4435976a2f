// Schema compile and validate: the first line is a schema, the rest an instance; neither may crash or hang.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json/strict_reader.hpp"
#include "schema/validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto nl = text.find('\n');
    auto schema = orvik::json::parse_strict(text.substr(0, nl));
    if (!schema) return 0;
    auto validator = orvik::schema::Validator::compile(*schema);
    if (!validator) return 0;
    auto instance = nl == std::string_view::npos ? orvik::json::parse_strict("null")
                                                 : orvik::json::parse_strict(text.substr(nl + 1));
    if (!instance) return 0;
    auto first = validator->validate(*instance);
    // Compiled validators are immutable: the same value gets the same verdict.
    FUZZ_CHECK(validator->validate(*instance).size() == first.size());
    return 0;
}
