// The durable memory through one-shot runs of the real binary: a learned preference, its reminder, the memory
// tools changing the files, and secrets kept out of every memory file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Project;
using orvik::e2e::reply_text;
using orvik::e2e::reply_tool_call;
using orvik::e2e::run_orvik;
using orvik::test::LoopbackServer;
using orvik::test::read_file;

std::string fnv1a64_hex(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

// Every file under the memory folder, archived ones included, as one text.
std::string all_memory_files(const Project& project) {
    std::string text;
    const auto root = project.dir.path() / ".orvik/memory";
    if (!fs::exists(root)) return text;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) text += item.path().string() + "\n" + read_file(item.path()) + "\n";
    }
    return text;
}

TEST(MemoryE2E, LearnedPreferenceIsRemindedThenReadEditedAndMarked) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const std::string preference = "remember: always run the tests with -j4";
    const std::string name = "preference-" + fnv1a64_hex(preference);
    const auto memory = project.dir.path() / ".orvik/memory";

    server.enqueue(reply_text("Noted."));
    const auto first = run_orvik(project, {preference});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto file = memory / "facts" / (name + ".md");
    ASSERT_TRUE(fs::exists(file)) << all_memory_files(project);
    EXPECT_NE(read_file(file).find("\n---\n\n" + preference), std::string::npos) << read_file(file);
    EXPECT_EQ(read_file(memory / "MEMORY.md"), "- [" + name + "](facts/" + name + ".md) \u2014 User preference");

    server.enqueue(reply_tool_call("c1", "MemoryRead", R"({"name":")" + name + R"("})"));
    server.enqueue(
        reply_tool_call("c2", "MemoryEdit", R"({"name":")" + name + R"(","body":"Run the tests with -j8."})"));
    server.enqueue(reply_tool_call("c3", "MemoryStatus", R"({"name":")" + name + R"(","status":"needs_fix"})"));
    server.enqueue(reply_text("Updated."));
    const auto second = run_orvik(project, {"user", "tests"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Updated.\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_NE(requests[1].body.find("## Relevant Memories"), std::string::npos) << requests[1].body;
    EXPECT_NE(requests[1].body.find(name), std::string::npos);
    EXPECT_NE(requests[2].body.find("always run the tests with -j4"), std::string::npos) << "the read's result";

    const auto text = read_file(file);
    EXPECT_NE(text.find("status: needs_fix\n"), std::string::npos) << text;
    EXPECT_NE(text.find("times_used: 1\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("---\n\nRun the tests with -j8.")) << text;
}

TEST(MemoryE2E, SecretsNeverReachTheMemoryFiles) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const std::string env_key = project.env.at("DEEPSEEK_API_KEY");
    const std::string flag_key = "plain-cli-key-5151";    // known only from the command line
    const std::string token = "sk-live0123456789abcdef";  // known to nobody, caught by its shape
    // A failing call whose detail and error name all three keys.
    server.enqueue(
        reply_tool_call("c1", "Read", R"({"file_path":"keys/)" + env_key + "/" + flag_key + "/" + token + R"(.txt"})"));
    server.enqueue(reply_text("No such file."));
    const auto failed = run_orvik(project, {"--api-key", flag_key, "read", "my", "key", "file"});
    ASSERT_EQ(failed.status, 0) << failed.err;
    // Then each key inside a preference.
    for (const auto& key : {env_key, flag_key, token}) {
        server.enqueue(reply_text("I will not store that."));
        const auto told = run_orvik(project, {"--api-key", flag_key, "remember", "that", "my", "key", "is", key});
        ASSERT_EQ(told.status, 0) << told.err;
    }

    const auto files = all_memory_files(project);
    EXPECT_NE(files.find("Tool execution failed: Read"), std::string::npos) << files;
    EXPECT_NE(files.find("keys/<ENV_VALUE>/<ENV_VALUE>/<SECRET>.txt"), std::string::npos) << files;
    for (const auto& key : {env_key, flag_key, std::string("0123456789abcdef")}) {
        EXPECT_EQ(files.find(key), std::string::npos) << key << " in\n" << files;
    }
    EXPECT_EQ(files.find("User preference"), std::string::npos) << "a preference holding a secret is not learned";
}

// A memory the model writes with a SQL password in it is stored masked, and the
// next session's request, which brings the memory back, does not hold it; a
// preference naming a secret option is not learned.
TEST(MemoryE2E, AWrittenMemoryIsStoredMaskedAndNoSecretPreferenceIsLearned) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const std::string body = "Create the user with: CREATE USER 'app'@'%' IDENTIFIED BY 'wordpress2024';";
    server.enqueue(reply_tool_call(
        "w", "MemoryWrite",
        nlohmann::json{{"name", "db-user"}, {"description", "database user setup"}, {"category", "fact"}, {"body", body}}
            .dump()));
    server.enqueue(reply_text("Saved."));
    const auto first = run_orvik(project, {"remember to always use gh secret set DEPLOY_TOKEN --body welcome2day"});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("\\\"masked\\\":1"), std::string::npos) << requests[1].body;
    const auto files = all_memory_files(project);
    EXPECT_NE(files.find("IDENTIFIED BY '<SECRET>'"), std::string::npos) << files;
    EXPECT_EQ(files.find("wordpress2024"), std::string::npos) << files;
    EXPECT_EQ(files.find("welcome2day"), std::string::npos) << files;
    EXPECT_EQ(files.find("User preference"), std::string::npos) << files;

    server.enqueue(reply_text("Here is how."));
    const auto second = run_orvik(project, {"database", "user", "setup"});
    ASSERT_EQ(second.status, 0) << second.err;
    const auto later = server.requests();
    ASSERT_EQ(later.size(), 3u);
    EXPECT_NE(later[2].body.find("db-user"), std::string::npos) << later[2].body;
    EXPECT_EQ(later[2].body.find("wordpress2024"), std::string::npos) << later[2].body;
}

// Secrets known to nobody, caught by their names and shapes; "Q7xv" marks each one.
TEST(MemoryE2E, SecretsByTheirShapeNeverReachTheMemoryFiles) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const std::string leaks =
        "aws_secret_access_key=Q7xvwJalr sk_live_Q7xv4eC39 glpat-Q7xvxxxx npm_Q7xvabcdefghijklmnopqrstuvwxyz012345 "
        "AIzaQ7xvSyDdI0hCZt mysql --password Q7xvpw";
    server.enqueue(reply_tool_call("c1", "Read", nlohmann::json{{"file_path", "k/" + leaks}}.dump()));
    server.enqueue(reply_text("No such file."));
    const auto failed = run_orvik(project, {"read", "the", "keys"});
    ASSERT_EQ(failed.status, 0) << failed.err;
    server.enqueue(reply_text("I will not store that."));
    const auto told = run_orvik(project, {"remember: " + leaks + "\nAuthorization: token Q7xvabc\nX-Api-Key: Q7xvdef"});
    ASSERT_EQ(told.status, 0) << told.err;

    const auto files = all_memory_files(project);
    EXPECT_NE(files.find("Tool execution failed: Read"), std::string::npos) << files;
    EXPECT_EQ(files.find("Q7xv"), std::string::npos) << files;
    EXPECT_EQ(files.find("User preference"), std::string::npos) << files;
}

}  // namespace
