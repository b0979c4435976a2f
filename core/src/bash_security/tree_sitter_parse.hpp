// A fresh tree-sitter parse of one text, released on every path (only for this area's .cpp files).
#pragma once

#include <tree_sitter/api.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvik::bash_security {

struct TreeDeleter {
    void operator()(TSTree* tree) const noexcept { ts_tree_delete(tree); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// The range of grammar ABI versions the parse accepts.
inline constexpr std::uint32_t kMinAbi = 13;
inline constexpr std::uint32_t kMaxAbi = 15;

struct ParseAttempt {
    TreePtr tree;       // null when the language was refused or nothing was parsed
    std::string error;  // why the language was refused; empty otherwise
};

// Creates a parser for this call, refuses a language outside kMinAbi..kMaxAbi,
// and parses the text as UTF-8 through a read callback from byte 0.
ParseAttempt parse_with(const TSLanguage* language, std::string_view text);

}  // namespace orvik::bash_security
