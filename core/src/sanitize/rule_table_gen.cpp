// Build-time tool: turns the vendored gitleaks.toml into the C++ table of rule_table.hpp, and fails when
// a rule's or an allowlist's regex does not compile with PCRE2 (no rule is dropped silently).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <toml++/toml.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check_compiles(const std::string& where, const std::string& regex) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(), PCRE2_UTF, &code,
                                         &offset, nullptr);
    if (!compiled) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(code, message, sizeof message);
        std::cerr << "rule_table_gen: " << where << ": regex does not compile at offset " << offset << ": "
                  << reinterpret_cast<const char*>(message) << "\n";
        ++failures;
        return;
    }
    pcre2_code_free(compiled);
}

// A C++ raw string literal that cannot end early.
std::string literal(const std::string& text) {
    std::string delimiter = "gl";
    while (text.find(")" + delimiter + "\"") != std::string::npos) delimiter += "x";
    return "R\"" + delimiter + "(" + text + ")" + delimiter + "\"";
}

// The lazy "[\w.-]{0,50}?" that gitleaks' semi-generic rules start with only
// widens a match to the left over name characters; a backtracking engine pays
// for it at every start position. It is cut off here and the matcher widens
// the match afterwards by the returned number of characters.
std::string without_left_context(std::string regex, int& left) {
    const std::string prefix = R"([\w.-]{0,50}?)";
    const std::size_t at = regex.starts_with("(?i)") ? 4 : 0;
    for (;;) {
        if (regex.compare(at, prefix.size(), prefix) == 0) {
            regex.erase(at, prefix.size());
        } else if (regex.compare(at, 4, "(?i:") == 0 && regex.compare(at + 4, prefix.size(), prefix) == 0) {
            regex.erase(at + 4, prefix.size());
        } else {
            return regex;
        }
        left += 50;
    }
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> strings(const toml::node_view<const toml::node>& node) {
    std::vector<std::string> out;
    if (const auto* array = node.as_array())
        for (const auto& item : *array)
            if (auto text = item.value<std::string>()) out.push_back(*text);
    return out;
}

std::string array_of(std::ostream& out, const std::string& name, const std::vector<std::string>& items) {
    if (items.empty()) return "{}";
    out << "constexpr std::string_view " << name << "[] = {\n";
    for (const auto& item : items) out << "    " << literal(item) << ",\n";
    out << "};\n";
    return name;
}

// One allowlist as the table holds it; false when it can never hold for a text
// without a file path (only paths, or paths joined by AND).
bool allowlist(std::ostream& out, const std::string& name, const toml::table& list, std::string& entry) {
    const bool has_paths = list.contains("paths");
    const std::string condition = list["condition"].value_or(std::string("OR"));
    auto regexes = strings(list["regexes"]);
    auto stopwords = strings(list["stopwords"]);
    if (has_paths && (condition == "AND" || (regexes.empty() && stopwords.empty()))) return false;
    if (regexes.empty() && stopwords.empty()) return false;
    for (std::size_t i = 0; i < regexes.size(); ++i) check_compiles(name + " allowlist regex " + std::to_string(i), regexes[i]);
    for (auto& word : stopwords) word = lower(word);
    const std::string target = list["regexTarget"].value_or(std::string("secret"));
    const std::string kind = target == "match" ? "Target::Match" : target == "line" ? "Target::Line" : "Target::Secret";
    const std::string r = array_of(out, name + "_regexes", regexes);
    const std::string s = array_of(out, name + "_stopwords", stopwords);
    entry = "{" + kind + ", " + r + ", " + s + "}";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: rule_table_gen gitleaks.toml out.inc\n";
        return 2;
    }
    toml::table config;
    try {
        config = toml::parse_file(argv[1]);
    } catch (const toml::parse_error& e) {
        std::cerr << "rule_table_gen: " << argv[1] << ": " << e.description() << "\n";
        return 1;
    }
    std::ostringstream out;
    out << "// Generated from third_party/gitleaks/gitleaks.toml by rule_table_gen: do not edit.\n"
           "#include \"sanitize/rule_table.hpp\"\n\nnamespace orvik::sanitize::rules {\nnamespace {\n\n";
    std::vector<std::string> rules;
    std::size_t index = 0, skipped = 0;
    const auto* list = config["rules"].as_array();
    if (!list) {
        std::cerr << "rule_table_gen: no [[rules]]\n";
        return 1;
    }
    for (const auto& node : *list) {
        const auto* rule = node.as_table();
        if (!rule) continue;
        const std::string id = (*rule)["id"].value_or(std::string());
        const auto regex = (*rule)["regex"].value<std::string>();
        // A rule on file names alone (no regex) has nothing to find in a text.
        if (!regex) {
            ++skipped;
            continue;
        }
        const std::string name = "r" + std::to_string(index++);
        check_compiles(id, *regex);
        int left = 0;
        const std::string pattern = without_left_context(*regex, left);
        check_compiles(id + " (without its left context)", pattern);
        auto keywords = strings((*rule)["keywords"]);
        for (auto& word : keywords) word = lower(word);
        const std::string kw = array_of(out, name + "_keywords", keywords);
        std::vector<std::string> allows;
        if (const auto* lists = (*rule)["allowlists"].as_array()) {
            std::size_t k = 0;
            for (const auto& item : *lists) {
                std::string entry;
                if (const auto* table = item.as_table();
                    table && allowlist(out, name + "_allow" + std::to_string(k++), *table, entry))
                    allows.push_back(entry);
            }
        }
        std::string al = "{}";
        if (!allows.empty()) {
            out << "constexpr Allowlist " << name << "_allowlists[] = {\n";
            for (const auto& a : allows) out << "    " << a << ",\n";
            out << "};\n";
            al = name + "_allowlists";
        }
        std::ostringstream row;
        row << "{" << literal(id) << ", " << literal(pattern) << ", " << left << ", "
            << (*rule)["secretGroup"].value_or(0) << ", " << (*rule)["entropy"].value_or(0.0) << ", " << kw << ", "
            << al << "}";
        rules.push_back(row.str());
    }
    std::string global = "{Target::Secret, {}, {}}";
    if (const auto* table = config["allowlist"].as_table()) {
        toml::table copy = *table;
        copy.erase("paths");
        allowlist(out, "global_allow", copy, global);
    }
    out << "\nconstexpr Rule rule_rows[] = {\n";
    for (const auto& row : rules) out << "    " << row << ",\n";
    out << "};\n\n}  // namespace\n\nconst std::span<const Rule> kRules = rule_rows;\nconst Allowlist kGlobalAllowlist = "
        << global << ";\n\n}  // namespace orvik::sanitize::rules\n";
    if (failures) {
        std::cerr << "rule_table_gen: " << failures << " regex(es) do not compile; the table is not written\n";
        return 1;
    }
    std::ofstream file(argv[2], std::ios::binary);
    file << out.str();
    if (!file) {
        std::cerr << "rule_table_gen: cannot write " << argv[2] << "\n";
        return 1;
    }
    std::cerr << "rule_table_gen: " << rules.size() << " rules (" << skipped << " on file names only)\n";
    return 0;
}
