// Swap files on iomap file systems: the file's mappings become page-aligned
// extents of one device, after checking that swapping into the file can
// never need a change of its metadata.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/iomap.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/swap_area.h>
#include <orvex/utility.h>

namespace {

struct iomap_swap_scan {
    iomap_extent pending;  // grows while the next mapping follows it on the device
    u64 lowest_ppage;
    u64 highest_ppage;
    u32 nr_pages;
    u32 nr_extents;
    file* swap_file;
    swap_device* sis;
};

// The whole pages of the pending extent, up to the area's limit.
int iomap_swapfile_add_extent(iomap_swap_scan* s) {
    const iomap_extent* m = &s->pending;
    unsigned long limit = swap_area_page_limit(s->sis);
    if (s->nr_pages >= limit) return 0;
    u64 first_ppage = (m->addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
    u64 next_ppage = (m->addr + m->length) >> PAGE_SHIFT;
    if (first_ppage >= next_ppage) return 0;
    u64 nr = min<u64>(next_ppage - first_ppage, limit - s->nr_pages);
    // The file's first page holds the swap header.
    u64 first_reported = m->offset == 0 ? first_ppage + 1 : first_ppage;
    s->lowest_ppage = min(s->lowest_ppage, first_reported);
    s->highest_ppage = max(s->highest_ppage, next_ppage - 1);
    int r = add_swap_extent(s->sis, s->nr_pages, (unsigned long)nr, first_ppage);
    if (r < 0) return r;
    s->nr_extents += (u32)r;
    s->nr_pages += (u32)nr;
    return 0;
}

int iomap_swapfile_fail(iomap_swap_scan* s, const char* why) {
    char* buf = (char*)kmalloc(PAGE_SIZE, GFP_KERNEL);
    const char* name = "<unknown>";
    if (buf) {
        char* p = file_path(s->swap_file, buf, (int)PAGE_SIZE);
        if (!IS_ERR(p)) name = p;
    }
    printk(KERN_ERR "swapon: file %s %s\n", name, why);
    kfree(buf);
    return -EINVAL;
}

// One mapping: refused, or joined to the pending extent.
int iomap_swapfile_map(iomap_swap_scan* s, const iomap_extent* m) {
    switch (m->type) {
    case MAP_MAPPED:
    case MAP_UNWRITTEN:
        break;
    case MAP_INLINE:
        return iomap_swapfile_fail(s, "is inline");
    default:
        return iomap_swapfile_fail(s, "has unallocated extents");
    }
    if (m->flags & MAP_F_DIRTY) return iomap_swapfile_fail(s, "is not committed");
    if (m->flags & MAP_F_SHARED) return iomap_swapfile_fail(s, "has shared extents");
    if (m->device != swap_area_bdev(s->sis)) return iomap_swapfile_fail(s, "outside the main device");
    if (s->pending.length && s->pending.addr + s->pending.length == m->addr) {
        s->pending.length += m->length;
        return 0;
    }
    if (s->pending.length) {
        int err = iomap_swapfile_add_extent(s);
        if (err) return err;
    }
    s->pending = *m;
    return 0;
}

}  // namespace

int iomap_swapfile_activate(swap_device* sis, file* swap_file, unsigned long* pagespan, const iomap_map_ops* ops) {
    inode* i = swap_file->mapping->host;
    // No mapping may still carry metadata that is not on the disk.
    int err = vfs_fsync(swap_file, 1);
    if (err) return err;
    iomap_swap_scan s = {};
    s.lowest_ppage = ~0ull;
    s.swap_file = swap_file;
    s.sis = sis;
    iomap_walk w = {};
    w.ino = i;
    w.pos = 0;
    w.len = (u64)i_size_read(i) & ~(u64)(PAGE_SIZE - 1);
    w.flags = MAP_REQ_REPORT;
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) {
        u64 len = iomap_walk_length(&w);
        iomap_extent m = w.map;
        // Only the part of the mapping inside the walk counts.
        if (m.offset < w.pos) {
            u64 skip = (u64)(w.pos - m.offset);
            m.addr += skip;
            m.offset = w.pos;
        }
        m.length = len;
        w.status = iomap_swapfile_map(&s, &m);
        if (!w.status) w.status = iomap_walk_advance(&w, len);
    }
    if (ret < 0) return ret;
    if (s.pending.length) {
        err = iomap_swapfile_add_extent(&s);
        if (err) return err;
    }
    if (!s.nr_pages) {
        printk(KERN_WARNING "swapon: Cannot find a single usable page in file.\n");
        return -EINVAL;
    }
    *pagespan = (unsigned long)(s.highest_ppage - s.lowest_ppage + 1);
    swap_area_set_pages(sis, s.nr_pages);
    return (int)s.nr_extents;
}
