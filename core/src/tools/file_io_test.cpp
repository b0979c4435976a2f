// Tests of the file tools' bounded reads and confined atomic writes.
#include "tools/file_io.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"
#include "util/syscalls.hpp"
#include "tools/file_edit.hpp"
#include "tools/file_read.hpp"
#include "tools/file_write.hpp"
#include "tools/read_state.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;

TEST(FileIo, ReadsNoFurtherThanTheLimitWhenAFileOutgrowsItsSize) {
    // Files under /proc report size 0 but hold more: a file that grew since it was measured.
    auto small = read_regular_file("/proc/self/status", 16);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind, FileFailure::Kind::TooLarge);
    auto whole = read_regular_file("/proc/self/status");
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->find("Name:"), std::string::npos);
}

TEST(FileIo, WritesAtomicallyWithoutLeftovers) {
    test::TestProject p;
    auto target = p.root / "sub" / "f.txt";
    ASSERT_TRUE(write_file_confined(target, "one"));
    ASSERT_TRUE(write_file_confined(target, "two"));
    EXPECT_EQ(p.read("sub/f.txt"), "two");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.root / "sub")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
    ASSERT_TRUE(write_file_confined(target, "three", WriteOptions{0600}));
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileIo, RefusesAFolderThatBecameALink) {
    test::TestProject p;
    // The path was resolved while `dir` was a folder; a link took its place since.
    fs::create_directory_symlink(p.outside.path(), p.root / "dir");
    auto written = write_file_confined(p.root / "dir" / "f.txt", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "refusing to follow a symbolic link");
    EXPECT_TRUE(fs::is_empty(p.outside.path()));
}

TEST(FileIo, WritesFilesWhoseNameTakesAllThe255Bytes) {
    test::TestProject p;
    const std::string name(255, 'n');
    ASSERT_TRUE(write_file_confined(p.root / name, "one"));
    ASSERT_TRUE(write_file_confined(p.root / name, "two"));
    EXPECT_EQ(p.read(name), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(p.root), fs::directory_iterator()), 1);
}

// For the length of a scope, this thread opens and creates files as `uid` and
// `gid` without the root's rights to write anywhere or to give files away;
// it may still look into every folder, so the fixture's private temp folders
// stay reachable.
class FilesystemIdentity {
public:
    FilesystemIdentity(uid_t uid, gid_t gid) {
        ::setfsgid(gid);
        ::setfsuid(uid);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ::syscall(SYS_capget, &header, data);
        data[0].effective |= 1u << CAP_DAC_READ_SEARCH;
        ::syscall(SYS_capset, &header, data);
    }
    ~FilesystemIdentity() {
        // Back to 0, the kernel gives the file system capabilities back.
        ::setfsuid(0);
        ::setfsgid(0);
    }
    FilesystemIdentity(const FilesystemIdentity&) = delete;
    FilesystemIdentity& operator=(const FilesystemIdentity&) = delete;
};

struct FileState {
    std::string content;
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned mode = 0;
    nlink_t links = 0;
};

FileState state_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {orvik::test::read_file(path), st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777),
            st.st_nlink};
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// After Write or Edit the file has the new bytes and keeps its owner, group,
// mode and links, whatever its folder allows: the rename where it keeps all
// that, an in-place write where it cannot.
TEST(FileIo, WriteAndEditKeepTheFileWhatItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the fixture's files other owners needs root";
    struct Case {
        const char* name;
        unsigned folder_mode;
        bool hard_link;
        uid_t writer_uid;  // 0: root
        gid_t writer_gid;
    } cases[] = {
        {"file of another user, written by root", 0755, false, 0, 0},
        {"hard-linked file", 0755, true, 0, 0},
        {"writable file in a folder its owner may not write", 0555, false, 1234, 2345},
        {"group-writable file whose owner the writer may not set", 0777, false, 5555, 2345},
        {"hard link in a folder its owner may not write", 0555, true, 1234, 2345},
    };
    for (const auto& c : cases) {
        for (const bool edit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (edit ? ", Edit" : ", Write"));
            test::TestProject p;
            const fs::path dir = p.root / "dir";
            fs::create_directory(dir);
            const fs::path file = dir / "f.txt";
            p.write("dir/f.txt", "old text\n");
            ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
            const fs::path other = p.root / "other-name.txt";
            if (c.hard_link) fs::create_hard_link(file, other);
            ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
            ASSERT_TRUE(FileReadTool().execute({{"file_path", "dir/f.txt"}}, p.context));

            Result<nlohmann::json> result;
            {
                std::optional<FilesystemIdentity> as;
                if (c.writer_uid != 0) as.emplace(c.writer_uid, c.writer_gid);
                result = edit ? FileEditTool().execute(
                                    {{"file_path", "dir/f.txt"}, {"old_string", "old"}, {"new_string", "new"}},
                                    p.context)
                              : FileWriteTool().execute({{"file_path", "dir/f.txt"}, {"content", "new text\n"}},
                                                        p.context);
            }
            ::chmod(dir.c_str(), 0755);
            ASSERT_TRUE(result) << test::error_text(result);
            const auto after = state_of(file);
            EXPECT_EQ(after.content, "new text\n");
            EXPECT_EQ(after.uid, 1234u);
            EXPECT_EQ(after.gid, 2345u);
            EXPECT_EQ(after.mode, 0664u);
            EXPECT_EQ(after.links, c.hard_link ? 2u : 1u);
            if (c.hard_link) {
                EXPECT_EQ(orvik::test::read_file(other), "new text\n");
            }
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.txt"}) << "no temp file is left";
        }
    }
}

// Runs `body` in a child process with a mount namespace of its own; its exit
// status is the result, 77 meaning that no mount could be made here.
int in_own_mount_namespace(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FileIo, WritesAFileThatIsAMountPoint) {
    test::TestProject p;
    const auto source = p.outside.write("source.txt", "old text\n");
    const auto target = p.write("mounted.txt", "placeholder");
    const int status = in_own_mount_namespace([&] {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
        auto written = write_file_confined(target, "new text\n");
        if (!written) return 1;
        return orvik::test::read_file(source) == "new text\n" ? 0 : 2;
    });
    if (status == 77) GTEST_SKIP() << "no bind mount can be made here (needs CAP_SYS_ADMIN and unshare)";
    EXPECT_EQ(status, 0) << "1: the write failed, 2: the mounted file kept its old content";
    EXPECT_EQ(p.read("mounted.txt"), "placeholder") << "outside the namespace nothing was mounted";
}

TEST(FileIo, AStopOrALinkLeavesHardLinkedFilesAlone) {
    test::TestProject p;
    auto file = p.write("f.txt", "old");
    fs::create_hard_link(file, p.root / "g.txt");
    std::stop_source stop;
    stop.request_stop();
    auto stopped = write_file_confined(file, "new", WriteOptions{.stop = stop.get_token()});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, FileFailure::Kind::Stopped);
    EXPECT_EQ(p.read("f.txt"), "old");
    auto outside = p.outside.write("target.txt", "outside");
    fs::create_hard_link(outside, p.outside.path() / "second.txt");
    fs::create_symlink(outside, p.root / "link.txt");
    auto linked = write_file_confined(p.root / "link.txt", "new");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind, FileFailure::Kind::Symlink);
    EXPECT_EQ(orvik::test::read_file(outside), "outside");
}

// Mended: a failed in-place write (two hard links) left a mix of new text and none of
// the old. The old content is kept before the first byte, in memory or in a temp
// file, and put back when a later step fails; a reservation that fails leaves the
// file untouched. The message says which.
TEST(FileIo, AFailedInPlaceWriteKeepsTheOldFile) {
    using util::sys::Call;
    const std::string old_text = std::string(614 << 10, 'o') + "old tail\n";
    const std::string new_text = std::string(1100 << 10, 'n') + "new tail\n";
    const struct {
        const char* name;
        Call call;
        int error;
        int times;
        std::uint64_t in_memory;  // 0: the old content goes to a temp file
        const char* message;
    } cases[] = {
        {"write fails, kept in memory", Call::Write, EIO, 1, kNoLimit,
         "Input/output error; the file was restored to its old content"},
        {"write fails on a full disk", Call::Write, ENOSPC, 1, kNoLimit,
         "No space left on device; the file was restored to its old content"},
        {"cut to size fails, kept in a temp file", Call::Truncate, EIO, 1, 0,
         "Input/output error; the file was restored to its old content"},
        {"fsync fails", Call::Fsync, EIO, 1, kNoLimit, "Input/output error; the file was restored to its old content"},
        {"no room to reserve", Call::Allocate, ENOSPC, 1, kNoLimit, "No space left on device"},
        {"no room for the temp copy", Call::Write, ENOSPC, 1, 0, "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestProject p;
        const auto file = p.write("f.txt", old_text);
        fs::create_hard_link(file, p.root / "g.txt");
        std::expected<void, FileFailure> written;
        {
            util::sys::FailNext fail(c.call, c.error, c.times);
            written = write_file_confined(file, new_text, WriteOptions{.keep_in_memory_up_to = c.in_memory});
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), c.message);
        EXPECT_TRUE(p.read("f.txt") == old_text) << p.read("f.txt").size() << " bytes";
        EXPECT_TRUE(p.read("g.txt") == old_text);
        EXPECT_EQ(state_of(file).links, 2u);
    }
    // When putting back fails too, the message says so.
    test::TestProject p;
    const auto file = p.write("f.txt", old_text);
    fs::create_hard_link(file, p.root / "g.txt");
    util::sys::FailNext fail(Call::Write, EIO, 2);
    auto written = write_file_confined(file, new_text);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "Input/output error; the file could not be restored to its old content: Input/output error");
}

// On a full small tmpfs (a mount namespace of its own), Write and Edit of a file with
// two links that would not fit fail and leave the old bytes whole under both names;
// with room they succeed.
TEST(FileIo, WriteAndEditOnAFullDiskKeepTheOldFile) {
    test::TestProject p;
    fs::create_directory(p.root / "small");
    const std::string old_text = std::string(614 << 10, 'o') + "old tail\n";
    const int status = in_own_mount_namespace([&]() -> int {
        if (::mount("tmpfs", (p.root / "small").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        const auto file = p.write("small/f.txt", old_text);
        fs::create_hard_link(file, p.root / "small" / "g.txt");
        auto context = p.make_context();
        if (!FileReadTool().execute({{"file_path", "small/f.txt"}}, context)) return 3;
        const auto whole = [&] {
            return orvik::test::read_file(file) == old_text && orvik::test::read_file(p.root / "small" / "g.txt") == old_text;
        };
        auto write = FileWriteTool().execute(
            {{"file_path", "small/f.txt"}, {"content", std::string(1100 << 10, 'n') + "\n"}}, context);
        if (write || !whole()) return 1;
        auto edit = FileEditTool().execute(
            {{"file_path", "small/f.txt"}, {"old_string", "old tail"}, {"new_string", std::string(500 << 10, 'e')}},
            context);
        if (edit || !whole()) return 2;
        auto room = FileEditTool().execute(
            {{"file_path", "small/f.txt"}, {"old_string", "old tail"}, {"new_string", "new tail"}}, context);
        if (!room) return 4;
        if (orvik::test::read_file(p.root / "small" / "g.txt") != std::string(614 << 10, 'o') + "new tail\n") return 5;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN and unshare)";
    EXPECT_EQ(status, 0) << "1: Write, 2: Edit broke the file or did not fail; 3: read; 4, 5: the control with room";
}

}  // namespace
}  // namespace orvik::tools
