// The Write tool.
#include "tools/file_write.hpp"

#include "tools/arguments.hpp"
#include "tools/file_io.hpp"
#include "tools/read_state.hpp"
#include "tools/write_permission.hpp"
#include "util/truncate.hpp"
#include "util/utf8.hpp"

namespace orvik::tools {
namespace {

// Replaces the whole text of a file and answers with a preview of what was written. execute
// resolves the path, compares the file's current text with the session's read record, writes, and
// then records the new text. The order matters: the comparison needs the old text, and the record
// may only change once the write has succeeded. The record is shared with Read through the
// context.
constexpr std::string_view kWriteName = "Write";
// Counted in characters, not bytes: 20001 two-byte letters are cut to 20000, which is 40000 bytes.
constexpr std::size_t kPreviewChars = 20000;

}  // namespace

ToolDefinition FileWriteTool::definition() const {
    // Built on the first call and kept; each call returns a copy.
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {std::string(kWriteName),
                "Create or overwrite a UTF-8 text file. Existing files must be read first with Read.",
                {{"type", "object"},
                 {"properties", {{"file_path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                 {"required", {"file_path", "content"}}}};
    }();
    return kDefinition;
}

Result<void> FileWriteTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    // `path` is accepted here as another name for `file_path`, although the schema requires the
    // latter.
    if (auto path = path_string_arg(arguments, {"file_path", "path"}); !path) return std::unexpected(path.error());
    if (auto content = string_arg(arguments, "content"); !content) return std::unexpected(content.error());
    return {};
}

Result<tool::PermissionDecision> FileWriteTool::check_permission(const nlohmann::json& arguments,
                                                                const tool::ToolContext& context) const {
    return write_decision("file write requires approval", arguments, context);
}


Result<nlohmann::json> FileWriteTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto file = resolve_file_arg(arguments, context.cwd);
    if (!file) return std::unexpected(file.error());
    const fs::path& path = file->path;
    if (auto same = check_judged_file(kWriteName, context, path); !same) return std::unexpected(same.error());
    // The text stays in the arguments: a file of many megabytes is not copied to be written.
    const auto found = arguments.find("content");
    // string_arg is called only to form the error, so the normal path makes no copy.
    if (found == arguments.end() || !found->is_string()) return std::unexpected(string_arg(arguments, "content").error());
    // Points into `arguments`, which must therefore stay unchanged until the result has been
    // built.
    const std::string* content = &found->get_ref<const std::string&>();

    // A file that cannot be read as text (missing, not UTF-8, a folder) is
    // written without the read-before-write check.
    if (auto current = read_regular_file(path); current && util::is_valid_utf8(*current)) {
        // An empty file is valid UTF-8 and so needs a read first as well.
        if (auto ok = check_read_state(kWriteName, context, path, *current); !ok) return std::unexpected(ok.error());
    }
    if (auto written = write_file_confined(path, *content, WriteOptions{.stop = context.stop, .keep_in_memory_up_to = context.max_file_read_bytes}); !written) {
        // A stop is reported as a cancellation, so the caller can tell it from a write that
        // failed.
        if (written.error().kind == FileFailure::Kind::Stopped) return std::unexpected(AgentError::cancelled());
        return std::unexpected(AgentError::tool_execution(std::string(kWriteName), written.error().message()));
    }
    // The caller supplied the complete text, so it counts as a full read and the next write needs
    // no Read.
    record_file_read(context, path, FileReadState::of(*content, false));

    auto shown = tool::result_path_text(kWriteName, path);
    if (!shown) return std::unexpected(shown.error());
    const bool truncated = util::count_chars(*content) > kPreviewChars;
    return nlohmann::json{{"file_path", file->text},
                          {"path", *shown},
                          {"written", true},
                          {"bytes", content->size()},
                          {"content_preview", truncated ? std::string(util::truncate_chars(*content, kPreviewChars)) : *content},
                          {"content_truncated", truncated}};
}

}  // namespace orvik::tools
