// Register maps: creation with the formats and locks a device needs,
// single-register, bit, block and sequence access under the map's lock,
// windows behind page selectors, patches and asynchronous writes.
#include "internal.h"

#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// Only the addresses of these two symbols are used, as the bounds for in_rodata.
extern "C" char __start_rodata[], __init_begin[];

namespace {

// Locks.
void lock_none(void*) {}
void lock_mutex(void* arg) { mutex_lock(&((regmap*)arg)->mtx); }
void unlock_mutex(void* arg) { mutex_unlock(&((regmap*)arg)->mtx); }
void lock_spin(void* arg) {
    regmap* map = (regmap*)arg;
    // The flags go through a local and reach the map only once the lock is held; writing
    // spin_flags before that could overwrite the value saved by the current holder.
    unsigned long flags;
    spin_lock_irqsave(&map->spin, flags);
    map->spin_flags = flags;
}
void unlock_spin(void* arg) {
    regmap* map = (regmap*)arg;
    spin_unlock_irqrestore(&map->spin, map->spin_flags);
}

// Scoped hold of the map's lock for the public functions, which lock once and then call the
// _locked ones.
struct map_lock {
    regmap* map;
    explicit map_lock(regmap* m) : map(m) { m->lock(m->lock_arg); }
    ~map_lock() { map->unlock(map->lock_arg); }
};

// Formats: big-endian on the wire unless the byte order says otherwise.
void fmt_8(void* buf, u32 v, u32 shift) { *(u8*)buf = (u8)(v << shift); }
// The shift moves a register address clear of its padding bits: 0x12 with shift 4 becomes 0x0120
// and goes out as 01 20. Values are passed with shift 0.
void fmt_16_be(void* buf, u32 v, u32 shift) {
    v <<= shift;
    u8* b = (u8*)buf;
    b[0] = (u8)(v >> 8), b[1] = (u8)v;
}
void fmt_16_le(void* buf, u32 v, u32 shift) {
    v <<= shift;
    u8* b = (u8*)buf;
    b[0] = (u8)v, b[1] = (u8)(v >> 8);
}
// Copies bytes instead of storing through a u16 pointer, as buf may be unaligned behind an odd
// number of address bytes.
void fmt_16_native(void* buf, u32 v, u32 shift) {
    u16 x = (u16)(v << shift);
    memcpy(buf, &x, 2);
}
void fmt_24_be(void* buf, u32 v, u32 shift) {
    v <<= shift;
    u8* b = (u8*)buf;
    b[0] = (u8)(v >> 16), b[1] = (u8)(v >> 8), b[2] = (u8)v;
}
void fmt_32_be(void* buf, u32 v, u32 shift) {
    v <<= shift;
    u8* b = (u8*)buf;
    b[0] = (u8)(v >> 24), b[1] = (u8)(v >> 16), b[2] = (u8)(v >> 8), b[3] = (u8)v;
}
void fmt_32_le(void* buf, u32 v, u32 shift) {
    v <<= shift;
    u8* b = (u8*)buf;
    b[0] = (u8)v, b[1] = (u8)(v >> 8), b[2] = (u8)(v >> 16), b[3] = (u8)(v >> 24);
}
void fmt_32_native(void* buf, u32 v, u32 shift) {
    u32 x = v << shift;
    memcpy(buf, &x, 4);
}
u32 parse_8(const void* buf) { return *(const u8*)buf; }
// Assembling from single bytes gives the same result on any host byte order and at any alignment.
u32 parse_16_be(const void* buf) {
    const u8* b = (const u8*)buf;
    return (u32)b[0] << 8 | b[1];
}
u32 parse_16_le(const void* buf) {
    const u8* b = (const u8*)buf;
    return (u32)b[1] << 8 | b[0];
}
u32 parse_16_native(const void* buf) {
    u16 x;
    memcpy(&x, buf, 2);
    return x;
}
u32 parse_24_be(const void* buf) {
    const u8* b = (const u8*)buf;
    return (u32)b[0] << 16 | (u32)b[1] << 8 | b[2];
}
u32 parse_32_be(const void* buf) {
    const u8* b = (const u8*)buf;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
u32 parse_32_le(const void* buf) {
    const u8* b = (const u8*)buf;
    return (u32)b[3] << 24 | (u32)b[2] << 16 | (u32)b[1] << 8 | b[0];
}
u32 parse_32_native(const void* buf) {
    u32 x;
    memcpy(&x, buf, 4);
    return x;
}

// Packed register-and-value layouts, written as one unit.
void write_2_6(regmap* map, u32 reg, u32 val) { *(u8*)map->work_buf = (u8)((reg << 6) | val); }
void write_4_12(regmap* map, u32 reg, u32 val) { fmt_16_be(map->work_buf, (reg << 12) | val, 0); }
// Register 5 with value 0x1ff gives 0x0bff, sent as 0b ff. The value is not masked, so it must fit
// in its 9 bits or it would alter the register number.
void write_7_9(regmap* map, u32 reg, u32 val) { fmt_16_be(map->work_buf, (reg << 9) | val, 0); }
// The value's top bit shares the first byte with the register: register 0x1a with value 0x1abcd is
// sent as 35 ab cd.
void write_7_17(regmap* map, u32 reg, u32 val) {
    u8* b = (u8*)map->work_buf;
    b[0] = (u8)((reg << 1) | ((val >> 16) & 1));
    fmt_16_be(b + 1, val & 0xffff, 0);
}
// The register's low two bits and the value's top six share the middle byte: register 0x155 with
// value 0x1234 is sent as 55 52 34.
void write_10_14(regmap* map, u32 reg, u32 val) {
    u8* b = (u8*)map->work_buf;
    b[0] = (u8)(reg >> 2);
    b[1] = (u8)((reg << 6) | ((val >> 8) & 0x3f));
    b[2] = (u8)val;
}
// Register 0xabc with value 0x12345 is sent as ab c1 23 45, the second byte holding four bits of
// each.
void write_12_20(regmap* map, u32 reg, u32 val) {
    u8* b = (u8*)map->work_buf;
    b[0] = (u8)(reg >> 4);
    b[1] = (u8)((reg << 4) | ((val >> 16) & 0xf));
    fmt_16_be(b + 2, val & 0xffff, 0);
}

// Formats that cannot be split into whole register and value bytes. formats_choose matches on both
// widths; such maps can be written but not read.
struct packed_layout {
    int reg_bits, val_bits;
    void (*write)(regmap*, u32, u32);
};
const packed_layout packed_layouts[] = {
    {2, 6, write_2_6}, {4, 12, write_4_12}, {7, 9, write_7_9},
    {7, 17, write_7_17}, {10, 14, write_10_14}, {12, 20, write_12_20},
};

// A pair of conversions for one width and byte order; format and parse undo each other when the
// shift is 0.
struct formatter {
    int bits, endian;
    void (*format)(void*, u32, u32);
    u32 (*parse)(const void*);
};
const formatter formatters[] = {
    {8, REGMAP_ENDIAN_BIG, fmt_8, parse_8},
    {8, REGMAP_ENDIAN_LITTLE, fmt_8, parse_8},
    {8, REGMAP_ENDIAN_NATIVE, fmt_8, parse_8},
    {16, REGMAP_ENDIAN_BIG, fmt_16_be, parse_16_be},
    {16, REGMAP_ENDIAN_LITTLE, fmt_16_le, parse_16_le},
    {16, REGMAP_ENDIAN_NATIVE, fmt_16_native, parse_16_native},
    {24, REGMAP_ENDIAN_BIG, fmt_24_be, parse_24_be},
    {32, REGMAP_ENDIAN_BIG, fmt_32_be, parse_32_be},
    {32, REGMAP_ENDIAN_LITTLE, fmt_32_le, parse_32_le},
    {32, REGMAP_ENDIAN_NATIVE, fmt_32_native, parse_32_native},
};

// Returns null for a combination without an entry, such as 24 bits little-endian, which
// formats_choose turns into -EINVAL.
const formatter* find_formatter(int bits, int endian) {
    for (const formatter& f : formatters)
        if (f.bits == bits && f.endian == endian) return &f;
    return nullptr;
}

// A string in the image's read-only data outlives the map, so __regmap_init can keep the pointer
// instead of copying the name.
bool in_rodata(const void* p) { return (const char*)p >= __start_rodata && (const char*)p < __init_begin; }

// The config's choice comes before the transport's default, and big-endian is the last resort.
int reg_order_of(const regmap_setup_record* config, const regmap_transport* bus) {
    if (config->reg_format_endian) return config->reg_format_endian;
    if (bus && bus->reg_format_endian_default) return bus->reg_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

// Like reg_order_of, but device tree properties come between the config and the transport's
// default. A map without a device skips them.
int val_order_of(device* dev, const regmap_setup_record* config, const regmap_transport* bus) {
    if (config->val_format_endian) return config->val_format_endian;
    of_node* np = dev ? dev->of_node : nullptr;
    if (np && of_property_read_bool(np, "big-endian")) return REGMAP_ENDIAN_BIG;
    if (np && of_property_read_bool(np, "little-endian")) return REGMAP_ENDIAN_LITTLE;
    if (np && of_property_read_bool(np, "native-endian")) return REGMAP_ENDIAN_NATIVE;
    if (bus && bus->val_format_endian_default) return bus->val_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

// Windows.
regmap_window* window_of(regmap* map, u32 reg) {
    rb_tree_node* n = map->range_tree.rb_node;
    while (n) {
        regmap_window* w = rb_entry(n, regmap_window, node);
        if (reg < w->range_min)
            n = n->rb_left;
        else if (reg > w->range_max)
            n = n->rb_right;
        else
            return w;
    }
    return nullptr;
}

// Refuses a range that shares even one register with an existing one. The ranges in the tree are
// therefore disjoint, and window_of can stop at the first match.
bool window_insert(regmap* map, regmap_window* data) {
    rb_tree_node **link = &map->range_tree.rb_node, *parent = nullptr;
    while (*link) {
        regmap_window* w = rb_entry(*link, regmap_window, node);
        parent = *link;
        if (data->range_max < w->range_min)
            link = &(*link)->rb_left;
        else if (data->range_min > w->range_max)
            link = &(*link)->rb_right;
        else
            return false;
    }
    rb_link_node(&data->node, parent, link);
    rb_insert_color(&data->node, &map->range_tree);
    return true;
}

// Serves both regmap_destroy and a failed __regmap_init, where the tree may be partly filled and
// the buffer not yet allocated.
void windows_free(regmap* map) {
    while (rb_tree_node* n = rb_first(&map->range_tree)) {
        rb_erase(n, &map->range_tree);
        kfree(rb_entry(n, regmap_window, node));
    }
    kfree(map->selector_work_buf);
    map->selector_work_buf = nullptr;
}

int regmap_modify_locked(regmap* map, u32 reg, u32 mask, u32 val, bool* changed, bool force);

// The base is added before scaling. With reg_base 0x100, register 0x10 becomes 0x44 for reg_shift
// 2 (0x110 >> 2) and 0x220 for reg_shift -1.
u32 regmap_reg_address(const regmap* map, u32 reg) {
    reg += map->reg_base;
    return map->reg_shift > 0 ? reg >> map->reg_shift : reg << -map->reg_shift;
}

// Turns a virtual register into the real one and selects its page. With range_min 0x100,
// window_len 0x10 and window_start 0x20, register 0x123 is offset 3 of page 2, so *reg becomes
// 0x23. On failure *reg is left as it was.
int regmap_select_window(regmap* map, u32* reg, regmap_window* w, unsigned int count) {
    u32 offset = (*reg - w->range_min) % w->window_len;
    u32 page = (*reg - w->range_min) / w->window_len;
    if (count > 1) {
        // A block must stay inside the range and inside one page, because the page is selected
        // once for the whole transfer. regmap_block_store_locked splits its blocks beforehand to
        // meet this.
        if (*reg + count - 1 > w->range_max) return -EINVAL;
        if (count > w->window_len - offset) return -EINVAL;
    }
    bool selector_in_window = w->selector_reg >= w->window_start && w->selector_reg < w->window_start + w->window_len;
    // Reading the selector through its own page needs no page change.
    if (count != 1 || !selector_in_window || w->range_min + page * w->window_len != w->window_start ||
        *reg != w->selector_reg) {
        // The caller may already have its value in work_buf, as bus_raw_write does, and the
        // selector access would overwrite it; so that access gets a buffer of its own.
        void* orig = map->work_buf;
        map->work_buf = map->selector_work_buf;
        // window_checks keeps selectors out of every range, so this nested access finds no window
        // and the recursion ends here. As force is false, the read-compare-write path sends
        // nothing when the page is already selected.
        int ret = regmap_modify_locked(map, w->selector_reg, w->selector_mask, page << w->selector_shift, nullptr, false);
        // Put back before the error check, so that a failed selection does not leave the map on
        // the selector's buffer.
        map->work_buf = orig;
        if (ret) return ret;
    }
    *reg = w->window_start + offset;
    return 0;
}

// A register inside a window: its page selected, the real register.
int window_translate(regmap* map, u32* reg) {
    regmap_window* w = window_of(map, *reg);
    return w ? regmap_select_window(map, reg, w, 1) : 0;
}

// Merges the mask into the formatted address, lowest byte first: 0x0180 sets 0x80 in byte 0 and
// 0x01 in byte 1. Mask bytes beyond the address are ignored.
void set_read_flags(regmap* map, u8* buf, unsigned long mask) {
    for (size_t i = 0; i < map->format.reg_bytes && mask; i++, mask >>= 8) buf[i] |= (u8)mask;
}

// The raw read path.
int regmap_block_fetch_locked(regmap* map, u32 reg, void* val, size_t val_len, bool noinc) {
    if (!map->read) return -EINVAL;
    regmap_window* w = window_of(map, reg);
    if (w) {
        // Unlike a block write, a read that runs over the end of a window page is not split; the
        // selection fails with -EINVAL. A noinc read stays on one register, so it counts as 1.
        int ret = regmap_select_window(map, &reg, w, noinc ? 1 : (unsigned)(val_len / map->format.val_bytes));
        if (ret) return ret;
    }
    // Formatted only after the window selection, which may have changed reg.
    map->format.format_reg(map->work_buf, regmap_reg_address(map, reg), (u32)map->format.reg_shift);
    set_read_flags(map, (u8*)map->work_buf, map->read_flag_mask);
    return map->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes, val, val_len);
}

// Reads into the tail of work_buf, behind the address and padding that go out first, and converts
// from there. *val is untouched on failure.
int bus_reg_read(void* context, u32 reg, u32* val) {
    regmap* map = (regmap*)context;
    if (!map->format.parse_val) return -EINVAL;
    void* work_val = (u8*)map->work_buf + map->format.reg_bytes + map->format.pad_bytes;
    int ret = regmap_block_fetch_locked(map, reg, work_val, map->format.val_bytes, false);
    if (!ret) *val = map->format.parse_val(work_val);
    return ret;
}

// For packed layouts, where the whole buffer is always one complete message of buf_size bytes.
int bus_formatted_write(void* context, u32 reg, u32 val) {
    regmap* map = (regmap*)context;
    int ret = window_translate(map, &reg);
    if (ret) return ret;
    map->format.format_write(map, regmap_reg_address(map, reg), val);
    return map->write(map->bus_context, map->work_buf, map->format.buf_size);
}

// Places the value where the finished message needs it. regmap_block_store_locked recognises that
// position by its address and only has to add the register in front.
int bus_raw_write(void* context, u32 reg, u32 val) {
    regmap* map = (regmap*)context;
    map->format.format_val((u8*)map->work_buf + map->format.reg_bytes + map->format.pad_bytes, val, 0);
    return regmap_block_store_locked(map, reg, (u8*)map->work_buf + map->format.reg_bytes + map->format.pad_bytes,
                                     map->format.val_bytes, false);
}

// Transports with per-register operations only.
int bus_reg_read_direct(void* context, u32 reg, u32* val) {
    regmap* map = (regmap*)context;
    int ret = window_translate(map, &reg);
    if (ret) return ret;
    return map->bus->reg_read(map->bus_context, regmap_reg_address(map, reg), val);
}

int bus_reg_write_direct(void* context, u32 reg, u32 val) {
    regmap* map = (regmap*)context;
    int ret = window_translate(map, &reg);
    if (ret) return ret;
    return map->bus->reg_write(map->bus_context, regmap_reg_address(map, reg), val);
}

int bus_update_bits(void* context, u32 reg, u32 mask, u32 val) {
    regmap* map = (regmap*)context;
    return map->bus->reg_update_bits(map->bus_context, regmap_reg_address(map, reg), mask, val);
}

// Read-modify-write under the map's lock, which the caller holds. changed, if given, tells whether
// a write was made, and stays false on failure.
int regmap_modify_locked(regmap* map, u32 reg, u32 mask, u32 val, bool* changed, bool force) {
    if (changed) *changed = false;
    // For a volatile register the transport's own bit update is used, with no read here. The old
    // value is then unknown, so a success counts as a change.
    if (regmap_volatile(map, reg) && map->reg_update_bits) {
        if (map->cache_only) return -EBUSY;
        int ret = map->reg_update_bits(map->reg_ctx, reg, mask, val);
        if (!ret && changed) *changed = true;
        return ret;
    }
    u32 orig;
    int ret = regmap_fetch_locked(map, reg, &orig);
    if (ret) return ret;
    // Only bits in mask come from val: 0xa5 with mask 0x0f and val 0x3c gives 0xac.
    u32 tmp = (orig & ~mask) | (val & mask);
    // An unchanged value costs no bus write unless force is set, for registers where the act of
    // writing matters.
    if (force || tmp != orig) {
        ret = regmap_store_locked(map, reg, tmp);
        if (!ret && changed) *changed = true;
    }
    return ret;
}

bool in_table(u32 reg, const regmap_span* spans, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (reg >= spans[i].range_min && reg <= spans[i].range_max) return true;
    return false;
}

// Sends one finished message, either at once through write or, while map->async is set and the
// transport supports it, through a queued record. For a queued write, 0 means only that it was
// accepted; its outcome arrives through regmap_async_complete.
int send_message(regmap* map, const void* data, size_t len) {
    if (map->async && map->bus && map->bus->async_write) {
        regmap_async* async = nullptr;
        {
            unsigned long flags;
            spin_lock_irqsave(&map->spin, flags);
            // Finished records are reused with their buffers, so allocation happens only when more
            // writes are in flight than before.
            if (!list_empty(&map->async_free)) {
                async = list_first_entry(&map->async_free, regmap_async, list);
                list_del(&async->list);
            }
            spin_unlock_irqrestore(&map->spin, flags);
        }
        if (!async) {
            async = (regmap_async*)kzalloc(sizeof(*async), map->alloc_flags);
            if (!async) return -ENOMEM;
            async->work_buf = kzalloc(map->format.buf_size + map->max_raw_write + 8, GFP_KERNEL | GFP_DMA);
            if (!async->work_buf) {
                kfree(async);
                return -ENOMEM;
            }
        }
        async->map = map;
        memcpy(async->work_buf, data, min(len, map->format.buf_size + map->max_raw_write + 8));
        unsigned long flags;
        spin_lock_irqsave(&map->spin, flags);
        // The record must be listed before the transport sees it: the write may complete before
        // async_write returns, and regmap_async_complete moves the record off this list.
        list_add_tail(&async->list, &map->async_list);
        spin_unlock_irqrestore(&map->spin, flags);
        int ret = map->bus->async_write(map->bus_context, async->work_buf, map->format.reg_bytes + map->format.pad_bytes,
                                        (u8*)async->work_buf + map->format.reg_bytes + map->format.pad_bytes,
                                        len - map->format.reg_bytes - map->format.pad_bytes, async);
        if (ret) {
            dev_err(map->dev, "Failed to schedule write: %d\n", ret);
            spin_lock_irqsave(&map->spin, flags);
            // Taken off the in-flight list, as regmap_wait_async would otherwise go on waiting for
            // a write that was never started.
            list_move(&async->list, &map->async_free);
            spin_unlock_irqrestore(&map->spin, flags);
        }
        return ret;
    }
    return map->write(map->bus_context, data, len);
}

void devm_regmap_release(void* map) { regmap_destroy((regmap*)map); }

// Does nothing, since the slot holds only a pointer and does not own the map. Its address also
// serves as the key by which devres finds these slots.
void dev_get_regmap_release(device*, void*) {}

// A null name accepts any map of the device. With a name given, a map that has none does not
// match.
int dev_get_regmap_match(device*, void* res, void* data) {
    regmap* map = *(regmap**)res;
    if (!data) return 1;
    return map->name && !strcmp(map->name, (const char*)data);
}

// Validates each configured window and adds it to the tree. On failure the windows already added
// stay there, and __regmap_init frees them through windows_free.
int window_checks(regmap* map, const regmap_setup_record* config) {
    for (u32 i = 0; i < config->num_ranges; i++) {
        const regmap_window_setup* r = &config->ranges[i];
        int n = (int)i;
        if (r->range_max < r->range_min) {
            dev_err(map->dev, "Invalid range %d: %u < %u\n", n, r->range_max, r->range_min);
            return -EINVAL;
        }
        // max_register is 0 unless the config sets it, so windowed ranges in practice need an
        // explicit maximum.
        if (r->range_max > map->max_register) {
            dev_err(map->dev, "Invalid range %d: %u > %u\n", n, r->range_max, map->max_register);
            return -EINVAL;
        }
        if (r->selector_reg > map->max_register) {
            dev_err(map->dev, "Invalid range %d: selector out of map\n", n);
            return -EINVAL;
        }
        if (!r->window_len) {
            dev_err(map->dev, "Invalid range %d: window_len 0\n", n);
            return -EINVAL;
        }
        for (u32 j = 0; j < config->num_ranges; j++) {
            const regmap_window_setup* o = &config->ranges[j];
            // A selector inside a range would itself need a page selected first, and
            // regmap_select_window would recurse. Each range is tested against all selectors, its
            // own included.
            if (o->selector_reg >= r->range_min && o->selector_reg <= r->range_max) {
                dev_err(map->dev, "Range %d: selector for %d in window\n", n, (int)j);
                return -EINVAL;
            }
            // The real registers of a window may not lie in any virtual range, or a translated
            // register would be taken for one still to be translated. A window 0x20-0x2f beside a
            // range 0x100-0x13f passes.
            if (!(o->window_start + o->window_len - 1 < r->range_min || o->window_start > r->range_max)) {
                dev_err(map->dev, "Range %d: window for %d in window\n", n, (int)j);
                return -EINVAL;
            }
        }
        regmap_window* w = (regmap_window*)kzalloc(sizeof(*w), GFP_KERNEL);
        if (!w) return -ENOMEM;
        *w = {{}, r->name, r->range_min, r->range_max, r->selector_reg, r->selector_mask, r->selector_shift,
              r->window_start, r->window_len};
        if (!window_insert(map, w)) {
            dev_err(map->dev, "Failed to add range %d\n", n);
            kfree(w);
            return -EINVAL;
        }
    }
    if (config->num_ranges) {
        // As large as work_buf, since it stands in for it during selector accesses.
        map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
        if (!map->selector_work_buf) return -ENOMEM;
    }
    return 0;
}

// Decides how registers and values are laid out, allocates work_buf and installs the matching
// single-register routines. It needs the sizes in map->format, so __regmap_init fills those first.
int formats_choose(regmap* map, device* dev, const regmap_setup_record* config, const regmap_transport* bus) {
    // Raw callbacks from the config get host byte order; the order settings are consulted only for
    // a transport.
    int reg_order = config->read || config->write ? REGMAP_ENDIAN_NATIVE : reg_order_of(config, bus);
    int val_order = config->read || config->write ? REGMAP_ENDIAN_NATIVE : val_order_of(dev, config, bus);
    int reg_bits = config->reg_bits + map->format.reg_shift;
    for (const packed_layout& l : packed_layouts) {
        if (l.reg_bits != reg_bits || l.val_bits != config->val_bits || config->pad_bits > 7) continue;
        // The packed writers produce big-endian bytes only, so any other order is refused instead
        // of being ignored.
        if (reg_order != REGMAP_ENDIAN_BIG || val_order != REGMAP_ENDIAN_BIG) return -EINVAL;
        map->format.format_write = l.write;
        // Register and value share bytes, so a message carries exactly one value.
        map->use_single_write = true;
        break;
    }
    if (!map->format.format_write) {
        const formatter* r = find_formatter(config->reg_bits, reg_order);
        const formatter* v = find_formatter(config->val_bits, val_order);
        // Widths outside the table, such as 12-bit values with no packed layout, fail here.
        if (!r || !v) return -EINVAL;
        map->format.format_reg = r->format;
        map->format.format_val = v->format;
        map->format.parse_val = v->parse;
    }
    map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
    if (!map->work_buf) return -ENOMEM;
    if (map->format.format_write) {
        map->reg_write = bus_formatted_write;
        map->defer_caching = false;
    } else {
        map->reg_write = bus_raw_write;
        // bus_raw_write ends in regmap_block_store_locked, which stores into the cache, so the
        // single-register path must not do it first.
        map->defer_caching = true;
    }
    map->reg_read = bus_reg_read;
    map->reg_ctx = map;
    return 0;
}

}  // namespace

// Exclusions win over inclusions. A table without yes_ranges allows everything not excluded, while
// a null table allows nothing.
bool regmap_check_range_table(regmap*, u32 reg, const regmap_reg_table* table) {
    if (!table) return false;
    if (in_table(reg, table->no_ranges, table->n_no_ranges)) return false;
    if (!table->n_yes_ranges) return true;
    return in_table(reg, table->yes_ranges, table->n_yes_ranges);
}

// The limit is checked first, then the callback; the table counts only when there is no callback.
// With neither, every register up to the limit is writeable.
bool regmap_writeable(regmap* map, u32 reg) {
    if (map->max_register_is_set && reg > map->max_register) return false;
    if (map->writeable_reg) return map->writeable_reg(map->dev, reg);
    if (map->wr_table) return regmap_check_range_table(map, reg, map->wr_table);
    return true;
}

bool regmap_readable(regmap* map, u32 reg) {
    if (!map->reg_read) return false;
    if (map->max_register_is_set && reg > map->max_register) return false;
    // Packed layouts have no parse routine, so none of their registers can be read back.
    if (map->format.format_write) return false;
    if (map->readable_reg) return map->readable_reg(map->dev, reg);
    if (map->rd_table) return regmap_check_range_table(map, reg, map->rd_table);
    return true;
}

// Volatile registers bypass the cache. An unreadable register counts as not volatile, so its last
// written value can be cached; packed maps skip that test because there it would hold for every
// register.
bool regmap_volatile(regmap* map, u32 reg) {
    if (!map->format.format_write && !regmap_readable(map, reg)) return false;
    if (map->volatile_reg) return map->volatile_reg(map->dev, reg);
    if (map->volatile_table) return regmap_check_range_table(map, reg, map->volatile_table);
    // With no rule given, everything is volatile on a map without a cache and nothing is on a map
    // with one.
    return !map->cache_ops;
}

// Opt-in, unlike the other tests: with no callback and no table, no register counts as one that
// takes a stream without address increment.
bool regmap_writeable_noinc(regmap* map, u32 reg) {
    if (map->writeable_noinc_reg) return map->writeable_noinc_reg(map->dev, reg);
    if (map->wr_noinc_table) return regmap_check_range_table(map, reg, map->wr_noinc_table);
    return false;
}

// False for packed layouts, which have neither format_reg nor format_val, and for maps with
// per-register operations only.
bool regmap_can_raw_write(regmap* map) {
    return map->write && map->format.format_val && map->format.format_reg;
}

// Spins for short waits or when the map may not sleep, and sleeps otherwise: 5 us spins, 100 us
// sleeps between 100 and 125 us, and 5000 us becomes msleep(5).
void regmap_delay_us(regmap* map, unsigned int us) {
    if (!us) return;
    if (!map->can_sleep || us <= 10)
        udelay(us);
    else if (us > 3999)
        msleep(DIV_ROUND_UP(us, 1000));
    else
        usleep_range_state(us, us + us / 4, 2);
}

// Order matters here: a cached value is returned even in cache-only mode and even for a register
// that cannot be read from the device.
int regmap_fetch_locked(regmap* map, u32 reg, u32* val) {
    if (!map->cache_bypass && !regcache_fetch(map, reg, val)) return 0;
    if (map->cache_only) return -EBUSY;
    if (!regmap_readable(map, reg)) return -EIO;
    int ret = map->reg_read(map->reg_ctx, reg, val);
    // A value read from the device is remembered for next time. The result is ignored, because the
    // read itself has succeeded.
    if (!ret && !map->cache_bypass) regcache_store(map, reg, *val);
    return ret;
}

// Caller holds the lock. For maps with deferred caching, the cache-only test and the cache update
// happen further down, in regmap_block_store_locked.
int regmap_store_locked(regmap* map, u32 reg, u32 val) {
    if (!regmap_writeable(map, reg)) return -EIO;
    if (!map->cache_bypass && !map->defer_caching) {
        int ret = regcache_store(map, reg, val);
        if (ret) return ret;
        if (map->cache_only) {
            // The device has not seen this value; the mark makes the next regcache_resync write
            // it.
            map->cache_dirty = true;
            return 0;
        }
    }
    return map->reg_write(map->reg_ctx, reg, val);
}

// Writes val_len bytes of device-format values to consecutive registers, updating the cache before
// anything is sent. Single writes on unpacked maps come through here too, by way of bus_raw_write.
int regmap_block_store_locked(regmap* map, u32 reg, const void* val, size_t val_len, bool noinc) {
    size_t val_count = val_len / map->format.val_bytes;
    if (!map->write) return -ENOTSUPP;
    // All registers are checked before the first is cached or sent. Stream registers are refused,
    // since a block that steps through addresses would not treat them as a stream.
    if (!noinc)
        for (size_t i = 0; i < val_count; i++) {
            u32 r = reg + regmap_reg_step(map, (int)i);
            if (!regmap_writeable(map, r) || regmap_writeable_noinc(map, r)) return -EINVAL;
        }
    if (!map->cache_bypass && map->format.parse_val) {
        for (size_t i = 0; i < val_count; i++) {
            // The values are in the device's format, while the cache interface takes host
            // integers.
            u32 v = map->format.parse_val((const u8*)val + i * map->format.val_bytes);
            u32 r = reg + regmap_reg_step(map, (int)i);
            int ret = regcache_store(map, r, v);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", r, ret);
                return ret;
            }
        }
        // Tested after the whole block has been cached, so none of it is lost; nothing goes to the
        // device.
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    regmap_window* w = window_of(map, reg);
    if (w) {
        u32 win_offset = (reg - w->range_min) % w->window_len;
        size_t win_residue = w->window_len - win_offset;
        // A block crossing the window's end goes in two parts.
        if (val_count > win_residue) {
            // With window_len 16 and a stride of 1, five values from offset 14 leave a residue of
            // 2: two go out on this page, and the other three start at the next page's first
            // register.
            size_t first = win_residue * map->format.val_bytes;
            int ret = regmap_block_store_locked(map, reg, val, first, noinc);
            if (ret) return ret;
            return regmap_block_store_locked(map, reg + regmap_reg_step(map, (int)win_residue),
                                             (const u8*)val + first, val_len - first, noinc);
        }
        int ret = regmap_select_window(map, &reg, w, noinc ? 1 : (unsigned)val_count);
        if (ret) return ret;
    }
    // Read only after the window selection, which swaps work_buf for a while and then restores it.
    u8* buf = (u8*)map->work_buf;
    map->format.format_reg(buf, regmap_reg_address(map, reg), (u32)map->format.reg_shift);
    set_read_flags(map, buf, map->write_flag_mask);
    size_t head = map->format.reg_bytes + map->format.pad_bytes;
    int ret;
    // Two cases fit work_buf: the value is already in place, put there by bus_raw_write, or it is
    // a single one and is copied behind the header.
    if (val == buf + head || val_count == 1) {
        if (val != buf + head) memcpy(buf + head, val, val_len);
        ret = send_message(map, buf, head + val_len);
    } else {
        ret = -ENOTSUPP;
        // gather_write takes header and values from two places and so saves the copy below. It is
        // passed over for asynchronous writes, which send_message handles.
        if (map->bus && map->bus->gather_write && !map->async)
            ret = map->bus->gather_write(map->bus_context, buf, head, val, val_len);
        // Also taken when the transport itself answers -ENOTSUPP: header and values are then
        // joined in one buffer.
        if (ret == -ENOTSUPP) {
            u8* msg = (u8*)kmalloc(head + val_len, GFP_KERNEL);
            if (!msg) return -ENOMEM;
            memcpy(msg, buf, head);
            memcpy(msg + head, val, val_len);
            ret = send_message(map, msg, head + val_len);
            // Can go as soon as send_message returns, since a queued write is sent from its
            // record's own buffer.
            kfree(msg);
        }
    }
    if (ret && !map->cache_bypass && map->format.parse_val) regcache_drop_span(map, reg, reg);
    return ret;
}

// Builds a map in the order its parts depend on each other: lock, sizes and access rules, read and
// write routines, windows, cache, and last the registration with the device. Failures come back as
// an ERR_PTR, never as null.
regmap* __regmap_init(device* dev, const regmap_transport* bus, void* bus_context,
                      const regmap_setup_record* config, lock_class_key*, const char*) {
    if (!config) return (regmap*)ERR_PTR(-EINVAL);
    regmap* map = (regmap*)kzalloc(sizeof(*map), GFP_KERNEL);
    if (!map) return (regmap*)ERR_PTR(-ENOMEM);
    int ret = 0;
    if (config->name) {
        map->name = in_rodata(config->name) ? config->name : kstrdup(config->name, GFP_KERNEL);
        // A copy, unlike a pointer into read-only data, has to be freed with the map.
        map->name_owned = map->name != config->name;
        if (!map->name) {
            kfree(map);
            return (regmap*)ERR_PTR(-ENOMEM);
        }
    }
    map->dev = dev;
    map->bus = bus;
    map->bus_context = bus_context;
    map->hwlock = -ENODEV;
    spin_lock_init(&map->spin);
    mutex_init(&map->mtx);
    // The built-in lock routines expect the map itself as argument; only a custom lock pair
    // replaces it.
    map->lock_arg = map;
    if (config->disable_locking) {
        map->lock = map->unlock = lock_none;
    } else if (config->lock && config->unlock) {
        map->lock = config->lock;
        map->unlock = config->unlock;
        map->lock_arg = config->lock_arg;
        // With its own lock the config must say whether sleeping under it is allowed.
        // regmap_delay_us goes by this flag.
        map->can_sleep = config->can_sleep;
    } else if (config->use_hwlock) {
        // No hardware spinlock provider on this machine.
        map->lock = map->unlock = lock_none;
    } else if ((bus && bus->fast_io) || config->fast_io) {
        map->lock = lock_spin;
        map->unlock = unlock_spin;
    } else {
        map->lock = lock_mutex;
        map->unlock = unlock_mutex;
        map->can_sleep = true;
    }
    // Follows fast_io alone, whichever lock was picked above.
    map->alloc_flags = (bus && bus->fast_io) || config->fast_io ? GFP_ATOMIC : GFP_KERNEL;

    map->format.reg_bytes = (size_t)DIV_ROUND_UP(config->reg_bits, 8);
    map->format.pad_bytes = (size_t)(config->pad_bits / 8);
    map->format.val_bytes = (size_t)DIV_ROUND_UP(config->val_bits, 8);
    // Rounds the sum of the bits, not each part, so a 7-bit register with a 9-bit value takes 2
    // bytes.
    map->format.buf_size = (size_t)DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
    map->format.reg_shift = config->pad_bits % 8;
    map->reg_shift = config->reg_shift;
    map->reg_base = config->reg_base;
    map->reg_stride = config->reg_stride ? config->reg_stride : 1;
    // A power of two has a single bit set, so stride 4 gives order 2 while stride 6 gives -1,
    // which the flat caches refuse.
    map->reg_stride_order = (map->reg_stride & (map->reg_stride - 1)) ? -1 : __builtin_ctz((unsigned)map->reg_stride);
    // Without a raw read routine there is no way to fetch several values in one transfer.
    map->use_single_read = config->use_single_read || (!config->read && !(bus && bus->read));
    map->use_single_write = config->use_single_write || (!config->write && !(bus && bus->write));
    map->can_multi_write = config->can_multi_write && (config->write || (bus && bus->write));
    map->max_raw_read = bus && bus->max_raw_read ? bus->max_raw_read : config->max_raw_read;
    map->max_raw_write = bus && bus->max_raw_write ? bus->max_raw_write : config->max_raw_write;
    map->max_register = config->max_register;
    // A maximum of 0 normally means not set; max_register_is_0 is how a map with the single
    // register 0 states its limit.
    map->max_register_is_set = config->max_register || config->max_register_is_0;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->writeable_noinc_reg = config->writeable_noinc_reg;
    map->readable_noinc_reg = config->readable_noinc_reg;
    map->wr_table = config->wr_table;
    map->rd_table = config->rd_table;
    map->volatile_table = config->volatile_table;
    map->precious_table = config->precious_table;
    map->wr_noinc_table = config->wr_noinc_table;
    map->rd_noinc_table = config->rd_noinc_table;
    map->reg_default_cb = config->reg_default_cb;
    map->cache_type = config->cache_type;
    init_waitqueue_head(&map->async_waitq);
    INIT_LIST_HEAD(&map->async_list);
    INIT_LIST_HEAD(&map->async_free);
    // zero_flag_mask lets a config ask for masks of zero: without it, two zero masks look unset
    // and the transport's read mask is used.
    if (config->read_flag_mask || config->write_flag_mask || config->zero_flag_mask) {
        map->read_flag_mask = config->read_flag_mask;
        map->write_flag_mask = config->write_flag_mask;
    } else if (bus) {
        map->read_flag_mask = bus->read_flag_mask;
    }
    map->range_tree = RB_ROOT;

    if (config->read || config->write) {
        map->read = config->read;
        map->write = config->write;
        map->reg_update_bits = config->reg_update_bits;
        ret = formats_choose(map, dev, config, nullptr);
    } else if (!bus) {
        map->reg_read = config->reg_read;
        map->reg_write = config->reg_write;
        map->reg_update_bits = config->reg_update_bits;
        // The config's own routines are called directly and get the caller's context; the routines
        // defined above expect the map instead.
        map->reg_ctx = bus_context;
        map->defer_caching = false;
    } else if (bus->read && bus->write) {
        map->read = bus->read;
        map->write = bus->write;
        if (bus->reg_update_bits) map->reg_update_bits = bus_update_bits;
        ret = formats_choose(map, dev, config, bus);
    } else {
        map->reg_read = bus->reg_read ? bus_reg_read_direct : nullptr;
        map->reg_write = bus->reg_write ? bus_reg_write_direct : nullptr;
        map->reg_update_bits = bus->reg_update_bits ? bus_update_bits : nullptr;
        map->reg_ctx = map;
        map->defer_caching = false;
    }
    // Needs max_register and the buffer size from above, and must come before the cache, whose
    // setup may already read from the device.
    if (!ret) ret = window_checks(map, config);
    if (!ret) ret = regcache_setup(map, config);
    if (ret) goto fail;
    if (dev) {
        // The slot is what regmap_of_device later finds. It stores the pointer to the map, not the
        // map.
        auto** slot = (regmap**)__devres_alloc_node(dev_get_regmap_release, sizeof(regmap*), GFP_KERNEL, -1,
                                                    "dev_get_regmap_release");
        if (!slot) {
            // The code at fail does not free the cache: regcache_setup cleans up after its own
            // failures, and this is the one exit after it has succeeded.
            regcache_teardown(map);
            ret = -ENOMEM;
            goto fail;
        }
        *slot = map;
        devres_add(dev, slot);
    }
    return map;

fail:
    windows_free(map);
    kfree(map->work_buf);
    if (map->name_owned) kfree(map->name);
    // A transport marked free_on_exit belongs to the map once setup has come this far, so a
    // failure frees it too.
    if (bus && bus->free_on_exit) kfree(bus);
    kfree(map);
    return (regmap*)ERR_PTR(ret);
}

// As __regmap_init, but the device's managed resources also destroy the map, so the caller must
// not do it again.
regmap* regmap_create_managed(device* dev, const regmap_transport* bus, void* bus_context,
                              const regmap_setup_record* config, lock_class_key* key, const char* lock_name) {
    regmap* map = __regmap_init(dev, bus, bus_context, config, key, lock_name);
    if (IS_ERR(map)) return map;
    int ret = __devm_add_action(dev, devm_regmap_release, map, "devm_regmap_release");
    // If the action cannot be registered nobody would free the map later, so it is destroyed here.
    if (ret) {
        regmap_destroy(map);
        return (regmap*)ERR_PTR(ret);
    }
    return map;
}

// Returns null when the device has no matching map; a null name matches whichever map the search
// reaches first. The map still belongs to its creator.
regmap* regmap_of_device(device* dev, const char* name) {
    auto** slot = (regmap**)devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, (void*)name);
    return slot ? *slot : nullptr;
}

// No access may be running and no asynchronous write may be in flight: only finished records are
// freed here, so callers wait with regmap_wait_async first.
void regmap_destroy(regmap* map) {
    // Done while map->name still exists, because the matching routine compares names.
    if (map->dev) devres_release(map->dev, dev_get_regmap_release, dev_get_regmap_match, (void*)map->name);
    regcache_teardown(map);
    windows_free(map);
    // The context goes before the transport structure, which holds the free_context pointer and
    // may itself be freed below.
    if (map->bus && map->bus->free_context) map->bus->free_context(map->bus_context);
    kfree(map->work_buf);
    while (!list_empty(&map->async_free)) {
        regmap_async* a = list_first_entry(&map->async_free, regmap_async, list);
        list_del(&a->list);
        kfree(a->work_buf);
        kfree(a);
    }
    if (map->name_owned) kfree(map->name);
    kfree(map->patch);
    if (map->bus && map->bus->free_on_exit) kfree(map->bus);
    kfree(map);
}

int regmap_fetch_register(regmap* map, u32 reg, u32* val) {
    // Misaligned registers are refused before taking the lock: with stride 4, register 6 gives
    // -EINVAL.
    if (reg % (u32)map->reg_stride) return -EINVAL;
    map_lock g(map);
    return regmap_fetch_locked(map, reg, val);
}

int regmap_store_register(regmap* map, u32 reg, u32 val) {
    if (reg % (u32)map->reg_stride) return -EINVAL;
    map_lock g(map);
    return regmap_store_locked(map, reg, val);
}

// Holds the lock across both the read and the write, so another user of the map cannot change the
// register in between. changed may be null.
int regmap_modify_bits(regmap* map, u32 reg, u32 mask, u32 val, bool* changed) {
    if (reg % (u32)map->reg_stride) return -EINVAL;
    map_lock g(map);
    return regmap_modify_locked(map, reg, mask, val, changed, false);
}

// Fills val with values in the device's format, either by raw transfers or register by register
// through the cache.
int regmap_block_fetch(regmap* map, u32 reg, void* val, size_t val_len) {
    size_t vb = map->format.val_bytes;
    // The length must be a whole number of values and at least one. Maps without a value size are
    // refused before the division by vb.
    if (!vb || val_len % vb || val_len < vb || reg % (u32)map->reg_stride) return -EINVAL;
    size_t count = val_len / vb;
    map_lock g(map);
    // Raw transfer is used only if no register in the block can come from the cache; one cacheable
    // register sends the whole block down the slower path.
    bool all_volatile = true;
    for (size_t i = 0; i < count && all_volatile; i++)
        all_volatile = regmap_volatile(map, reg + regmap_reg_step(map, (int)i));
    if (all_volatile || map->cache_bypass || !map->cache_ops) {
        // In cache-only mode the device must not be touched, and volatile registers have no cached
        // value to offer.
        if (map->cache_only && !map->cache_bypass) return -EBUSY;
        if (!map->read) return -ENOTSUPP;
        // Splits the transfer to suit the transport: one value at a time, or the raw limit cut to
        // whole values. A limit of 10 bytes with 4-byte values gives chunks of 8, or two
        // registers.
        size_t chunk = map->use_single_read ? vb : (map->max_raw_read && map->max_raw_read < val_len ? ALIGN_DOWN(map->max_raw_read, vb) : val_len);
        // A limit smaller than one value would give 0 and the loop would never advance.
        if (!chunk) chunk = vb;
        for (size_t done = 0; done < val_len; done += chunk) {
            size_t n = min(chunk, val_len - done);
            int ret = regmap_block_fetch_locked(map, reg + regmap_reg_step(map, (int)(done / vb)), (u8*)val + done, n, false);
            if (ret) return ret;
        }
        return 0;
    }
    for (size_t i = 0; i < count; i++) {
        u32 v;
        // Cached registers are answered from memory, and only volatile or missing ones reach the
        // device.
        int ret = regmap_fetch_locked(map, reg + regmap_reg_step(map, (int)i), &v);
        if (ret) return ret;
        // Puts the host integer back into the device's format, so the caller gets the same layout
        // from both paths.
        if (map->format.format_val)
            map->format.format_val((u8*)val + i * vb, v, 0);
        else
            memcpy((u8*)val + i * vb, &v, min(vb, sizeof(v)));
    }
    return 0;
}

// Expects val in the device's format. An empty block is accepted and writes nothing. Chunks before
// a failing one have already been sent.
int regmap_block_store(regmap* map, u32 reg, const void* val, size_t val_len) {
    size_t vb = map->format.val_bytes;
    if (!vb || val_len % vb || reg % (u32)map->reg_stride) return -EINVAL;
    map_lock g(map);
    // The write limit covers the whole message, so address and padding come off first: a limit of
    // 64 with 2 address bytes and 4-byte values leaves 62, cut to 60, or 15 values.
    size_t chunk = map->use_single_write ? vb : (map->max_raw_write ? ALIGN_DOWN(map->max_raw_write - map->format.reg_bytes - map->format.pad_bytes, vb) : val_len);
    if (!chunk) chunk = vb;
    for (size_t done = 0; done < val_len; done += chunk) {
        size_t n = min(chunk, val_len - done);
        int ret = regmap_block_store_locked(map, reg + regmap_reg_step(map, (int)(done / vb)), (const u8*)val + done, n, false);
        if (ret) return ret;
    }
    return 0;
}

namespace {

int regmap_sequence_store_locked(regmap* map, const reg_sequence* regs, int num_regs) {
    // Without multi-write support each entry is an ordinary store followed by its delay, and the
    // first failure ends the sequence.
    if (!map->can_multi_write) {
        for (int i = 0; i < num_regs; i++) {
            int ret = regmap_store_locked(map, regs[i].reg, regs[i].def);
            if (ret) return ret;
            regmap_delay_us(map, regs[i].delay_us);
        }
        return 0;
    }
    // The whole list is checked before anything is cached or sent, so a bad entry leaves the map
    // and the device unchanged.
    for (int i = 0; i < num_regs; i++)
        if (!regmap_writeable(map, regs[i].reg) || regs[i].reg % (u32)map->reg_stride) return -EINVAL;
    if (!map->cache_bypass) {
        for (int i = 0; i < num_regs; i++) {
            int ret = regcache_store(map, regs[i].reg, regs[i].def);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
                return ret;
            }
        }
        // The cache now holds every value, and the delays are skipped, since the device is not
        // involved.
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    // One message can carry the list only if nothing has to happen between the entries, neither a
    // wait nor a page change.
    bool plain = true;
    for (int i = 0; i < num_regs && plain; i++) plain = !regs[i].delay_us && !window_of(map, regs[i].reg);
    // Each entry is a complete address, padding and value: with 1 address byte and 2 value bytes,
    // three registers make a 9-byte message.
    size_t pair = map->format.reg_bytes + map->format.pad_bytes + map->format.val_bytes;
    if (plain) {
        size_t len = pair * (size_t)num_regs;
        if (!len) return -EINVAL;
        u8* buf = (u8*)kzalloc(len, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        for (int i = 0; i < num_regs; i++) {
            u8* p = buf + pair * (size_t)i;
            map->format.format_reg(p, regmap_reg_address(map, regs[i].reg), (u32)map->format.reg_shift);
            p[0] |= (u8)map->write_flag_mask;
            map->format.format_val(p + map->format.reg_bytes + map->format.pad_bytes, regs[i].def, 0);
        }
        int ret = map->write(map->bus_context, buf, len);
        kfree(buf);
        return ret;
    }
    // Groups end at a delay or a change of window page.
    for (int i = 0; i < num_regs; i++) {
        u32 reg = regs[i].reg;
        regmap_window* w = window_of(map, reg);
        if (w) {
            int ret = regmap_select_window(map, &reg, w, 1);
            if (ret) return ret;
        }
        int ret = map->reg_write(map->reg_ctx, reg, regs[i].def);
        if (ret) return ret;
        regmap_delay_us(map, regs[i].delay_us);
    }
    return 0;
}

}  // namespace

// Holds the lock for the whole sequence, delays included, so no other access through the map comes
// in between.
int regmap_sequence_store(regmap* map, const reg_sequence* regs, int num_regs) {
    map_lock g(map);
    return regmap_sequence_store_locked(map, regs, num_regs);
}

// Writes the registers now and remembers them; repeated calls append, and regcache_resync writes
// the full list again before the cached values.
int regmap_install_patch(regmap* map, const reg_sequence* regs, int num_regs) {
    if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs)) return 0;
    auto* p = (reg_sequence*)krealloc(map->patch, sizeof(reg_sequence) * (size_t)(map->patch_regs + num_regs),
                                      GFP_KERNEL);
    // On failure krealloc leaves the old array alone, and map->patch still points to it.
    if (!p) return -ENOMEM;
    memcpy(p + map->patch_regs, regs, sizeof(reg_sequence) * (size_t)num_regs);
    // Recorded before the write, so the patch is replayed later even if writing it fails now.
    map->patch = p;
    map->patch_regs += num_regs;
    int ret;
    {
        map_lock g(map);
        bool bypass = map->cache_bypass;
        // Patch values go to the device only and leave no trace in the cache.
        map->cache_bypass = true;
        map->async = true;
        ret = regmap_sequence_store_locked(map, regs, num_regs);
        map->async = false;
        map->cache_bypass = bypass;
    }
    // After the lock's scope, so that the queued writes have finished by the time the caller goes
    // on.
    regmap_wait_async(map);
    return ret;
}

// Called by a transport as each asynchronous write ends.
void regmap_async_complete(regmap_async* async, int ret) {
    regmap* map = async->map;
    unsigned long flags;
    spin_lock_irqsave(&map->spin, flags);
    // The record and its buffer become free for send_message to reuse, so the transport must be
    // done with both.
    list_move(&async->list, &map->async_free);
    bool empty = list_empty(&map->async_list);
    // Keeps only the first error of a batch, which regmap_wait_async reports and clears.
    if (ret && !map->async_ret) map->async_ret = ret;
    spin_unlock_irqrestore(&map->spin, flags);
    // The emptiness was noted under the spinlock; waiters check the list again themselves, so a
    // write queued in the meantime just keeps them waiting.
    if (empty) wake_up(&map->async_waitq);
}

// Waits until no asynchronous write is in flight and returns the first error since the last wait.
int regmap_wait_async(regmap* map) {
    // Without async_write nothing is ever queued, so there is nothing to wait for.
    if (!map->bus || !map->bus->async_write) return 0;
    wait_event(map->async_waitq, ({
                   unsigned long flags;
                   spin_lock_irqsave(&map->spin, flags);
                   bool empty = list_empty(&map->async_list);
                   spin_unlock_irqrestore(&map->spin, flags);
                   empty;
               }));
    unsigned long flags;
    spin_lock_irqsave(&map->spin, flags);
    int ret = map->async_ret;
    // Reset with the read, under the lock, so that an error is reported once and not blamed on a
    // later batch.
    map->async_ret = 0;
    spin_unlock_irqrestore(&map->spin, flags);
    return ret;
}

// Precomputes shift and mask so that each access is a simple mask and shift. The field keeps a
// pointer to the map, which must outlive it.
void regmap_bitfield_setup(regmap_bitfield* field, regmap* map, const regmap_field_desc* desc) {
    u32 bits = desc->msb - desc->lsb + 1;
    // lsb 4 and msb 7 give 4 bits and mask 0xf0. A full 32-bit field is handled apart because
    // shifting 1u by 32 is undefined, and a reversed pair yields an empty mask, which is warned
    // about below.
    u32 mask = desc->msb < desc->lsb ? 0 : (bits >= 32 ? ~0u : ((1u << bits) - 1)) << desc->lsb;
    field->map = map;
    field->reg = desc->reg;
    field->shift = desc->lsb;
    field->mask = mask;
    field->id_size = desc->id_size;
    field->id_offset = desc->id_offset;
    WARN_ONCE(!mask, "invalid empty mask defined\n");
}

int regmap_bitfield_fetch(regmap_bitfield* field, u32* val) {
    u32 v;
    int ret = regmap_fetch_register(field->map, field->reg, &v);
    // With mask 0xf0 and shift 4, a register value of 0xabcd gives 0xc. *val is left alone when
    // the read fails.
    if (!ret) *val = (v & field->mask) >> field->shift;
    return ret;
}

// The value is given unshifted; bits that do not fit the field are cut off by the mask, so
// neighbouring fields keep their contents.
int regmap_bitfield_store(regmap_bitfield* field, u32 val) {
    return regmap_modify_bits(field->map, field->reg, field->mask, val << field->shift, nullptr);
}
