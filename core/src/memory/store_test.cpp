// The shared store: two instances on one root stay in step, and a failed operation does not linger.
#include "memory/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/process_start.hpp"

namespace orvik::memory {
namespace {

namespace fs = std::filesystem;

// The description starts with "about" for each entry, which lets a test find them all with one
// grep.
MemoryEntry entry(std::string name, MemoryStatus status = MemoryStatus::Working) {
    MemoryEntry e;
    e.name = std::move(name);
    e.description = "about " + e.name;
    e.created = e.updated = "2026-12-15";
    e.status = status;
    return e;
}

class MemoryStoreTest : public ::testing::Test {
protected:
    // Stores opened in one test share this root, while each test gets a temp folder of its own.
    MemoryRoot root() const { return {dir.path(), ".orvik/memory"}; }
    test::TempDir dir{"orvik-memory"};
};

TEST_F(MemoryStoreTest, OpeningRemovesTempFilesThatInterruptedWritesLeft) {
    const auto memory = dir.path() / ".orvik/memory";
    const int self = int(::getpid());
    const std::uint64_t started = util::process_start_time(self).value();
    // This process's id with another start time: a writer that ended.
    const auto temp = [&](std::uint64_t start) {
        return fmt::format(".orvik-tmp-{}-{}-0123456789abcdef", self, start);
    };
    // No process has this id with these start times, so both files count as left over. One lies in
    // the root and one in a category folder, because the sweep must reach both.
    const std::vector<std::string> dead{temp(started + 1), "facts/" + temp(started + 2)};
    const std::vector<std::string> kept{temp(started), ".MEMORY.md.tmp-77-0"};
    const auto plant = [&] {
        for (const auto& name : dead) dir.write(".orvik/memory/" + name, "x");
        for (const auto& name : kept) dir.write(".orvik/memory/" + name, "a live writer's, or not the writer's pattern");
    };
    test::TempDir data{"orvik-memory-data"};
    const std::function<std::shared_ptr<MemoryStore>()> opens[] = {
        [&] { return MemoryStore::open(root()); },
        // In the background and with a cache, whose load lists the folders itself.
        [&] {
            auto store = MemoryStore::open_in_background(root(), data.path());
            // Empty work still triggers the sweep; without begin() the get below would wait
            // forever.
            store->begin({});
            // Returns only after the opening is done, so the sweep has finished before the files
            // are checked.
            store->get("anything");
            return store;
        },
    };
    for (const auto& open : opens) {
        // Planted again for each way of opening, since the sweep before has already removed the
        // dead files.
        plant();
        open();
        for (const auto& name : dead) EXPECT_FALSE(fs::exists(memory / name)) << name;
        for (const auto& name : kept) EXPECT_TRUE(fs::exists(memory / name)) << name;
    }
}

TEST_F(MemoryStoreTest, TwoInstancesSeeEachOthersChanges) {
    // Each store has its own index and its own lock file descriptor, so the pair behaves like two
    // processes.
    auto chat = MemoryStore::open(root());
    auto serve = MemoryStore::open(root());
    ASSERT_TRUE(chat->save(entry("shared")));
    ASSERT_TRUE(serve->get("shared"));

    ASSERT_TRUE(serve->record_use("shared"));
    // chat's copy still says 0 uses; a status change must start from the file.
    ASSERT_TRUE(chat->set_status("shared", MemoryStatus::NeedsFix));
    auto fresh = MemoryStore::open(root())->get("shared");
    EXPECT_EQ(fresh->times_used, 1u);
    EXPECT_EQ(fresh->status, MemoryStatus::NeedsFix);

    // serve marked it deprecated, chat rewrote it as working: chat's maintenance keeps it.
    ASSERT_TRUE(serve->set_status("shared", MemoryStatus::Deprecated));
    ASSERT_TRUE(chat->upsert(entry("shared")));
    // serve last saw the entry as deprecated. The write lease finds a newer generation and reloads
    // before maintenance looks, so nothing is archived.
    auto report = serve->apply_maintenance({20, std::nullopt, true});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->archived_count, 0u);
    EXPECT_TRUE(chat->get("shared"));

    ASSERT_TRUE(chat->archive("shared"));
    EXPECT_FALSE(serve->get("shared"));
    EXPECT_EQ(test::read_file(root().path() / "MEMORY.md"), "");
}

TEST_F(MemoryStoreTest, ConcurrentWritersLoseNoUpdate) {
    auto first = MemoryStore::open(root());
    auto second = MemoryStore::open(root());
    ASSERT_TRUE(first->save(entry("counter")));
    constexpr int kRounds = 40;
    // A failed ASSERT inside the lambda ends only that thread's rounds, not the test.
    auto work = [](MemoryStorePtr store, std::string prefix) {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(store->record_use("counter"));
            ASSERT_TRUE(store->save(entry(prefix + std::to_string(i))));
        }
    };
    std::thread a(work, first, "a");
    std::thread b(work, second, "b");
    a.join();
    b.join();
    auto reopened = MemoryStore::open(root());
    // Two threads of 40 rounds make 80 uses; a write that started from an outdated copy would
    // leave fewer.
    EXPECT_EQ(reopened->get("counter")->times_used, 2u * kRounds);
    // The 80 entries saved in the rounds plus "counter" make 81.
    EXPECT_EQ(reopened->grep("about").size(), 2u * kRounds + 1);
    // MEMORY.md was written last by whichever instance saved last, from a full view.
    std::string index = test::read_file(root().path() / "MEMORY.md");
    // The last line has no newline at its end, so 81 lines hold 80 newlines and one is added.
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n') + 1, 2 * kRounds + 1);
}

TEST_F(MemoryStoreTest, FailedOperationReloadsInsteadOfPoisoning) {
    auto store = MemoryStore::open(root());
    ASSERT_TRUE(store->save(entry("old", MemoryStatus::Deprecated)));
    // A regular file under this name keeps the deprecated entry from being archived, so
    // maintenance returns an error.
    dir.write(".orvik/memory/_archived", "a file where the folder belongs");
    EXPECT_FALSE(store->apply_maintenance({20, std::nullopt, true}));
    // Disk is repaired by hand and an entry added behind the store's back: the next operation sees both.
    fs::remove(root().path() / "_archived");
    // Written without touching the generation count. The failed call already stored its own count,
    // so the two still match and only the stale mark makes the next operation reload and find this
    // entry.
    dir.write(".orvik/memory/facts/hand.md",
              "---\nname: hand\ndescription: by hand\ncategory: fact\ncreated: c\nupdated: u\n---\nnote");
    auto report = store->apply_maintenance({20, std::nullopt, true});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->archived_count, 1u);
    EXPECT_TRUE(store->get("hand"));
}

TEST_F(MemoryStoreTest, LockFileIsNeverFollowed) {
    fs::create_directories(root().path());
    dir.write("target", "untouched");
    fs::create_symlink(dir.path() / "target", root().path() / ".lock");
    auto store = MemoryStore::open(root());
    // With the link refused, the lease holds only the mutex and the save still goes through.
    ASSERT_TRUE(store->save(entry("note")));
    // Had the link been followed, the generation count would have been written into the target.
    EXPECT_EQ(test::read_file(dir.path() / "target"), "untouched");
    EXPECT_TRUE(store->get("note"));
}

}  // namespace
}  // namespace orvik::memory
