// Tests for leaving Python's own bytecode caches out of what a trust covers.
#include "trust/python_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "support/git.hpp"
#include "support/prerequisites.hpp"
#include "support/temp_dir.hpp"
#include "trust/program_files.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;

// Compiles each source (relative to `dir`) as Python writes its cache, in its mode, in one run.
void compile(const fs::path& dir, std::initializer_list<std::pair<const char*, const char*>> sources) {
    // The calls are joined into one `-c` program, such as "import py_compile as p;
    // p.compile('tool.py', ...)". Names are pasted between single quotes unescaped, so a source
    // name must hold no quote or backslash.
    std::string code = "import py_compile as p";
    for (const auto& [source, mode] : sources)
        code += fmt::format("; p.compile('{}', doraise=True, invalidation_mode=p.PycInvalidationMode.{})", source, mode);
    // Running in `dir` makes the relative names resolve there and puts `__pycache__` beside the
    // sources.
    auto ran = platform::run_and_capture({"python3", "-c", code}, {.cwd = dir});
    ASSERT_TRUE(ran) << ran.error().message;
    // With doraise=True a source that does not compile raises, which shows here as a nonzero exit
    // code.
    ASSERT_EQ(ran->exit_code, 0) << ran->stderr_data;
}

// The tag between name and `.pyc` depends on the interpreter, so the file is found by prefix; the
// added dot keeps "tool" from matching a cache of "tools".
std::string cache_of(const fs::path& dir, const std::string& name) {
    for (const auto& entry : fs::directory_iterator(dir / "__pycache__"))
        if (entry.path().filename().string().starts_with(name + ".")) return entry.path().string();
    return {};
}

// Paths are compared by plain equality, so `file` must be spelled just as component_files lists
// it.
bool covered(const fs::path& folder, const std::string& file) {
    const auto files = component_files(folder, folder);
    return std::find(files.begin(), files.end(), fs::path(file)) != files.end();
}

TEST(PythonCache, FreshTimestampCachesAreNoChangeTheRestStayCovered) {
    const auto probe = platform::run_and_capture({"python3", "-c", "pass"}, {});
    ORVIK_NEEDS(probe && probe->exit_code == 0, "python3");
    for (const bool in_repository : {false, true}) {
        SCOPED_TRACE(in_repository ? "untracked in a repository" : "outside a repository");
        test::TempDir dir;
        const fs::path p = fs::canonical(dir.path());
        if (in_repository) test::git(p, {"init", "-q"});
        dir.write("tool.py", "print('tool')\n");
        dir.write("hashed.py", "print('hashed')\n");
        dir.write("gone.py", "print('gone')\n");
        compile(p, {{"tool.py", "TIMESTAMP"}, {"hashed.py", "UNCHECKED_HASH"}, {"gone.py", "TIMESTAMP"}});
        fs::remove(p / "gone.py");
        // Taken after gone.py is removed: its cache stays behind, and with no source left to stat
        // it cannot count as fresh.
        const std::string tool = cache_of(p, "tool"), hashed = cache_of(p, "hashed"), gone = cache_of(p, "gone");
        EXPECT_TRUE(is_fresh_python_cache(tool));
        EXPECT_FALSE(covered(p, tool)) << "what Python writes by default";
        EXPECT_TRUE(covered(p, (p / "tool.py").string()));
        EXPECT_TRUE(covered(p, hashed)) << "runs without looking at its source";
        EXPECT_TRUE(covered(p, gone)) << "runs in place of a source that is not there";
        // A changed source no longer matches its cache, which then counts as any file.
        dir.write("tool.py", "print('tool, changed')\n");
        // The new text is 23 bytes against 14 before, so the size in the header differs even if
        // both writes fall in the same second.
        EXPECT_TRUE(covered(p, tool));
    }

    // One a pull can bring stays covered.
    test::TempDir dir;
    const fs::path p = fs::canonical(dir.path());
    test::git(p, {"init", "-q"});
    dir.write("tool.py", "print('tool')\n");
    compile(p, {{"tool.py", "TIMESTAMP"}});
    // Staging everything puts the cache in the index too. It still matches its source, so being
    // tracked is what sets it apart from the untracked one above.
    test::git(p, {"add", "-A"});
    EXPECT_TRUE(covered(p, cache_of(p, "tool")));
}

// All four are refused by name before a file is opened: no cache folder; a name whose only dot is
// at 0; no tag before `.pyc`; a slash after the cache folder.
TEST(PythonCache, OnlyCacheFolderNamesCount) {
    for (const char* path : {"/x/tool.cpython-311.pyc", "/x/__pycache__/.pyc", "/x/__pycache__/tool.pyc",
                             "/x/__pycache__/sub/tool.cpython-311.pyc"})
        EXPECT_FALSE(is_fresh_python_cache(path)) << path;
}

}  // namespace
}  // namespace orvik::trust
