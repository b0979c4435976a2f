/*
 * Lets a plugin offer a command as a tool: a JSON spec is decoded strictly, turned into a
 * PluginCommandTool, and run once for each call. load_tool_spec_file reads a file and hands its
 * text to parse_tool_spec; the constructor then puts the plugin folder into the command, arguments
 * and environment, so that execute works with finished values. A call sends its arguments as JSON
 * on stdin and expects JSON on stdout. Time-outs, non-zero exits and output that is not JSON come
 * back as tool execution errors.
 */
#include "plugins/command_tool.hpp"

#include <fmt/core.h>

#include "json/writer.hpp"
#include "platform/process.hpp"
#include "plugins/decode.hpp"
#include "tool/harness_tags.hpp"
#include "util/ascii.hpp"
#include "util/read_file.hpp"
#include "util/truncate.hpp"
#include "util/utf8.hpp"

namespace orvik::plugin {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

template <class T>
using R = std::expected<T, orvik::json::ParseError>;

// Returns a pointer into the document, valid as long as that lives, or nullptr for an absent key.
// A key set to null is not absent: its value goes on to the type check.
const json* member(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Stops at the first error. Absent optional fields keep the defaults of ToolSpec, and the required
// ones are checked last, so a spec with a mistyped timeoutMs and no command is told about the
// timeoutMs.
R<ToolSpec> read_spec(const Decoder& d) {
    const json& root = d.root();
    if (auto ok = d.record(root, "struct ToolSpec", "",
                           {"name", "description", "inputSchema", "command", "args", "env", "timeoutMs",
                            "isConcurrencySafe", "permission"});
        !ok) {
        return std::unexpected(ok.error());
    }
    ToolSpec spec;
    for (auto [key, field] : {std::pair{"name", &spec.name}, {"description", &spec.description}}) {
        if (const json* v = member(root, key)) {
            auto text = d.string(*v, child_pointer("", key));
            if (!text) return std::unexpected(text.error());
            *field = std::move(*text);
        }
    }
    // Taken over as it is; whether it is a usable schema is not checked here.
    if (const json* v = member(root, "inputSchema")) spec.input_schema = *v;
    if (const json* v = member(root, "command")) {
        auto text = d.string(*v, "/command");
        if (!text) return std::unexpected(text.error());
        spec.command = std::move(*text);
    }
    if (const json* v = member(root, "args")) {
        auto args = d.strings(*v, "/args");
        if (!args) return std::unexpected(args.error());
        spec.args = std::move(*args);
    }
    if (const json* v = member(root, "env")) {
        auto env = d.env_map(*v, "/env");
        if (!env) return std::unexpected(env.error());
        spec.env = std::move(*env);
    }
    if (const json* v = member(root, "timeoutMs")) {
        auto ms = d.u64(*v, "/timeoutMs");
        if (!ms) return std::unexpected(ms.error());
        spec.timeout_ms = *ms;
    }
    if (const json* v = member(root, "isConcurrencySafe")) {
        auto flag = d.boolean(*v, "/isConcurrencySafe");
        if (!flag) return std::unexpected(flag.error());
        spec.is_concurrency_safe = *flag;
    }
    if (const json* v = member(root, "permission")) {
        constexpr std::string_view kExpected = "one of `allow`, `ask`, `deny`";
        if (!v->is_string()) return std::unexpected(d.invalid_type(*v, kExpected, "/permission"));
        // The words must match exactly, so "Allow" is an unknown variant and not a permission.
        const auto& word = v->get_ref<const std::string&>();
        if (word == "allow") {
            spec.permission = ToolPermission::Allow;
        } else if (word == "ask") {
            spec.permission = ToolPermission::Ask;
        } else if (word == "deny") {
            spec.permission = ToolPermission::Deny;
        } else {
            return std::unexpected(d.fail("unknown variant `" + word + "`, expected " + std::string(kExpected), "/permission"));
        }
    }
    for (const char* required : {"name", "description", "inputSchema", "command"}) {
        if (!member(root, required)) return std::unexpected(d.missing(required, ""));
    }
    return spec;
}

std::string path_text(const fs::path& path) { return util::from_utf8_lossy(path.string()); }

// "exit code: 3", or the code in hex when its top bit is set (a Windows status).
std::string status_text(int code) {
    // Made unsigned so that the top bit can be tested and printed: -1 becomes 0xffffffff, while 3
    // stays decimal.
    const auto bits = static_cast<std::uint32_t>(code);
    if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
    return fmt::format("exit code: {}", code);
}

}  // namespace

std::expected<ToolSpec, orvik::json::ParseError> parse_tool_spec(std::string_view text) {
    auto document = orvik::json::parse_located(text);
    if (!document) return std::unexpected(document.error());
    return read_spec(Decoder(*document));
}

std::expected<ToolSpec, PluginError> load_tool_spec_file(const fs::path& path) {
    const auto failed = [&](const std::string& cause) {
        return std::unexpected(PluginError{PluginError::ManifestParse{path, "failed to read tool spec: " + cause}});
    };
    // Has three outcomes: an error, success without a value, and the text. The second means "not a
    // regular file", and so does an error on a path that is no regular file; an error on a regular
    // file keeps its own cause. Hence the double dereference further down.
    auto bytes = read_plugin_file(path);
    std::error_code ec;
    // Whatever its status says is no regular file (missing, unreachable) is named so.
    if (!bytes ? !fs::is_regular_file(path, ec) : !*bytes) return failed("not a regular file");
    if (!bytes) return failed(bytes.error());
    auto spec = parse_tool_spec(**bytes);
    if (!spec) return std::unexpected(PluginError{PluginError::ManifestParse{path, "invalid JSON: " + spec.error().to_string()}});
    return std::move(*spec);
}

// Goes through the text once from left to right: with the root /p, "${PLUGIN_ROOT}/x" becomes
// "/p/x". The search resumes behind the placeholder in the source text, so an inserted root is
// never searched itself and cannot cause a loop.
std::string expand_plugin_root(std::string_view text, std::string_view root) {
    constexpr std::string_view kPlaceholder = "${PLUGIN_ROOT}";
    std::string out;
    for (std::size_t at = 0;;) {
        const auto found = text.find(kPlaceholder, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, found - at)).append(root);
        at = found + kPlaceholder.size();
    }
}

std::map<std::string, std::string> expand_plugin_root_in_env(const std::map<std::string, std::string>& env,
                                                             std::string_view root) {
    std::map<std::string, std::string> out;
    // Only values are expanded; a placeholder in a variable's name stays as written.
    for (const auto& [name, value] : env) out.emplace(name, expand_plugin_root(value, root));
    return out;
}

// Decides where a command is looked for: "bin/run" and "./run" are taken from the plugin folder, a
// bare "node" is left for the program search, and absolute paths stay unchanged.
std::string resolve_plugin_command(const std::string& command, const fs::path& root) {
    if (command.empty() || fs::path(command).is_absolute()) return command;
    if (command.front() == '.' || command.find_first_of("/\\") != std::string::npos) return path_text(root / command);
    return command;
}

// The initializers move some fields out of the spec; the body reads only those that were left in
// place.
PluginCommandTool::PluginCommandTool(ToolSpec spec, const fs::path& root)
    : name_(std::move(spec.name)),
      description_(tool::defuse_harness_tags(spec.description)),
      input_schema_(std::move(spec.input_schema)),
      timeout_ms_(spec.timeout_ms),
      concurrency_safe_(spec.is_concurrency_safe) {
    const std::string root_text = path_text(root);
    for (const auto& arg : spec.args) args_.push_back(expand_plugin_root(arg, root_text));
    env_ = expand_plugin_root_in_env(spec.env, root_text);
    // Expansion has to come first. "${PLUGIN_ROOT}/bin/x" holds a slash but is not absolute, so
    // resolving it unexpanded would put the root in front of it a second time.
    command_ = resolve_plugin_command(expand_plugin_root(spec.command, root_text), root);
    switch (spec.permission) {
        case ToolPermission::Allow:
            permission_ = tool::PermissionDecision::allow();
            break;
        case ToolPermission::Ask:
            permission_ = tool::PermissionDecision::ask("plugin tool requires approval");
            break;
        case ToolPermission::Deny:
            permission_ = tool::PermissionDecision::deny("plugin tool is configured to deny by default");
            break;
    }
}

ToolDefinition PluginCommandTool::definition() const { return {name_, description_, input_schema_}; }

// The decision was fixed in the constructor, so neither the arguments nor the session can change
// it.
Result<tool::PermissionDecision> PluginCommandTool::check_permission(const json&, const tool::ToolContext&) const {
    return permission_;
}

Result<json> PluginCommandTool::execute(json arguments, tool::ToolContext context) const {
    const auto failure = [&](std::string message) {
        return std::unexpected(AgentError::tool_execution(name_, std::move(message)));
    };
    std::vector<std::string> argv{command_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    // Exactly the session's environment and the spec's own; secrets are dropped by the platform layer.
    platform::EnvMap env = context.env;
    // The spec's variables are written over the session's, so the plugin's value wins where both
    // set the same name.
    for (const auto& [name, value] : env_) env[name] = value;
    // The command runs in the session's directory and not in the plugin's, so a plugin reaches its
    // own files through the expanded placeholder.
    platform::CaptureOptions options{.cwd = context.cwd,
                                     .env = std::move(env),
                                     .keep_secrets = false,
                                     .timeout = std::chrono::milliseconds(timeout_ms_),
                                     .stop = context.stop,
                                     .stdin_data = orvik::json::dump(arguments),
                                     .max_kept_bytes = util::kKeptOutputBytes};
    auto ran = platform::run_and_capture(argv, options);
    if (!ran) {
        if (ran.error().step == platform::ProcessError::Step::Spawn)
            return failure("failed to spawn command '" + command_ + "': " + ran.error().cause);
        return failure("I/O error: " + ran.error().message);
    }
    // Comes before the exit code, since a process ended at the limit would otherwise be reported
    // by a status that hides the reason.
    if (ran->timed_out) return failure(fmt::format("tool timed out after {}ms", timeout_ms_));
    // Any non-zero code discards stdout, even valid JSON, and reports the trimmed and shortened
    // stderr instead.
    if (ran->exit_code != 0) {
        const auto err = util::from_utf8_lossy(ran->stderr_data);
        return failure(fmt::format("tool exited with status {}: {}", status_text(ran->exit_code),
                                   util::truncate_output(util::trim_ascii_space(err))));
    }
    // Tested before parsing: output cut in the middle would otherwise be reported as a syntax
    // error that the tool did not make.
    if (ran->stdout_cut)
        return failure(fmt::format("invalid JSON output: more than {} bytes", util::kKeptOutputBytes));
    // The whole output must be JSON, so a tool with nothing to return still has to print a value
    // such as null.
    auto value = orvik::json::parse_strict(ran->stdout_data);
    if (!value) return failure("invalid JSON output: " + value.error().to_string());
    // What reaches the model is cut as a shell command's output is.
    if (auto text = orvik::json::dump(*value);
        text.size() > util::kOutputCharLimit && util::truncate_chars(text, util::kOutputCharLimit).size() < text.size())
        return json(util::truncate_output(text));
    // Only a result within the limit keeps its structure; a longer one was returned above as a
    // JSON string, because shortened JSON text no longer parses.
    return std::move(*value);
}

std::shared_ptr<PluginCommandTool> build_plugin_command_tool(ToolSpec spec, const fs::path& root) {
    return std::make_shared<PluginCommandTool>(std::move(spec), root);
}

}  // namespace orvik::plugin
