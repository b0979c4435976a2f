// Test helper: a temp project folder and a tool context rooted in it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tool/tool.hpp"
#include "tools/read_state.hpp"

namespace orvik::tools::test {

struct TestProject {
    orvik::test::TempDir outside{"orvik-outside"};
    orvik::test::TempDir dir{"orvik-project"};
    std::filesystem::path root = std::filesystem::canonical(dir.path());
    tool::ToolContext context = make_context();

    tool::ToolContext make_context() const {
        tool::ToolContext c;
        c.cwd = root;
        c.read_state = std::make_shared<ReadStateMap>();
        return c;
    }
    std::filesystem::path write(const std::string& relative, std::string_view content) const {
        return dir.write(relative, content);
    }
    std::string read(const std::string& relative) const { return orvik::test::read_file(root / relative); }
};

// The display text of a failed call, or "ok".
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().display();
}

}  // namespace orvik::tools::test
