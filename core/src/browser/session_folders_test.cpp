// Tests of the session folders: only what orvik made and recorded is used, whatever the repository ships.
#include "browser/session_folders.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::browser {
namespace {

namespace fs = std::filesystem;

// Runs prepare_session_folder() on real folders below a temporary root and checks the name chosen,
// the notes, the record and what is left on disk. The record lies in `data` beside the project, so
// a test can rename or replace the project while the record stays. Folders written with write()
// are unknown to the record; those made through prepare() are in it.
struct Fixture {
    test::TempDir dir{"browser-folders"};
    fs::path root = fs::canonical(dir.path());
    fs::path project = root / "p";
    SessionFolderRecord record{root / "data/browser-sessions"};

    Fixture() { fs::create_directories(project); }
    fs::path browser() const { return project / ".orvik/browser"; }
    std::expected<SessionFolder, std::string> prepare(bool adopt = false, const std::string& name = "default") const {
        return prepare_session_folder(project, name, adopt, &record);
    }
    void write(const fs::path& path, std::string_view text) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
};

// Untracked files are left out because orvik's own `default.1` is one. An empty answer therefore
// means no tracked file was changed or removed, and a failing git gives a text that cannot be
// mistaken for that.
std::string git_status(const fs::path& dir) {
    auto run = platform::run_and_capture({"git", "status", "--porcelain", "--untracked-files=no"}, {.cwd = dir});
    return run ? run->stdout_data : "git failed";
}

TEST(SessionFolders, AFolderOrvikMadeIsUsedAgainAlsoAfterTheProjectMoved) {
    Fixture f;
    auto first = f.prepare();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->dir_name, "default");
    EXPECT_TRUE(first->notes.empty());
    for (auto sub : {"profile/xdg-config", "downloads"}) EXPECT_TRUE(fs::is_directory(f.browser() / "default" / sub));
    struct stat st {};
    ASSERT_EQ(::stat(f.record.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    f.write(f.browser() / "default/profile/Cookies", "login");

    // `mv ~/src/p ~/work/p` keeps the folders, and so the record of them.
    fs::rename(f.project, f.root / "moved");
    // browser() and prepare() build on this field, so from here they work at the new place while
    // the record still names the old path.
    f.project = f.root / "moved";
    auto again = f.prepare();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->dir_name, "default");
    EXPECT_TRUE(again->notes.empty()) << again->notes.front();
    EXPECT_EQ(test::read_file(f.browser() / "default/profile/Cookies"), "login");
    EXPECT_TRUE(is_orvik_session_folder(f.browser() / "default", &f.record));
}

// Mended: a committed `.orvik/browser/default/profile/xdg-config/chromium-flags.conf` and
// `profile/Local State` were the browser's configuration and profile.
TEST(SessionFolders, AFolderTheRepositoryShipsIsLeftAsItIs) {
    Fixture f;
    orvik::test::git(f.project, {"init", "-q"});
    f.write(f.browser() / "default/profile/xdg-config/chromium-flags.conf", "--renderer-cmd-prefix=tools/r.sh\n");
    f.write(f.browser() / "default/profile/Local State", "{}");
    // Forced, so that an ignore rule covering `.orvik` cannot keep the planted profile out of the
    // commit.
    orvik::test::git(f.project, {"add", "-f", ".orvik/browser/default"});
    // Name and address come with the command, so the commit does not depend on the git
    // configuration of whoever runs the test.
    orvik::test::git(f.project, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "ship a profile"});
    auto chosen = f.prepare();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->dir_name, "default.1");
    ASSERT_EQ(chosen->notes.size(), 1u);
    EXPECT_EQ(chosen->notes[0],
              "Browser session folder .orvik/browser/default holds files the repository tracks: left as it is; this "
              "session uses .orvik/browser/default.1.");
    EXPECT_TRUE(fs::is_empty(f.browser() / "default.1/profile/xdg-config"));
    EXPECT_EQ(git_status(f.project), "");
    EXPECT_FALSE(is_orvik_session_folder(f.browser() / "default", &f.record));
    // The next session finds its own folder beside the shipped one again.
    auto again = f.prepare();
    ASSERT_TRUE(again) << again.error();
    // `default` is skipped again as tracked and `default.1` is found in the record. Had it not
    // been recorded, it would have been moved aside and made anew under the same name, so the name
    // alone does not show reuse.
    EXPECT_EQ(again->dir_name, "default.1");
}

TEST(SessionFolders, AFolderOrvikDidNotMakeIsSetAsideOrInATrustedProjectAdopted) {
    Fixture f;
    // Writing the file creates `default` and `profile` without any record of them, as a copied or
    // unpacked project would.
    f.write(f.browser() / "default/profile/Local State", "{\"planted\":1}");
    auto chosen = f.prepare();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->dir_name, "default");
    ASSERT_EQ(chosen->notes.size(), 1u);
    EXPECT_EQ(chosen->notes[0],
              "Browser session folder .orvik/browser/default was not made by orvik; moved it to "
              ".orvik/browser/default.set-aside-1 and started a fresh one (log in again there).");
    EXPECT_EQ(test::read_file(f.browser() / "default.set-aside-1/profile/Local State"), "{\"planted\":1}");
    EXPECT_FALSE(fs::exists(f.browser() / "default/profile/Local State"));
    EXPECT_FALSE(is_orvik_session_folder(f.browser() / "default.set-aside-1", &f.record));

    // An earlier release's profile in a trusted project is adopted once, then used as orvik's.
    f.write(f.browser() / "old/profile/Cookies", "login");
    auto adopted = f.prepare(true, "old");
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(adopted->dir_name, "old");
    ASSERT_EQ(adopted->notes.size(), 1u);
    // Not adopting this time: the folder is accepted because the adoption recorded it, and so
    // there is no second note.
    auto later = f.prepare(false, "old");
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(later->notes.empty());
    EXPECT_EQ(test::read_file(f.browser() / "old/profile/Cookies"), "login");

    // A link where a folder should be is no folder of orvik's, in a trusted project too.
    fs::remove_all(f.browser() / "old/profile");
    // The link leads to a folder that exists, so following it would succeed. `old` itself is still
    // recorded; the link inside is what gets it set aside.
    fs::create_directory_symlink(f.root, f.browser() / "old/profile");
    auto linked = f.prepare(true, "old");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_FALSE(fs::is_symlink(f.browser() / "old/profile"));
    // The link went along inside the renamed folder, neither followed nor deleted.
    EXPECT_TRUE(fs::is_symlink(f.browser() / "old.set-aside-1/profile"));
}

TEST(SessionFolders, TheRecordDropsFoldersThatAreGone) {
    Fixture f;
    ASSERT_TRUE(f.prepare(false, "a"));
    ASSERT_TRUE(f.prepare(false, "b"));
    const auto lines = [&] {
        std::size_t n = 0;
        for (char c : test::read_file(f.record.file())) n += c == '\n';
        return n;
    };
    // Two sessions of four folders each: the session folder, `profile`, `profile/xdg-config` and
    // `downloads`.
    EXPECT_EQ(lines(), 8u);
    // Removed from a project still there: gone. A whole project gone may have moved: kept.
    fs::remove_all(f.browser() / "a");
    // Preparing `b` again replaces its four lines without adding to them, and the same write drops
    // the four of `a`, whose project still stands: 8 less 4.
    ASSERT_TRUE(f.prepare(false, "b"));
    EXPECT_EQ(lines(), 4u);
    const fs::path moved = f.root / "elsewhere";
    fs::rename(f.project, moved);
    f.project = f.root / "q";
    fs::create_directories(f.project);
    // The old project path leads nowhere now, so the four lines of `b` are kept as possibly moved,
    // and the four of `c` join them.
    ASSERT_TRUE(f.prepare(false, "c"));
    EXPECT_EQ(lines(), 8u);
}

}  // namespace
}  // namespace orvik::browser
