// Reader-writer semaphores: many readers or one writer, with a hand-off
// to the first waiter against starvation.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

// Packs a lock's state into one count word: bit 0 marks a writer, bits 1 and 2 are flags, and
// readers add up from bit 8. The down calls that return int can end without the lock, so their
// result decides whether an up call is due.
struct task_struct;
struct rwsem_wait_entry;

#define RWSEM_WRITER_LOCKED 0x1l
#define RWSEM_FLAG_WAITERS 0x2l
#define RWSEM_FLAG_HANDOFF 0x4l
#define RWSEM_READER_BIAS 0x100l
// Leaves out bits 1 to 7, so flags alone don't read as locked: 0x6 masks to 0, but 0x302 to 0x300.
#define RWSEM_LOCK_MASK ((long)0xffffff01)

struct rw_semaphore {
    long count;
    unsigned long owner;
    rwsem_wait_entry* first_waiter;
};
typedef rw_semaphore rwsem;

#define __RWSEM_INITIALIZER(name) rw_semaphore{0, 0, nullptr}
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)

struct lock_class_key;
void __init_rwsem(rw_semaphore* sem, const char* name, lock_class_key* key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

void down_read(rw_semaphore* sem);
int down_read_interruptible(rw_semaphore* sem);
int down_read_killable(rw_semaphore* sem);
int down_read_trylock(rw_semaphore* sem);
void down_write(rw_semaphore* sem);
int down_write_killable(rw_semaphore* sem);
int down_write_trylock(rw_semaphore* sem);
void up_read(rw_semaphore* sem);
void up_write(rw_semaphore* sem);
void downgrade_write(rw_semaphore* sem);

static inline bool rwsem_is_locked(const rw_semaphore* sem) {
    return __atomic_load_n(&sem->count, __ATOMIC_RELAXED) & RWSEM_LOCK_MASK;
}
// Goes by the waiter pointer, not by RWSEM_FLAG_WAITERS in count.
static inline bool rwsem_is_contended(const rw_semaphore* sem) { return sem->first_waiter != nullptr; }
