// The table of built-in tools.
#include "frontend/builtin_tools.hpp"

#include "tools/code_index.hpp"
#include "tools/file_edit.hpp"
#include "tools/file_read.hpp"
#include "tools/file_write.hpp"
#include "tools/glob.hpp"
#include "tools/grep.hpp"

namespace orvik::frontend {

Result<void, std::string> register_builtin_tools(tool::ToolRegistry& registry, bool use_powershell) {
    // The Bash and PowerShell tools, web, browser and skill tools join this table as they are built.
    (void)use_powershell;
    const tool::ToolPtr tools[] = {
        std::make_shared<tools::FileReadTool>(),   std::make_shared<tools::FileWriteTool>(),
        std::make_shared<tools::FileEditTool>(),   std::make_shared<tools::GlobTool>(),
        std::make_shared<tools::GrepTool>(),       std::make_shared<tools::CodeSearchTool>(),
        std::make_shared<tools::CodeContextTool>(), std::make_shared<tools::CodeIndexRefreshTool>(),
    };
    for (const auto& t : tools) {
        if (auto added = tool::register_tool(registry, t); !added) return added;
    }
    return {};
}

}  // namespace orvik::frontend
