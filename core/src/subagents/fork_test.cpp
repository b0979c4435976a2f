/*
 * Tests fork mode at two levels: the context and entry helpers are called directly, and whole
 * calls go through the subagent tool with a provider that answers from the task text. That
 * provider records requests and holds calls open until released. Tests that do not study timing
 * release it before the run; the concurrency test runs the call on a second thread and releases it
 * from the first.
 */
#include "subagents/fork.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "subagents/subagent_tool.hpp"
#include "support/runtime/fakes.hpp"
#include "support/tool/fake_tool.hpp"

namespace orvik::subagents {
namespace {

using nlohmann::json;

// Answers complete() from the task text ("reply:<text>", "fail"), counting how
// many calls are open at once; calls wait until `release` lets them finish, so
// the test controls the order in which lenses answer.
class LensProvider final : public provider::ModelProvider {
public:
    // Several lens threads enter at once, so all bookkeeping happens under the mutex, which the
    // wait gives up while a call is held open.
    Result<provider::ChatResponse> complete(provider::ChatRequest request, std::stop_token) const override {
        // The last message holds the conversation context as well as the task, so a history used
        // with this provider must not contain the marker words.
        const std::string task = request.messages.back().text();
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        ++open_;
        max_open_ = std::max(max_open_, open_);
        // Wakes wait_open, which watches the count of open calls.
        changed_.notify_all();
        // A task containing "quick" does not wait for the release.
        changed_.wait(lock, [&] { return released_ || task.find("quick") != std::string::npos; });
        --open_;
        changed_.notify_all();
        if (task.find("fail") != std::string::npos) return std::unexpected(AgentError(ProviderError::timeout()));
        const auto at = task.find("reply:");
        provider::ChatResponse reply;
        // Six is the length of "reply:"; everything after the first marker is the answer, and
        // "reply:" with nothing behind it answers with empty text.
        reply.message = Message::assistant(at == std::string::npos ? "" : task.substr(at + 6));
        reply.message.blocks.push_back(ToolCall{"x", "Read", json::object()});  // never run
        return reply;
    }
    // A lens that tried to stream would get this exception and show up as a failed result.
    provider::ProviderStream stream(provider::ChatRequest) const override { throw std::logic_error("lenses do not stream"); }

    // Counts calls open at this moment, not all calls so far. It returns false after 20 seconds,
    // so a broken limit fails the test and does not hang it.
    bool wait_open(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_ >= count; });
    }
    void release() const {
        std::lock_guard lock(mutex_);
        // Stays set, so calls that arrive later pass straight through.
        released_ = true;
        changed_.notify_all();
    }
    std::size_t max_open() const {
        std::lock_guard lock(mutex_);
        return max_open_;
    }
    // Returns a copy in order of arrival, which can differ from lens order when lenses run in
    // parallel.
    std::vector<provider::ChatRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // The provider interface is const, so the state that changes during a call has to be mutable.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::size_t open_ = 0, max_open_ = 0;
    mutable bool released_ = false;
    mutable std::vector<provider::ChatRequest> requests_;
};

Message with_blocks(Role role, std::vector<ContentBlock> blocks) { return Message{role, std::move(blocks)}; }

TEST(ForkContext, LastSixMessagesWithTextAsLines) {
    EXPECT_EQ(fork_conversation_context({}), "");

    std::vector<Message> history;
    // Four old messages and six later ones make ten, so all the old ones fall outside the window.
    for (int i = 0; i < 4; ++i) history.push_back(Message::user(fmt::format("old {}", i)));
    history.push_back(Message::system("sys"));
    // Text blocks are joined by a newline and the thinking block is left out.
    history.push_back(with_blocks(Role::Assistant, {TextBlock{"a"}, ThinkingBlock{"hidden"}, TextBlock{"b"}}));
    // Tool results carry no text of their own here: this one and the one below fill two of the six
    // places but give no line, which leaves four lines.
    history.push_back(Message::tool_results({ToolResult{"c", "Read", "x", false}}));
    history.push_back(Message::user("question"));
    history.push_back(Message::tool_results({ToolResult{"d", "Read", "y", false}}));
    history.push_back(with_blocks(Role::Tool, {TextBlock{"tool note"}}));
    EXPECT_EQ(fork_conversation_context(history),
              "## Recent Conversation\n[system]: sys\n[assistant]: a\nb\n[user]: question\n[tool]: tool note");

    // Messages without any text still give the heading, unlike an empty history.
    std::vector<Message> silent(3, with_blocks(Role::Assistant, {ToolCall{"c", "Read", json::object()}}));
    EXPECT_EQ(fork_conversation_context(silent), "## Recent Conversation");

    std::string long_text;
    // Each letter takes two bytes in UTF-8, so the 2000 characters kept are 4000 bytes; a cut by
    // bytes would keep only 1000 letters.
    for (int i = 0; i < 2500; ++i) long_text += "\u00e4";
    const auto cut = fork_conversation_context({Message::user(long_text)});
    EXPECT_EQ(cut, "## Recent Conversation\n[user]: " + long_text.substr(0, 4000));
}

TEST(ForkLens, EntriesAndTheirOptionalParts) {
    // The entry without a task and the bare string are dropped, so lenses[1] is the fourth entry
    // and lenses[2] the fifth. Empty strings pass, since only presence and type count.
    const auto lenses = collect_fork_lenses(json::array({
        {{"lens", ""}, {"system_prompt", ""}, {"task", ""}},
        {{"lens", "a"}, {"system_prompt", "s"}},
        "not an object",
        {{"lens", "b"}, {"system_prompt", "s"}, {"task", "t"}, {"output_schema", nullptr},
         {"allowed_tools", json::array({"Read", 3, "Grep"})}},
        {{"lens", "c"}, {"system_prompt", "s"}, {"task", "t"}, {"allowed_tools", "Read"}},
    }));
    ASSERT_EQ(lenses.size(), 3u);
    EXPECT_FALSE(lenses[0].has_output_schema);
    EXPECT_TRUE(lenses[1].has_output_schema);
    EXPECT_EQ(lenses[1].allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
    // A bare string in place of the array is ignored, which leaves the lens unrestricted.
    EXPECT_TRUE(lenses[2].allowed_tools.empty());
}

struct ForkFixture {
    std::shared_ptr<LensProvider> provider = std::make_shared<LensProvider>();
    tool::ToolRegistry tools;
    ForkFixture() {
        // Registered out of alphabetical order, so the sorted names in the requests come from the
        // code under test.
        for (const char* name : {"Write", "Read", "Grep"}) (void)tool::register_tool(tools, tool::fake_tool(name));
    }
    // Goes straight to execute with a fresh tool, so validate does not filter the entries first.
    Result<json> run(json forks, std::vector<Message> history = {}) {
        SubagentTool tool(runtime::test::test_config(), tools, provider, builtin_agent_registry());
        tool::ToolContext ctx;
        ctx.conversation = std::make_shared<const tool::ConversationSnapshot>(std::move(history));
        return tool.execute(json{{"prompt", "p"}, {"mode", "fork"}, {"forks", std::move(forks)}}, ctx);
    }
};

json lens(std::string task, json extra = json::object()) {
    // Items in a braced list are evaluated left to right, so the prompt reads `task` before the
    // last pair moves it away.
    json entry = {{"lens", "l"}, {"system_prompt", "You are lens " + task}, {"task", std::move(task)}};
    entry.update(extra);
    return entry;
}

TEST(ForkMode, OneRequestPerLensWithItsPromptContextAndTools) {
    ForkFixture f;
    // Without this the calls would wait for a release that never comes, because run blocks this
    // thread.
    f.provider->release();
    auto result = f.run(json::array({lens("reply:one"), lens("reply:two", {{"allowed_tools", {"Grep", "read", "Nope"}}}),
                                     lens("reply:three", {{"allowed_tools", {1, 2}}})}),
                        {Message::user("earlier question")});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, (json{{"mode", "fork"},
                             {"lens_count", 3},
                             {"results", {{{"text", "one"}}, {{"text", "two"}}, {{"text", "three"}}}}}));

    auto requests = f.provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    // Arrival order is not fixed, so the requests are sorted by their text: one, three, two. That
    // makes requests[1] the third lens and requests[2] the second.
    std::ranges::sort(requests, {}, [](const auto& r) { return r.messages.back().text(); });
    const auto& first = requests[0];  // "reply:one"
    ASSERT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(first.messages[0], Message::system("You are lens reply:one"));
    EXPECT_EQ(first.messages[1],
              Message::user("## Context\n\n## Recent Conversation\n[user]: earlier question\n\n## Task\n\nreply:one"));
    // The prompt is sent as a message, and the request's own prompt and limit fields stay unset.
    EXPECT_FALSE(first.system_prompt || first.system_sections || first.max_tokens || first.hint);
    auto names = [](const provider::ChatRequest& r) {
        std::vector<std::string> out;
        for (const auto& d : r.tools) out.push_back(d.name);
        return out;
    };
    EXPECT_EQ(names(requests[0]), (std::vector<std::string>{"Grep", "Read", "Write"}));
    EXPECT_EQ(names(requests[1]), (std::vector<std::string>{"Grep", "Read", "Write"}));  // numbers only: all tools
    EXPECT_EQ(names(requests[2]), (std::vector<std::string>{"Grep"}));                   // exact names only
}

TEST(ForkMode, StructuredRepliesAndFailures) {
    ForkFixture f;
    f.provider->release();
    const json schema = {{"output_schema", json::object()}};
    // Nested deeper than a tree can be copied or written: kept as text.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto result = f.run(json::array({
        lens("reply:  {\n  \"b\": 1,\n  \"a\": [true]\n}  ", schema),
        lens("reply:```json\n{\"a\":1}\n```", schema),
        lens("reply:{\"a\":1}"),
        lens("fail"),
        lens("reply:", schema),
        lens("reply:" + deep, schema),
    }), {});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // In order: parsed and rewritten compactly with sorted keys, fenced so not JSON, no schema so
    // not parsed, failed, empty so not JSON, and too deep. A reply that does not parse is plain
    // text, not an error.
    const json expected = json::array({
        {{"structured", {{"a", {true}}, {"b", 1}}}, {"text", "{\"a\":[true],\"b\":1}"}},
        {{"text", "```json\n{\"a\":1}\n```"}},
        {{"text", "{\"a\":1}"}},
        {{"error", "lens execution failed"}},
        {{"text", ""}},
        {{"text", deep}},
    });
    EXPECT_EQ((*result)["results"], expected);
    EXPECT_EQ((*result)["lens_count"], 6);
    // An empty history leaves the context part empty.
    bool saw_empty = false;
    // Two blank-line gaps meet where the context would stand, giving four newlines in a row. The
    // failing lens's request is recorded too, so it can be looked up here.
    for (const auto& r : f.provider->requests())
        saw_empty |= r.messages[1].text() == "## Context\n\n\n\n## Task\n\nfail";
    EXPECT_TRUE(saw_empty);
}

TEST(ForkMode, SevenLensesAtMostFourAtOnceAnsweredInLensOrder) {
    ForkFixture f;
    json forks = json::array();
    // Lenses 5 to 7 answer at once; the first four wait until released.
    for (int i = 1; i <= 7; ++i) forks.push_back(lens(fmt::format("{}reply:{}", i > 4 ? "quick " : "", i)));
    std::optional<Result<json>> result;
    // The call blocks until its lenses answer, so it needs its own thread while this one watches
    // and releases.
    std::thread runner([&] { result = f.run(forks); });
    // An expectation and not an assertion: returning early would destroy a thread that has not
    // been joined, which terminates the program.
    EXPECT_TRUE(f.provider->wait_open(4));
    // A quick lens would record its request and leave at once, so the request count reveals one
    // that slipped in even if the open count does not.
    EXPECT_EQ(f.provider->requests().size(), 4u);  // nobody else gets in while four are open
    f.provider->release();
    runner.join();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(f.provider->max_open(), 4u);
    json expected = json::array();
    for (int i = 1; i <= 7; ++i) expected.push_back({{"text", std::to_string(i)}});
    // Results follow lens order even though completion order is left open.
    EXPECT_EQ((**result)["results"], expected);
}

}  // namespace
}  // namespace orvik::subagents
