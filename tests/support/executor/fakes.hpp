// Fake approvers and failure recorders shared by the executor tests.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "executor/approval.hpp"
#include "executor/failure.hpp"

namespace orvik::executor::testing {

// Answers with scripted decisions (Allow when the script runs out) and keeps every request.
class FakeApprover final : public ApprovalHandler {
public:
    explicit FakeApprover(std::deque<ApprovalDecision> answers = {}) : answers_(std::move(answers)) {}

    std::string debug_text() const override { return "FakeApprover"; }
    ApprovalDecision request_approval(ApprovalRequest request, std::stop_token) override {
        std::lock_guard lock(mutex_);
        requests.push_back(std::move(request));
        if (answers_.empty()) return ApprovalDecision::allow();
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    void script(std::deque<ApprovalDecision> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
        requests.clear();
    }

    std::vector<ApprovalRequest> requests;

private:
    std::mutex mutex_;
    std::deque<ApprovalDecision> answers_;
};

class FakeRecorder final : public ToolFailureRecorder {
public:
    explicit FakeRecorder(bool fail = false) : fail_(fail) {}

    Result<void> record(ToolFailureEvent event) override {
        std::lock_guard lock(mutex_);
        events.push_back(std::move(event));
        if (fail_) return std::unexpected(AgentError::config("disk full"));
        return {};
    }

    std::vector<ToolFailureEvent> events;

private:
    std::mutex mutex_;
    bool fail_;
};

}  // namespace orvik::executor::testing
