// Loading a second kernel: the caller's segments are copied into pages of
// our own, described by an entry list that the processor's hand-over walks
// in real mode to put every page at its destination.
#include <orvex/atomic.h>
#include <orvex/capability.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/kexec.h>
#include <orvex/memblock.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/syscore.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/vmalloc.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>

bool kexec_in_progress;

kexec_image_record* kexec_image;

namespace {

kexec_image_record* kexec_crash_image;
atomic_t kexec_busy_flag = ATOMIC_INIT(0);
int kexec_load_disabled;

// Loads still permitted: -1 means no limit, 0 refuses, and a positive value counts down by one in
// kexec_load_allowed.
struct kexec_load_limit {
    mutex lock;
    int limit;
};
kexec_load_limit load_limit_reboot = {__MUTEX_INITIALIZER(load_limit_reboot.lock), -1};
kexec_load_limit load_limit_panic = {__MUTEX_INITIALIZER(load_limit_panic.lock), -1};

// Slots change only with the busy flag held.
kexec_image_record* slot_exchange(kexec_image_record** slot, kexec_image_record* image) {
    kexec_image_record* old = *slot;
    WRITE_ONCE(*slot, image);
    return old;
}

// Never waits: the caller that turns 0 into 1 owns the flag, and the others get false, which the
// callers report as -EBUSY.
bool kexec_trylock() { return atomic_cmpxchg(&kexec_busy_flag, 0, 1) == 0; }
void kexec_unlock() { atomic_set(&kexec_busy_flag, 0); }

constexpr unsigned long kexec_control_memory_limit_pfn = 719871;  // 0xafbff
constexpr unsigned long kexec_source_memory_limit_pfn = 0xfffff;
constexpr unsigned entries_per_page = PAGE_SIZE / sizeof(kexec_entry_t);

kexec_entry_t* entry_page_address(kexec_entry_t e) { return (kexec_entry_t*)__va(e & PAGE_MASK); }

// Every entry of the list up to the done entry, following indirections.
template <typename F> void for_each_entry(kexec_image_record* image, F fn) {
    kexec_entry_t* ptr = &image->head;
    kexec_entry_t e;
    // A zero entry also ends the walk, so the partly built list of a failed load can be walked and
    // freed.
    while ((e = *ptr) && !(e & IND_DONE)) {
        fn(ptr, e);
        // The value was read before fn ran, so fn may free the page behind e, unless it is an
        // indirection page, which is read next.
        ptr = (e & IND_INDIRECTION) ? entry_page_address(e) : ptr + 1;
    }
}

void page_mark_reserved(page* pg, unsigned order) {
    pg->private_ = order;
    for (unsigned i = 0; i < (1u << order); i++) set_page_flag(pg + i, PG_reserved);
}

void kexec_pages_free(page* pg) {
    unsigned order = (unsigned)pg->private_;
    for (unsigned i = 0; i < (1u << order); i++) clear_page_flag(pg + i, PG_reserved);
    pg->private_ = 0;
    __free_pages(pg, order);
}

void page_list_free(list_head* list) {
    while (!list_empty(list)) {
        page* pg = list_first_entry(list, page, lru);
        list_del(&pg->lru);
        kexec_pages_free(pg);
    }
}

// Both ranges are half-open. With a segment at 0x100000 to 0x104000, the page at 0x103000 overlaps
// and the one at 0x104000 does not.
bool overlaps_destination(kexec_image_record* image, unsigned long start, unsigned long end) {
    for (unsigned long i = 0; i < image->nr_segments; i++) {
        unsigned long ms = image->segment[i].mem, me = ms + image->segment[i].memsz;
        if (end > ms && start < me) return true;
    }
    return false;
}

// The source entry whose page is to land at dest, if any.
kexec_entry_t* source_entry_for(kexec_image_record* image, unsigned long dest) {
    unsigned long destination = 0;
    kexec_entry_t* found = nullptr;
    for_each_entry(image, [&](kexec_entry_t* ptr, kexec_entry_t e) {
        if (found) return;
        // One destination entry is followed by sources for consecutive pages. After destination
        // 0x100000, the third source lands at 0x102000, with 4 KiB pages.
        if (e & IND_DESTINATION) {
            destination = e & PAGE_MASK;
        } else if (e & IND_SOURCE) {
            if (destination == dest) found = ptr;
            destination += PAGE_SIZE;
        }
    });
    return found;
}

void kexec_image_free(kexec_image_record* image) {
    if (!image) return;
    page* ind = nullptr;
    for_each_entry(image, [&](kexec_entry_t*, kexec_entry_t e) {
        if (e & IND_INDIRECTION) {
            // An indirection page holds the entries still to be walked, so it is freed only once
            // the walk has moved to the next one, and the last one after the loop.
            if (ind) kexec_pages_free(ind);
            ind = virt_to_page(entry_page_address(e));
        } else if (e & IND_SOURCE) {
            kexec_pages_free(virt_to_page(entry_page_address(e)));
        }
    });
    if (ind) kexec_pages_free(ind);
    kexec_machine_cleanup(image);
    page_list_free(&image->control_pages);
    page_list_free(&image->dest_pages);
    page_list_free(&image->unusable_pages);
    kfree(image);
}

}  // namespace

// A page for the image; for a destination, preferably the page that is
// the destination itself.  Pages that other segments must land on are
// parked (or swapped with the source already bound for them).
page* kexec_page_alloc(kexec_image_record* image, gfp_t gfp, unsigned long dest) {
    bool want = dest != ~0ul;
    if (want) {
        page* pg;
        // A page parked earlier because it lies on this destination is used first: its content
        // then already sits where it must end up.
        list_for_each_entry(pg, &image->dest_pages, lru) {
            if (page_to_phys(pg) == dest) {
                list_del(&pg->lru);
                return pg;
            }
        }
    }
    for (;;) {
        // The loop can go through many pages before one fits, so a killed caller stops it here.
        if (fatal_signal_pending(current)) return nullptr;
        page* pg = alloc_pages(gfp, 0);
        if (!pg) return nullptr;
        page_mark_reserved(pg, 0);
        if (page_to_pfn(pg) > kexec_source_memory_limit_pfn) {
            // Held until the image is freed, so that the allocator cannot hand the same page out
            // again in this loop.
            list_add(&pg->lru, &image->unusable_pages);
            continue;
        }
        unsigned long addr = page_to_phys(pg);
        // A page on its own destination needs no move; one off every destination cannot be
        // overwritten while other pages are put in place.
        if ((want && addr == dest) || !overlaps_destination(image, addr, addr + PAGE_SIZE)) return pg;
        kexec_entry_t* old = source_entry_for(image, addr);
        if (old) {
            page* old_page = virt_to_page(entry_page_address(*old));
            // Example: the new page is 0x5000 and the source bound for 0x5000 sits at 0x9000. The
            // content moves to 0x5000, the old entry becomes 0x5000 with its flag bits kept, and
            // 0x9000 is returned. That page lies off every destination, so it fits any use, but it
            // still holds the old content.
            memcpy(page_address(pg), page_address(old_page), PAGE_SIZE);
            *old = (kexec_entry_t)addr | (*old & ~PAGE_MASK);
            return old_page;
        }
        // No source is bound for it yet. It stays here until a segment reaches this address, or
        // until the image is freed.
        list_add(&pg->lru, &image->dest_pages);
    }
}

// Blocks of 2^order pages that lie below the control-memory limit and off
// every destination; the unsuitable ones are kept aside until one fits.
page* kexec_control_pages_alloc(kexec_image_record* image, unsigned order) {
    if (image->flags & KEXEC_IMAGE_CRASH) return nullptr;
    LIST_HEAD(extra);
    page* found = nullptr;
    unsigned long count = 1ul << order;
    while (!found) {
        page* pg = alloc_pages(GFP_KERNEL, order);
        if (!pg) break;
        page_mark_reserved(pg, order);
        unsigned long pfn = page_to_pfn(pg);
        unsigned long addr = page_to_phys(pg);
        // pfn + count is one past the block. For order 0, pfn 719870 still passes, as 719871 is
        // not above the limit, and pfn 719871 is refused.
        if (pfn + count > kexec_control_memory_limit_pfn ||
            overlaps_destination(image, addr, addr + (count << PAGE_SHIFT))) {
            list_add(&pg->lru, &extra);
            continue;
        }
        found = pg;
        list_add(&pg->lru, &image->control_pages);
    }
    page_list_free(&extra);
    return found;
}

// Appends one entry. image->entry points at the last one written, or at a zero slot; last_entry is
// the slot kept for the link to the next indirection page. A new image has both at head, so its
// first call already allocates such a page. An ordinary entry is thus never stored in the last
// slot of a page, and the zero after it always fits.
int kexec_entry_add(kexec_image_record* image, kexec_entry_t entry) {
    if (*image->entry != 0) image->entry++;
    if (image->entry == image->last_entry) {
        page* pg = kexec_page_alloc(image, GFP_KERNEL, ~0ul);
        if (!pg) return -ENOMEM;
        kexec_entry_t* ind = (kexec_entry_t*)page_address(pg);
        *image->entry = (kexec_entry_t)page_to_phys(pg) | IND_INDIRECTION;
        image->entry = ind;
        image->last_entry = ind + entries_per_page - 1;
    }
    *image->entry = entry;
    image->entry[1] = 0;
    return 0;
}

int kexec_segment_load(kexec_image_record* image, int idx) {
    const kexec_segment* seg = &image->segment[idx];
    unsigned long maddr = seg->mem;
    size_t mbytes = seg->memsz, ubytes = seg->bufsz;
    const char* buf = (const char*)seg->buf;
    int err = kexec_entry_add(image, (kexec_entry_t)maddr | IND_DESTINATION);
    if (err) return err;
    while (mbytes) {
        page* pg = kexec_page_alloc(image, GFP_HIGHUSER, maddr);
        if (!pg) return -ENOMEM;
        // Entered before it is filled, so that a failed copy leaves the page in the list for
        // kexec_image_free.
        err = kexec_entry_add(image, (kexec_entry_t)page_to_phys(pg) | IND_SOURCE);
        if (err) return err;
        char* ptr = (char*)page_address(pg);
        // Clears leftovers of earlier use and gives the zeros beyond bufsz. With 4 KiB pages,
        // memsz 0x3000 and bufsz 0x1800, the first page is copied in full, the second takes 0x800
        // bytes and the third stays zero.
        memset(ptr, 0, PAGE_SIZE);
        size_t chunk = mbytes < PAGE_SIZE ? mbytes : PAGE_SIZE;
        size_t uchunk = ubytes < chunk ? ubytes : chunk;
        if (uchunk) {
            if (image->flags & KEXEC_IMAGE_KERNEL_BUFFERS)
                memcpy(ptr, buf, uchunk);
            else if (copy_from_user(ptr, as_user_ptr(buf), uchunk))
                return -EFAULT;
        }
        ubytes -= uchunk;
        buf += chunk;
        maddr += chunk;
        mbytes -= chunk;
    }
    return 0;
}

int kexec_segments_check(kexec_image_record* image) {
    unsigned long n = image->nr_segments;
    for (unsigned long i = 0; i < n; i++) {
        unsigned long ms = image->segment[i].mem, me = ms + image->segment[i].memsz;
        // Whole pages only, as the low bits of an entry hold flags and not an offset; me < ms
        // catches an end that wraps around.
        if ((ms & ~PAGE_MASK) || (me & ~PAGE_MASK) || me < ms) return -EADDRNOTAVAIL;
        // The copy to the destination runs in real mode: a page that is no
        // memory there would stop the machine instead of booting it.
        if (me > ms && !memblock_is_region_memory(ms, me - ms)) return -EADDRNOTAVAIL;
    }
    for (unsigned long i = 0; i < n; i++) {
        unsigned long ms = image->segment[i].mem, me = ms + image->segment[i].memsz;
        for (unsigned long j = 0; j < i; j++) {
            unsigned long ps = image->segment[j].mem, pe = ps + image->segment[j].memsz;
            // Ranges that just touch are fine: 0x1000 to 0x3000 and 0x3000 to 0x5000 pass, while
            // 0x2000 to 0x4000 after the first is refused.
            if (me > ps && ms < pe) return -EINVAL;
        }
    }
    for (unsigned long i = 0; i < n; i++)
        if (image->segment[i].bufsz > image->segment[i].memsz) return -EINVAL;
    // The sources may take as many pages again as the destinations cover, so neither one segment
    // nor the sum may exceed half of RAM.
    unsigned long half = totalram_pages() / 2, total = 0;
    for (unsigned long i = 0; i < n; i++) {
        unsigned long pages = image->segment[i].memsz >> PAGE_SHIFT;
        if (pages > half) return -EINVAL;
        total += pages;
    }
    return total > half ? -EINVAL : 0;
}

// Not a pure test: a successful answer under a limit uses up one load, even if the load itself
// fails later. The syscall therefore calls it once.
bool kexec_load_allowed(unsigned long flags) {
    if (!capable(CAP_SYS_BOOT) || kexec_load_disabled) return false;
    kexec_load_limit* l = (flags & KEXEC_ON_CRASH) ? &load_limit_panic : &load_limit_reboot;
    mutex_lock(&l->lock);
    bool ok = l->limit != 0;
    if (ok && l->limit != -1) l->limit--;
    mutex_unlock(&l->lock);
    return ok;
}

namespace {

int kexec_image_load(unsigned long entry, unsigned long nr, const kexec_segment* segs, unsigned long flags,
                     bool kernel_buffers) {
    if (!nr) {
        kexec_image_free(slot_exchange(&kexec_image, nullptr));
        return 0;
    }
    if (flags & KEXEC_ON_CRASH) kexec_image_free(slot_exchange(&kexec_crash_image, nullptr));
    auto* image = (kexec_image_record*)kzalloc(sizeof(kexec_image_record), GFP_KERNEL);
    if (!image) return -ENOMEM;
    image->entry = &image->head;
    image->last_entry = &image->head;
    image->start = entry;
    image->nr_segments = nr;
    memcpy(image->segment, segs, nr * sizeof(kexec_segment));
    // The lists must be valid before the first goto fail, because kexec_image_free walks them.
    // kzalloc has already made the entry list empty.
    INIT_LIST_HEAD(&image->control_pages);
    INIT_LIST_HEAD(&image->dest_pages);
    INIT_LIST_HEAD(&image->unusable_pages);
    if (kernel_buffers) image->flags |= KEXEC_IMAGE_KERNEL_BUFFERS;
    int err = kexec_segments_check(image);
    if (err) goto fail;
    err = -ENOMEM;
    image->control_code_page = kexec_control_pages_alloc(image, 0);
    if (!image->control_code_page) {
        _printk(KERN_ERR "kexec: Could not allocate control_code_buffer\n");
        goto fail;
    }
    if (!(flags & KEXEC_ON_CRASH)) {
        image->swap_page = kexec_control_pages_alloc(image, 0);
        if (!image->swap_page) {
            _printk(KERN_ERR "kexec: Could not allocate swap buffer\n");
            goto fail;
        }
    }
    err = kexec_machine_prepare(image);
    if (err) goto fail;
    for (unsigned long i = 0; i < nr; i++) {
        err = kexec_segment_load(image, (int)i);
        if (err) goto fail;
    }
    err = kexec_entry_add(image, IND_DONE);
    if (err) goto fail;
    // Only a complete image reaches the slot. Until here a failure frees the new image and leaves
    // the one in kexec_image loaded.
    kexec_image_free(slot_exchange(&kexec_image, image));
    return 0;
fail:
    kexec_image_free(image);
    return err;
}

// Flags and count first, then the busy flag around the load itself.
long kexec_load_checked(unsigned long entry, unsigned long nr, const kexec_segment* segs, unsigned long flags,
                        bool kernel_buffers) {
    if (!kexec_trylock()) return -EBUSY;
    long err = kexec_image_load(entry, nr, segs, flags, kernel_buffers);
    kexec_unlock();
    return err;
}

bool kexec_flags_valid(unsigned long nr, unsigned long flags) {
    unsigned long arch = flags & KEXEC_ARCH_MASK;
    return !(flags & KEXEC_FLAGS_REFUSED) && nr <= KEXEC_SEGMENT_MAX &&
           (arch == KEXEC_ARCH_DEFAULT || arch == KEXEC_ARCH_PPC);
}

}  // namespace

// For callers inside the kernel: segment buffers are kernel addresses, and neither the capability
// nor the load limits are consulted.
long kexec_load_kernel_segments(unsigned long entry, unsigned long nr, const kexec_segment* segs,
                                unsigned long flags) {
    if (!kexec_flags_valid(nr, flags)) return -EINVAL;
    return kexec_load_checked(entry, nr, segs, flags, true);
}

extern "C" long kexec_syscall_load(register_frame* regs) {
    unsigned long entry = regs->gpr[3], nr = regs->gpr[4], flags = regs->gpr[6];
    user_ptr<const kexec_segment> usegs = user_ptr_from_addr<const kexec_segment>(regs->gpr[5]);
    if (!kexec_load_allowed(flags)) return -EPERM;
    // Must come before the copy, as it bounds nr by the size of segs.
    if (!kexec_flags_valid(nr, flags)) return -EINVAL;
    kexec_segment segs[KEXEC_SEGMENT_MAX];
    if (nr && copy_from_user(segs, usegs, nr * sizeof(kexec_segment))) return -EFAULT;
    return kexec_load_checked(entry, nr, segs, flags, false);
}

bool kexec_image_loaded() { return kexec_image != nullptr; }

// On success the busy flag stays held, so no load can replace or free the image during the
// hand-over.
int kexec_reboot() {
    if (!kexec_trylock()) return -EBUSY;
    if (!kexec_image) {
        kexec_unlock();
        return -EINVAL;
    }
    kexec_in_progress = true;
    kernel_restart_prepare("kexec reboot");
    syscore_run_shutdown();
    _printk(KERN_EMERG "kexec_core: Starting new kernel\n");
    printer_threads_shutdown();
    machine_shutdown_hook();
    kmsg_dumpers_run(4);
    // The function returns no value after this, so it relies on the hand-over not coming back.
    kexec_machine_enter(kexec_image);
}

// The loaded source pages of segment idx in one virtual range over the
// page-aligned span of its destination.
void* kexec_segment_map(kexec_image_record* image, int idx) {
    unsigned long start = image->segment[idx].mem & PAGE_MASK;
    unsigned long end = PAGE_ALIGN(image->segment[idx].mem + image->segment[idx].memsz);
    unsigned count = (unsigned)((end - start) >> PAGE_SHIFT);
    auto** pages = (page**)kvmalloc(count * sizeof(page*), GFP_KERNEL);
    if (!pages) {
        _printk(KERN_ERR "kexec_core: Could not allocate ima pages array.\n");
        return nullptr;
    }
    unsigned n = 0;
    unsigned long dest = 0;
    for_each_entry(image, [&](kexec_entry_t*, kexec_entry_t e) {
        if (e & IND_DESTINATION) {
            dest = e & PAGE_MASK;
        } else if (e & IND_SOURCE) {
            // A page is taken when its destination falls in the segment. n < count guards the
            // array, and a shortfall gives null instead of a mapping with holes.
            if (dest >= start && dest < end && n < count) pages[n++] = virt_to_page(entry_page_address(e));
            dest += PAGE_SIZE;
        }
    });
    void* addr = n == count ? vmap(pages, count, area_vmap, _PAGE_KERNEL) : nullptr;
    kvfree(pages);
    if (!addr) _printk(KERN_ERR "kexec_core: Could not map ima buffer.\n");
    return addr;
}

// ---- settings ----

int kexec_limit_sysctl(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    auto* limit = (kexec_load_limit*)table->data;
    int val;
    // The number is parsed into or printed from a local copy through this temporary table, so the
    // mutex is not held while the caller's buffer is accessed.
    ctl_table tmp = {table->procname, &val, sizeof(int), table->mode, nullptr, nullptr, nullptr, nullptr};
    if (!write) {
        mutex_lock(&limit->lock);
        val = limit->limit;
        mutex_unlock(&limit->lock);
        return proc_dointvec(&tmp, write, buffer, lenp, ppos);
    }
    int err = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (err) return err;
    if (val < 0) return -EINVAL;
    mutex_lock(&limit->lock);
    // Once set, a limit can only be lowered. From 5, writing 3 succeeds, and writing 3 again
    // fails; from -1, any value from 0 up is taken.
    if (limit->limit != -1 && val >= limit->limit)
        err = -EINVAL;
    else
        limit->limit = val;
    mutex_unlock(&limit->lock);
    return err;
}

namespace {

// Both bounds of kexec_load_disabled are one, so it cannot be cleared again through the sysctl.
// The limit entries point at the whole structure, because kexec_limit_sysctl needs its lock too.
const ctl_table kexec_core_sysctls[] = {
    {"kexec_load_disabled", &kexec_load_disabled, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_ONE,
     nullptr},
    {"kexec_load_limit_panic", &load_limit_panic, sizeof(kexec_load_limit), 0644, kexec_limit_sysctl, nullptr,
     nullptr, nullptr},
    {"kexec_load_limit_reboot", &load_limit_reboot, sizeof(kexec_load_limit), 0644, kexec_limit_sysctl, nullptr,
     nullptr, nullptr},
};

int kexec_core_sysctl_init() {
    sysctl_register_or_warn("kernel", kexec_core_sysctls, "kexec_core_sysctls", 3);
    return 0;
}
late_initcall(kexec_core_sysctl_init);

}  // namespace
