// The compiled form of a schema: nodes of keyword checks, the resources they belong to, and the evaluation context.
#pragma once

#include "schema/validator.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik::schema::detail {

using json = nlohmann::json;

struct Node;

// Which keyword groups a resource's metaschema turns on.
enum Vocabulary : std::uint8_t {
    kApplicator = 1,
    kValidation = 2,
    kUnevaluated = 4,
    kAllVocabularies = 7,
};

// A schema resource: a document or a subschema with its own "$id". Dynamic and
// recursive references look resources up by what they declare.
struct Resource {
    std::string uri;
    Draft draft = Draft::Draft2020_12;
    std::uint8_t vocabularies = kAllVocabularies;
    const json* root = nullptr;
    std::unordered_map<std::string, const json*> anchors;
    std::unordered_map<std::string, const json*> dynamic_anchors;
    bool recursive_anchor = false;
    // Filled once compiled.
    const Node* root_node = nullptr;
    std::unordered_map<std::string, const Node*> dynamic_nodes;
};

// What in-place subschemas evaluated, for "unevaluatedProperties"/"unevaluatedItems".
struct Annotations {
    bool all_properties = false;
    std::vector<const std::string*> properties;  // keys of the instance object
    bool all_items = false;
    std::size_t items_prefix = 0;
    std::vector<std::size_t> item_indices;

    void add_property(const std::string& key) { properties.push_back(&key); }
    bool has_property(const std::string& key) const;
    bool has_item(std::size_t index) const;
    void merge(const Annotations& other);
};

struct PathSegment {
    const std::string* key = nullptr;  // null: an array index
    std::size_t index = 0;
};

// One validation run: where in the value we are, the dynamic scope, and where errors go.
struct Context {
    std::vector<ValidationError>* errors = nullptr;  // null: stop at the first failure
    std::vector<PathSegment> path;
    std::vector<const Resource*> scope;
    bool track_scope = false;
    int depth = 0;
    bool aborted = false;  // the depth bound was hit; everything after fails fast

    bool collecting() const { return errors != nullptr; }
    // Records an error at the current path; formats nothing when errors are off.
    template <typename... Args>
    void fail(fmt::format_string<Args...> text, Args&&... args) {
        if (errors != nullptr) add_error(fmt::format(text, std::forward<Args>(args)...));
    }
    void add_error(std::string message);
    std::string pointer() const;
};

// Pushes one step of the instance path for the lifetime of the guard.
class PathGuard {
public:
    PathGuard(Context& ctx, const std::string& key) : ctx_(ctx) { ctx.path.push_back({&key, 0}); }
    PathGuard(Context& ctx, std::size_t index) : ctx_(ctx) { ctx.path.push_back({nullptr, index}); }
    ~PathGuard() { ctx_.path.pop_back(); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    Context& ctx_;
};

// Runs errors off for a sub-evaluation whose failures are summarised by the caller.
class QuietGuard {
public:
    explicit QuietGuard(Context& ctx) : ctx_(ctx), saved_(ctx.errors) { ctx.errors = nullptr; }
    ~QuietGuard() { ctx_.errors = saved_; }
    QuietGuard(const QuietGuard&) = delete;
    QuietGuard& operator=(const QuietGuard&) = delete;

private:
    Context& ctx_;
    std::vector<ValidationError>* saved_;
};

class Keyword {
public:
    virtual ~Keyword() = default;
    // False when the instance fails; reports errors when the context collects them.
    virtual bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const = 0;
};

struct Node {
    enum class Kind { AlwaysTrue, AlwaysFalse, Keywords };
    Kind kind = Kind::Keywords;
    const Resource* resource = nullptr;
    std::vector<std::unique_ptr<Keyword>> keywords;
    bool has_unevaluated = false;  // its own keywords read annotations
};

bool evaluate(const Node& node, const json& instance, Context& ctx, Annotations* annotations);

struct Compiled {
    std::deque<json> documents;  // stable addresses for everything that points into them
    std::vector<std::unique_ptr<Resource>> resources;
    std::vector<std::unique_ptr<Node>> nodes;
    const Node* root = nullptr;
    bool uses_dynamic_scope = false;
};

}  // namespace orvik::schema::detail
