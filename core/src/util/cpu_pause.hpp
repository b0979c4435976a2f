// A hint to the core that the thread is waiting in a loop for another one.
#pragma once

namespace orvik::util {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace orvik::util
