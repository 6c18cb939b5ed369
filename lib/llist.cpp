// Lock-less lists and the lightweight queue.
#include <orvex/llist.h>
#include <orvex/preempt.h>

// Reverses and pops singly linked lock-less lists, and builds a queue from two of them. Producers
// push onto new_list, which therefore holds the newest node first; consumers take from ready,
// which holds the oldest first. When ready runs out, the whole new_list is detached and reversed
// to become the next ready list.
#define LWQ_REFILLING ((llist_node*)1)

llist_node* llist_reverse_order(llist_node* first) {
    llist_node* reversed = nullptr;
    while (first) {
        llist_node* next = first->next;
        first->next = reversed;
        reversed = first;
        first = next;
    }
    return reversed;
}

// Only one remover may run at a time: if another popped this entry and pushed it back, the
// exchange would succeed with an outdated next pointer.
llist_node* llist_pop_first(llist_head* head) {
    llist_node* entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
    while (entry) {
        llist_node* next = READ_ONCE(entry->next);
        // A failed exchange reloads entry with the current head, so the loop retries from there.
        if (__atomic_compare_exchange_n(&head->first, &entry, next, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return entry;
    }
    return nullptr;
}

bool llist_del_first_this(llist_head* head, llist_node* node) {
    llist_node* entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
    while (entry == node) {
        llist_node* next = READ_ONCE(entry->next);
        if (__atomic_compare_exchange_n(&head->first, &entry, next, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    }
    return false;
}

llist_node* __lwq_dequeue(lwq* q) {
    if (lwq_empty(q)) return nullptr;
    preempt_disable();
    llist_node* this_node = q->ready;
    if (!this_node && !llist_empty(&q->new_list)) {
        // Keep the queue looking busy while the new list is turned round.
        WRITE_ONCE(q->ready, LWQ_REFILLING);
        this_node = llist_reverse_order(llist_del_all(&q->new_list));
    }
    WRITE_ONCE(q->ready, this_node ? this_node->next : nullptr);
    preempt_enable();
    return this_node;
}

llist_node* lwq_dequeue_all(lwq* q) {
    if (lwq_empty(q)) return nullptr;
    preempt_disable();
    llist_node* ready = q->ready;
    WRITE_ONCE(q->ready, nullptr);
    llist_node* added = llist_del_all(&q->new_list);
    preempt_enable();
    added = llist_reverse_order(added);
    if (!ready) return added;
    llist_node* last = ready;
    while (last->next) last = last->next;
    // Everything in ready is older than the added nodes, so appending them keeps arrival order.
    last->next = added;
    return ready;
}
