// Timer queues ordered by expiry; equal expiries queue after each other.
#include <orvex/timerqueue.h>

#include <orvex/bug.h>

// Both queue variants keep timers in a red-black tree and report whether an inserted timer became
// the earliest. The plain one passes a leftmost flag to the cached tree root, while the linked one
// also threads its nodes on a prev/next list in expiry order. A node must be out of any queue when
// inserted and in one when removed; a breach only warns.
static inline s64 node_expiry(rb_tree_node* n) { return rb_entry(n, timer_queue_node, node)->expires; }

bool timerqueue_insert(timer_queue_head* head, timer_queue_node* node) {
    WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));
    rb_tree_node** link = &head->rb_root.rb_root.rb_node;
    rb_tree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (node->expires < node_expiry(parent)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            // One step right, taken for equal expiries too, means an earlier or equal timer stays
            // ahead.
            leftmost = false;
        }
    }
    rb_link_node(&node->node, parent, link);
    rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
    return leftmost;
}

bool timerqueue_remove(timer_queue_head* head, timer_queue_node* node) {
    WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));
    rb_erase_cached(&node->node, &head->rb_root);
    // Marks the node as unqueued, which the check in timerqueue_insert relies on.
    RB_CLEAR_NODE(&node->node);
    // True while timers remain.
    return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

timer_queue_node* timerqueue_next(timer_queue_node* node) {
    if (!node) return nullptr;
    return rb_entry_safe(rb_next(&node->node), timer_queue_node, node);
}

static inline s64 linked_expiry(rb_tree_node* n) {
    return container_of(rb_entry(n, rb_node_linked, node), timer_queue_linked_node, node)->expires;
}

bool timerqueue_insert_linked(timer_queue_linked_head* head, timer_queue_linked_node* node) {
    WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node.node));
    rb_tree_node** link = &head->rb_root.rb_root.rb_node;
    rb_tree_node* parent = nullptr;
    bool went_left = false;
    while (*link) {
        parent = *link;
        went_left = node->expires < linked_expiry(parent);
        link = went_left ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&node->node.node, parent, link);
    rb_insert_color(&node->node.node, &head->rb_root.rb_root);

    // A new leaf is the direct neighbour of its parent in sorted order, and rebalancing keeps that
    // order, so the parent found before rebalancing still gives the list position.
    rb_node_linked* self = &node->node;
    if (!parent) {
        self->prev = self->next = nullptr;
    } else {
        rb_node_linked* p = rb_entry(parent, rb_node_linked, node);
        if (went_left) {  // just before the tree parent
            self->next = p;
            self->prev = p->prev;
            if (p->prev) p->prev->next = self;
            p->prev = self;
        } else {
            self->prev = p;
            self->next = p->next;
            if (p->next) p->next->prev = self;
            p->next = self;
        }
    }
    if (!self->prev) head->rb_root.rb_first = self;
    return !self->prev;
}

bool timerqueue_remove_linked(timer_queue_linked_node* node, timer_queue_linked_head* head) {
    WARN_ON_ONCE(RB_EMPTY_NODE(&node->node.node));
    return rb_erase_linked(&node->node, &head->rb_root);
}
