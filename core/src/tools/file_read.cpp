// The Read tool.
#include "tools/file_read.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tools/arguments.hpp"
#include "tools/file_io.hpp"
#include "tools/read_state.hpp"
#include "tools/sensitive_reads.hpp"
#include "util/lines.hpp"
#include "util/syscalls.hpp"
#include "util/utf8.hpp"

namespace orvik::tools {
namespace {

constexpr std::string_view kName = "Read";

// A number under `a` wins and `b` is looked at only without one, so a call that gives both
// `offset` and `start_line` starts at `offset`.
std::optional<std::uint64_t> first_uint_arg(const nlohmann::json& args, std::string_view a, std::string_view b) {
    if (auto v = uint_arg(args, a)) return v;
    return uint_arg(args, b);
}

AgentError read_error(std::string message) { return AgentError::tool_execution(std::string(kName), std::move(message)); }

}  // namespace

ReadWindow read_window(std::string_view text, std::uint64_t first_line, std::optional<std::uint64_t> count) {
    ReadWindow out;
    auto lines = util::split_lines(text);
    out.total_lines = lines.size();
    out.is_partial = first_line > 1 || (count && *count < out.total_lines);
    if (text.empty()) {
        out.content = "<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>";
        return out;
    }
    std::uint64_t taken = 0;
    for (std::uint64_t n = first_line; n <= lines.size() && (!count || taken < *count); ++n, ++taken) {
        // The break goes before each line but the first, so the content never ends in an added
        // newline.
        if (taken > 0) out.content += '\n';
        fmt::format_to(std::back_inserter(out.content), "{}: {}", n, lines[n - 1]);
    }
    // With five lines and an offset of 9 the loop never runs, and the reminder names both numbers
    // instead of returning empty content.
    if (taken == 0) {
        out.content = fmt::format(
            "<system-reminder>Warning: the file exists but is shorter than the provided offset ({}). The file has {} "
            "lines.</system-reminder>",
            first_line, out.total_lines);
    }
    return out;
}

ToolDefinition FileReadTool::definition() const {
    // Built on the first call, which C++ guards against concurrent initialization, and reused by
    // later ones.
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {
            std::string(kName),
            "Read a UTF-8 text file. Use this before editing an existing file. The returned `content` prefixes each "
            "line with its 1-indexed line number for display; provide the original file text (without line-number "
            "prefixes) to `Edit` when editing.",
            {{"type", "object"},
             {"properties",
              {{"file_path",
                {{"type", "string"}, {"description", "Path to the file to read, absolute or relative to cwd."}}},
               {"offset", {{"type", "integer"}, {"description", "1-indexed line number to start reading from."}}},
               {"limit", {{"type", "integer"}, {"description", "Maximum number of lines to read."}}}}},
             {"required", {"file_path"}}}};
    }();
    return kDefinition;
}

// Also takes the path under `path`, a key the schema does not list.
Result<void> FileReadTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    auto path = path_string_arg(arguments, {"file_path", "path"});
    if (!path) return std::unexpected(path.error());
    return {};
}

Result<tool::PermissionDecision> FileReadTool::check_permission(const nlohmann::json& arguments,
                                                                const tool::ToolContext& context) const {
    auto path = path_string_arg(arguments, {"file_path", "path"});
    if (!path) return tool::PermissionDecision::allow();  // validation has refused it
    return sensitive_read_decision(*path, context);
}

bool FileReadTool::is_concurrency_safe(const nlohmann::json&) const { return true; }

Result<nlohmann::json> FileReadTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto file = resolve_file_arg(arguments, context.cwd);
    if (!file) return std::unexpected(file.error());
    const fs::path& path = file->path;

    struct stat st {};
    // Flags of 0 follow a link, so the size checked below is that of the link's target.
    if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) {
        return std::unexpected(
            read_error(tool::missing_file_message(context.cwd, path, std::error_code(errno, std::generic_category()))));
    }
    const auto limit = context.max_file_read_bytes;
    auto too_large = [&] {
        return std::unexpected(read_error(fmt::format("file exceeds maximum read size ({} bytes): {}", limit, tool::path_text(path))));
    };
    // Refuses a large file before reading it; a size equal to the limit passes. The read gets the
    // limit again, since a file may grow after the stat or, as under /proc, report size 0.
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    auto bytes = read_regular_file(path, limit);
    if (!bytes) {
        if (bytes.error().kind == FileFailure::Kind::TooLarge) return too_large();
        if (bytes.error().kind == FileFailure::Kind::Io)
            return std::unexpected(read_error(tool::missing_file_message(context.cwd, path, bytes.error().error)));
        return std::unexpected(read_error(bytes.error().message()));
    }
    // A NUL byte is valid UTF-8, so the check below would let it through.
    if (bytes->find('\0') != std::string::npos)
        return std::unexpected(read_error("file appears to be binary; Read only supports UTF-8 text in orvik_agent"));
    if (!util::is_valid_utf8(*bytes)) return std::unexpected(read_error("file is not valid UTF-8 text"));

    std::uint64_t first = first_uint_arg(arguments, "offset", "start_line").value_or(1);
    if (first == 0) first = 1;
    auto count = first_uint_arg(arguments, "limit", "max_lines");
    ReadWindow window = read_window(*bytes, first, count);
    // The state is taken from all the bytes, not the window, with the flag telling whether only a
    // part was asked for. Reads that failed above record nothing.
    record_file_read(context, path, FileReadState::of(*bytes, window.is_partial));

    auto shown = tool::result_path_text(kName, path);
    if (!shown) return std::unexpected(shown.error());
    return nlohmann::json{{"file_path", file->text},
                          {"path", *shown},
                          {"content", std::move(window.content)},
                          {"start_line", first},
                          {"total_lines", window.total_lines}};
}

}  // namespace orvik::tools
