/*
 * Cuts an entry file into front matter and body, puts the two together again, and derives a file
 * stem from a name. Reading splits first, then has the front matter parsed and adds the body;
 * writing runs the other way. The split returns views into the given text, which must outlive
 * them.
 */
#include "memory/entry_file.hpp"

#include "memory/front_matter.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::memory {

std::optional<MemoryFileParts> split_memory_file(std::string_view text) {
    const auto trimmed = util::trim_white_space(text);
    if (!trimmed.starts_with("---")) return std::nullopt;
    const auto rest = trimmed.substr(3);
    // The search starts right behind the opening marker, so "---\n---" is framed with empty front
    // matter. The first match wins; later "---" lines belong to the body.
    const auto close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    return MemoryFileParts{rest.substr(0, close), util::trim_white_space(rest.substr(close + 4))};
}

std::optional<MemoryEntry> parse_memory_file(std::string_view text) {
    const auto parts = split_memory_file(text);
    if (!parts) return std::nullopt;
    auto entry = read_front_matter(parts->front_matter);
    if (!entry) return std::nullopt;
    entry->body = std::string(parts->body);
    return std::move(*entry);
}

std::expected<std::string, std::string> render_memory_file(const MemoryEntry& entry) {
    auto front = write_front_matter(entry);
    if (!front) return std::unexpected(front.error());
    std::string text = "---\n";
    text += *front;
    // The front matter ends with its own line feed, which gives the closing marker the "\n" that
    // the reader searches for.
    text += "---\n\n";
    text += entry.body;
    return text;
}

// Different names can share a slug: "a b" and "a-b" both give "a-b".
std::string memory_slug(std::string_view name) {
    const auto lower = util::to_lower(name);
    std::string slug;
    slug.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        const auto step = util::decode_utf8(lower, i);
        // A sequence that is not valid UTF-8 becomes a dash as well, so no broken bytes reach the
        // file stem.
        if (step.valid && (step.code_point == U'_' || util::is_alphanumeric(step.code_point))) {
            slug.append(lower, i, step.length);
        } else {
            slug += '-';
        }
        i += step.length;
    }
    return slug;
}

}  // namespace orvik::memory
