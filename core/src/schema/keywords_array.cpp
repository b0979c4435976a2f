// Checks on arrays: length, uniqueness, item schemas and "contains".
#include "schema/keywords.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace orvik::schema::detail {
namespace {

// Checks array instances and lets every other type pass, since these keywords say nothing about
// non-arrays. Failures of single items are reported through evaluate_item, which gives an
// always-false schema one message with the index and otherwise extends the context's path while
// the item is checked. The loops that call it stop at the first failure unless the context is
// collecting errors. ItemsKeyword and ContainsKeyword record covered items in Annotations, and
// UnevaluatedItemsKeyword reads that record, so it must run last.
bool evaluate_item(const Node& schema, const json& item, std::size_t index, Context& ctx) {
    if (schema.kind == Node::Kind::AlwaysFalse) {
        ctx.fail("array item {} is not allowed", index);
        return false;
    }
    PathGuard step(ctx, index);
    return evaluate(schema, item, ctx, nullptr);
}

}  // namespace

bool ArrayLengthKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (!instance.is_array()) return true;
    if (min && instance.size() < *min) {
        ctx.fail("array has fewer than {} items", *min);
        return false;
    }
    if (max && instance.size() > *max) {
        ctx.fail("array has more than {} items", *max);
        return false;
    }
    return true;
}

bool UniqueItemsKeyword::evaluate(const json& instance, Context& ctx, Annotations*) const {
    if (!instance.is_array()) return true;
    std::size_t n = instance.size();
    // Up to 16 items need at most 16 * 15 / 2 = 120 comparisons, and this path allocates no index
    // list.
    if (n <= 16) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                if (instance[i] == instance[j]) {
                    ctx.fail("array items {} and {} are equal", i, j);
                    return false;
                }
            }
        }
        return true;
    }
    // Long arrays are sorted instead, so a hostile value cannot make this quadratic.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Sorts indices, not items, so the instance stays untouched and the message can give original
    // positions. Equal items end up side by side, so the loop below compares only neighbours.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return instance[a] < instance[b]; });
    for (std::size_t k = 1; k < n; ++k) {
        if (instance[order[k - 1]] == instance[order[k]]) {
            ctx.fail("array items {} and {} are equal", std::min(order[k - 1], order[k]),
                     std::max(order[k - 1], order[k]));
            return false;
        }
    }
    return true;
}

bool ItemsKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    if (!instance.is_array()) return true;
    bool ok = true;
    std::size_t n = instance.size();
    // An array shorter than the prefix is fine: with three prefix schemas and two items only the
    // first two schemas run, and the missing item is no failure.
    std::size_t positional = std::min(prefix.size(), n);
    for (std::size_t i = 0; i < positional; ++i) {
        if (!evaluate_item(*prefix[i], instance[i], i, ctx)) {
            ok = false;
            if (!ctx.collecting()) return false;
        }
    }
    if (rest != nullptr) {
        for (std::size_t i = positional; i < n; ++i) {
            if (!evaluate_item(*rest, instance[i], i, ctx)) {
                ok = false;
                if (!ctx.collecting()) return false;
            }
        }
    }
    if (annotations != nullptr) {
        // Taking the maximum keeps a longer prefix that another schema recorded: 3 stays 3 when
        // this keyword covers only 2 items.
        annotations->items_prefix = std::max(annotations->items_prefix, positional);
        if (rest != nullptr) annotations->all_items = true;
    }
    return ok;
}

bool ContainsKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    if (!instance.is_array()) return true;
    std::uint64_t matches = 0;
    {
        // An item that does not match is normal here, so its errors are kept quiet. The guard's
        // block ends before the count checks, whose own messages must be reported.
        QuietGuard quiet(ctx);
        for (std::size_t i = 0; i < instance.size(); ++i) {
            // The detail:: prefix is required, because inside this method a plain "evaluate" finds
            // the member function and hides the free one. The loop never stops early, so the count
            // and the recorded indices are complete.
            if (!detail::evaluate(*contains, instance[i], ctx, nullptr)) continue;
            ++matches;
            if (annotates && annotations != nullptr) annotations->item_indices.push_back(i);
        }
    }
    if (matches < min) {
        if (min == 1) {
            ctx.fail("array does not contain a matching item");
        } else {
            ctx.fail("array contains fewer than {} matching items", min);
        }
        return false;
    }
    if (max && matches > *max) {
        ctx.fail("array contains more than {} matching items", *max);
        return false;
    }
    return true;
}

bool UnevaluatedItemsKeyword::evaluate(const json& instance, Context& ctx, Annotations* annotations) const {
    // Without a record there is no way to tell which items were covered, so the check passes. If
    // all_items is set, nothing is left to check.
    if (!instance.is_array() || annotations == nullptr || annotations->all_items) return true;
    bool ok = true;
    for (std::size_t i = 0; i < instance.size(); ++i) {
        if (annotations->has_item(i)) continue;
        if (!evaluate_item(*schema, instance[i], i, ctx)) {
            ok = false;
            if (!ctx.collecting()) return false;
        }
    }
    // Every item is now accounted for, so an unevaluated check further out that shares this record
    // finds nothing left.
    annotations->all_items = true;
    return ok;
}

}  // namespace orvik::schema::detail
