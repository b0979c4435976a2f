// Secrets through the real binary: every form, sent by the model in tool calls and by the user in a
// preference, reaches no file orvik writes, no filed issue and not its answer; a provider's error body
// that echoes the key is printed without it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "support/secret_forms.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;

// Every regular file under `root` written since `since`, with its contents.
std::string files_written_since(const fs::path& root, fs::file_time_type since) {
    std::string text;
    std::error_code ec;
    if (!fs::exists(root, ec)) return text;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec) || it->last_write_time(ec) < since) continue;
        text += it->path().string() + "\n" + orvik::test::read_file(it->path()) + "\n";
    }
    return text;
}

TEST(SecretsE2E, NoFormReachesAFileAnIssueOrTheAnswer) {
    LoopbackServer model;
    LoopbackServer github;
    Project project;
    orvik::test::TempDir user_dir{"orvik-e2e-user"};
    const auto since = fs::file_time_type::clock::now() - std::chrono::seconds(2);
    project.use_server(model);
    fs::create_directory(project.dir.path() / ".git");
    user_dir.write("config.toml", "[diagnostics.github]\nenabled = true\nmin_occurrences = 1\n");
    project.env["ORVIK_CONFIG"] = (user_dir.path() / "config.toml").string();
    project.env["ORVIK_GITHUB_API_BASE"] = github.base_url();
    project.env["GITHUB_TOKEN"] = "gh-e2e-token";
    project.env["ORVIK_TRUST_PROJECT"] = "1";
    github.set_handler([](const auto&) { return ScriptedResponse::json(201, {{"html_url", "https://example/1"}}); });

    // Each form as a path the model asks to read, and as the input of a tool that does not exist.
    int n = 0;
    for (const auto& form : orvik::test::kSecretForms) {
        const std::string text(form.text);
        model.enqueue(orvik::e2e::reply_tool_call("r" + std::to_string(n), "Read",
                                                  nlohmann::json{{"file_path", "/missing/notes for " + text}}.dump()));
        model.enqueue(orvik::e2e::reply_tool_call("u" + std::to_string(n), "NoSuchTool",
                                                  nlohmann::json{{"input", text}, {"note", "x\n" + text}}.dump()));
        ++n;
    }
    model.enqueue(orvik::e2e::reply_text("Done."));
    const std::string prompt = "remember to always use " + std::string(orvik::test::kSecretForms[0].text) + " here";
    const auto run = orvik::e2e::run_orvik(project, {prompt});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Done.\n");

    const std::string written = files_written_since(project.dir.path() / ".orvik", since) +
                                files_written_since(user_dir.path(), since);
    ASSERT_NE(written.find("tool-failures.jsonl"), std::string::npos) << written;
    ASSERT_NE(written.find("tool-error-"), std::string::npos) << "no tool-error memory";
    EXPECT_EQ(written.find("User preference"), std::string::npos) << "a preference holding a secret was learned";
    ASSERT_GT(github.request_count(), 0u);
    std::string issues;
    for (const auto& request : github.requests()) issues += nlohmann::json::parse(request.body).dump(-1) + "\n";
    const std::string& filed = issues;
    for (const auto& form : orvik::test::kSecretForms)
        // stderr shows the user the calls and their results as they happen, on the user's own console.
        for (const auto& [where, text] :
             {std::pair{"files", &written}, std::pair{"issues", &filed}, std::pair{"stdout", &run.out}})
            EXPECT_EQ(text->find(form.secret), std::string::npos) << form.family << " in " << where << ":\n" << *text;
}

// A provider answering with an error body that quotes the key it was sent.
TEST(SecretsE2E, AProviderErrorBodyIsPrintedWithoutTheKey) {
    LoopbackServer model;
    Project project;
    project.use_server(model);
    const std::string key = "cfg-key-Vq8mZt2xRw5n";
    project.env.erase("DEEPSEEK_API_KEY");
    model.set_handler([&](const auto&) {
        return ScriptedResponse::json(
            401, {{"error", {{"message", "Incorrect API key provided: " + key + " (Authorization: Bearer " + key + ")"}}}});
    });
    const auto run = orvik::e2e::run_orvik(project, {"--api-key", key, "hello"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("401"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(key), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Vq8m"), std::string::npos) << run.err;
}

}  // namespace
