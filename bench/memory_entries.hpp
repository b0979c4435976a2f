// Memory entry files for the benchmarks: `count` entries over the five category folders.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "memory/entry_file.hpp"
#include "memory/index.hpp"

namespace orvik::bench {

// Word pool for generated entries, picked by index modulo 20, so the array must keep at least 20
// words. The writer below turns each number into an entry, renders it to text and writes it into
// its category's folder, aborting on failure so that no benchmark measures a partial store.
inline constexpr const char* kWords[] = {"build",  "test",   "deploy",  "cache",  "docker", "cargo",  "make",
                                         "lint",   "format", "release", "branch", "merge",  "review", "config",
                                         "server", "client", "parser",  "index",  "search", "memory"};

// Entry files written directly: saving them one by one would rewrite MEMORY.md each time.
inline void write_entries(const memory::MemoryRoot& root, int count, memory::MemoryStatus status) {
    // fopen creates a missing file but not a missing folder, so the folders come first.
    for (const auto category : memory::kAllCategories)
        std::filesystem::create_directories(root.base / root.relative / std::string(memory::category_dir(category)));
    for (int i = 0; i < count; ++i) {
        memory::MemoryEntry e;
        // Deterministic: for i = 1, w(0) is word 7 and w(1) word 10, giving "lint-branch-1".
        const auto w = [&](int k) { return std::string(kWords[(i * 7 + k * 3) % 20]); };
        // The words repeat every 20 entries; the number keeps names distinct.
        e.name = fmt::format("{}-{}-{}", w(0), w(1), i);
        e.description = fmt::format("How to {} the {} with {} ({})", w(2), w(3), w(4), i);
        e.category = memory::kAllCategories[i % 5];
        e.status = status;
        e.tags = {w(5), w(6)};
        e.created = e.updated = "1765000000";
        e.body = fmt::format("Run `{} {}` from the project root, then check the {} output.", w(7), w(8), w(9));
        auto text = memory::render_memory_file(e);
        if (!text) std::abort();
        std::FILE* f = std::fopen((root.base / root.relative / std::string(memory::category_dir(e.category)) /
                                   (memory::memory_slug(e.name) + ".md"))
                                      .c_str(),
                                  "w");
        // fclose is checked too, since buffered bytes may fail only when flushed there.
        if (!f || std::fwrite(text->data(), 1, text->size(), f) != text->size() || std::fclose(f) != 0) std::abort();
    }
}

}  // namespace orvik::bench
