// Handing the heap's freed pages back to the system.
#pragma once

namespace orvik::util {

// Gives the pages of freed heap blocks back when they add up to a few megabytes.
// The program keeps freed large blocks for the next one (no block is mapped for
// itself, and the heap is never trimmed on its own); a step that has just freed
// many megabytes calls this, so the next step does not grow the heap beside them.
void return_freed_memory() noexcept;

}  // namespace orvik::util
