/*
 * Hands the components of each active plugin to the registries the runtime is built from. For one
 * plugin the kinds are handled in a fixed order, and each loader returns whether its component
 * made it, which goes into a tally. Loaders trace the details of a failure themselves and carry
 * on, so a broken component costs only itself; the caller sees at most one Degraded error per
 * plugin. File paths are checked to stay within the plugin folder before their contents are used.
 */
#include "plugins/apply.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "mcp/bridge.hpp"
#include "plugins/command_hook.hpp"
#include "plugins/command_tool.hpp"
#include "plugins/mcp_servers.hpp"
#include "skills/loader.hpp"
#include "trace/trace.hpp"
#include "util/os_error.hpp"
#include "util/read_file.hpp"
#include "util/truncate.hpp"
#include "util/utf8.hpp"

namespace orvik::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvik_agent::plugin::registry::apply";

// A plugin component's components counted against what its manifest declares.
struct Tally {
    std::size_t declared = 0;
    std::size_t loaded = 0;
    // Every component passes through here exactly once, so `loaded` cannot exceed `declared`.
    void count(bool ok) {
        ++declared;
        if (ok) ++loaded;
    }
};

bool load_tool(const InstalledPlugin& plugin, std::size_t index, tool::ToolRegistry& tools) {
    const auto& name = plugin.id.name;
    // `index` must be below the size of tool_spec_files; the same index then selects the spec to
    // parse.
    const fs::path& path = plugin.tool_spec_files[index];
    if (!stays_inside_plugin(plugin, path)) return false;
    auto spec = tool_spec_at(plugin, index);
    if (!spec) {
        trace::warn(kTarget, "failed to load plugin tool",
                    {{"plugin", name}, {"tool", path.string()}, {"error", spec.error().display()}});
        return false;
    }
    // The prefix keeps tools of different plugins apart: tool "log" of plugin "git" becomes
    // "plugin__git__log". The name check has to follow, because the full name is the one the model
    // is given.
    spec->name = "plugin__" + name + "__" + spec->name;
    if (!mcp::is_model_tool_name(spec->name)) {
        trace::warn(kTarget, "plugin tool name is not a valid model tool name \u2014 skipping",
                    {{"plugin", name}, {"tool", spec->name}});
        return false;
    }
    // A refusal by the registry counts as a component that did not load.
    return tool::register_external_tool(tools, build_plugin_command_tool(std::move(*spec), plugin.root));
}

bool load_mcp_servers(const InstalledPlugin& plugin, const McpServersConfig& servers, mcp::McpManager& manager) {
    // Only the string form names a file, so only that form has a path to check; it is taken
    // relative to the plugin's root.
    if (const auto* file = std::get_if<std::string>(&servers.form);
        file && !stays_inside_plugin(plugin, plugin.root / *file)) {
        return false;
    }
    if (auto added = load_plugin_mcp_config(manager, servers, plugin.root, plugin.id.name); !added) {
        trace::warn(kTarget, "failed to register plugin MCP servers",
                    {{"plugin", plugin.id.name}, {"error", added.error().display()}});
        return false;
    }
    return true;
}

// Nothing is registered for a style. It counts as loaded when its file exists inside the plugin
// folder, so a valid style does not mark the plugin as degraded.
bool output_style_exists(const InstalledPlugin& plugin, const std::string& style, const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        trace::warn(kTarget, "plugin output style file not found", {{"plugin", plugin.id.name}, {"style", style}});
        return false;
    }
    if (!stays_inside_plugin(plugin, path)) return false;
    trace::info(kTarget, "plugin output style available (not yet wired into the agent runtime)",
                {{"plugin", plugin.id.name}, {"style", style}});
    return true;
}

// The result covers the whole path, not single skills: a directory that lists without error counts
// as loaded even when it holds no skill.
bool load_skills(const InstalledPlugin& plugin, const fs::path& path, skills::SkillRegistry& registry) {
    const skills::SkillSource source{plugin.id.name, plugin.id.marketplace};
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        if (!stays_inside_plugin(plugin, path)) return false;
        // The directory passed the check, but a link inside it may still lead elsewhere, so the
        // loader is given the same check for each file.
        auto found =
            skills::load_skills_from_dir(path, [&](const fs::path& file) { return stays_inside_plugin(plugin, file); });
        if (!found) {
            trace::warn(kTarget, "failed to load plugin skills from directory",
                        {{"plugin", plugin.id.name}, {"path", path.string()}, {"error", found.error().message()}});
            return false;
        }
        for (auto& skill : *found) {
            // Directory loading is not told the source, so it is filled in here; the single-file
            // route below passes it to the loader instead.
            skill.source = source;
            registry.insert(std::move(skill));
        }
        return true;
    }
    // Exactly ".md": an upper-case extension or a missing path is ignored without a word.
    if (!fs::is_regular_file(path, ec) || path.extension() != ".md") return false;
    if (!stays_inside_plugin(plugin, path)) return false;
    auto skill = skills::load_skill_file(path, source);
    if (!skill) {
        trace::warn(kTarget, "failed to parse plugin skill file", {{"plugin", plugin.id.name}, {"path", path.string()}});
        return false;
    }
    registry.insert(std::move(*skill));
    return true;
}

// A plugin section is fixed text, but two of them may share a name (two files
// with one stem): rendered afresh, each shows its own text instead of the
// first one's cached under that name.
class PluginSection final : public prompt::PromptSection {
public:
    PluginSection(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
    std::string name() const override { return name_; }
    bool is_dynamic() const override { return true; }
    std::string render(const prompt::RenderContext&) const override { return text_; }

private:
    std::string name_;
    std::string text_;
};

std::string section_name(const InstalledPlugin& plugin, const fs::path& path) {
    auto stem = path.stem().string();
    // The name must be valid text, and a file name on disk need not be. A file style.md of plugin
    // p gives "plugin_p_style"; an undecodable stem gives "plugin_p_unknown".
    if (stem.empty() || !util::is_valid_utf8(stem)) stem = "unknown";
    return fmt::format("plugin_{}_{}", plugin.id.name, stem);
}

enum class SectionRead { Appended, Skipped, Failed };

// The section's text, cut at the skill file cap with a note: the section goes
// into every system prompt, so a huge file must not ride along whole.
std::expected<std::string, std::string> read_section_text(const fs::path& path) {
    // One byte past the cap tells whether a character runs across it.
    auto head = util::read_regular_file_head(path, skills::kMaxSkillFileBytes + 1);
    if (!head) return std::unexpected(head.error().cause(skills::kMaxSkillFileBytes + 1));
    // An empty result without an error is reported as a missing file, which can happen if the file
    // vanishes after the caller's check.
    if (!*head) return std::unexpected(util::os_error_text(ENOENT));
    std::string bytes = std::move((*head)->bytes);
    // The read asked for one byte more than the cap, so a size above the cap means the file is
    // longer than allowed, while a file of exactly the cap is kept whole.
    const bool cut = bytes.size() > skills::kMaxSkillFileBytes;
    // Cut at a character boundary, before the UTF-8 check: a plain resize could split a character
    // and make a valid file look broken. If a three-byte character starts on the last byte within
    // the cap, the text ends one byte short of it.
    if (cut) bytes.resize(util::prefix_bytes(bytes, skills::kMaxSkillFileBytes).size());
    if (!util::is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    // Added after the cut, so the returned text can exceed the cap by the length of this note.
    if (cut) bytes += fmt::format("\n<truncated prompt section after {} bytes>", skills::kMaxSkillFileBytes);
    return bytes;
}

// Reading and appending one prompt-section file.
SectionRead append_section(const InstalledPlugin& plugin, const fs::path& path, prompt::PromptAssembly& sections) {
    std::error_code ec;
    // A missing file is skipped without a trace here, but the caller still counts it as declared,
    // so it surfaces in the Degraded numbers.
    if (!fs::is_regular_file(path, ec)) return SectionRead::Skipped;
    if (!stays_inside_plugin(plugin, path)) return SectionRead::Skipped;
    auto text = read_section_text(path);
    if (!text) {
        trace::warn(kTarget, "failed to read plugin prompt section",
                    {{"plugin", plugin.id.name}, {"section", path.string()}, {"error", text.error()}});
        return SectionRead::Failed;
    }
    // The section text has been checked as UTF-8, and a folder path need not be; the lossy
    // conversion keeps the expanded text valid.
    const auto root = util::from_utf8_lossy(plugin.root.string());
    sections.append(std::make_unique<PluginSection>(section_name(plugin, path), expand_plugin_root(*text, root)));
    return SectionRead::Appended;
}

void apply_plugin(const InstalledPlugin& plugin, const PluginTargets& targets, std::vector<PluginError>& errors) {
    Tally tally;
    const auto& manifest = plugin.manifest;
    for (std::size_t i = 0; i < plugin.tool_spec_files.size(); ++i) tally.count(load_tool(plugin, i, targets.tools));
    // All of a plugin's hooks count as one component, which fails only when not a single hook was
    // registered.
    if (manifest.hooks) tally.count(apply_plugin_hooks(targets.hooks, *manifest.hooks, plugin.id.name) != 0);
    if (manifest.mcp_servers) tally.count(load_mcp_servers(plugin, *manifest.mcp_servers, targets.mcp));
    if (manifest.lsp_servers) {
        trace::info(kTarget, "plugin declares LSP servers \u2014 LSP integration not yet wired into the agent runtime",
                    {{"plugin", plugin.id.name}});
        // Counted as loaded although nothing is started, so declaring LSP servers does not by
        // itself degrade a plugin.
        tally.count(true);
    }
    if (manifest.output_styles) {
        for (std::size_t i = 0; i < manifest.output_styles->size(); ++i) {
            // Relies on output_style_paths holding one entry per declared style, in the same order
            // as the manifest.
            tally.count(output_style_exists(plugin, (*manifest.output_styles)[i], plugin.output_style_paths[i]));
        }
    }
    for (const auto& path : plugin.skill_paths) tally.count(load_skills(plugin, path, targets.skills));
    for (const auto& path : plugin.prompt_section_paths) {
        // Skipped and Failed weigh the same in the tally; they differ only in what was traced.
        tally.count(append_section(plugin, path, targets.sections) == SectionRead::Appended);
    }
    // With two tools, a set of hooks and one skill path declared, one failing tool gives 3 of 4
    // and one error. A plugin that declares nothing adds no error.
    if (tally.declared > 0 && tally.loaded < tally.declared) {
        errors.push_back(PluginError{PluginError::Degraded{plugin.id, tally.loaded, tally.declared}});
    }
}

}  // namespace

// Plugins are applied one at a time in the order active_plugins gives, which decides whose skill
// stays when two share a name.
std::vector<PluginError> apply_plugins(const PluginRegistry& registry, const PluginTargets& targets) {
    std::vector<PluginError> errors;
    for (const InstalledPlugin* plugin : active_plugins(registry)) apply_plugin(*plugin, targets, errors);
    return errors;
}

}  // namespace orvik::plugin
