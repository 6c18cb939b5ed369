// Register maps against a small device model: packed and byte-ordered
// formats, access rules, windows behind a page selector, the cache modes
// and resynchronisation.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/regmap.h>
#include <orvex/string.h>

#include "internal.h"

namespace {

// A device with 32 byte-wide registers behind 16-bit addresses; every
// message is kept.
struct model {
    // Valid indexes are 0 to 31. Both callbacks check the bound for each byte: a write past it is
    // dropped and a read past it gives zero.
    u8 regs[32];
    // Holds at most the first 16 bytes of the latest message, while last_len keeps the full length
    // and so can be larger than this array.
    u8 last[16];
    size_t last_len;
    // These count callback calls, not registers: four registers sent in one message add one to
    // writes. The tests rely on this to tell a grouped or skipped transfer from single ones.
    int writes, reads;
    u32 last_read_reg;
};
model dev_model;

// Takes the first two bytes as a big-endian register address and stores the rest in consecutive
// registers, so {0x00, 0x04, 0x44, 0x45} sets registers 4 and 5. A message shorter than two bytes
// is recorded but changes no register.
int model_write(void* ctx, const void* data, size_t len) {
    model* m = (model*)ctx;
    const u8* b = (const u8*)data;
    memcpy(m->last, b, min(len, sizeof(m->last)));
    m->last_len = len;
    m->writes++;
    if (len >= 2) {
        u32 reg = (u32)b[0] << 8 | b[1];
        for (size_t i = 2; i < len && reg < 32; i++, reg++) m->regs[reg] = b[i];
    }
    return 0;
}

// Decodes the address as model_write does, then fills the caller's buffer from consecutive
// registers. The length of the address buffer is ignored, so it must hold at least two bytes.
int model_read(void* ctx, const void* reg_buf, size_t, void* val, size_t val_len) {
    model* m = (model*)ctx;
    const u8* r = (const u8*)reg_buf;
    u32 reg = (u32)r[0] << 8 | r[1];
    m->reads++;
    m->last_read_reg = reg;
    for (size_t i = 0; i < val_len; i++) ((u8*)val)[i] = reg + i < 32 ? m->regs[reg + i] : 0;
    return 0;
}

const regmap_transport model_bus = {.write = model_write, .read = model_read};

regmap_setup_record base_config() {
    regmap_setup_record c = {};
    c.reg_bits = 16;
    c.val_bits = 8;
    return c;
}

}  // namespace

KTEST(regmap, formats_on_the_wire) {
    // The narrow formats share bits between register and value: 7/9 packs 5 << 9 | 0x1ff = 0x0bff,
    // 4/12 packs 3 << 12 | 0xabc = 0x3abc, and 2/6 packs 2 << 6 | 0x15 = 0x95 into a single byte.
    static const struct {
        int reg_bits, val_bits, val_endian;
        u32 reg, val;
        size_t len;
        u8 bytes[4];
    } cases[] = {
        {7, 9, 0, 5, 0x1ff, 2, {0x0b, 0xff}},
        {4, 12, 0, 3, 0xabc, 2, {0x3a, 0xbc}},
        {2, 6, 0, 2, 0x15, 1, {0x95}},
        {8, 16, REGMAP_ENDIAN_LITTLE, 0x20, 0x1234, 3, {0x20, 0x34, 0x12}},
        {8, 16, REGMAP_ENDIAN_BIG, 0x20, 0x1234, 3, {0x20, 0x12, 0x34}},
        {8, 24, 0, 0x01, 0x123456, 4, {0x01, 0x12, 0x34, 0x56}},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that the write count of one below covers this case alone.
        dev_model = {};
        regmap_setup_record config = {};
        config.reg_bits = c.reg_bits;
        config.val_bits = c.val_bits;
        config.val_format_endian = c.val_endian;
        regmap* map = __regmap_init(nullptr, &model_bus, &dev_model, &config, nullptr, nullptr);
        KT_ASSERT(!IS_ERR(map));
        KT_CHECK_EQ(regmap_store_register(map, c.reg, c.val), 0);
        KT_CHECK_EQ(dev_model.writes, 1);
        KT_CHECK_EQ(dev_model.last_len, c.len);
        // Only the raw message counts here. The model still reads two address bytes, so {0x20,
        // 0x34, 0x12} looks to it like register 0x2034 and nothing is stored.
        KT_CHECK(!memcmp(dev_model.last, c.bytes, c.len));
        regmap_destroy(map);
    }
    // Packed layouts need big-endian order; unknown widths are refused.
    regmap_setup_record bad = {};
    bad.reg_bits = 7;
    bad.val_bits = 9;
    bad.val_format_endian = REGMAP_ENDIAN_LITTLE;
    KT_CHECK_EQ(PTR_ERR(__regmap_init(nullptr, &model_bus, &dev_model, &bad, nullptr, nullptr)), (long)-EINVAL);
    bad = {};
    bad.reg_bits = 12;
    bad.val_bits = 12;
    KT_CHECK_EQ(PTR_ERR(__regmap_init(nullptr, &model_bus, &dev_model, &bad, nullptr, nullptr)), (long)-EINVAL);
    KT_CHECK_EQ(PTR_ERR(__regmap_init(nullptr, &model_bus, &dev_model, nullptr, nullptr, nullptr)), (long)-EINVAL);
}

KTEST(regmap, access_rules_and_bits) {
    dev_model = {};
    regmap_setup_record config = base_config();
    config.reg_stride = 4;
    config.max_register = 0x10;
    regmap* map = __regmap_init(nullptr, &model_bus, &dev_model, &config, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(map));
    u32 v;
    // The two refusals differ: 3 is not a multiple of the stride of 4 and gives -EINVAL, while
    // 0x14 is aligned but above max_register and gives -EIO.
    KT_CHECK_EQ(regmap_fetch_register(map, 3, &v), -EINVAL);
    KT_CHECK_EQ(regmap_fetch_register(map, 0x14, &v), -EIO);
    KT_CHECK_EQ(regmap_store_register(map, 0x14, 1), -EIO);
    dev_model.regs[8] = 0xf0;
    bool changed;
    // Only the bits under the mask change: 0xf0 with bits 2 and 3 replaced by 0x04 becomes 0xf4.
    // Repeating the call finds the value already there, so it reports no change and sends no
    // write.
    KT_CHECK_EQ(regmap_modify_bits(map, 8, 0x0c, 0x04, &changed), 0);
    KT_CHECK(changed);
    KT_CHECK_EQ(dev_model.regs[8], 0xf4);
    int writes = dev_model.writes;
    KT_CHECK_EQ(regmap_modify_bits(map, 8, 0x0c, 0x04, &changed), 0);
    KT_CHECK(!changed);
    KT_CHECK_EQ(dev_model.writes, writes);
    regmap_bitfield field;
    // Register 8, bits 4 to 7: the mask is 0xf0, and the 0xf4 left by the update above reads back
    // shifted down as 0xf.
    const regmap_field_desc desc = {8, 4, 7, 0, 0};
    regmap_bitfield_setup(&field, map, &desc);
    KT_CHECK_EQ(field.mask, 0xf0u);
    KT_CHECK_EQ(regmap_bitfield_fetch(&field, &v), 0);
    KT_CHECK_EQ(v, 0xfu);
    KT_CHECK_EQ(regmap_install_patch(map, nullptr, 0), 0);
    regmap_destroy(map);
}

KTEST(regmap, windows) {
    dev_model = {};
    // Registers 0x100 to 0x1ff are reached through 16 device registers starting at 0x10, with the
    // page number in the low four bits of register 0.
    static const regmap_window_setup range = {"paged", 0x100, 0x1ff, 0x00, 0x0f, 0, 0x10, 16};
    regmap_setup_record config = base_config();
    config.max_register = 0x1ff;
    config.ranges = &range;
    config.num_ranges = 1;
    regmap* map = __regmap_init(nullptr, &model_bus, &dev_model, &config, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(map));
    dev_model.regs[0x13] = 0x5a;
    u32 v = 0;
    // 0x123 lies 0x23 into the range: page 2, offset 3. So 2 goes to the selector and the read
    // lands on 0x10 + 3 = 0x13.
    KT_CHECK_EQ(regmap_fetch_register(map, 0x123, &v), 0);
    KT_CHECK_EQ(dev_model.regs[0], 2);
    KT_CHECK_EQ(dev_model.last_read_reg, 0x13u);
    KT_CHECK_EQ(v, 0x5au);
    // Twenty registers from 0x100: sixteen on page 0, the rest on page 1.
    u8 block[20];
    for (int i = 0; i < 20; i++) block[i] = (u8)(0x80 + i);
    dev_model.writes = 0;
    // The model keeps no separate pages, so page 1 overwrites the start of page 0. Registers 0x10
    // to 0x13 end as 0x90 to 0x93, while 0x1f still has 0x8f from the first sixteen.
    KT_CHECK_EQ(regmap_block_store(map, 0x100, block, sizeof(block)), 0);
    KT_CHECK_EQ(dev_model.regs[0], 1);
    KT_CHECK_EQ(dev_model.regs[0x10], 0x90);
    KT_CHECK_EQ(dev_model.regs[0x13], 0x93);
    KT_CHECK_EQ(dev_model.regs[0x1f], 0x8f);
    regmap_destroy(map);

    // A range reaching past the highest register is refused.
    static const regmap_window_setup wide = {"wide", 0x100, 0x2ff, 0x00, 0x0f, 0, 0x10, 16};
    config.ranges = &wide;
    KT_CHECK_EQ(PTR_ERR(__regmap_init(nullptr, &model_bus, &dev_model, &config, nullptr, nullptr)), (long)-EINVAL);
}

KTEST(regmap, cache_modes_and_resync) {
    dev_model = {};
    static const reg_default defaults[] = {{1, 0x11}, {2, 0x22}, {3, 0x33}};
    regmap_setup_record config = base_config();
    config.max_register = 31;
    config.cache_type = REGCACHE_FLAT_S;
    config.reg_defaults = defaults;
    config.num_reg_defaults = 3;
    regmap* map = __regmap_init(nullptr, &model_bus, &dev_model, &config, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(map));
    u32 v;
    // Register 9 has no default and was never accessed, so the cache has no entry for it. Register
    // 2 is answered from its default without a device read.
    KT_CHECK_EQ(regcache_fetch(map, 9, &v), -ENOENT);
    KT_CHECK_EQ(regmap_fetch_register(map, 2, &v), 0);
    KT_CHECK_EQ(v, 0x22u);
    KT_CHECK_EQ(dev_model.reads, 0);

    // Cache-only: the write is remembered and the device left alone.
    regcache_set_only(map, true);
    KT_CHECK_EQ(regmap_store_register(map, 2, 0x99), 0);
    KT_CHECK_EQ(regmap_store_register(map, 5, 0x55), 0);
    KT_CHECK_EQ(dev_model.writes, 0);
    KT_CHECK(map->cache_dirty);
    // Must come before the resync, whose writes have to reach the device.
    regcache_set_only(map, false);

    // After a reset to defaults only the registers off their default go.
    regcache_mark_reset(map);
    // Register 2 holds 0x99 against a default of 0x22, and 5 has no default, so both are sent.
    // Registers 1 and 3 still equal their defaults and are skipped, which is why regs[1] keeps the
    // model's zero.
    KT_CHECK_EQ(regcache_resync(map), 0);
    KT_CHECK_EQ(dev_model.writes, 2);
    KT_CHECK_EQ(dev_model.regs[2], 0x99);
    KT_CHECK_EQ(dev_model.regs[5], 0x55);
    KT_CHECK_EQ(dev_model.regs[1], 0);
    KT_CHECK(!map->cache_dirty);
    regmap_destroy(map);

    // No cache with defaults: bypassed.
    config.cache_type = REGCACHE_NONE;
    map = __regmap_init(nullptr, &model_bus, &dev_model, &config, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(map));
    KT_CHECK(map->cache_bypass);
    regmap_destroy(map);
}

KTEST(regmap, managed_and_found_by_name) {
    device dev{};
    dev.init_name = "ktregmap";
    // The device lives on the stack, so its release has nothing to free.
    dev.release = [](device*) {};
    KT_ASSERT(device_register(&dev) == 0);
    regmap_setup_record config = base_config();
    config.name = "ctl";
    regmap* map = regmap_create_managed(&dev, &model_bus, &dev_model, &config, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(map));
    KT_CHECK(regmap_of_device(&dev, "ctl") == map);
    // A null name finds the map although it was registered as "ctl"; a name that differs finds
    // none.
    KT_CHECK(regmap_of_device(&dev, nullptr) == map);
    KT_CHECK(!regmap_of_device(&dev, "other"));
    // Draining by hand while the device is still registered lets the test see that the lookup
    // fails once the managed map is gone.
    KT_CHECK_EQ(devres_drain_device(&dev), 2);
    KT_CHECK(!regmap_of_device(&dev, nullptr));
    device_unregister(&dev);
}

KTEST(regmap, rbtree_blocks_and_block_resync) {
    regmap_setup_record config = {};
    config.reg_bits = 16;
    config.val_bits = 32;
    config.max_register = 0x1f;
    config.cache_type = REGCACHE_RBTREE;
    // Registers 2 to 4 form one block first. A register close to it joins the block, as 10 and 0
    // do, while 12 is far enough away to start a second one.
    static const struct {
        u32 reg;
        size_t blocks;
    } cases[] = {{10, 1}, {12, 2}, {0, 1}};
    for (const auto& c : cases) {
        regmap* map = __regmap_init(nullptr, &model_bus, &dev_model, &config, nullptr, nullptr);
        KT_ASSERT(!IS_ERR(map));
        regcache_set_only(map, true);
        for (u32 r = 2; r <= 4; r++) KT_CHECK_EQ(regmap_store_register(map, r, 0x100 + r), 0);
        KT_CHECK_EQ(regcache_rbtree_block_count(map), 1u);
        KT_CHECK_EQ(regmap_store_register(map, c.reg, 0xabcd), 0);
        KT_CHECK_EQ(regcache_rbtree_block_count(map), c.blocks);
        u32 v = 0;
        KT_CHECK_EQ(regmap_fetch_register(map, c.reg, &v), 0);
        KT_CHECK_EQ(v, 0xabcdu);
        KT_CHECK_EQ(regmap_fetch_register(map, 3, &v), 0);
        KT_CHECK_EQ(v, 0x103u);
        // With register 0 added the block spans 0 to 4, yet 1 was never written, so a gap inside a
        // block must still count as absent.
        KT_CHECK_EQ(regcache_fetch(map, 1, &v), -ENOENT);
        regmap_destroy(map);
    }
    // Present neighbours are written back as one block.
    dev_model = {};
    config.val_bits = 8;
    regmap* map = __regmap_init(nullptr, &model_bus, &dev_model, &config, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(map));
    regcache_set_only(map, true);
    for (u32 r = 4; r <= 7; r++) KT_CHECK_EQ(regmap_store_register(map, r, 0x40 + r), 0);
    regcache_set_only(map, false);
    KT_CHECK_EQ(regcache_resync(map), 0);
    KT_CHECK_EQ(dev_model.writes, 1);
    // Two address bytes plus one byte for each of registers 4 to 7.
    KT_CHECK_EQ(dev_model.last_len, 6u);
    KT_CHECK_EQ(dev_model.regs[7], 0x47);
    regmap_destroy(map);
}
