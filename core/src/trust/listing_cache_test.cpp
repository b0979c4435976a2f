// Tests for remembering git's listing of a folder: taken again only while git would list the same.
#include "trust/listing_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support/git.hpp"
#include "support/temp_dir.hpp"
#include "trust/program_files.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;

// A repository with a plugin folder: tracked files, one folder of ignored files
// only, an ignore file of its own; the user's git files in a home beside it.
struct Repository {
    orvik::test::TempDir dir;
    fs::path top = fs::canonical(dir.path());
    fs::path folder = top / "plugins/p";
    std::vector<std::string> user_files{(top / "home/.config/git/ignore").string()};

    Repository() {
        orvik::test::git(top, {"init", "-q"});
        dir.write(".gitignore", "*.log\nhome/\n");
        for (const char* name : {"run", "a/b.py", "logs/x.log", "sub/.gitignore", "sub/keep.py"})
            dir.write(fs::path("plugins/p") / name, "x\n");
        orvik::test::git(top, {"add", "-A"});
        orvik::test::git(top, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
        fs::create_directories(top / "home");
    }
    std::optional<ListingWitnesses> witness() const {
        const std::string folders[] = {folder.string()};
        return witness_listing(top.string(), folders, user_files);
    }
    std::vector<std::string> files(const std::optional<fs::path>& cache) const {
        std::vector<std::string> out;
        const auto listed = ComponentFiles(std::span(&folder, 1), top, cache).files();
        for (const auto& file : listed.front())
            out.push_back(fs::path(file).lexically_relative(folder).string());
        return out;
    }
};

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// Each change that can give another listing is seen by some witness; one that cannot
// (a file's bytes, a file beside the folder) keeps the listing.
TEST(ListingCache, AChangeThatCanAlterTheListingIsSeen) {
    struct Case {
        const char* what;
        std::function<void(Repository&)> change;
        bool seen;
    };
    const Case cases[] = {
        {"a file added in a folder", [](Repository& r) { r.dir.write("plugins/p/a/new.py", "x"); }, true},
        {"a file added beside ignored ones", [](Repository& r) { r.dir.write("plugins/p/logs/new.py", "x"); }, true},
        {"a folder added", [](Repository& r) { fs::create_directory(r.folder / "a/c"); }, true},
        {"a file renamed", [](Repository& r) { fs::rename(r.folder / "a/b.py", r.folder / "a/c.py"); }, true},
        {"the top's ignore file", [](Repository& r) { r.dir.write(".gitignore", "*.log\n"); }, true},
        {"an ignore file on the way", [](Repository& r) { r.dir.write("plugins/.gitignore", "!x"); }, true},
        {"the folder's own ignore file", [](Repository& r) { r.dir.write("plugins/p/sub/.gitignore", "y"); }, true},
        {"the index", [](Repository& r) { orvik::test::git(r.top, {"add", "-f", "plugins/p/logs/x.log"}); }, true},
        {"the repository's excludes", [](Repository& r) { r.dir.write(".git/info/exclude", "run\n"); }, true},
        {"the user's ignore file", [](Repository& r) { r.dir.write("home/.config/git/ignore", "run\n"); }, true},
        {"a tracked file's bytes", [](Repository& r) { std::ofstream(r.folder / "run", std::ios::app) << "y"; }, false},
        {"a file beside the folder", [](Repository& r) { r.dir.write("other.py", "x"); }, false},
    };
    std::vector<std::unique_ptr<Repository>> repositories;
    for (std::size_t i = 0; i < std::size(cases); ++i) repositories.push_back(std::make_unique<Repository>());
    Repository whole;
    settle();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        Repository& r = *repositories[i];
        auto witnesses = r.witness();
        ASSERT_TRUE(witnesses);
        ListingCache cache;
        cache.keep("key", std::move(*witnesses), "listed");
        ASSERT_TRUE(cache.find("key"));
        EXPECT_EQ(*cache.find("key"), "listed");
        cases[i].change(r);
        EXPECT_EQ(cache.find("key").has_value(), !cases[i].seen);
    }

    // Through a cache file: the same files as without one, then what a later change adds.
    const fs::path file = whole.top / "home/listings";
    const auto plain = whole.files(std::nullopt);
    EXPECT_EQ(whole.files(file), plain);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(whole.files(file), plain);
    whole.dir.write("plugins/p/logs/late.py", "x");
    auto later = whole.files(file);
    EXPECT_TRUE(std::ranges::find(later, "logs/late.py") != later.end());
    EXPECT_EQ(later, whole.files(std::nullopt));
}

// Kept records come back from the file as they went in, any bytes in them; a foreign
// or cut file is as none.
TEST(ListingCache, RecordsSurviveTheFile) {
    orvik::test::TempDir dir;
    const fs::path file = dir.path() / "listings";
    const std::string odd("a\0b\nc 12:d", 10);
    {
        ListingCache cache(file);
        ListingWitnesses none;
        none.stamps.emplace_back((dir.path() / "missing\nname").string(), std::nullopt);
        cache.keep(odd, none, odd + "listing");
        cache.keep("second", {}, "");
        cache.save();
    }
    ListingCache again(file);
    ASSERT_TRUE(again.find(odd) && again.find("second"));
    EXPECT_EQ(*again.find(odd), odd + "listing");
    EXPECT_EQ(*again.find("second"), "");
    EXPECT_FALSE(again.find("third"));

    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const std::string& broken : {text.substr(0, text.size() - 3), std::string("other 1\n") + text}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << broken;
        ListingCache cut(file);
        EXPECT_FALSE(cut.find("second"));
    }
}

// What cannot be pinned by stamps is not kept: a `.git` that is a file leading
// elsewhere, a folder stamped within the last second.
TEST(ListingCache, UnpinnableListingsAreNotKept) {
    Repository linked;
    fs::rename(linked.top / ".git", linked.top / "real.git");
    linked.dir.write(".git", "gitdir: real.git\n");
    EXPECT_FALSE(linked.witness());

    Repository fresh;
    const struct timespec ahead[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fresh.folder / "a").c_str(), ahead, 0), 0);
    EXPECT_FALSE(fresh.witness());
}

}  // namespace
}  // namespace orvik::trust
