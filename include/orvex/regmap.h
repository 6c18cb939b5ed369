// Register maps: uniform access to a device's registers over whatever
// carries them, with address and value formatting, access rules, windows
// behind a page selector, write sequences and an optional register cache.
#pragma once

#include <orvex/types.h>

struct device;
struct regmap;

struct regmap_span {
    u32 range_min;
    u32 range_max;
};

struct regmap_reg_table {
    const regmap_span* yes_ranges;
    u32 n_yes_ranges;
    const regmap_span* no_ranges;
    u32 n_no_ranges;
};

struct reg_default {
    u32 reg;
    u32 def;
};

// One write of a sequence or patch, and the wait after it.
struct reg_sequence {
    u32 reg;
    u32 def;
    u32 delay_us;
};

enum regmap_endian { REGMAP_ENDIAN_DEFAULT = 0, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_NATIVE };

enum regcache_type { REGCACHE_NONE = 0, REGCACHE_RBTREE, REGCACHE_FLAT, REGCACHE_MAPLE, REGCACHE_FLAT_S };

// A span of virtual registers reached through a window of real ones; the
// page goes into a selector register.
struct regmap_window_setup {
    const char* name;
    u32 range_min;
    u32 range_max;
    u32 selector_reg;
    u32 selector_mask;
    int selector_shift;
    u32 window_start;
    u32 window_len;
};

typedef bool (*regmap_reg_test)(device* dev, u32 reg);

struct regmap_setup_record {
    const char* name;
    int reg_bits;
    int reg_stride;
    int reg_shift;
    u32 reg_base;
    int pad_bits;
    int val_bits;
    regmap_reg_test writeable_reg;
    regmap_reg_test readable_reg;
    regmap_reg_test volatile_reg;
    regmap_reg_test precious_reg;
    regmap_reg_test writeable_noinc_reg;
    regmap_reg_test readable_noinc_reg;
    int (*reg_read)(void* context, u32 reg, u32* val);
    int (*reg_write)(void* context, u32 reg, u32 val);
    int (*reg_update_bits)(void* context, u32 reg, u32 mask, u32 val);
    int (*read)(void* context, const void* reg_buf, size_t reg_size, void* val_buf, size_t val_size);
    int (*write)(void* context, const void* data, size_t count);
    size_t max_raw_read;
    size_t max_raw_write;
    bool can_sleep;
    bool fast_io;
    bool io_port;
    bool disable_locking;
    void (*lock)(void* arg);
    void (*unlock)(void* arg);
    void* lock_arg;
    u32 max_register;
    bool max_register_is_0;
    const regmap_reg_table* wr_table;
    const regmap_reg_table* rd_table;
    const regmap_reg_table* volatile_table;
    const regmap_reg_table* precious_table;
    const regmap_reg_table* wr_noinc_table;
    const regmap_reg_table* rd_noinc_table;
    const reg_default* reg_defaults;
    u32 num_reg_defaults;
    int (*reg_default_cb)(device* dev, u32 reg, u32* def);
    int cache_type;
    const void* reg_defaults_raw;
    u32 num_reg_defaults_raw;
    unsigned long read_flag_mask;
    unsigned long write_flag_mask;
    bool zero_flag_mask;
    bool use_single_read;
    bool use_single_write;
    bool use_relaxed_mmio;
    bool can_multi_write;
    bool use_hwlock;
    bool use_raw_spinlock;
    u32 hwlock_id;
    u32 hwlock_mode;
    int reg_format_endian;
    int val_format_endian;
    const regmap_window_setup* ranges;
    u32 num_ranges;
};

struct regmap_transport {
    bool fast_io;
    bool free_on_exit;
    int (*write)(void* context, const void* data, size_t count);
    int (*gather_write)(void* context, const void* reg, size_t reg_len, const void* val, size_t val_len);
    int (*async_write)(void* context, const void* reg, size_t reg_len, const void* val, size_t val_len,
                       void* async);
    int (*reg_write)(void* context, u32 reg, u32 val);
    int (*reg_noinc_write)(void* context, u32 reg, const void* val, size_t val_count);
    int (*reg_update_bits)(void* context, u32 reg, u32 mask, u32 val);
    int (*read)(void* context, const void* reg_buf, size_t reg_size, void* val_buf, size_t val_size);
    int (*reg_read)(void* context, u32 reg, u32* val);
    int (*reg_noinc_read)(void* context, u32 reg, void* val, size_t val_count);
    void (*free_context)(void* context);
    void* (*async_alloc)();
    u8 read_flag_mask;
    int reg_format_endian_default;
    int val_format_endian_default;
    size_t max_raw_read;
    size_t max_raw_write;
};

struct regmap_field_desc {
    u32 reg;
    u32 lsb;
    u32 msb;
    u32 id_size;
    u32 id_offset;
};

struct regmap_bitfield {
    regmap* map;
    u32 reg;
    u32 shift;
    u32 mask;
    u32 id_size;
    u32 id_offset;
};

struct lock_class_key;

// Errors come back as error pointers.
regmap* __regmap_init(device* dev, const regmap_transport* bus, void* bus_context,
                      const regmap_setup_record* config, lock_class_key* key, const char* lock_name);
regmap* regmap_create_managed(device* dev, const regmap_transport* bus, void* bus_context,
                              const regmap_setup_record* config, lock_class_key* key, const char* lock_name);
void regmap_destroy(regmap* map);
// The map a device's driver made (by name; null names any), or null.
regmap* regmap_of_device(device* dev, const char* name);

int regmap_fetch_register(regmap* map, u32 reg, u32* val);
int regmap_store_register(regmap* map, u32 reg, u32 val);
int regmap_modify_bits(regmap* map, u32 reg, u32 mask, u32 val, bool* changed);
int regmap_block_fetch(regmap* map, u32 reg, void* val, size_t val_len);
int regmap_block_store(regmap* map, u32 reg, const void* val, size_t val_len);
int regmap_sequence_store(regmap* map, const reg_sequence* regs, int num_regs);
int regmap_install_patch(regmap* map, const reg_sequence* regs, int num_regs);
int regmap_wait_async(regmap* map);
void regmap_bitfield_setup(regmap_bitfield* field, regmap* map, const regmap_field_desc* desc);
int regmap_bitfield_fetch(regmap_bitfield* field, u32* val);
int regmap_bitfield_store(regmap_bitfield* field, u32 val);

// A transport that writes asynchronously ends each write with this.
struct regmap_async;
void regmap_async_complete(regmap_async* async, int ret);

// The register cache.
int regcache_resync(regmap* map);
int regcache_resync_span(regmap* map, u32 min, u32 max);
void regcache_set_only(regmap* map, bool enable);
void regcache_set_bypass(regmap* map, bool enable);
// The device is back at its reset defaults: registers still at their
// default need no rewrite, every other one does.
void regcache_mark_reset(regmap* map);
