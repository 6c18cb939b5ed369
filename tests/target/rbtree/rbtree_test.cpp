// Red-black trees against a sorted-array model; timer queues; priority lists.
#include <orvex/plist.h>
#include <orvex/rbtree.h>
#include <orvex/timerqueue.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

namespace {

// Test node with the tree links embedded in it; rb_entry gets from the links back to the item.
// Keys are unique within one tree, which insert keeps up by refusing duplicates.
struct item {
    rb_tree_node rb;
    u32 key;
};

// Walks down while keeping the address of the child pointer it followed, so the new node can be
// hung there without asking which side it is on or whether the tree is empty. Returns null once
// the item is linked; on an equal key it returns the item already there and leaves the tree as it
// was.
item* insert(rb_tree_root* root, item* it) {
    rb_tree_node** link = &root->rb_node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        u32 k = rb_entry(parent, item, rb)->key;
        if (it->key == k) return rb_entry(parent, item, rb);
        link = it->key < k ? &parent->rb_left : &parent->rb_right;
    }
    // Linking only hangs the node in as a leaf. rb_insert_color then recolours and rotates around
    // it, so it has to come second.
    rb_link_node(&it->rb, parent, link);
    rb_insert_color(&it->rb, root);
    return nullptr;
}

// Takes the same direction at each node as insert does, so the key order in the two must change
// together.
item* find(rb_tree_root* root, u32 key) {
    rb_tree_node* n = root->rb_node;
    while (n) {
        item* it = rb_entry(n, item, rb);
        if (key == it->key) return it;
        n = key < it->key ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

// Returns the black height, or -1 when a rule is broken; also the height.
int check_node(rb_tree_node* n, rb_tree_node* parent, int* height) {
    // An empty subtree has height 0 and black height 1. A black root with two red leaves thus gets
    // 1 from each leaf and returns 1 + 1 = 2, with height 2.
    if (!n) {
        *height = 0;
        return 1;
    }
    // Catches a rotation or erase that moved a child without updating its parent word.
    if (rb_parent(n) != parent) return -1;
    if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
        return -1;
    int hl, hr;
    int bl = check_node(n->rb_left, n, &hl), br = check_node(n->rb_right, n, &hr);
    // A broken right subtree gives br == -1, which differs from a good bl, so only bl needs the
    // sign test. The height is left unset on this path and has a meaning only after a good result.
    if (bl < 0 || bl != br) return -1;
    *height = 1 + (hl > hr ? hl : hr);
    return bl + rb_is_black(n);
}

// The root's colour is tested here because check_node would accept a red root over black children.
// An empty tree is valid, with height 0.
bool valid(rb_tree_root* root, int* height) {
    if (root->rb_node && rb_is_red(root->rb_node)) return false;
    return check_node(root->rb_node, nullptr, height) >= 0;
}

// Counts the shifts that leave a non-zero value: 1001 gives 9, since 512 <= 1001 < 1024. Zero
// gives 0.
int log2_floor(u32 v) {
    int r = 0;
    while (v >>= 1) ++r;
    return r;
}

// Shared by several tests, each of which starts from its own empty root. Links left by an earlier
// test do not matter, as rb_link_node sets them again before the node is reached through the new
// tree.
item pool[1024];

}  // namespace

// Rising keys go in at the right edge each time, which without rebalancing would make a chain of
// 1000 nodes.
TEST(rbtree, increasing_keys_stay_balanced) {
    shim::install_task();
    rb_tree_root root = RB_ROOT;
    for (u32 i = 0; i < 1000; ++i) {
        pool[i].key = i + 1;
        insert(&root, &pool[i]);
    }
    int h = 0;
    CHECK(valid(&root, &h));
    // A red-black tree of n nodes is at most 2 * log2(n + 1) high. For n = 1000 the logarithm is
    // rounded up to 9 + 1, giving a limit of 20.
    CHECK(h <= 2 * (log2_floor(1001) + 1));
    u32 expect = 1;
    for (rb_tree_node* n = rb_first(&root); n; n = rb_next(n)) CHECK_EQ(rb_entry(n, item, rb)->key, expect++);
    // Each visited node advances expect, so 1001 shows that the walk reached all 1000 nodes and
    // did not stop early.
    CHECK_EQ(expect, 1001u);
    CHECK(rb_next(rb_last(&root)) == nullptr);
    CHECK(rb_prev(rb_first(&root)) == nullptr);
    expect = 1000;
    for (rb_tree_node* n = rb_last(&root); n; n = rb_prev(n)) CHECK_EQ(rb_entry(n, item, rb)->key, expect--);
}

TEST(rbtree, empty_node_has_no_successor) {
    shim::install_task();
    item a;
    // Only the marker is set; the child links stay uninitialised, so rb_next and rb_prev have to
    // answer from the marker alone.
    RB_CLEAR_NODE(&a.rb);
    CHECK(RB_EMPTY_NODE(&a.rb));
    CHECK(rb_next(&a.rb) == nullptr);
    CHECK(rb_prev(&a.rb) == nullptr);
}

// Random inserts and erases, checked against a presence map after each batch.
TEST(rbtree, random_stream_matches_model) {
    shim::install_task();
    // The model: present[k] tells whether pool[k] is linked. Slot and key are the same number, so
    // a node is not linked a second time while it is in the tree.
    static bool present[1024];
    rb_tree_root root = RB_ROOT;
    test_srandom(41);
    unsigned count = 0;
    for (int step = 0; step < 20000; ++step) {
        u32 k = test_random() % 1024;
        if (!present[k]) {
            pool[k].key = k;
            CHECK(insert(&root, &pool[k]) == nullptr);
            present[k] = true;
            ++count;
        } else if (test_random() & 1) {
            // The lookup must give this very node before it is unlinked. A present key is erased
            // on about half of its draws while an absent one goes in at once, so the tree settles
            // near two thirds of the 1024 keys.
            CHECK(find(&root, k) == &pool[k]);
            rb_erase(&pool[k].rb, &root);
            present[k] = false;
            --count;
        }
        if (step % 500 == 0) {
            int h;
            CHECK(valid(&root, &h));
            unsigned seen = 0;
            u32 prev = 0;
            for (rb_tree_node* n = rb_first(&root); n; n = rb_next(n)) {
                u32 key = rb_entry(n, item, rb)->key;
                CHECK(present[key]);
                // Key 0 may come first while prev is still 0, so the first node is exempt from the
                // strict comparison.
                CHECK(seen == 0 || key > prev);
                prev = key;
                ++seen;
            }
            // Strictly rising keys that are all present, and as many of them as the model counts,
            // mean that tree and model hold the same set.
            CHECK_EQ(seen, count);
        }
    }
    // Post-order visits children before parents, every node once.
    unsigned seen = 0;
    for (rb_tree_node* n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
        if (n->rb_left) CHECK(n->rb_left->__rb_parent_color != 0);
        ++seen;
    }
    CHECK_EQ(seen, count);
}

TEST(rbtree, replace_node_takes_place) {
    shim::install_task();
    rb_tree_root root = RB_ROOT;
    for (u32 i = 0; i < 7; ++i) {
        pool[i].key = i * 10;
        insert(&root, &pool[i]);
    }
    item repl;
    // Same key as pool[3], because replacing a node changes links and colour but compares no keys;
    // another key could break the search order.
    repl.key = 30;
    rb_replace_node(&pool[3].rb, &repl.rb, &root);
    CHECK(find(&root, 30) == &repl);
    int h;
    CHECK(valid(&root, &h));
}

namespace {
// Node form that adds prev and next to the tree links, so a neighbour is reached without walking
// the tree.
struct linked_item {
    rb_node_linked ln;
    u32 key;
};
}  // namespace

TEST(rbtree, linked_erase_moves_first) {
    shim::install_task();
    rb_root_linked root = {RB_ROOT, nullptr};
    linked_item a{{}, 1}, b{{}, 2};
    // Tree and list are built by hand: a is the root and b its right child, which needs no
    // rotation. The plain link calls know nothing of the list, so prev, next and rb_first are set
    // separately below.
    rb_link_node(&a.ln.node, nullptr, &root.rb_root.rb_node);
    rb_insert_color(&a.ln.node, &root.rb_root);
    rb_link_node(&b.ln.node, &a.ln.node, &a.ln.node.rb_right);
    rb_insert_color(&b.ln.node, &root.rb_root);
    a.ln.prev = nullptr;
    a.ln.next = &b.ln;
    b.ln.prev = &a.ln;
    b.ln.next = nullptr;
    root.rb_first = &a.ln;
    // Erasing the first node must move rb_first on to b. The result fits "nodes remain": true here
    // with b left, false for b itself, although b was the first node by then too.
    CHECK(rb_erase_linked(&a.ln, &root));
    CHECK(root.rb_first == &b.ln);
    CHECK(RB_EMPTY_NODE(&a.ln.node) && !a.ln.next && !a.ln.prev);
    CHECK(!rb_erase_linked(&b.ln, &root));
    CHECK(RB_EMPTY_ROOT(&root.rb_root));
}

TEST(timerqueue, order_and_earliest) {
    shim::install_task();
    timer_queue_head head;
    timerqueue_init_head(&head);
    timer_queue_node n[4];
    s64 exp[4] = {100, 50, 100, -5};
    for (auto& x : n) timerqueue_init(&x);
    for (int i = 0; i < 4; ++i) n[i].expires = exp[i];
    // Insert tells whether the new node is now the earliest: 100 in an empty queue, then 50, then
    // -5 are, while the second 100 is not.
    CHECK(timerqueue_insert(&head, &n[0]));
    CHECK(timerqueue_insert(&head, &n[1]));
    CHECK(!timerqueue_insert(&head, &n[2]));  // equal expiry queues after n[0]
    CHECK(timerqueue_insert(&head, &n[3]));   // signed: -5 is earliest
    timer_queue_node* order[4] = {&n[3], &n[1], &n[0], &n[2]};
    int i = 0;
    for (timer_queue_node* t = timerqueue_getnext(&head); t; t = timerqueue_next(t)) CHECK(t == order[i++]);
    CHECK_EQ(i, 4);
    CHECK(timerqueue_next(nullptr) == nullptr);
    // Remove tells whether the queue still holds nodes, so n[3], n[1] and n[0] give true and the
    // last one out, n[2], gives false.
    CHECK(timerqueue_remove(&head, &n[3]));
    CHECK(timerqueue_getnext(&head) == &n[1]);
    CHECK(!timerqueue_node_queued(&n[3]));
    // Warnings add up over the whole program, so the check compares with the count taken just
    // before.
    int w = shim::warnings;
    timerqueue_remove(&head, &n[3]);  // not queued: warns once
    timerqueue_remove(&head, &n[3]);
    CHECK_EQ(shim::warnings, w + 1);
    CHECK(timerqueue_remove(&head, &n[1]));
    CHECK(timerqueue_remove(&head, &n[0]));
    CHECK(!timerqueue_remove(&head, &n[2]));
    CHECK(timerqueue_getnext(&head) == nullptr);
}

TEST(timerqueue, linked_form_keeps_list) {
    shim::install_task();
    timer_queue_linked_head head;
    timerqueue_linked_init_head(&head);
    static timer_queue_linked_node n[64];
    test_srandom(7);
    for (int i = 0; i < 64; ++i) {
        timerqueue_linked_init(&n[i]);
        // With 20 expiry values for 64 nodes many must be equal, so the order among equals is
        // tested as well.
        n[i].expires = test_random() % 20;
        timerqueue_insert_linked(&head, &n[i]);
    }
    // The list is the in-order walk of the tree.
    rb_tree_node* t = rb_first(&head.rb_root.rb_root);
    int count = 0;
    // Both walks advance together; a node that is in the tree but misplaced on the list shows up
    // as the first mismatch.
    for (rb_node_linked* l = head.rb_root.rb_first; l; l = l->next, t = rb_next(t), ++count) {
        CHECK(&l->node == t);
        if (l->next) CHECK(l->next->prev == l);
    }
    CHECK_EQ(count, 64);
    timer_queue_linked_node early;
    timerqueue_linked_init(&early);
    // The random expiries lie in 0 to 19, so this one must become the new first.
    early.expires = -1;
    CHECK(timerqueue_insert_linked(&head, &early));
    CHECK(timerqueue_linked_first(&head) == &early);
    // The linked removal takes the node first and the head second, the reverse of the linked
    // insert.
    CHECK(timerqueue_remove_linked(&early, &head));
    for (auto& x : n) timerqueue_remove_linked(&x, &head);
    CHECK(head.rb_root.rb_first == nullptr);
}

namespace {
// Copies the node order into out and returns the count. The caller must size out for the whole
// list, as nothing here limits the writes.
int prio_walk(prio_list_head* h, prio_list_node** out) {
    int n = 0;
    prio_list_node* pos;
    plist_for_each(pos, h) out[n++] = pos;
    return n;
}
}  // namespace

TEST(plist, sorted_with_one_prio_node_each) {
    shim::install_task();
    prio_list_head h;
    plist_head_init(&h);
    prio_list_node a, b, c, d;
    plist_node_init(&a, 5);
    plist_node_init(&b, 1);
    plist_node_init(&c, 5);
    plist_node_init(&d, 3);
    plist_insert_sorted(&a, &h);
    plist_insert_sorted(&b, &h);
    plist_insert_sorted(&c, &h);
    plist_insert_sorted(&d, &h);
    prio_list_node* out[4];
    CHECK_EQ(prio_walk(&h, out), 4);
    // Equal priorities keep their order of insertion: a went in before c, both with 5.
    CHECK(out[0] == &b && out[1] == &d && out[2] == &a && out[3] == &c);
    // Priority list: b -> d -> a -> b.
    CHECK(b.prio_list.next == &d.prio_list && d.prio_list.next == &a.prio_list && a.prio_list.next == &b.prio_list);
    // a already stands for priority 5 on the priority list, so c is only on the node list.
    CHECK(list_empty(&c.prio_list));

    int w = shim::warnings;
    plist_insert_sorted(&a, &h);  // already on a list: two warnings
    CHECK_EQ(shim::warnings, w + 2);
    // Head and nodes are set up afresh, so the unlink checks below do not depend on what the
    // repeated insert did to the links.
    plist_head_init(&h);
    plist_node_init(&a, 5);
    plist_node_init(&b, 1);
    plist_node_init(&c, 5);
    plist_node_init(&d, 3);
    plist_insert_sorted(&a, &h);
    plist_insert_sorted(&b, &h);
    plist_insert_sorted(&c, &h);
    plist_insert_sorted(&d, &h);

    plist_unlink(&a, &h);  // c takes a's place on the priority list
    CHECK(!list_empty(&c.prio_list));
    CHECK(d.prio_list.next == &c.prio_list && c.prio_list.next == &b.prio_list);
    CHECK(plist_node_empty(&a) && list_empty(&a.prio_list));
}

TEST(plist, rotate_equal_round_robin) {
    shim::install_task();
    prio_list_head h;
    plist_head_init(&h);
    prio_list_node n[4];
    int prios[4] = {2, 2, 2, 7};
    for (int i = 0; i < 4; ++i) {
        plist_node_init(&n[i], prios[i]);
        plist_insert_sorted(&n[i], &h);
    }
    // The node moves behind the last one of equal priority: 0 1 2 3 becomes 1 2 0 3, and the node
    // with priority 7 stays last.
    plist_rotate_equal(&n[0], &h);
    prio_list_node* out[4];
    prio_walk(&h, out);
    CHECK(out[0] == &n[1] && out[1] == &n[2] && out[2] == &n[0] && out[3] == &n[3]);
    CHECK(!list_empty(&n[1].prio_list));  // the new first of priority 2
    plist_rotate_equal(&n[3], &h);        // last node: nothing changes
    prio_walk(&h, out);
    CHECK(out[3] == &n[3]);
    plist_rotate_equal(&n[0], &h);  // no equal node follows: nothing changes
    prio_walk(&h, out);
    CHECK(out[2] == &n[0]);
}

// Subtree maximum of a per-node value, kept by the augmented callbacks.
namespace {
struct aug_item {
    rb_tree_node rb;
    u32 key, value, subtree_max;
};
aug_item aug_pool[256];
aug_item* aug_of(rb_tree_node* n) { return rb_entry(n, aug_item, rb); }
// Looks no further than the direct children, so their subtree_max must be right already. Updates
// therefore have to run from the bottom up.
u32 aug_compute(rb_tree_node* n) {
    u32 m = aug_of(n)->value;
    if (n->rb_left && aug_of(n->rb_left)->subtree_max > m) m = aug_of(n->rb_left)->subtree_max;
    if (n->rb_right && aug_of(n->rb_right)->subtree_max > m) m = aug_of(n->rb_right)->subtree_max;
    return m;
}
// Recomputes from n upwards and stops before stop; a null stop carries it through the root.
void aug_propagate(rb_tree_node* n, rb_tree_node* stop) {
    for (; n != stop; n = rb_parent(n)) aug_of(n)->subtree_max = aug_compute(n);
}
// The new node takes over the old one's position, and with it the maximum stored for that
// position.
void aug_copy(rb_tree_node* old_node, rb_tree_node* new_node) {
    aug_of(new_node)->subtree_max = aug_of(old_node)->subtree_max;
}
// After a rotation new_node covers exactly the nodes old_node covered before, so the maximum
// carries over unchanged. The copy comes first because the second line overwrites its source; that
// line reads old_node's children and so needs the links already changed.
void aug_rotate(rb_tree_node* old_node, rb_tree_node* new_node) {
    aug_of(new_node)->subtree_max = aug_of(old_node)->subtree_max;
    aug_of(old_node)->subtree_max = aug_compute(old_node);
}
const rb_augment_callbacks aug_callbacks = {aug_propagate, aug_copy, aug_rotate};

// Comparing each node with its direct children is enough: once the values below are right, the one
// above is the maximum of its whole subtree.
bool aug_values_hold(rb_tree_node* n) {
    if (!n) return true;
    return aug_of(n)->subtree_max == aug_compute(n) && aug_values_hold(n->rb_left) && aug_values_hold(n->rb_right);
}
}  // namespace

// Every insert and erase is followed by a full check: colours, black height, parent words,
// subtree values, the cached leftmost node and the in-order key sequence.
TEST(rbtree, augmented_and_cached_checked_after_every_step) {
    shim::install_task();
    static bool present[256];
    memset(present, 0, sizeof(present));
    rb_tree_root_cached cached = RB_ROOT_CACHED;
    rb_tree_root aug = RB_ROOT;
    static item plain[256];
    test_srandom(99);
    for (int step = 0; step < 6000; ++step) {
        u32 k = test_random() % 256;
        if (!present[k]) {
            aug_item* a = &aug_pool[k];
            a->key = k;
            a->value = test_random() % 100000;
            // A new node goes in as a leaf, so its own value is its subtree's maximum.
            a->subtree_max = a->value;
            rb_tree_node** link = &aug.rb_node;
            rb_tree_node* parent = nullptr;
            while (*link) {
                parent = *link;
                // Each node passed on the way down gains the new value in its subtree, so its
                // maximum is raised now; the insert below is given only the rotate callback.
                if (aug_of(parent)->subtree_max < a->value) aug_of(parent)->subtree_max = a->value;
                link = k < aug_of(parent)->key ? &parent->rb_left : &parent->rb_right;
            }
            rb_link_node(&a->rb, parent, link);
            __rb_insert_augmented(&a->rb, &aug, aug_rotate);

            plain[k].key = k;
            link = &cached.rb_root.rb_node;
            parent = nullptr;
            // Stays true only if the descent never turns right, that is, if the new key is smaller
            // than all others. The cached root relies on the caller for this.
            bool leftmost = true;
            while (*link) {
                parent = *link;
                if (k < rb_entry(parent, item, rb)->key) {
                    link = &parent->rb_left;
                } else {
                    link = &parent->rb_right;
                    leftmost = false;
                }
            }
            rb_link_node(&plain[k].rb, parent, link);
            rb_insert_color_cached(&plain[k].rb, &cached, leftmost);
            present[k] = true;
        } else {
            rb_erase_augmented(&aug_pool[k].rb, &aug, &aug_callbacks);
            rb_erase_cached(&plain[k].rb, &cached);
            present[k] = false;
        }
        int h;
        CHECK(valid(&aug, &h));
        CHECK(valid(&cached.rb_root, &h));
        CHECK(aug_values_hold(aug.rb_node));
        // The expected maximum and smallest key are worked out again from the model, independently
        // of both trees.
        u32 want_max = 0;
        int first = -1;
        for (u32 j = 0; j < 256; ++j)
            if (present[j]) {
                if (first < 0) first = (int)j;
                if (aug_pool[j].value > want_max) want_max = aug_pool[j].value;
            }
        CHECK_EQ(aug.rb_node ? aug_of(aug.rb_node)->subtree_max : 0u, want_max);
        CHECK(rb_first_cached(&cached) == (first < 0 ? nullptr : &plain[first].rb));
        if (step % 100 == 0) {
            rb_tree_node* n = rb_first(&aug);
            rb_tree_node* m = rb_first(&cached.rb_root);
            for (u32 j = 0; j < 256; ++j) {
                if (!present[j]) continue;
                CHECK(n == &aug_pool[j].rb && m == &plain[j].rb);
                // A walk that ends too early turns into failed checks here instead of a step from
                // a null node.
                n = n ? rb_next(n) : nullptr;
                m = m ? rb_next(m) : nullptr;
            }
            CHECK(n == nullptr && m == nullptr);
        }
    }
}
