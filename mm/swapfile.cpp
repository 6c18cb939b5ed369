// Swap areas: the table of up to 28 areas, the on-disk header, swap-on
// and swap-off, the extent map from area pages to disk blocks, /proc/swaps
// and the swap totals.
#include <asm/ptrace.h>
#include <orvex/atomic.h>
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/endian.h>
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mm_area.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/swap_area.h>
#include <orvex/proc_fs.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "swap_state.h"

// Turns block devices and regular files into numbered swap areas, retires them again and reports
// them to user space. swapon_path claims a record in swap_areas, checks the header page, builds
// the extent tree and the clusters, and publishes the area through area_enable as its last major
// step. From then on get_swap_device pins an area while its slots are used, and swap_slot_sector
// turns a slot into a disk sector. swapoff_path withdraws the area, brings its pages back, drains
// the pins and then frees what swap-on built. swap_lock guards the totals, user counts and active
// list; swap_config_mutex keeps the listing steady.
swap_device* swap_areas[MAX_SWAPFILES];
// Slots below this number hold a record. The number does not shrink: a retired area's record stays
// in place with its flags cleared, so a pointer read without the lock still points at a record.
unsigned swap_area_count;
DEFINE_SPINLOCK(swap_lock);
LIST_HEAD(swap_active_list);
LIST_HEAD(swap_avail_list);
atomic_t free_swap_pages;
unsigned long swap_total_pages;
// Counts areas that lack SWP_SOLIDSTATE, including those without a block device. Swap-off decides
// by the same flag whether to take one off.
int rotational_swap_count;

namespace {

// Held by a reader of /proc/swaps from start to stop, and by swap-on and swap-off while they
// change what that reader sees. Where both are needed, it is taken before swap_lock.
DEFINE_MUTEX(swap_config_mutex);
// A change number for pollers: each open file remembers the last value it saw and compares.
atomic_t swaps_event;
DECLARE_WAIT_QUEUE_HEAD(swaps_poll_wait);

// The first page of an area.
constexpr unsigned kHeaderVersion = 1024, kHeaderLastPage = 1028, kHeaderNrBad = 1032, kHeaderBad = 1536,
                   kHeaderMagic = 4086;
// The list must end before the signature: 1536 + 4 * 637 = 4084 fits below 4086, while one more
// entry would reach 4088. The assertion checks both sides.
constexpr unsigned kMaxBadPages = 637;
static_assert(kHeaderBad + 4 * kMaxBadPages <= kHeaderMagic && kHeaderBad + 4 * (kMaxBadPages + 1) > kHeaderMagic);

u32 swab32_(u32 v) { return __builtin_bswap32(v); }

// Runs when the last user is gone and wakes swapoff_path, which waits on this completion before it
// frees anything.
void users_release(swap_device* d) { complete(&d->done); }

}  // namespace

// Gives null for a type beyond the table and for a slot not yet filled. The result is not pinned,
// so callers need a reference or another guarantee that the area stays.
swap_device* swap_area_of(unsigned long e) {
    unsigned t = swp_type(e);
    return t < MAX_SWAPFILES ? READ_ONCE(swap_areas[t]) : nullptr;
}

// Pins the area behind an entry, or returns null for a zero entry, an unknown area, one whose
// users are no longer live, or an offset past its end. Each non-null result must be paired with
// release_swap_device.
swap_device* get_swap_device(unsigned long e) {
    if (!e) return nullptr;
    swap_device* d = swap_area_of(e);
    if (!d || !(d->flags & SWP_USED)) {
        printk(KERN_ERR "%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ", e);
        return nullptr;
    }
    {
        // The test and the increment share one hold of swap_lock, as does the clearing of
        // users_live in swap-off. A user therefore either gets in before that and is waited for,
        // or is turned away.
        spinlock_guard g(&swap_lock);
        if (!d->users_live) return nullptr;
        d->users++;
    }
    // Checked after the reference is taken, because swap-off resets max to 0 once the users have
    // drained. The reference has to be handed back on this path.
    if (swp_offset(e) >= d->max) {
        printk(KERN_ERR "%s: %s%08lx\n", "get_swap_device", "Bad swap offset entry ", e);
        release_swap_device(d);
        return nullptr;
    }
    return d;
}

// area_enable starts the count at one, so it cannot reach zero while the area is on. The last drop
// comes after swap-off has given up that base reference, and the completion is signalled outside
// the lock.
void release_swap_device(swap_device* d) {
    bool last;
    {
        spinlock_guard g(&swap_lock);
        last = !--d->users;
    }
    if (last) users_release(d);
}

// While an area is being switched off its slots still in use are counted
// below zero: none of that is free space.
unsigned long swap_space_free() {
    int v = atomic_read(&free_swap_pages);
    return v < 0 ? 0 : (unsigned long)v;
}
unsigned long swap_space_total() { return READ_ONCE(swap_total_pages); }

// True when more than half of swap is in use: with 1000 pages in total, 499 free gives true and
// 500 free gives false. Without any swap it compares 0 with 0 and is false.
bool swap_nearly_full() { return swap_space_total() > 2 * swap_space_free(); }

void swap_totals_fill(sysinfo_record* info) {
    spinlock_guard g(&swap_lock);
    // Read with the lock held, so that an area that swap-off takes out
    // (or gives back) is counted either in the sums or below.
    long total = (long)swap_total_pages, free = atomic_read(&free_swap_pages);
    for (unsigned t = 0; t < swap_area_count; t++) {
        swap_device* d = swap_areas[t];
        // Areas being switched off count as total and free. An area that
        // swap-on is still setting up is not counted: its users come alive
        // only when it is enabled (until then its record may still hold
        // the size of the area its slot held last), and they die once
        // swap-off has brought every page back.
        if (d && (d->flags & (SWP_USED | SWP_WRITEOK)) == SWP_USED && d->users_live) {
            // Swap-off took the full size out of both sums, so it is added back here. For a single
            // area of 1000 pages with 300 in use, the sums read 0 and -300, and the report becomes
            // 1000 total and 700 free.
            total += d->pages;
            free += d->pages;
        }
    }
    // Slots freed outside the lock can leave the sum a little behind.
    if (free < 0) free = 0;
    if (free > total) free = total;
    info->totalswap = (u32)total;
    info->freeswap = (u32)free;
}

// ---- extents ----

int add_swap_extent(swap_device* d, unsigned long start_page, unsigned long nr_pages, u64 start_block) {
    // Extents must arrive in page order without gaps, which the BUG_ON enforces. Returns 1 for a
    // new extent, 0 when the last one was lengthened, or -ENOMEM, so callers can add up the
    // results. With 3 pages from block 50 as the last extent, the next page at block 53 extends it
    // to 4, while block 60 starts a new one.
    if (rb_tree_node* n = rb_last(&d->extents)) {
        swap_disk_extent* x = rb_entry(n, swap_disk_extent, node);
        BUG_ON(x->start_page + x->nr_pages != start_page);
        if (x->start_block + x->nr_pages == start_block) {
            x->nr_pages += (u32)nr_pages;
            return 0;
        }
    }
    swap_disk_extent* x = (swap_disk_extent*)kmalloc(sizeof(*x), GFP_KERNEL);
    if (!x) return -ENOMEM;
    x->start_page = (u32)start_page;
    x->nr_pages = (u32)nr_pages;
    x->start_block = start_block;
    // The new extent has the highest start page so far, so its place is at the far right of the
    // tree and no keys need comparing.
    rb_tree_node** link = &d->extents.rb_node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = &(*link)->rb_right;
    }
    rb_link_node(&x->node, parent, link);
    rb_insert_color(&x->node, &d->extents);
    d->nr_extents++;
    return 1;
}

bdev* swap_area_bdev(const swap_device* d) { return d->bdev_; }
unsigned long swap_area_page_limit(const swap_device* d) { return d->max; }
// Meant to be called from a file system's swap_activate: swapon_path looks at the flag right after
// that call and then creates the I/O pool.
void swap_area_use_fs_io(swap_device* d) { d->flags |= SWP_FS_OPS; }
// Page 0 holds the header, so one page fewer is usable than the area spans. swapon_path refuses an
// area whose two figures do not keep this relation.
void swap_area_set_pages(swap_device* d, unsigned long pages) {
    d->max = pages;
    d->pages = pages - 1;
}

// Must run while swap_file is still set, since the file system's swap_deactivate is reached
// through it. SWP_ACTIVATED is cleared first, so a second call does not deactivate twice.
static void destroy_swap_extents(swap_device* d) {
    while (rb_tree_node* n = rb_first(&d->extents)) {
        rb_erase(n, &d->extents);
        kfree(rb_entry(n, swap_disk_extent, node));
    }
    d->nr_extents = 0;
    if ((d->flags & SWP_ACTIVATED) && d->swap_file) {
        const mapping_operations* ops = d->swap_file->mapping->a_ops;
        d->flags &= ~SWP_ACTIVATED;
        if (ops->swap_deactivate) ops->swap_deactivate(d->swap_file);
    }
}

// Finds the extent holding the folio's slot by binary search. Extents count in pages and the
// result in sectors of 512 bytes, hence the factor 8: slot 12 in an extent that starts at page 10
// and block 100 gives (100 + 2) * 8 = 816.
u64 swap_slot_sector(folio* f) {
    swap_device* d = swap_area_of(f->page_.private_);
    unsigned long off = swp_offset(f->page_.private_);
    rb_tree_node* n = d->extents.rb_node;
    while (n) {
        swap_disk_extent* x = rb_entry(n, swap_disk_extent, node);
        if (off < x->start_page)
            n = n->rb_left;
        else if (off >= x->start_page + x->nr_pages)
            n = n->rb_right;
        else
            return (x->start_block + (off - x->start_page)) * 8;
    }
    // The extents cover each page of the area without gaps, so falling out of the tree means a
    // corrupt entry or a corrupt tree.
    BUG();
}

namespace {

// Maps a file block by block; pages of contiguous, page-aligned blocks become extents.
int generic_swapfile_activate(swap_device* d, file* f, unsigned long* span) {
    inode* i = f->mapping->host;
    unsigned bits = i->i_block_bits;
    // File system blocks in one page: with 1K blocks this is 4, and a usable run must start at a
    // disk block divisible by 4.
    unsigned long per_page = PAGE_SIZE >> bits;
    u64 last_block = (u64)i_size_read(i) >> bits;
    unsigned long page_no = 0;
    u64 lowest = ~0ull, highest = 0;
    int nr_extents = 0;
    const mapping_operations* ops = f->mapping->a_ops;
    if (!ops->map_block) return -EINVAL;
    u64 probe = 0;
    while (probe + per_page <= last_block && page_no < d->max) {
        u64 first = ops->map_block(f->mapping, probe);
        // Block number 0 stands for a hole. Swap writes go straight to the mapped blocks, so there
        // must be one behind each page, and a hole fails the whole file.
        if (!first) {
            printk(KERN_ERR "swapon: swapfile has holes\n");
            return -EINVAL;
        }
        // A run that starts off a page boundary is retried one file block later. With 4 blocks a
        // page and the file at disk blocks 101, 102, 103, 104 and on, the first three are skipped
        // and the page starts at 104, which is disk page 26.
        if (first & (per_page - 1)) {
            probe++;
            continue;
        }
        bool ok = true;
        for (unsigned long k = 1; k < per_page; k++) {
            u64 b = ops->map_block(f->mapping, probe + k);
            if (!b) {
                printk(KERN_ERR "swapon: swapfile has holes\n");
                return -EINVAL;
            }
            if (b != first + k) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            probe++;
            continue;
        }
        u64 disk_page = first / per_page;
        // The header page is mapped like the others but left out of the reported span, since no
        // data is swapped to it.
        if (page_no) {
            lowest = min(lowest, disk_page);
            highest = max(highest, disk_page);
        }
        int r = add_swap_extent(d, page_no, 1, disk_page);
        if (r < 0) return r;
        nr_extents += r;
        page_no++;
        probe += per_page;
    }
    if (!page_no) page_no = 1;
    // Skipped blocks make the area smaller than its header says, so the size is reset to the pages
    // really mapped.
    d->max = page_no;
    d->pages = page_no - 1;
    *span = lowest <= highest ? (unsigned long)(highest - lowest + 1) : 0;
    return nr_extents;
}

void area_enable(swap_device* d, int prio) {
    // The priority is set first because the sorted insertion below compares it.
    d->prio = (s16)prio;
    {
        spinlock_guard g(&swap_lock);
        // This is the base reference that swap-off drops. The completion has to be rearmed because
        // the record may be a reused one whose last swap-off already completed it.
        d->users = 1;
        d->users_live = true;
        reinit_completion(&d->done);
        atomic_add((int)d->pages, &free_swap_pages);
        swap_total_pages += d->pages;
        swap_device* x;
        list_head* at = &swap_active_list;
        // Keeps the list in falling priority, with equals in order of arrival: adding 3 to 5, 3,
        // -1 puts it between the old 3 and -1. If no lower one is found, the position stays at the
        // head and the area goes to the end.
        list_for_each_entry(x, &swap_active_list, active_node) {
            if (x->prio < d->prio) {
                at = &x->active_node;
                break;
            }
        }
        list_add_tail(&d->active_node, at);
    }
    // Offered to allocators last, when its reference, totals and list place are ready for the
    // first slot handed out.
    swap_avail_add(d, true);
}

void swaps_changed() {
    // The number is raised before the wake-up, so a woken poller finds it changed.
    atomic_inc(&swaps_event);
    wake_up_interruptible(&swaps_poll_wait);
}

// Validates the header page; fills last_page, the bad-page list pointer and count.
int header_check(swap_device* d, const u8* h, inode* i, bool blockdev, unsigned long* maxpages_out, u32* bad,
                 u32* nr_bad_out) {
    // The signature fills the last 10 bytes of a 4K page, 4086 to 4095.
    if (memcmp(h + kHeaderMagic, "SWAPSPACE2", 10)) {
        printk(KERN_ERR "Unable to find swap-space signature\n");
        return -EINVAL;
    }
    u32 version = get_unaligned_be32(h + kHeaderVersion);
    u32 last_page = get_unaligned_be32(h + kHeaderLastPage);
    u32 nr_bad = get_unaligned_be32(h + kHeaderNrBad);
    // The fields are read as big-endian. A header written on a little-endian machine shows version
    // 1 as 0x01000000, and then its other numbers, including the bad-page list, must be swapped
    // too.
    bool swapped = version == 0x01000000u;
    if (swapped) {
        version = 1;
        last_page = swab32_(last_page);
        nr_bad = swab32_(nr_bad);
        if (nr_bad > kMaxBadPages) return -EINVAL;
    }
    if (version != 1) {
        printk(KERN_WARNING "Unable to handle swap header version %d\n", (int)version);
        return -EINVAL;
    }
    if (!last_page) {
        printk(KERN_WARNING "Empty swap-file\n");
        return -EINVAL;
    }
    unsigned long maxpages = SWAP_MAX_AREA_PAGES;
    if (last_page > maxpages) {
        printk(KERN_WARNING "Truncating oversized swap area, only using %luk out of %luk\n", maxpages * 4,
               (unsigned long)last_page * 4);
    }
    // last_page is the number of the final page, not a count: 999 means 1000 pages. A larger area
    // is cut to the limit and still accepted.
    if (maxpages > last_page) maxpages = (unsigned long)last_page + 1;
    unsigned long size_pages = (unsigned long)((u64)i_size_read(i) >> PAGE_SHIFT);
    // A size of zero pages is not held against the header; any other size must cover all the pages
    // promised.
    if (size_pages && size_pages < maxpages) {
        printk(KERN_WARNING "Swap area shorter than signature indicates\n");
        return -EINVAL;
    }
    // Bad pages are accepted on block devices alone. The count is checked again before the loop,
    // as it bounds both the read from the header and the write into bad, which has room for
    // kMaxBadPages entries.
    if (nr_bad && !blockdev) return -EINVAL;
    if (nr_bad > kMaxBadPages) return -EINVAL;
    for (u32 k = 0; k < nr_bad; k++) {
        u32 v = get_unaligned_be32(h + kHeaderBad + 4 * k);
        bad[k] = swapped ? swab32_(v) : v;
    }
    *nr_bad_out = nr_bad;
    *maxpages_out = maxpages;
    (void)d;
    return 0;
}

// Sets up a new area's clusters: bad slots marked, every cluster listed.
int area_clusters_setup(swap_device* d, const u32* bad, u32 nr_bad, unsigned long last_page) {
    // Rounded up, so the last cluster may reach past the end of the area. With max at
    // SWAPFILE_CLUSTER + 10 there are two clusters, and the second has 10 real slots.
    unsigned long nr = (d->max + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER;
    swap_cluster* cl = (swap_cluster*)vzalloc(nr * sizeof(swap_cluster));
    unsigned long* hint = (unsigned long*)kzalloc(sizeof(unsigned long), GFP_KERNEL);
    if (!cl || !hint) {
        vfree(cl);
        kfree(hint);
        return -ENOMEM;
    }
    for (unsigned long k = 0; k < nr; k++) INIT_LIST_HEAD(&cl[k].link);
    // From here on the area owns both allocations, and a later error leaves them for the failure
    // path of swapon_path to free.
    d->clusters = cl;
    d->shared_hint = hint;
    // Slot 0 is the header page and must not be handed out, or swapping would overwrite the
    // signature.
    int err = swap_mark_bad_slot(d, cl, 0, false);
    for (u32 k = 0; !err && k < nr_bad; k++) {
        if (!bad[k] || bad[k] > last_page) {
            printk(KERN_WARNING "Bad slot offset is out of border: %d (last_page: %d)\n", (int)bad[k], (int)last_page);
            err = -EINVAL;
            break;
        }
        err = swap_mark_bad_slot(d, cl, bad[k], false);
    }
    // Slots beyond the end of the last cluster are blocked as well, so allocation can treat all
    // clusters as full-sized.
    for (unsigned long o = d->max; !err && o < nr * SWAPFILE_CLUSTER; o++) err = swap_mark_bad_slot(d, cl, o, true);
    if (err) return err;
    for (unsigned long k = 0; k < nr; k++) {
        // The clusters were zeroed, so a table shows that a slot in this one was marked. Such a
        // cluster is partly taken and cannot go on the free list.
        if (cl[k].table) {
            cl[k].state = CLUSTER_NONFULL;
            list_add_tail(&cl[k].link, &d->nonfull_clusters[0]);
        } else {
            cl[k].state = CLUSTER_FREE;
            list_add_tail(&cl[k].link, &d->free_clusters);
        }
    }
    return 0;
}

void area_lists_init(swap_device* d) {
    INIT_LIST_HEAD(&d->active_node);
    INIT_LIST_HEAD(&d->avail_node);
    INIT_LIST_HEAD(&d->free_clusters);
    INIT_LIST_HEAD(&d->full_clusters);
    INIT_LIST_HEAD(&d->nonfull_clusters[0]);
    INIT_LIST_HEAD(&d->frag_clusters[0]);
    INIT_LIST_HEAD(&d->discard_clusters);
    d->extents = rb_tree_root{};
    d->nr_extents = 0;
    // Starts with the off-list bit set and no slots in use, which is why readers of the usage mask
    // it with SWAP_USAGE_COUNT_MASK.
    atomic_set(&d->inuse_pages, (int)SWAP_USAGE_OFFLIST_BIT);
}

swap_device* area_slot_take() {
    // Allocated before the lock is taken, as GFP_KERNEL may sleep. If a retired record turns up,
    // this one is freed and the old one is used with its type and lock.
    swap_device* nd = (swap_device*)kzalloc(sizeof(swap_device), GFP_KERNEL);
    if (!nd) return (swap_device*)ERR_PTR(-ENOMEM);
    spin_lock_init(&nd->lock);
    init_completion(&nd->done);
    swap_area_work_init(nd);
    spinlock_guard g(&swap_lock);
    unsigned t = 0;
    for (; t < swap_area_count; t++)
        if (!(swap_areas[t]->flags & SWP_USED)) break;
    if (t >= MAX_SWAPFILES) {
        kfree(nd);
        return (swap_device*)ERR_PTR(-EPERM);
    }
    swap_device* d;
    if (t < swap_area_count) {
        kfree(nd);
        d = swap_areas[t];
    } else {
        d = nd;
        d->type = (s8)t;
        WRITE_ONCE(swap_areas[t], d);
        swap_area_count++;
    }
    // Claims the slot while swap_lock is still held, so two swap-ons cannot pick the same one.
    // SWP_WRITEOK is not set yet, which keeps swap-off from finding a half-built area.
    d->flags = SWP_USED;
    area_lists_init(d);
    return d;
}

// Makes the record available to the next swap-on, so it has to come after its resources are gone.
void area_slot_free(swap_device* d) {
    spinlock_guard g(&swap_lock);
    d->flags = 0;
}

}  // namespace

long swapon_path(pathname* name, int swap_flags) {
    if (swap_flags & ~0x7ffff) return -EINVAL;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    swap_device* d = area_slot_take();
    if (IS_ERR(d)) return PTR_ERR(d);
    long err = 0;
    inode* i = nullptr;
    folio* hf = nullptr;
    u32* bad = nullptr;
    bool rotational_counted = false;
    bool inode_locked = false;
    unsigned long span = 0, maxpages = 0;
    u32 nr_bad = 0;
    int nr_extents = 0;
    file* f = file_open_name(name, O_RDWR | O_EXCL | O_WIDE_OFFSET, 0);
    if (IS_ERR(f)) {
        err = PTR_ERR(f);
        f = nullptr;
        goto fail;
    }
    // Stored early because destroy_swap_extents needs it to undo an activation if a later step
    // fails.
    d->swap_file = f;
    i = f->mapping->host;
    if (S_ISBLK(f->inode->i_mode)) {
        d->bdev_ = file_bdev(f);
        d->flags |= SWP_BLKDEV;
    } else if (S_ISREG(i->i_mode)) {
        d->bdev_ = (bdev*)i->i_sb->s_bdev;
    } else {
        err = -EINVAL;
        goto fail;
    }
    // Held until the end of swap-on, so that the test for INODE_FL_SWAPFILE and its setting
    // further down are one step for two callers with the same file.
    inode_lock(i);
    inode_locked = true;
    if ((d_unhashed(f->path.dentry) && !IS_ROOT(f->path.dentry))) {
        err = -ENOENT;
        goto fail;
    }
    if (i->i_attr_flags & INODE_FL_SWAPFILE) {
        err = -EBUSY;
        goto fail;
    }
    if (!f->mapping->a_ops || !f->mapping->a_ops->read_folio) {
        err = -EINVAL;
        goto fail;
    }
    hf = read_cache_folio(f->mapping, 0, f->mapping->a_ops->read_folio, f);
    if (IS_ERR(hf)) {
        err = PTR_ERR(hf);
        hf = nullptr;
        goto fail;
    }
    bad = (u32*)kmalloc(4 * kMaxBadPages, GFP_KERNEL);
    if (!bad) {
        err = -ENOMEM;
        goto fail;
    }
    err = header_check(d, (const u8*)folio_address(hf), i, d->flags & SWP_BLKDEV, &maxpages, bad, &nr_bad);
    if (err) goto fail;
    d->max = maxpages;
    d->pages = maxpages - 1;
    if (d->flags & SWP_BLKDEV) {
        // A block device needs no mapping: slot n lies at page n, so one extent covers it.
        nr_extents = add_swap_extent(d, 0, maxpages, 0);
        if (nr_extents < 0) {
            err = nr_extents;
            goto fail;
        }
        span = d->pages;
    } else if (f->mapping->a_ops->swap_activate) {
        nr_extents = f->mapping->a_ops->swap_activate(d, f, &span);
        // Set before the pool is created, so that a failure there still leads to swap_deactivate.
        if (nr_extents >= 0) d->flags |= SWP_ACTIVATED;
        if (nr_extents >= 0 && (d->flags & SWP_FS_OPS) && swap_io_pool_create()) nr_extents = -ENOMEM;
    } else {
        nr_extents = generic_swapfile_activate(d, f, &span);
    }
    if (nr_extents < 0) {
        err = nr_extents;
        goto fail;
    }
    // swap_activate may have changed the size, and the cluster setup relies on these two figures
    // agreeing.
    if (d->pages != d->max - 1) {
        printk(KERN_ERR "swap:%u != (max:%u - 1)\n", (unsigned)d->pages, (unsigned)d->max);
        err = -EINVAL;
        goto fail;
    }
    err = area_clusters_setup(d, bad, nr_bad, maxpages - 1);
    if (err) goto fail;
    if (d->bdev_) {
        u32 feat = bdev_get_queue(d->bdev_)->limits.features;
        if (feat & BLK_FEAT_STABLE_WRITES) d->flags |= SWP_STABLE_WRITES;
        if (feat & BLK_FEAT_SYNCHRONOUS) d->flags |= SWP_SYNCHRONOUS_IO;
        if (feat & BLK_FEAT_ROTATIONAL)
            rotational_counted = true;
        else
            d->flags |= SWP_SOLIDSTATE;
    } else {
        rotational_counted = true;
    }
    if (rotational_counted) {
        spinlock_guard g(&swap_lock);
        rotational_swap_count++;
    }
    // Discard is used if it was asked for and the device supports it. 0x20000 picks the one-time
    // discard of the area, 0x40000 the discard of freed slots, and neither of them turns on both.
    if ((swap_flags & 0x10000) && d->bdev_ && bdev_max_discard_sectors(d->bdev_)) {
        if (swap_flags & 0x20000)
            d->flags = (d->flags | SWP_DISCARDABLE | SWP_AREA_DISCARD) & ~SWP_PAGE_DISCARD;
        else if (swap_flags & 0x40000)
            d->flags = (d->flags | SWP_DISCARDABLE | SWP_PAGE_DISCARD) & ~SWP_AREA_DISCARD;
        else
            d->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
        if (d->flags & SWP_AREA_DISCARD) {
            bool first = true;
            for (rb_tree_node* n = rb_first(&d->extents); n; n = rb_next(n)) {
                swap_disk_extent* x = rb_entry(n, swap_disk_extent, node);
                u64 start = x->start_block, count = x->nr_pages;
                // The first page of the first extent is the header and must survive. A device of
                // 1000 pages is discarded from sector 8 for 999 * 8 = 7992 sectors.
                if (first) {
                    start++;
                    count--;
                    first = false;
                }
                int r = count ? blkdev_issue_discard(d->bdev_, start * 8, count * 8, GFP_KERNEL) : 0;
                // A failed discard is logged and ends the loop, but swap-on carries on.
                if (r) {
                    printk(KERN_ERR "swapon: discard_swap(%p): %d\n", d, r);
                    break;
                }
            }
        }
    }
    err = zswap_area_attach(d->type, d->max);
    if (err) goto fail;
    // The file is marked first; then direct I/O in flight is waited for and cached pages are
    // written out, so that an earlier write does not land on a slot already holding swapped data.
    i->i_attr_flags |= INODE_FL_SWAPFILE;
    inode_dio_wait(i);
    err = filemap_write_and_wait_range(f->mapping, 0, 0x7fffffffffffffffll);
    if (err) {
        i->i_attr_flags &= ~INODE_FL_SWAPFILE;
        zswap_area_detach(d->type);
        goto fail;
    }
    {
        mutex_guard g(&swap_config_mutex);
        // Bit 0x8000 says that the low 15 bits carry a priority: 0x8005 gives 5. Without it the
        // area gets -1, below any priority a caller can ask for.
        int prio = (swap_flags & 0x8000) ? (swap_flags & 0x7fff) : -1;
        area_enable(d, prio);
        char buf[256];
        char* p = file_path(f, buf, sizeof(buf));
        printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s\n",
               (unsigned)(d->pages * 4), IS_ERR(p) ? "?" : p, (int)d->prio, nr_extents,
               (unsigned long long)span * 4, (d->flags & SWP_SOLIDSTATE) ? "SS" : "",
               (d->flags & SWP_DISCARDABLE) ? "D" : "", (d->flags & SWP_AREA_DISCARD) ? "s" : "",
               (d->flags & SWP_PAGE_DISCARD) ? "c" : "");
    }
    swaps_changed();
    kfree(bad);
    folio_put(hf);
    inode_unlock(i);
    return 0;
fail:
    // Reached from many points, so each step copes with what was not set up yet. Extents go before
    // swap_file is cleared, the record is given up after its fields are reset, and the file is
    // closed last, once its inode is unlocked.
    kfree(d->shared_hint);
    d->shared_hint = nullptr;
    destroy_swap_extents(d);
    if (d->clusters) {
        swap_clusters_free(d);
        vfree(d->clusters);
        d->clusters = nullptr;
    }
    if (rotational_counted) {
        spinlock_guard g(&swap_lock);
        rotational_swap_count--;
    }
    d->swap_file = nullptr;
    d->bdev_ = nullptr;
    d->max = 0;
    area_slot_free(d);
    kfree(bad);
    if (hf) folio_put(hf);
    if (inode_locked) inode_unlock(i);
    if (f) filp_close(f, nullptr);
    return err;
}

namespace {

// Brings everything kept on the area back; repeats while slots are in use.
int area_unuse(swap_device* d) {
    // Counts passes in a row that freed nothing on balance. Going from 100 slots to 90 resets it;
    // the seventeenth pass without a drop gives up with -EBUSY.
    int stuck = 0;
    for (;;) {
        unsigned long used = (unsigned long)atomic_read(&d->inuse_pages) & SWAP_USAGE_COUNT_MASK;
        if (!used) return 0;
        // Shared memory and anonymous memory come first, since their swap-ins leave folios in the
        // swap cache that the drop below can then release.
        int err = shmem_swap_reclaim_all(d->type);
        if (!err) err = swap_unuse_anon(d->type);
        if (err) return err;
        swap_cache_drop_device(d->type, d->max);
        // A pass that emptied the area is done, whatever signal came
        // during it: only work left undone is interrupted.
        unsigned long now = (unsigned long)atomic_read(&d->inuse_pages) & SWAP_USAGE_COUNT_MASK;
        if (!now) return 0;
        if (signal_pending(current)) return -EINTR;
        // Slots held by nothing this walk can reach leave the area busy
        // instead of spinning for ever.
        stuck = now < used ? 0 : stuck + 1;
        if (stuck > 16) return -EBUSY;
        cond_resched();
    }
}

}  // namespace

long swapoff_path(pathname* name) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    file* victim = file_open_name(name, O_RDWR | O_WIDE_OFFSET, 0);
    if (IS_ERR(victim)) return PTR_ERR(victim);
    swap_device* d = nullptr;
    {
        spinlock_guard g(&swap_lock);
        for (unsigned t = 0; t < swap_area_count; t++) {
            swap_device* x = swap_areas[t];
            // Matched by mapping, so another path to the same file works too. SWP_WRITEOK leaves
            // out areas still being set up or already being switched off.
            if ((x->flags & SWP_WRITEOK) && x->swap_file && x->swap_file->mapping == victim->mapping) {
                d = x;
                break;
            }
        }
    }
    long err = 0;
    if (!d) {
        err = -EINVAL;
    } else if (d->flags & SWP_HIBERNATION) {
        err = -EBUSY;
    } else if ((err = vm_commit_charge(current->mm, (long)d->pages)) == 0) {
        // The charge was a test of whether memory could take on the area's pages. It is returned
        // at once, as the pages are accounted for when they come back.
        vm_commit_uncharge((long)d->pages);
    }
    if (err) {
        filp_close(victim, nullptr);
        return err;
    }
    // Allocation has to stop first, or the area would fill up again while it is being emptied.
    swap_avail_remove(d, true);
    {
        spinlock_guard g(&swap_lock);
        list_del_init(&d->active_node);
        // The whole size is taken off, including slots in use, so the sum can drop below zero
        // until they are freed.
        atomic_sub((int)d->pages, &free_swap_pages);
        swap_total_pages -= d->pages;
    }
    {
        // Allocators still inside a cluster have left once the lock was had.
        spinlock_guard g(&d->lock);
    }
    // Bringing pages back can exhaust memory, so this process is marked as the origin for the OOM
    // killer in the meantime. The old value is put back whatever the outcome.
    bool saved_origin = current->signal->oom_flag_origin;
    current->signal->oom_flag_origin = true;
    err = area_unuse(d);
    current->signal->oom_flag_origin = saved_origin;
    if (err) {
        // Undoes the withdrawal: totals, sorted place and availability return as area_enable set
        // them. The user count needs no repair, as users_live and the base reference were not
        // touched yet.
        mutex_guard g(&swap_config_mutex);
        {
            spinlock_guard s(&swap_lock);
            atomic_add((int)d->pages, &free_swap_pages);
            swap_total_pages += d->pages;
            swap_device* x;
            list_head* at = &swap_active_list;
            list_for_each_entry(x, &swap_active_list, active_node) {
                if (x->prio < d->prio) {
                    at = &x->active_node;
                    break;
                }
            }
            list_add_tail(&d->active_node, at);
        }
        swap_avail_add(d, true);
        filp_close(victim, nullptr);
        return err;
    }
    {
        // No slot is in use any more. New references are refused from here on, and the steps below
        // wait for those already held.
        spinlock_guard g(&swap_lock);
        d->users_live = false;
    }
    synchronize_rcu();
    release_swap_device(d);  // the base reference
    wait_for_completion(&d->done);
    // Queued work may still touch the clusters, so it has to finish before they are freed.
    flush_work(&d->discard_work);
    flush_work(&d->reclaim_work);
    flush_work(&d->orphan_work);
    swap_cpu_hint_forget(d);
    destroy_swap_extents(d);
    if (!(d->flags & SWP_SOLIDSTATE)) {
        spinlock_guard g(&swap_lock);
        rotational_swap_count--;
    }
    file* f;
    {
        // A /proc/swaps reader holds this mutex while it prints the path, so swap_file cannot
        // vanish under it. Later readers skip the area.
        mutex_guard g(&swap_config_mutex);
        {
            spinlock_guard s(&swap_lock);
            f = d->swap_file;
            d->swap_file = nullptr;
        }
        zswap_area_detach(d->type);
    }
    swap_clusters_free(d);
    vfree(d->clusters);
    d->clusters = nullptr;
    d->max = 0;
    kfree(d->shared_hint);
    d->shared_hint = nullptr;
    inode* i = f->mapping->host;
    inode_lock(i);
    // The file was marked by swap-on under the same inode lock; it can now be used as an ordinary
    // file or as swap again.
    i->i_attr_flags &= ~INODE_FL_SWAPFILE;
    inode_unlock(i);
    filp_close(f, nullptr);
    d->bdev_ = nullptr;
    {
        // Clearing the flags gives the record back to area_slot_take, so it comes after the last
        // field has been reset.
        spinlock_guard g(&swap_lock);
        d->flags = 0;
    }
    swaps_changed();
    filp_close(victim, nullptr);
    return 0;
}

// System call arguments start in general register 3, so A(0) is gpr[3] and A(1) is gpr[4].
#define A(i) (regs->gpr[3 + (i)])

extern "C" long sys_swapon_entry(register_frame* regs) {
    pathname* name = pathname_from_user_plain(user_ptr_from_addr<const char>(A(0)));
    if (IS_ERR(name)) return PTR_ERR(name);
    long r = swapon_path(name, (int)A(1));
    pathname_put(name);
    return r;
}

extern "C" long sys_swapoff_entry(register_frame* regs) {
    pathname* name = pathname_from_user_plain(user_ptr_from_addr<const char>(A(0)));
    if (IS_ERR(name)) return PTR_ERR(name);
    long r = swapoff_path(name);
    pathname_put(name);
    return r;
}

// ---- /proc/swaps ----

namespace {

void* swaps_start(seq_file*, s64* pos) {
    // Taken even when null is returned, because swaps_stop unlocks in each case.
    mutex_lock(&swap_config_mutex);
    if (!*pos) return SEQ_HEADER_TOKEN;
    // Position 0 is the heading, and positions from 1 count the listed areas, not table slots.
    // With slots 0 and 2 in use, position 2 is slot 2.
    s64 k = 1;
    for (unsigned t = 0; t < swap_area_count; t++) {
        swap_device* d = swap_areas[t];
        if (!(d->flags & SWP_USED) || !d->swap_file) continue;
        if (k++ == *pos) return d;
    }
    return nullptr;
}

void* swaps_next(seq_file*, void* v, s64* pos) {
    // Continues from the slot after the current one instead of counting from the start again; the
    // heading leads to slot 0.
    unsigned t = v == SEQ_HEADER_TOKEN ? 0 : (unsigned)((swap_device*)v)->type + 1;
    ++*pos;
    for (; t < swap_area_count; t++) {
        swap_device* d = swap_areas[t];
        if ((d->flags & SWP_USED) && d->swap_file) return d;
    }
    return nullptr;
}

void swaps_stop(seq_file*, void*) { mutex_unlock(&swap_config_mutex); }

int swaps_show(seq_file* m, void* v) {
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
        return 0;
    }
    swap_device* d = (swap_device*)v;
    // Blanks, tabs, newlines and backslashes in the path are escaped, so each line still splits
    // into fields.
    int len = seq_put_file_path(m, d->swap_file, " \t\n\\");
    if (len < 0) len = 0;
    // Sizes are shown in kilobytes, at 4 per page. A path of 9 characters is padded by 31 to
    // column 40, a longer one by a single space, and numbers below 10000000 get an extra tab to
    // keep the columns aligned.
    unsigned long size = d->pages * 4;
    unsigned long used = ((unsigned long)atomic_read(&d->inuse_pages) & SWAP_USAGE_COUNT_MASK) * 4;
    seq_printf(m, "%*s%s\t%lu\t%s%lu\t%s%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(d->swap_file->inode->i_mode) ? "partition" : "file\t", size, size < 10000000 ? "\t" : "",
               used, used < 10000000 ? "\t" : "", (int)d->prio);
    return 0;
}

const seq_ops swaps_seq_ops = {swaps_start, swaps_stop, swaps_next, swaps_show};

int swaps_open(inode*, file* f) {
    int r = seq_open(f, &swaps_seq_ops);
    // The number at open is the starting point, so poll reports changes made after that.
    if (!r) ((seq_file*)f->private_data)->sf_poll_event = atomic_read(&swaps_event);
    return r;
}

u32 swaps_poll(file* f, poll_table* pt) {
    seq_file* s = (seq_file*)f->private_data;
    // Joins the wait queue before reading the number; in the other order, a change between the two
    // steps could be missed. Each change is reported once per open file, as the new number is then
    // stored.
    poll_wait(f, &swaps_poll_wait, pt);
    int ev = atomic_read(&swaps_event);
    if (s->sf_poll_event != ev) {
        s->sf_poll_event = ev;
        return 0x4b;
    }
    return 0x41;
}

const proc_entry_ops swaps_proc_ops = {
    .proc_open = swaps_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release,
    .proc_poll = swaps_poll,
};

// The locks, lists and wait queue are initialised statically, so creating the read-only proc entry
// is all that is left to do at boot.
int swapfile_init() {
    proc_create("swaps", 0444, nullptr, &swaps_proc_ops);
    return 0;
}

}  // namespace

subsys_initcall(swapfile_init);
