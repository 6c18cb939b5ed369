// Object LRU lists (one memory node, so one list per LRU).
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/list_lru.h>
#include <orvex/panic.h>
#include <orvex/slab.h>

// Keeps objects on one locked list with two counts: nr_items in the list itself, changed under the
// lock, and an atomic one for the node. Adding and deleting update both, while a walk shares the
// work: the callback unlinks the item and lowers the list's count, and the walk lowers the node's.
// An item linked to itself counts as being on no list, so its list_head must be initialised before
// the first add. Init must succeed before any other call.
int __list_lru_init(list_lru* lru, bool, shrinker*) {
    lru->node = (list_lru_node*)kzalloc(sizeof(list_lru_node), GFP_KERNEL);
    if (!lru->node) return -ENOMEM;
    spin_lock_init(&lru->node->lock);
    INIT_LIST_HEAD(&lru->node->lru.list);
    return 0;
}

// Items still on the list are not unlinked and keep pointers into the freed node, so they must not
// be deleted from it afterwards.
void list_lru_destroy(list_lru* lru) {
    kfree(lru->node);
    lru->node = nullptr;
}

// A delta of -1 becomes the largest unsigned long, and adding that wraps round to a subtraction of
// one.
static void node_count_add(list_lru_node* n, long d) { __atomic_fetch_add(&n->nr_items.counter, (unsigned long)d, __ATOMIC_RELAXED); }

bool list_lru_add(list_lru* lru, list_head* item, int, void*) {
    list_lru_node* n = lru->node;
    spinlock_guard g(&n->lock);
    if (!list_empty(item)) return false;
    list_add_tail(item, &n->lru.list);
    n->lru.nr_items++;
    node_count_add(n, 1);
    return true;
}

bool list_lru_add_obj(list_lru* lru, list_head* item) { return list_lru_add(lru, item, 0, nullptr); }

bool list_lru_del(list_lru* lru, list_head* item, int, void*) {
    list_lru_node* n = lru->node;
    spinlock_guard g(&n->lock);
    if (list_empty(item)) return false;
    list_del_init(item);
    n->lru.nr_items--;
    node_count_add(n, -1);
    return true;
}

bool list_lru_del_obj(list_lru* lru, list_head* item) { return list_lru_del(lru, item, 0, nullptr); }

// For walk callbacks, which run under the node lock. The node's count is left to the walk, so the
// callback must then return one of the removed answers.
void list_lru_isolate(list_lru_one* list, list_head* item) {
    list_del_init(item);
    list->nr_items--;
}

void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head) {
    list_move(item, head);
    list->nr_items--;
}

unsigned long list_lru_count_one(list_lru* lru, int, void*) {
    // Read without the lock, so the result is a snapshot that may be out of date at once.
    long c = READ_ONCE(lru->node->lru.nr_items);
    return c < 0 ? 0 : (unsigned long)c;
}

unsigned long list_lru_count_node(list_lru* lru, int) { return atomic_long_read(&lru->node->nr_items); }

// The walk proper, with the node lock held on entry; false when a stop
// answer left the lock released.
static unsigned long lru_walk_locked(list_lru_node* n, list_lru_walk_cb isolate, void* arg,
                                     unsigned long* nr_to_walk, bool* stopped) {
    unsigned long isolated = 0;
    list_lru_one* l = &n->lru;
restart:
    for (list_head *item = l->list.next, *next; item != &l->list; item = next) {
        // Fetched before the callback, which may unlink or move the item.
        next = item->next;
        if (!*nr_to_walk) break;
        // The budget is the caller's variable and is not reset by a restart, so repeated retries
        // still come to an end.
        --*nr_to_walk;
        switch (isolate(item, l, arg)) {
        case lru_walk_removed:
            isolated++;
            node_count_add(n, -1);
            break;
        case lru_walk_removed_retry:
            isolated++;
            node_count_add(n, -1);
            // The saved next may be stale after this answer, so the walk starts again from the
            // head. The callback must return with the lock held.
            goto restart;
        // A rotated item can come round again: with A, B, C and a budget of 5, the visits are A,
        // B, C, A, B.
        case lru_walk_rotate: list_move_tail(item, &l->list); break;
        case lru_walk_skip: break;
        case lru_walk_retry: goto restart;
        case lru_walk_stop: *stopped = true; return isolated;
        default: BUG();
        }
    }
    return isolated;
}

static unsigned long lru_walk(list_lru* lru, list_lru_walk_cb isolate, void* arg, unsigned long* nr_to_walk,
                              bool irq) {
    list_lru_node* n = lru->node;
    bool stopped = false;
    if (irq)
        spin_lock_irq(&n->lock);
    else
        spin_lock(&n->lock);
    unsigned long r = lru_walk_locked(n, isolate, arg, nr_to_walk, &stopped);
    // After a stop answer the callback has already released the lock, so unlocking here would
    // release it twice.
    if (!stopped) {
        if (irq)
            spin_unlock_irq(&n->lock);
        else
            spin_unlock(&n->lock);
    }
    return r;
}

unsigned long list_lru_walk_one(list_lru* lru, int, void*, list_lru_walk_cb isolate, void* arg,
                                unsigned long* nr_to_walk) {
    return lru_walk(lru, isolate, arg, nr_to_walk, false);
}

unsigned long list_lru_walk_node(list_lru* lru, int, list_lru_walk_cb isolate, void* arg,
                                 unsigned long* nr_to_walk) {
    return lru_walk(lru, isolate, arg, nr_to_walk, false);
}

unsigned long list_lru_walk_one_irq(list_lru* lru, int, void*, list_lru_walk_cb isolate, void* arg,
                                    unsigned long* nr_to_walk) {
    return lru_walk(lru, isolate, arg, nr_to_walk, true);
}
