// The process-wide set of orvik's own ports.
#include "web/own_ports.hpp"

#include <mutex>
#include <set>

namespace orvik::web {
namespace {

struct Registry {
    std::mutex mutex;
    std::multiset<int> ports;
};

// Never destroyed: a proxy's threads may still ask while the process exits.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

OwnPorts::OwnPorts(std::vector<int> ports) : ports_(std::move(ports)) {
    std::lock_guard lock(registry().mutex);
    registry().ports.insert(ports_.begin(), ports_.end());
}

OwnPorts::~OwnPorts() {
    std::lock_guard lock(registry().mutex);
    for (int port : ports_)
        if (auto it = registry().ports.find(port); it != registry().ports.end()) registry().ports.erase(it);
}

bool is_own_port(int port) {
    std::lock_guard lock(registry().mutex);
    return registry().ports.contains(port);
}

}  // namespace orvik::web
