// Both shell grammars are compiled in and parse a simple pipeline.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstring>
#include <memory>
#include <string>

extern "C" const TSLanguage* tree_sitter_bash();
extern "C" const TSLanguage* tree_sitter_powershell();

namespace {

struct Grammar {
    const char* name;
    const TSLanguage* (*language)();
};

class GrammarTest : public testing::TestWithParam<Grammar> {};

TEST_P(GrammarTest, ParsesPipelineWithoutErrors) {
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), GetParam().language()));
    const char* source = "ls | grep x";
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, source, static_cast<uint32_t>(std::strlen(source))),
        ts_tree_delete);
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree.get());
    EXPECT_FALSE(ts_node_has_error(root));
    std::unique_ptr<char, decltype(&free)> sexp(ts_node_string(root), free);
    EXPECT_NE(std::string(sexp.get()).find("pipeline"), std::string::npos) << sexp.get();
}

INSTANTIATE_TEST_SUITE_P(Shells, GrammarTest,
                         testing::Values(Grammar{"bash", tree_sitter_bash},
                                         Grammar{"powershell", tree_sitter_powershell}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
