// Object LRU lists: least-recently-used lists of the objects of shrinkable
// caches, with counts a shrinker reads cheaply and a walk that hands each
// object to an isolate callback.  One memory node: one list.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

// Groups objects into least-recently-used lists that can be counted and walked. A list_lru points
// to a list_lru_node, which pairs the list with a spin lock and a count. A walk passes an item,
// its list and the caller's argument to a callback, and the callback's lru_walk_answer tells the
// walk what became of the item.
struct shrinker;

enum lru_walk_answer {
    lru_walk_removed = 0,
    lru_walk_removed_retry = 1,
    lru_walk_rotate = 2,
    lru_walk_skip = 3,
    lru_walk_retry = 4,
    lru_walk_stop = 5,
};

struct list_lru_one {
    list_head list;
    // A plain long, so changes to it must be serialised, unlike the atomic count in list_lru_node,
    // which can be read without the lock.
    long nr_items;
};

struct list_lru_node {
    spinlock_t lock;
    list_lru_one lru;
    atomic_long_t nr_items;
};

struct list_lru {
    list_lru_node* node;
};

// The list argument has the type list_lru_isolate and list_lru_isolate_move take, so a callback
// can hand it straight on when it removes the item.
typedef lru_walk_answer (*list_lru_walk_cb)(list_head* item, list_lru_one* list, void* arg);

int __list_lru_init(list_lru* lru, bool group_aware, shrinker* s);
static inline int list_lru_init(list_lru* lru) { return __list_lru_init(lru, false, nullptr); }
void list_lru_destroy(list_lru* lru);
bool list_lru_add(list_lru* lru, list_head* item, int nid, void* group);
bool list_lru_add_obj(list_lru* lru, list_head* item);
bool list_lru_del(list_lru* lru, list_head* item, int nid, void* group);
bool list_lru_del_obj(list_lru* lru, list_head* item);
void list_lru_isolate(list_lru_one* list, list_head* item);
void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head);
unsigned long list_lru_count_one(list_lru* lru, int nid, void* group);
unsigned long list_lru_count_node(list_lru* lru, int nid);
unsigned long list_lru_walk_one(list_lru* lru, int nid, void* group, list_lru_walk_cb isolate, void* arg,
                                unsigned long* nr_to_walk);
unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* arg,
                                 unsigned long* nr_to_walk);
unsigned long list_lru_walk_one_irq(list_lru* lru, int nid, void* group, list_lru_walk_cb isolate, void* arg,
                                    unsigned long* nr_to_walk);
