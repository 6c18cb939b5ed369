// Early reads of the flattened tree in place, before the live tree exists:
// accepting the blob, the root's cell counts, /chosen (command line,
// initial ramdisk, boot randomness), memory ranges and the blob's own
// reservations, handed to boot memory.
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/initrd.h>
#include <orvex/memblock.h>
#include <orvex/of.h>
#include <orvex/of_flat.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/string.h>

#include <libfdt.h>

// Reads the blob in place through libfdt and keeps what it learns in a few globals. Accepting a
// blob comes first: it sets the pointer, the physical address, the CRC and the root's cell counts,
// on which the address and size readers depend. The boot scan then reads /chosen, adds the memory
// nodes and cuts memory down to the loader's range, found through the /chosen offset stored just
// before. Separate steps reserve the blob itself and the regions it lists. Without a blob the
// scans find nothing.
int of_flat_addr_cells = 1;
int of_flat_size_cells = 1;
// Kept beside the pointer because boot memory reserves by physical address.
phys_addr_t of_flat_blob_phys;
// Stays -1 until of_flat_scan_chosen finds the node. As an offset it is valid only for this blob
// and while the blob's layout stays the same.
int of_flat_chosen_offset = -1;

extern "C" void memory_range_add(u64 base, u64 size);

namespace {

const void* blob() { return boot_fdt_blob; }

// The ok flag tells a missing or short property from a real 0; of a longer property only the first
// cell is read.
u32 prop_u32(int node, const char* name, bool* ok) {
    int len;
    const fdt32_t* p = (const fdt32_t*)fdt_getprop(blob(), node, name, &len);
    *ok = p && len >= 4;
    return *ok ? fdt32_to_cpu(*p) : 0;
}

// Accepts one cell or two, so a loader may write 4 or 8 bytes; another length counts as missing.
u64 prop_cells(int node, const char* name, bool* ok) {
    int len;
    const u32* p = (const u32*)of_flat_prop(node, name, &len);
    *ok = p && (len == 4 || len == 8);
    return *ok ? of_flat_next_cells(len / 4, &p) : 0;
}

bool flat_available(int node) {
    int len;
    const char* s = (const char*)of_flat_prop(node, "status", &len);
    return !s || !strcmp(s, "ok") || !strcmp(s, "okay");
}

}  // namespace

// Nothing is stored until the header check has passed, so a refused blob leaves the earlier state
// alone.
bool of_flat_verify(const void* fdt, phys_addr_t phys) {
    if (!fdt || fdt_check_header(fdt)) return false;
    boot_fdt_blob = fdt;
    of_flat_blob_phys = phys;
    boot_fdt_crc = crc32_be(~0u, fdt, fdt_totalsize(fdt));
    of_flat_scan_root();
    return true;
}

int of_flat_scan_root() {
    const void* fdt = blob();
    if (!fdt || fdt_path_offset(fdt, "/") < 0) return -ENODEV;
    // Reset first, so a root without a count falls back to 1 and not to the value of a blob
    // accepted earlier.
    of_flat_addr_cells = of_flat_size_cells = 1;
    bool ok;
    u32 v = prop_u32(0, "#size-cells", &ok);
    if (ok)
        of_flat_size_cells = (int)v;
    else
        pr_warn("No '#size-cells' in root node\n");
    v = prop_u32(0, "#address-cells", &ok);
    if (ok)
        of_flat_addr_cells = (int)v;
    else
        pr_warn("No '#address-cells' in root node\n");
    return 0;
}

// Visits nodes in blob order, the root first at depth 0, and stops at the first non-zero result of
// fn, which it returns. A 0 means that no call ended the walk, or that there is no blob.
int of_flat_scan_nodes(int (*fn)(int node, const char* name, int depth, void* data), void* data) {
    const void* fdt = blob();
    if (!fdt) return 0;
    int depth = -1;
    for (int node = fdt_next_node(fdt, -1, &depth); node >= 0 && depth >= 0; node = fdt_next_node(fdt, node, &depth)) {
        int rc = fn(node, fdt_get_name(fdt, node, nullptr), depth, data);
        if (rc) return rc;
    }
    return 0;
}

// Without a blob the length is not written, so callers have to test the pointer before they use
// it.
const void* of_flat_prop(int node, const char* name, int* len) {
    return blob() ? fdt_getprop(blob(), node, name, len) : nullptr;
}

const u32* of_flat_addr_size_prop(int node, const char* name, int* entries) {
    int len;
    const u32* p = (const u32*)of_flat_prop(node, name, &len);
    // With two address cells and one size cell an entry is 12 bytes: a property of 24 bytes has 2
    // entries, one of 20 bytes gives null and a count of 0. An empty property gives a pointer but
    // no entries, so the count matters too.
    int entry = (of_flat_addr_cells + of_flat_size_cells) * 4;
    *entries = 0;
    if (!p || len < 0 || entry <= 0 || len % entry) return nullptr;
    *entries = len / entry;
    return p;
}

// The index is not checked and must be below the count that of_flat_addr_size_prop returned.
void of_flat_read_addr_size(const u32* list, int index, u64* addr, u64* size) {
    const u32* p = list + index * (of_flat_addr_cells + of_flat_size_cells);
    *addr = of_flat_next_cells(of_flat_addr_cells, &p);
    *size = of_flat_next_cells(of_flat_size_cells, &p);
}

// The cursor moves over all n cells whatever part is used, so the next value starts in the right
// place: with n = 3 it advances by 3 and the value comes from the second and third cell.
u64 of_flat_next_cells(int n, const u32** cursor) {
    const u32* p = *cursor;
    *cursor = p + n;
    // Only the last two cells fit the value.
    if (n > 2) {
        p += n - 2;
        n = 2;
    }
    u64 v = 0;
    for (int i = 0; i < n; i++) v = (v << 32) | fdt32_to_cpu(((const fdt32_t*)p)[i]);
    return v;
}

// Returns the position of the match in the list, counted from 1, or 0 for none. In a list of "a,b"
// and "c,d", looking for "c,d" steps over 4 of the 8 bytes and returns 2. Letter case is ignored.
int of_flat_is_compatible(int node, const char* text) {
    int len;
    const char* cp = (const char*)of_flat_prop(node, "compatible", &len);
    if (!cp) return 0;
    for (int score = 1; len > 0; score++) {
        if (!strcasecmp(cp, text)) return score;
        int l = (int)strnlen(cp, len) + 1;
        cp += l;
        len -= l;
    }
    return 0;
}

int of_flat_scan_chosen(char* cmdline) {
    const void* fdt = blob();
    int node = fdt ? fdt_path_offset(fdt, "/chosen") : -1;
    if (fdt && node < 0) node = fdt_path_offset(fdt, "/chosen@0");
    if (node >= 0) {
        of_flat_chosen_offset = node;
        bool ok_s, ok_e;
        u64 start = prop_cells(node, "orvex,initrd-start", &ok_s);
        u64 end = prop_cells(node, "orvex,initrd-end", &ok_e);
        // Unless both ends are present and in order, the ramdisk globals keep their values.
        if (ok_s && ok_e && start <= end) {
            initrd_start_phys = (phys_addr_t)start;
            initrd_end_phys = (phys_addr_t)end;
            initrd_below_start_ok = true;
        }
        int len;
        const void* seed = of_flat_prop(node, "rng-seed", &len);
        if (seed && len > 0) {
            boot_seed_entropy_add(seed, len);
            // The seed must not be seen twice: the property becomes padding.
            fdt_nop_property(const_cast<void*>(fdt), node, "rng-seed");
            // Overwriting the property changed the blob, so the CRC taken on acceptance no longer
            // fits. Offsets do not move, and node can be used further.
            boot_fdt_crc = crc32_be(~0u, fdt, fdt_totalsize(fdt));
        }
        const char* args = (const char*)of_flat_prop(node, "bootargs", &len);
        // The bound includes the zero byte: "quiet" is a property of 6 bytes and is copied whole.
        // The buffer must hold OF_FLAT_CMDLINE_SIZE bytes, and it is left untouched when there is
        // no "bootargs".
        if (args && len > 0) strscpy(cmdline, args, len < OF_FLAT_CMDLINE_SIZE ? len : OF_FLAT_CMDLINE_SIZE);
    }
    // The built-in default command line is empty.
    return 0;
}

// Looks at direct children of the root only and returns true once a range with a size other than 0
// was added.
bool of_flat_scan_memory() {
    const void* fdt = blob();
    if (!fdt) return false;
    bool found = false;
    int node;
    fdt_for_each_subnode(node, fdt, 0) {
        int len;
        const char* type = (const char*)of_flat_prop(node, "device_type", &len);
        if (!type || strcmp(type, "memory") || !flat_available(node)) continue;
        int n;
        // If present, the usable ranges replace "reg" altogether; the two are not combined.
        const char* prop = of_flat_prop(node, "orvex,usable-memory", &len) ? "orvex,usable-memory" : "reg";
        const u32* reg = of_flat_addr_size_prop(node, prop, &n);
        const char* name = fdt_get_name(fdt, node, nullptr);
        if (!reg) {
            // Say what is wrong: without memory the boot cannot go on.
            if (of_flat_prop(node, prop, &len))
                pr_err("OF: fdt: /%s: \"%s\" of %d bytes is not a whole number of (address, size) entries of %d "
                       "cells\n",
                       name, prop, len, of_flat_addr_cells + of_flat_size_cells);
            continue;
        }
        bool hotplug = of_flat_prop(node, "hotpluggable", &len) != nullptr;
        for (int i = 0; i < n; i++) {
            u64 base, size;
            of_flat_read_addr_size(reg, i, &base, &size);
            if (!size) {
                pr_err("OF: fdt: /%s: \"%s\" entry %d has size 0\n", name, prop, i);
                continue;
            }
            found = true;
            memory_range_add(base, size);
            // Comes after the range was added, because a memblock flag applies to memory that is
            // already listed.
            if (hotplug && memblock_mark_hotplug((phys_addr_t)base, (phys_addr_t)size))
                pr_warn("OF: fdt: failed to mark hotplug range 0x%llx - 0x%llx\n", (unsigned long long)base,
                        (unsigned long long)(base + size));
        }
    }
    return found;
}

int of_flat_scan_nodes_boot(char* cmdline) {
    of_flat_scan_chosen(cmdline);
    of_flat_scan_memory();
    // The loader may narrow memory to the ranges it leaves the kernel.
    if (of_flat_chosen_offset < 0) return 0;
    int n;
    const u32* r = of_flat_addr_size_prop(of_flat_chosen_offset, "orvex,usable-memory-range", &n);
    if (!r || !n) return 0;
    u64 base, size;
    of_flat_read_addr_size(r, 0, &base, &size);
    // Memory outside the first range is not the kernel's.
    if (base) memblock_remove(0, (phys_addr_t)base);
    // Computed before base and size are reused for the second entry. A base of 0x80000000 and a
    // size of 0x40000000 end at 0xc0000000, so the 0x40000000 bytes from there up to 4 GiB are
    // removed.
    u64 end = base + size;
    if (end < 0x100000000ull) memblock_remove((phys_addr_t)end, (phys_addr_t)(0x100000000ull - end));
    // Added only after the cuts above, which could otherwise take this range away again.
    if (n > 1) {
        of_flat_read_addr_size(r, 1, &base, &size);
        if (size) memblock_add((phys_addr_t)base, (phys_addr_t)size);
    }
    return 0;
}

// Keeps boot memory from handing out the pages that names and property values are still read from.
void of_flat_reserve_blob() {
    if (blob()) memblock_reserve(of_flat_blob_phys, fdt_totalsize(blob()));
}

void of_flat_reserved_mem_scan() {
    const void* fdt = blob();
    if (!fdt) return;
    of_flat_scan_rmem_nodes(fdt);
    for (int i = 0;; i++) {
        uint64_t base, size;
        // The list normally ends at an entry of size 0. A failed read ends it too, and is reported
        // if the index should have been valid or the entries cannot be counted.
        if (fdt_get_mem_rsv(fdt, i, &base, &size)) {
            if (i < fdt_num_mem_rsv(fdt) || fdt_num_mem_rsv(fdt) < 0)
                pr_err("OF: fdt: Invalid memory reservation block index %d\n", i);
            return;
        }
        if (!size) return;
        memblock_reserve((phys_addr_t)base, (phys_addr_t)size);
    }
}
