// Batch planning and the pull loop of the streaming tool executor.
#include "executor/stream.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "executor/call_task.hpp"
#include "executor/call_threads.hpp"
#include "executor/failure.hpp"

namespace orvik::executor {

namespace {

// Runs a list of tool calls on threads of their own and hands out their events one at a time as
// the consumer pulls. The first pull sorts the calls into batches, which then run strictly one
// after another. Threads report through a channel belonging to the batch; the pulling side moves
// those events to an outbox and starts further calls as slots come free. In a concurrent batch,
// Results are held back and delivered in call order at its end, while other events pass through as
// they arrive.
constexpr std::string_view kLostResult = "tool invocation panicked";

// Either a run of neighbouring calls that are safe to run together, or a single unsafe call.
struct Batch {
    std::vector<ScheduledCall> calls;
    bool concurrency_safe = false;
};

// The bookkeeping has no lock because just the pulling side touches it; threads receive shared
// handles and a stop token, never the stream itself.
class ExecutorStream final : public async::Stream<ExecutorEvent> {
public:
    // The shared copies are made from phase_, not from the moved-out parameter, which relies on
    // phase_ being declared before them.
    ExecutorStream(std::vector<ToolCall> calls, ToolPhase phase)
        : calls_(std::move(calls)),
          phase_(std::move(phase)),
          settings_(std::make_shared<const ToolCallSettings>(phase_.settings)),
          registry_(std::make_shared<const tool::ToolRegistry>(phase_.registry)) {}

    // Stops and joins the running calls; waiting calls never start.
    ~ExecutorStream() override { end_batch(); }

    // Events already in the outbox are delivered before an interruption is looked at.
    std::optional<ExecutorEvent> next() override {
        if (!planned_) plan();
        while (outbox_.empty()) {
            if (interrupted() || batch_index_ >= batches_.size()) return std::nullopt;
            if (!advance()) return std::nullopt;
        }
        ExecutorEvent event = std::move(outbox_.front());
        outbox_.pop_front();
        return event;
    }

private:
    void plan() {
        planned_ = true;
        std::optional<std::chrono::milliseconds> timeout;
        const auto& settings = phase_.settings;
        // Zero means no timeout. The value is unsigned 64-bit while milliseconds are signed, so it
        // is capped to keep a huge setting from turning negative.
        if (settings.tool_timeout_ms && *settings.tool_timeout_ms != 0)
            timeout = std::chrono::milliseconds(
                std::min<std::uint64_t>(*settings.tool_timeout_ms, std::chrono::milliseconds::max().count()));
        for (std::size_t position = 0; position < calls_.size(); ++position) {
            ToolCall& call = calls_[position];
            tool::ToolContext context;
            context.session_id = phase_.session_id;
            context.cwd = settings.cwd;
            context.project_root = settings.project_root;
            context.tool_call_id = call.id;
            context.timeout = timeout;
            context.env = settings.env;
            context.conversation = phase_.conversation;
            context.read_state = phase_.read_state;
            context.turn_id = phase_.turn_id;
            context.max_file_read_bytes = settings.max_file_read_bytes;

            // Safety is decided by the exact registered key; the call itself
            // resolves aliases later, but an alias call is planned as unsafe.
            auto tool = phase_.registry.get(call.name);
            // An unknown tool counts as unsafe. Safety may depend on the arguments, so this has to
            // be asked before the call is moved below.
            const bool safe =
                tool && (*tool)->definition().name == call.name && (*tool)->is_concurrency_safe(call.arguments);
            // Safe A, safe B, unsafe C, safe D become {A, B}, {C}, {D}: a call joins the last
            // batch only when both are safe, so calls never overtake an unsafe one.
            if (batches_.empty() || !batches_.back().concurrency_safe || !safe) batches_.push_back({{}, safe});
            batches_.back().calls.push_back({std::move(call), std::move(context), position});
        }
        calls_.clear();
    }

    // With a limit of 0 or 1 even a safe batch runs one call at a time, and its Results are then
    // not held back.
    bool concurrent() const {
        return batches_[batch_index_].concurrency_safe && phase_.settings.tool_concurrency_limit > 1;
    }

    void start_next() {
        auto& batch = batches_[batch_index_];
        ScheduledCall scheduled = std::move(batch.calls[next_call_++]);
        ++running_;
        const std::size_t position = scheduled.position;
        // Creates the call's own stop source. The entry stays until TaskEnded arrives, which is
        // what end_batch waits for.
        std::stop_token stop = running_calls_[position].get_token();
        // Held here as well, so that a call whose thread cannot start still
        // ends with its result instead of being lost.
        auto job = std::make_shared<ScheduledCall>(std::move(scheduled));
        auto started = try_run_on_call_thread([job, settings = settings_, registry = registry_, channel = channel_,
                                               stop]() mutable {
            run_tool_call_task(std::move(*job), std::move(settings), std::move(registry), std::move(channel), stop);
        });
        // The failure is reported through the same channel, so the pull loop handles this call
        // like one that ran.
        if (!started) end_unstarted_tool_call(*job, *settings_, channel_, stop, std::move(started.error()));
    }

    void begin_batch() {
        channel_ = std::make_shared<EventChannel>();
        const auto& batch = batches_[batch_index_];
        const std::size_t limit = concurrent() ? phase_.settings.tool_concurrency_limit : 1;
        has_result_.assign(batch.calls.size(), false);
        // Positions within a batch are consecutive, so position minus base is the slot: in a batch
        // starting at 2, call 4 has slot 2.
        base_position_ = batch.calls.front().position;
        while (running_ < limit && next_call_ < batch.calls.size()) start_next();
        batch_started_ = true;
    }

    void end_batch() {
        // All calls are asked to stop before any is waited for, so they wind down side by side.
        for (auto& [position, stop] : running_calls_) stop.request_stop();
        // Wait for every started call to finish: nothing of this batch may
        // outlive the stream.
        while (!running_calls_.empty() && channel_) {
            // The empty stop token keeps this wait from being cut short when the stream itself is
            // stopped. Events other than TaskEnded are dropped here.
            auto item = channel_->receive({});
            if (item && std::holds_alternative<EventChannel::TaskEnded>(item->payload))
                running_calls_.erase(item->position);
        }
        running_calls_.clear();
        channel_.reset();
        held_.clear();
        has_result_.clear();
        running_ = 0;
        next_call_ = 0;
        batch_started_ = false;
    }

    // A call whose thread ended without a Result must not hold the batch up.
    void deliver_lost_result(std::size_t slot) {
        // Sends the Completed and the error Result that the thread did not, under the id and name
        // saved before the call was moved away.
        const auto& [id, name] = lost_ids_[slot];
        outbox_.push_back(event::Completed{id, name, true, std::string(kLostResult)});
        on_result(base_position_ + slot,
                  {id, name, tool_error_json(failure_kind_name(FailureKind::ExecutionPanic), std::string(kLostResult)),
                   true});
    }

    // Marks the slot as answered, which also keeps the later TaskEnded from counting the call as
    // lost.
    void on_result(std::size_t position, ToolResult result) {
        has_result_[position - base_position_] = true;
        if (concurrent())
            held_.emplace_back(position, std::move(result));
        else
            outbox_.push_back(event::Result{std::move(result)});
    }

    // Runs the current batch until it has something to deliver or is over.
    bool advance() {
        if (!batch_started_) {
            // Must come before begin_batch, because starting a call moves it out of the batch
            // together with its id and name.
            remember_ids();
            begin_batch();
        }
        const auto& batch = batches_[batch_index_];
        const bool together = concurrent();
        while (outbox_.empty()) {
            auto item = channel_->receive(stop_token());
            // Leaves the batch as it is; calls still running are stopped and joined by the
            // destructor.
            if (!item) return false;
            const std::size_t slot = item->position - base_position_;
            if (auto* event = std::get_if<ExecutorEvent>(&item->payload)) {
                if (auto* result = std::get_if<event::Result>(event)) {
                    on_result(item->position, std::move(result->result));
                    if (together) {
                        // The Result frees the slot although the thread may still be ending; its
                        // TaskEnded must then not lower the count again.
                        --running_;
                        if (next_call_ < batch.calls.size()) start_next();
                    }
                } else {
                    outbox_.push_back(std::move(*event));
                }
            } else {
                running_calls_.erase(item->position);
                const bool lost = !has_result_[slot];
                if (lost) deliver_lost_result(slot);
                // One-at-a-time calls start when the previous thread has ended;
                // together, a lost result frees its slot like a Result does.
                if (!together || lost) {
                    --running_;
                    if (next_call_ < batch.calls.size()) start_next();
                }
            }
            // One at a time, the last thread must have ended too; together, all Results are
            // enough, and end_batch waits for the remaining threads.
            if (std::all_of(has_result_.begin(), has_result_.end(), [](bool b) { return b; }) &&
                (together || running_ == 0)) {
                // This can leave the outbox empty, in which case next() goes on to the following
                // batch.
                finish_batch();
                break;
            }
        }
        return true;
    }

    void remember_ids() {
        lost_ids_.clear();
        for (const auto& scheduled : batches_[batch_index_].calls)
            lost_ids_.emplace_back(scheduled.call.id, scheduled.call.name);
    }

    void finish_batch() {
        // Held in order of completion, say 3, 1, 2, they go out as 1, 2, 3.
        std::stable_sort(held_.begin(), held_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [position, result] : held_) outbox_.push_back(event::Result{std::move(result)});
        // Clears held_, so the Results must already be in the outbox.
        end_batch();
        ++batch_index_;
    }

    std::vector<ToolCall> calls_;
    ToolPhase phase_;
    std::shared_ptr<const ToolCallSettings> settings_;
    std::shared_ptr<const tool::ToolRegistry> registry_;
    bool planned_ = false;
    std::vector<Batch> batches_;
    std::size_t batch_index_ = 0;
    bool batch_started_ = false;
    std::size_t next_call_ = 0;
    // Counts occupied slots, not live threads; in a concurrent batch it can be lower than
    // running_calls_.size().
    std::size_t running_ = 0;
    std::size_t base_position_ = 0;
    std::vector<bool> has_result_;
    std::vector<std::pair<std::string, std::string>> lost_ids_;
    std::vector<std::pair<std::size_t, ToolResult>> held_;
    std::shared_ptr<EventChannel> channel_;
    std::map<std::size_t, std::stop_source> running_calls_;  // started calls whose thread has not ended
    std::deque<ExecutorEvent> outbox_;
};

}  // namespace

// No call starts until the first next().
async::StreamPtr<ExecutorEvent> execute_tool_calls_streaming(std::vector<ToolCall> calls, ToolPhase phase) {
    return std::make_unique<ExecutorStream>(std::move(calls), std::move(phase));
}

}  // namespace orvik::executor
