// A loopback port that records whether anything connected to it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::test {

// Listens on 127.0.0.1 on a free port and never accepts on its own; a test
// points something at port() and then asks whether a connection came.
class ConnectionTrap {
public:
    ConnectionTrap() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~ConnectionTrap() {
        if (fd_ >= 0) ::close(fd_);
    }
    ConnectionTrap(const ConnectionTrap&) = delete;
    ConnectionTrap& operator=(const ConnectionTrap&) = delete;

    // 0 when the socket could not be set up.
    int port() const { return port_; }
    // Takes one waiting connection, if any came.
    bool was_reached() const {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace orvik::test
