// Turns schema JSON into the compiled node tree: finds resources and anchors, resolves references, builds keywords.
#pragma once

#include "schema/node.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvik::schema::detail {

// One compilation. Owns the Compiled it fills until `run` hands it out; used
// only by Validator::compile.
class Compiler {
public:
    explicit Compiler(const SchemaStore* store) : store_(store), out_(std::make_shared<Compiled>()) {}

    std::expected<std::shared_ptr<const Compiled>, std::string> run(json schema, Draft default_draft);

private:
    struct Info {
        Resource* resource = nullptr;
        std::string location;
    };
    struct Target {
        const Node* node = nullptr;
        Resource* resource = nullptr;
    };
    using Status = std::expected<void, std::string>;
    // A reference waiting for its target; resolved after the tree it sits in is built,
    // so chains of references never deepen the compiler's recursion.
    struct Pending {
        Resource* from = nullptr;
        std::string reference;
        std::string location;
        std::function<void(const Target&, std::string_view fragment)> bind;
    };

    // Finding resources, anchors and subschemas.
    std::expected<Resource*, std::string> add_document(json document, const std::string& uri, Draft fallback);
    Status scan(const json& schema, Resource* resource, std::string location, int depth);
    Status scan_children(const json& schema, Resource* resource, const std::string& location, int depth);
    Status read_dialect(const json& schema, Resource& resource);
    std::expected<Resource*, std::string> find_resource(const std::string& uri, Draft fallback);
    std::expected<Target, std::string> resolve(Resource* from, std::string_view reference, const std::string& location);

    // Building nodes.
    std::expected<const Node*, std::string> compile_node(const json& schema);
    std::expected<const Node*, std::string> subschema(const json& schema, const Info& info, std::string_view keyword);
    Status compile_references(const json& schema, const Info& info, Node& node);
    Status compile_validation(const json& schema, const Info& info, Node& node);
    Status compile_applicators(const json& schema, const Info& info, Node& node);
    Status compile_items(const json& schema, const Info& info, Node& node);
    Status compile_unevaluated(const json& schema, const Info& info, Node& node);

    const SchemaStore* store_;
    std::shared_ptr<Compiled> out_;
    std::unordered_map<std::string, Resource*> by_uri_;
    std::unordered_map<const json*, Info> infos_;
    std::unordered_map<const json*, const Node*> nodes_;
    std::vector<Pending> pending_;
    std::vector<const json*> scanned_;  // in the order the scan met them
};

std::string keyword_error(const std::string& location, std::string_view keyword, std::string_view problem);

// Keyword value readers shared by the keyword builders; failures name the keyword and its place.
std::expected<std::uint64_t, std::string> non_negative(const json& value, const std::string& location,
                                                       std::string_view keyword);
std::expected<std::vector<std::string>, std::string> string_list(const json& value, const std::string& location,
                                                                 std::string_view keyword);
const json* find_keyword(const json& schema, std::string_view keyword);

}  // namespace orvik::schema::detail
