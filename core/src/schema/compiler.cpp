// Compilation driver: documents and resources, "$id"/anchor discovery, reference resolution and the local store.
#include "schema/compiler.hpp"

#include "schema/draft.hpp"
#include "schema/metaschemas.hpp"
#include "schema/uri.hpp"
#include "util/read_file.hpp"

#include <fmt/format.h>

#include <limits>

namespace orvik::schema::detail {
namespace {

// Far beyond any hand-written schema; keeps hostile nesting from exhausting the stack.
constexpr int kMaxSchemaDepth = 200;

// Builds the location in a new string, because scan_children extends the same parent location once
// per keyword and once per item.
std::string child_location(const std::string& location, std::string_view token) {
    std::string out;
    out.reserve(location.size() + 1 + token.size());
    out.append(location);
    append_pointer_token(out, token);
    return out;
}

// The file below the store's folder that answers `uri`, refusing anything that could leave it.
std::optional<std::string> read_from_store(const SchemaStore& store, std::string_view uri) {
    // Every string starts with an empty prefix, so without the first test a store lacking a base
    // URI would claim all URIs.
    if (store.base_uri.empty() || !uri.starts_with(store.base_uri)) return std::nullopt;
    std::string_view relative = uri.substr(store.base_uri.size());
    if (relative.empty() || relative.find_first_of("?\\") != std::string_view::npos) return std::nullopt;
    std::filesystem::path path = store.directory;
    size_t pos = 0;
    // The comparison includes the end so that a trailing slash is noticed. For "a/", the second
    // round starts at position 2, the size of the text, finds an empty segment and refuses; with
    // "<" the loop would stop and read "a".
    while (pos <= relative.size()) {
        size_t next = relative.find('/', pos);
        std::string_view segment = relative.substr(pos, next == std::string_view::npos ? next : next - pos);
        // An empty segment also covers a leading slash. Appending an absolute path with /= would
        // replace the store's folder, and ".." would climb out of it.
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        path /= std::string(segment);
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    // Regular files only: a FIFO or a device in the folder must not hang or flood compilation.
    auto read = util::read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    // A failed read and a read without content to give both end as "not in the store", so the
    // caller reports an unknown schema.
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

// Walks one token per level from the given value and returns null as soon as a step fails,
// including any step into a string, number, boolean or null. With no tokens, the starting value is
// the answer.
const json* follow_pointer(const json* at, const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            // JSON Pointer allows plain decimal indexes without leading zeros: "0" and "12" pass,
            // "01" and "-" do not. The limit of 18 digits keeps std::stoull from overflowing and
            // throwing.
            if (token.empty() || token.size() > 18 || token.find_first_not_of("0123456789") != std::string::npos ||
                (token.size() > 1 && token.front() == '0')) {
                return nullptr;
            }
            std::size_t index = std::stoull(token);
            if (index >= at->size()) return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
    }
    return at;
}

// The keywords whose values hold subschemas, by the shape of the value; the scan visits them in this order.
struct SubschemaKeywords {
    // A single holds one schema, a list an array of schemas and a map an object whose member
    // values are schemas. The views point at string literals, so they outlive the static table.
    std::vector<std::string_view> singles, lists, maps;
};

// Starts from the keywords shared by all drafts and adds by comparison, which relies on the Draft
// enumerators being in order of age. Draft 7, for instance, ends with eight singles: the two
// shared ones, "additionalItems", two from Draft 6 and three from Draft 7.
SubschemaKeywords keywords_of(Draft draft) {
    SubschemaKeywords out{{"additionalProperties", "not"}, {"allOf", "anyOf", "oneOf", "items"},
                          {"properties", "patternProperties"}};
    if (draft <= Draft::Draft2019_09) out.singles.push_back("additionalItems");
    if (draft >= Draft::Draft6) out.singles.insert(out.singles.end(), {"contains", "propertyNames"});
    if (draft >= Draft::Draft7) out.singles.insert(out.singles.end(), {"if", "then", "else"});
    if (draft >= Draft::Draft2019_09) {
        out.singles.insert(out.singles.end(), {"unevaluatedItems", "unevaluatedProperties", "contentSchema"});
        out.maps.insert(out.maps.end(), {"$defs", "dependentSchemas"});
    } else {
        // A member of "dependencies" may be an array of property names instead of a schema; scan
        // passes over such values. In newer drafts neither name is walked, and a pointer into
        // "definitions" is scanned when resolve meets it.
        out.maps.insert(out.maps.end(), {"definitions", "dependencies"});
    }
    if (draft == Draft::Draft2020_12) out.lists.push_back("prefixItems");
    return out;
}

// Built once: every schema object of every compilation asks.
const SubschemaKeywords& subschema_keywords(Draft draft) {
    static const SubschemaKeywords kByDraft[] = {keywords_of(Draft::Draft4), keywords_of(Draft::Draft6),
                                                 keywords_of(Draft::Draft7), keywords_of(Draft::Draft2019_09),
                                                 keywords_of(Draft::Draft2020_12)};
    // The enumerator's number is the index, so the table above must list the drafts in the order
    // the enum declares them, with none left out.
    return kByDraft[static_cast<int>(draft)];
}

}  // namespace

// Gives all keyword errors one shape: keyword, place, problem. An empty location is shown as "#",
// the document root.
std::string keyword_error(const std::string& location, std::string_view keyword, std::string_view problem) {
    return fmt::format("\"{}\" at \"{}\" {}", keyword, location.empty() ? "#" : location, problem);
}

// Scans the document, compiles its root and then everything scanned, and finally settles the
// queued references. The result is moved out of the compiler at the end, so one Compiler serves
// one run.
std::expected<std::shared_ptr<const Compiled>, std::string> Compiler::run(json schema, Draft default_draft) {
    if (!schema.is_object() && !schema.is_boolean()) return std::unexpected("a schema must be an object or a boolean");
    auto root = add_document(std::move(schema), "", default_draft);
    if (!root) return std::unexpected(root.error());
    auto node = compile_node(*(*root)->root);
    if (!node) return std::unexpected(node.error());
    out_->root = *node;
    // Every subschema of the document must compile, referenced or not, so a bad
    // definition is reported now rather than ignored.
    std::size_t root_subschemas = scanned_.size();
    // The count is fixed before the loop, so schemas scanned later are not forced to compile here.
    // Indexing matters because compiling can append to scanned_, which could invalidate iterators.
    for (std::size_t i = 0; i < root_subschemas; ++i) {
        if (auto n = compile_node(*scanned_[i]); !n) return std::unexpected(n.error());
    }
    // Dynamic references may land on any resource's root or dynamic anchor at run time,
    // so every one of them is compiled up front; new documents may join on the way.
    while (true) {
        while (!pending_.empty()) {
            // The entry is taken off the queue before it is resolved, since resolving compiles the
            // target and that may queue further references.
            Pending next = std::move(pending_.back());
            pending_.pop_back();
            auto target = resolve(next.from, next.reference, next.location);
            if (!target) return std::unexpected(target.error());
            std::string absolute = resolve_uri(next.from->uri, next.reference);
            next.bind(*target, split_fragment(absolute).fragment);
        }
        if (!out_->uses_dynamic_scope) break;
        // The rounds repeat until one adds no node and leaves no reference queued. If a round
        // creates three nodes, another follows; when that one finds every node already built, the
        // loop ends.
        std::size_t before = out_->nodes.size();
        // Compiling can add resources, so the size is read anew on each step. The Resource itself
        // is held by pointer, so the reference below survives growth of the list.
        for (std::size_t i = 0; i < out_->resources.size(); ++i) {
            Resource& resource = *out_->resources[i];
            if (auto n = compile_node(*resource.root); !n) return std::unexpected(n.error());
            auto anchors = resource.dynamic_anchors;  // compiling may scan and add more
            for (const auto& [name, at] : anchors) {
                auto n = compile_node(*at);
                if (!n) return std::unexpected(n.error());
                // Later rounds come past the same names again. compile_node then returns the node
                // it already has, and emplace leaves the existing entry alone.
                resource.dynamic_nodes.emplace(name, *n);
            }
        }
        if (pending_.empty() && out_->nodes.size() == before) break;
    }
    return std::shared_ptr<const Compiled>(std::move(out_));
}

// Stores the document before anything looks at it, because infos_ and nodes_ use the addresses of
// its JSON values as keys. Stored documents must therefore keep their place in memory while others
// are added.
std::expected<Resource*, std::string> Compiler::add_document(json document, const std::string& uri, Draft fallback) {
    out_->documents.push_back(std::move(document));
    const json& stored = out_->documents.back();
    auto resource = std::make_unique<Resource>();
    resource->uri = uri;
    resource->draft = fallback;
    resource->root = &stored;
    Resource* raw = resource.get();
    out_->resources.push_back(std::move(resource));
    if (stored.is_object()) {
        // The dialect must be settled before the scan, which needs the draft to know the
        // identifier keyword and which keywords hold subschemas.
        if (auto status = read_dialect(stored, *raw); !status) return std::unexpected(status.error());
    }
    // Registered under the URI it was asked for; the scan may add a second entry for the URI its
    // identifier declares.
    by_uri_.emplace(uri, raw);
    if (auto status = scan(stored, raw, uri + "#", 0); !status) return std::unexpected(status.error());
    return raw;
}

// Sets the draft and vocabularies from "$schema". Without that keyword the resource keeps what it
// was given: the fallback draft for a document, the enclosing resource's settings for an embedded
// one.
Compiler::Status Compiler::read_dialect(const json& schema, Resource& resource) {
    auto it = schema.find("$schema");
    if (it == schema.end()) return {};
    if (!it->is_string()) return std::unexpected(keyword_error(resource.uri + "#", "$schema", "must be a string"));
    const auto& uri = it->get_ref<const std::string&>();
    if (auto draft = draft_from_uri(uri)) {
        resource.draft = *draft;
        // Also replaces vocabularies an embedded resource took over from its parent, which may
        // have been a narrower set.
        resource.vocabularies = kAllVocabularies;
        return {};
    }
    // A custom metaschema: its own "$schema" gives the draft, its "$vocabulary" the keywords in force.
    std::string document(split_fragment(uri).document);
    std::string_view text = embedded_metaschema(document);
    // Declared outside the branch because text becomes a view into it and is parsed after the
    // branch ends.
    std::optional<std::string> stored;
    if (text.empty() && store_ != nullptr) {
        stored = read_from_store(*store_, document);
        if (stored) text = *stored;
    }
    // With exceptions off, bad JSON gives a discarded value. That is not an object, so no draft is
    // found and the error below names the "$schema".
    json meta = text.empty() ? json() : json::parse(text, nullptr, false);
    auto meta_schema = meta.is_object() ? meta.find("$schema") : meta.end();
    std::optional<Draft> draft;
    if (meta.is_object() && meta_schema != meta.end() && meta_schema->is_string()) {
        // One step is followed: the custom metaschema must itself name a draft that draft_from_uri
        // knows, not another custom metaschema.
        draft = draft_from_uri(meta_schema->get_ref<const std::string&>());
    }
    if (!draft) return std::unexpected(fmt::format("unknown \"$schema\" \"{}\"", uri));
    resource.draft = *draft;
    resource.vocabularies = kAllVocabularies;
    auto vocabulary = meta.find("$vocabulary");
    // Vocabularies exist from 2019-09 on. For an older draft, or a metaschema that lists none, all
    // keywords stay in force.
    if (*draft < Draft::Draft2019_09 || vocabulary == meta.end() || !vocabulary->is_object()) return {};
    unsigned bits = 0;
    for (auto entry = vocabulary->begin(); entry != vocabulary->end(); ++entry) {
        auto known = vocabulary_bits(*draft, entry.key());
        // A known vocabulary is switched on whether its entry says true or false, as false merely
        // marks it optional. An unknown one is fatal when true and skipped when false.
        if (known) {
            bits |= *known;
        } else if (entry->is_boolean() && entry->get<bool>()) {
            return std::unexpected(
                fmt::format("\"$schema\" \"{}\" requires the unknown vocabulary \"{}\"", uri, entry.key()));
        }
    }
    resource.vocabularies = static_cast<std::uint8_t>(bits);
    return {};
}

// Records which resource and location each schema belongs to, and registers identifiers and
// anchors on the way down. Nothing is compiled here; compile_node later relies on these records.
Compiler::Status Compiler::scan(const json& schema, Resource* resource, std::string location, int depth) {
    if (depth > kMaxSchemaDepth) return std::unexpected(fmt::format("schema at \"{}\" is nested too deeply", location));
    // Other values are no error at this point. If a keyword does need a schema there, subschema
    // reports it.
    if (!schema.is_object() && !schema.is_boolean()) return {};
    // A scan that starts from a pointer target can run into parts already recorded; their first
    // resource and location stay.
    if (infos_.contains(&schema)) return {};
    Resource* current = resource;
    if (schema.is_object()) {
        // This is the enclosing resource's draft. The schema's own "$schema" is read further down,
        // once its identifier has made it a resource.
        Draft draft = resource->draft;
        // Up to Draft 7 "$ref" hides its siblings, an identifier among them, so such a schema
        // opens no new resource.
        bool ref_overrides = draft <= Draft::Draft7 && schema.contains("$ref");
        auto id = schema.find(draft == Draft::Draft4 ? "id" : "$id");
        if (!ref_overrides && id != schema.end() && id->is_string()) {
            std::string resolved = resolve_uri(resource->uri, id->get_ref<const std::string&>());
            auto parts = split_fragment(resolved);
            std::string document(parts.document);
            if (&schema == resource->root) {
                if (document != resource->uri) {
                    // The root takes on its declared URI, which becomes the base for references
                    // inside it. The entry for the earlier URI stays, so both lead here.
                    resource->uri = document;
                    by_uri_.emplace(document, resource);
                }
            } else if (document != resource->uri) {
                auto child = std::make_unique<Resource>();
                child->uri = document;
                child->draft = draft;
                // Draft and vocabularies are inherited first so that read_dialect overrides them
                // where the embedded schema has its own "$schema".
                child->vocabularies = resource->vocabularies;
                child->root = &schema;
                if (auto status = read_dialect(schema, *child); !status) return status;
                current = child.get();
                out_->resources.push_back(std::move(child));
                by_uri_.emplace(document, current);
            }
            if (!parts.fragment.empty() && draft <= Draft::Draft7) current->anchors.emplace(parts.fragment, &schema);
        }
        // Read again because an embedded resource may have switched drafts, and the anchor
        // keywords depend on its own draft.
        Draft own = current->draft;
        if (own >= Draft::Draft2019_09) {
            if (auto a = schema.find("$anchor"); a != schema.end() && a->is_string()) {
                current->anchors.emplace(a->get<std::string>(), &schema);
            }
        }
        if (own == Draft::Draft2020_12) {
            if (auto a = schema.find("$dynamicAnchor"); a != schema.end() && a->is_string()) {
                // Entered in both tables: an ordinary "$ref" can reach a dynamic anchor by name
                // just like a plain one.
                current->anchors.emplace(a->get<std::string>(), &schema);
                current->dynamic_anchors.emplace(a->get<std::string>(), &schema);
            }
        }
        if (own == Draft::Draft2019_09 && &schema == current->root) {
            auto a = schema.find("$recursiveAnchor");
            current->recursive_anchor = a != schema.end() && a->is_boolean() && a->get<bool>();
        }
    }
    // The location is moved into the record, so the call below must use the stored copy; the
    // parameter no longer holds it.
    auto stored = infos_.emplace(&schema, Info{current, std::move(location)}).first;
    // A parent is listed before its children, and run compiles in this order.
    scanned_.push_back(&schema);
    if (!schema.is_object()) return {};
    return scan_children(schema, current, stored->second.location, depth);
}

// Walks just the keywords that hold schemas in this resource's draft, so an object inside "enum"
// or "const" is not taken for a schema and its "$id" is not registered.
Compiler::Status Compiler::scan_children(const json& schema, Resource* resource, const std::string& location,
                                         int depth) {
    Draft draft = resource->draft;
    auto visit = [&](std::string_view keyword, auto&& each) -> Status {
        auto it = schema.find(keyword);
        if (it == schema.end()) return {};
        return each(*it, child_location(location, keyword));
    };
    auto single = [&](const json& value, std::string at) { return scan(value, resource, std::move(at), depth + 1); };
    auto list = [&](const json& value, std::string at) -> Status {
        // "items" can be one schema or, in older drafts, an array of them, so a value that is not
        // an array is scanned as a single schema.
        if (!value.is_array()) return scan(value, resource, std::move(at), depth + 1);
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto s = scan(value[i], resource, child_location(at, std::to_string(i)), depth + 1); !s) return s;
        }
        return {};
    };
    auto map = [&](const json& value, std::string at) -> Status {
        if (!value.is_object()) return {};
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (auto s = scan(*it, resource, child_location(at, it.key()), depth + 1); !s) return s;
        }
        return {};
    };
    const SubschemaKeywords& keywords = subschema_keywords(draft);
    for (auto keyword : keywords.singles) {
        if (auto s = visit(keyword, single); !s) return s;
    }
    for (auto keyword : keywords.lists) {
        if (auto s = visit(keyword, list); !s) return s;
    }
    for (auto keyword : keywords.maps) {
        if (auto s = visit(keyword, map); !s) return s;
    }
    return {};
}

// Looks among the registered resources first, then the embedded metaschemas, then the store. A
// loaded document is registered by add_document, so the next request for its URI finds it at once.
// The fallback draft applies when it has no "$schema".
std::expected<Resource*, std::string> Compiler::find_resource(const std::string& uri, Draft fallback) {
    if (auto it = by_uri_.find(uri); it != by_uri_.end()) return it->second;
    std::string_view text = embedded_metaschema(uri);
    std::optional<std::string> stored;
    if (text.empty() && store_ != nullptr) {
        stored = read_from_store(*store_, uri);
        if (stored) text = *stored;
    }
    if (text.empty()) return std::unexpected(fmt::format("no schema is known at \"{}\"", uri));
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return std::unexpected(fmt::format("the schema at \"{}\" is not valid JSON", uri));
    return add_document(std::move(document), uri, fallback);
}

// Turns a reference into a compiled node, loading the document if needed. An empty fragment means
// the resource's root, one starting with "/" is a JSON pointer from that root, and any other is
// looked up as an anchor.
std::expected<Compiler::Target, std::string> Compiler::resolve(Resource* from, std::string_view reference,
                                                               const std::string& location) {
    std::string absolute = resolve_uri(from->uri, reference);
    auto parts = split_fragment(absolute);
    // A loaded document that does not name its dialect is read under the draft of the schema that
    // refers to it.
    auto resource = find_resource(std::string(parts.document), from->draft);
    auto fail = [&](std::string_view why) {
        return std::unexpected(
            keyword_error(location, "$ref", fmt::format("cannot resolve \"{}\": {}", reference, why)));
    };
    if (!resource) return fail(resource.error());
    const json* target = (*resource)->root;
    if (!parts.fragment.empty() && parts.fragment.front() == '/') {
        auto tokens = decode_pointer_fragment(parts.fragment);
        if (!tokens) return fail("malformed JSON pointer");
        target = follow_pointer(target, *tokens);
        if (target == nullptr) return fail("the pointer leads nowhere");
    } else if (!parts.fragment.empty()) {
        auto it = (*resource)->anchors.find(std::string(parts.fragment));
        if (it == (*resource)->anchors.end()) return fail("no such anchor");
        target = it->second;
    }
    if (!target->is_object() && !target->is_boolean()) return fail("the target is not a schema");
    // A pointer may reach into places the scan did not walk (unknown keywords).
    if (!infos_.contains(target)) {
        // The target needs a record before compile_node will accept it. Its depth count starts
        // afresh, and the absolute reference serves as its location in messages.
        if (auto s = scan(*target, *resource, absolute, 0); !s) return std::unexpected(s.error());
    }
    auto node = compile_node(*target);
    if (!node) return std::unexpected(node.error());
    return Target{*node, *resource};
}

// Compiles each schema once, keyed by the address of its JSON value. The schema must have been
// scanned before, as its record supplies the resource, draft and vocabularies.
std::expected<const Node*, std::string> Compiler::compile_node(const json& schema) {
    if (auto it = nodes_.find(&schema); it != nodes_.end()) return it->second;
    auto info_it = infos_.find(&schema);
    if (info_it == infos_.end()) return std::unexpected("internal: schema location was never scanned");
    // A reference stays valid while the compilation below scans and adds more entries.
    const Info& info = info_it->second;
    auto owned = std::make_unique<Node>();
    Node* node = owned.get();
    out_->nodes.push_back(std::move(owned));
    // Registered before its keywords are compiled, so a schema that leads back to itself finds
    // this node and the recursion ends. Such a caller receives a pointer to a node that is still
    // being filled and must not rely on its contents yet.
    nodes_.emplace(&schema, node);
    node->resource = info.resource;
    if (&schema == info.resource->root) info.resource->root_node = node;
    if (schema.is_boolean()) {
        node->kind = schema.get<bool>() ? Node::Kind::AlwaysTrue : Node::Kind::AlwaysFalse;
        return node;
    }
    node->kind = Node::Kind::Keywords;
    Draft draft = info.resource->draft;
    unsigned vocabularies = info.resource->vocabularies;
    if (auto s = compile_references(schema, info, *node); !s) return std::unexpected(s.error());
    // Before 2019-09 "$ref" stands alone: its siblings are ignored.
    if (draft <= Draft::Draft7 && schema.contains("$ref")) return node;
    // Vocabularies switched off by a custom metaschema are skipped here, so their keywords are
    // neither checked nor enforced.
    if (vocabularies & kValidation) {
        if (auto s = compile_validation(schema, info, *node); !s) return std::unexpected(s.error());
    }
    if (vocabularies & kApplicator) {
        if (auto s = compile_applicators(schema, info, *node); !s) return std::unexpected(s.error());
        if (auto s = compile_items(schema, info, *node); !s) return std::unexpected(s.error());
    }
    // Comes last because, by the standard, these keywords cover what the neighbouring ones left
    // unevaluated.
    if (draft >= Draft::Draft2019_09 && (vocabularies & kUnevaluated)) {
        if (auto s = compile_unevaluated(schema, info, *node); !s) return std::unexpected(s.error());
    }
    return node;
}

// Compiles a value found under a keyword, and is stricter than the scan: anything but an object or
// a boolean is an error at the parent's location.
std::expected<const Node*, std::string> Compiler::subschema(const json& schema, const Info& info,
                                                            std::string_view keyword) {
    if (!schema.is_object() && !schema.is_boolean()) {
        return std::unexpected(keyword_error(info.location, keyword, "must hold schemas (objects or booleans)"));
    }
    if (!infos_.contains(&schema)) {
        // A value the scan did not walk is recorded now, under the parent's resource and location,
        // since compile_node refuses schemas without a record.
        if (auto s = scan(schema, info.resource, info.location, 0); !s) return std::unexpected(s.error());
    }
    return compile_node(schema);
}

}  // namespace orvik::schema::detail
