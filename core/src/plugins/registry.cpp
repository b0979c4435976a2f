/*
 * Turns the folders below the plugins directory into registry entries, lays the state file over
 * them and derives from the active ones what the trust prompt shows. Discovery has to run before
 * load_plugin_state, which changes only entries that exist already and then reads the tool specs
 * of the active plugins. The trust subjects are built from that same registry, so they use the
 * specs held in memory. A plugin whose manifest cannot be used costs a warning and its own entry,
 * while the scan goes on. Component paths are only joined here; is_inside_plugin answers
 * separately whether one stays in its plugin.
 */
#include "plugins/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>

#include "json/strict_reader.hpp"
#include "places/layout.hpp"
#include "platform/program_lookup.hpp"
#include "trust/program_pin.hpp"
#include "plugins/command_hook.hpp"
#include "plugins/command_tool.hpp"
#include "plugins/decode.hpp"
#include "plugins/mcp_servers.hpp"
#include "trace/trace.hpp"
#include "trust/listing_cache.hpp"
#include "trust/program_files.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"
#include "util/utf8.hpp"

namespace orvik::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiscovery = "orvik_agent::plugin::registry::discovery";

// An absolute entry replaces the root under operator/, so "/abs/agents" stays as it is, and "../x"
// is kept as written. The result therefore says nothing about containment, which has to be checked
// before a path is used.
std::vector<fs::path> joined(const fs::path& root, const std::optional<std::vector<std::string>>& entries) {
    std::vector<fs::path> paths;
    if (entries) {
        for (const auto& entry : *entries) paths.push_back(root / entry);
    }
    return paths;
}

// Specs come from two places: the manifest's list and the .json files directly in tools/. With
// "tools/a.json" in the manifest and a.json and b.json in the folder, the result is a.json and
// b.json, once each.
std::vector<fs::path> tool_spec_files(const fs::path& root, const PluginManifest& manifest) {
    auto files = joined(root, manifest.tools);
    const auto dir = root / "tools";
    // No folder, or none that can be listed, adds no files.
    if (auto entries = util::read_dir_entries(dir)) {
        for (const auto& entry : *entries) {
            // The comparison is exact, so "Upper.JSON" is left out, and so is a file named just
            // ".json", which has no extension for std::filesystem.
            if (fs::path(entry.name).extension() == ".json") files.push_back(dir / entry.name);
        }
    }
    // std::unique drops only neighbours, so the sort has to come first. Paths are compared as
    // written: "tools/a.json" and "./tools/a.json" count as two files.
    std::stable_sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

// Whether a listed entry is a folder; a link counts for the folder it leads to.
bool is_plugin_dir(const fs::path& path, util::EntryKind kind) {
    if (kind != util::EntryKind::Link) return kind == util::EntryKind::Directory;
    struct stat st {};
    // Flag 0 makes the call follow the link; a link that leads nowhere fails here and counts as no
    // folder.
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The manifest of one plugin directory, nullopt when it has none, or the error that skips it.
std::expected<std::optional<PluginManifest>, PluginError> read_manifest(const fs::path& manifest_path) {
    auto text = read_plugin_file(manifest_path);
    if (!text) {
        // A manifest whose status cannot be read counts as none, as fs::exists says.
        std::error_code ec;
        if (!fs::exists(fs::status(manifest_path, ec))) return std::nullopt;
        return std::unexpected(PluginError{PluginError::ManifestParse{manifest_path, "failed to read: " + text.error()}});
    }
    // A read that succeeds without text means there is no file, so the folder is simply no plugin.
    // read_plugin_text turns the same answer into an error.
    if (!*text) return std::nullopt;
    auto manifest = parse_plugin_manifest(**text);
    if (!manifest) {
        return std::unexpected(
            PluginError{PluginError::ManifestParse{manifest_path, "invalid JSON: " + manifest.error().to_string()}});
    }
    // The name must hold something because discovery builds the id from it when the folder's own
    // name is no plugin id.
    if (manifest->name.empty()) {
        return std::unexpected(PluginError{PluginError::ManifestValidation{{"name must not be empty"}}});
    }
    return std::move(*manifest);
}

}  // namespace

// Folds the two ways of getting no text into one error: a failed read passes on its words, a
// missing file becomes the system's message for ENOENT. A caller for whom a missing file is fine
// has to check for it first, as load_plugin_state does.
std::expected<std::string, std::string> read_plugin_text(const fs::path& path) {
    auto text = read_plugin_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::unexpected(std::generic_category().message(ENOENT));
    return std::move(**text);
}

void PluginRegistry::insert(InstalledPlugin plugin) {
    const PluginState state = plugin.enabled ? PluginState::Enabled : PluginState::Disabled;
    // The key is copied out before the plugin is moved into its entry. Taking plugin.id within the
    // call below would depend on the order in which the arguments are evaluated.
    auto id = plugin.id;
    entries_.insert_or_assign(std::move(id), Entry{std::move(plugin), state});
}

std::expected<std::vector<PluginId>, PluginError> discover_installed_plugins(PluginRegistry& registry) {
    const fs::path installed = registry.plugins_dir() / places::kInstalledPluginsFolder;
    struct stat st {};
    // A failed status call gives an empty list, not an error, so a project without plugins stays
    // quiet. A link is not followed here; whether it leads to a folder shows when it is listed.
    if (util::sys::fstatat(AT_FDCWD, installed.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::vector<PluginId>{};
    auto listing = util::read_dir_entries(installed);
    if (!listing) return std::unexpected(PluginError{PluginError::Io{std::generic_category().message(listing.error())}});
    // Name order: when two directories give one id, which one wins is the same on every machine.
    std::ranges::sort(*listing, {}, &util::DirEntry::name);

    std::vector<PluginId> ids;
    // Unset until the first plugin folder that is no link needs it. An empty path records that
    // resolving failed, so it is not tried again for each further folder.
    std::optional<fs::path> real_installed;
    // A plugin folder that is no link is the real `installed` and its name: one resolve for all of them.
    const auto real_root_of = [&](const fs::path& dir, const util::DirEntry& entry) {
        std::error_code resolve_ec;
        // A link has to be resolved by itself, since its target can lie anywhere and have another
        // name than the entry.
        if (entry.kind == util::EntryKind::Link) {
            auto real = fs::canonical(dir, resolve_ec);
            return resolve_ec ? fs::path() : real;
        }
        if (!real_installed) {
            real_installed = fs::canonical(installed, resolve_ec);
            if (resolve_ec) real_installed = fs::path();
        }
        return real_installed->empty() ? fs::path() : *real_installed / entry.name;
    };
    for (const auto& entry : *listing) {
        const fs::path dir = installed / entry.name;
        if (!is_plugin_dir(dir, entry.kind)) continue;
        auto manifest = read_manifest(dir / "plugin.json");
        if (!manifest) {
            trace::warn(kDiscovery, "failed to load plugin from installed directory",
                        {{"dir", dir.string()}, {"error", manifest.error().display()}});
            continue;
        }
        if (!*manifest) continue;
        const std::string dir_name = dir.filename().string();
        // Every folder name that is not valid UTF-8 gets the same id, unknown@unknown, so of two
        // such plugins the registry keeps the later one.
        auto id = PluginId::parse(util::is_valid_utf8(dir_name) ? dir_name : "unknown@unknown");
        // A folder name that is no id falls back to the manifest: folder "linter" with the name
        // "lint" becomes lint@unknown.
        if (!id) id = PluginId{(*manifest)->name, "unknown"};
        // The manifest is moved into the plugin here, so the path lists below have to read
        // plugin.manifest and not the local one.
        InstalledPlugin plugin{.id = *id,
                               .manifest = std::move(**manifest),
                               .source = dir,
                               .root = dir,
                               .real_root = real_root_of(dir, entry),
                               .tool_spec_files = {},
                               .tool_specs = {},
                               .skill_paths = {},
                               .agent_paths = {},
                               .prompt_section_paths = {},
                               .output_style_paths = {},
                               .enabled = false};
        plugin.tool_spec_files = tool_spec_files(dir, plugin.manifest);
        plugin.skill_paths = joined(dir, plugin.manifest.skills);
        plugin.agent_paths = joined(dir, plugin.manifest.agents);
        plugin.prompt_section_paths = joined(dir, plugin.manifest.prompt_sections);
        plugin.output_style_paths = joined(dir, plugin.manifest.output_styles);
        // The id is taken before the plugin is moved away. When two folders give one id it is
        // listed twice, while the registry holds a single entry, so this list can be longer than
        // the registry.
        ids.push_back(plugin.id);
        registry.insert(std::move(plugin));
    }
    return ids;
}

std::expected<std::map<PluginId, PluginState>, PluginError> parse_plugin_state(std::string_view text) {
    auto document = orvik::json::parse_strict(text);
    if (!document) return std::unexpected(PluginError{PluginError::Json{document.error().to_string()}});
    std::map<PluginId, PluginState> states;
    // Only text that does not parse is an error. A document of another shape, such as an array at
    // the top or a list under "plugins", names no states.
    if (!document->is_object()) return states;
    const auto plugins = document->find("plugins");
    if (plugins == document->end() || !plugins->is_object()) return states;
    static constexpr std::pair<std::string_view, PluginState> kWords[] = {{"enabled", PluginState::Enabled},
                                                                           {"disabled", PluginState::Disabled},
                                                                           {"degraded", PluginState::Degraded},
                                                                           {"error", PluginState::Error}};
    for (const auto& [key, value] : plugins->items()) {
        auto id = PluginId::parse(key);
        if (!id || !value.is_string()) continue;
        // The words are matched exactly: "Enabled" fits none of them, so its key stays out of the
        // result and that plugin keeps the state it had.
        for (const auto& [word, state] : kWords)
            if (value.get_ref<const std::string&>() == word) states[*id] = state;
    }
    return states;
}

std::expected<void, PluginError> load_plugin_state(PluginRegistry& registry) {
    const fs::path path = registry.plugins_dir() / "plugin_state.json";
    std::error_code ec;
    // Checked before reading because read_plugin_text reports a missing file as an error, while
    // here it means that there is nothing to apply.
    if (!fs::exists(fs::status(path, ec))) return {};
    auto text = read_plugin_text(path);
    if (!text) return std::unexpected(PluginError{PluginError::Io{text.error()}});
    auto states = parse_plugin_state(*text);
    // No entry has been touched up to this point, so a state file that cannot be read or parsed
    // leaves the registry as discovery filled it.
    if (!states) return std::unexpected(states.error());
    for (const auto& [id, state] : *states) {
        auto found = registry.entries().find(id);
        // The file may name plugins that are not installed; they are passed over and get no entry.
        if (found == registry.entries().end()) continue;
        auto& entry = found->second;
        entry.state = state;
        // An error state leaves the manifest's own flag as it was.
        if (state != PluginState::Error) entry.plugin.enabled = state != PluginState::Disabled;
    }
    // Runs over all entries and not just those the file names, because a plugin inserted with its
    // enabled flag set is active without being named.
    for (auto& [id, entry] : registry.entries()) {
        if (!is_active(entry.state)) continue;
        entry.plugin.tool_specs.clear();
        // A spec that fails to load is stored as an error in its place, so both lists keep the
        // same length and one index means the same file in each. Clearing first keeps that true
        // when the state is loaded again.
        for (const auto& file : entry.plugin.tool_spec_files) entry.plugin.tool_specs.push_back(load_tool_spec_file(file));
    }
    return {};
}

// Equal lengths are the sign that load_plugin_state has filled tool_specs. A plugin that was never
// active has none, so its file is read on each call. The index must be below
// tool_spec_files.size(); it is not checked.
std::expected<ToolSpec, PluginError> tool_spec_at(const InstalledPlugin& plugin, std::size_t index) {
    if (plugin.tool_specs.size() == plugin.tool_spec_files.size()) return plugin.tool_specs[index];
    return load_tool_spec_file(plugin.tool_spec_files[index]);
}

std::shared_ptr<PluginRegistry> discover_plugins(const fs::path& plugins_dir) {
    auto registry = std::make_shared<PluginRegistry>(plugins_dir);
    auto found = discover_installed_plugins(*registry);
    if (!found) {
        trace::debug(kDiscovery, "failed to discover installed plugins", {{"error", found.error().display()}});
        return registry;
    }
    trace::info(kDiscovery, "discovered installed plugins", {{"count", found->size()}});
    // Without plugins the state file is not opened, so a broken one goes unmentioned then.
    if (found->empty()) return registry;
    if (auto state = load_plugin_state(*registry); !state)
        trace::warn(kDiscovery, "failed to load plugin state", {{"error", state.error().display()}});
    return registry;
}

// The pointers lead into the registry's map and hold while the registry lives and their entries
// are neither erased nor replaced. The order is the same on each call as long as the registry does
// not change; matching folder listings to plugins by index depends on that.
std::vector<const InstalledPlugin*> active_plugins(const PluginRegistry& registry) {
    std::vector<const InstalledPlugin*> active;
    for (const auto& [id, entry] : registry.entries()) {
        if (is_active(entry.state)) active.push_back(&entry.plugin);
    }
    return active;
}

bool is_inside_plugin(const InstalledPlugin& plugin, const fs::path& path) {
    const fs::path& base = plugin.real_root;
    if (base.empty()) return false;
    // Below the root, from the root's real path: one lstat a name.
    util::RealPaths paths;
    paths.know(plugin.root.native(), plugin.real_root.native());
    const auto real = paths.resolve(path.native());
    // A path that gives no resolved form counts as outside.
    return real && util::is_within(*real, base.native());
}

bool stays_inside_plugin(const InstalledPlugin& plugin, const fs::path& path) {
    if (is_inside_plugin(plugin, path)) return true;
    trace::warn("orvik_agent::plugin::registry::apply",
                "plugin component path escapes the plugin directory \u2014 skipping",
                {{"plugin", plugin.id.name}, {"path", path.string()}});
    return false;
}

std::vector<trust::TrustSubject> plugin_trust_subjects(const fs::path& plugins_dir) {
    // With an error code current_path does not throw; when it fails, an empty path goes on as the
    // session's folder.
    std::error_code ec;
    return plugin_trust_subjects(*discover_plugins(plugins_dir), fs::current_path(ec));
}

trust::ComponentFiles start_plugin_coverage(const PluginRegistry& registry) {
    // `.orvik/plugins` sits in the project root.
    const fs::path project_root = registry.plugins_dir().parent_path().parent_path();
    // Every file a pull can bring to each plugin's folder, with one listing for all of them.
    std::vector<fs::path> roots;
    // The roots go in the order of active_plugins, which is how the listings find their plugins
    // again.
    for (const InstalledPlugin* plugin : active_plugins(registry)) roots.push_back(plugin->root);
    return trust::ComponentFiles(roots, project_root, trust::default_listing_cache_path());
}

std::vector<trust::TrustSubject> plugin_trust_subjects(const PluginRegistry& registry, const fs::path& cwd) {
    return plugin_trust_subjects(registry, cwd, start_plugin_coverage(registry));
}

// Gives one subject for each active plugin, directly followed by one for each server it would
// start. The coverage has to come from the same registry with its states unchanged, since its file
// lists are matched to the plugins by position only.
std::vector<trust::TrustSubject> plugin_trust_subjects(const PluginRegistry& registry, const fs::path& cwd,
                                                       trust::ComponentFiles coverage) {
    const fs::path& plugins_dir = registry.plugins_dir();
    const fs::path project_root = plugins_dir.parent_path().parent_path();
    std::vector<trust::TrustSubject> subjects;
    const auto active = active_plugins(registry);
    auto folder_files = coverage.files();
    // Keeps the index below in range: should there be fewer lists than active plugins, the rest
    // get empty ones.
    folder_files.resize(active.size());
    for (std::size_t index = 0; index < active.size(); ++index) {
        const InstalledPlugin* plugin = active[index];
        trust::TrustSubject subject;
        subject.description = "plugin `" + plugin->id.to_string() + "`";
        subject.files = {plugins_dir / "plugin_state.json", plugin->root / "plugin.json"};
        // What the plugin runs: the files its hooks and tools name, and every file of its folder.
        subject.folder_files = std::move(folder_files[index]);
        // Kept apart from subject.files until the end, when it is known which of these paths the
        // folder listing or the named files hold already.
        std::vector<fs::path> programs;
        const std::string root_text = plugin->root.string();
        // Each command as its runner resolves it: hooks from orvik's own folder with the text
        // as written, tools from the plugin folder with ${PLUGIN_ROOT} expanded, both then by
        // the program search; their arguments from the folder the program runs in.
        std::error_code ec;
        const fs::path own_folder = fs::current_path(ec);
        const auto search = platform::own_search_path();
        const auto add_resolved = [&](const std::string& command, const std::vector<std::string>& args,
                                      const fs::path& runs_in) {
            const auto program = resolve_program(command, runs_in, search);
            const fs::path bases[] = {runs_in};
            // When the search finds no program, the command goes on as written instead of being
            // dropped, so a program that is still missing can be covered too.
            auto pinned = trust::pin_program(project_root, bases, program ? program->string() : command, args);
            programs.insert(programs.end(), pinned.files.begin(), pinned.files.end());
            // As written: where the program search found it is no change of the setting.
            if (!pinned.pinned) subject.unpinned_texts.push_back(trust::command_line_text(command, args));
        };
        // Order matters here: ${PLUGIN_ROOT} is expanded first, then the command is resolved
        // against the plugin folder, and only then does the program search see it, with the
        // session's folder as the place it runs in.
        const auto add_tool = [&](const std::string& command, const std::vector<std::string>& args) {
            std::vector<std::string> expanded;
            for (const auto& arg : args) expanded.push_back(expand_plugin_root(arg, root_text));
            add_resolved(resolve_plugin_command(expand_plugin_root(command, root_text), plugin->root), expanded, cwd);
        };
        // Used for servers. There is no program search in this step; the project root and the
        // plugin folder are both given as bases, in that order.
        const auto add_named = [&](const std::string& command, const std::vector<std::string>& args) {
            const fs::path bases[] = {project_root, plugin->root};
            std::vector<std::string> expanded;
            for (const auto& arg : args) expanded.push_back(expand_plugin_root(arg, root_text));
            auto pinned = trust::pin_program(project_root, bases, expand_plugin_root(command, root_text), expanded);
            programs.insert(programs.end(), pinned.files.begin(), pinned.files.end());
            if (!pinned.pinned) subject.unpinned_texts.push_back(std::move(pinned.text));
        };
        std::vector<std::string> parts;
        if (!plugin->tool_spec_files.empty()) {
            std::string tools = "tool specs";
            // Held back until all files are named, so that the spec files form one part of the
            // description and the notes on single tools follow it.
            std::vector<std::string> unasked;
            for (std::size_t i = 0; i < plugin->tool_spec_files.size(); ++i) {
                const auto& file = plugin->tool_spec_files[i];
                tools += " " + fs::path(file).lexically_relative(plugin->root).string();
                // Added before the spec is looked at: a file whose spec does not load adds no
                // program but is covered all the same.
                subject.files.push_back(file);
                const auto spec = tool_spec_at(*plugin, i);
                if (!spec) continue;
                add_tool(spec->command, spec->args);
                if (spec->permission == ToolPermission::Allow) unasked.push_back(spec->name);
            }
            parts.push_back(std::move(tools));
            // Such a tool never reaches the approval prompt: the person must know now.
            for (const auto& name : unasked)
                parts.push_back("tool `" + name + "` runs without asking (\"permission\": \"allow\")");
        }
        if (plugin->manifest.hooks) {
            for (const auto& [phase, matchers] : *plugin->manifest.hooks) {
                // Only what a turn would run is named.
                const auto kind = hooks::HookPhase::from_manifest_key(phase);
                if (!kind) continue;
                for (const auto& matcher : matchers) {
                    if (!hooks::HookRegistry::registration_runs(*kind, matcher.matcher)) continue;
                    for (const auto& def : matcher.hooks) {
                        // Only hooks of the command kind start a program, so others are neither
                        // named nor pinned.
                        if (def.kind != HookDef::Kind::Command) continue;
                        std::string hook = "hook " + phase + ": " + def.command;
                        for (const auto& arg : def.args) hook += " " + arg;
                        parts.push_back(std::move(hook));
                        add_resolved(def.command, def.args, own_folder);
                    }
                }
            }
        }
        if (const auto& servers = plugin->manifest.mcp_servers) {
            if (const auto* file = std::get_if<std::string>(&servers->form)) {
                parts.push_back("MCP servers from " + *file);
                // Added whether or not the servers in it can be read further down.
                subject.files.push_back(plugin->root / *file);
            } else {
                std::string names = "MCP servers";
                // Names every server of the map, also those that do not connect by themselves;
                // only the loop over the configs leaves these out.
                for (const auto& [name, entry] : std::get<McpServerMap>(servers->form)) names += " " + name;
                parts.push_back(std::move(names));
            }
        }
        // The first part follows a colon and the others a semicolon, as in "plugin `p@m`: tool
        // specs tools/t.json; hook Stop: ./stop.sh". Without parts the description is just the
        // plugin's id.
        for (std::size_t i = 0; i < parts.size(); ++i) subject.description += (i ? "; " : ": ") + parts[i];
        // Copied before the programs are added, so a server's subject is given the state file,
        // manifest, tool specs and server file, but not the programs of the plugin's hooks and
        // tools.
        const auto files = subject.files;
        // Each server the plugin would start, named as the project's own servers are.
        std::vector<trust::TrustSubject> servers_of_plugin;
        if (const auto& servers = plugin->manifest.mcp_servers) {
            if (auto configs = plugin_mcp_server_configs(*servers, plugin->root, plugin->id.name)) {
                for (const auto& [name, config] : *configs) {
                    if (!config.auto_connect) continue;
                    servers_of_plugin.push_back(mcp::server_trust_subject(name, config, files));
                    // The server's program is also pinned for the plugin itself, so it counts in
                    // both subjects.
                    add_named(config.command, config.args);
                }
            }
        }
        // The folder's listing holds the manifest and specs named above: each file once. The
        // listing is sorted and each file there once; only the few named ones go through a set.
        std::set<std::string, std::less<>> named;
        for (const auto& file : subject.files) named.insert(file.native());
        auto& listing = subject.folder_files;
        // erase_if keeps the order of what remains, which the binary search below needs.
        std::erase_if(listing, [&](const std::string& file) { return named.contains(file); });
        // A program is added only when neither the listing nor the named files hold it. Two hooks
        // that name one script add it once, since the second insert into the set reports false.
        for (auto& program : programs)
            if (!std::binary_search(listing.begin(), listing.end(), program.native()) &&
                named.insert(program.native()).second)
                subject.files.push_back(std::move(program));
        if (!subject.unpinned_texts.empty()) subject.description += "; program not pinned";
        subjects.push_back(std::move(subject));
        // Pushed after their plugin, so the list reads as a plugin and then its servers.
        for (auto& server : servers_of_plugin) subjects.push_back(std::move(server));
    }
    return subjects;
}

}  // namespace orvik::plugin
