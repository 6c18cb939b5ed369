// Timer queues: red-black trees of 64-bit expiry times that cache their
// earliest node.
#pragma once

#include <orvex/rbtree.h>

// Keeps timers sorted by signed 64-bit expiry, with the earliest one cached so that reading it
// needs no tree walk. The head and its nodes must be initialised before use, and the nodes are
// embedded in their owners' records. The plain and the linked form have separate heads, nodes and
// calls, which cannot be mixed.
struct timer_queue_node {
    rb_tree_node node;
    s64 expires;
};

struct timer_queue_head {
    rb_tree_root_cached rb_root;
};

// The linked form also keeps its nodes on an in-order list.
struct timer_queue_linked_node {
    rb_node_linked node;
    s64 expires;
};

struct timer_queue_linked_head {
    rb_root_linked rb_root;
};

static inline void timerqueue_init_head(timer_queue_head* head) { head->rb_root = RB_ROOT_CACHED; }
// timerqueue_node_queued tests for this cleared state, so a node needs it before the first query.
static inline void timerqueue_init(timer_queue_node* node) { RB_CLEAR_NODE(&node->node); }
static inline timer_queue_node* timerqueue_getnext(timer_queue_head* head) {
    return rb_entry_safe(head->rb_root.rb_leftmost, timer_queue_node, node);
}
static inline bool timerqueue_node_queued(const timer_queue_node* node) { return !RB_EMPTY_NODE(&node->node); }

bool timerqueue_insert(timer_queue_head* head, timer_queue_node* node);
bool timerqueue_remove(timer_queue_head* head, timer_queue_node* node);
timer_queue_node* timerqueue_next(timer_queue_node* node);

static inline void timerqueue_linked_init_head(timer_queue_linked_head* head) {
    head->rb_root.rb_root = RB_ROOT;
    head->rb_root.rb_first = nullptr;
}
static inline void timerqueue_linked_init(timer_queue_linked_node* node) {
    RB_CLEAR_NODE(&node->node.node);
    node->node.prev = node->node.next = nullptr;
}
static inline timer_queue_linked_node* timerqueue_linked_first(timer_queue_linked_head* head) {
    rb_node_linked* n = head->rb_root.rb_first;
    // The test keeps an empty queue's null out of container_of, which subtracts the member offset
    // from whatever it gets.
    return n ? container_of(n, timer_queue_linked_node, node) : nullptr;
}
bool timerqueue_insert_linked(timer_queue_linked_head* head, timer_queue_linked_node* node);
bool timerqueue_remove_linked(timer_queue_linked_node* node, timer_queue_linked_head* head);
