// Object LRU lists: adds and deletes with their counts, and walks that
// remove, rotate and stop.
#include <orvex/ktest.h>
#include <orvex/list_lru.h>

namespace {
struct obj {
    list_head link;
    int id;
};
int order[8];
int visits;
lru_walk_answer rotate_all(list_head* item, list_lru_one*, void*) {
    order[visits++ % 8] = container_of(item, obj, link)->id;
    return lru_walk_rotate;
}
lru_walk_answer remove_even(list_head* item, list_lru_one* l, void*) {
    obj* o = container_of(item, obj, link);
    if (o->id % 2) return lru_walk_skip;
    list_lru_isolate(l, item);
    return lru_walk_removed;
}
}  // namespace

KTEST(list_lru, add_del_walk) {
    list_lru lru;
    KT_ASSERT(list_lru_init(&lru) == 0);
    obj o[4];
    for (int k = 0; k < 4; k++) {
        INIT_LIST_HEAD(&o[k].link);
        o[k].id = k;
        KT_CHECK(list_lru_add_obj(&lru, &o[k].link));
    }
    KT_CHECK(!list_lru_add_obj(&lru, &o[0].link));
    KT_CHECK_EQ(list_lru_count_one(&lru, 0, nullptr), 4ul);
    unsigned long n = 0;
    visits = 0;
    KT_CHECK_EQ(list_lru_walk_node(&lru, 0, rotate_all, nullptr, &n), 0ul);
    KT_CHECK_EQ(visits, 0);
    // Rotating each item once leaves the order as it was after a full turn;
    // two steps move the first two to the tail.
    n = 2;
    list_lru_walk_node(&lru, 0, rotate_all, nullptr, &n);
    n = 4;
    visits = 0;
    list_lru_walk_node(&lru, 0, rotate_all, nullptr, &n);
    KT_CHECK_EQ(order[0], 2);
    KT_CHECK_EQ(order[1], 3);
    KT_CHECK_EQ(order[2], 0);
    n = 10;
    KT_CHECK_EQ(list_lru_walk_node(&lru, 0, remove_even, nullptr, &n), 2ul);
    KT_CHECK_EQ(list_lru_count_one(&lru, 0, nullptr), 2ul);
    KT_CHECK_EQ(list_lru_count_node(&lru, 0), 2ul);
    KT_CHECK(list_lru_del_obj(&lru, &o[1].link));
    KT_CHECK(!list_lru_del_obj(&lru, &o[0].link));
    KT_CHECK_EQ(list_lru_count_one(&lru, 0, nullptr), 1ul);
    list_lru_destroy(&lru);
}
