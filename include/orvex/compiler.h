// Compiler attributes and small helpers used everywhere.
#pragma once

#define __always_inline inline __attribute__((always_inline))
#define __noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
// The scheduler's own code: stack walkers looking for where a task
// sleeps step over it.
#define __sched __attribute__((section(".sched.text")))
#define __used __attribute__((used))
#define __unused __attribute__((unused))
#define __weak __attribute__((weak))
#define __cold __attribute__((cold))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __must_check __attribute__((warn_unused_result))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// Compiler-only ordering: the processor may still reorder.
#define barrier() __asm__ __volatile__("" ::: "memory")

// Stops here for ever.  A loop with no side effect may be assumed to end
// and be deleted, so its body is the compiler barrier, which must be kept.
[[noreturn]] __always_inline void spin_forever() {
    for (;;) barrier();
}

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// A single load or store the compiler may not split, merge or elide.
#define READ_ONCE(x) (*(const volatile __typeof__(x)*)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x)*)&(x) = (v))

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
