// The Edit tool.
#include "tools/file_edit.hpp"

#include <fmt/format.h>

#include "tools/arguments.hpp"
#include "tools/file_io.hpp"
#include "tools/read_state.hpp"
#include "tools/write_permission.hpp"
#include "util/replace.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::tools {
namespace {

// Edits a file in fixed steps: resolve and check the path, load the current text, work out the new
// text, write it and read it back. The session's read state links calls together: a replacement
// needs the record of an earlier read, and the record made after the write lets the next edit
// follow without another. An empty `old_string` takes a separate branch that skips that check and
// fills a new or blank file. Refusals up to the write leave the file as it was.
constexpr std::string_view kEditName = "Edit";

AgentError edit_error(std::string message) {
    return AgentError::tool_execution(std::string(kEditName), std::move(message));
}

// The part after the last dot is compared as it is spelled: "n.ipynb" is a notebook, "N.IPYNB" is
// not. A dot at the very front starts a hidden name and no extension, so ".ipynb" is not one
// either.
bool is_notebook(const fs::path& path) {
    const std::string name = path.filename().native();
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "ipynb";
}

}  // namespace

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    // Stepping by the needle's length keeps matches apart: "aa" in "aaa" is found at 0, the scan
    // resumes at 2 and the count is 1. The needle must not be empty, since the scan would then
    // stay in place; execute calls this only when `old_string` holds text.
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
        ++count;
    return count;
}

ToolDefinition FileEditTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {std::string(kEditName),
                "Replace an exact string in a UTF-8 text file. Existing files must be read first with Read.",
                {{"type", "object"},
                 {"properties",
                  {{"file_path",
                    {{"type", "string"}, {"description", "Path to the file to edit, absolute or relative to cwd."}}},
                   {"old_string",
                    {{"type", "string"},
                     {"description", "Exact string to replace. Use an empty string only to create a new file."}}},
                   {"new_string", {{"type", "string"}, {"description", "Replacement string."}}},
                   {"replace_all",
                    {{"type", "boolean"}, {"description", "Replace every occurrence. Defaults to false."}}}}},
                 {"required", {"file_path", "old_string", "new_string"}}}};
    }();
    return kDefinition;
}

// Covers only the presence and type of the texts, plus the NUL rule for the path. What depends on
// the file itself is left to execute.
Result<void> FileEditTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    if (auto v = path_string_arg(arguments, {"file_path", "path"}); !v) return std::unexpected(v.error());
    if (auto v = first_string_arg(arguments, {"old_string", "old"}); !v) return std::unexpected(v.error());
    if (auto v = first_string_arg(arguments, {"new_string", "new"}); !v) return std::unexpected(v.error());
    return {};
}

Result<tool::PermissionDecision> FileEditTool::check_permission(const nlohmann::json& arguments,
                                                                const tool::ToolContext& context) const {
    return write_decision("file edit requires approval", arguments, context);
}


Result<nlohmann::json> FileEditTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto file = resolve_file_arg(arguments, context.cwd);
    if (!file) return std::unexpected(file.error());
    const fs::path& path = file->path;
    if (auto same = check_judged_file(kEditName, context, path); !same) return std::unexpected(same.error());
    if (is_notebook(path))
        return std::unexpected(edit_error("File is a Jupyter Notebook. Use a notebook-aware edit tool instead."));
    auto old_text = first_string_arg(arguments, {"old_string", "old"});
    if (!old_text) return std::unexpected(old_text.error());
    auto new_text = first_string_arg(arguments, {"new_string", "new"});
    if (!new_text) return std::unexpected(new_text.error());
    // Two empty strings end here as well, so create mode cannot make an empty file.
    if (*old_text == *new_text)
        return std::unexpected(edit_error("No changes to make: old_string and new_string are exactly the same."));
    // Only a real boolean counts; "true" or 1 means false. The is_object test must come first
    // because value() throws on any other JSON type.
    const bool replace_all = arguments.is_object() && arguments.value("replace_all", nlohmann::json()).is_boolean() &&
                             arguments["replace_all"].get<bool>();

    std::string current;
    // A missing file is accepted only when `old_string` is empty, and `current` then stays empty.
    // Other read failures end the call in either mode.
    if (auto bytes = read_regular_file(path)) {
        if (!util::is_valid_utf8(*bytes)) return std::unexpected(edit_error("stream did not contain valid UTF-8"));
        current = std::move(*bytes);
    } else if (!(old_text->empty() && bytes.error().kind == FileFailure::Kind::Io &&
                 bytes.error().error == std::errc::no_such_file_or_directory)) {
        return std::unexpected(edit_error(bytes.error().message()));
    }

    std::string updated;
    if (old_text->empty()) {
        // A file of nothing but white space counts as new and may be filled without having been
        // read.
        if (!util::trim_white_space(current).empty())
            return std::unexpected(edit_error("Cannot create new file - file already exists."));
        updated = *new_text;
    } else {
        // Runs before the search, so an unread or changed file is reported as such and not as a
        // text that was not found.
        if (auto ok = check_read_state(kEditName, context, path, current); !ok) return std::unexpected(ok.error());
        std::size_t found = count_occurrences(current, *old_text);
        if (found == 0) return std::unexpected(edit_error(fmt::format("String to replace not found in file.\nString: {}", *old_text)));
        if (found > 1 && !replace_all) {
            return std::unexpected(edit_error(fmt::format(
                "Found {} matches of the string to replace, but replace_all is false. Provide more context to uniquely "
                "identify the instance or set replace_all to true.\nString: {}",
                found, *old_text)));
        }
        // By now there is either one match or leave to replace them all, so without `replace_all`
        // the text that changes is never in doubt.
        updated = util::replace_occurrences(current, *old_text, *new_text, {.all = replace_all});
    }

    if (auto written = write_file_confined(path, updated, WriteOptions{std::nullopt, context.stop, context.max_file_read_bytes}); !written) {
        // A stop during the write is kept apart from file errors, so the caller sees a
        // cancellation and not a failed edit.
        if (written.error().kind == FileFailure::Kind::Stopped) return std::unexpected(AgentError::cancelled());
        return std::unexpected(edit_error(written.error().message()));
    }
    auto back = read_regular_file(path);
    if (!back) return std::unexpected(edit_error(back.error().message()));
    if (!util::is_valid_utf8(*back)) return std::unexpected(edit_error("stream did not contain valid UTF-8"));
    // The record describes the bytes found on disk, not `updated`. Without it the next edit would
    // be held against the old content and refused as modified.
    record_file_read(context, path, FileReadState::of(*back, false));

    auto shown = tool::result_path_text(kEditName, path);
    if (!shown) return std::unexpected(shown.error());
    return nlohmann::json{{"file_path", file->text}, {"path", *shown}, {"replace_all", replace_all}, {"replaced", true}};
}

}  // namespace orvik::tools
