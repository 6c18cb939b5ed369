// Lists that readers walk under the RCU read side while one writer at a
// time (holding the list's lock) links and unlinks entries.
#pragma once

#include <orvex/list.h>
#include <orvex/rcupdate.h>

static inline void __list_add_rcu(list_head* entry, list_head* prev, list_head* next) {
    entry->next = next;
    entry->prev = prev;
    // The entry is complete before readers can reach it.
    rcu_assign_pointer(prev->next, entry);
    next->prev = entry;
}
static inline void list_add_rcu(list_head* entry, list_head* head) { __list_add_rcu(entry, head, head->next); }
static inline void list_add_tail_rcu(list_head* entry, list_head* head) { __list_add_rcu(entry, head->prev, head); }
// Readers inside the list may still follow the entry's next link until a
// grace period has passed.
static inline void list_del_rcu(list_head* entry) {
    entry->next->prev = entry->prev;
    WRITE_ONCE(entry->prev->next, entry->next);
    entry->prev = LIST_POISON2;
}
#define list_for_each_entry_rcu(pos, head, member)                                      \
    for (pos = list_entry(rcu_dereference((head)->next), __typeof__(*pos), member);     \
         &pos->member != (head);                                                        \
         pos = list_entry(rcu_dereference(pos->member.next), __typeof__(*pos), member))
