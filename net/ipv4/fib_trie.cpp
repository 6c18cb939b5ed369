// The IPv4 forwarding table: a level-compressed binary trie keyed by the
// destination address, shared by the main and local tables of a namespace.
// Leaves hold the routes (aliases) of one key sorted longest prefix first;
// internal nodes grow (inflate) and shrink (halve) with their fill, and each
// node keeps the largest suffix length below it so that a lookup can skip
// subtrees that hold no shorter matching prefix.
#include "fib_lookup.h"

#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fib_notifier.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mm_types.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/rtnetlink.h>
#include <orvex/route.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

namespace {

// Width of the search key in bits. It doubles as a marker: the trie head has pos 32, which an
// internal node cannot have, because tnode_new needs at least one index bit and pos + bits of at
// most 32.
constexpr unsigned KEYLENGTH = 32;

// The key part that parent slots point at.
struct key_vector {
    // For a leaf the full destination address; for an internal node the prefix shared by
    // everything below it, with the low pos + bits bits clear.
    u32 key;
    // Lowest address bit of the child index. With pos 8 and bits 3, address bits 8 to 10 pick one
    // of 8 slots, and bits 0 to 7 are decided further down.
    u8 pos;
    // Width of the child index. Zero marks a leaf, but the trie head has zero too, so code that
    // climbs has to test IS_TRIE.
    u8 bits;
    // Suffix length, 32 minus the prefix length, so a /24 counts as 8. A leaf keeps the largest
    // one among its aliases; an internal node keeps at least its own pos, and a value above pos
    // tells a lookup that a shorter prefix may match below.
    u8 slen;
    u8 pad;
    union {
        // A leaf uses this storage as its alias list and an internal node as the start of its slot
        // array, so bits must be known before either member is read.
        hlist_head leaf;
        key_vector* tnode[1];
    };
};

// Bookkeeping in front of the key_vector, reached through tn_info. Leaves and internal nodes share
// this layout, but the two child counters have meaning only for internal nodes.
struct tnode {
    rcu_head rcu;
    // Number of null slots. It starts at the slot count and is kept up by fib_trie_put_child; the
    // resize decisions rely on it instead of scanning the slots.
    u32 empty_children;
    // Number of children for which tnode_full holds. Such children would be split by an inflate,
    // so should_inflate counts each of them twice.
    u32 full_children;
    key_vector* parent;
    key_vector kv[1];
};

constexpr size_t TNODE_HEAD = __builtin_offsetof(tnode, kv) + __builtin_offsetof(key_vector, tnode);
constexpr size_t TNODE_SIZE(size_t n) { return TNODE_HEAD + n * sizeof(key_vector*); }
constexpr size_t LEAF_SIZE = TNODE_SIZE(1);
// Pins the layout for 4-byte pointers: 8 bytes of rcu_head, three 4-byte fields and 8 bytes of key
// data make 28, and one pointer makes a leaf of 32. These sizes also appear in the statistics
// output.
static_assert(LEAF_SIZE == 32 && TNODE_HEAD == 28);

// Valid only for a key_vector that sits inside a tnode. The trie head is embedded in
// fib_route_table and has no such wrapper, so the parent and the counters of the head must not be
// touched.
tnode* tn_info(key_vector* kv) { return container_of(kv, tnode, kv[0]); }
key_vector* node_parent(key_vector* n) { return READ_ONCE(tn_info(n)->parent); }
void node_set_parent(key_vector* n, key_vector* p) {
    // A null child is accepted because collapse may find that the node it removes has no child at
    // all. The store is marked since readers can be climbing through this node at the same time.
    if (n) WRITE_ONCE(tn_info(n)->parent, p);
}
// A plain store, for nodes that no reader can reach yet; the pointer that later publishes the node
// makes it visible.
void node_init_parent(key_vector* n, key_vector* p) { tn_info(n)->parent = p; }
bool IS_TRIE(const key_vector* n) { return n->pos >= KEYLENGTH; }
bool IS_TNODE(const key_vector* n) { return n->bits; }
bool IS_LEAF(const key_vector* n) { return !n->bits; }
// The slot count; a leaf (width 0) has none.
unsigned long child_length(const key_vector* tn) { return (1ul << tn->bits) & ~1ul; }
unsigned long get_index(u32 key, const key_vector* kv) {
    return kv->pos >= KEYLENGTH ? 0 : (key ^ kv->key) >> kv->pos;
}
key_vector* get_child(key_vector* tn, unsigned long i) { return rcu_dereference(tn->tnode[i]); }

} // namespace

// One table; the main table owns the trie, the local table points at it.
struct fib_route_table {
    hlist_node tb_hlist;
    // Two tables can share one trie, so each alias carries a table id too, and scans on behalf of
    // one table compare the two.
    u32 tb_id;
    // Number of routes with prefix length 0 in this table, raised on insert and lowered on delete
    // and flush.
    int tb_num_default;
    rcu_head rcu;
    // Points at kv below when the table owns its trie, or at the head of another table, which then
    // must outlive this one.
    key_vector* tb_data;
    // The trie head (only in a table that owns its trie).
    key_vector kv[1];
};

namespace {

kmem_cache* fn_alias_kmem;
kmem_cache* trie_leaf_kmem;
// Bytes of replaced internal nodes queued for freeing since the last forced grace period, summed
// over all tables.
size_t tnode_free_size;
constexpr size_t SYNC_PAGES = 128;
// Limits how many inflate or halve steps one rebalance call makes on a node, so that a single
// route change does a bounded number of steps there.
constexpr int MAX_WORK = 10;

void fib_trie_caches_init() {
    // Runs on each table creation, but the caches are made just once; a set alias cache means the
    // work was done.
    if (fn_alias_kmem) return;
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, 0, nullptr);
    trie_leaf_kmem = kmem_cache_create("ip_fib_trie", LEAF_SIZE, 0, 0, nullptr);
}

void alias_free_rcu(rcu_head* h) { kmem_cache_free(fn_alias_kmem, container_of(h, fib_alias, rcu)); }
void alias_free_mem_rcu(fib_alias* fa) { call_rcu(&fa->rcu, alias_free_rcu); }

void node_free_rcu(rcu_head* h) {
    tnode* n = container_of(h, tnode, rcu);
    // The width tells the allocator: leaves come from the slab cache, internal nodes from kzalloc
    // or vzalloc, both of which kvfree accepts. So bits must stay intact until the grace period
    // has ended.
    if (!n->kv[0].bits) kmem_cache_free(trie_leaf_kmem, n);
    else kvfree(n);
}
void node_free(key_vector* n) { call_rcu(&tn_info(n)->rcu, node_free_rcu); }

tnode* tnode_alloc(int bits) {
    // Widths of 30 and more are refused.
    if (bits >= 30) return nullptr;
    size_t size = TNODE_SIZE(1ul << bits);
    // With 4096-byte pages, 9 bits need 28 + 512 * 4 = 2076 bytes and fit, while 10 bits need 4124
    // and go to vzalloc. Both calls return zeroed memory, which tnode_new needs because it reports
    // every slot as empty.
    if (size <= PAGE_SIZE) return (tnode*)kzalloc(size, GFP_KERNEL);
    return (tnode*)vzalloc(size);
}

// Makes a leaf whose list holds just fa, so the suffix length of the leaf is that of fa. If the
// allocation fails, fa is left untouched.
key_vector* leaf_new(u32 key, fib_alias* fa) {
    tnode* kv = (tnode*)kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL);
    if (!kv) return nullptr;
    memset(kv, 0, LEAF_SIZE);
    key_vector* l = kv->kv;
    l->key = key;
    l->pos = 0;
    l->bits = 0;
    l->slen = fa->fa_slen;
    INIT_HLIST_HEAD(&l->leaf);
    hlist_add_head(&fa->fa_list, &l->leaf);
    return l;
}

key_vector* tnode_new(u32 key, int pos, int bits) {
    unsigned shift = (unsigned)(pos + bits);
    // A node without index bits would read as a leaf, and one reaching past bit 31 would have no
    // valid key.
    if (!bits || shift > KEYLENGTH) return nullptr;
    tnode* tnode_ = tnode_alloc(bits);
    if (!tnode_) return nullptr;
    tnode_->empty_children = 1u << bits;
    tnode_->full_children = 0;
    key_vector* tn = tnode_->kv;
    tn->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
    tn->pos = (u8)pos;
    tn->bits = (u8)bits;
    // The smallest value allowed: nothing below has a suffix longer than pos yet. Adding children
    // raises it.
    tn->slen = (u8)pos;
    return tn;
}

// A child that skips no bits below its parent.
bool tnode_full(key_vector* tn, key_vector* n) {
    // The IS_TNODE test matters for a parent with pos 0: a leaf has pos and bits 0, so the sum
    // alone would match and the leaf would count as full.
    return n && (unsigned)(n->pos + n->bits) == tn->pos && IS_TNODE(n);
}

// Stores n, which may be null, in slot i and adjusts both counters by comparing the old child with
// the new one. It does not set the parent of n; callers do that themselves.
void fib_trie_put_child(key_vector* tn, unsigned long i, key_vector* n) {
    key_vector* chi = get_child(tn, i);
    BUG_ON(i >= child_length(tn));
    if (!n && chi) tn_info(tn)->empty_children++;
    else if (n && !chi) tn_info(tn)->empty_children--;
    bool wasfull = tnode_full(tn, chi);
    bool isfull = tnode_full(tn, n);
    if (wasfull && !isfull) tn_info(tn)->full_children--;
    else if (!wasfull && isfull) tn_info(tn)->full_children++;
    // The suffix length only grows here. Taking a child away leaves it too high until
    // fib_trie_suffix_recompute runs, which costs a lookup some extra steps but hides no route.
    if (n && tn->slen < n->slen) tn->slen = n->slen;
    // The release ordering makes a reader that finds n also see the contents written before.
    rcu_assign_pointer(tn->tnode[i], n);
}

void update_children(key_vector* tn) {
    for (unsigned long i = child_length(tn); i;) {
        key_vector* inode = get_child(tn, --i);
        if (!inode) continue;
        // Nodes built for this replacement already name tn as their parent, so it is their
        // children that may still point at retired nodes. Other children were moved over unchanged
        // and just need the new parent.
        if (node_parent(inode) == tn) update_children(inode);
        else node_set_parent(inode, tn);
    }
}

void put_child_root(key_vector* tp, u32 key, key_vector* n) {
    // The head has one slot and no tnode around it, so its counters must not be updated.
    if (IS_TRIE(tp)) rcu_assign_pointer(tp->tnode[0], n);
    else fib_trie_put_child(tp, get_index(key, tp), n);
}

// Replaced nodes are chained through their RCU heads and freed together.
void tnode_free_init(key_vector* tn) { tn_info(tn)->rcu.next = nullptr; }
void tnode_free_append(key_vector* tn, key_vector* n) {
    // Inserts n right behind tn, which stays first in the chain. Inflate and halve keep two
    // chains: one on the old node, freed on success, and one on the new node, freed on failure.
    tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
    tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

void fib_trie_free_nodes(key_vector* tn) {
    rcu_head* head = &tn_info(tn)->rcu;
    while (head) {
        // Next and bits are read before node_free, because call_rcu takes over the rcu_head that
        // formed the chain.
        rcu_head* next = head->next;
        tnode_free_size += TNODE_SIZE(1ul << tn->bits);
        node_free(tn);
        if (!next) break;
        tn = container_of(next, tnode, rcu)->kv;
        head = next;
    }
    // Large nodes can pile up faster than grace periods pass. With 4096-byte pages the writer
    // waits after 512 KiB have been queued; since synchronize_rcu sleeps, callers must be able to
    // sleep.
    if (tnode_free_size >= PAGE_SIZE * SYNC_PAGES) {
        tnode_free_size = 0;
        synchronize_rcu();
    }
}

key_vector* fib_trie_rebalance(key_vector* tn);

// Swaps the finished tn in for oldtnode. The parent of tn is set first, then tn is published in
// the slot above, then the children are pointed at it, and only then are the old nodes queued for
// freeing. A reader that climbs from a child through the old parent still gets to tp, as the old
// node keeps its own parent.
key_vector* fib_trie_node_replace(key_vector* oldtnode, key_vector* tn) {
    key_vector* tp = node_parent(oldtnode);
    node_init_parent(tn, tp);
    put_child_root(tp, tn->key, tn);
    update_children(tn);
    fib_trie_free_nodes(oldtnode);
    for (unsigned long i = child_length(tn); i;) {
        key_vector* inode = get_child(tn, --i);
        // Full children may now deserve to grow themselves. The rebalance returns the parent of
        // the child it treated, which is tn again, so the loop goes on over the same node.
        if (tnode_full(tn, inode)) tn = fib_trie_rebalance(inode);
    }
    return tp;
}

// Doubles the slots by taking one more address bit into the index, so old slot i becomes slots 2i
// and 2i + 1. Everything is built aside, and returns null with the old node still in service if
// memory runs out; otherwise returns the parent of the new node.
key_vector* inflate(key_vector* oldtnode) {
    key_vector* tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
    if (!tn) return nullptr;
    tnode_free_init(oldtnode);
    tnode_free_init(tn);
    // The address bit that joins the index; it separates the two halves of a full child that is
    // split.
    u32 m = 1u << tn->pos;
    for (unsigned long i = child_length(oldtnode); i;) {
        key_vector* inode = get_child(oldtnode, --i);
        if (!inode) continue;
        // A leaf, or a child that skips bits, lies entirely in one of the two new slots, and its
        // own key tells which.
        if (!tnode_full(oldtnode, inode)) {
            fib_trie_put_child(tn, get_index(inode->key, tn), inode);
            continue;
        }
        // A full child is dissolved, since its top index bit moves up into tn. It goes on the
        // chain of the old node and so is freed only if the whole inflate succeeds.
        tnode_free_append(oldtnode, inode);
        // With one index bit, nothing is left after that bit moves up, so its two children go
        // directly into tn. Either may be null.
        if (inode->bits == 1) {
            fib_trie_put_child(tn, 2 * i + 1, get_child(inode, 1));
            fib_trie_put_child(tn, 2 * i, get_child(inode, 0));
            continue;
        }
        // Upper half of the child. A child with 3 index bits becomes two nodes of 2 bits each, and
        // the extra key bit m puts this one in the odd slot.
        key_vector* node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
        if (!node1) goto nomem;
        tnode_free_append(tn, node1);
        {
            key_vector* node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
            if (!node0) goto nomem;
            tnode_free_append(tn, node0);
            // Copies both halves at once, two slots per round, which comes out even because bits
            // is at least 2 here. For a child with 4 slots, k starts at 4 and j at 2: slots 3 and
            // 2 go to node1, slots 1 and 0 to node0.
            for (unsigned long k = child_length(inode), j = k / 2; j;) {
                fib_trie_put_child(node1, --j, get_child(inode, --k));
                fib_trie_put_child(node0, j, get_child(inode, j));
                fib_trie_put_child(node1, --j, get_child(inode, --k));
                fib_trie_put_child(node0, j, get_child(inode, j));
            }
            node_init_parent(node1, tn);
            node_init_parent(node0, tn);
            fib_trie_put_child(tn, 2 * i + 1, node1);
            fib_trie_put_child(tn, 2 * i, node0);
        }
    }
    return fib_trie_node_replace(oldtnode, tn);
nomem:
    // The new node and what was made for it go; the old one stays.
    {
        rcu_head* head = &tn_info(tn)->rcu;
        key_vector* n = tn;
        while (head) {
            rcu_head* next = head->next;
            // None of these nodes was ever published, so they can be freed at once without waiting
            // for readers.
            kvfree(tn_info(n));
            if (!next) break;
            n = container_of(next, tnode, rcu)->kv;
            head = next;
        }
    }
    return nullptr;
}

// Drops the lowest index bit, so slots 2i and 2i + 1 share slot i. Like inflate, it builds aside
// and returns null with the old node unchanged when an allocation fails.
key_vector* halve(key_vector* oldtnode) {
    key_vector* tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
    if (!tn) return nullptr;
    tnode_free_init(oldtnode);
    tnode_free_init(tn);
    for (unsigned long i = child_length(oldtnode); i;) {
        key_vector* node1 = get_child(oldtnode, --i);
        key_vector* node0 = get_child(oldtnode, --i);
        // A pair with one child or none needs no extra node: the child keeps its key, and the bit
        // no longer indexed above it becomes a skipped bit.
        if (!node1 || !node0) {
            fib_trie_put_child(tn, i / 2, node1 ? node1 : node0);
            continue;
        }
        // Both slots are taken, so a node of width 1 keeps deciding the bit that tn gives up. For
        // old slots 4 and 5 it lands in slot 2 of tn.
        key_vector* inode = tnode_new(node0->key, oldtnode->pos, 1);
        if (!inode) {
            rcu_head* head = &tn_info(tn)->rcu;
            key_vector* n = tn;
            while (head) {
                rcu_head* next = head->next;
                kvfree(tn_info(n));
                if (!next) break;
                n = container_of(next, tnode, rcu)->kv;
                head = next;
            }
            return nullptr;
        }
        tnode_free_append(tn, inode);
        fib_trie_put_child(inode, 1, node1);
        fib_trie_put_child(inode, 0, node0);
        node_init_parent(inode, tn);
        fib_trie_put_child(tn, i / 2, inode);
    }
    return fib_trie_node_replace(oldtnode, tn);
}

// Removes a node that has at most one child by putting that child, or null, in its place in the
// parent. It needs no allocation and so cannot fail.
key_vector* collapse(key_vector* oldtnode) {
    key_vector* n = nullptr;
    for (unsigned long i = child_length(oldtnode); !n && i;) n = get_child(oldtnode, --i);
    key_vector* tp = node_parent(oldtnode);
    put_child_root(tp, oldtnode->key, n);
    node_set_parent(n, tp);
    // The old node still points at the child and at the parent, so a reader standing on it can
    // finish before the grace period ends.
    node_free(oldtnode);
    return tp;
}

// Finds the largest suffix length among the children, or pos if none exceeds it. A route with
// suffix length s has its low s address bits clear, so it can only sit in slots that are multiples
// of 1 << (s - pos); the scan visits just the slots that could beat the current value.
u8 fib_trie_suffix_recompute(key_vector* tn) {
    u8 slen = tn->pos;
    // Only slot 0, visited first, can hold a suffix of pos + bits or more, and the stored value is
    // never too low, so reaching the smaller of the two ends the scan.
    u8 slen_max = (u8)min<unsigned>(tn->pos + tn->bits - 1u, tn->slen);
    // 64 bits wide because a default route in a leaf below a node with pos 0 shifts 2 by 32.
    u64 stride = 2;
    for (u64 i = 0; i < child_length(tn); i += stride) {
        key_vector* n = get_child(tn, (unsigned long)i);
        if (!n || n->slen <= slen) continue;
        // With pos 8, a child of suffix length 9 in slot 2 widens the stride from 2 to 4 and
        // rounds i down to 0, so slot 4 comes next. Slot 6 is passed over: it could hold at most
        // 9.
        stride <<= (n->slen - slen);
        slen = n->slen;
        i &= ~(stride - 1);
        if (slen >= slen_max) break;
    }
    tn->slen = slen;
    return slen;
}

// Decides on fill, with full children counted twice. Below another node, 8 slots need a count of 8
// (50 * 8 = 400 against 8 * 50). Directly below the head, 5 is enough (250 against 240), which
// keeps the top node wide and lookups shallow. A node with pos 0 has no further bit to take.
bool should_inflate(key_vector* tp, key_vector* tn) {
    unsigned long used = child_length(tn);
    unsigned long threshold = used * (IS_TRIE(tp) ? 30 : 50);
    used -= tn_info(tn)->empty_children;
    used += tn_info(tn)->full_children;
    return used > 1 && tn->pos && 50 * used >= threshold;
}

// The limits lie well under those of should_inflate, so a node does not swing between the two
// sizes. With 16 slots, 2 or 3 children trigger halving (threshold 400), but directly below the
// head only 2 do (240). Fewer than 2 children are left to should_collapse.
bool should_halve(key_vector* tp, key_vector* tn) {
    unsigned long used = child_length(tn);
    unsigned long threshold = used * (IS_TRIE(tp) ? 15 : 25);
    used -= tn_info(tn)->empty_children;
    return used > 1 && tn->bits > 1 && 100 * used < threshold;
}

bool should_collapse(key_vector* tn) {
    unsigned long used = child_length(tn);
    used -= tn_info(tn)->empty_children;
    if (tn->bits == KEYLENGTH && tn_info(tn)->full_children) used += 1;
    return used < 2;
}

// Fits the node to its fill and returns the parent of whatever is in its place afterwards, so
// callers can continue upwards from there.
key_vector* fib_trie_rebalance(key_vector* tn) {
    key_vector* tp = node_parent(tn);
    // Each replacement goes into the same slot of the parent, so the index taken here stays valid
    // and serves to fetch the new node after each step.
    unsigned long cindex = get_index(tn->key, tp);
    int max_work = MAX_WORK;
    while (should_inflate(tp, tn) && max_work) {
        tp = inflate(tn);
        if (!tp) break;
        max_work--;
        tn = get_child(tp, cindex);
    }
    tp = node_parent(tn);
    // A node that has just grown is not halved or collapsed in the same call. The parent is read
    // again above because a failed inflate leaves tp null.
    if (max_work != MAX_WORK) return tp;
    while (should_halve(tp, tn) && max_work) {
        tp = halve(tn);
        if (!tp) break;
        max_work--;
        tn = get_child(tp, cindex);
    }
    if (should_collapse(tn)) return collapse(tn);
    return node_parent(tn);
}

// Lowers suffix lengths upwards after a route went away, where slen is the largest one left in the
// changed child. It stops at the first node whose value does not change, since nothing above can
// change either. The head ends it too, with slen equal to pos.
void fib_trie_suffix_pull(key_vector* tn, u8 slen) {
    u8 node_slen = tn->slen;
    while (node_slen > tn->pos && node_slen > slen) {
        slen = fib_trie_suffix_recompute(tn);
        if (node_slen == slen) break;
        tn = node_parent(tn);
        node_slen = tn->slen;
    }
}

void node_push_suffix(key_vector* tn, u8 slen) {
    // Stops at the first ancestor that already covers slen, because everything above covers it as
    // well. The head has slen 32, so the loop cannot run past it.
    while (tn->slen < slen) {
        tn->slen = slen;
        tn = node_parent(tn);
    }
}

void fib_trie_rebalance_up(key_vector* tn) {
    while (!IS_TRIE(tn)) tn = fib_trie_rebalance(tn);
}

// The leaf with exactly this key, and its parent.
key_vector* fib_trie_leaf_find(key_vector* trie, key_vector** tp, u32 key) {
    // On a miss the result is null and *tp is the node whose slot for key is either empty or taken
    // by a subtree with a different prefix; fib_insert_node handles both.
    key_vector *pn, *n = trie;
    unsigned long index = 0;
    do {
        pn = n;
        n = get_child(n, index);
        if (!n) break;
        index = get_index(key, n);
        // Catches a difference in the skipped bits of an internal node. For a leaf the limit is 1,
        // so any address other than its own fails.
        if (index >= (1ul << n->bits)) {
            n = nullptr;
            break;
        }
    } while (IS_TNODE(n));
    *tp = pn;
    return n;
}

// Relies on the list order: suffix length rising, table id falling, dscp falling, priority rising.
// Returns the first alias that does not sort before the request, which may differ from it in dscp
// or priority, so callers must compare those; the same alias also serves as the insert position.
// With find_first, dscp and prio are ignored.
fib_alias* fib_alias_find(hlist_head* fah, u8 slen, u8 dscp, u32 prio, u32 tb_id, bool find_first) {
    if (!fah) return nullptr;
    fib_alias* fa;
    hlist_for_each_entry(fa, fah, fa_list) {
        if (fa->fa_slen < slen) continue;
        if (fa->fa_slen != slen) break;
        if (fa->tb_id > tb_id) continue;
        if (fa->tb_id != tb_id) break;
        if (find_first) return fa;
        if (fa->fa_dscp > dscp) continue;
        if (fa->fa_info->fib_priority >= prio || fa->fa_dscp < dscp) return fa;
    }
    return nullptr;
}

// Puts n in the place of old. The links of n are filled in before it is published, and old keeps
// its next pointer, so a reader standing on old still gets through the rest of the list.
void hlist_replace(hlist_node* old, hlist_node* n) {
    hlist_node* next = old->next;
    n->next = next;
    n->pprev = old->pprev;
    rcu_assign_pointer(*n->pprev, n);
    if (next) next->pprev = &n->next;
    old->pprev = nullptr;
}

// Adds a new leaf for key below tp, the node that fib_trie_leaf_find reported. On failure the trie
// is unchanged and fa still belongs to the caller.
int fib_insert_node(key_vector* tp, fib_alias* fa, u32 key) {
    key_vector* l = leaf_new(key, fa);
    if (!l) return -ENOMEM;
    key_vector* n = get_child(tp, get_index(key, tp));
    if (n) {
        // Another node holds the slot: a node of width 1 at the highest
        // differing bit takes both.
        key_vector* tn = tnode_new(key, (int)__fls(key ^ n->key), 1);
        if (!tn) {
            kmem_cache_free(trie_leaf_kmem, tn_info(l));
            return -ENOMEM;
        }
        node_init_parent(tn, tp);
        // The existing node is put in before tn is published, so readers find its routes at every
        // moment. The other slot stays empty for the leaf.
        fib_trie_put_child(tn, get_index(key, tn) ^ 1, n);
        put_child_root(tp, key, tn);
        node_set_parent(n, tn);
        tp = tn;
    }
    // Raised before the leaf is linked; otherwise a lookup could see the leaf and still skip the
    // subtree as having no shorter prefix.
    node_push_suffix(tp, fa->fa_slen);
    node_init_parent(l, tp);
    put_child_root(tp, key, l);
    fib_trie_rebalance_up(tp);
    return 0;
}

int fib_alias_insert(key_vector* tp, key_vector* l, fib_alias* nfa, fib_alias* fa, u32 key) {
    // The alias goes in with its leaf; all steps after this are for an existing leaf, need no
    // memory and cannot fail.
    if (!l) return fib_insert_node(tp, nfa, key);
    if (fa) {
        hlist_add_before(&nfa->fa_list, &fa->fa_list);
    } else {
        fib_alias* last;
        // Without a successor from the caller, this finds the last alias that sorts before the new
        // one, by suffix length and then by falling table id. If there is none, the new alias
        // becomes the head.
        hlist_for_each_entry(last, &l->leaf, fa_list) {
            if (nfa->fa_slen < last->fa_slen) break;
            if (nfa->fa_slen == last->fa_slen && nfa->tb_id > last->tb_id) break;
            fa = last;
        }
        if (fa) hlist_add_behind(&nfa->fa_list, &fa->fa_list);
        else hlist_add_head(&nfa->fa_list, &l->leaf);
    }
    // Happens only when the new alias has the shortest prefix in the leaf, as the list ends with
    // the largest suffix length.
    if (l->slen < nfa->fa_slen) {
        l->slen = nfa->fa_slen;
        node_push_suffix(tp, nfa->fa_slen);
    }
    return 0;
}

void fib_alias_remove(key_vector* tp, key_vector* l, fib_alias* old) {
    hlist_node** pprev = old->fa_list.pprev;
    // The back link points at the next field of the previous alias, which is the first member of
    // hlist_node, so it converts to that alias. If the removed alias was the head, it points into
    // the leaf instead and fa is meaningless; the checks below return before fa is used in that
    // case.
    fib_alias* fa = hlist_entry((hlist_node*)pprev, fib_alias, fa_list);
    hlist_del(&old->fa_list);
    if (hlist_empty(&l->leaf)) {
        if (tp->slen == l->slen) fib_trie_suffix_pull(tp, tp->pos);
        put_child_root(tp, l->key, nullptr);
        node_free(l);
        fib_trie_rebalance_up(tp);
        return;
    }
    // Only when the removed alias was the last one.
    if (*pprev) return;
    // The previous alias is now the last and has the largest suffix length left. The ancestors may
    // be able to go down with it.
    l->slen = fa->fa_slen;
    fib_trie_suffix_pull(tp, fa->fa_slen);
}

int call_fib_entry_notifiers(net* ns, unsigned long event, u32 dst, int dst_len, fib_alias* fa,
                             netlink_ext_ack* extack) {
    fib_entry_notifier_info info = {};
    info.info.extack = extack;
    info.dst = dst;
    info.dst_len = dst_len;
    info.fi = fa->fa_info;
    info.dscp = fa->fa_dscp;
    info.type = fa->fa_type;
    info.tb_id = fa->tb_id;
    return fib4_notify(ns, event, &info.info);
}

// Listeners are told about one route per prefix and table, the first in the list; changes behind
// it produce no entry event.
bool fib_alias_first_of(hlist_head* fah, fib_alias* fa) {
    return fib_alias_find(fah, fa->fa_slen, 0, 0, fa->tb_id, true) == fa;
}

// Must run while the alias is still linked, because it needs both the position of the alias and
// its successor. If a successor takes over, listeners get a replace event for it and no delete.
void fib_alias_notify_delete(net* ns, u32 key, hlist_head* fah, fib_alias* fa_to_delete, netlink_ext_ack* extack) {
    if (!fib_alias_first_of(fah, fa_to_delete)) return;
    // The next alias of the same length and table takes its place.
    hlist_node* nx = fa_to_delete->fa_list.next;
    fib_alias* fa_next = nx ? hlist_entry(nx, fib_alias, fa_list) : nullptr;
    if (fa_next && fa_next->fa_slen == fa_to_delete->fa_slen && fa_next->tb_id == fa_to_delete->tb_id)
        call_fib_entry_notifiers(ns, FIB_EVENT_ENTRY_REPLACE, key, (int)(KEYLENGTH - fa_next->fa_slen), fa_next, extack);
    else
        call_fib_entry_notifiers(ns, FIB_EVENT_ENTRY_DEL, key, (int)(KEYLENGTH - fa_to_delete->fa_slen), fa_to_delete,
                                 extack);
}

bool prefix_mismatch(u32 key, key_vector* n) {
    u32 prefix = n->key;
    return (key ^ prefix) & (prefix | (0u - prefix));
}

// The first leaf whose key is at or above key, walking from *tn.
key_vector* leaf_walk(key_vector** tn, u32 key) {
    // On return *tn is the node where the search ended, so a caller can pass it back with a larger
    // key and skip the descent from the head. Null means no leaf at or above key.
    key_vector *pn, *n = *tn;
    unsigned long cindex;
    do {
        pn = n;
        // If key is not above the prefix of the node, the whole subtree qualifies and the walk
        // starts at its first slot.
        cindex = key > pn->key ? get_index(key, pn) : 0;
        // The key lies beyond this subtree; cindex is then past the last slot, and the second loop
        // climbs from here.
        if (cindex >> pn->bits) break;
        n = get_child(pn, cindex++);
        if (!n) break;
        if (IS_LEAF(n) && n->key >= key) goto found;
    } while (IS_TNODE(n));
    // Goes on in slot order. The leaves met now come after the slot that key selected, so their
    // keys need no comparison.
    while (!IS_TRIE(pn)) {
        if (cindex >= (1ul << pn->bits)) {
            u32 pkey = pn->key;
            pn = node_parent(pn);
            // Continues in the parent behind the slot of the subtree just finished. Once the head
            // is reached the loop ends.
            cindex = get_index(pkey, pn) + 1;
            continue;
        }
        n = get_child(pn, cindex++);
        if (!n) continue;
        if (IS_LEAF(n)) goto found;
        pn = n;
        cindex = 0;
    }
    *tn = pn;
    return nullptr;
found:
    *tn = pn;
    return n;
}

} // namespace

extern "C" u32 fib_table_id(const fib_route_table* tb) { return tb->tb_id; }
extern "C" int fib_trie_default_count(const fib_route_table* tb) { return tb->tb_num_default; }

// Creates an empty table, or with alias one that uses the trie of that table. Returns null if
// memory runs out.
extern "C" fib_route_table* fib_trie_table_new(u32 id, fib_route_table* alias) {
    fib_trie_caches_init();
    size_t sz = sizeof(fib_route_table);
    fib_route_table* tb = (fib_route_table*)kzalloc(sz, GFP_KERNEL);
    if (!tb) return nullptr;
    tb->tb_id = id;
    tb->tb_num_default = 0;
    if (alias) {
        tb->tb_data = alias->tb_data;
    } else {
        tb->tb_data = tb->kv;
        tb->kv[0].key = 0;
        tb->kv[0].pos = KEYLENGTH;
        tb->kv[0].bits = 0;
        // The largest possible suffix length stops node_push_suffix at the head, and being equal
        // to pos it stops fib_trie_suffix_pull there as well.
        tb->kv[0].slen = KEYLENGTH;
        tb->kv[0].tnode[0] = nullptr;
    }
    return tb;
}

namespace {
void table_free_rcu(rcu_head* h) { kfree(container_of(h, fib_route_table, rcu)); }
} // namespace

// Releases just the table structure after a grace period; routes and trie nodes are not touched
// here.
extern "C" void fib_trie_table_free(fib_route_table* tb) { call_rcu(&tb->rcu, table_free_rcu); }


// Descends by address bits to the best candidate, then backtracks to ever shorter prefixes until
// an alias fits. Returns the non-negative value of the route type with res filled in, the negative
// error of a rejecting route, or -EAGAIN when this table has no match.
extern "C" int fib_trie_lookup(fib_route_table* tb, const ip_flow_key* flp, fib_lookup_result* res, int fib_flags) {
    key_vector* t = tb->tb_data;
    u32 key = ip4_ntoh(flp->daddr);
    key_vector *n, *pn = t;
    key_vector** cptr;
    unsigned long index, cindex = 0;
    fib_alias* fa;

    n = get_child(pn, cindex);
    if (!n) return -EAGAIN;

    // Descend to the longest candidate.
    for (;;) {
        index = get_index(key, n);
        // Bits skipped on the way to n differ from the address, so n cannot match exactly, but a
        // shorter prefix stored below it still may.
        if (index >= (1ul << n->bits)) break;
        if (IS_LEAF(n)) goto found;
        // Remembers the deepest node that may hold a shorter prefix. Backtracking starts there and
        // passes over the nodes whose suffix length says there is nothing to find.
        if (n->slen > n->pos) {
            pn = n;
            cindex = index;
        }
        n = get_child(n, index);
        if (!n) goto backtrace;
    }

    // Check the prefix, then follow child 0 or back off one bit.
    for (;;) {
        cptr = n->tnode;
        // If slen equals pos, the subtree has no route shorter than the bits that already failed
        // to match. For a leaf this means it holds only /32 routes.
        if (prefix_mismatch(key, n) || n->slen == n->pos) goto backtrace;
        if (IS_LEAF(n)) break;
        while ((n = rcu_dereference(*cptr)) == nullptr) {
        backtrace:
            // Slot 0 has nothing shorter to its left, so the search climbs until it finds a
            // nonzero index. Reaching the head means that everything has been tried.
            while (!cindex) {
                u32 pkey = pn->key;
                if (IS_TRIE(pn)) return -EAGAIN;
                pn = node_parent(pn);
                cindex = get_index(pkey, pn);
            }
            // Shorter prefixes end in zero bits, so they lie in the slots obtained by clearing the
            // lowest set bit: from slot 6 the search tries 4, then 0.
            cindex &= cindex - 1;
            cptr = &pn->tnode[cindex];
        }
    }

found:
    index = key ^ n->key;
    hlist_for_each_entry(fa, &n->leaf, fa_list) {
        fib_info* fi = fa->fa_info;
        fib_nh_common* nhc = nullptr;
        int nhsel = 0, err;
        // An alias matches if the addresses differ only in its suffix: suffix length 8 allows
        // differences up to 255. A default route has 32, matches everything, and is tested
        // separately because the shift would be undefined.
        if (fa->fa_slen < KEYLENGTH && index >= (1ul << fa->fa_slen)) continue;
        // An alias without a dscp accepts any flow; otherwise it must equal the masked tos of the
        // flow.
        if (fa->fa_dscp && fa->fa_dscp != (flp->tos & 0x1c)) continue;
        if (READ_ONCE(fi->fib_dead)) continue;
        if (fi->fib_scope < flp->scope) continue;
        fib_alias_accessed(fa);
        err = fib_props[fa->fa_type].error;
        // A type with a negative error is an answer in itself and ends the lookup, so shorter
        // prefixes are not consulted.
        if (err < 0) return err;
        if (fi->fib_flags & RTNH_F_DEAD) continue;
        if (fi->nh) {
            bool blackhole = false;
            nhc = nexthop_lookup_usable(fi->nh, fib_flags, flp, &nhsel, &blackhole);
            if (blackhole) return fib_props[RTN_BLACKHOLE].error;
            if (nhc) goto set_result;
            // The nexthop object has no usable path, so the remaining aliases of this leaf are
            // passed over and the search goes on with shorter prefixes.
            goto backtrace;
        }
        for (nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
            nhc = &fi->fib_nh[nhsel].nh_common;
            if (!fib_nhc_lookup_usable(nhc, flp->oif, fib_flags)) continue;
        set_result:
            // Unless the caller passes FIB_LOOKUP_NOREF, the result holds a reference on the route
            // info that has to be dropped later.
            if (!(fib_flags & FIB_LOOKUP_NOREF)) {
                if (refcount_read(&fi->fib_clntref) == 0x7fffffff) WARN_ON_ONCE(1);
                else refcount_inc(&fi->fib_clntref);
            }
            res->prefix = ip4_hton(n->key);
            res->prefixlen = (u8)(KEYLENGTH - fa->fa_slen);
            res->nh_sel = (u8)nhsel;
            res->nhc = nhc;
            res->type = fa->fa_type;
            res->scope = fi->fib_scope;
            res->dscp = fa->fa_dscp;
            res->fi = fi;
            res->table = tb;
            res->fa_head = &n->leaf;
            return err;
        }
    }
    // No alias of this leaf was usable, so the search resumes from the last remembered node and
    // slot.
    goto backtrace;
}

// Adds or replaces a route according to the netlink flags. The fib_info reference from
// fib_info_build passes to the alias on success and is dropped on every other path after it was
// obtained, including a replace that changes nothing.
extern "C" int fib_trie_insert(net* ns, fib_route_table* tb, fib_route_config* cfg, netlink_ext_ack* extack) {
    u16 nlflags = NLM_F_EXCL;
    key_vector* t = tb->tb_data;
    key_vector *l, *tp;
    fib_alias *fa, *new_fa;
    fib_info* fi;
    u8 plen = cfg->fc_dst_len;
    u8 slen = (u8)(KEYLENGTH - plen);
    u8 dscp = cfg->fc_dscp;
    u32 key = ip4_ntoh(cfg->fc_dst);
    int err;

    if (plen > KEYLENGTH || (plen < KEYLENGTH && (key << plen))) return -EINVAL;
    fi = fib_info_build(cfg, extack);
    if (IS_ERR(fi)) return (int)PTR_ERR(fi);

    l = fib_trie_leaf_find(t, &tp, key);
    fa = l ? fib_alias_find(&l->leaf, slen, dscp, fi->fib_priority, tb->tb_id, false) : nullptr;

    // Here fa has the same prefix, dscp and priority as the request. In any other case it is just
    // the position to insert before, or null.
    if (fa && fa->fa_dscp == dscp && fa->fa_info->fib_priority == fi->fib_priority) {
        fib_alias *fa_first, *fa_match = nullptr;
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL) goto out;
        nlflags &= ~NLM_F_EXCL;
        fa_first = fa;
        // Searches the aliases with equal prefix, dscp and priority for one with the same type and
        // fib_info. Without a match, fa ends up just behind the group, which is where an append
        // inserts.
        for (; fa; fa = fa->fa_list.next ? hlist_entry(fa->fa_list.next, fib_alias, fa_list) : nullptr) {
            if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_dscp != dscp) break;
            if (fa->fa_info->fib_priority != fi->fib_priority) break;
            if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
                fa_match = fa;
                break;
            }
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            nlflags |= NLM_F_REPLACE;
            fa = fa_first;
            if (fa_match) {
                // Replacing the first alias with an identical one succeeds without doing anything.
                // If the match is further back, the replace would create a duplicate and fails
                // with -EEXIST.
                if (fa == fa_match) err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = (fib_alias*)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
            if (!new_fa) goto out;
            memset(new_fa, 0, sizeof(*new_fa));
            fib_info* fi_drop = fa->fa_info;
            new_fa->fa_dscp = fa->fa_dscp;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            u8 state = fa->fa_state;
            // The replacement starts out as not accessed; the old state is kept aside to decide on
            // the cache flush below.
            new_fa->fa_state = state & ~FA_S_ACCESSED;
            new_fa->fa_slen = fa->fa_slen;
            new_fa->tb_id = tb->tb_id;
            new_fa->fa_default = -1;
            hlist_replace(&fa->fa_list, &new_fa->fa_list);
            if (fib_alias_first_of(&l->leaf, new_fa)) {
                err = call_fib_entry_notifiers(ns, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
                if (err) {
                    hlist_replace(&new_fa->fa_list, &fa->fa_list);
                    kmem_cache_free(fn_alias_kmem, new_fa);
                    goto out;
                }
            }
            fib_route_notify(RTM_NEWROUTE, ip4_hton(key), new_fa, plen, tb->tb_id, cfg, nlflags);
            // Readers may still be on the old alias, so its memory is released after a grace
            // period.
            alias_free_mem_rcu(fa);
            fib_info_drop(fi_drop);
            // Cached routes can depend on the old alias only if a lookup has used it.
            if (state & FA_S_ACCESSED) rt_cache_flush(ns);
            return 0;
        }
        if (fa_match) goto out;
        // Append leaves fa behind the group; otherwise the new alias goes in front of it and is
        // found first.
        if (cfg->fc_nlflags & NLM_F_APPEND) nlflags |= NLM_F_APPEND;
        else fa = fa_first;
    }
    err = -ENOENT;
    if (!(cfg->fc_nlflags & NLM_F_CREATE)) goto out;
    nlflags |= NLM_F_CREATE;
    err = -ENOBUFS;
    new_fa = (fib_alias*)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
    if (!new_fa) goto out;
    memset(new_fa, 0, sizeof(*new_fa));
    new_fa->fa_info = fi;
    new_fa->fa_dscp = dscp;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;
    new_fa->fa_slen = slen;
    new_fa->tb_id = tb->tb_id;
    new_fa->fa_default = -1;

    err = fib_alias_insert(tp, l, new_fa, fa, key);
    if (err) goto out_free_new_fa;
    // A new leaf was created, and the rebalancing may have moved nodes, so both the leaf and its
    // parent are looked up again.
    if (!l) l = fib_trie_leaf_find(t, &tp, key);
    if (!l) {
        WARN_ON_ONCE(1);
        err = -ENOENT;
        goto out_free_new_fa;
    }
    if (fib_alias_first_of(&l->leaf, new_fa)) {
        err = call_fib_entry_notifiers(ns, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
        if (err) {
            fib_alias_remove(tp, l, new_fa);
            goto out_free_new_fa;
        }
    }
    if (!plen) tb->tb_num_default++;
    rt_cache_flush(ns);
    fib_route_notify(RTM_NEWROUTE, ip4_hton(key), new_fa, plen, new_fa->tb_id, cfg,
                     nlflags & (NLM_F_EXCL | NLM_F_CREATE | NLM_F_APPEND));
    return 0;

out_free_new_fa:
    kmem_cache_free(fn_alias_kmem, new_fa);
out:
    fib_info_drop(fi);
    return err;
}

// Removes the first alias that fits the request and returns -ESRCH if there is none.
extern "C" int fib_trie_delete(net* ns, fib_route_table* tb, fib_route_config* cfg, netlink_ext_ack* extack) {
    key_vector* t = tb->tb_data;
    key_vector *l, *tp;
    fib_alias *fa, *fa_to_delete = nullptr;
    u8 plen = cfg->fc_dst_len;
    u8 slen = (u8)(KEYLENGTH - plen);
    u8 dscp = cfg->fc_dscp;
    u32 key = ip4_ntoh(cfg->fc_dst);

    if (plen > KEYLENGTH || (plen < KEYLENGTH && (key << plen))) return -EINVAL;
    l = fib_trie_leaf_find(t, &tp, key);
    if (!l) return -ESRCH;
    // Priority 0 makes the scan start at the first alias with this dscp, whatever its priority.
    fa = fib_alias_find(&l->leaf, slen, dscp, 0, tb->tb_id, false);
    for (; fa; fa = fa->fa_list.next ? hlist_entry(fa->fa_list.next, fib_alias, fa_list) : nullptr) {
        fib_info* fi = fa->fa_info;
        if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_dscp != dscp) break;
        // Fields left unset in the request act as wildcards: type, preferred source and protocol
        // when 0, scope when RT_SCOPE_NOWHERE.
        if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
            !fib_path_matches_config(cfg, fi, extack) && fib_config_metrics_equal(cfg, fi)) {
            fa_to_delete = fa;
            break;
        }
    }
    if (!fa_to_delete) return -ESRCH;
    // Comes before the unlink, since it looks at the list to choose between a delete and a replace
    // event.
    fib_alias_notify_delete(ns, key, &l->leaf, fa_to_delete, extack);
    fib_route_notify(RTM_DELROUTE, ip4_hton(key), fa_to_delete, plen, tb->tb_id, cfg, 0);
    if (!plen) tb->tb_num_default--;
    fib_alias_remove(tp, l, fa_to_delete);
    if (fa_to_delete->fa_state & FA_S_ACCESSED) rt_cache_flush(ns);
    fib_info_drop(fa_to_delete->fa_info);
    alias_free_mem_rcu(fa_to_delete);
    return 0;
}

// Removes the aliases of this table whose nexthop info is dead, or all of them with flush_all, and
// returns how many went. The trie is walked from the highest slot to the lowest, and each node is
// resized once its children are done.
extern "C" int fib_trie_flush(net* ns, fib_route_table* tb, bool flush_all) {
    key_vector* pn = tb->tb_data;
    // The head has a single slot, so the walk starts just behind slot 0.
    unsigned long cindex = 1;
    int found = 0;
    fib_route_config info = {};
    info.fc_nlinfo.nl_net = ns;
    for (;;) {
        u8 slen = 0;
        key_vector* n;
        if (!(cindex--)) {
            u32 pkey = pn->key;
            if (IS_TRIE(pn)) break;
            // Leaves below may have shrunk or gone, so the suffix length is brought up to date
            // before the node is resized.
            if (pn->slen > pn->pos) fib_trie_suffix_recompute(pn);
            pn = fib_trie_rebalance(pn);
            // The resize may have replaced or removed the node, so the walk continues from its
            // parent, using the key saved before. The decrement at the top of the loop then moves
            // on to the next lower slot.
            cindex = get_index(pkey, pn);
            continue;
        }
        n = get_child(pn, cindex);
        if (!n) continue;
        if (IS_TNODE(n)) {
            pn = n;
            cindex = 1ul << n->bits;
            continue;
        }
        hlist_node* pos = n->leaf.first;
        while (pos) {
            hlist_node* next = pos->next;
            fib_alias* fa = hlist_entry(pos, fib_alias, fa_list);
            fib_info* fi = fa->fa_info;
            pos = next;
            if (!fi || tb->tb_id != fa->tb_id || (!flush_all && !(fi->fib_flags & RTNH_F_DEAD))) {
                // Suffix lengths rise along the list, so the last alias kept leaves the largest
                // one here, ready to be stored in the leaf.
                slen = fa->fa_slen;
                continue;
            }
            fib_alias_notify_delete(ns, n->key, &n->leaf, fa, nullptr);
            if (fi->pfsrc_removed)
                fib_route_notify(RTM_DELROUTE, ip4_hton(n->key), fa, (int)(KEYLENGTH - fa->fa_slen), tb->tb_id, &info,
                                 0);
            // The default-route count follows the routes it counts.
            if (fa->fa_slen == KEYLENGTH) tb->tb_num_default--;
            hlist_del(&fa->fa_list);
            fib_info_drop(fi);
            alias_free_mem_rcu(fa);
            found++;
        }
        n->slen = slen;
        if (hlist_empty(&n->leaf)) {
            put_child_root(pn, n->key, nullptr);
            node_free(n);
        }
    }
    return found;
}

namespace {

bool fib_info_uses_dev(const fib_info* fi, const net_device* dev) {
    if (fi->nh) {
        return nexthop_uses_dev(fi->nh, dev);
    }
    for (int i = 0; i < fi->fib_nhs; i++)
        if (fi->fib_nh[i].nh_common.nhc_dev == dev) return true;
    return false;
}

// Writes the aliases of one leaf to the netlink message. If it fills up, the position in the list
// goes to args[4], so that the next call can go on from there.
int dump_leaf(key_vector* l, fib_route_table* tb, skbuff* skb, netlink_dump_state* cb, fib_dump_filter* filter) {
    unsigned flags = NLM_F_MULTI;
    long i = 0, s_i = cb->args[4];
    int i_fa = 0, s_fa = (int)cb->args[5];
    if (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions) flags |= NLM_F_DUMP_FILTERED;
    fib_alias* fa;
    hlist_for_each_entry(fa, &l->leaf, fa_list) {
        if (i < s_i) goto next;
        if (tb->tb_id != fa->tb_id) goto next;
        if (filter->filter_set) {
            if (filter->rt_type && fa->fa_type != filter->rt_type) goto next;
            if (filter->protocol && fa->fa_info->fib_protocol != filter->protocol) goto next;
            if (filter->dev && !fib_info_uses_dev(fa->fa_info, filter->dev)) goto next;
        }
        if (filter->dump_routes && !s_fa) {  // a resumed alias sent its route already
            fib_rt_info ri = {};
            ri.fi = fa->fa_info;
            ri.tb_id = tb->tb_id;
            ri.dst = ip4_hton(l->key);
            ri.dst_len = (int)(KEYLENGTH - fa->fa_slen);
            ri.dscp = fa->fa_dscp;
            ri.type = fa->fa_type;
            ri.offload = fa->offload;
            ri.trap = fa->trap;
            ri.offload_failed = fa->offload_failed;
            int err = fib_route_fill(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, &ri, flags);
            if (err < 0) {
                cb->args[4] = i;
                return err;
            }
        }
        if (filter->dump_exceptions && fa->fa_info) {
            int err = ip_route_dump_exceptions(skb, cb, tb->tb_id, fa->fa_info, &i_fa, s_fa, flags);
            if (err < 0) {
                cb->args[4] = i;
                cb->args[5] = i_fa;
                return err;
            }
        }
        i_fa = s_fa = 0;
    next:
        // Aliases of other tables and those filtered out are counted too, so the saved index means
        // the same position on the next call.
        i++;
    }
    cb->args[4] = i;
    cb->args[5] = 0;
    return (int)skb->len;
}

} // namespace

// Continues a dump across several messages: args[2] counts the finished leaves and args[3] holds
// the key to resume from.
extern "C" int fib_trie_dump(fib_route_table* tb, skbuff* skb, netlink_dump_state* cb, fib_dump_filter* filter) {
    key_vector* tp = tb->tb_data;
    key_vector* l;
    long count = cb->args[2];
    u32 key = (u32)cb->args[3];
    // A count with key 0 means the walk wrapped: done.
    if (count && !key) return 0;
    while ((l = leaf_walk(&tp, key)) != nullptr) {
        int err = dump_leaf(l, tb, skb, cb, filter);
        if (err < 0) {
            // Saves the key that was searched for, so the next call finds the unfinished leaf
            // again.
            cb->args[3] = key;
            cb->args[2] = count;
            return err;
        }
        ++count;
        key = l->key + 1;
        cb->args[4] = cb->args[5] = 0;
        if (key < l->key) break;
    }
    cb->args[3] = key;
    cb->args[2] = count;
    return 0;
}

// Reports the existing routes to one notifier block, table by table, and stops at its first error.
extern "C" int fib_trie_notifier_replay(net* ns, notifier_entry* nb, netlink_ext_ack* extack) {
    fib_route_table* tables[2] = {ns->ipv4.fib_main, ns->ipv4.fib_local};
    for (fib_route_table* tb : tables) {
        if (!tb) continue;
        key_vector* pn = tb->tb_data;
        key_vector* l;
        u32 key = 0;
        while ((l = leaf_walk(&pn, key)) != nullptr) {
            fib_alias* fa;
            int last_slen = -1;
            hlist_for_each_entry(fa, &l->leaf, fa_list) {
                fib_info* fi = fa->fa_info;
                if (!fi || fa->tb_id != tb->tb_id) continue;
                // Only the first alias per prefix and table is reported, in line with the events
                // sent on later changes.
                if (fa->fa_slen == last_slen) continue;
                last_slen = fa->fa_slen;
                // Holds the route info during the callback; one whose count has already dropped to
                // zero is on its way out and is skipped.
                if (!refcount_inc_not_zero(&fi->fib_clntref)) continue;
                fib_entry_notifier_info info = {};
                info.info.family = 2;
                info.info.extack = extack;
                info.info.ns = ns;
                info.dst = l->key;
                info.dst_len = (int)(KEYLENGTH - fa->fa_slen);
                info.fi = fi;
                info.dscp = fa->fa_dscp;
                info.type = fa->fa_type;
                info.tb_id = fa->tb_id;
                int err = fib_notify_one(nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
                fib_info_unref(fi);
                if (err) return err;
            }
            key = l->key + 1;
            if (key < l->key) break;
        }
    }
    return 0;
}

// Records what the hardware reported for one exact route and, depending on the namespace setting,
// tells netlink listeners. An unknown table or route is ignored.
extern "C" void fib_alias_hw_flags_update(net* ns, const fib_hw_flags_report* r) {
    fib_route_table* tb = fib_table_get(ns, r->tb_id);
    if (!tb) return;
    key_vector* tp;
    key_vector* l = fib_trie_leaf_find(tb->tb_data, &tp, ip4_ntoh(r->dst));
    if (!l) return;
    fib_alias* fa;
    hlist_for_each_entry(fa, &l->leaf, fa_list) {
        if (fa->tb_id != r->tb_id || fa->fa_slen != KEYLENGTH - r->dst_len || fa->fa_dscp != r->dscp ||
            fa->fa_type != r->type || fa->fa_info != r->fi)
            continue;
        if (fa->offload == r->offload && fa->trap == r->trap && fa->offload_failed == r->offload_failed) return;
        fa->offload = r->offload;
        fa->trap = r->trap;
        u8 mode = ns->ipv4.fib_notify_on_flag_change;
        // Mode 2 sends a message only when offload_failed changes; mode 0 stores the flags
        // silently, and other values report each change.
        if (mode == 2 && fa->offload_failed == r->offload_failed) return;
        fa->offload_failed = r->offload_failed;
        if (!mode) return;
        fib_route_config info = {};
        info.fc_nlinfo.nl_net = ns;
        fib_route_notify(RTM_NEWROUTE, r->dst, fa, r->dst_len, fa->tb_id, &info, 0);
        return;
    }
}

// Sends a replace message for each route in the main and local tables whose fib_info is marked
// nh_updated.
extern "C" void fib_info_notify_replaced(net* ns, void* nlinfo) {
    fib_route_table* tb = ns->ipv4.fib_main;
    if (!tb) return;
    fib_route_table* tables[2] = {ns->ipv4.fib_main, ns->ipv4.fib_local};
    const fib_route_config* cfg = (const fib_route_config*)nlinfo;
    for (fib_route_table* t : tables) {
        key_vector* pn = t->tb_data;
        key_vector* l;
        u32 key = 0;
        while ((l = leaf_walk(&pn, key)) != nullptr) {
            fib_alias* fa;
            hlist_for_each_entry(fa, &l->leaf, fa_list) {
                // If both tables share a trie, each pass sees the aliases of both; the id check
                // keeps a route from being reported twice.
                if (fa->tb_id != t->tb_id || !fa->fa_info->nh_updated) continue;
                fib_route_notify(RTM_NEWROUTE, ip4_hton(l->key), fa, (int)(KEYLENGTH - fa->fa_slen), fa->tb_id, cfg,
                                 NLM_F_REPLACE);
            }
            key = l->key + 1;
            if (key < l->key) break;
        }
    }
}

// ---- /proc/net/route, fib_trie and fib_triestat ----

namespace {

const char* const rtn_type_names[RTN_MAX + 1] = {"UNSPEC",    "UNICAST",     "LOCAL",    "BROADCAST",
                                                 "ANYCAST",   "MULTICAST",   "BLACKHOLE", "UNREACHABLE",
                                                 "PROHIBIT",  "THROW",       "NAT",      "XRESOLVE"};

void seq_type_name(seq_file* m, unsigned t) {
    if (t <= RTN_MAX) seq_puts(m, rtn_type_names[t]);
    else seq_printf(m, "type %u", t);
}

void seq_scope_name(seq_file* m, unsigned s) {
    switch (s) {
    case RT_SCOPE_UNIVERSE: seq_puts(m, "universe"); break;
    case RT_SCOPE_SITE: seq_puts(m, "site"); break;
    case RT_SCOPE_LINK: seq_puts(m, "link"); break;
    case RT_SCOPE_HOST: seq_puts(m, "host"); break;
    case RT_SCOPE_NOWHERE: seq_puts(m, "nowhere"); break;
    default: seq_printf(m, "scope=%d", (int)s); break;
    }
}

void seq_indent(seq_file* m, int n) {
    while (n-- > 0) seq_puts(m, "   ");
}

void seq_ip(seq_file* m, u32 hostkey) {
    seq_printf(m, "%u.%u.%u.%u", hostkey >> 24, (hostkey >> 16) & 255, (hostkey >> 8) & 255, hostkey & 255);
}

void table_header(seq_file* m, u32 id) {
    if (id == RT_TABLE_LOCAL) seq_puts(m, "Local:\n");
    else if (id == RT_TABLE_MAIN) seq_puts(m, "Main:\n");
    else seq_printf(m, "Id %d:\n", (int)id);
}

// Calls fn(node, depth) for every node below the trie head, in key order.
template <class F> void trie_walk(key_vector* trie, F fn) {
    // Visits a parent before its children. The top node has depth 1, and each level adds 1. The
    // parent links are used for climbing, so no stack is needed.
    key_vector* n = get_child(trie, 0);
    if (!n) return;
    key_vector* pn = nullptr;
    unsigned long cindex = 0;
    int depth = 1;
    fn(n, depth);
    if (IS_LEAF(n)) return;
    pn = n;
    cindex = 0;
    for (;;) {
        if (cindex >= (1ul << pn->bits)) {
            key_vector* pp = node_parent(pn);
            // The top node is exhausted and the only thing above it is the head, so the walk is
            // complete.
            if (IS_TRIE(pp)) return;
            cindex = get_index(pn->key, pp) + 1;
            pn = pp;
            depth--;
            continue;
        }
        key_vector* c = get_child(pn, cindex++);
        if (!c) continue;
        fn(c, depth + 1);
        if (IS_TNODE(c)) {
            pn = c;
            cindex = 0;
            depth++;
        }
    }
}

// Prints the tries of the main and local tables. Aliases are not filtered by table, so a shared
// trie shows the same content under both headings.
int fib_trie_show(seq_file* m, void*) {
    net* ns = (net*)m->sf_private;
    fib_route_table* tables[2] = {ns->ipv4.fib_main, ns->ipv4.fib_local};
    rcu_read_lock();
    for (fib_route_table* tb : tables) {
        if (!tb) continue;
        if (!get_child(tb->tb_data, 0)) continue;
        table_header(m, tb->tb_id);
        trie_walk(tb->tb_data, [&](key_vector* n, int depth) {
            if (IS_TNODE(n)) {
                seq_indent(m, depth - 1);
                seq_puts(m, "  +-- ");
                seq_ip(m, n->key);
                // The figure after the slash is the number of address bits fixed above the index:
                // pos 8 with bits 3 gives /21. Then come the index width, the full children and
                // the empty slots.
                seq_printf(m, "/%zu %u %u %u\n", (size_t)(KEYLENGTH - n->pos - n->bits), (unsigned)n->bits,
                           tn_info(n)->full_children, tn_info(n)->empty_children);
                return;
            }
            seq_indent(m, depth);
            seq_puts(m, "  |-- ");
            seq_ip(m, n->key);
            seq_puts(m, "\n");
            fib_alias* fa;
            hlist_for_each_entry(fa, &n->leaf, fa_list) {
                seq_indent(m, depth + 1);
                seq_printf(m, "  /%zu ", (size_t)(KEYLENGTH - fa->fa_slen));
                seq_scope_name(m, fa->fa_info->fib_scope);
                seq_puts(m, " ");
                seq_type_name(m, fa->fa_type);
                if (fa->fa_dscp) seq_printf(m, " tos=%d", fa->fa_dscp);
                seq_puts(m, "\n");
            }
        });
    }
    rcu_read_unlock();
    return 0;
}

struct trie_stat {
    unsigned totdepth, maxdepth, tnodes, leaves, nullpointers, prefixes;
    unsigned nodesizes[KEYLENGTH + 1];
};

void trie_collect_stats(key_vector* trie, trie_stat* s) {
    memset(s, 0, sizeof(*s));
    trie_walk(trie, [&](key_vector* n, int depth) {
        if (IS_LEAF(n)) {
            s->leaves++;
            s->totdepth += (unsigned)depth;
            if ((unsigned)depth > s->maxdepth) s->maxdepth = (unsigned)depth;
            fib_alias* fa;
            hlist_for_each_entry(fa, &n->leaf, fa_list) s->prefixes++;
        } else {
            s->tnodes++;
            // Counts nodes by index width, from which the number of slots is worked out later.
            if (n->bits <= KEYLENGTH) s->nodesizes[n->bits]++;
            s->nullpointers += tn_info(n)->empty_children;
        }
    });
}

int fib_triestat_show(seq_file* m, void*) {
    net* ns = (net*)m->sf_private;
    seq_printf(m, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", (ssize_t)LEAF_SIZE,
               (ssize_t)TNODE_HEAD);
    fib_route_table* tables[2] = {ns->ipv4.fib_main, ns->ipv4.fib_local};
    trie_stat* st = (trie_stat*)kmalloc(sizeof(trie_stat), GFP_KERNEL);
    if (!st) return -ENOMEM;
    rcu_read_lock();
    for (fib_route_table* tb : tables) {
        if (!tb) continue;
        table_header(m, tb->tb_id);
        trie_collect_stats(tb->tb_data, st);
        // Kept in hundredths to avoid floating point: 3 leaves with a depth sum of 7 give 233,
        // printed as 2.33. An empty trie gives 0.
        unsigned avdepth = st->leaves ? st->totdepth * 100 / st->leaves : 0;
        seq_printf(m, "\tAver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
        seq_printf(m, "\tMax depth:      %u\n", st->maxdepth);
        seq_printf(m, "\tLeaves:         %u\n", st->leaves);
        seq_printf(m, "\tPrefixes:       %u\n", st->prefixes);
        seq_printf(m, "\tInternal nodes: %u\n\t", st->tnodes);
        unsigned max = KEYLENGTH;
        while (max > 0 && st->nodesizes[max] == 0) max--;
        unsigned pointers = 0;
        for (unsigned i = 1; i <= max; i++) {
            if (st->nodesizes[i] != 0) {
                seq_printf(m, "  %u: %u", i, st->nodesizes[i]);
                // A node of width i has 1 << i slots, so three nodes of width 2 add 12 pointers.
                pointers += (1u << i) * st->nodesizes[i];
            }
        }
        seq_puts(m, "\n");
        seq_printf(m, "\tPointers: %u\n", pointers);
        unsigned bytes = st->leaves * (unsigned)LEAF_SIZE + st->prefixes * (unsigned)sizeof(fib_alias) +
                         st->tnodes * (unsigned)TNODE_HEAD + pointers * (unsigned)sizeof(key_vector*);
        seq_printf(m, "Null ptrs: %u\n", st->nullpointers);
        seq_printf(m, "Total size: %u  kB\n", (bytes + 1023) / 1024);
    }
    rcu_read_unlock();
    kfree(st);
    return 0;
}

void route_line_pad(seq_file* m, u32 start) {
    // Pads the line to 127 characters and ends it.
    while (m->sf_count < start + 127) seq_putc(m, ' ');
    seq_putc(m, '\n');
}

// Prints the main table as lines of fixed width, after a header that appears even when there is no
// table.
int fib_route_show(seq_file* m, void*) {
    net* ns = (net*)m->sf_private;
    u32 start = m->sf_count;
    seq_printf(m, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    fib_route_table* tb = ns->ipv4.fib_main;
    if (!tb) return 0;
    rcu_read_lock();
    key_vector* pn = tb->tb_data;
    key_vector* l;
    u32 key = 0;
    while ((l = leaf_walk(&pn, key)) != nullptr) {
        fib_alias* fa;
        hlist_for_each_entry(fa, &l->leaf, fa_list) {
            fib_info* fi = fa->fa_info;
            // The trie may also hold aliases of the local table, which do not belong in this list.
            if (fa->tb_id != RT_TABLE_MAIN) continue;
            if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST) continue;
            u32 prefix = ip4_hton(l->key);
            u32 mask = fib_prefix_mask((int)(KEYLENGTH - fa->fa_slen));
            unsigned flags = 0x1;
            if (fa->fa_type == RTN_UNREACHABLE || fa->fa_type == RTN_PROHIBIT) flags |= 0x200;
            // A mask of all ones means a route to a single host.
            if (mask == 0xffffffffu) flags |= 0x4;
            start = m->sf_count;
            if (fi) {
                const fib_nh_common* nhc = fi->nh ? nullptr : &fi->fib_nh[0].nh_common;
                // A route with a nexthop object has no paths of its own, so the first path of the
                // object stands for it.
                if (fi->nh) nhc = nexthop_first_path(fi->nh);
                u32 gw = nhc && nhc->nhc_gw_family == 2 ? nhc->nhc_gw.ipv4 : 0;
                if (nhc && nhc->nhc_gw_family) flags |= 0x2;
                u32 advmss = fi->fib_metrics->metrics[RTAX_ADVMSS - 1];
                seq_printf(m, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%u\t%08X\t%d\t%u\t%u",
                           nhc && nhc->nhc_dev ? nhc->nhc_dev->name : "*", prefix, gw, flags, 0, 0u,
                           fi->fib_priority, mask, advmss ? (int)advmss + 40 : 0,
                           fi->fib_metrics->metrics[RTAX_WINDOW - 1], fi->fib_metrics->metrics[RTAX_RTT - 1] >> 3);
            } else {
                seq_printf(m, "*\t%08X\t%08X\t%04X\t%d\t%u\t%u\t%08X\t%d\t%u\t%u", prefix, 0u, flags, 0, 0u, 0u, mask,
                           0, 0u, 0u);
            }
            route_line_pad(m, start);
        }
        key = l->key + 1;
        if (key < l->key) break;
    }
    rcu_read_unlock();
    return 0;
}

} // namespace

// Creates the three entries or none: each failure jumps to the label that removes those already
// made, in reverse order, and returns -ENOMEM.
extern "C" int fib_trie_proc_init(net* ns) {
    if (!proc_net_create_single_show("fib_trie", 0444, ns->proc_net, fib_trie_show, nullptr)) goto out1;
    if (!proc_net_create_single_show("fib_triestat", 0444, ns->proc_net, fib_triestat_show, nullptr)) goto out2;
    if (!proc_net_create_single_show("route", 0444, ns->proc_net, fib_route_show, nullptr)) goto out3;
    return 0;
out3:
    remove_proc_entry("fib_triestat", ns->proc_net);
out2:
    remove_proc_entry("fib_trie", ns->proc_net);
out1:
    return -ENOMEM;
}

extern "C" void fib_trie_proc_exit(net* ns) {
    remove_proc_entry("fib_trie", ns->proc_net);
    remove_proc_entry("fib_triestat", ns->proc_net);
    remove_proc_entry("route", ns->proc_net);
}
