// The daemon's approval handler: one pending request at a time, answered by an "_approve" command.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/one_shot.hpp"
#include "executor/approval.hpp"

namespace orvik::cli {

class ServeOutput;

// The answer channel of the request that waits, if any. Shared by the handler
// and the daemon loop for the daemon's whole life.
class PendingApproval {
public:
    using Sender = async::OneShot<executor::ApprovalDecision>::Sender;

    // Puts a new request's sender in, closing the older one (its request is denied).
    // False when the daemon is closing: the request is denied at once.
    bool replace(Sender sender);
    // Takes the sender out and answers through it; nothing happens when none waits.
    void resolve(executor::ApprovalDecision decision);
    // Denies the waiting request and every later one: the daemon's input has
    // ended, so no answer can come any more.
    void close();
    std::string debug_text() const;

private:
    mutable std::mutex mutex_;
    std::optional<Sender> sender_;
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

// "allow", "yes" and "y" exactly allow; anything else, or no decision, denies with "denied by user".
void resolve_serve_approval(PendingApproval& pending, const std::optional<std::string>& decision);

}  // namespace orvik::cli
