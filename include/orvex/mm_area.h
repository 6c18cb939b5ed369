// User address spaces: the address-space record, its memory areas, the
// area flags word, the fault record and the entry points of the mapping,
// fault and address-space-life code.
#pragma once

#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/maple_tree.h>
#include <orvex/mm_types.h>
#include <orvex/user_ptr.h>
#include <orvex/rbtree.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

// Area flags word.
#define VM_NONE 0x0ul
#define VM_READ 0x1ul
#define VM_WRITE 0x2ul
#define VM_EXEC 0x4ul
#define VM_SHARED 0x8ul
#define VM_MAYREAD 0x10ul
#define VM_MAYWRITE 0x20ul
#define VM_MAYEXEC 0x40ul
#define VM_MAYSHARE 0x80ul
#define VM_GROWSDOWN 0x100ul
#define VM_UFFD_MISSING 0x200ul
#define VM_PFNMAP 0x400ul
#define VM_MAYBE_GUARD 0x800ul
#define VM_UFFD_WP 0x1000ul
#define VM_LOCKED 0x2000ul
#define VM_IO 0x4000ul
#define VM_SEQ_READ 0x8000ul
#define VM_RAND_READ 0x10000ul
#define VM_DONTCOPY 0x20000ul
#define VM_DONTEXPAND 0x40000ul
#define VM_LOCKONFAULT 0x80000ul
#define VM_ACCOUNT 0x100000ul
#define VM_NORESERVE 0x200000ul
#define VM_HUGETLB 0x400000ul
#define VM_SYNC 0x800000ul
#define VM_DROPPABLE 0x1000000ul
#define VM_WIPEONFORK 0x2000000ul
#define VM_DONTDUMP 0x4000000ul
#define VM_MIXEDMAP 0x10000000ul
#define VM_HUGEPAGE 0x20000000ul
#define VM_NOHUGEPAGE 0x40000000ul
#define VM_MERGEABLE 0x80000000ul
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)

// Page-table entry bits beyond the hardware ones of <asm/mmu.h>.
#define _PAGE_SPECIAL 0x800ul

// Address-space flags word bits.
#define MMF_OOM_SKIP 21
#define MMF_UNSTABLE 22
#define MMF_HAS_PINNED 27
#define MMF_HAS_MDWE 28
#define MMF_TOPDOWN 31
// The dump filter, from bit 2: anonymous private 0x4, anonymous shared 0x8,
// file private 0x10, file shared 0x20, ELF headers 0x40, huge private 0x80.
#define MMF_DUMP_ANON_PRIVATE 0x4ul
#define MMF_DUMP_ANON_SHARED 0x8ul
#define MMF_DUMP_FILE_PRIVATE 0x10ul
#define MMF_DUMP_FILE_SHARED 0x20ul
#define MMF_DUMP_ELF_HEADERS 0x40ul
#define MMF_DUMP_FILTER_DEFAULT 0xccul

// Resident counters, in this order.
enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };

struct vm_area_struct;
struct fault_record;
struct folio;
struct register_frame;
struct file;

// Operations of a memory area; slots as the page cache and special
// mappings fill them.
struct vm_area_operations {
    void (*open)(vm_area_struct* area);
    void (*close)(vm_area_struct* area);
    // After a prepared mapping is set up; may replace the private data.
    int (*mapped)(unsigned long start, unsigned long end, unsigned long pgoff, const file* f, void** private_data);
    int (*may_split)(vm_area_struct* area, unsigned long addr);
    int (*mremap)(vm_area_struct* area);
    int (*mprotect)(vm_area_struct* area, unsigned long start, unsigned long end, unsigned long newflags);
    const char* (*name)(vm_area_struct* area);
    unsigned (*fault)(fault_record* rec);
    unsigned (*huge_fault)(fault_record* rec, unsigned order);
    unsigned (*map_pages)(fault_record* rec, unsigned long start_pgoff, unsigned long end_pgoff);
    unsigned long (*pagesize)(vm_area_struct* area);
    unsigned (*page_mkwrite)(fault_record* rec);
    unsigned (*pfn_mkwrite)(fault_record* rec);
    // Debugger access to memory without pages: the bytes moved.
    int (*access)(vm_area_struct* area, unsigned long addr, void* buf, int len, int write);
};

// The root of the reverse map of an area's private anonymous pages: the
// areas that may map its pages hang in its interval tree through chain
// links.  One fork hierarchy shares the root's lock.
struct anon_vma {
    anon_vma* root;
    rw_semaphore rwsem;
    int refcount;
    unsigned long num_children;
    unsigned long num_active_vmas;
    anon_vma* parent;
    rb_tree_root_cached rb_root;
};

// One link between an area and an anon_vma its pages may belong to.
struct anon_vma_chain {
    vm_area_struct* vma;
    anon_vma* anon_vma;
    list_head same_vma;  // on the area's list of links, newest first
    rb_tree_node rb;
    unsigned long rb_subtree_last;
};

struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    struct mm_struct* vm_mm;
    unsigned long vm_page_prot;
    unsigned long vm_flags;
    list_head anon_vma_chain;
    anon_vma* anon;
    const vm_area_operations* vm_ops;
    unsigned long vm_pgoff;
    file* vm_file;
    void* vm_private_data;
    unsigned long swap_readahead_info;
    rb_tree_node shared_rb;  // in the mapped file's interval tree of areas
    unsigned long interval_subtree_last;
};

struct mm_struct {
    maple_tree mm_mt;
    unsigned long mmap_base;
    int map_count;
    rw_semaphore mmap_lock;
    spinlock_t page_table_lock;
    unsigned long total_vm, locked_vm, data_vm, exec_vm, stack_vm;
    u64 rss_stat[NR_MM_COUNTERS];
    unsigned long hiwater_rss;
    unsigned long pgtables_bytes;
    unsigned long def_flags;
    unsigned long start_code, end_code, start_data, end_data, start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    atomic_t mm_users;  // tasks and borrowers using the mappings
    atomic_t mm_count;  // references to the record itself
    int tlb_flush_pending;
    unsigned write_protect_seq;
    list_head mmlist;
    unsigned long flags;
    pgd_t* pgd;
    mm_context_t context;
    u32 membarrier_state;
    unsigned long vdso;  // the VDSO text address, 0 when none
    file* exe_file;      // the program the space was made for, counted
    u32 saved_auxv[80];  // the auxiliary vector as exec built it, ended by a 0 type
    const struct binary_format* binfmt;  // the format that loaded the program
    spinlock_t ioctx_lock;                 // guards ioctx_table
    struct aio_context_table* ioctx_table;  // the aio contexts, by ring-header id
    // The area the last fault found, valid while no area tree has been
    // written since (fault_area_seq against mtree_write_seq).
    vm_area_struct* fault_area;
    u32 fault_area_seq;
};

// Faults in a row mostly land in one area.  The pair is read and written
// under the mmap lock, which keeps every other writer of the tree out: the
// sequence is read first and stored last, so an area read after a
// matching sequence was stored for that sequence.
static inline vm_area_struct* fault_area_cached(mm_struct* mm, unsigned long address) {
    if (READ_ONCE(mm->fault_area_seq) != mtree_writes()) return nullptr;
    barrier();
    vm_area_struct* area = READ_ONCE(mm->fault_area);
    return area && address >= area->vm_start && address < area->vm_end ? area : nullptr;
}

static inline void fault_area_remember(mm_struct* mm, vm_area_struct* area) {
    WRITE_ONCE(mm->fault_area, area);
    barrier();
    WRITE_ONCE(mm->fault_area_seq, mtree_writes());
}

// The fault record of one fault.
struct fault_record {
    vm_area_struct* area;
    gfp_t gfp_mask;
    unsigned long pgoff;
    unsigned long address;
    unsigned long real_address;
    unsigned flags;
    pgd_t* pmd;
    pgd_t* pud;
    pte_t orig_pte;
    page* cow_page;
    page* page_;
    pte_t* pte;
    spinlock_t* ptl;
    pte_t* prealloc_pte;
};

// Fault flags.
#define FAULT_F_WRITE 0x1u
#define FAULT_F_MKWRITE 0x2u
#define FAULT_F_RETRY_OK 0x4u
#define FAULT_F_NOWAIT 0x8u
#define FAULT_F_KILLABLE 0x10u
#define FAULT_F_RETRIED 0x20u
#define FAULT_F_USER 0x40u
#define FAULT_F_REMOTE 0x80u
#define FAULT_F_EXEC 0x100u
#define FAULT_F_INTR 0x200u
#define FAULT_F_UNSHARE 0x400u
#define FAULT_F_PTE_SNAPSHOT 0x800u

// Fault results.
#define VM_FAULT_OOM 0x1u
#define VM_FAULT_BUS_ERROR 0x2u
#define VM_FAULT_WAS_MAJOR 0x4u
#define VM_FAULT_POISONED 0x10u
#define VM_FAULT_POISONED_RANGE 0x20u
#define VM_FAULT_SEGV 0x40u
#define VM_FAULT_PTE_INSTALLED 0x100u
#define VM_FAULT_PAGE_LOCKED 0x200u
#define VM_FAULT_AGAIN 0x400u
#define VM_FAULT_TOO_BIG 0x800u
#define VM_FAULT_COW_HANDLED 0x1000u
#define VM_FAULT_DONE_UNLOCKED 0x4000u
#define VM_FAULT_ERROR_MASK 0x873u

// Tunables.
extern int max_map_count;
extern unsigned long stack_guard_gap;
extern int randomize_va_space;

// Layout of a new program's address space (randomised for a task with
// PF_RANDOMIZE).
void mmap_layout_choose(mm_struct* mm, unsigned long stack_limit);
unsigned long mmap_random_offset();
unsigned long stack_top_randomize(unsigned long stack_top);
unsigned long page_randomize(unsigned long start, unsigned long range);
unsigned long brk_randomize(mm_struct* mm);

// Locked pages of an address space against the task's limit (the mmap
// lock held for writing); bypass skips the limit.
int locked_vm_account(mm_struct* mm, unsigned long pages, bool increase, task_struct* task, bool bypass);
// A mapping at a byte offset (page aligned).
unsigned long vm_map_user_range_bytes(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                      unsigned long flags, unsigned long offset);
void vma_replace_file(vm_area_struct* a, file* f);
anon_vma* folio_anon_root(const folio* f);
void folio_copy_pages(folio* dst, const folio* src);
int folio_copy_pages_mc(folio* dst, const folio* src);
// 0 when equal; else the sign of the first differing word of a against b.
int page_compare_contents(const page* a, const page* b);
void page_offline_freeze();
void page_offline_thaw();

// Charges a locked shared-memory segment of size bytes to a user's
// locked-memory count (false: over the limit without CAP_IPC_LOCK).
struct user_counts;
bool shm_lock_charge(size_t size, user_counts* uc);
void shm_lock_uncharge(size_t size, user_counts* uc);

// The address-space record.
// A fresh record for the current task (its flags inherited), or null.
mm_struct* mm_allocate();
mm_struct* mm_init_fresh(mm_struct* mm, task_struct* creator);
void mm_record_cache_init();
// Users run in or inspect the space; the last one tears the mappings down.
void mm_drop_user(mm_struct* mm);
// The list of address spaces that may hold swap entries, which switching a
// swap device off walks.
void mm_swap_list_join(mm_struct* mm);
void mm_swap_list_leave(mm_struct* mm);
void mm_teardown_last_user(mm_struct* mm);
// References keep the record; the last one frees it.
void mmgrab(mm_struct* mm);
void mmdrop(mm_struct* mm);
void mm_free_final(mm_struct* mm);
// A task's address space with a user count taken; null for kernel threads.
mm_struct* task_mm_get_ref(task_struct* t);
// The executable file: installed with writers denied, counted.
int mm_exe_file_set(mm_struct* mm, file* f);
file* mm_exe_file_get(mm_struct* mm);
void dup_mm_exe_file(mm_struct* mm, mm_struct* oldmm);
int mm_exe_file_replace(file* f);
file* task_exe_file_get(task_struct* t);
extern "C" int exe_file_deny_write(file* f);
extern "C" void exe_file_allow_write(file* f);
int mm_copy_areas(mm_struct* new_mm, mm_struct* old_mm);
unsigned long mm_remove_areas(mm_struct* mm, vm_area_struct* first, unsigned long end);
void mm_teardown(mm_struct* mm);
// Makes mm the address space of the current task (null: none).
void mm_use(mm_struct* mm);

static inline unsigned long mm_rss(const mm_struct* mm) {
    return (unsigned long)(mm->rss_stat[MM_FILEPAGES] + mm->rss_stat[MM_ANONPAGES] + mm->rss_stat[MM_SHMEMPAGES]);
}

// A process's maximum resident set (pages) raised to what the address
// space holds now or has held at its peak.
static inline void mm_maxrss_raise(unsigned long* maxrss, const mm_struct* mm) {
    unsigned long rss = mm_rss(mm);
    if (rss < mm->hiwater_rss) rss = mm->hiwater_rss;
    if (*maxrss < rss) *maxrss = rss;
}

// Areas.
vm_area_struct* mm_area_find(mm_struct* mm, unsigned long addr);
vm_area_struct* mm_area_find_intersection(mm_struct* mm, unsigned long start, unsigned long end);
vm_area_struct* mm_area_find_with_prev(mm_struct* mm, unsigned long addr, vm_area_struct** prev);
void area_update_page_prot(vm_area_struct* area);
static inline unsigned long area_pages(const vm_area_struct* a) { return (a->vm_end - a->vm_start) >> PAGE_SHIFT; }
static inline bool area_is_anonymous(const vm_area_struct* a) { return !a->vm_ops; }
static inline bool area_is_cow(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// Mappings.
unsigned long mm_create_mapping(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                unsigned long flags, unsigned long extra_area_flags, unsigned long pgoff,
                                unsigned long* populate_out, list_head* unmap_list);
unsigned long vm_map_user_range(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                unsigned long flags, unsigned long pgoff);
int vm_unmap_user_range(unsigned long addr, unsigned long len);
// Unmaps [start, end); with release_lock a success returns with the mmap
// lock released.
int vma_unmap_range(mm_struct* mm, unsigned long start, unsigned long len, list_head* unmap_list = nullptr,
                    bool release_lock = false);
int vdso_setup_pages();
int mm_unmap_range(mm_struct* mm, unsigned long addr, unsigned long len, list_head* unmap_list);
unsigned long unmapped_area_get(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags, unsigned long area_flags);
unsigned long unmapped_area_search(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                   unsigned long flags, unsigned long area_flags);
// The placement of files without needs of their own.
unsigned long unmapped_area_search_default(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                           unsigned long flags);
unsigned long unmapped_area_top_down(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags, unsigned long area_flags);
unsigned long unmapped_area_bottom_up(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags, unsigned long area_flags);
// A free-range search: [low_limit, high_limit) holds the result, which is
// align_offset modulo align_mask + 1; start_gap bytes stay free below it.
struct unmapped_area_request {
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit, high_limit;
    unsigned long align_mask, align_offset;
    unsigned long start_gap;
};
#define UNMAPPED_AREA_TOPDOWN 0x1ul
unsigned long unmapped_area_in_range(const unmapped_area_request* req);
unsigned long vma_gap_search_up(const unmapped_area_request* req);
unsigned long vma_gap_search_down(const unmapped_area_request* req);
// An area's start lowered by the guard gap kept below a stack.
unsigned long area_start_with_gap(const vm_area_struct* area);
// madvise over a range, and over each range of a vector (process_madvise).
struct iov_iter;
struct iovec;
struct madvise_request;
int madvise_apply(mm_struct* mm, unsigned long start, unsigned long len, int advice);
long madvise_apply_vector(mm_struct* mm, iov_iter* iter, int advice);
int madvise_walk_range(unsigned long start, unsigned long len, madvise_request* req);
long process_madvise(int pidfd, user_ptr<const iovec> uvec, unsigned long vlen, int advice, unsigned flags);
// mprotect on the current address space, taking its mmap lock.
int mprotect_range(unsigned long start, unsigned long len, unsigned long prot);
// Gives [start, end) of area a the flags newflags, splitting a and merging
// the result with equal neighbours; *result (when given) is the area that
// holds [start, end) afterwards.  0 or an error.
int vma_modify_set_flags(vm_area_struct* a, unsigned long start, unsigned long end, unsigned long newflags,
                         vm_area_struct** result = nullptr);
unsigned long mm_brk(mm_struct* mm, unsigned long brk, bool* unlocked = nullptr);
int brk_limits_check(unsigned long addr, unsigned long len);
// Maps [addr, addr + len) as anonymous private memory, replacing what was there.
int mm_extend_anon_region(unsigned long addr, unsigned long len, bool is_exec);
// The area holding addr, a stack grown down to it when needed; null when none.
vm_area_struct* mm_area_find_or_extend(mm_struct* mm, unsigned long addr);
int area_expand_stack_locked(vm_area_struct* area, unsigned long addr);
// True with the mmap lock held for reading (a write below a stack's start
// grows it first), false with no lock held.
bool mm_read_lock_maybe_expand(mm_struct* mm, vm_area_struct* area, unsigned long addr, bool write);
bool mlock_permitted();
bool mlock_future_allowed(mm_struct* mm, bool locked, unsigned long bytes);
unsigned long vma_map_region(file* f, unsigned long addr, unsigned long len, unsigned long flags,
                             unsigned long pgoff, list_head* unmap_list);
bool mm_may_expand(mm_struct* mm, unsigned long area_flags, unsigned long npages);
void mm_account_area_pages(mm_struct* mm, unsigned long area_flags, long npages);
// Populates [start, start + len) of the current space; an area's error
// ends it unless ignore_errors.
int mm_prefault_range(unsigned long start, unsigned long len, bool ignore_errors);
// Grows a stack area down to addr with the mmap read lock held; false
// (the lock released) when that is refused.
bool mm_stack_expand_relock(mm_struct* mm, unsigned long addr);
bool vma_tracks_dirty_writes(vm_area_struct* a);
vm_area_struct* gup_area_lookup(mm_struct* mm, unsigned long addr);
long gup_core(mm_struct* mm, unsigned long start, unsigned long nr, unsigned flags, page** pages, int* locked);

// The stack of a program being executed: the temporary one-page area at
// the top, and its move down into place.
int stack_area_create_initial(mm_struct* mm, vm_area_struct** area, unsigned long* top);
int stack_relocate_down(vm_area_struct* area, unsigned long shift);

// Special mappings: pages from a null-ended array or the fault hook.
struct special_mapping_desc {
    const char* name;
    page** pages;
    unsigned (*fault)(const special_mapping_desc* d, vm_area_struct* area, fault_record* rec);
    int (*mremap)(const special_mapping_desc* d, vm_area_struct* new_area);
    void (*close)(const special_mapping_desc* d, vm_area_struct* area);
};
extern const vm_area_operations special_mapping_ops;
vm_area_struct* mm_install_special_area(mm_struct* mm, unsigned long addr, unsigned long len,
                                        unsigned long flags, const special_mapping_desc* desc);
bool area_is_special_mapping(const vm_area_struct* area, const special_mapping_desc* desc);
vm_area_struct* area_struct_alloc(mm_struct* mm);
vm_area_struct* area_struct_dup(vm_area_struct* src);
void area_struct_free(vm_area_struct* area);
int vma_insert_accounted(mm_struct* mm, vm_area_struct* area);
// The name an area is listed under: its operations' name, "[heap]",
// "[stack]", or null.
const char* area_name(vm_area_struct* area);

// Faults.
struct register_frame;
unsigned area_fault_resolve(vm_area_struct* area, unsigned long address, unsigned flags, register_frame* regs);
vm_area_struct* mm_fault_lock_area(mm_struct* mm, unsigned long address, register_frame* regs);
// A fault on a software entry: swap, migration or marker.
unsigned fault_swap_entry(fault_record* rec);
// The area's fault callback, its page returned locked.
unsigned fault_call_handler(fault_record* rec);
// Write notification of shared mappings: the mkwrite callback (the folio
// returned locked), the entry made writable after it, the page dirtied.
unsigned fault_notify_mkwrite(fault_record* rec, folio* f);
unsigned fault_mkwrite_complete(fault_record* rec);
unsigned fault_shared_dirtied(fault_record* rec);
void migration_wait_on_entry(mm_struct* mm, pgd_t* dir_entry, unsigned long addr);
page* pte_to_normal_page(vm_area_struct* area, unsigned long addr, pte_t entry);

// Page tables.
pte_t* pte_offset_lookup(mm_struct* mm, unsigned long addr);
// The entry of addr, allocating its table; null without memory.
pte_t* pte_alloc_lookup(mm_struct* mm, unsigned long addr);
void mm_pte_write(mm_struct* mm, unsigned long addr, pte_t* ptep, pte_t entry);
int vma_map_single_page(vm_area_struct* area, unsigned long addr, page* p);
// Removes every entry of [start, end), guard markers included.
void zap_page_range(vm_area_struct* area, unsigned long start, unsigned long end);
// Options of a zap; none means everything but the markers.
struct folio;
struct zap_options {
    folio* folio_;
    u8 skip_private;
    unsigned zap_flags;
};
#define ZAP_DROP_MARKERS 0x1u
#define ZAP_FULL_UNMAP 0x2u
struct tlb_gather;
void zap_area_entries(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long end,
                      const zap_options* opts);
void zap_area_span(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long size,
                   const zap_options* opts);
void vma_zap_range(vm_area_struct* area, unsigned long start, unsigned long size);
void oom_zap_area(vm_area_struct* area);
void unmap_area(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long end);
void unmap_areas(tlb_gather* tlb, vm_area_struct* first, unsigned long start, unsigned long end);
void free_dir_range(tlb_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
void free_page_tables(tlb_gather* tlb, vm_area_struct* first, unsigned long end, unsigned long floor,
                      unsigned long ceiling);
void free_pgtables_range(mm_struct* mm, unsigned long start, unsigned long end);
int kernel_pte_table_populate(pgd_t* pde);
void bad_pte_report(vm_area_struct* area, unsigned long addr, pte_t entry, page* p);
folio* pte_to_normal_folio(vm_area_struct* area, unsigned long addr, pte_t entry);
unsigned folio_count_contiguous_ptes(folio* f, page* p, pte_t* ptep, pte_t e, unsigned max);
unsigned swap_pte_count_run(pte_t* ptep, pte_t e, unsigned max);
bool zero_page_insert_allowed(vm_area_struct* area);
struct page_cache_mapping;
void mapping_unmap_page_range(page_cache_mapping* m, unsigned long first, unsigned long nr, bool even_cows);
pte_t* pte_lookup_alloc_locked(mm_struct* mm, unsigned long addr, spinlock_t** ptl);
int vma_map_pages(vm_area_struct* area, unsigned long addr, page** pages, unsigned long* count);
int page_tables_copy(vm_area_struct* dst, vm_area_struct* src);
// Raw frames: mapped as special entries that hold no page reference.
int remap_pfn_range(vm_area_struct* area, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot);
int remap_pfn_range_raw(vm_area_struct* area, unsigned long addr, unsigned long pfn, unsigned long size,
                        unsigned long prot);
int vm_iomap_memory(vm_area_struct* area, phys_addr_t start, unsigned long len);
// The first frame of [start, start + len) seen from page offset pgoff, or
// -EINVAL when the range does not reach nr_pages pages past it.
int iomap_first_frame(phys_addr_t start, unsigned long len, unsigned long pgoff, unsigned long nr_pages,
                      unsigned long* pfn);
unsigned vma_map_pfn_prot(vm_area_struct* area, unsigned long addr, unsigned long pfn, unsigned long prot);
// Calls fn for every non-empty entry of [addr, addr + size); its first
// non-zero result ends the walk.
int pte_range_visit(mm_struct* mm, unsigned long addr, unsigned long size, int (*fn)(pte_t*, unsigned long, void*),
                    void* data);
// The frame behind an address of an I/O or raw-frame area; the entry stays
// locked from a successful begin to the end.
struct pfnmap_lookup {
    vm_area_struct* area;
    unsigned long address;
    unsigned long pfn, prot;
    bool writable, special;
    pte_t* ptep;
    spinlock_t* ptl;
};
int pfnmap_lookup_begin(pfnmap_lookup* l);
void pfnmap_lookup_end(pfnmap_lookup* l);
int phys_area_access(vm_area_struct* area, unsigned long addr, void* buf, int len, int write);
// Continues the log line with the prefix and the file-backed area holding
// a user address, as "name[offset,start+size]"; nothing for another area
// or while the address space is locked.
void print_area_of_address(const char* prefix, unsigned long addr);
// The same, under the name the fault paths use.
inline void vma_addr_print(const char* prefix, unsigned long addr) { print_area_of_address(prefix, addr); }
bool area_file_pageout_allowed(vm_area_struct* area);
static inline bool pte_same(pte_t a, pte_t b) { return !((a ^ b) & ~(pte_t)_PAGE_HASHPTE); }
static inline bool pte_none(pte_t a) { return !(a & ~(pte_t)_PAGE_HASHPTE); }
static inline bool pte_present(pte_t a) { return a & _PAGE_PRESENT; }
// A guard marker: a non-present entry of the marker kind (31) whose flags
// say guard region; any access through it is refused.
#define PTE_GUARD_MARKER 0x4f8ul
static inline bool pte_is_guard_marker(pte_t a) {
    return !(a & _PAGE_PRESENT) && ((a >> 3) & 0x1f) == 31 && ((a >> 8) & 0x4);
}

// Non-present entries: type in bits 3-7, offset in bits 8-31, bit 2 the
// exclusive marker.  The swap word is type << 26 | offset.
#define SWP_TYPE_MIGRATION_READ 28u
#define SWP_TYPE_MIGRATION_READ_EXCLUSIVE 29u
#define SWP_TYPE_MIGRATION_WRITE 30u
#define SWP_TYPE_MARKER 31u
#define PTE_SWP_EXCLUSIVE 0x4ul
#define PTE_MARKER_UFFD_WP 0x1ul
#define PTE_MARKER_POISONED 0x2ul
#define PTE_MARKER_GUARD 0x4ul
enum swap_kind { SWAP_KIND_NONE = 0, SWAP_KIND_SWAP = 1, SWAP_KIND_MIGRATION_READ = 2,
                 SWAP_KIND_MIGRATION_READ_EXCLUSIVE = 3, SWAP_KIND_MIGRATION_WRITE = 4, SWAP_KIND_MARKER = 9 };
static inline unsigned long pte_to_swap_word(pte_t e) {
    if (pte_none(e) || pte_present(e)) return 0;
    return ((e >> 3) & 0x1f) << 26 | e >> 8;
}
static inline pte_t swap_word_to_pte(unsigned long word, bool exclusive) {
    return (pte_t)((word >> 26) << 3 | (word & 0x3fffffful) << 8 | (exclusive ? PTE_SWP_EXCLUSIVE : 0));
}
static inline unsigned swap_word_type(unsigned long word) { return word >> 26; }
static inline unsigned long swap_word_offset(unsigned long word) { return word & 0x3fffffful; }
static inline swap_kind swap_word_kind(unsigned long word) {
    static constexpr swap_kind high[4] = {SWAP_KIND_MIGRATION_READ, SWAP_KIND_MIGRATION_READ_EXCLUSIVE,
                                          SWAP_KIND_MIGRATION_WRITE, SWAP_KIND_MARKER};
    if (!word) return SWAP_KIND_NONE;
    unsigned t = swap_word_type(word);
    return t < SWP_TYPE_MIGRATION_READ ? SWAP_KIND_SWAP : high[t - SWP_TYPE_MIGRATION_READ];
}
static inline bool swap_kind_is_migration(swap_kind k) {
    return k >= SWAP_KIND_MIGRATION_READ && k <= SWAP_KIND_MIGRATION_WRITE;
}

// Page tables under their directory entries: mapped inside a read-side
// section (a table is freed only after a grace period), locked with the
// space's page-table lock after the entry was seen unchanged.
pte_t* pte_map(pgd_t* dir_entry, unsigned long addr, pgd_t* dir_value_out);
void pte_unmap(pte_t* ptep);
pte_t* pte_map_and_lock(mm_struct* mm, pgd_t* dir_entry, unsigned long addr, spinlock_t** lock_out);
pte_t* pte_map_nolock(mm_struct* mm, pgd_t* dir_entry, unsigned long addr, pgd_t* dir_value_out,
                      spinlock_t** lock_out);
void pte_unmap_unlock(pte_t* ptep, spinlock_t* lock);
void dir_entry_clear_bad(pgd_t* dir_entry);
pte_t pte_clear_flush(vm_area_struct* area, unsigned long addr, pte_t* ptep);
int pte_clear_flush_young(vm_area_struct* area, unsigned long addr, pte_t* ptep);

// The generic page-table walker: the caller's callbacks see the areas,
// holes, directory entries and table entries of a range in a fixed order.
struct page_walk;
struct page_walk_ops {
    int (*dir_entry)(pgd_t* entry, unsigned long addr, unsigned long next, page_walk* walk);
    int (*fourth_entry)(pgd_t* entry, unsigned long addr, unsigned long next, page_walk* walk);
    int (*upper_entry)(pgd_t* entry, unsigned long addr, unsigned long next, page_walk* walk);
    int (*middle_entry)(pgd_t* entry, unsigned long addr, unsigned long next, page_walk* walk);
    int (*table_entry)(pte_t* entry, unsigned long addr, unsigned long next, page_walk* walk);
    // depth -1: outside any area; 0: no page table.
    int (*hole)(unsigned long addr, unsigned long next, int depth, page_walk* walk);
    int (*huge_entry)(pte_t* entry, unsigned long addr, unsigned long next, page_walk* walk);
    // 0 walk the area, > 0 skip it, < 0 end the walk with that error.
    int (*test_area)(unsigned long start, unsigned long end, page_walk* walk);
    int (*before_area)(unsigned long start, unsigned long end, page_walk* walk);
    void (*after_area)(page_walk* walk);
    int (*install_entry)(unsigned long addr, unsigned long next, pte_t* entry_out, page_walk* walk);
    int lock_mode;
};
#define WALK_LOCK_HELD 0
#define WALK_LOCK_WRITE 1
#define WALK_LOCK_WRITE_VERIFY 2
#define WALK_LOCK_AREA_READ 3
#define WALK_DESCEND 0
#define WALK_CONTINUE 1
#define WALK_AGAIN 2
struct page_walk {
    const page_walk_ops* ops;
    mm_struct* mm;
    pgd_t* pgd;
    vm_area_struct* area;
    int action;
    bool no_area;
    void* priv;
};
int page_table_walk_range(mm_struct* mm, unsigned long start, unsigned long end, const page_walk_ops* ops,
                          void* priv);
int page_table_walk_area_range(vm_area_struct* area, unsigned long start, unsigned long end,
                               const page_walk_ops* ops, void* priv);
int page_table_walk_area_range_checked(vm_area_struct* area, unsigned long start, unsigned long end,
                                       const page_walk_ops* ops, void* priv);
int page_table_walk_area(vm_area_struct* area, const page_walk_ops* ops, void* priv);

// One address looked up: the page mapped there with its table locked.
struct folio_walk {
    page* pg;
    int level;
    pte_t* ptep;
    pte_t pte;
    spinlock_t* ptl;
};
#define FOLIO_WALK_ZERO_PAGE 0x1
struct folio;
folio* folio_walk_lookup(folio_walk* fw, vm_area_struct* area, unsigned long addr, unsigned flags);
// Releases what a successful lookup holds.
static inline void folio_walk_end(folio_walk* fw) { pte_unmap_unlock(fw->ptep, fw->ptl); }

// The translations one operation made stale, flushed once at its end.
// A batch of pages to release after the flush: encoded page pointers,
// bit 0 delayed reverse-map removal, bit 1 "the next entry is a count".
struct tlb_page_batch {
    tlb_page_batch* next;
    unsigned nr, max;
    unsigned long* entries;
};
#define TLB_GATHER_BATCH_EMBEDDED 8
#define TLB_GATHER_MAX_EXTRA 9
struct tlb_table_batch;
struct tlb_gather {
    mm_struct* mm;
    tlb_table_batch* tables;
    unsigned long start, end;
    u16 flags;
    unsigned extra_batches;
    tlb_page_batch* active;
    tlb_page_batch local;
    unsigned long local_entries[TLB_GATHER_BATCH_EMBEDDED];
    unsigned long page_size;
};
#define TLB_GATHER_FULL_MM 0x8000u
#define TLB_GATHER_FLUSH_ALL 0x4000u
#define TLB_GATHER_TABLES_FREED 0x2000u
#define TLB_GATHER_CLEARED_PTE 0x0800u
#define TLB_GATHER_EXEC 0x0080u
#define TLB_GATHER_PFNMAP 0x0020u
void tlb_gather_start(tlb_gather* tlb, mm_struct* mm);
void tlb_gather_start_full(tlb_gather* tlb, mm_struct* mm);
void tlb_gather_note_range(tlb_gather* tlb, unsigned long addr, unsigned long size);
void tlb_gather_flush(tlb_gather* tlb);
// Queues a user page table to be freed after a grace period, so that
// lock-free walkers still reading it never see it reused.
void tlb_gather_add_table(tlb_gather* tlb, void* table);
// Queues nr references of page's folio for release after the flush; true
// when the caller must flush before adding more.
bool tlb_gather_add_pages(tlb_gather* tlb, page* pg, unsigned nr, bool delay_rmap);
void tlb_gather_finish(tlb_gather* tlb);

// Rewrites the entries of [start, end) of an area with its current page
// protection; change flag 0x1 lets entries become writable where no fault
// is needed to notice the write.  The number of entries changed.
#define PROT_CHANGE_TRY_WRITABLE 0x1u
#define PROT_CHANGE_NUMA 0x2u
#define PROT_CHANGE_WP 0x4u
#define PROT_CHANGE_WP_RESOLVE 0x8u
int mprotect_area_fixup(tlb_gather* tlb, vm_area_struct* area, vm_area_struct** prev, unsigned long start,
                        unsigned long end, unsigned long newflags);
// A shared writable area whose first write to a clean page must fault
// (the file's write notification or dirty accounting).
bool vma_write_notify_needed(vm_area_struct* area);
long protection_change_range(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long end,
                             unsigned protection_change_flags);

// Interval trees of areas by page index: a file's areas, and the chain
// links of an anon_vma.  Iteration is in start order over the nodes whose
// [first, last] overlaps the query.
static inline unsigned long area_last_index(const vm_area_struct* a) { return a->vm_pgoff + area_pages(a) - 1; }
void file_itree_insert(vm_area_struct* area, rb_tree_root_cached* root);
void file_itree_insert_after(vm_area_struct* area, vm_area_struct* prev, rb_tree_root_cached* root);
void file_itree_remove(vm_area_struct* area, rb_tree_root_cached* root);
vm_area_struct* file_itree_first(rb_tree_root_cached* root, unsigned long first, unsigned long last);
vm_area_struct* file_itree_next(vm_area_struct* area, unsigned long first, unsigned long last);
void anon_itree_insert(anon_vma_chain* avc, rb_tree_root_cached* root);
void anon_itree_remove(anon_vma_chain* avc, rb_tree_root_cached* root);
anon_vma_chain* anon_itree_first(rb_tree_root_cached* root, unsigned long first, unsigned long last);
anon_vma_chain* anon_itree_next(anon_vma_chain* avc, unsigned long first, unsigned long last);

// Mode bit of a file opened with no-reuse advice: its mappings keep no recency.
#define FMODE_NOREUSE 0x800000u
bool area_recency_hint(const vm_area_struct* area);

// Reverse map.
static inline unsigned long linear_page_index(const vm_area_struct* a, unsigned long addr) {
    return a->vm_pgoff + ((addr - a->vm_start) >> PAGE_SHIFT);
}
static inline bool page_is_anon(const page* p) { return (unsigned long)p->mapping & 1; }
static inline anon_vma* page_anon_vma(const page* p) { return (anon_vma*)((unsigned long)p->mapping & ~3ul); }
int anon_vma_attach_area(vm_area_struct* area);
// Gives an area a new span and offset, keeping the interval trees right.
void area_span_set(vm_area_struct* a, unsigned long start, unsigned long end, unsigned long pgoff);
// Links a fork's copy of an area into the file's tree right after the original.
void mapping_area_link_after(vm_area_struct* area, vm_area_struct* prev);
int vma_dup_anon_vma(vm_area_struct* dst, vm_area_struct* src, bool* dup = nullptr);
// Link operations of anon_vma_link_clone.
#define ANON_LINK_SPLIT 1
#define ANON_LINK_MOVE 2
#define ANON_LINK_FORK 3
int anon_vma_link_clone(vm_area_struct* dst, vm_area_struct* src, int operation);
int anon_vma_link_fork(vm_area_struct* child, vm_area_struct* parent);
void anon_vma_detach_area(vm_area_struct* area);
void anon_vma_release(anon_vma* av);
anon_vma* vma_find_reusable_anon_vma(vm_area_struct* area);
void rmap_add_new_anon(page* p, vm_area_struct* area, unsigned long addr, bool exclusive = true);
// A freshly allocated page of this address space: reverse map and LRU lists.
void rmap_add_new_anon_lru(page* p, vm_area_struct* area, unsigned long addr);
void rmap_add_anon(page* p, unsigned n, vm_area_struct* area, unsigned long addr, bool exclusive);
void rmap_add_file(page* p, unsigned n, vm_area_struct* area);
void rmap_remove(page* p, unsigned n, vm_area_struct* area);
void rmap_move_anon(page* p, vm_area_struct* area);
int rmap_try_share_anon(page* p);
// Where page index `index` lies in an area, or -EFAULT.
unsigned long area_address_of(const vm_area_struct* area, unsigned long index, unsigned long n);
struct rmap_walk_ctl {
    void* arg;
    bool try_lock;
    bool contended;
    bool (*rmap_one)(folio* f, vm_area_struct* area, unsigned long addr, void* arg);
    bool (*done)(folio* f);
    anon_vma* (*anon_lock)(folio* f, rmap_walk_ctl* rwc);
    bool (*invalid_vma)(vm_area_struct* area, void* arg);
};
void rmap_visit_folio(folio* f, rmap_walk_ctl* rwc);
void rmap_visit_folio_locked(folio* f, rmap_walk_ctl* rwc);
anon_vma* folio_anon_vma_ref(folio* f);
anon_vma* folio_anon_vma_read_locked(folio* f, rmap_walk_ctl* rwc);
int folio_referenced_count(folio* f, bool locked, unsigned long* vm_flags);
#define UNMAP_SPLIT_BIG 0x4u
#define UNMAP_IGNORE_MLOCK 0x8u
#define UNMAP_SYNC 0x10u
#define UNMAP_POISON 0x20u
#define UNMAP_BATCH_FLUSH 0x40u
#define UNMAP_RMAP_LOCKED 0x80u
void folio_unmap_all(folio* f, unsigned flags);
void folio_migrate_unmap(folio* f, unsigned flags);
// Replaces the migration entries of src by entries of dst (src itself
// when the move failed).
void folio_migration_restore(folio* src, folio* dst);
// Locked folios: the mlocked bit and the unevictable list, changed through
// a small batch that holds a reference on each queued folio.
bool folio_is_evictable(folio* f);
void folio_mlock(folio* f);
void folio_munlock(vm_area_struct* area, folio* f);
void mlock_batch_flush_local();
void mlock_batch_flush_remote(int cpu);

// Hook on every change of an address space's resident counters.
void mm_rss_stat_changed_hook(mm_struct* mm, int counter);
static inline int page_mapcount(const page* p) { return p->_mapcount + 1; }

// One reverse-mapping query: the entries of an area that map frames
// [pfn, pfn + nr_pages).  Flag 0x1 looks under the table lock, 0x2 for
// migration entries; the walk sets 0x10000 when it crossed a table.
struct mapped_walk {
    unsigned long pfn;
    unsigned long nr_pages;
    unsigned long pgoff;
    vm_area_struct* vma;
    unsigned long address;
    pgd_t* pmd;
    pte_t* pte;
    spinlock_t* ptl;
    unsigned flags;
};
#define MAPPED_WALK_SYNC 0x1u
#define MAPPED_WALK_MIGRATION 0x2u
#define MAPPED_WALK_CROSSED 0x10000u
bool mapped_walk_next(mapped_walk* w);
void mapped_walk_done(mapped_walk* w);
