// Early flat-tree reads on a copy of the fixture blob with properties set
// by libfdt, and the console's reserved regions bound to devices.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/initrd.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/of_flat.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <libfdt.h>
#include <of_ktest_data.h>

namespace {

// Runs with a writable copy of the fixture as the boot blob.
struct flat_fixture {
    // These globals describe the boot blob, so the member initialisers copy them before the
    // constructor body runs, and the destructor can put them back for whatever runs later.
    const void* saved_blob = boot_fdt_blob;
    u32 saved_crc = boot_fdt_crc;
    int saved_ac = of_flat_addr_cells, saved_sc = of_flat_size_cells;
    phys_addr_t saved_start = initrd_start_phys, saved_end = initrd_end_phys;
    bool saved_below = initrd_below_start_ok;
    void* blob;
    explicit flat_fixture(int room) {
        // The copy gets room spare bytes, and fdt_open_into raises its total size to match.
        // Without that slack the fdt_setprop calls in a case would fail for lack of space.
        blob = kmalloc(fdt_totalsize(of_fixture_dtb) + room, GFP_KERNEL);
        fdt_open_into(of_fixture_dtb, blob, fdt_totalsize(of_fixture_dtb) + room);
    }
    ~flat_fixture() {
        // The globals go back before kfree, so boot_fdt_blob does not point at the freed copy.
        boot_fdt_blob = saved_blob;
        boot_fdt_crc = saved_crc;
        of_flat_addr_cells = saved_ac;
        of_flat_size_cells = saved_sc;
        initrd_start_phys = saved_start;
        initrd_end_phys = saved_end;
        initrd_below_start_ok = saved_below;
        kfree(blob);
    }
};

}  // namespace

KTEST(of_flat, blob_reads_and_chosen) {
    flat_fixture f(4096);
    void* b = f.blob;
    int chosen = fdt_path_offset(b, "/chosen");
    // This makes 2099 letters and a terminator, chosen to overflow the command-line buffer so that
    // the cut can be checked. It is static to keep the array off the kernel stack.
    static char longargs[2100];
    memset(longargs, 'a', sizeof(longargs) - 1);
    longargs[sizeof(longargs) - 1] = 0;
    KT_ASSERT(!fdt_setprop_string(b, chosen, "bootargs", longargs));
    // The start lies above the end on purpose. The first chosen scan must leave both globals at 0;
    // later only the end is raised to 0x3000, and the same start becomes valid.
    KT_ASSERT(!fdt_setprop_u32(b, chosen, "orvex,initrd-start", 0x2000));
    KT_ASSERT(!fdt_setprop_u32(b, chosen, "orvex,initrd-end", 0x1000));
    u32 seed = 0x12345678;
    KT_ASSERT(!fdt_setprop(b, chosen, "rng-seed", &seed, 4));
    // Looked up only after the edits to /chosen, because growing a node shifts the offsets of
    // whatever follows it in the blob.
    int mem = fdt_path_offset(b, "/memory@0");
    // With one address and one size cell an entry takes 8 bytes. These 12 bytes are not a whole
    // number of entries, so the reader must return null and a count of 0.
    u32 odd[3] = {0, 0, 0};
    KT_ASSERT(!fdt_setprop(b, mem, "odd-list", odd, sizeof(odd)));

    KT_CHECK(!of_flat_verify(nullptr, 0));
    // A successful verify installs the blob and sets the root cell counts. The of_flat calls below
    // take bare node offsets and read through that installed blob, so they must come after it.
    KT_ASSERT(of_flat_verify(b, 0x1234000));
    KT_CHECK(boot_fdt_blob == b);
    KT_CHECK_EQ(of_flat_addr_cells, 1);
    KT_CHECK_EQ(of_flat_size_cells, 1);
    int soc = fdt_path_offset(b, "/soc");
    // The result is the one-based place in the node's compatible list, ignoring case, and 0 means
    // no match.
    KT_CHECK_EQ(of_flat_is_compatible(soc, "NINTENDO,flipper-gx-cp"), 2);
    KT_CHECK_EQ(of_flat_is_compatible(soc, "nintendo,wii"), 0);
    int n = -1;
    const u32* reg = of_flat_addr_size_prop(mem, "reg", &n);
    KT_ASSERT(reg && n == 1);
    u64 base = 1, size = 0;
    of_flat_read_addr_size(reg, 0, &base, &size);
    KT_CHECK(base == 0 && size == 0x1000);
    KT_CHECK(!of_flat_addr_size_prop(mem, "odd-list", &n) && n == 0);
    static const u32 wide[3] = {cpu_to_fdt32(7), cpu_to_fdt32(1), cpu_to_fdt32(2)};
    const u32* cur = wide;
    // Three cells are folded into 64 bits, so the top one is shifted out: 7, 1, 2 gives (1 << 32)
    // | 2. The cursor still has to move past all three.
    KT_CHECK_EQ(of_flat_next_cells(3, &cur), 0x100000002ull);
    KT_CHECK(cur == wide + 3);

    struct count_ctx {
        int nodes, max_depth;
    } ctx = {0, 0};
    of_flat_scan_nodes(
        [](int, const char*, int depth, void* data) {
            auto* c = (count_ctx*)data;
            c->nodes++;
            if (depth > c->max_depth) c->max_depth = depth;
            return 0;
        },
        &ctx);
    KT_CHECK(ctx.nodes > 20 && ctx.max_depth >= 4);
    // A nonzero return from the callback becomes the result of the whole scan, here 7 from the
    // "soc" node.
    KT_CHECK_EQ(of_flat_scan_nodes([](int, const char* name, int, void*) { return strcmp(name, "soc") ? 0 : 7; },
                                   nullptr),
                7);

    char* cmdline = (char*)kzalloc(OF_FLAT_CMDLINE_SIZE, GFP_KERNEL);
    initrd_start_phys = initrd_end_phys = 0;
    // Blanking the seed changes the blob, so the scan must also renew the checksum. A stale one
    // would make of_fdt_raw_attr_init in kobj.cpp withhold /sys/firmware/fdt.
    u32 crc = boot_fdt_crc;
    KT_CHECK_EQ(of_flat_scan_chosen(cmdline), 0);
    // A ramdisk that ends before it starts is none; the command line is cut
    // to the buffer; the seed is used once and blanked.
    KT_CHECK(initrd_start_phys == 0 && initrd_end_phys == 0);
    KT_CHECK_EQ(strlen(cmdline), (size_t)OF_FLAT_CMDLINE_SIZE - 1);
    int len;
    KT_CHECK(!fdt_getprop(b, fdt_path_offset(b, "/chosen"), "rng-seed", &len));
    KT_CHECK(boot_fdt_crc != crc);
    KT_ASSERT(!fdt_setprop_u32(b, fdt_path_offset(b, "/chosen"), "orvex,initrd-end", 0x3000));
    of_flat_scan_chosen(cmdline);
    KT_CHECK(initrd_start_phys == 0x2000 && initrd_end_phys == 0x3000 && initrd_below_start_ok);
    kfree(cmdline);
}

// The console's "usb-dma" region: placed in MEM2, not mapped, taken by the
// DMA-pool handler and given to the USB host controllers.
KTEST(of_flat, console_reserved_regions) {
    of_node* usb_dma = of_node_by_path("/reserved-memory/usb-dma");
    of_node* ehci = of_node_by_path("/hollywood/usb@d040000");
    KT_ASSERT(usb_dma && ehci);
    of_rmem_region* r = of_rmem_lookup(usb_dma);
    KT_ASSERT(r);
    KT_CHECK(r->base >= 0x10000000 && r->base + r->size <= 0x14000000 && r->size == 0x80000);
    KT_CHECK(r->ops && r->ops->device_setup);
    of_rmem_region* bounce = of_rmem_lookup(of_node_by_path("/reserved-memory/usb-bounce@13c00000"));
    KT_CHECK(bounce && bounce->base == 0x13c00000 && !bounce->ops);
    KT_CHECK(of_rmem_lookup(of_node_by_path("/reserved-memory/efb@8000000")) != nullptr);

    // This device is never registered, so the case fills in by hand the mask, the name and an
    // empty devres list.
    device dev = {};
    dev.coherent_dma_mask = 0xffffffffull;
    dev.kobj.name = "ktrmem";
    INIT_LIST_HEAD(&dev.devres_head);
    KT_CHECK_EQ(of_reserved_mem_device_init_by_idx(&dev, ehci, 0), 0);
    KT_CHECK(dev.dma_mem != nullptr);
    // The bounce region has no handler that takes devices.
    KT_CHECK_EQ(of_reserved_mem_device_init_by_idx(&dev, ehci, 1), -EINVAL);
    // Index 2 is past the controller's two regions, which gives a different error from a region
    // that exists but cannot be bound.
    KT_CHECK_EQ(of_reserved_mem_device_init_by_idx(&dev, ehci, 2), -ENODEV);
    KT_CHECK_EQ(of_reserved_mem_device_init_by_idx(nullptr, ehci, 0), -EINVAL);
    // The device lives on this stack, so its binding to the region must be undone before the case
    // returns.
    of_reserved_mem_detach_device(&dev);
    KT_CHECK(!dev.dma_mem);
}
