// The waiter rings of the sleeping locks: a circular doubly linked list of
// on-stack waiter records with no head node; the lock points at the first.
// A waiter type has `next` and `prev` pointers to its own type.
#pragma once

template <typename W>
static inline void waiter_ring_append(W*& first, W* w) {
    if (!first) {
        w->next = w->prev = w;
        first = w;
        return;
    }
    w->next = first;
    w->prev = first->prev;
    first->prev->next = w;
    first->prev = w;
}

// Unlinks a waiter and poisons its links; true when the ring became empty.
template <typename W>
static inline bool waiter_ring_del(W*& first, W* w) {
    bool empty = w->next == w;
    if (empty) {
        first = nullptr;
    } else {
        w->prev->next = w->next;
        w->next->prev = w->prev;
        if (first == w) first = w->next;
    }
    w->next = (W*)0x100;
    w->prev = (W*)0x122;
    return empty;
}
