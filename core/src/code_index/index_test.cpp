// Tests of building, writing and loading the code index on real folders.
#include "code_index/index.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "code_index/index_json.hpp"
#include "support/temp_dir.hpp"

namespace orvik::code_index {
namespace {

using orvik::test::read_file;
using orvik::test::TempDir;

std::vector<std::string> paths_of(const CodeIndex& index) {
    std::vector<std::string> out;
    for (const auto& f : index.files) out.push_back(f.path + " " + f.language);
    return out;
}

void set_mtime(const fs::path& path, long secs) {
    struct timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(CodeIndex, WalksWithSkipRules) {
    TempDir dir;
    dir.write("src/main.rs", "fn main() {}\n");
    dir.write("src/build", "not skipped? it is: the name is build\n");
    dir.write("README.md", "# hi\n");
    dir.write("node_modules/pkg/index.js", "x\n");
    dir.write(".git/config", "x\n");
    dir.write("target/debug/app.d", "x\n");
    dir.write("Build/notes.txt", "n\n");
    dir.write(".orvik/other.txt", "x\n");
    dir.write(".hidden/a.py", "x\n");
    dir.write("exact.txt", std::string(kMaxIndexedFileBytes, 'a'));
    dir.write("big.txt", std::string(kMaxIndexedFileBytes + 1, 'a'));
    dir.write("nul.txt", std::string("a\0b", 3));
    dir.write("latin1.txt", "caf\xE9");
    dir.write("empty.c", "");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(dir.path() / "src", dir.path() / "src_link");
    fs::create_symlink(dir.path() / "README.md", dir.path() / "readme_link.md");

    auto index = save_code_index(dir.path());
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(paths_of(*index), (std::vector<std::string>{".hidden/a.py python", "Build/notes.txt txt",
                                                          "README.md markdown", "empty.c cpp", "exact.txt txt",
                                                          "src/main.rs rust"}));
    EXPECT_TRUE(index->files[3].lines.empty());
    EXPECT_EQ(index->files[4].size, kMaxIndexedFileBytes);
    EXPECT_TRUE(fs::exists(index_file_path(dir.path())));
}

// A deep tree must not cost a descriptor per level: with few descriptors
// left the walk still reaches the bottom, and siblings after a deep branch.
TEST(CodeIndex, DeepTreeWithFewDescriptors) {
    TempDir dir;
    fs::path deep = "d";
    for (int level = 1; level < 150; ++level) {
        deep /= "d";
        if (level == 100) dir.write(deep / "mid.txt", "m\n");
    }
    dir.write(deep / "bottom.txt", "b\n");
    dir.write("z.txt", "z\n");

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<IndexedFile> files;
    auto walked = walk_code_index_dir(dir.path(), dir.path(), files);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    ASSERT_TRUE(walked) << walked.error();
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], (deep / "bottom.txt").generic_string());
    EXPECT_TRUE(paths[1].ends_with("/mid.txt")) << paths[1];
    EXPECT_EQ(paths[2], "z.txt");
}

TEST(CodeIndex, Languages) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"lib.c", "cpp"},     {"lib.h", "cpp"},      {"a.hpp", "cpp"},         {"x.tsx", "typescript"},
        {"App.JAVA", "JAVA"}, {"Makefile", "text"},  {".gitignore", "text"},   {"name.", "text"},
        {"archive.tar.gz", "gz"}, {"m.RS", "RS"},    {"c.yml", "yaml"},        {"d.json", "json"},
    };
    for (auto [name, language] : cases) EXPECT_EQ(language_for(name), language) << name;
}

TEST(CodeIndex, CollectsLines) {
    auto lines = [](std::string_view text) {
        LineStore store;
        collect_file_lines(text, store);
        return store.to_vector();
    };
    EXPECT_EQ(lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lines("\n"), (std::vector<std::string>{""}));
    EXPECT_EQ(lines("a\rb"), (std::vector<std::string>{"a\rb"}));
    EXPECT_TRUE(lines("").empty());
}

TEST(CodeIndex, WritesTheExactLayout) {
    TempDir dir;
    auto root = fs::canonical(dir.path());
    set_mtime(dir.write("b.rs", "x \"q\" \\ \t\x01 é\r\n\n"), 1700000000);
    set_mtime(dir.write("a/empty.txt", ""), 5);
    auto index = save_code_index(root);
    ASSERT_TRUE(index) << index.error();
    const std::string expected = "{\n"
                                 "  \"root\": \"" + root.string() + "\",\n"
                                 "  \"files\": [\n"
                                 "    {\n"
                                 "      \"path\": \"a/empty.txt\",\n"
                                 "      \"language\": \"txt\",\n"
                                 "      \"modified_secs\": 5,\n"
                                 "      \"size\": 0,\n"
                                 "      \"lines\": []\n"
                                 "    },\n"
                                 "    {\n"
                                 "      \"path\": \"b.rs\",\n"
                                 "      \"language\": \"rust\",\n"
                                 "      \"modified_secs\": 1700000000,\n"
                                 "      \"size\": 16,\n"
                                 "      \"lines\": [\n"
                                 "        \"x \\\"q\\\" \\\\ \\t\\u0001 é\",\n"
                                 "        \"\"\n"
                                 "      ]\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}";
    EXPECT_EQ(read_file(index_file_path(root)), expected);

    TempDir empty;
    ASSERT_TRUE(save_code_index(empty.path()));
    EXPECT_EQ(read_file(index_file_path(empty.path())), "{\n  \"root\": \"" + empty.path().string() + "\",\n  \"files\": []\n}");

    // What was written reads back the same, and a second build rewrites the same bytes.
    auto loaded = load_code_index(root);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->files[1].lines.to_vector(), (std::vector<std::string>{"x \"q\" \\ \t\x01 é", ""}));
    ASSERT_TRUE(save_code_index(root));
    EXPECT_EQ(read_file(index_file_path(root)), expected);
}

TEST(CodeIndex, ReaderIsStrict) {
    const std::string entry = R"({"path":"a","language":"text","modified_secs":1,"size":2,"lines":["x"]})";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"root":"/r","files":[)" + entry + "]}", true},
        {R"({"files":[],"extra":{"a":[1,2.5e3,null,true]},"root":"/elsewhere"}  )", true},
        {"{}", false},
        {"", false},
        {R"({"root":"/r","files":[]} x)", false},
        {R"({"root":"/r","root":"/r","files":[]})", false},
        {R"({"root":"/r","files":[{"path":"a","language":"t","modified_secs":-1,"size":2,"lines":[]}]})", false},
        {R"({"root":"/r","files":[{"path":"a","language":"t","modified_secs":1.0,"size":2,"lines":[]}]})", false},
        {R"({"root":"/r","files":[{"path":"a","language":"t","size":2,"lines":[]}]})", false},
        {R"({"root":"/r","files":[{"path":"a","language":"t","modified_secs":1,"size":2,"lines":["\ud800"]}]})", false},
        {"{\"root\":\"/r\xff\",\"files\":[]}", false},
        {R"({"root":"/r","files":[{"path":"a","language":"t","modified_secs":1,"size":2,"lines":["\u00e9\ud83d\ude00"]}]})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_code_index(c.text).has_value(), c.ok) << c.text;
}

TEST(CodeIndex, LoadRebuildsAnUnreadableIndex) {
    TempDir dir;
    dir.write("a.md", "one\n");
    for (std::string_view broken : {"{}", "", "{\"root\":\"/x\",\"files\":[]} trailing"}) {
        dir.write(".orvik/index/code_index.json", broken);
        auto index = load_code_index(dir.path());
        ASSERT_TRUE(index) << index.error();
        ASSERT_EQ(index->files.size(), 1u) << broken;
        EXPECT_NE(read_file(index_file_path(dir.path())), broken);
    }
    // A readable index is served as stored, whatever its root says and whatever changed on disk.
    dir.write(".orvik/index/code_index.json",
              R"({"root":"/elsewhere","files":[{"path":"gone.rs","language":"rust","modified_secs":1,"size":2,"lines":["x"]}]})");
    auto served = load_code_index(dir.path());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->root, dir.path());
    EXPECT_EQ(served->files.at(0).path, "gone.rs");
}

TEST(CodeIndex, AStopEndsTheWorkAtTheNextFolderOrEntry) {
    TempDir dir;
    for (const char* name : {"a.md", "b/b.md", "c/c.md"}) dir.write(name, "x\n");
    std::stop_source stopped;
    stopped.request_stop();
    auto built = save_code_index(dir.path(), stopped.get_token());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), kStoppedText);
    EXPECT_FALSE(fs::exists(dir.path() / ".orvik"));

    ASSERT_TRUE(save_code_index(dir.path()));
    std::stop_source stop;
    int seen = 0;
    const auto end = visit_stored_index(
        dir.path(), [&](const IndexedFile&) {
            ++seen;
            stop.request_stop();
        },
        stop.get_token());
    EXPECT_EQ(end, StoredVisit::Stopped);
    EXPECT_EQ(seen, 1);
}

TEST(CodeIndex, NeverWritesThroughALinkedStateFolder) {
    TempDir dir;
    TempDir outside;
    dir.write("a.md", "one\n");
    fs::create_directory_symlink(outside.path(), dir.path() / ".orvik");
    auto index = save_code_index(dir.path());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(),
              "refusing to use " + (dir.path() / ".orvik").string() + ": it is a symbolic link");
    EXPECT_TRUE(fs::is_empty(outside.path()));

    TempDir second;
    fs::create_directories(second.path() / ".orvik");
    fs::create_directory_symlink(outside.path(), second.path() / ".orvik" / "index");
    EXPECT_FALSE(save_code_index(second.path()));
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace orvik::code_index
