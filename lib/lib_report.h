// Warnings and fatal bug reports of the data-structure library.  A warning
// prints its report and the operation goes on; a one-time warning does so only
// the first time for its call site; a bug report stops the kernel.  The
// reports go through the kernel log's warning printer.
#pragma once

#include <orvex/compiler.h>

void __warn_printk(const char* fmt, ...) __printf(1, 2);

#define LIB_WARN(cond, fmt, ...)                                                \
    ({                                                                         \
        bool lib_c_ = !!(cond);                                                \
        if (unlikely(lib_c_)) __warn_printk(fmt, ##__VA_ARGS__);               \
        lib_c_;                                                                \
    })

#define LIB_WARN_ON(cond) LIB_WARN(cond, "WARNING: %s:%d\n", __FILE__, __LINE__)

#define LIB_WARN_ONCE(cond, fmt, ...)                                           \
    ({                                                                         \
        static bool lib_done_;                                                 \
        bool lib_c_ = !!(cond);                                                \
        if (unlikely(lib_c_) && !lib_done_) {                                  \
            lib_done_ = true;                                                  \
            __warn_printk(fmt, ##__VA_ARGS__);                                 \
        }                                                                      \
        lib_c_;                                                                \
    })

#define LIB_WARN_ON_ONCE(cond) LIB_WARN_ONCE(cond, "WARNING: %s:%d\n", __FILE__, __LINE__)

#define LIB_BUG_ON(cond)                                                        \
    do {                                                                       \
        if (unlikely(cond)) {                                                  \
            __warn_printk("kernel BUG at %s:%d!\n", __FILE__, __LINE__);       \
            __builtin_trap();                                                  \
        }                                                                      \
    } while (0)
