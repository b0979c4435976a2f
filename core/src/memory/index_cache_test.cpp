// The memory index cache: a load through it gives what a load of the files gives, and no bytes crash its reader.
#include "memory/index_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>

#include "memory/entry_file.hpp"
#include "memory/index.hpp"
#include "support/temp_dir.hpp"
#include "util/file_stamp.hpp"

namespace orvik::memory {
namespace {

namespace fs = std::filesystem;

// Both dates are one fixed day, so the same arguments give the same entry on every call. Status,
// tags, confidence and the other fields keep their defaults until the caller sets them.
MemoryEntry entry(std::string name, MemoryCategory category, std::string description, std::string body) {
    MemoryEntry e;
    e.name = std::move(name);
    e.description = std::move(description);
    e.category = category;
    e.created = e.updated = "2026-12-15";
    e.body = std::move(body);
    return e;
}

// Opening with "w" truncates a file that is already there instead of replacing it, so it keeps its
// inode. A failed open makes ASSERT_TRUE return from this function only, and the caller runs on.
void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// More than 64 tokens, but few distinct ones.
constexpr const char* kRepeatingQuery =
    "run the tests run the tests run the tests run the tests run the tests run the tests run the tests run the tests "
    "run the tests run the tests run the tests run the tests run the tests run the tests run the tests run the tests "
    "run the tests run the tests run the tests run the tests run the tests run the tests fix it";

// The first query matters by position: CachedLoadsSeeWhatTheFilesSay requires that it finds
// something. "gen cache 17" is the exact name of the generated entry for i = 17, since 17 % 7 = 3
// picks "cache".
constexpr const char* kQueries[] = {"deploy build",
                                    "same",
                                    "run the tests",
                                    "\u00dcn\u00efcode",
                                    "gen cache 17",
                                    "fix the tests",
                                    "how do I run the docker build",
                                    kRepeatingQuery};

// Maintenance plans that plan nothing here and some that archive.
const MaintenanceOptions kPlans[] = {
    {std::nullopt, std::nullopt, false}, {5, std::nullopt, false}, {1, std::nullopt, false},
    {20, std::nullopt, true},            {20, 30, false},
};

// What a run sees of an index, in the order it would see it: the reminders'
// searches first (their bodies read on demand), names looked up, maintenance
// plans, then every entry and its file.
struct IndexView {
    // One result list for each query in kQueries, in that order, so two views compare query by
    // query, ranking included.
    std::vector<std::vector<MemoryEntry>> searches;
    std::vector<bool> known;
    // For each plan in kPlans, its active_before count and its actions in order.
    std::vector<std::pair<std::size_t, std::vector<MaintenanceAction>>> plans;
    std::map<std::string, MemoryEntry> entries;
    std::map<std::string, std::string> locations;
    bool operator==(const IndexView&) const = default;
};

// The index comes by value because searching can change it: a search that meets a changed file
// ends the reading in place. Each view thus uses up an index of its own, and two views never share
// state.
IndexView view_of(MemoryIndex index) {
    IndexView view;
    for (const auto* query : kQueries) view.searches.push_back(index.search_relevant(query, 10, 0.1));
    // "gen lint 5" exists (5 % 7 = 5 picks "lint"), "gen lint 500" does not, as i stops at 59.
    // "Run Tests" and "run tests" show how letter case is treated, and the empty name is looked up
    // like the others.
    for (const auto* name : {"same", "Run Tests", "run tests", "gen lint 5", "gen lint 500", ""})
        view.known.push_back(index.contains(name));
    for (const auto& options : kPlans) {
        auto plan = index.plan_maintenance(options);
        view.plans.emplace_back(plan.active_before, std::move(plan.actions));
    }
    for (const auto& [name, e] : index.entries()) {
        view.entries.emplace(name, e);
        // The location is used without a check, so each name that entries() gives must also have a
        // location.
        view.locations.emplace(name, index.location(name)->text());
    }
    return view;
}

// Every file below `dir` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree_of(const fs::path& dir) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (item.is_symlink() || !item.is_regular_file()) continue;
        files[item.path().string()] = {item.file_size(), item.last_write_time()};
    }
    return files;
}

// A project whose memory holds what a load must get right: two files of one
// name (the later one wins), files that are no entry, a link, names that are
// not their file's, text outside ASCII, and enough entries to share tokens.
struct Project {
    // The project and the user's data are separate folders, so tree_of over dir sees whatever a
    // load might write into the project, while the cache grows in data unseen by it.
    test::TempDir dir{"orvik-memory-cache"};
    test::TempDir data{"orvik-memory-cache-data"};

    MemoryRoot root() const { return {dir.path(), ".orvik/memory"}; }
    fs::path at(const fs::path& relative) const { return root().path() / relative; }
    fs::path cache_folder() const { return data.path() / "memory-index"; }
    // Expects a location for the root and does not check for none. The constructor has already put
    // files below the root by the time a test asks.
    IndexCacheLocation cache() const { return *index_cache_location(cache_folder(), root().path()); }
    // Const for the Project, yet it may write or replace the cache file on disk. The clock is
    // passed in, so settle() can age files for the loads without any waiting.
    MemoryIndex load_cached() const { return MemoryIndex::load(root(), cache_folder(), now_ns()); }

    // The loads' clock runs this far ahead of the wall clock.
    std::chrono::nanoseconds ahead{0};
    std::int64_t now_ns() const { return util::wall_clock_ns() + ahead.count(); }
    // To the loads, every file written so far is older than a second, which
    // is when a file starts to be remembered; no second passes.
    void settle() { ahead += std::chrono::seconds(2); }
    // To the loads, the file was just written.
    void stamp_now(const fs::path& path) const {
        // After settle() the loads' clock is ahead of the clock that stamps written files, so a
        // new file would already look two seconds old. Setting its modification time from now_ns()
        // makes it look fresh. A now of 1,500,000,000 ns splits into 1 s and 500,000,000 ns; the
        // access time is left alone.
        const std::int64_t now = now_ns();
        const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                          {.tv_sec = now / 1'000'000'000, .tv_nsec = now % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Without a cache folder the load has only the files to go by, which makes it the reference
    // the cached loads are compared with.
    MemoryIndex load_files() const { return MemoryIndex::load(root()); }

    // Entries are written through render_memory_file, the broken ones as raw text. The folder need
    // not match the category: facts/deploy.md holds a Command and commands/run.md a Workflow, so a
    // cache that mixed up the two would show in the views.
    Project() {
        const auto text = [](const MemoryEntry& e) { return *render_memory_file(e); };
        // Two files claim the name "same". When a case removes facts/b.md, the entry from this
        // file has to appear although this file itself did not change.
        put(at("scripts/a.md"), text(entry("same", MemoryCategory::Script, "from scripts", "first")));
        put(at("facts/b.md"), text(entry("same", MemoryCategory::Fact, "from facts", "second")));
        auto deploy = entry("deploy_build-fast", MemoryCategory::Command, "Deploy quickly",
                            "Build, then deploy.\n\n\u00dcn\u00efcode steps follow.");
        deploy.tags = {"CI", "\u00dcn\u00efcode"};
        deploy.confidence = "high";
        deploy.related = {"Run Tests"};
        deploy.times_used = 3;
        put(at("facts/deploy.md"), text(deploy));
        auto run = entry("Run Tests", MemoryCategory::Workflow, "How to run the tests", "make test\nmake check");
        run.status = MemoryStatus::NeedsFix;
        run.source_session = "s-1";
        put(at("commands/run.md"), text(run));
        for (const char* name : {"learned one", "learned two"}) {
            auto learned = entry(name, MemoryCategory::Command, "auto", "cmd");
            learned.tags = {"Auto-Learned"};
            put(at(fmt::format("commands/{}.md", memory_slug(name))), text(learned));
        }
        // The bracket opens a list that is never closed, so the front matter cannot be parsed.
        put(at("patterns/bad.md"), "---\nname: [unclosed\n---\n");
        // The byte 0xff occurs nowhere in valid UTF-8.
        put(at("workflows/binary.md"), "---\nname: \xff\n---\n");
        // Whatever a load makes of the extension in capitals, the cached and the plain load must
        // agree on it.
        put(at("facts/upper.MD"), text(entry("upper", MemoryCategory::Fact, "d", "b")));
        put(dir.path() / "outside.md", text(entry("linked", MemoryCategory::Fact, "d", "b")));
        // The target holds a well-formed entry, so a load that followed the link would show one
        // named "linked".
        fs::create_symlink(dir.path() / "outside.md", at("facts/linked.md"));
        constexpr const char* kWords[] = {"build", "test", "deploy", "cache", "docker", "lint", "release"};
        // The shifted indexes give each field another word. For i = 5 the name is "gen lint 5",
        // the description "How to build the test (5)", the body "Run deploy 5 then check." and the
        // tag "cache". The number keeps the names distinct, and i % 5 puts 12 entries in each of
        // five categories.
        for (int i = 0; i < 60; ++i) {
            auto e = entry(fmt::format("gen {} {}", kWords[i % 7], i), kAllCategories[i % 5],
                           fmt::format("How to {} the {} ({})", kWords[(i + 2) % 7], kWords[(i + 3) % 7], i),
                           fmt::format("Run {} {} then check.", kWords[(i + 4) % 7], i));
            e.tags = {kWords[(i + 5) % 7]};
            // Holds for 0, 9, 18 and so on up to 54: seven of the sixty entries.
            if (i % 9 == 0) e.status = MemoryStatus::Deprecated;
            put(at(fmt::format("{}/gen-{}.md", category_dir(e.category), i)), text(e));
        }
    }
};

std::string read_bytes(const fs::path& path) { return test::read_file(path); }

// This project's cache under another root key, every description replaced:
// wherever it were trusted, the load would show it.
std::string forged_cache(const Project& project, std::string_view key) {
    // Needs a cache that a load has already written. It is decoded with the project's own key;
    // `key` goes only into the copy.
    const auto at = project.cache();
    auto cache = IndexCache::decode(read_bytes(at.file), at.root_key);
    EXPECT_TRUE(cache);
    // A function that returns a value cannot use ASSERT_TRUE, so the failure is recorded above and
    // the empty string ends the work here.
    if (!cache) return {};
    IndexCacheWriter writer(key, cache->token_count());
    // Tokens are written in the order of their numbers, so the numbers copied with each entry
    // still mean the same words.
    for (std::uint32_t i = 0; i < cache->token_count(); ++i) writer.token(cache->token(i));
    for (std::size_t i = 0; i < cache->file_count(); ++i) {
        const auto file = cache->file(i);
        // Only files of kind Entry have an entry_at, which entry() needs. The others are copied
        // with kind and stamp alone.
        if (file.kind != CachedKind::Entry) {
            writer.file(file.dir, file.file, file.kind, file.stamp);
            continue;
        }
        MemoryEntry e;
        TokenNumbers tokens;
        cache->entry(file, e, tokens);
        // Stamps and token numbers stay as they were, so to a load the files look unchanged and
        // only this text gives the forgery away.
        e.description = "forged";
        writer.file(file.dir, file.file, file.kind, file.stamp, &e, &tokens);
    }
    return std::move(writer).finish();
}

// `change` runs once the project's cache exists. An ASSERT inside it returns from the lambda only,
// so the test goes on and the failure is still recorded.
struct CacheCase {
    const char* name;
    std::function<void(Project& project, Project& other)> change;
    // Only the control: a forged cache in the right place is trusted, which
    // shows that the other forgeries would show if they were read.
    bool trusted_forgery = false;
};

const CacheCase kCases[] = {
    {"unchanged", [](Project&, Project&) {}},
    {"one entry edited, same size, modification time set back",
     [](Project& p, Project&) {
         // "Run Tests" and "Run Tasks" both have nine letters, and put() keeps the inode, so size,
         // inode and modification time all match the old file. A load that compared only these
         // would miss the edit.
         const auto path = p.at("commands/run.md");
         // Taken before the write, which would otherwise already have moved the modification time
         // that is put back below.
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         auto text = read_bytes(path);
         const auto at = text.find("Run Tests");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 9, "Run Tasks");
         put(path, text);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     }},
    {"one entry added",
     [](Project& p, Project&) {
         put(p.at("facts/new.md"),
             *render_memory_file(entry("new deploy", MemoryCategory::Fact, "Deploy the build", "fresh body")));
     }},
    {"one entry removed", [](Project& p, Project&) { fs::remove(p.at("commands/run.md")); }},
    {"the winning file of a shared name removed", [](Project& p, Project&) { fs::remove(p.at("facts/b.md")); }},
    {"a file that was no entry fixed",
     [](Project& p, Project&) {
         put(p.at("patterns/bad.md"), *render_memory_file(entry("fixed", MemoryCategory::Pattern, "d", "now good")));
     }},
    {"damaged cache",
     [](Project& p, Project&) {
         auto bytes = read_bytes(p.cache().file);
         // Flips one bit and leaves the checksum as it was, so the two no longer agree.
         bytes[bytes.size() / 2] ^= 0x20;
         put(p.cache().file, bytes);
     }},
    {"truncated cache",
     [](Project& p, Project&) {
         const auto bytes = read_bytes(p.cache().file);
         put(p.cache().file, bytes.substr(0, bytes.size() / 2));
     }},
    {"cache of another format version",
     [](Project& p, Project&) {
         auto bytes = read_bytes(p.cache().file);
         bytes[8] = static_cast<char>(bytes[8] + 1);
         // Resealing makes the checksum right again, so the refusal has to come from the changed
         // byte itself.
         put(p.cache().file, reseal_index_cache(bytes));
     }},
    {"cache planted in the project",
     [](Project& p, Project&) {
         // Forged before the real cache is removed, as the forgery is made from it. It carries the
         // right root key, so only its place inside the project can keep it from being used.
         const auto forged = forged_cache(p, p.cache().root_key);
         fs::remove(p.cache().file);
         put(p.at(p.cache().file.filename()), forged);
         put(p.dir.path() / ".orvik/memory-index" / p.cache().file.filename(), forged);
         put(p.dir.path() / ".orvik/memory-cache", forged);
     }},
    {"cache of another project",
     [](Project& p, Project& other) { put(p.cache().file, forged_cache(p, other.cache().root_key)); }},
    {"control: a forged cache where the user's cache lives",
     [](Project& p, Project&) { put(p.cache().file, forged_cache(p, p.cache().root_key)); }, true},
};

// Each case has a project of its own: one load writes the cache, a second is compared with the
// files, then the change is made and later loads are compared with the files again.
TEST(MemoryIndexCache, CachedLoadsSeeWhatTheFilesSay) {
    std::vector<std::unique_ptr<Project>> projects;
    for (std::size_t i = 0; i < std::size(kCases); ++i) projects.push_back(std::make_unique<Project>());
    Project other;
    // Only files unchanged for a second are remembered.
    other.settle();
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].name);
        auto& project = *projects[i];
        project.settle();
        EXPECT_FALSE(project.load_cached().reads_cache_in_place());  // the first load writes the cache
        const auto warm = view_of(project.load_cached());
        ASSERT_TRUE(fs::exists(project.cache().file));
        // The mask drops bits beyond the nine permission bits; what is left must be 0600.
        EXPECT_EQ(fs::status(project.cache().file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(warm, view_of(project.load_files()));
        other.load_cached();

        kCases[i].change(project, other);
        // Only a cache that says what the files say is read in place.
        EXPECT_EQ(project.load_cached().reads_cache_in_place(),
                  std::string_view(kCases[i].name) == "unchanged" || kCases[i].trusted_forgery);
        // Taken after the case's own change, so a difference later can only come from the two
        // loads in between.
        const auto files_before = tree_of(project.dir.path());
        // Changed files already look two seconds old, as settle() ran before the change, so the
        // load above may have remembered them. These two loads therefore also test the cache it
        // rewrote.
        const auto cached = view_of(project.load_cached());
        const auto again = view_of(project.load_cached());
        EXPECT_EQ(tree_of(project.dir.path()), files_before);  // loading writes nothing in the project
        const auto plain = view_of(project.load_files());
        if (kCases[i].trusted_forgery) {
            EXPECT_EQ(cached.entries.at("Run Tests").description, "forged");
            continue;
        }
        EXPECT_EQ(cached, plain);
        EXPECT_EQ(again, plain);
        // Two empty views would be equal too; this and the next check make sure there was
        // something to compare.
        ASSERT_TRUE(plain.entries.contains("deploy_build-fast"));
        EXPECT_FALSE(plain.searches.front().empty());
    }
}

// The cache is replaced by a rename, so a new inode number shows that it was written and an
// unchanged one that it was left alone.
TEST(MemoryIndexCache, WrittenOnlyWhenTheFilesChanged) {
    Project project;
    project.settle();
    const auto inode = [&] {
        struct stat st {};
        // Zero stands for a missing cache file, which the ASSERT_NE below rules out for the first
        // load.
        return ::stat(project.cache().file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    project.load_cached();
    const auto first = inode();
    ASSERT_NE(first, 0u);
    project.load_cached();
    EXPECT_EQ(inode(), first);

    // A file changed within the last second is read but not remembered yet,
    // so the cache drops what it said of the file.
    put(project.at("facts/deploy.md"),
        *render_memory_file(entry("deploy_build-fast", MemoryCategory::Command, "Deploy slowly", "other body")));
    project.stamp_now(project.at("facts/deploy.md"));
    auto index = project.load_cached();
    EXPECT_EQ(index.get("deploy_build-fast")->body, "other body");
    const auto second = inode();
    EXPECT_NE(second, first);
    project.load_cached();
    // The file is still too fresh to be remembered, but the cache already leaves it out, so there
    // is nothing new to write.
    EXPECT_EQ(inode(), second);
}

// Two situations: a body that was handed out before its file changed stays as it was, while a body
// not read yet comes from the changed file, and the entry is then taken whole from there.
TEST(MemoryIndexCache, BodyChangedAfterTheLoadIsReadWhole) {
    Project project;
    project.settle();
    project.load_cached();
    // Handed out by a search over the cache in place: what a load of the files would hand out then.
    {
        auto index = project.load_cached();
        ASSERT_TRUE(index.reads_cache_in_place());
        const auto before = index.search_relevant("run the tests", 3, 0.1);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(before.front().body, "make test\nmake check");
        put(project.at("commands/run.md"),
            *render_memory_file(entry("Run Tests", MemoryCategory::Workflow, "Changed meanwhile", "newer body")));
        project.stamp_now(project.at("commands/run.md"));
        EXPECT_EQ(index.search_relevant("run the tests", 3, 0.1), before);  // the body already handed out stands
        EXPECT_EQ(index.get("Run Tests")->body, "make test\nmake check");
    }
    // run.md was just stamped, so this load leaves it out of the cache. settle() ages it, the next
    // load remembers it, and only the one after that finds a complete cache to read in place.
    project.load_cached();
    project.settle();
    project.load_cached();
    auto index = project.load_cached();
    ASSERT_TRUE(index.reads_cache_in_place());
    // Written after the load but before this index has read a body, so the search still ranks by
    // the cached tokens and meets the change when it fetches the body.
    put(project.at("commands/run.md"),
        *render_memory_file(entry("Run Tests", MemoryCategory::Workflow, "Changed meanwhile", "new body")));
    const auto changed = index.search_relevant("run the tests", 3, 0.1);
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(changed.front().name, "Run Tests");
    EXPECT_EQ(changed.front().body, "new body");
    // Finding one changed file makes the index give up reading in place, so later calls see the
    // new text.
    EXPECT_FALSE(index.reads_cache_in_place());
    const auto got = index.get("Run Tests");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->description, "Changed meanwhile");
    EXPECT_EQ(got->body, "new body");
    const auto found = index.search_relevant("changed meanwhile", 5, 0.1);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().name, "Run Tests");
}

// A small cache: two tokens, an entry with every optional field, and a file that holds none.
std::string small_cache(std::string_view key) {
    // Announces exactly the two tokens that follow, in ascending order: "build" is number 0 and
    // "deploy" number 1.
    IndexCacheWriter writer(key, 2);
    writer.token("build");
    writer.token("deploy");
    auto e = entry("deploy build", MemoryCategory::Command, "d", "");
    e.tags = {"t"};
    e.related = {"r"};
    e.confidence = "high";
    e.source_session = "s";
    // The numbers start with 1, 0, which spells the name "deploy build".
    TokenNumbers tokens{{1, 0, 1}, {2, 2, 3, 3}};
    // The calls go up by folder, then file name: 1 a.md, 3 b.md, 3 c.md, 4 d.md. The writer
    // expects this order.
    writer.file(1, "a.md", CachedKind::Entry, FileStamp{1, 2, 3, 4, 5}, &e, &tokens);
    writer.file(3, "b.md", CachedKind::NoEntry, FileStamp{1, 3, 3, 4, 5});
    writer.file(3, "c.md", CachedKind::Overridden, FileStamp{1, 4, 3, 4, 5});
    writer.file(4, "d.md", CachedKind::NotRegular, FileStamp{});
    return std::move(writer).finish();
}

// First the intact cache is read back, then cuts, single changed bytes and random tails are tried.
// Damage may be refused or accepted, but what is accepted must hold together when read.
TEST(MemoryIndexCache, NoBytesCrashTheReader) {
    const std::string key = "/work/project/.orvik/memory";
    const auto bytes = small_cache(key);
    auto good = IndexCache::decode(bytes, key);
    ASSERT_TRUE(good);
    ASSERT_EQ(good->file_count(), 4u);
    EXPECT_EQ(good->file(2).kind, CachedKind::Overridden);
    EXPECT_EQ(good->file(3).kind, CachedKind::NotRegular);
    MemoryEntry e;
    TokenNumbers tokens;
    good->entry(good->file(0), e, tokens);
    EXPECT_EQ(e.name, "deploy build");
    EXPECT_EQ(e.source_session, "s");
    EXPECT_EQ(tokens.numbers, (std::vector<std::uint32_t>{1, 0, 1}));
    EXPECT_FALSE(IndexCache::decode(bytes, "/work/other/.orvik/memory"));

    // A refusal is a pass. If the bytes are accepted, each entry is read both through its file and
    // by name, and each token number must lie below token_count().
    const auto survives = [&](std::string candidate) {
        auto cache = IndexCache::decode(std::move(candidate), key);
        if (!cache) return;
        for (std::size_t i = 0; i < cache->file_count(); ++i) {
            const auto file = cache->file(i);
            // Zero means the file has no entry, and entry() may only be called where there is one.
            if (!file.entry_at) continue;
            MemoryEntry read;
            TokenNumbers numbers;
            cache->entry(file, read, numbers);
            for (const auto number : numbers.numbers) EXPECT_LT(number, cache->token_count());
        }
        // What a search reads in place.
        for (std::size_t rank = 0; rank < cache->entry_count(); ++rank) {
            const auto entry = cache->entry_by_name(rank);
            EXPECT_LT(entry.file, cache->file_count());
            MemoryEntry read;
            cache->entry(entry, read);
            // The full read and name_of() take different ways to the name and must agree.
            EXPECT_EQ(read.name, cache->name_of(entry));
            for (std::size_t f = 0; f < 4; ++f) {
                const auto field = cache->tokens_of(entry, f);
                for (std::uint32_t k = 0; k < field.size(); ++k) EXPECT_LT(field[k], cache->token_count());
            }
        }
    };
    // Tries each shorter length, first with whatever bytes end the cut, then with a matching
    // checksum, so that the checks behind the checksum must refuse it too.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_FALSE(IndexCache::decode(bytes.substr(0, length), key)) << length;
        EXPECT_FALSE(IndexCache::decode(reseal_index_cache(bytes.substr(0, length)), key)) << length;
    }
    // Stops before the last eight bytes: they are the checksum, which resealing would overwrite
    // anyway.
    for (std::size_t at = 0; at + 8 < bytes.size(); ++at) {
        // Zero, one and the edges of a signed and an unsigned byte, which make counts and offsets
        // very small or very large.
        for (const unsigned char value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
            auto changed = bytes;
            changed[at] = static_cast<char>(value);
            // When the byte already had this value the bytes are still good, and decode is right
            // to accept them.
            if (changed != bytes) {
                EXPECT_FALSE(IndexCache::decode(changed, key)) << at;
            }
            survives(reseal_index_cache(std::move(changed)));
        }
    }
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(49);
    for (int round = 0; round < 2000; ++round) {
        // The key has 27 characters, so the first 16 + 27 + 4 = 47 bytes stay intact and the key
        // in them still matches. The random part then reaches the checks that come after it.
        auto garbled = bytes.substr(0, 16 + key.size() + 4);
        const auto extra = random() % 96;
        // Adds 8 to 103 bytes, of which resealing overwrites the last eight. About six in seven
        // are 0 to 3, so small counts that could pass for real ones turn up often.
        for (std::size_t i = 0; i < extra + 8; ++i)
            garbled += static_cast<char>(random() % 7 == 0 ? random() : random() % 4);
        survives(reseal_index_cache(std::move(garbled)));
    }
}

}  // namespace
}  // namespace orvik::memory
