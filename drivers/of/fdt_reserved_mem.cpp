// The early reserved-memory scan: the children of /reserved-memory in the
// flattened tree are kept out of the page allocator before boot memory
// hands its free ranges over.  Static regions ("reg") are reserved, or
// marked not-mapped with "no-map"; dynamic ones ("size", optionally inside
// "alloc-ranges") are placed now.  Binding regions to devices comes later
// with the live tree.
#include <orvex/memblock.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#if __has_include(<libfdt.h>)
#include <libfdt.h>

namespace {

constexpr int MAX_DYNAMIC = 64;

u64 read_cells(const fdt32_t* p, int cells) {
    u64 v = 0;
    for (int i = 0; i < cells; i++) v = (v << 32) | fdt32_to_cpu(p[i]);
    return v;
}

bool node_available(const void* fdt, int node) {
    int len;
    const char* s = (const char*)fdt_getprop(fdt, node, "status", &len);
    return !s || !strcmp(s, "okay") || !strcmp(s, "ok");
}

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

void reserved_mem_handlers_run(const void* fdt, int node, phys_addr_t base, phys_addr_t size) {
    for (const reserved_mem_handler* h = __rmem_handlers_start; h < __rmem_handlers_end; h++)
        if (!fdt_node_check_compatible(fdt, node, h->compatible)) h->record(base, size);
}

}  // namespace

extern "C" int of_flat_scan_rmem_nodes(const void* fdt) {
    int root_ac = fdt_address_cells(fdt, 0), root_sc = fdt_size_cells(fdt, 0);
    if (root_ac < 1) root_ac = 1;
    if (root_sc < 1) root_sc = 1;
    int rm = fdt_path_offset(fdt, "/reserved-memory");
    if (rm < 0) return -19;
    int len;
    const fdt32_t* ac_p = (const fdt32_t*)fdt_getprop(fdt, rm, "#address-cells", &len);
    const fdt32_t* sc_p = (const fdt32_t*)fdt_getprop(fdt, rm, "#size-cells", &len);
    if (!ac_p || !sc_p || (int)fdt32_to_cpu(*ac_p) != root_ac || (int)fdt32_to_cpu(*sc_p) != root_sc ||
        !fdt_getprop(fdt, rm, "ranges", &len)) {
        pr_err("OF: reserved mem: Reserved memory: unsupported node format, ignoring\n");
        return -22;
    }
    const int ac = root_ac, sc = root_sc, entry = (ac + sc) * 4;
    int dynamic[MAX_DYNAMIC], nr_dynamic = 0;
    int child;
    fdt_for_each_subnode(child, fdt, rm) {
        if (!node_available(fdt, child)) continue;
        const char* name = fdt_get_name(fdt, child, nullptr);
        bool nomap = fdt_getprop(fdt, child, "no-map", &len) != nullptr;
        const fdt32_t* reg = (const fdt32_t*)fdt_getprop(fdt, child, "reg", &len);
        if (reg && len >= entry) {
            if (len / entry > 1)
                pr_warn("OF: reserved mem: Reserved memory: node '%s' has %d <base size> entries, only the first is used\n",
                        name, len / entry);
            phys_addr_t base = (phys_addr_t)read_cells(reg, ac), size = (phys_addr_t)read_cells(reg + ac, sc);
            if (reserve_static(base, size, nomap))
                pr_err("OF: reserved mem: Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n",
                       name, &base, (unsigned long)(size >> 20));
            else
                reserved_mem_handlers_run(fdt, child, base, size);
            continue;
        }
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
        phys_addr_t base = 0;
        const fdt32_t* ranges = (const fdt32_t*)fdt_getprop(fdt, node, "alloc-ranges", &len);
        if (ranges) {
            for (int off = 0; !base && (off + 1) * entry <= len; off++) {
                const fdt32_t* e = ranges + off * (ac + sc);
                u64 start = read_cells(e, ac), end = start + read_cells(e + ac, sc);
                if (end > 0xffffffffull) end = 0xffffffffull;
                base = place_dynamic(size, align, (phys_addr_t)start, (phys_addr_t)end, nomap);
            }
        } else {
            base = place_dynamic(size, align, 0, MEMBLOCK_ALLOC_ANYWHERE, nomap);
        }
        if (!base)
            pr_err("OF: reserved mem: failed to allocate memory for node '%s': size %lu MiB\n", name,
                   (unsigned long)(size >> 20));
    }
    return 0;
}
#endif
