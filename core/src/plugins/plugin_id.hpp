// Plugin identity (name@marketplace), plugin states and the plugin machinery's error values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvik::plugin {

// name@marketplace. The name alone names everything the plugin contributes.
struct PluginId {
    std::string name;
    std::string marketplace;

    // The id of a written form, or nullopt: one '@' with text on both sides; nothing trimmed.
    static std::optional<PluginId> parse(std::string_view text);
    // "name@marketplace"
    std::string to_string() const { return name + "@" + marketplace; }
    // PluginId { name: "a", marketplace: "b" }
    std::string debug() const;

    auto operator<=>(const PluginId&) const = default;
};

// Enabled and Degraded plugins are active; everything else is skipped.
enum class PluginState { Enabled, Disabled, Degraded, Error };

bool is_active(PluginState state);

struct PluginError {
    struct ManifestParse {
        std::filesystem::path path;
        std::string reason;
    };
    struct ManifestValidation {
        std::vector<std::string> errors;
    };
    struct ComponentLoadFailed {
        PluginId id;
        std::string detail;
    };
    struct Degraded {
        PluginId id;
        std::size_t loaded = 0;
        std::size_t total = 0;
    };
    struct Io {
        std::string text;
    };
    struct Json {
        std::string text;
    };
    std::variant<ManifestParse, ManifestValidation, ComponentLoadFailed, Degraded, Io, Json> kind;

    // "manifest parse error in {}: {}", "plugin '{}' is degraded — {}/{} components loaded", ...
    std::string display() const;
};

}  // namespace orvik::plugin
