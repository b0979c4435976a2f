// The pull-stream interface: the consumer asks for one item at a time.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace orvik::async {

// A lazily pulled sequence. next() does the stream's work on the caller's
// thread and returns the next item, or nullopt at the end; nothing runs before
// the first next() and nothing between calls. interrupt() may be called from
// any thread: the blocked or next next() returns nullopt promptly. Destroying
// a stream abandons its work (requests, child processes) at once.
template <class T>
class Stream {
public:
    virtual ~Stream() = default;
    virtual std::optional<T> next() = 0;

    void interrupt() noexcept { stop_.request_stop(); }
    bool interrupted() const noexcept { return stop_.stop_requested(); }
    std::stop_token stop_token() const noexcept { return stop_.get_token(); }

private:
    std::stop_source stop_;
};

template <class T>
using StreamPtr = std::unique_ptr<Stream<T>>;

// A stream over items known in advance.
template <class T>
class VectorStream final : public Stream<T> {
public:
    explicit VectorStream(std::deque<T> items) : items_(std::move(items)) {}
    std::optional<T> next() override {
        if (this->interrupted() || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::deque<T> items_;
};

// A stream whose body is a function called once per pull; it returns nullopt
// to end. The stop token is the stream's own (interrupt or drop).
template <class T>
class FunctionStream final : public Stream<T> {
public:
    using Body = std::function<std::optional<T>(std::stop_token)>;
    explicit FunctionStream(Body body) : body_(std::move(body)) {}
    std::optional<T> next() override {
        if (done_ || this->interrupted()) return std::nullopt;
        auto item = body_(this->stop_token());
        if (!item) done_ = true;
        return item;
    }

private:
    Body body_;
    bool done_ = false;
};

}  // namespace orvik::async
