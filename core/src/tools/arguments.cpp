// Argument lookups shared by the file tools.
#include "tools/arguments.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvik::tools {

// Reads tool arguments out of JSON and turns bad input into validation errors. A file argument
// passes through in stages: the text is found and checked for NUL, resolved against the working
// directory, then resolved as a tool path, and the first failure ends the chain. The result pairs
// the text as given with the final path.
Result<FileArg> resolve_file_arg(const nlohmann::json& args, const fs::path& cwd) {
    auto text = path_string_arg(args, {"file_path", "path"});
    if (!text) return std::unexpected(text.error());
    auto lexical = tool::resolve_in_cwd(cwd, *text);
    if (!lexical) return std::unexpected(lexical.error());
    auto path = tool::resolve_tool_path(cwd, *lexical);
    if (!path) return std::unexpected(path.error());
    return FileArg{std::move(*text), std::move(*path)};
}

// Earlier names win, but a value that is not a string is passed over: {"file_path": 7, "path":
// "a"} gives "a".
Result<std::string> first_string_arg(const nlohmann::json& args, std::initializer_list<std::string_view> names) {
    if (args.is_object()) {
        for (auto name : names) {
            auto it = args.find(name);
            if (it != args.end() && it->is_string()) return it->get<std::string>();
        }
    }
    std::string joined;
    for (auto name : names) {
        // The format string adds the outer backticks, so two names read "missing string
        // `file_path` or `path`".
        if (!joined.empty()) joined += "` or `";
        joined += name;
    }
    return std::unexpected(AgentError::validation(fmt::format("missing string `{}`", joined)));
}

Result<std::string> string_arg(const nlohmann::json& args, std::string_view name) {
    return first_string_arg(args, {name});
}

namespace {

// System calls taking C strings stop at a NUL, so the path opened would differ from the text
// given.
Result<void> refuse_nul(std::string_view name, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return {};
    return std::unexpected(AgentError::validation(fmt::format("`{}` must not contain a NUL character", name)));
}

}  // namespace

Result<std::string> path_string_arg(const nlohmann::json& args, std::initializer_list<std::string_view> names) {
    auto text = first_string_arg(args, names);
    if (!text) return text;
    // Repeats the search to learn which name supplied the text, so the error can quote it. Success
    // above means `args` is an object.
    for (auto name : names) {
        auto it = args.find(name);
        if (it == args.end() || !it->is_string()) continue;
        if (auto ok = refuse_nul(name, *text); !ok) return std::unexpected(ok.error());
        break;
    }
    return text;
}

// Absent or non-string values pass; only a string containing NUL is refused.
Result<void> check_optional_path_arg(const nlohmann::json& args, std::string_view name) {
    if (!args.is_object()) return {};
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return {};
    return refuse_nul(name, it->get_ref<const std::string&>());
}

std::optional<std::uint64_t> uint_arg(const nlohmann::json& args, std::string_view name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // JSON built from a signed integer in code is stored as signed, so 5 may arrive this way.
    // Negative numbers and floats such as 3.0 give nothing.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace orvik::tools
