// Register caches: the last value of each cacheable register, the
// device's reset defaults, cache-only and bypass modes, and the write-back
// of remembered values (resynchronisation).
#include "internal.h"

#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/string.h>

namespace {

// Holds the map's lock for a scope, so that early returns release it too. The lock is not assumed
// to be recursive: the _locked functions are the ones to call inside.
struct map_lock {
    regmap* map;
    explicit map_lock(regmap* m) : map(m) { m->lock(m->lock_arg); }
    ~map_lock() { map->unlock(map->lock_arg); }
};

const regcache_kind* const kinds[] = {&regcache_flat_sparse_kind, &regcache_rbtree_kind, &regcache_flat_kind};

// Compares instead of subtracting, since a u32 difference such as 0x80000001 - 0 would turn
// negative as an int and sort wrongly.
int cmp_default(const void* a, const void* b) {
    u32 x = ((const reg_default*)a)->reg, y = ((const reg_default*)b)->reg;
    return x < y ? -1 : x > y;
}

// Binary search over [lo, hi), so reg_defaults must be in ascending order. regcache_setup sorts
// its copy when needed, and defaults_from_hardware fills the array in ascending order.
const reg_default* find_default(regmap* map, u32 reg) {
    size_t lo = 0, hi = map->num_reg_defaults;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (map->reg_defaults[mid].reg == reg) return &map->reg_defaults[mid];
        if (map->reg_defaults[mid].reg < reg)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Defaults read from a raw block, or from the device itself.
int defaults_from_hardware(regmap* map) {
    // Counts first so that the array is allocated at its exact size; the filling loop applies the
    // same test, so j ends at count if no read fails.
    u32 count = 0;
    for (u32 i = 0; i < map->num_reg_defaults_raw; i++) {
        u32 reg = regmap_reg_step(map, (int)i);
        if (regmap_readable(map, reg) && !regmap_volatile(map, reg)) count++;
    }
    if (!count) {
        // No register can be cached, so the map works without its cache from here on; this is not
        // an error.
        map->cache_bypass = true;
        return 0;
    }
    map->num_reg_defaults = count;
    map->reg_defaults = (reg_default*)kcalloc(count, sizeof(reg_default), GFP_KERNEL);
    if (!map->reg_defaults) return -ENOMEM;
    bool bypass = map->cache_bypass;
    // Reads have to come from the device, since the cache has no contents yet.
    map->cache_bypass = true;
    if (!map->reg_defaults_raw && map->read) {
        void* raw = kmalloc(map->cache_size_raw, GFP_KERNEL);
        // One block read of everything is tried first. If it fails, or memory is short, raw is
        // dropped and the loop below reads the registers one by one.
        if (raw && !regmap_block_fetch(map, 0, raw, map->cache_size_raw)) {
            map->reg_defaults_raw = raw;
            // Marks the raw block as the map's own, so that regcache_teardown frees it; a block
            // handed in by the config is left alone.
            map->cache_free = true;
        } else {
            kfree(raw);
        }
    }
    u32 j = 0;
    int ret = 0;
    for (u32 i = 0; i < map->num_reg_defaults_raw && !ret; i++) {
        u32 reg = regmap_reg_step(map, (int)i);
        if (!regmap_readable(map, reg) || regmap_volatile(map, reg)) continue;
        u32 val;
        if (map->reg_defaults_raw) {
            // Index i counts every raw register, including those skipped above, so raw entry i
            // always belongs to register i * reg_stride.
            val = regcache_word_get(map, map->reg_defaults_raw, i);
        } else {
            ret = map->reg_read(map->reg_ctx, reg, &val);
            if (ret) {
                dev_err(map->dev, "Failed to read %x: %d\n", reg, ret);
                break;
            }
        }
        // The array keeps only cacheable registers, hence its own index j.
        map->reg_defaults[j++] = {reg, val};
    }
    map->cache_bypass = bypass;
    return ret;
}

}  // namespace

// Cache words are kept in the device's own format where the map has one, which lets
// regcache_resync_block send them as they lie. Maps without a format store plain host integers.
u32 regcache_word_get(regmap* map, const void* base, u32 idx) {
    if (map->format.parse_val) return map->format.parse_val((const u8*)base + idx * map->cache_word_size);
    switch (map->cache_word_size) {
    case 1:
        return ((const u8*)base)[idx];
    case 2:
        return ((const u16*)base)[idx];
    default:
        return ((const u32*)base)[idx];
    }
}

void regcache_word_put(regmap* map, void* base, u32 idx, u32 val) {
    if (map->format.format_val) {
        // Shift 0, because reg_shift applies to register addresses and not to values.
        map->format.format_val((u8*)base + idx * map->cache_word_size, val, 0);
        return;
    }
    switch (map->cache_word_size) {
    case 1:
        ((u8*)base)[idx] = (u8)val;
        break;
    case 2:
        ((u16*)base)[idx] = (u16)val;
        break;
    default:
        ((u32*)base)[idx] = val;
    }
}

// Checks the config, picks the cache kind, copies the defaults, then runs init and populate. A
// failure after init has been tried is undone here through regcache_teardown; the earlier error
// returns leave nothing allocated, so the caller has no cache to free in either case.
int regcache_setup(regmap* map, const regmap_setup_record* config) {
    if (config->cache_type == REGCACHE_NONE) {
        if (config->num_reg_defaults || config->num_reg_defaults_raw)
            dev_warn(map->dev, "No cache used with register defaults set!\n");
        // Without a cache each access goes straight to the device.
        map->cache_bypass = true;
        return 0;
    }
    if (config->reg_defaults && !config->num_reg_defaults) {
        dev_err(map->dev, "Register defaults are set without the number!\n");
        return -EINVAL;
    }
    if (config->num_reg_defaults && !config->reg_defaults) {
        dev_err(map->dev, "Register defaults number are set without the reg!\n");
        return -EINVAL;
    }
    bool sorted = true;
    for (u32 i = 0; i < config->num_reg_defaults; i++) {
        // Defaults must lie on the stride, since the cache index is the register divided by it:
        // with stride 4, register 6 would share the entry of register 4.
        if (config->reg_defaults[i].reg % (u32)map->reg_stride) return -EINVAL;
        if (i && config->reg_defaults[i].reg < config->reg_defaults[i - 1].reg) sorted = false;
    }
    // An unknown type leaves cache_ops null, as the map was zeroed on allocation.
    for (const regcache_kind* k : kinds)
        if (k->type == config->cache_type) map->cache_ops = k;
    if (!map->cache_ops) {
        dev_err(map->dev, "Could not match cache type: %d\n", config->cache_type);
        return -EINVAL;
    }
    map->num_reg_defaults = config->num_reg_defaults;
    map->num_reg_defaults_raw = config->num_reg_defaults_raw;
    // Kept by pointer, not copied; cache_free stays false, so teardown will not free the caller's
    // block.
    map->reg_defaults_raw = config->reg_defaults_raw;
    // Values round up to whole bytes: 12 bits take 2 bytes.
    map->cache_word_size = (size_t)DIV_ROUND_UP(config->val_bits, 8);
    map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
    if (!map->cache_ops->name || !map->cache_ops->read || !map->cache_ops->write) return -EINVAL;

    // The map works on a copy, so the caller's array is never reordered and is not needed after
    // this call.
    if (config->reg_defaults) {
        map->reg_defaults =
            (reg_default*)kmemdup(config->reg_defaults, config->num_reg_defaults * sizeof(reg_default), GFP_KERNEL);
        if (!map->reg_defaults) return -ENOMEM;
        if (!sorted) {
            dev_warn(map->dev, "Driver needs fixing: Unsorted reg_defaults, sorting the copy\n");
            // Order matters to find_default, whose binary search would miss entries in an unsorted
            // array.
            sort(map->reg_defaults, map->num_reg_defaults, sizeof(reg_default), cmp_default, nullptr);
        }
    }
    // The raw block implies the highest register: 64 values at stride 4 give 63 * 4, or 0xfc.
    if (!map->max_register_is_set && map->num_reg_defaults_raw) {
        map->max_register = regmap_reg_step(map, (int)map->num_reg_defaults_raw - 1);
        map->max_register_is_set = true;
    }
    int ret = 0;
    // Must precede populate, which writes into the storage that init creates.
    if (map->cache_ops->init) {
        map_lock g(map);
        ret = map->cache_ops->init(map);
    }
    // Runs without the map's lock, because regmap_block_fetch takes it itself. Explicit defaults
    // win over the raw block.
    if (!ret && !config->reg_defaults && map->num_reg_defaults_raw) ret = defaults_from_hardware(map);
    // A default callback is reason enough to populate, even with no table of defaults.
    if (!ret && map->cache_ops->populate && (map->num_reg_defaults || map->reg_default_cb)) {
        map_lock g(map);
        ret = map->cache_ops->populate(map);
    }
    if (ret) {
        regcache_teardown(map);
        // Cleared only after teardown, which needs cache_ops to reach the exit routine; with it
        // null the map counts as having no cache.
        map->cache_ops = nullptr;
    }
    return ret;
}

// Can be called for a map without a cache: kfree accepts null, and the pointers are reset so that
// a second call finds nothing to free.
void regcache_teardown(regmap* map) {
    if (map->cache_ops) {
        if (map->cache_free) kfree(map->reg_defaults_raw);
        map->reg_defaults_raw = nullptr;
        map->cache_free = false;
        if (map->cache_ops->exit) {
            map_lock g(map);
            map->cache_ops->exit(map);
        }
    }
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    map->num_reg_defaults = 0;
}

// -EINVAL means the register does not go through the cache at all, while the cache kind's own
// errors, such as -ENOENT, pass through. regmap_fetch_locked treats them alike and asks the
// device.
int regcache_fetch(regmap* map, u32 reg, u32* value) {
    if (!map->cache_ops || regmap_volatile(map, reg)) return -EINVAL;
    return map->cache_ops->read(map, reg, value);
}

// Having nothing to remember counts as success, so callers may store without first testing for a
// cache or a volatile register.
int regcache_store(regmap* map, u32 reg, u32 value) {
    if (!map->cache_ops || regmap_volatile(map, reg)) return 0;
    return map->cache_ops->write(map, reg, value);
}

int regcache_drop_span(regmap* map, u32 min, u32 max) {
    if (!map->cache_ops || !map->cache_ops->drop) return 0;
    return map->cache_ops->drop(map, min, max);
}

// Right after a reset, a value equal to its default is skipped: with default 0x10, a cached 0x10
// is not written but 0x11 is. A register without a known default is always written.
bool regcache_needs_resync(regmap* map, u32 reg, u32 val) {
    if (!regmap_writeable(map, reg)) return false;
    if (!map->no_sync_defaults) return true;
    const reg_default* d = find_default(map, reg);
    return !d || d->def != val;
}

int regcache_resync_each(regmap* map, u32 min, u32 max) {
    for (u32 reg = min; reg <= max; reg += (u32)map->reg_stride) {
        if (regmap_volatile(map, reg) || !regmap_writeable(map, reg)) continue;
        u32 val;
        int ret = regcache_fetch(map, reg, &val);
        // Nothing was ever stored for this register, so there is nothing to restore.
        if (ret == -ENOENT) continue;
        if (ret) return ret;
        if (!regcache_needs_resync(map, reg, val)) continue;
        // The value comes from the cache, so the write must go past it to the device; without
        // bypass, a cache-only map would just store it again.
        map->cache_bypass = true;
        ret = regmap_store_locked(map, reg, val);
        map->cache_bypass = false;
        if (ret) {
            dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
            return ret;
        }
        if (reg + (u32)map->reg_stride < reg) break;
    }
    return 0;
}

// Writes entries [start, end) of one cache block back to the device. Maps able to send raw blocks
// get each run of adjacent wanted registers as one write; the others get one write per register.
int regcache_resync_block(regmap* map, void* values, const unsigned long* present, u32 base, u32 start,
                          u32 end) {
    bool raw = regmap_can_raw_write(map) && !map->use_single_write;
    u32 run = 0, run_len = 0;
    // A run of present registers that need writing goes out as one block.
    auto flush = [&]() -> int {
        // An empty run is normal: two unwanted registers in a row call this with nothing gathered.
        if (!run_len) return 0;
        u32 first = base + regmap_reg_step(map, (int)run);
        map->cache_bypass = true;
        // Sends cache memory directly, which works because regcache_word_put stored the words in
        // the device's format.
        int ret = regmap_block_store_locked(map, first, (u8*)values + run * map->cache_word_size,
                                            run_len * map->cache_word_size, false);
        map->cache_bypass = false;
        if (ret)
            dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", first,
                    first + regmap_reg_step(map, (int)run_len - 1), ret);
        run_len = 0;
        return ret;
    };
    for (u32 i = start; i < end; i++) {
        u32 reg = base + regmap_reg_step(map, (int)i);
        u32 val = regcache_word_get(map, values, i);
        // The presence test comes first, since val is meaningless for an absent entry.
        bool wanted = test_bit(i, present) && !regmap_volatile(map, reg) && regcache_needs_resync(map, reg, val);
        if (!raw) {
            if (!wanted) continue;
            map->cache_bypass = true;
            int ret = regmap_store_locked(map, reg, val);
            map->cache_bypass = false;
            if (ret) {
                dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
                return ret;
            }
            continue;
        }
        if (wanted) {
            // run marks the first index of the run, so present entries 3, 4 and 5 give run 3 and
            // run_len 3.
            if (!run_len) run = i;
            run_len++;
            continue;
        }
        // An unwanted register ends the run. Bridging the gap would write a register that is
        // absent, volatile, not writeable or still at its default.
        int ret = flush();
        if (ret) return ret;
    }
    // A run that reaches the end of the block has not been sent by the loop.
    return raw ? flush() : 0;
}

// Brings the device back in line with the cache: first the patch, then the remembered values, last
// the window selectors. The dirty mark goes only when the patch and the values went out without
// error, so a failed call can be repeated.
int regcache_resync(regmap* map) {
    // Calling this on a map without a cache is a programming error, not a runtime condition.
    BUG_ON(!map->cache_ops);
    int ret = 0;
    {
        map_lock g(map);
        bool bypass = map->cache_bypass;
        if (map->cache_dirty) {
            map->cache_bypass = true;
            // The patch goes first, so that a cached value for the same register is written after
            // it and wins.
            for (int i = 0; i < map->patch_regs; i++) {
                ret = regmap_store_locked(map, map->patch[i].reg, map->patch[i].def);
                if (ret) {
                    dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
                    break;
                }
            }
            map->cache_bypass = false;
            if (!ret) {
                u32 max = map->max_register_is_set ? map->max_register : 0;
                // Kinds without a sync routine, such as both flat ones, are walked register by
                // register.
                ret = map->cache_ops->sync ? map->cache_ops->sync(map, 0, max) : regcache_resync_each(map, 0, max);
                if (!ret) map->cache_dirty = false;
            }
        }
        // Restores the caller's bypass setting, which the steps above have changed.
        map->cache_bypass = bypass;
        map->no_sync_defaults = false;
        // Each window's selector goes back to its cached page.
        for (rb_tree_node* n = rb_first(&map->range_tree); n; n = rb_next(n)) {
            regmap_window* w = rb_entry(n, regmap_window, node);
            u32 val;
            // A selector that is not cached has no remembered page to return to. The writes above
            // may have moved the page with the cache bypassed, leaving device and cache in
            // disagreement.
            if (regcache_fetch(map, w->selector_reg, &val)) continue;
            map->cache_bypass = true;
            int err = regmap_store_locked(map, w->selector_reg, val);
            map->cache_bypass = bypass;
            if (err) {
                dev_err(map->dev, "Failed to write %x = %x: %d\n", w->selector_reg, val, err);
                if (!ret) ret = err;
            }
        }
    }
    // Runs after the lock's scope has closed. An error from the writes above takes precedence over
    // one from asynchronous writes.
    int async = regmap_wait_async(map);
    return ret ? ret : async;
}

// Like regcache_resync for part of the map, but without the patch and without clearing
// cache_dirty, since registers outside the span may still need writing.
int regcache_resync_span(regmap* map, u32 min, u32 max) {
    int ret = 0;
    {
        map_lock g(map);
        if (map->cache_dirty && map->cache_ops) {
            map->async = true;
            ret = map->cache_ops->sync ? map->cache_ops->sync(map, min, max) : regcache_resync_each(map, min, max);
            map->async = false;
        }
        map->no_sync_defaults = false;
    }
    regmap_wait_async(map);
    return ret;
}

// While enabled, writes stop at the cache and mark it dirty, and reads that the cache cannot
// answer fail with -EBUSY. Combined with bypass there would be nowhere for a write to go, hence
// the warning.
void regcache_set_only(regmap* map, bool enable) {
    map_lock g(map);
    WARN_ON(map->cache_bypass && enable);
    map->cache_only = enable;
}

// While enabled, accesses go to the device and leave the cache as it is, so the two may drift
// apart.
void regcache_set_bypass(regmap* map, bool enable) {
    map_lock g(map);
    WARN_ON(map->cache_only && enable);
    map->cache_bypass = enable;
}

// To be called after the device has lost its state. The next resynchronisation then skips values
// that match the reset defaults; both flags are needed, since a resync without cache_dirty writes
// no values.
void regcache_mark_reset(regmap* map) {
    map_lock g(map);
    map->no_sync_defaults = true;
    map->cache_dirty = true;
}

// The flat caches: one 32-bit value per register (by the stride) and a
// validity bitmap.
namespace {

// One allocation holds the header and the values, as data is a flexible array; only the bitmap is
// separate.
struct flat_cache {
    unsigned long* valid;
    u32 entries;
    u32 data[];
};

flat_cache* flat_of(regmap* map) { return (flat_cache*)map->cache; }
// A shift stands in for the division by the stride: at stride 4 the order is 2, and register 0x1c
// gets index 7.
u32 flat_index(regmap* map, u32 reg) { return reg >> map->reg_stride_order; }

int flat_init(regmap* map) {
    // The array is sized from the highest register and indexed by shifting, so both a known
    // maximum and a power-of-two stride are required.
    if (map->reg_stride_order < 0 || !map->max_register_is_set) return -EINVAL;
    // Both ends count: a maximum of 0xfc at stride 4 gives 64 entries.
    u32 entries = (map->max_register >> map->reg_stride_order) + 1;
    flat_cache* c = (flat_cache*)kzalloc(sizeof(flat_cache) + entries * sizeof(u32), map->alloc_flags);
    if (!c) return -ENOMEM;
    c->valid = bitmap_zalloc(entries, map->alloc_flags);
    if (!c->valid) {
        kfree(c);
        return -ENOMEM;
    }
    c->entries = entries;
    map->cache = c;
    return 0;
}

int flat_exit(regmap* map) {
    flat_cache* c = flat_of(map);
    if (c) bitmap_free(c->valid);
    kfree(c);
    map->cache = nullptr;
    return 0;
}

int flat_write(regmap* map, u32 reg, u32 value) {
    flat_cache* c = flat_of(map);
    u32 i = flat_index(map, reg);
    if (i >= c->entries) return -EINVAL;
    c->data[i] = value;
    __set_bit(i, c->valid);
    return 0;
}

// Explicit defaults are stored first; the callback is asked only about registers whose valid bit
// is still clear, so it never replaces one of them. A nonzero return from the callback leaves the
// register without a value.
int flat_populate(regmap* map) {
    for (u32 i = 0; i < map->num_reg_defaults; i++) flat_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
    if (!map->reg_default_cb) return 0;
    for (u32 reg = 0; reg <= map->max_register; reg += (u32)map->reg_stride) {
        u32 def;
        if (!test_bit(flat_index(map, reg), flat_of(map)->valid) && !map->reg_default_cb(map->dev, reg, &def))
            flat_write(map, reg, def);
        // Ends the loop when the next step would wrap past the top of the u32 range, where the
        // loop's own test would hold again from zero.
        if (reg + (u32)map->reg_stride < reg) break;
    }
    return 0;
}

// Unlike the sparse kind, this one answers for registers that were never stored, giving the zero
// they were allocated with and warning once.
int flat_read(regmap* map, u32 reg, u32* value) {
    flat_cache* c = flat_of(map);
    u32 i = flat_index(map, reg);
    if (i >= c->entries) return -EINVAL;
    if (!test_bit(i, c->valid)) pr_warn_once("using zero-initialized flat cache, this may cause unexpected behavior");
    *value = c->data[i];
    return 0;
}

// Reports an unstored register as -ENOENT, so regmap_fetch_locked goes to the device for it and a
// resynchronisation skips it.
int flat_sparse_read(regmap* map, u32 reg, u32* value) {
    flat_cache* c = flat_of(map);
    u32 i = flat_index(map, reg);
    if (i >= c->entries || !test_bit(i, c->valid)) return -ENOENT;
    *value = c->data[i];
    return 0;
}

// Forgets the span by clearing valid bits; the old numbers stay in data but can no longer be read.
// The bound on entries lets max lie beyond the last register.
int flat_sparse_drop(regmap* map, u32 min, u32 max) {
    flat_cache* c = flat_of(map);
    for (u32 i = flat_index(map, min); i <= flat_index(map, max) && i < c->entries; i++) __clear_bit(i, c->valid);
    return 0;
}

}  // namespace

// Has no drop routine, so regcache_drop_span succeeds without forgetting anything.
const regcache_kind regcache_flat_kind = {"flat", REGCACHE_FLAT, flat_init, flat_exit, flat_populate,
                                          flat_read, flat_write, nullptr, nullptr};
const regcache_kind regcache_flat_sparse_kind = {"flat-sparse", REGCACHE_FLAT_S, flat_init, flat_exit,
                                                 flat_populate, flat_sparse_read, flat_write, nullptr,
                                                 flat_sparse_drop};
