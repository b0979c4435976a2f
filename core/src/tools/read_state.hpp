// The session's read-before-write record: what Read, Write and Edit last saw
// of each file, by canonical path.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "types/error.hpp"

namespace orvik::tool {
struct ToolContext;
}

namespace orvik::tools {

// What a file held when last seen, as much as tells a change: its size and digest, not
// its text, which a session would otherwise keep for every file it read or wrote.
struct FileReadState {
    std::size_t size = 0;
    std::string digest;  // SHA-256, hex
    bool is_partial = false;

    static FileReadState of(std::string_view text, bool is_partial);
    bool matches(std::string_view text) const;
};

// One per agent session, shared by its tool calls through the tool context.
// Every lookup and insert takes the lock briefly; none is held across file work.
class ReadStateMap {
public:
    void record_file_read(const std::filesystem::path& path, FileReadState entry);
    std::optional<FileReadState> lookup(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, FileReadState> entries_;
};

inline constexpr std::string_view kNotReadMessage = "File has not been read yet. Read it first before writing to it.";
inline constexpr std::string_view kPartialReadMessage =
    "File has only been partially read. Read the full file before writing to it.";
inline constexpr std::string_view kModifiedMessage =
    "File has been modified since read, either by the user or by a linter. Read it again before attempting to write "
    "it.";

// The read-before-write rule for a change of `path`, whose text is now `current`.
Result<void> check_read_state(std::string_view tool, const tool::ToolContext& context,
                              const std::filesystem::path& path, std::string_view current);

// Records an entry when the context carries a read-state map.
void record_file_read(const tool::ToolContext& context, const std::filesystem::path& path, FileReadState entry);

}  // namespace orvik::tools
