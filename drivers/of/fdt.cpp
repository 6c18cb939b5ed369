// Unflattening: the blob the loader handed over becomes the live tree, one
// node record per blob node and one property record per property, all in
// one boot-memory block.  Property names and values stay in the blob.
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/memblock.h>
#include <orvex/of.h>
#include <orvex/of_flat.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include <libfdt.h>


// Turns the flattened blob into linked node and property records by walking it twice with the same
// code: without memory the walk only adds up bytes, with memory it writes the records into one
// block. The boot entry point first completes the reserved memory table, then picks the loader's
// blob or a copy of the built-in one, unflattens it and scans the aliases. Records point into the
// blob for property names and values, so the blob must outlive the tree. Children are pushed at
// the front of their parent's list during the walk and put back into blob order at the end.
of_node* of_root_node;
// Stays null when no blob was accepted, even after the built-in tree has been unflattened from its
// copy.
const void* boot_fdt_blob;
u32 boot_fdt_crc;

// The tree used when the loader passed none: a root with "#address-cells"
// and "#size-cells" of 2; 8-byte aligned, as libfdt requires of a blob.
alignas(8) const unsigned char dtb_empty_root[131] = {
    0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x83, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x68,
    0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x1b, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, '#', 'a', 'd', 'd', 'r', 'e', 's', 's',
    '-', 'c', 'e', 'l', 'l', 's', 0, '#', 's', 'i', 'z', 'e', '-', 'c', 'e', 'l', 'l', 's', 0,
};

namespace {

// Bounds the parent stack in of_fdt_fill_nodes: a node at depth 63 or deeper is left out, because
// its children would need slot depth + 1.
constexpr int MAX_DEPTH = 64;
// Placed behind the block before filling; a changed value afterwards shows that the filling pass
// wrote past what the sizing pass had counted.
constexpr u32 END_MARKER = 0xdeadbeef;

uintptr_t align4(uintptr_t v) { return (v + 3) & ~uintptr_t(3); }

// One node record, its properties and (when missing) its made-up "name"
// (the sizing pass only counts their bytes).  False when a property cannot
// be read: such a node is refused with its subtree, and nothing of it
// stays in the tree.
bool fill_node(const void* blob, int offset, const char* pathp, int len, uintptr_t* mem, bool filling,
               of_node* dad, of_node** out) {
    // The sizing pass counts from address 0 and the filling pass from a block aligned to 4, so
    // both insert the same padding and arrive at the same size.
    uintptr_t cur = align4(*mem);
    of_node* np = (of_node*)cur;
    // The node's name sits directly behind its record, len characters and a zero byte; the first
    // property record follows at the next multiple of 4.
    cur += sizeof(of_node) + len + 1;

    bool has_name = false;
    // While sizing, np is only an offset from zero, so neither np nor tail may be dereferenced
    // unless filling is set.
    of_property** tail = &np->properties;
    int poff;
    for (poff = fdt_first_property_offset(blob, offset); poff >= 0; poff = fdt_next_property_offset(blob, poff)) {
        const char* pname;
        int sz;
        const void* val = fdt_getprop_by_offset(blob, poff, &pname, &sz);
        if (!val || !pname) {
            if (filling) {
                if (!val) pr_err("OF: fdt: Cannot locate property at 0x%x\n", poff);
                else pr_err("OF: fdt: Cannot find property name at 0x%x\n", poff);
            }
            break;
        }
        if (!strcmp(pname, "name")) has_name = true;
        of_property* pp = (of_property*)align4(cur);
        cur = (uintptr_t)(pp + 1);
        if (!filling) continue;
        // The first non-zero value wins when a node has both spellings, and a value shorter than
        // one cell is ignored.
        if (!np->phandle && (!strcmp(pname, "phandle") || !strcmp(pname, "orvex,phandle")) && sz >= 4)
            np->phandle = fdt32_to_cpu(*(const fdt32_t*)val);
        pp->name = pname;
        pp->length = sz;
        pp->value = const_cast<void*>(val);
        *tail = pp;
        tail = &pp->next;
    }
    // A complete walk ends with -FDT_ERR_NOTFOUND. Leaving by break keeps poff at zero or above
    // and a damaged structure gives another error, so both are refused here, with *mem not
    // advanced.
    if (poff != -FDT_ERR_NOTFOUND) {
        // The property records are zeroed again for the node that takes
        // the place.
        if (filling) memset(np, 0, cur - (uintptr_t)np);
        return false;
    }

    // The made-up name is the last path component without its unit address: for "memory@1000" pa
    // stops at the '@', sz is 6 + 1 = 7, and the value is "memory" plus a zero byte. Without an
    // '@' the component is taken whole.
    if (!has_name) {
        const char *ps = pathp, *pa = nullptr;
        for (const char* p = pathp; *p; p++) {
            if (*p == '/') {
                ps = p + 1;
                pa = nullptr;
            } else if (*p == '@') {
                pa = p;
            }
        }
        if (!pa) pa = ps + strlen(ps);
        int sz = (int)(pa - ps) + 1;
        of_property* pp = (of_property*)align4(cur);
        cur = (uintptr_t)(pp + 1) + sz;
        if (filling) {
            pp->name = "name";
            pp->length = sz;
            pp->value = pp + 1;
            memcpy(pp->value, ps, sz - 1);
            ((char*)pp->value)[sz - 1] = 0;
            *tail = pp;
        }
    }
    if (filling) {
        char* fn = (char*)(np + 1);
        memcpy(fn, pathp, len + 1);
        np->full_name = fn;
        fwnode_init(&np->fwnode, &of_fwnode_ops);
        np->fwnode.fdt_offset = offset;
        kobject_init(&np->kobj, &of_node_kobj_type);
        if (dad) {
            np->parent = dad;
            // Pushing at the front needs no tail pointer, but leaves siblings in reverse until
            // of_fdt_reverse_children runs.
            np->sibling = dad->child;
            dad->child = np;
        }
        const char* nm = (const char*)of_property_value(np, "name", nullptr);
        np->name = nm ? nm : "<NULL>";
    }
    *mem = cur;
    *out = np;
    return true;
}

}  // namespace

// Turns the sibling links round one by one, each child's own subtree first: a list reading C, B, A
// becomes A, B, C. It recurses once per level, so the tree's depth decides the stack it uses.
void of_fdt_reverse_children(of_node* parent) {
    if (!parent) return;
    of_node* prev = nullptr;
    of_node* child = parent->child;
    while (child) {
        of_fdt_reverse_children(child);
        of_node* next = child->sibling;
        child->sibling = prev;
        prev = child;
        child = next;
    }
    parent->child = prev;
}

// Returns the bytes used or a negative error; a null mem selects the sizing pass. With a dad the
// walk starts at depth 1, so the blob's root finds its parent in nps[1].
int of_fdt_fill_nodes(const void* blob, void* mem, of_node* dad, of_node** first) {
    of_node* nps[MAX_DEPTH] = {};
    bool filling = mem != nullptr;
    uintptr_t base = (uintptr_t)mem, cur = base;
    int initial_depth, depth;
    initial_depth = depth = dad ? 1 : 0;
    nps[depth] = dad;
    of_node* root = dad;
    int skip_below = -1;  // depth of a refused node: its subtree is skipped

    int offset;
    for (offset = 0; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
        // A greater depth means the walk is still inside the refused subtree; the first node at
        // the same depth or above ends the skipping and is handled normally.
        if (skip_below >= 0) {
            if (depth > skip_below) continue;
            skip_below = -1;
        }
        if (WARN_ON_ONCE(depth >= MAX_DEPTH - 1)) continue;
        int len;
        const char* pathp = fdt_get_name(blob, offset, &len);
        if (!pathp) {
            if (len < 0) return len;
            nps[depth + 1] = nullptr;
            continue;
        }
        // Both passes refuse the same nodes; the filling pass reports them.
        of_node* np;
        if (!fill_node(blob, offset, pathp, len, &cur, filling, nps[depth], &np)) {
            if (filling) pr_err("OF: fdt: Refusing malformed node at 0x%x and its subtree\n", offset);
            nps[depth + 1] = nullptr;
            skip_below = depth;
            continue;
        }
        nps[depth + 1] = np;
        if (filling) {
            if (first && !*first) *first = np;
            if (!root) root = np;
        }
    }
    if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        pr_err("OF: fdt: Error %d processing FDT\n", offset);
        return -EINVAL;
    }
    if (filling) of_fdt_reverse_children(root);
    return (int)(cur - base);
}

void* of_fdt_unflatten_blob(const void* blob, of_node* dad, of_node** first, of_dt_alloc_t alloc, bool detached) {
    if (first) *first = nullptr;
    if (!blob) return nullptr;
    if (fdt_check_header(blob)) {
        pr_err("OF: fdt: Invalid device tree blob header\n");
        return nullptr;
    }
    int size = of_fdt_fill_nodes(blob, nullptr, dad, nullptr);
    if (size <= 0) return nullptr;
    size = ALIGN(size, 4);
    // The four extra bytes hold the marker, and alloc has to honour the alignment of 4 for both
    // passes to agree.
    void* mem = alloc(size + 4, 4);
    if (!mem) return nullptr;
    // Filling relies on zeroed memory: the phandle test and the child links are read before
    // anything was stored there, and the last property's next is never written.
    memset(mem, 0, size);
    *(u32*)((char*)mem + size) = END_MARKER;
    int ret = of_fdt_fill_nodes(blob, mem, dad, first);
    u32 marker = *(u32*)((char*)mem + size);
    if (marker != END_MARKER) pr_warn("OF: fdt: End of tree marker overwritten: %08x\n", marker);
    if (ret <= 0) return nullptr;
    if (detached && first && *first) of_node_set_flag(*first, OF_DETACHED);
    return mem;
}

void* early_init_dt_alloc_memory_arch(u64 size, u64 align) {
    // Does not return on failure, which is why of_fdt_copy_blob writes to the result without a
    // test.
    return memblock_alloc_or_panic(size, align, __func__);
}

void* of_fdt_copy_blob(const void* blob) {
    u32 size = fdt_totalsize(blob);
    void* p = early_init_dt_alloc_memory_arch(size, 64);
    memcpy(p, blob, size);
    return p;
}

void of_fdt_unflatten_boot_tree() {
    of_rmem_save_static();
    const void* blob = boot_fdt_blob;
    if (!blob) {
        if (fdt_totalsize(dtb_empty_root) > sizeof(dtb_empty_root)) {
            pr_err("OF: fdt: invalid size in dtb_empty_root\n");
            return;
        }
        boot_fdt_crc = crc32_be(~0u, dtb_empty_root, fdt_totalsize(dtb_empty_root));
        blob = of_fdt_copy_blob(dtb_empty_root);
    }
    of_fdt_unflatten_blob(blob, nullptr, &of_root_node, early_init_dt_alloc_memory_arch, false);
    of_scan_aliases(early_init_dt_alloc_memory_arch);
}
