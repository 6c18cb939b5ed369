// Reserved memory: the children of /reserved-memory in the flattened tree
// are kept out of the page allocator before boot memory hands its free
// ranges over.  Static regions ("reg") are reserved, or marked not-mapped
// with "no-map"; dynamic ones ("size", optionally inside "alloc-ranges")
// are placed now.  Each region is recorded with the handler its compatible
// names, and devices take regions through their "memory-region".
#include <orvex/device.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/memblock.h>
#include <orvex/mutex.h>
#include <orvex/of.h>
#include <orvex/of_flat.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/string.h>

#if __has_include(<libfdt.h>)
#include <libfdt.h>

namespace {

// Handles reserved regions in two stages. The early scan reserves static nodes at once, puts
// dynamic ones off until the static ranges are taken, records the dynamic ones in a small built-in
// table and counts both kinds. The later save step moves that table to boot memory sized by the
// count, adds the static nodes, sorts by base address and reports overlaps. From then on a device
// finds its region by node name, runs the handler's setup and is entered in a locked list, which
// detaching uses to release what the device holds.
constexpr int MAX_DYNAMIC = 64;
// Regions counted by the scan, static and dynamic together. of_rmem_save_static sizes the new
// table with it; at 0 the built-in table stays in use.
int saved_defined;

// The most significant cell comes first: cells 0x1 and 0x80000000 give 0x180000000. With more than
// two cells the upper ones are shifted out and the last two remain.
u64 read_cells(const fdt32_t* p, int cells) {
    u64 v = 0;
    for (int i = 0; i < cells; i++) v = (v << 32) | fdt32_to_cpu(p[i]);
    return v;
}

// A node without a status counts as available; one with a text other than these two is passed over
// by the scan and by the save step alike.
bool node_available(const void* fdt, int node) {
    int len;
    const char* s = (const char*)fdt_getprop(fdt, node, "status", &len);
    return !s || !strcmp(s, "okay") || !strcmp(s, "ok");
}

// Returns 0 or a negative error code, and turns down an empty range before boot memory sees it.
int reserve_static(phys_addr_t base, phys_addr_t size, bool nomap) {
    if (!size) return -22;
    if (nomap) {
        // A range that overlaps memory already in use cannot be taken away.
        if (memblock_is_region_memory(base, size) && memblock_is_region_reserved(base, size))
            return -16;
        return memblock_mark_nomap(base, size);
    }
    return memblock_reserve(base, size);
}

// Returns the physical base, where 0 stands for failure. If the range cannot be marked not-mapped
// the allocation is given back, so the caller has nothing to undo. An align of 0 becomes 32.
phys_addr_t place_dynamic(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                          bool nomap) {
    phys_addr_t base = memblock_phys_alloc_range(size, align ? align : 32, start, end);
    if (base && nomap && memblock_mark_nomap(base, size)) {
        memblock_phys_free(base, size);
        base = 0;
    }
    return base;
}

extern "C" const reserved_mem_handler __rmem_handlers_start[], __rmem_handlers_end[];

// The platform's own takers of a region, registered by compatible.
int platform_node_setup(int node, of_rmem_region* r) {
    // Goes through the whole table instead of stopping at the first match, and reports 0 even when
    // nothing matched, so the caller treats the region as initialized either way.
    for (const reserved_mem_handler* h = __rmem_handlers_start; h < __rmem_handlers_end; h++)
        if (of_flat_is_compatible(node, h->compatible)) h->record(r->base, r->size);
    return 0;
}

// Builds a separate copy, so a change made to it is lost unless the caller writes it back.
reserved_mem dma_view(const of_rmem_region* r) { return {r->name, r->base, r->size, r->priv}; }

int dma_pool_node_setup(int node, of_rmem_region* r) {
    int len;
    bool reusable = of_flat_prop(node, "reusable", &len) != nullptr;
    reserved_mem m = dma_view(r);
    return reserved_pool_setup(reusable, &m);
}

int dma_pool_device_setup(of_rmem_region* r, device* dev) {
    reserved_mem m = dma_view(r);
    int rc = reserved_pool_device_init(&m, dev);
    // What the call left in priv goes back to the region, also on an error, because the next
    // device setup and the release build their view from there.
    r->priv = m.priv;
    return rc;
}

void dma_pool_device_release(of_rmem_region* r, device* dev) {
    reserved_mem m = dma_view(r);
    reserved_pool_device_release(&m, dev);
}

const of_rmem_handler_ops netcfg_ops = {.node_setup = platform_node_setup};
const of_rmem_handler_ops dma_pool_ops = {
    .node_setup = dma_pool_node_setup, .device_setup = dma_pool_device_setup, .device_release = dma_pool_device_release};

constexpr int STATIC_REGIONS = 16;
of_rmem_region static_regions[STATIC_REGIONS];
// Number of entries of_rmem_record_node may fill; it starts as the size of the built-in table.
int defined_regions = STATIC_REGIONS;

int run_validate(int node, phys_addr_t* align);
void run_fixup(int node, phys_addr_t base, phys_addr_t size);

// Guards the assignments list only; device_setup and device_release run without it.
DEFINE_MUTEX(assignment_lock);
LIST_HEAD(assignments);

}  // namespace

const of_match_entry of_rmem_handlers[] = {
    {"", "", "nintendo,wii-netcfg", &netcfg_ops},
    {"", "", "shared-dma-pool", &dma_pool_ops},
    {},
};

// Points to the built-in table until of_rmem_save_static swaps in a larger or smaller one. That
// function also sorts the entries, so their addresses are settled only after it.
of_rmem_region* of_rmem_regions = static_regions;
int of_rmem_count;

namespace {

// Asks the matching handlers in table order. A handler without validate or one answering -ENODEV
// has no say; the first other error ends the search and is returned. The align value is passed by
// pointer so that a handler can adjust it, which has an effect for dynamic nodes only.
int run_validate(int node, phys_addr_t* align) {
    for (const of_match_entry* m = of_rmem_handlers; m->compatible[0]; m++) {
        auto* ops = (const of_rmem_handler_ops*)m->data;
        if (!ops->validate || !of_flat_is_compatible(node, m->compatible)) continue;
        int rc = ops->validate(node, align);
        if (rc && rc != -ENODEV) return rc;
    }
    return 0;
}

// Runs after the memory has been obtained, so a handler learns the final base of a dynamic region
// here.
void run_fixup(int node, phys_addr_t base, phys_addr_t size) {
    for (const of_match_entry* m = of_rmem_handlers; m->compatible[0]; m++) {
        auto* ops = (const of_rmem_handler_ops*)m->data;
        if (ops->fixup && of_flat_is_compatible(node, m->compatible)) ops->fixup(node, base, size);
    }
}

// The root's cell counts, or 0 when /reserved-memory does not repeat them.
int check_rmem_root(const void* fdt, int rm, int root_ac, int root_sc) {
    // Returns 0 if the node has "ranges" and states the same two cell counts as the root,
    // otherwise -EINVAL. The callers decode the children with the root's counts, so a node
    // declaring others would be misread.
    int len;
    const fdt32_t* ac_p = (const fdt32_t*)fdt_getprop(fdt, rm, "#address-cells", &len);
    const fdt32_t* sc_p = (const fdt32_t*)fdt_getprop(fdt, rm, "#size-cells", &len);
    if (!ac_p || !sc_p || (int)fdt32_to_cpu(*ac_p) != root_ac || (int)fdt32_to_cpu(*sc_p) != root_sc ||
        !fdt_getprop(fdt, rm, "ranges", &len)) {
        pr_err("OF: reserved mem: Reserved memory: unsupported node format, ignoring\n");
        return -EINVAL;
    }
    return 0;
}

// Subtracting the base instead of adding the size keeps the test right for a region ending at the
// top of the address space, where base + size would wrap to 0.
bool inside_recorded(phys_addr_t addr) {
    for (int i = 0; i < of_rmem_count; i++)
        if (addr >= of_rmem_regions[i].base && addr - of_rmem_regions[i].base < of_rmem_regions[i].size) return true;
    return false;
}

}  // namespace

// The node offset is looked up in boot_fdt_blob through the of_flat helpers. The name is stored as
// a pointer, so its text must stay in place or be moved with of_rmem_rebase_names. A size of 0
// would make the last address, base + size - 1, fall below the base.
void of_rmem_record_node(int node, const char* name, phys_addr_t base, phys_addr_t size) {
    if (of_rmem_count >= defined_regions) {
        pr_err("OF: reserved mem: not enough space for all defined regions.\n");
        return;
    }
    // The slot is taken only when the count goes up at the end, so a node that fails on the way
    // leaves it to the next one.
    of_rmem_region* r = &of_rmem_regions[of_rmem_count];
    *r = {};
    r->name = name;
    r->base = base;
    r->size = size;
    int len;
    bool nomap = of_flat_prop(node, "no-map", &len) != nullptr;
    for (const of_match_entry* m = of_rmem_handlers; m->compatible[0]; m++) {
        if (!of_flat_is_compatible(node, m->compatible)) continue;
        auto* ops = (const of_rmem_handler_ops*)m->data;
        // A result of 0 settles the region's handler, -ENODEV passes it on to the next matching
        // entry, and any other error gives the memory back and drops the region. A region that no
        // handler takes is still recorded, with ops null.
        int rc = ops->node_setup ? ops->node_setup(node, r) : -ENODEV;
        if (!rc) {
            r->ops = ops;
            pr_info("OF: reserved mem: initialized node %s, compatible id %s\n", name, m->compatible);
            break;
        }
        if (rc != -ENODEV) {
            pr_info("OF: reserved mem: node %s compatible matching fail\n", name);
            r->name = nullptr;
            if (nomap)
                memblock_clear_nomap(base, size);
            else
                memblock_phys_free(base, size);
            return;
        }
    }
    bool reusable = of_flat_prop(node, "reusable", &len) != nullptr;
    phys_addr_t last = base + size - 1;
    pr_info("OF: reserved mem: %pa..%pa (%lu KiB) %s %s %s\n", &base, &last, (unsigned long)(size >> 10),
            nomap ? "nomap" : "map", reusable ? "reusable" : "non-reusable", name ? name : "unknown");
    of_rmem_count++;
}

// The blob passed in has to be boot_fdt_blob, because the offsets found here go to helpers that
// read from that one.
extern "C" int of_flat_scan_rmem_nodes(const void* fdt) {
    int root_ac = fdt_address_cells(fdt, 0), root_sc = fdt_size_cells(fdt, 0);
    // A zero count or a negative libfdt error becomes 1, so entry cannot be 0 in the divisions
    // below. With two cells each for address and size, entry is 16 and a "reg" of 32 bytes holds
    // two entries.
    if (root_ac < 1) root_ac = 1;
    if (root_sc < 1) root_sc = 1;
    int rm = fdt_path_offset(fdt, "/reserved-memory");
    if (rm < 0) return -ENODEV;
    int len;
    if (check_rmem_root(fdt, rm, root_ac, root_sc)) return -EINVAL;
    const int ac = root_ac, sc = root_sc, entry = (ac + sc) * 4;
    // Dynamic nodes are set aside as offsets: placing one right away could take memory that a
    // later static node asks for.
    int dynamic[MAX_DYNAMIC], nr_dynamic = 0, defined = 0;
    of_rmem_count = 0;
    int child;
    fdt_for_each_subnode(child, fdt, rm) {
        if (!node_available(fdt, child)) continue;
        const char* name = fdt_get_name(fdt, child, nullptr);
        bool nomap = fdt_getprop(fdt, child, "no-map", &len) != nullptr;
        const fdt32_t* reg = (const fdt32_t*)fdt_getprop(fdt, child, "reg", &len);
        // A "reg" too short for one entry is treated like a missing one, and the node may still
        // qualify by its "size".
        if (reg && len >= entry) {
            if (len / entry > 1)
                pr_warn("OF: reserved mem: Reserved memory: node '%s' has %d <base size> entries, only the first is used\n",
                        name, len / entry);
            phys_addr_t align = 0;
            int v = run_validate(child, &align);
            // With -ENOENT a handler turns down the fixed address and the node is placed by its
            // "size" instead; another error leaves the node out.
            if (v == -ENOENT) goto dynamic;
            if (v) continue;
            {
                phys_addr_t base = (phys_addr_t)read_cells(reg, ac), size = (phys_addr_t)read_cells(reg + ac, sc);
                if (reserve_static(base, size, nomap))
                    pr_err("OF: reserved mem: Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n",
                           name, &base, (unsigned long)(size >> 20));
                else
                    run_fixup(child, base, size);
            }
            // Counts the node whatever the reservation returned, since of_rmem_save_static goes by
            // the same tests on "reg" and may need a slot for it.
            defined++;
            continue;
        }
    dynamic:
        if (!fdt_getprop(fdt, child, "size", &len)) continue;
        if (nr_dynamic == MAX_DYNAMIC) {
            pr_err("OF: reserved mem: too many defined dynamic regions, skip '%s'\n", name);
            continue;
        }
        dynamic[nr_dynamic++] = child;
    }
    for (int i = 0; i < nr_dynamic; i++) {
        int node = dynamic[i];
        const char* name = fdt_get_name(fdt, node, nullptr);
        bool nomap = fdt_getprop(fdt, node, "no-map", &len) != nullptr;
        const fdt32_t* sz = (const fdt32_t*)fdt_getprop(fdt, node, "size", &len);
        // The size must be one value in the root's size cells, while "alignment" is measured in
        // address cells.
        if (len != sc * 4) {
            pr_err("OF: reserved mem: invalid size property in '%s' node.\n", name);
            continue;
        }
        phys_addr_t size = (phys_addr_t)read_cells(sz, sc), align = 0;
        const fdt32_t* al = (const fdt32_t*)fdt_getprop(fdt, node, "alignment", &len);
        if (al) {
            if (len != ac * 4) {
                pr_err("OF: reserved mem: invalid alignment property in '%s' node.\n", name);
                continue;
            }
            align = (phys_addr_t)read_cells(al, ac);
        }
        // At this point -ENOENT has no other way to fall back on, so it drops the node like the
        // other errors.
        if (run_validate(node, &align)) continue;
        phys_addr_t base = 0;
        const fdt32_t* ranges = (const fdt32_t*)fdt_getprop(fdt, node, "alloc-ranges", &len);
        if (ranges) {
            // Ranges are tried in blob order until one yields a base; the bound leaves out an
            // incomplete entry at the end.
            for (int off = 0; !base && (off + 1) * entry <= len; off++) {
                const fdt32_t* e = ranges + off * (ac + sc);
                u64 start = read_cells(e, ac), end = start + read_cells(e + ac, sc);
                // An entry at 0x80000000 of size 0x100000000 would end at 0x180000000 and is
                // searched only up to 0xffffffff.
                if (end > 0xffffffffull) end = 0xffffffffull;
                // A range partly covered by a region already placed is
                // searched from its free end.
                bool start_in = inside_recorded((phys_addr_t)start), end_in = inside_recorded((phys_addr_t)(end - 1));
                bool bottom_up = memblock.bottom_up;
                // Searches from the covered side, so the new region lands next to the recorded
                // one. For a range 0x80000000 to 0x90000000 whose first 0x1000000 bytes are
                // recorded, only start_in is true, and the upward search begins its free space at
                // 0x81000000.
                if (start_in != end_in) memblock.bottom_up = start_in;
                base = place_dynamic(size, align, (phys_addr_t)start, (phys_addr_t)end, nomap);
                // The direction is a global setting of boot memory, so it has to be restored for
                // later allocations.
                memblock.bottom_up = bottom_up;
            }
        } else {
            base = place_dynamic(size, align, 0, MEMBLOCK_ALLOC_ANYWHERE, nomap);
        }
        if (!base) {
            pr_err("OF: reserved mem: failed to allocate memory for node '%s': size %lu MiB\n", name,
                   (unsigned long)(size >> 20));
            continue;
        }
        defined++;
        run_fixup(node, base, size);
        of_rmem_record_node(node, name, base, size);
    }
    defined_regions = defined > STATIC_REGIONS ? defined : STATIC_REGIONS;
    saved_defined = defined;
    return 0;
}

// For use after the blob was copied elsewhere; size is the length of the old one. A name 0x40
// bytes into the old blob then points 0x40 bytes into the new one, while null names and names
// outside the old blob are left alone.
void of_rmem_rebase_names(const void* old_blob, size_t size, const void* new_blob) {
    auto from = (const char*)old_blob;
    for (int i = 0; i < of_rmem_count; i++) {
        const char* n = of_rmem_regions[i].name;
        if (n && n >= from && n < from + size) of_rmem_regions[i].name = (const char*)new_blob + (n - from);
    }
}

void of_rmem_save_static() {
    const void* fdt = boot_fdt_blob;
    if (!fdt) return;
    int rm = fdt_path_offset(fdt, "/reserved-memory");
    if (rm < 0) {
        pr_info("OF: reserved mem: Reserved memory: No reserved-memory node in the DT\n");
        return;
    }
    if (saved_defined) {
        size_t bytes = (size_t)saved_defined * sizeof(of_rmem_region);
        auto* arr = (of_rmem_region*)memblock_alloc(bytes, 32);
        if (!arr) {
            pr_err("OF: reserved mem: Failed to allocate memory for reserved_mem array with err: %d\n", -ENOMEM);
            of_rmem_count = 0;
        } else {
            memset(arr, 0, bytes);
            // So far the table holds dynamic regions only; the static ones are appended below.
            memcpy(arr, of_rmem_regions, of_rmem_count * sizeof(of_rmem_region));
            of_rmem_regions = arr;
            defined_regions = saved_defined;
        }
    }
    int root_ac = fdt_address_cells(fdt, 0), root_sc = fdt_size_cells(fdt, 0);
    if (root_ac < 1) root_ac = 1;
    if (root_sc < 1) root_sc = 1;
    if (check_rmem_root(fdt, rm, root_ac, root_sc)) return;
    int entry = (root_ac + root_sc) * 4;
    int child;
    fdt_for_each_subnode(child, fdt, rm) {
        int len;
        const fdt32_t* reg = (const fdt32_t*)fdt_getprop(fdt, child, "reg", &len);
        if (!node_available(fdt, child) || !reg || len < entry) continue;
        phys_addr_t align = 0;
        // A node that went to the dynamic list on -ENOENT was recorded by the scan, and the same
        // answer here keeps it from being entered again.
        if (run_validate(child, &align)) continue;
        phys_addr_t base = (phys_addr_t)read_cells(reg, root_ac), size = (phys_addr_t)read_cells(reg + root_ac, root_sc);
        if (size) of_rmem_record_node(child, fdt_get_name(fdt, child, nullptr), base, size);
    }
    if (of_rmem_count < 2) return;
    // Sorting moves entries, so it must happen before anyone keeps a pointer to one, as the device
    // assignments do.
    sort(of_rmem_regions, of_rmem_count, sizeof(of_rmem_region),
         [](const void* a, const void* b) {
             phys_addr_t x = ((const of_rmem_region*)a)->base, y = ((const of_rmem_region*)b)->base;
             return x < y ? -1 : x > y ? 1 : 0;
         },
         nullptr);
    // With the bases in order each region is checked against its successor: 0x1000 + 0x2000 =
    // 0x3000 lies above a next base of 0x2000 and is reported. Regions that merely touch are not,
    // and the table is left as it is.
    for (int i = 0; i + 1 < of_rmem_count; i++) {
        const of_rmem_region *r = &of_rmem_regions[i], *n = &of_rmem_regions[i + 1];
        if (r->base + r->size > n->base) {
            phys_addr_t r_end = r->base + r->size, n_end = n->base + n->size;
            pr_err("OF: reserved mem: OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n", r->name,
                   &r->base, &r_end, n->name, &n->base, &n_end);
        }
    }
}
#endif

// Compares node names such as "pool@90000000", not whole paths; fill_node and the region table
// both take them from fdt_get_name.
of_rmem_region* of_rmem_lookup(const of_node* np) {
    if (!np) return nullptr;
    for (int i = 0; i < of_rmem_count; i++)
        if (of_rmem_regions[i].name && !strcmp(of_rmem_regions[i].name, np->full_name)) return &of_rmem_regions[i];
    return nullptr;
}

int of_reserved_mem_device_init_by_idx(device* dev, const of_node* np, int idx) {
    if (!dev || !np) return -EINVAL;
    of_node* target = of_parse_phandle_at(np, "memory-region", idx);
    if (!target) return -ENODEV;
    // A disabled region is no error for the device: the result is 0, but nothing is assigned.
    if (!of_device_is_available(target)) return 0;
    of_rmem_region* r = of_rmem_lookup(target);
    if (!r || !r->ops || !r->ops->device_setup) return -EINVAL;
    // Allocated before the setup call, so running out of memory leaves no device setup to undo.
    auto* a = (of_rmem_assignment*)kmalloc(sizeof(of_rmem_assignment), GFP_KERNEL);
    if (!a) return -ENOMEM;
    int rc = r->ops->device_setup(r, dev);
    if (rc) {
        kfree(a);
        return rc;
    }
    a->dev = dev;
    a->region = r;
    {
        mutex_guard g(&assignment_lock);
        // New entries go to the front, so detaching releases a device's regions in the reverse
        // order of their assignment.
        list_add(&a->link, &assignments);
    }
    dev_info(dev, "assigned reserved memory node %s\n", r->name);
    return 0;
}

// Moves the device's entries to a private list under the lock and releases them afterwards, so no
// release callback runs with assignment_lock held. A device without assignments is simply left
// alone.
void of_reserved_mem_detach_device(device* dev) {
    LIST_HEAD(mine);
    {
        mutex_guard g(&assignment_lock);
        of_rmem_assignment *a, *n;
        list_for_each_entry_safe(a, n, &assignments, link) if (a->dev == dev) list_move_tail(&a->link, &mine);
    }
    while (!list_empty(&mine)) {
        of_rmem_assignment* a = list_first_entry(&mine, of_rmem_assignment, link);
        list_del(&a->link);
        if (a->region->ops && a->region->ops->device_release) a->region->ops->device_release(a->region, dev);
        kfree(a);
    }
}
