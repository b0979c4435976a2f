// Tests for pinning what a command line runs from the project.
#include "trust/program_pin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/temp_dir.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;

// Mended: a trust covered a server's script only when a whole argument was its
// path, so `sh -c 'python3 srv.py'` or `python3 -m pkg.mod` ran changed code unasked.
TEST(ProgramPin, InterpretersLookIntoTheirOperands) {
    test::TempDir dir;
    const fs::path root = dir.path();
    dir.write("srv.py", "");
    dir.write("pkg/__init__.py", "");
    dir.write("pkg/mod.py", "");
    dir.write("pkg/data/table.bin", "");
    dir.write("single.py", "");
    dir.write("node_modules/hook/index.js", "");
    dir.write("node_modules/@scope/reg/index.js", "");
    dir.write("preload.js", "");
    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> args;
        std::vector<std::string> covered;  // relative to the root
        bool pinned;
    } cases[] = {
        {"sh -c", "sh", {"-c", "python3 srv.py --port 1"}, {"srv.py"}, true},
        {"bash -c nested", "/bin/bash", {"-c", "sh -c 'exec python3 srv.py'"}, {"srv.py"}, true},
        {"script not one simple command", "sh", {"-c", "cd pkg && python3 mod.py"}, {}, false},
        {"python -m package", "python3", {"-m", "pkg.mod", "--x"}, {"pkg/__init__.py", "pkg/mod.py"}, true},
        {"python -m module file", "python3", {"-msingle"}, {"single.py"}, true},
        {"python -m outside, shadowed by a later file", "python3", {"-m", "http.server"}, {"http.py"}, true},
        {"expansion in the script", "sh", {"-c", "d=srv; sh $d/var.sh"}, {}, false},
        {"expansion in the name", "sh", {"-c", "sh${IFS}srv.py"}, {}, false},
        {"glob in the script", "sh", {"-c", "sh tools/p[.]sh"}, {}, false},
        {"command substitution", "sh", {"-c", "sh -c \"$(cat cmd.txt)\""}, {}, false},
        {"code on the command line", "python3", {"-c", "import srv"}, {}, false},
        {"node code", "node", {"-e", "1"}, {}, false},
        {"node -r package", "node", {"-r", "hook", "--import=@scope/reg/x", "preload.js"},
         {"node_modules/hook/index.js", "node_modules/@scope/reg/index.js", "preload.js"}, true},
    };
    const fs::path bases[] = {root};
    for (const auto& c : cases) {
        const auto pinned = pin_program(root, bases, c.command, c.args);
        EXPECT_EQ(pinned.pinned, c.pinned) << c.name;
        for (const auto& file : c.covered)
            EXPECT_NE(std::find(pinned.files.begin(), pinned.files.end(), root / file), pinned.files.end())
                << c.name << ": " << file;
        // Not pinned, the command line's own text is what a trust keeps.
        EXPECT_EQ(pinned.text.empty(), c.pinned) << c.name;
        if (c.covered.empty() && c.pinned) {
            EXPECT_TRUE(pinned.files.empty()) << c.name;
        }
    }
}

// Mended: a pulled `bin/srvtool` ahead on PATH took the place of the trusted
// command with no question. A project folder before the one a bare name
// resolves to is covered as a missing file; folders after it, and outside, are not.
TEST(ProgramPin, ProjectFoldersAheadOnPathAreCovered) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "bin");
    fs::create_directories(root / "late");
    const char* before = std::getenv("PATH");
    const std::string saved = before ? before : "";
    ::setenv("PATH", (root.string() + "/bin:/usr/bin:/bin:" + root.string() + "/late").c_str(), 1);
    const fs::path bases[] = {root};
    const auto sh = pin_program(root, bases, "sh", std::vector<std::string>{"-c", "srvtool --serve"});
    ::setenv("PATH", saved.c_str(), 1);
    for (const char* covered : {"bin/sh", "bin/srvtool", "late/srvtool"})
        EXPECT_NE(std::find(sh.files.begin(), sh.files.end(), root / covered), sh.files.end()) << covered;
    EXPECT_EQ(std::find(sh.files.begin(), sh.files.end(), root / "late/sh"), sh.files.end())
        << "sh resolves in /usr/bin first";
    EXPECT_TRUE(sh.pinned);
}

}  // namespace
}  // namespace orvik::trust
