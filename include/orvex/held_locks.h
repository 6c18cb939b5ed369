// The sleeping locks (mutexes, rw semaphores) a task holds, recorded in the
// test image (CONFIG_DEBUG_HELD_LOCKS) with the place each was taken, so
// that taking one again is reported with both places instead of sleeping
// for good without a word. The shipped image records nothing.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

enum held_lock_kind : u8 { HELD_MUTEX = 1, HELD_RWSEM_WRITE = 2, HELD_RWSEM_READ = 3 };

#ifdef CONFIG_DEBUG_HELD_LOCKS
struct held_lock_entry {
    const void* lock;
    unsigned long ip;  // where it was taken
    u8 kind;
};

// Deep nesting beyond the table goes unrecorded (and unchecked).
#define HELD_LOCKS_MAX 16
struct held_locks {
    held_lock_entry e[HELD_LOCKS_MAX];
    u8 depth;
};

extern "C" {
// Before the task takes lock: reports when it holds it already.
void held_lock_check(const void* lock, held_lock_kind kind, unsigned long ip);
void held_lock_acquired(const void* lock, held_lock_kind kind, unsigned long ip);
void held_lock_released(const void* lock);
// A write hold became a read hold.
void held_lock_downgraded(const void* lock);
// Reports made since boot.
extern unsigned long held_lock_bug_count;
}
#define HELD_LOCK_IP() ((unsigned long)__builtin_return_address(0))
#else
static __always_inline void held_lock_check(const void*, held_lock_kind, unsigned long) {}
static __always_inline void held_lock_acquired(const void*, held_lock_kind, unsigned long) {}
static __always_inline void held_lock_released(const void*) {}
static __always_inline void held_lock_downgraded(const void*) {}
#define HELD_LOCK_IP() 0ul
#endif
