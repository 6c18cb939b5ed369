// Files mapped through an mmap-prepare hook only: the hook's choices reach
// the area, its follow-up step maps frames or pages once the area exists,
// a step that cannot be done fails the mapping and leaves nothing behind.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/map_desc.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

namespace {

constexpr unsigned long kShared = 0x01, kPrivate = 0x02, kFixed = 0x10, kAt = 0x30000000;

// What the hook asks for; offsets are from the mapping's start.
struct hook_plan {
    int kind;
    unsigned long offset, size;
    int action_error;
    int mapped_error;
    bool zero_setup;
};
hook_plan plan;
page* frames[2];
int private_a, private_b;

int mapped_hook(unsigned long, unsigned long, unsigned long, const file*, void** priv) {
    if (plan.mapped_error) return plan.mapped_error;
    *priv = &private_b;
    return 0;
}
const vm_area_operations hook_vm_ops = {.mapped = mapped_hook};

int prepare_hook(map_desc* d) {
    if (plan.zero_setup) return shmem_zero_setup_desc(d);
    map_desc_action* a = &d->action;
    a->kind = plan.kind;
    a->start = d->start + plan.offset;
    a->size = plan.size;
    a->prot = d->page_prot;
    a->error = plan.action_error;
    if (plan.kind == MAP_ACTION_IOMAP)
        a->phys = (phys_addr_t)page_to_pfn(frames[0]) << PAGE_SHIFT;
    else
        a->pfn = page_to_pfn(frames[0]);
    a->pages = frames;
    a->nr_pages = plan.size >> PAGE_SHIFT;
    d->vm_ops = &hook_vm_ops;
    d->private_data = &private_a;
    return 0;
}

file_ops prepare_only_ops;

bool put(unsigned long addr, u32 v) { return copy_to_user(user_ptr_from_addr<void>(addr), &v, 4) == 0; }
u32 get(unsigned long addr) {
    u32 v = 0xdeadbeef;
    return copy_from_user(&v, user_ptr_from_addr<const void>(addr), 4) ? 0xfa17fa17 : v;
}

struct fixture {
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    file* f = shmem_file_setup("prepared", 2 * PAGE_SIZE, 0);
    fixture() {
        mm_use(mm);
        prepare_only_ops = *f->ops;
        prepare_only_ops.mmap = nullptr;
        prepare_only_ops.mmap_setup = prepare_hook;
        f->ops = &prepare_only_ops;
        for (page*& p : frames) p = alloc_page(GFP_KERNEL);
        ((u32*)page_address(frames[0]))[0] = 0xa0a0a0a0;
        ((u32*)page_address(frames[1]))[0] = 0xb1b1b1b1;
    }
    ~fixture() {
        mm_use(saved);
        mm_drop_user(mm);
        fput(f);
        for (page* p : frames) __free_page(p);
    }
    unsigned long map(unsigned long len, unsigned long prot, unsigned long flags) {
        return vm_map_user_range(f, kAt, len, prot, flags | kFixed, 0);
    }
};

}  // namespace

KTEST(map_desc, remap_and_insert_steps_set_up_the_area) {
    struct {
        hook_plan p;
        unsigned long len, prot, flags, want_flags;
        u32 first, second;
    } cases[] = {
        {{MAP_ACTION_REMAP_FRAMES, 0, PAGE_SIZE, 0, 0, false}, PAGE_SIZE, 1, kShared, VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP,
         0xa0a0a0a0, 0},
        {{MAP_ACTION_IOMAP, 0, PAGE_SIZE, 0, 0, false}, PAGE_SIZE, 1, kShared, VM_IO | VM_PFNMAP, 0xa0a0a0a0, 0},
        {{MAP_ACTION_REMAP_PREPARED, 0, PAGE_SIZE, 0, 0, false}, PAGE_SIZE, 1, kShared, VM_IO | VM_PFNMAP, 0xa0a0a0a0, 0},
        {{MAP_ACTION_INSERT_PAGES, 0, 2 * PAGE_SIZE, 0, 0, false}, 2 * PAGE_SIZE, 1, kShared, VM_MIXEDMAP, 0xa0a0a0a0, 0xb1b1b1b1},
    };
    for (auto& c : cases) {
        fixture fx;
        plan = c.p;
        int refs = page_ref_count(frames[0]);
        KT_ASSERT(fx.map(c.len, c.prot, c.flags) == kAt);
        vm_area_struct* a = mm_area_find(fx.mm, kAt);
        KT_ASSERT(a && a->vm_start == kAt);
        KT_CHECK_EQ(a->vm_flags & c.want_flags, c.want_flags);
        KT_CHECK(a->vm_ops == &hook_vm_ops);
        KT_CHECK(a->vm_private_data == &private_b);  // the mapped hook replaced it
        KT_CHECK(a->vm_file == fx.f);
        KT_CHECK_EQ(get(kAt), c.first);
        if (c.second) KT_CHECK_EQ(get(kAt + PAGE_SIZE), c.second);
        // Inserted pages hold a reference each; raw frames hold none.
        KT_CHECK_EQ(page_ref_count(frames[0]), refs + (c.p.kind == MAP_ACTION_INSERT_PAGES));
        KT_CHECK_EQ(vm_unmap_user_range(kAt, c.len), 0);
        KT_CHECK_EQ(page_ref_count(frames[0]), refs);
    }
}

KTEST(map_desc, refused_steps_fail_the_mapping_and_leave_nothing) {
    struct {
        hook_plan p;
        unsigned long len, prot, flags;
        long want;
    } cases[] = {
        {{5, 0, PAGE_SIZE, 0, 0, false}, PAGE_SIZE, 1, kShared, -EINVAL},  // no such step
        {{MAP_ACTION_NOTHING, 0, 0, 1, 0, false}, PAGE_SIZE, 1, kShared, -EINVAL},  // not an error code
        // Copy-on-write frames must cover the whole mapping.
        {{MAP_ACTION_REMAP_FRAMES, 0, PAGE_SIZE, 0, 0, false}, 2 * PAGE_SIZE, 3, kPrivate, -EINVAL},
        {{MAP_ACTION_REMAP_FRAMES, PAGE_SIZE, PAGE_SIZE, 0, 0, false}, PAGE_SIZE, 1, kShared, -EFAULT},  // past the end
        {{MAP_ACTION_INSERT_PAGES, PAGE_SIZE, 2 * PAGE_SIZE, 0, 0, false}, 2 * PAGE_SIZE, 1, kShared, -EFAULT},
        // The step mapped its frames, then the owner refused: the step's own
        // error code is reported and the entries are gone.
        {{MAP_ACTION_REMAP_FRAMES, 0, PAGE_SIZE, -EIO, -ENOMEM, false}, PAGE_SIZE, 1, kShared, -EIO},
        {{MAP_ACTION_REMAP_FRAMES, 0, PAGE_SIZE, 0, -ENOMEM, false}, PAGE_SIZE, 1, kShared, -ENOMEM},
    };
    for (auto& c : cases) {
        fixture fx;
        plan = c.p;
        int files = atomic_read(&fx.f->ref.refcnt), areas = fx.mm->map_count;
        KT_CHECK_EQ((long)fx.map(c.len, c.prot, c.flags), c.want);
        KT_CHECK(!mm_area_find(fx.mm, kAt));
        KT_CHECK_EQ(fx.mm->map_count, areas);
        pte_t* e = pte_offset_lookup(fx.mm, kAt);
        KT_CHECK(!e || pte_none(*e));
        KT_CHECK_EQ(atomic_read(&fx.f->ref.refcnt), files);
    }
}

// Completing a step outside the mapping core: a failure unmaps the area
// unless the caller keeps it.
KTEST(map_desc, failed_completion_unmaps_the_range) {
    fixture fx;
    plan = {MAP_ACTION_INSERT_PAGES, 0, 2 * PAGE_SIZE, 0, 0, false};
    KT_ASSERT(fx.map(2 * PAGE_SIZE, 1, kShared) == kAt);
    down_write(&fx.mm->mmap_lock);
    vm_area_struct* a = mm_area_find(fx.mm, kAt);
    map_desc d;
    map_desc_from_area(a, fx.f, &d);
    KT_CHECK_EQ(d.start, kAt);
    KT_CHECK(d.vm_ops == &hook_vm_ops && d.private_data == &private_b);
    d.action.kind = MAP_ACTION_INSERT_PAGES;
    d.action.start = kAt + PAGE_SIZE;
    d.action.pages = frames;
    d.action.nr_pages = 1;
    KT_CHECK_EQ(map_desc_complete_action(&d, a, true), -EBUSY);  // over a mapped page
    KT_CHECK_EQ(d.action.nr_pages, 1ul);
    KT_CHECK(mm_area_find(fx.mm, kAt) == a);
    d.action.kind = MAP_ACTION_IOMAP;  // never left after preparing
    KT_CHECK_EQ(map_desc_complete_action(&d, a, false), -EINVAL);
    KT_CHECK(!mm_area_find(fx.mm, kAt));
    up_write(&fx.mm->mmap_lock);
}

// Shared anonymous memory set up from a descriptor: the area moves to a
// new internal file, which alone keeps a reference from the area.
KTEST(map_desc, zero_setup_replaces_the_file) {
    fixture fx;
    plan = {MAP_ACTION_NOTHING, 0, 0, 0, 0, true};
    int files = atomic_read(&fx.f->ref.refcnt);
    KT_ASSERT(fx.map(PAGE_SIZE, 3, kShared) == kAt);
    vm_area_struct* a = mm_area_find(fx.mm, kAt);
    KT_CHECK(a->vm_file && a->vm_file != fx.f);
    KT_CHECK_EQ(atomic_read(&fx.f->ref.refcnt), files);
    KT_CHECK_EQ(atomic_read(&a->vm_file->ref.refcnt), 0);  // one reference
    KT_CHECK(put(kAt, 7));
    KT_CHECK_EQ(get(kAt), 7u);
    map_desc d = {};
    d.file_ = fx.f;
    d.vm_flags = VM_SHARED | VM_MAYWRITE;
    KT_CHECK_EQ(generic_file_readonly_mmap_prepare(&d), -EINVAL);
}
