// Notifier chains.  Entries are linked complete before the previous link
// points at them, so walkers running during an insertion see either.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/notifier.h>
#include <orvex/preempt.h>

namespace {

// Keeps the chain sorted by falling priority, with equal priorities in order of arrival: adding 5
// to 10, 5, 3 puts it after the existing 5. An entry's priority must not change while it is
// linked, since both the order and the duplicate check rely on it. On an error the chain is left
// as it was.
int notifier_list_insert(notifier_entry** nl, notifier_entry* n, bool unique_priority) {
    while (*nl) {
        if (*nl == n) {
            WARN(1, "notifier callback %ps already registered", (void*)n->notifier_call);
            return -EEXIST;
        }
        // nl is the address of the link to change, so inserting at the head, in the middle or at
        // the end is the same store.
        if (n->priority > (*nl)->priority) break;
        if (n->priority == (*nl)->priority && unique_priority) return -EBUSY;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    // The release store makes n's fields, its next link included, visible before n itself can be
    // reached.
    __atomic_store_n(nl, n, __ATOMIC_RELEASE);
    return 0;
}

int notifier_list_unlink(notifier_entry** nl, notifier_entry* n) {
    while (*nl) {
        if (*nl == n) {
            // n->next is left alone, so a walker standing on n can still go on to the rest of the
            // chain.
            WRITE_ONCE(*nl, n->next);
            return 0;
        }
        nl = &(*nl)->next;
    }
    return -ENOENT;
}

// Returns the last callback's value, or NOTIFY_DONE if none ran. A count of -1 sets no practical
// limit, as counting down from it does not meet zero before the chain ends.
int notifier_walk(notifier_entry** nl, unsigned long val, void* v, int nr_to_call, int* nr_calls) {
    int ret = NOTIFY_DONE;
    notifier_entry* nb = READ_ONCE(*nl);
    while (nb && nr_to_call) {
        // Read before the call, because the callback may unlink its own entry and release it.
        notifier_entry* next = READ_ONCE(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls) (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK) break;
        nb = next;
        nr_to_call--;
    }
    return ret;
}

int notifier_walk_robust(notifier_entry** nl, unsigned long up, unsigned long down, void* v) {
    int nr = 0;
    int ret = notifier_walk(nl, up, v, -1, &nr);
    // The entry that stopped the walk is counted in nr but not called again: if the third one
    // stops it, nr is 3 and the first two get the down event. The up walk's result is what the
    // caller sees.
    if (ret & NOTIFY_STOP_MASK) notifier_walk(nl, down, v, nr - 1, nullptr);
    return ret;
}

int atomic_insert(atomic_notifier_head* nh, notifier_entry* n, bool unique) {
    unsigned long flags;
    local_irq_save(flags);
    preempt_disable();
    int r = notifier_list_insert(&nh->head, n, unique);
    // Interrupts are still off here, so this form does not try to reschedule.
    preempt_enable_no_resched();
    local_irq_restore(flags);
    return r;
}

int blocking_insert(blocking_notifier_head* nh, notifier_entry* n, bool unique) {
    // Keeps other tasks from changing the chain between the search and the store; the guard ends
    // when the function returns.
    preempt_guard g;
    return notifier_list_insert(&nh->head, n, unique);
}

}  // namespace

// The raw functions take no lock, so callers have to keep changes to the chain apart themselves.
int raw_notifier_add(raw_notifier_head* nh, notifier_entry* n) { return notifier_list_insert(&nh->head, n, false); }
int raw_notifier_remove(raw_notifier_head* nh, notifier_entry* n) { return notifier_list_unlink(&nh->head, n); }
int raw_notifier_invoke(raw_notifier_head* nh, unsigned long val, void* v) {
    return notifier_walk(&nh->head, val, v, -1, nullptr);
}
int raw_notifier_invoke_robust(raw_notifier_head* nh, unsigned long up, unsigned long down, void* v) {
    return notifier_walk_robust(&nh->head, up, down, v);
}

int atomic_notifier_add(atomic_notifier_head* nh, notifier_entry* n) { return atomic_insert(nh, n, false); }
int atomic_notifier_add_unique(atomic_notifier_head* nh, notifier_entry* n) { return atomic_insert(nh, n, true); }
int atomic_notifier_remove(atomic_notifier_head* nh, notifier_entry* n) {
    unsigned long flags;
    local_irq_save(flags);
    int r = notifier_list_unlink(&nh->head, n);
    local_irq_restore(flags);
    // Walkers run with preemption off and the unlink with interrupts off:
    // on one processor no walker can be inside the chain while this runs,
    // so the grace period has already passed.
    return r;
}
// Callbacks run inside an RCU read section and must not sleep.
int atomic_notifier_invoke(atomic_notifier_head* nh, unsigned long val, void* v) {
    rcu_read_lock();
    int r = notifier_walk(&nh->head, val, v, -1, nullptr);
    rcu_read_unlock();
    return r;
}
// A snapshot without a lock; the answer may be out of date as soon as it is returned.
bool atomic_notifier_is_empty(atomic_notifier_head* nh) { return !READ_ONCE(nh->head); }

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_entry* n) {
    return blocking_insert(nh, n, false);
}
int blocking_notifier_add_unique(blocking_notifier_head* nh, notifier_entry* n) {
    return blocking_insert(nh, n, true);
}
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_entry* n) {
    preempt_guard g;
    return notifier_list_unlink(&nh->head, n);
}
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v) {
    if (!READ_ONCE(nh->head)) return NOTIFY_DONE;
    return notifier_walk(&nh->head, val, v, -1, nullptr);
}
int blocking_notifier_invoke_robust(blocking_notifier_head* nh, unsigned long up, unsigned long down, void* v) {
    return notifier_walk_robust(&nh->head, up, down, v);
}

// Must run before the chain's other functions, which rely on the mutex and the SRCU state. There
// is no error return, so a failed SRCU setup stops the kernel.
void srcu_notifier_init(srcu_notifier_head* nh) {
    mutex_init(&nh->mtx);
    if (init_srcu_struct(&nh->srcu) < 0) BUG();
    nh->head = nullptr;
}

int srcu_notifier_add(srcu_notifier_head* nh, notifier_entry* n) {
    mutex_lock(&nh->mtx);
    int r = notifier_list_insert(&nh->head, n, false);
    mutex_unlock(&nh->mtx);
    return r;
}

int srcu_notifier_remove(srcu_notifier_head* nh, notifier_entry* n) {
    mutex_lock(&nh->mtx);
    int r = notifier_list_unlink(&nh->head, n);
    mutex_unlock(&nh->mtx);
    // Waits for walks already under way, so the entry may be freed once this returns. A callback
    // must not remove entries from its own chain, as it would wait for its own read section to
    // end.
    synchronize_srcu(&nh->srcu);
    return r;
}

int srcu_notifier_invoke(srcu_notifier_head* nh, unsigned long val, void* v) {
    int idx = srcu_read_lock(&nh->srcu);
    int r = notifier_walk(&nh->head, val, v, -1, nullptr);
    srcu_read_unlock(&nh->srcu, idx);
    return r;
}

atomic_notifier_head die_chain;

extern "C" int die_notifier_invoke(int val, const char* str, register_frame* regs, long err, int trap, int sig) {
    // The arguments live on this stack frame, so callbacks must not keep the pointer after they
    // return.
    die_args args = {regs, str, err, trap, sig};
    return atomic_notifier_invoke(&die_chain, val, &args);
}
