// A swap area on a RAM test disk for the length of a case: the disk holds
// a swap header for the given number of slots and is switched on; the
// destructor switches it off again.  Swap I/O completes through the block
// layer, so the case runs with interrupts unmasked.
#pragma once

#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/endian.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/irqflags.h>
#include <orvex/sprintf.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "../tests/ktest/blk_testdisk.h"
#include "mm_internal.h"
#include "swap_state.h"

// Writes a header naming last_page (and bad pages) at the start of buf.
static inline void ktest_swap_header(u8* buf, u32 last_page, const u32* bad = nullptr, u32 nr_bad = 0) {
    memset(buf, 0, PAGE_SIZE);
    put_unaligned_be32(1, buf + 1024);
    put_unaligned_be32(last_page, buf + 1028);
    put_unaligned_be32(nr_bad, buf + 1032);
    for (u32 k = 0; k < nr_bad; k++) put_unaligned_be32(bad[k], buf + 1536 + 4 * k);
    memcpy(buf + 4086, "SWAPSPACE2", 10);
}

// Waits for swap writes in flight, then reclaims until the swap cache
// holds no folio: what was written out is then only on its area.
static inline void ktest_swap_cache_drain() {
    for (int r = 0; r < 50; r++) {
        for (int w = 0; w < 100 && global_node_page_state(NR_WRITEBACK); w++) msleep(1);
        if (!global_node_page_state(NR_SWAPCACHED)) return;
        lru_flush_all_batches();
        direct_reclaim_pages(nullptr, 0, GFP_KERNEL, nullptr);
    }
}

// Puts the page at addr into the swap cache and replaces every entry
// mapping it by a swap entry; the folio, locked, is returned with a reference.
static inline folio* ktest_swap_out(mm_struct* mm, unsigned long addr) {
    vm_area_struct* a = mm_area_find(mm, addr);
    folio* f = page_folio(pte_to_normal_page(a, addr, *pte_offset_lookup(mm, addr)));
    folio_get(f);
    folio_lock(f);
    if (swap_alloc_for_folio(f)) return nullptr;
    folio_unmap_all(f, 0);
    return f;
}

struct ktest_swap_area {
    testdisk* td = nullptr;
    int type = -1;
    char node[24];
    int result = -ENODEV;  // of the first swap-on
    bool zswap_was = zswap_enabled;
    // An area of `slots` slots; a header made by the case when given.
    explicit ktest_swap_area(unsigned long slots, int prio = -1, const u8* header = nullptr) {
        local_irq_enable();
        // Pages go to the disk unless a case turns the compressed cache on.
        zswap_enabled = false;
        static int seq;
        snprintf(node, sizeof(node), "/ktswap%d", seq++);
        testdisk_config cfg = testdisk_defaults(node + 1, (u32)(slots + 1) * 8);
        cfg.single_copy = true;
        td = testdisk_create(&cfg);
        if (!td) return;
        if (header)
            memcpy(td->view, header, PAGE_SIZE);
        else
            ktest_swap_header(td->view, (u32)slots);
        init_mknod(node, S_IFBLK | 0600, disk_devt(td->disk));
        if ((result = on(prio)) == 0) {
            for (unsigned t = 0; t < swap_area_count; t++)
                if (swap_areas[t]->bdev_ == testdisk_bdev(td) && (swap_areas[t]->flags & SWP_WRITEOK)) type = (int)t;
        }
    }
    int on(int prio = -1) {
        pathname* n = pathname_from_kernel(node);
        long r = swapon_path(n, prio >= 0 ? 0x8000 | prio : 0);
        pathname_put(n);
        return (int)r;
    }
    // Switches the area off: 0 once everything on it is back in memory.
    int remove() {
        if (type < 0) return -EINVAL;
        pathname* n = pathname_from_kernel(node);
        long r = swapoff_path(n);
        pathname_put(n);
        if (!r) type = -1;
        return (int)r;
    }
    ~ktest_swap_area() {
        if (type >= 0) remove();
        if (td) {
            init_unlink(node);
            testdisk_destroy(td);
        }
        zswap_enabled = zswap_was;
    }
};

// A swap area and a fresh address space in use for one test.
struct ktest_swap_setup {
    ktest_swap_area area{8};
    int type = area.type;
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    ktest_swap_setup() { mm_use(mm); }
    // Back to the caller's space, the test's one dropped.
    void leave() {
        mm_use(saved);
        if (mm) mm_drop_user(mm);
        mm = nullptr;
    }
    ~ktest_swap_setup() { leave(); }
};
