// The confined command's system-call filter, built with libseccomp and handed to bwrap as a descriptor.
#include "sandbox/syscall_filter.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/fd_io.hpp"
#include "util/os_error.hpp"

namespace orvik::sandbox {

namespace {

struct ContextRelease {
    void operator()(void* context) const noexcept { seccomp_release(context); }
};
using Context = std::unique_ptr<void, ContextRelease>;

std::expected<util::UniqueFd, std::string> new_memory_file() {
    util::UniqueFd fd(::memfd_create("orvik-seccomp", MFD_CLOEXEC));
    if (!fd) return std::unexpected("memfd_create: " + util::os_error_message(errno));
    return fd;
}

// Every address family the kernel knows lies below this (AF_MAX is 46 on Linux 6.x).
constexpr unsigned kFamilyBound = 64;
// The bits of socketpair()'s type that name the type; SOCK_NONBLOCK and SOCK_CLOEXEC lie above.
constexpr unsigned kSocketTypeMask = 0xf;

std::expected<std::string, std::string> build_filter() {
    Context context(seccomp_init(SCMP_ACT_ALLOW));
    if (!context) return std::unexpected(std::string("seccomp_init failed"));
    const auto refuse = [&](int call, int error, unsigned count, const scmp_arg_cmp* arg) {
        return seccomp_rule_add_array(context.get(), SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call, count,
                                      arg);
    };
    // The kernel reads these arguments as 32-bit ints: only the low half is compared.
    const scmp_arg_cmp new_user = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER);
    struct Rule {
        const char* name;
        int call;
        int error;
        const scmp_arg_cmp* arg;
    };
    const Rule rules[] = {
        // Its operations make sockets and connect them where the filter cannot look.
        {"io_uring_setup", SCMP_SYS(io_uring_setup), ENOSYS, nullptr},
        {"io_uring_enter", SCMP_SYS(io_uring_enter), ENOSYS, nullptr},
        {"io_uring_register", SCMP_SYS(io_uring_register), ENOSYS, nullptr},
        {"add_key", SCMP_SYS(add_key), EPERM, nullptr},
        {"keyctl", SCMP_SYS(keyctl), EPERM, nullptr},
        {"request_key", SCMP_SYS(request_key), EPERM, nullptr},
        {"ptrace", SCMP_SYS(ptrace), EPERM, nullptr},
        {"bpf", SCMP_SYS(bpf), EPERM, nullptr},
        {"perf_event_open", SCMP_SYS(perf_event_open), EPERM, nullptr},
        {"userfaultfd", SCMP_SYS(userfaultfd), EPERM, nullptr},
        {"clone", SCMP_SYS(clone), EPERM, &new_user},
        {"unshare", SCMP_SYS(unshare), EPERM, &new_user},
        // Its flags lie in memory the filter cannot read.
        {"clone3", SCMP_SYS(clone3), ENOSYS, nullptr},
    };
    for (const auto& rule : rules) {
        if (const int rc = refuse(rule.call, rule.error, rule.arg ? 1 : 0, rule.arg); rc != 0)
            return std::unexpected(fmt::format("seccomp rule for {}: {}", rule.name, util::os_error_message(-rc)));
    }
    // socketpair() of a stream or a packet pair alone: a datagram pair's sendto() reaches any
    // datagram socket on a visible path, and the kernel makes SOCK_RAW (and whatever type it
    // may add) a datagram pair. The default is allow, so every other type is refused by value.
    for (unsigned type = 0; type <= kSocketTypeMask; ++type) {
        if (type == SOCK_STREAM || type == SOCK_SEQPACKET) continue;
        const scmp_arg_cmp other = SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type);
        if (const int rc = refuse(SCMP_SYS(socketpair), EPERM, 1, &other); rc != 0)
            return std::unexpected(fmt::format("seccomp rule for socketpair: {}", util::os_error_message(-rc)));
    }
    // socket() of the network families alone, which the network namespace holds: a
    // read-only bind does not stop connect() to a socket on a visible path, and
    // AF_VSOCK is not namespaced on every kernel (it reaches a VM's host).
    for (unsigned family = 0; family < kFamilyBound; ++family) {
        if (family == AF_INET || family == AF_INET6 || family == AF_NETLINK) continue;
        const scmp_arg_cmp other = SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, family);
        if (const int rc = refuse(SCMP_SYS(socket), EPERM, 1, &other); rc != 0)
            return std::unexpected(fmt::format("seccomp rule for socket: {}", util::os_error_message(-rc)));
    }
    auto file = new_memory_file();
    if (!file) return std::unexpected(std::move(file.error()));
    if (const int rc = seccomp_export_bpf(context.get(), file->get()); rc != 0)
        return std::unexpected("seccomp_export_bpf: " + util::os_error_message(-rc));
    const off_t size = ::lseek(file->get(), 0, SEEK_END);
    if (size <= 0) return std::unexpected(std::string("seccomp_export_bpf wrote nothing"));
    std::string program(static_cast<std::size_t>(size), '\0');
    if (::pread(file->get(), program.data(), program.size(), 0) != size)
        return std::unexpected("reading the filter: " + util::os_error_message(errno));
    return program;
}

}  // namespace

const std::expected<std::string, std::string>& syscall_filter() {
    static const std::expected<std::string, std::string> filter = build_filter();
    return filter;
}

std::expected<util::UniqueFd, std::string> filter_descriptor(const std::string& program) {
    auto file = new_memory_file();
    if (!file) return file;
    if (const int error = util::write_all(file->get(), program))
        return std::unexpected("writing the filter: " + util::os_error_message(error));
    if (::lseek(file->get(), 0, SEEK_SET) != 0)
        return std::unexpected("writing the filter: " + util::os_error_message(errno));
    return file;
}

}  // namespace orvik::sandbox
