// Stands in for git on PATH in the start-up benchmark: runs /usr/bin/git with the same
// arguments and, once it has exited, appends "<CLOCK_MONOTONIC ns> <arguments>" to "exits"
// beside this program's own file, so the benchmark can tell how long after git returned the
// first model request left. orvik sees git's end only once this program has exited, so the
// figure can only come out late; raw system calls and a static link keep that margin small.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string.h>

int main(int, char** argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        argv[0] = const_cast<char*>("/usr/bin/git");
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 127;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);

    char line[8192];
    int used = std::snprintf(line, sizeof line, "%lld", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    for (char** arg = argv + 1; *arg && used < int(sizeof line) - 2; ++arg)
        used += std::snprintf(line + used, sizeof line - std::size_t(used), " %s", *arg);
    used = used < int(sizeof line) - 1 ? used : int(sizeof line) - 2;
    line[used++] = '\n';

    char log[4096];
    const ssize_t n = ::readlink("/proc/self/exe", log, sizeof log - 8);
    if (n > 0) {
        char* slash = static_cast<char*>(::memrchr(log, '/', std::size_t(n)));
        if (slash) {
            ::memcpy(slash + 1, "exits", 6);
            const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)!::write(fd, line, std::size_t(used));
                ::close(fd);
            }
        }
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
