// Shared-memory files on swap: reclaim writes their pages to a RAM swap
// device, reads bring them back byte for byte, truncation and swap-off
// free the slots, and a lost page reads as an I/O error until truncated.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "../tests/ktest/user_program.h"
#include "mm_internal.h"
#include "shmem.h"
#include "swap_ktest_area.h"
#include "vmscan.h"
#include <orvex/fs_calls.h>
#include "../tests/ktest/user_call.h"

int gen_enabled_set(bool on);

namespace {

constexpr unsigned kPages = 48;

char pattern_of(unsigned page) { return (char)(0x40 + page); }

file* filled_file(const char* name) {
    file* f = shmem_kernel_file_setup(name, (s64)kPages << PAGE_SHIFT, 0);
    if (IS_ERR(f)) return nullptr;
    static char buf[PAGE_SIZE];
    for (unsigned i = 0; i < kPages; i++) {
        memset(buf, pattern_of(i), sizeof(buf));
        s64 pos = (s64)i << PAGE_SHIFT;
        if (kernel_write(f, buf, sizeof(buf), &pos) != (long)sizeof(buf)) {
            fput(f);
            return nullptr;
        }
    }
    return f;
}

int swapped_of(file* f) { return READ_ONCE(SHMEM_I(f->inode)->swapped); }

// Reclaims until at least `want` pages of the file are on swap, and
// until the swap cache let go of what was written: the pages are then
// only on the area.
void reclaim_into_swap(file* f, int want, int rounds = 400) {
    lru_flush_all_batches();
    for (int i = 0; i < rounds && swapped_of(f) < want; i++) direct_reclaim_pages(nullptr, 0, GFP_KERNEL, nullptr);
    ktest_swap_cache_drain();
}

// Pages whose contents differ from what was written (-1 on a read error).
int pages_differing(file* f, unsigned from, unsigned to) {
    static char buf[PAGE_SIZE];
    int bad = 0;
    for (unsigned i = from; i < to; i++) {
        s64 pos = (s64)i << PAGE_SHIFT;
        if (kernel_read(f, buf, sizeof(buf), &pos) != (long)sizeof(buf)) return -1;
        for (char c : buf)
            if (c != pattern_of(i)) {
                bad++;
                break;
            }
    }
    return bad;
}

// A swap area for the length of a case.  Other shared-memory files may
// put pages on it too; switching it off reads them all back.
using ram_swap = ktest_swap_area;

long memlock_count(user_counts* uc) { return atomic_read(&uc->rlimit[UCOUNT_RLIMIT_MEMLOCK]); }

bool on_swap_list(file* f) {
    shmem_inode_record* info;
    list_for_each_entry(info, &shmem_swap_list, swap_list_link) if (&info->vfs_inode == f->inode) return true;
    return false;
}

}  // namespace

KTEST(shmem_swap, pages_round_trip_with_both_engines) {
    ram_swap dev(4 * kPages);
    KT_ASSERT(dev.type >= 0);
    for (int engine = 0; engine < 2; engine++) {
        KT_ASSERT(gen_enabled_set(engine == 0) == 1);
        file* f = filled_file("kt-shm-swap");
        KT_ASSERT(f);
        unsigned long out0 = vm_events[PSWPOUT], in0 = vm_events[PSWPIN];
        reclaim_into_swap(f, kPages / 2);
        int swapped = swapped_of(f);
        KT_CHECK(swapped >= (int)kPages / 2);
        KT_CHECK(on_swap_list(f));
        KT_CHECK_EQ(f->mapping->nrpages + (unsigned long)swapped, (unsigned long)kPages);
        KT_CHECK(swap_space_total() - swap_space_free() >= (unsigned long)swapped);
        KT_CHECK(vm_events[PSWPOUT] - out0 >= (unsigned long)swapped);
        unsigned long free1 = swap_space_free();
        KT_CHECK_EQ(pages_differing(f, 0, kPages), 0);
        KT_CHECK_EQ(swapped_of(f), 0);
        KT_CHECK(vm_events[PSWPIN] - in0 >= (unsigned long)swapped);
        KT_CHECK_EQ(f->mapping->nrpages, (unsigned long)kPages);
        KT_CHECK_EQ(swap_space_free(), free1 + (unsigned long)swapped);
        fput(f);
    }
    KT_ASSERT(gen_enabled_set(true) == 1);
    KT_CHECK_EQ(dev.remove(), 0);
}

KTEST(shmem_swap, truncate_and_swapoff_free_every_slot) {
    ram_swap dev(4 * kPages);
    KT_ASSERT(dev.type >= 0);
    file* f = filled_file("kt-shm-swapoff");
    file* plain = filled_file("kt-shm-resident");
    KT_ASSERT(f && plain);
    reclaim_into_swap(f, kPages / 2);
    KT_ASSERT(swapped_of(f) > 0);
    // The area report: the whole file, then the part of it an area maps.
    vm_area_struct a{};
    a.vm_file = f;
    a.vm_start = 0x10000000;
    a.vm_end = a.vm_start + (kPages << PAGE_SHIFT);
    KT_CHECK_EQ(shmem_area_swap_usage(&a), (unsigned long)swapped_of(f) << PAGE_SHIFT);
    a.vm_pgoff = kPages / 2;
    a.vm_end = a.vm_start + ((kPages / 2) << PAGE_SHIFT);
    KT_CHECK_EQ(shmem_area_swap_usage(&a), shmem_swap_usage_range(f->mapping, kPages / 2, kPages));
    // Truncating away the second half gives its slots back.
    unsigned long tail = shmem_swap_usage_range(f->mapping, kPages / 2, kPages) >> PAGE_SHIFT;
    int before = swapped_of(f);
    unsigned long free1 = swap_space_free();
    KT_ASSERT(vfs_truncate(&f->path, (s64)(kPages / 2) << PAGE_SHIFT) == 0);
    KT_CHECK_EQ(swapped_of(f), before - (int)tail);
    KT_CHECK_EQ(swap_space_free(), free1 + tail);
    // Swap-off reads the rest back and leaves no file on the list.
    KT_ASSERT(dev.remove() == 0);
    KT_CHECK_EQ(swapped_of(f), 0);
    KT_CHECK(!on_swap_list(f));
    KT_CHECK(!on_swap_list(plain));
    KT_CHECK_EQ(swap_space_total(), 0ul);
    KT_CHECK_EQ(f->mapping->nrpages, (unsigned long)kPages / 2);
    KT_CHECK_EQ(pages_differing(f, 0, kPages / 2), 0);
    KT_CHECK_EQ(pages_differing(plain, 0, kPages), 0);
    fput(f);
    fput(plain);
}

KTEST(shmem_swap, lost_page_reads_eio_until_truncated) {
    ram_swap dev(4 * kPages);
    KT_ASSERT(dev.type >= 0);
    file* f = filled_file("kt-shm-lost");
    KT_ASSERT(f);
    reclaim_into_swap(f, 1);
    KT_ASSERT(swapped_of(f) > 0);
    // Lose one swapped page the way a failed read does.
    unsigned long idx = 0;
    void* e = nullptr;
    while (idx < kPages && !xa_is_value(e = filemap_lookup_entry(f->mapping, idx))) idx++;
    KT_ASSERT(idx < kPages);
    KT_ASSERT(xa_cmpxchg(&f->mapping->pages, (u32)idx, e, swp_to_index_entry(swp_error_entry()), GFP_KERNEL) == e);
    swap_entries_release_range(index_entry_to_swp(e), 1);
    KT_CHECK_EQ(SHMEM_I(f->inode)->alloced, (int)kPages);
    unsigned long free1 = swap_space_free();
    int swapped = swapped_of(f);
    static char buf[PAGE_SIZE];
    for (int round = 0; round < 2; round++) {
        s64 pos = (s64)idx << PAGE_SHIFT;
        KT_CHECK_EQ(kernel_read(f, buf, sizeof(buf), &pos), (long)-EIO);
    }
    KT_ASSERT(vfs_truncate(&f->path, 0) == 0);
    // Every other swapped page of the file gave back its slot.
    KT_CHECK_EQ(swap_space_free(), free1 + (unsigned long)swapped - 1);
    KT_ASSERT(vfs_truncate(&f->path, (s64)kPages << PAGE_SHIFT) == 0);
    s64 pos = (s64)idx << PAGE_SHIFT;
    KT_CHECK_EQ(kernel_read(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
    KT_CHECK_EQ(buf[0], 0);
    KT_CHECK_EQ(SHMEM_I(f->inode)->alloced, 0);
    KT_CHECK_EQ(f->inode->i_block_count, (u64)0);
    KT_CHECK_EQ(swapped_of(f), 0);
    fput(f);
    KT_CHECK_EQ(dev.remove(), 0);
}

// A tmpfs mounted with "noswap" keeps its pages in memory.
KTEST(shmem_swap, noswap_mount_keeps_pages) {
    ram_swap dev(2 * kPages);
    KT_ASSERT(dev.type >= 0);
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "/kt-noswap");
    user_call(sys_mkdir, page, 0755);
    char* opts = (char*)kzalloc(PAGE_SIZE, GFP_KERNEL);
    strcpy(opts, "noswap");
    KT_ASSERT(initfs_mount("tmpfs", "/kt-noswap", "tmpfs", 0, opts) == 0);
    kfree(opts);
    file* f = filp_open("/kt-noswap/data", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    static char buf[PAGE_SIZE];
    for (unsigned i = 0; i < kPages; i++) {
        memset(buf, pattern_of(i), sizeof(buf));
        s64 pos = (s64)i << PAGE_SHIFT;
        KT_ASSERT(kernel_write(f, buf, sizeof(buf), &pos) == (long)sizeof(buf));
    }
    reclaim_into_swap(f, 1, 40);
    KT_CHECK_EQ(swapped_of(f), 0);
    KT_CHECK(!on_swap_list(f));
    KT_CHECK_EQ(f->mapping->nrpages, (unsigned long)kPages);
    KT_CHECK_EQ(pages_differing(f, 0, kPages), 0);
    fput(f);
    KT_CHECK(initfs_umount("/kt-noswap", 0) == 0);
    strcpy(page, "/kt-noswap");
    user_call(sys_rmdir, page);
}

// A locked segment is charged to its user and never swapped; unlocked,
// its pages go to swap again.
KTEST(shmem_swap, locked_segment_stays_in_memory) {
    ram_swap dev(4 * kPages);
    KT_ASSERT(dev.type >= 0);
    file* f = filled_file("kt-shm-locked");
    KT_ASSERT(f);
    user_counts* uc = current->cred->ucounts;
    long before = memlock_count(uc);
    KT_ASSERT(shmem_lock(f, true, uc) == 0);
    KT_CHECK_EQ(memlock_count(uc), before + (long)kPages);
    KT_ASSERT(shmem_lock(f, true, uc) == 0);  // already locked: no second charge
    KT_CHECK_EQ(memlock_count(uc), before + (long)kPages);
    reclaim_into_swap(f, 1, 40);
    KT_CHECK_EQ(swapped_of(f), 0);
    KT_CHECK_EQ(f->mapping->nrpages, (unsigned long)kPages);
    KT_ASSERT(shmem_lock(f, false, uc) == 0);
    shmem_unlock_mapping(f->mapping);
    KT_CHECK_EQ(memlock_count(uc), before);
    reclaim_into_swap(f, 1);
    KT_CHECK(swapped_of(f) > 0);
    KT_CHECK_EQ(pages_differing(f, 0, kPages), 0);
    fput(f);
    KT_CHECK_EQ(dev.remove(), 0);
}

// A page preallocated by a fallocate still running is not swapped: reclaim
// counts it against the run and keeps it dirty in the file.
KTEST(shmem_swap, running_fallocate_keeps_its_pages) {
    ram_swap dev(4 * kPages);
    KT_ASSERT(dev.type >= 0);
    file* f = shmem_kernel_file_setup("kt-shm-falloc", 8 << PAGE_SHIFT, 0);
    KT_ASSERT(!IS_ERR(f));
    shmem_inode_record* info = SHMEM_I(f->inode);
    shmem_falloc_state run{nullptr, 0, 4, 0, 0};
    info->falloc_run = &run;
    struct {
        unsigned long index;
        unsigned long expect;
        unsigned long unswapped;
    } cases[] = {{2, PAGEOUT_ACTIVATE, 1}, {5, 0, 1}};  // inside the run's range, past it
    for (auto& c : cases) {
        folio* fo = nullptr;
        KT_ASSERT(shmem_get_folio(f->inode, c.index, &fo, SHMEM_GET_FALLOC) == 0);
        KT_CHECK(!folio_test_uptodate(fo));
        folio_put(fo);  // the file keeps it; the lock stays for the write-out
        KT_CHECK_EQ(shmem_swapout_folio(fo, nullptr), c.expect);
        KT_CHECK_EQ(run.nr_unswapped, c.unswapped);
        if (c.expect) {
            KT_CHECK(folio_test_dirty(fo));
            KT_CHECK(filemap_lookup_entry(f->mapping, c.index) == fo);
            folio_unlock(fo);
        } else {
            KT_CHECK(xa_is_value(filemap_lookup_entry(f->mapping, c.index)));
        }
    }
    info->falloc_run = nullptr;
    fput(f);
    KT_CHECK_EQ(dev.remove(), 0);
}

// Will-need advice over a shared mapping reads the file's swapped pages
// back into the swap cache, so later reads find them there; remove punches
// them out of the file, which keeps its size.
KTEST(shmem_swap, advice_reads_back_and_removes) {
    ram_swap dev(4 * kPages);
    KT_ASSERT(dev.type >= 0);
    file* f = filled_file("kt-shm-advice");
    KT_ASSERT(f);
    reclaim_into_swap(f, kPages / 2);
    unsigned long swapped = (unsigned long)swapped_of(f);
    KT_ASSERT(swapped > 0);
    {
        ktest_user::own_address_space space;
        mm_struct* mm = space.mm();
        KT_ASSERT(mm);
        unsigned long len = (unsigned long)kPages << PAGE_SHIFT;
        unsigned long a = vm_map_user_range(f, 0, len, 3, 0x01, 0);
        KT_ASSERT(a < TASK_SIZE);
        unsigned long in0 = vm_events[PSWPIN];
        KT_CHECK_EQ(madvise_apply(mm, a, len, 3), 0);
        KT_CHECK_EQ(vm_events[PSWPIN] - in0, swapped);
        KT_CHECK_EQ(pages_differing(f, 0, kPages), 0);
        KT_CHECK_EQ(vm_events[PSWPIN] - in0, swapped);  // nothing read twice
        KT_CHECK_EQ(madvise_apply(mm, a, 2 * PAGE_SIZE, 9), 0);
        u32 v = 0xdeadbeef;
        KT_CHECK(copy_from_user(&v, user_ptr_from_addr<const void>(a + PAGE_SIZE), 4) == 0);
        KT_CHECK_EQ(v, 0u);
        KT_CHECK_EQ(pages_differing(f, 2, kPages), 0);
        KT_CHECK_EQ(i_size_read(f->inode), (s64)len);
        // Remove needs a shared writable file mapping.
        unsigned long anon = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
        KT_CHECK_EQ(madvise_apply(mm, anon, PAGE_SIZE, 9), -EINVAL);
        unsigned long priv = vm_map_user_range(f, 0, PAGE_SIZE, 3, 0x02, 0);
        KT_CHECK_EQ(madvise_apply(mm, priv, PAGE_SIZE, 9), -EACCES);
    }
    fput(f);
    KT_CHECK_EQ(dev.remove(), 0);
}
