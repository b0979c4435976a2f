/*
 * Pins down, with command texts and the exact verdict wording expected for them, which Bash
 * commands pass unasked and why the others are refused. Most tests hand a table to one helper that
 * calls the one-argument analysis and compares whole strings, so those verdicts are reached in the
 * test process's own working directory and environment. The locale test builds a small directory
 * tree and passes a site of its own, because its verdicts depend on which file a program name
 * leads to. The last two tests look beneath the verdict, at the parsed parts of one command and at
 * the submodule question. The commands are only analysed, and the tests share no state, so their
 * order does not matter.
 */
#include "bash_security/analyzer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <string>

#include "bash_security/path_reach.hpp"
#include "support/temp_dir.hpp"

namespace orvik::bash_security {
namespace {

// One table row. Both members are views, so the text behind them must outlive the run_table call.
// String literals do so by nature; text built at run time needs a named string that stays
// unchanged while the table is in use, as in DeepNesting.
struct Case {
    // Made from a plain literal, the view ends at the first NUL byte. A row meant to hold a NUL
    // needs an explicit length, for example std::string_view("ls\0x", 4), or the test would judge
    // just "ls".
    std::string_view command;
    std::string_view reason;  // empty: runs without approval
};

// Judges each row and goes on after a mismatch, so one run shows all failing rows of a table. The
// failure location is inside this helper and not at the row, which is why the command text is
// added to the message.
void run_table(std::span<const Case> cases) {
    for (const auto& c : cases) {
        const auto verdict = analyze_bash_command(c.command);
        // A missing verdict is turned into an empty string so that it can be compared with the
        // empty reason of a passing row. The comparison is on the full text: rewording a reason in
        // the analysis breaks the rows that quote it.
        EXPECT_EQ(verdict.value_or(""), c.reason) << "command: " << c.command;
    }
}

// The analysis as the Parts describe it, read-only examples and refusals alike.
TEST(AnalyzeBashCommand, BaseRules) {
    const Case cases[] = {
        {"", ""},
        {"  \t ", ""},
        {"ls -la", ""},
        {"git status", ""},
        {"git log --oneline", ""},
        {"grep -rn foo src", ""},
        {"find . -name x", ""},
        {"sed -n 1p f", ""},
        {"test -f x", ""},
        {"FOO=1 ls", ""},
        {"echo a\tb", ""},
        {"ls \\\n -l", ""},
        {"echo 'a*b'", ""},
        {"a=b ls", ""},
        {"echo = x", ""},
        {"ls 2>&1", ""},
        {"ls >&-", ""},
        {"ls # rm -rf /", ""},
        {"ls\rpwd", "contains control characters"},
        {"ls\x01", "contains control characters"},
        {"ls\u00a0-la", "contains invisible unicode whitespace"},
        {"ls\u200b", "contains invisible unicode whitespace"},
        {"ls ~[x]", "contains zsh dynamic named directory expansion"},
        {"echo =ls", "contains zsh equals expansion (=cmd)"},
        {"=ls", "contains zsh equals expansion (=cmd)"},
        {"echo \u00e9 =ls", "contains zsh equals expansion (=cmd)"},
        {"ls foo\\ bar", "contains backslash-escaped whitespace"},
        {"ls\\\n-l", "contains backslash-escaped whitespace"},
        {"echo a\\\\ b", "contains backslash-escaped whitespace"},
        {"if then fi ((", "parse produced ERROR nodes"},
        {"echo $(whoami)", "contains disallowed construct: command_substitution"},
        {"for x in a; do echo $(ls); done", "contains disallowed construct: command_substitution"},
        {"(ls)", "contains disallowed construct: subshell"},
        {"[[ -f x ]]", "contains disallowed construct: test_command"},
        {"cat <<< hi", "contains disallowed construct: herestring_redirect"},
        {"echo $'a'", "contains disallowed construct: ansi_c_string"},
        {"echo ${HOME}", "contains disallowed construct: expansion"},
        {"ls *.txt", "contains glob or brace expansion"},
        {"ls a?", "contains glob or brace expansion"},
        {"echo {a,b}", "contains glob or brace expansion"},
        {"ls; pwd", "multiple simple commands (possible command injection)"},
        {"ls | wc -l", "multiple simple commands (possible command injection)"},
        {"ls && pwd", "multiple simple commands (possible command injection)"},
        {"FOO=1", "no simple command found"},
        {"/bin/ls", "command uses a path rather than a bare executable name"},
        {"echo hi > out.txt", "output redirect to `out.txt`"},
        {"echo hi > 'out file'", "output redirect to `out file`"},
        {"cat < in.txt", "redirect to `in.txt`"},
        {"git push", "git subcommand `push` is not in the read-only allowlist"},
        {"git", "git subcommand `` is not in the read-only allowlist"},
        {"git -C dir log", "git subcommand `-C` is not in the read-only allowlist"},
        {"sed -i.bak s/a/b/ f", "sed -i mutates files in place"},
        {"awk '{print}' f", "awk can execute arbitrary code or perform redirections"},
        {"find . -delete", "find with `-delete` can execute or delete files"},
        {"find . -name x -exec rm {} +", "find with `-exec` can execute or delete files"},
        {"rm x", "command `rm` is not in the read-only allowlist"},
        {"export A=1", "command `export` is not in the read-only allowlist"},
    };
    // The refusals do not all speak of harm. "ls; pwd" joins two harmless commands and still
    // fails, because just one simple command is accepted, and "FOO=1" fails for having none. "ls
    // 2>&1" and "ls >&-" pass since they merely copy or close a descriptor, but "cat < in.txt"
    // names a file and is refused. For git the first argument is taken as the subcommand, so "git
    // -C dir log" is reported as `-C`, and a bare "git" as an empty name.
    run_table(cases);
}

// Commands the plain rules would let through, each beside the near miss that must still pass.
TEST(AnalyzeBashCommand, ClosedHoles) {
    // Many pairs turn on where a letter stands. In "sed 's/a/b/w out' f" the w is a flag that
    // writes a file; in 's|a|w|' it is the replacement text. "rg -iz" is two flags, i and z, while
    // in "rg -ez" the z is the pattern given to -e. In a git format "%%GG" is an escaped percent
    // sign followed by plain letters, but "%%%GK" is an escaped percent sign followed by the
    // placeholder %GK. Long options may be shortened, so "--i", "--in-pl=bak" and "--co=gzip" must
    // be caught like the full names.
    const Case cases[] = {
        // Redirects among the words of the command.
        {">out.txt echo hi", "output redirect to `out.txt`"},
        {">>~/.bashrc echo x", "output redirect to `~/.bashrc`"},
        {"2>&1 ls", ""},
        {">&- ls", ""},
        // Text the grammar reads otherwise than Bash: Bash runs rm, "-" and "*x=y".
        {"ls\n\\rm -rf x", "parse does not account for the whole command"},
        {"ls\n\\\nrm -rf x", "parse does not account for the whole command"},
        {"ls;-\nx=1", "parse does not account for the whole command"},
        {"ls;*x=y", "parse does not account for the whole command"},
        {"*x=y ls", "parse does not account for the whole command"},
        {"'tr'\\uncate -s0 f", "parse does not account for the whole command"},
        {"find . -dele''\\te", "parse does not account for the whole command"},
        {"sort -o$ f", "parse does not account for the whole command"},
        {"ls } {", "parse does not account for the whole command"},
        {"uniq f $", "uniq with a second operand writes to `$`"},
        {"test -v $\"a[\\$(touch p)]\"", "parse does not account for the whole command"},
        {"uniq f =='\\'@", "parse does not account for the whole command"},
        {"echo $", ""},
        {"echo \"a\nb\" 'c\nd' \"x\n$y\"", ""},
        {"'ls' -la>&2 'a'\"b\"c", ""},
        {"ls \\\n  -la", ""},
        {"# note\nls # c1\n# c2", ""},
        // Incomplete input.
        {"cat x |", "parse produced ERROR nodes"},
        {"ls &&", "parse produced ERROR nodes"},
        // Assignments that make programs load code.
        {"PATH=/tmp ls", "assignment to `PATH` can change what programs run or load"},
        {"LD_PRELOAD=/tmp/x.so ls", "assignment to `LD_PRELOAD` can change what programs run or load"},
        {"DYLD_INSERT_LIBRARIES=x ls", "assignment to `DYLD_INSERT_LIBRARIES` can change what programs run or load"},
        {"GIT_DIR=x git status", "assignment to `GIT_DIR` can change what programs run or load"},
        {"GIT_PAGER= git log", "assignment to `GIT_PAGER` can change what programs run or load"},
        {"PATH+=:. ls", "assignment to `PATH` can change what programs run or load"},
        {"FOO=1 PAGER=x git log", "assignment to `PAGER` can change what programs run or load"},
        {"MY_PAGER=x ls", "assignment to `MY_PAGER` can change what programs run or load"},
        {"BASH_ENV=x ls", "assignment to `BASH_ENV` can change what programs run or load"},
        {"EXECIGNORE='/usr/bin/*:/bin/*' ls -la", "assignment to `EXECIGNORE` can change what programs run or load"},
        {"EXECIGNORE='/usr/bin/*'; ls -la", "assignment to `EXECIGNORE` can change what programs run or load"},
        {"RIPGREP_CONFIG_PATH=x rg a", "assignment to `RIPGREP_CONFIG_PATH` can change what programs run or load"},
        {"a[0]=1 ls", "assignment to `a[0]` can change what programs run or load"},
        {"LC_ALL=C sort f", ""},
        {"TZ=UTC date", ""},
        {"PATHS=1 ls", ""},
        // sed writing or running.
        {"sed --in-place s/a/b/ f", "sed -i mutates files in place"},
        {"sed --in-pl=bak s/a/b/ f", "sed -i mutates files in place"},
        {"sed --i s/a/b/ f", "sed -i mutates files in place"},
        {"sed -ni p f", "sed -i mutates files in place"},
        {"sed -Ei s/a/b/ f", "sed -i mutates files in place"},
        {"sed \"-\"i s/a/b/ f", "sed -i mutates files in place"},
        {"sed -\\i s/a/b/ f", "sed -i mutates files in place"},
        {"sed -es/x/i/ f", ""},
        {"sed -n -e p f", ""},
        {"sed -f s.sed f", "sed script file `s.sed` cannot be read"},
        {"sed --file=s.sed f", "sed script file `s.sed` cannot be read"},
        {"sed --sandbox p f", "sed option `--sandbox` requires review"},
        {"sed 'w out' f", "sed script can write files or run commands"},
        {"sed -n '1w out' f", "sed script can write files or run commands"},
        {"sed 's/a/b/w out' f", "sed script can write files or run commands"},
        {"sed 's/a/b/e' f", "sed script can write files or run commands"},
        {"sed '$!W out' f", "sed script can write files or run commands"},
        {"sed -e p -e 'e ls' f", "sed script can write files or run commands"},
        {"sed --expression='1e ls' f", "sed script can write files or run commands"},
        {"sed 's|a|b|gw f' x", "sed script can write files or run commands"},
        {"sed -n '/x/{p;w o' f", "sed script can write files or run commands"},
        {"sed -n $S f", "sed script `$S` cannot be checked"},
        {"sed -n 's/w/x/gp' f", ""},
        {"sed 's|a|w|' f", ""},
        {"sed '/w/d' f", ""},
        {"sed 's/a\\/w/b/' f", ""},
        {"sed -n '/start/,/end/{p;=}' f", ""},
        {"sed '1!G;h;$!d' f", ""},
        {"sed -n p $FILE", ""},
        // sort, uniq.
        {"sort -o out f", "sort option `-o` can write files or run programs"},
        {"sort -oout f", "sort option `-oout` can write files or run programs"},
        {"sort -no out f", "sort option `-no` can write files or run programs"},
        {"sort --output=x f", "sort option `--output=x` can write files or run programs"},
        {"sort --out x f", "sort option `--out` can write files or run programs"},
        {"sort --compress-program=gzip f", "sort option `--compress-program=gzip` can write files or run programs"},
        {"sort --co=gzip f", "sort option `--co=gzip` can write files or run programs"},
        {"sort -T /tmp f", "sort option `-T` can write files or run programs"},
        {"sort -t o f", ""},
        {"sort --files0-from=/dev/null", ""},
        {"sort -n -k2 f", ""},
        {"uniq a b", "uniq with a second operand writes to `b`"},
        {"uniq -f 1 a b", "uniq with a second operand writes to `b`"},
        {"uniq a $OUT", "uniq with a second operand writes to `$OUT`"},
        {"uniq -f 1 a", ""},
        {"uniq --skip-chars 2 -w 3 a", ""},
        {"uniq -c -- a", ""},
        // find.
        {"find . -fprint out", "find with `-fprint` can write files"},
        {"find . -fprint0 out", "find with `-fprint0` can write files"},
        {"find . -fprintf out %p", "find with `-fprintf` can write files"},
        {"find . -fls out", "find with `-fls` can write files"},
        {"find . -dele\"\"te", "find with `-delete` can execute or delete files"},
        {"find . -dele'te'", "find with `-delete` can execute or delete files"},
        {"find .$IFS-delete", "argument `.$IFS-delete` depends on an expansion"},
        {"find -{d..d}elete", "argument `-{d..d}elete` depends on an expansion"},
        {"find . -name \"$x\"", ""},
        {"find . -name \"$x\"y", "argument `\"$x\"y` depends on an expansion"},
        {"find $HOME -name x", "reads a sensitive location"},
        // A variable the text itself sets, or one holding the text, is no outside value.
        {"X=-delete; find . $X", "argument `$X` depends on an expansion"},
        {"find -name $BASH_EXECUTION_STRING -name \"x -o -delete -name y\"",
         "argument `$BASH_EXECUTION_STRING` depends on an expansion"},
        {"sort \"a -o out b\" $BASH_COMMAND", "argument `$BASH_COMMAND` depends on an expansion"},
        {"O=-o; sort $O out f", "argument `$O` depends on an expansion"},
        {"X=--output=x; git diff $X", "argument `$X` depends on an expansion"},
        {"X=src; cat $X", ""},
        // One quoted "$X" is as literal as the bare one, and no more.
        {"test -n \"$VIRTUAL_ENV\"", ""},
        {"rg \"$USER\" src", ""},
        {"git log --oneline \"$BRANCH\"", ""},
        {"X=-delete; find . \"$X\"", "argument `$X` depends on an expansion"},
        {"git log \"$BRANCH/x\"", "argument `\"$BRANCH/x\"` depends on an expansion"},

        {"X=1; find $HOME -name x", "reads a sensitive location"},
        {"find . -print", ""},
        // git.
        {"git log --output=x", "git option `--output=x` can write files or run programs"},
        {"git log --out=x", "git option `--out=x` can write files or run programs"},
        {"git diff --ext-diff", "git option `--ext-diff` can write files or run programs"},
        {"git show --show-signature", "git option `--show-signature` can write files or run programs"},
        {"git log -p --textconv", "git option `--textconv` can write files or run programs"},
        {"git grep -O foo", "git option `-O` can write files or run programs"},
        {"git grep -nOvi foo", "git option `-nOvi` can write files or run programs"},
        {"git grep --open-files-in-pager=vi foo", "git option `--open-files-in-pager=vi` can write files or run programs"},
        {"git grep --textconv foo", "git option `--textconv` can write files or run programs"},
        {"git log --format=%GK", "git option `--format=%GK` can write files or run programs"},
        {"git log --format=%%%GK", "git option `--format=%%%GK` can write files or run programs"},
        {"git log --format=%%GG", ""},
        {"git log --format='100%% %H'", ""},
        {"git show -s --pretty='format:%h %GS'", "git option `--pretty=format:%h %GS` can write files or run programs"},
        {"git log --format='%h %s %gs'", ""},
        {"git \"lo\"g", ""},
        {"git log --format='%h %s'", ""},
        {"git show HEAD@{1}", ""},
        {"git log --no-textconv --stat", ""},
        {"git grep -n foo", ""},
        // rg.
        {"rg --pre cat foo", "rg option `--pre` can write files or run programs"},
        {"rg --pre=cat foo", "rg option `--pre=cat` can write files or run programs"},
        {"rg --hostname-bin=x foo", "rg option `--hostname-bin=x` can write files or run programs"},
        {"rg -z foo", "rg option `-z` can write files or run programs"},
        {"rg -iz foo", "rg option `-iz` can write files or run programs"},
        {"rg --search-zip foo", "rg option `--search-zip` can write files or run programs"},
        {"rg -ez foo", ""},
        {"rg -n --pre-glob x foo", ""},
        // date.
        {"date -s 10:00", "date option `-s` sets the system clock"},
        {"date --set=10:00", "date option `--set=10:00` sets the system clock"},
        {"date -us 10:00", "date option `-us` sets the system clock"},
        {"date --se=x", "date option `--se=x` sets the system clock"},
        {"date 0101", "date operand `0101` sets the system clock"},
        {"date +%Y", ""},
        {"date -d @0 +%s", ""},
        {"date -u", ""},
        // less.
        {"less -o log f", "less option `-o` can write files or run programs"},
        {"less -Olog f", "less option `-Olog` can write files or run programs"},
        {"less --log-file=x f", "less option `--log-file=x` can write files or run programs"},
        {"less --LOG-FILE=x f", "less option `--LOG-FILE=x` can write files or run programs"},
        {"less -k keys f", "less option `-k` can write files or run programs"},
        {"less --lesskey-file=x f", "less option `--lesskey-file=x` can write files or run programs"},
        {"less --lesskey-src=x f", "less option `--lesskey-src=x` can write files or run programs"},
        {"less +G f", "less option `+G` can write files or run programs"},
        {"less '+!id' f", "less option `+!id` can write files or run programs"},
        {"less -N f", ""},
        {"less -R f", ""},
        // file.
        {"file -C -m x", "file option `-C` can write files or run programs"},
        {"file --compile x", "file option `--compile` can write files or run programs"},
        {"file -z x.gz", "file option `-z` can write files or run programs"},
        {"file -bZ x.gz", "file option `-bZ` can write files or run programs"},
        {"file --uncompress x.gz", "file option `--uncompress` can write files or run programs"},
        {"file -b x", ""},
        // test and printf -v with a subscript.
        {"test -v 'a[$(id)]'", "test -v with an array subscript can run commands"},
        {"printf -v 'a[0]' x", "printf -v with an array subscript can run commands"},
        {"printf -v\"a[0]\" x", "printf -v with an array subscript can run commands"},
        {"test -v x", ""},
        {"printf -v x %s y", ""},
        // Reading from another computer connects to it.
        {"cat //host/share/x", "argument `//host/share/x` reaches another computer"},
        {"cat '\\\\host\\share\\x'", "argument `\\\\host\\share\\x` reaches another computer"},
        {"grep --file=//host/x y", "argument `--file=//host/x` reaches another computer"},
        {"git diff --no-index //host/a b", "argument `//host/a` reaches another computer"},
        {"rm //host/x", "command `rm` is not in the read-only allowlist"},
        {"grep -rn 'https://x' .", ""},
        {"ls /", ""},
        // Statements the walk would skip.
        {"ls; ! rm -rf src", "contains disallowed construct: negated_command"},
        {"for ((i=0;i<1;i++)); do ls; done", "contains disallowed construct: c_style_for_statement"},
        {"unset x", "contains disallowed construct: unset_command"},
        {"ls; unset PATH", "contains disallowed construct: unset_command"},
        {"ls; > src/main.c", "output redirect to `src/main.c`"},
        {"ls; 2>&1", "contains disallowed construct: redirected_statement"},
        {"PATH=.; ls", "assignment to `PATH` can change what programs run or load"},
        {"a[0]=1; ls", "assignment to `a[0]` can change what programs run or load"},
        {"A=1 IFS=x; ls", "assignment to `IFS` can change what programs run or load"},
        {"cat x; ls | rm -rf y > /dev/null", "multiple simple commands (possible command injection)"},
        {"FOO=1; ls", ""},
    };
    // Options are judged after quotes are removed: `find . -dele'te'` is reported as `-delete`. A
    // word whose value is not known is reported in its written form, such as `"$x"y`. What a
    // variable may do depends on the place it fills: "X=src; cat $X" passes, yet "X=-delete; find
    // . $X" is refused because the text itself could supply an action, and "uniq a $OUT" is
    // refused for its position alone, since a second operand is written to. "PATH=.; ls" is
    // refused like "PATH=. ls", as the changed value also applies to later commands.
    run_table(cases);
}

// Each option that takes a value takes exactly that value, so "--" or a
// refused option hidden in the value position is read as git reads it.
TEST(AnalyzeBashCommand, OptionValues) {
    // In "git log --decorate-refs -- --output=victim.txt" the "--" is the value of
    // --decorate-refs, so options go on and --output is refused. In "git log --decorate-refs=x --
    // --output=o" the value is already attached, so "--" ends the options and the last word is a
    // path, which passes. Known options differ by subcommand: log has --decorate-refs, while diff
    // treats it as unknown. "git log -U -- --output=x" passes because -U does not take the
    // following word.
    const Case cases[] = {
        // A value-taking option swallows "--": the options after it still apply.
        {"git log --decorate-refs -- --output=victim.txt", "git option `--output=victim.txt` can write files or run programs"},
        {"git grep -e -- \"-Otouch pwned;\"", "git option `-Otouch pwned;` can write files or run programs"},
        {"git log --grep -- --ext-diff", "git option `--ext-diff` can write files or run programs"},
        {"git show -n -- --textconv", "git option `--textconv` can write files or run programs"},
        {"git diff -S -- --output=x", "git option `--output=x` can write files or run programs"},
        {"git grep --max-depth -- -O foo", "git option `-O` can write files or run programs"},
        {"git grep --max-d -- -O foo", "git option `-O` can write files or run programs"},
        // The real "--" controls.
        {"git log --decorate-refs=x -- --output=o", ""},
        {"git grep -e foo -- -Ocat", ""},
        {"git diff -- --output=x", ""},
        {"git log --stat -- --output=x", ""},
        {"git log -U -- --output=x", ""},
        // diff has no --decorate-refs: it is unknown there, and "--" after it asks.
        {"git diff --decorate-refs -- --output=x", "git option `--decorate-refs` is unknown and could take `--` as its value"},
        {"git log --frobnicate -- --output=x", "git option `--frobnicate` is unknown and could take `--` as its value"},
        {"git log --frobnicate $X src", "git option `--frobnicate` is unknown and could take `$X` as its value"},
        // An unknown option taking the next word would make a value an option.
        {"git log --frobnicate -S --output=x", "git option `--frobnicate` is unknown and could take `-S` as its value"},
        {"git log --frobnicate -S x", ""},
        {"git log --frobnicate -- src", "git option `--frobnicate` is unknown and could take `--` as its value"},
        // Everyday forms: no false asks.
        {"git log -5 --oneline", ""},
        {"git diff --stat HEAD~1", ""},
        {"git grep -n foo -- '*.cpp'", ""},
        {"git log -n 3 --format='%h %s' -- src", ""},
        {"git log --author=me --since '2 weeks' --stat", ""},
        {"git show HEAD~2 --name-only", ""},
        {"git diff --cached -U5 -- a.cpp", ""},
        {"git grep -3 -i -e foo -e bar", ""},
        {"git status --porcelain=v1 -uno", ""},
        {"git ls-files --exclude '*.o' -o", ""},
        {"git describe --tags --match 'v*'", ""},
        {"git rev-parse --abbrev-ref HEAD", ""},
        {"sed -n 1,20p f", ""},
        {"sed -n -e p -- f", ""},
        {"find . -name '*.h' -newer x", ""},
        {"find . -type f -name '*.cpp' -mtime -2", ""},
        {"rg -n -g '*.rs' foo", ""},
        {"rg --glob '!*.lock' -t cpp foo src", ""},
        // The value of a find test is not an action.
        {"find . -name -delete", ""},
        {"find . -path x -exec ls {} +", "find with `-exec` can execute or delete files"},
        {"find . -frob -delete", "find option `-frob` is unknown and could take `-delete` as its value"},
        {"find . -frob -- -name x", "find option `-frob` is unknown and could take `--` as its value"},
        {"find -L . -maxdepth 2 -print", ""},
        // rg, sort, uniq, date, file, sed.
        {"rg -e -- --pre=cat foo", "rg option `--pre=cat` can write files or run programs"},
        {"rg -e -- foo", ""},
        {"rg --glob -- --pre cat foo", "rg option `--pre` can write files or run programs"},
        {"rg --frob -- --pre=cat", "rg option `--frob` is unknown and could take `--` as its value"},
        {"sort -k -- -o out f", "sort option `-o` can write files or run programs"},
        {"sort -t -- -k2 f", ""},
        {"sort --frob -- f", "sort option `--frob` is unknown and could take `--` as its value"},
        {"uniq -f -- a b", "uniq with a second operand writes to `b`"},
        {"uniq -f 1 -- a", ""},
        {"date -d -- -s 10:00", "date option `-s` sets the system clock"},
        {"date -d now +%s", ""},
        {"file -m -- -z x", "file option `-z` can write files or run programs"},
        {"file -e -- x", ""},
        {"sed -e -- -f s.sed f", "sed script can write files or run commands"},
        // less: values end at "$", after which letters are options again.
        {"less -p foo f", ""},
        {"less -pfoo f", ""},
        {"less '-ppattern$ologfile' f", "less option `-ppattern$ologfile` can write files or run programs"},
        {"less -p -- -ox f", "less option `-ox` can write files or run programs"},
        {"less -- -ox", ""},
        {"less --pattern -- --log-file=x f", "less option `--log-file=x` can write files or run programs"},
        {"less --Log-file=x f", "less option `--Log-file=x` can write files or run programs"},
        {"less --frob -- -o x", "less option `--frob` is unknown and could take `--` as its value"},
        {"less -N -S -R f", ""},
        // The bracket form of test is read as test.
        {"[ -d src ]", ""},
        {"[ -f a -a ! -d b ]", ""},
        {"[ -v 'a[$(id)]' ]", "test -v with an array subscript can run commands"},
        {"[ -d src ]; rm -rf x ]", "multiple simple commands (possible command injection)"},
        {"[ -d src ] > out ]", "output redirect to `out`"},
        {"[ -d src", "parse produced ERROR nodes"},
    };
    // An unknown option is refused only where reading its next word as a value would change the
    // rest. With "--frobnicate -S x", taking -S as the value leaves x as an operand, which does no
    // harm, so it passes. With "--frobnicate -S --output=x" the same reading frees --output=x from
    // being the value of -S and makes it an option, so the command is refused. The same care
    // explains "uniq -f -- a b": -f takes "--", a is the input and b the second operand.
    run_table(cases);
}

// The environment names each program reads to find files, programs or
// command lines are refused in front of it; other names still pass.
TEST(AnalyzeBashCommand, AssignmentsTheProgramReads) {
    // The tail of the wording used for names refused whatever program follows. The other wording
    // names the program and is used for names that matter to that program alone.
    const std::string_view global = "can change what programs run or load";
    // A program with the names to be put in front of it, one at a time. A name may be refused for
    // one program and pass for another, so each list speaks for its own command only.
    struct Program {
        // Must start with the bare program name followed by a space or the end of the text, since
        // the name expected in the reason is cut from here. The command has to pass without an
        // assignment, or its harmless rows would fail for an unrelated reason.
        std::string_view command;
        std::vector<std::string_view> refused;
        std::vector<std::string_view> harmless;
    };
    // An empty refused list, as for date, means that only the passing side is checked there. The
    // refused names after ls are the ones that count for programs in general, and ls has to refuse
    // them although it is not a pager or a git command.
    const Program programs[] = {
        {"less README.md",
         {"LESSKEYIN_SYSTEM", "LESSKEY_SYSTEM", "LESSKEY_CONTENT", "LESSHISTFILE", "LESSEDIT", "LESSGLOBALTAGS",
          "LESSSECURE", "LESSMETACHARS", "LESS_IS_MORE", "LESSCHARSET", "MORE", "SHELL", "XDG_DATA_HOME",
          "HOMEDRIVE", "HOMEPATH"},
         {"TERM", "COLUMNS", "LINES", "LANG", "FOO"}},
        {"git log -1",
         {"GIT_CONFIG_GLOBAL", "GIT_EXEC_PATH", "GIT_SSH_COMMAND", "GIT_TRACE2", "GIT_EXTERNAL_DIFF",
          "GIT_CONFIG_COUNT", "SSH_ASKPASS", "LV"},
         {"TZ", "LC_ALL", "FOO"}},
        {"rg foo", {"RIPGREP_CONFIG_PATH", "RIPGREP_COLOR"}, {"TERM", "FOO"}},
        {"grep -n foo f", {"GREP_OPTIONS", "GREP_COLORS", "GREP_COLOR"}, {"LC_ALL", "POSIXLY_CORRECT"}},
        {"egrep foo f", {"GREP_OPTIONS"}, {"LC_ALL"}},
        {"sort f", {"TMPDIR"}, {"LC_ALL", "LC_COLLATE"}},
        {"date", {}, {"TZ", "LC_TIME"}},
        {"file x", {"MAGIC", "HOME"}, {"POSIXLY_CORRECT"}},
        {"find . -name x", {"NLSPATH", "PATH"}, {"LC_ALL"}},
        {"ls", {"LD_PRELOAD", "BASH_ENV", "ENV", "TERMINFO", "PAGER", "GIT_DIR"}, {"FOO", "LS_COLORS", "TZ"}},
    };
    for (const auto& program : programs) {
        // Cuts the first word: "git log -1" has its space at index 3 and gives "git". For "ls" and
        // "date" find returns npos, and substr(0, npos) yields the whole text, so a command
        // without arguments needs no special case.
        const std::string name(program.command.substr(0, program.command.find(' ')));
        for (auto variable : program.refused) {
            // The value is always a plain x, with no slash and no expansion, so a refusal here is
            // due to the name. That is also why LC_ALL and LANG can stand among the harmless
            // names; values that make a locale name refused are covered by the next test.
            const std::string command = fmt::format("{}=x {}", variable, program.command);
            const auto reason = analyze_bash_command(command).value_or("");
            // Either wording is accepted, so this loop does not fix whether a name is refused for
            // programs in general or for this one. Rows that must settle that belong in a table
            // with the exact reason. EXPECT_TRUE shows no operands on failure, hence the reason in
            // the message.
            EXPECT_TRUE(reason == fmt::format("assignment to `{}` can change what {} runs or reads", variable, name) ||
                        reason == fmt::format("assignment to `{}` {}", variable, global))
                << command << ": " << reason;
        }
        // Keeps the refusals from growing too wide: a rule that refused all assignments, or
        // everything with a certain prefix, would satisfy the loop above and fail here.
        for (auto variable : program.harmless) {
            const std::string command = fmt::format("{}=x {}", variable, program.command);
            EXPECT_EQ(analyze_bash_command(command).value_or(""), "") << command;
        }
    }
    // The forms around the assignment change nothing.
    const std::string_view less = "assignment to `LESSKEYIN_SYSTEM` can change what less runs or reads";
    // Quoting the value, adding options, appending with += or setting the variable in a statement
    // of its own must leave the reason unchanged. The cat rows show the opposite side: the same
    // assignment passes when the program behind it is not less, even when it stands before a
    // semicolon.
    const Case cases[] = {
        {"LESSKEYIN_SYSTEM=keys.txt less README.md", less},
        {"LESSKEYIN_SYSTEM='keys.txt' less README.md", less},
        {"LC_ALL=C LESSKEYIN_SYSTEM=\"keys.txt\" less -N README.md", less},
        {"LESSKEYIN_SYSTEM=keys.txt \\\n  less -S README.md # note", less},
        {"LESSKEYIN_SYSTEM=keys.txt less -R -- README.md", less},
        {"LESSKEYIN_SYSTEM+=x less f", less},
        {"LESSKEYIN_SYSTEM=keys.txt; less f", less},
        {"LESSKEYIN_SYSTEM=keys.txt cat f", ""},
        {"LESSKEY_SYSTEM=x; cat f", ""},
        {"FOO=1 ls", ""},
        {"LC_ALL=C sort f", ""},
        {"TZ=UTC date", ""},
    };
    run_table(cases);
}

// Locale names with a '/' and the catalog folders make a program read its
// messages (printf formats among them) from where the text says; what Bash
// reads at its start matters only where the program starts a shell.
TEST(AnalyzeBashCommand, LocaleAndShellStartAssignments) {
    test::TempDir dir("orvik-assign");
    // Resolves links in the temporary path itself, which some systems have (on macOS /tmp is one),
    // so that the working directory and PATH built from root do not lead through them.
    const auto root = std::filesystem::canonical(dir.path());
    // A cat that is a shell script, so starting it starts a shell that reads SHELLOPTS, PS4 and
    // the like. The script is never run here; what matters is that its first line names an
    // interpreter.
    dir.write("bin/cat", "#!/bin/sh\nexec /bin/cat \"$@\"\n");
    // Replaces the mode with read, write and execute for the owner. Without the execute bit the
    // file would not count as a program in a PATH search.
    std::filesystem::permissions(root / "bin/cat", std::filesystem::perms::owner_all);
    // The counterpart of the script: the same kind of assignment passes in front of this ls,
    // because the link leads to the system's ls and not to a shell. create_symlink makes no parent
    // directory, so bin has to exist from the write above.
    std::filesystem::create_symlink("/bin/ls", root / "bin/ls");
    // A harmless name whose file is a shell. "SHELLOPTS=xtrace uname" must be refused, which shows
    // that the file a name leads to decides and not the name.
    std::filesystem::create_symlink("/bin/bash", root / "bin/uname");
    dir.write("project/f", "x\n");
    // PATH holds just the bin directory made above, so ls, cat and uname are found there and not
    // among the system's programs. The project directory exists because the file f was written
    // into it.
    const auto site = command_site(root / "project", {{"PATH", (root / "bin").native()}});
    const auto programs = [](std::string_view name) {
        return fmt::format("assignment to `{}` can change what programs run or load", name);
    };
    const auto runs = [](std::string_view name, std::string_view program) {
        return fmt::format("assignment to `{}` can change what {} runs or reads", name, program);
    };
    const struct {
        std::string_view command;
        // A string and not a view, because the reasons are formatted at run time: a view would be
        // left pointing into a temporary destroyed at the end of the table's definition. This is
        // one reason the table does not use Case.
        std::string reason;
    } cases[] = {
        {"LANGUAGE=../../../proc/self/cwd/po LC_ALL=C.UTF-8 ls f", programs("LANGUAGE")},
        {"LANG=./po ls f", programs("LANG")},
        {"LC_MESSAGES=/tmp/x ls f", programs("LC_MESSAGES")},
        {"LC_ALL=$X ls f", programs("LC_ALL")},
        {"LANGUAGE=../po; ls f", programs("LANGUAGE")},
        {"NLSPATH=x ls f", programs("NLSPATH")},
        {"TEXTDOMAINDIR=po ls f", programs("TEXTDOMAINDIR")},
        {"LOCPATH=x ls f", programs("LOCPATH")},
        {"GCONV_PATH=x ls f", programs("GCONV_PATH")},
        {"SHELLOPTS=xtrace PS4='$(id)' cat f", runs("SHELLOPTS", "cat")},
        {"PS4='$(id)' cat f", runs("PS4", "cat")},
        {"BASHOPTS=extdebug cat f", runs("BASHOPTS", "cat")},
        {"SHELLOPTS=xtrace uname", runs("SHELLOPTS", "uname")},
        // Everyday forms stay unasked.
        {"LANGUAGE=fr ls f", ""},
        {"LANG=de_DE.UTF-8 LC_ALL=C.UTF-8 ls f", ""},
        {"LC_ALL=C ls f", ""},
        {"SHELLOPTS=xtrace ls f", ""},
        {"PS4=x ls f", ""},
        {"TEXTDOMAIN=x ls f", ""},
    };
    // run_table cannot serve here, since it judges in the environment of the test process. Passing
    // the site makes the lookup use the programs set up above. In the table a slash is what
    // separates LANG=./po from LANG=de_DE.UTF-8, and LC_ALL=$X is refused because its value cannot
    // be known.
    for (const auto& c : cases)
        EXPECT_EQ(analyze_bash_command(c.command, site).value_or(""), c.reason) << "command: " << c.command;
}

// Bash runs the text as sent: only what Bash itself skips around a command
// (space, tab, line feed) is trimmed; anything else at an end belongs to a
// word, so ">&1" followed by a form feed would write a file named "1\f".
TEST(AnalyzeBashCommand, TheTextThatRunsIsTheTextJudged) {
    const Case cases[] = {
        {"ls -la >&1\f", "contains control characters"},
        {"ls -la >&1\v", "contains control characters"},
        {"ls -la >&1\r", "contains control characters"},
        {"ls\r", "contains control characters"},
        {"\fls -la", "contains control characters"},
        {"ls -la >&1\u00a0", "contains invisible unicode whitespace"},
        {"ls -la >&1\u2028", "contains invisible unicode whitespace"},
        {"ls -la >&1\u0085", "redirect to `1\u0085`"},
        {"ls -la\u0085", ""},  // ls is given "-la\u0085", as judged
        {"ls -la >&1 \t\n", ""},
        {" \n\tls -la", ""},
    };
    run_table(cases);
}

// Deeply nested input is refused, not a stack overflow or a quadratic copy.
TEST(AnalyzeBashCommand, DeepNesting) {
    // Three deep shapes and one modest one. The first three are well-formed in their bracketing,
    // so the error reason expected for them comes from their size and not from a typing mistake.
    std::string lists = "ls", subshells, substitutions = "echo ", shallow = "ls";
    for (int i = 0; i < 50000; ++i) lists += " && ls";
    // Balanced on purpose: the single "(ls)" in the base rules is refused as a subshell, while
    // 50000 levels must be refused as a failed parse, before the constructs are looked at.
    subshells.append(50000, '(').append("ls").append(50000, ')');
    for (int i = 0; i < 20000; ++i) substitutions += "$(";
    substitutions.append(20000, ')');
    // Fifty repetitions give 51 commands and must still get the ordinary reason for several
    // commands. This keeps a depth limit from being set so low that common long chains are
    // reported as parse errors.
    for (int i = 0; i < 50; ++i) shallow += " && ls";
    // The rows view the strings above, so the table has to come after the last append: a later one
    // could move the text and leave the view dangling.
    const Case cases[] = {
        {lists, "parse produced ERROR nodes"},
        {subshells, "parse produced ERROR nodes"},
        {substitutions, "parse produced ERROR nodes"},
        {shallow, "multiple simple commands (possible command injection)"},
    };
    run_table(cases);
}

TEST(CheckBashSyntax, OneCommandWithItsWords) {
    // Mixes the kinds of word in one command. FOO=1 goes to the assignments and 2>&1 to the
    // redirects; words keeps the command name, while arguments starts after it. The concatenation
    // x"y" is missing from words but present in arguments, so both lists have five entries with
    // different contents.
    auto checked = check_bash_syntax("  FOO=1 git log 'a b' \"c\" 42 x\"y\" 2>&1");
    auto* commands = std::get_if<SyntaxCheckResult::Commands>(&checked.kind);
    // ASSERT and not EXPECT, because the pointer is dereferenced next; the size check below
    // likewise guards front(), which is undefined on an empty vector.
    ASSERT_NE(commands, nullptr);
    ASSERT_EQ(commands->commands.size(), 1u);
    const auto& command = commands->commands.front();
    // Concatenations give no word, but do give an argument with its literal value.
    EXPECT_EQ(command.words, (std::vector<std::string>{"git", "log", "a b", "c", "42"}));
    // Guards the index below. The arguments are log, "a b", c, 42 and xy, so the concatenation is
    // at index 4.
    ASSERT_EQ(command.arguments.size(), 5u);
    EXPECT_EQ(command.arguments[4].value, "xy");
    using Assignments = std::vector<std::pair<std::string, std::optional<std::string>>>;
    EXPECT_EQ(command.assignments, (Assignments{{"FOO", "1"}}));
    // Three assignments whose value the text does not settle: an expansion, an append that depends
    // on the earlier value, and a leading tilde that Bash replaces. Each keeps its name and gets
    // no value. std::get throws if the text was rejected, and auto moves the result out of the
    // temporary, so it stays valid in the next statement.
    auto unknown = std::get<SyntaxCheckResult::Commands>(check_bash_syntax("A=$x B+=y C=~/z ls").kind);
    EXPECT_EQ(unknown.commands.front().assignments,
              (Assignments{{"A", std::nullopt}, {"B", std::nullopt}, {"C", std::nullopt}}));
    EXPECT_EQ(command.redirects.size(), 1u);

    // Blank text is a success with no commands, not a rejection. Code that takes the first command
    // must therefore check for an empty list even after a successful result.
    EXPECT_TRUE(std::holds_alternative<SyntaxCheckResult::Commands>(check_bash_syntax("").kind));
    EXPECT_TRUE(std::get<SyntaxCheckResult::Commands>(check_bash_syntax(" \n").kind).commands.empty());
}

TEST(GitCommandEntersSubmodules, IgnoreValuesAndRecursion) {
    const struct {
        const char* command;
        // Bare --ignore-submodules is false because git takes it as all. The value untracked is
        // true, since git still looks inside submodules for modified files. Shortened forms such
        // as --ignore-sub=none and --recurse count like the full ones. In "git grep -e
        // --recurse-submodules" the last word is the pattern for -e, so it is not an option, and
        // the ls row shows that the option means nothing outside git.
        bool enters;
    } cases[] = {
        {"git status", false},
        {"git status --ignore-submodules", false},
        {"git status --ignore-submodules=all", false},
        {"git status --ignore-submodules=dirty", false},
        {"git status --ignore-submodules=none", true},
        {"git status --ignore-submodules=untracked", true},
        {"git status --ignore-sub=none", true},
        {"git diff --ignore-submodules=none --submodule=diff", true},
        {"git log -p --ignore-submodules=none", true},
        {"git show --ignore-submodules=none HEAD", true},
        {"git grep --recurse-submodules x", true},
        {"git grep --recurse x", true},
        {"git ls-files --recurse-submodules", true},
        {"git ls-files", false},
        {"git grep -e --recurse-submodules", false},
        {"ls --ignore-submodules=none", false},
    };
    for (const auto& c : cases) EXPECT_EQ(git_command_enters_submodules(c.command), c.enters) << c.command;
}

}  // namespace
}  // namespace orvik::bash_security
