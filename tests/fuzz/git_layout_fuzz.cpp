// The `.git` file and `commondir` readers behind the checkout layout. The input,
// split at its first NUL, is the checkout's `.git` file and the `commondir` of a
// linked worktree's git folder (`common/worktrees/w`, whose `gitdir` names the
// checkout back). The layout never crashes, and what it reports holds together:
// git's own layouts come with real, absolute folders, and a hidden one is no own layout.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "git/layout.hpp"
#include "git/repository.hpp"

namespace fs = std::filesystem;

namespace {

// One folder for the whole run, removed at exit.
struct Scene {
    fs::path root;
    fs::path work;
    fs::path worktree_git;

    Scene() {
        std::string pattern = (fs::temp_directory_path() / "orvik-fuzz-layout-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        root = fs::canonical(pattern);
        work = root / "work";
        worktree_git = root / "common" / "worktrees" / "w";
        fs::create_directories(work);
        fs::create_directories(worktree_git);
        fs::create_directories(root / "common" / "objects");
        write(root / "common" / "HEAD", "ref: refs/heads/main\n");
        write(worktree_git / "gitdir", (work / ".git").string() + "\n");
    }
    ~Scene() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static void write(const fs::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
};

bool is_real(const std::optional<fs::path>& path) {
    std::error_code ec;
    return path && path->is_absolute() && fs::canonical(*path, ec) == *path && !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scene scene;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view dot_git = input.substr(0, split);
    Scene::write(scene.work / ".git", dot_git);
    std::error_code ec;
    if (split == std::string_view::npos)
        fs::remove(scene.worktree_git / "commondir", ec);
    else
        Scene::write(scene.worktree_git / "commondir", input.substr(split + 1));

    // The pointer file (one path, so at most 64 KiB) names a folder exactly when it says "gitdir: " and a
    // path before the line endings at its end, as git reads it.
    const auto named = orvik::git::read_gitdir_file(scene.work / ".git");
    std::string_view line = dot_git;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (dot_git.size() <= 64 * 1024) FUZZ_CHECK(named.has_value() == (line.starts_with("gitdir: ") && line.size() > 8));
    if (named) {
        FUZZ_CHECK(named->is_absolute());
        FUZZ_CHECK(orvik::git::normalized(*named) == *named);
    }

    const auto layout = orvik::git::checkout_layout(scene.work);
    FUZZ_CHECK(layout.has_value());
    FUZZ_CHECK(layout->work_tree == scene.work);
    FUZZ_CHECK(layout->git_dir.has_value() == named.has_value());
    if (layout->hidden) FUZZ_CHECK(!layout->is_own());
    if (layout->is_own()) {
        FUZZ_CHECK(is_real(layout->git_dir));
        FUZZ_CHECK(is_real(layout->common_dir));
    }
    if (layout->layout == orvik::git::Layout::LinkedWorktree) {
        FUZZ_CHECK(layout->git_dir->parent_path().filename() == "worktrees");
        FUZZ_CHECK(layout->git_dir->parent_path().parent_path() == *layout->common_dir);
    }
    FUZZ_CHECK(layout->layout != orvik::git::Layout::Folder);  // `.git` is a file here
    return 0;
}
