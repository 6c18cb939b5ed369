// The radix tree: the older index interface over the XArray's root and node
// format, the shared node cache and its preload list, and the ID-map helpers.
#include <orvex/radix-tree.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <orvex/bug.h>

kmem_cache* radix_tree_node_cachep;

static void node_ctor(void* arg) {
    radix_tree_node* node = (radix_tree_node*)arg;
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_init() {
    if (radix_tree_node_cachep) return;
    cache_args args = {};
    args.ctor = node_ctor;
    radix_tree_node_cachep = __kmem_cache_create_args("radix_tree_node", sizeof(radix_tree_node), &args, 0x4100);
}

// Runs after the grace period: leaves the node clean for its next user.
void radix_tree_node_rcu_free(rcu_head* head) {
    radix_tree_node* node = container_of(head, radix_tree_node, rcu_head);
    memset(node->slots, 0, sizeof(node->slots));
    memset(node->marks, 0, sizeof(node->marks));
    INIT_LIST_HEAD(&node->private_list);
    kmem_cache_free(radix_tree_node_cachep, node);
}

namespace {

// One preload list: this system has a single processor.
struct preload_list {
    unsigned int count;
    radix_tree_node* nodes;
} preloads;

inline bool is_idr(const radix_tree_root* root) { return root->flags & ROOT_IS_IDR; }
inline gfp_t root_gfp(const radix_tree_root* root) { return root->flags & ROOT_GFP_MASK; }
inline bool root_tag_get(const radix_tree_root* root, unsigned int tag) { return root->flags & XA_FLAGS_MARK(tag); }
inline void root_tag_set(radix_tree_root* root, unsigned int tag) { root->flags |= XA_FLAGS_MARK(tag); }
inline void root_tag_clear(radix_tree_root* root, unsigned int tag) { root->flags &= ~XA_FLAGS_MARK(tag); }
inline void root_tag_clear_all(radix_tree_root* root) { root->flags &= ~XA_FLAGS_MARK_MASK; }
inline bool root_tags_any(const radix_tree_root* root) { return root->flags & XA_FLAGS_MARK_MASK; }

inline bool tag_get(const radix_tree_node* node, unsigned int tag, unsigned int offset) {
    return node->marks[tag] & (1u << offset);
}
inline void tag_set(radix_tree_node* node, unsigned int tag, unsigned int offset) { node->marks[tag] |= 1u << offset; }
inline void tag_clear(radix_tree_node* node, unsigned int tag, unsigned int offset) {
    node->marks[tag] &= ~(1u << offset);
}
inline bool any_tag_set(const radix_tree_node* node, unsigned int tag) { return node->marks[tag] & 0xffffu; }
inline void all_tag_set(radix_tree_node* node, unsigned int tag) { node->marks[tag] = 0xffffu; }
inline unsigned int next_tagged(const radix_tree_node* node, unsigned int tag, unsigned int offset) {
    if (offset >= RADIX_TREE_MAP_SIZE) return RADIX_TREE_MAP_SIZE;
    u32 bits = node->marks[tag] & 0xffffu & ~((1u << offset) - 1);
    return bits ? (unsigned int)__builtin_ctz(bits) : RADIX_TREE_MAP_SIZE;
}

inline radix_tree_node* entry_to_node(const void* entry) { return xa_to_node(entry); }
inline u32 node_maxindex(const radix_tree_node* node) {
    return (u32)(((u64)RADIX_TREE_MAP_SIZE << node->shift) - 1);
}
inline u64 shift_maxindex(unsigned int shift) { return ((u64)RADIX_TREE_MAP_SIZE << shift) - 1; }

unsigned int load_root(const radix_tree_root* root, void** nodep, u32* maxindex) {
    void* node = READ_ONCE(root->head);
    *nodep = node;
    if (xa_is_node(node)) {
        radix_tree_node* n = entry_to_node(node);
        *maxindex = node_maxindex(n);
        return n->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    return 0;
}

inline unsigned int descend(const radix_tree_node* parent, void** nodep, u32 index) {
    unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    *nodep = READ_ONCE(parent->slots[offset]);
    return offset;
}

inline unsigned int slot_offset(const radix_tree_node* node, void** slot) {
    return (unsigned int)(slot - (void**)node->slots);
}

radix_tree_node* node_alloc(gfp_t gfp, radix_tree_node* parent, radix_tree_root* root, unsigned int shift,
                            unsigned int offset, unsigned int count, unsigned int values) {
    radix_tree_node* node;
    if (gfpflags_allow_blocking(gfp) || (preempt_count() & (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK))) {
        node = (radix_tree_node*)kmem_cache_alloc(radix_tree_node_cachep, gfp);
    } else {
        node = (radix_tree_node*)kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN);
        if (!node && preloads.count) {
            node = preloads.nodes;
            preloads.nodes = node->parent;
            preloads.count--;
        }
    }
    if (!node) return nullptr;
    BUG_ON(xa_is_internal(node));
    node->shift = (u8)shift;
    node->offset = (u8)offset;
    node->count = (u8)count;
    node->value_count = (u8)values;
    node->parent = parent;
    node->array = root;
    return node;
}

void node_free(radix_tree_node* node) {
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

int preload_fill(gfp_t gfp, unsigned int nr) {
    preempt_disable();
    while (preloads.count < nr) {
        preempt_enable();
        radix_tree_node* node = (radix_tree_node*)kmem_cache_alloc(radix_tree_node_cachep, gfp & ~__GFP_ACCOUNT);
        if (!node) return -ENOMEM;
        preempt_disable();
        if (preloads.count < nr) {
            node->parent = preloads.nodes;
            preloads.nodes = node;
            preloads.count++;
        } else {
            kmem_cache_free(radix_tree_node_cachep, node);
        }
    }
    return 0;
}

// Adds root levels until index fits; returns the new root shift (+4).
int extend(radix_tree_root* root, gfp_t gfp, u32 index, unsigned int shift) {
    unsigned int maxshift = shift;
    while (index > shift_maxindex(maxshift)) maxshift += RADIX_TREE_MAP_SHIFT;
    void* entry = root->head;
    if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE))) return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
    do {
        radix_tree_node* node = node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
        if (!node) return -ENOMEM;
        if (is_idr(root)) {
            all_tag_set(node, IDR_FREE);
            if (!root_tag_get(root, IDR_FREE)) {
                tag_clear(node, IDR_FREE, 0);
                root_tag_set(root, IDR_FREE);
            }
        } else {
            for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; ++tag)
                if (root_tag_get(root, tag)) tag_set(node, tag, 0);
        }
        BUG_ON(shift > 32);
        if (xa_is_node(entry)) {
            entry_to_node(entry)->offset = 0;
            WRITE_ONCE(entry_to_node(entry)->parent, node);
        } else if (xa_is_value(entry)) {
            node->value_count = 1;
        }
        node->slots[0] = entry;
        entry = xa_mk_node(node);
        WRITE_ONCE(root->head, entry);
        shift += RADIX_TREE_MAP_SHIFT;
    } while (shift <= maxshift);
    return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

bool shrink(radix_tree_root* root) {
    bool shrunk = false;
    for (;;) {
        void* entry = root->head;
        if (!xa_is_node(entry)) break;
        radix_tree_node* node = entry_to_node(entry);
        if (node->count != 1) break;
        void* child = node->slots[0];
        if (!child) break;
        // An ID map keeps its leaf: an ID's pointer could look internal.
        if (!node->shift && is_idr(root)) break;
        if (xa_is_node(child)) WRITE_ONCE(entry_to_node(child)->parent, nullptr);
        WRITE_ONCE(root->head, child);
        if (is_idr(root) && !tag_get(node, IDR_FREE, 0)) root_tag_clear(root, IDR_FREE);
        node->count = 0;
        if (!xa_is_node(child)) WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);
        WARN_ON_ONCE(!list_empty(&node->private_list));
        node_free(node);
        shrunk = true;
    }
    return shrunk;
}

bool delete_empty(radix_tree_root* root, radix_tree_node* node) {
    bool deleted = false;
    do {
        if (node->count) {
            if (xa_mk_node(node) == root->head) deleted |= shrink(root);
            return deleted;
        }
        radix_tree_node* parent = node->parent;
        if (parent) {
            WRITE_ONCE(parent->slots[node->offset], nullptr);
            parent->count--;
        } else {
            if (!is_idr(root)) root_tag_clear_all(root);
            WRITE_ONCE(root->head, nullptr);
        }
        WARN_ON_ONCE(!list_empty(&node->private_list));
        node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

bool node_tag_get(const radix_tree_root* root, const radix_tree_node* node, unsigned int tag, unsigned int offset) {
    return node ? tag_get(node, tag, offset) : root_tag_get(root, tag);
}

void node_tag_set(radix_tree_root* root, radix_tree_node* node, unsigned int tag, unsigned int offset) {
    while (node) {
        if (tag_get(node, tag, offset)) return;
        tag_set(node, tag, offset);
        offset = node->offset;
        node = node->parent;
    }
    if (!root_tag_get(root, tag)) root_tag_set(root, tag);
}

void node_tag_clear(radix_tree_root* root, radix_tree_node* node, unsigned int tag, unsigned int offset) {
    while (node) {
        if (!tag_get(node, tag, offset)) return;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag)) return;
        offset = node->offset;
        node = node->parent;
    }
    if (root_tag_get(root, tag)) root_tag_clear(root, tag);
}

void replace_slot(void** slot, void* item, radix_tree_node* node, int count, int values) {
    if (WARN_ON_ONCE(!node && (count || values))) {
        // The head has no counts to change.
    }
    if (node) {
        node->count = (u8)(node->count + count);
        node->value_count = (u8)(node->value_count + values);
    }
    WRITE_ONCE(*slot, item);
}

int calculate_count(radix_tree_root* root, radix_tree_node* node, void** slot, void* item, void* old) {
    if (is_idr(root)) {
        unsigned int offset = node ? slot_offset(node, slot) : 0;
        if (!node_tag_get(root, node, IDR_FREE, offset)) return 0;
        if (!old) return 1;
    }
    return !!item - !!old;
}

// A walk that ran out of memory part way down leaves empty nodes its parent counts; nothing
// would ever free them, so they go again (and an extended root shrinks back).
void undo_create(radix_tree_root* root, radix_tree_node* node) {
    if (node) delete_empty(root, node);
}

int create(radix_tree_root* root, u32 index, radix_tree_node** nodep, void*** slotp) {
    radix_tree_node* node = nullptr;
    void* child;
    void** slot = &root->head;
    u32 maxindex;
    unsigned int offset = 0;
    gfp_t gfp = root_gfp(root);
    unsigned int shift = load_root(root, &child, &maxindex);
    if (index > maxindex) {
        int err = extend(root, gfp, index, shift);
        if (err < 0) return shrink(root), err;
        shift = (unsigned int)err;
        child = root->head;
    }
    while (shift > 0) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            radix_tree_node* fresh = node_alloc(gfp, node, root, shift, offset, 0, 0);
            if (!fresh) return undo_create(root, node), -ENOMEM;
            child = xa_mk_node(fresh);
            WRITE_ONCE(*slot, child);
            if (node) node->count++;
        } else if (!xa_is_node(child)) {
            break;
        }
        node = entry_to_node(child);
        offset = descend(node, &child, index);
        slot = &node->slots[offset];
    }
    *nodep = node;
    *slotp = slot;
    return 0;
}

bool delete_at(radix_tree_root* root, radix_tree_node* node, void** slot) {
    void* old = *slot;
    int values = xa_is_value(old) ? -1 : 0;
    unsigned int offset = node ? slot_offset(node, slot) : 0;
    if (is_idr(root)) {
        node_tag_set(root, node, IDR_FREE, offset);
    } else {
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; ++tag) node_tag_clear(root, node, tag, offset);
    }
    replace_slot(slot, nullptr, node, node ? -1 : 0, node ? values : 0);
    return node && delete_empty(root, node);
}

void free_nodes(radix_tree_node* top) {
    unsigned int offset = 0;
    radix_tree_node* node = top;
    for (;;) {
        void* entry = node->slots[offset];
        if (xa_is_node(entry) && node->shift) {
            node = entry_to_node(entry);
            offset = 0;
            continue;
        }
        ++offset;
        while (offset == RADIX_TREE_MAP_SIZE) {
            radix_tree_node* old = node;
            offset = node->offset + 1u;
            node = node->parent;
            WARN_ON_ONCE(!list_empty(&old->private_list));
            node_free(old);
            if (old == top) return;
        }
    }
}

void set_iter_tags(radix_iter* iter, const radix_tree_node* node, unsigned int offset, unsigned int tag) {
    iter->tag_bits = node ? (node->marks[tag] & 0xffffu) >> offset : 1;
}

}  // namespace

int radix_tree_preload(gfp_t gfp) {
    WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
    return preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_preload_when_sleepable(gfp_t gfp) {
    if (gfpflags_allow_blocking(gfp)) return preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE);
    preempt_disable();
    return 0;
}

void idr_preload(gfp_t gfp) {
    if (preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE)) preempt_disable();
}

int radix_tree_insert(radix_tree_root* root, u32 index, void* item) {
    BUG_ON(radix_tree_is_internal_node(item));
    radix_tree_node* node;
    void** slot;
    int err = create(root, index, &node, &slot);
    if (err) return err;
    if (*slot) return -EEXIST;
    WRITE_ONCE(*slot, item);
    if (node) {
        unsigned int offset = slot_offset(node, slot);
        node->count++;
        if (xa_is_value(item)) node->value_count++;
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; ++tag) BUG_ON(tag_get(node, tag, offset));
    } else {
        BUG_ON(root_tags_any(root));
    }
    return 0;
}

void* __radix_tree_lookup(const radix_tree_root* root, u32 index, radix_tree_node** nodep, void*** slotp) {
    radix_tree_node* parent;
    void* node;
    void** slot;
    u32 maxindex;
restart:
    parent = nullptr;
    slot = (void**)&root->head;
    load_root(root, &node, &maxindex);
    if (index > maxindex) return nullptr;
    while (radix_tree_is_internal_node(node)) {
        if (node == RADIX_TREE_RETRY) goto restart;
        parent = entry_to_node(node);
        unsigned int offset = descend(parent, &node, index);
        slot = &parent->slots[offset];
        if (parent->shift == 0) break;
    }
    if (nodep) *nodep = parent;
    if (slotp) *slotp = slot;
    return node;
}

void* radix_tree_lookup(const radix_tree_root* root, u32 index) {
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void** radix_tree_lookup_slot(const radix_tree_root* root, u32 index) {
    void** slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot)) return nullptr;
    return slot;
}

void __radix_tree_replace(radix_tree_root* root, radix_tree_node* node, void** slot, void* item) {
    void* old = *slot;
    int values = !!xa_is_value(item) - !!xa_is_value(old);
    int count = calculate_count(root, node, slot, item, old);
    WARN_ON_ONCE(!node && slot != &root->head && (count || values));
    if (node) {
        node->count = (u8)(node->count + count);
        node->value_count = (u8)(node->value_count + values);
    }
    WRITE_ONCE(*slot, item);
    if (node) delete_empty(root, node);
}

void radix_tree_replace_slot(radix_tree_root* root, void** slot, void* item) {
    __radix_tree_replace(root, nullptr, slot, item);
}

void* radix_tree_delete_item(radix_tree_root* root, u32 index, void* item) {
    radix_tree_node* node = nullptr;
    void** slot = nullptr;
    void* entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!slot) return nullptr;
    if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? slot_offset(node, slot) : 0)))
        return nullptr;
    if (item && entry != item) return nullptr;
    delete_at(root, node, slot);
    return entry;
}

void* radix_tree_delete(radix_tree_root* root, u32 index) { return radix_tree_delete_item(root, index, nullptr); }

void* radix_tree_tag_set(radix_tree_root* root, u32 index, unsigned int tag) {
    void* node;
    u32 maxindex;
    load_root(root, &node, &maxindex);
    BUG_ON(index > maxindex);
    while (radix_tree_is_internal_node(node)) {
        radix_tree_node* parent = entry_to_node(node);
        unsigned int offset = descend(parent, &node, index);
        BUG_ON(!node);
        if (!tag_get(parent, tag, offset)) tag_set(parent, tag, offset);
    }
    if (!root_tag_get(root, tag)) root_tag_set(root, tag);
    return node;
}

void* radix_tree_tag_clear(radix_tree_root* root, u32 index, unsigned int tag) {
    void* node;
    u32 maxindex;
    load_root(root, &node, &maxindex);
    if (index > maxindex) return nullptr;
    radix_tree_node* parent = nullptr;
    unsigned int offset = 0;
    while (radix_tree_is_internal_node(node)) {
        parent = entry_to_node(node);
        offset = descend(parent, &node, index);
    }
    if (node) node_tag_clear(root, parent, tag, offset);
    return node;
}

int radix_tree_tag_test(const radix_tree_root* root, u32 index, unsigned int tag) {
    if (!root_tag_get(root, tag)) return 0;
    void* node;
    u32 maxindex;
    load_root(root, &node, &maxindex);
    if (index > maxindex) return 0;
    while (radix_tree_is_internal_node(node)) {
        radix_tree_node* parent = entry_to_node(node);
        unsigned int offset = descend(parent, &node, index);
        if (!tag_get(parent, tag, offset)) return 0;
        if (node == RADIX_TREE_RETRY) break;
    }
    return 1;
}

bool radix_tree_tagged(const radix_tree_root* root, unsigned int tag) { return root_tag_get(root, tag); }

void** radix_tree_iter_next_run(const radix_tree_root* root, radix_iter* iter, unsigned int flags) {
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    bool tagged = flags & RADIX_TREE_ITER_TAGGED;
    if (tagged && !root_tag_get(root, tag)) return nullptr;
    u32 index = iter->run_end;
    if (!index && iter->index) return nullptr;  // wrapped past the top
    void* child;
    u32 maxindex;
    radix_tree_node* node;
    unsigned int offset;
restart:
    load_root(root, &child, &maxindex);
    if (index > maxindex) return nullptr;
    if (!child) return nullptr;
    if (!radix_tree_is_internal_node(child)) {
        iter->index = index;
        iter->run_end = maxindex + 1;
        iter->tag_bits = 1;
        iter->node = nullptr;
        return (void**)&root->head;
    }
    do {
        node = entry_to_node(child);
        offset = descend(node, &child, index);
        if (tagged ? !tag_get(node, tag, offset) : !child) {
            if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
            if (tagged) {
                offset = next_tagged(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (READ_ONCE(node->slots[offset])) break;
            }
            u64 next = (u64)(index & ~node_maxindex(node)) + ((u64)offset << node->shift);
            if (next > 0xffffffffull) return nullptr;
            index = (u32)next;
            if (offset == RADIX_TREE_MAP_SIZE) goto restart;
            child = READ_ONCE(node->slots[offset]);
        }
        if (!child) goto restart;
        if (child == RADIX_TREE_RETRY) break;
    } while (node->shift && radix_tree_is_internal_node(child));

    iter->index = (index & ~node_maxindex(node)) | (u32)(offset << node->shift);
    iter->run_end = (index | node_maxindex(node)) + 1;
    iter->node = node;
    if (tagged) set_iter_tags(iter, node, offset, tag);
    return &node->slots[offset];
}

// The next slot of the current run, or NULL at its end.
void** radix_tree_next_slot(void** slot, radix_iter* iter, unsigned int flags) {
    if (!iter->node) return nullptr;
    unsigned int offset = slot_offset(iter->node, slot);
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tag_bits >>= 1;
        if (!iter->tag_bits) return nullptr;
        unsigned int skip = (unsigned int)__builtin_ctz(iter->tag_bits);
        iter->tag_bits >>= skip;
        iter->index += skip + 1;
        return slot + skip + 1;
    }
    while (++offset < RADIX_TREE_MAP_SIZE) {
        ++slot;
        iter->index++;
        if (READ_ONCE(*slot)) return slot;
        if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
    }
    return nullptr;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root* root, void** results, u32 first_index,
                                    unsigned int max_items) {
    unsigned int ret = 0;
    if (!max_items) return 0;
    radix_iter iter;
    void** slot;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = READ_ONCE(*slot);
        if (!results[ret]) continue;
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items) break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root* root, void** results, u32 first_index,
                                        unsigned int max_items, unsigned int tag) {
    unsigned int ret = 0;
    if (!max_items) return 0;
    radix_iter iter;
    void** slot;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = READ_ONCE(*slot);
        if (!results[ret]) continue;
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items) break;
    }
    return ret;
}

void radix_iter_replace_slot(radix_tree_root* root, const radix_iter* iter, void** slot, void* item) {
    __radix_tree_replace(root, iter->node, slot, item);
}

void radix_iter_clear_tag(radix_tree_root* root, const radix_iter* iter, unsigned int tag) {
    node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

void** idr_find_free_slot(radix_tree_root* root, radix_iter* iter, gfp_t gfp, u32 limit) {
    radix_tree_node* node = nullptr;
    void* child;
    void** slot = &root->head;
    u32 maxindex;
    u32 start = iter->run_end;
    unsigned int shift, offset = 0;
grow:
    shift = load_root(root, &child, &maxindex);
    if (!radix_tree_tagged(root, IDR_FREE)) {
        if ((u64)maxindex + 1 > 0xffffffffull) return (void**)ERR_PTR(-ENOSPC);
        start = max(start, maxindex + 1);
    }
    if (start > limit) return (void**)ERR_PTR(-ENOSPC);
    if (start > maxindex) {
        int err = extend(root, gfp, start, shift);
        if (err < 0) return shrink(root), (void**)ERR_PTR(err);
        shift = (unsigned int)err;
        child = root->head;
    }
    if (start == 0 && shift == 0) shift = RADIX_TREE_MAP_SHIFT;

    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            radix_tree_node* fresh = node_alloc(gfp, node, root, shift, offset, 0, 0);
            if (!fresh) return undo_create(root, node), (void**)ERR_PTR(-ENOMEM);
            all_tag_set(fresh, IDR_FREE);
            child = xa_mk_node(fresh);
            WRITE_ONCE(*slot, child);
            if (node) node->count++;
        } else if (!radix_tree_is_internal_node(child)) {
            break;
        }
        node = entry_to_node(child);
        offset = descend(node, &child, start);
        if (!tag_get(node, IDR_FREE, offset)) {
            offset = next_tagged(node, IDR_FREE, offset + 1);
            u64 next = (u64)(start & ~node_maxindex(node)) + ((u64)offset << node->shift);
            if (next > limit || next > 0xffffffffull) return (void**)ERR_PTR(-ENOSPC);
            start = (u32)next;
            while (offset == RADIX_TREE_MAP_SIZE) {
                offset = node->offset + 1u;
                node = node->parent;
                if (!node) goto grow;
                shift = node->shift;
            }
            child = READ_ONCE(node->slots[offset]);
        }
        slot = &node->slots[offset];
    }
    iter->index = start;
    iter->run_end = node ? 1 + min(limit, start | node_maxindex(node)) : 1;
    iter->node = node;
    set_iter_tags(iter, node, offset, IDR_FREE);
    return slot;
}

void idr_destroy_tree(radix_tree_root* root) {
    void* node = root->head;
    if (xa_is_node(node)) free_nodes(entry_to_node(node));
    WRITE_ONCE(root->head, nullptr);
    root_tag_set(root, IDR_FREE);
}
