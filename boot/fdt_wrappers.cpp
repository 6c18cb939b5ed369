// Device-tree operations on top of libfdt, the choice between the loader's
// tree and the carried one, and the reserved-range test.
#include <libfdt.h>

#include "ops.h"

namespace {

constexpr unsigned long EXPAND_GRANULARITY = 1024;
constexpr u32 LOADER_TREE_MIN = 0x28;  // at least a header

void* fdt;
void* buf;
const char* loader_note;
void* loader_tree;

u32 loader_initrd_start, loader_initrd_end;

inline int node_offset(const void* node) { return node ? int(reinterpret_cast<uintptr_t>(node)) - 1 : 0; }
inline void* offset_node(int off) { return off < 0 ? nullptr : reinterpret_cast<void*>(uintptr_t(off + 1)); }
inline int search_start(const void* node) { return node ? node_offset(node) : -1; }

// libfdt statuses for a missing or an existing item go back to the caller;
// anything else means the tree is broken and the boot cannot go on.
int check_err(int rc, const char* func, int line) {
    if (rc >= 0) return rc;
    if (rc == -FDT_ERR_NOTFOUND || rc == -FDT_ERR_EXISTS) return -1;
    printf("%s():%d  %s\n\r", func, line, fdt_strerror(rc));
    exit();
}

void expand_buf(int need) {
    unsigned long size = fdt_totalsize(fdt) + need;
    size = (size + EXPAND_GRANULARITY - 1) & ~(EXPAND_GRANULARITY - 1);
    void* grown = platform_ops.realloc ? platform_ops.realloc(buf, size) : nullptr;
    if (!grown) {
        printf("Couldn't find %d bytes to expand device tree\n\r", int(size));
        exit();
    }
    buf = grown;
    int rc = fdt_open_into(buf, buf, size);
    if (rc != 0) {
        printf("Couldn't expand fdt into new buffer: %s\n\r", fdt_strerror(rc));
        exit();
    }
    fdt = buf;
}

void* fdt_wrapper_finddevice(const char* path) { return offset_node(fdt_path_offset(fdt, path)); }

int fdt_wrapper_getprop(const void* node, const char* name, void* out, int outlen) {
    int len;
    const void* p = fdt_getprop(fdt, node_offset(node), name, &len);
    if (!p) return check_err(len, "fdt_wrapper_getprop", 77);
    memcpy(out, p, len < outlen ? len : outlen);
    return len;
}

int fdt_wrapper_setprop(const void* node, const char* name, const void* val, int len) {
    int rc = fdt_setprop(fdt, node_offset(node), name, val, len);
    if (rc == -FDT_ERR_NOSPACE) {
        expand_buf(len + 16);
        rc = fdt_setprop(fdt, node_offset(node), name, val, len);
    }
    return check_err(rc, "fdt_wrapper_setprop", 93) < 0 ? -1 : 0;
}

int fdt_wrapper_del_node(const void* node) {
    return fdt_del_node(fdt, node_offset(node)) == 0 ? 0 : -1;
}

void* fdt_wrapper_get_parent(const void* node) {
    return offset_node(fdt_parent_offset(fdt, node_offset(node)));
}

void* fdt_wrapper_create_node(const void* parent, const char* name) {
    int off = fdt_add_subnode(fdt, node_offset(parent), name);
    if (off == -FDT_ERR_NOSPACE) {
        expand_buf(strlen(name) + 16);
        off = fdt_add_subnode(fdt, node_offset(parent), name);
    }
    return offset_node(off);
}

void* fdt_wrapper_find_node_by_prop_value(const void* prev, const char* name, const char* val,
                                          int len) {
    return offset_node(fdt_node_offset_by_prop_value(fdt, search_start(prev), name, val, len));
}

void* fdt_wrapper_find_node_by_compatible(const void* prev, const char* compat) {
    return offset_node(fdt_node_offset_by_compatible(fdt, search_start(prev), compat));
}

char* fdt_wrapper_get_path(const void* node, char* out, int len) {
    int rc = fdt_get_path(fdt, node_offset(node), out, len);
    return check_err(rc, "fdt_wrapper_get_path", 142) < 0 ? nullptr : out;
}

unsigned long fdt_wrapper_finalize() {
    int rc = fdt_pack(fdt);
    if (rc != 0) {
        printf("Couldn't pack flat tree: %s\n\r", fdt_strerror(rc));
        exit();
    }
    return reinterpret_cast<unsigned long>(fdt);
}

bool range_holds(const addr_range* ranges, int count, u64 start, u64 len) {
    for (int i = 0; i < count; i++) {
        u64 rs = ranges[i].start, re = rs + ranges[i].size;
        if (rs <= start && start < re && re - start >= len) return true;
    }
    return false;
}

// One cell (or two, high word first) that must fit in 32 bits.
bool read_initrd_cell(const void* tree, int chosen, const char* name, u32* out) {
    int len;
    const u8* p = static_cast<const u8*>(fdt_getprop(tree, chosen, name, &len));
    if (!p || (len != 4 && len != 8)) return false;
    u32 hi = len == 8 ? fdt32_ld(reinterpret_cast<const fdt32_t*>(p)) : 0;
    if (hi) return false;
    *out = fdt32_ld(reinterpret_cast<const fdt32_t*>(p + len - 4));
    return true;
}

}  // namespace

extern "C" {

dt_ops_table dt_ops;

void fdt_init(void* blob) {
    dt_ops.finddevice = fdt_wrapper_finddevice;
    dt_ops.getprop = fdt_wrapper_getprop;
    dt_ops.setprop = fdt_wrapper_setprop;
    dt_ops.del_node = fdt_wrapper_del_node;
    dt_ops.get_parent = fdt_wrapper_get_parent;
    dt_ops.create_node = fdt_wrapper_create_node;
    dt_ops.find_node_by_prop_value = fdt_wrapper_find_node_by_prop_value;
    dt_ops.find_node_by_compatible = fdt_wrapper_find_node_by_compatible;
    dt_ops.finalize = fdt_wrapper_finalize;
    dt_ops.get_path = fdt_wrapper_get_path;

    unsigned long size = fdt_totalsize(blob) + EXPAND_GRANULARITY;
    buf = boot_malloc(size);
    if (!buf) {
        printf("malloc failed. can't relocate the device tree\n\r");
        exit();
    }
    int rc = fdt_open_into(blob, buf, size);
    if (rc != 0) {
        printf("fdt_init(): %s\n\r", fdt_strerror(rc));
        exit();
    }
    fdt = buf;
}

void fdt_init_from_loader(void* tree, unsigned long r4, unsigned long r5, const addr_range* ranges,
                          int count) {
    u32 addr = u32(reinterpret_cast<uintptr_t>(tree));
    bool ok = addr != 0 && (addr & 7) == 0 && r5 == 0 &&
              range_holds(ranges, count, addr, LOADER_TREE_MIN) && fdt_check_header(tree) == 0 &&
              range_holds(ranges, count, addr, fdt_totalsize(tree));
    if (ok) {
        // The wrapper, its BSS and its heap are ours from the first
        // instruction on: a tree there may be damaged already and would be
        // overwritten; it is not used.
        u64 end = u64(addr) + fdt_totalsize(tree);
        if (addr < heap_end && end > u64(u32(_bootpack_start))) {
            loader_note = "Loader device tree overlaps the wrapper or its heap, using the built-in tree\n\r";
            ok = false;
        } else if (fdt_check_full(tree, fdt_totalsize(tree)) != 0) {
            // A structure or string block the library cannot walk safely
            // would fault whoever reads the tree later.
            loader_note = "Loader device tree is malformed, using the built-in tree\n\r";
            ok = false;
        }
    }
    if (!ok) {
        fdt_init(_dtb_start);
        return;
    }
    loader_tree = tree;

    // A ramdisk named by the loader wins over one carried in the image.
    if (image_has_initrd()) {
        int chosen = fdt_path_offset(tree, "/chosen");
        u32 s, e;
        if (chosen >= 0 && read_initrd_cell(tree, chosen, "orvex,initrd-start", &s) &&
            read_initrd_cell(tree, chosen, "orvex,initrd-end", &e) && e > s) {
            loader_initrd_start = s;
            loader_initrd_end = e;
            platform_ops.kernel_entry = loader_fdt_kentry;
        }
    }
    fdt_init(tree);
}

void* fdt_loader_tree() { return loader_tree; }
const char* fdt_loader_note() { return loader_note; }

void loader_fdt_kentry(void* tree, void* entry) {
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0) {
        printf("Can't find /chosen in loader device tree\n");
        exit();
    }
    // Only where the kernel and the wrapper leave it alone.
    u32 s = loader_initrd_start, e = loader_initrd_end;
    if (s < loaded_kernel_end || (s < heap_end && e > u32(_bootpack_start))) {
        printf("Loader initrd 0x%08x-0x%08x overlaps the kernel or the wrapper, not restored\n", s, e);
    } else {
        int rc = fdt_setprop_inplace_u32(tree, chosen, "orvex,initrd-start", s);
        if (rc) {
            printf("Can't restore orvex,initrd-start: %s\n", fdt_strerror(rc));
            exit();
        }
        rc = fdt_setprop_inplace_u32(tree, chosen, "orvex,initrd-end", e);
        if (rc) {
            printf("Can't restore orvex,initrd-end: %s\n", fdt_strerror(rc));
            exit();
        }
    }
    flush_cache(tree, fdt_totalsize(tree));
    enter_kernel(entry, tree);
}

int fdt_range_is_reserved(u64 start, u64 size) {
    if (size == 0) return 0;
    int n = fdt_num_mem_rsv(fdt);
    for (int i = 0; i < n; i++) {
        u64 addr, len;
        if (fdt_get_mem_rsv(fdt, i, &addr, &len) != 0) return 0;
        if (addr <= start && start < addr + len && addr + len - start >= size) return 1;
    }
    return 0;
}

int fdt_wrapper_add_reservation(u64 start, u64 size) {
    int rc = fdt_add_mem_rsv(fdt, start, size);
    if (rc == -FDT_ERR_NOSPACE) {
        expand_buf(16 + 16);
        rc = fdt_add_mem_rsv(fdt, start, size);
    }
    return rc == 0 ? 0 : -1;
}

int fdt_wrapper_delprop(const void* node, const char* name) {
    return fdt_delprop(fdt, node_offset(node), name) == 0 ? 0 : -1;
}

int fdt_wrapper_address_cells() { return fdt_address_cells(fdt, 0); }
int fdt_wrapper_size_cells() { return fdt_size_cells(fdt, 0); }

}  // extern "C"
