// Address spaces and their areas: the address-space record, area lookup,
// insertion, splitting, merging and removal in the area tree, the mapping
// system calls (mmap, munmap, mprotect, brk), the free-range search, and
// the copy at fork and teardown at exit.
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <orvex/aio.h>
#include <orvex/binfmts.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/moduleparam.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/vma.h>

int max_map_count = 65530;
unsigned long mmap_min_addr = 4096;
unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;
static constexpr unsigned long kLegacyMmapBase = 0x41e80000;
int legacy_va_layout;
int mmap_rnd_bits = 11;
bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

static const int mmap_rnd_bits_min = 11, mmap_rnd_bits_max = 17;

static const ctl_table vm_mmap_table[] = {
    {"max_map_count", &max_map_count, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr, nullptr},
    {"legacy_va_layout", &legacy_va_layout, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr, nullptr},
    {"mmap_rnd_bits", &mmap_rnd_bits, sizeof(int), 0600, proc_dointvec_minmax, (void*)&mmap_rnd_bits_min,
     (void*)&mmap_rnd_bits_max, nullptr},
};

void mmap_sysctls_init() { sysctl_register_or_warn("vm", vm_mmap_table, "vm_mmap_table", 3); }


static bool is_err_addr(unsigned long v) { return v >= (unsigned long)-4095; }

// ---- boot-time reserves ----

extern unsigned long sysctl_user_reserve_kbytes, sysctl_admin_reserve_kbytes;

// A thirty-second of RAM, in KiB, bounds both reserves of the overcommit check.
static unsigned long ram_share_kbytes() { return totalram_pages() >> 3; }

static int reserve_kbytes_init_user() {
    sysctl_user_reserve_kbytes = min(ram_share_kbytes(), 131072ul);
    return 0;
}
subsys_initcall(reserve_kbytes_init_user);

static int reserve_kbytes_init_admin() {
    sysctl_admin_reserve_kbytes = min(ram_share_kbytes(), 8192ul);
    return 0;
}
subsys_initcall(reserve_kbytes_init_admin);

// ---- the address-space record ----

u32* mm_membarrier_state(mm_struct* mm) {
    static u32 no_mm_state;
    return mm ? &mm->membarrier_state : &no_mm_state;
}

static kmem_cache* area_cachep;
kmem_cache* anon_vma_cachep;
kmem_cache* anon_vma_chain_cachep;

// The caches of address-space records, areas and anonymous reverse-map
// roots, made with the other allocator caches at start-up.
void mm_struct_cache_init() {
    mm_record_cache_init();
    area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_PANIC, nullptr);
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0, SLAB_PANIC, nullptr);
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0, SLAB_PANIC, nullptr);
}

void mm_use(mm_struct* mm) {
    static mm_context_t kernel_context = {0, 0, 1};
    task_struct* t = current;
    // The switch must not move the loaded space under this exchange.
    preempt_guard g;
    mm_struct* loaded = t->active_mm;
    mm_struct* borrowed = t->mm ? nullptr : loaded;  // a kernel thread's lazy reference
    mm_context_t* prev = loaded ? &loaded->context : &kernel_context;
    t->mm = t->active_mm = mm;
    if (mm) {
        mmu_switch_address_space(prev, &mm->context, mm->pgd, t);
    } else {
        // Back to the kernel's own directory, as every kernel thread starts.
        mmu_switch_address_space(prev, &kernel_context, swapper_pg_dir, t);
    }
    if (borrowed) mmdrop(borrowed);
}

// ---- areas ----

vm_area_struct* area_struct_alloc(mm_struct* mm) {
    vm_area_struct* a = (vm_area_struct*)kmem_cache_zalloc(area_cachep, GFP_KERNEL);
    if (!a) return nullptr;
    a->vm_mm = mm;
    INIT_LIST_HEAD(&a->anon_vma_chain);
    RB_CLEAR_NODE(&a->shared_rb);
    return a;
}

// A copy of every field but the links: no chain, in no tree, no
// reference of its own on the file yet.
vm_area_struct* area_struct_dup(vm_area_struct* src) {
    // Every field is copied over: the record needs no zeroing first.
    vm_area_struct* a = (vm_area_struct*)kmem_cache_alloc(area_cachep, GFP_KERNEL);
    if (!a) return nullptr;
    *a = *src;
    INIT_LIST_HEAD(&a->anon_vma_chain);
    RB_CLEAR_NODE(&a->shared_rb);
    return a;
}

void area_struct_free(vm_area_struct* a) {
    // The fault cache never keeps a freed area, whatever the write count.
    if (a->vm_mm && a->vm_mm->fault_area == a) WRITE_ONCE(a->vm_mm->fault_area, nullptr);
    anon_vma_detach_area(a);
    if (a->vm_file) {
        mapping_area_unlink(a);
        fput(a->vm_file);
    }
    kmem_cache_free(area_cachep, a);
}

static int area_store(mm_struct* mm, vm_area_struct* a) {
    return mtree_store_span(&mm->mm_mt, a->vm_start, a->vm_end - 1, a, GFP_KERNEL);
}

vm_area_struct* mm_area_find(mm_struct* mm, unsigned long addr) {
    return (vm_area_struct*)mtree_find_first(&mm->mm_mt, addr);
}

vm_area_struct* mm_area_find_intersection(mm_struct* mm, unsigned long start, unsigned long end) {
    if (end <= start) return nullptr;
    MA_STATE(mas, &mm->mm_mt, start, start);
    return (vm_area_struct*)mtree_cursor_find(&mas, end - 1);
}

// The area at or after addr and the one before it (none when the area
// found holds addr - 1 as well).
vm_area_struct* mm_area_find_with_prev(mm_struct* mm, unsigned long addr, vm_area_struct** prev) {
    return (vm_area_struct*)mtree_find_first_with_prev(&mm->mm_mt, addr, (void**)prev);
}

// The table's protection for the flags, keeping the old cache mode.
static unsigned long page_prot_keep_cache_mode(unsigned long old_prot, unsigned long new_prot) {
    unsigned long cache = old_prot & 0x78;
    if ((cache & 0x28) == 0x28) return (new_prot & ~0x78ul) | 0x28;
    if (cache & 0x20) return (new_prot & ~0x78ul) | 0x20;
    return new_prot;
}

void area_update_page_prot(vm_area_struct* area) {
    unsigned long prot = vm_get_page_prot(area->vm_flags);
    // Shared pages that must note their first write are mapped read-only
    // until written.
    if (vma_write_notify_needed(area)) prot = vm_get_page_prot(area->vm_flags & ~VM_SHARED);
    WRITE_ONCE(area->vm_page_prot, page_prot_keep_cache_mode(area->vm_page_prot, prot));
}

void mm_account_area_pages(mm_struct* mm, unsigned long flags, long n) {
    mm->total_vm += n;
    if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
        mm->exec_vm += n;
    else if (flags & VM_GROWSDOWN)
        mm->stack_vm += n;
    else if ((flags & (VM_SHARED | VM_WRITE | VM_GROWSDOWN)) == VM_WRITE)
        mm->data_vm += n;
}

static unsigned long rlimit_pages(int which) {
    u32 v = current->signal ? current->signal->rlim[which].rlim_cur : ~0u;
    return v == ~0u ? ~0ul : v >> PAGE_SHIFT;
}

bool mm_may_expand(mm_struct* mm, unsigned long flags, unsigned long npages) {
    if (mm->total_vm + npages > rlimit_pages(RLIMIT_AS)) return false;
    if ((flags & (VM_SHARED | VM_WRITE | VM_GROWSDOWN)) == VM_WRITE &&
        mm->data_vm + npages > rlimit_pages(RLIMIT_DATA)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n",
                   current->comm, current->pid, (mm->data_vm + npages) << PAGE_SHIFT,
                   rlimit_pages(RLIMIT_DATA) << PAGE_SHIFT,
                   ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
        }
        return ignore_rlimit_data;
    }
    return true;
}

bool mlock_permitted() { return rlimit_pages(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

bool mlock_future_allowed(mm_struct* mm, bool locked, unsigned long bytes) {
    if (!locked || capable(CAP_IPC_LOCK)) return true;
    return (bytes >> PAGE_SHIFT) + mm->locked_vm <= rlimit_pages(RLIMIT_MEMLOCK);
}

const char* area_name(vm_area_struct* a) {
    if (a->vm_ops && a->vm_ops->name) return a->vm_ops->name(a);
    mm_struct* mm = a->vm_mm;
    // The heap is the area overlapping [start_brk, brk): the program's
    // zero-filled data that ends where the heap starts is not it.
    if (a->vm_start < mm->brk && a->vm_end > mm->start_brk && mm->start_brk) return "[heap]";
    if (a->vm_start <= mm->start_stack && a->vm_end >= mm->start_stack && mm->start_stack) return "[stack]";
    return nullptr;
}

int mm_unmap_range(mm_struct* mm, unsigned long addr, unsigned long len, list_head* unmap_list) {
    return vma_unmap_range(mm, addr, len, unmap_list);
}

// ---- free-range search ----

unsigned long area_start_with_gap(const vm_area_struct* a) {
    if (!(a->vm_flags & VM_GROWSDOWN)) return a->vm_start;
    return a->vm_start > stack_guard_gap ? a->vm_start - stack_guard_gap : 0;
}

// The first area at or above addr must leave len bytes, with its guard
// gap, above addr.
static bool fits_below_next(mm_struct* mm, unsigned long addr, unsigned long len) {
    vm_area_struct* next = mm_area_find(mm, addr);
    return !next || (next->vm_start >= addr + len && area_start_with_gap(next) >= addr + len);
}

unsigned long vma_gap_search_up(const unmapped_area_request* req) {
    mm_struct* mm = current->mm;
    unsigned long length = req->length + req->align_mask + req->start_gap;
    if (length < req->length) return (unsigned long)-ENOMEM;
    unsigned long low = req->low_limit;
    while (low < req->high_limit && req->high_limit - low >= length) {
        MA_STATE(mas, &mm->mm_mt, 0, 0);
        if (mtree_cursor_find_gap(&mas, low, req->high_limit - 1, length)) break;
        unsigned long addr = mas.index + req->start_gap;
        addr += (req->align_offset - addr) & req->align_mask;
        if (fits_below_next(mm, addr, req->length)) return addr;
        // The gap ends in the guard gap of a stack: look above that stack.
        vm_area_struct* next = mm_area_find(mm, addr);
        if (!next->vm_end) break;
        low = next->vm_end;
    }
    return (unsigned long)-ENOMEM;
}

unsigned long vma_gap_search_down(const unmapped_area_request* req) {
    mm_struct* mm = current->mm;
    unsigned long length = req->length + req->align_mask;
    if (length < req->length) return (unsigned long)-ENOMEM;
    unsigned long high = req->high_limit;
    while (high > req->low_limit && high - req->low_limit >= length) {
        MA_STATE(mas, &mm->mm_mt, 0, 0);
        if (mtree_cursor_find_gap_rev(&mas, req->low_limit, high - 1, length)) break;
        unsigned long addr = mas.index + length - req->length;
        addr -= (addr - req->align_offset) & req->align_mask;
        if (addr >= req->low_limit + req->start_gap && fits_below_next(mm, addr, req->length)) return addr;
        vm_area_struct* next = mm_area_find(mm, addr);
        if (!next) break;
        unsigned long lower = area_start_with_gap(next);
        if (lower >= high) lower = mas.index + length - 1;
        if (!lower || lower >= high) break;
        high = lower;
    }
    return (unsigned long)-ENOMEM;
}

unsigned long unmapped_area_in_range(const unmapped_area_request* req) {
    return (req->flags & UNMAPPED_AREA_TOPDOWN) ? vma_gap_search_down(req) : vma_gap_search_up(req);
}

// The steps both layouts share: a fixed request keeps its address (0
// included, which the minimum-address check judges afterwards), a free
// hint is used as it is.  False when a search is needed.
static bool unmapped_area_hint(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long flags,
                               unsigned long* out) {
    if (len > TASK_SIZE - mmap_min_addr) {
        *out = (unsigned long)-ENOMEM;
        return true;
    }
    *out = addr;
    if (flags & 0x10) return true;
    if (!addr) return false;
    addr = PAGE_ALIGN(addr);
    if (addr > TASK_SIZE - len || addr < mmap_min_addr) return false;
    vm_area_struct* prev;
    vm_area_struct* next = mm_area_find_with_prev(mm, addr, &prev);
    *out = addr;
    return (!next || area_start_with_gap(next) >= addr + len) && (!prev || prev->vm_end <= addr);
}

unsigned long unmapped_area_bottom_up(file*, unsigned long addr, unsigned long len, unsigned long, unsigned long flags,
                                      unsigned long) {
    mm_struct* mm = current->mm;
    unsigned long r;
    if (unmapped_area_hint(mm, addr, len, flags, &r)) return r;
    unmapped_area_request req = {0, len, mm->mmap_base, TASK_SIZE, 0, 0, 0};
    return vma_gap_search_up(&req);
}

unsigned long unmapped_area_top_down(file*, unsigned long addr, unsigned long len, unsigned long, unsigned long flags,
                                     unsigned long) {
    mm_struct* mm = current->mm;
    unsigned long r;
    if (unmapped_area_hint(mm, addr, len, flags, &r)) return r;
    unmapped_area_request req = {UNMAPPED_AREA_TOPDOWN, len, PAGE_SIZE, mm->mmap_base, 0, 0, 0};
    r = vma_gap_search_down(&req);
    if (!(r & ~PAGE_MASK)) return r;
    // Nothing below the base: the legacy range above it.
    req = {0, len, kLegacyMmapBase, TASK_SIZE, 0, 0, 0};
    return vma_gap_search_up(&req);
}

unsigned long unmapped_area_search(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                   unsigned long flags, unsigned long area_flags) {
    if (current->mm->flags & (1ul << MMF_TOPDOWN)) return unmapped_area_top_down(f, addr, len, pgoff, flags, area_flags);
    return unmapped_area_bottom_up(f, addr, len, pgoff, flags, area_flags);
}

unsigned long unmapped_area_search_default(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                           unsigned long flags) {
    return unmapped_area_search(f, addr, len, pgoff, flags, 0);
}

unsigned long unmapped_area_get(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags, unsigned long area_flags) {
    if (len > TASK_SIZE) return (unsigned long)-ENOMEM;
    unsigned long r;
    if (f && f->ops && f->ops->map_address)
        r = f->ops->map_address(f, addr, len, pgoff, flags);
    else
        r = unmapped_area_search(f, addr, len, (flags & 0x1) && !f ? 0 : pgoff, flags, area_flags);
    if (is_err_addr(r)) return r;
    if (r > TASK_SIZE - len) return (unsigned long)-ENOMEM;
    if (r & ~PAGE_MASK) return (unsigned long)-EINVAL;
    int err = cap_check_mmap_addr(r);
    return err ? (unsigned long)err : r;
}

// ---- the mapping system calls ----

extern int sysctl_overcommit_memory;

// Under the never-overcommit policy every writable private page is charged.
static bool no_reserve_allowed(unsigned long map_flags) {
    return (map_flags & 0x40) && sysctl_overcommit_memory != 2;
}

// The largest mapping of a file: regular files, sockets and block devices
// take 64-bit offsets, files with unsigned offsets have no limit, all
// others end at 4 GiB.  False when [pgoff, pgoff + len) goes beyond it.
static bool file_mapping_fits(file* f, unsigned long len, unsigned long pgoff) {
    u32 mode = f->inode ? f->inode->i_mode : 0;
    u64 limit;
    if ((mode & 0xb000) == 0x8000 || (mode & 0xf000) == 0x6000)
        limit = 0xFFFFFFFFF000ull;
    else if (f->ops->flags & FOPS_UNSIGNED_OFFSET)
        return true;
    else
        limit = 0xFFFFFFFFull;
    return ((limit - len) >> PAGE_SHIFT) >= pgoff;
}

// A mapping of an open file: the access the file was opened with bounds
// the area's rights; the file's own mmap operation sets the area up.
static unsigned long file_create_mapping(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                         unsigned long flags, unsigned long vflags, unsigned long pgoff,
                                         unsigned long* populate_out, list_head* unmap_list) {
    if (!f->ops) return (unsigned long)-ENODEV;
    if (!file_mapping_fits(f, len, pgoff)) return (unsigned long)-EOVERFLOW;
    unsigned long known = 0x7c0799f3ul | ((f->ops->flags & FOPS_SYNC_MMAP) ? 0x80000ul : 0);
    inode* ino = f->inode;
    switch (flags & 0x0f) {
    case 1:
        flags &= known;
        [[fallthrough]];
    case 3:
        if (flags & ~known) return (unsigned long)-EOPNOTSUPP;
        if (prot & 2) {
            if (!(f->mode & FM_WRITE)) return (unsigned long)-EACCES;
            if (ino && (ino->i_attr_flags & INODE_FL_SWAPFILE)) return (unsigned long)-ETXTBSY;
        }
        // Appending writers must not rewrite the file through a mapping.
        if (ino && (ino->i_attr_flags & INODE_FL_APPEND) && (f->mode & FM_WRITE)) return (unsigned long)-EACCES;
        vflags |= VM_SHARED | VM_MAYSHARE;
        if (!(f->mode & FM_WRITE)) vflags &= ~(VM_MAYWRITE | VM_SHARED);
        [[fallthrough]];
    case 2:
        if (!(f->mode & FM_READ)) return (unsigned long)-EACCES;
        if (path_on_noexec_mount(&f->path)) {
            if (vflags & VM_EXEC) return (unsigned long)-EPERM;
            vflags &= ~VM_MAYEXEC;
        }
        if (f->ops->mmap && f->ops->mmap_setup) {
            WARN_ON_ONCE(1);
            return (unsigned long)-ENODEV;
        }
        if (!f->ops->mmap && !f->ops->mmap_setup) return (unsigned long)-ENODEV;
        if (vflags & VM_GROWSDOWN) return (unsigned long)-EINVAL;
        break;
    default: return (unsigned long)-EINVAL;
    }
    if (no_reserve_allowed(flags)) vflags |= VM_NORESERVE;
    if (int err = memfd_check_mmap(f, &vflags)) return (unsigned long)err;
    unsigned long r = vma_map_region(f, addr, len, vflags, pgoff, unmap_list);
    if (is_err_addr(r)) return r;
    if ((vflags & VM_LOCKED) || (flags & 0x18000) == 0x8000) *populate_out = len;
    return r;
}

unsigned long mm_create_mapping(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                unsigned long flags, unsigned long extra, unsigned long pgoff,
                                unsigned long* populate_out, list_head* unmap_list) {
    mm_struct* mm = current->mm;
    *populate_out = 0;
    if (!len) return (unsigned long)-EINVAL;
    if ((prot & 1) && (current->personality & 0x400000) && (!f || !path_on_noexec_mount(&f->path))) prot |= 4;
    if (flags & 0x100000) flags |= 0x10;
    if (!(flags & 0x10)) {
        // A hint inside the first page (1..4095 included) is raised, not dropped.
        if (addr && addr < mmap_min_addr) addr = PAGE_ALIGN(mmap_min_addr);
        addr &= PAGE_MASK;
    }
    len = PAGE_ALIGN(len);
    if (!len) return (unsigned long)-ENOMEM;
    if (pgoff + (len >> PAGE_SHIFT) < pgoff) return (unsigned long)-EOVERFLOW;
    if (mm->map_count > max_map_count) return (unsigned long)-ENOMEM;
    unsigned long vflags = extra | (prot & 7) | ((flags & 0x100) ? VM_GROWSDOWN : 0) | ((flags & 0x80) ? VM_LOCKED : 0) |
                           ((flags & 0x80000) ? VM_SYNC : 0) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
    addr = unmapped_area_get(f, addr, len, pgoff, flags, vflags);
    if (is_err_addr(addr)) return addr;
    if ((flags & 0x100000) && mm_area_find_intersection(mm, addr, addr + len)) return (unsigned long)-EEXIST;
    if ((flags & 0x80) && !mlock_permitted()) return (unsigned long)-EPERM;
    if (!mlock_future_allowed(mm, vflags & VM_LOCKED, len)) return (unsigned long)-EAGAIN;
    if (f) return file_create_mapping(f, addr, len, prot, flags, vflags, pgoff, populate_out, unmap_list);
    switch (flags & 0x0f) {
    case 2: pgoff = addr >> PAGE_SHIFT; break;
    case 8:
        if ((flags & (0x80 | 0x40000)) || (vflags & VM_GROWSDOWN)) return (unsigned long)-EINVAL;
        vflags |= VM_DROPPABLE | VM_WIPEONFORK | VM_DONTDUMP | VM_NORESERVE;
        pgoff = addr >> PAGE_SHIFT;
        break;
    case 1:
        if (vflags & VM_GROWSDOWN) return (unsigned long)-EINVAL;
        vflags |= VM_SHARED | VM_MAYSHARE;
        pgoff = 0;
        break;
    default: return (unsigned long)-EINVAL;
    }
    if (no_reserve_allowed(flags)) vflags |= VM_NORESERVE;
    unsigned long r = vma_map_region(f, addr, len, vflags, pgoff, unmap_list);
    if (is_err_addr(r)) return r;
    if ((vflags & VM_LOCKED) || (flags & 0x18000) == 0x8000) *populate_out = len;
    return r;
}

unsigned long vm_map_user_range(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                unsigned long flags, unsigned long pgoff) {
    mm_struct* mm = current->mm;
    if (!mm) return (unsigned long)-ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) return (unsigned long)-EINTR;
    unsigned long populate;
    unsigned long r = mm_create_mapping(f, addr, len, prot, flags, 0, pgoff, &populate, nullptr);
    up_write(&mm->mmap_lock);
    if (populate && !is_err_addr(r)) mm_prefault_range(r, populate, true);
    return r;
}

static long mmap_pgoff_entry(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                             unsigned long fd, unsigned long pgoff) {
    if (flags & 0x20) {
        if (flags & 0x40000) return -EINVAL;
        return (long)vm_map_user_range(nullptr, addr, len, prot, flags, pgoff);
    }
    file* f = fget((unsigned)fd);
    if (!f) return -EBADF;
    long r = (long)vm_map_user_range(f, addr, len, prot, flags, pgoff);
    fput(f);
    return r;
}

int vm_unmap_user_range(unsigned long addr, unsigned long len) {
    mm_struct* mm = current->mm;
    if (!mm) return -EINVAL;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    int r = mm_unmap_range(mm, addr, len, nullptr);
    up_write(&mm->mmap_lock);
    return r;
}

extern "C" long sys_mmap_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    if (g[5] > 15) return -EINVAL;
    if (g[8] & ~PAGE_MASK) return -EINVAL;
    return mmap_pgoff_entry(g[3], g[4], g[5], g[6], g[7], g[8] >> PAGE_SHIFT);
}

extern "C" long sys_mmap2_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    if (g[5] > 15) return -EINVAL;
    return mmap_pgoff_entry(g[3], g[4], g[5], g[6], g[7], g[8]);
}

// remap_file_pages: the old non-linear remapping, emulated by a fresh
// shared mapping of the same file at the new offset over the range.
static long remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                             unsigned long flags) {
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/mm/remap_file_pages.rst.\n",
                current->comm, current->pid);
    }
    if (prot) return -EINVAL;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start) return -EINVAL;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff) return -EINVAL;
    mm_struct* mm = current->mm;
    if (!mm) return -EINVAL;
    if (down_read_killable(&mm->mmap_lock)) return -EINTR;
    vm_area_struct* a = mm_area_find(mm, start);
    if (!a || a->vm_start > start || !(a->vm_flags & VM_SHARED) || !a->vm_file) {
        up_read(&mm->mmap_lock);
        return -EINVAL;
    }
    unsigned long vflags = a->vm_flags;
    prot = vflags & 7;
    flags = 0x8011 | (flags & 0x10000) | ((vflags & VM_LOCKED) ? 0x80 : 0);
    file* f = get_file(a->vm_file);
    up_read(&mm->mmap_lock);
    if (down_write_killable(&mm->mmap_lock)) {
        fput(f);
        return -EINTR;
    }
    // Everything learned under the read lock is checked again.
    long ret = -EINVAL;
    a = mm_area_find(mm, start);
    bool same = a && a->vm_start <= start && a->vm_flags == vflags && a->vm_file == f;
    for (vm_area_struct* n = a; same && n->vm_end < start + size;) {
        vm_area_struct* next = mm_area_find(mm, n->vm_end);
        if (!next || next->vm_start != n->vm_end || next->vm_file != f || next->vm_flags != vflags) same = false;
        n = next;
    }
    unsigned long populate = 0;
    if (same) {
        unsigned long r = mm_create_mapping(f, start, size, prot, flags, 0, pgoff, &populate, nullptr);
        ret = is_err_addr(r) ? (long)r : 0;
    }
    up_write(&mm->mmap_lock);
    fput(f);
    if (populate && !ret) mm_prefault_range(start, populate, true);
    return ret;
}

extern "C" long sys_remap_file_pages_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return remap_file_pages(g[3], g[4], g[5], g[6], g[7]);
}

extern "C" long sys_munmap_entry(register_frame* regs) { return vm_unmap_user_range(regs->gpr[3], regs->gpr[4]); }

// Two adjacent areas whose pages could have come from one: same file,
// flags equal but for the access bits, contiguous offsets.
static bool anon_vma_compatible(const vm_area_struct* lo, const vm_area_struct* hi) {
    return lo->vm_end == hi->vm_start && lo->vm_file == hi->vm_file &&
           !((lo->vm_flags ^ hi->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC | VM_MAYBE_GUARD)) &&
           lo->vm_pgoff + area_pages(lo) == hi->vm_pgoff;
}

static anon_vma* reusable_of(const vm_area_struct* near) {
    anon_vma* av = READ_ONCE(near->anon);
    if (av && list_is_singular(&near->anon_vma_chain)) return av;
    return nullptr;
}

anon_vma* vma_find_reusable_anon_vma(vm_area_struct* a) {
    vm_area_struct *prev, *next;
    mtree_find_neighbours(&a->vm_mm->mm_mt, a->vm_start, (void**)&prev, (void**)&next);
    if (next && anon_vma_compatible(a, next))
        if (anon_vma* av = reusable_of(next)) return av;
    if (prev && anon_vma_compatible(prev, a))
        if (anon_vma* av = reusable_of(prev)) return av;
    return nullptr;
}

// ---- the program break ----

int brk_limits_check(unsigned long addr, unsigned long len) {
    mm_struct* mm = current->mm;
    unsigned long r = unmapped_area_get(nullptr, addr, len, 0, 0x10, 0);
    if (is_err_addr(r)) return (int)r;
    return mlock_future_allowed(mm, mm->def_flags & VM_LOCKED, len) ? 0 : -EAGAIN;
}

// The break moves under the mmap lock held for writing; a refusal keeps
// the old break, which is what the caller gets back.  Given `unlocked`, a
// shrink tears the pages down under the read lock and releases it, which
// *unlocked then reports.
unsigned long mm_brk(mm_struct* mm, unsigned long brk, bool* unlocked) {
    unsigned long origbrk = mm->brk;
    if (brk < mm->end_data) return origbrk;
    unsigned long data_limit = rlimit_pages(RLIMIT_DATA);
    if (data_limit != ~0ul &&
        (brk - mm->start_brk) + (mm->end_data - mm->start_data) > (data_limit << PAGE_SHIFT))
        return origbrk;
    unsigned long newbrk = PAGE_ALIGN(brk), oldbrk = PAGE_ALIGN(mm->brk);
    if (newbrk == oldbrk) {
        mm->brk = brk;
        return brk;
    }
    if (brk <= mm->brk) {
        vm_area_struct* a = mm_area_find_intersection(mm, newbrk, oldbrk);
        if (!a || a->vm_start >= oldbrk) return origbrk;
        // Set first: the unmap may give the lock up.
        mm->brk = brk;
        if (vma_unmap_aligned(a, mm, newbrk, oldbrk, nullptr, unlocked != nullptr)) {
            mm->brk = origbrk;
            return origbrk;
        }
        if (unlocked) *unlocked = true;
        return brk;
    }
    if (brk_limits_check(oldbrk, newbrk - oldbrk)) return origbrk;
    // One free page and the guard gap stay below whatever lies above.
    vm_area_struct* next = mm_area_find_intersection(mm, oldbrk, newbrk + PAGE_SIZE + stack_guard_gap);
    if (next && area_start_with_gap(next) < newbrk + PAGE_SIZE) return origbrk;
    vm_area_struct* heap = nullptr;
    if (oldbrk) {
        MA_STATE(mas, &mm->mm_mt, oldbrk - 1, oldbrk - 1);
        heap = (vm_area_struct*)mtree_cursor_find_back(&mas, mm->start_brk);
    }
    if (vma_brk_extend(heap, oldbrk, newbrk - oldbrk, 0) < 0) return origbrk;
    mm->brk = brk;
    return brk;
}

extern "C" long sys_brk_entry(register_frame* regs) {
    mm_struct* mm = current->mm;
    if (!mm) return 0;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    unsigned long old = PAGE_ALIGN(mm->brk);
    bool unlocked = false;
    unsigned long r = mm_brk(mm, regs->gpr[3], &unlocked);
    if (unlocked) return (long)r;
    bool populate = (mm->def_flags & VM_LOCKED) && PAGE_ALIGN(r) > old;
    up_write(&mm->mmap_lock);
    if (populate) mm_prefault_range(old, PAGE_ALIGN(r) - old, true);
    return (long)r;
}

int mm_extend_anon_region(unsigned long addr, unsigned long len, bool is_exec) {
    mm_struct* mm = current->mm;
    unsigned long n = PAGE_ALIGN(len);
    if (n < len) return -ENOMEM;
    if (!n) return 0;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    int err = brk_limits_check(addr, n);
    if (!err) err = vma_unmap_range(mm, addr, n);
    if (!err) {
        vm_area_struct* prev;
        mm_area_find_with_prev(mm, addr, &prev);
        err = vma_brk_extend(prev, addr, n, is_exec ? VM_EXEC : 0);
    }
    bool populate = !err && (mm->def_flags & VM_LOCKED);
    up_write(&mm->mmap_lock);
    if (populate) mm_prefault_range(addr, n, true);
    return err;
}

// ---- address-space copy and teardown ----

// One area of a teardown leaves the address space: its close operation
// runs, its file and reverse-map links go; its accounted pages.
static unsigned long mm_remove_area(mm_struct* mm, vm_area_struct* a) {
    mm->map_count--;
    mm_account_area_pages(mm, a->vm_flags, -(long)area_pages(a));
    unsigned long accounted = (a->vm_flags & VM_ACCOUNT) ? area_pages(a) : 0;
    vma_remove_area(a);
    return accounted;
}

// Removes `first` and every following area ending at or below end: their
// close operations run and their files and reverse-map links go; the
// accounted pages of the removed areas.  Their pages and tables are
// already unmapped and their tree is emptied by the caller.
unsigned long mm_remove_areas(mm_struct* mm, vm_area_struct* first, unsigned long end) {
    unsigned long accounted = 0;
    if (!first) return 0;
    // The tree is not changed here: the cursor steps from area to area.
    MA_STATE(mas, &mm->mm_mt, first->vm_start, first->vm_start);
    mas.flags |= MA_STATE_KEEP_POSITION;
    mtree_cursor_find(&mas, ~0u);
    for (vm_area_struct* a = first; a && a->vm_end <= end;) {
        vm_area_struct* next = a->vm_end < end ? (vm_area_struct*)mtree_cursor_find(&mas, ~0u) : nullptr;
        accounted += mm_remove_area(mm, a);
        a = next;
    }
    return accounted;
}

// The areas below end go with their pages, then every page table and the
// tree itself; each accounted page's charge is returned once.  One gather
// over the whole address space flushes the translations and frees the
// pages and tables once.  The areas are found in one walk of the tree for
// the unmap, the tables and the removal, unless there are more than the
// batch holds: then each walks the tree or the directory by itself.
static void mm_remove_below(mm_struct* mm, unsigned long end) {
    constexpr int kBatch = 32;
    vm_area_struct* areas[kBatch];
    int n = 0;
    bool batched = true;
    MA_STATE(mas, &mm->mm_mt, 0, 0);
    mas.flags |= MA_STATE_KEEP_POSITION;
    for (vm_area_struct* a = (vm_area_struct*)mtree_cursor_find(&mas, ~0u); a && a->vm_start < end;
         a = a->vm_end ? (vm_area_struct*)mtree_cursor_find(&mas, ~0u) : nullptr) {
        if (n == kBatch) {
            batched = false;
            break;
        }
        areas[n++] = a;
    }
    tlb_gather g;
    tlb_gather_start_full(&g, mm);
    if (!batched) unmap_areas(&g, areas[0], 0, end);
    else
        for (int i = 0; i < n; i++) unmap_area(&g, areas[i], 0, end);
    // Page tables hang only under directory slots that some area covers:
    // those slots are freed area by area (each slot once), and the whole
    // directory is scanned only when tables are left over all the same.
    if (batched) {
        constexpr unsigned long kSlot = 1ul << PGDIR_SHIFT;
        unsigned long freed_to = 0;  // the slots below are done
        for (int i = 0; i < n && mm->pgtables_bytes; i++) {
            unsigned long from = max(areas[i]->vm_start, freed_to);
            if (from >= areas[i]->vm_end) continue;
            free_dir_range(&g, from, areas[i]->vm_end, 0, 0);
            freed_to = ((areas[i]->vm_end - 1) | (kSlot - 1)) + 1;
        }
    }
    if (!batched || mm->pgtables_bytes) free_dir_range(&g, 0, TASK_SIZE, 0, 0);
    tlb_gather_finish(&g);
    unsigned long accounted = 0;
    if (!batched) accounted = mm_remove_areas(mm, areas[0], end);
    else
        for (int i = 0; i < n && areas[i]->vm_end <= end; i++) accounted += mm_remove_area(mm, areas[i]);
    mtree_clear(&mm->mm_mt);
    vm_unacct_pages((long)accounted);
}

int mm_copy_areas(mm_struct* nmm, mm_struct* omm) {
    if (down_write_killable(&omm->mmap_lock)) return -EINTR;
    down_write(&nmm->mmap_lock);
    nmm->brk = omm->brk;
    nmm->start_brk = omm->start_brk;
    nmm->start_data = omm->start_data;
    nmm->end_data = omm->end_data;
    nmm->start_stack = omm->start_stack;
    nmm->mmap_base = omm->mmap_base;
    nmm->start_code = omm->start_code;
    nmm->end_code = omm->end_code;
    nmm->arg_start = omm->arg_start;
    nmm->arg_end = omm->arg_end;
    nmm->env_start = omm->env_start;
    nmm->env_end = omm->env_end;
    memcpy(nmm->saved_auxv, omm->saved_auxv, sizeof(nmm->saved_auxv));
    nmm->vdso = omm->vdso;  // the copy maps the VDSO where the original does
    nmm->binfmt = omm->binfmt;
    nmm->flags = (nmm->flags & ~0x3fcul) | (omm->flags & 0x3fcul);  // the dump filter
    dup_mm_exe_file(nmm, omm);
    // The tree is duplicated whole; each of its entries is then replaced in
    // place by the area's copy, which needs no new node.  Until replaced, an
    // entry still names the parent's area: a failure stops before those.
    int err = mtree_copy_tree(&omm->mm_mt, &nmm->mm_mt, GFP_KERNEL);
    if (err) {
        up_write(&nmm->mmap_lock);
        up_write(&omm->mmap_lock);
        return err;
    }
    unsigned long undo_end = 0;  // the copies below it are in the new tree
    // Whether the administrator reserve may be used: asked once, at the
    // first area whose pages are promised anew, for every such area.
    int admin = -1;
    // The new tree's entries are the old areas, in address order.
    MA_STATE(mas, &nmm->mm_mt, 0, 0);
    mas.flags |= MA_STATE_KEEP_POSITION;
    for (vm_area_struct* a = (vm_area_struct*)mtree_cursor_find(&mas, ~0u); a;
         a = (vm_area_struct*)mtree_cursor_find(&mas, ~0u)) {
        if (a->vm_flags & VM_DONTCOPY) {
            if (mtree_store_span(&nmm->mm_mt, a->vm_start, a->vm_end - 1, nullptr, GFP_KERNEL)) {
                err = -ENOMEM;
                break;
            }
            undo_end = a->vm_end;
            mtree_cursor_reset(&mas);  // the tree changed: walk again from after the area
            mtree_cursor_set_range(&mas, a->vm_end, a->vm_end);
            continue;
        }
        // The copy's private pages are promised anew; the copy's removal
        // returns the charge.
        long charge = (a->vm_flags & VM_ACCOUNT) ? (long)area_pages(a) : 0;
        if (charge) {
            if (admin < 0) admin = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
            if (__vm_enough_memory(omm, charge, admin)) {
                err = -ENOMEM;
                break;
            }
        }
        vm_area_struct* c = area_struct_dup(a);
        if (!c) {
            if (charge) vm_commit_uncharge(charge);
            err = -ENOMEM;
            break;
        }
        c->vm_mm = nmm;
        c->anon = nullptr;
        if (!(c->vm_flags & VM_WIPEONFORK) && anon_vma_link_fork(c, a)) {
            kmem_cache_free(area_cachep, c);
            if (charge) vm_commit_uncharge(charge);
            err = -ENOMEM;
            break;
        }
        if (c->vm_file) {
            get_file(c->vm_file);
            mapping_area_link_after(c, a);
        }
        c->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
        // The copy takes the old area's entry: an exact fit needs no node.
        mtree_cursor_store(&mas, c);
        if (mas.status != ma_active) mtree_cursor_set_range(&mas, c->vm_end, c->vm_end);
        undo_end = c->vm_end;
        nmm->map_count++;
        mm_account_area_pages(nmm, c->vm_flags, (long)area_pages(c));
        if (c->vm_ops && c->vm_ops->open) c->vm_ops->open(c);
        if (!(c->vm_flags & VM_WIPEONFORK) && (err = page_tables_copy(c, a))) break;
        if (a->vm_end == 0 || a->vm_end >= TASK_SIZE) break;
    }
    if (err) {
        __atomic_fetch_or(&nmm->flags, 1ul << MMF_OOM_SKIP, __ATOMIC_RELAXED);
        mm_remove_below(nmm, undo_end);
        __atomic_fetch_or(&nmm->flags, 1ul << MMF_UNSTABLE, __ATOMIC_RELAXED);
    }
    up_write(&nmm->mmap_lock);
    up_write(&omm->mmap_lock);
    return err;
}

void mm_teardown(mm_struct* mm) {
    down_write(&mm->mmap_lock);
    mm_remove_below(mm, TASK_SIZE);
    // Only now is the memory gone: until here a dying victim still holds
    // it, and the out-of-memory killer must wait for it instead of
    // choosing another process.
    __atomic_fetch_or(&mm->flags, 1ul << MMF_OOM_SKIP, __ATOMIC_RELAXED);
    up_write(&mm->mmap_lock);
}

// ---- stack growth ----

int area_expand_stack_locked(vm_area_struct* a, unsigned long addr) { return vma_grow_down(a, addr); }

vm_area_struct* mm_area_find_or_extend(mm_struct* mm, unsigned long addr) {
    addr &= PAGE_MASK;
    vm_area_struct* a = mm_area_find(mm, addr);
    if (!a) return nullptr;
    if (a->vm_start <= addr) return a;
    unsigned long old_start = a->vm_start;
    if (area_expand_stack_locked(a, addr)) return nullptr;
    if (a->vm_flags & VM_LOCKED) area_populate_range(a, addr, old_start, nullptr);
    return a;
}

bool mm_read_lock_maybe_expand(mm_struct* mm, vm_area_struct* a, unsigned long addr, bool write) {
    if (!write || addr >= a->vm_start) {
        down_read(&mm->mmap_lock);
        return true;
    }
    if (!(a->vm_flags & VM_GROWSDOWN)) return false;
    down_write(&mm->mmap_lock);
    if (area_expand_stack_locked(a, addr)) {
        up_write(&mm->mmap_lock);
        return false;
    }
    downgrade_write(&mm->mmap_lock);
    return true;
}

bool mm_stack_expand_relock(mm_struct* mm, unsigned long addr) {
    up_read(&mm->mmap_lock);
    if (down_write_killable(&mm->mmap_lock)) return false;
    vm_area_struct* a = mm_area_find(mm, addr);
    if (a && (addr >= a->vm_start || ((a->vm_flags & VM_GROWSDOWN) && !area_expand_stack_locked(a, addr)))) {
        downgrade_write(&mm->mmap_lock);
        return true;
    }
    up_write(&mm->mmap_lock);
    return false;
}

// ---- the stack of a program being executed ----

// The one-page stack at the top of a new address space; both read hints
// mark a stack whose set-up is not finished.
int stack_area_create_initial(mm_struct* mm, vm_area_struct** area_out, unsigned long* top) {
    *area_out = nullptr;
    unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN |
                          VM_SEQ_READ | VM_RAND_READ | VM_ACCOUNT;
    if (current->personality & 0x400000) flags |= VM_EXEC;
    vm_area_struct* a = area_struct_alloc(mm);
    if (!a) return -ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) {
        area_struct_free(a);
        return -EINTR;
    }
    a->vm_start = TASK_SIZE - PAGE_SIZE;
    a->vm_end = TASK_SIZE;
    a->vm_flags = flags;
    a->vm_page_prot = vm_get_page_prot(flags);
    a->vm_pgoff = a->vm_start >> PAGE_SHIFT;
    int err = vma_insert_accounted(mm, a);
    if (err) {
        up_write(&mm->mmap_lock);
        area_struct_free(a);
        return err;
    }
    mm->total_vm = mm->stack_vm = 1;
    up_write(&mm->mmap_lock);
    *area_out = a;
    *top = a->vm_end - 4;
    return 0;
}

// Slides a stack area down by shift bytes with its pages.  0, -14 when
// another area lies in the way, -12 without memory.
int stack_relocate_down(vm_area_struct* a, unsigned long shift) {
    mm_struct* mm = a->vm_mm;
    unsigned long old_start = a->vm_start, old_end = a->vm_end;
    unsigned long new_start = old_start - shift, new_end = old_end - shift;
    BUG_ON(new_end < new_start || new_start > old_start);
    if (mm_area_find(mm, new_start) != a) return -EFAULT;
    area_span_set(a, new_start, old_end, a->vm_pgoff);
    if (area_store(mm, a)) return -ENOMEM;
    // Anonymous pages keep their index: the offset moved with the start.
    page_table_move_request pm = {a, a, old_start, old_end, new_start, old_end - old_start, false, true};
    if (shift && page_tables_move(&pm) < old_end - old_start) return -ENOMEM;
    if (new_end < old_end) {
        // Should the tail stay named, the area keeps its whole span: the
        // tree and the area agree, and the failed exec tears both down.
        if (mtree_store_span(&mm->mm_mt, new_end, old_end - 1, nullptr, GFP_KERNEL)) return -ENOMEM;
        area_span_set(a, new_start, new_end, a->vm_pgoff);
        free_pgtables_range(mm, new_end > old_start ? new_end : old_start, old_end);
    }
    return area_store(mm, a) ? -ENOMEM : 0;
}
