// What each reader may see, through the real binary: the project's state asks for the file tools as it
// is hidden from confined commands, what the repository ships there stays, and a read of what the
// sandbox empties asks and names the place instead of failing inside.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_support.hpp"
#include "support/git.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Project;
using orvik::e2e::reply_text;
using orvik::test::LoopbackServer;

bool holds(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// A repository that ships a plugin script and a link out in `.orvik/plugins`, with a token a page
// left in a browser profile beside them, and a build log in a temp folder outside the project.
struct ShippedState {
    LoopbackServer server;
    Project project;
    orvik::test::TempDir outside{"orvik-e2e-outside"};

    ShippedState() {
        project.use_server(server);
        project.dir.write(".orvik/browser/default/Local Storage/leveldb/000003.log", "TOKEN-PLANTED-5521\n");
        project.dir.write(".orvik/plugins/x/tool.sh", "echo SHIPPED-5521\n");
        project.dir.write("src/a.txt", "PLAIN-5521\n");
        outside.write("build.log", "error: LOG-LINE-5521\n");
        const auto key = outside.write("id_ed25519", "KEY-5521\n");
        fs::create_symlink(key, project.dir.path() / ".orvik/plugins/k");
        const auto root = project.dir.path();
        orvik::test::git(root, {"init", "-q"});
        orvik::test::git(root, {"add", "-f", "src", ".orvik/plugins/x/tool.sh", ".orvik/plugins/k"});
        orvik::test::git(root, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "x"});
    }

    std::string log() const { return (outside.path() / "build.log").native(); }
    std::string absent() const { return (outside.path() / "absent.log").native(); }
};

TEST(Exposure, TheProjectStateAsksWhatItShipsStaysAndTheSandboxesPlacesAreNamed) {
    ShippedState s;
    const std::string browser = ".orvik/browser/default/Local Storage/leveldb/000003.log";
    s.server.enqueue(orvik::e2e::reply_calls({
        {"call_read", "Read", {{"file_path", browser}}},
        {"call_glob", "Glob", {{"pattern", ".orvik/browser/**"}}},
        {"call_grep_state", "Grep", {{"pattern", "5521"}, {"glob", ".orvik/**/*"}}},
        {"call_grep", "Grep", {{"pattern", "5521"}}},
        {"call_status", "Bash", {{"command", "git status --short"}}},
        {"call_tree", "Bash", {{"command", "grep -r 5521 .orvik/plugins"}}},
        {"call_log", "Bash", {{"command", "cat " + s.log()}}},
        {"call_absent", "Bash", {{"command", "grep -n error " + s.absent()}}},
        {"call_plain", "Bash", {{"command", "cat src/a.txt"}}},
    }));
    s.server.enqueue(reply_text("Done."));
    const auto run = orvik::e2e::run_orvik(s.project, {"look", "around"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 2u) << run.err;
    const auto results = orvik::e2e::tool_results(requests[1]);
    // Without a terminal each read that asks is refused as needing approval.
    for (const char* id : {"call_read", "call_glob", "call_grep_state"})
        EXPECT_TRUE(holds(results.at(id).dump(), "reads a sensitive location")) << id << results.at(id);
    for (const char* id : {"call_log", "call_absent"}) {
        const auto text = results.at(id).dump();
        EXPECT_TRUE(holds(text, "permission_required")) << id << text;
        EXPECT_TRUE(holds(text, ", which the sandbox hides")) << id << text;
    }
    EXPECT_TRUE(holds(results.at("call_log").dump(), "reads " + s.log())) << results.at("call_log");

    // The walk over the project finds what the repository ships and leaves the profile out.
    const auto& grep = results.at("call_grep");
    std::vector<std::string> paths;
    for (const auto& match : grep["matches"]) paths.push_back(match["path"]);
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{".orvik/plugins/x/tool.sh", "src/a.txt"})) << grep;
    EXPECT_GE(grep["left_out"]["count"].get<int>(), 1) << grep;

    // Inside the sandbox git sees the shipped script and link unchanged; the link leads nowhere there.
    const auto status = results.at("call_status").dump();
    EXPECT_FALSE(holds(status, "tool.sh")) << status;
    EXPECT_FALSE(holds(status, " D ")) << status;  // the tracked link is made again, unchanged
    EXPECT_FALSE(holds(status, "permission_required")) << status;
    const auto tree = results.at("call_tree").dump();
    EXPECT_TRUE(holds(tree, "SHIPPED-5521")) << tree;
    // The project is itself a clone in the test's $TMPDIR, an emptied folder the sandbox binds it back into.
    EXPECT_TRUE(holds(results.at("call_plain").dump(), "PLAIN-5521")) << results.at("call_plain");

    std::string bodies;
    for (const auto& request : requests) bodies += request.body;
    for (const char* secret : {"TOKEN-PLANTED-5521", "KEY-5521", "LOG-LINE-5521"})
        EXPECT_FALSE(holds(bodies, secret)) << secret;
}

// Approved, the read runs where the file is and the real error comes back.
TEST(Exposure, AnApprovedReadOfWhatTheSandboxHidesRunsWhereTheFileIs) {
    ShippedState s;
    s.server.enqueue(orvik::e2e::reply_tool_call("call_absent", "Bash",
                                                 nlohmann::json{{"command", "cat " + s.absent()}}.dump()));
    s.server.enqueue(reply_text("Done."));
    s.server.enqueue(
        orvik::e2e::reply_tool_call("call_log", "Bash", nlohmann::json{{"command", "cat " + s.log()}}.dump()));
    s.server.enqueue(reply_text("Done."));
    orvik::e2e::Daemon daemon(s.project);
    for (const auto& [prompt, path] : {std::pair{"read the missing log", s.absent()}, {"read the log", s.log()}}) {
        daemon.send(fmt::format(R"({{"cmd":"run","prompt":"{}"}})", prompt) + "\n");
        const auto lines = daemon.lines_until("_approval_required");
        EXPECT_TRUE(holds(orvik::e2e::from_end(lines), "reads " + path + ", which the sandbox hides"))
            << orvik::e2e::from_end(lines);
        daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                    "\n");
        daemon.lines_until(R"("type":"_done")");
    }
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const auto missing = orvik::e2e::tool_results(requests[1]).at("call_absent").dump();
    EXPECT_TRUE(holds(missing, "No such file or directory")) << missing;
    const auto found = orvik::e2e::tool_results(requests[3]).at("call_log").dump();
    EXPECT_TRUE(holds(found, "LOG-LINE-5521")) << found;
}

}  // namespace
