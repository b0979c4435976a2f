// The daemon's approval handler: one pending request at a time, answered by an "_approve" command.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "async/one_shot.hpp"
#include "executor/approval.hpp"

namespace orvik::cli {

class ServeOutput;

// The answer channel of the request that waits, if any. Shared by the handler
// and the daemon loop for the daemon's whole life. Requests take the slot one
// at a time: a client's answer need not carry a call id, so a second request
// of a concurrent batch waits until the first is answered, and only then is
// shown.
class PendingApproval {
public:
    using Sender = async::OneShot<executor::ApprovalDecision>::Sender;

    // Waits until no request is pending, then puts this request's sender in;
    // the returned ticket gives the slot back. Nullopt when the daemon is
    // closing or `stop` was requested: the request is denied at once.
    // `tool_call_id` is remembered as seen from then on.
    std::optional<std::uint64_t> acquire(Sender sender, std::string tool_call_id, std::stop_token stop);
    // Remembers a call the client has been told of (a reply's tool calls),
    // before it asks: an answer naming it cannot answer another call.
    void note_call(std::string tool_call_id);
    // Frees the slot if `ticket` still holds it (the request ended unanswered).
    void release(std::uint64_t ticket);
    // Takes the sender out and answers through it; nothing happens when none
    // waits. An answer naming a call seen before (asked about already or not
    // yet), but not the waiting one, is early, late or repeated and is
    // dropped; one naming no call, or a call never seen, answers the waiting
    // request.
    void resolve(executor::ApprovalDecision decision, const std::optional<std::string>& tool_call_id = std::nullopt);
    // Denies the waiting request and every later one: the daemon's input has
    // ended, so no answer can come any more.
    void close();
    // Requests waiting for the slot: a test waits for one before it looks.
    std::size_t waiting() const;
    std::string debug_text() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any free_;
    std::optional<Sender> sender_;
    std::uint64_t holder_ = 0;  // ticket of the request in the slot, 0 when free
    std::string holder_call_;   // the call id of that request
    std::unordered_set<std::string> seen_;  // kept for the daemon's life: a late answer stays late
    std::uint64_t next_ticket_ = 1;
    std::size_t waiting_ = 0;
    bool closed_ = false;
};

// Writes "_approval_required" and waits, without a timer, for the answer.
class ServeApprovalHandler final : public executor::ApprovalHandler {
public:
    ServeApprovalHandler(std::shared_ptr<PendingApproval> pending, ServeOutput& output)
        : pending_(std::move(pending)), output_(output) {}

    std::string debug_text() const override;
    executor::ApprovalDecision request_approval(executor::ApprovalRequest request, std::stop_token stop) override;

private:
    std::shared_ptr<PendingApproval> pending_;
    ServeOutput& output_;
};

// "allow", "yes" and "y" exactly allow; anything else, or no decision, denies
// with "denied by user". `tool_call_id` is the command's, as resolve() takes it.
void resolve_serve_approval(PendingApproval& pending, const std::optional<std::string>& decision,
                            const std::optional<std::string>& tool_call_id = std::nullopt);

}  // namespace orvik::cli
