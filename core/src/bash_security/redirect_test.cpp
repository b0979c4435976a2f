/*
 * Checks redirects at three levels: records taken from a real parse of a command, the mapping of
 * operator tokens, and the rule that decides which redirects may stay. The extraction tests go
 * through check_bash_syntax, so they also depend on the analyzer accepting the command and finding
 * one simple command in it. The rule tests build their records by hand and need no parser.
 */
#include "bash_security/redirect.hpp"

#include <gtest/gtest.h>

#include "bash_security/analyzer.hpp"

namespace orvik::bash_security {
namespace {

std::vector<Redirect> redirects_of(std::string_view command) {
    auto checked = check_bash_syntax(command);
    auto* commands = std::get_if<SyntaxCheckResult::Commands>(&checked.kind);
    // Exactly one command is required, so that the redirects returned cannot belong to another
    // one. The failure is recorded without ending the test, and the empty list is what the caller
    // then compares.
    if (!commands || commands->commands.size() != 1) {
        ADD_FAILURE() << command;
        return {};
    }
    // Returned as a copy, because `commands` points into the local `checked`.
    return commands->commands.front().redirects;
}

TEST(ExtractRedirect, KindsAndTargets) {
    EXPECT_EQ(redirects_of("ls 2>&1"), (std::vector<Redirect>{{"1", RedirectKind::DuplicateOutput}}));
    EXPECT_EQ(redirects_of("ls >&-"), (std::vector<Redirect>{{"-", RedirectKind::DuplicateOutput}}));
    EXPECT_EQ(redirects_of("echo hi > 'out file'"), (std::vector<Redirect>{{"out file", RedirectKind::Output}}));
    EXPECT_EQ(redirects_of("ls &>> log >| f"),
              (std::vector<Redirect>{{"log", RedirectKind::AppendOutputAndError}, {"f", RedirectKind::Clobber}}));
    EXPECT_EQ(redirects_of("cat < in.txt"), (std::vector<Redirect>{{"in.txt", RedirectKind::Input}}));
    // `$HOME/x` is not a plain word, so its target is empty; the redirect itself is still
    // reported.
    EXPECT_EQ(redirects_of("echo x > $HOME/x"), (std::vector<Redirect>{{"", RedirectKind::Output}}));
    // A redirect written before the command name belongs to the command too.
    EXPECT_EQ(redirects_of(">out.txt echo hi"), (std::vector<Redirect>{{"out.txt", RedirectKind::Output}}));
}

TEST(RedirectOperatorKind, ExactTokensOnly) {
    EXPECT_EQ(redirect_operator_kind("<<<"), RedirectKind::Herestring);
    EXPECT_EQ(redirect_operator_kind("<&-"), RedirectKind::DuplicateInput);
    EXPECT_EQ(redirect_operator_kind("&>"), RedirectKind::OutputAndError);
    EXPECT_EQ(redirect_operator_kind("&&"), std::nullopt);
    EXPECT_EQ(redirect_operator_kind("> "), std::nullopt);
}

TEST(CheckRedirects, OnlyDescriptorDuplicationsPass) {
    struct Case {
        std::vector<Redirect> redirects;
        std::optional<std::string> reason;
    };
    // The numeric rows sit on the 32-bit limit: 4294967295 passes and 4294967296 is refused.
    // `/dev/null` gets no exemption, and with two refused redirects the reason names the first.
    const Case cases[] = {
        {{{"1", RedirectKind::DuplicateOutput}, {"-", RedirectKind::DuplicateInput}}, std::nullopt},
        {{{"+2", RedirectKind::DuplicateOutput}}, "redirect to `+2`"},
        {{{"4294967295", RedirectKind::DuplicateOutput}}, std::nullopt},
        {{{"007", RedirectKind::DuplicateOutput}}, std::nullopt},
        {{{"4294967296", RedirectKind::DuplicateOutput}}, "redirect to `4294967296`"},
        {{{"+", RedirectKind::DuplicateOutput}}, "redirect to `+`"},
        {{{"-1", RedirectKind::DuplicateOutput}}, "redirect to `-1`"},
        {{{"x", RedirectKind::DuplicateOutput}}, "redirect to `x`"},
        {{{"", RedirectKind::DuplicateInput}}, "redirect to ``"},
        {{{"out.txt", RedirectKind::Output}}, "output redirect to `out.txt`"},
        {{{"f", RedirectKind::Clobber}}, "output redirect to `f`"},
        {{{"in", RedirectKind::Input}}, "redirect to `in`"},
        {{{"a", RedirectKind::Output}, {"b", RedirectKind::Input}}, "output redirect to `a`"},
        {{{"/dev/null", RedirectKind::Output}}, "output redirect to `/dev/null`"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_redirects(c.redirects), c.reason) << (c.reason ? *c.reason : "allow");
}

}  // namespace
}  // namespace orvik::bash_security
