// The code index tools.
#include "tools/code_index.hpp"

#include <exception>

#include <fmt/format.h>

#include "code_index/index.hpp"
#include "code_index/search.hpp"
#include "tools/arguments.hpp"
#include "util/unicode.hpp"

namespace orvik::tools {
namespace {

// Turns the JSON arguments of a call into bounded values, runs one job on the code index under the
// call's working directory and shapes the outcome as JSON. Search and context check their
// arguments first, so a bad one is a validation error before the index is touched. The job itself
// goes through run_job, which catches what it throws, and index_error, which tells a stopped call
// from a failed one. The tools keep no state of their own; what one call leaves for the next is
// the index file on disk.
constexpr std::uint64_t kDefaultSearchResults = 50;
constexpr std::uint64_t kMaxSearchResults = 500;
constexpr std::uint64_t kDefaultContext = 5;
constexpr std::uint64_t kMaxContext = 100;

// Trimming only decides whether the text is blank. The caller gets it untrimmed, so " foo" is
// searched for with its leading space, while "   ", a number and an absent field all give the same
// error.
Result<std::string> required_text(const nlohmann::json& args, std::string_view name) {
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end() && it->is_string() && !util::trim_white_space(it->get_ref<const std::string&>()).empty())
            return it->get<std::string>();
    }
    return std::unexpected(AgentError::validation(fmt::format("missing `{}`", name)));
}

// Runs one index job; an exception escaping it is reported as the job's failure.
template <class F>
Result<nlohmann::json> run_job(std::string_view tool, F&& job) {
    try {
        // An error the job returns passes through unchanged; only a throw is turned into an error
        // here.
        return job();
    } catch (const std::exception& e) {
        return std::unexpected(AgentError::tool_execution(std::string(tool), fmt::format("code index task panicked: {}", e.what())));
    }
}

// A job that failed because the call was stopped (time-out, Ctrl+C) is a cancellation.
AgentError index_error(std::string_view tool, std::string message, const std::stop_token& stop) {
    // The token decides, not the message: once a stop was requested, the text that came with the
    // failure is dropped. A job that succeeds in spite of the stop does not come here and keeps
    // its result.
    if (stop.stop_requested()) return AgentError::cancelled();
    return AgentError::tool_execution(std::string(tool), std::move(message));
}

}  // namespace

ToolDefinition CodeSearchTool::definition() const {
    // Built once, on the first call, and copied out after that. The default of 50 in the schema is
    // a literal and has to be kept in step with kDefaultSearchResults.
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"CodeSearch",
                "Search the local code index and return exact file paths and line numbers.",
                {{"type", "object"},
                 {"properties",
                  {{"query", {{"type", "string"}}},
                   {"path_prefix", {{"type", "string"}, {"description", "Optional path substring filter."}}},
                   {"max_results", {{"type", "integer"}, {"default", 50}}},
                   {"case_sensitive", {{"type", "boolean"}, {"default", false}}}}},
                 {"required", {"query"}}}};
    }();
    return kDefinition;
}

bool CodeSearchTool::is_concurrency_safe(const nlohmann::json&) const { return true; }

// Looks at `path_prefix` alone; a missing or blank `query` passes here and is refused by execute.
Result<void> CodeSearchTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    return check_optional_path_arg(arguments, "path_prefix");
}

Result<nlohmann::json> CodeSearchTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    constexpr std::string_view kName = "CodeSearch";
    auto query = required_text(arguments, "query");
    if (!query) return std::unexpected(query.error());
    // Repeated from validate, so the rule also holds for a caller that goes straight to execute.
    if (auto ok = check_optional_path_arg(arguments, "path_prefix"); !ok) return std::unexpected(ok.error());
    std::optional<std::string> path_prefix;
    // A prefix that is no string means no filter. The contains test comes first because operator[]
    // on a mutable object would insert a null under an absent key.
    if (arguments.contains("path_prefix") && arguments["path_prefix"].is_string())
        path_prefix = arguments["path_prefix"].get<std::string>();
    // 1000 becomes 500, while -1 and 2.5 count as absent and give 50. A 0 is passed on as it is.
    std::uint64_t max_results = std::min(uint_arg(arguments, "max_results").value_or(kDefaultSearchResults), kMaxSearchResults);
    // Only the JSON value true compares equal; the string "true" and the number 1 leave the search
    // blind to case.
    const bool case_sensitive = arguments.contains("case_sensitive") && arguments["case_sensitive"] == true;
    const fs::path root = context.cwd;
    // Capturing by reference is sound because run_job calls the job before it returns, while these
    // locals are alive.
    return run_job(kName, [&]() -> Result<nlohmann::json> {
        auto hits =
            code_index::search_stored_index(root, *query, path_prefix, max_results, case_sensitive, context.stop);
        if (!hits) return std::unexpected(index_error(kName, hits.error(), context.stop));
        auto matches = nlohmann::json::array();
        // Only the strings inside the hits are moved out; the vector keeps its length, so `count`
        // below is still right.
        for (auto& h : *hits) matches.push_back({{"path", std::move(h.path)}, {"line", h.line}, {"text", std::move(h.text)}});
        return nlohmann::json{{"index_path", tool::path_text(code_index::index_file_path(root))},
                              {"count", hits->size()},
                              {"matches", std::move(matches)}};
    });
}

ToolDefinition CodeContextTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"CodeContext",
                "Return nearby indexed code lines for a path and line number.",
                {{"type", "object"},
                 {"properties",
                  {{"path", {{"type", "string"}}},
                   {"line", {{"type", "integer"}}},
                   {"before", {{"type", "integer"}, {"default", 5}}},
                   {"after", {{"type", "integer"}, {"default", 5}}}}},
                 {"required", {"path", "line"}}}};
    }();
    return kDefinition;
}

bool CodeContextTool::is_concurrency_safe(const nlohmann::json&) const { return true; }

Result<void> CodeContextTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    return check_optional_path_arg(arguments, "path");
}

Result<nlohmann::json> CodeContextTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    constexpr std::string_view kName = "CodeContext";
    auto path = required_text(arguments, "path");
    if (!path) return std::unexpected(path.error());
    if (auto ok = check_optional_path_arg(arguments, "path"); !ok) return std::unexpected(ok.error());
    // A missing or malformed `line` is no error: it becomes 0, and for an indexed path the answer
    // is then an empty `lines`.
    const std::uint64_t line = uint_arg(arguments, "line").value_or(0);
    // Each side is capped by itself, so a `before` of 1000 asks for 100 lines and leaves `after`
    // alone.
    const std::uint64_t before = std::min(uint_arg(arguments, "before").value_or(kDefaultContext), kMaxContext);
    const std::uint64_t after = std::min(uint_arg(arguments, "after").value_or(kDefaultContext), kMaxContext);
    const fs::path root = context.cwd;
    return run_job(kName, [&]() -> Result<nlohmann::json> {
        auto lines = code_index::stored_context_lines(root, *path, line, before, after, context.stop);
        if (!lines) return std::unexpected(index_error(kName, lines.error(), context.stop));
        auto out = nlohmann::json::array();
        for (auto& l : *lines) out.push_back({{"line", l.line}, {"text", std::move(l.text)}});
        return nlohmann::json{{"path", *path}, {"line", line}, {"lines", std::move(out)}};
    });
}

ToolDefinition CodeIndexRefreshTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"CodeIndexRefresh",
                "Refresh the local code index under .orvik/index/code_index.json.",
                {{"type", "object"}, {"properties", nlohmann::json::object()}}};
    }();
    return kDefinition;
}

// The arguments are left unnamed because none is read, so stray fields do no harm.
Result<nlohmann::json> CodeIndexRefreshTool::execute(nlohmann::json, tool::ToolContext context) const {
    constexpr std::string_view kName = "CodeIndexRefresh";
    const fs::path root = context.cwd;
    return run_job(kName, [&]() -> Result<nlohmann::json> {
        auto index = code_index::save_code_index(root, context.stop);
        if (!index) return std::unexpected(index_error(kName, index.error(), context.stop));
        // The path is built from the root held by the index just saved, not from the call's
        // context.
        return nlohmann::json{{"index_path", tool::path_text(code_index::index_file_path(index->root))},
                              {"files", index->files.size()}};
    });
}

}  // namespace orvik::tools
