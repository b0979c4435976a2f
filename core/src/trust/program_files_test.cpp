// Tests for what a trust of a component's folder covers: git's view of it, or every file without git.
#include "trust/program_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> relative(const std::vector<fs::path>& files, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.lexically_relative(base).string());
    std::sort(out.begin(), out.end());
    return out;
}

void commit(const fs::path& dir) {
    orvik::test::git(dir, {"add", "-A"});
    orvik::test::git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
}

// A plugin folder in a repository: every tracked file whatever its name or kind, what git
// would add, submodules and nested repositories and a linked folder inside the project;
// not what the repository ignores, nor what lies beside the folder.
TEST(ComponentFiles, InAGitRepositoryWhatAPullCanBring) {
    orvik::test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    const fs::path p = top / "plugins/p";
    orvik::test::git(top, {"init", "-q"});
    dir.write(".gitignore", "*.log\n__pycache__/\n");
    for (const char* name : {"run", "mod.pyc", "logs/helper.py", "odd name\twith tab", ".hidden", "a/b/c/deep",
                             "__pycache__/kept.pyc"})
        dir.write(fs::path("plugins/p") / name, "x\n");
    dir.write("shared/util.sh", "x\n");
    dir.write("beside/other.py", "x\n");
    fs::create_symlink("../../shared", p / "lib");
    fs::create_symlink("/usr", p / "usr");
    orvik::test::git(top, {"add", "-f", "plugins/p/__pycache__/kept.pyc"});
    dir.write("plugins/p/sub/s.py", "x\n");  // becomes a submodule: a repository in the index
    orvik::test::git(p / "sub", {"init", "-q"});
    commit(p / "sub");
    commit(top);
    dir.write("plugins/p/new.py", "x\n");  // untracked, not ignored
    dir.write("plugins/p/vendor/v.py", "x\n");
    orvik::test::git(p / "vendor", {"init", "-q"});  // a nested repository git does not track
    for (const char* written : {"run.log", "__pycache__/helper.cpython-311.pyc"}) dir.write(p / written, "x\n");

    EXPECT_EQ(relative(component_files(p, top), p),
              (std::vector<std::string>{".hidden", "__pycache__/kept.pyc", "a/b/c/deep", "lib/util.sh",
                                        "logs/helper.py", "mod.pyc", "new.py", "odd name\twith tab", "run",
                                        "sub/s.py", "usr", "vendor/v.py"}));
}

// Without git every regular file counts, links followed to files and to folders inside
// the project; a dangling link counts (what appears there later asks again), a FIFO does not.
TEST(ComponentFiles, WithoutGitEveryFile) {
    orvik::test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    const fs::path p = top / "p";
    for (const char* name : {"run.log", "__pycache__/x.pyc", "logs/a", "node_modules/.cache/c.js", "README.md"})
        dir.write(fs::path("p") / name, "x\n");
    dir.write("shared/util.sh", "x\n");
    fs::create_symlink("../shared", p / "lib");
    fs::create_symlink("../shared/util.sh", p / "util");
    fs::create_symlink("missing", p / "dangling");
    fs::create_symlink(".", p / "loop");
    ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(relative(component_files(p, top), p),
              (std::vector<std::string>{"README.md", "__pycache__/x.pyc", "dangling", "lib/util.sh", "logs/a",
                                        "node_modules/.cache/c.js", "run.log", "util"}));
}

// One listing serves several folders: each gets its own files, a folder name git would
// read as a pattern is taken as written, and a repository git cannot read is walked.
TEST(ComponentFiles, SeveralFoldersAndAnUnreadableRepository) {
    orvik::test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    orvik::test::git(top, {"init", "-q"});
    dir.write("one/p[1]/a", "x\n");
    dir.write("one/p1/b", "x\n");
    dir.write("one/ignored.log", "x\n");
    dir.write(".gitignore", "*.log\n");
    commit(top);
    dir.write("broken/.git", "gitdir: /no/such/repository\n");
    dir.write("broken/x.log", "x\n");

    const std::vector<fs::path> folders{top / "one/p[1]", top / "one/p1", top / "broken", top / "one"};
    const auto files = component_files(folders, top);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(relative(files[0], folders[0]), std::vector<std::string>{"a"});
    EXPECT_EQ(relative(files[1], folders[1]), std::vector<std::string>{"b"});
    EXPECT_EQ(relative(files[2], folders[2]), (std::vector<std::string>{".git", "x.log"}));
    EXPECT_EQ(relative(files[3], folders[3]), (std::vector<std::string>{"p1/b", "p[1]/a"}));
}

}  // namespace
}  // namespace orvik::trust
