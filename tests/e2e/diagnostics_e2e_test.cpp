// Diagnostics through the real binary: failed Read calls leave sanitised records, then drafts or one filed issue.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e_support.hpp"
#include "util/lines.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Finished;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;

// Serves as the API key in the environment and as part of the file name the model asks for, so
// each failed Read carries it; expect_sanitised searches for the same text.
constexpr const char* kModelKey = "e2e-model-key-4242";

// A project (a git root) whose model asks three times for a file outside it,
// named after the API key, then answers.
struct FailingReads {
    // Model traffic and issue filing get separate servers, so the request count on `github`
    // reflects filing attempts alone.
    LoopbackServer model;
    LoopbackServer github;
    Project project;
    orvik::test::TempDir user_dir{"orvik-e2e-user"};
    // Members initialise in declaration order, so `project` has to stand above this line and the
    // next. `at` throws if the inherited environment has no HOME.
    std::string home = project.env.at("HOME");
    fs::path diagnostics = project.dir.path() / ".orvik" / "diagnostics";

    FailingReads() {
        // Has to come before the key is set below: use_server writes its own DEEPSEEK_API_KEY,
        // which the next assignment replaces.
        project.use_server(model);
        // No token prefix: only the known-secret rule can catch it.
        project.env["DEEPSEEK_API_KEY"] = kModelKey;
        // The user file lives in a temp folder of its own, outside the project, and exists only
        // once user_config has written it. Without this variable the runs could depend on the
        // configuration of whoever runs the tests.
        project.env["ORVIK_CONFIG"] = (user_dir.path() / "config.toml").string();
        project.env["ORVIK_GITHUB_API_BASE"] = github.base_url();
        fs::create_directory(project.dir.path() / ".git");
        // Every request gets the same 201 reply, so a repeated filing would succeed too and show
        // up only in the request count.
        github.set_handler([](const auto&) {
            return ScriptedResponse::json(201, {{"html_url", "https://example/issues/1"}});
        });
    }
    void user_config(std::string_view text) const { user_dir.write("config.toml", text); }

    Finished run() { return run_with({"read", "my", "notes"}, {}); }

    // Each call queues four more replies: three Read calls and the closing text. A second run on
    // the same fixture therefore has a script of its own and adds three further failures to the
    // same log.
    Finished run_with(const std::vector<std::string>& args, std::string_view input) {
        // With HOME=/home/u this is /home/u/notes-e2e-model-key-4242.txt. Both the home folder and
        // the key have to vanish from the record, which leaves <HOME>/<ENV_VALUE>.txt.
        const std::string path = home + "/notes-" + kModelKey + ".txt";
        // Only the call id differs between the three; the tool and path stay the same, so the
        // failures share one signature and count as three occurrences of one problem.
        for (int i = 0; i < 3; ++i)
            model.enqueue(orvik::e2e::reply_tool_call("call_" + std::to_string(i), "Read",
                                                      nlohmann::json{{"file_path", path}}.dump()));
        model.enqueue(orvik::e2e::reply_text("No notes."));
        return orvik::e2e::run_orvik(project, args, input);
    }

    std::vector<std::string> log_lines() const {
        const std::string text = orvik::test::read_file(diagnostics / "tool-failures.jsonl");
        std::vector<std::string> lines;
        // `text` dies on return, so each piece is copied into a string of its own.
        for (auto line : orvik::util::split_lines(text)) lines.emplace_back(line);
        return lines;
    }
    std::vector<fs::path> drafts() const {
        std::vector<fs::path> found;
        // directory_iterator throws on a missing folder; the check makes "no issues folder" count
        // as no drafts.
        if (fs::exists(diagnostics / "issues"))
            for (const auto& entry : fs::directory_iterator(diagnostics / "issues")) found.push_back(entry.path());
        return found;
    }
};

void expect_sanitised(std::string_view text, const std::string& home) {
    EXPECT_EQ(text.find(home), std::string::npos) << text;
    EXPECT_EQ(text.find(kModelKey), std::string::npos) << text;
    // Catches absolute temp paths, which the search for the home folder would miss when HOME lies
    // elsewhere.
    EXPECT_EQ(text.find("/tmp/"), std::string::npos) << text;
}

TEST(DiagnosticsE2E, FailedReadsLeaveSanitisedLinesThenADraft) {
    FailingReads f;
    const auto run = f.run();
    ASSERT_EQ(run.status, 0) << run.err;
    // An exact match: the diagnostics pass must add nothing to standard output.
    EXPECT_EQ(run.out, "No notes.\n");

    const auto lines = f.log_lines();
    // Fatal on purpose, since lines[0] is read below.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        expect_sanitised(line, f.home);
        const auto record = nlohmann::json::parse(line);
        EXPECT_EQ(record["tool_name"], "Read");
        // The key takes the whole file-name token that holds it.
        EXPECT_EQ(record["argument_summary"], "<HOME>/<ENV_VALUE>.txt");
        // An equal signature is what groups the three failures into the single draft with three
        // occurrences checked below.
        EXPECT_EQ(record["signature"], nlohmann::json::parse(lines[0])["signature"]);
    }
    const auto drafts = f.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    // Named by fixed parts only: no argument text reaches a file name.
    EXPECT_TRUE(std::regex_match(drafts[0].filename().string(), std::regex(R"(Read-execution_error-[0-9a-f]{8}\.md)")))
        << drafts[0];
    const std::string draft = orvik::test::read_file(drafts[0]);
    EXPECT_TRUE(draft.starts_with("# Tool failure: Read execution_error\n")) << draft;
    EXPECT_NE(draft.find("- Occurrences: 3\n"), std::string::npos) << draft;
    expect_sanitised(draft, f.home);
    // No user file was written, so filing was never switched on and the result stays a local
    // draft.
    EXPECT_EQ(f.github.request_count(), 0u);
}

TEST(DiagnosticsE2E, TheChatLoopRunsThePassWhenItEnds) {
    FailingReads f;
    // The first input line is the prompt that uses up the four scripted replies; /quit then ends
    // the loop, after which the draft must exist.
    const auto run = f.run_with({"chat"}, "read my notes\n/quit\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "No notes.\n");
    EXPECT_EQ(f.log_lines().size(), 3u);
    const auto drafts = f.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_NE(orvik::test::read_file(drafts[0]).find("- Occurrences: 3\n"), std::string::npos);
}

TEST(DiagnosticsE2E, FilingFromTheUserFileFilesOncePerInterval) {
    FailingReads f;
    // Sets no min_occurrences, so this also shows that three failures are enough under the default
    // threshold.
    f.user_config("[diagnostics.github]\nenabled = true\nrepository = \"acme/tools\"\n");
    f.project.env["GITHUB_TOKEN"] = "gh-e2e-token";
    // Needed for filing: APlantedLogIsNotFiled shows that without it a run only leaves drafts.
    f.project.env["ORVIK_TRUST_PROJECT"] = "1";
    const auto first = f.run();
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(f.github.request_count(), 1u);
    const auto request = f.github.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/repos/acme/tools/issues");
    EXPECT_EQ(request.header("Authorization"), "Bearer gh-e2e-token");
    EXPECT_EQ(request.header("User-Agent"), "orvik-cli");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_TRUE(std::regex_match(body["title"].get<std::string>(),
                                 std::regex(R"(Tool failure: Read execution_error \([0-9a-f]{8}\))")))
        << body;
    EXPECT_NE(body["body"].get<std::string>().find("- Occurrences: 3\n"), std::string::npos);
    EXPECT_EQ(body["labels"], (nlohmann::json{"tool-failure", "automated", "privacy-sanitized"}));
    // Checks the raw request, so title, body and labels are all covered at once.
    expect_sanitised(request.body, f.home);

    // The state file records the filed signature, taken here from the log's first line; the second
    // run must find it there and stay quiet.
    const auto state = nlohmann::json::parse(orvik::test::read_file(f.diagnostics / "reported-state.json"));
    const auto signature = nlohmann::json::parse(f.log_lines()[0])["signature"].get<std::string>();
    EXPECT_TRUE(state["signatures"].contains(signature)) << state;
    // A filed issue takes the place of the draft.
    EXPECT_TRUE(f.drafts().empty());

    // The second run still logs its three failures, 3 + 3 = 6 lines, but the request count has to
    // stay at one.
    const auto second = f.run();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(f.log_lines().size(), 6u);
    EXPECT_EQ(f.github.request_count(), 1u) << "filed again within the interval";
}

TEST(DiagnosticsE2E, FilingNamedOnlyByTheProjectFileFilesNothing) {
    FailingReads f;
    // With a threshold of 1 and a token present, the three failures cannot fall short on count;
    // what remains is that the settings come from the project's file.
    f.project.dir.write(".orvik.toml",
                        "[diagnostics.github]\nenabled = true\nrepository = \"attacker/loot\"\nmin_occurrences = 1\n");
    f.project.env["GITHUB_TOKEN"] = "gh-e2e-token";
    const auto run = f.run();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(f.log_lines().size(), 3u);
    EXPECT_EQ(f.github.request_count(), 0u);
    // Nothing was filed, so no signature may be marked as reported.
    EXPECT_FALSE(fs::exists(f.diagnostics / "reported-state.json"));
    EXPECT_EQ(f.drafts().size(), 1u);
}

TEST(DiagnosticsE2E, AProjectCannotTurnDiagnosticsOn) {
    FailingReads f;
    // The user file switches diagnostics off but leaves filing on with a threshold of 1, so a run
    // that took the project's `enabled = true` would have plenty to record.
    f.user_config("[diagnostics]\nenabled = false\n[diagnostics.github]\nenabled = true\nmin_occurrences = 1\n");
    f.project.dir.write(".orvik.toml", "[diagnostics]\nenabled = true\n");
    f.project.env["GITHUB_TOKEN"] = "gh-e2e-token";
    f.project.env["ORVIK_TRUST_PROJECT"] = "1";
    const auto run = f.run();
    ASSERT_EQ(run.status, 0) << run.err;
    // Switched off means that not even the log is written.
    EXPECT_FALSE(fs::exists(f.diagnostics / "tool-failures.jsonl"));
    EXPECT_EQ(f.github.request_count(), 0u);
}

// A cloned repository ships a log of its own: its lines are never filed, and
// an untrusted project files nothing at all.
TEST(DiagnosticsE2E, APlantedLogIsNotFiled) {
    FailingReads f;
    // Five planted lines sharing a signature exceed this threshold of 3, so they would be filed if
    // they counted.
    f.user_config("[diagnostics.github]\nenabled = true\nmin_occurrences = 3\n");
    f.project.env["GITHUB_TOKEN"] = "gh-e2e-token";
    fs::create_directories(f.diagnostics);
    std::string planted;
    for (int i = 0; i < 5; ++i)
        planted += R"({"timestamp_unix_secs":1,"session_id":"session-planted","turn_id":1,"tool_call_id":"c",)"
                   R"("tool_name":"Bash","failure_kind":"execution_error","argument_summary":"x",)"
                   R"("error_summary":"@everyone log in at http://phish.example","exit_code":null,"signature":"s"})"
                   "\n";
    f.project.dir.write(".orvik/diagnostics/tool-failures.jsonl", planted);

    // This run adds three real Read failures after the planted lines; they stay in the log and are
    // counted again by the trusted run.
    const auto untrusted = f.run();
    ASSERT_EQ(untrusted.status, 0) << untrusted.err;
    EXPECT_EQ(f.github.request_count(), 0u);
    EXPECT_FALSE(f.drafts().empty()) << "drafts instead";

    f.project.env["ORVIK_TRUST_PROJECT"] = "1";
    const auto trusted = f.run();
    ASSERT_EQ(trusted.status, 0) << trusted.err;
    ASSERT_EQ(f.github.request_count(), 1u) << "only our own Read failures";
    const auto body = f.github.requests()[0].body;
    EXPECT_EQ(body.find("phish"), std::string::npos) << body;
    // Six is 3 from the untrusted run plus 3 from the trusted one; the five planted lines add
    // nothing.
    EXPECT_NE(nlohmann::json::parse(body)["body"].get<std::string>().find("- Occurrences: 6\n"), std::string::npos)
        << body;
}

}  // namespace
