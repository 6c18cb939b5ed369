// Klists: reference-counted list nodes that survive removal under iterators.
#include <orvex/klist.h>
#include <orvex/preempt.h>

#include <asm/barrier.h>
#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/preempt.h>

// Services of the scheduler.
void set_current_state(long state);
void schedule();
int wake_up_process(task_struct* task);

namespace {

constexpr unsigned long kDead = 1;
constexpr long kTaskRunning = 0;
constexpr long kTaskUninterruptible = 2;

struct klist_removal_waiter {
    list_head list;
    klist_node* node;
    task_struct* process;
    int woken;
};

list_head waiters = LIST_HEAD_INIT(waiters);

inline klist* owner(const klist_node* n) { return (klist*)(n->n_klist & ~kDead); }
inline bool is_dead(const klist_node* n) { return n->n_klist & kDead; }

// The list lock: preemption off, and interrupts off for the iterator steps.
inline void lock(unsigned long* flags, bool irq) {
    if (irq) local_irq_save(*flags);
    preempt_disable();
}
inline void unlock(unsigned long flags, bool irq) {
    preempt_enable();
    if (irq) local_irq_restore(flags);
}

void ref_get(klist_node* n) {
    if (n->n_ref <= 0) {
        WARN(true, "refcount_t: addition on 0; use-after-free.\n");
        return;
    }
    n->n_ref++;
}

// Drops one reference with the list lock held; true when the node was released.
bool drop_locked(klist_node* n, bool kill) {
    if (kill) {
        WARN_ON(is_dead(n));
        n->n_klist |= kDead;
    }
    if (n->n_ref <= 0) {
        WARN(true, "refcount_t: underflow; use-after-free.\n");
        return false;
    }
    if (--n->n_ref) return false;
    WARN_ON(!is_dead(n));
    list_del(&n->n_node);
    // Wake whoever waits for this node to go.
    klist_removal_waiter *w, *tmp;
    preempt_disable();
    list_for_each_entry_safe(w, tmp, &waiters, list) {
        if (w->node != n) continue;
        list_del(&w->list);
        w->woken = 1;
        smp_mb();
        wake_up_process(w->process);
    }
    preempt_enable();
    n->n_klist = 0;
    return true;
}

void klist_drop(klist_node* n, bool kill) {
    klist* k = owner(n);
    void (*put)(klist_node*) = k->put;
    unsigned long flags = 0;
    lock(&flags, false);
    bool released = drop_locked(n, kill);
    unlock(flags, false);
    if (released && put) put(n);
}

klist_node* step(klist_iter* i, bool forward) {
    klist* k = i->i_klist;
    void (*put)(klist_node*) = k->put;
    klist_node* last = i->i_cur;
    bool released = false;
    unsigned long flags = 0;
    lock(&flags, true);
    list_head* next;
    if (last) {
        next = forward ? last->n_node.next : last->n_node.prev;
        released = drop_locked(last, false);
    } else {
        next = forward ? k->k_list.next : k->k_list.prev;
    }
    i->i_cur = nullptr;
    while (next != &k->k_list) {
        klist_node* n = container_of(next, klist_node, n_node);
        if (!is_dead(n)) {
            ref_get(n);
            i->i_cur = n;
            break;
        }
        next = forward ? next->next : next->prev;
    }
    unlock(flags, true);
    if (released && put) put(last);
    return i->i_cur;
}

}  // namespace

void klist_setup(klist* k, void (*get)(klist_node*), void (*put)(klist_node*)) {
    INIT_LIST_HEAD(&k->k_list);
    k->get = get;
    k->put = put;
}

void klist_append(klist_node* n, klist* k) {
    INIT_LIST_HEAD(&n->n_node);
    n->n_ref = 1;
    WARN_ON(n->n_klist & kDead);
    n->n_klist = (unsigned long)k;
    if (k->get) k->get(n);
    unsigned long flags = 0;
    lock(&flags, false);
    list_add_tail(&n->n_node, &k->k_list);
    unlock(flags, false);
}

bool klist_node_in_list(const klist_node* n) { return READ_ONCE(n->n_klist) != 0; }

void klist_remove_node(klist_node* n) { klist_drop(n, true); }

void klist_remove_wait(klist_node* n) {
    klist_removal_waiter waiter;
    waiter.node = n;
    waiter.process = current;
    waiter.woken = 0;
    preempt_disable();
    list_add(&waiter.list, &waiters);
    preempt_enable();
    klist_drop(n, true);
    for (;;) {
        set_current_state(kTaskUninterruptible);
        if (READ_ONCE(waiter.woken)) break;
        schedule();
    }
    set_current_state(kTaskRunning);
}

void klist_iter_begin(klist* k, klist_iter* i) {
    i->i_klist = k;
    i->i_cur = nullptr;
}

void klist_iter_begin_at(klist* k, klist_iter* i, klist_node* n) {
    klist_iter_begin(k, i);
    if (n && n->n_ref > 0) {
        n->n_ref++;
        i->i_cur = n;
    }
}

klist_node* klist_iter_advance(klist_iter* i) { return step(i, true); }
klist_node* klist_iter_back(klist_iter* i) { return step(i, false); }

void klist_iter_end(klist_iter* i) {
    if (i->i_cur) {
        klist_drop(i->i_cur, false);
        i->i_cur = nullptr;
    }
}
