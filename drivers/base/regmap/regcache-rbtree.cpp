// The "rbtree" register cache: blocks of adjacent registers, each with a
// presence bitmap, in a red-black tree ordered by base register.
#include "internal.h"

#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// A block covers blklen registers from base_reg upwards, one stride apart, whether or not each has
// a value. Entry i of values means something only while bit i of present is set.
struct rb_block {
    void* values;               // cache words
    unsigned long* present;
    u32 base_reg;
    u32 blklen;                 // registers
    rb_tree_node node;
};

struct rb_ctx {
    rb_tree_root root;
    // The block found or written last; lookup tries it first, so runs of nearby accesses skip the
    // tree walk.
    rb_block* cached;
};

// The size of a block record on this 32-bit system: the adjacency
// distance is the bytes of values a new record would cost.
constexpr u32 kBlockRecordBytes = 28;

rb_ctx* ctx_of(regmap* map) { return (rb_ctx*)map->cache; }
// The last register covered, inclusive: base 0x10 with 4 registers and a stride of 4 gives 0x1c.
u32 top_of(regmap* map, const rb_block* b) { return b->base_reg + (b->blklen - 1) * (u32)map->reg_stride; }
bool holds(regmap* map, const rb_block* b, u32 reg) { return reg >= b->base_reg && reg <= top_of(map, b); }
u32 index_of(regmap* map, const rb_block* b, u32 reg) { return (reg - b->base_reg) / (u32)map->reg_stride; }

// Returns the block whose span covers reg, or null. A hit says nothing about the register having a
// value; that is for the presence bit to tell.
rb_block* lookup(regmap* map, u32 reg) {
    rb_ctx* c = ctx_of(map);
    if (c->cached && holds(map, c->cached, reg)) return c->cached;
    rb_tree_node* n = c->root.rb_node;
    while (n) {
        rb_block* b = rb_entry(n, rb_block, node);
        if (reg < b->base_reg)
            n = n->rb_left;
        else if (reg > top_of(map, b))
            n = n->rb_right;
        else
            return c->cached = b;
    }
    return nullptr;
}

// Orders by base_reg alone and does no overlap check. Callers come here only after lookup has
// found no block for the register.
void insert(regmap* map, rb_block* blk) {
    rb_ctx* c = ctx_of(map);
    rb_tree_node **link = &c->root.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = blk->base_reg < rb_entry(*link, rb_block, node)->base_reg ? &(*link)->rb_left : &(*link)->rb_right;
    }
    rb_link_node(&blk->node, parent, link);
    rb_insert_color(&blk->node, &c->root);
}

void block_free(rb_block* b) {
    kfree(b->values);
    kfree(b->present);
    kfree(b);
}

int rb_init(regmap* map) {
    rb_ctx* c = (rb_ctx*)kzalloc(sizeof(*c), map->alloc_flags);
    if (!c) return -ENOMEM;
    c->root = RB_ROOT;
    map->cache = c;
    return 0;
}

int rb_exit(regmap* map) {
    rb_ctx* c = ctx_of(map);
    if (!c) return 0;
    // Restarts from the first node each time, because the node just visited has been erased and
    // freed.
    while (rb_tree_node* n = rb_first(&c->root)) {
        rb_erase(n, &c->root);
        block_free(rb_entry(n, rb_block, node));
    }
    kfree(c);
    map->cache = nullptr;
    return 0;
}

int rb_read(regmap* map, u32 reg, u32* value) {
    rb_block* b = lookup(map, reg);
    if (!b) return -ENOENT;
    u32 i = index_of(map, b, reg);
    // The span may cover registers that were never written or were dropped, and their words are
    // meaningless.
    if (!test_bit(i, b->present)) return -ENOENT;
    *value = regcache_word_get(map, b->values, i);
    return 0;
}

// Grows a block to [base, top], moving its contents up when it grows
// downwards.
int extend(regmap* map, rb_block* b, u32 base, u32 top) {
    // Growing 0x10-0x1c at stride 4 down to 0x8 gives len 6 and shift 2: the old entry 0 becomes
    // entry 2.
    u32 len = (top - base) / (u32)map->reg_stride + 1;
    u32 shift = (b->base_reg - base) / (u32)map->reg_stride;
    void* values = krealloc(b->values, len * map->cache_word_size, map->alloc_flags);
    if (!values) return -ENOMEM;
    // Stored at once, since krealloc may have freed the old buffer. If the bitmap allocation below
    // fails, base_reg and blklen are unchanged and the block still describes its old contents.
    b->values = values;
    size_t old_words = BITS_TO_LONGS(b->blklen), words = BITS_TO_LONGS(len);
    if (words > old_words) {
        auto* present = (unsigned long*)krealloc(b->present, words * sizeof(long), map->alloc_flags);
        if (!present) return -ENOMEM;
        // krealloc leaves the added words undefined, and stray set bits would mark registers as
        // present.
        memset(present + old_words, 0, (words - old_words) * sizeof(long));
        b->present = present;
    }
    if (shift) {
        memmove((u8*)b->values + shift * map->cache_word_size, b->values, b->blklen * map->cache_word_size);
        // Runs from the top down because source and target bits overlap; going upwards would
        // overwrite bits not yet moved.
        for (u32 i = b->blklen; i-- > 0;) {
            if (test_bit(i, b->present)) __set_bit(i + shift, b->present);
            else __clear_bit(i + shift, b->present);
        }
        for (u32 i = 0; i < shift; i++) __clear_bit(i, b->present);
    }
    b->base_reg = base;
    b->blklen = len;
    return 0;
}

rb_block* new_block(regmap* map, u32 reg) {
    u32 base = reg, top = reg;
    // With a readable table, the block spans the whole first range that holds reg, so later writes
    // in that range need no growing. A range 0x0-0x3c at stride 4 gives 16 registers; without a
    // match the block holds one.
    if (map->rd_table) {
        for (u32 i = 0; i < map->rd_table->n_yes_ranges; i++) {
            const regmap_span* r = &map->rd_table->yes_ranges[i];
            if (reg >= r->range_min && reg <= r->range_max) {
                base = r->range_min;
                top = r->range_max;
                break;
            }
        }
    }
    rb_block* b = (rb_block*)kzalloc(sizeof(*b), map->alloc_flags);
    if (!b) return nullptr;
    b->base_reg = base;
    b->blklen = (top - base) / (u32)map->reg_stride + 1;
    b->values = kzalloc(b->blklen * map->cache_word_size, map->alloc_flags);
    b->present = (unsigned long*)kzalloc(BITS_TO_LONGS(b->blklen) * sizeof(long), map->alloc_flags);
    // Either buffer may be missing here, which block_free copes with because kfree accepts null.
    if (!b->values || !b->present) {
        block_free(b);
        return nullptr;
    }
    return b;
}

int rb_write(regmap* map, u32 reg, u32 value) {
    rb_block* b = lookup(map, reg);
    if (!b) {
        // Growing over a gap is worth it while the unused words cost no more than a new block
        // record: with stride 4 and 4-byte words, dist is 28, or seven registers.
        u32 dist = (u32)map->reg_stride * kBlockRecordBytes / (u32)map->cache_word_size;
        rb_block* best = nullptr;
        u32 best_gap = ~0u;
        // Picks the nearest block within reach. Being nearest, it has no other block between
        // itself and reg, so growing it to reg swallows none. On equal gaps the lower block wins.
        for (rb_tree_node* n = rb_first(&ctx_of(map)->root); n; n = rb_next(n)) {
            rb_block* c = rb_entry(n, rb_block, node);
            u32 gap = reg < c->base_reg ? c->base_reg - reg : reg - top_of(map, c);
            if (gap <= dist && gap < best_gap) {
                best = c;
                best_gap = gap;
            }
        }
        if (best) {
            int ret = extend(map, best, min(best->base_reg, reg), max(top_of(map, best), reg));
            if (ret) return ret;
            b = best;
        } else {
            b = new_block(map, reg);
            if (!b) return -ENOMEM;
            insert(map, b);
        }
        ctx_of(map)->cached = b;
    }
    u32 i = index_of(map, b, reg);
    regcache_word_put(map, b->values, i, value);
    __set_bit(i, b->present);
    return 0;
}

// Goes through rb_write so that neighbouring defaults gather into shared blocks. On failure the
// blocks made so far remain, and regcache_setup frees them through rb_exit.
int rb_populate(regmap* map) {
    for (u32 i = 0; i < map->num_reg_defaults; i++) {
        int ret = rb_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
        if (ret) return ret;
    }
    return 0;
}

// The indices [start, end) of a block that lie in [min, max].
bool overlap(regmap* map, const rb_block* b, u32 min, u32 max, u32* start, u32* end) {
    // The half-open result suits the callers' loops: for registers 0x10-0x2c at stride 4 and the
    // span 0x18-0x20, start is 2 and end is 5.
    if (top_of(map, b) < min || b->base_reg > max) return false;
    *start = min > b->base_reg ? index_of(map, b, min) : 0;
    *end = max < top_of(map, b) ? index_of(map, b, max) + 1 : b->blklen;
    return true;
}

// Walks the blocks in register order and stops at the first failure. With async set, a transport
// that has async_write may queue the writes, so their errors show up only in the wait below.
int rb_sync(regmap* map, u32 min, u32 max) {
    int ret = 0;
    map->async = true;
    for (rb_tree_node* n = rb_first(&ctx_of(map)->root); n && !ret; n = rb_next(n)) {
        rb_block* b = rb_entry(n, rb_block, node);
        u32 start, end;
        if (overlap(map, b, min, max, &start, &end))
            ret = regcache_resync_block(map, b->values, b->present, b->base_reg, start, end);
    }
    map->async = false;
    // Waits even after a failure, so no write queued here is still in flight on return; the
    // earlier error takes precedence.
    int async = regmap_wait_async(map);
    return ret ? ret : async;
}

// Clears presence bits only. The blocks and their memory stay for later writes, so a dropped
// register reads as -ENOENT until it is stored again.
int rb_drop(regmap* map, u32 min, u32 max) {
    for (rb_tree_node* n = rb_first(&ctx_of(map)->root); n; n = rb_next(n)) {
        rb_block* b = rb_entry(n, rb_block, node);
        u32 start, end;
        if (overlap(map, b, min, max, &start, &end))
            for (u32 i = start; i < end; i++) __clear_bit(i, b->present);
    }
    return 0;
}

}  // namespace

size_t regcache_rbtree_block_count(regmap* map) {
    size_t n = 0;
    for (rb_tree_node* p = rb_first(&ctx_of(map)->root); p; p = rb_next(p)) n++;
    return n;
}

const regcache_kind regcache_rbtree_kind = {"rbtree", REGCACHE_RBTREE, rb_init, rb_exit, rb_populate,
                                            rb_read, rb_write, rb_sync, rb_drop};
