// A JSON-Schema validator: compiles a schema once (draft-04, -06, -07, 2019-09,
// 2020-12, chosen by "$schema"), then lists every error of a value.
#pragma once

#include "types/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvik::schema {

// The drafts we understand; a schema names its own with "$schema".
enum class Draft { Draft4, Draft6, Draft7, Draft2019_09, Draft2020_12 };

struct ValidationError {
    std::string instance_path;  // a JSON Pointer into the value, "" for the root
    std::string message;
};

// Where remote "$ref"s may be looked up: a local folder mapped to a base URI.
// Nothing is ever fetched over the network.
struct SchemaStore {
    std::string base_uri;             // e.g. "http://localhost:1234/"
    std::filesystem::path directory;  // files below it answer URIs below base_uri
};

namespace detail {
struct Compiled;
}

// Immutable once compiled; copies share the compiled form and may validate
// from several threads at once.
class Validator {
public:
    // Fails with a text saying why the schema does not compile (unknown
    // "$schema", bad keyword values, unresolvable "$ref").
    // The validator keeps its own copy of the schema: pass it moved when the caller is done with it.
    static Result<Validator, std::string> compile(nlohmann::json schema, const SchemaStore* store = nullptr);
    // As above, with the draft to assume when the schema has no "$schema".
    static Result<Validator, std::string> compile(nlohmann::json schema, const SchemaStore* store,
                                                  Draft default_draft);

    std::vector<ValidationError> validate(const nlohmann::json& value) const;
    bool is_valid(const nlohmann::json& value) const;

private:
    explicit Validator(std::shared_ptr<const detail::Compiled> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const detail::Compiled> compiled_;
};

}  // namespace orvik::schema
