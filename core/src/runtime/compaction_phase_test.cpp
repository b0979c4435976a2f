// The compaction phase: default passes, the token budget, the circuit breaker and the snapshot.
#include "runtime/compaction_phase.hpp"

#include <gtest/gtest.h>

#include "compaction/summary.hpp"
#include "support/runtime/fakes.hpp"
#include "tokens/history.hpp"

namespace orvik::runtime {
namespace {

// Reduces events to their names so that a test can compare a whole sequence and its order at once.
std::vector<std::string> names_of(const std::vector<TurnEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(turn_event_name(e));
    return out;
}

// Fails each time without touching the history, which drives the failure count up one pass at a
// time.
class FailingStrategy final : public compaction::CompactionStrategy {
public:
    std::string description() const override { return "failing"; }
    Result<bool> compact(std::vector<Message>&, const provider::ModelProvider&, std::stop_token,
                         std::optional<std::uint64_t>) const override {
        return std::unexpected(AgentError(ProviderError::http(500, "summary failed")));
    }
};

// Notes each save and then reports failure, so a test can see that the attempt was made and that
// its error went nowhere.
class RecordingStore final : public SessionStore {
public:
    std::vector<std::pair<std::string, std::size_t>> saves;
    Result<void> save(std::string_view name, const std::vector<Message>& history) override {
        saves.emplace_back(std::string(name), history.size());
        return std::unexpected(AgentError::config("store is read-only"));
    }
    Result<void> save_state(std::string_view, const nlohmann::json&) override { return {}; }
};

AgentSession session_with(compaction::CompactionStrategyPtr strategy, std::optional<TokenBudget> budget = {}) {
    auto config = test::test_config();
    config.compaction_strategy = std::move(strategy);
    config.token_budget = budget;
    return test::make_session(std::move(config));
}

// History of `bytes` tokens in one user message besides the system prompt (15 bytes).
void fill(AgentSession& session, std::size_t tokens) { session.messages = {Message::user(std::string(tokens, 'x'))}; }

TEST(CompactionPhase, DefaultRunsOneCharBudgetPassThatChangesNothing) {
    test::ScriptedProvider provider;
    auto session = session_with(std::make_shared<compaction::SummaryCompaction>());
    // A copy, since the phase works on the session's history in place.
    auto before = session.messages;
    auto outcome = run_compaction_phase(session, provider, 1, {});
    ASSERT_TRUE(outcome);
    auto& proceed = std::get<CompactionContinue>(*outcome);
    // Both events appear although nothing was compacted; applied and the unchanged history below
    // are what tell the two cases apart.
    EXPECT_EQ(names_of(proceed.events), (std::vector<std::string>{"CompactionStarted", "CompactionCompleted"}));
    EXPECT_EQ(std::get<event::CompactionStarted>(proceed.events[0]).reason, "char_budget");
    EXPECT_EQ(proceed.applied, 0u);
    // Equality also rules out an appended notice, which only an applied pass pushes.
    EXPECT_EQ(session.messages, before);
}

TEST(CompactionPhase, SummaryAppliedThenNotice) {
    test::ScriptedProvider provider;
    // These limits only serve to build the session; the strategy is replaced below once the size
    // of the kept tail is known.
    auto session = session_with(std::make_shared<compaction::SummaryCompaction>(10, 12));
    session.messages.clear();
    session.messages.push_back(Message::system("sys"));
    // With the system message this makes 20 messages, and index i holds "message i". The last 12
    // are therefore indexes 8 to 19, the span measured below.
    for (int i = 1; i < 20; ++i) session.messages.push_back(Message::user("message " + std::to_string(i)));
    // Over the limit, while the kept tail fits within it.
    const auto tail = tokens::estimate_messages_tokens(provider, std::span(session.messages).subspan(8));
    // The limit equals the estimate of the kept tail: the full history exceeds it, while the 12
    // kept messages just fit.
    session.config.compaction_strategy = std::make_shared<compaction::SummaryCompaction>(tail, 12);
    auto outcome = run_compaction_phase(session, provider, 1, {});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<CompactionContinue>(*outcome).applied, 1u);
    // The system message, two messages standing for the compacted part, the 12 kept ones and the
    // notice: 16 in all.
    ASSERT_EQ(session.messages.size(), 1u + 2 + 12 + 1);
    EXPECT_EQ(session.messages[0], Message::system("sys"));
    // The 8 counted are indexes 0 to 7, so the system message is included in the count although it
    // also stays in front.
    EXPECT_NE(session.messages[1].text().find("original_count='8'"), std::string::npos);
    EXPECT_EQ(session.messages[2].text(), "<conversation_summary>\nsummary\n</conversation_summary>");
    // The first kept message follows the summary directly, with nothing lost or repeated at the
    // seam.
    EXPECT_EQ(session.messages[3], Message::user("message 8"));
    // The notice is pushed after the compaction, so it comes last and is not part of what was
    // summarised.
    EXPECT_EQ(session.messages.back(), Message::system(render_system_reminder(notice::Compacted{"char_budget"})));
    EXPECT_EQ(session.compaction_failures, 0u);
}

TEST(CompactionPhase, TokenBudget) {
    struct Row {
        std::size_t tokens;
        bool halt;
        std::vector<std::string> reasons;
    };
    // Each pass contributes its reason twice, once at the start and once at completion. At 100 the
    // budget is met but not exceeded, so the token pass runs, changes nothing and is followed by
    // the character pass; 49 is one below the threshold of 50.
    const Row rows[] = {
        {101, true, {}},
        {100, false, {"token_budget", "token_budget", "char_budget", "char_budget"}},
        {49, false, {"char_budget", "char_budget"}},
    };
    for (const auto& row : rows) {
        test::ScriptedProvider provider;
        auto session = session_with(std::make_shared<compaction::SummaryCompaction>(), TokenBudget{100, 50});
        // Replaces the history after the session was built, so the estimate is the row's number
        // alone, as the 101 reported below confirms.
        fill(session, row.tokens);
        auto outcome = run_compaction_phase(session, provider, 1, {});
        ASSERT_TRUE(outcome);
        if (row.halt) {
            auto& halt = std::get<CompactionHalt>(*outcome);
            ASSERT_EQ(halt.events.size(), 1u);
            EXPECT_EQ(std::get<event::TokenBudgetExceeded>(halt.events[0]), (event::TokenBudgetExceeded{101, 100}));
            // The outcome holds the other alternative here, and std::get for CompactionContinue
            // would throw.
            continue;
        }
        std::vector<std::string> reasons;
        for (const auto& e : std::get<CompactionContinue>(*outcome).events) {
            if (auto* s = std::get_if<event::CompactionStarted>(&e)) reasons.push_back(s->reason);
            if (auto* c = std::get_if<event::CompactionCompleted>(&e)) reasons.push_back(c->reason);
        }
        EXPECT_EQ(reasons, row.reasons) << row.tokens;
    }
}

TEST(CompactionPhase, HaltEndsTheTurnWithoutCallingTheModel) {
    // The scripted reply is there to be noticed: a call to the model would bring "never" into the
    // turn.
    auto provider = std::make_shared<test::ScriptedProvider>(std::vector{test::reply_text("never")});
    // No strategy is set, which shows that the hard limit is enforced without one.
    auto session = session_with(nullptr, TokenBudget{5, 5});
    auto turn = test::drain(*start_turn_stream(session, provider, {}, "more than five bytes"));
    ASSERT_FALSE(turn.error);
    // The ProviderRequest event comes before the budget check, so it does not prove a call; the
    // request count at the end does.
    EXPECT_EQ(turn.names(), (std::vector<std::string>{"TurnStarted", "User", "IterationStarted", "ProviderRequest",
                                                      "TokenBudgetExceeded", "TurnFinished"}));
    // Running out of budget ends the turn normally with an empty text, not with an error.
    EXPECT_EQ(std::get<event::TurnFinished>(turn.events.back()), (event::TurnFinished{StopReason::EndTurn, ""}));
    EXPECT_EQ(provider->request_count(), 0u);
}

TEST(CompactionPhase, CircuitBreakerOpensAfterThreeFailedTurns) {
    // One reply is enough for four turns, because the first three fail in compaction before they
    // reach the model.
    auto provider = std::make_shared<test::ScriptedProvider>(std::vector{test::reply_text("finally")});
    auto session = session_with(std::make_shared<FailingStrategy>());
    for (int i = 1; i <= 3; ++i) {
        auto turn = test::drain(*start_turn_stream(session, provider, {}, "go"));
        ASSERT_TRUE(turn.error);
        EXPECT_EQ(turn.error->display(), AgentError(ProviderError::http(500, "summary failed")).display());
        // The pass did start, but its events are discarded together with the failed phase.
        EXPECT_EQ(std::ranges::count(turn.names(), "CompactionStarted"), 0);
        // The count must survive from one turn to the next, or the breaker would never reach 3.
        EXPECT_EQ(session.compaction_failures, static_cast<std::uint64_t>(i));
    }
    auto turn = test::drain(*start_turn_stream(session, provider, {}, "go"));
    ASSERT_FALSE(turn.error) << turn.error->display();
    // Zero again, for a different reason: the open breaker skips the pass, so the failing strategy
    // is not asked and the turn can finish.
    EXPECT_EQ(std::ranges::count(turn.names(), "CompactionStarted"), 0);
    EXPECT_EQ(provider->request_count(), 1u);
}

TEST(CompactionPhase, SnapshotBeforeEachPassWithItsFailureIgnored) {
    test::ScriptedProvider provider;
    auto session = session_with(std::make_shared<compaction::SummaryCompaction>());
    auto store = std::make_shared<RecordingStore>();
    session.config.session_store = store;
    // The store returns an error from save, so success here shows that a failed snapshot does not
    // stop the phase.
    ASSERT_TRUE(run_compaction_phase(session, provider, 1, {}));
    ASSERT_EQ(store->saves.size(), 1u);
    EXPECT_EQ(store->saves[0].first, session.session_id + "-pre-compact");
    // The sizes can be compared after the run only because this strategy leaves the short history
    // unchanged.
    EXPECT_EQ(store->saves[0].second, session.messages.size());
}

}  // namespace
}  // namespace orvik::runtime
