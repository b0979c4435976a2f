// Tests for the one table of git keys: every key git lists has a rule, and only reviewed keys pass.
#include "trust/git_key_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "git/guard.hpp"
#include "platform/process.hpp"
#include "util/ascii.hpp"

namespace orvik::trust {
namespace {

using Kind = GitKeyVerdict::Kind;

// A dotted key split as git reports it: section and name lower-cased, the subsection as written.
struct Parsed {
    // Owns the text that a `GitKey` only views: section and name are never absent, while a missing
    // subsection (nullopt) differs from an empty one, as it does in `GitKey`.
    std::string section, name;
    std::optional<std::string> subsection;
    std::optional<std::string> value;
    // The result holds views into this object's strings, so the `Parsed` must outlive every use of
    // the key; callers keep it in a named variable or loop reference while `judge_git_key` runs.
    GitKey key() const { return {section, subsection, name, value}; }
};

// Splits at the first and last dot, since a subsection may hold dots of its own:
// `tar.tar.gz.command` gives `tar`, `tar.gz` and `command`. Text without a dot becomes both
// section and name.
Parsed parse_dotted(std::string_view dotted, std::optional<std::string> value = std::nullopt) {
    const auto first = dotted.find('.'), last = dotted.rfind('.');
    Parsed p{util::ascii_lower(dotted.substr(0, first)), util::ascii_lower(dotted.substr(last + 1)), std::nullopt,
             std::move(value)};
    if (first != last) p.subsection = std::string(dotted.substr(first + 1, last - first - 1));
    return p;
}

// Without a value the key is judged as a bare key, so a row that decides by value needs the second
// argument.
GitKeyVerdict judge_dotted(std::string_view dotted, std::optional<std::string> value = std::nullopt) {
    const auto p = parse_dotted(dotted, std::move(value));
    return judge_git_key(p.key(), GitConfigPlace::Repository);
}

// Whole sections reviewed as running nothing and reaching no other host.
const std::set<std::string> kPassingSections = {
    "add", "advice", "am", "apply", "author", "blame", "branch", "checkout", "clean", "clone", "color", "column",
    "commit", "commitgraph", "committer", "completion", "credentialcache", "credentialstore", "extensions",
    "fastimport", "feature", "fetch", "format", "fsck", "fsmonitor", "gc", "gitcvs", "gitweb", "grep", "gui", "help",
    "i18n", "include", "includeif", "index", "log", "lsrefs", "mailinfo", "mailmap", "maintenance", "notes", "pack",
    "pretty", "pull", "push", "rebase", "receive", "remotes", "repack", "rerere", "revert", "safe", "showbranch",
    "sparse", "splitindex", "ssh", "stash", "status", "submodule", "tag", "trailer", "transfer", "uploadarchive",
    "uploadpack", "uploadpackfilter", "user", "versionsort", "worktree"};
// Keys of the other sections reviewed as running nothing and reaching no other host
// ("<>" for any subsection); a driver's keys other than its program.
const std::set<std::string> kPassingKeys = {
    "core.abbrev", "core.autocrlf", "core.bare", "core.bigfilethreshold", "core.checkstat", "core.commentchar",
    "core.commitgraph", "core.compression", "core.eol", "core.filemode", "core.fsmonitorhookversion",
    "core.ignorecase", "core.logallrefupdates", "core.longpaths", "core.multipackindex", "core.precomposeunicode",
    "core.preloadindex", "core.quotepath", "core.repositoryformatversion", "core.safecrlf", "core.sharedrepository",
    "core.sparsecheckout", "core.sparsecheckoutcone", "core.splitindex", "core.symlinks", "core.trustctime",
    "core.untrackedcache", "core.whitespace", "credential.username", "credential.<>.username",
    "credential.usehttppath", "credential.<>.usehttppath", "diff.<>.binary", "diff.<>.cachetextconv",
    "diff.<>.wordregex", "diff.<>.xfuncname", "difftool.prompt", "difftool.trustexitcode", "filter.<>.required",
    "gpg.format", "gpg.mintrustlevel", "gpg.<>.allowedsignersfile", "gpg.<>.revocationfile", "http.lowspeedlimit",
    "http.lowspeedtime", "http.maxrequests", "http.minsessions", "http.noepsv", "http.postbuffer", "http.useragent",
    "http.version", "http.<>.lowspeedlimit", "http.<>.lowspeedtime", "http.<>.maxrequests", "http.<>.minsessions",
    "http.<>.noepsv", "http.<>.postbuffer", "http.<>.useragent", "http.<>.version", "init.defaultbranch",
    "instaweb.browser", "instaweb.local", "instaweb.port", "interactive.singlekey", "man.viewer", "merge.<>.name",
    "merge.<>.recursive", "mergetool.hideresolved", "mergetool.keepbackup", "mergetool.keeptemporaries",
    "mergetool.prompt", "mergetool.writetotemp", "mergetool.<>.hasoutput", "mergetool.<>.hideresolved",
    "mergetool.<>.layout", "mergetool.<>.trustexitcode", "mergetool.<>.useautomerge", "protocol.version",
    "remote.pushdefault", "remote.<>.fetch", "remote.<>.gh-resolved", "remote.<>.mirror", "remote.<>.partialclonefilter",
    "remote.<>.promisor", "remote.<>.prune", "remote.<>.prunetags", "remote.<>.push", "remote.<>.pushurl",
    "remote.<>.skipdefaultupdate", "remote.<>.skipfetchall", "remote.<>.tagopt", "remote.<>.url", "tar.umask"};

// Looks a key up in the lists above, which are kept by hand apart from the table, so a row that
// starts to pass a key fails the test until the key is added here too.
bool reviewed_passing(const Parsed& p) {
    if (kPassingSections.contains(p.section)) return true;
    // `diff.*` and `merge.*` keys without a subsection are the commands' options.
    if ((p.section == "diff" || p.section == "merge") && !p.subsection) return true;
    // Any subsection is folded to `<>`, so `gpg.ssh.allowedsignersfile` is looked up as
    // `gpg.<>.allowedsignersfile`, while `tar.umask` is looked up as it stands. A key reviewed
    // both with and without a subsection, such as `http.version`, needs two entries.
    const std::string name = p.section + (p.subsection ? ".<>." : ".") + p.name;
    return kPassingKeys.contains(name);
}

// `git help --config` of the git on the machine: every key it documents, with
// `<url>`, `<name>`, `*` and the like for a subsection or name of any spelling.
std::vector<std::string> listed_keys() {
    auto ran = platform::run_and_capture({"git", "help", "--config"}, {});
    // A git that cannot be run or exits with an error gives an empty list, which the caller turns
    // into a skipped test, not a failed one.
    if (!ran || ran->exit_code != 0) return {};
    std::vector<std::string> out;
    std::string_view text = ran->stdout_data;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = util::trim_ascii_space(text.substr(0, end));
        // The last line may lack a newline: `npos + 1` would wrap to 0, remove nothing and loop
        // forever, so the whole rest is dropped instead.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A key has a dot and no space inside; this drops headings, sentences and blank lines in
        // git's output.
        if (line.find('.') == std::string_view::npos || line.find(' ') != std::string_view::npos) continue;
        out.emplace_back(line);
    }
    return out;
}

// A listed key with samples for its patterns; a `<x>.*` pattern stands for every
// name the section lists, each under a sample subsection.
std::vector<Parsed> key_samples(const std::string& listed, const std::vector<std::string>& all) {
    std::string key = listed;
    const bool url = key.find("<url>") != std::string::npos;
    for (auto at = key.find('<'); at != std::string::npos; at = key.find('<')) {
        const auto close = key.find('>', at);
        key.replace(at, close - at + 1, url ? "https://example.com/" : "x");
    }
    auto p = parse_dotted(key);
    if (p.name != "*") return {p};
    // A wildcard directly under the section, as `advice.*` would be, has no listed names to
    // borrow, so one made-up name stands for it.
    if (!p.subsection) return {parse_dotted(p.section + ".x")};
    std::vector<Parsed> out;
    for (const auto& other : all) {
        auto q = parse_dotted(other);
        if (q.section != p.section || q.subsection || q.name == "*") continue;
        q.subsection = p.subsection;
        out.push_back(q);
    }
    // A section with no plain keys still gets one sample, so that its pattern is not passed over
    // without a check.
    if (out.empty()) out.push_back(parse_dotted(p.section + "." + *p.subsection + ".x"));
    return out;
}

TEST(GitKeyTable, EveryKeyGitListsHasARuleAndOnlyReviewedKeysPass) {
    const auto keys = listed_keys();
    if (keys.empty()) GTEST_SKIP() << "git help --config lists nothing here";
    // Guards the parsing above: if git's output changed shape and most lines were dropped, the
    // loop would check little and still succeed.
    EXPECT_GT(keys.size(), 500u);
    for (const auto& listed : keys) {
        for (const auto& sample : key_samples(listed, keys)) {
            const auto verdict = judge_git_key(sample.key(), GitConfigPlace::Repository);
            const std::string shown = listed + " as " + sample.section + "." + sample.subsection.value_or("") + "." + sample.name;
            EXPECT_FALSE(verdict.unknown) << shown << ": a key git lists that no row names";
            // Checked one way only: a reviewed key that the table does not pass is no failure
            // here. The samples carry no value, so verdicts that hang on one are tested separately
            // below.
            if (verdict.kind == Kind::Passes) {
                EXPECT_TRUE(reviewed_passing(sample)) << shown << " passes unreviewed";
            }
        }
    }
}

// Any verdict but Passes satisfies the first loop; the lines after it pin the exact neutral value
// or flag where that matters.
TEST(GitKeyTable, ProgramsConnectionsAndAuthenticationDoNotPass) {
    for (const char* key : {"tar.tgz.command", "tar.zz.command", "imap.tunnel", "imap.host", "sendemail.sendmailcmd",
                            "sendemail.work.smtpserver", "sendemail.to", "guitool.x.cmd", "http.proxy",
                            "http.https://github.com/.proxy", "http.sslverify", "http.sslcainfo", "http.sslcapath",
                            "http.curloptresolve", "http.extraheader", "http.https://h/.cookiefile", "http.sslcert",
                            "lfs.customtransfer.x.path", "lfs.extension.x.clean", "lfs.url", "credential.helper",
                            "credential.https://h/.helper", "remote.origin.proxy", "protocol.file.allow",
                            "gpg.ssh.program", "init.templatedir", "svn-remote.svn.url", "core.unknownkey"})
        EXPECT_NE(judge_dotted(key).kind, Kind::Passes) << key;
    // The neutral value has to keep archives working as git's built-in `gzip -cn` does, for both
    // spellings of the format, the second with a dot in its subsection.
    EXPECT_EQ(judge_dotted("tar.tgz.command").neutral, "gzip -cn");
    EXPECT_EQ(judge_dotted("tar.tar.gz.command").neutral, "gzip -cn");
    EXPECT_EQ(judge_dotted("http.sslverify").neutral, "true");
    // A key with no row must be flagged as unknown, besides not passing.
    EXPECT_TRUE(judge_dotted("svn-remote.svn.url").unknown);
    // Benign keys a plain clone may carry pass, in any scope of the repository.
    for (const char* key : {"gpg.ssh.allowedsignersfile", "credential.https://h/.username", "credential.usehttppath",
                            "interactive.singlekey", "mergetool.keepbackup", "difftool.prompt",
                            "mergetool.x.trustexitcode", "core.longpaths", "core.sharedrepository", "core.commentchar",
                            "core.whitespace", "core.compression", "core.bigfilethreshold", "core.preloadindex",
                            "protocol.version", "status.submodulesummary", "diff.submodule", "submodule.x.ignore",
                            "gpg.format", "remote.origin.url", "branch.main.remote", "user.signingkey",
                            "submodule.x.url", "commit.gpgsign", "lfs.repositoryformatversion"})
        EXPECT_EQ(judge_dotted(key).kind, Kind::Passes) << key;
    // The same key gets two verdicts by its value: `rebase` is a plain mode, while git runs what
    // follows a leading `!` as a shell command.
    EXPECT_EQ(judge_dotted("submodule.x.update", "rebase").kind, Kind::Passes);
    EXPECT_EQ(judge_dotted("submodule.x.update", "!sh x").kind, Kind::Overridden);
    // Overridden, yet no program: the prompt says so.
    for (const char* key : {"remote.origin.proxy", "protocol.file.allow"}) {
        EXPECT_EQ(judge_dotted(key).kind, Kind::Overridden) << key;
        EXPECT_FALSE(judge_dotted(key).runs_program) << key;
    }
}

// Mended: the fixed set and the table disagreed on `gpg.ssh.program` and
// `gpg.x509.program`, and approved git signed with gpg for an ssh key.
TEST(GitKeyTable, TheFixedOverridesAndTheTableAreOneTable) {
    // A default guard carries the fixed overrides, the ones set before any repository's
    // configuration is read.
    const git::GitGuard fixed;
    for (const auto& o : fixed.overrides()) {
        const auto verdict = judge_dotted(o.key);
        // Keys that the table judges otherwise are left out, as only an overridden key has a
        // neutral value to compare.
        if (verdict.kind == Kind::Overridden) {
            EXPECT_EQ(verdict.neutral, o.value) << o.key;
        }
    }
    // Stated outright, since the loop compares only keys the fixed set holds. Each signature
    // format needs its own program: `gpg` in place of `ssh-keygen` could not sign with an ssh key.
    EXPECT_EQ(judge_dotted("gpg.ssh.program").neutral, "ssh-keygen");
    EXPECT_EQ(judge_dotted("gpg.x509.program").neutral, "gpgsm");
    EXPECT_EQ(judge_dotted("gpg.openpgp.program").neutral, "gpg");
    EXPECT_EQ(judge_dotted("gpg.program").neutral, "gpg");
}

}  // namespace
}  // namespace orvik::trust
