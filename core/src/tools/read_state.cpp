// The session's read-before-write record.
#include "tools/read_state.hpp"

#include "tool/tool.hpp"
#include "util/sha256.hpp"

namespace orvik::tools {
namespace {

std::string digest_of(std::string_view text) {
    util::Sha256 hash;
    hash.update(text);
    return hash.finish_hex();
}

}  // namespace

FileReadState FileReadState::of(std::string_view text, bool is_partial) {
    return {text.size(), digest_of(text), is_partial};
}

// The cheap size comparison comes first, so a text of another length is refused without hashing.
// The partial flag plays no part here; check_read_state tests it on its own.
bool FileReadState::matches(std::string_view text) const { return text.size() == size && digest_of(text) == digest; }

void ReadStateMap::record_file_read(const std::filesystem::path& path, FileReadState entry) {
    std::lock_guard lock(mutex_);
    // The latest record replaces an earlier one, flag included: a partial read after a full one
    // leaves the file counted as partial. The key is the path as given, so recording and lookup
    // must use the same spelling.
    entries_.insert_or_assign(path.native(), std::move(entry));
}

std::optional<FileReadState> ReadStateMap::lookup(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path.native());
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

Result<void> check_read_state(std::string_view tool, const tool::ToolContext& context,
                              const std::filesystem::path& path, std::string_view current) {
    std::optional<FileReadState> entry;
    // Without a map the entry stays empty, which ends in the same refusal as a file that was never
    // read.
    if (context.read_state) entry = context.read_state->lookup(path);
    auto fail = [&](std::string_view message) {
        return std::unexpected(AgentError::tool_execution(std::string(tool), std::string(message)));
    };
    if (!entry) return fail(kNotReadMessage);
    if (entry->is_partial) return fail(kPartialReadMessage);
    if (!entry->matches(current)) return fail(kModifiedMessage);
    return {};
}

void record_file_read(const tool::ToolContext& context, const std::filesystem::path& path, FileReadState entry) {
    if (context.read_state) context.read_state->record_file_read(path, std::move(entry));
}

}  // namespace orvik::tools
