// Python's bytecode caches: what running a trusted plugin's code writes beside it, and no change to it.
#pragma once

#include <string_view>

namespace orvik::trust {

// True for `<dir>/__pycache__/<name>.<tag>.pyc` whose header is the timestamp
// form (what Python writes by default) and records the mtime and size the
// source `<dir>/<name>.py` has now: Python's own cache of that source. A
// hash-based or sourceless `.pyc`, or one whose source changed, is not.
bool is_fresh_python_cache(std::string_view path);

}  // namespace orvik::trust
