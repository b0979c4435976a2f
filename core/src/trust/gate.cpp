// The trust decision: fingerprint, the record of answers, the prompt.
#include "trust/gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/strict_reader.hpp"
#include "platform/folders.hpp"
#include "util/syscalls.hpp"
#include "trace/trace.hpp"
#include "util/atomic_file.hpp"
#include "util/read_file.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr std::string_view kTarget = "orvik_agent::trust";
constexpr std::uint64_t kRecordLimit = 16 << 20;

// The file's state: its bytes when regular (streamed, any size), else a marker.
void hash_file(util::Sha256& sha, const fs::path& path) {
    sha.update(path.string());
    sha.update(std::string_view("\0", 1));
    util::UniqueFd fd(util::sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || util::sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        sha.update(fd || errno != ENOENT ? std::string_view("other\0", 6) : std::string_view("missing\0", 8));
        return;
    }
    sha.update(std::string_view("file\0", 5));
    char buf[65536];
    for (;;) {
        ssize_t n = util::sys::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            sha.update(std::string_view("error\0", 6));
            return;
        }
        if (n == 0) break;
        sha.update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// Record keys are the root's text; a root that is not UTF-8 is keyed by its hex bytes.
std::string record_key(const fs::path& root) {
    const std::string text = root.string();
    if (util::is_valid_utf8(text)) return text;
    std::string out = "hex:";
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
}

nlohmann::json load_record(const fs::path& record_path) {
    auto read = util::read_regular_file(record_path, kRecordLimit);
    if (!read) {
        trace::warn(kTarget, "trust record unreadable",
                    {{"path", record_path.string()}, {"error", read.error().cause(kRecordLimit)}});
        return nlohmann::json::object();
    }
    if (!*read) return nlohmann::json::object();
    auto parsed = json::parse_strict(**read);
    if (!parsed || !parsed->is_object()) {
        trace::warn(kTarget, "trust record malformed", {{"path", record_path.string()}});
        return nlohmann::json::object();
    }
    return std::move(*parsed);
}

std::string subjects_line(std::span<const TrustSubject> subjects) {
    std::string out;
    for (const auto& subject : subjects) out += (out.empty() ? "" : "; ") + printable(subject.description);
    return out;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C0, DEL and the two-byte C1 controls (U+0080..U+009F) could drive the terminal.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c1) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string fingerprint(std::span<const TrustSubject> subjects) {
    std::set<fs::path> files;
    for (const auto& subject : subjects)
        for (const auto& file : subject.files) files.insert(file.lexically_normal());
    util::Sha256 sha;
    for (const auto& file : files) hash_file(sha, file);
    return sha.finish_hex();
}

std::optional<fs::path> default_record_path() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir / "orvik" / "trusted-projects.json";
}

bool is_recorded(const fs::path& record_path, const fs::path& root, const std::string& digest) {
    const auto record = load_record(record_path);
    const auto projects = record.find("projects");
    if (projects == record.end() || !projects->is_object()) return false;
    const auto entry = projects->find(record_key(root));
    if (entry == projects->end() || !entry->is_object()) return false;
    const auto sha = entry->find("sha256");
    return sha != entry->end() && sha->is_string() && sha->get<std::string>() == digest;
}

std::expected<void, std::string> record_trust(const fs::path& record_path, const fs::path& root,
                                              const std::string& digest) {
    auto record = load_record(record_path);
    if (!record.contains("projects") || !record["projects"].is_object()) record["projects"] = nlohmann::json::object();
    record["projects"][record_key(root)] = {{"sha256", digest}};
    std::error_code ec;
    fs::create_directories(record_path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("creating {}: {}", record_path.parent_path().string(), ec.message()));
    return util::write_file_atomically(record_path, record.dump(2) + "\n",
                                       util::AtomicWriteOptions{.new_file_mode = 0600, .keep_existing_mode = true});
}

TrustOutcome decide(const TrustRequest& request) {
    auto make = [&](bool trusted) {
        return std::make_shared<const ProjectTrust>(trusted, request.git_guard_args, request.git_guard_complete);
    };
    if (request.trusted_by_environment) return {make(true), ""};
    if (request.subjects.empty()) return {make(false), ""};
    const std::string digest = fingerprint(request.subjects);
    if (request.record_path && is_recorded(*request.record_path, request.project_root, digest)) return {make(true), ""};
    if (request.prompt && request.prompt->ask(request.project_root, request.subjects)) {
        if (request.record_path) {
            if (auto saved = record_trust(*request.record_path, request.project_root, digest); !saved)
                return {make(true), fmt::format("Could not record the trust for this project: {}\n", saved.error())};
        }
        return {make(true), ""};
    }
    return {make(false),
            fmt::format("Untrusted project {}: ignored {}. To trust it, answer y at the trust prompt on a terminal "
                        "or set ORVIK_TRUST_PROJECT=1.\n",
                        printable(request.project_root.string()), subjects_line(request.subjects))};
}

}  // namespace orvik::trust
