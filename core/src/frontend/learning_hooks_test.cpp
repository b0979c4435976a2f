// The learning hooks on a real store: what each hook learns, what it passes over, merging, redaction and the report
// cap.
#include "frontend/learning_hooks.hpp"

#include <gtest/gtest.h>

#include "frontend/memory_runtime.hpp"
#include "support/secret_forms.hpp"
#include "support/temp_dir.hpp"

namespace orvik::frontend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LearningHooksTest : public ::testing::Test {
protected:
    std::vector<memory::MemoryEntry> all() { return store->grep(""); }
    bool exists(const std::string& relative) const { return fs::exists(dir.path() / "mem" / relative); }

    orvik::test::TempDir dir{"orvik-memory"};
    memory::MemoryStorePtr store = memory::MemoryStore::open({dir.path(), "mem"});
    // A configured key that looks like no token, so only the list can catch it.
    Secrets secrets{"cfg-key-0042"};
};

TEST_F(LearningHooksTest, PreferenceIsLearnedOnceAndMerged) {
    record_user_preference(*store, "  Please remember that I prefer tabs \n", secrets);
    const std::string text = "Please remember that I prefer tabs";
    auto entry = store->get("preference-" + fnv1a64_hex(text));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->body, text);
    EXPECT_EQ(entry->description, "User preference");
    EXPECT_EQ(entry->category, memory::MemoryCategory::Fact);
    EXPECT_EQ(entry->tags, (std::vector<std::string>{"auto-learned", "preference"}));
    EXPECT_EQ(entry->confidence, "high");
    EXPECT_EQ(entry->created, entry->updated);
    EXPECT_TRUE(exists("facts/preference-" + fnv1a64_hex(text) + ".md"));

    record_user_preference(*store, text, secrets);
    record_user_preference(*store, "hello", secrets);
    record_user_preference(*store, "   ", secrets);
    ASSERT_EQ(all().size(), 1u);
    EXPECT_EQ(all()[0].body, text);
    record_user_preference(*store, "Always answer in English", secrets);
    ASSERT_EQ(all().size(), 1u);
    EXPECT_EQ(all()[0].body, text + "\n\n---\n\nAlways answer in English");
}

TEST_F(LearningHooksTest, PreferenceHoldingASecretIsNotLearned) {
    for (const char* text : {"remember my key is cfg-key-0042", "remember my key sk-live-0123456789abcdef",
                             "always use password=hunter2", "remember: always send Bearer abc123"}) {
        record_user_preference(*store, text, secrets);
    }
    EXPECT_TRUE(all().empty());

    // The learner adds the service keys of the environment to the configured ones.
    orvik::test::EnvGuard key("DEEPSEEK_API_KEY", "plain-env-key-77");
    TurnLearner learner(store, {"other-configured-key"});
    learner.before_turn("remember plain-env-key-77");
    learner.before_turn("remember other-configured-key");
    EXPECT_TRUE(all().empty());
}

// A command or a preference in which the sanitiser masked a secret is not
// learned; the URL and e-mail placeholders do not stop one.
TEST_F(LearningHooksTest, CandidatesHoldingASecretAreNotLearned) {
    const char* secret_commands[] = {
        "curl -H 'Authorization: Bearer abc123' cfg-key-0042",
        "psql -c \"ALTER USER app PASSWORD 'wordpress2024'\"",
        "python3 -c 'headers['\"'\"'X-Api-Key'\"'\"'] = \"welcome2day\"'",
        "unzip -P welcome2day site.zip",
        "gh secret set DEPLOY_TOKEN --body welcome2day",
    };
    int i = 0;
    for (const char* command : secret_commands) {
        const std::string id = "s" + std::to_string(i++);
        record_successful_tool(*store, std::string(command), "Bash", id, secrets);
        EXPECT_FALSE(store->get("tool-bash-" + fnv1a64_hex(id))) << command;
    }
    record_user_preference(*store, "remember to always use unzip -P welcome2day for the site", secrets);
    record_user_preference(*store, "remember to use gh secret set DEPLOY_TOKEN --body welcome2day", secrets);
    EXPECT_TRUE(all().empty());

    const char* controls[] = {"git clone git@host:org/repo.git", "ssh user@host.example.com", "docker run -p 8080:80 nginx",
                              "git log -p HEAD~3", "grep -w word src"};
    for (const char* command : controls) {
        const std::string id = "c" + std::to_string(i++);
        record_successful_tool(*store, std::string(command), "Bash", id, secrets);
        EXPECT_TRUE(store->get("tool-bash-" + fnv1a64_hex(id))) << command;
    }
    record_user_preference(*store, "always clone with git clone git@host:org/repo.git", secrets);
    EXPECT_EQ(all().size(), std::size(controls) + 1);
}

TEST_F(LearningHooksTest, StoredTextsAreRedactedButKeepTheirLines) {
    record_tool_error(*store, "deploy", {"c2", "Bash", {{"error", {{"message", "bad token=ghp_0123456789"}}}}, true},
                      secrets);
    auto error = store->get("tool-error-" + fnv1a64_hex("c2"));
    ASSERT_TRUE(error);
    EXPECT_NE(error->body.find("\"message\": \"bad token=<SECRET>\"\n"), std::string::npos) << error->body;
    EXPECT_EQ(error->body.find("ghp_"), std::string::npos);

    const json content = {
        {"agent_id", "a1"},
        {"kind", "subagent"},
        {"final_text", "Done.\n## Reusable learning\n- log in with cfg-key-0042\n  - then run make\n"}};
    // A learning that held a secret is not kept at all, as a preference is not.
    record_subagent_learning(*store, {"c3", "subagent", content, false}, secrets);
    EXPECT_TRUE(store->grep("then run make").empty());
}

// A value standing where a secret would, which the sanitiser's forms miss,
// keeps its text from being learned when it fails the word gate; plain words
// and commands are learned as before.
TEST_F(LearningHooksTest, PlacedValuesOutsideTheGateAreNotLearned) {
    for (const char* value : {"Zk29vQpTe4", "hunter2"}) {
        const std::string v = value;
        const std::string commands[] = {"oc login -u developer -p " + v,
                                        "redis-cli -h db CONFIG SET requirepass " + v,
                                        "tsql -S db -U sa -P " + v};
        for (const auto& command : commands) record_successful_tool(*store, command, "Bash", command, secrets);
        record_subagent_learning(
            *store,
            {"s-" + v, "subagent", {{"final_text", "## Reusable learning\n- Log in with oc login -u developer -p " + v}}, false},
            secrets);
        record_user_preference(*store, "always log in with oc login -u developer -p " + v, secrets);
        record_user_preference(*store, "remember the staging password: " + v, secrets);
        for (const auto& entry : all()) EXPECT_EQ(entry.body.find(v), std::string::npos) << entry.body;
        EXPECT_TRUE(all().empty());
    }
    record_successful_tool(*store, std::string("make test"), "Bash", "m", secrets);
    record_successful_tool(*store, std::string("mkdir -p build2"), "Bash", "d", secrets);
    record_user_preference(*store, "always use pnpm here", secrets);
    record_subagent_learning(
        *store, {"s-ok", "subagent", {{"final_text", "## Reusable learning\n- run oc login first"}}, false}, secrets);
    EXPECT_TRUE(store->get("tool-bash-" + fnv1a64_hex("m")));
    EXPECT_TRUE(store->get("tool-bash-" + fnv1a64_hex("d")));
    EXPECT_EQ(all().size(), 4u);
}

// The secrets people paste and tools print, in every text a hook learns; the
// marker "Q7xv" stands in each secret and nowhere else.
TEST_F(LearningHooksTest, NoLearnedTextKeepsASecret) {
    const std::vector<std::string> leaks = {
        "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBQ7xv\n-----END PGP PRIVATE KEY BLOCK-----",
        "aws_secret_access_key=Q7xvwJalrXUtnFEMI AWS_SECRET_ACCESS_KEY=Q7xvK7MDENG",
        "sk_live_Q7xv4eC39HqLyjWD glpat-Q7xvxxxxxxxxxxxxxxxx AIzaQ7xvSyDdI0hCZtE6vySjMm",
        "npm_Q7xvabcdefghijklmnopqrstuvwxyz012345",
        "mysql --password Q7xvpw -u root",
        "curl -H 'Authorization: token Q7xvabc' -H 'X-Api-Key: Q7xvdef' https://h",
    };
    for (std::size_t i = 0; i < leaks.size(); ++i) {
        const std::string id = std::to_string(i);
        record_user_preference(*store, "remember: " + leaks[i], secrets);
        record_successful_tool(*store, leaks[i], "Bash", "ok-" + id, secrets);
        record_tool_error(*store, leaks[i], {"err-" + id, "Bash", {{"error", {{"message", leaks[i]}}}}, true},
                          secrets);
        if (leaks[i].find('\n') == std::string::npos)
            record_tool_error(*store, std::nullopt, {"name-" + id, leaks[i], {{"error", "no such tool"}}, true},
                              secrets);
        record_subagent_learning(
            *store,
            {"sub-" + id, "subagent", {{"kind", "subagent"}, {"final_text", "## Reusable learning\n" + leaks[i]}}, false},
            secrets);
    }
    const auto entries = all();
    EXPECT_FALSE(entries.empty());
    for (const auto& entry : entries) {
        EXPECT_NE(entry.description, "User preference") << "a preference holding a secret is learned";
        for (const auto& text : {entry.name, entry.description, entry.body})
            EXPECT_EQ(text.find("Q7xv"), std::string::npos) << text;
        for (const auto& tag : entry.tags) EXPECT_EQ(tag.find("Q7xv"), std::string::npos) << tag;
    }
}

// Every family of secret forms, through every hook, as the model or a tool would send it.
TEST_F(LearningHooksTest, NoFormOfSecretIsLearned) {
    std::size_t i = 0;
    for (const auto& form : orvik::test::kSecretForms) {
        const std::string text(form.text), id = std::to_string(i++);
        record_user_preference(*store, "remember to always use " + text + " here", secrets);
        record_successful_tool(*store, text, "Bash", "ok-" + id, secrets);
        record_tool_error(*store, text, {"err-" + id, "Bash", {{"error", {{"message", text}}, {"input", text}}}, true},
                          secrets);
        record_subagent_learning(
            *store, {"sub-" + id, "subagent", {{"kind", "subagent"}, {"final_text", "## Reusable learning\n" + text}}, false},
            secrets);
    }
    for (const auto& entry : all()) {
        EXPECT_NE(entry.description, "User preference") << entry.body;
        for (const auto& form : orvik::test::kSecretForms)
            for (const auto& text : {entry.name, entry.description, entry.body})
                EXPECT_EQ(text.find(form.secret), std::string::npos) << form.family << ": " << text;
    }
}

// The structures the sanitiser reads, as written and as a JSON logger escapes
// them: neither a preference nor a sub-agent note is learned from them.
TEST_F(LearningHooksTest, NoStructureIsLearnedInEitherEncoding) {
    const std::pair<std::string, std::string> rows[] = {
        {R"(geocoder ready\nAIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI)", "DdI0hCZtE6vySjMm"},
        {"aws configure set aws_secret_access_key Kt5lPw1pQz", "Kt5lPw1pQz"},
        {"- name: DB_PASSWORD\n  value: Kb8sPw2xQz", "Kb8sPw2xQz"},
        {"sqlplus scott/Or8cPw5kLz@db", "Or8cPw5kLz"},
        {"MY_TOKEN_ghp_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c", "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c"},
    };
    int i = 0;
    for (const auto& [text, secret] : rows)
        for (const std::string& form : {text, json(text).dump()}) {
            const std::string id = std::to_string(i++);
            record_user_preference(*store, "remember to always use " + form, secrets);
            record_subagent_learning(
                *store, {"sub-" + id, "subagent", {{"kind", "subagent"}, {"final_text", "## Reusable learning\n" + form}}, false},
                secrets);
        }
    for (const auto& entry : all()) ADD_FAILURE() << entry.description << ": " << entry.body;
}

// A call's detail is built from its redacted arguments, so the cut for display
// cannot split a secret that the redaction would no longer see.
TEST_F(LearningHooksTest, CallDetailsAreCutOnlyAfterRedaction) {
    TurnLearner learner(store);
    const std::string command = std::string(100, 'x') + " && curl https://bob:Cq7tWq8rZp3v@h.io/x";
    Message reply;
    reply.role = Role::Assistant;
    reply.blocks.push_back(ToolCall{"c1", "Bash", {{"command", command}}});
    learner.on_event(runtime::event::Assistant{runtime::SharedMessage(reply)});
    learner.on_event(runtime::event::ToolCall{"c1", "Bash", command.substr(0, 117) + "\u2026"});
    learner.on_event(runtime::event::ToolCompleted{"c1", "Bash", false, std::nullopt});
    const auto bash = store->get("tool-bash-" + fnv1a64_hex("c1"));
    ASSERT_TRUE(bash);
    for (const auto& part : {"Cq7t", "Cq7tWq8rZp3v"}) EXPECT_EQ(bash->body.find(part), std::string::npos) << bash->body;
}

TEST_F(LearningHooksTest, SuccessfulShellWriteAndEditCalls) {
    record_successful_tool(*store, "ls -la", "Bash", "call-1", secrets);
    auto bash = store->get("tool-bash-" + fnv1a64_hex("call-1"));
    ASSERT_TRUE(bash);
    EXPECT_EQ(bash->description, "Successful Bash usage: ls -la");
    EXPECT_EQ(bash->category, memory::MemoryCategory::Command);
    EXPECT_EQ(bash->tags, (std::vector<std::string>{"auto-learned", "bash"}));
    EXPECT_EQ(bash->confidence, "medium");
    EXPECT_EQ(bash->body, "Tool `Bash` completed successfully.\n\nDetail: `ls -la`");
    EXPECT_TRUE(exists("commands/tool-bash-" + fnv1a64_hex("call-1") + ".md"));

    record_successful_tool(*store, "ls -la", "Bash", "call-2", secrets);  // the same command merges
    EXPECT_EQ(all().size(), 1u);

    record_successful_tool(*store, "src/main.cpp", "Edit", "call-3", secrets);
    auto edit = store->get("tool-edit-" + fnv1a64_hex("call-3"));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->category, memory::MemoryCategory::Workflow);

    record_successful_tool(*store, "src/main.cpp", "Read", "call-4", secrets);
    record_successful_tool(*store, "Get-ChildItem", "PowerShell", "call-5", secrets);
    record_successful_tool(*store, "x", "Grep", "call-6", secrets);
    record_successful_tool(*store, "   ", "Bash", "call-7", secrets);
    record_successful_tool(*store, std::nullopt, "Bash", "call-8", secrets);
    EXPECT_EQ(all().size(), 2u);
}

TEST_F(LearningHooksTest, ToolErrorReport) {
    const ToolResult block{"call-9", "Bash", {{"error", {{"kind", "execution_error"}, {"message", "boom"}}}}, true};
    record_tool_error(*store, std::nullopt, block, secrets);
    auto entry = store->get("tool-error-" + fnv1a64_hex("call-9"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->description, "Tool execution failed: Bash");
    EXPECT_EQ(entry->category, memory::MemoryCategory::Fact);
    EXPECT_EQ(entry->tags, (std::vector<std::string>{"tool-error", "auto-feedback", "bash"}));
    EXPECT_EQ(entry->body,
              "Tool `Bash` execution failed.\n\nDetail: `Bash`\n\nError payload:\n```json\n{\n  \"error\": {\n"
              "    \"kind\": \"execution_error\",\n    \"message\": \"boom\"\n  }\n}\n```\n\n"
              "This is execution context for future runs, not a bug-fix task.");
    // Never counted among the auto-learned commands.
    EXPECT_EQ(store->plan_maintenance({0, std::nullopt, true}).actions.size(), 0u);
}

TEST_F(LearningHooksTest, ToolErrorEntryKeepsTheNewestReports) {
    for (int i = 0; i < 25; ++i) {
        record_tool_error(*store, "make target-" + std::to_string(i),
                          {"call-" + std::to_string(i), "Bash", {{"error", {{"message", std::to_string(i)}}}}, true},
                          secrets);
    }
    const auto entries = all();
    ASSERT_EQ(entries.size(), 1u);
    const auto& body = entries[0].body;
    std::size_t reports = 0;
    for (auto at = body.find("execution failed."); at != std::string::npos; at = body.find("execution failed.", at + 1))
        ++reports;
    EXPECT_EQ(reports, kMaxToolErrorReports);
    EXPECT_EQ(body.find("`make target-4`"), std::string::npos);
    EXPECT_NE(body.find("`make target-5`"), std::string::npos);
    EXPECT_NE(body.find("`make target-24`"), std::string::npos);
}

TEST_F(LearningHooksTest, SubagentLearning) {
    const json content = {{"agent_id", "a1"}, {"final_text", "Done.\n## Reusable learning\n- use make -j4\n"}};
    record_subagent_learning(*store, {"call-s", "subagent", content, true}, secrets);  // an error is not a learning
    EXPECT_TRUE(all().empty());
    record_subagent_learning(*store, {"call-s", "subagent", {{"agent_id", "a1"}}, false}, secrets);
    record_subagent_learning(*store, {"call-s", "subagent", "plain text", false}, secrets);
    EXPECT_TRUE(all().empty());

    record_subagent_learning(*store, {"call-s", "Task", content, false}, secrets);
    const auto entries = all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "subagent-learning-" + fnv1a64_hex("call-s:- use make -j4"));
    EXPECT_EQ(entries[0].description, "Subagent learning from subagent: delegated task");
    EXPECT_EQ(entries[0].tags, (std::vector<std::string>{"auto-learned", "subagent", "subagent"}));
    EXPECT_EQ(entries[0].category, memory::MemoryCategory::Workflow);
    EXPECT_EQ(entries[0].body, "- use make -j4");
}

TEST_F(LearningHooksTest, TurnLearnerWalksTheEventsInOrder) {
    TurnLearner learner(store);
    learner.before_turn("remember: always run the tests with -j4");
    learner.on_event(runtime::event::ToolCall{"c1", "Bash", "make test -j4"});
    learner.on_event(runtime::event::ToolCall{"c2", "Bash", "make lint"});
    learner.on_event(runtime::event::ToolCompleted{"c1", "Bash", false, std::nullopt});
    learner.on_event(runtime::event::ToolCompleted{"c2", "Bash", true, std::nullopt});
    learner.on_event(runtime::event::ToolResult{Message::tool_results(
        {{"c1", "Bash", "ok", false}, {"c2", "Bash", {{"error", {{"message", "lint failed"}}}}, true}})});
    const auto entries = all();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(store->get("tool-bash-" + fnv1a64_hex("c1")));
    auto error = store->get("tool-error-" + fnv1a64_hex("c2"));
    ASSERT_TRUE(error);
    EXPECT_NE(error->body.find("Detail: `make lint`"), std::string::npos);
}

}  // namespace
}  // namespace orvik::frontend
