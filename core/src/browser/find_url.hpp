// BrowserFindUrl: likely URLs from the bookmark files of the local Chrome, Chromium and Edge profiles.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "tool/tool.hpp"

namespace orvik::browser {

// Stateless; every call asks for approval. History databases are never opened.
class BrowserFindUrlTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// The Default-profile Bookmarks files under HOME (process environment), in search order.
std::vector<std::filesystem::path> find_bookmark_files();

// Appends the bookmarks of one file's text whose "name url" contains the query, up to `limit` items.
void search_bookmark_file(std::string_view text, std::string_view query, std::size_t limit, nlohmann::json& results);

}  // namespace orvik::browser
