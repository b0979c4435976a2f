// The idle keep-alive connections the plain-http transport reuses.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace orvik::http::plain {

// Idle keep-alive connections of one Client, by "host:port".
class ConnectionPool {
public:
    // An idle connection to `key` that is still open and quiet, or an empty fd.
    util::UniqueFd take(const std::string& key);
    void give_back(const std::string& key, util::UniqueFd fd);

private:
    struct Idle {
        std::string key;
        util::UniqueFd fd;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mutex_;
    std::vector<Idle> idle_;
};

}  // namespace orvik::http::plain
