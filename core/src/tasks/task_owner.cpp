// Owner records and the task records written when a signal ends orvik.
#include "tasks/task_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/process.hpp"
#include "tasks/task_file.hpp"

namespace orvik::tasks {
namespace {

// One prepared write. Images are never freed: the handler may be reading one at
// any moment, and there are only a few per background run.
struct ExitImage {
    std::string task_dir;
    std::string file_name;
    std::string temp_name;
    std::string text;
    std::string owner_dir;
    std::string owner_name;
    std::atomic<bool> live{true};
    ExitImage* next = nullptr;
};

std::atomic<ExitImage*> images{nullptr};
std::mutex arming;
std::map<std::string, ExitImage*, std::less<>> armed;  // task dir '/' id -> its current image

std::string image_key(const std::filesystem::path& task_dir, std::string_view id) {
    return task_dir.string() + '/' + std::string(id);
}

void write_all(int fd, const std::string& text) noexcept {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Counts a change in the folder's lock file, so other processes read the
// records again. No lock can be waited on in a signal handler: a plain
// read and write of the count.
void count_change(int dir) noexcept {
    const int fd = ::openat(dir, kTaskLockFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char text[32];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    std::uint64_t count = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) count = count * 10 + std::uint64_t(text[i] - '0');
    ++count;
    char digits[24];
    std::size_t length = 0;
    digits[sizeof digits - 1 - length++] = '\n';
    for (; count > 0 || length == 1; count /= 10) digits[sizeof digits - 1 - length++] = char('0' + count % 10);
    if (::pwrite(fd, digits + sizeof digits - length, length, 0) == ssize_t(length)) (void)!::ftruncate(fd, off_t(length));
    ::close(fd);
}

// Plain system calls, not the seam: this runs inside a signal handler.
void write_image(const ExitImage& image) noexcept {
    const int dir = ::open(image.task_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        const int fd = ::openat(dir, image.temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                0644);
        if (fd >= 0) {
            write_all(fd, image.text);
            ::close(fd);
            if (::renameat(dir, image.temp_name.c_str(), dir, image.file_name.c_str()) == 0) count_change(dir);
        }
        ::close(dir);
    }
    const int owners = ::open(image.owner_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (owners >= 0) {
        ::unlinkat(owners, image.owner_name.c_str(), 0);
        ::close(owners);
    }
}

}  // namespace

std::string owner_record_text() {
    const int pid = platform::current_process_id();
    return std::to_string(pid) + ' ' + std::to_string(platform::process_start_time(pid).value_or(0)) + '\n';
}

bool owner_still_runs(std::string_view record) {
    std::uint64_t pid = 0;
    std::uint64_t started = 0;
    const char* end = record.data() + record.size();
    auto parsed = std::from_chars(record.data(), end, pid);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ') return true;
    parsed = std::from_chars(parsed.ptr + 1, end, started);
    if (parsed.ec != std::errc() || pid == 0 || pid > 0x7fffffff) return true;
    const auto now = platform::process_start_time(static_cast<int>(pid));
    return now && *now == started;
}

Task cancelled_record(Task task) {
    task.status = TaskStatus::Cancelled;
    task.error = "cancelled";
    return task;
}

void arm_exit_record(const std::filesystem::path& task_dir, const std::filesystem::path& owner_dir,
                     const Task& running) {
    auto* image = new ExitImage;
    image->task_dir = task_dir.string();
    image->file_name = task_file_name(running.id);
    image->temp_name = "." + image->file_name + ".exit-tmp";
    image->text = task_file_text(cancelled_record(running));
    image->owner_dir = owner_dir.string();
    image->owner_name = running.id;

    std::lock_guard lock(arming);
    static const bool hooked = [] {
        platform::set_fatal_signal_hook(&write_exit_records);
        return true;
    }();
    (void)hooked;
    auto& slot = armed[image_key(task_dir, running.id)];
    if (slot) slot->live.store(false);
    slot = image;
    image->next = images.load();
    images.store(image);  // pushes happen under the lock, so a plain store publishes the list
}

void disarm_exit_record(const std::filesystem::path& task_dir, std::string_view id) {
    std::lock_guard lock(arming);
    auto it = armed.find(image_key(task_dir, id));
    if (it == armed.end()) return;
    it->second->live.store(false);
    armed.erase(it);
}

void write_exit_records() noexcept {
    for (const ExitImage* image = images.load(); image; image = image->next)
        if (image->live.load()) write_image(*image);
}

}  // namespace orvik::tasks
