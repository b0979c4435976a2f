// Searching a loaded code index.
#include "code_index/search.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace orvik::code_index {
namespace {

// Finds the lines of an index that contain a query and cuts windows of lines around a given one. A
// Searcher holds the prepared query and the hits so far; entries are fed to it one by one, from a
// loaded index or from the callback that reads the stored one, and the hits are taken out at the
// end. Where possible an entry is searched as one buffer and each match offset is mapped back to
// its line; otherwise its lines are tested singly. If the stored index is unreadable, partial
// results are dropped and the request runs on a rebuilt one.
bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        if (v & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// Calls `hit` with the index of every line of `lines` whose text in `hay`
// (the store's buffer or a same-length transform of it) contains `needle`.
template <class F>
bool scan_buffer(const LineStore& lines, std::string_view hay, std::string_view needle, F&& hit) {
    const auto& ends = lines.ends();
    std::size_t pos = 0;
    while (pos < hay.size()) {
        const void* found = ::memmem(hay.data() + pos, hay.size() - pos, needle.data(), needle.size());
        if (!found) return true;
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - hay.data());
        // `ends` ascends and holds the offset of each line's feed, so the first end not below `at`
        // belongs to the line where the match starts. Lines "ab" and "cd" give ends {2, 5}; "cd"
        // is found at 3, so k is 1.
        std::size_t k = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), at) - ends.begin());
        // Text after the last recorded end belongs to no finished line.
        if (k >= ends.size()) return true;
        // A match that runs over the line's end is no match in this line.
        if (at + needle.size() <= ends[k] && !hit(k)) return false;
        // Going on behind the line feed reports a line once however often it matches. After a
        // match that ran over the end nothing is lost, as a later start in that line would run
        // over too.
        pos = ends[k] + 1;
    }
    return true;
}

// One search over any number of entries, fed one at a time.
class Searcher {
public:
    Searcher(std::string_view query, const std::optional<std::string>& path_prefix, std::uint64_t max_results,
             bool case_sensitive)
        : needle_(case_sensitive ? std::string(query) : util::to_lower(query)),
          prefix_(path_prefix),
          max_(max_results),
          case_sensitive_(case_sensitive),
          needle_ascii_(is_ascii(needle_)),
          per_line_(needle_.empty() || needle_.find('\n') != std::string::npos) {}

    bool done() const { return done_; }
    // Moves the hits out, so it is called once, after the last visit.
    std::vector<CodeSearchHit> take() { return std::move(hits_); }

    void visit(const IndexedFile& file) {
        if (done_ || (prefix_ && file.path.find(*prefix_) == std::string::npos)) return;
        // The text comes from the store and not from the lower-cased copy, so a hit keeps its
        // original case. Returning false ends scan_buffer early.
        auto add = [&](std::size_t k) {
            hits_.push_back({file.path, k + 1, std::string(file.lines[k])});
            done_ = hits_.size() >= max_;
            return !done_;
        };
        const std::string& text = file.lines.text();
        // Exact comparison works on raw bytes, so the whole buffer can be scanned whatever
        // characters it holds.
        if (!per_line_ && case_sensitive_) {
            scan_buffer(file.lines, text, needle_, add);
        } else if (!per_line_ && is_ascii(text)) {
            // Lower-casing ASCII text only maps A-Z, so a needle with other
            // characters cannot occur in it.
            if (!needle_ascii_) return;
            // ASCII lower-casing keeps the length, so offsets in `lowered_` still fit the store's
            // ends.
            util::ascii_lower_into(text, lowered_);
            scan_buffer(file.lines, lowered_, needle_, add);
        } else {
            // Full lower-casing can change the byte length (the three-byte Kelvin sign becomes a
            // one-byte k), which would shift offsets against the ends, so such text is folded line
            // by line. An empty needle also comes here and matches each line.
            for (std::size_t k = 0; k < file.lines.size() && !done_; ++k) {
                std::string_view line = file.lines[k];
                bool match;
                if (case_sensitive_) {
                    match = line.find(needle_) != std::string_view::npos;
                } else if (is_ascii(line)) {
                    util::ascii_lower_into(line, lowered_);
                    match = lowered_.find(needle_) != std::string::npos;
                } else {
                    match = util::to_lower(line).find(needle_) != std::string::npos;
                }
                if (match) add(k);
            }
        }
    }

private:
    // Must stay declared before `needle_ascii_` and `per_line_`: members are initialised in
    // declaration order and both are computed from it.
    std::string needle_;
    // A reference, so the caller's optional has to outlive the Searcher.
    const std::optional<std::string>& prefix_;
    std::uint64_t max_;
    bool case_sensitive_;
    bool needle_ascii_;
    bool per_line_;
    bool done_ = false;
    std::vector<CodeSearchHit> hits_;
    // Scratch space kept between lines and files to save allocations.
    std::string lowered_;
};

}  // namespace

std::vector<CodeSearchHit> search_code_index(const CodeIndex& index, std::string_view query,
                                             const std::optional<std::string>& path_prefix, std::uint64_t max_results,
                                             bool case_sensitive) {
    Searcher searcher(query, path_prefix, max_results, case_sensitive);
    for (const auto& file : index.files) {
        if (searcher.done()) break;
        searcher.visit(file);
    }
    return searcher.take();
}

std::expected<std::vector<CodeSearchHit>, std::string> search_stored_index(const fs::path& root,
                                                                           std::string_view query,
                                                                           const std::optional<std::string>& path_prefix,
                                                                           std::uint64_t max_results,
                                                                           bool case_sensitive, std::stop_token stop) {
    Searcher searcher(query, path_prefix, max_results, case_sensitive);
    // The whole file is still read after the last hit: a damaged file must be
    // rebuilt rather than served.
    switch (visit_stored_index(root, [&](const IndexedFile& f) { searcher.visit(f); }, stop)) {
        case StoredVisit::Complete:
            return searcher.take();
        case StoredVisit::Stopped:
            return std::unexpected(std::string(kStoppedText));
        case StoredVisit::Unreadable:
            break;
    }
    // Hits gathered before the damage showed stay behind in the old Searcher; the search below
    // starts afresh, so no line is reported twice.
    auto index = save_code_index(root, stop);
    if (!index) return std::unexpected(index.error());
    return search_code_index(*index, query, path_prefix, max_results, case_sensitive);
}

std::expected<std::vector<CodeContextLine>, std::string> stored_context_lines(const fs::path& root,
                                                                              std::string_view path, std::uint64_t line,
                                                                              std::uint64_t before, std::uint64_t after,
                                                                              std::stop_token stop) {
    CodeIndex found;
    found.root = root;
    const auto visited = visit_stored_index(
        root, [&](const IndexedFile& f) {
            // Only the first entry with this path is copied, the same one code_context_lines would
            // pick from a full index.
            if (found.files.empty() && f.path == path) found.files.push_back(f);
        },
        stop);
    if (visited == StoredVisit::Stopped) return std::unexpected(std::string(kStoppedText));
    if (visited == StoredVisit::Unreadable) {
        auto index = save_code_index(root, stop);
        if (!index) return std::unexpected(index.error());
        return code_context_lines(*index, path, line, before, after);
    }
    // With at most one entry in `found`, this call still supplies both the window and the "path
    // not found" error.
    return code_context_lines(found, path, line, before, after);
}

std::expected<std::vector<CodeContextLine>, std::string> code_context_lines(const CodeIndex& index,
                                                                            std::string_view path, std::uint64_t line,
                                                                            std::uint64_t before, std::uint64_t after) {
    auto it = std::find_if(index.files.begin(), index.files.end(), [&](const IndexedFile& f) { return f.path == path; });
    if (it == index.files.end()) return std::unexpected(fmt::format("path not found in code index: {}", path));
    std::vector<CodeContextLine> out;
    const std::uint64_t count = it->lines.size();
    if (line == 0 || count == 0) return out;
    std::uint64_t start = before >= line ? 0 : line - before;
    if (start == 0) start = 1;
    std::uint64_t end = line > ~std::uint64_t{0} - after ? ~std::uint64_t{0} : line + after;
    end = std::min(end, count);
    for (std::uint64_t n = start; n <= end; ++n) out.push_back({n, std::string(it->lines[n - 1])});
    return out;
}

}  // namespace orvik::code_index
