/*
 * Turns the text of a plugin manifest, or an MCP server map that is already parsed, into typed
 * structs, stopping at the first error. ManifestReader walks the located document from the top:
 * methods for objects with fixed fields check them with record(), then read the members one by one
 * and pass nested values on with a longer pointer. The choice between member() and present()
 * decides whether an explicit null is an error or counts as absent. Environment and header values
 * are registered as secrets during the walk, so decoding has an effect beyond its result.
 */
#include "plugins/manifest.hpp"

#include "plugins/decode.hpp"
#include "sanitize/sanitize.hpp"

// Assigns the value of a decoding step, or returns its error.
#define ORVIK_TRY_SET(target, expr)                              \
    do {                                                         \
        auto try_result_ = (expr);                               \
        if (!try_result_) return std::unexpected(try_result_.error()); \
        target = std::move(*try_result_);                        \
    } while (0)

namespace orvik::plugin {

namespace {

using nlohmann::json;
using Error = orvik::json::ParseError;
template <class T>
using R = std::expected<T, Error>;

// Returns a pointer into the parsed document, or nullptr when the key is absent. An explicit null
// is returned as a value, so a typed read of it then fails with "invalid type: null".
const json* member(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member that may be absent or null: nullptr for both.
const json* present(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// Inherits a reference to the document, not a copy, so the document has to outlive the reader.
class ManifestReader : public Decoder {
public:
    using Decoder::Decoder;

    R<PluginManifest> manifest() const {
        const json& root = this->root();
        // The empty pointer addresses the root, so the first child is "/name" and not "//name".
        const std::string at;
        // This list only serves the check for repeats; keys missing from it are ignored, not
        // refused. A field that is read below but not listed here could occur twice without an
        // error.
        if (auto ok = record(root, "struct PluginManifest", at,
                             {"name", "version", "description", "author", "homepage", "repository", "license",
                              "keywords", "dependencies", "tools", "hooks", "skills", "agents", "mcpServers",
                              "lspServers", "promptSections", "outputStyles", "settings", "userConfig"});
            !ok) {
            return std::unexpected(ok.error());
        }
        PluginManifest m;
        const auto p = [&](std::string_view key) { return child_pointer(at, key); };
        // An absent name leaves the field at its default and is no error at this level, but a null
        // name is refused.
        if (const json* v = member(root, "name")) ORVIK_TRY_SET(m.name, string(*v, p("name")));
        // The first pair fixes the type of the whole list, so a field added here must have the
        // same type as `version`. Each target is written through its pointer into `m`.
        for (auto [key, field] : {std::pair{"version", &m.version}, {"description", &m.description},
                                  {"homepage", &m.homepage}, {"repository", &m.repository}, {"license", &m.license}}) {
            if (const json* v = present(root, key)) ORVIK_TRY_SET(*field, string(*v, p(key)));
        }
        if (const json* v = present(root, "author")) ORVIK_TRY_SET(m.author, author(*v, p("author")));
        // `keywords` and `dependencies` go through member(), so null is an error for them, unlike
        // for the lists that follow.
        if (const json* v = member(root, "keywords")) ORVIK_TRY_SET(m.keywords, strings(*v, p("keywords")));
        if (const json* v = member(root, "dependencies")) ORVIK_TRY_SET(m.dependencies, dependencies(*v, p("dependencies")));
        // For these lists null means the same as leaving the key out, and the field keeps its
        // default.
        for (auto [key, field] : {std::pair{"tools", &m.tools}, {"skills", &m.skills}, {"agents", &m.agents},
                                  {"promptSections", &m.prompt_sections}, {"outputStyles", &m.output_styles}}) {
            if (const json* v = present(root, key)) ORVIK_TRY_SET(*field, strings(*v, p(key)));
        }
        if (const json* v = present(root, "hooks")) ORVIK_TRY_SET(m.hooks, hooks(*v, p("hooks")));
        if (const json* v = present(root, "mcpServers")) ORVIK_TRY_SET(m.mcp_servers, mcp_servers(*v, p("mcpServers")));
        if (const json* v = present(root, "lspServers")) ORVIK_TRY_SET(m.lsp_servers, lsp_servers(*v, p("lspServers")));
        if (const json* v = present(root, "settings")) {
            if (!v->is_object()) return std::unexpected(invalid_type(*v, "a map", p("settings")));
            // Creating the map before filling it keeps `"settings": {}` apart from a manifest
            // without settings. The values are stored as raw JSON and their types are not checked.
            auto& settings = m.settings.emplace();
            for (const auto& [key, setting] : v->items()) settings.emplace(key, setting);
        }
        if (const json* v = present(root, "userConfig")) ORVIK_TRY_SET(m.user_config, user_config(*v, p("userConfig")));
        return m;
    }

    // Only `command` is required. The optional members are read with member(), so `"timeoutMs":
    // null` is an error and does not select the default.
    R<McpServerEntry> mcp_server(const json& value, const std::string& at) const {
        // `headers` is left out of the known keys, so repeating it is no error.
        if (auto ok = record(value, "struct McpServerEntry", at, {"command", "args", "env", "autoConnect", "timeoutMs"});
            !ok) {
            return std::unexpected(ok.error());
        }
        McpServerEntry entry;
        const json* command = member(value, "command");
        if (!command) return std::unexpected(missing("command", at));
        ORVIK_TRY_SET(entry.command, string(*command, child_pointer(at, "command")));
        if (const json* v = member(value, "args")) ORVIK_TRY_SET(entry.args, strings(*v, child_pointer(at, "args")));
        if (const json* v = member(value, "env")) ORVIK_TRY_SET(entry.env, env_map(*v, child_pointer(at, "env")));
        // Skipped as a key, but a key it may hold is masked all the same.
        if (const json* v = member(value, "headers")) sanitize::register_secrets(*v);
        if (const json* v = member(value, "autoConnect"))
            ORVIK_TRY_SET(entry.auto_connect, boolean(*v, child_pointer(at, "autoConnect")));
        if (const json* v = member(value, "timeoutMs"))
            ORVIK_TRY_SET(entry.timeout_ms, u64(*v, child_pointer(at, "timeoutMs")));
        return entry;
    }

    R<McpServerMap> mcp_server_map(const json& value, const std::string& at) const {
        if (!value.is_object()) return std::unexpected(invalid_type(value, "a map", at));
        McpServerMap servers;
        for (const auto& [name, entry] : value.items()) {  // sorted by name
            // The macro evaluates its target only after the decoding has succeeded, so a failing
            // entry adds no key. As the names come in sorted order, the error reported is that of
            // the first bad name, not of the first one in the text.
            ORVIK_TRY_SET(servers[name], mcp_server(entry, child_pointer(at, name)));
        }
        return servers;
    }

private:
    // `name` is required and may not be null, whereas a null `email` or `url` counts as absent.
    R<PluginAuthor> author(const json& value, const std::string& at) const {
        if (auto ok = record(value, "struct PluginAuthor", at, {"name", "email", "url"}); !ok)
            return std::unexpected(ok.error());
        PluginAuthor author;
        const json* name = member(value, "name");
        if (!name) return std::unexpected(missing("name", at));
        ORVIK_TRY_SET(author.name, string(*name, child_pointer(at, "name")));
        if (const json* v = present(value, "email")) ORVIK_TRY_SET(author.email, string(*v, child_pointer(at, "email")));
        if (const json* v = present(value, "url")) ORVIK_TRY_SET(author.url, string(*v, child_pointer(at, "url")));
        return author;
    }

    R<std::vector<DependencyRef>> dependencies(const json& value, const std::string& at) const {
        if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence", at));
        std::vector<DependencyRef> refs;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const json& element = value[i];
            const auto where = child_pointer(at, i);
            if (element.is_string()) {
                // A plain string is kept whole as the name, without looking for a marketplace
                // inside it.
                refs.push_back({element.get<std::string>(), std::nullopt});
                continue;
            }
            const json* name = element.is_object() ? member(element, "name") : nullptr;
            const json* marketplace = element.is_object() ? member(element, "marketplace") : nullptr;
            // The object form needs both members, each a string and given once. Whatever goes
            // wrong, record()'s own error is dropped for the one message below, because the
            // element fits neither form. So `{"name":"a"}` and `5` are reported with the same
            // words, each at its own index.
            if (!record(element, "", where, {"name", "marketplace"}) || !name || !name->is_string() || !marketplace ||
                !marketplace->is_string()) {
                return std::unexpected(fail("data did not match any variant of untagged enum DependencyRef", where));
            }
            refs.push_back({name->get<std::string>(), marketplace->get<std::string>()});
        }
        return refs;
    }

    R<HookDef> hook_def(const json& value, const std::string& at) const {
        // Only `type` is checked for repeats at this point, because which other keys count depends
        // on its value.
        if (auto ok = record(value, "internally tagged enum HookDef", at, {"type"}); !ok)
            return std::unexpected(ok.error());
        const json* type = member(value, "type");
        if (!type) return std::unexpected(missing("type", at));
        HookDef def;
        std::string tag;
        ORVIK_TRY_SET(tag, string(*type, child_pointer(at, "type")));
        // A hook type that is not known here is accepted, whatever else the object holds:
        // `{"type":"x","args":5}` decodes, although 5 would be refused in a command hook.
        if (tag != "command") return def;  // Unknown: the other keys are read past
        def.kind = HookDef::Kind::Command;
        // The second pass looks for repeats among the keys of a command hook. Its expected text
        // can be empty because the first pass has already established that the value is an object.
        if (auto ok = record(value, "", at, {"command", "args", "timeout"}); !ok) return std::unexpected(ok.error());
        const json* command = member(value, "command");
        if (!command) return std::unexpected(missing("command", at));
        ORVIK_TRY_SET(def.command, string(*command, child_pointer(at, "command")));
        if (const json* v = member(value, "args")) ORVIK_TRY_SET(def.args, strings(*v, child_pointer(at, "args")));
        // The number is stored as it stands, without conversion: a `timeout` of 5000 becomes a
        // timeout_ms of 5000.
        if (const json* v = member(value, "timeout")) ORVIK_TRY_SET(def.timeout_ms, u64(*v, child_pointer(at, "timeout")));
        return def;
    }

    R<HookMatcher> hook_matcher(const json& value, const std::string& at) const {
        if (auto ok = record(value, "struct HookMatcher", at, {"matcher", "hooks"}); !ok)
            return std::unexpected(ok.error());
        HookMatcher matcher;
        // A null matcher counts as none given, but `hooks` has to be there, even if it is an empty
        // list.
        if (const json* v = present(value, "matcher")) ORVIK_TRY_SET(matcher.matcher, string(*v, child_pointer(at, "matcher")));
        const json* hooks = member(value, "hooks");
        if (!hooks) return std::unexpected(missing("hooks", at));
        const auto hooks_at = child_pointer(at, "hooks");
        if (!hooks->is_array()) return std::unexpected(invalid_type(*hooks, "a sequence", hooks_at));
        for (std::size_t i = 0; i < hooks->size(); ++i) {
            HookDef def;
            // Decoding into a local first means that a hook joins the list only when it is
            // complete.
            ORVIK_TRY_SET(def, hook_def((*hooks)[i], child_pointer(hooks_at, i)));
            matcher.hooks.push_back(std::move(def));
        }
        return matcher;
    }

    R<std::map<std::string, std::vector<HookMatcher>>> hooks(const json& value, const std::string& at) const {
        if (!value.is_object()) return std::unexpected(invalid_type(value, "a map", at));
        std::map<std::string, std::vector<HookMatcher>> phases;
        for (const auto& [phase, list] : value.items()) {
            const auto list_at = child_pointer(at, phase);
            if (!list.is_array()) return std::unexpected(invalid_type(list, "a sequence", list_at));
            // Indexing creates the entry even for an empty list, so a phase written as `[]` is
            // still present in the result. Phase names are taken as they are, without a check
            // against a known set.
            auto& matchers = phases[phase];
            for (std::size_t i = 0; i < list.size(); ++i) {
                HookMatcher matcher;
                ORVIK_TRY_SET(matcher, hook_matcher(list[i], child_pointer(list_at, i)));
                matchers.push_back(std::move(matcher));
            }
        }
        return phases;
    }

    R<McpServersConfig> mcp_servers(const json& value, const std::string& at) const {
        // A string is kept unread as the alternative form; nothing is opened or resolved here.
        if (value.is_string()) return McpServersConfig{value.get<std::string>()};
        auto servers = mcp_server_map(value, at);
        // The precise error from inside the map is replaced by one at the `mcpServers` value,
        // since neither form matched. A server without a command is thus reported here as a
        // mismatch, whereas decode_mcp_server_map reports the missing field at the server's own
        // position. Secrets registered before the failure stay registered.
        if (!servers) return std::unexpected(fail("data did not match any variant of untagged enum McpServersConfig", at));
        return McpServersConfig{std::move(*servers)};
    }

    // Needs both `command` and `extensionToLanguage`; the map may be empty but not absent or null.
    R<LspServerEntry> lsp_server(const json& value, const std::string& at) const {
        if (auto ok = record(value, "struct LspServerEntry", at,
                             {"command", "args", "extensionToLanguage", "transport", "env"});
            !ok) {
            return std::unexpected(ok.error());
        }
        LspServerEntry entry;
        const json* command = member(value, "command");
        if (!command) return std::unexpected(missing("command", at));
        ORVIK_TRY_SET(entry.command, string(*command, child_pointer(at, "command")));
        if (const json* v = member(value, "args")) ORVIK_TRY_SET(entry.args, strings(*v, child_pointer(at, "args")));
        const json* languages = member(value, "extensionToLanguage");
        if (!languages) return std::unexpected(missing("extensionToLanguage", at));
        ORVIK_TRY_SET(entry.extension_to_language, string_map(*languages, child_pointer(at, "extensionToLanguage")));
        if (const json* v = member(value, "transport")) ORVIK_TRY_SET(entry.transport, string(*v, child_pointer(at, "transport")));
        if (const json* v = member(value, "env")) ORVIK_TRY_SET(entry.env, env_map(*v, child_pointer(at, "env")));
        return entry;
    }

    R<LspServersConfig> lsp_servers(const json& value, const std::string& at) const {
        if (value.is_string()) return LspServersConfig{value.get<std::string>()};
        // Both ways of failing, a value that is neither string nor object and an entry that does
        // not decode, share this one error at the position of the whole value.
        const auto mismatch = [&] {
            return std::unexpected(fail("data did not match any variant of untagged enum LspServersConfig", at));
        };
        if (!value.is_object()) return mismatch();
        std::map<std::string, LspServerEntry> servers;
        for (const auto& [name, entry] : value.items()) {
            auto decoded = lsp_server(entry, child_pointer(at, name));
            if (!decoded) return mismatch();
            servers.emplace(name, std::move(*decoded));
        }
        return LspServersConfig{std::move(servers)};
    }

    R<UserConfigOptionType> option_type(const json& value, const std::string& at) const {
        static constexpr std::pair<std::string_view, UserConfigOptionType> kWords[] = {
            {"string", UserConfigOptionType::String},       {"number", UserConfigOptionType::Number},
            {"boolean", UserConfigOptionType::Boolean},     {"directory", UserConfigOptionType::Directory},
            {"file", UserConfigOptionType::File}};
        // The same wording serves a value that is not a string and a string that is not in the
        // table, so it has to be kept in step with kWords.
        constexpr std::string_view kExpected = "one of `string`, `number`, `boolean`, `directory`, `file`";
        if (!value.is_string()) return std::unexpected(invalid_type(value, kExpected, at));
        for (const auto& [word, type] : kWords) {
            // The comparison is exact, so "String" is an unknown variant.
            if (value == word) return type;
        }
        return std::unexpected(fail("unknown variant `" + value.get<std::string>() + "`, expected " + std::string(kExpected), at));
    }

    R<UserConfigOption> user_option(const json& value, const std::string& at) const {
        if (auto ok = record(value, "struct UserConfigOption", at,
                             {"type", "title", "description", "required", "default", "sensitive", "min", "max"});
            !ok) {
            return std::unexpected(ok.error());
        }
        UserConfigOption option;
        // The required members are looked up first but their absence is reported only at the end.
        // A wrong value in any member therefore wins over a missing one: with `"min":"x"` and no
        // `type`, the error is about `min`.
        const json* type = member(value, "type");
        const json* title = member(value, "title");
        const json* description = member(value, "description");
        if (type) ORVIK_TRY_SET(option.type, option_type(*type, child_pointer(at, "type")));
        if (title) ORVIK_TRY_SET(option.title, string(*title, child_pointer(at, "title")));
        if (description) ORVIK_TRY_SET(option.description, string(*description, child_pointer(at, "description")));
        if (const json* v = member(value, "required")) ORVIK_TRY_SET(option.required, boolean(*v, child_pointer(at, "required")));
        // The default is kept as raw JSON and not compared with the option's type, so a string
        // default on a number option passes this step. A null default counts as none.
        if (const json* v = present(value, "default")) option.default_value = *v;
        if (const json* v = member(value, "sensitive")) ORVIK_TRY_SET(option.sensitive, boolean(*v, child_pointer(at, "sensitive")));
        // Each bound is optional by itself, and their order is not checked here.
        if (const json* v = present(value, "min")) ORVIK_TRY_SET(option.min, number(*v, child_pointer(at, "min")));
        if (const json* v = present(value, "max")) ORVIK_TRY_SET(option.max, number(*v, child_pointer(at, "max")));
        // When several required members are missing, the first in this order is the one reported.
        if (!type) return std::unexpected(missing("type", at));
        if (!title) return std::unexpected(missing("title", at));
        if (!description) return std::unexpected(missing("description", at));
        return option;
    }

    // Option names are free; each one becomes a key in the result, and in the pointer used for
    // errors inside its option.
    R<std::map<std::string, UserConfigOption>> user_config(const json& value, const std::string& at) const {
        if (!value.is_object()) return std::unexpected(invalid_type(value, "a map", at));
        std::map<std::string, UserConfigOption> options;
        for (const auto& [name, option] : value.items()) {
            ORVIK_TRY_SET(options[name], user_option(option, child_pointer(at, name)));
        }
        return options;
    }
};

}  // namespace

std::expected<PluginManifest, orvik::json::ParseError> parse_plugin_manifest(std::string_view text) {
    auto document = orvik::json::parse_located(text);
    if (!document) return std::unexpected(document.error());
    // The reader refers to `document`, which lives until this function returns; the manifest is
    // returned as a value of its own.
    return ManifestReader(*document).manifest();
}

std::expected<McpServerMap, orvik::json::ParseError> decode_mcp_server_map(const orvik::json::LocatedDocument& document,
                                                                     const std::string& pointer) {
    // The pointer must lead to an existing value, because at() throws when it does not. An empty
    // pointer stands for the whole document.
    const json& value = pointer.empty() ? document.value : document.value.at(json::json_pointer(pointer));
    // The reader gets the whole document along with the pointer, not just the part, so positions
    // and repeated keys still refer to the full text.
    return ManifestReader(document).mcp_server_map(value, pointer);
}

}  // namespace orvik::plugin
