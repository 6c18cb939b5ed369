// Priority-sorted lists.
#include <orvex/plist.h>

#include <orvex/bug.h>

void plist_insert_sorted(prio_list_node* node, prio_list_head* head) {
    WARN_ON(!plist_node_empty(node));
    WARN_ON(!list_empty(&node->prio_list));

    list_head* node_next = &head->node_list;
    if (!plist_head_empty(head)) {
        prio_list_node* first = plist_first(head);
        prio_list_node* iter = first;
        prio_list_node* prev = nullptr;
        // prio_list links only the first node of each priority, so the walk skips over equals.
        // With 10, 20, 20, 30, a new 20 stops at 30 and is queued before it, behind the other 20s.
        do {
            if (node->prio < iter->prio) {
                node_next = &iter->node_list;
                break;
            }
            prev = iter;
            iter = list_entry(iter->prio_list.next, prio_list_node, prio_list);
        } while (iter != first);
        // Only a new priority joins prio_list. After a full lap iter is first again, and adding
        // before it puts node at the end of the ring.
        if (!prev || prev->prio != node->prio) list_add_tail(&node->prio_list, &iter->prio_list);
    }
    list_add_tail(&node->node_list, node_next);
}

void plist_unlink(prio_list_node* node, prio_list_head* head) {
    if (!list_empty(&node->prio_list)) {
        if (node->node_list.next != &head->node_list) {
            prio_list_node* next = plist_next(node);
            // The next node of the same priority inherits the place.
            if (list_empty(&next->prio_list)) list_add(&next->prio_list, &node->prio_list);
        }
        list_del_init(&node->prio_list);
    }
    list_del_init(&node->node_list);
}

void plist_rotate_equal(prio_list_node* node, prio_list_head* head) {
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));
    if (node == plist_last(head)) return;
    // Fetched before plist_unlink, which resets the node's own links.
    prio_list_node* iter = plist_next(node);
    if (node->prio != iter->prio) return;

    plist_unlink(node, head);
    list_head* node_next = &head->node_list;
    for (list_head* pos = &iter->node_list; pos != &head->node_list; pos = pos->next) {
        if (list_entry(pos, prio_list_node, node_list)->prio != node->prio) {
            node_next = pos;
            break;
        }
    }
    // The node's prio_list stays empty, because its equals are now ahead of it and the first of
    // them represents the priority.
    list_add_tail(&node->node_list, node_next);
}
