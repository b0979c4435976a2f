// Tests for the trust decision: the record of answers keyed by the files that asked, the prompt, the notice.
#include "trust/gate.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/temp_dir.hpp"
#include "trust/digest_cache.hpp"
#include "trust/program_files.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;

class ScriptedPrompt final : public TrustPrompt {
public:
    explicit ScriptedPrompt(bool answer) : answer_(answer) {}
    bool ask(const fs::path&, std::span<const TrustSubject> subjects, std::string_view why) override {
        ++asked;
        seen = subjects.size();
        note = why;
        return answer_;
    }
    int asked = 0;
    std::size_t seen = 0;
    std::string note;

private:
    bool answer_;
};

struct Fixture {
    test::TempDir dir;
    fs::path root = dir.path() / "project";
    fs::path record = dir.path() / "data/orvik/trusted-projects.json";
    fs::path toml = dir.write("project/.orvik.toml", "[env]\nBASH_ENV = \"x\"\n");

    TrustRequest request(TrustPrompt* prompt) const {
        TrustRequest r;
        r.project_root = root;
        r.subjects = {TrustSubject{".orvik.toml: [env] BASH_ENV", {toml}}};
        r.record_path = record;
        r.prompt = prompt;
        return r;
    }
};

TEST(TrustGate, YesIsRecordedAndHoldsUntilAFileChanges) {
    Fixture f;
    ScriptedPrompt yes(true);
    auto first = decide(f.request(&yes));
    EXPECT_TRUE(first.trust->is_trusted());
    EXPECT_FALSE(first.trust->git_needs_guard());
    EXPECT_EQ(first.notice, "");
    EXPECT_EQ(yes.asked, 1);
    EXPECT_EQ(yes.seen, 1u);
    struct stat st {};
    ASSERT_EQ(::stat(f.record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without a terminal the recorded answer counts.
    EXPECT_TRUE(decide(f.request(nullptr)).trust->is_trusted());

    // A pull that changes the file asks again; without a terminal it is untrusted.
    f.dir.write("project/.orvik.toml", "[env]\nBASH_ENV = \"y\"\n");
    auto changed = decide(f.request(nullptr));
    EXPECT_FALSE(changed.trust->is_trusted());
    EXPECT_TRUE(changed.trust->git_needs_guard());
    EXPECT_NE(changed.notice.find("(files changed since it was trusted): ignored .orvik.toml: [env] BASH_ENV"),
              std::string::npos)
        << changed.notice;
    EXPECT_NE(changed.notice.find("ORVIK_TRUST_PROJECT=1"), std::string::npos);
    EXPECT_EQ(changed.notice.back(), '\n');
    EXPECT_EQ(std::count(changed.notice.begin(), changed.notice.end(), '\n'), 1) << "one line";
}

// An entry no file pins is held by its own text: the same text is trusted again
// without asking, another one asks though every file hashes the same.
TEST(TrustGate, UnpinnedEntryIsHeldByItsText) {
    Fixture f;
    ScriptedPrompt yes(true);
    const auto with_text = [&](TrustPrompt* prompt, const std::string& text) {
        auto request = f.request(prompt);
        request.subjects[0].unpinned_texts = {text};
        return decide(request);
    };
    EXPECT_TRUE(with_text(&yes, "sh -c $(cat a)").trust->is_trusted());
    EXPECT_EQ(yes.asked, 1);
    EXPECT_TRUE(with_text(&yes, "sh -c $(cat a)").trust->is_trusted());
    EXPECT_EQ(yes.asked, 1) << "the same text is not asked for again";
    const auto changed = with_text(nullptr, "sh -c $(cat b)");
    EXPECT_FALSE(changed.trust->is_trusted());
    EXPECT_NE(changed.notice.find("(files changed since it was trusted)"), std::string::npos) << changed.notice;
}

TEST(TrustGate, NoEnvironmentAndNothingAsking) {
    Fixture f;
    ScriptedPrompt no(false);
    auto refused = decide(f.request(&no));
    EXPECT_FALSE(refused.trust->is_trusted());
    EXPECT_FALSE(refused.notice.empty());
    EXPECT_FALSE(fs::exists(f.record)) << "a no is not recorded";

    auto by_env = f.request(&no);
    by_env.trusted_by_environment = true;
    EXPECT_TRUE(decide(by_env).trust->is_trusted());
    EXPECT_EQ(no.asked, 1) << "the environment answers without a prompt";

    auto nothing = f.request(&no);
    nothing.subjects.clear();
    auto quiet = decide(nothing);
    EXPECT_FALSE(quiet.trust->is_trusted());
    EXPECT_EQ(quiet.notice, "");
    EXPECT_EQ(no.asked, 1) << "nothing asks, so no prompt";
}

TEST(TrustGate, RecordKeepsOtherProjectsAndSurvivesGarbage) {
    Fixture f;
    fs::create_directories(f.record.parent_path());
    f.dir.write("data/orvik/trusted-projects.json", "{not json");
    ScriptedPrompt yes(true);
    EXPECT_TRUE(decide(f.request(&yes)).trust->is_trusted());
    ASSERT_TRUE(record_trust(f.record, "/other", "abc"));
    EXPECT_EQ(recorded_state(f.record, "/other", "abc"), RecordState::Matches);
    EXPECT_EQ(recorded_state(f.record, f.root, fingerprint(f.request(nullptr).subjects)), RecordState::Matches);
    EXPECT_EQ(recorded_state(f.record, "/other", "abd"), RecordState::Differs);
    EXPECT_EQ(recorded_state(f.record, "/third", "abc"), RecordState::None);
}

TEST(TrustGate, FingerprintCoversEveryFileOnce) {
    test::TempDir dir;
    auto a = dir.write("a", "1");
    auto b = dir.write("b", "2");
    const std::vector<TrustSubject> one{{"x", {a, b}}};
    const std::vector<TrustSubject> split{{"y", {b}}, {"z", {a, a}}};
    EXPECT_EQ(fingerprint(one), fingerprint(split)) << "order and duplicates do not matter";
    EXPECT_EQ(fingerprint(one).size(), 64u);
    // A name written with extra separators or "." steps is the same file.
    const auto folder = dir.path().native();
    for (const std::string& spelled : {folder + "//a", folder + "/./a", "/" + folder + "/a"}) {
        const std::vector<TrustSubject> respelled{{"x", {fs::path(spelled), b}}};
        EXPECT_EQ(fingerprint(respelled), fingerprint(one)) << spelled;
    }
    const std::vector<TrustSubject> missing{{"x", {a, dir.path() / "gone"}}};
    EXPECT_NE(fingerprint(one), fingerprint(missing));
    const auto before = fingerprint(one);
    dir.write("b", "3");
    EXPECT_NE(fingerprint(one), before);
}

// Files are looked up from their folder, one folder open at a time: a name in the next
// folder, or below a missing one, must never be taken from the folder open before it.
TEST(TrustGate, EachFileIsLookedUpInItsOwnFolder) {
    test::TempDir dir;
    const auto a = dir.write("a/x", "1");
    const auto b = dir.write("b/x", "2");
    const auto c = dir.write("b/y/x", "3");
    const std::vector<TrustSubject> subjects{{"x", {a, b, c, dir.path() / "gone/x"}}};
    DigestCache cache;
    const auto before = fingerprint(subjects, cache);
    EXPECT_EQ(before, fingerprint(subjects));
    for (const auto& [name, text] : {std::pair{"b/x", "22"}, std::pair{"b/y/x", "33"}, std::pair{"gone/x", "4"}}) {
        SCOPED_TRACE(name);
        const auto earlier = fingerprint(subjects, cache);
        dir.write(name, text);
        EXPECT_NE(fingerprint(subjects, cache), earlier);
        EXPECT_EQ(fingerprint(subjects, cache), fingerprint(subjects));
    }
}

// The digest's form is fixed: a change would silently ask every trusted project again.
TEST(TrustGate, FingerprintFormIsFixed) {
    const std::vector<TrustSubject> subjects{{"x", {"/orvik-no-such-folder/.orvik.toml", "/dev/null"}}};
    EXPECT_EQ(fingerprint(subjects), "13c5eeaec51ebf19389f19b18eb1a4df7eca148f30829a8f01c5874b43dca24d");
}

// Mended: a plugin folder's link moved to another folder holding the same files did
// not ask again. Files count by real path.
TEST(TrustGate, FingerprintFollowsLinksToTheRealPath) {
    test::TempDir dir;
    dir.write("a/plugin.json", "{}");
    dir.write("b/plugin.json", "{}");
    dir.write("a/tools/bin/run.sh", "x");
    dir.write("b/tools/bin/run.sh", "x");
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    // The link as the file's folder, as a folder further up, and before a "..".
    for (const char* file : {"link/plugin.json", "link/tools/bin/run.sh", "link/tools/../plugin.json"}) {
        SCOPED_TRACE(file);
        const std::vector<TrustSubject> subjects{{"x", {dir.path() / file}}};
        const auto before = fingerprint(subjects);
        EXPECT_EQ(before, fingerprint(std::vector<TrustSubject>{
                              {"x", {dir.path() / "a" / fs::path(file).lexically_relative("link")}}}));
        fs::remove(dir.path() / "link");
        fs::create_directory_symlink(dir.path() / "b", dir.path() / "link");
        EXPECT_NE(fingerprint(subjects), before);
        fs::remove(dir.path() / "link");
        fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    }
}

// A ".." after a link goes up from where the link leads, not from the link's folder:
// what a command names that way is covered where it really is.
TEST(TrustGate, AParentStepAfterALinkIsJudgedWhereItLeads) {
    test::TempDir dir;
    dir.write("a/deep/keep", "");
    dir.write("a/run.sh", "the one that runs");
    dir.write("top/run.sh", "the one the text names");
    fs::create_directory_symlink(dir.path() / "a/deep", dir.path() / "top/lnk");
    const auto print = [&](const fs::path& file) { return fingerprint(std::vector<TrustSubject>{{"x", {file}}}); };
    EXPECT_EQ(print(dir.path() / "top/lnk/../run.sh"), print(dir.path() / "a/run.sh"));
    EXPECT_NE(print(dir.path() / "top/lnk/../run.sh"), print(dir.path() / "top/run.sh"));

    const fs::path bases[] = {dir.path()};
    const auto named = named_program_files(dir.path(), bases, "top/lnk/../run.sh", {});
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named.front(), fs::canonical(dir.path() / "a/run.sh"));
    // Out of the project by where it leads, though its text stays inside.
    test::TempDir outside;
    outside.write("deep/keep", "");
    outside.write("run.sh", "x");
    fs::create_directory_symlink(outside.path() / "deep", dir.path() / "out");
    EXPECT_TRUE(named_program_files(dir.path(), bases, "out/../run.sh", {}).empty());
}

// A record from before programs were covered asks once on a terminal, saying why,
// and is then kept in the new form; without a terminal the notice says why.
TEST(TrustGate, RecordWithoutProgramCoverageAsksOnce) {
    Fixture f;
    f.dir.write(
        "data/orvik/trusted-projects.json",
        nlohmann::json{{"projects", {{f.root.string(), {{"sha256", fingerprint(f.request(nullptr).subjects)}}}}}}
            .dump());
    auto off = decide(f.request(nullptr));
    EXPECT_FALSE(off.trust->is_trusted());
    EXPECT_NE(off.notice.find("(its recorded trust predates the coverage of the programs it runs)"), std::string::npos)
        << off.notice;
    EXPECT_NE(off.notice.find("ORVIK_TRUST_PROJECT=1"), std::string::npos);

    ScriptedPrompt yes(true);
    EXPECT_TRUE(decide(f.request(&yes)).trust->is_trusted());
    EXPECT_EQ(yes.asked, 1);
    EXPECT_EQ(yes.note, "The trust recorded for " + f.root.string() +
                            " was given before it covered the programs the project runs: asking once more.\n");
    EXPECT_TRUE(decide(f.request(&yes)).trust->is_trusted());
    EXPECT_EQ(yes.asked, 1) << "asked once";
    EXPECT_TRUE(decide(f.request(nullptr)).trust->is_trusted());
}

// A warm start takes a file's digest from the cache while its identity holds.
TEST(TrustGate, DigestCacheIsUsedWhileTheFileIsUnchanged) {
    test::TempDir dir;
    const auto file = dir.write("script.py", "print(1)\n");
    const auto cache_path = dir.path() / "data/orvik/trust-digests";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // only settled files are remembered
    const std::vector<TrustSubject> subjects{{"x", {file}}};
    const auto fresh = fingerprint(subjects);
    {
        DigestCache cache(cache_path);
        EXPECT_EQ(fingerprint(subjects, cache), fresh);
        cache.save();
    }
    // A forged entry shows that the cache is read rather than the file.
    std::string text = test::read_file(cache_path);
    const auto at = text.rfind(' ') + 1;
    ASSERT_EQ(text.size() - at, 65u) << text;
    text.replace(at, 64, std::string(64, 'a'));
    dir.write("data/orvik/trust-digests", text);
    DigestCache warm(cache_path);
    EXPECT_NE(fingerprint(subjects, warm), fresh);
    // Once the file changes its identity no longer matches.
    dir.write("script.py", "print(2)\n");
    DigestCache changed(cache_path);
    EXPECT_EQ(fingerprint(subjects, changed), fingerprint(subjects));
    EXPECT_NE(fingerprint(subjects, changed), fresh);
}

// Mended: the bidirectional override and isolate passed raw, so the command a person
// read could differ from the one that runs. They are escaped as the approval prompt does.
TEST(TrustGate, PrintableEscapesControls) {
    EXPECT_EQ(printable("a\x1b[2Jb\n\x7f" "\xc2\x9b" "é\t\r"), "a\\x1b[2Jb\\x0a\\x7f\\u009bé\\x09\\x0d");
    EXPECT_EQ(printable("node srv.js \u202e'sj.live' \u2066x\u2069"), "node srv.js \\u202e'sj.live' \\u2066x\\u2069");
}

}  // namespace
}  // namespace orvik::trust
