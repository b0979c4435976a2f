// Tests of the streaming executor: batching, the concurrency limit, event order, panics and dropping.
#include "executor/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/executor/fakes.hpp"
#include "support/tool/fake_tool.hpp"
#include "trace/capture_sink.hpp"
#include "util/syscalls.hpp"

namespace orvik::executor {
namespace {

using nlohmann::json;
using tool::FakeTool;
using tool::PermissionDecision;

// Runs execute_tool_calls_streaming against fake tools and checks the events it yields. Each test
// builds a Fixture, gives its tools callbacks that run on the executor's threads, and pulls events
// with next(), mostly through drain. The positions of events in the drained vector then show how
// calls were batched, while a Gauge shared with the callbacks shows how many ran at once.
// Callbacks capture test locals by reference, so those locals have to outlive the stream. Waits
// inside callbacks carry a time limit, so an executor that stops making progress fails a check
// instead of hanging the run.
std::vector<ExecutorEvent> drain(async::Stream<ExecutorEvent>& stream) {
    std::vector<ExecutorEvent> out;
    while (auto event = stream.next()) out.push_back(std::move(*event));
    // A finished stream has to stay finished, so one more next() after the end must come back
    // empty too.
    EXPECT_FALSE(stream.next());
    return out;
}

// Keeps delivery order and duplicates, so one comparison with the expected list catches a missing,
// doubled or misplaced result.
std::vector<std::string> result_ids(const std::vector<ExecutorEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events)
        if (auto* r = std::get_if<event::Result>(&e)) ids.push_back(r->result.tool_call_id);
    return ids;
}

// Where in the stream an event of a kind for a call id sits; -1 when absent.
template <class Kind>
int index_of(const std::vector<ExecutorEvent>& events, const std::string& id) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto* e = std::get_if<Kind>(&events[i]);
        if (!e) continue;
        // Result holds its id inside the nested ToolResult, the other kinds hold it directly. The
        // test has to be `if constexpr`, since the branch not taken would not compile for the
        // given Kind.
        if constexpr (std::is_same_v<Kind, event::Result>) {
            if (e->result.tool_call_id == id) return static_cast<int>(i);
        } else if (e->tool_call_id == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Counts how many executions run at once.
struct Gauge {
    // Executions between enter() and leave() right now; peak is the highest value this has
    // reached, and started is a running total that leave() does not lower.
    std::atomic<int> active{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};
    void enter() {
        ++started;
        int now = ++active;
        int seen = peak.load();
        // A failed exchange reloads `seen`, so the loop ends once the stored peak is at least
        // `now`. With now = 5 and seen = 3, another thread storing 6 makes the exchange fail, seen
        // becomes 6 and the loop stops without lowering the peak.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --active; }
};

// Holds the phase that every run starts from. Tests change its settings before calling run(),
// because a stream works on the copy taken there.
struct Fixture {
    ToolPhase phase;
    Fixture() {
        phase.session_id = "session-7";
        phase.turn_id = 2;
        phase.settings.cwd = "/work";
    }
    // Returns the same object that was registered, so a test can still set on_execute or on_check
    // afterwards, as long as it does so before the calls run.
    std::shared_ptr<FakeTool> add(std::string name, bool safe, std::vector<std::string> aliases = {}) {
        auto tool = tool::fake_tool(std::move(name), std::move(aliases));
        tool->safe = safe;
        EXPECT_TRUE(tool::register_tool(phase.registry, tool));
        return tool;
    }
    // Passes the phase by copy, which leaves the fixture usable for a second run with the same
    // tools.
    async::StreamPtr<ExecutorEvent> run(std::vector<ToolCall> calls) {
        return execute_tool_calls_streaming(std::move(calls), phase);
    }
};

ToolCall call(std::string id, std::string name, json arguments = json::object()) {
    return {std::move(id), std::move(name), std::move(arguments)};
}

TEST(ToolExecutor, NoCallsEndAtOnce) {
    Fixture f;
    auto stream = f.run({});
    EXPECT_FALSE(stream->next());
    EXPECT_FALSE(stream->next());
}

TEST(ToolExecutor, OneCallYieldsItsEventsInOrder) {
    Fixture f;
    auto tool = f.add("Bash", false);
    tool->on_execute = [](json, tool::ToolContext c) -> Result<json> {
        // This report names its call, while the one below goes through a helper that leaves the id
        // out; the expected Progress events differ in just that way.
        c.progress->send({"line 1", c.tool_call_id, 1});
        tool::report_browser_progress(c, "line 2", 2);
        return json{{"output", "ok"}};
    };
    auto events = drain(*f.run({call("a", "Bash", {{"command", "make\nmake test"}})}));
    ASSERT_EQ(events.size(), 5u);
    // The summary is the first line of the "command" argument, so "make\nmake test" shows as
    // "make".
    EXPECT_EQ(events[0], ExecutorEvent(event::Started{"a", "Bash", "make"}));
    EXPECT_EQ(events[1], ExecutorEvent(event::Progress{"a", "Bash", "line 1", 1}));
    EXPECT_EQ(events[2], ExecutorEvent(event::Progress{std::nullopt, "Bash", "line 2", 2}));
    EXPECT_EQ(events[3], ExecutorEvent(event::Completed{"a", "Bash", false, std::nullopt}));
    EXPECT_EQ(events[4], ExecutorEvent(event::Result{{"a", "Bash", {{"output", "ok"}}, false}}));
}

TEST(ToolExecutor, ApprovalEventsFollowProgressAndFailuresCarryDetail) {
    Fixture f;
    // The approver is given a single answer, a denial, which matches the one question the check
    // below raises.
    f.phase.settings.approval_handler =
        std::make_shared<testing::FakeApprover>(std::deque{ApprovalDecision::deny("nope")});
    auto tool = f.add("Write", false);
    // Progress sent from the permission check, before any execution, must reach the stream too,
    // ahead of the approval events that the returned question causes.
    tool->on_check = [](const json&, const tool::ToolContext& c) {
        c.progress->send({"checking", std::nullopt, nullptr});
        return PermissionDecision::ask("write?");
    };
    auto events = drain(*f.run({call("w", "Write")}));
    ASSERT_EQ(events.size(), 6u);
    EXPECT_TRUE(std::holds_alternative<event::Started>(events[0]));
    EXPECT_TRUE(std::holds_alternative<event::Progress>(events[1]));
    EXPECT_EQ(events[2], ExecutorEvent(event::ApprovalRequested{"w", "Write", "write?"}));
    EXPECT_EQ(events[3], ExecutorEvent(event::ApprovalResolved{"w", "Write", R"(Deny { reason: "nope" })"}));
    const auto& completed = std::get<event::Completed>(events[4]);
    EXPECT_TRUE(completed.is_error);
    // The "error" value is an object and not a string, so the detail is the compact JSON of the
    // whole content, the same text result_text gives for it.
    EXPECT_EQ(completed.detail, R"({"error":{"kind":"permission_denied","message":"nope"}})");
    EXPECT_TRUE(std::get<event::Result>(events[5]).result.is_error);
}

TEST(ToolExecutor, SafeRunsShareABatchAndUnsafeCallsRunAlone) {
    Fixture f;
    Gauge gauge;
    // Each call waits until its partner of the same batch has started too; a
    // call running alone times out.
    auto wait_for_partner = [&](json a, tool::ToolContext) -> Result<json> {
        gauge.enter();
        // `until` is compared with the running total of starts, not with the size of a batch.
        // Calls 1 and 2 wait for a total of 2; Bash does not enter the gauge, so calls 4 and 5
        // wait for 4.
        const int until = a["until"].get<int>();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (gauge.started < until && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Read the total again after the loop, since the loop also ends at the deadline and only
        // this tells the two cases apart.
        const bool together = gauge.started >= until;
        gauge.leave();
        return json(together);
    };
    f.add("Read", true, {"file_read"})->on_execute = wait_for_partner;
    // Answers true only when no Read is inside the gauge, which shows that the unsafe call
    // overlaps neither batch around it.
    f.add("Bash", false)->on_execute = [&](json, tool::ToolContext) -> Result<json> {
        return json(gauge.active.load() == 0);
    };
    auto events = drain(*f.run({call("1", "Read", {{"until", 2}}), call("2", "Read", {{"until", 2}}), call("3", "Bash"),
                                call("4", "Read", {{"until", 4}}), call("5", "Read", {{"until", 4}})}));
    EXPECT_EQ(result_ids(events), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    for (const auto& e : events) {
        if (auto* r = std::get_if<event::Result>(&e)) {
            // Both callbacks return their own verdict as the content, so a plain `true` is
            // expected from Read and Bash alike.
            EXPECT_EQ(r->result.content, true) << r->result.tool_call_id;
        }
    }
    // A batch delivers everything before the next one starts.
    EXPECT_LT(index_of<event::Result>(events, "2"), index_of<event::Started>(events, "3"));
    EXPECT_LT(index_of<event::Result>(events, "3"), index_of<event::Started>(events, "4"));
}

TEST(ToolExecutor, AnAliasCallIsPlannedAsUnsafe) {
    Fixture f;
    f.add("Read", true, {"file_read"});
    // Read is registered as safe, yet the call under its alias must run alone. It splits the run
    // into three batches of one, where three calls named "Read" would have shared one.
    auto events = drain(*f.run({call("1", "Read"), call("2", "file_read"), call("3", "Read")}));
    EXPECT_EQ(result_ids(events), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_LT(index_of<event::Result>(events, "1"), index_of<event::Started>(events, "2"));
    EXPECT_LT(index_of<event::Result>(events, "2"), index_of<event::Started>(events, "3"));
    // The alias changes only the planning; the call still finds its tool and succeeds.
    EXPECT_FALSE(std::get<event::Result>(events[index_of<event::Result>(events, "2")]).result.is_error);
}

TEST(ToolExecutor, TwelveSafeCallsNeverExceedTheLimitAndResultsComeLastInOrder) {
    Fixture f;
    Gauge gauge;
    f.add("Read", true)->on_execute = [&](json, tool::ToolContext) -> Result<json> {
        gauge.enter();
        // Hold every slot until ten calls have started, so the limit is reached.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (gauge.started < 10 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Keeps the slots taken a little longer after the tenth start, so that an eleventh call
        // let in by mistake would show in the peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        gauge.leave();
        return json::object();
    };
    std::vector<ToolCall> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(call(std::to_string(i), "Read"));
    auto events = drain(*f.run(calls));
    // Equality checks both sides: a peak below 10 means the slots were not filled, one above 10
    // means the limit was passed. The fixture leaves the limit at its default.
    EXPECT_EQ(gauge.peak.load(), 10);
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(result_ids(events), expected);
    // Each call gives Started, Completed and Result, so 12 calls make 36 events. The 12 results
    // must fill indexes 24 to 35, after the last Completed of the batch.
    ASSERT_EQ(events.size(), 36u);
    for (std::size_t i = 24; i < 36; ++i) EXPECT_TRUE(std::holds_alternative<event::Result>(events[i])) << i;
}

TEST(ToolExecutor, ResultsKeepCallOrderWhenCallsFinishInReverse) {
    Fixture f;
    // Call i may finish only once the consumer has seen every later call complete.
    std::atomic<int> completed_seen{0};
    f.add("Read", true)->on_execute = [&](json a, tool::ToolContext) -> Result<json> {
        const int rank = a["rank"].get<int>();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (completed_seen < rank && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return a;
    };
    std::vector<ToolCall> calls;
    // Rank is the number of completions a call waits for: call 0 waits for four, call 4 for none,
    // so they can only finish as 4, 3, 2, 1, 0.
    for (int i = 0; i < 5; ++i) calls.push_back(call(std::to_string(i), "Read", {{"rank", 4 - i}}));
    auto stream = f.run(calls);
    std::vector<ExecutorEvent> events;
    std::vector<std::string> completed;
    while (auto event = stream->next()) {
        if (auto* c = std::get_if<event::Completed>(&*event)) {
            completed.push_back(c->tool_call_id);
            // Lets the call with the next rank finish. This works only if Completed is delivered
            // while earlier calls are still running; held back until the batch ended, it would
            // leave them waiting for their deadlines.
            ++completed_seen;
        }
        events.push_back(std::move(*event));
    }
    EXPECT_EQ(completed, (std::vector<std::string>{"4", "3", "2", "1", "0"}));
    EXPECT_EQ(result_ids(events), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(ToolExecutor, LimitOneDeliversEachResultAsItArrives) {
    Fixture f;
    // The calls are safe and could share a batch, but with one slot they run one after another,
    // and each result must come out before the next call starts instead of after the whole run.
    f.phase.settings.tool_concurrency_limit = 1;
    Gauge gauge;
    f.add("Read", true)->on_execute = [&](json, tool::ToolContext) -> Result<json> {
        gauge.enter();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        gauge.leave();
        return json::object();
    };
    auto events = drain(*f.run({call("1", "Read"), call("2", "Read"), call("3", "Read")}));
    EXPECT_EQ(gauge.peak.load(), 1);
    EXPECT_LT(index_of<event::Result>(events, "1"), index_of<event::Started>(events, "2"));
}

TEST(ToolExecutor, AThrowingToolBecomesAPanicResultAndTheBatchGoesOn) {
    trace::CaptureSink sink;
    Fixture f;
    auto recorder = std::make_shared<testing::FakeRecorder>();
    f.phase.settings.failure_recorder = recorder;
    f.add("Boom", true)->on_execute = [](json a, tool::ToolContext) -> Result<json> {
        // An int is not a std::exception and has no message to report, so call 3 is expected to
        // carry the general panic text where call 1 carries "kaput".
        if (a.contains("odd")) throw 42;
        throw std::runtime_error("kaput");
    };
    f.add("Read", true);
    auto events = drain(*f.run({call("1", "Boom"), call("2", "Read"), call("3", "Boom", {{"odd", 1}})}));
    EXPECT_EQ(result_ids(events), (std::vector<std::string>{"1", "2", "3"}));
    auto result = [&](const char* id) {
        return std::get<event::Result>(events[index_of<event::Result>(events, id)]).result;
    };
    EXPECT_EQ(result("1").content, (json{{"error", {{"kind", "execution_panic"}, {"message", "kaput"}}}}));
    EXPECT_EQ(result("3").content["error"]["message"], "tool invocation panicked");
    EXPECT_FALSE(result("2").is_error);
    // Completed shows the bare exception message, while the Result wraps the same text in a JSON
    // error object.
    EXPECT_EQ(std::get<event::Completed>(events[index_of<event::Completed>(events, "1")]).detail, "kaput");
    // Only the two throwing calls leave a record; the Read between them adds none.
    ASSERT_EQ(recorder->events.size(), 2u);
    EXPECT_EQ(recorder->events[0].kind, FailureKind::ExecutionPanic);
    // Each record names its call's own arguments, whatever the tool did with its copy.
    std::map<std::string, json> recorded;
    // Keyed by call id because the calls share a batch and the two panics may be recorded in
    // either order.
    for (const auto& e : recorder->events) recorded[e.tool_call_id] = e.arguments;
    EXPECT_EQ(recorded, (std::map<std::string, json>{{"1", json::object()}, {"3", {{"odd", 1}}}}));
    auto warning = sink.find("tool invocation panicked: kaput", trace::Level::Warn);
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning->field("tool"), "Boom");
    EXPECT_EQ(*warning->field("tool_call_id"), "1");
}

// A sink that fails while the panic guard reports, so the guard itself ends
// the call's thread without a result.
class FailingPanicSink final : public trace::Sink {
public:
    // Installs itself on construction and puts the earlier sink back on destruction, so it has to
    // be destroyed before any sink that was active when it was made.
    FailingPanicSink() : previous_(trace::set_sink(this)) {}
    ~FailingPanicSink() override { trace::set_sink(previous_); }
    void record(const trace::Event& event) override {
        // Fails for the guard's own message alone; other events are dropped without an error, so
        // the rest of the run is not disturbed.
        if (event.message.starts_with("tool invocation panicked")) throw std::runtime_error("sink down");
    }

private:
    // Not owned; it must stay alive until the destructor has handed it back.
    trace::Sink* previous_;
};

TEST(ToolExecutor, ACallThatEndsWithoutAResultDoesNotHoldTheBatchUp) {
    FailingPanicSink sink;
    // Safe calls share one batch and unsafe calls get one each, so a lost result is tried both
    // beside another call and with a batch still to come.
    for (bool safe : {true, false}) {
        Fixture f;
        f.add("Boom", safe)->on_execute = [](json, tool::ToolContext) -> Result<json> {
            throw std::runtime_error("kaput");
        };
        f.add("Read", safe);
        auto events = drain(*f.run({call("1", "Boom"), call("2", "Read")}));
        EXPECT_EQ(result_ids(events), (std::vector<std::string>{"1", "2"}));
        const auto& lost = std::get<event::Result>(events[index_of<event::Result>(events, "1")]).result;
        // The text is the general one and not "kaput", because the exception's message was lost
        // with the thread and the executor has to fill in a result by itself.
        EXPECT_EQ(lost, (ToolResult{"1",
                                    "Boom",
                                    {{"error", {{"kind", "execution_panic"}, {"message", "tool invocation panicked"}}}},
                                    true}));
        EXPECT_TRUE(std::get<event::Completed>(events[index_of<event::Completed>(events, "1")]).is_error);
        EXPECT_FALSE(std::get<event::Result>(events[index_of<event::Result>(events, "2")]).result.is_error);
    }
}

TEST(ToolExecutor, ContextsCarryTheSessionAndTheTimeOut) {
    // Covers an unset time-out, zero and a real value; zero must act like unset and leave the
    // context without a time-out.
    for (std::optional<std::uint64_t> ms :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}, std::optional<std::uint64_t>{60000}}) {
        Fixture f;
        f.phase.settings.tool_timeout_ms = ms;
        f.phase.settings.env = {{"PATH", "/bin"}};
        tool::ToolContext seen;
        f.add("Read", true)->on_execute = [&](json, tool::ToolContext c) -> Result<json> {
            seen = c;
            return json::object();
        };
        // The temporary stream lives until the end of this statement, and destroying it joins the
        // call's thread, so `seen` is fully written before the checks read it.
        drain(*f.run({call("c1", "Read")}));
        EXPECT_EQ(seen.session_id, "session-7");
        EXPECT_EQ(seen.turn_id, 2u);
        EXPECT_EQ(seen.tool_call_id, "c1");
        EXPECT_EQ(seen.cwd, "/work");
        EXPECT_EQ(seen.env.at("PATH"), "/bin");
        if (ms && *ms)
            EXPECT_EQ(seen.timeout, std::chrono::milliseconds(*ms));
        else
            EXPECT_FALSE(seen.timeout);
    }
}

TEST(ToolExecutor, ACallWhoseThreadCannotStartEndsAsAPanicAndTheOthersRun) {
    Fixture f;
    auto recorder = std::make_shared<testing::FakeRecorder>();
    f.phase.settings.failure_recorder = recorder;
    // Above the 40 calls made below, so the limit holds none of them back and all need a thread at
    // the same time.
    f.phase.settings.tool_concurrency_limit = 64;
    // More calls at once than idle threads this process can have: some need a
    // new thread, and every start of one fails.
    constexpr int kCalls = 40;
    std::mutex m;
    std::condition_variable_any cv;
    bool released = false;
    f.add("Hold", true)->on_execute = [&](json, tool::ToolContext c) -> Result<json> {
        std::unique_lock lock(m);
        // Ends on release, on a stop request or after 30 seconds. The stop token matters when the
        // stream is destroyed early, since nobody would set `released` then.
        cv.wait_for(lock, c.stop, std::chrono::seconds(30), [&] { return released; });
        return json{{"ran", true}};
    };
    std::vector<ToolCall> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(call(std::to_string(i), "Hold"));
    std::vector<ExecutorEvent> events;
    {
        // Declared before the stream and so destroyed after it, which keeps thread starts failing
        // for the stream's whole life. The count of 1000 is far above the 40 calls.
        util::sys::FailNext no_threads(util::sys::Call::ThreadStart, EAGAIN, 1000);
        auto stream = f.run(calls);
        // The calls that did start hold until one that could not has ended.
        while (auto event = stream->next()) {
            const auto* completed = std::get_if<event::Completed>(&*event);
            // Hold itself never fails, so an error here comes from a call that got no thread.
            // Later errors release again, which changes nothing.
            if (completed && completed->is_error) {
                std::lock_guard lock(m);
                released = true;
                cv.notify_all();
            }
            events.push_back(std::move(*event));
        }
    }
    // Without a release the holding calls ran into their time limit and the checks below would
    // mean little, so the test ends here.
    ASSERT_TRUE(released) << "no thread start was attempted";
    std::vector<std::string> ids;
    for (int i = 0; i < kCalls; ++i) ids.push_back(std::to_string(i));
    EXPECT_EQ(result_ids(events), ids);
    std::size_t unstarted = 0;
    for (const auto& id : ids) {
        const auto& result = std::get<event::Result>(events[index_of<event::Result>(events, id)]).result;
        if (!result.is_error) {
            EXPECT_EQ(result.content, (json{{"ran", true}}));
            continue;
        }
        ++unstarted;
        EXPECT_EQ(result.content["error"]["kind"], "execution_panic");
        EXPECT_TRUE(result.content["error"]["message"].get<std::string>().starts_with(
            "failed to start a thread for the call: "))
            << result.content.dump();
        // -1 means that no Started event exists for the id, although Completed and Result were
        // still delivered.
        EXPECT_EQ(index_of<event::Started>(events, id), -1) << "a call that never ran was not started";
    }
    // How many calls found an idle thread can vary, so only a minimum of one failed start is
    // required.
    EXPECT_GT(unstarted, 0u);
    // Every call that could not start must leave exactly one failure record, and the calls that
    // ran must leave none.
    EXPECT_EQ(recorder->events.size(), unstarted);
    // Threads start again once the failure is gone, and the cache still works.
    EXPECT_EQ(result_ids(drain(*f.run({call("after", "Hold")}))), std::vector<std::string>{"after"});
}

TEST(ToolExecutor, DroppingTheStreamStopsRunningCallsAndStartsNoMore) {
    Fixture f;
    auto recorder = std::make_shared<testing::FakeRecorder>();
    f.phase.settings.failure_recorder = recorder;
    Gauge gauge;
    std::atomic<int> stopped{0};
    f.add("Wait", true)->on_execute = [&](json, tool::ToolContext c) -> Result<json> {
        gauge.enter();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate never holds and nothing notifies this local condition variable, so only a
        // stop request or the 20 seconds can end the wait.
        cv.wait_for(lock, c.stop, std::chrono::seconds(20), [] { return false; });
        gauge.leave();
        // Tells the two endings apart: a wait that timed out returns normally and is not counted
        // in `stopped`.
        if (!c.stop.stop_requested()) return json::object();
        ++stopped;
        return std::unexpected(AgentError::cancelled());
    };
    std::vector<ToolCall> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(call(std::to_string(i), "Wait"));
    auto stream = f.run(calls);
    // Reads until ten calls have reported Started, which fills the default limit and leaves two of
    // the twelve still waiting.
    for (int started = 0; started < 10;) {
        auto event = stream->next();
        ASSERT_TRUE(event);
        started += std::holds_alternative<event::Started>(*event);
    }
    const auto start = std::chrono::steady_clock::now();
    // Destroying the stream requests the stop and joins the running calls, so the counters below
    // have their final values once it returns.
    stream.reset();
    // Five seconds is well under the 20 second wait, so finishing in time shows that the stop
    // request ended the calls.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(stopped.load(), 10);
    // Still ten: the two waiting calls must not take the slots freed by the stopped ones.
    EXPECT_EQ(gauge.started.load(), 10);
    EXPECT_EQ(gauge.active.load(), 0);
    // Abandoned calls report nothing.
    EXPECT_TRUE(recorder->events.empty());
}

}  // namespace
}  // namespace orvik::executor
