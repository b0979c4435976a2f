/*
 * Splits the written form of a plugin id, turns ids and errors into text and decides which states
 * count as active. An error is a plain value holding one alternative of a variant, and its text is
 * put together only when display is called. Names go through util::debug_quote for the debug form,
 * and so does each text of a validation error.
 */
#include "plugins/plugin_id.hpp"

#include <fmt/core.h>

#include "util/debug_text.hpp"

namespace orvik::plugin {

namespace {

// The texts as a debug list: ["a", "b"].
std::string debug_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += util::debug_quote(texts[i]);
    }
    return out + "]";
}

}  // namespace

std::optional<PluginId> PluginId::parse(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const auto marketplace = text.substr(at + 1);
    // The first '@' ends the name, so a second one can only sit in the rest: "a@b@c" leaves "b@c"
    // and is refused.
    if (marketplace.empty() || marketplace.find('@') != std::string_view::npos) return std::nullopt;
    return PluginId{std::string(text.substr(0, at)), std::string(marketplace)};
}

std::string PluginId::debug() const {
    return fmt::format("PluginId {{ name: {}, marketplace: {} }}", util::debug_quote(name), util::debug_quote(marketplace));
}

bool is_active(PluginState state) { return state == PluginState::Enabled || state == PluginState::Degraded; }

std::string PluginError::display() const {
    struct Visitor {
        std::string operator()(const ManifestParse& e) const {
            return fmt::format("manifest parse error in {}: {}", e.path.string(), e.reason);
        }
        std::string operator()(const ManifestValidation& e) const {
            return "manifest validation failed: " + debug_list(e.errors);
        }
        std::string operator()(const ComponentLoadFailed& e) const {
            return fmt::format("plugin '{}' failed to load components: {}", e.id.to_string(), e.detail);
        }
        std::string operator()(const Degraded& e) const {
            return fmt::format("plugin '{}' is degraded \u2014 {}/{} components loaded", e.id.to_string(), e.loaded,
                               e.total);
        }
        std::string operator()(const Io& e) const { return "I/O error: " + e.text; }
        std::string operator()(const Json& e) const { return "JSON error: " + e.text; }
    };
    // Visitor has no catch-all overload, so a new alternative of kind does not compile until it
    // gets its text here.
    return std::visit(Visitor{}, kind);
}

}  // namespace orvik::plugin
