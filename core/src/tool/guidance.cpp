// The texts are program constants shown to the model; keep them byte for byte.
#include "tool/guidance.hpp"

#include <array>
#include <optional>

namespace orvik::tool {

namespace {

// One built-in tool's constant texts. Tools answer `aliases()` and
// `prompt_guidance()` from here so the texts live in one place.
struct BuiltinToolTexts {
    // The key find() compares, exactly and with case: "Read" matches, "read" does not.
    std::string_view name;
    // At most one other name per tool. find() does not search it, so asking builtin_guidance for
    // "file_read" gives nothing.
    std::optional<std::string_view> alias;
    // Empty for a tool that is listed without a guidance text, such as CodeContext.
    std::optional<std::string_view> guidance;
};

// Adjacent literals are joined with nothing between them, so each piece ends in a space where the
// sentence goes on; without it "Grep" and "for" would run together. The text names other tools by
// their names in kTexts, so renaming a row means changing it here too.
constexpr std::string_view kBash =
    "Use Bash for shell commands, build/test runners, and git operations. Prefer Read, Edit, Write, Glob, Grep "
    "for file operations. Provide a short `description` of the command's intent. Avoid superuser commands "
    "unless instructed.";

constexpr std::string_view kBrowserStart =
    "Use BrowserStart for dynamic page or full browser automation. Uses isolated profile. Don't bypass CAPTCHA, "
    "bot checks, paywalls, or access controls.";

constexpr std::string_view kCodeSearch = "Use CodeSearch for indexed repository search before broad filesystem reads.";

// Tells the model to Read first, as kWrite does for existing files and kRead does from its side; a
// change to that rule touches all three texts.
constexpr std::string_view kEdit =
    "Use Edit to make precise, exact-match replacements in a UTF-8 text file. The file must have been Read "
    "first. `old_string` must match exactly once unless `replace_all` is true. Include enough surrounding "
    "context to make `old_string` unique. Use an empty `old_string` only to create a new file. Do not use Edit "
    "on binary files or Jupyter notebooks.";

constexpr std::string_view kGlob =
    "Use Glob to list files matching a pattern. Patterns are relative to cwd; absolute patterns must stay under "
    "cwd.";

constexpr std::string_view kGrep =
    "Use Grep for literal substring search in files (not regex). Results include path, line number, and matched "
    "line. Use `glob` to scope; absolute globs must stay under the working directory.";

constexpr std::string_view kPowerShell =
    "Use the PowerShell tool for shell commands in this environment. Prefer Read, Edit, Write, Glob, or Grep for "
    "file operations. Use PowerShell syntax, not Bash syntax. Provide a short `description` summarizing the "
    "command's intent. When chaining commands with `&&`, be aware that cmdlets like `cmdkey` misparse target "
    "names containing `@` or `/` \u2014 the entire chain aborts including earlier commands that already "
    "succeeded. Split such commands into separate calls. For Windows Credential Manager operations with special "
    "characters in target names, use P/Invoke via Add-Type rather than cmdkey. Always use fully-qualified .NET "
    "namespace paths in P/Invoke code. For PowerShell script/module/GUI development, use the `powershell-use` "
    "skill (best practices, Windows Forms/WPF, PowerShell Gallery, PSResourceGet).";

constexpr std::string_view kRead =
    "Use Read to inspect UTF-8 text files. Always read a file before editing it. Use `offset`/`limit` for large "
    "files. Content includes 1-indexed line numbers; provide original text to Edit.";

constexpr std::string_view kSkill =
    "Use the Skill tool to invoke loaded skills by name. Only invoke skills that were explicitly listed in the "
    "prompt or recommended via system reminders; do not guess. Pass `args` when the skill expects arguments. "
    "The skill returns its prompt and body for you to follow.";

constexpr std::string_view kWebFetch =
    "Use WebFetch to retrieve a specific public URL. Only fetch public `http`/`https` URLs. Verify that returned "
    "content is relevant and trustworthy before acting on it.";

// Points to WebFetch for known URLs, so the two web texts have to agree on which tool serves which
// case.
constexpr std::string_view kWebSearch =
    "Use WebSearch for discovery of up-to-date information not in the codebase. Prefer WebFetch when you know "
    "the URL. Use `allowed_domains`/`blocked_domains` to scope results. If blocked, switch to WebFetch with "
    "known URLs or ask the user for sources.";

constexpr std::string_view kWrite =
    "Use Write to create a new file or overwrite an existing UTF-8 text file. If the file already exists, Read "
    "it first. Prefer Edit for small changes to existing files. Create parent directories automatically.";

// The text says Subagent while the row's key is "subagent"; lookups go by the key alone.
constexpr std::string_view kSubagent =
    "Use Subagent to delegate self-contained tasks or protect the main context window. Provide a short "
    "description and a self-contained prompt with scope, files, constraints, and expected output. Use "
    "subagent_type (general-purpose, Explore, Plan, Verification) matching the task's needs. Launch multiple "
    "independent subagent calls in one message for parallel execution. Use run_in_background for long work and "
    "isolation: worktree for write-heavy tasks. Don't duplicate work already being done in the parent session.";

// Stands for an absent alias or guidance. An empty string would differ: it would count as present,
// and builtin_aliases would return a list with one empty name.
constexpr std::nullopt_t kNone = std::nullopt;

// The size is written out, so one row too many fails to compile, but removing a row without
// lowering the number leaves a last row with an empty name. Bash and PowerShell share the alias
// "shell", so an alias does not lead back to a single row.
constexpr std::array<BuiltinToolTexts, 21> kTexts{{
    {"Read", "file_read", kRead},
    {"Write", "file_write", kWrite},
    {"Edit", "file_edit", kEdit},
    {"Glob", "glob", kGlob},
    {"Grep", "grep", kGrep},
    {"Bash", "shell", kBash},
    {"PowerShell", "shell", kPowerShell},
    {"WebFetch", "web_fetch", kWebFetch},
    {"WebSearch", "web_search", kWebSearch},
    {"CodeSearch", "code_search", kCodeSearch},
    {"CodeContext", "code_context", kNone},
    {"CodeIndexRefresh", "code_index_refresh", kNone},
    {"Skill", "skill", kSkill},
    {"MemoryRead", "memory_read", kNone},
    {"MemoryWrite", "memory_write", kNone},
    {"MemoryEdit", "memory_edit", kNone},
    {"MemoryGrep", "memory_grep", kNone},
    {"MemoryStatus", "memory_status", kNone},
    {"MemoryMaintenance", "memory_maintenance", kNone},
    {"BrowserStart", kNone, kBrowserStart},
    {"subagent", kNone, kSubagent},
}};

// Scans the rows in order and returns the first match, so a second row with the same name would
// never be reached. The pointer refers to the constant table and stays valid for the whole run;
// null means the name is not listed.
const BuiltinToolTexts* find(std::string_view name) {
    for (const auto& row : kTexts)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

// An unknown name and a listed tool without guidance both give nullopt, so the caller cannot tell
// them apart here. The view returned points at a string literal and needs no copy to outlive the
// call.
std::optional<std::string_view> builtin_guidance(std::string_view name) {
    const auto* row = find(name);
    return row ? row->guidance : std::nullopt;
}

// Gives one entry or none: "Read" yields "file_read", while "BrowserStart" and an unknown name
// yield an empty list.
std::vector<std::string_view> builtin_aliases(std::string_view name) {
    const auto* row = find(name);
    // Both tests must come before the dereference below: the row may be null, and reading an empty
    // optional is undefined.
    if (!row || !row->alias) return {};
    return {*row->alias};
}

}  // namespace orvik::tool
