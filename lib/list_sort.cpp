// Stable bottom-up merge sort of a doubly linked list.  Sorted sublists
// wait in a "pending" stack chained through their prev pointers; the bits
// of the element count say when two of equal size are merged, which keeps
// merges balanced (at worst 2:1) without knowing the length in advance.
#include <orvex/sort.h>

namespace {

// Merges two null-terminated singly linked lists; a's elements win ties.
list_head* merge(void* priv, list_cmp_func_t cmp, list_head* a, list_head* b) {
    list_head* head;
    list_head** tail = &head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                break;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                break;
            }
        }
    }
    return head;
}

// The last merge also rebuilds the prev pointers and the circular links.
void merge_final(void* priv, list_cmp_func_t cmp, list_head* head, list_head* a, list_head* b) {
    list_head* tail = head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a) break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }
    // Relink the rest without further comparisons.
    tail->next = b;
    do {
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);
    tail->next = head;
    head->prev = tail;
}

}  // namespace

void list_sort(void* priv, list_head* head, list_cmp_func_t cmp) {
    list_head* list = head->next;
    list_head* pending = nullptr;
    size_t count = 0;
    if (list == head->prev) return;  // zero or one element
    head->prev->next = nullptr;

    do {
        size_t bits;
        list_head** tail = &pending;
        // Find the lowest clear bit of count; merge at that depth if a
        // higher bit is set.
        for (bits = count; bits & 1; bits >>= 1) tail = &(*tail)->prev;
        if (bits) {
            list_head* a = *tail;
            list_head* b = a->prev;
            a = merge(priv, cmp, b, a);
            a->prev = b->prev;
            *tail = a;
        }
        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        count++;
    } while (list);

    list = pending;
    pending = pending->prev;
    for (;;) {
        list_head* next = pending->prev;
        if (!next) break;
        list = merge(priv, cmp, pending, list);
        pending = next;
    }
    merge_final(priv, cmp, head, pending, list);
}
