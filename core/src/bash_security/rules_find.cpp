// find: actions that run, delete or write, and the starting points and files it reads.
#include <fmt/format.h>

#include "bash_security/rule_support.hpp"

namespace orvik::bash_security::rules {

namespace {

constexpr std::array<std::string_view, 5> kFindActions = {"-exec", "-execdir", "-ok", "-okdir", "-delete"};
constexpr std::array<std::string_view, 4> kFindWriters = {"-fprint", "-fprint0", "-fprintf", "-fls"};
// Tests and options that read the next word as their value (find's manual).
constexpr std::array<std::string_view, 36> kFindWithValue = {
    "-regextype", "-maxdepth", "-mindepth", "-amin",   "-anewer", "-atime", "-cmin",      "-cnewer", "-ctime",
    "-fstype",    "-gid",      "-group",    "-ilname", "-iname",  "-inum",  "-ipath",     "-iregex", "-iwholename",
    "-links",     "-lname",    "-mmin",     "-mtime",  "-name",   "-newer", "-path",      "-perm",   "-regex",
    "-samefile",  "-size",     "-type",     "-uid",    "-used",   "-user",  "-wholename", "-xtype",  "-context",
};
// Words known to leave the next one alone, so that one is judged by itself. `-printf` and
// `-files0-from` do take a value, but find_reason deals with them before it looks here.
constexpr std::array<std::string_view, 33> kFindWithoutValue = {
    "-print",
    "-print0",
    "-ls",
    "-prune",
    "-quit",
    "-true",
    "-false",
    "-empty",
    "-depth",
    "-d",
    "-mount",
    "-xdev",
    "-noleaf",
    "-ignore_readdir_race",
    "-noignore_readdir_race",
    "-daystart",
    "-follow",
    "-readable",
    "-writable",
    "-executable",
    "-nouser",
    "-nogroup",
    "-warn",
    "-nowarn",
    "-help",
    "-version",
    "-a",
    "-o",
    "-and",
    "-or",
    "-not",
    "-printf",
    "-files0-from",
};

// -newerXY with X and Y among a B c m t.
bool is_find_newer_xy(std::string_view word) {
    // `-newer` fills the indexes 0 to 5, which leaves X at 6 and Y at 7: `-newermt` has X `m` and
    // Y `t`. Plain `-newer` is too short to match and has its place in kFindWithValue.
    constexpr std::string_view kTimes = "aBcmt";
    return word.size() == 8 && word.starts_with("-newer") && kTimes.find(word[6]) != std::string_view::npos &&
           kTimes.find(word[7]) != std::string_view::npos;
}

std::optional<std::string> find_word_reason(std::string_view word) {
    if (in_list(kFindActions, word)) return fmt::format("find with `{}` can execute or delete files", word);
    if (in_list(kFindWriters, word)) return fmt::format("find with `{}` can write files", word);
    return std::nullopt;
}

}  // namespace

// Walks the words once, left to right, skipping values so that they are not taken for actions:
// `-name -delete` looks for files called `-delete` and gives no reason, whereas `-true -delete`
// does.
std::optional<std::string> find_reason(std::string_view, Arguments arguments) {
    std::size_t i = 0;
    // Leading options: -H -L -P, -D with its list, -O with an attached level.
    while (i < arguments.size() && !arguments[i].opaque) {
        const std::string_view word = arguments[i].value;
        if (word == "-H" || word == "-L" || word == "-P" || (word.starts_with("-O") && word.size() > 2)) {
            ++i;
        } else if (word == "-D") {
            // Steps over the list too. With `-D` as the last word this passes the end, which the
            // bounds tests of both loops allow for.
            i += 2;
        } else {
            break;
        }
    }
    for (; i < arguments.size(); ++i) {
        const Argument& arg = arguments[i];
        if (arg.opaque) continue;
        const std::string_view word = arg.value;
        if (auto reason = find_word_reason(word)) return reason;
        if (word == "-printf" || word == "-files0-from" || in_list(kFindWithValue, word) || is_find_newer_xy(word)) {
            ++i;  // the value, whatever it looks like
            continue;
        }
        if (!word.starts_with('-') || word.size() < 2 || in_list(kFindWithoutValue, word)) continue;
        // An unknown test makes find fail, unless it is one this table lacks
        // and takes the next word as its value.
        if (i + 1 < arguments.size()) {
            // With `-foo -delete` the reason names `-foo`, because the tables cannot tell whether
            // `-delete` is its value or an action.
            const Argument& next = arguments[i + 1];
            if (next.opaque || next.value == "--" || find_word_reason(next.value))
                return unknown_option_reason("find", word, next);
        }
    }
    return std::nullopt;
}

std::vector<PathOperand> find_paths(std::string_view, Arguments arguments) {
    std::vector<PathOperand> out;
    std::size_t i = 0;
    bool follows = false;
    while (i < arguments.size() && !arguments[i].opaque &&
           (arguments[i].value == "-H" || arguments[i].value == "-L" || arguments[i].value == "-P" ||
            arguments[i].value == "-D" || arguments[i].value.starts_with("-O"))) {
        follows = follows || arguments[i].value == "-L";
        i += arguments[i].value == "-D" ? 2 : 1;
    }
    // Starting points: the words before the expression.
    for (; i < arguments.size(); ++i) {
        // An opaque word here is kept as a starting point, since its text cannot show that the
        // expression begins.
        const std::string_view word = arguments[i].value;
        if (!arguments[i].opaque && (word.starts_with('-') || word == "(" || word == "!" || word == ")" || word == ","))
            break;
        add_path(out, &arguments[i], true);
    }
    // Stops one word short, because the options handled here need a word after them; that also
    // keeps each `++i` inside the span.
    for (; i + 1 < arguments.size(); ++i) {
        // For `-newerXY` the value is a file unless Y is `t`, when it is a time: `-newermm ref`
        // adds `ref`, while `-newermt` has its value skipped.
        const std::string_view word = arguments[i].value;
        if (arguments[i].opaque) continue;
        if (word == "-files0-from") {
            add_path(out, &arguments[++i], false);
            // Set on the operand just added: this file itself lists further starting points,
            // separated by NUL bytes.
            out.back().holds = FileHolds::NulTrees;
        } else if (word == "-newer" || word == "-anewer" || word == "-cnewer" || word == "-samefile" ||
                   (is_find_newer_xy(word) && word[7] != 't'))
            add_path(out, &arguments[++i], false);
        else if (word == "-printf" || in_list(kFindWithValue, word) || is_find_newer_xy(word))
            ++i;
    }
    // `-follow` can stand anywhere in the expression, so all words are searched, not just the
    // leading options.
    follows = follows || std::any_of(arguments.begin(), arguments.end(),
                                     [](const Argument& a) { return !a.opaque && a.value == "-follow"; });
    // Without a starting point, `find -L` still gets a tree: following_links adds the working
    // folder.
    return following_links(std::move(out), follows);
}

}  // namespace orvik::bash_security::rules
