// Which processes a loopback TCP connection came from, told by the system's own tables.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace orvik::platform {

// The processes of one tree, a root and all its descendants, as the owners a
// listener accepts connections from. Thread-safe; the tree is read afresh
// whenever a connection matches none of the processes seen so far.
class ProcessTreeSockets {
public:
    explicit ProcessTreeSockets(pid_t root) : root_(root) {}

    // Whether the IPv4 connection accepted as `accepted_fd` was opened by a
    // process of the tree: the inode of its far end (from /proc/net/tcp) is
    // one of their open descriptors. False whenever that cannot be told.
    bool opened_by_tree(int accepted_fd);

private:
    pid_t root_;
    std::mutex mutex_;
    std::vector<pid_t> known_;  // the tree as last read, the last owner found first
};

}  // namespace orvik::platform
