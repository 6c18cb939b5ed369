// Priority-sorted lists: all nodes sorted by priority (lower value first,
// equal priorities in insertion order); one node per distinct priority is
// also on the priority list, so inserting walks priorities, not nodes.
#pragma once

#include <orvex/list.h>

struct prio_list_node {
    int prio;
    list_head prio_list;
    list_head node_list;
};

struct prio_list_head {
    list_head node_list;
};

static inline void plist_head_init(prio_list_head* head) { INIT_LIST_HEAD(&head->node_list); }
static inline void plist_node_init(prio_list_node* node, int prio) {
    node->prio = prio;
    INIT_LIST_HEAD(&node->prio_list);
    INIT_LIST_HEAD(&node->node_list);
}
static inline bool plist_head_empty(const prio_list_head* head) { return list_empty(&head->node_list); }
static inline bool plist_node_empty(const prio_list_node* node) { return list_empty(&node->node_list); }
static inline prio_list_node* plist_first(const prio_list_head* head) {
    return list_entry(head->node_list.next, prio_list_node, node_list);
}
static inline prio_list_node* plist_last(const prio_list_head* head) {
    return list_entry(head->node_list.prev, prio_list_node, node_list);
}
static inline prio_list_node* plist_next(const prio_list_node* node) {
    return list_entry(node->node_list.next, prio_list_node, node_list);
}

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)

void plist_insert_sorted(prio_list_node* node, prio_list_head* head);
void plist_unlink(prio_list_node* node, prio_list_head* head);
void plist_rotate_equal(prio_list_node* node, prio_list_head* head);
