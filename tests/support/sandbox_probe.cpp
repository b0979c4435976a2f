// Tries one thing the sandbox should refuse and prints what happened: "allowed" (or what it read), or
// "refused <errno name>". Run by the sandbox tests inside and outside the sandbox.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

int said(int rc) {
    if (rc < 0) {
        const char* name = strerrorname_np(errno);
        std::cout << "refused " << (name ? name : "?") << "\n";
    } else {
        std::cout << "allowed\n";
    }
    return 0;
}

int caps() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapEff:")) std::cout << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
    return 0;
}

int shm(const char* id) {
    void* at = ::shmat(std::atoi(id), nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return said(-1);
    std::cout << static_cast<const char*>(at) << "\n";
    return 0;
}

int key(const char* serial) {
    char payload[256] = {};
    const long n = ::syscall(SYS_keyctl, KEYCTL_READ, std::atol(serial), payload, sizeof payload - 1);
    if (n < 0) return said(-1);
    std::cout << std::string_view(payload, static_cast<std::size_t>(n)) << "\n";
    return 0;
}

int clone_user() {
    const long child = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(static_cast<pid_t>(child), nullptr, 0);
    return said(child < 0 ? -1 : 0);
}

int clone3() {
    struct {
        std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    } args{0, 0, 0, 0, SIGCHLD, 0, 0, 0};
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(static_cast<pid_t>(child), nullptr, 0);
    return said(child < 0 ? -1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view what = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (what == "caps") return caps();
    if (what == "umount") return said(::umount2(arg, MNT_DETACH));
    if (what == "remount") return said(::mount(nullptr, arg, nullptr, MS_REMOUNT | MS_BIND, nullptr));
    if (what == "write") return said(::open(arg, O_WRONLY));
    if (what == "shm") return shm(arg);
    if (what == "key") return key(arg);
    if (what == "unix") return said(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (what == "socketpair") {  // of a type, by number; then a datagram to the socket at argv[3], if named
        int fds[2];
        const int rc = ::socketpair(AF_UNIX, std::atoi(arg), 0, fds);
        if (rc == 0 && argc > 3) {
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::strncpy(to.sun_path, argv[3], sizeof to.sun_path - 1);
            ::sendto(fds[0], "PAIR-CANARY", 11, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        return said(rc);
    }
    if (what == "socket") {  // of a family, by number: 2 AF_INET, 16 AF_NETLINK, 40 AF_VSOCK
        const int family = std::atoi(arg);
        const int fd = ::socket(family, family == AF_NETLINK ? SOCK_RAW : SOCK_STREAM, 0);
        // A family the kernel lacks is no refusal of the filter's.
        if (fd < 0 && errno == EAFNOSUPPORT) return std::cout << "unsupported\n", 0;
        return said(fd);
    }
    if (what == "io_uring") {
        long params[30] = {};  // struct io_uring_params: 120 bytes
        return said(static_cast<int>(::syscall(SYS_io_uring_setup, 4, params)));
    }
    if (what == "create") return said(::open(arg, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (what == "unshare-user") return said(::unshare(CLONE_NEWUSER));
    if (what == "clone-user") return clone_user();
    if (what == "clone3") return clone3();
    if (what == "ptrace") return said(static_cast<int>(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
    if (what == "find") {  // whether a file holds a text
        std::ifstream file(arg);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::cout << (text.find(argc > 3 ? argv[3] : "") != std::string::npos ? "found\n" : "absent\n");
        return 0;
    }
    if (what == "fd") return said(::fcntl(std::atoi(arg), F_GETFD));
    if (what == "data") {
        rlimit limit{};
        ::getrlimit(RLIMIT_DATA, &limit);
        std::cout << limit.rlim_cur << "\n";
        return 0;
    }
    return 2;
}
