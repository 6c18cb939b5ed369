// NVMEM: the console's OTP as "wii-otp0", its read routine's control
// words, and the framework's cells, keep-out regions and files on a
// memory of the test's own.
#include <orvex/nvmem.h>

#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernfs.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "nintendo-otp.h"

namespace {

u16 file_mode(kobject* kobj, const char* dir, const char* name) {
    kernfs_node* parent = kobj->sd;
    kernfs_node* sub = dir ? kernfs_lookup_child_ref(parent, dir, nullptr) : nullptr;
    if (dir && !sub) return 0xffff;
    kernfs_node* kn = kernfs_lookup_child_ref(sub ? sub : parent, name, nullptr);
    if (sub) kernfs_put(sub);
    if (!kn) return 0xffff;
    u16 mode = kn->mode & 07777;
    kernfs_put(kn);
    return mode;
}

u8 ram[64];
int ram_read(void*, unsigned int offset, void* val, size_t bytes) {
    memcpy(val, ram + offset, bytes);
    return 0;
}

void no_release(device*) {}

}  // namespace

KTEST(nvmem, otp_is_a_root_only_read_only_provider) {
    KT_ASSERT(ktest_mount_sysfs());
    device* dev = bus_find_device(&nvmem_bus, nullptr, "wii-otp0", device_match_name);
    KT_ASSERT(dev != nullptr);
    nvmem_provider* otp = container_of(dev, nvmem_provider, dev);
    KT_CHECK_EQ(otp->size, 128u);
    KT_CHECK(otp->read_only && otp->root_only);
    KT_CHECK_EQ(file_mode(&dev->kobj, nullptr, "nvmem"), 0400);
    KT_CHECK_EQ(file_mode(&dev->kobj, nullptr, "force_ro"), 0xffff);
    char buf[256];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/nvmem/devices/wii-otp0/type", buf, sizeof(buf)), 4l);
    KT_CHECK_STREQ(buf, "OTP\n");
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/nvmem/devices/wii-otp0/nvmem", buf, sizeof(buf), 2), (long)-EINVAL);
    u8 image[512];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/nvmem/devices/wii-otp0/nvmem", (char*)image, sizeof(image)), 128l);
    u8 direct[128];
    KT_CHECK_EQ(nvmem_raw_read(otp, 0, direct, sizeof(direct)), 0);
    KT_CHECK(!memcmp(image, direct, sizeof(direct)));
    // A read of the whole memory at once.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/nvmem/devices/wii-otp0/nvmem", (char*)image, sizeof(image), 256), 128l);
    // The image as hex, for the boot test that hands the model its own.
    char hex[257];
    for (int i = 0; i < 128; i++) snprintf(hex + 2 * i, 3, "%02x", image[i]);
    pr_info("nvmem: wii-otp0 image %s\n", hex);
    put_device(dev);
}

KTEST(nvmem, otp_control_words) {
    static const struct {
        unsigned int addr;
        u32 control;
    } cases[] = {
        {0x00, 0x80000000}, {0x04, 0x80000001}, {0x7c, 0x8000001f}, {0x80, 0x80000100}, {0x3fc, 0x8000071f},
    };
    u32 regs[2] = {0, 0x12345678};
    nintendo_otp_priv priv = {(u8*)regs};
    for (const auto& c : cases) {
        u32 word = 0;
        KT_CHECK_EQ(nintendo_otp_reg_read(&priv, c.addr, &word, 4), 0);
        KT_CHECK_EQ(regs[0], c.control);
        KT_CHECK_EQ(word, 0x12345678u);
    }
}

KTEST(nvmem, cells_keepouts_and_lookups) {
    KT_ASSERT(ktest_mount_sysfs());
    device parent{};
    parent.init_name = "ktnvmem";
    parent.release = no_release;
    KT_ASSERT(device_register(&parent) == 0);
    for (int i = 0; i < 64; i++) ram[i] = (u8)(0x10 + i);
    ram[0] = 0xa5;
    ram[1] = 0x3c;
    ram[2] = 0x96;

    nvmem_provider_config bad = {};
    bad.reg_read = ram_read;
    KT_CHECK_EQ(PTR_ERR(nvmem_register_device(&bad)), (long)-EINVAL);

    static const nvmem_cell_desc cells[] = {
        {"nibble", 0, 0, 1, 4, 4, nullptr, nullptr, nullptr},
        {"field", 0, 0, 3, 12, 8, nullptr, nullptr, nullptr},
        {"mac", 8, 0, 6, 0, 0, nullptr, nullptr, nullptr},
    };
    static const nvmem_keepout keep[] = {{16, 20, 0xee}};
    nvmem_provider_config config = {};
    config.dev = &parent;
    config.name = "ktnv";
    config.id = NVMEM_DEVID_NONE;
    config.cells = cells;
    config.ncells = 3;
    config.keepout = keep;
    config.nkeepout = 1;
    config.root_only = true;
    config.word_size = 1;
    config.stride = 4;
    config.size = 64;
    config.reg_read = ram_read;
    nvmem_provider* nv = nvmem_register_device(&config);
    KT_ASSERT(!IS_ERR(nv));
    KT_CHECK_STREQ(dev_name(&nv->dev), "ktnv");
    KT_CHECK(nv->read_only);

    // A cell off the stride is refused with its message.
    ktest_log_text seen[] = {{"cell odd unaligned to nvmem stride 4", 0}};
    ktest_log_watch(seen, 1);
    nvmem_cell_desc odd = {"odd", 2, 0, 1, 0, 0, nullptr, nullptr, nullptr};
    KT_CHECK_EQ(nvmem_cell_add(nv, &odd), -EINVAL);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);

    // The cells' files are root-only like the memory itself.
    KT_CHECK_EQ(file_mode(&nv->dev.kobj, nullptr, "nvmem"), 0400);
    KT_CHECK_EQ(file_mode(&nv->dev.kobj, "cells", "nibble@0,4"), 0400);
    KT_CHECK_EQ(file_mode(&nv->dev.kobj, "cells", "field@0,c"), 0400);
    char buf[256];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktnvmem/ktnv/cells/mac@8,0", buf, sizeof(buf)), 6l);
    KT_CHECK(!memcmp(buf, ram + 8, 6));

    // Bit fields come out at bit 0; keep-out regions read as their fill.
    static nvmem_cell_lookup lookups[] = {
        {"ktnv", "nibble", "ktnvmem", "n", {}},
        {"ktnv", "field", "ktnvmem", "f", {}},
        {"ktnv-missing", "x", "ktnvmem", "later", {}},
        {"ktnv", "nope", "ktnvmem", "unknown", {}},
    };
    nvmem_add_cell_lookups(lookups, 4);
    static const struct {
        const char* id;
        size_t len;
        u8 bytes[3];
    } reads[] = {
        {"n", 1, {0x0a}},
        {"f", 3, {0x63, 0x00, 0x00}},
    };
    for (const auto& r : reads) {
        nvmem_cell_handle* cell = nvmem_cell_get(&parent, r.id);
        KT_ASSERT(!IS_ERR(cell));
        size_t len = 0;
        u8* v = (u8*)nvmem_cell_read(cell, &len);
        KT_ASSERT(!IS_ERR(v));
        KT_CHECK_EQ(len, r.len);
        KT_CHECK(!memcmp(v, r.bytes, r.len));
        kfree(v);
        nvmem_cell_put(cell);
    }
    KT_CHECK_EQ(PTR_ERR(nvmem_cell_get(&parent, "later")), (long)-EPROBE_DEFER);
    KT_CHECK_EQ(PTR_ERR(nvmem_cell_get(&parent, "unknown")), (long)-ENOENT);
    KT_CHECK_EQ(PTR_ERR(nvmem_cell_get(&parent, "absent")), (long)-ENOENT);
    nvmem_del_cell_lookups(lookups, 4);
    u8 span[8];
    KT_CHECK_EQ(nvmem_raw_read(nv, 14, span, 8), 0);
    static const u8 want[8] = {0x1e, 0x1f, 0xee, 0xee, 0xee, 0xee, 0x24, 0x25};
    KT_CHECK(!memcmp(span, want, 8));

    // Keep-out regions that overlap are refused.
    static const nvmem_keepout overlap[] = {{8, 16, 0}, {12, 20, 0}};
    config.name = "ktnv-bad";
    config.keepout = overlap;
    config.nkeepout = 2;
    config.ncells = 0;
    KT_CHECK_EQ(PTR_ERR(nvmem_register_device(&config)), (long)-ERANGE);

    nvmem_unregister_device(nv);
    KT_CHECK(!bus_find_device(&nvmem_bus, nullptr, "ktnv", device_match_name));
    device_unregister(&parent);
}
