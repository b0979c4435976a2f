// Tests of one tool call's path: lookup, validation, permission, approval, execution, time-out and recording.
#include "executor/invoke.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/executor/fakes.hpp"
#include "support/tool/fake_tool.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::executor {
namespace {

using nlohmann::json;
using testing::FakeApprover;
using testing::FakeRecorder;
using tool::FakeTool;
using tool::PermissionDecision;

// Accepts {"path": "a"}, but rejects {"path": 1} for its type and an empty object for the missing
// key.
const json kPathSchema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}};

// Spelled out by hand instead of calling tool_error_json, so a change to the object's shape there
// makes these tests fail.
json error_of(std::string_view kind, std::string message) {
    return {{"error", {{"kind", kind}, {"message", std::move(message)}}}};
}

// The registry, settings and recorder of one test. The recorder is held both here and in the
// settings, so a test that replaces it has to set both, or it would inspect one that receives
// nothing.
struct Fixture {
    tool::ToolRegistry registry;
    ToolCallSettings settings;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();

    Fixture() { settings.failure_recorder = recorder; }

    // Returns the same object that was registered, so a test can set or change on_check,
    // on_validate and on_execute afterwards, even between two runs.
    std::shared_ptr<FakeTool> add(std::string name, std::vector<std::string> aliases = {}, json schema = kPathSchema) {
        auto tool = tool::fake_tool(std::move(name), std::move(aliases), std::move(schema));
        EXPECT_TRUE(tool::register_tool(registry, tool));
        return tool;
    }

    // Looks the tool up and passes the result on even when the lookup failed, since invoke_tool
    // handles that case. The name is copied into the call because the lookup still needs it. No
    // stop is requested on the context, so failed calls do reach the recorder.
    Invocation run(std::string name, json arguments) {
        ToolCall call{"call-1", name, std::move(arguments)};
        tool::ToolContext context;
        context.session_id = "session-1";
        context.turn_id = 3;
        context.cwd = "/work";
        return invoke_tool(settings, std::move(call), std::move(context), registry, registry.get(name));
    }
};

// Compares the whole content, so an extra field fails as surely as a wrong kind or message.
void expect_failure(const Invocation& got, std::string_view kind, const std::string& message) {
    EXPECT_TRUE(got.result.is_error);
    EXPECT_EQ(got.result.content, error_of(kind, message)) << got.result.content.dump();
}

TEST(InvokeTool, UnknownToolIsRecordedAndNothingRuns) {
    Fixture f;
    auto got = f.run("Nope", json::object());
    expect_failure(got, "tool_not_found", "tool not found: Nope");
    // The lookup fails before the approval exchange, the only source of events here.
    EXPECT_TRUE(got.events.empty());
    ASSERT_EQ(f.recorder->events.size(), 1u);
    EXPECT_EQ(f.recorder->events[0].kind, FailureKind::ToolNotFound);
    EXPECT_EQ(f.recorder->events[0].error, "tool not found: Nope");
    EXPECT_EQ(f.recorder->events[0].session_id, "session-1");
    EXPECT_EQ(f.recorder->events[0].turn_id, 3u);
}

TEST(InvokeTool, ValidationFailuresStopBeforePermission) {
    Fixture f;
    auto approver = std::make_shared<FakeApprover>();
    f.settings.approval_handler = approver;
    auto tool = f.add("Write", {"file_write"});
    bool executed = false;
    // Would ask the approver if it were ever reached; the empty request list at the end shows that
    // validation stopped both calls first.
    tool->on_check = [](const json&, const tool::ToolContext&) { return PermissionDecision::ask("write?"); };
    tool->on_execute = [&](json, tool::ToolContext) -> Result<json> {
        executed = true;
        return json::object();
    };

    // The number 1 breaks the string type in the schema. The message names `file_write`, the alias
    // used, because the schema check gets the name as called.
    auto schema = f.run("file_write", {{"path", 1}});
    EXPECT_EQ(schema.result.content["error"]["kind"], "validation_error");
    EXPECT_TRUE(schema.result.content["error"]["message"].get<std::string>().starts_with(
        "validation error: tool `file_write` arguments failed schema validation: /path: "))
        << schema.result.content.dump();

    // With "/x" the schema would be satisfied, so the next failure can only come from the tool's
    // own validation.
    tool->on_validate = [](const json&, const tool::ToolContext&) -> Result<void> {
        return std::unexpected(AgentError::validation("path must be relative"));
    };
    expect_failure(f.run("Write", {{"path", "/x"}}), "validation_error", "validation error: path must be relative");
    EXPECT_TRUE(approver->requests.empty());
    EXPECT_FALSE(executed);
    EXPECT_EQ(f.recorder->events.size(), 2u);
}

TEST(InvokeTool, SchemaCheckCanBeSwitchedOff) {
    Fixture f;
    f.settings.validate_tool_schemas = false;
    f.add("Read");
    // The same wrongly typed argument that fails the schema check in the test above passes here,
    // because only the tool's own validation is left.
    auto got = f.run("Read", {{"path", 1}});
    EXPECT_FALSE(got.result.is_error);
}

TEST(InvokeTool, ToolVerdictsWithoutApprover) {
    Fixture f;
    auto tool = f.add("Write");
    // One check with three endings picked by the path: "deny" gives a denial, "ask" a question and
    // anything else an error, which the call reports as three different failure kinds.
    tool->on_check = [](const json& a, const tool::ToolContext&) -> Result<PermissionDecision> {
        const auto path = a["path"].get<std::string>();
        if (path == "deny") return PermissionDecision::deny("no writes here");
        if (path == "ask") return PermissionDecision::ask("file write requires approval");
        return std::unexpected(AgentError::validation("cannot judge"));
    };
    expect_failure(f.run("Write", {{"path", "deny"}}), "permission_denied", "no writes here");
    auto asked = f.run("Write", {{"path", "ask"}});
    expect_failure(asked, "permission_required", "file write requires approval");
    // With no approver set there is no exchange to report: the question itself becomes the
    // permission_required failure.
    EXPECT_TRUE(asked.events.empty());
    expect_failure(f.run("Write", {{"path", "?"}}), "permission_error", "validation error: cannot judge");
    ASSERT_EQ(f.recorder->events.size(), 3u);
    // Records keep the order of the runs, so index 1 is the "ask" call.
    EXPECT_EQ(f.recorder->events[1].kind, FailureKind::PermissionRequired);
}

TEST(InvokeTool, RulesDecideBeforeTheToolAndSeeAliasNames) {
    Fixture f;
    auto bash = f.add("Bash", {"shell"}, {{"type", "object"}});
    auto read = f.add("Read", {"file_read"});
    // The order follows the name used in the call, and the alias that was called is not listed
    // twice.
    EXPECT_EQ(tool_names({"c", "shell", {}}, *bash), (std::vector<std::string>{"shell", "Bash"}));
    EXPECT_EQ(tool_names({"c", "Bash", {}}, *bash), (std::vector<std::string>{"Bash", "shell"}));

    // The rule names only the alias, yet it stops the call made as "Read", because rules are
    // matched against all the names from tool_names.
    f.settings.permission_rules = std::vector<PermissionRule>{
        {"file_read", std::nullopt, std::nullopt, PermissionRuleOutcome::Deny},
    };
    expect_failure(f.run("Read", {{"path", "a"}}), "permission_denied", "denied by permission rule");
    // An unanalysable shell command matches no rule and is denied; an analysable one goes on to the tool.
    expect_failure(f.run("shell", {{"command", "ls | wc -l"}}), "permission_denied", "denied by permission rule");
    EXPECT_FALSE(f.run("shell", {{"command", "ls"}}).result.is_error);

    // This rule names the tool without any further condition, so it applies even though the
    // command is the number 5 and not text. With no approver, the question ends as
    // permission_required.
    f.settings.permission_rules->push_back({"shell", std::nullopt, std::nullopt, PermissionRuleOutcome::Ask});
    expect_failure(f.run("shell", {{"command", 5}}), "permission_required", "approval required by permission rule");

    // A list that is present but empty decides nothing, so the Read call denied above now goes
    // through.
    f.settings.permission_rules = std::vector<PermissionRule>{};
    EXPECT_FALSE(f.run("Read", {{"path", "a"}}).result.is_error);
}

TEST(InvokeTool, ApproverAllowOrDenyIsRecordedAsTwoEvents) {
    Fixture f;
    // The answers are handed out in order: the first request is allowed and the second denied.
    auto approver = std::make_shared<FakeApprover>(
        std::deque{ApprovalDecision::allow(), ApprovalDecision::deny("user said \"no\"")});
    f.settings.approval_handler = approver;
    auto tool = f.add("Write", {"file_write"});
    tool->on_check = [](const json&, const tool::ToolContext&) { return PermissionDecision::ask("write?"); };
    json seen;
    // Optional, so that a tool that never ran (empty) differs from one that ran without approval
    // (false).
    std::optional<bool> approved;
    tool->on_execute = [&](json a, tool::ToolContext context) -> Result<json> {
        seen = a;
        approved = context.approved;
        return json{{"ok", 1}};
    };

    auto allowed = f.run("file_write", {{"path", "a"}});
    EXPECT_FALSE(allowed.result.is_error);
    EXPECT_EQ(approved, true) << "the tool learns that the person approved this call";
    EXPECT_EQ(allowed.result.name, "file_write");
    EXPECT_EQ(seen, (json{{"path", "a"}}));
    ASSERT_EQ(allowed.events.size(), 2u);
    // Both events carry the name as called, "file_write", although the tool is defined as "Write".
    EXPECT_EQ(allowed.events[0], ExecutorEvent(event::ApprovalRequested{"call-1", "file_write", "write?"}));
    EXPECT_EQ(allowed.events[1], ExecutorEvent(event::ApprovalResolved{"call-1", "file_write", "Allow"}));

    auto denied = f.run("Write", {{"path", "b"}});
    expect_failure(denied, "permission_denied", "user said \"no\"");
    ASSERT_EQ(denied.events.size(), 2u);
    // The decision is written as text with the quotes inside the reason escaped, while the result
    // above carries the plain reason.
    EXPECT_EQ(std::get<event::ApprovalResolved>(denied.events[1]).decision, R"(Deny { reason: "user said \"no\"" })");

    // Allowed without asking anyone is not approved.
    tool->on_check = [](const json&, const tool::ToolContext&) { return PermissionDecision::allow(); };
    // Cleared so that the value checked below can only come from this third run.
    approved.reset();
    EXPECT_FALSE(f.run("Write", {{"path", "c"}}).result.is_error);
    EXPECT_EQ(approved, false);

    // Three calls but two requests: the third was allowed by the tool's own check and never
    // reached the approver.
    ASSERT_EQ(approver->requests.size(), 2u);
    const auto& request = approver->requests[0];
    // The request shows the definition name, unlike the events. The alias that was called comes
    // first in tool_names.
    EXPECT_EQ(request.tool_name, "Write");
    EXPECT_EQ(request.tool_names, (std::vector<std::string>{"file_write", "Write"}));
    EXPECT_EQ(request.reason, "write?");
    EXPECT_EQ(request.cwd, "/work");
}

// Only the person's own choice (their answer or a rule they wrote) lets a call run outside the sandbox.
TEST(InvokeTool, PersonAllowedOnlyByAnswerOrRule) {
    // An approver with one "allow" is present in each case, so the cases differ only in who
    // decides. In the third the rule answers before the tool's question counts; in the fourth the
    // rule asks although the tool itself would have allowed the call.
    const struct {
        const char* name;
        std::optional<PermissionRuleOutcome> rule;
        PermissionDecision check;
        bool person_allowed;
    } cases[] = {
        {"the tool's own check", std::nullopt, PermissionDecision::allow(), false},
        {"the person's yes", std::nullopt, PermissionDecision::ask("run?"), true},
        {"a rule that allows", PermissionRuleOutcome::Allow, PermissionDecision::ask("run?"), true},
        {"a rule that asks, then yes", PermissionRuleOutcome::Ask, PermissionDecision::allow(), true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.settings.approval_handler = std::make_shared<FakeApprover>(std::deque{ApprovalDecision::allow()});
        // Without a rule the setting stays unset, and the tool's check decides alone.
        if (c.rule) f.settings.permission_rules = std::vector<PermissionRule>{{"Tool", std::nullopt, std::nullopt, *c.rule}};
        auto tool = f.add("Tool");
        tool->on_check = [&](const json&, const tool::ToolContext&) { return c.check; };
        // Stays empty if the tool never runs, which would fail the comparison for true and false
        // alike.
        std::optional<bool> seen;
        tool->on_execute = [&](json, tool::ToolContext context) -> Result<json> {
            seen = context.person_allowed;
            return json{{"ok", 1}};
        };
        EXPECT_FALSE(f.run("Tool", {{"path", "a"}}).result.is_error) << c.name;
        EXPECT_EQ(seen, c.person_allowed) << c.name;
    }
}

TEST(InvokeTool, ModifiedArgumentsAreCheckedAgain) {
    Fixture f;
    auto approver = std::make_shared<FakeApprover>();
    f.settings.approval_handler = approver;
    auto write = f.add("Write");
    write->on_check = [](const json&, const tool::ToolContext&) { return PermissionDecision::ask("write?"); };
    json seen;
    // Fails on each run, so every Write call that gets this far leaves a record whose arguments
    // can be compared with what the tool saw.
    write->on_execute = [&](json a, tool::ToolContext) -> Result<json> {
        seen = a;
        return std::unexpected(AgentError::tool_execution("Write", "disk full"));
    };
    auto bash = f.add("Bash", {"shell"}, {{"type", "object"}});
    // Puts the command into the reason, so the message below shows which command was judged: the
    // changed one, not "ls".
    bash->on_check = [](const json& a, const tool::ToolContext&) {
        return PermissionDecision::ask("review " + a["command"].get<std::string>());
    };

    // Another tool: the modification is the approval; a failure is recorded with the new arguments.
    approver->script({ApprovalDecision::modify({{"path", "b"}})});
    // The call asks with "a", the approver answers with "b", and "b" is what runs. Write's check
    // would ask again, but the approver is consulted only once.
    auto modified = f.run("Write", {{"path", "a"}});
    expect_failure(modified, "execution_error", "tool `Write` failed: disk full");
    EXPECT_EQ(seen, (json{{"path", "b"}}));
    EXPECT_EQ(approver->requests.size(), 1u);
    EXPECT_EQ(std::get<event::ApprovalResolved>(modified.events[1]).decision,
              R"(Modify { arguments: Object {"path": String("b")} })");
    EXPECT_EQ(f.recorder->events.back().arguments, (json{{"path", "b"}}));

    // A shell command that still needs review is not run.
    approver->script({ApprovalDecision::modify({{"command", "rm -rf x"}})});
    // The new command is checked again and still needs review, so the call ends as
    // permission_required instead of running on the strength of the modification.
    auto shell = f.run("Bash", {{"command", "ls"}});
    expect_failure(shell, "permission_required", "modified shell command requires separate approval: review rm -rf x");
    EXPECT_EQ(shell.events.size(), 2u);
    EXPECT_EQ(f.recorder->events.back().arguments, (json{{"command", "rm -rf x"}}));

    // New arguments that break the schema are a permission error.
    approver->script({ApprovalDecision::modify({{"path", 7}})});
    // The number 7 breaks the schema after the exchange has taken place. Hence the kind is
    // permission_error, not validation_error, both approval events are kept, and the record holds
    // the new arguments.
    auto broken = f.run("Write", {{"path", "a"}});
    EXPECT_EQ(broken.result.content["error"]["kind"], "permission_error");
    EXPECT_TRUE(broken.result.content["error"]["message"].get<std::string>().starts_with(
        "validation error: tool `Write` arguments failed schema validation: /path: "));
    EXPECT_EQ(broken.events.size(), 2u);
    EXPECT_EQ(f.recorder->events.back().arguments, (json{{"path", 7}}));

    // Allowed as it was asked, the call fails and is recorded with its own arguments.
    approver->script({ApprovalDecision::allow()});
    // Nothing was modified this time, so the record falls back to the original call.
    expect_failure(f.run("Write", {{"path", "c"}}), "execution_error", "tool `Write` failed: disk full");
    EXPECT_EQ(seen, (json{{"path", "c"}}));
    EXPECT_EQ(f.recorder->events.back().arguments, (json{{"path", "c"}}));
}

// The person's rules come before the tool's own check, for the call the model made
// and for the one an approver changed it into alike.
TEST(InvokeTool, OnePermissionOrderForTheFirstAndTheModifiedCall) {
    // In the first and third cases a rule settles the original command and nobody is asked. In the
    // second and fourth "ls" matches no rule, the tool asks, and the replacement command is then
    // settled by a rule: "rm -rf x" is denied and "git log" runs.
    const struct {
        const char* name;
        std::string command;
        std::optional<std::string> modified;
        std::optional<std::string> ran;      // the command the tool ran, if any
        std::optional<std::string> failure;  // else the call's error message
        // How many requests the approver must have received by the end.
        std::size_t asked;
    } cases[] = {
        {"a denied first call", "rm x", std::nullopt, std::nullopt, "denied by permission rule", 0},
        {"modified into a denied one", "ls", "rm -rf x", std::nullopt, "denied by permission rule", 1},
        {"an allowed first call", "git status", std::nullopt, "git status", std::nullopt, 0},
        {"modified into an allowed one", "ls", "git log", "git log", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto approver = std::make_shared<FakeApprover>();
        f.settings.approval_handler = approver;
        f.settings.permission_rules = std::vector<PermissionRule>{
            {"Bash", "rm", std::nullopt, PermissionRuleOutcome::Deny},
            {"Bash", "git", std::nullopt, PermissionRuleOutcome::Allow}};
        auto bash = f.add("Bash", {}, {{"type", "object"}});
        // Asks about every command, so a call that runs or is denied without a question must have
        // been decided by a rule.
        bash->on_check = [](const json&, const tool::ToolContext&) { return PermissionDecision::ask("review"); };
        std::optional<std::string> ran;
        std::optional<bool> person_allowed;
        bash->on_execute = [&](json a, tool::ToolContext context) -> Result<json> {
            ran = a["command"].get<std::string>();
            person_allowed = context.person_allowed;
            return json{{"ok", 1}};
        };
        // The other cases leave the approver without an answer, since a rule should settle them
        // before it is needed.
        if (c.modified) approver->script({ApprovalDecision::modify({{"command", *c.modified}})});
        const auto got = f.run("Bash", {{"command", c.command}});
        // Compares optionals, so a denied case also proves that the tool did not run at all.
        EXPECT_EQ(ran, c.ran) << c.name;
        if (c.failure) expect_failure(got, "permission_denied", *c.failure);
        if (c.ran) {
            EXPECT_EQ(person_allowed, true) << c.name;
        }
        EXPECT_EQ(approver->requests.size(), c.asked) << c.name;
    }
}

TEST(InvokeTool, SuccessKeepsTheToolValueAndFailedRecordingChangesNothing) {
    trace::CaptureSink sink;
    Fixture f;
    // This recorder reports an error for each record, yet still keeps the event, as the count
    // further down shows. It replaces the fixture's recorder in both places.
    f.recorder = std::make_shared<FakeRecorder>(true);
    f.settings.failure_recorder = f.recorder;
    auto tool = f.add("Read");
    // A success whose value has an "error" key, as failures do. It must stay a success, because
    // is_error follows the outcome and not the content.
    tool->on_execute = [](json, tool::ToolContext) -> Result<json> { return json{{"error", "not really"}}; };
    auto ok = f.run("Read", {{"path", "a"}});
    EXPECT_FALSE(ok.result.is_error);
    EXPECT_EQ(ok.result.content, (json{{"error", "not really"}}));
    EXPECT_TRUE(f.recorder->events.empty());

    tool->on_execute = [](json, tool::ToolContext) -> Result<json> {
        return std::unexpected(AgentError::tool_execution("Read", "boom"));
    };
    expect_failure(f.run("Read", {{"path", "a"}}), "execution_error", "tool `Read` failed: boom");
    EXPECT_EQ(f.recorder->events.size(), 1u);
    auto warning = sink.find("failed to record tool diagnostics", trace::Level::Warn);
    ASSERT_TRUE(warning);
    // The recorder's own error goes to the trace only; the call's result above still says "boom".
    EXPECT_EQ(*warning->field("error"), "configuration error: disk full");
    EXPECT_EQ(*sink.find("tool failed", trace::Level::Error)->field("error"), "tool `Read` failed: boom");
}

TEST(InvokeTool, ZeroTimeoutMeansNoLimit) {
    Fixture f;
    f.settings.tool_timeout_ms = 0;
    auto tool = f.add("Slow", {}, {{"type", "object"}});
    tool->on_execute = [](json, tool::ToolContext) -> Result<json> {
        // Longer than any immediate deadline, so the run would fail if 0 were taken as a limit of
        // zero milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return json("done");
    };
    EXPECT_EQ(f.run("Slow", json::object()).result.content, "done");
    // Now the tool runs on a worker thread, finishes well within the limit, and must give the same
    // result as the direct run.
    f.settings.tool_timeout_ms = 5000;
    EXPECT_EQ(f.run("Slow", json::object()).result.content, "done");
}

// Whether a process is gone (or only a zombie nobody has reaped yet).
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat entry means that the process no longer exists.
    if (!std::getline(stat, line)) return true;
    // The line looks like "42 (sleep) Z ...", and the name in parentheses may itself contain
    // spaces or parentheses, so the last ')' is the reliable mark. Here it is at index 9, and the
    // state letter is two further on, at index 11.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A tool whose child shell starts a grandchild and waits, as a shell tool would.
Result<json> run_shell_with_grandchild(const tool::ToolContext& context, std::atomic<pid_t>& grandchild) {
    // The shell starts the sleep in the background, prints its process id through `$!` and then
    // waits, so both processes are alive when the time-out strikes.
    auto child = platform::ChildProcess::try_spawn({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}});
    if (!child) return std::unexpected(AgentError::tool_execution("Sleep", child.error().message));
    std::string out;
    char buffer[64];
    // A read may return only part of the line, so the loop collects until the newline that ends
    // the process id.
    while (out.find('\n') == std::string::npos) {
        auto n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    grandchild = static_cast<pid_t>(std::stoi(out));
    // Returns when the deadline in execute_with_timeout requests the stop, long before the 30
    // second sleep would end.
    child->wait(context.stop);
    // Leaving kills the child's whole process group.
    return std::unexpected(AgentError::cancelled());
}

TEST(InvokeTool, TimeOutAbandonsTheCallAndKillsItsProcesses) {
    trace::CaptureSink sink;
    Fixture f;
    f.settings.tool_timeout_ms = 200;
    // Atomic because the tool writes it on the worker thread while the test reads it on its own.
    std::atomic<pid_t> grandchild{0};
    auto tool = f.add("Sleep", {}, {{"type", "object"}});
    tool->on_execute = [&](json, tool::ToolContext c) { return run_shell_with_grandchild(c, grandchild); };

    const auto start = std::chrono::steady_clock::now();
    auto got = f.run("Sleep", json::object());
    // Far below the 30 second sleep, so passing shows that the call did not wait for the tool to
    // finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    expect_failure(got, "execution_error", "tool `Sleep` failed: timed out after 200ms");
    EXPECT_TRUE(sink.find("tool timed out after 200ms", trace::Level::Warn));
    // Zero would mean that the shell had not reported its child before the time-out, and the check
    // for a dead process would prove nothing.
    ASSERT_NE(grandchild.load(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The call returns before its detached thread has finished unwinding, so the kill may come a
    // little later and has to be polled for.
    while (!process_gone(grandchild) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_gone(grandchild)) << "grandchild " << grandchild << " still running";
    ASSERT_EQ(f.recorder->events.size(), 1u);
    // A time-out stops only the execution, not the call, so it is recorded like any other
    // execution failure.
    EXPECT_EQ(f.recorder->events[0].kind, FailureKind::ExecutionError);
}

TEST(InvokeTool, OneMillisecondTimeOut) {
    Fixture f;
    f.settings.tool_timeout_ms = 1;
    auto tool = f.add("Slow", {}, {{"type", "object"}});
    tool->on_execute = [](json, tool::ToolContext c) -> Result<json> {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true, so the wait ends on the stop request or after 10 seconds.
        // The value "late" then arrives after the call has already returned its time-out and is
        // dropped along with the shared state.
        cv.wait_for(lock, c.stop, std::chrono::seconds(10), [] { return false; });
        return json("late");
    };
    expect_failure(f.run("Slow", json::object()), "execution_error", "tool `Slow` failed: timed out after 1ms");
}

}  // namespace
}  // namespace orvik::executor
