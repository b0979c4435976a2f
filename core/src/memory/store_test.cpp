// The shared store: two instances on one root stay in step, and a failed operation does not linger.
#include "memory/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"

namespace orvik::memory {
namespace {

namespace fs = std::filesystem;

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
    MemoryRoot root() const { return {dir.path(), ".orvik/memory"}; }
    test::TempDir dir{"orvik-memory"};
};

TEST_F(MemoryStoreTest, OpeningRemovesTempFilesThatInterruptedWritesLeft) {
    const auto memory = dir.path() / ".orvik/memory";
    const auto stale = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() - std::chrono::hours(2)).time_since_epoch())
                           .count();
    const struct timespec two_hours_ago[2] = {{stale, 0}, {stale, 0}};
    const auto plant = [&] {
        for (const char* name : {".MEMORY.md.tmp-77-0", "facts/.build.md.tmp-77-1", "facts/.orvik-tmp-77-2-0a1b2c3d"})
            ASSERT_EQ(::utimensat(AT_FDCWD, dir.write(".orvik/memory/" + std::string(name), "x").c_str(), two_hours_ago, 0),
                      0);
        dir.write(".orvik/memory/.orvik-tmp-78-0-0a1b2c3d", "a live writer's");
    };
    test::TempDir data{"orvik-memory-data"};
    const std::function<std::shared_ptr<MemoryStore>()> opens[] = {
        [&] { return MemoryStore::open(root()); },
        // In the background and with a cache, whose load lists the folders itself.
        [&] {
            auto store = MemoryStore::open_in_background(root(), data.path());
            store->begin({});
            store->get("anything");
            return store;
        },
    };
    for (const auto& open : opens) {
        plant();
        open();
        EXPECT_FALSE(fs::exists(memory / ".MEMORY.md.tmp-77-0"));
        EXPECT_FALSE(fs::exists(memory / "facts/.build.md.tmp-77-1"));
        EXPECT_FALSE(fs::exists(memory / "facts/.orvik-tmp-77-2-0a1b2c3d"));
        EXPECT_TRUE(fs::exists(memory / ".orvik-tmp-78-0-0a1b2c3d"));
    }
}

TEST_F(MemoryStoreTest, TwoInstancesSeeEachOthersChanges) {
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
    EXPECT_EQ(reopened->get("counter")->times_used, 2u * kRounds);
    EXPECT_EQ(reopened->grep("about").size(), 2u * kRounds + 1);
    // MEMORY.md was written last by whichever instance saved last, from a full view.
    std::string index = test::read_file(root().path() / "MEMORY.md");
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n') + 1, 2 * kRounds + 1);
}

TEST_F(MemoryStoreTest, FailedOperationReloadsInsteadOfPoisoning) {
    auto store = MemoryStore::open(root());
    ASSERT_TRUE(store->save(entry("old", MemoryStatus::Deprecated)));
    dir.write(".orvik/memory/_archived", "a file where the folder belongs");
    EXPECT_FALSE(store->apply_maintenance({20, std::nullopt, true}));
    // Disk is repaired by hand and an entry added behind the store's back: the next operation sees both.
    fs::remove(root().path() / "_archived");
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
    ASSERT_TRUE(store->save(entry("note")));
    EXPECT_EQ(test::read_file(dir.path() / "target"), "untouched");
    EXPECT_TRUE(store->get("note"));
}

}  // namespace
}  // namespace orvik::memory
