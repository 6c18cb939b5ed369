// User address spaces: anonymous mappings filled on demand, unmapping
// with split and merge, protection changes, the area-count limit, the
// program break and copy-on-write between a forked copy and its parent.
// The kernel reaches the user pages through the user-copy routines, whose
// faults run the real fault path.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/pid.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/time_namespace.h>
#include <orvex/sysinfo.h>
#include <orvex/uaccess.h>
#include <orvex/cred.h>
#include <orvex/user_namespace.h>
#include <orvex/vma.h>

#include "sched_test_util.h"

namespace {

constexpr unsigned long kAnonPrivate = 0x22, kFixed = 0x10, kFixedNoReplace = 0x100000;

unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags = kAnonPrivate) {
    return vm_map_user_range(nullptr, addr, len, prot, flags, 0);
}

bool put(unsigned long addr, u32 v) { return copy_to_user(user_ptr_from_addr<void>(addr), &v, 4) == 0; }
u32 get(unsigned long addr) {
    u32 v = 0xdeadbeef;
    if (copy_from_user(&v, user_ptr_from_addr<const void>(addr), 4)) return 0xfa17fa17;
    return v;
}

struct user_space {
    mm_struct* saved;
    mm_struct* mm;
    user_space() : saved(current->mm), mm(mm_allocate()) { mm_use(mm); }
    ~user_space() {
        mm_use(saved);
        mm_drop_user(mm);
    }
};

// Page tables of a dropped space are freed after a grace period; pages
// still held by the LRU batches go back when the batches drain.
unsigned long free_pages_now() {
    lru_flush_all_batches();
    ktest_tick::start();
    rcu_barrier();
    ktest_tick::stop();
    return nr_free_pages();
}

// The allocator caches behind address spaces keep some pages once used:
// one address space made and dropped first leaves them in place.
unsigned long free_pages_settled() {
    {
        user_space s;
        unsigned long a = map(0, PAGE_SIZE, 3);
        put(a, 1);
    }
    return free_pages_now();
}

unsigned long remap(mm_struct*, unsigned long old, unsigned long old_len, unsigned long new_len,
                    unsigned long flags, unsigned long new_addr) {
    remap_request r = {};
    r.old_addr = old;
    r.old_len = old_len;
    r.new_len = new_len;
    r.flags = flags;
    r.new_addr = new_addr;
    return mremap_apply(&r);
}

}  // namespace

KTEST(user_mm, anonymous_fault_unmap_and_free) {
    unsigned long free_before = free_pages_settled();
    {
        user_space s;
        KT_CHECK_EQ(map(0, 0, 3), (unsigned long)-EINVAL);
        unsigned long a = map(0, 3 * PAGE_SIZE, 3);
        KT_ASSERT(a < TASK_SIZE && !(a & ~PAGE_MASK));
        KT_CHECK_EQ(s.mm->map_count, 1);
        KT_CHECK_EQ(get(a), 0u);  // the zero page
        unsigned long minor = current->min_flt, events = vm_events[PGFAULT];
        KT_CHECK(put(a + PAGE_SIZE, 0x1234));
        KT_CHECK(put(a, 0x5678));  // write over the zero page
        KT_CHECK_EQ(current->min_flt - minor, 2ul);
        KT_CHECK_EQ(vm_events[PGFAULT] - events, 2ul);
        KT_CHECK_EQ(get(a + PAGE_SIZE), 0x1234u);
        KT_CHECK_EQ(get(a), 0x5678u);
        KT_CHECK_EQ(s.mm->rss_stat[MM_ANONPAGES], 2ull);
        // A hole in the middle splits the area; the address then faults.
        KT_CHECK_EQ(vm_unmap_user_range(a + PAGE_SIZE, PAGE_SIZE), 0);
        KT_CHECK_EQ(s.mm->map_count, 2);
        KT_CHECK_EQ(get(a + PAGE_SIZE), 0xfa17fa17u);
        KT_CHECK_EQ(s.mm->rss_stat[MM_ANONPAGES], 1ull);
        // Filling it again merges the three pages back into one area, and
        // the new page reads as zero, not through a stale translation.
        KT_CHECK_EQ(map(a + PAGE_SIZE, PAGE_SIZE, 3, kAnonPrivate | kFixed), a + PAGE_SIZE);
        KT_CHECK_EQ(s.mm->map_count, 1);
        KT_CHECK_EQ(get(a + PAGE_SIZE), 0u);
        KT_CHECK_EQ(get(a), 0x5678u);
        KT_CHECK_EQ(map(a, PAGE_SIZE, 3, kAnonPrivate | kFixedNoReplace), (unsigned long)-EEXIST);
        KT_CHECK_EQ(get(a), 0x5678u);
        // Fixed replaces.
        KT_CHECK_EQ(map(a, PAGE_SIZE, 3, kAnonPrivate | kFixed), a);
        KT_CHECK_EQ(get(a), 0u);
    }
    KT_CHECK_EQ(free_pages_now(), free_before);
}

KTEST(user_mm, area_count_limit_is_strictly_greater) {
    user_space s;
    int real = s.mm->map_count;
    s.mm->map_count = 65530;
    unsigned long a = map(0, PAGE_SIZE, 1);
    KT_CHECK(a < TASK_SIZE);
    s.mm->map_count = 65531;
    KT_CHECK_EQ(map(0x20000000, PAGE_SIZE, 1, kAnonPrivate | kFixed), (unsigned long)-ENOMEM);
    s.mm->map_count = real + 1;
}

KTEST(user_mm, mprotect_changes_rights) {
    user_space s;
    unsigned long a = map(0, 2 * PAGE_SIZE, 3);
    KT_CHECK(put(a, 7));
    KT_CHECK(put(a + PAGE_SIZE, 8));
    KT_CHECK_EQ(mprotect_range(a, PAGE_SIZE, 1), 0);
    KT_CHECK_EQ(s.mm->map_count, 2);
    KT_CHECK(!put(a, 9));  // read-only now: the write fails
    KT_CHECK_EQ(get(a), 7u);
    KT_CHECK(put(a + PAGE_SIZE, 10));
    KT_CHECK_EQ(mprotect_range(a, PAGE_SIZE, 3), 0);
    KT_CHECK(put(a, 11));
    KT_CHECK_EQ(get(a), 11u);
    KT_CHECK_EQ(mprotect_range(a, PAGE_SIZE, 0), 0);
    KT_CHECK_EQ(get(a), 0xfa17fa17u);
    KT_CHECK_EQ(mprotect_range(a + 1, PAGE_SIZE, 1), -EINVAL);
    KT_CHECK_EQ(mprotect_range(a + 2 * PAGE_SIZE, PAGE_SIZE, 1), -ENOMEM);
}

// Areas split for a change merge back when their rights match again; a
// written private page is made writable in place; a hole ends the change
// after the areas before it.
KTEST(user_mm, mprotect_merges_upgrades_and_stops_at_holes) {
    user_space s;
    unsigned long a = map(0, 4 * PAGE_SIZE, 3);
    int base = s.mm->map_count;
    for (int i = 0; i < 4; i++) KT_CHECK(put(a + i * PAGE_SIZE, i));
    KT_CHECK_EQ(mprotect_range(a + PAGE_SIZE, PAGE_SIZE, 1), 0);
    KT_CHECK_EQ(s.mm->map_count, base + 2);
    KT_CHECK_EQ(mprotect_range(a + PAGE_SIZE, PAGE_SIZE, 3), 0);
    KT_CHECK_EQ(s.mm->map_count, base);
    KT_CHECK(*pte_offset_lookup(s.mm, a + PAGE_SIZE) & _PAGE_RW);
    vm_area_struct* area = mm_area_find(s.mm, a);
    KT_CHECK(area && area->vm_start == a && area->vm_end == a + 4 * PAGE_SIZE);
    KT_CHECK_EQ(vm_unmap_user_range(a + 2 * PAGE_SIZE, PAGE_SIZE), 0);
    KT_CHECK_EQ(mprotect_range(a, 4 * PAGE_SIZE, 1), -ENOMEM);
    KT_CHECK(!put(a + PAGE_SIZE, 9));
    KT_CHECK(put(a + 3 * PAGE_SIZE, 9));
    KT_CHECK_EQ(get(a + PAGE_SIZE), 1u);
    const struct { unsigned long addr, len, prot; int err; } cases[] = {
        {a, PAGE_SIZE, 0x03000001, -EINVAL}, {a, PAGE_SIZE, 16, -EINVAL},
        {a, PAGE_SIZE, 0x02000001, -EINVAL}, {a, PAGE_SIZE, 0x01000001, -EINVAL},
        {0x30000000, 0, 1, 0},               {0x30000000, PAGE_SIZE, 1, -ENOMEM},
        {a + 8, PAGE_SIZE, 1, -EINVAL},
    };
    for (const auto& c : cases) KT_CHECK_EQ(mprotect_range(c.addr, c.len, c.prot), c.err);
    s.mm->flags |= 1ul << MMF_HAS_MDWE;
    KT_CHECK_EQ(mprotect_range(a + 3 * PAGE_SIZE, PAGE_SIZE, 7), -EACCES);
    KT_CHECK_EQ(mprotect_range(a, PAGE_SIZE, 5), -EACCES);
    s.mm->flags &= ~(1ul << MMF_HAS_MDWE);
    KT_CHECK_EQ(mprotect_range(a, PAGE_SIZE, 5), 0);
}

KTEST(user_mm, program_break_grows_and_shrinks) {
    user_space s;
    s.mm->start_brk = s.mm->brk = s.mm->start_data = s.mm->end_data = 0x10000000;
    down_write(&s.mm->mmap_lock);
    KT_CHECK_EQ(mm_brk(s.mm, 0x10001800), 0x10001800ul);
    up_write(&s.mm->mmap_lock);
    KT_CHECK(put(0x10001000, 5));
    KT_CHECK_EQ(get(0x10001000), 5u);
    // A shrink gives the lock up itself, having torn the page down.
    down_write(&s.mm->mmap_lock);
    bool unlocked = false;
    KT_CHECK_EQ(mm_brk(s.mm, 0x10000800, &unlocked), 0x10000800ul);
    KT_CHECK(unlocked);
    KT_CHECK(down_write_trylock(&s.mm->mmap_lock));
    up_write(&s.mm->mmap_lock);
    KT_CHECK_EQ(get(0x10001000), 0xfa17fa17u);
    down_write(&s.mm->mmap_lock);
    KT_CHECK_EQ(mm_brk(s.mm, 0x0fff0000), 0x10000800ul);  // below the start: unchanged
    up_write(&s.mm->mmap_lock);
}

KTEST(user_mm, fork_copies_on_write) {
    unsigned long free_before = free_pages_settled();
    {
        user_space parent;
        unsigned long a = map(0, 2 * PAGE_SIZE, 3);
        KT_CHECK(put(a, 100));
        mm_struct* child = mm_allocate();
        KT_ASSERT(child);
        KT_CHECK_EQ(mm_copy_areas(child, parent.mm), 0);
        KT_CHECK_EQ(child->map_count, 1);
        mm_use(child);
        KT_CHECK_EQ(get(a), 100u);
        unsigned long minor = current->min_flt;
        KT_CHECK(put(a, 200));  // the child's own copy
        KT_CHECK_EQ(current->min_flt - minor, 1ul);
        KT_CHECK_EQ(get(a), 200u);
        mm_use(parent.mm);
        KT_CHECK_EQ(get(a), 100u);
        minor = current->min_flt;
        KT_CHECK(put(a, 300));  // the child still shares nothing: no copy either way
        KT_CHECK_EQ(current->min_flt - minor, 1ul);
        mm_use(child);
        KT_CHECK_EQ(get(a), 200u);
        mm_use(parent.mm);
        KT_CHECK_EQ(get(a), 300u);
        mm_drop_user(child);
    }
    KT_CHECK_EQ(free_pages_now(), free_before);
}

// The teardown frees every page table: those under the areas (one area
// across two directory slots, two areas in one slot) and one that no area
// covers any more.
KTEST(user_mm, teardown_frees_every_page_table) {
    unsigned long free_before = free_pages_settled();
    {
        user_space s;
        constexpr unsigned long A = 0x203ff000, B = 0x20500000, Stray = 0x60000000;
        KT_CHECK_EQ(map(A, 2 * PAGE_SIZE, 3, kAnonPrivate | kFixed), A);
        KT_CHECK_EQ(map(B, PAGE_SIZE, 1, kAnonPrivate | kFixed), B);
        KT_CHECK(put(A, 1) && put(A + PAGE_SIZE, 2) && get(B) == 0);
        KT_CHECK_EQ(s.mm->map_count, 2);
        KT_CHECK_EQ(s.mm->pgtables_bytes, 2 * PAGE_SIZE);
        down_write(&s.mm->mmap_lock);
        KT_CHECK(pte_alloc_lookup(s.mm, Stray) != nullptr);
        up_write(&s.mm->mmap_lock);
        KT_CHECK_EQ(s.mm->pgtables_bytes, 3 * PAGE_SIZE);
    }
    KT_CHECK_EQ(free_pages_now(), free_before);
}

extern int sysctl_overcommit_memory;
extern unsigned long sysctl_overcommit_kbytes;

// The copy of parent into child under the strict overcommit policy, with
// room for `pages` more promised pages than are promised now.
static int copy_with_commit_room(mm_struct* child, mm_struct* parent, long pages) {
    int saved_policy = sysctl_overcommit_memory;
    unsigned long saved_kbytes = sysctl_overcommit_kbytes;
    sysctl_overcommit_memory = 2;
    sysctl_overcommit_kbytes = ((unsigned long)(vm_memory_committed() + pages) - swap_space_total()) * 4;
    int err = mm_copy_areas(child, parent);
    sysctl_overcommit_memory = saved_policy;
    sysctl_overcommit_kbytes = saved_kbytes;
    return err;
}

// The copy of the third area finds no memory to promise: the copies made
// before it go again with their pages and tables, the child is left
// without areas, flagged, and every charge is returned once.
KTEST(user_mm, failed_copy_leaves_an_empty_unusable_space) {
    unsigned long free_before = free_pages_settled();
    long base = vm_memory_committed();
    {
        user_space parent;
        constexpr unsigned long A = 0x20000000, B = 0x20400000, C = 0x30000000;
        KT_CHECK_EQ(map(A, PAGE_SIZE, 3, kAnonPrivate | kFixed), A);
        KT_CHECK_EQ(map(B, 2 * PAGE_SIZE, 3, kAnonPrivate | kFixed), B);
        KT_CHECK_EQ(map(C, 8 * PAGE_SIZE, 3, kAnonPrivate | kFixed), C);
        KT_CHECK(put(A, 1) && put(B + PAGE_SIZE, 2) && put(C, 3));
        long committed = vm_memory_committed();
        KT_CHECK_EQ(committed - base, 11l);
        // The limit lets the copies of A and B be promised, not C's.
        mm_struct* child = mm_allocate();
        KT_ASSERT(child);
        int err = copy_with_commit_room(child, parent.mm, 4);
        KT_CHECK_EQ(err, -ENOMEM);
        KT_CHECK(!mm_area_find(child, 0));
        KT_CHECK(!child->mm_mt.root);
        KT_CHECK_EQ(child->map_count, 0);
        KT_CHECK_EQ(child->total_vm, 0ul);
        KT_CHECK_EQ(child->pgtables_bytes, 0ul);
        for (u64 c : child->rss_stat) KT_CHECK_EQ(c, 0ull);
        KT_CHECK(child->flags & (1ul << MMF_OOM_SKIP));
        KT_CHECK(child->flags & (1ul << MMF_UNSTABLE));
        KT_CHECK_EQ(vm_memory_committed(), committed);
        // The parent keeps its areas and pages.
        KT_CHECK_EQ(parent.mm->map_count, 3);
        KT_CHECK_EQ(get(A), 1u);
        KT_CHECK_EQ(get(B + PAGE_SIZE), 2u);
        KT_CHECK_EQ(get(C), 3u);
        KT_CHECK(put(A, 4) && put(B + PAGE_SIZE, 5));
        KT_CHECK_EQ(get(A), 4u);
        KT_CHECK_EQ(get(B + PAGE_SIZE), 5u);
        mm_drop_user(child);
        KT_CHECK_EQ(vm_memory_committed(), committed);
    }
    KT_CHECK_EQ(vm_memory_committed(), base);
    KT_CHECK_EQ(free_pages_now(), free_before);
}

KTEST(user_mm, vdso_text_and_data_pages) {
    user_space s;
    KT_ASSERT(vdso_setup_pages() == 0);
    unsigned long v = s.mm->vdso;
    KT_ASSERT(v && !((v - 0x4000) & 0xffff));
    vm_area_struct* text = mm_area_find(s.mm, v);
    KT_ASSERT(text && text->vm_start == v);
    KT_CHECK_STREQ(area_name(text), "[vdso]");
    KT_CHECK_EQ(text->vm_flags & 0xff, 0x75ul);
    KT_CHECK_STREQ(area_name(mm_area_find(s.mm, v - 0x4000)), "[vvar]");
    KT_CHECK_EQ(get(v + 0x424), 0x38000077u);  // li r0, 119
    KT_CHECK_EQ(get(v + 0x430), 0x380000acu);  // li r0, 172
    // Page 0 of the data is the time data; page 1 only exists in a time
    // namespace of the task's own.
    KT_CHECK_EQ(get(v - 0x4000 + 2248), (u32)vdso_time_page.hrtimer_res);
    KT_CHECK_EQ(get(v - 0x3000), 0xfa17fa17u);
    // Never split; unmapping it whole forgets the address.
    KT_CHECK_EQ(vm_unmap_user_range(v, PAGE_SIZE), -EINVAL);
    KT_CHECK_EQ(vm_unmap_user_range(v, 0x4000), 0);
    KT_CHECK_EQ(s.mm->vdso, 0ul);
}

KTEST(user_mm, exec_stack_created_and_moved_down) {
    user_space s;
    vm_area_struct* st;
    unsigned long top;
    KT_ASSERT(stack_area_create_initial(s.mm, &st, &top) == 0);
    KT_CHECK_EQ(st->vm_start, 0xafbff000ul);
    KT_CHECK_EQ(st->vm_end, 0xafc00000ul);
    KT_CHECK_EQ(top, 0xafbffffcul);
    KT_CHECK_EQ(st->vm_flags & (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ), VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ);
    KT_CHECK(put(top, 0xabcd));
    KT_CHECK_EQ(stack_relocate_down(st, 0), 0);
    KT_CHECK_EQ(get(top), 0xabcdu);
    // An area in the way stops the move.
    KT_CHECK_EQ(map(0xafa00000, PAGE_SIZE, 3, kAnonPrivate | kFixed), 0xafa00000ul);
    KT_CHECK_EQ(stack_relocate_down(st, 0x200000), -EFAULT);
    KT_CHECK_EQ(vm_unmap_user_range(0xafa00000, PAGE_SIZE), 0);
    st = mm_area_find(s.mm, 0xafbff000);
    // The move keeps the page; a growing stack then faults in below.
    KT_CHECK_EQ(stack_relocate_down(st, 0x100000), 0);
    KT_CHECK_EQ(st->vm_start, 0xafaff000ul);
    KT_CHECK_EQ(get(top - 0x100000), 0xabcdu);
    KT_CHECK_EQ(get(top), 0xfa17fa17u);
    KT_CHECK(put(0xafaf0000, 1));
    KT_CHECK_EQ(st->vm_start, 0xafaf0000ul);
    KT_CHECK_EQ(get(0xafaf0000), 1u);
}

extern "C" long sys_mincore_entry(register_frame*);
extern "C" long sys_madvise_entry(register_frame*);
extern "C" long sys_mlock_entry(register_frame*);
extern "C" long sys_munlock_entry(register_frame*);
extern "C" long sys_mlockall_entry(register_frame*);

static long call(long (*fn)(register_frame*), unsigned long a, unsigned long b = 0, unsigned long c = 0) {
    register_frame r{};
    r.gpr[3] = a;
    r.gpr[4] = b;
    r.gpr[5] = c;
    return fn(&r);
}

KTEST(user_mm, residency_advice_and_locking) {
    user_space s;
    unsigned long a = map(0, 4 * PAGE_SIZE, 3);
    unsigned long vec = map(0, PAGE_SIZE, 3);
    KT_CHECK(put(a + PAGE_SIZE, 1));
    KT_CHECK_EQ(get(a + 3 * PAGE_SIZE), 0u);
    KT_CHECK_EQ(call(sys_mincore_entry, a, 4 * PAGE_SIZE, vec), 0);
    KT_CHECK_EQ(get(vec), 0x00010001u);  // pages 1 and 3 resident, big-endian bytes
    KT_CHECK_EQ(call(sys_mincore_entry, a + 1, PAGE_SIZE, vec), -EINVAL);
    KT_CHECK_EQ(call(sys_mincore_entry, a, 6 * PAGE_SIZE, vec), -ENOMEM);
    // Dropping the pages makes them read as zero and not resident.
    KT_CHECK_EQ(call(sys_madvise_entry, a, 2 * PAGE_SIZE, 4), 0);
    KT_CHECK_EQ(call(sys_mincore_entry, a, 4 * PAGE_SIZE, vec), 0);
    KT_CHECK_EQ(get(vec), 0x00000001u);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 0u);
    KT_CHECK_EQ(call(sys_madvise_entry, a, PAGE_SIZE, 5), -EINVAL);
    KT_CHECK_EQ(call(sys_madvise_entry, a, PAGE_SIZE, 10), 0);  // don't fork: splits
    KT_CHECK(mm_area_find(s.mm, a)->vm_flags & VM_DONTCOPY);
    KT_CHECK(!(mm_area_find(s.mm, a + PAGE_SIZE)->vm_flags & VM_DONTCOPY));
    // Locking faults the range in; locked pages cannot be dropped.
    KT_CHECK_EQ(call(sys_mlock_entry, a + 2 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
    KT_CHECK_EQ(s.mm->locked_vm, 2ul);
    KT_CHECK_EQ(call(sys_mincore_entry, a + 2 * PAGE_SIZE, 2 * PAGE_SIZE, vec), 0);
    KT_CHECK_EQ(get(vec) >> 16, 0x0101u);
    KT_CHECK_EQ(call(sys_madvise_entry, a + 2 * PAGE_SIZE, PAGE_SIZE, 4), -EINVAL);
    KT_CHECK_EQ(call(sys_munlock_entry, a + 2 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
    KT_CHECK_EQ(s.mm->locked_vm, 0ul);
    KT_CHECK_EQ(call(sys_mlockall_entry, 0), -EINVAL);
    KT_CHECK_EQ(call(sys_mlock_entry, 0x30000000, PAGE_SIZE), -ENOMEM);
}

KTEST(user_mm, mremap_grows_moves_and_shrinks) {
    user_space s;
    unsigned long a = map(0x20000000, 2 * PAGE_SIZE, 3, kAnonPrivate | kFixed);
    KT_CHECK(put(a, 1));
    KT_CHECK(put(a + PAGE_SIZE, 2));
    // Room above: grows in place.
    KT_CHECK_EQ(remap(s.mm, a, 2 * PAGE_SIZE, 3 * PAGE_SIZE, 0, 0), a);
    KT_CHECK(put(a + 2 * PAGE_SIZE, 3));
    // Blocked above: only a move can grow it, and the pages go along.
    KT_CHECK_EQ(map(a + 3 * PAGE_SIZE, PAGE_SIZE, 1, kAnonPrivate | kFixed), a + 3 * PAGE_SIZE);
    KT_CHECK_EQ(remap(s.mm, a, 3 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0), (unsigned long)-ENOMEM);
    unsigned long b = remap(s.mm, a, 3 * PAGE_SIZE, 4 * PAGE_SIZE, 1, 0);
    KT_ASSERT(b < TASK_SIZE && b != a);
    KT_CHECK_EQ(get(b), 1u);
    KT_CHECK_EQ(get(b + PAGE_SIZE), 2u);
    KT_CHECK_EQ(get(b + 2 * PAGE_SIZE), 3u);
    KT_CHECK_EQ(get(b + 3 * PAGE_SIZE), 0u);
    KT_CHECK_EQ(get(a), 0xfa17fa17u);
    KT_CHECK_EQ(remap(s.mm, b, 4 * PAGE_SIZE, PAGE_SIZE, 0, 0), b);
    KT_CHECK_EQ(get(b + PAGE_SIZE), 0xfa17fa17u);
    KT_CHECK_EQ(remap(s.mm, b + 1, PAGE_SIZE, PAGE_SIZE, 0, 0), (unsigned long)-EINVAL);
    KT_CHECK_EQ(remap(s.mm, b, PAGE_SIZE, PAGE_SIZE, kFixed, 0x30000000), (unsigned long)-EINVAL);
    // Fixed moves to the given place.
    KT_CHECK_EQ(remap(s.mm, b, PAGE_SIZE, PAGE_SIZE, 3, 0x30000000), 0x30000000ul);
    KT_CHECK_EQ(get(0x30000000), 1u);
    // The VDSO follows its moves.
    KT_ASSERT(vdso_setup_pages() == 0);
    KT_CHECK_EQ(remap(s.mm, s.mm->vdso, 0x4000, 0x4000, 3, 0x40000000), 0x40000000ul);
    KT_CHECK_EQ(s.mm->vdso, 0x40000000ul);
    KT_CHECK_EQ(get(0x40000424), 0x38000077u);
}

KTEST(user_mm, user_pages_taken_and_released) {
    user_space s;
    unsigned long a = map(0, 3 * PAGE_SIZE, 3);
    KT_CHECK(put(a, 0x77));
    lru_flush_all_batches();  // the batch's reference on the new page goes
    page* pages[3];
    // No fault allowed: only the touched page is there.
    KT_CHECK_EQ(user_pages_get_fast(a, 3, GUP_NOFAULT, pages), 1);
    KT_CHECK_EQ(*(u32*)page_address(pages[0]), 0x77u);
    KT_CHECK_EQ(page_ref_count(pages[0]), 2);
    folio_put(page_folio(pages[0]));
    KT_CHECK_EQ(user_pages_pin_fast(a, 3, GUP_WRITE, pages), 3);
    KT_CHECK(s.mm->flags & (1ul << MMF_HAS_PINNED));
    *(u32*)page_address(pages[2]) = 0x99;
    for (page* p : pages) unpin_user_page(p);
    KT_CHECK_EQ(get(a + 2 * PAGE_SIZE), 0x99u);
    KT_CHECK_EQ(user_pages_get_fast(0x30000000, 1, 0, pages), -EFAULT);
    // The start is taken from its page.
    KT_CHECK_EQ(user_pages_get_fast(a + 1, 1, 0, pages), 1);
    KT_CHECK_EQ(*(u32*)page_address(pages[0]), 0x77u);
    folio_put(page_folio(pages[0]));
}

extern "C" long sys_process_vm_readv_entry(register_frame*);
extern "C" long sys_process_vm_writev_entry(register_frame*);

KTEST(user_mm, cross_process_copy_through_pinned_pages) {
    user_space s;
    unsigned long remote = map(0, 3 * PAGE_SIZE, 3), local = map(0, 2 * PAGE_SIZE, 3);
    unsigned long vecs = map(0, PAGE_SIZE, 3);
    KT_CHECK(put(remote + PAGE_SIZE - 4, 0x11223344));
    KT_CHECK(put(remote + PAGE_SIZE, 0x55667788));
    // local {local, 8}, remote {remote + 4092, 8}
    u32 v[4] = {(u32)local, 8, (u32)(remote + PAGE_SIZE - 4), 8};
    KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(vecs), v, sizeof(v)) == 0);
    register_frame r{};
    r.gpr[3] = current->pid;
    r.gpr[4] = vecs;
    r.gpr[5] = 1;
    r.gpr[6] = vecs + 8;
    r.gpr[7] = 1;
    KT_CHECK_EQ(sys_process_vm_readv_entry(&r), 8);
    KT_CHECK_EQ(get(local), 0x11223344u);
    KT_CHECK_EQ(get(local + 4), 0x55667788u);
    KT_CHECK(put(local, 0xcafe));
    v[2] = (u32)(remote + 2 * PAGE_SIZE);
    KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(vecs), v, sizeof(v)) == 0);
    KT_CHECK_EQ(sys_process_vm_writev_entry(&r), 8);
    KT_CHECK_EQ(get(remote + 2 * PAGE_SIZE), 0xcafeu);
    r.gpr[8] = 1;
    KT_CHECK_EQ(sys_process_vm_readv_entry(&r), -EINVAL);
    r.gpr[8] = 0;
    r.gpr[3] = 0x7ffffff;
    KT_CHECK_EQ(sys_process_vm_readv_entry(&r), -ESRCH);
}

namespace {
struct walk_log {
    int holes_outside, holes_no_table, present, middles, tests;
    unsigned long first_hole_start, first_hole_end, table_hole_start;
    bool again_once;
};
walk_log* log_of(page_walk* w) { return (walk_log*)w->priv; }
int log_hole(unsigned long addr, unsigned long next, int depth, page_walk* w) {
    walk_log* l = log_of(w);
    if (depth < 0 && !l->holes_outside++) l->first_hole_start = addr, l->first_hole_end = next;
    if (depth == 0 && !l->holes_no_table++) l->table_hole_start = addr;
    return 0;
}
int log_entry(pte_t* pte, unsigned long, unsigned long, page_walk* w) {
    log_of(w)->present += pte_present(*pte);
    return 0;
}
int log_middle(pgd_t*, unsigned long, unsigned long, page_walk* w) {
    walk_log* l = log_of(w);
    l->middles++;
    if (l->again_once) w->action = WALK_AGAIN, l->again_once = false;
    return 0;
}
int skip_area(unsigned long, unsigned long, page_walk* w) { return ++log_of(w)->tests, 1; }
int install_nothing(unsigned long, unsigned long, pte_t*, page_walk*) { return -EIO; }
}  // namespace

// The walker reports the hole before an area, a table-less 4 MiB slot
// once, repeats a level on request, skips areas its test refuses and
// treats a corrupt directory entry as an absent table.
KTEST(user_mm, page_table_walker_order_and_holes) {
    user_space s;
    constexpr unsigned long base = 0x20000000, slot = 1ul << PGDIR_SHIFT;
    KT_ASSERT(map(base, 2 * slot, 3, kAnonPrivate | kFixed) == base);
    KT_CHECK(put(base, 1));
    KT_CHECK(put(base + PAGE_SIZE, 2));
    down_read(&s.mm->mmap_lock);
    page_walk_ops ops = {};
    ops.hole = log_hole;
    ops.table_entry = log_entry;
    ops.middle_entry = log_middle;
    walk_log l = {};
    l.again_once = true;
    KT_CHECK_EQ(page_table_walk_range(s.mm, base - 2 * PAGE_SIZE, base + 2 * slot, &ops, &l), 0);
    KT_CHECK_EQ(l.holes_outside, 1);
    KT_CHECK_EQ(l.first_hole_start, base - 2 * PAGE_SIZE);
    KT_CHECK_EQ(l.first_hole_end, base);
    KT_CHECK_EQ(l.holes_no_table, 1);
    KT_CHECK_EQ(l.table_hole_start, base + slot);
    KT_CHECK_EQ(l.middles, 2);
    KT_CHECK_EQ(l.present, 2);
    vm_area_struct* area = mm_area_find(s.mm, base);
    folio_walk fw;
    KT_CHECK(folio_walk_lookup(&fw, area, base + PAGE_SIZE, 0) != nullptr);
    folio_walk_end(&fw);
    KT_CHECK(folio_walk_lookup(&fw, area, base + 2 * PAGE_SIZE, 0) == nullptr);
    ops.test_area = skip_area;
    l = {};
    KT_CHECK_EQ(page_table_walk_range(s.mm, base - PAGE_SIZE, base + slot, &ops, &l), 0);
    KT_CHECK_EQ(l.tests, 1);
    KT_CHECK_EQ(l.holes_outside, 1);
    KT_CHECK_EQ(l.present + l.middles + l.holes_no_table, 0);
    ops.test_area = nullptr;
    s.mm->pgd[(base + slot) >> PGDIR_SHIFT] = 0x1001;
    l = {};
    KT_CHECK_EQ(page_table_walk_area(area, &ops, &l), 0);
    KT_CHECK_EQ(s.mm->pgd[(base + slot) >> PGDIR_SHIFT], 0ul);
    KT_CHECK_EQ(l.holes_no_table, 1);
    KT_CHECK_EQ(l.present, 2);
    ops.install_entry = install_nothing;
    KT_CHECK_EQ(page_table_walk_range(s.mm, base, base + PAGE_SIZE, &ops, &l), -EINVAL);
    KT_CHECK_EQ(page_table_walk_area(area, &ops, &l), -EINVAL);
    KT_CHECK_EQ(page_table_walk_area_range_checked(area, base, base + PAGE_SIZE, &ops, &l), -EINVAL);
    up_read(&s.mm->mmap_lock);
}

// Bottom-up placement starts at the mapping base; top-down without room
// below the base falls back to the legacy range; a hint ending inside the
// guard gap below a stack is not taken.
KTEST(user_mm, free_range_search_layouts_and_guard_gap) {
    user_space s;
    constexpr unsigned long legacy = 0x41e80000;
    s.mm->flags &= ~(1ul << MMF_TOPDOWN);
    s.mm->mmap_base = legacy;
    KT_CHECK_EQ(map(0, PAGE_SIZE, 3), legacy);
    KT_CHECK_EQ(map(0, PAGE_SIZE, 3), legacy + PAGE_SIZE);
    s.mm->flags |= 1ul << MMF_TOPDOWN;
    s.mm->mmap_base = 2 * PAGE_SIZE;
    unsigned long r = map(0, 2 * PAGE_SIZE, 3);
    KT_CHECK(r >= legacy && r < TASK_SIZE);
    constexpr unsigned long stack = 0x30000000;
    KT_ASSERT(map(stack, PAGE_SIZE, 3, kAnonPrivate | kFixed | 0x100) == stack);
    KT_CHECK(map(stack - 2 * PAGE_SIZE, PAGE_SIZE, 3) != stack - 2 * PAGE_SIZE);
    KT_CHECK_EQ(map(stack - stack_guard_gap - PAGE_SIZE, PAGE_SIZE, 3), stack - stack_guard_gap - PAGE_SIZE);
    unmapped_area_request req = {UNMAPPED_AREA_TOPDOWN, PAGE_SIZE, stack - 4 * PAGE_SIZE, stack, 0, 0, 0};
    KT_CHECK_EQ(unmapped_area_in_range(&req), (unsigned long)-ENOMEM);
    req = {0, PAGE_SIZE, stack - stack_guard_gap - 4 * PAGE_SIZE, stack + 0x20000, 0xffff, 0, 0};
    KT_CHECK_EQ(unmapped_area_in_range(&req), stack + 0x10000ul);
}

// Guard regions: installing zaps mapped pages and makes every access
// fault; dropping pages and mprotect keep the markers; removal gives
// demand-zero pages back.  process_madvise takes a vector of ranges.
KTEST(user_mm, guard_regions_and_vector_advice) {
    user_space s;
    unsigned long a = map(0, 4 * PAGE_SIZE, 3);
    KT_CHECK(put(a + PAGE_SIZE, 5));
    KT_CHECK_EQ(madvise_apply(s.mm, a + PAGE_SIZE, 2 * PAGE_SIZE, 102), 0);
    KT_CHECK_EQ(*pte_offset_lookup(s.mm, a + PAGE_SIZE) & ~(pte_t)_PAGE_HASHPTE, PTE_GUARD_MARKER);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 0xfa17fa17u);
    KT_CHECK(!put(a + 2 * PAGE_SIZE, 1));
    KT_CHECK(put(a, 3));
    // Residency: a marker is no page; a 4 MiB slot without a table neither.
    unsigned long big = map(0x24000000, 2 * PAGE_SIZE + (4ul << 20), 3, kAnonPrivate | kFixed);
    KT_CHECK(put(big, 1));
    unsigned long res = map(0, PAGE_SIZE, 3);
    KT_CHECK_EQ(call(sys_mincore_entry, a, 4 * PAGE_SIZE, res), 0);
    KT_CHECK_EQ(get(res), 0x01000000u);
    KT_CHECK_EQ(call(sys_mincore_entry, big + (4ul << 20), 2 * PAGE_SIZE, res), 0);
    KT_CHECK_EQ(get(res) >> 16, 0u);
    KT_CHECK_EQ(call(sys_mincore_entry, big, PAGE_SIZE, res), 0);
    KT_CHECK_EQ(get(res) >> 24, 1u);
    KT_CHECK_EQ(madvise_apply(s.mm, a, 4 * PAGE_SIZE, 4), 0);
    KT_CHECK_EQ(mprotect_range(a, 4 * PAGE_SIZE, 1), 0);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 0xfa17fa17u);
    KT_CHECK_EQ(mprotect_range(a, 4 * PAGE_SIZE, 3), 0);
    KT_CHECK_EQ(madvise_apply(s.mm, a, 4 * PAGE_SIZE, 103), 0);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 0u);
    KT_CHECK(put(a + 2 * PAGE_SIZE, 1));
    const int refused[] = {12, 14, 25, 101};
    for (int advice : refused) KT_CHECK_EQ(madvise_apply(s.mm, a, PAGE_SIZE, advice), -EINVAL);
    unsigned long locked = map(0, PAGE_SIZE, 3, kAnonPrivate | 0x80);
    KT_CHECK_EQ(madvise_apply(s.mm, locked, PAGE_SIZE, 102), -EINVAL);
    KT_CHECK_EQ(madvise_apply(s.mm, locked, PAGE_SIZE, 4), -EINVAL);
    KT_CHECK_EQ(madvise_apply(s.mm, locked, PAGE_SIZE, 24), 0);
    // Two ranges, the second empty: the bytes of both are reported.
    unsigned long vec = map(0, PAGE_SIZE, 3);
    u32 v[4] = {(u32)a, 2 * PAGE_SIZE, (u32)(a + 3 * PAGE_SIZE), 0};
    KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(vec), v, sizeof(v)) == 0);
    KT_CHECK_EQ(process_madvise(PIDFD_SELF_THREAD_GROUP, user_ptr_from_addr<const iovec>(vec), 2, 4, 0), (long)(2 * PAGE_SIZE));
    KT_CHECK_EQ(get(a + PAGE_SIZE), 0u);
    KT_CHECK_EQ(process_madvise(PIDFD_SELF_THREAD_GROUP, user_ptr_from_addr<const iovec>(vec), 2, 4, 1), -EINVAL);
    KT_CHECK_EQ(process_madvise(PIDFD_SELF_THREAD_GROUP, user_ptr_from_addr<const iovec>(vec), 2, 5, 0), -EINVAL);
}

// Pages queued in a gather keep their references until it is finished;
// runs of one folio take a count entry; the embedded batch overflows into
// extra batch pages; a page table waits for a grace period.
KTEST(user_mm, tlb_gather_releases_pages_after_the_flush) {
    user_space s;
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(p != nullptr);
    for (int i = 0; i < 15; i++) get_page(p);
    tlb_gather tlb;
    tlb_gather_start(&tlb, s.mm);
    bool must_flush = false;
    for (int i = 0; i < 10; i++) must_flush |= tlb_gather_add_pages(&tlb, p, 1, false);
    must_flush |= tlb_gather_add_pages(&tlb, p, 5, false);
    KT_CHECK(!must_flush);
    void* table = pte_fragment_alloc_page(false);
    KT_ASSERT(table != nullptr);
    tlb_gather_add_table(&tlb, table);
    KT_CHECK(tlb.flags & TLB_GATHER_TABLES_FREED);
    KT_CHECK_EQ(tlb.extra_batches, 1u);
    KT_CHECK_EQ(page_ref_count(p), 16);
    tlb_gather_finish(&tlb);
    KT_CHECK_EQ(page_ref_count(p), 1);
    KT_CHECK_EQ(s.mm->tlb_flush_pending, 0);
    KT_CHECK(tlb.tables == nullptr);
    synchronize_rcu();
    __free_page(p);
}

// Private writable pages are promised to the committed-memory total when
// mapped, made writable, copied by fork or added to the heap, and given
// back exactly once when they go.
KTEST(user_mm, committed_memory_follows_mappings) {
    long base = vm_memory_committed();
    {
        user_space s;
        s.mm->start_brk = s.mm->brk = s.mm->start_data = s.mm->end_data = 0x10000000;
        unsigned long a = map(0, 4 * PAGE_SIZE, 3);
        KT_CHECK_EQ(vm_memory_committed() - base, 4l);
        KT_CHECK(mm_area_find(s.mm, a)->vm_flags & VM_ACCOUNT);
        unsigned long r = map(0, 2 * PAGE_SIZE, 1);
        KT_CHECK(map(0, PAGE_SIZE, 3, kAnonPrivate | 0x40) < TASK_SIZE);  // no reserve
        KT_CHECK_EQ(vm_memory_committed() - base, 4l);
        // Writable later: charged then; never written and made read-only: returned.
        KT_CHECK_EQ(mprotect_range(r, 2 * PAGE_SIZE, 3), 0);
        KT_CHECK_EQ(vm_memory_committed() - base, 6l);
        KT_CHECK_EQ(mprotect_range(a, 4 * PAGE_SIZE, 1), 0);
        KT_CHECK_EQ(vm_memory_committed() - base, 2l);
        KT_CHECK_EQ(vm_unmap_user_range(r, PAGE_SIZE), 0);
        KT_CHECK_EQ(vm_memory_committed() - base, 1l);
        down_write(&s.mm->mmap_lock);
        KT_CHECK_EQ(mm_brk(s.mm, 0x10002000), 0x10002000ul);
        up_write(&s.mm->mmap_lock);
        KT_CHECK_EQ(vm_memory_committed() - base, 3l);
        // A grown area takes the extra pages with it.
        KT_CHECK(remap(s.mm, r + PAGE_SIZE, PAGE_SIZE, 3 * PAGE_SIZE, 1, 0) < TASK_SIZE);
        KT_CHECK_EQ(vm_memory_committed() - base, 5l);
        mm_struct* child = mm_allocate();
        KT_ASSERT(child);
        KT_CHECK_EQ(mm_copy_areas(child, s.mm), 0);
        KT_CHECK_EQ(vm_memory_committed() - base, 10l);
        mm_drop_user(child);
        KT_CHECK_EQ(vm_memory_committed() - base, 5l);
    }
    KT_CHECK_EQ(vm_memory_committed(), base);
}

extern "C" long sys_msync_entry(register_frame*);

KTEST(user_mm, mremap_fixed_several_areas_dontunmap_and_duplicates) {
    user_space s;
    constexpr unsigned long A = 0x20000000, B = 0x30000000;
    KT_CHECK_EQ(map(A, PAGE_SIZE, 3, kAnonPrivate | kFixed), A);
    KT_CHECK_EQ(map(A + 2 * PAGE_SIZE, PAGE_SIZE, 1, kAnonPrivate | kFixed), A + 2 * PAGE_SIZE);
    KT_CHECK(put(A, 1));
    KT_CHECK_EQ(remap(s.mm, A, 3 * PAGE_SIZE, 3 * PAGE_SIZE, 3, A + PAGE_SIZE), (unsigned long)-EINVAL);
    // Both areas move and the hole between them stays a hole.
    KT_CHECK_EQ(remap(s.mm, A, 3 * PAGE_SIZE, 3 * PAGE_SIZE, 3, B), B);
    KT_CHECK_EQ(get(B), 1u);
    KT_CHECK_EQ(get(B + PAGE_SIZE), 0xfa17fa17u);
    KT_CHECK_EQ(get(B + 2 * PAGE_SIZE), 0u);
    KT_CHECK_EQ(get(A), 0xfa17fa17u);
    KT_CHECK(!mm_area_find_intersection(s.mm, A, A + 3 * PAGE_SIZE));
    // Don't-unmap: the pages go, the old range stays mapped, empty and unlocked.
    unsigned long c = map(0, 2 * PAGE_SIZE, 3);
    KT_CHECK(put(c, 5));
    KT_CHECK_EQ(call(sys_mlock_entry, c, 2 * PAGE_SIZE), 0);
    KT_CHECK_EQ(remap(s.mm, c, 2 * PAGE_SIZE, 3 * PAGE_SIZE, 5, 0), (unsigned long)-EINVAL);
    unsigned long d = remap(s.mm, c, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 5, 0);
    KT_ASSERT(d < TASK_SIZE && d != c);
    KT_CHECK_EQ(get(d), 5u);
    KT_CHECK_EQ(get(c), 0u);
    KT_CHECK(!(mm_area_find(s.mm, c)->vm_flags & VM_LOCKED));
    KT_CHECK(mm_area_find(s.mm, d)->vm_flags & VM_LOCKED);
    KT_CHECK_EQ(s.mm->locked_vm, 2ul);
    // An old length of 0 makes a second mapping of shared pages only.
    KT_CHECK_EQ(remap(s.mm, c, 0, PAGE_SIZE, 1, 0), (unsigned long)-EINVAL);
    unsigned long sh = map(0, PAGE_SIZE, 3, 0x21);
    KT_CHECK(put(sh, 7));
    unsigned long sh2 = remap(s.mm, sh, 0, PAGE_SIZE, 1, 0);
    KT_ASSERT(sh2 < TASK_SIZE && sh2 != sh);
    KT_CHECK_EQ(get(sh2), 7u);
    KT_CHECK(put(sh2, 8));
    KT_CHECK_EQ(get(sh), 8u);
}

// A new range between two matching areas joins them into one; unmapping
// inside an area at the area-count limit is refused, a whole area is not.
KTEST(user_mm, areas_merge_and_split_at_the_count_limit) {
    user_space s;
    constexpr unsigned long A = 0x20000000;
    int base = s.mm->map_count;
    KT_CHECK_EQ(map(A, PAGE_SIZE, 3, kAnonPrivate | kFixed), A);
    KT_CHECK_EQ(map(A + 2 * PAGE_SIZE, PAGE_SIZE, 3, kAnonPrivate | kFixed), A + 2 * PAGE_SIZE);
    KT_CHECK(put(A, 1));
    KT_CHECK_EQ(s.mm->map_count, base + 2);
    KT_CHECK_EQ(map(A + PAGE_SIZE, PAGE_SIZE, 3, kAnonPrivate | kFixed), A + PAGE_SIZE);
    KT_CHECK_EQ(s.mm->map_count, base + 1);
    vm_area_struct* a = mm_area_find(s.mm, A);
    KT_CHECK(a->vm_start == A && a->vm_end == A + 3 * PAGE_SIZE);
    KT_CHECK_EQ(get(A), 1u);
    int real = s.mm->map_count;
    s.mm->map_count = max_map_count;
    KT_CHECK_EQ(vm_unmap_user_range(A + PAGE_SIZE, PAGE_SIZE), -ENOMEM);
    KT_CHECK_EQ(vm_unmap_user_range(A, 3 * PAGE_SIZE), 0);
    KT_CHECK_EQ(s.mm->map_count, max_map_count - 1);
    s.mm->map_count = real - 1;
    // Unmapping nothing succeeds.
    KT_CHECK_EQ(vm_unmap_user_range(A, PAGE_SIZE), 0);
}

KTEST(user_mm, msync_holes_locked_areas_and_anonymous_memory) {
    user_space s;
    constexpr unsigned long A = 0x20000000;
    KT_CHECK_EQ(map(A, PAGE_SIZE, 3, kAnonPrivate | kFixed), A);
    KT_CHECK_EQ(map(A + 2 * PAGE_SIZE, PAGE_SIZE, 3, kAnonPrivate | kFixed), A + 2 * PAGE_SIZE);
    const struct { unsigned long addr, len, flags; long err; } cases[] = {
        {A, PAGE_SIZE, 4, 0},           {A, 3 * PAGE_SIZE, 1, -ENOMEM}, {A, 3 * PAGE_SIZE, 4, -ENOMEM},
        {A, 0, 4, 0},                   {A + 1, PAGE_SIZE, 4, -EINVAL}, {A, PAGE_SIZE, 5, -EINVAL},
        {A, PAGE_SIZE, 8, -EINVAL},     {0x30000000, PAGE_SIZE, 4, -ENOMEM},
    };
    for (const auto& c : cases) KT_CHECK_EQ(call(sys_msync_entry, c.addr, c.len, c.flags), c.err);
    KT_CHECK_EQ(call(sys_mlock_entry, A, PAGE_SIZE), 0);
    KT_CHECK_EQ(call(sys_msync_entry, A, PAGE_SIZE, 2), -EBUSY);
}

// The break stops one page and the guard gap below the next area and
// counts the data segment against the data limit; a stack grows down only
// to the guard gap above a readable area.
KTEST(user_mm, break_and_stack_limits) {
    user_space s;
    constexpr unsigned long H = 0x10000000;
    s.mm->start_brk = s.mm->brk = s.mm->end_data = H;
    s.mm->start_data = H - 0x2000;
    KT_CHECK_EQ(map(H + 0x10000, PAGE_SIZE, 3, kAnonPrivate | kFixed), H + 0x10000);
    down_write(&s.mm->mmap_lock);
    KT_CHECK_EQ(mm_brk(s.mm, H + 0xf001), H);
    KT_CHECK_EQ(mm_brk(s.mm, H + 0x1000), H + 0x1000);
    KT_CHECK_EQ(mm_brk(s.mm, H + 0xf000), H + 0xf000);
    KT_CHECK_EQ(mm_brk(s.mm, 0), H + 0xf000);
    KT_CHECK_EQ(mm_brk(s.mm, H + 0x800), H + 0x800);
    u32 saved = current->signal->rlim[RLIMIT_DATA].rlim_cur;
    current->signal->rlim[RLIMIT_DATA].rlim_cur = 0x4000;
    KT_CHECK_EQ(mm_brk(s.mm, H + 0x2001), H + 0x800);
    KT_CHECK_EQ(mm_brk(s.mm, H + 0x2000), H + 0x2000);
    current->signal->rlim[RLIMIT_DATA].rlim_cur = saved;
    up_write(&s.mm->mmap_lock);
    KT_CHECK_EQ(mm_area_find(s.mm, H)->vm_end, H + 0x2000);
    // A stack with a readable area a guard gap and three pages below it.
    constexpr unsigned long S = 0x40000000;
    unsigned long below = S - stack_guard_gap - 3 * PAGE_SIZE;
    KT_CHECK_EQ(map(below - PAGE_SIZE, PAGE_SIZE, 1, kAnonPrivate | kFixed), below - PAGE_SIZE);
    KT_CHECK_EQ(map(S, PAGE_SIZE, 3, kAnonPrivate | kFixed | 0x100), S);
    // Growth of an accounted stack is charged; a read-only one promises nothing.
    constexpr unsigned long R = 0x50000000;
    KT_CHECK_EQ(map(R, PAGE_SIZE, 1, kAnonPrivate | kFixed | 0x100), R);
    long committed = vm_memory_committed();
    down_write(&s.mm->mmap_lock);
    KT_CHECK(!mm_area_find_or_extend(s.mm, below + stack_guard_gap - PAGE_SIZE));
    vm_area_struct* st = mm_area_find_or_extend(s.mm, below + stack_guard_gap);
    KT_CHECK(st && st->vm_start == below + stack_guard_gap);
    KT_CHECK(mm_area_find_or_extend(s.mm, R - 2 * PAGE_SIZE));
    up_write(&s.mm->mmap_lock);
    KT_CHECK_EQ(vm_memory_committed() - committed, 3l);
    KT_CHECK_EQ(vm_unmap_user_range(R - 2 * PAGE_SIZE, 3 * PAGE_SIZE), 0);
    KT_CHECK_EQ(vm_unmap_user_range(below + stack_guard_gap, 4 * PAGE_SIZE), 0);
    KT_CHECK_EQ(vm_memory_committed() - committed, -1l);  // the stack's first page too
}

namespace {
int count_entry(pte_t*, unsigned long, void* n) {
    ++*(unsigned long*)n;
    return 0;
}
}  // namespace

// Raw frames mapped into an area: only whole copy-on-write areas, read
// through user access and through the debugger's path, visited entry by
// entry, and gone again without touching the frame's page.
KTEST(user_mm, raw_frames_mapped_into_an_area) {
    user_space s;
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(pg);
    u32* k = (u32*)page_address(pg);
    k[0] = 0xfeedf00d;
    k[1] = 0x12345678;
    unsigned long pfn = page_to_pfn(pg);
    phys_addr_t phys = (phys_addr_t)pfn << PAGE_SHIFT;
    unsigned long two = map(0, 2 * PAGE_SIZE, 1);
    vm_area_struct* big = mm_area_find(s.mm, two);
    KT_CHECK_EQ(remap_pfn_range(big, two, pfn, PAGE_SIZE, big->vm_page_prot), -EINVAL);
    big->vm_pgoff = 0;
    KT_CHECK_EQ(vm_iomap_memory(big, phys, PAGE_SIZE), -EINVAL);  // shorter than the area
    unsigned long one = map(0, PAGE_SIZE, 1);
    vm_area_struct* a = mm_area_find(s.mm, one);
    a->vm_pgoff = 0;
    KT_CHECK_EQ(vm_iomap_memory(a, phys, PAGE_SIZE), 0);
    KT_CHECK((a->vm_flags & (VM_IO | VM_PFNMAP)) == (VM_IO | VM_PFNMAP));
    KT_CHECK_EQ(a->vm_pgoff, pfn);
    KT_CHECK_EQ(get(one), 0xfeedf00du);
    // The debugger's path: a read-only entry takes no write, an area
    // without raw frames has nothing to look up.
    u32 buf[2] = {};
    KT_CHECK_EQ(phys_area_access(a, one, buf, 4, 1), -EINVAL);  // a read-only entry
    KT_CHECK_EQ(phys_area_access(big, two, buf, 4, 0), -EINVAL);  // no raw frames there
    unsigned long n = 0;
    KT_CHECK_EQ(pte_range_visit(s.mm, two, 2 * PAGE_SIZE, count_entry, &n), 0);
    KT_CHECK_EQ(n, 0ul);
    KT_CHECK_EQ(pte_range_visit(s.mm, one, PAGE_SIZE, count_entry, &n), 0);
    KT_CHECK_EQ(n, 1ul);
    a->vm_flags |= VM_SHARED;
    KT_CHECK_EQ(vma_map_pfn_prot(a, one + PAGE_SIZE, pfn, a->vm_page_prot), VM_FAULT_BUS_ERROR);
    a->vm_flags &= ~VM_SHARED;
    int refs = page_ref_count(pg);
    KT_CHECK_EQ(vm_unmap_user_range(one, PAGE_SIZE), 0);
    KT_CHECK_EQ(page_ref_count(pg), refs);
    KT_CHECK_EQ(k[0], 0xfeedf00du);
    __free_page(pg);
}

// Locked shared memory is counted against its user until unlocked.
KTEST(user_mm, locked_shared_memory_charged_to_its_user) {
    user_counts* uc = current_cred()->ucounts;
    int before = atomic_read(&uc->rlimit[UCOUNT_RLIMIT_MEMLOCK]);
    KT_CHECK(shm_lock_charge(3 * PAGE_SIZE - 1, uc));
    KT_CHECK_EQ(atomic_read(&uc->rlimit[UCOUNT_RLIMIT_MEMLOCK]) - before, 3);
    shm_lock_uncharge(3 * PAGE_SIZE - 1, uc);
    KT_CHECK_EQ(atomic_read(&uc->rlimit[UCOUNT_RLIMIT_MEMLOCK]), before);
}

// More areas than the teardown gathers in one walk (40, alternately
// writable and read-only so that none merge), one spread over three
// directory slots with pages only in its first and last, and sparse pages
// in a slot: the copy reads every page back and copies on write, and both
// teardowns free every page and table, a stray table included.
namespace {
void fork_and_teardown_of_many_areas(ktest* kt) {
    {
        user_space parent;
        constexpr unsigned long Base = 0x20000000, Wide = 0x40000000, Stray = 0x70000000;
        constexpr int kAreas = 40;
        for (int i = 0; i < kAreas; i++) {
            unsigned long a = Base + (unsigned long)i * 0x110000;  // some share a slot, some straddle two
            KT_ASSERT(map(a, 2 * PAGE_SIZE, (i & 1) ? 1 : 3, kAnonPrivate | kFixed) == a);
            if (!(i & 1)) KT_CHECK(put(a + PAGE_SIZE, 0x1000u + i));
        }
        // 12 MiB starting 4 KiB below a slot's end: pages in the first and
        // the last slot only, the first page and the last.
        KT_ASSERT(map(Wide - PAGE_SIZE, 0xc00000, 3, kAnonPrivate | kFixed) == Wide - PAGE_SIZE);
        KT_CHECK(put(Wide - PAGE_SIZE, 0xaaaa) && put(Wide - PAGE_SIZE + 0xc00000 - PAGE_SIZE, 0xbbbb));
        for (unsigned long off = 0x400000 + 3 * PAGE_SIZE; off < 0x800000; off += 97 * PAGE_SIZE)
            KT_CHECK(put(Wide + off, (u32)off));
        down_write(&parent.mm->mmap_lock);
        KT_CHECK(pte_alloc_lookup(parent.mm, Stray) != nullptr);
        up_write(&parent.mm->mmap_lock);
        KT_CHECK_EQ(parent.mm->map_count, kAreas + 1);
        mm_struct* child = mm_allocate();
        KT_ASSERT(child);
        KT_CHECK_EQ(mm_copy_areas(child, parent.mm), 0);
        KT_CHECK_EQ(child->map_count, kAreas + 1);
        mm_use(child);
        for (int i = 0; i < kAreas; i += 2) {
            unsigned long a = Base + (unsigned long)i * 0x110000;
            KT_CHECK_EQ(get(a + PAGE_SIZE), 0x1000u + i);
            KT_CHECK(put(a + PAGE_SIZE, 0x2000u + i));
        }
        KT_CHECK_EQ(get(Wide - PAGE_SIZE), 0xaaaau);
        KT_CHECK_EQ(get(Wide - PAGE_SIZE + 0xc00000 - PAGE_SIZE), 0xbbbbu);
        for (unsigned long off = 0x400000 + 3 * PAGE_SIZE; off < 0x800000; off += 97 * PAGE_SIZE)
            KT_CHECK_EQ(get(Wide + off), (u32)off);
        KT_CHECK_EQ(get(Wide + 0x400000), 0u);
        mm_use(parent.mm);
        for (int i = 0; i < kAreas; i += 2) KT_CHECK_EQ(get(Base + (unsigned long)i * 0x110000 + PAGE_SIZE), 0x1000u + i);
        mm_drop_user(child);
        // Part of an area unmapped: its table stays for the rest.
        KT_CHECK_EQ(vm_unmap_user_range(Wide + 0x400000, 0x400000), 0);
        KT_CHECK_EQ(get(Wide - PAGE_SIZE), 0xaaaau);
    }
}
}  // namespace

// The first run grows the caches behind address spaces and their trees to
// this shape (a slab page more or less, depending on what ran before); the
// second must give back every page it takes.
KTEST(user_mm, fork_and_teardown_of_many_areas_over_several_slots) {
    fork_and_teardown_of_many_areas(kt);
    unsigned long free_before = free_pages_settled();
    fork_and_teardown_of_many_areas(kt);
    KT_CHECK_EQ(free_pages_now(), free_before);
}

// A copy of more areas than one walk gathers fails at its 36th: the
// copies made go with their tables, and every charge is returned once.
KTEST(user_mm, failed_copy_of_many_areas_leaves_nothing) {
    unsigned long free_before = free_pages_settled();
    long base = vm_memory_committed();
    {
        user_space parent;
        constexpr unsigned long Base = 0x20000000;
        constexpr int kAreas = 40;
        for (int i = 0; i < kAreas; i++) {
            unsigned long a = Base + (unsigned long)i * 0x410000;  // a slot each, apart
            KT_ASSERT(map(a, PAGE_SIZE, 3, kAnonPrivate | kFixed) == a);
            KT_CHECK(put(a, 0x100u + i));
        }
        long committed = vm_memory_committed();
        mm_struct* child = mm_allocate();
        KT_ASSERT(child);
        int err = copy_with_commit_room(child, parent.mm, 35);
        KT_CHECK_EQ(err, -ENOMEM);
        KT_CHECK_EQ(child->map_count, 0);
        KT_CHECK_EQ(child->pgtables_bytes, 0ul);
        for (u64 c : child->rss_stat) KT_CHECK_EQ(c, 0ull);
        KT_CHECK_EQ(vm_memory_committed(), committed);
        mm_drop_user(child);
        KT_CHECK_EQ(parent.mm->map_count, kAreas);
    }
    KT_CHECK_EQ(vm_memory_committed(), base);
    KT_CHECK_EQ(free_pages_now(), free_before);
}
