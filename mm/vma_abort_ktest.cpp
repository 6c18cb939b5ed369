// A new mapping that cannot be entered in the area tree after the areas it
// replaces were torn down leaves a hole, even when the tree's nodes cannot
// be had the ordinary way: the tree never names an area that was freed.
#include <orvex/anon_inodes.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/maple_tree.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>

#include "../tests/ktest/user_program.h"

namespace {
int refusing_mmap(file*, vm_area_struct*) { return -EIO; }
file_ops refusing_ops;

constexpr unsigned long kRead = 1, kShared = 0x01, kPrivateAnon = 0x22, kFixed = 0x10;
}  // namespace

KTEST(vma_abort, a_failed_replacement_out_of_nodes_leaves_a_hole) {
    ktest_user::own_address_space space;
    mm_struct* mm = space.mm();
    KT_ASSERT(mm);
    refusing_ops.mmap = refusing_mmap;
    file* f = anon_inode_file_new("[vma-abort]", &refusing_ops, nullptr, O_RDONLY);
    KT_ASSERT(!IS_ERR(f));
    // Pages of alternating protection, one area each: more ranges than a
    // tree node holds, so a store over all of them spans nodes and needs
    // new ones.
    constexpr unsigned long kPages = 96;
    const unsigned long base = vm_map_user_range(nullptr, 0, kPages * PAGE_SIZE, kRead, kPrivateAnon, 0);
    KT_ASSERT(base < TASK_SIZE);
    for (unsigned long i = 1; i < kPages; i += 2) KT_ASSERT(mprotect_range(base + i * PAGE_SIZE, PAGE_SIZE, 0) == 0);
    const int areas = mm->map_count;
    maple_refused_nodes = 0;
    maple_refuse_nodes_for = &mm->mm_mt;
    unsigned long r = vm_map_user_range(f, base, kPages * PAGE_SIZE, kRead, kShared | kFixed, 0);
    maple_refuse_nodes_for = nullptr;
    KT_CHECK_EQ((long)r, (long)-ENOMEM);
    KT_CHECK(maple_refused_nodes > 0);
    down_read(&mm->mmap_lock);
    unsigned long named = 0;  // pages the tree still maps to an area
    for (unsigned long i = 0; i < kPages; i++) named += mtree_load(&mm->mm_mt, base + i * PAGE_SIZE) != nullptr;
    KT_CHECK_EQ(named, 0ul);
    vm_area_struct* next = mm_area_find(mm, base);
    KT_CHECK(!next || next->vm_start >= base + kPages * PAGE_SIZE);
    KT_CHECK_EQ(mm->map_count, areas - (int)kPages);
    KT_CHECK_EQ(mt_validate(&mm->mm_mt), 0);
    up_read(&mm->mmap_lock);
    fput(f);
}
