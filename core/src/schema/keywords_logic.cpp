// Combinators and references: allOf, anyOf, oneOf, not, if/then/else, $ref and its dynamic forms.
#include "schema/keywords.hpp"

#include <fmt/format.h>

namespace orvik::schema::detail {
namespace {

// Evaluates an in-place subschema whose annotations count only when it passes.
bool evaluate_branch(const Node& schema, const json& instance, Context& ctx, Annotations* annotations) {
    // With no record to fill there is nothing to hold back, so the temporary one is skipped.
    if (annotations == nullptr) return evaluate(schema, instance, ctx, nullptr);
    Annotations branch;
    // The temporary record is dropped on failure. Otherwise items seen only by a failing branch
    // would count as evaluated, and "unevaluatedItems" would skip them.
    if (!evaluate(schema, instance, ctx, &branch)) return false;
    annotations->merge(branch);
    return true;
}

}  // namespace

bool AllOfKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    bool ok = true;
    for (const Node* schema : schemas) {
        // The caller's record is passed straight through, because one failing schema fails the
        // whole keyword, and discarding the record is then up to a caller such as evaluate_branch.
        if (!detail::evaluate(*schema, instance, ctx, annotations)) {
            ok = false;
            if (!ctx.collecting()) return false;
        }
    }
    return ok;
}

bool AnyOfKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    bool any = false;
    {
        // Failing branches are expected, so their errors stay quiet. The guard must end before the
        // summary below, or that would be silenced as well. An empty list leaves any at false and
        // fails.
        QuietGuard quiet(ctx);
        for (const Node* schema : schemas) {
            if (evaluate_branch(*schema, instance, ctx, annotations)) {
                any = true;
                // Every passing branch contributes annotations, so only stop early without them.
                if (annotations == nullptr) break;
            }
        }
    }
    if (!any) ctx.fail("value does not match any of the schemas in \"anyOf\"");
    return any;
}

bool OneOfKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    std::vector<std::size_t> passing;
    Annotations matched;
    {
        QuietGuard quiet(ctx);
        for (std::size_t i = 0; i < schemas.size(); ++i) {
            Annotations branch;
            if (!detail::evaluate(*schemas[i], instance, ctx, annotations ? &branch : nullptr)) continue;
            passing.push_back(i);
            // A second match settles the result, so later schemas are not tried and the message
            // says "at least". Stopping before the move also leaves matched with the first
            // branch's record.
            if (passing.size() > 1) break;
            matched = std::move(branch);
        }
    }
    if (passing.size() == 1) {
        if (annotations != nullptr) annotations->merge(matched);
        return true;
    }
    if (passing.empty()) {
        ctx.fail("value does not match any of the schemas in \"oneOf\"");
    } else {
        ctx.fail("value matches more than one schema in \"oneOf\" (at least {} and {})", passing[0], passing[1]);
    }
    return false;
}

bool NotKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    bool matched;
    {
        QuietGuard quiet(ctx);
        // Passes no record: "not" succeeds only when the schema fails, and a failed schema
        // contributes no annotations.
        matched = detail::evaluate(*schema, instance, ctx, nullptr);
    }
    if (matched) ctx.fail("value must not match the schema in \"not\"");
    return !matched;
}

bool IfKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    bool condition_holds;
    {
        QuietGuard quiet(ctx);
        // A failing condition is no error; it only selects "else". Its annotations count when it
        // holds, and evaluate_branch drops them when it does not.
        condition_holds = evaluate_branch(*condition, instance, ctx, annotations);
    }
    const Node* branch = condition_holds ? then_schema : else_schema;
    // Runs after the quiet block, so errors from the chosen branch are reported. A missing branch
    // passes.
    return branch == nullptr || detail::evaluate(*branch, instance, ctx, annotations);
}

bool RefKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    return detail::evaluate(*target, instance, ctx, annotations);
}

bool DynamicRefKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    const Node* chosen = target;
    if (!anchor.empty()) {
        // Searches from the front of the scope and stops at the first hit, so the outermost
        // resource wins. If the scope is A then B and both declare the anchor, A's node is used
        // even when target lies in B.
        for (const Resource* resource : ctx.scope) {
            if (auto it = resource->dynamic_nodes.find(anchor); it != resource->dynamic_nodes.end()) {
                chosen = it->second;
                break;
            }
        }
    }
    return detail::evaluate(*chosen, instance, ctx, annotations);
}

bool RecursiveRefKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    const Node* chosen = target;
    // The dynamic lookup applies only when target is the root of a resource that has the recursive
    // anchor. A target nested inside such a resource is evaluated directly, as "$ref" would do.
    if (target->resource != nullptr && target->resource->recursive_anchor && target == target->resource->root_node) {
        for (const Resource* resource : ctx.scope) {
            // Resources whose root node is not set are passed over, so chosen never becomes null.
            // If none qualifies, the static target stays.
            if (resource->recursive_anchor && resource->root_node != nullptr) {
                chosen = resource->root_node;
                break;
            }
        }
    }
    return detail::evaluate(*chosen, instance, ctx, annotations);
}

}  // namespace orvik::schema::detail
