// How Glob and Grep turn a pattern into a confined walk.
#include "tools/glob_scope.hpp"

#include <fmt/format.h>

#include "tool/paths.hpp"
#include "util/real_path.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;

// Keeps a walk inside the real working directory. start_confined_walk makes the pattern absolute
// and shares one HitResolver between the walker, which asks it before entering a link, and
// ConfinedWalk, whose admit asks it about each hit. The resolver finds the real working directory
// and walk base once, so plain hits need only string work. A path that cannot be resolved yields
// nothing and is treated as not admitted.
std::optional<std::string> real_path(const fs::path& path) {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real.native();
}

// The literal leading components of a pattern, up to the first one holding
// `*`, `?` or `[`.
std::string literal_base(std::string_view pattern) {
    std::string base = pattern.starts_with('/') ? "/" : "";
    std::size_t i = 0;
    while (i <= pattern.size()) {
        std::size_t end = pattern.find('/', i);
        if (end == std::string_view::npos) end = pattern.size();
        auto comp = pattern.substr(i, end - i);
        if (!comp.empty()) {
            if (glob::has_wildcard(comp)) break;
            if (!base.empty() && base.back() != '/') base += '/';
            base += comp;
        }
        // After the last component this is one past the size, which ends the loop.
        i = end + 1;
    }
    return base;
}

}  // namespace

// real_cwd_ is worked out from the member because the parameter has been moved from by then, so
// cwd_ must stay declared before it.
HitResolver::HitResolver(fs::path cwd, const std::string& walk_base)
    : cwd_(std::move(cwd)), real_cwd_(real_path(cwd_)), base_(walk_base), real_base_(real_path(walk_base.empty() ? "." : walk_base)) {}

std::optional<fs::path> HitResolver::canonical(const glob::WalkEntry& entry) const {
    if (!real_cwd_) return std::nullopt;
    // The base is swapped for its real location: with base "/p/src" really at "/d/src",
    // "/p/src/a.c" becomes "/d/src/a.c".
    if (!entry.indirect && real_base_ && entry.path.starts_with(base_)) {
        std::string_view rest = std::string_view(entry.path).substr(base_.size());
        std::string real = *real_base_;
        if (!rest.empty()) {
            // These two lines leave exactly one slash at the joint, also when either base is "/"
            // or the walk base is empty.
            if (rest.front() != '/' && real.back() != '/') real += '/';
            if (rest.front() == '/' && real.back() == '/') rest.remove_prefix(1);
            real += rest;
        }
        // The base may itself lead out of the working directory through a link, so the joined path
        // is still checked.
        if (!util::is_within(real, *real_cwd_)) return std::nullopt;
        return fs::path(std::move(real));
    }
    auto resolved = tool::resolve_tool_path(cwd_, entry.path);
    if (!resolved) return std::nullopt;
    return *resolved;
}

// Listing ahead on threads did not pay on the trees measured (the hand-over
// costs more than a listing), so the walk lists on its own thread.
unsigned default_walk_threads() { return 0; }

std::optional<fs::path> ConfinedWalk::admit(const glob::WalkEntry& entry) {
    auto canonical = resolver->canonical(entry);
    // The real path is judged, so a link inside the project that points to a sensitive place is
    // left out too. Hits outside the working directory are dropped without being counted.
    if (canonical && sensitive && sensitive->leaves_out(canonical->native())) {
        left_out.add();
        return std::nullopt;
    }
    return canonical;
}

std::optional<std::string> walk_base(const fs::path& cwd, const std::string& pattern) {
    // Joined in the same way as in start_confined_walk, so both arrive at the same base.
    auto parsed = glob::parse_pattern(pattern.starts_with('/') ? pattern : tool::path_text(cwd / pattern));
    if (!parsed) return std::nullopt;
    return parsed->base_path();
}

Result<ConfinedWalk> start_confined_walk(const fs::path& cwd, const std::string& pattern, unsigned threads) {
    std::string full;
    if (pattern.starts_with('/')) {
        if (!tool::resolve_tool_path(cwd, literal_base(pattern)))
            return std::unexpected(
                AgentError::permission_denied(fmt::format("absolute glob pattern must stay under cwd: {}", pattern)));
        full = pattern;
    } else {
        full = tool::path_text(cwd / pattern);
    }
    auto parsed = glob::parse_pattern(full);
    if (!parsed) return std::unexpected(AgentError::validation(parsed.error().display()));
    // Made before `parsed` is moved into the walker. It is shared because the callback inside the
    // walker and the returned struct both use it, and it must outlive a move of that struct.
    auto resolver = std::make_shared<HitResolver>(cwd, parsed->base_path());
    glob::WalkOptions options;
    options.threads = threads;
    // A link that leads out of the working directory is not entered at all.
    options.enter_indirect = [resolver](const glob::WalkEntry& entry) { return resolver->canonical(entry).has_value(); };
    return ConfinedWalk{glob::Walker(std::move(*parsed), std::move(options)), std::move(resolver)};
}

}  // namespace orvik::tools
