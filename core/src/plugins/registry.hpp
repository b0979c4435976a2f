// The installed plugins of a project: discovery of .orvik/plugins/installed, the state file and the active plugins.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "plugins/command_tool.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_id.hpp"
#include "trust/program_files.hpp"
#include "trust/project_trust.hpp"

namespace orvik::plugin {

// One plugin directory as discovery found it, with the manifest's component
// paths joined to its root (not yet checked).
struct InstalledPlugin {
    PluginId id;
    PluginManifest manifest;
    std::filesystem::path source;
    std::filesystem::path root;
    // `root` with links resolved at discovery; empty when it could not be resolved (then nothing is inside).
    std::filesystem::path real_root;
    std::vector<std::filesystem::path> tool_spec_files;  // sorted, no duplicates
    // What each of tool_spec_files held when the state file made the plugin active: the
    // trust step names these and apply registers these, so the files are read once.
    std::vector<std::expected<ToolSpec, PluginError>> tool_specs;
    std::vector<std::filesystem::path> skill_paths;
    std::vector<std::filesystem::path> agent_paths;
    std::vector<std::filesystem::path> prompt_section_paths;
    std::vector<std::filesystem::path> output_style_paths;
    bool enabled = false;
};

// The discovered plugins by id, each with its state. Filled while the
// runtime is built, then shared read-only. Ordered by id, so whatever is
// applied from it never depends on directory order.
class PluginRegistry {
public:
    struct Entry {
        InstalledPlugin plugin;
        PluginState state = PluginState::Disabled;
    };

    explicit PluginRegistry(std::filesystem::path plugins_dir) : plugins_dir_(std::move(plugins_dir)) {}

    const std::filesystem::path& plugins_dir() const { return plugins_dir_; }
    // Stores the plugin under its id (replacing one there), Enabled when its flag says so, else Disabled.
    void insert(InstalledPlugin plugin);
    const std::map<PluginId, Entry>& entries() const { return entries_; }
    std::map<PluginId, Entry>& entries() { return entries_; }

private:
    std::filesystem::path plugins_dir_;
    std::map<PluginId, Entry> entries_;
};

// Scans `installed` (entries in name order): every directory with a readable,
// valid plugin.json becomes an entry; other problems are warnings. The ids
// inserted, or Io when the folder exists but cannot be listed.
std::expected<std::vector<PluginId>, PluginError> discover_installed_plugins(PluginRegistry& registry);

// The states a plugin_state.json text names, by id. Keys that are no plugin id
// and values that are no state word are left out; Json when the text is no JSON.
std::expected<std::map<PluginId, PluginState>, PluginError> parse_plugin_state(std::string_view text);

// Applies plugin_state.json of the plugins folder; a missing file changes nothing.
// The tool specs of each plugin that is then active are read (InstalledPlugin::tool_specs).
std::expected<void, PluginError> load_plugin_state(PluginRegistry& registry);

// The spec of tool_spec_files[index]: as read when the plugin became active, else read now.
std::expected<ToolSpec, PluginError> tool_spec_at(const InstalledPlugin& plugin, std::size_t index);

// The plugins of `plugins_dir` (.orvik/plugins of a project): discovery, then the
// state file. Start-up's trust step and the runtime share one such registry, so what
// the trust covers is what runs. Failures are trace events and leave it empty
// (discovery) or every plugin disabled (the state file).
std::shared_ptr<PluginRegistry> discover_plugins(const std::filesystem::path& plugins_dir);

// The Enabled and Degraded plugins, in id order.
std::vector<const InstalledPlugin*> active_plugins(const PluginRegistry& registry);

// The UTF-8 text of a regular file of a plugin; FIFOs and devices in a cloned
// project are refused ("not a regular file") rather than read.
std::expected<std::string, std::string> read_plugin_text(const std::filesystem::path& path);

// Whether `path`, links followed, stays inside the plugin's real root.
bool is_inside_plugin(const InstalledPlugin& plugin, const std::filesystem::path& path);
// The same for one of the plugin's components, with the warning "plugin
// component path escapes the plugin directory — skipping" when it leaves.
bool stays_inside_plugin(const InstalledPlugin& plugin, const std::filesystem::path& path);

// What the project's plugins would run, for the trust prompt: one subject per
// active plugin, covering plugin_state.json and the plugin's manifest, tool
// specs and MCP server file, and the programs its hooks, tools and servers
// run, each resolved as its runner resolves it: a plugin tool runs in `cwd`
// (the session's folder), a hook in orvik's own. A hook the runtime never
// runs (another phase than PostSampling and Stop, or one with a matcher) is
// not listed.
std::vector<trust::TrustSubject> plugin_trust_subjects(const PluginRegistry& registry,
                                                       const std::filesystem::path& cwd);
// The files of the active plugins' folders, their listing started now so that
// start-up's other work goes on while git reads: for the call below.
trust::ComponentFiles start_plugin_coverage(const PluginRegistry& registry);
// plugin_trust_subjects with the folders' files from `coverage`, started on the same registry.
std::vector<trust::TrustSubject> plugin_trust_subjects(const PluginRegistry& registry, const std::filesystem::path& cwd,
                                                       trust::ComponentFiles coverage);
// The same for the plugins discover_plugins finds in `plugins_dir`, the session in orvik's own folder.
std::vector<trust::TrustSubject> plugin_trust_subjects(const std::filesystem::path& plugins_dir);

}  // namespace orvik::plugin
