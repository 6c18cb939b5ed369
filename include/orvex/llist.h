// Lock-less singly linked lists and the lightweight queue built on them.
// Producers push with compare-and-swap; removers are serialised by callers.
#pragma once

#include <orvex/compiler.h>
#include <orvex/kernel.h>

struct llist_node {
    llist_node* next;
};

struct llist_head {
    llist_node* first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) llist_head name = LLIST_HEAD_INIT(name)
static inline void init_llist_head(llist_head* list) { list->first = nullptr; }
static inline bool llist_empty(const llist_head* head) { return READ_ONCE(head->first) == nullptr; }

// Pushes the chain new_first..new_last; true when the list was empty.
static inline bool llist_add_batch(llist_node* new_first, llist_node* new_last, llist_head* head) {
    llist_node* first = __atomic_load_n(&head->first, __ATOMIC_RELAXED);
    do {
        new_last->next = first;
    } while (!__atomic_compare_exchange_n(&head->first, &first, new_first, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    return first == nullptr;
}
static inline bool llist_add(llist_node* node, llist_head* head) { return llist_add_batch(node, node, head); }
static inline llist_node* llist_del_all(llist_head* head) {
    return __atomic_exchange_n(&head->first, (llist_node*)nullptr, __ATOMIC_ACQ_REL);
}

llist_node* llist_reverse_order(llist_node* first);
llist_node* llist_pop_first(llist_head* head);
bool llist_del_first_this(llist_head* head, llist_node* node);

// Lightweight queue: many producers and consumers.
struct lwq_node {
    llist_node node;
};

struct lwq {
    // The lock has no storage: taking it disables preemption.
    llist_node* ready;  // arrival order; the value 1 marks a refill in progress
    llist_head new_list;
};

static inline void lwq_init(lwq* q) {
    q->ready = nullptr;
    init_llist_head(&q->new_list);
}
static inline bool lwq_empty(lwq* q) { return !READ_ONCE(q->ready) && llist_empty(&q->new_list); }
static inline bool lwq_enqueue(lwq_node* n, lwq* q) { return llist_add(&n->node, &q->new_list) && !READ_ONCE(q->ready); }
llist_node* __lwq_dequeue(lwq* q);
llist_node* lwq_dequeue_all(lwq* q);
