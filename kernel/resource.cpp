// The I/O resource tree: claims of memory and port ranges, RAM
// classification, and mapping physical ranges as ordinary memory.
#include <asm/io.h>
#include <asm/mmu.h>
#include <asm/setup.h>
#include <libfdt.h>
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/memblock.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>

// Two trees, one for ports and one for memory, record who holds which address range. Siblings are
// kept sorted by start and do not overlap, children lie inside their parent, and ends are
// inclusive; the lookups rely on all of this. The double-underscore helpers change the links and
// expect resource_tree_lock to be held by the public functions around them. Later parts use the
// memory tree to tell RAM from devices when mapping, tie claims and mappings to a device's
// lifetime, and provide the inode that stands for physical memory.
resource port_resource_root = {0, 0xffffffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
resource memory_resource_root = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

namespace {

// Readers and writers alike hold off preemption on one processor.
DEFINE_SPINLOCK(resource_tree_lock);
DECLARE_WAIT_QUEUE_HEAD(resource_shared_waitq);
int iomem_strict_mode;

// Links n directly under root and returns null, or returns the entry in the way. Getting root
// itself back means that the range is reversed or lies outside root. Nothing is changed on
// failure.
resource* __request_resource(resource* root, resource* n) {
    if (n->end < n->start || n->start < root->start || n->end > root->end) return root;
    resource** p = &root->child;
    for (;;) {
        resource* tmp = *p;
        // The list is sorted, so the first entry that starts after n ends marks the place. With
        // 0x100-0x1ff and 0x300-0x3ff present, 0x200-0x2ff passes the first and is linked before
        // the second.
        if (!tmp || tmp->start > n->end) {
            n->sibling = tmp;
            *p = n;
            n->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < n->start) continue;
        return tmp;
    }
}

// Unlinks old from its parent, which must not be null. With release_child the subtree leaves
// together with old; without it the children move up into old's place, which keeps the order
// because they lay within its range.
int __release_resource(resource* old, bool release_child) {
    resource** p = &old->parent->child;
    for (;;) {
        resource* tmp = *p;
        if (!tmp) break;
        if (tmp == old) {
            if (release_child || !tmp->child) {
                *p = tmp->sibling;
            } else {
                resource* chd;
                // Gives each child its new parent and stops with chd on the last one, which is
                // then joined to old's next sibling.
                for (chd = tmp->child;; chd = chd->sibling) {
                    chd->parent = tmp->parent;
                    if (!chd->sibling) break;
                }
                *p = tmp->child;
                chd->sibling = tmp->sibling;
            }
            old->parent = nullptr;
            return 0;
        }
        p = &tmp->sibling;
    }
    return -EINVAL;
}

// Unlike a plain request, this can place n around entries that already exist. It first descends to
// the smallest entry enclosing n, then makes the entries n covers its children. Null means
// success; otherwise the conflicting entry is returned.
resource* __insert_resource(resource* parent, resource* n) {
    resource* first;
    for (;; parent = first) {
        first = __request_resource(parent, n);
        if (!first) return nullptr;
        if (first == parent) return first;
        if (WARN_ON(first == n)) return first;
        // Stops descending as soon as the entry found does not fully enclose n.
        if (first->start > n->start || first->end < n->end) break;
        // With an identical range the new entry becomes the parent of the old one.
        if (first->start == n->start && first->end == n->end) break;
    }
    resource* next;
    for (next = first;; next = next->sibling) {
        // An entry reaching past either edge of n only partly overlaps it, and a tree cannot
        // express that. This is found before any link changes.
        if (next->start < n->start || next->end > n->end) return next;
        if (!next->sibling) break;
        if (next->sibling->start > n->end) break;
    }
    // The run from first to next moves under n as a whole. Inserting 0x100-0x2ff over 0x100-0x1ff
    // and 0x200-0x2ff leaves n in the parent's list with those two as its children.
    n->parent = parent;
    n->sibling = next->sibling;
    n->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling) next->parent = n;
    // The parent must now point to n where it pointed to first, either through its child pointer
    // or through the sibling before first.
    if (parent->child == first) {
        parent->child = n;
    } else {
        next = parent->child;
        while (next->sibling != first) next = next->sibling;
        next->sibling = n;
    }
    return nullptr;
}

}  // namespace

resource* resource_claim_conflict(resource* root, resource* n) {
    spin_lock(&resource_tree_lock);
    resource* c = __request_resource(root, n);
    spin_unlock(&resource_tree_lock);
    return c;
}

int resource_claim(resource* root, resource* n) { return resource_claim_conflict(root, n) ? -EBUSY : 0; }

// Detaches the record together with its children but does not free it; the memory stays with the
// caller.
int release_resource(resource* old) {
    spin_lock(&resource_tree_lock);
    int r = __release_resource(old, true);
    spin_unlock(&resource_tree_lock);
    return r;
}

resource* resource_insert_conflict(resource* parent, resource* n) {
    spin_lock(&resource_tree_lock);
    resource* c = __insert_resource(parent, n);
    spin_unlock(&resource_tree_lock);
    return c;
}

int resource_insert(resource* parent, resource* n) { return resource_insert_conflict(parent, n) ? -EBUSY : 0; }

// Finds the first gap under root that holds size bytes between min and max, writes the range into
// n and links it. An n that is already in the tree is moved. Returns -EBUSY when nothing fits.
// align must be a power of two, because the rounding uses a mask; 0 is taken as 1.
int resource_allocate_space(resource* root, resource* n, resource_size_t size, resource_size_t min,
                            resource_size_t max, resource_size_t align,
                            resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t),
                            void* alignf_data) {
    if (!align) align = 1;
    spin_lock(&resource_tree_lock);
    // An entry with children cannot move, since their ranges would no longer lie inside it.
    if (n->parent && n->child) {
        spin_unlock(&resource_tree_lock);
        return -EBUSY;
    }
    resource* this_ = root->child;
    resource_size_t gap_start = root->start;
    int ret = -EBUSY;
    for (;;) {
        // Skip the record itself when it is being moved.
        if (this_ && this_ == n) this_ = this_->sibling;
        resource_size_t gap_end = this_ ? this_->start - 1 : root->end;
        // An entry starting at 0 has no gap before it, and 0 - 1 would wrap to the highest
        // address.
        if (this_ && this_->start == 0) gap_end = 0;
        resource_size_t s = gap_start < min ? min : gap_start;
        resource_size_t e = gap_end > max ? max : gap_end;
        if ((!this_ || this_->start > gap_start) && s <= e) {
            resource_size_t start = alignf ? alignf(alignf_data, n, size, align) : s;
            if (start < s) start = s;
            // Rounds up to the alignment. In a gap from 0x1234 to 0x1fff, size 0x200 and align
            // 0x100 give 0x1300-0x14ff.
            start = (start + align - 1) & ~(align - 1);
            // The first and last comparisons catch address arithmetic that wrapped past the top;
            // the middle one checks that the block fits the gap.
            if (start >= s && start + size - 1 <= e && start + size - 1 >= start) {
                // The old place is given up only once a new one is found, and before the request,
                // which could otherwise collide with n itself.
                if (n->parent) __release_resource(n, true);
                n->start = start;
                n->end = start + size - 1;
                ret = __request_resource(root, n) ? -EBUSY : 0;
                break;
            }
        }
        // Stops at the end of root, where adding 1 to the last address could wrap to 0.
        if (!this_ || this_->end == root->end) break;
        gap_start = this_->end + 1;
        this_ = this_->sibling;
    }
    spin_unlock(&resource_tree_lock);
    return ret;
}

// Claims a range for a driver as a newly allocated busy entry, nested in the deepest non-busy
// entry that encloses it. Returns null if the range is taken or memory runs out. The name is kept
// as a pointer, so the string must outlive the claim.
resource* resource_region_claim(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                                int flags) {
    // Allocated before the lock is taken, since GFP_KERNEL may sleep.
    resource* res = (resource*)kzalloc(sizeof(*res), GFP_KERNEL);
    if (!res) return nullptr;
    res->name = name;
    res->start = start;
    // A length of 0 at a non-zero start makes the end smaller than the start, which the request
    // refuses.
    res->end = start + n - 1;
    for (;;) {
        spin_lock(&resource_tree_lock);
        // The type bits come from the parent, so a claim in the port tree is marked as ports
        // without the caller saying so.
        res->flags = (unsigned long)flags | IORESOURCE_BUSY | (parent->flags & IORESOURCE_TYPE_BITS);
        res->desc = parent->desc;
        for (;;) {
            resource* conflict = __request_resource(parent, res);
            if (!conflict) {
                spin_unlock(&resource_tree_lock);
                return res;
            }
            // Device-private memory refuses the claim outright, even when its entry is not busy.
            if (parent == &memory_resource_root && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY) {
                _printk(KERN_WARNING "resource: Unaddressable device %s %pR conflicts with %pR\n", conflict->name,
                        conflict, res);
            } else if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
                // An entry that is not busy only describes a block, so the claim is tried again
                // inside it. If it overlaps that entry only partly, the next round returns the new
                // parent itself and the claim fails.
                parent = conflict;
                continue;
            } else if ((conflict->flags & flags & IORESOURCE_MUXED)) {
                spin_unlock(&resource_tree_lock);
                wait_event(resource_shared_waitq, !(READ_ONCE(conflict->flags) & IORESOURCE_BUSY));
                break;
            }
            spin_unlock(&resource_tree_lock);
            kfree(res);
            return nullptr;
        }
    }
}

// Undoes resource_region_claim by range. It descends through enclosing entries that are not busy
// and frees a busy one only if both ends match; a part of a claim cannot be released. With no
// match the tree stays as it is and a warning is printed.
void resource_region_release(resource* parent, resource_size_t start, resource_size_t n) {
    resource_size_t end = start + n - 1;
    spin_lock(&resource_tree_lock);
    resource** p = &parent->child;
    for (;;) {
        resource* res = *p;
        if (!res) break;
        if (res->start <= start && res->end >= end) {
            // Entries that only describe a block are passed through, so releasing a driver's claim
            // over a whole block leaves the block's own entry in place.
            if (!(res->flags & IORESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end) break;
            *p = res->sibling;
            bool shared = res->flags & IORESOURCE_MUXED;
            spin_unlock(&resource_tree_lock);
            if (shared) wake_up(&resource_shared_waitq);
            kfree(res);
            return;
        }
        p = &res->sibling;
    }
    spin_unlock(&resource_tree_lock);
    _printk(KERN_WARNING "resource: Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

namespace {

// How far the matching descendants of `p` cover [start, end] without gaps.
bool covered_by_matches(resource* p, resource_size_t start, resource_size_t end, unsigned long flags,
                        unsigned long desc) {
    // pos is the first address not yet covered. For 0x100-0x2ff, matching children 0x100-0x1ff and
    // 0x200-0x2ff move it to 0x200 and then succeed; if the second began at 0x210, the gap would
    // give false.
    resource_size_t pos = start;
    for (resource* c = p->child; c && pos <= end; c = c->sibling) {
        if (c->end < pos) continue;
        if (c->start > pos) return false;
        bool match = (c->flags & flags) == flags && (desc == IORES_DESC_NONE || c->desc == desc);
        resource_size_t ce = c->end < end ? c->end : end;
        // A child that does not match may still be covered by its own children, so the same
        // question is asked within its part of the range.
        if (!match && !covered_by_matches(c, pos, ce, flags, desc)) return false;
        // Returning here also avoids adding 1 to an end at the top of the address space.
        if (c->end >= end) return true;
        pos = c->end + 1;
    }
    return pos > end;
}

}  // namespace

// Sorts the top-level entries that overlap the range into matching and other ones. Only matches
// gives REGION_INTERSECTS, both kinds REGION_MIXED, and no match REGION_DISJOINT. Addresses
// without an entry are not counted, so a range half in RAM and half in a hole still gives
// REGION_INTERSECTS.
int resource_range_classify(resource_size_t start, size_t size, unsigned long flags, unsigned long desc) {
    resource_size_t end = start + size - 1;
    int type = 0, other = 0;
    spin_lock(&resource_tree_lock);
    for (resource* p = memory_resource_root.child; p; p = p->sibling) {
        if (p->end < start || p->start > end) continue;
        bool match = (p->flags & flags) == flags && (desc == IORES_DESC_NONE || p->desc == desc);
        resource_size_t s = p->start > start ? p->start : start, e = p->end < end ? p->end : end;
        if (match || covered_by_matches(p, s, e, flags, desc))
            type++;
        else
            other++;
    }
    spin_unlock(&resource_tree_lock);
    if (!type) return REGION_DISJOINT;
    if (other) return REGION_MIXED;
    return REGION_INTERSECTS;
}

// Calls func with the first page and page count of each piece of RAM in the range, and stops at
// the first non-zero result. Returns the last result, or -EINVAL if no whole page of RAM was
// found.
int system_ram_walk(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                    int (*func)(unsigned long, unsigned long, void*)) {
    resource_size_t start = start_pfn << 12, end = ((start_pfn + nr_pages) << 12) - 1;
    int ret = -EINVAL;
    const unsigned long want = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
    for (resource* p = memory_resource_root.child; p && start <= end; p = p->sibling) {
        if (p->end < start || p->start > end || (p->flags & want) != want) continue;
        resource_size_t s = p->start > start ? p->start : start, e = p->end < end ? p->end : end;
        // Rounds inwards so that only whole pages are reported: an entry 0x1000800-0x1003fff gives
        // pages 0x1001 to 0x1003, a count of 3.
        unsigned long pfn = (s + 4095) >> 12, end_pfn = (e + 1) >> 12;
        if (end_pfn > pfn) {
            ret = func(pfn, end_pfn - pfn, arg);
            if (ret) break;
        }
        start = p->end + 1;
    }
    return ret;
}

// The callback's 1 ends the walk at the first hit and differs from the -EINVAL of an empty walk.
// One whole page of RAM in the range is enough for true.
bool resource_pfn_is_system_ram(unsigned long pfn, unsigned long count) {
    return system_ram_walk(pfn, count, nullptr, [](unsigned long, unsigned long, void*) { return 1; }) == 1;
}

// Writes the tree depth first, one line per entry, indented by two spaces per level up to eight
// levels. With show false the addresses are printed as zeros.
size_t resource_tree_format(resource* root, char* buf, size_t size, bool show) {
    size_t len = 0;
    int width = root->end < 0x10000 ? 4 : 8;
    spin_lock(&resource_tree_lock);
    resource* r = root->child;
    int depth = 0;
    while (r) {
        int indent = depth < 8 ? depth : 8;
        // Once the buffer is full, snprintf only measures. The result is thus the full length
        // needed, and a value of size or more means the text was cut.
        len += snprintf(len < size ? buf + len : nullptr, len < size ? size - len : 0, "%*s%0*llx-%0*llx : %s\n",
                        indent * 2, "", width, show ? (unsigned long long)r->start : 0ull, width,
                        show ? (unsigned long long)r->end : 0ull, r->name ? r->name : "<BAD>");
        if (r->child) {
            r = r->child;
            depth++;
            continue;
        }
        // After a leaf, climbs until an entry has a sibling left, but not beyond the top level,
        // where a null sibling ends the walk.
        while (!r->sibling && r->parent != root) {
            r = r->parent;
            depth--;
        }
        r = r->sibling;
    }
    spin_unlock(&resource_tree_lock);
    return len;
}

void resource_tree_boot_init() {
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        memblock_region* m = &memblock.memory.regions[i];
        resource* r = (resource*)kzalloc(sizeof(*r), GFP_KERNEL);
        if (!r) return;
        r->name = "System RAM";
        r->start = m->base;
        r->end = m->base + m->size - 1;
        // Both flags matter: system_ram_walk looks for the pair, and the busy bit keeps
        // resource_region_claim from nesting a driver's claim inside RAM.
        r->flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
        resource_insert(&memory_resource_root, r);
    }
}

// The register blocks the device tree gives under its bus nodes (the
// Hollywood and its Flipper blocks): one entry per block, named after its
// node, for the drivers' claims to nest in.
void resource_tree_platform_init() {
    const void* fdt = initial_boot_params();
    if (!fdt) return;
    int bus = fdt_path_offset(fdt, "/hollywood");
    if (bus < 0) return;
    int node;
    fdt_for_each_subnode(node, fdt, bus) {
        int len;
        const fdt32_t* reg = (const fdt32_t*)fdt_getprop(fdt, node, "reg", &len);
        if (!reg || len < 8) continue;
        // Each block is a pair of 32-bit cells, address and size. A property of 20 bytes has five
        // cells, so two pairs are read and the odd cell is ignored.
        for (int i = 0; i + 1 < len / 4; i += 2) {
            u32 size = fdt32_to_cpu(reg[i + 1]);
            if (!size) continue;
            resource* r = (resource*)kzalloc(sizeof(*r), GFP_KERNEL);
            if (!r) return;
            // Points into the device tree itself, which must therefore stay in memory as long as
            // the entry does.
            r->name = fdt_get_name(fdt, node, nullptr);
            r->start = fdt32_to_cpu(reg[i]);
            r->end = r->start + size - 1;
            // Not marked busy, which is what lets resource_region_claim descend and put a driver's
            // claim inside.
            r->flags = IORESOURCE_MEM;
            if (resource_insert(&memory_resource_root, r)) kfree(r);
        }
    }
}

// Maps a physical range with the first caching type in flags that works, tried in the order
// write-back, write-through, write-combining. RAM is only given out write-back, and a range mixing
// RAM with other entries is refused. Returns null on failure; the result goes to memory_unmap.
extern "C" void* memory_remap(resource_size_t offset, size_t size, unsigned long flags) {
    if (!flags) return nullptr;
    int is_ram = resource_range_classify(offset, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
    if (is_ram == REGION_MIXED) {
        WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, (unsigned long)size);
        return nullptr;
    }
    if (flags & MEMREMAP_WB) {
        // Low memory is already mapped at a fixed offset, so no new mapping is made: 0x01000000
        // becomes 0xc1000000.
        if (is_ram == REGION_INTERSECTS && offset + size <= lowmem_end_addr) return (void*)(offset + 0xc0000000ul);
        void* p = ioremap_with_flags(offset, size, 0);
        if (p) return p;
    }
    // Reached for RAM when write-back was not requested or its mapping failed. A second mapping of
    // RAM with another caching type would conflict with the kernel's own.
    if (is_ram == REGION_INTERSECTS && (flags & ~MEMREMAP_WB)) {
        WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
        return nullptr;
    }
    if (is_ram != REGION_INTERSECTS) {
        if (flags & MEMREMAP_WT) {
            void* p = ioremap_write_through(offset, size);
            if (p) return p;
        }
        if (flags & MEMREMAP_WC) return ioremap_uncached(offset, size);
    }
    return nullptr;
}

extern "C" void memory_unmap(void* addr) {
    unsigned long a = (unsigned long)addr;
    // An address in the fixed mapping of low memory came from the shortcut in memory_remap;
    // nothing was set up for it, so nothing is torn down.
    if (a >= 0xc0000000ul && a < 0xc0000000ul + lowmem_end_addr) return;
    iounmap(addr);
}

// ---- start-up options ----

namespace {
// Static storage, so a reservation made from the command line needs no allocation. The tree links
// to these records directly.
resource reserved_ranges[4];

int reserve_setup(char* str) {
    // Kept between calls, so repeated "reserve=" options share the four slots.
    static int reserved;
    for (;;) {
        int io_start, io_num;
        if (reserved >= 4) break;
        if (int_option_next(&str, &io_start) != 2) break;
        if (int_option_next(&str, &io_num) == 0) break;
        resource* res = &reserved_ranges[reserved];
        res->name = "reserved";
        res->start = (resource_size_t)io_start;
        res->end = (resource_size_t)(io_start + io_num - 1);
        // Starts below 0x10000 are taken as ports. "reserve=0x300,32" reserves ports 0x300 to
        // 0x31f.
        resource* parent = io_start < 0x10000 ? &port_resource_root : &memory_resource_root;
        res->flags = IORESOURCE_BUSY | (parent == &port_resource_root ? IORESOURCE_IO : IORESOURCE_MEM);
        res->desc = IORES_DESC_NONE;
        res->child = nullptr;
        // A refused range does not use up its slot; the next pair overwrites it.
        if (resource_claim(parent, res) == 0) reserved++;
    }
    return 1;
}
__setup("reserve=", reserve_setup);

int iomem_setup(char* str) {
    // Both words are tested in turn, so if both appear "strict" wins.
    if (strstr(str, "relaxed")) iomem_strict_mode = 0;
    if (strstr(str, "strict")) iomem_strict_mode = 1;
    return 1;
}
__setup("iomem=", iomem_setup);
}  // namespace

// ---- device-managed forms ----

namespace {

// Keeps what is needed to undo a claim: the parent and range for the release itself, and the
// returned record so that a claim can also be found by pointer.
struct region_devres {
    resource* parent;
    resource_size_t start, n;
    resource* claimed;
};

// The release routine of a managed claim: the region goes with the device.
void devm_region_release_fn(device*, void* res) {
    region_devres* r = (region_devres*)res;
    resource_region_release(r->parent, r->start, r->n);
}

// Compares the range and the parent but not claimed, which the lookup key built in
// devm_resource_region_release leaves null.
int region_match(device*, void* res, void* data) {
    region_devres *a = (region_devres*)res, *b = (region_devres*)data;
    return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

int claimed_match(device*, void* res, void* data) { return ((region_devres*)res)->claimed == data; }

struct remap_devres {
    void* addr;
};

void devm_memory_unmap_fn(device*, void* res) { memory_unmap(((remap_devres*)res)->addr); }

int remap_match(device*, void* res, void* data) { return ((remap_devres*)res)->addr == data; }

}  // namespace

// Claims a region that is released when the device goes away. Returns null if either the tracking
// record or the claim fails.
resource* devm_resource_region_claim(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                     const char* name) {
    // Allocated before the claim, so that nothing can fail once the region is held.
    auto* dr = (region_devres*)__devres_alloc_node(devm_region_release_fn, sizeof(region_devres), GFP_KERNEL, -1,
                                                   "devm_region_release");
    if (!dr) return nullptr;
    resource* res = resource_region_claim(parent, start, n, name, 0);
    if (!res) {
        // The record is not attached to the device yet, so it is freed without running its release
        // routine.
        devres_free(dr);
        return nullptr;
    }
    *dr = {parent, start, n, res};
    devres_add(dev, dr);
    return res;
}

void devm_resource_region_release(device* dev, resource* parent, resource_size_t start, resource_size_t n) {
    region_devres match = {parent, start, n, nullptr};
    // Finds the tracking record, runs its release routine and frees it. The warning appears if the
    // device holds no such claim, for instance on a second release.
    WARN_ON(devres_release(dev, devm_region_release_fn, region_match, &match));
}

// Releases a managed claim by the record it returned.
void devm_resource_release_early(device* dev, resource* claimed) {
    WARN_ON(devres_release(dev, devm_region_release_fn, claimed_match, claimed));
}

// Follows the same order as the managed claim: record first, then the mapping, then attachment to
// the device, so each failure has only one thing to undo.
void* devm_memory_remap(device* dev, resource_size_t offset, size_t size, unsigned long flags) {
    auto* dr = (remap_devres*)__devres_alloc_node(devm_memory_unmap_fn, sizeof(remap_devres), GFP_KERNEL, -1,
                                                  "devm_memremap_release");
    if (!dr) return nullptr;
    void* addr = memory_remap(offset, size, flags);
    if (!addr) {
        devres_free(dr);
        return nullptr;
    }
    dr->addr = addr;
    devres_add(dev, dr);
    return addr;
}

// addr must be the exact pointer devm_memory_remap returned, because the record is found by
// comparing it.
void devm_memory_unmap(device* dev, void* addr) {
    WARN_ON(devres_release(dev, devm_memory_unmap_fn, remap_match, addr));
}

// ---- the "iomem" pseudo file system ----

// One inode whose page-cache mapping stands for physical memory: the memory
// devices map through it, so mappings of a range can be found and revoked.
namespace {

constexpr unsigned long iomem_magic = 0x454d444d;
inode* iomem_inode;

int iomem_fs_init_fs_context(fs_context* fc) { return pseudo_fs_context_init(fc, iomem_magic) ? 0 : -ENOMEM; }

fs_type iomem_fs_type = {
    .name = "iomem",
    .init_fs_context = iomem_fs_init_fs_context,
    .kill_sb = kill_anon_super,
};

int iomem_fs_start() {
    register_filesystem(&iomem_fs_type);
    mount* m = kern_mount(&iomem_fs_type);
    // A null mount is reported as -ENOMEM, since it carries no error code of its own.
    if (IS_ERR_OR_NULL(m)) {
        _printk(KERN_ERR "Failed to mount iomem fs: %ld\n", m ? PTR_ERR(m) : (long)-ENOMEM);
        return m ? (int)PTR_ERR(m) : -ENOMEM;
    }
    inode* i = new_inode(m->mnt_sb);
    if (!i) return -ENOMEM;
    i->i_number = 1;
    // Set last, so iomem_mapping_of returns either null or the mapping of a finished inode.
    iomem_inode = i;
    return 0;
}
fs_initcall(iomem_fs_start);

}  // namespace

// Returns null until iomem_fs_start has succeeded, so callers that may run early must check for
// it.
page_cache_mapping* iomem_mapping_of() { return iomem_inode ? iomem_inode->i_mapping : nullptr; }
