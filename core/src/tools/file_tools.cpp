// Registration of the file, search and code index tools.
#include "tools/file_tools.hpp"

#include "tools/code_index.hpp"
#include "tools/file_edit.hpp"
#include "tools/file_read.hpp"
#include "tools/file_write.hpp"
#include "tools/glob.hpp"
#include "tools/grep.hpp"

namespace orvik::tools {

// Creates one shared instance of each tool and adds them to the registry in the order of the
// array.
Result<void, std::string> register_file_tools(tool::ToolRegistry& registry) {
    const tool::ToolPtr tools[] = {
        std::make_shared<FileReadTool>(),   std::make_shared<FileWriteTool>(),   std::make_shared<FileEditTool>(),
        std::make_shared<GlobTool>(),       std::make_shared<GrepTool>(),        std::make_shared<CodeSearchTool>(),
        std::make_shared<CodeContextTool>(), std::make_shared<CodeIndexRefreshTool>(),
    };
    for (const auto& t : tools) {
        // Tools added before a failure stay in the registry, as nothing here removes them; the
        // caller gets the error of the one that failed.
        if (auto added = tool::register_tool(registry, t); !added) return added;
    }
    return {};
}

}  // namespace orvik::tools
