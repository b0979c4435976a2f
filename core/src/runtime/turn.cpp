// The turn loop as a state machine with an outbox: each step runs one stretch
// of the turn and leaves the items it produced; next() hands them out one by one.
#include "runtime/turn.hpp"

#include <deque>

#include "prompt/assembly.hpp"
#include "prompt/builtins.hpp"
#include "runtime/compaction_phase.hpp"
#include "runtime/hook_phase.hpp"
#include "runtime/provider_call.hpp"
#include "runtime/reminders.hpp"
#include "runtime/tool_phase.hpp"
#include "trace/trace.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace orvik::runtime {
namespace {

// Runs one user turn as a pull stream. Each pull steps a state machine until the outbox holds an
// item, then hands out one, so a later step touches the session only after the consumer has taken
// the earlier items. After the start, the loop goes through compaction, reminders, the model call,
// hooks and tools, and repeats until a reply asks for no tools and no input is queued. Long texts
// are lent from the history to events and come back at a later pull, so a lent message is empty in
// the history meanwhile.
constexpr std::string_view kTarget = "orvik_agent::runtime::session";

// Whether Message::text() would be empty, without joining the text.
bool has_empty_text(const Message& message) {
    // A second text block answers false at once, even if both are empty. A message with tool calls
    // alone answers true.
    std::size_t texts = 0;
    for (const auto& block : message.blocks) {
        const auto* text = std::get_if<TextBlock>(&block);
        if (text && (++texts > 1 || !text->text.empty())) return false;
    }
    return true;
}

// Borrows the session, which must outlive the loop, and holds the provider and its own registry.
// The loop keeps positions in session.messages across pulls, so nobody else may insert or remove
// messages there while a turn is under way.
class TurnLoop final : public async::Stream<TurnItem> {
public:
    TurnLoop(AgentSession& session, tool::ToolRegistry registry,
             std::shared_ptr<const provider::ModelProvider> provider, std::string input, InputQueue queued)
        : session_(session),
          registry_(std::move(registry)),
          provider_(std::move(provider)),
          input_(std::move(input)),
          queued_(std::move(queued)) {}

    // The outbox goes first: its events share the lent values, and give_back() returns the user
    // message only when the outbox is empty. A turn dropped early thus still leaves whole messages
    // in the history.
    ~TurnLoop() override {
        outbox_.clear();
        give_back();
    }

    // Lent values return before a step runs, because the steps read the history. One pull may run
    // several steps: the first two hand out TurnStarted and User, and the third passes through
    // Begin, which emits nothing, to reach IterationStarted.
    std::optional<TurnItem> next() override {
        give_back();
        while (outbox_.empty() && step_ != Step::Done && !interrupted()) advance();
        // A stop can be requested while a step runs, so it is checked again here. The items of
        // that step are then dropped and the stream ends without an error item.
        if (interrupted()) {
            outbox_.clear();
            step_ = Step::Done;
            return std::nullopt;
        }
        if (outbox_.empty()) return std::nullopt;
        TurnItem item = std::move(outbox_.front());
        outbox_.pop_front();
        return item;
    }

private:
    // Listed in running order, with three forks: Compaction can go straight to Done, Tools goes to
    // EndOfTurn when the reply has no calls, and EndOfTurn returns to IterationHead when input was
    // queued. An error leads to Done from the step that met it.
    enum class Step {
        Start,
        Begin,
        IterationHead,
        Compaction,
        Context,
        Provider,
        Usage,
        Reply,
        PostHooks,
        Tools,
        ToolMessage,
        AfterTools,
        EndOfTurn,
        Finish,
        Done
    };

    void emit(TurnEvent event) { outbox_.emplace_back(std::move(event)); }
    void emit_all(std::vector<TurnEvent>& events) {
        for (auto& event : events) emit(std::move(event));
    }
    // Ends the turn with the error, or silently when the turn itself was stopped.
    void fail(AgentError error) {
        if (!interrupted()) outbox_.emplace_back(std::unexpected(std::move(error)));
        step_ = Step::Done;
    }

    void advance() {
        switch (step_) {
            case Step::Start:
                return start();
            case Step::Begin:
                return begin();
            case Step::IterationHead:
                return iteration_head();
            case Step::Compaction:
                return compaction();
            case Step::Context:
                return context();
            case Step::Provider:
                return provider_call();
            case Step::Usage:
                return usage();
            case Step::Reply:
                return reply();
            case Step::PostHooks:
                return post_hooks();
            case Step::Tools:
                return tools();
            case Step::ToolMessage:
                return tool_message();
            case Step::AfterTools:
                take_queued_input();
                step_ = Step::IterationHead;
                return;
            case Step::EndOfTurn:
                return end_of_turn();
            case Step::Finish:
                return finish();
            case Step::Done:
                return;
        }
    }

    void start() {
        auto& config = session_.config;
        // The skill tool is added to this copy. Both the definitions offered to the model and the
        // tool runs use it, so the two agree.
        snapshot_ = registry_;
        if (config.skill_registry) {
            if (auto skill = config.skill_registry->skill_tool())
                (void)tool::register_tool(snapshot_, std::move(skill));
        }
        turn_id_ = session_.next_turn_id++;
        // Both flags count per turn: run_tool_phase reads them to send at most one memory notice.
        session_.memory_reminder_injected = false;
        session_.memory_notice_sent = false;
        // The built-in prompt is stored in the session's config, so later turns find it and skip
        // this. An assembly or system prompt that is already set wins.
        if (!config.prompt_assembly && !config.system_prompt) {
            config.prompt_assembly =
                prompt::builtin_prompt_sections(std::make_shared<const tool::ToolRegistry>(snapshot_), config.cwd,
                                                config.skill_registry, config.task_path, config.prompt_profile);
        }
        // Comes before the new user message is appended, so whatever it adds for calls of an
        // earlier turn stands ahead of that message.
        session_.close_dangling_tool_calls();
        // The input is shared with TurnStarted and the history's message lent to User: a long
        // prompt is held twice until the reminders have read it, then once.
        SharedMessage user(Message::user(input_.str()));
        // An empty message keeps the place in the history until give_back() writes the real one at
        // user_index_.
        session_.messages.push_back(Message{Role::User, {}});
        user_index_ = session_.messages.size() - 1;
        lent_user_ = user;
        emit(event::TurnStarted{session_.session_id, turn_id_, input_});
        emit(event::User{std::move(user)});
        step_ = Step::Begin;
    }

    void begin() {
        SessionMetrics::add(session_.metrics->turns, 1);
        trace::info(kTarget, "turn started", {{"session_id", session_.session_id}, {"turn_id", turn_id_}});
        step_ = Step::IterationHead;
    }

    void iteration_head() {
        const auto& config = session_.config;
        // Tested before the count goes up: with a limit of 3, iterations 1 to 3 run and the fourth
        // pass fails here.
        if (config.max_iterations && iteration_ >= *config.max_iterations) {
            return fail(AgentError::max_iterations(*config.max_iterations));
        }
        ++iteration_;
        SessionMetrics::add(session_.metrics->iterations, 1);
        if (config.cancellation.is_cancelled()) {
            trace::warn(kTarget, fmt::format("turn cancelled during iteration {}", iteration_));
            return fail(AgentError::cancelled());
        }
        // The provider call borrows this vector, so it may be replaced only while no call is open,
        // as is the case here.
        tool_definitions_ = sorted_tool_definitions(snapshot_);
        const std::uint64_t count = session_.messages.size();
        trace::debug(kTarget, "iteration started", {{"iteration", iteration_}, {"messages", count}});
        emit(event::IterationStarted{iteration_, count});
        emit(event::ProviderRequest{iteration_, count, tool_definitions_.size()});
        step_ = Step::Compaction;
    }

    void compaction() {
        auto outcome = run_compaction_phase(session_, *provider_, iteration_, stop_token());
        if (!outcome) return fail(std::move(outcome.error()));
        // A halt ends the turn without asking the model: its events go out, TurnFinished follows
        // with an empty text, and the stop hooks are not run.
        if (auto* halt = std::get_if<CompactionHalt>(&*outcome)) {
            emit_all(halt->events);
            emit(event::TurnFinished{StopReason::EndTurn, ""});
            step_ = Step::Done;
            return;
        }
        auto& proceed = std::get<CompactionContinue>(*outcome);
        SessionMetrics::add(session_.metrics->compactions, proceed.applied);
        emit_all(proceed.events);
        step_ = Step::Context;
    }

    void context() {
        // Taken after the compaction, so the new messages go into this iteration's request as they
        // are.
        take_queued_input();
        if (iteration_ == 1) {
            first_iteration_reminders();
            input_ = {};
        }
        step_ = Step::Provider;
    }

    void first_iteration_reminders() {
        const auto& config = session_.config;
        if (config.memory_runtime) {
            if (auto block = relevant_memories_block(*config.memory_runtime, input_)) {
                // Skipping needs both: the fingerprint of the last injected block and no memory
                // change since. A dirty flag injects the same text once more.
                if (session_.memory_reminder_fingerprint == block->fingerprint && !session_.memory_state_dirty) {
                    trace::debug(kTarget, "skipping unchanged memory reminder",
                                 {{"session_id", session_.session_id},
                                  {"turn_id", turn_id_},
                                  {"fingerprint", block->fingerprint}});
                } else {
                    trace::debug(kTarget, "injecting memory reminder",
                                 {{"session_id", session_.session_id},
                                  {"turn_id", turn_id_},
                                  {"fingerprint", block->fingerprint},
                                  {"memory_state_dirty", session_.memory_state_dirty}});
                    session_.push_notice(std::move(block->notice));
                    session_.memory_reminder_fingerprint = block->fingerprint;
                    session_.memory_reminder_injected = true;
                }
                // Cleared whether the block was injected or skipped. When the search gave no
                // block, the flag stays set for a later turn.
                session_.memory_state_dirty = false;
            }
        }
        if (config.prompt_profile == prompt::PromptProfile::Minimal && config.skill_discovery) {
            if (auto block = skill_discovery_block(*config.skill_discovery, input_)) {
                const bool unchanged = session_.skill_reminder_fingerprint == block->fingerprint;
                trace::debug(
                    kTarget,
                    unchanged ? "skipping unchanged skill discovery reminder" : "injecting skill discovery reminder",
                    {{"session_id", session_.session_id}, {"turn_id", turn_id_}, {"fingerprint", block->fingerprint}});
                // There is no dirty flag for skills, so only a new fingerprint brings the reminder
                // back.
                if (!unchanged) {
                    session_.push_notice(std::move(block->notice));
                    session_.skill_reminder_fingerprint = block->fingerprint;
                }
            }
        }
    }

    // One step of the model call: each delta or retry goes out as it arrives,
    // then the reply moves on to Usage, or the error ends the turn.
    void provider_call() {
        // The call lives across many steps: it is made on the first, pulled once in each, and
        // dropped with the reply or the error, so the next iteration starts a new one.
        if (!call_) {
            provider::ReasoningHint hint;
            // Queued input asks for Thinking on one call only. The flag is cleared here, and later
            // iterations choose their hint from the state of the turn again.
            if (queued_input_received_) {
                queued_input_received_ = false;
                hint = provider::ReasoningHint::Thinking;
            } else {
                hint = choose_reasoning_hint(session_, iteration_, previous_tool_error_, stuck_count_);
            }
            call_ = std::make_unique<ProviderCall>(session_, *provider_, tool_definitions_, hint, stop_token());
        }
        auto step = call_->next();
        if (auto* event = std::get_if<TurnEvent>(&step)) return emit(std::move(*event));
        call_.reset();
        if (auto* failed = std::get_if<AgentError>(&step)) return fail(std::move(*failed));
        reply_ = std::move(std::get<ProviderReply>(step));
        // The counters and the history change only once the consumer has taken
        // the reply's events: a turn dropped before that leaves no reply behind.
        step_ = Step::Usage;
    }

    void usage() {
        // Set before the early return, so a reply without usage figures still moves on.
        step_ = Step::Reply;
        const auto& usage = reply_.usage;
        if (!usage) return;
        auto& metrics = *session_.metrics;
        SessionMetrics::add(metrics.input_tokens, usage->input_tokens);
        SessionMetrics::add(metrics.output_tokens, usage->output_tokens);
        if (usage->prompt_cache_hit_tokens)
            SessionMetrics::add(metrics.prompt_cache_hit_tokens, *usage->prompt_cache_hit_tokens);
        if (usage->prompt_cache_miss_tokens) {
            SessionMetrics::add(metrics.prompt_cache_miss_tokens, *usage->prompt_cache_miss_tokens);
        }
        trace::debug(kTarget, "provider usage",
                     {{"input_tokens", usage->input_tokens},
                      {"output_tokens", usage->output_tokens},
                      {"total_tokens", usage->total_tokens},
                      {"prompt_cache_hit_tokens", usage->prompt_cache_hit_tokens},
                      {"prompt_cache_miss_tokens", usage->prompt_cache_miss_tokens},
                      {"reasoning_tokens", usage->reasoning_tokens},
                      {"model", reply_.model}});
        emit(event::ProviderUsage{*usage, reply_.model});
    }

    // The reply moves into the history, which only grows until the next reply: the
    // turn reads it there by index instead of holding a copy of a long text.
    void reply() {
        stop_reason_ = reply_.stop_reason;
        SharedMessage message(std::move(reply_.message));
        reply_ = {};
        session_.messages.push_back(Message{Role::Assistant, {}});
        assistant_index_ = session_.messages.size() - 1;
        lent_message_ = message;
        emit(event::Assistant{std::move(message)});
        step_ = Step::PostHooks;
    }

    // Finds the reply where it currently is: in lent_message_ until the next pull, then at its
    // index in the history. Before the first reply it gives an empty assistant message instead of
    // reading a bad index.
    const Message& assistant() const {
        static const Message none{Role::Assistant, {}};
        if (lent_message_) return lent_message_->get();
        if (!assistant_index_ || *assistant_index_ >= session_.messages.size()) return none;
        return session_.messages[*assistant_index_];
    }

    // The reply's one text block, when it has exactly one.
    TextBlock* only_text_block() {
        if (lent_message_ || !assistant_index_ || *assistant_index_ >= session_.messages.size()) return nullptr;
        TextBlock* found = nullptr;
        for (auto& block : session_.messages[*assistant_index_].blocks) {
            if (auto* text = std::get_if<TextBlock>(&block)) {
                // With two text blocks a lent text could not be put back in one place, so finish()
                // sends a joined copy instead.
                if (found) return nullptr;
                found = text;
            }
        }
        return found;
    }

    // The reply goes out in the Assistant and TurnFinished events lent from the history, and
    // comes back at the next pull or when the turn is dropped: by then the consumer has
    // usually let go of the event, and the history gets its buffer back without a copy.
    void give_back() {
        // The user message once its event has left the outbox (both are made together).
        if (lent_user_ && outbox_.empty()) {
            Message message = std::move(*lent_user_).take();
            lent_user_.reset();
            if (user_index_ < session_.messages.size()) session_.messages[user_index_] = std::move(message);
        }
        if (lent_message_) {
            Message message = std::move(*lent_message_).take();
            lent_message_.reset();
            if (assistant_index_ && *assistant_index_ < session_.messages.size())
                session_.messages[*assistant_index_] = std::move(message);
        }
        if (lent_text_) {
            std::string text = std::move(*lent_text_).take();
            lent_text_.reset();
            if (TextBlock* block = only_text_block()) {
                block->text = std::move(text);
                // The text changed inside a message already in the history, so a measure taken
                // while it was empty must not stay.
                session_.messages[*assistant_index_].measure.forget();
            }
        }
    }

    void post_hooks() {
        // Kept in a member because the stop hooks in end_of_turn() get the same context, with the
        // message count taken here.
        hook_context_ = {session_.session_id, turn_id_, session_.messages.size()};
        auto events =
            run_hook_phase(hooks::HookPhase::post_sampling(), session_, hook_context_, assistant(), stop_token());
        if (!events) return fail(std::move(events.error()));
        emit_all(*events);
        step_ = Step::Tools;
    }

    void tools() {
        auto calls = collect_tool_calls(assistant());
        if (calls.empty()) {
            step_ = Step::EndOfTurn;
            return;
        }
        // Counts replies in a row that call tools without any text: three such replies give 3, and
        // one with text sets it back to 0. The next iteration's reasoning hint depends on it.
        stuck_count_ = has_empty_text(assistant()) ? stuck_count_ + 1 : 0;
        // A cancel that came during the model call or the hooks ends the turn before any tool of
        // this reply starts.
        if (session_.config.cancellation.is_cancelled()) return fail(AgentError::cancelled());
        auto outcome = run_tool_phase(session_, snapshot_, turn_id_, std::move(calls), stop_token());
        if (!outcome) return fail(std::move(outcome.error()));
        emit_all(outcome->events);
        // Message and notice wait in members for the next step, which runs once the consumer has
        // taken the events emitted here. A turn dropped before that adds no tool message.
        tool_message_ = std::move(outcome->message);
        tool_notice_ = std::move(outcome->notice);
        step_ = Step::ToolMessage;
    }

    void tool_message() {
        // Must read the blocks before they move into the event below. The answer goes into the
        // next reasoning hint.
        previous_tool_error_ = std::ranges::any_of(tool_message_.blocks, [](const ContentBlock& block) {
            const auto* result = std::get_if<ToolResult>(&block);
            return result && result->is_error;
        });
        // The history gets a copy and the event the original. The notice follows directly, before
        // AfterTools can add queued input, so the order is calls, results, notice, new input.
        session_.messages.push_back(tool_message_);
        if (tool_notice_) session_.push_notice(std::move(*std::exchange(tool_notice_, std::nullopt)));
        emit(event::ToolResult{std::move(tool_message_)});
        step_ = Step::AfterTools;
    }

    void end_of_turn() {
        // Input that arrived during the last reply keeps the turn going with another iteration.
        // The stop hooks run only when a reply without tool calls also finds no queued text.
        if (take_queued_input()) {
            step_ = Step::IterationHead;
            return;
        }
        auto events = run_hook_phase(hooks::HookPhase::stop(), session_, hook_context_, assistant(), stop_token());
        if (!events) return fail(std::move(events.error()));
        emit_all(*events);
        step_ = Step::Finish;
    }

    void finish() {
        if (TextBlock* block = only_text_block()) {
            SharedText text(std::move(block->text));
            // A moved-from string holds an unspecified value; clearing it makes the block surely
            // empty while its text is lent.
            block->text.clear();
            session_.messages[*assistant_index_].measure.forget();
            // Until the next pull or the end of the stream, the history shows this reply without
            // its text. Read it from the session only after that.
            lent_text_ = text;
            emit(event::TurnFinished{stop_reason_, std::move(text)});
        } else {
            emit(event::TurnFinished{stop_reason_, assistant().text()});
        }
        trace::info(kTarget, "turn finished", {{"stop_reason", std::string(stop_reason_name(stop_reason_))}});
        step_ = Step::Done;
    }

    // Procedure Q: what is queued now, trimmed, as User messages. True when any was taken.
    bool take_queued_input() {
        bool any = false;
        // An empty queue handle counts as no input.
        while (queued_) {
            auto text = queued_->try_pop();
            if (!text) break;
            auto trimmed = std::string(util::trim_ascii_space(*text));
            // Blank entries are dropped and do not count: "  " followed by " hi " adds one message
            // "hi" and returns true, while "  " alone returns false.
            if (trimmed.empty()) continue;
            Message user = Message::user(std::move(trimmed));
            session_.messages.push_back(user);
            // Stays set until provider_call() uses it for the hint of the next model call.
            queued_input_received_ = true;
            emit(event::User{std::move(user)});
            any = true;
        }
        return any;
    }

    AgentSession& session_;
    tool::ToolRegistry registry_;
    std::shared_ptr<const provider::ModelProvider> provider_;
    SharedText input_;
    InputQueue queued_;
    // Steps run only while this is empty, so each step can rely on the events of the one before it
    // having been handed out.
    std::deque<TurnItem> outbox_;
    Step step_ = Step::Start;

    tool::ToolRegistry snapshot_;
    std::uint64_t turn_id_ = 0;
    std::uint64_t iteration_ = 0;
    std::uint64_t stuck_count_ = 0;
    bool previous_tool_error_ = false;
    bool queued_input_received_ = false;
    std::vector<ToolDefinition> tool_definitions_;
    ProviderReply reply_;
    // Position of the latest reply, empty before the first. It stays right only as long as the
    // history just grows, so it is read between a reply and the end of its tool or finishing
    // steps.
    std::optional<std::size_t> assistant_index_;
    // Set with the event that carries the message and reset by give_back(); in between, the
    // history slot has no blocks.
    std::optional<SharedMessage> lent_message_;
    std::optional<SharedMessage> lent_user_;
    std::size_t user_index_ = 0;
    std::optional<SharedText> lent_text_;
    StopReason stop_reason_ = StopReason::EndTurn;
    hooks::HookContext hook_context_;
    Message tool_message_{Role::Tool, {}};
    std::optional<SystemNotice> tool_notice_;
    // Last, so it goes first: it borrows the session, provider and tool definitions.
    std::unique_ptr<ProviderCall> call_;
};

}  // namespace

// Only stores its arguments. The session is first changed by the first next(), and it must outlive
// the returned stream.
TurnStream run_turn_stream(AgentSession& session, tool::ToolRegistry registry,
                           std::shared_ptr<const provider::ModelProvider> provider, std::string user_input,
                           InputQueue queued_input) {
    return std::make_unique<TurnLoop>(session, std::move(registry), std::move(provider), std::move(user_input),
                                      std::move(queued_input));
}

// Passes a copy of the registry and a closed queue, so the turn works on this one input alone.
TurnStream start_turn_stream(AgentSession& session, std::shared_ptr<const provider::ModelProvider> provider,
                             const tool::ToolRegistry& registry, std::string user_input) {
    return run_turn_stream(session, registry, std::move(provider), std::move(user_input), closed_input_queue());
}

}  // namespace orvik::runtime
