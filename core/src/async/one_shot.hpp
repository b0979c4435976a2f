// A single-value channel: one sender, one receiver, dropping the sender closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "async/wait_result.hpp"

namespace orvik::async {

// Hands one value from a producer to a waiting consumer. Dropping the Sender
// without sending wakes the Receiver with Closed (a job that died or was
// abandoned); dropping the Receiver makes send() report false. Sender and
// Receiver are move-only and may live on different threads.
template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::optional<T> value;
        bool sender_done = false;
        bool receiver_gone = false;
    };

public:
    using WaitResult = std::variant<T, Closed, Stopped>;
    using TimedWaitResult = std::variant<T, Closed, Stopped, TimedOut>;

    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                finish();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { finish(); }

        // Delivers the value; false when the receiver is gone or a value was already sent.
        bool send(T value) {
            if (!state_) return false;
            bool delivered = false;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_gone) {
                    state_->value.emplace(std::move(value));
                    delivered = true;
                }
                state_->sender_done = true;
            }
            state_->ready.notify_all();
            state_.reset();
            return delivered;
        }
        bool is_receiver_gone() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->receiver_gone;
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void finish() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_done = true;
            }
            state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                leave();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { leave(); }

        // Waits for the value; a value already sent wins over a requested stop.
        WaitResult wait(std::stop_token stop = {}) {
            if (!state_) return Closed{};
            std::unique_lock lock(state_->mutex);
            if (!state_->ready.wait(lock, stop, [&] { return state_->sender_done; })) return Stopped{};
            return take();
        }
        TimedWaitResult wait_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
            if (!state_) return Closed{};
            std::unique_lock lock(state_->mutex);
            if (!state_->ready.wait_for(lock, stop, timeout, [&] { return state_->sender_done; })) {
                if (stop.stop_requested()) return Stopped{};
                return TimedOut{};
            }
            auto result = take();
            if (result.index() == 0) return TimedWaitResult(std::in_place_index<0>, std::move(std::get<0>(result)));
            return Closed{};
        }
        // The value when it has arrived; nullopt while pending or when closed.
        std::optional<T> try_receive() {
            if (!state_) return std::nullopt;
            std::lock_guard lock(state_->mutex);
            auto value = std::exchange(state_->value, std::nullopt);
            return value;
        }
        bool is_done() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->sender_done;
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        WaitResult take() {
            if (!state_->value) return Closed{};
            WaitResult result(std::in_place_index<0>, std::move(*state_->value));
            state_->value.reset();
            return result;
        }
        void leave() {
            if (!state_) return;
            std::optional<T> unread;  // destroyed after the lock is released
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            unread.swap(state_->value);
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace orvik::async
