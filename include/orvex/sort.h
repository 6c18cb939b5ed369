// In-place heap sort, binary search and the stable merge sort of lists.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

typedef int (*cmp_func_t)(const void* a, const void* b);
typedef void (*swap_func_t)(void* a, void* b, int size);
typedef int (*cmp_r_func_t)(const void* a, const void* b, const void* priv);
typedef void (*swap_r_func_t)(void* a, void* b, int size, const void* priv);

// Not stable; never reschedules.  A null swap uses word or byte swaps.
void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);
void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap, const void* priv);
void* bsearch(const void* key, const void* base, size_t num, size_t size, cmp_func_t cmp);

typedef int (*list_cmp_func_t)(void* priv, const list_head* a, const list_head* b);
// Stable: equal elements keep their order.
void list_sort(void* priv, list_head* head, list_cmp_func_t cmp);
