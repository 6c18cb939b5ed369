// The device-tree operations and the choice of tree, on the console's own
// tree compiled by dtc without padding.
#include <libfdt.h>

#include "shims.h"

#include <orvex/string.h>

namespace {

alignas(8) char loader[16384];

// The test's stand-in for mapped RAM: the loader buffer only.
addr_range loader_ram(unsigned long size = sizeof(loader)) {
    return addr_range{u32(uintptr_t(loader)), u32(size)};
}

void* tree() { return reinterpret_cast<void*>(dt_ops.finalize()); }

void open_console_tree() {
    fresh_heap();
    memcpy(loader, fixture_wii_dtb, wii_dtb_size());
    addr_range r = loader_ram();
    fdt_init_from_loader(loader, 0, 0, &r, 1);
    CHECK(dt_ops.finddevice != nullptr);
}

}  // namespace

TEST(fdt, loader_tree_choice) {
    heap_end = u32(uintptr_t(wrapper_area)) + sizeof(wrapper_area);
    struct choice_case {
        u32 offset;        // of the tree in the loader buffer
        u32 ram;           // bytes of "mapped RAM" from the buffer's start
        unsigned long r5;
        bool taken;
    };
    const u32 size = wii_dtb_size();
    const choice_case cases[] = {
        {0, sizeof(loader), 0, true},
        {8, sizeof(loader), 0, true},
        {4, sizeof(loader), 0, false},          // 4 but not 8 byte aligned
        {0, sizeof(loader), 1, false},          // r5 not 0
        {0, size - 1, 0, false},                // runs past the end of its range
        {sizeof(loader) - 32, sizeof(loader), 0, false},  // no room for a header
    };
    for (const auto& c : cases) {
        fresh_heap();
        memset(loader, 0, sizeof(loader));
        if (c.offset + size <= sizeof(loader)) memcpy(loader + c.offset, fixture_wii_dtb, size);
        addr_range r = loader_ram(c.ram);
        fdt_init_from_loader(loader + c.offset, 0, c.r5, &r, 1);
        CHECK_EQ(fdt_loader_tree() == loader + c.offset, c.taken);
    }
    // Not a tree at all.
    fresh_heap();
    memset(loader, 0, sizeof(loader));
    addr_range r = loader_ram();
    fdt_init_from_loader(loader, 0, 0, &r, 1);
    CHECK(fdt_loader_tree() != loader);
    CHECK(dt_ops.finddevice("/hollywood/exi@d006800") != nullptr);  // the carried tree
}

TEST(fdt, loader_tree_inside_the_wrapper_is_refused) {
    heap_end = u32(uintptr_t(wrapper_area)) + sizeof(wrapper_area);
    fresh_heap();
    char* inside = wrapper_area + 1024;
    memcpy(inside, fixture_wii_dtb, wii_dtb_size());
    addr_range r{u32(uintptr_t(wrapper_area)), sizeof(wrapper_area)};
    fdt_init_from_loader(inside, 0, 0, &r, 1);
    CHECK(fdt_loader_tree() != inside);
    CHECK(fdt_loader_note() != nullptr);
}

TEST(fdt, properties_nodes_and_packing) {
    open_console_tree();
    void* chosen = dt_ops.finddevice("/chosen");
    CHECK(chosen != nullptr);
    CHECK(dt_ops.finddevice("/nonexistent") == nullptr);

    char buf[512];
    int len = dt_ops.getprop(chosen, "bootargs", buf, sizeof(buf));
    CHECK_EQ(len, int(strlen(buf) + 1));
    CHECK(strncmp(buf + 61, "      oops=panic", 16) == 0);  // runs of spaces kept
    CHECK_EQ(dt_ops.getprop(chosen, "nothing", buf, sizeof(buf)), -1);
    CHECK_EQ(dt_ops.getprop(chosen, "bootargs", buf, 4), len);  // full length, 4 bytes copied

    // Larger than the free space: the buffer grows in whole KiB.
    static char big[3000];
    memset(big, 'b', sizeof(big) - 1);
    CHECK_EQ(dt_ops.setprop(chosen, "bootargs", big, sizeof(big)), 0);
    CHECK_EQ(dt_ops.getprop(chosen, "bootargs", buf, sizeof(buf)), int(sizeof(big)));

    void* node = dt_ops.create_node(nullptr, "extra");
    CHECK(node != nullptr);
    CHECK(dt_ops.get_path(node, buf, sizeof(buf)) == buf);
    CHECK_STREQ(buf, "/extra");
    CHECK_EQ(dt_ops.get_parent(node), dt_ops.finddevice("/"));
    CHECK_EQ(dt_ops.del_node(node), 0);
    CHECK(dt_ops.finddevice("/extra") == nullptr);

    void* exi = dt_ops.find_node_by_compatible(nullptr, "nintendo,flipper-exi");
    CHECK(exi != nullptr);
    CHECK(dt_ops.find_node_by_compatible(exi, "nintendo,flipper-exi") == nullptr);
    void* mem = dt_ops.find_node_by_prop_value(nullptr, "device_type", "memory", 7);
    CHECK_EQ(mem, dt_ops.finddevice("/memory@0"));

    void* t = tree();
    CHECK_EQ(fdt_check_header(t), 0);
    // Packed: no free space is left between the blocks and the end.
    CHECK_EQ(fdt_totalsize(t), fdt_off_dt_strings(t) + fdt_size_dt_strings(t));
}

TEST(fdt, reserved_ranges) {
    open_console_tree();
    struct reserved_case {
        u64 start, size;
        int reserved;
    };
    const reserved_case cases[] = {
        {0x10000000, 0x4000, 1},      // exactly the first entry
        {0x10001000, 0x1000, 1},      // inside it
        {0x10000000, 0x4001, 0},      // one byte more
        {0x01800000, 0x0e800000, 1},  // the hole
        {0x13400000, 0x00c00000, 0},  // the top of MEM2 is not reserved
        {0x01800000, 0, 0},           // size 0
        {0x0f000000, 0x02000000, 0},  // spans two entries: no single one covers it
    };
    for (const auto& c : cases) CHECK_EQ(fdt_range_is_reserved(c.start, c.size), c.reserved);
    CHECK_EQ(fdt_wrapper_add_reservation(0x13400000, 0x00c00000), 0);
    CHECK_EQ(fdt_range_is_reserved(0x13400000, 0x00c00000), 1);
    CHECK_EQ(fdt_range_is_reserved(0x13800000, 0x00800000), 1);
    CHECK_EQ(fdt_check_header(tree()), 0);
}

TEST(fdt, no_room_to_grow_halts) {
    open_console_tree();
    console_reset();
    CHECK(halts([] {
        static char huge[9u << 20];
        dt_ops.setprop(dt_ops.finddevice("/chosen"), "huge", huge, sizeof(huge));
    }));
    CHECK(console_has("Couldn't find "));
    CHECK(console_has(" bytes to expand device tree\n\r"));
}
