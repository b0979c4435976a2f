// Connection owners on Linux: the socket's inode from /proc/net/tcp, then the
// tree's descriptors under /proc/<pid>/fd.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "util/process_start.hpp"
#include "util/read_file.hpp"

namespace orvik::platform {
namespace {

// The inode of the socket whose local end is `peer` and far end is `local`, as the table lists them.
std::optional<unsigned long> peer_inode(const sockaddr_in& peer, const sockaddr_in& local) {
    // The table writes each address as the in-memory 32-bit word in hex, then the port in hex.
    const auto endpoint = [](const sockaddr_in& a) {
        char text[32];
        std::snprintf(text, sizeof text, "%08X:%04X", unsigned(a.sin_addr.s_addr), unsigned(ntohs(a.sin_port)));
        return std::string(text);
    };
    const std::string want_local = endpoint(peer), want_remote = endpoint(local);
    // Read as a whole: a stream would throw on a failed read instead of ending.
    auto read = util::read_regular_file("/proc/net/tcp", 64u << 20);
    if (!read || !*read) return std::nullopt;
    std::istringstream table(std::move(**read));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (local_address != want_local || remote_address != want_remote) continue;
        unsigned long value = 0;
        const auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), value);
        if (error != std::errc() || value == 0) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::vector<pid_t> numbered_entries(const char* dir) {
    std::vector<pid_t> out;
    DIR* d = ::opendir(dir);
    if (!d) return out;
    while (const dirent* entry = ::readdir(d)) {
        pid_t value = 0;
        const std::string_view name = entry->d_name;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
        if (error == std::errc() && end == name.data() + name.size()) out.push_back(value);
    }
    ::closedir(d);
    return out;
}

// The root and its descendants, from every process's parent in /proc/<pid>/stat.
std::vector<pid_t> read_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const pid_t pid : numbered_entries("/proc"))
        if (const auto parent = util::process_parent(pid)) children.emplace(*parent, pid);
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

bool holds_socket(pid_t pid, unsigned long inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    for (const pid_t fd : numbered_entries(dir.c_str())) {
        char target[64];
        const auto path = dir + "/" + std::to_string(fd);
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n > 0 && std::string_view(target, std::size_t(n)) == want) return true;
    }
    return false;
}

}  // namespace

bool ProcessTreeSockets::opened_by_tree(int accepted_fd) {
    sockaddr_in peer{}, local{};
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    if (::getpeername(accepted_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        ::getsockname(accepted_fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        peer.sin_family != AF_INET || local.sin_family != AF_INET)
        return false;
    const auto inode = peer_inode(peer, local);
    if (!inode) return false;
    std::lock_guard lock(mutex_);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) known_ = read_tree(root_);
        for (auto it = known_.begin(); it != known_.end(); ++it) {
            if (!holds_socket(*it, *inode)) continue;
            std::rotate(known_.begin(), it, it + 1);
            return true;
        }
    }
    return false;
}

}  // namespace orvik::platform
