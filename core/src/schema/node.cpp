// Evaluation of one compiled node, the instance path and annotation bookkeeping.
#include "schema/node.hpp"

#include "schema/uri.hpp"

#include <algorithm>

namespace orvik::schema::detail {
namespace {

// Deep enough for any real tool argument; stops "$ref" cycles that never descend into the value.
constexpr int kMaxDepth = 400;

}  // namespace

// Compares addresses, not text: the key must be the very string object inside the instance that
// add_property was given. An equal copy is not found.
bool Annotations::has_property(const std::string& key) const {
    return all_properties || std::find(properties.begin(), properties.end(), &key) != properties.end();
}

// A prefix of 2 covers indices 0 and 1; later single matches are in item_indices.
bool Annotations::has_item(std::size_t index) const {
    return all_items || index < items_prefix ||
           std::find(item_indices.begin(), item_indices.end(), index) != item_indices.end();
}

// Repeated entries are kept, as lookups only ask whether one exists. Prefixes both start at 0, so
// 2 and 5 merge to 5.
void Annotations::merge(const Annotations& other) {
    all_properties = all_properties || other.all_properties;
    properties.insert(properties.end(), other.properties.begin(), other.properties.end());
    all_items = all_items || other.all_items;
    items_prefix = std::max(items_prefix, other.items_prefix);
    item_indices.insert(item_indices.end(), other.item_indices.begin(), other.item_indices.end());
}

std::string Context::pointer() const {
    std::string out;
    for (const auto& segment : path) {
        if (segment.key != nullptr) {
            append_pointer_token(out, *segment.key);
        } else {
            out.push_back('/');
            out.append(std::to_string(segment.index));
        }
    }
    return out;
}

void Context::add_error(std::string message) {
    if (errors != nullptr) errors->push_back({pointer(), std::move(message)});
}

bool evaluate(const Node& node, const json& instance, Context& ctx, Annotations* annotations) {
    switch (node.kind) {
        case Node::Kind::AlwaysTrue:
            return true;
        case Node::Kind::AlwaysFalse:
            ctx.fail("value is not allowed here");
            return false;
        case Node::Kind::Keywords:
            break;
    }
    if (ctx.aborted) return false;
    // Returns before the increment, so depth stays balanced while the callers unwind.
    if (ctx.depth >= kMaxDepth) {
        ctx.aborted = true;
        return false;
    }
    ++ctx.depth;
    bool pushed = false;
    // Consecutive nodes of one resource share a single scope entry; only the call that pushed it
    // pops it.
    if (ctx.track_scope && (ctx.scope.empty() || ctx.scope.back() != node.resource)) {
        ctx.scope.push_back(node.resource);
        pushed = true;
    }
    // Unevaluated keywords see only what this node's own keywords evaluated.
    Annotations local;
    Annotations* own = node.has_unevaluated ? &local : annotations;
    bool ok = true;
    for (const auto& keyword : node.keywords) {
        if (!keyword->evaluate(instance, ctx, own)) {
            ok = false;
            // Without an error list the first failure settles the result; with one, the remaining
            // keywords still run to report theirs.
            if (!ctx.collecting()) break;
        }
    }
    // Needed only for the local set, since otherwise the keywords wrote straight into the
    // caller's.
    if (ok && annotations != nullptr && own == &local) annotations->merge(local);
    if (pushed) ctx.scope.pop_back();
    --ctx.depth;
    return ok;
}

}  // namespace orvik::schema::detail
