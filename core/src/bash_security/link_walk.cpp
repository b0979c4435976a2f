// LinkWalks: the trees below a link-following read, listed without following links.
#include "bash_security/link_walk.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "glob/walker.hpp"
#include "util/real_path.hpp"

namespace orvik::bash_security {

std::optional<std::string> LinkWalks::reason(const NamedPath& tree, const CommandSite& site, PathLookups& lookups) {
    const std::string absolute = tree.text.starts_with('/') ? tree.text : site.cwd + "/" + tree.text;
    const auto real = lookups.real_path(absolute);
    if (!real) return std::string(kSensitiveLocation);
    auto [it, fresh] = verdicts_.try_emplace(*real);
    if (fresh) it->second = walk(*real, site, lookups);
    return it->second;
}

std::optional<std::string> LinkWalks::walk(const std::string& real_root, const CommandSite& site,
                                           PathLookups& lookups) {
    std::vector<std::string> walked;
    std::deque<std::string> pending{real_root};
    while (!pending.empty()) {
        const std::string root = std::move(pending.front());
        pending.pop_front();
        if (std::any_of(walked.begin(), walked.end(), [&](const std::string& done) { return util::is_within(root, done); }))
            continue;
        walked.push_back(root);
        // No link lies on the way down from a real root, so every path listed is real but the links themselves.
        const bool outside = !util::is_within(root, site.real_cwd);
        glob::Walker walker(glob::everything_under(root), {.follow_links = false});
        while (auto item = walker.next()) {
            // A folder the program cannot list either shows it nothing.
            const auto* entry = std::get_if<glob::WalkEntry>(&*item);
            if (!entry) continue;
            if (++entries_ > max_entries_) return std::string(kTooManyLinkedEntries);
            if (entry->is_symlink) {
                if (auto reason = sensitive_read_reason({.text = entry->path, .tree = true}, site, lookups))
                    return std::string(*reason);
                if (entry->type != glob::EntryType::Directory) continue;
                if (auto target = lookups.real_path(entry->path)) pending.push_back(std::move(*target));
            } else if (outside) {
                if (auto reason = sensitive_read_reason({.text = entry->path}, site, lookups))
                    return std::string(*reason);
            }
        }
    }
    return std::nullopt;
}

}  // namespace orvik::bash_security
