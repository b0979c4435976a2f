// Validator entry points: compile once, then evaluate values against the compiled tree.
#include "schema/validator.hpp"

#include "schema/compiler.hpp"
#include "schema/node.hpp"

#include <exception>
#include <nlohmann/json.hpp>

namespace orvik::schema {

Result<Validator, std::string> Validator::compile(nlohmann::json schema, const SchemaStore* store) {
    return compile(std::move(schema), store, Draft::Draft2020_12);
}

// Failures the compiler reports and exceptions it throws both leave as the error text, but only
// the latter get the "compiling schema: " prefix.
Result<Validator, std::string> Validator::compile(nlohmann::json schema, const SchemaStore* store,
                                                  Draft default_draft) {
    try {
        detail::Compiler compiler(store);
        auto compiled = compiler.run(std::move(schema), default_draft);
        if (!compiled) return std::unexpected(compiled.error());
        return Validator(std::move(*compiled));
    } catch (const std::exception& e) {
        // Only allocation failures and library faults get here; keep them a compile error.
        return std::unexpected(std::string("compiling schema: ") + e.what());
    }
}

std::vector<ValidationError> Validator::validate(const nlohmann::json& value) const {
    std::vector<ValidationError> errors;
    // The context is local to the call, so concurrent calls share only the const compiled tree.
    detail::Context ctx;
    ctx.errors = &errors;
    ctx.track_scope = compiled_->uses_dynamic_scope;
    bool ok = detail::evaluate(*compiled_->root, value, ctx, nullptr);
    // Tested before the result, because a "not" around the cut-off recursion could make `ok` true.
    // The message goes last, after errors already gathered.
    if (ctx.aborted) {
        errors.push_back({"", "the schema recurses too deeply for this value"});
    } else if (!ok && errors.empty()) {
        errors.push_back({"", "value does not match the schema"});
    }
    return errors;
}

bool Validator::is_valid(const nlohmann::json& value) const {
    // No error list is attached, since only the verdict is needed.
    detail::Context ctx;
    ctx.track_scope = compiled_->uses_dynamic_scope;
    bool ok = detail::evaluate(*compiled_->root, value, ctx, nullptr);
    return ok && !ctx.aborted;
}

}  // namespace orvik::schema
