// Tests for the trust decision: the record of answers keyed by the files that asked, the prompt, the notice.
#include "trust/gate.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;

class ScriptedPrompt final : public TrustPrompt {
public:
    explicit ScriptedPrompt(bool answer) : answer_(answer) {}
    bool ask(const fs::path&, std::span<const TrustSubject> subjects) override {
        ++asked;
        seen = subjects.size();
        return answer_;
    }
    int asked = 0;
    std::size_t seen = 0;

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
        r.git_guard_args = {"--no-optional-locks"};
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
    EXPECT_NE(changed.notice.find("ignored .orvik.toml: [env] BASH_ENV"), std::string::npos) << changed.notice;
    EXPECT_NE(changed.notice.find("ORVIK_TRUST_PROJECT=1"), std::string::npos);
    EXPECT_EQ(changed.notice.back(), '\n');
    EXPECT_EQ(std::count(changed.notice.begin(), changed.notice.end(), '\n'), 1) << "one line";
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
    EXPECT_TRUE(is_recorded(f.record, "/other", "abc"));
    EXPECT_TRUE(is_recorded(f.record, f.root, fingerprint(f.request(nullptr).subjects)));
    EXPECT_FALSE(is_recorded(f.record, "/other", "abd"));
}

TEST(TrustGate, FingerprintCoversEveryFileOnce) {
    test::TempDir dir;
    auto a = dir.write("a", "1");
    auto b = dir.write("b", "2");
    const std::vector<TrustSubject> one{{"x", {a, b}}};
    const std::vector<TrustSubject> split{{"y", {b}}, {"z", {a, a}}};
    EXPECT_EQ(fingerprint(one), fingerprint(split)) << "order and duplicates do not matter";
    EXPECT_EQ(fingerprint(one).size(), 64u);
    const std::vector<TrustSubject> missing{{"x", {a, dir.path() / "gone"}}};
    EXPECT_NE(fingerprint(one), fingerprint(missing));
    const auto before = fingerprint(one);
    dir.write("b", "3");
    EXPECT_NE(fingerprint(one), before);
}

// Records written by earlier versions keep matching: the same bytes hash to the same hex text.
TEST(TrustGate, FingerprintIsStableAcrossVersions) {
    const std::vector<TrustSubject> subjects{{"x", {"/orvik-no-such-folder/.orvik.toml", "/dev/null"}}};
    EXPECT_EQ(fingerprint(subjects), "13c5eeaec51ebf19389f19b18eb1a4df7eca148f30829a8f01c5874b43dca24d");
}

TEST(TrustGate, PrintableEscapesControls) {
    EXPECT_EQ(printable("a\x1b[2Jb\n\x7f" "\xc2\x9b" "é"), "a\\x1b[2Jb\\x0a\\x7f\\u009bé");
}

}  // namespace
}  // namespace orvik::trust
