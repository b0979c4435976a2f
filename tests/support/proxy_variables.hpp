// Proxy variables a test hands to code whose threads would otherwise read the environment.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "http/proxy_env.hpp"

namespace orvik::test {

// The variables a component's threads go by, which the test changes while
// they run (setenv then would be a data race). Copies share one set.
class ProxyVariables {
    using Values = std::map<std::string, std::string, std::less<>>;
    struct Shared {
        std::mutex mutex;
        Values values;
    };

public:
    http::ProxyVariables source() const {
        return [shared = shared_] {
            const std::lock_guard lock(shared->mutex);
            return http::ProxyEnvironment(shared->values);
        };
    }

    // Holds the variables set until it goes, then restores what was there.
    class Guard {
    public:
        Guard(std::shared_ptr<Shared> shared, Values before) : shared_(std::move(shared)), before_(std::move(before)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            const std::lock_guard lock(shared_->mutex);
            shared_->values = std::move(before_);
        }

    private:
        std::shared_ptr<Shared> shared_;
        Values before_;
    };

    [[nodiscard]] Guard set(Values values) const {
        const std::lock_guard lock(shared_->mutex);
        Values before = std::exchange(shared_->values, std::move(values));
        return Guard(shared_, std::move(before));
    }

private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace orvik::test
