// TreeWalks: the trees a command reads, listed without following links.
#include "bash_security/link_walk.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "glob/walker.hpp"
#include "places/exposure.hpp"
#include "util/real_path.hpp"

namespace orvik::bash_security {

std::optional<std::string_view> TreeWalks::reason(const NamedPath& tree, bool follows_links, const CommandSite& site,
                                                  PathLookups& lookups) {
    std::string text = tree.text;
    const auto wild = tree.wildcards ? text.find_first_of("*?[") : std::string::npos;
    if (wild != std::string::npos) {
        const auto slash = text.rfind('/', wild);
        text = slash == std::string::npos ? std::string(".") : text.substr(0, slash + 1);
    } else if (!tree.tree) {
        return std::nullopt;
    }
    const std::string absolute = text.starts_with('/') ? text : site.cwd + "/" + text;
    const auto real = lookups.real_path(absolute);
    if (!real) return kSensitiveLocation;
    // Inside the project only a followed link can lead elsewhere.
    if (!follows_links && places::in_project(*real, site)) return std::nullopt;
    auto [it, fresh] = verdicts_.try_emplace({*real, follows_links});
    if (fresh) it->second = walk(*real, follows_links, site, lookups);
    return it->second;
}

std::optional<std::string_view> TreeWalks::walk(const std::string& real_root, bool follows_links,
                                                const CommandSite& site, PathLookups& lookups) {
    std::vector<std::string> walked;
    std::deque<std::string> pending{real_root};
    while (!pending.empty()) {
        const std::string root = std::move(pending.front());
        pending.pop_front();
        if (std::any_of(walked.begin(), walked.end(), [&](const std::string& done) { return util::is_within(root, done); }))
            continue;
        walked.push_back(root);
        // No link lies on the way down from a real root, so every path listed is real but the links themselves.
        const bool outside = !places::in_project(root, site);
        glob::Walker walker(glob::everything_under(root), {.follow_links = false});
        while (auto item = walker.next()) {
            // A folder the program cannot list either shows it nothing.
            const auto* entry = std::get_if<glob::WalkEntry>(&*item);
            if (!entry) continue;
            if (++entries_ > max_entries_)
                return follows_links ? kTooManyLinkedEntries : kTooManyTreeEntries;
            if (entry->is_symlink) {
                // Not followed, a link shows the program only its own name.
                if (!follows_links) continue;
                if (auto reason = sensitive_read_reason({.text = entry->path, .tree = true}, site, lookups))
                    return reason;
                if (entry->type != glob::EntryType::Directory) continue;
                if (auto target = lookups.real_path(entry->path)) pending.push_back(std::move(*target));
            } else if (outside) {
                if (auto reason = sensitive_read_reason({.text = entry->path}, site, lookups)) return reason;
            }
        }
    }
    return std::nullopt;
}

}  // namespace orvik::bash_security
