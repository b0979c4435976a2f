// The question a Write or Edit asks, judged on the file it changes: where its links lead, and
// whether that file makes git or orvik run something.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tool/tool.hpp"

namespace orvik::tools {

// Why a write to `real` (a real, normalised path) is one only the person may allow: it lies in
// a repository's git folder (any `.git`, the folder a `.git` file or link names, its
// `commondir`), in orvik's state folder `.orvik` (not one that holds `real_cwd`) or is a
// `.orvik.toml`; the names in any case, as a case-folding file system takes them. None for
// any other file.
std::optional<std::string> guarded_write_reason(const std::filesystem::path& real,
                                                const std::filesystem::path& real_cwd);

// The Ask of a Write or Edit with `base_reason` ("file write requires approval"), for the file
// the arguments name as the execution resolves it: a guarded one asks only the person and
// says why; a path whose links lead elsewhere shows both ("Path: notes.md -> .git/config (a link)").
tool::PermissionDecision write_decision(std::string_view base_reason, const nlohmann::json& arguments,
                                        const tool::ToolContext& context);

// The file a call's question named stays the file it writes: write_decision keeps the real
// path it judged for the call (by session, turn and call id), and execution takes it back here;
// a link changed in between fails the call ("… now leads to …; nothing was written").
Result<void> check_judged_file(std::string_view tool, const tool::ToolContext& context,
                               const std::filesystem::path& real);

}  // namespace orvik::tools
