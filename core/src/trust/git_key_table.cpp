// The table of keys that are safe, overridden or asking in the families of git settings that run programs.
#include "trust/git_key_table.hpp"

#include <array>

#include "util/ascii.hpp"

namespace orvik::trust {
namespace {

using Kind = GitKeyVerdict::Kind;

// Whether a row is for the key without a subsection, with one, or either.
enum class Sub { None, Some, Either };

struct Row {
    std::string_view section;
    Sub sub;
    std::string_view name;  // "*": any name of the section
    Kind kind;
    std::string_view neutral = {};
    bool runs_program = false;
};

constexpr Row pass(std::string_view section, Sub sub, std::string_view name) { return {section, sub, name, Kind::Passes}; }
constexpr Row asks(std::string_view section, Sub sub) { return {section, sub, "*", Kind::Asks}; }
constexpr Row runs(std::string_view section, Sub sub, std::string_view name, std::string_view neutral) {
    return {section, sub, name, Kind::Overridden, neutral, true};
}
constexpr Row set(std::string_view section, Sub sub, std::string_view name, std::string_view neutral) {
    return {section, sub, name, Kind::Overridden, neutral, false};
}

// The first row that matches decides; a key no row names passes (git does not
// know it, or its section runs nothing). The
// neutral values are git's defaults where it has one, else a program that
// does nothing or a value that makes the step fail instead of running
// anything (`diff.external` has no value that keeps git's own diff).
constexpr auto kTable = std::to_array<Row>({
    // Drivers of any name. Every driver any configuration defines is overridden
    // as well, whatever scope defines it; these rows name the repository's own.
    runs("filter", Sub::Some, "clean", "cat"),
    runs("filter", Sub::Some, "smudge", "cat"),
    runs("filter", Sub::Some, "process", ""),
    runs("diff", Sub::Some, "textconv", "cat"),
    runs("diff", Sub::Some, "command", ""),
    runs("merge", Sub::Some, "driver", ""),
    // core: its layout keys are safe, the programs it names overridden, anything else asks.
    pass("core", Sub::None, "repositoryformatversion"),
    pass("core", Sub::None, "filemode"),
    pass("core", Sub::None, "bare"),
    pass("core", Sub::None, "logallrefupdates"),
    pass("core", Sub::None, "ignorecase"),
    pass("core", Sub::None, "precomposeunicode"),
    pass("core", Sub::None, "symlinks"),
    pass("core", Sub::None, "autocrlf"),
    pass("core", Sub::None, "eol"),
    pass("core", Sub::None, "safecrlf"),
    pass("core", Sub::None, "quotepath"),
    pass("core", Sub::None, "sparsecheckout"),
    pass("core", Sub::None, "sparsecheckoutcone"),
    pass("core", Sub::None, "untrackedcache"),
    pass("core", Sub::None, "splitindex"),
    pass("core", Sub::None, "commitgraph"),
    pass("core", Sub::None, "multipackindex"),
    pass("core", Sub::None, "abbrev"),
    pass("core", Sub::None, "checkstat"),
    pass("core", Sub::None, "trustctime"),
    runs("core", Sub::None, "fsmonitor", "false"),
    runs("core", Sub::None, "pager", "cat"),
    runs("core", Sub::None, "editor", "false"),
    runs("core", Sub::None, "sshcommand", "ssh"),
    runs("core", Sub::None, "askpass", ""),
    runs("core", Sub::None, "gitproxy", "none"),
    runs("core", Sub::None, "alternaterefscommand", "true"),
    set("core", Sub::None, "hookspath", "/dev/null"),
    // Git's defaults, and checkout's path protections on.
    set("core", Sub::None, "whitespace", ""),
    set("core", Sub::None, "preloadindex", "true"),
    set("core", Sub::None, "warnambiguousrefs", "true"),
    set("core", Sub::None, "commentchar", "#"),
    set("core", Sub::None, "compression", "-1"),
    set("core", Sub::None, "loosecompression", "1"),
    set("core", Sub::None, "bigfilethreshold", "512m"),
    set("core", Sub::None, "deltabasecachelimit", "96m"),
    set("core", Sub::None, "protecthfs", "true"),
    set("core", Sub::None, "protectntfs", "true"),
    // Only read with a fsmonitor hook, which is off.
    pass("core", Sub::None, "fsmonitorhookversion"),
    // The other keys git 2.39 knows there: no value keeps git as it would be without them
    // (a file to read, permissions, refs and objects elsewhere, platform switches).
    {"core", Sub::None, "worktree", Kind::Asks},
    {"core", Sub::None, "excludesfile", Kind::Asks},
    {"core", Sub::None, "attributesfile", Kind::Asks},
    {"core", Sub::None, "sharedrepository", Kind::Asks},
    {"core", Sub::None, "notesref", Kind::Asks},
    {"core", Sub::None, "createobject", Kind::Asks},
    {"core", Sub::None, "alternaterefsprefixes", Kind::Asks},
    {"core", Sub::None, "ignorestat", Kind::Asks},
    {"core", Sub::None, "prefersymlinkrefs", Kind::Asks},
    {"core", Sub::None, "checkroundtripencoding", Kind::Asks},
    {"core", Sub::None, "packedgitwindowsize", Kind::Asks},
    {"core", Sub::None, "packedgitlimit", Kind::Asks},
    {"core", Sub::None, "filesreflocktimeout", Kind::Asks},
    {"core", Sub::None, "packedrefstimeout", Kind::Asks},
    {"core", Sub::None, "fsync", Kind::Asks},
    {"core", Sub::None, "fsyncmethod", Kind::Asks},
    {"core", Sub::None, "fsyncobjectfiles", Kind::Asks},
    {"core", Sub::None, "restrictinheritedhandles", Kind::Asks},
    {"core", Sub::None, "unsetenvvars", Kind::Asks},
    {"core", Sub::None, "hidedotfiles", Kind::Asks},
    {"core", Sub::None, "longpaths", Kind::Asks},
    {"core", Sub::None, "fscache", Kind::Asks},
    {"core", Sub::None, "usereplacerefs", Kind::Asks},
    runs("credential", Sub::Either, "helper", ""),
    asks("credential", Sub::Either),
    runs("gpg", Sub::None, "program", "gpg"),
    runs("gpg", Sub::Some, "program", "gpg"),
    runs("gpg", Sub::Some, "defaultkeycommand", ""),
    set("gpg", Sub::None, "format", "openpgp"),
    asks("gpg", Sub::Either),
    runs("pager", Sub::None, "*", "false"),
    runs("alias", Sub::None, "*", ""),
    runs("sequence", Sub::None, "editor", "false"),
    asks("sequence", Sub::Either),
    runs("interactive", Sub::None, "difffilter", ""),
    asks("interactive", Sub::Either),
    runs("uploadpack", Sub::None, "packobjectshook", ""),
    asks("uploadpack", Sub::Either),
    set("protocol", Sub::Either, "allow", "never"),
    set("protocol", Sub::None, "version", "2"),
    asks("protocol", Sub::Either),
    asks("url", Sub::Either),
    asks("trace2", Sub::Either),
    // `git commit --trailer` and interpret-trailers run them; an empty one fails that trailer alone.
    runs("trailer", Sub::Some, "cmd", ""),
    runs("trailer", Sub::Some, "command", ""),
    runs("instaweb", Sub::None, "httpd", ""),
    // `git send-email` runs these, for each identity too; a server that is a path is a program.
    runs("sendemail", Sub::Either, "tocmd", ""),
    runs("sendemail", Sub::Either, "cccmd", ""),
    runs("sendemail", Sub::Either, "headercmd", ""),
    runs("sendemail", Sub::Either, "smtpserver", ""),
    runs("web", Sub::None, "browser", ""),
    asks("web", Sub::Either),
    runs("mergetool", Sub::Some, "cmd", ""),
    runs("mergetool", Sub::Some, "path", ""),
    asks("mergetool", Sub::Either),
    runs("difftool", Sub::Some, "cmd", ""),
    runs("difftool", Sub::Some, "path", ""),
    asks("difftool", Sub::Either),
    runs("browser", Sub::Some, "cmd", ""),
    runs("browser", Sub::Some, "path", ""),
    asks("browser", Sub::Either),
    runs("man", Sub::Some, "cmd", ""),
    runs("man", Sub::Some, "path", ""),
    asks("man", Sub::Either),
    runs("diff", Sub::None, "external", ""),
    set("diff", Sub::None, "submodule", "short"),
    set("status", Sub::None, "submodulesummary", "false"),
    {"remote", Sub::Some, "vcs", Kind::Asks},
    runs("remote", Sub::Some, "uploadpack", "git-upload-pack"),
    runs("remote", Sub::Some, "receivepack", "git-receive-pack"),
    set("remote", Sub::Some, "proxy", ""),
    // "!command" runs it on `git submodule update`.
    runs("submodule", Sub::Some, "update", "none"),
    set("submodule", Sub::Some, "ignore", "all"),
});

bool matches(const Row& row, const GitKey& key) {
    if (row.section != key.section) return false;
    if (row.sub == Sub::None && key.subsection) return false;
    if (row.sub == Sub::Some && !key.subsection) return false;
    return row.name == "*" || row.name == key.name;
}

bool means_false(std::string_view value) {
    const std::string v = util::ascii_lower(value);
    return v == "false" || v == "no" || v == "off" || v == "0";
}

}  // namespace

GitKeyVerdict judge_git_key(const GitKey& key, GitConfigPlace place) {
    if (key.section == "core" && !key.subsection) {
        // A submodule's and a linked worktree's own configuration name their work tree.
        if (key.name == "worktree" && place == GitConfigPlace::OwnLayout) return {};
        if (key.name == "fsmonitor" && key.value && means_false(*key.value)) return {};
    }
    for (const auto& row : kTable)
        if (matches(row, key)) return {row.kind, std::string(row.neutral), row.runs_program};
    return {};
}

bool is_driver_key(const GitKey& key) {
    return key.subsection && (key.section == "filter" || key.section == "diff" || key.section == "merge");
}

}  // namespace orvik::trust
