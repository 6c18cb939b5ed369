// Intrusive doubly linked rings and hash lists, embedded in their owners.
// Owners are reached from the embedded node with container_of, which checks
// that the node really is the named member.
#pragma once

#include <orvex/kernel.h>

// Poison values: a use after deletion faults instead of walking freed memory.
#define LIST_POISON1 ((list_head*)0x00000100)
#define LIST_POISON2 ((list_head*)0x00000122)

// An empty ring is a head whose two pointers lead to itself, so no link in a ring is null and
// adding or removing needs no special case for the ends. Zeroed memory is not an empty ring; a
// head must be initialised before use.
struct list_head {
    list_head* next;
    list_head* prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head* list) {
    WRITE_ONCE(list->next, list);
    list->prev = list;
}

// prev and next must be neighbours. For an empty ring both are the head H: H.prev becomes the
// entry, the entry points to H both ways, and H.next is set last, once the entry's own links are
// in place.
static inline void __list_add(list_head* entry, list_head* prev, list_head* next) {
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    WRITE_ONCE(prev->next, entry);
}

// Inserts after `head` (stack order).
static inline void list_add(list_head* entry, list_head* head) { __list_add(entry, head, head->next); }
// Inserts before `head` (queue order).
static inline void list_add_tail(list_head* entry, list_head* head) { __list_add(entry, head->prev, head); }

static inline void __list_del(list_head* prev, list_head* next) {
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}
static inline void __list_del_entry(list_head* entry) { __list_del(entry->prev, entry->next); }

static inline void list_del(list_head* entry) {
    __list_del_entry(entry);
    entry->next = LIST_POISON1;
    entry->prev = LIST_POISON2;
}
// The entry ends up as an empty ring of its own, so list_empty on it is true and a second removal
// is harmless; neither holds after list_del.
static inline void list_del_init(list_head* entry) {
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

// old keeps its stale pointers. This also works for an empty head: entry->next is first old,
// old->prev becomes entry, so entry->prev reads entry and the last store makes entry->next point
// to entry, again an empty ring.
static inline void list_replace(list_head* old, list_head* entry) {
    entry->next = old->next;
    entry->next->prev = entry;
    entry->prev = old->prev;
    entry->prev->next = entry;
}

static inline void list_move(list_head* entry, list_head* head) {
    __list_del_entry(entry);
    list_add(entry, head);
}
static inline void list_move_tail(list_head* entry, list_head* head) {
    __list_del_entry(entry);
    list_add_tail(entry, head);
}

static inline bool list_empty(const list_head* head) { return READ_ONCE(head->next) == head; }
static inline bool list_is_first(const list_head* entry, const list_head* head) { return entry->prev == head; }
static inline bool list_is_last(const list_head* entry, const list_head* head) { return entry->next == head; }
static inline bool list_is_singular(const list_head* head) { return !list_empty(head) && head->next == head->prev; }

// list must not be empty: first and last would be its own head, which would then be linked into
// the other ring. Its head is left pointing at the moved entries, so the callers reinitialise it.
static inline void __list_splice(const list_head* list, list_head* prev, list_head* next) {
    list_head* first = list->next;
    list_head* last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}
// Joins `list` in front of `head`'s first entry; `list` is reinitialised.
static inline void list_splice_init(list_head* list, list_head* head) {
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}
// With A, B on list and X on head, the result is X, A, B; list_splice_init gives A, B, X.
static inline void list_splice_tail_init(list_head* list, list_head* head) {
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

static inline size_t list_count_nodes(const list_head* head) {
    size_t n = 0;
    for (const list_head* p = head->next; p != head; p = p->next) ++n;
    return n;
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// On an empty ring this yields the head itself dressed as an entry, not null; use
// list_first_entry_or_null where that can happen.
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)
#define list_first_entry_or_null(head, type, member)                            \
    (list_empty(head) ? (type*)nullptr : list_first_entry(head, type, member))
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
// n is read before the body runs, so the body may remove pos, but it must not remove n.
#define list_for_each_safe(pos, n, head)                                        \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// After a full pass pos is computed from the head and is not a real entry, so it must not be used;
// a null test does not detect this.
#define list_for_each_entry(pos, head, member)                                  \
    for (pos = list_first_entry(head, __typeof__(*pos), member);                \
         &pos->member != (head); pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                          \
    for (pos = list_last_entry(head, __typeof__(*pos), member);                 \
         &pos->member != (head); pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                          \
    for (pos = list_first_entry(head, __typeof__(*pos), member),                \
        n = list_next_entry(pos, member);                                       \
         &pos->member != (head); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)                  \
    for (pos = list_last_entry(head, __typeof__(*pos), member),                 \
        n = list_prev_entry(pos, member);                                       \
         &pos->member != (head); pos = n, n = list_prev_entry(n, member))

// Hash lists: a one-word head, for large hash tables.
struct hlist_node {
    hlist_node* next;
    // Address of the pointer that leads here: the head's first or the previous node's next. With
    // h, a, b in a row, b's pprev is &a->next; removing a stores b in h->first and sets b's pprev
    // to &h->first, without being given h.
    hlist_node** pprev;
};
struct hlist_head {
    hlist_node* first;
};

#define HLIST_HEAD_INIT { nullptr }
static inline void INIT_HLIST_HEAD(hlist_head* h) { h->first = nullptr; }
static inline void INIT_HLIST_NODE(hlist_node* n) {
    n->next = nullptr;
    n->pprev = nullptr;
}
static inline bool hlist_unhashed(const hlist_node* n) { return !n->pprev; }
static inline bool hlist_empty(const hlist_head* h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(hlist_node* n) {
    hlist_node* next = n->next;
    hlist_node** pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next) next->pprev = pprev;
}
// The poisoned pprev is not null, so hlist_unhashed reports false afterwards; use hlist_del_init
// for a node that may be tested or removed again.
static inline void hlist_del(hlist_node* n) {
    __hlist_del(n);
    n->next = (hlist_node*)LIST_POISON1;
    n->pprev = (hlist_node**)LIST_POISON2;
}
static inline void hlist_del_init(hlist_node* n) {
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}
static inline void hlist_add_head(hlist_node* n, hlist_head* h) {
    hlist_node* first = h->first;
    n->next = first;
    if (first) first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
    n->pprev = &h->first;
}
// Needs no head: the old next->pprev is saved in n before it is overwritten, and the last store
// goes through it to whichever pointer led to next.
static inline void hlist_add_before(hlist_node* n, hlist_node* next) {
    n->pprev = next->pprev;
    n->next = next;
    next->pprev = &n->next;
    WRITE_ONCE(*(n->pprev), n);
}
static inline void hlist_add_behind(hlist_node* n, hlist_node* prev) {
    n->next = prev->next;
    WRITE_ONCE(prev->next, n);
    n->pprev = &prev->next;
    if (n->next) n->next->pprev = &n->next;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                                     \
    ({                                                                          \
        __typeof__(ptr) ____ptr = (ptr);                                        \
        ____ptr ? hlist_entry(____ptr, type, member) : (type*)nullptr;          \
    })
#define hlist_for_each_entry(pos, head, member)                                 \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
// The statement expression saves the next node and yields 1, so a null n at the last node does not
// end the loop before its body runs.
#define hlist_for_each_entry_safe(pos, n, head, member)                          \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);        \
         pos && ({ n = pos->member.next; 1; });                                  \
         pos = hlist_entry_safe(n, __typeof__(*pos), member))
