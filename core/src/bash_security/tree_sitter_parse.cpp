// One parse with a parser made for the call.
#include "bash_security/tree_sitter_parse.hpp"

#include <fmt/format.h>

namespace orvik::bash_security {

namespace {

struct ParserDeleter {
    void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
};

// Hands tree-sitter all the text from the asked offset in one chunk, without copying, so the text
// must stay alive during the parse. Zero bytes read tells the parser that the input has ended.
const char* read_rest(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
    const auto* text = static_cast<const std::string_view*>(payload);
    if (byte_index >= text->size()) {
        *bytes_read = 0;
        return "";
    }
    *bytes_read = static_cast<uint32_t>(text->size() - byte_index);
    return text->data() + byte_index;
}

}  // namespace

ParseAttempt parse_with(const TSLanguage* language, std::string_view text) {
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    // Checked before the language is set, so that the error can name the version and the accepted
    // range.
    const std::uint32_t abi = ts_language_abi_version(language);
    if (abi < kMinAbi || abi > kMaxAbi)
        return {nullptr, fmt::format("Incompatible language version {}. Expected minimum {}, maximum {}", abi,
                                     kMinAbi, kMaxAbi)};
    if (!ts_parser_set_language(parser.get(), language)) return {nullptr, "the parser refused the language"};
    TSInput input{};
    // Points at the parameter itself, which lives until the parse below has returned.
    input.payload = &text;
    input.read = read_rest;
    input.encoding = TSInputEncodingUTF8;
    input.decode = nullptr;  // only read for TSInputEncodingCustom; zeroed so it is never garbage
    // The null old tree asks for a full parse. The parser is freed on return while the tree lives
    // on with its own owner; a null tree with an empty error means that the parse gave nothing.
    return {TreePtr(ts_parser_parse(parser.get(), nullptr, input)), {}};
}

}  // namespace orvik::bash_security
