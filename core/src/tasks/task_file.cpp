// Task files: refused ids, atomic and exclusive writes, the loader's skip rules.
#include "tasks/task_file.hpp"

#include <fmt/format.h>

#include "util/owned_dir.hpp"

namespace orvik::tasks {
namespace {

// Far above any record the system writes; a larger file is no task file.
constexpr std::uint64_t kMaxTaskFileBytes = 16 * 1024 * 1024;

std::expected<void, std::string> check_id(std::string_view id) {
    if (is_plain_task_id(id)) return {};
    return std::unexpected(fmt::format("refusing to write task `{}`: its id is not a plain file name", id));
}

// The extension as a path has it: after the last dot, unless that dot starts the name.
bool has_json_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

std::string task_file_name(std::string_view id) { return fmt::format("{}.json", id); }

std::expected<void, std::string> save_task_file(int dir_fd, const Task& task) {
    if (auto ok = check_id(task.id); !ok) return ok;
    return util::write_file_atomically_at(dir_fd, task_file_name(task.id), task_file_text(task));
}

std::expected<bool, std::string> create_task_file(int dir_fd, const Task& task) {
    if (auto ok = check_id(task.id); !ok) return std::unexpected(ok.error());
    return util::create_file_exclusively_at(dir_fd, task_file_name(task.id), task_file_text(task));
}

std::optional<Task> load_task_file(int dir_fd, std::string_view name) {
    if (!has_json_extension(name)) return std::nullopt;
    auto bytes = util::read_regular_file_at(dir_fd, name, kMaxTaskFileBytes);
    if (!bytes || !*bytes) return std::nullopt;
    // The strict reader refuses ill-formed UTF-8 and a byte order mark.
    auto task = parse_task_text(**bytes);
    if (!task) return std::nullopt;
    return std::move(*task);
}

std::vector<Task> load_task_files(int dir_fd) {
    std::vector<Task> tasks;
    auto names = util::list_dir_at(dir_fd);
    if (!names) return tasks;
    for (const auto& name : *names)
        if (auto task = load_task_file(dir_fd, name)) tasks.push_back(std::move(*task));
    return tasks;
}

}  // namespace orvik::tasks
