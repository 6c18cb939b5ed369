// Page residency: mincore reports one byte per page, 1 when the page is
// resident.  Pages not mapped in a file area ask the file's page cache.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/gfp.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

#include "swap_state.h"

namespace {
// Areas with operations but no file show nothing of themselves (all 1s);
// a file's pages only to its owner or to a caller who may write it.
bool mincore_may_look(vm_area_struct* a) {
    if (!a->vm_ops) return true;
    if (!a->vm_file) return false;
    inode* i = a->vm_file->inode;
    return inode_owner_or_capable(file_mnt_idmap(a->vm_file), i) ||
           inode_permission(file_mnt_idmap(a->vm_file), i, ACC_WRITE) == 0;
}

// The residency of a swap-style entry: migration and other special kinds
// are resident pages in a page table; a slot of swap is resident while its
// page is still in the swap cache (written out but not yet freed, or read
// ahead).  A shared-memory file keeps swap entries, not table entries.
u8 mincore_swap_entry(pte_t entry, bool shmem) {
    unsigned long word = shmem ? (unsigned long)entry : pte_to_swap_word(entry);
    if (!word || swp_type(word) >= MAX_SWAPFILES) return shmem ? 0 : 1;
    swap_device* d = nullptr;
    if (shmem && !(d = get_swap_device(word))) return 0;
    folio* f = swapcache_lookup_folio(word);
    if (d) release_swap_device(d);
    if (!f) return 0;
    u8 r = test_page_flag(&f->page_, PG_uptodate);
    folio_put(f);
    return r;
}

void mincore_page_cache(unsigned long start, unsigned long end, vm_area_struct* area, u8* out) {
    page_cache_mapping* m = area->vm_file ? area->vm_file->mapping : nullptr;
    for (unsigned long a = start; a < end; a += PAGE_SIZE, out++) {
        *out = 0;
        if (!m) continue;
        void* entry = filemap_lookup_entry(m, area->vm_pgoff + ((a - area->vm_start) >> PAGE_SHIFT));
        if (!entry) continue;
        if (xa_is_value(entry)) {
            // Only a shared-memory file keeps swap entries; any other
            // value is the shadow of an evicted page.
            if (mapping_is_shmem(m)) *out = mincore_swap_entry((pte_t)((unsigned long)entry >> 1), true);
            continue;
        }
        folio* f = (folio*)entry;
        *out = test_page_flag(&f->page_, PG_uptodate);
        folio_put(f);
    }
}

u8** out_of(page_walk* w) { return (u8**)w->priv; }

int mincore_walk_hole(unsigned long addr, unsigned long end, int, page_walk* w) {
    mincore_page_cache(addr, end, w->area, *out_of(w));
    *out_of(w) += (end - addr) >> PAGE_SHIFT;
    return 0;
}

int mincore_walk_pmd(pgd_t* de, unsigned long addr, unsigned long end, page_walk* w) {
    spinlock_t* ptl;
    pte_t* first = pte_map_and_lock(w->mm, de, addr, &ptl);
    if (!first) {
        w->action = WALK_AGAIN;
        return 0;
    }
    u8* out = *out_of(w);
    pte_t* pte = first;
    for (; addr < end; addr += PAGE_SIZE, pte++, out++) {
        pte_t e = *pte;
        if (pte_none(e) || (!pte_present(e) && ((e >> 3) & 0x1f) == 31))
            mincore_page_cache(addr, addr + PAGE_SIZE, w->area, out);
        else
            *out = pte_present(e) ? 1 : mincore_swap_entry(e, false);
    }
    pte_unmap_unlock(first, ptl);
    *out_of(w) = out;
    w->action = WALK_CONTINUE;
    return 0;
}

const page_walk_ops mincore_walk_ops = {
    .middle_entry = mincore_walk_pmd, .hole = mincore_walk_hole, .lock_mode = WALK_LOCK_HELD};
}  // namespace

extern "C" long sys_mincore_entry(register_frame* regs) {
    unsigned long start = regs->gpr[3], len = regs->gpr[4];
    user_ptr<u8> vec = user_ptr_from_addr<u8>(regs->gpr[5]);
    if (start & ~PAGE_MASK) return -EINVAL;
    if (len > TASK_SIZE || start > TASK_SIZE - len) return -ENOMEM;
    unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (user_ptr_addr(vec) > TASK_SIZE || pages > TASK_SIZE - user_ptr_addr(vec)) return -EFAULT;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    u8* bounce = (u8*)__get_free_page(GFP_USER);
    if (!bounce) return -EAGAIN;
    long err = 0;
    while (pages) {
        down_read(&mm->mmap_lock);
        vm_area_struct* a = mm_area_find(mm, start);
        if (!a || a->vm_start > start) {
            up_read(&mm->mmap_lock);
            err = -ENOMEM;
            break;
        }
        unsigned long chunk = pages < 4096 ? pages : 4096;
        unsigned long end = start + chunk * PAGE_SIZE;
        if (end > a->vm_end || end < start) end = a->vm_end;
        unsigned long n = (end - start + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (mincore_may_look(a)) {
            u8* out = bounce;
            err = page_table_walk_area_range(a, start, end, &mincore_walk_ops, &out);
        } else {
            for (unsigned long i = 0; i < n; i++) bounce[i] = 1;
        }
        up_read(&mm->mmap_lock);
        if (err < 0) break;
        if (copy_to_user(vec, bounce, n)) {
            err = -EFAULT;
            break;
        }
        vec += n;
        start += n * PAGE_SIZE;
        pages -= n;
    }
    free_page((unsigned long)bounce);
    return err;
}
