// Associative arrays over 64-bit keys: splits into child nodes and
// shortcuts, shortcut splits, replacement, collapse on delete, discard,
// collection, and a random stream checked against a model with every
// structural rule verified on the way.
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/assoc_array.h>
#include <orvex/err.h>

namespace {

// Exercises the associative array with reference-counted objects under 64-bit keys and audits the
// tree behind it. The callbacks in ops show the array a key from its low bits up; add and del wrap
// the prepare-then-commit pair, and valid walks the tagged pointers through check. Leaves dropped
// by a committed edit reach free_object only after shim::grace_period, so tests run that before
// they count frees. setup must come first in each test, since it installs the task and resets that
// shared counter.
struct object {
    u64 key;
    // One reference for each tree that holds the object; during a collection that can be two.
    int refs;
} __attribute__((aligned(8)));

int frees;

// level is a bit position: 0 to 31 gives the low half of the key, 32 to 63 the high half, and
// anything beyond gives zero.
unsigned long key_chunk(u64 key, int level) {
    int chunk = level / 32;
    return chunk == 0 ? (unsigned long)(u32)key : chunk == 1 ? (unsigned long)(u32)(key >> 32) : 0;
}
unsigned long get_key_chunk(const void* index_key, int level) { return key_chunk(*(const u64*)index_key, level); }
unsigned long get_object_key_chunk(const void* obj, int level) { return key_chunk(((const object*)obj)->key, level); }
bool compare_object(const void* obj, const void* index_key) { return ((const object*)obj)->key == *(const u64*)index_key; }
// Returns the lowest differing bit, or -1 for equal keys: 0x5 against 0x15 gives 4. Zero is
// handled apart because __builtin_ctzll is undefined for it.
int diff_objects(const void* obj, const void* index_key) {
    u64 x = ((const object*)obj)->key ^ *(const u64*)index_key;
    return x ? __builtin_ctzll(x) : -1;
}
// Counts every release, even one that leaves the object alive for another tree.
void free_object(void* obj) {
    ++frees;
    object* o = (object*)obj;
    if (--o->refs == 0) kfree(o);
}
const assoc_array_ops ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object};

object* make(u64 key) {
    object* o = (object*)kzalloc(sizeof(object), GFP_KERNEL);
    o->key = key;
    o->refs = 1;
    return o;
}

// Adding an existing key replaces its object. On failure nothing is committed and the caller still
// owns o.
bool add(assoc_array* a, object* o) {
    assoc_array_edit* e = assoc_array_add(a, &ops, &o->key, o);
    if (IS_ERR(e)) return false;
    assoc_array_edit_commit(e);
    return true;
}

bool del(assoc_array* a, u64 key) {
    assoc_array_edit* e = assoc_array_remove(a, &ops, &key);
    // An absent key yields null rather than an error pointer, so both need testing before the
    // commit.
    if (!e || IS_ERR(e)) return false;
    assoc_array_edit_commit(e);
    return true;
}

// Structural rules: back pointers and parent slots, branch counts, no leaf
// hidden behind metadata in its nibble's slot, shortcut keys matching the
// leaves below them.  Returns the leaves below p, -1000000 on a fault.
struct tree_stats {
    int nodes, shortcuts, max_depth;
};
// level is the bit where this node's nibble starts, and prefix holds the key bits fixed by the
// path so far. A fault below needs no separate test: its large negative value spoils the sum, so
// it cannot equal the branch count of the node above.
long check(assoc_array_ptr* p, assoc_array_ptr* back, int slot, int level, u64 prefix, int prefix_bits,
           tree_stats* st, int depth) {
    unsigned long v = (unsigned long)p;
    if (depth > st->max_depth) st->max_depth = depth;
    // The low pointer bits are tags: bit 0 clear means a leaf, bit 0 alone a node, both bits a
    // shortcut. The 8-byte alignment of object keeps them clear in leaves.
    if (!(v & 1)) {
        u64 key = ((object*)p)->key;
        // Shifting by 64 would be undefined, so a full-length prefix gets its mask directly.
        u64 mask = prefix_bits >= 64 ? ~0ull : (1ull << prefix_bits) - 1;
        return (key & mask) == (prefix & mask) ? 1 : -1000000;
    }
    if ((v & 3) == 3) {
        assoc_array_shortcut* sc = (assoc_array_shortcut*)(v & ~3ul);
        ++st->shortcuts;
        // A shortcut must move forward; one that ended at or before its own level would skip
        // nothing.
        if (sc->back_pointer != back || sc->parent_slot != slot || sc->skip_to_level <= level) return -1000000;
        // The key is kept in 32-bit words, and the second is read only when the shortcut runs past
        // bit 32.
        u64 k = sc->index_key[0] | (sc->skip_to_level > 32 ? (u64)sc->index_key[1] << 32 : 0);
        u64 mask = (1ull << level) - 1;
        if ((k & mask) != (prefix & mask)) return -1000000;
        // What hangs under a shortcut names it as its back pointer and uses parent slot 0.
        return check(sc->next_node, p, 0, sc->skip_to_level, k, sc->skip_to_level, st, depth + 1);
    }
    assoc_array_node* n = (assoc_array_node*)(v & ~3ul);
    ++st->nodes;
    if (n->back_pointer != back || n->parent_slot != slot) return -1000000;
    long total = 0;
    for (int i = 0; i < 16; ++i) {
        assoc_array_ptr* q = n->slots[i];
        if (!q) continue;
        if ((unsigned long)q & 1) {
            // Going through slot i fixes four more key bits: at level 8, slot 3 adds 0x300 to the
            // prefix.
            total += check(q, p, i, level + 4, prefix | ((u64)i << level), level + 4, st, depth + 1);
        } else {
            // A leaf may sit in any free slot, so its slot number says nothing about its key and
            // only the bits below level are compared.
            total += check(q, p, i, level, prefix, level, st, depth + 1);
            // The leaf's own nibble slot must not lead elsewhere.
            int nib = (int)((((object*)q)->key >> level) & 15);
            // A lookup would follow the node or shortcut in that slot and miss this leaf.
            if (n->slots[nib] && ((unsigned long)n->slots[nib] & 1)) return -1000000;
        }
    }
    if ((long)n->nr_leaves_on_branch != total) return -1000000;
    return total;
}

bool valid(assoc_array* a, tree_stats* st = nullptr) {
    tree_stats local = {};
    if (!st) st = &local;
    if (!a->root) return a->nr_leaves_on_tree == 0;
    long n = check(a->root, nullptr, 0, 0, 0, 0, st, 0);
    return n == (long)a->nr_leaves_on_tree;
}

int count_leaf(const void*, void* n) {
    ++*(int*)n;
    return 0;
}

void setup() {
    shim::install_task();
    // Runs releases still waiting from an earlier test before the counter is cleared.
    shim::grace_period();
    frees = 0;
}

}  // namespace

TEST(assoc_array, child_nodes_and_shortcuts) {
    setup();
    assoc_array a;
    assoc_array_init(&a);
    int n = 0;
    CHECK_EQ(assoc_array_walk_all(&a, count_leaf, &n), 0);
    CHECK_EQ(n, 0);
    // Seventeen keys sharing their first 4 bits.
    object* objs[40];
    // Seventeen is one more than a node's 16 slots, which forces a split.
    for (int i = 0; i < 17; ++i) CHECK(add(&a, objs[i] = make(0x5 | ((u64)(i * 7 + 1) << 4))));
    tree_stats st = {};
    CHECK(valid(&a, &st));
    CHECK(st.nodes >= 2);
    for (int i = 0; i < 17; ++i) CHECK(assoc_array_lookup(&a, &ops, &objs[i]->key) == objs[i]);
    assoc_array_free_all(&a, &ops);
    CHECK_EQ(frees, 17);

    // Keys sharing their first 40 bits: a shortcut over the common levels.
    frees = 0;
    for (int i = 0; i < 17; ++i) CHECK(add(&a, objs[i] = make(0xab12345678ull | ((u64)(i * 5 + 3) << 40))));
    st = {};
    CHECK(valid(&a, &st));
    CHECK(st.shortcuts >= 1);
    for (int i = 0; i < 17; ++i) CHECK(assoc_array_lookup(&a, &ops, &objs[i]->key) == objs[i]);
    // A key that leaves the shortcut part way splits it.
    object* odd = make(0xab00345678ull);
    // The low 24 bits agree with the others; the first difference is bit 25, where 0x12 became
    // 0x00.
    CHECK(add(&a, odd));
    CHECK(valid(&a));
    CHECK(assoc_array_lookup(&a, &ops, &odd->key) == odd);
    for (int i = 0; i < 17; ++i) CHECK(assoc_array_lookup(&a, &ops, &objs[i]->key) == objs[i]);
    u64 absent = 0xab12345679ull;
    CHECK(assoc_array_lookup(&a, &ops, &absent) == nullptr);
    CHECK_EQ(a.nr_leaves_on_tree, 18ul);
    assoc_array_free_all(&a, &ops);
}

TEST(assoc_array, replace_discard_and_collapse) {
    setup();
    assoc_array a;
    assoc_array_init(&a);
    object* objs[40];
    // The multiplier is odd, so the 30 products are distinct modulo 2^64.
    for (int i = 0; i < 30; ++i) CHECK(add(&a, objs[i] = make((u64)i * 0x9e3779b97f4a7c15ull)));
    CHECK_EQ(a.nr_leaves_on_tree, 30ul);
    // The same key again: the old object is freed after the grace period.
    object* again = make(objs[3]->key);
    CHECK(add(&a, again));
    CHECK_EQ(a.nr_leaves_on_tree, 30ul);
    CHECK_EQ(frees, 0);
    shim::grace_period();
    CHECK_EQ(frees, 1);
    CHECK(assoc_array_lookup(&a, &ops, &again->key) == again);
    // The old object is already freed, and the deletions below read keys through objs.
    objs[3] = again;
    // A discarded edit changes nothing.
    object* extra = make(12345);
    assoc_array_edit* e = assoc_array_add(&a, &ops, &extra->key, extra);
    CHECK(!IS_ERR(e));
    assoc_array_edit_discard(e);
    CHECK(assoc_array_lookup(&a, &ops, &extra->key) == nullptr);
    CHECK_EQ(a.nr_leaves_on_tree, 30ul);
    // A discarded edit leaves the object with the caller.
    kfree(extra);
    // Down to 16 leaves: one node again.
    for (int i = 0; i < 14; ++i) CHECK(del(&a, objs[i]->key));
    shim::grace_period();
    tree_stats st = {};
    CHECK(valid(&a, &st));
    // Sixteen leaves fit the slots of one node, so the child nodes must have been folded back.
    CHECK_EQ(st.nodes, 1);
    CHECK_EQ(a.nr_leaves_on_tree, 16ul);
    for (int i = 14; i < 30; ++i) CHECK(assoc_array_lookup(&a, &ops, &objs[i]->key) == objs[i]);
    u64 gone = objs[0]->key;  // freed already; the key is a copy
    (void)gone;
    CHECK(assoc_array_remove(&a, &ops, &objs[14]->key) != nullptr);  // prepared, then dropped
    assoc_array_edit_discard(assoc_array_remove(&a, &ops, &objs[15]->key));
    u64 missing = 77;
    CHECK(assoc_array_remove(&a, &ops, &missing) == nullptr);
    e = assoc_array_remove_all(&a, &ops);
    assoc_array_edit_commit(e);
    CHECK(a.root == nullptr && a.nr_leaves_on_tree == 0);
    shim::grace_period();
    // One replaced, 14 deleted and 16 from clearing the array.
    CHECK_EQ(frees, 1 + 14 + 16);
}

namespace {
bool keep_even(void* obj, void*) {
    object* o = (object*)obj;
    if (o->key & 1) return false;
    // Releasing the old tree drops one reference from every leaf, so without this a kept object
    // would be freed under the new tree.
    ++o->refs;  // the collector's reference for the new tree
    return true;
}
}  // namespace

TEST(assoc_array, random_stream_and_collection) {
    setup();
    assoc_array a;
    assoc_array_init(&a);
    constexpr int kKeys = 600;
    static object* model[kKeys];
    memset(model, 0, sizeof(model));
    // Keys with long common runs, so shortcuts and deep nodes appear.
    auto key_of = [](int k) -> u64 {
        // Spreads k over three distant fields: 599 splits into 7, 2 and 18 and gives
        // 0x707000200024. The zero runs between the fields are what shortcuts can skip.
        return ((u64)(k & 7) << 44) | ((u64)((k >> 3) & 3) << 20) | ((u64)(k >> 5) << 1) | 0x7000000000ull;
    };
    // A fixed seed lets a failing stream be repeated.
    test_srandom(139);
    int count = 0, bad = 0, shortcuts_seen = 0;
    for (int round = 0; round < 6000; ++round) {
        int k = (int)(test_random() % kKeys);
        u64 key = key_of(k);
        // Two cases in three add, so the array tends to fill; adding a present key or deleting an
        // absent one is passed over.
        switch (test_random() % 3) {
        case 0:
        case 1:
            if (!model[k]) {
                model[k] = make(key);
                bad += !add(&a, model[k]);
                ++count;
            }
            break;
        default:
            if (model[k]) {
                bad += !del(&a, key);
                model[k] = nullptr;
                --count;
            }
        }
        bad += assoc_array_lookup(&a, &ops, &key) != model[k];
        // The full audit visits all 600 keys, so it runs only every 97th round; the cheap checks
        // run each time.
        if (round % 97 == 0) {
            tree_stats st = {};
            bad += !valid(&a, &st);
            shortcuts_seen += st.shortcuts > 0;
            for (int j = 0; j < kKeys; ++j) {
                u64 kj = key_of(j);
                bad += assoc_array_lookup(&a, &ops, &kj) != model[j];
            }
            shim::grace_period();
        }
        bad += (int)a.nr_leaves_on_tree != count;
    }
    CHECK_EQ(bad, 0);
    CHECK(shortcuts_seen > 0);
    int n = 0;
    assoc_array_walk_all(&a, count_leaf, &n);
    CHECK_EQ(n, count);

    // Collection keeps the even keys; the old tree lets go of every leaf.
    int even = 0;
    for (int k = 0; k < kKeys; ++k) even += model[k] && !(model[k]->key & 1);
    CHECK_EQ(assoc_array_collect(&a, &ops, keep_even, nullptr), 0);
    CHECK(valid(&a));
    CHECK_EQ((int)a.nr_leaves_on_tree, even);
    // Releases the old tree, so the lookups below would expose a kept object that had lost its
    // last reference.
    shim::grace_period();
    for (int k = 0; k < kKeys; ++k) {
        u64 key = key_of(k);
        bool kept = model[k] && !(key & 1);
        CHECK(assoc_array_lookup(&a, &ops, &key) == (kept ? model[k] : nullptr));
    }
    // Out of memory: the array is left as it was.
    shim::fail_after = 2;
    CHECK_EQ(assoc_array_collect(&a, &ops, keep_even, nullptr), -ENOMEM);
    // Allocation must work normally again before the final checks and teardown.
    shim::fail_after = -1;
    CHECK(valid(&a));
    CHECK_EQ((int)a.nr_leaves_on_tree, even);
    assoc_array_free_all(&a, &ops);
}
