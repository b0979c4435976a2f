// Checks on objects: size, required and dependent properties, property schemas and names.
#include "schema/keywords.hpp"

#include <fmt/format.h>

namespace orvik::schema::detail {

// These methods judge a JSON object by one keyword each and let any other kind of value pass,
// because the keywords say nothing about non-objects. ctx.collecting() sets the pace: when it is
// false the first failure settles the answer, otherwise the loops go on so that each problem is
// reported. Annotations carry the property names already covered. PropertiesKeyword fills them in
// and UnevaluatedPropertiesKeyword reads them, so the latter has to run last on the same object.
bool ObjectSizeKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (!instance.is_object()) return true;
    if (min && instance.size() < *min) {
        ctx.fail("object has fewer than {} properties", *min);
        return false;
    }
    if (max && instance.size() > *max) {
        ctx.fail("object has more than {} properties", *max);
        return false;
    }
    return true;
}

bool RequiredKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (!instance.is_object()) return true;
    bool ok = true;
    for (const auto& name : names) {
        if (instance.contains(name)) continue;
        ok = false;
        // Without collecting, one missing name decides the result, so the loop stops before a
        // message is made.
        if (!ctx.collecting()) break;
        ctx.fail("missing required property \"{}\"", name);
    }
    return ok;
}

bool DependenciesKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    if (!instance.is_object()) return true;
    bool ok = true;
    // Only the presence of the trigger counts, not its value: if "card" needs "address", {"card":
    // null} fails and {} passes.
    for (const auto& [trigger, needed] : required) {
        if (!instance.contains(trigger)) continue;
        for (const auto& name : needed) {
            if (instance.contains(name)) continue;
            ok = false;
            if (!ctx.collecting()) return false;
            ctx.fail("property \"{}\" requires property \"{}\"", trigger, name);
        }
    }
    for (const auto& [trigger, schema] : schemas) {
        if (!instance.contains(trigger)) continue;
        // The schema applies to the whole object, not to the trigger's value. Hence no path step
        // is added, and the annotations are passed on: names matched there belong to this same
        // object.
        if (!detail::evaluate(*schema, instance, ctx, annotations)) {
            ok = false;
            if (!ctx.collecting()) return false;
        }
    }
    return ok;
}

bool PropertiesKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    if (!instance.is_object()) return true;
    bool ok = true;
    for (auto it = instance.begin(); it != instance.end(); ++it) {
        const std::string& key = it.key();
        bool matched = false;
        if (auto found = properties.find(key); found != properties.end()) {
            matched = true;
            PathGuard step(ctx, key);
            // The child gets no annotations, since its own property names must not be mixed with
            // those of this object.
            if (!detail::evaluate(*found->second, *it, ctx, nullptr)) {
                ok = false;
                if (!ctx.collecting()) return false;
            }
        }
        // Patterns are tried even after an exact match, and several may apply; the value must
        // satisfy them all.
        for (const auto& [regex, schema] : patterns) {
            if (!regex.search(key)) continue;
            matched = true;
            PathGuard step(ctx, key);
            if (!detail::evaluate(*schema, *it, ctx, nullptr)) {
                ok = false;
                if (!ctx.collecting()) return false;
            }
        }
        // The fallback sees only keys that neither source matched. If it is null, such a key stays
        // unannotated and is left for the unevaluated check.
        if (!matched && additional != nullptr) {
            matched = true;
            if (additional->kind == Node::Kind::AlwaysFalse) {
                ctx.fail("additional property \"{}\" is not allowed", key);
                ok = false;
                if (!ctx.collecting()) return false;
            } else {
                PathGuard step(ctx, key);
                if (!detail::evaluate(*additional, *it, ctx, nullptr)) {
                    ok = false;
                    if (!ctx.collecting()) return false;
                }
            }
        }
        // In collecting mode this also records keys whose value failed, so the unevaluated check
        // does not report them again.
        if (matched && annotations != nullptr) annotations->add_property(key);
    }
    return ok;
}

bool PropertyNamesKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (!instance.is_object()) return true;
    bool ok = true;
    for (auto it = instance.begin(); it != instance.end(); ++it) {
        json name = it.key();
        bool valid;
        {
            // The inner block ends the guard before ctx.collecting() and ctx.fail are used below,
            // so the single message comes from here.
            QuietGuard quiet(ctx);
            valid = detail::evaluate(*names, name, ctx, nullptr);
        }
        if (valid) continue;
        ok = false;
        if (!ctx.collecting()) return false;
        ctx.fail("property name \"{}\" is not allowed", it.key());
    }
    return ok;
}

bool UnevaluatedPropertiesKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    if (!instance.is_object() || annotations == nullptr || annotations->all_properties) return true;
    bool ok = true;
    for (auto it = instance.begin(); it != instance.end(); ++it) {
        const std::string& key = it.key();
        if (annotations->has_property(key)) continue;
        if (schema->kind == Node::Kind::AlwaysFalse) {
            ctx.fail("unevaluated property \"{}\" is not allowed", key);
            ok = false;
        } else {
            PathGuard step(ctx, key);
            // The call stands left of && so that it still runs after an earlier failure; swapped,
            // later properties would go unchecked.
            ok = detail::evaluate(*schema, *it, ctx, nullptr) && ok;
        }
        if (!ok && !ctx.collecting()) return false;
    }
    // Every property has now been dealt with, so an enclosing check sharing these annotations
    // finds nothing left over.
    annotations->all_properties = true;
    return ok;
}

}  // namespace orvik::schema::detail
