// The pending-approval slot and the daemon's approval exchange.
#include "serve/serve_approval.hpp"

#include <nlohmann/json.hpp>

#include "serve/serve_output.hpp"

namespace orvik::cli {
namespace {

// Lets one tool request at a time ask the client for permission and block until the answer comes.
// A request first takes the slot and a ticket through acquire(), then writes its question, then
// waits on its one-shot receiver. Meanwhile resolve() or close() ends that wait from another
// thread, and release() clears up after a wait that ended without an answer. One mutex guards the
// whole slot state, and whoever frees the slot notifies the requests queued for it.
constexpr std::string_view kClosed = "approval timeout / channel closed";

}  // namespace

std::optional<std::uint64_t> PendingApproval::acquire(Sender sender, std::string tool_call_id,
                                                      std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // The wait yields the predicate's value, so false means that stop was requested while the slot
    // was still taken. Closing also makes the predicate true, which is why closed_ is tested again
    // below.
    const bool free = free_.wait(lock, stop, [&] { return closed_ || holder_ == 0; });
    --waiting_;
    if (!free || closed_) return std::nullopt;
    // Tickets start at 1 and only count up, so 0 can mean free and an old ticket does not match a
    // later holder.
    holder_ = next_ticket_++;
    sender_ = std::move(sender);
    // The id is copied here before the next line moves it away; the two lines cannot be swapped.
    seen_.insert(tool_call_id);
    holder_call_ = std::move(tool_call_id);
    return holder_;
}

void PendingApproval::note_call(std::string tool_call_id) {
    std::lock_guard lock(mutex_);
    seen_.insert(std::move(tool_call_id));
}

void PendingApproval::release(std::uint64_t ticket) {
    std::optional<Sender> unanswered;  // dropped outside the lock
    {
        std::lock_guard lock(mutex_);
        // An answered request finds its ticket gone: if ticket 1 was answered and ticket 2 has the
        // slot, release(1) must leave it alone.
        if (holder_ != ticket) return;
        holder_ = 0;
        unanswered = std::exchange(sender_, std::nullopt);
    }
    free_.notify_all();
}

void PendingApproval::resolve(executor::ApprovalDecision decision, const std::optional<std::string>& tool_call_id) {
    {
        std::lock_guard lock(mutex_);
        if (!sender_) return;
        // With "c2" waiting and "c1" seen earlier, an answer for "c1" is dropped, while one for an
        // unseen "c9" or without an id settles "c2".
        if (tool_call_id && *tool_call_id != holder_call_ && seen_.contains(*tool_call_id)) return;
        sender_->send(std::move(decision));
        sender_.reset();
        holder_ = 0;
    }
    free_.notify_all();
}

void PendingApproval::close() {
    std::optional<Sender> waiting;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        holder_ = 0;
        waiting = std::exchange(sender_, std::nullopt);
    }
    free_.notify_all();
}

std::size_t PendingApproval::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::string PendingApproval::debug_text() const {
    std::lock_guard lock(mutex_);
    return fmt::format("Mutex {{ data: {}, poisoned: false, .. }}", sender_ ? "Some(Sender { .. })" : "None");
}

std::string ServeApprovalHandler::debug_text() const {
    return fmt::format("ServeApprovalHandler {{ pending: {} }}", pending_->debug_text());
}

executor::ApprovalDecision ServeApprovalHandler::request_approval(executor::ApprovalRequest request,
                                                                  std::stop_token stop) {
    auto [sender, receiver] = async::OneShot<executor::ApprovalDecision>::make();
    // The sender is in the slot before the question is written, so even an immediate answer finds
    // it.
    const auto ticket = pending_->acquire(std::move(sender), request.tool_call_id, stop);
    if (!ticket) return executor::ApprovalDecision::deny(std::string(kClosed));
    {
        // Gone before the wait: the arguments may be a whole file's text.
        nlohmann::json line = nlohmann::json::object();
        line["arguments"] = std::move(request.arguments);
        line["name"] = std::move(request.tool_name);
        line["reason"] = std::move(request.reason);
        line["tool_call_id"] = std::move(request.tool_call_id);
        line["type"] = "_approval_required";
        output_.write_value(line);
    }
    auto answer = receiver.wait(stop);
    // Matters when stop ended the wait: the slot would otherwise stay taken and block later
    // requests.
    pending_->release(*ticket);
    if (auto* decision = std::get_if<executor::ApprovalDecision>(&answer)) return std::move(*decision);
    return executor::ApprovalDecision::deny(std::string(kClosed));
}

void resolve_serve_approval(PendingApproval& pending, const std::optional<std::string>& decision,
                            const std::optional<std::string>& tool_call_id) {
    const std::string answer = decision.value_or("deny");
    if (answer == "allow" || answer == "yes" || answer == "y")
        pending.resolve(executor::ApprovalDecision::allow(), tool_call_id);
    else
        pending.resolve(executor::ApprovalDecision::deny("denied by user"), tool_call_id);
}

}  // namespace orvik::cli
