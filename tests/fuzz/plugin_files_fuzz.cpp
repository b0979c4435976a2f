// The plugin file readers (plugin.json, tool specs, plugin_state.json): never crash, and every refusal has a position.
#include "fuzz_check.hpp"
#include "plugins/command_tool.hpp"
#include "plugins/manifest.hpp"
#include "plugins/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto manifest = orvik::plugin::parse_plugin_manifest(text); !manifest) {
        FUZZ_CHECK(manifest.error().line >= 1);
        FUZZ_CHECK(!manifest.error().message.empty());
    }
    if (auto spec = orvik::plugin::parse_tool_spec(text); !spec) {
        FUZZ_CHECK(spec.error().line >= 1);
        FUZZ_CHECK(!spec.error().message.empty());
    } else {
        (void)orvik::plugin::expand_plugin_root(spec->command, "/p");
        (void)orvik::plugin::expand_plugin_root_in_env(spec->env, "/p");
    }
    if (auto states = orvik::plugin::parse_plugin_state(text)) {
        for (const auto& [id, state] : *states) FUZZ_CHECK(orvik::plugin::PluginId::parse(id.to_string()) == id);
    }
    return 0;
}
