// The ports orvik itself listens on at this machine's addresses: no tool reaches them, approved or not.
#pragma once

#include <vector>

namespace orvik::web {

// Holds ports (a browser session's forwarding proxy) as orvik's own
// for as long as it lives; shared by every session of the process.
class OwnPorts {
public:
    explicit OwnPorts(std::vector<int> ports);
    ~OwnPorts();
    OwnPorts(const OwnPorts&) = delete;
    OwnPorts& operator=(const OwnPorts&) = delete;

private:
    std::vector<int> ports_;
};

// Whether some live OwnPorts holds the port.
bool is_own_port(int port);

}  // namespace orvik::web
