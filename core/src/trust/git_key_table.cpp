// The table of git keys that pass, are overridden, ask or are kept, for unasked and approved git alike.
#include "trust/git_key_table.hpp"

#include <array>

#include <fmt/format.h>

#include "git/guard.hpp"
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
constexpr Row kept(std::string_view section, Sub sub, std::string_view name = "*") {
    return {section, sub, name, Kind::Kept};
}
// Keys of the fixed set (git/guard.cpp) take their neutral value from there: a row names none.
constexpr Row runs(std::string_view section, Sub sub, std::string_view name, std::string_view neutral = {}) {
    return {section, sub, name, Kind::Overridden, neutral, true};
}
constexpr Row set(std::string_view section, Sub sub, std::string_view name, std::string_view neutral = {}) {
    return {section, sub, name, Kind::Overridden, neutral, false};
}
constexpr Row section(std::string_view name) { return pass(name, Sub::Either, "*"); }

// The first row that matches decides; a key no row names is kept as one no value
// undoes. The neutral values are git's defaults where it has one, else a program
// that does nothing or a value that makes the step fail instead of running
// anything (`diff.external` has no value that keeps git's own diff).
constexpr auto kTable = std::to_array<Row>({
    // Drivers of any name. Every driver any configuration defines is overridden
    // as well, whatever scope defines it; these rows name the repository's own.
    runs("filter", Sub::Some, "clean", "cat"),
    runs("filter", Sub::Some, "smudge", "cat"),
    runs("filter", Sub::Some, "process", ""),
    section("filter"),
    runs("diff", Sub::Some, "textconv", "cat"),
    runs("diff", Sub::Some, "command", ""),
    runs("diff", Sub::None, "external", ""),
    section("diff"),
    runs("merge", Sub::Some, "driver", ""),
    section("merge"),
    // core: its layout and tuning keys pass, the programs it names are overridden, the rest asks.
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
    pass("core", Sub::None, "commentchar"),
    pass("core", Sub::None, "whitespace"),
    pass("core", Sub::None, "compression"),
    pass("core", Sub::None, "bigfilethreshold"),
    pass("core", Sub::None, "preloadindex"),
    pass("core", Sub::None, "longpaths"),
    pass("core", Sub::None, "sharedrepository"),
    runs("core", Sub::None, "fsmonitor"),
    runs("core", Sub::None, "pager"),
    runs("core", Sub::None, "editor"),
    runs("core", Sub::None, "sshcommand"),
    runs("core", Sub::None, "askpass"),
    runs("core", Sub::None, "gitproxy"),
    runs("core", Sub::None, "alternaterefscommand"),
    set("core", Sub::None, "hookspath"),
    // Git's defaults, and checkout's path protections on.
    set("core", Sub::None, "warnambiguousrefs", "true"),
    set("core", Sub::None, "loosecompression", "1"),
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
    {"core", Sub::None, "fscache", Kind::Asks},
    {"core", Sub::None, "usereplacerefs", Kind::Asks},
    runs("credential", Sub::Either, "helper"),
    pass("credential", Sub::Either, "username"),
    pass("credential", Sub::Either, "usehttppath"),
    set("credential", Sub::Either, "protectprotocol", "true"),
    set("credential", Sub::Either, "sanitizeprompt", "true"),
    asks("credential", Sub::Either),
    section("credentialcache"),
    section("credentialstore"),
    runs("gpg", Sub::None, "program"),
    runs("gpg", Sub::Some, "program", "gpg"),
    runs("gpg", Sub::Some, "defaultkeycommand"),
    pass("gpg", Sub::None, "format"),
    pass("gpg", Sub::None, "mintrustlevel"),
    pass("gpg", Sub::Some, "allowedsignersfile"),
    pass("gpg", Sub::Some, "revocationfile"),
    asks("gpg", Sub::Either),
    runs("pager", Sub::None, "*", "false"),
    runs("alias", Sub::None, "*", ""),
    runs("sequence", Sub::None, "editor"),
    asks("sequence", Sub::Either),
    runs("interactive", Sub::None, "difffilter", ""),
    pass("interactive", Sub::None, "singlekey"),
    asks("interactive", Sub::Either),
    // Settings for serving this repository to others.
    runs("uploadpack", Sub::None, "packobjectshook", ""),
    section("uploadpack"),
    set("protocol", Sub::Either, "allow", "never"),
    pass("protocol", Sub::None, "version"),
    asks("protocol", Sub::Either),
    asks("url", Sub::Either),
    asks("trace2", Sub::Either),
    // `git commit --trailer` and interpret-trailers run them; an empty one fails that trailer alone.
    runs("trailer", Sub::Some, "cmd", ""),
    runs("trailer", Sub::Some, "command", ""),
    section("trailer"),
    runs("instaweb", Sub::None, "httpd", ""),
    pass("instaweb", Sub::None, "browser"),
    pass("instaweb", Sub::None, "local"),
    pass("instaweb", Sub::None, "port"),
    kept("instaweb", Sub::Either),
    // Bundle URIs: where a clone or fetch downloads from first.
    kept("bundle", Sub::Either),
    // `git send-email` runs these, for each identity too; a server that is a path is a program.
    runs("sendemail", Sub::Either, "tocmd", ""),
    runs("sendemail", Sub::Either, "cccmd", ""),
    runs("sendemail", Sub::Either, "headercmd", ""),
    runs("sendemail", Sub::Either, "smtpserver", ""),
    runs("sendemail", Sub::Either, "sendmailcmd", ""),
    kept("sendemail", Sub::Either),
    // `git imap-send`: where it connects and how it logs in.
    runs("imap", Sub::None, "tunnel", ""),
    set("imap", Sub::None, "host", ""),
    set("imap", Sub::None, "port", "0"),
    set("imap", Sub::None, "sslverify", "true"),
    set("imap", Sub::None, "preformattedhtml", "false"),
    kept("imap", Sub::Either),
    // `git archive`: a format's compressor (git's own for tgz and tar.gz).
    runs("tar", Sub::Some, "command", "false"),
    pass("tar", Sub::Some, "remote"),
    pass("tar", Sub::None, "umask"),
    runs("guitool", Sub::Some, "cmd", ""),
    set("guitool", Sub::Some, "confirm", "false"),
    set("guitool", Sub::Some, "needsfile", "false"),
    set("guitool", Sub::Some, "noconsole", "false"),
    set("guitool", Sub::Some, "norescan", "false"),
    set("guitool", Sub::Some, "revunmerged", "false"),
    kept("guitool", Sub::Either),
    // git-lfs reads every scope git lists: its agents and extensions run, its endpoints connect.
    pass("lfs", Sub::None, "repositoryformatversion"),
    runs("lfs", Sub::Some, "path", ""),
    runs("lfs", Sub::Some, "clean", ""),
    runs("lfs", Sub::Some, "smudge", ""),
    runs("lfs", Sub::None, "standalonetransferagent", ""),
    kept("lfs", Sub::Either),
    // How git connects over http: a proxy receives the person's credentials, the TLS
    // settings decide whom git trusts. The proxy's reset is the person's own.
    set("http", Sub::Either, "proxy", ""),
    set("http", Sub::Either, "proxyauthmethod", "anyauth"),
    set("http", Sub::Either, "proxysslcertpasswordprotected", "false"),
    set("http", Sub::Either, "emptyauth", "auto"),
    set("http", Sub::Either, "delegation", "none"),
    set("http", Sub::Either, "extraheader", ""),  // an empty value clears the list
    set("http", Sub::Either, "cookiefile", ""),
    set("http", Sub::Either, "savecookies", "false"),
    set("http", Sub::Either, "curloptresolve", ""),  // an empty value clears the list
    set("http", Sub::Either, "sslversion", ""),
    set("http", Sub::Either, "sslcipherlist", ""),
    set("http", Sub::Either, "sslverify", "true"),
    set("http", Sub::Either, "sslcertpasswordprotected", "false"),
    set("http", Sub::Either, "schannelcheckrevoke", "true"),
    set("http", Sub::Either, "schannelusesslcainfo", "false"),
    set("http", Sub::Either, "ssltry", "false"),
    set("http", Sub::Either, "followredirects", "initial"),
    pass("http", Sub::Either, "maxrequests"),
    pass("http", Sub::Either, "minsessions"),
    pass("http", Sub::Either, "postbuffer"),
    pass("http", Sub::Either, "lowspeedlimit"),
    pass("http", Sub::Either, "lowspeedtime"),
    pass("http", Sub::Either, "noepsv"),
    pass("http", Sub::Either, "useragent"),
    pass("http", Sub::Either, "version"),
    pass("http", Sub::None, "receivepack"),
    pass("http", Sub::None, "uploadpack"),
    pass("http", Sub::None, "getanyfile"),
    // Client certificates and trust files: no value is git's default.
    kept("http", Sub::Either),
    runs("web", Sub::None, "browser", ""),
    asks("web", Sub::Either),
    runs("mergetool", Sub::Some, "cmd", ""),
    runs("mergetool", Sub::Some, "path", ""),
    pass("mergetool", Sub::Some, "trustexitcode"),
    pass("mergetool", Sub::Some, "hideresolved"),
    pass("mergetool", Sub::Some, "hasoutput"),
    pass("mergetool", Sub::Some, "useautomerge"),
    pass("mergetool", Sub::Some, "layout"),
    pass("mergetool", Sub::None, "hideresolved"),
    pass("mergetool", Sub::None, "keepbackup"),
    pass("mergetool", Sub::None, "keeptemporaries"),
    pass("mergetool", Sub::None, "prompt"),
    pass("mergetool", Sub::None, "writetotemp"),
    asks("mergetool", Sub::Either),
    runs("difftool", Sub::Some, "cmd", ""),
    runs("difftool", Sub::Some, "path", ""),
    pass("difftool", Sub::Either, "trustexitcode"),
    pass("difftool", Sub::None, "prompt"),
    asks("difftool", Sub::Either),
    runs("browser", Sub::Some, "cmd", ""),
    runs("browser", Sub::Some, "path", ""),
    asks("browser", Sub::Either),
    runs("man", Sub::Some, "cmd", ""),
    runs("man", Sub::Some, "path", ""),
    pass("man", Sub::None, "viewer"),
    asks("man", Sub::Either),
    {"remote", Sub::Some, "vcs", Kind::Asks},
    runs("remote", Sub::Some, "uploadpack", "git-upload-pack"),
    runs("remote", Sub::Some, "receivepack", "git-receive-pack"),
    // A repository's proxy would receive the person's credentials.
    set("remote", Sub::Some, "proxy", ""),
    set("remote", Sub::Some, "proxyauthmethod", "anyauth"),
    pass("remote", Sub::Some, "url"),
    pass("remote", Sub::Some, "pushurl"),
    pass("remote", Sub::Some, "fetch"),
    pass("remote", Sub::Some, "push"),
    pass("remote", Sub::Some, "mirror"),
    pass("remote", Sub::Some, "partialclonefilter"),
    pass("remote", Sub::Some, "promisor"),
    pass("remote", Sub::Some, "prune"),
    pass("remote", Sub::Some, "prunetags"),
    pass("remote", Sub::Some, "skipdefaultupdate"),
    pass("remote", Sub::Some, "skipfetchall"),
    pass("remote", Sub::Some, "tagopt"),
    pass("remote", Sub::None, "pushdefault"),
    // GitHub's command line keeps which remote is the base repository here.
    pass("remote", Sub::Some, "gh-resolved"),
    // "!command" runs it on `git submodule update`.
    runs("submodule", Sub::Some, "update", "none"),
    section("submodule"),
    // Templates copy hooks into every repository a clone or init makes.
    runs("init", Sub::None, "templatedir", ""),
    section("init"),
    // Sections whose keys run nothing and reach no other host.
    section("add"), section("advice"), section("am"), section("apply"), section("author"),
    section("blame"), section("branch"), section("checkout"), section("clean"), section("clone"),
    section("color"), section("column"), section("commit"), section("commitgraph"), section("committer"),
    section("completion"), section("extensions"), section("fastimport"), section("feature"), section("fetch"),
    section("format"), section("fsck"), section("fsmonitor"), section("gc"), section("gitcvs"),
    section("gitweb"), section("grep"), section("gui"), section("help"), section("i18n"),
    section("include"), section("includeif"), section("index"), section("log"), section("lsrefs"),
    section("mailinfo"), section("mailmap"), section("maintenance"), section("notes"), section("pack"),
    section("pretty"), section("pull"), section("push"), section("rebase"), section("receive"),
    section("remotes"), section("repack"), section("rerere"), section("revert"), section("safe"),
    section("showbranch"), section("sparse"), section("splitindex"), section("ssh"), section("stash"),
    section("status"), section("tag"), section("transfer"), section("uploadarchive"),
    section("uploadpackfilter"), section("user"), section("versionsort"), section("worktree"),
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
        if (key.name == "worktree" && place == GitConfigPlace::OwnLayout) return {Kind::Passes};
        if (key.name == "fsmonitor" && key.value && means_false(*key.value)) return {Kind::Passes};
    }
    // Only "!command" runs a program; checkout, rebase, merge and none are git's own.
    if (key.section == "submodule" && key.subsection && key.name == "update" && key.value &&
        !util::trim_ascii_space(*key.value).starts_with('!'))
        return {Kind::Passes};
    for (const auto& row : kTable) {
        if (!matches(row, key)) continue;
        GitKeyVerdict verdict{row.kind, std::string(row.neutral), row.runs_program};
        if (row.kind != Kind::Overridden) return verdict;
        std::string dotted(key.section);
        if (key.subsection) dotted += fmt::format(".{}", *key.subsection);
        dotted += fmt::format(".{}", key.name);
        if (const auto fixed = git::fixed_value(dotted)) verdict.neutral = std::string(*fixed);
        if (key.section == "tar" && (*key.subsection == "tgz" || *key.subsection == "tar.gz")) verdict.neutral = "gzip -cn";
        return verdict;
    }
    return {.kind = Kind::Kept, .unknown = true};
}

bool is_driver_key(const GitKey& key) {
    return key.subsection && (key.section == "filter" || key.section == "diff" || key.section == "merge");
}

}  // namespace orvik::trust
