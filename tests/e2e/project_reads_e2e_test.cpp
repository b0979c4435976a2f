// The repository is the project for a confined command from any folder of it: started in a
// subfolder or a package with settings of its own, `cat ../README` runs unasked and the sandbox
// shows the file, while the home beside the project asks and says where the file lies.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_support.hpp"
#include "support/git.hpp"

namespace project_reads_e2e {
namespace {

namespace fs = std::filesystem;
using orvik::e2e::Call;
using orvik::e2e::contains;
using orvik::e2e::Project;

TEST(ProjectReads, EveryFolderOfTheRepositoryIsTheProjectInsideTheSandbox) {
    ORVIK_REQUIRE_BWRAP();
    const struct {
        const char* name;
        const char* cwd;  // below the project
        const char* up;   // from there to the project
        bool package_settings;
        bool submodule;  // the working folder is a repository of its own inside the project's
    } rows[] = {
        {"a subfolder", "src", "../", false, false},
        {"the root", "", "", false, false},
        {"a package with its own .orvik.toml", "packages/app", "../../", true, false},
        {"a submodule", "sub", "../", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Project project;
        const fs::path home = fs::canonical(project.dir.path()) / "home";
        const fs::path p = home / "p";
        project.dir.write("home/p/README", "read me 7731\n");
        project.dir.write("home/p/package.json", "{\"name\": \"pkg-7731\"}\n");
        project.dir.write("home/p/src/main.c", "int main;\n");
        project.dir.write("home/p/packages/app/index.js", "x\n");
        project.dir.write("home/notes.txt", "NOTES-7731\n");
        orvik::test::git(p, {"init", "-q", "-b", "main"});
        orvik::test::git(p, {"add", "README"});
        orvik::test::git(p, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "one"});
        project.dir.write("home/p/README", "read me 7731\nchanged 7731\n");
        if (row.package_settings) project.dir.write("home/p/packages/app/.orvik.toml", "# the package's settings\n");
        if (row.submodule) {
            fs::create_directories(p / ".git/modules");
            orvik::test::git(p, {"init", "-q", "--separate-git-dir", (p / ".git/modules/sub").native(), "sub"});
            project.dir.write("home/p/sub/lib.c", "int lib;\n");
        }
        project.env["HOME"] = home.native();
        project.cwd = p / row.cwd;

        orvik::test::LoopbackServer server;
        project.use_server(server);
        const std::string up = row.up;
        server.enqueue(orvik::e2e::reply_calls({
            Call{"c_cat", "Bash", {{"command", "cat " + up + "README"}}},
            Call{"c_json", "Bash", {{"command", "cat " + up + "package.json"}}},
            Call{"c_ls", "Bash", {{"command", "ls " + (up.empty() ? std::string(".") : up)}}},
            Call{"c_diff", "Bash", {{"command", "git diff -- " + up + "README"}}},
            Call{"c_notes", "Bash", {{"command", "cat ~/notes.txt"}}},
            Call{"c_read", "Read", {{"file_path", up + "README"}}},
        }));
        server.enqueue(orvik::e2e::reply_text("Read."));
        const auto run = orvik::e2e::run_orvik(project, {"read", "it"});
        EXPECT_EQ(run.status, 0) << run.err;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << run.err;
        const auto results = orvik::e2e::tool_results(requests[1]);

        // Run unasked, in the sandbox, which shows the files of the project above the working folder.
        EXPECT_EQ(results.at("c_cat").value("stdout", ""), "read me 7731\nchanged 7731\n") << results.at("c_cat");
        EXPECT_TRUE(contains(results.at("c_json").value("stdout", ""), "pkg-7731")) << results.at("c_json");
        const auto listing = results.at("c_ls").value("stdout", "");
        EXPECT_TRUE(contains(listing, "README") && contains(listing, "package.json")) << results.at("c_ls");
        // git itself keeps a submodule's pathspecs inside it.
        if (!row.submodule) {
            EXPECT_TRUE(contains(results.at("c_diff").value("stdout", ""), "+changed 7731")) << results.at("c_diff");
        }
        for (const char* id : {"c_cat", "c_json", "c_ls", "c_diff"})
            EXPECT_FALSE(contains(results.at(id).dump(), "permission_required")) << id << results.at(id);

        // The home beside the project asks, naming the file and where it lies.
        const auto notes = results.at("c_notes").dump();
        EXPECT_TRUE(contains(notes, "permission_required")) << notes;
        EXPECT_TRUE(contains(notes, "reads ~/notes.txt, outside the project, in your home")) << notes;
        EXPECT_FALSE(contains(orvik::e2e::all_bodies(server), "NOTES-7731"));

        // The file tools keep to the working folder.
        const auto read = results.at("c_read").dump();
        EXPECT_TRUE(contains(read, up.empty() ? "7731" : "path escapes cwd")) << read;
    }
}

}  // namespace
}  // namespace project_reads_e2e
