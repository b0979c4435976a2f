// The completion scripts loaded into real bash, zsh, fish and elvish and asked for completions; PowerShell's as text.
#include "completion/completion.hpp"

#include "platform/process.hpp"
#include "support/prerequisites.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace orvik::cli {
namespace {

using Words = std::set<std::string>;

// The name is passed as $1 instead of being spliced into the command text; the second "sh" fills
// $0. If sh itself cannot be run, the program counts as absent.
bool have(const std::string& program) {
    auto out = platform::run_and_capture({"sh", "-c", "command -v \"$1\"", "sh", program});
    return out && out->exit_code == 0;
}

// Collects output into a set, so order and duplicates do not matter to the tests. With a cut
// character, each line ends before its first occurrence: cutting at a tab leaves "--help" from
// "--help<tab>Print help". The default '\0' means no cut. Empty lines are dropped, so a shell that
// prints one blank line for no candidates yields an empty set.
Words lines_of(const std::string& text, char cut = '\0') {
    Words out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Output that passed through a pseudo-terminal, as zsh's does, ends its lines in "\r\n",
        // and getline removes only the '\n'. A leftover '\r' would make "chat\r" differ from
        // "chat".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (cut && line.find(cut) != std::string::npos) line.resize(line.find(cut));
        if (!line.empty()) out.insert(line);
    }
    return out;
}

// "orvik --provider " -> {"orvik", "--provider", ""}.
std::vector<std::string> words_of(const std::string& line) {
    // The result is never empty: even an empty line gives one empty word, so callers may use
    // back(). A trailing empty word tells the completer that the cursor stands after a space.
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        const auto space = line.find(' ', start);
        words.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) return words;
        start = space + 1;
    }
}

// Runs a shell and returns its output lines as candidates. A process that cannot be run records a
// failure and returns an empty set, which by itself would satisfy every must_not check. A nonzero
// exit is also recorded, but the output is still parsed.
Words run(const std::vector<std::string>& argv, const std::filesystem::path& cwd, char cut = '\0') {
    platform::CaptureOptions options;
    options.cwd = cwd;
    // Bounds a shell that would otherwise wait for input forever.
    options.timeout = std::chrono::seconds(20);
    auto out = platform::run_and_capture(argv, options);
    if (!out) {
        ADD_FAILURE() << out.error().message;
        return {};
    }
    EXPECT_EQ(out->exit_code, 0) << out->stderr_data;
    return lines_of(out->stdout_data, cut);
}

// The zsh side: an interactive zsh on a zpty completes the line while compadd
// is wrapped to print every candidate; the common way to test zsh completions.
constexpr std::string_view kZshCapture = R"ZSH(zmodload zsh/zpty || exit 1
zpty z zsh -f -i
local line
setopt rcquotes
() {
    zpty -w z source $1
    repeat 4; do
        zpty -r z line
        [[ $line == ok* ]] && return
    done
    echo 'error initializing.' >&2
    exit 2
} =( <<< '
PROMPT=
fpath=($ORVIK_TEST_FPATH $fpath)
autoload compinit
compinit -u -d $HOME/.zcompdump_capture
bindkey ''^M'' undefined
bindkey ''^J'' undefined
bindkey ''^I'' complete-word
null-line () { echo -E - $''\0'' }
compprefuncs=( null-line )
comppostfuncs=( null-line exit )
zstyle '':completion:*'' list-grouped false
zstyle '':completion:*'' insert-tab false
zstyle '':completion:*'' list-separator ''''
zmodload zsh/zutil
compadd () {
    if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
        builtin compadd "$@"
        return $?
    fi
    typeset -a __hits __dscr __tmp
    if (( $@[(I)-d] )); then
        __tmp=${@[$[${@[(i)-d]}+1]]}
        if [[ $__tmp == \(* ]]; then
            eval "__dscr=$__tmp"
        else
            __dscr=( "${(@P)__tmp}" )
        fi
    fi
    builtin compadd -A __hits -D __dscr "$@"
    setopt localoptions norcexpandparam extendedglob
    typeset -A apre hpre hsuf asuf
    zparseopts -E P:=apre p:=hpre S:=asuf s:=hsuf
    [[ -n $__hits ]] || return
    for i in {1..$#__hits}; do
        echo -E - $IPREFIX$apre$hpre$__hits[$i]$hsuf$asuf
    done
}
echo ok')
zpty -w z "$*"$'\t'
integer tog=0
while zpty -r z; do :; done | while IFS= read -r line; do
    if [[ $line == *$'\0\r' ]]; then
        (( tog++ )) && return 0 || continue
    fi
    (( tog )) && echo -E - $line
done
return 2
)ZSH";

// A stand-in for elvish's interactive edit: module, so the script's
// arg-completer can be called from a plain elvish process.
constexpr std::string_view kElvishStub =
    "var edit: = (ns [&completion:=(ns [&arg-completer=[&]]) &complex-candidate~={|c &display=''| put $c} "
    "&complete-filename~={|p| put FILES}])\n";

// Each helper takes a typed line, writes the generated script into the temporary directory, has
// the real shell complete the line and returns the candidates as a set. The helpers differ only in
// how they imitate the shell's interactive completion.
class ShellCompletion : public testing::Test {
protected:
    // This file is the evidence of file completion: it must appear after --cwd and must not appear
    // after --provider.
    void SetUp() override { dir_.write("marker.txt", "x"); }

    // Sets by hand the variables that bash fills during interactive completion, then calls _orvik
    // directly. "orvik chat -" gives three COMP_WORDS and a COMP_CWORD of 2. The options of the
    // complete builtin play no part here, so file names must come from the function itself.
    Words bash(const std::string& line) {
        const auto script = dir_.write("orvik.bash", completion_script(Shell::Bash));
        std::vector<std::string> argv = {"bash", "--norc", "--noprofile", "-c",
                                         "source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
                                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orvik; "
                                         "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                         "bash", script.string()};
        // Each word is its own argument, so an empty last word survives as an array element.
        for (auto& w : words_of(line)) argv.push_back(w);
        return run(argv, dir_.path());
    }

    // zsh autoloads a completion function by file name, so the file must be called _orvik. The
    // line goes to the driver whole, which types it into the inner zsh and follows it with a tab.
    Words zsh(const std::string& line) {
        dir_.write("fpath/_orvik", completion_script(Shell::Zsh));
        const auto driver = dir_.write("capture.zsh", kZshCapture);
        // The inner zsh reads this variable to extend its fpath, so the guard has to outlive the
        // run below.
        test::EnvGuard fpath("ORVIK_TEST_FPATH", (dir_.path() / "fpath").string());
        return run({"zsh", "-f", driver.string(), line}, dir_.path());
    }

    // "complete -C" prints each candidate with a tab and its description; cutting at the tab
    // leaves the bare word.
    Words fish(const std::string& line) {
        const auto script = dir_.write("orvik.fish", completion_script(Shell::Fish));
        return run({"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script.string(), line},
                   dir_.path(), '\t');
    }

    // Calls the registered completer as a function, with the words after the script path arriving
    // as $args.
    Words elvish(const std::string& line) {
        // The stub has to come first: the generated script assigns into
        // edit:completion:arg-completer, and the last line then reads the completer back from
        // there.
        const std::string body = std::string(kElvishStub) + completion_script(Shell::Elvish) +
                                 "\n$edit:completion:arg-completer[orvik] $@args | each {|c| echo $c }\n";
        const auto script = dir_.write("orvik.elv", body);
        std::vector<std::string> argv = {"elvish", "-norc", script.string()};
        const auto words = words_of(line);
        argv.insert(argv.end(), words.begin(), words.end());
        // The editor keeps the candidates that start with the typed word; do as it does.
        Words offered;
        // Without this filter "orvik --prov" could report --model, which its case forbids. An
        // empty last word lets everything through.
        for (const auto& w : run(argv, dir_.path()))
            if (w.starts_with(words.back())) offered.insert(w);
        return offered;
    }

    // Holds the scripts and is also the working directory of each shell, so file candidates come
    // from here.
    test::TempDir dir_{"orvik-completion"};
};

// Candidates named in neither set are ignored, so a new option does not break existing cases.
struct Case {
    std::string line;
    Words must;
    Words must_not;
};

// What every shell must offer after the typed line.
const Case kCases[] = {
    {"orvik --prov", {"--provider"}, {"--model", "chat"}},
    {"orvik --provider ", {"deepseek", "mock"}, {"chat", "--model", "marker.txt"}},
    {"orvik ", {"chat", "completion", "serve", "help"}, {}},
    {"orvik -", {"-q", "--quiet", "-v", "--verbose", "-h", "--help", "-V", "--version", "--config",
                 "--no-validate-schema", "--max-iterations", "--api-key", "--cwd"}, {}},
    {"orvik completion ", {"bash", "elvish", "fish", "powershell", "zsh"}, {"chat"}},
    {"orvik chat -", {"--config", "--help", "-h"}, {"--model", "-V", "--version", "-q"}},
    {"orvik fix ", {}, {"chat", "serve"}},
    {"orvik --model chat ", {"chat", "serve"}, {}},
    {"orvik -- ", {}, {"chat", "serve"}},
    {"orvik help ", {"chat", "completion", "serve"}, {}},
    {"orvik --cwd ", {}, {"chat", "deepseek"}},
};

// EXPECT rather than ASSERT, so one run reports all wrong words, each with its shell and typed
// line.
void check(const std::string& shell, const Case& c, const Words& got) {
    for (const auto& w : c.must) EXPECT_TRUE(got.contains(w)) << shell << " '" << c.line << "' lacks " << w;
    for (const auto& w : c.must_not) EXPECT_FALSE(got.contains(w)) << shell << " '" << c.line << "' offers " << w;
}

// Bash has no ORVIK_NEEDS line, so a missing bash fails this test.
TEST_F(ShellCompletion, Bash) {
    for (const auto& c : kCases) check("bash", c, bash(c.line));
    EXPECT_TRUE(bash("orvik --cwd ").contains("marker.txt"));
    // COMP_WORDBREAKS splits "--provider=de" into three words.
    EXPECT_EQ(bash("orvik --provider = de"), (Words{"deepseek"}));
    // Here the whole typed word is replaced, so the candidate must carry the "--provider=" prefix;
    // in the split form above only the value is replaced.
    EXPECT_EQ(bash("orvik --provider=m"), (Words{"--provider=mock"}));
    // The helper bypasses registration, so that line is checked as text. The newlines on both
    // sides require it to stand alone.
    EXPECT_NE(completion_script(Shell::Bash).find("\ncomplete -F _orvik -o bashdefault -o default orvik\n"),
              std::string::npos);
}

TEST_F(ShellCompletion, Zsh) {
    ORVIK_NEEDS(have("zsh"), "zsh");
    // compinit looks for the #compdef tag on the first line, so nothing may precede it.
    EXPECT_TRUE(completion_script(Shell::Zsh).starts_with("#compdef orvik\n"));
    for (const auto& c : kCases) check("zsh", c, zsh(c.line));
    EXPECT_TRUE(zsh("orvik --cwd ").contains("marker.txt"));
}

TEST_F(ShellCompletion, Fish) {
    ORVIK_NEEDS(have("fish"), "fish");
    for (const auto& c : kCases) check("fish", c, fish(c.line));
    EXPECT_TRUE(fish("orvik --cwd ").contains("marker.txt"));
    std::istringstream lines(completion_script(Shell::Fish));
    for (std::string line; std::getline(lines, line);) {
        // Only lines that begin with the command are checked; each must name orvik, so that no
        // rule applies to another program.
        if (line.starts_with("complete")) {
            EXPECT_TRUE(line.starts_with("complete -c orvik ")) << line;
        }
    }
}

TEST_F(ShellCompletion, Elvish) {
    ORVIK_NEEDS(have("elvish"), "elvish");
    // The stub accepts the assignment as a plain map entry, so the exact registration line is also
    // checked as text.
    EXPECT_NE(completion_script(Shell::Elvish).find("\nset edit:completion:arg-completer[orvik] = "),
              std::string::npos);
    for (const auto& c : kCases) check("elvish", c, elvish(c.line));
    // The name comes from the stub's complete-filename~, not from the directory: it shows that the
    // script hands path values to elvish's file completion.
    EXPECT_TRUE(elvish("orvik --cwd ").contains("FILES"));
}

// No PowerShell is run, so this shows that the pieces are present in the script, not that its word
// walk works.
TEST(PowershellCompletion, RegistersANativeCompleterForTheWholeDefinition) {
    const std::string script = completion_script(Shell::Powershell);
    EXPECT_NE(script.find("\nRegister-ArgumentCompleter -Native -CommandName 'orvik' -ScriptBlock {\n"),
              std::string::npos);
    // The quotes are part of the search, so '-q' must occur as a whole literal and cannot match
    // inside another word.
    for (const char* word : {"'--provider'", "'--max-iterations'", "'-q'", "'--quiet'", "'-V'", "'--config'", "'chat'",
                             "'completion'", "'serve'", "'help'", "'deepseek'", "'mock'", "'powershell'", "'elvish'"})
        EXPECT_NE(script.find(word), std::string::npos) << word;
    // Braces must balance or PowerShell refuses the whole script.
    EXPECT_EQ(std::count(script.begin(), script.end(), '{'), std::count(script.begin(), script.end(), '}'));
    // Raw characters are counted, including those in help texts and script comments, so an
    // unpaired parenthesis in an option's help also fails here.
    EXPECT_EQ(std::count(script.begin(), script.end(), '('), std::count(script.begin(), script.end(), ')'));
}

}  // namespace
}  // namespace orvik::cli
