// What the register-map files share: the map record and the cache kinds.
#pragma once

#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rbtree.h>
#include <orvex/regmap.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>

// How one register access looks on the wire. formats_choose fills either format_write, for layouts
// where register and value share bytes, or the trio format_reg, format_val and parse_val, so other
// code tests these pointers to learn what the map can do.
struct regmap_format {
    size_t buf_size;
    size_t reg_bytes;
    size_t pad_bytes;
    size_t val_bytes;
    // Set to config->pad_bits % 8, with whole padding bytes counted in pad_bytes: 12 pad bits give
    // pad_bytes 1 and reg_shift 4. It is separate from the map's own reg_shift, which scales
    // addresses.
    int reg_shift;
    void (*format_write)(regmap* map, u32 reg, u32 val);
    void (*format_reg)(void* buf, u32 reg, u32 shift);
    void (*format_val)(void* buf, u32 val, u32 shift);
    u32 (*parse_val)(const void* buf);
};

struct regmap_window {
    rb_tree_node node;
    const char* name;
    u32 range_min, range_max;
    // The page number, shifted left by selector_shift, goes into the selector_mask bits of
    // selector_reg; window_len registers of that page then appear at window_start.
    u32 selector_reg, selector_mask;
    int selector_shift;
    u32 window_start, window_len;
};

// A write in flight on a transport that completes writes later.
struct regmap_async {
    // Links the record into async_list while the write is in flight and into async_free
    // afterwards, where send_message picks it up again.
    list_head list;
    regmap* map;
    void* work_buf;
};

struct regcache_kind {
    const char* name;
    int type;
    int (*init)(regmap* map);
    int (*exit)(regmap* map);
    int (*populate)(regmap* map);
    // -ENOENT means that nothing is remembered for the register; regcache_resync_each skips it
    // then, but stops on any other error.
    int (*read)(regmap* map, u32 reg, u32* value);
    int (*write)(regmap* map, u32 reg, u32 value);
    // May be null, in which case the callers fall back to regcache_resync_each. Only name, read
    // and write are demanded by regcache_setup.
    int (*sync)(regmap* map, u32 min, u32 max);
    int (*drop)(regmap* map, u32 min, u32 max);
};

struct regmap {
    mutex mtx;
    spinlock_t spin;
    unsigned long spin_flags;
    void (*lock)(void* arg);
    void (*unlock)(void* arg);
    void* lock_arg;
    // For allocations made while the map's lock is held: GFP_ATOMIC on fast_io maps, whose lock
    // can be the spinlock.
    gfp_t alloc_flags;
    u32 reg_base;
    device* dev;
    void* work_buf;
    regmap_format format;
    const regmap_transport* bus;
    void* bus_context;
    const char* name;
    bool name_owned;

    waitqueue_head async_waitq;
    list_head async_list;
    list_head async_free;
    int async_ret;
    bool async;

    u32 max_register;
    bool max_register_is_set;
    regmap_reg_test writeable_reg, readable_reg, volatile_reg, precious_reg, writeable_noinc_reg,
        readable_noinc_reg;
    const regmap_reg_table *wr_table, *rd_table, *volatile_table, *precious_table, *wr_noinc_table,
        *rd_noinc_table;
    int (*reg_default_cb)(device* dev, u32 reg, u32* def);

    void* reg_ctx;  // what the chosen routines get as their context
    int (*reg_read)(void* context, u32 reg, u32* val);
    int (*reg_write)(void* context, u32 reg, u32 val);
    int (*reg_update_bits)(void* context, u32 reg, u32 mask, u32 val);
    int (*read)(void* context, const void* reg_buf, size_t reg_size, void* val_buf, size_t val_size);
    int (*write)(void* context, const void* data, size_t count);

    unsigned long read_flag_mask;
    unsigned long write_flag_mask;
    int reg_shift;
    int reg_stride;
    // The base-2 logarithm of reg_stride, or -1 when the stride is not a power of two.
    int reg_stride_order;
    // True when reg_write ends in regmap_block_store_locked, which updates the cache itself;
    // regmap_store_locked then leaves the cache to it.
    bool defer_caching;

    int cache_type;
    const regcache_kind* cache_ops;
    void* cache;
    bool cache_only;
    bool cache_bypass;
    // Some written values have reached only the cache, or the device was reset, so a
    // resynchronisation has work to do.
    bool cache_dirty;
    // The device is known to hold its reset defaults, so cached values equal to them need no
    // write.
    bool no_sync_defaults;
    bool cache_free;
    reg_default* reg_defaults;
    u32 num_reg_defaults;
    const void* reg_defaults_raw;
    u32 num_reg_defaults_raw;
    size_t cache_word_size;
    size_t cache_size_raw;
    reg_sequence* patch;
    int patch_regs;

    bool can_sleep;
    bool use_single_read;
    bool use_single_write;
    bool can_multi_write;
    size_t max_raw_read;
    size_t max_raw_write;

    rb_tree_root range_tree;
    void* selector_work_buf;
    int hwlock;
};

bool regmap_writeable(regmap* map, u32 reg);
bool regmap_readable(regmap* map, u32 reg);
bool regmap_volatile(regmap* map, u32 reg);
bool regmap_writeable_noinc(regmap* map, u32 reg);
bool regmap_check_range_table(regmap* map, u32 reg, const regmap_reg_table* table);
int regmap_store_locked(regmap* map, u32 reg, u32 val);
int regmap_fetch_locked(regmap* map, u32 reg, u32* val);
int regmap_block_store_locked(regmap* map, u32 reg, const void* val, size_t val_len, bool noinc);
bool regmap_can_raw_write(regmap* map);
void regmap_delay_us(regmap* map, unsigned int us);
static inline u32 regmap_reg_step(const regmap* map, int n) { return (u32)(n * map->reg_stride); }

int regcache_setup(regmap* map, const regmap_setup_record* config);
void regcache_teardown(regmap* map);
int regcache_fetch(regmap* map, u32 reg, u32* value);
int regcache_store(regmap* map, u32 reg, u32 value);
int regcache_drop_span(regmap* map, u32 min, u32 max);
bool regcache_needs_resync(regmap* map, u32 reg, u32 val);
int regcache_resync_each(regmap* map, u32 min, u32 max);
u32 regcache_word_get(regmap* map, const void* base, u32 idx);
void regcache_word_put(regmap* map, void* base, u32 idx, u32 val);

int regcache_resync_block(regmap* map, void* values, const unsigned long* present, u32 base, u32 start, u32 end);
size_t regcache_rbtree_block_count(regmap* map);

extern const regcache_kind regcache_rbtree_kind;
extern const regcache_kind regcache_flat_kind;
extern const regcache_kind regcache_flat_sparse_kind;
