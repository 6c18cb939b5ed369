// The test image's record of the sleeping locks each task holds: a task
// that takes a mutex or rw semaphore it holds already is reported with
// the place of the first hold and of the second take.
#include <orvex/held_locks.h>

#ifdef CONFIG_DEBUG_HELD_LOCKS
#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>

namespace {
const char* kind_name(u8 kind) {
    return kind == HELD_MUTEX ? "mutex" : kind == HELD_RWSEM_WRITE ? "rwsem (write)" : "rwsem (read)";
}

// An entry whose lock the task plainly no longer holds (released by
// another task, as a read hold may be) is stale.
bool still_held(const held_lock_entry& e) {
    if (e.kind == HELD_MUTEX) return __mutex_owner((const mutex*)e.lock) == current;
    const rw_semaphore* s = (const rw_semaphore*)e.lock;
    if (e.kind == HELD_RWSEM_WRITE)
        return (__atomic_load_n(&s->count, __ATOMIC_RELAXED) & RWSEM_WRITER_LOCKED) &&
               (__atomic_load_n(&s->owner, __ATOMIC_RELAXED) & ~7ul) == (unsigned long)current;
    return rwsem_is_locked(s);
}

void drop(held_locks* h, int i) {
    for (int j = i; j + 1 < h->depth; j++) h->e[j] = h->e[j + 1];
    h->depth--;
}
}  // namespace

extern "C" {
unsigned long held_lock_bug_count;

void held_lock_check(const void* lock, held_lock_kind kind, unsigned long ip) {
    held_locks* h = &current->held_sleep_locks;
    for (int i = h->depth - 1; i >= 0; i--) {
        if (h->e[i].lock != lock) continue;
        if (!still_held(h->e[i])) {
            drop(h, i);
            continue;
        }
        held_lock_bug_count++;
        printk(KERN_EMERG "BUG: sleeping lock taken twice: %s/%d takes %s %px it already holds\n", current->comm,
               current->pid, kind_name(kind), lock);
        printk(KERN_EMERG " first taken (%s) at %pS\n", kind_name(h->e[i].kind), (void*)h->e[i].ip);
        printk(KERN_EMERG " taken again at %pS\n", (void*)ip);
        dump_stack();
        return;
    }
}

void held_lock_acquired(const void* lock, held_lock_kind kind, unsigned long ip) {
    held_locks* h = &current->held_sleep_locks;
    irq_save_guard g;
    if (h->depth < HELD_LOCKS_MAX) h->e[h->depth++] = {lock, ip, kind};
}

void held_lock_released(const void* lock) {
    held_locks* h = &current->held_sleep_locks;
    irq_save_guard g;
    for (int i = h->depth - 1; i >= 0; i--) {
        if (h->e[i].lock == lock) {
            drop(h, i);
            break;
        }
    }
}

void held_lock_downgraded(const void* lock) {
    held_locks* h = &current->held_sleep_locks;
    for (int i = h->depth - 1; i >= 0; i--) {
        if (h->e[i].lock == lock) {
            h->e[i].kind = HELD_RWSEM_READ;
            break;
        }
    }
}
}
#endif
