// The pending-approval slot and the daemon's approval exchange.
#include "serve/serve_approval.hpp"

#include <nlohmann/json.hpp>

#include "serve/serve_output.hpp"

namespace orvik::cli {
namespace {

constexpr std::string_view kClosed = "approval timeout / channel closed";

}  // namespace

bool PendingApproval::replace(Sender sender) {
    std::optional<Sender> older;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    older = std::exchange(sender_, std::move(sender));
    return true;
}

void PendingApproval::resolve(executor::ApprovalDecision decision) {
    std::lock_guard lock(mutex_);
    if (!sender_) return;
    sender_->send(std::move(decision));
    sender_.reset();
}

void PendingApproval::close() {
    std::optional<Sender> waiting;
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting = std::exchange(sender_, std::nullopt);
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
    if (!pending_->replace(std::move(sender))) return executor::ApprovalDecision::deny(std::string(kClosed));
    nlohmann::json line = nlohmann::json::object();
    line["arguments"] = std::move(request.arguments);
    line["name"] = std::move(request.tool_name);
    line["reason"] = std::move(request.reason);
    line["type"] = "_approval_required";
    output_.write_value(line);
    auto answer = receiver.wait(stop);
    if (auto* decision = std::get_if<executor::ApprovalDecision>(&answer)) return std::move(*decision);
    return executor::ApprovalDecision::deny(std::string(kClosed));
}

void resolve_serve_approval(PendingApproval& pending, const std::optional<std::string>& decision) {
    const std::string answer = decision.value_or("deny");
    if (answer == "allow" || answer == "yes" || answer == "y")
        pending.resolve(executor::ApprovalDecision::allow());
    else
        pending.resolve(executor::ApprovalDecision::deny("denied by user"));
}

}  // namespace orvik::cli
