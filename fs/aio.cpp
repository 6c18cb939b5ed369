// Native asynchronous I/O.  A context is named by the user address of its
// ring, a file of the internal "aio" file system whose page-cache pages are
// mapped shared into the owner's address space; requests (reads, writes,
// syncs, polls) complete into the ring, from which user space takes events
// directly or through io_getevents.
#include <asm/ptrace.h>
#include <orvex/aio.h>
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/eventfd.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mm_area.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/panic.h>
#include <orvex/percpu-refcount.h>
#include <orvex/percpu.h>
#include <orvex/poll.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// Turns a submitted control block into an aio_kiocb, starts its file operation and copies the
// result into a ring that user space can read. io_setup builds a kioctx and enters it in the
// address space's table; the other calls look it up there and hold a users reference while they
// work. Teardown follows two counts: when users runs out the active requests are cancelled, and
// when reqs runs out the context is freed. ctx_lock guards the cancellable requests,
// completion_lock the tail and the sleepers, ring_lock the reading side.
int ioprio_value_check(int prio);

// A slot number is moved up by AIO_EVENTS_OFFSET before it is split into page and place. With
// 4096-byte pages and 32-byte records a page holds 128, so slot 127 becomes position 128, the
// first record of the second page.
#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(aio_event_record))
#define AIO_EVENTS_OFFSET 1u  // the header takes the first slot position
// A ring of up to this many pages uses the array inside kioctx; a larger one gets an allocated
// array.
#define AIO_RING_PAGES 8
#define AIO_MAX_SLOTS 0x800000ul
#define POLL_MANGLE_MASK 0x27ffu
#define POLLFREE_KEY 0x4000u
#define DEFAULT_POLL_MASK 0x145u

// The sum of max_reqs over the live contexts, changed under aio_nr_lock. What the caller asked for
// is charged, not the larger slot count: io_setup for 100 requests adds 100.
unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
static spinlock_t aio_nr_lock;

// Lets one thread wait until one or more contexts have drained. Each aio_ctx_reqs_release takes
// one from count, and the one that reaches zero completes comp. It lives on the waiter's stack, so
// the waiter must not return before the last context has reported.
struct aio_ctx_waiter {
    atomic_t count;
    completion comp;
};

// Requests available to submission, taken in batches from the context's
// shared count.
struct aio_req_cache {
    unsigned reqs_available;
};

struct kioctx {
    // Covers the system calls working on the context, plus a base reference that aio_ctx_kill
    // drops.
    percpu_ref users;
    bool dead;
    // Covers the requests in flight, plus one reference held until users has run out.
    percpu_ref reqs;
    // The ring's user address, which changes when the ring is remapped.
    unsigned long user_id;
    aio_req_cache* cpu;
    unsigned req_batch;
    unsigned max_reqs;
    unsigned nr_events;
    unsigned long mmap_base;
    unsigned long mmap_size;
    folio** ring_folios;
    long nr_pages;
    rcu_head free_rcu;
    work_item free_work;
    aio_ctx_waiter* rq_wait;
    atomic_t reqs_available;
    spinlock_t ctx_lock;
    list_head active_reqs;
    mutex ring_lock;
    list_head waiters;  // getevents sleepers, under completion_lock
    spinlock_t completion_lock;
    // The kernel's own copy of the tail. User space can write the ring page, so aio_complete takes
    // its slot from here and not from the page.
    unsigned tail;
    // Events put into the ring whose credits have not yet gone back to the pool.
    unsigned completed_events;
    folio* internal_folios[AIO_RING_PAGES];
    file* ring_file;
    unsigned id;
};

// A context's index here is also the number in its ring's first word. The table only grows, and a
// replaced one is freed after an RCU grace period because aio_ctx_lookup reads it without
// ioctx_lock.
struct aio_context_table {
    rcu_head rcu;
    unsigned nr;
    kioctx* table[];
};

struct aio_poll_request {
    file* f;
    waitqueue_head* head;
    u32 events;
    bool cancelled;
    // Set while the work item is queued or running. work_need_resched then records a further
    // wake-up, which makes the work item poll the file once more.
    bool work_scheduled;
    bool work_need_resched;
    waitqueue_entry wait;
    work_item work;
};

struct aio_fsync_request {
    file* f;
    const cred* creds;
    bool datasync;
    work_item work;
};

struct aio_kiocb {
    // Every member must begin with the file pointer: ki_filp is set before the operation is known,
    // is then read as rw.ki_filp, fsync.f or poll.f, and is dropped again through ki_filp.
    union {
        file* ki_filp;
        io_cb rw;
        aio_fsync_request fsync;
        aio_poll_request poll;
    };
    kioctx* ki_ctx;
    aio_cancel_fn ki_cancel;
    // Dispatch stores the control block's user address and the caller's data, the operation adds
    // the result. obj is also what io_cancel searches for.
    aio_event_record ki_res;
    list_head ki_list;  // on the context's active list while cancellable
    atomic_t ki_refcnt;
    eventfd_state* ki_eventfd;
    int ki_ioprio;
};

// A getevents sleeper and the events it still needs.
struct aio_waiter {
    list_head link;
    task_struct* task;
    long need;
};

struct aio_inode {
    kioctx* ctx;
    inode vfs_inode;
};

static kmem_cache* kioctx_cachep;
static kmem_cache* kiocb_cachep;
static kmem_cache* aio_inode_cachep;
static mount* aio_mnt;
static spinlock_t aio_mapping_lock;  // the ring inodes' context pointers

static aio_inode* AIO_I(inode* i) { return container_of(i, aio_inode, vfs_inode); }
static aio_ring* ring_header(kioctx* ctx) { return (aio_ring*)folio_address(ctx->ring_folios[0]); }

// ---- settings ----

extern const ctl_table aio_sysctls[2];
const ctl_table aio_sysctls[2] = {
    {"aio-nr", &aio_nr, sizeof(aio_nr), 0444, proc_doulongvec_minmax, nullptr, nullptr},
    {"aio-max-nr", &aio_max_nr, sizeof(aio_max_nr), 0644, proc_doulongvec_minmax, nullptr, nullptr},
};

// A count that would fall below zero is set to zero instead of wrapping, since a huge aio_nr would
// make aio_ctx_create refuse every new context.
static void aio_nr_sub(unsigned nr) {
    spinlock_guard g(&aio_nr_lock);
    if (WARN_ON(aio_nr < nr))
        aio_nr = 0;
    else
        aio_nr -= nr;
}

// ---- the aio file system and the ring file ----

static inode* aio_alloc_inode(super_block*) {
    aio_inode* ai = (aio_inode*)kmem_cache_alloc(aio_inode_cachep, GFP_KERNEL);
    if (!ai) return nullptr;
    // Cache memory is not cleared, and aio_ring_migrate takes null to mean that the inode has no
    // context.
    ai->ctx = nullptr;
    return &ai->vfs_inode;
}

static void aio_free_inode(inode* i) { kmem_cache_free(aio_inode_cachep, AIO_I(i)); }

static const super_ops aio_super_ops = {
    .alloc_inode = aio_alloc_inode,
    .free_inode = aio_free_inode,
    .drop_inode = inode_just_drop,
    .statfs = simple_statfs,
};

static int aio_init_fs_context(fs_context* fc) {
    pseudo_fs_data* ctx = pseudo_fs_context_init(fc, AIO_RING_MAGIC);
    if (!ctx) return -ENOMEM;
    ctx->ops = &aio_super_ops;
    return 0;
}

static fs_type aio_fs_type = {
    .name = "aio",
    .init_fs_context = aio_init_fs_context,
    .kill_sb = kill_anon_super,
};

// A moved ring renames its context: the id is the ring's address.
static int aio_ring_moved(vm_area_struct* area) {
    file* f = area->vm_file;
    mm_struct* mm = area->vm_mm;
    int res = -EINVAL;
    spinlock_guard g(&mm->ioctx_lock);
    aio_context_table* table = mm->ioctx_table;
    for (unsigned i = 0; table && i < table->nr; i++) {
        kioctx* ctx = table->table[i];
        if (!ctx || ctx->ring_file != f) continue;
        if (!ctx->dead && ctx->mmap_size == area->vm_end - area->vm_start) {
            ctx->user_id = ctx->mmap_base = area->vm_start;
            res = 0;
        }
        break;
    }
    return res;
}

static const vm_area_operations aio_ring_vm_ops = {
    .mremap = aio_ring_moved,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

static int aio_ring_mmap_setup(file*, vm_area_struct* area) {
    // A forked child does not inherit the mapping and mremap cannot enlarge it, so the area keeps
    // the length recorded in mmap_size.
    area->vm_flags |= VM_DONTCOPY | VM_DONTEXPAND;
    area->vm_ops = &aio_ring_vm_ops;
    return 0;
}

static const file_ops aio_ring_fops = {
    .mmap = aio_ring_mmap_setup,
};

// Page migration of a ring page: the copy is taken and installed with no
// completion writing in between.
static int aio_ring_migrate(page_cache_mapping* m, folio* dst, folio* src, int) {
    // Keeps the context alive for this function, because aio_put_ring_file must take the same lock
    // to clear the inode's pointer before the context is freed.
    spinlock_guard mg(&aio_mapping_lock);
    kioctx* ctx = m->host ? AIO_I(m->host)->ctx : nullptr;
    if (!ctx) return -EINVAL;
    // Only a try, since a spinlock is held and sleeping for the mutex is not allowed. It fails
    // while the ring is being set up or read.
    if (!mutex_trylock(&ctx->ring_lock)) return -EAGAIN;
    int rc = 0;
    unsigned long idx = folio_index(src);
    if (idx >= (unsigned long)ctx->nr_pages)
        rc = -EINVAL;
    else if (ctx->ring_folios[idx] != src)
        rc = -EAGAIN;
    if (!rc) {
        // The array's reference moves to the new page: one is taken on dst before it is published,
        // and that on src is dropped once no entry points to it.
        folio_get(dst);
        {
            spinlock_irqsave_guard g(&ctx->completion_lock);
            memcpy(folio_address(dst), folio_address(src), PAGE_SIZE);
            dst->page_.index = idx;
            ctx->ring_folios[idx] = dst;
        }
        folio_put(src);
    }
    mutex_unlock(&ctx->ring_lock);
    return rc;
}

static const mapping_operations aio_ctx_aops = {
    .dirty_folio = noop_dirty_folio,
    .migrate_folio = aio_ring_migrate,
};

static file* aio_private_file(kioctx* ctx, long nr_pages) {
    inode* i = new_inode(aio_mnt->mnt_sb);
    if (!i) return (file*)ERR_PTR(-ENOMEM);
    i->i_number = get_next_ino();
    i->i_mode = S_IFREG | 0600;
    i->i_owner = current_cred()->fsuid;
    i->i_group = current_cred()->fsgid;
    i->i_mapping->a_ops = &aio_ctx_aops;
    AIO_I(i)->ctx = ctx;
    i->i_size = (s64)nr_pages * PAGE_SIZE;
    file* f = alloc_file_pseudo(i, aio_mnt, "[aio]", O_RDWR, &aio_ring_fops);
    // On failure the inode reference is still ours; on success it belongs to the file.
    if (IS_ERR(f)) iput(i);
    return f;
}

// Empties the page cache, cuts the inode's link to the context and drops the file. The references
// held in ring_folios outlast this and are put by aio_free_ring.
static void aio_put_ring_file(kioctx* ctx) {
    file* f = ctx->ring_file;
    if (!f) return;
    truncate_inode_pages(f->mapping, 0);
    i_size_write(f->inode, 0);
    {
        spinlock_guard g(&aio_mapping_lock);
        AIO_I(f->inode)->ctx = nullptr;
    }
    ctx->ring_file = nullptr;
    fput(f);
}

// Copes with a half-built ring: nr_pages counts just the pages obtained so far, and the array is
// freed only if it is not the one inside the context.
static void aio_free_ring(kioctx* ctx) {
    aio_put_ring_file(ctx);
    for (long i = 0; i < ctx->nr_pages; i++)
        if (ctx->ring_folios[i]) folio_put(ctx->ring_folios[i]);
    if (ctx->ring_folios && ctx->ring_folios != ctx->internal_folios) kfree(ctx->ring_folios);
    ctx->ring_folios = nullptr;
    ctx->nr_pages = 0;
}

// Creates the ring file, its pages and the user mapping, then fills in the header. On failure it
// releases what it took itself, so aio_ctx_create goes on from free_cpu without touching the ring.
static int aio_setup_ring(kioctx* ctx, unsigned nr_events) {
    size_t size = sizeof(aio_ring) + sizeof(aio_event_record) * (size_t)nr_events;
    long nr_pages = (long)(PAGE_ALIGN(size) >> PAGE_SHIFT);
    if (nr_pages < 0) return -EINVAL;
    file* f = aio_private_file(ctx, nr_pages);
    if (IS_ERR(f)) return -ENOMEM;
    ctx->ring_file = f;
    ctx->ring_folios = ctx->internal_folios;
    if (nr_pages > AIO_RING_PAGES) {
        ctx->ring_folios = (folio**)kcalloc(nr_pages, sizeof(folio*), GFP_KERNEL);
        if (!ctx->ring_folios) {
            aio_put_ring_file(ctx);
            return -ENOMEM;
        }
    }
    // All pages are brought in now, because aio_complete writes events with interrupts off and
    // cannot wait for one. nr_pages follows the loop so that aio_free_ring knows how far it got.
    for (long i = 0; i < nr_pages; i++) {
        folio* fo = __filemap_get_folio(f->mapping, i, PCF_LOCK | PCF_ACCESSED | PCF_CREATE, GFP_USER | __GFP_ZERO);
        if (IS_ERR(fo)) break;
        memset(folio_address(fo), 0, PAGE_SIZE);
        folio_mark_uptodate(fo);
        folio_unlock(fo);
        ctx->ring_folios[i] = fo;
        ctx->nr_pages = i + 1;
    }
    if (ctx->nr_pages != nr_pages) {
        aio_free_ring(ctx);
        return -ENOMEM;
    }
    ctx->mmap_size = nr_pages * PAGE_SIZE;
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_lock)) {
        ctx->mmap_size = 0;
        aio_free_ring(ctx);
        return -EINTR;
    }
    unsigned long populate;
    ctx->mmap_base = mm_create_mapping(f, 0, ctx->mmap_size, 3, 1, 0, 0, &populate, nullptr);
    up_write(&mm->mmap_lock);
    // The result is an address or a negative error in the same word; the top 4095 values are
    // errors.
    if (ctx->mmap_base >= (unsigned long)-4095) {
        ctx->mmap_size = 0;
        aio_free_ring(ctx);
        return -ENOMEM;
    }
    ctx->user_id = ctx->mmap_base;
    // The ring uses all the room in its pages, not just what was asked. With 4096-byte pages and a
    // header and records of 32 bytes, 8 slots need 288 bytes, take one page and yield (4096 - 32)
    // / 32 = 127.
    ctx->nr_events = (unsigned)((nr_pages * PAGE_SIZE - sizeof(aio_ring)) / sizeof(aio_event_record));
    aio_ring* ring = ring_header(ctx);
    // No table has this index, so a lookup fails its range check until aio_table_add stores the
    // real one.
    ring->id = ~0u;
    ring->nr = ctx->nr_events;
    ring->head = ring->tail = 0;
    ring->magic = AIO_RING_MAGIC;
    ring->compat_features = AIO_RING_COMPAT_FEATURES;
    ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
    ring->header_length = sizeof(aio_ring);
    return 0;
}

// ---- available requests ----

static void aio_reqs_put(kioctx* ctx, unsigned nr) {
    irq_save_guard g;
    aio_req_cache* c = this_cpu_ptr(ctx->cpu);
    c->reqs_available += nr;
    while (c->reqs_available >= ctx->req_batch * 2) {
        c->reqs_available -= ctx->req_batch;
        atomic_add((int)ctx->req_batch, &ctx->reqs_available);
    }
}

// Takes one credit, with interrupts off because a completion may change the same cache. False
// means that the shared count is empty too; aio_submit_one then refills from consumed events and
// tries once more.
static bool aio_reqs_get(kioctx* ctx) {
    irq_save_guard g;
    aio_req_cache* c = this_cpu_ptr(ctx->cpu);
    if (!c->reqs_available) {
        // A batch, or the rest when less is left: the last few requests
        // are never stranded in the shared count.
        int avail = atomic_read(&ctx->reqs_available), take;
        // A failed exchange loads the current count into avail, so the share is worked out anew.
        do {
            if (avail <= 0) return false;
            take = avail < (int)ctx->req_batch ? avail : (int)ctx->req_batch;
        } while (!atomic_try_cmpxchg(&ctx->reqs_available, &avail, avail - take));
        c->reqs_available += (unsigned)take;
    }
    c->reqs_available--;
    return true;
}

// Returns to the pool the completions user space has consumed (those no
// longer between head and tail).  Under the completion lock.
static void aio_reqs_refill_locked(kioctx* ctx, unsigned head, unsigned tail) {
    // User space writes head and may leave any number there; the modulo brings it into the ring.
    head %= ctx->nr_events;
    // With 127 slots, head 120 and tail 5, 127 - (120 - 5) = 12 events are still unread. If
    // completed_events is 20, then 8 have been consumed and 8 credits go back.
    unsigned in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
    unsigned done = ctx->completed_events;
    done = in_ring < done ? done - in_ring : 0;
    if (!done) return;
    ctx->completed_events -= done;
    aio_reqs_put(ctx, done);
}

// For a submitter that ran out of credits: user space may have taken events straight from the ring
// since the last completion looked at head.
static void aio_reqs_refill(kioctx* ctx) {
    spinlock_irqsave_guard g(&ctx->completion_lock);
    if (ctx->completed_events) aio_reqs_refill_locked(ctx, ring_header(ctx)->head, ctx->tail);
}

// ---- context life ----

static void aio_wake_all_waiters(kioctx* ctx) {
    spinlock_irqsave_guard g(&ctx->completion_lock);
    while (!list_empty(&ctx->waiters)) {
        aio_waiter* w = list_first_entry(&ctx->waiters, aio_waiter, link);
        list_del_init(&w->link);
        wake_up_process(w->task);
    }
}

static void aio_ctx_free_work(work_item* w) {
    kioctx* ctx = container_of(w, kioctx, free_work);
    aio_free_ring(ctx);
    free_percpu(ctx->cpu);
    percpu_ref_teardown(&ctx->reqs);
    percpu_ref_teardown(&ctx->users);
    kmem_cache_free(kioctx_cachep, ctx);
}

// An RCU callback may not sleep but taking the ring apart may, so the freeing is passed on to a
// work item. The grace period lets a lookup that still sees the old table entry finish.
static void aio_ctx_free_rcu(rcu_head* h) {
    kioctx* ctx = container_of(h, kioctx, free_rcu);
    INIT_WORK(&ctx->free_work, aio_ctx_free_work);
    schedule_work(&ctx->free_work);
}

// The last request of a dead context is gone.
static void aio_ctx_reqs_release(percpu_ref* ref) {
    kioctx* ctx = container_of(ref, kioctx, reqs);
    if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count)) complete(&ctx->rq_wait->comp);
    call_rcu(&ctx->free_rcu, aio_ctx_free_rcu);
}

// The last user of a dead context is gone: cancel what can be cancelled;
// the rest completes on its own.
static void aio_ctx_users_release(percpu_ref* ref) {
    kioctx* ctx = container_of(ref, kioctx, users);
    {
        spinlock_irqsave_guard g(&ctx->ctx_lock);
        while (!list_empty(&ctx->active_reqs)) {
            aio_kiocb* req = list_first_entry(&ctx->active_reqs, aio_kiocb, ki_list);
            // Runs with ctx_lock held, so a cancel function must not take it. aio_poll_cancel_fn
            // just schedules the work item, which takes the lock later.
            req->ki_cancel(&req->rw);
            list_del_init(&req->ki_list);
        }
    }
    // The kill drops the base reference and the put the one taken in aio_ctx_create. The release
    // therefore runs here if no request is left, and otherwise with the last request.
    percpu_ref_kill(&ctx->reqs);
    percpu_ref_put_one(&ctx->reqs);
}

// Takes the first empty entry, or grows the table (4, 16, 64 and so on) and searches again. The
// allocation may sleep and is made without ioctx_lock, which is why the size is compared again
// afterwards.
static int aio_table_add(mm_struct* mm, kioctx* ctx) {
    for (;;) {
        unsigned old_nr;
        {
            spinlock_guard g(&mm->ioctx_lock);
            aio_context_table* table = mm->ioctx_table;
            old_nr = table ? table->nr : 0;
            for (unsigned i = 0; i < old_nr; i++) {
                if (table->table[i]) continue;
                ctx->id = i;
                table->table[i] = ctx;
                ring_header(ctx)->id = i;
                return 0;
            }
        }
        unsigned new_nr = old_nr ? old_nr * 4 : 4;
        aio_context_table* grown =
            (aio_context_table*)kzalloc(sizeof(aio_context_table) + new_nr * sizeof(kioctx*), GFP_KERNEL);
        if (!grown) return -ENOMEM;
        grown->nr = new_nr;
        spinlock_guard g(&mm->ioctx_lock);
        aio_context_table* table = mm->ioctx_table;
        if (!table) {
            mm->ioctx_table = grown;
        } else if (table->nr < new_nr) {
            // The entries are copied before the new table is published, so a lookup running
            // alongside finds each context in either table.
            memcpy(grown->table, table->table, table->nr * sizeof(kioctx*));
            mm->ioctx_table = grown;
            kfree_rcu(table, rcu);
        } else {
            kfree(grown);  // another setup grew it meanwhile
        }
    }
}

// Takes its resources one by one and unwinds them in reverse through the labels. On success the
// caller holds a users reference besides the base one, so a concurrent io_destroy cannot free the
// context before io_setup is done with it.
static kioctx* aio_ctx_create(unsigned nr_events) {
    unsigned max_reqs = nr_events;
    // Twice the slots asked, so that completions do not wait for room.
    unsigned long slots = 2ul * (nr_events < 4 ? 4 : nr_events);
    if (slots > AIO_MAX_SLOTS) return (kioctx*)ERR_PTR(-EINVAL);
    // Doubling can wrap in a 32-bit long: 0x80000000 requests give 0 slots, which passes the test
    // above and is refused here.
    if (!slots || max_reqs > aio_max_nr) return (kioctx*)ERR_PTR(-EAGAIN);
    kioctx* ctx = (kioctx*)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
    if (!ctx) return (kioctx*)ERR_PTR(-ENOMEM);
    ctx->max_reqs = max_reqs;
    spin_lock_init(&ctx->ctx_lock);
    spin_lock_init(&ctx->completion_lock);
    mutex_init(&ctx->ring_lock);
    // Held until the context is in the table, so that aio_ring_migrate, which only tries this
    // lock, leaves the pages alone during setup.
    mutex_lock(&ctx->ring_lock);
    INIT_LIST_HEAD(&ctx->waiters);
    INIT_LIST_HEAD(&ctx->active_reqs);
    long err = -ENOMEM;
    if (percpu_ref_setup(&ctx->users, aio_ctx_users_release, 0, GFP_KERNEL)) goto free_ctx;
    if (percpu_ref_setup(&ctx->reqs, aio_ctx_reqs_release, 0, GFP_KERNEL)) goto free_users;
    ctx->cpu = alloc_percpu(aio_req_cache);
    if (!ctx->cpu) goto free_reqs;
    ctx->cpu->reqs_available = 0;
    err = aio_setup_ring(ctx, (unsigned)slots);
    if (err) goto free_cpu;
    // One slot stays empty so that head equal to tail means an empty ring to its readers. 127
    // slots give 126 credits and a batch of 126 / 4 = 31.
    atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);
    ctx->req_batch = (ctx->nr_events - 1) / 4;
    if (ctx->req_batch < 1) ctx->req_batch = 1;
    {
        spinlock_guard g(&aio_nr_lock);
        // Tested and charged under one hold of the lock, so two setups cannot both take the last
        // room. The second test catches a sum that wraps.
        if (aio_nr + max_reqs > aio_max_nr || aio_nr + max_reqs < aio_nr) {
            err = -EAGAIN;
        } else {
            aio_nr += max_reqs;
            err = 0;
        }
    }
    if (err) goto free_ring;
    percpu_ref_get_one(&ctx->users);  // dropped by io_setup
    percpu_ref_get_one(&ctx->reqs);   // dropped by the users' release
    err = aio_table_add(current->mm, ctx);
    if (err) goto uncount;
    mutex_unlock(&ctx->ring_lock);
    return ctx;
uncount:
    aio_nr_sub(max_reqs);
free_ring:
    ctx->dead = true;
    if (ctx->mmap_size) vm_unmap_user_range(ctx->mmap_base, ctx->mmap_size);
    aio_free_ring(ctx);
free_cpu:
    free_percpu(ctx->cpu);
free_reqs:
    percpu_ref_teardown(&ctx->reqs);
free_users:
    percpu_ref_teardown(&ctx->users);
free_ctx:
    mutex_unlock(&ctx->ring_lock);
    kmem_cache_free(kioctx_cachep, ctx);
    return (kioctx*)ERR_PTR(err);
}

// Takes a context out of use once: dead is tested and set under ioctx_lock, so a second caller
// gets -EINVAL. The base users reference goes last, because a caller without a reference of its
// own, such as aio_exit_mm, may lose the context at that point.
static int aio_ctx_kill(mm_struct* mm, kioctx* ctx, aio_ctx_waiter* wait) {
    {
        spinlock_guard g(&mm->ioctx_lock);
        if (ctx->dead) return -EINVAL;
        ctx->dead = true;
        aio_context_table* table = mm->ioctx_table;
        WARN_ON(!table || table->table[ctx->id] != ctx);
        if (table && table->table[ctx->id] == ctx) table->table[ctx->id] = nullptr;
    }
    // Comes after dead is set, or a sleeper could look, find the context alive and go back to
    // sleep.
    aio_wake_all_waiters(ctx);
    aio_nr_sub(ctx->max_reqs);
    if (ctx->mmap_size) vm_unmap_user_range(ctx->mmap_base, ctx->mmap_size);
    // Stored before the kill, since the release that reads it may follow at once.
    ctx->rq_wait = wait;
    percpu_ref_kill(&ctx->users);
    return 0;
}

void aio_exit_mm(mm_struct* mm) {
    aio_context_table* table = mm->ioctx_table;
    if (!table) return;
    aio_ctx_waiter wait;
    // Starts at the table size, so contexts that drain during the loop cannot bring it to zero
    // early. With 4 entries of which 3 are empty, taking off 3 after the loop leaves 1 until the
    // remaining context has drained.
    atomic_set(&wait.count, (int)table->nr);
    init_completion(&wait.comp);
    int skipped = 0;
    for (unsigned i = 0; i < table->nr; i++) {
        kioctx* ctx = table->table[i];
        if (!ctx) {
            skipped++;
            continue;
        }
        // The address space is going: its areas go with it.
        ctx->mmap_size = 0;
        aio_ctx_kill(mm, ctx, &wait);
    }
    if (atomic_sub_return(skipped, &wait.count) != 0) wait_for_completion(&wait.comp);
    mm->ioctx_table = nullptr;
    kfree(table);
}

// A context is named by the user address of its ring, whose first word
// is the context's index.
static kioctx* aio_ctx_lookup(user_ptr<const u32> ctx_id) {
    mm_struct* mm = current->mm;
    if (!mm || user_ptr_addr(ctx_id) >= TASK_SIZE) return nullptr;
    u32 id;
    if (copy_from_user(&id, ctx_id, sizeof(id))) return nullptr;
    // With preemption off, aio_ctx_kill cannot run on this processor between the test of dead and
    // the taking of the reference.
    preempt_guard pg;
    rcu_read_lock();
    kioctx* ret = nullptr;
    aio_context_table* table = mm->ioctx_table;
    if (table && id < table->nr) {
        kioctx* ctx = table->table[id];
        // The index was read from memory that user space can write, so the context's recorded
        // address must match as well.
        if (ctx && ctx->user_id == user_ptr_addr(ctx_id) && !ctx->dead) {
            percpu_ref_get_one(&ctx->users);
            ret = ctx;
        }
    }
    rcu_read_unlock();
    return ret;
}

// ---- completion ----

static void aio_request_destroy(aio_kiocb* req) {
    if (req->ki_filp) fput(req->ki_filp);
    if (req->ki_eventfd) eventfd_put(req->ki_eventfd);
    kioctx* ctx = req->ki_ctx;
    kmem_cache_free(kiocb_cachep, req);
    percpu_ref_put_one(&ctx->reqs);
}

// Stores the event at the kernel's tail, returns consumed credits, signals the eventfd and wakes
// sleepers. It does not test for room: a request keeps its credit until aio_reqs_refill_locked
// counts its event as consumed, and there are fewer credits than slots.
static void aio_complete(aio_kiocb* req) {
    kioctx* ctx = req->ki_ctx;
    unsigned tail, head;
    {
        spinlock_irqsave_guard g(&ctx->completion_lock);
        tail = ctx->tail;
        unsigned pos = tail + AIO_EVENTS_OFFSET;
        if (++tail >= ctx->nr_events) tail = 0;
        char* page = (char*)folio_address(ctx->ring_folios[pos / AIO_EVENTS_PER_PAGE]);
        memcpy(page + (pos % AIO_EVENTS_PER_PAGE) * sizeof(aio_event_record), &req->ki_res, sizeof(req->ki_res));
        aio_ring* ring = ring_header(ctx);
        ctx->tail = tail;
        // The tail is published after the event is written, so that a reader watching the ring
        // does not take an unfilled slot.
        WRITE_ONCE(ring->tail, tail);
        head = READ_ONCE(ring->head);
        ctx->completed_events++;
        if (ctx->completed_events > 1) aio_reqs_refill_locked(ctx, head, tail);
    }
    if (req->ki_eventfd) eventfd_kernel_signal(req->ki_eventfd, 0);
    // Wake the sleepers the ring now satisfies.
    head %= ctx->nr_events;
    // Equal head and tail count as a full ring here, since an event has just been added. With 127
    // slots, head 125 and tail 2 give 2 + 127 - 125 = 4.
    long avail = tail > head ? (long)(tail - head) : (long)(tail + ctx->nr_events - head);
    {
        spinlock_irqsave_guard g(&ctx->completion_lock);
        aio_waiter *w, *n;
        // A sleeper that needs more than there is stays queued. list_del_init leaves the link
        // empty, which is how aio_getevents_core learns of the wake-up.
        list_for_each_entry_safe(w, n, &ctx->waiters, link) {
            if (w->need > avail) continue;
            list_del_init(&w->link);
            wake_up_process(w->task);
        }
    }
}

// The submitter and the completion may finish in either order; the later of the two posts the
// event and frees the request.
static void aio_request_put(aio_kiocb* req) {
    if (atomic_dec_and_test(&req->ki_refcnt)) {
        aio_complete(req);
        aio_request_destroy(req);
    }
}

// Makes a read or write cancellable: the request joins active_reqs, where io_cancel and the last
// users release look for it. Both changes are made under ctx_lock, so neither of them meets an
// entry without its ki_cancel.
void aio_set_cancel(io_cb* cb, aio_cancel_fn cancel) {
    // Only requests of this file's asynchronous interface can be cancelled.
    if (WARN_ON_ONCE(!(cb->ki_flags & IOF_AIO_RW))) return;
    aio_kiocb* req = container_of(cb, aio_kiocb, rw);
    kioctx* ctx = req->ki_ctx;
    spinlock_irqsave_guard g(&ctx->ctx_lock);
    list_add_tail(&req->ki_list, &ctx->active_reqs);
    req->ki_cancel = cancel;
}

// ---- reads and writes ----

static void aio_rw_complete(io_cb* cb, long res) {
    aio_kiocb* req = container_of(cb, aio_kiocb, rw);
    if (!list_empty(&req->ki_list)) {
        spinlock_irqsave_guard g(&req->ki_ctx->ctx_lock);
        list_del_init(&req->ki_list);
    }
    // Pairs with sb_write_begin in aio_rw, which set the flag.
    if (cb->ki_flags & IOF_WRITE) sb_write_end(cb->ki_filp->inode->i_sb);
    req->ki_res.res = (s64)res;
    req->ki_res.res2 = 0;
    aio_request_put(req);
}

// Takes what the file operation returned. -EIOCBQUEUED means that ki_complete will be called
// later; any other value goes to it now. Calling it twice would drop the completion's reference
// twice.
static void aio_rw_finish(io_cb* cb, long ret) {
    switch (ret) {
    case -EIOCBQUEUED: return;
    case -ERESTARTSYS:
    case -ERESTARTNOINTR:
    case -ERESTARTNOHAND:
    case -ERESTART_RESTARTBLOCK:
        // A request cannot be restarted: report the interruption.
        ret = -EINTR;
        [[fallthrough]];
    default: cb->ki_complete(cb, ret);
    }
}

static int aio_rw_prep(aio_kiocb* req, const aio_control_block* acb, int write) {
    io_cb* cb = &req->rw;
    file* f = cb->ki_filp;
    cb->ki_complete = aio_rw_complete;
    cb->private_data = nullptr;
    cb->ki_pos = acb->aio_offset;
    cb->ki_flags = f->io_flags | IOF_AIO_RW;
    if (acb->aio_flags & IOCB_FLAG_RESFD) cb->ki_flags |= IOF_EVENTFD;
    if (acb->aio_flags & IOCB_FLAG_IOPRIO) {
        int err = ioprio_value_check(acb->aio_reqprio);
        if (err) return err;
        req->ki_ioprio = acb->aio_reqprio;
    }
    int err = io_cb_set_rw_flags(cb, acb->aio_rw_flags, write);
    if (err) return err;
    cb->ki_flags &= ~IOF_POLLED;  // completions are not polled for
    return 0;
}

// An error returned from here goes to the submitter and posts no event. An error from read_iter or
// write_iter becomes the result in an event instead, and the submission itself returns 0.
static int aio_rw(aio_kiocb* req, const aio_control_block* acb, bool vectored, int write) {
    int err = aio_rw_prep(req, acb, write);
    if (err) return err;
    io_cb* cb = &req->rw;
    file* f = cb->ki_filp;
    if (!(f->mode & (write ? FM_WRITE : FM_READ))) return -EBADF;
    if (!(write ? (void*)f->ops->write_iter : (void*)f->ops->read_iter)) return -EINVAL;
    iovec inline_vec[8];
    iovec* vec = inline_vec;
    iov_iter it;
    user_ptr<void> buf = user_ptr_from_addr<void>((unsigned long)acb->aio_buf);
    long ret = vectored ? (long)import_iovec(write, user_ptr_cast<const iovec>(buf), (unsigned long)acb->aio_nbytes, 8,
                                             &vec, &it)
                        : import_ubuf(write, buf, (size_t)acb->aio_nbytes, &it);
    if (ret < 0) return (int)ret;
    ret = rw_verify_area(write, f, &cb->ki_pos, iov_iter_count(&it));
    if (!ret) {
        if (write) {
            if (S_ISREG(f->inode->i_mode)) {
                sb_write_begin(f->inode->i_sb);
                // Set before write_iter is called, because the completion that tests it may run
                // before that call returns.
                cb->ki_flags |= IOF_WRITE;
            }
            aio_rw_finish(cb, f->ops->write_iter(cb, &it));
        } else {
            aio_rw_finish(cb, f->ops->read_iter(cb, &it));
        }
    }
    // import_iovec may have replaced the 8-entry array with an allocated one for a longer vector.
    if (vec != inline_vec) kfree(vec);
    return (int)ret;
}

// ---- syncs ----

static void aio_fsync_work(work_item* w) {
    aio_fsync_request* r = container_of(w, aio_fsync_request, work);
    aio_kiocb* req = container_of(r, aio_kiocb, fsync);
    const cred* saved = current->cred;
    current->cred = r->creds;
    req->ki_res.res = vfs_fsync(r->f, r->datasync);
    current->cred = saved;
    cred_put(r->creds);
    aio_request_put(req);
}

// Leaves the sync to a worker because vfs_fsync can block. From schedule_work on, the work item
// owns the completion's reference, so nothing after it may fail.
static int aio_fsync(aio_kiocb* req, const aio_control_block* acb, bool datasync) {
    if (acb->aio_buf || acb->aio_offset || acb->aio_nbytes || acb->aio_rw_flags) return -EINVAL;
    if (!req->fsync.f->ops->fsync) return -EINVAL;
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    req->fsync.creds = c;
    req->fsync.datasync = datasync;
    INIT_WORK(&req->fsync.work, aio_fsync_work);
    schedule_work(&req->fsync.work);
    return 0;
}

// ---- polls ----

static u32 aio_file_poll(file* f, poll_table* pt) { return f->ops->poll ? f->ops->poll(f, pt) : DEFAULT_POLL_MASK; }

// Finishes a request whose result is already stored. It merely moves the last put, and with it the
// eventfd signal, out of the wake-up.
static void aio_poll_put_work(work_item* w) {
    aio_poll_request* r = container_of(w, aio_poll_request, work);
    aio_request_put(container_of(r, aio_kiocb, poll));
}

// Polls the file again, as the wake-up may have carried no mask or the state may have changed
// since. If something is ready or the request is cancelled, it unlinks the request and completes
// it; otherwise the request stays on the wait queue.
static void aio_poll_completion(work_item* w) {
    aio_poll_request* r = container_of(w, aio_poll_request, work);
    aio_kiocb* req = container_of(r, aio_kiocb, poll);
    kioctx* ctx = req->ki_ctx;
    u32 mask = 0;
    if (!READ_ONCE(r->cancelled)) {
        // No queueing function is given, because the request is on the wait queue already and must
        // not be added again.
        poll_table pt = {nullptr, r->events};
        mask = aio_file_poll(r->f, &pt) & r->events;
    }
    {
        spinlock_irqsave_guard g(&ctx->ctx_lock);
        if (!mask && !READ_ONCE(r->cancelled)) {
            // Nothing ready after all: wait for the next wake-up.
            if (r->work_need_resched) {
                // A wake-up came while this ran and may be later than the poll above, so poll once
                // more.
                schedule_work(&r->work);
                r->work_need_resched = false;
            } else {
                r->work_scheduled = false;
            }
            return;
        }
        list_del_init(&r->wait.entry);
        list_del_init(&req->ki_list);
        req->ki_res.res = mask & POLL_MANGLE_MASK;
    }
    aio_request_put(req);
}

// Both callers hold ctx_lock. It only sets the flag and leaves the completion to the work item. If
// that is already scheduled the flag is enough, since aio_poll_completion tests it again under the
// lock.
static int aio_poll_cancel_fn(io_cb* cb) {
    aio_poll_request* r = &container_of(cb, aio_kiocb, rw)->poll;
    WRITE_ONCE(r->cancelled, true);
    if (!r->work_scheduled) {
        schedule_work(&r->work);
        r->work_scheduled = true;
    }
    return 0;
}

// Runs in the waker's context, with a mask of 0 if the waker named no events. A mask without a
// wanted event is ignored, a matching one completes the request on the spot, and for 0 the work
// item polls the file to find out.
static int aio_poll_wakeup(waitqueue_entry* wait, unsigned, int, void* key) {
    aio_poll_request* r = container_of(wait, aio_poll_request, wait);
    aio_kiocb* req = container_of(r, aio_kiocb, poll);
    u32 mask = (u32)(unsigned long)key;
    if (mask && !(mask & r->events)) return 0;
    if (mask && !r->work_scheduled) {
        // The context lock is always free here on one processor: complete
        // inline.
        bool put = true;
        {
            spinlock_irqsave_guard g(&req->ki_ctx->ctx_lock);
            list_del_init(&r->wait.entry);
            list_del_init(&req->ki_list);
            req->ki_res.res = mask & POLL_MANGLE_MASK;
            if (req->ki_eventfd && !eventfd_signal_allowed()) {
                // Signalling an eventfd from inside its own wake-up would
                // recurse: finish from a worker.
                put = false;
                // The work item gets another function here: the result is already in ki_res, so
                // the file need not be polled again.
                INIT_WORK(&r->work, aio_poll_put_work);
                schedule_work(&r->work);
            }
        }
        if (put) aio_request_put(req);
        return 1;
    }
    if (r->work_scheduled) {
        // The work item may have polled before this event, and the flag keeps it from going idle.
        r->work_need_resched = true;
    } else {
        schedule_work(&r->work);
        r->work_scheduled = true;
    }
    if (mask & POLLFREE_KEY) {
        // The queue is being freed under us.
        WRITE_ONCE(r->cancelled, true);
        // The entry must be off the list before the waker goes on to free the queue. The work item
        // scheduled above sees cancelled and does not call the file's poll.
        list_del_init(&r->wait.entry);
        WRITE_ONCE(r->head, nullptr);
    }
    return 1;
}

// Carries the request through the file's poll call, since aio_poll_register is handed just the
// embedded pt. error starts as -EINVAL and stays so if the file registers no wait queue, so such a
// file is accepted only when an event is ready at once.
struct aio_poll_table {
    poll_table pt;
    aio_kiocb* req;
    bool queued;
    int error;
};

static void aio_poll_register(file*, waitqueue_head* head, poll_table* p) {
    aio_poll_table* pt = container_of(p, aio_poll_table, pt);
    // One wait queue per request.
    if (pt->queued) {
        pt->error = -EINVAL;
        return;
    }
    pt->queued = true;
    pt->error = 0;
    pt->req->poll.head = head;
    add_wait_queue(head, &pt->req->poll.wait);
}

// Joins the file's wait queue through its poll call, then settles under ctx_lock who completes the
// request: this function if an event is ready, a wake-up that has already come, or a later one.
// Only in the last case does the request go on active_reqs.
static int aio_poll(aio_kiocb* req, const aio_control_block* acb) {
    kioctx* ctx = req->ki_ctx;
    aio_poll_request* r = &req->poll;
    if ((u16)acb->aio_buf != acb->aio_buf) return -EINVAL;
    if (acb->aio_offset || acb->aio_nbytes || acb->aio_rw_flags) return -EINVAL;
    INIT_WORK(&r->work, aio_poll_completion);
    // Errors and hang-ups are reported even when not asked for, as with poll itself.
    r->events = ((u32)acb->aio_buf & POLL_MANGLE_MASK) | POLLERR | POLLHUP;
    r->head = nullptr;
    r->cancelled = r->work_scheduled = r->work_need_resched = false;
    aio_poll_table apt = {{aio_poll_register, r->events}, req, false, -EINVAL};
    init_waitqueue_func_entry(&r->wait, aio_poll_wakeup);
    u32 mask = aio_file_poll(r->f, &apt.pt) & r->events;
    {
        spinlock_irqsave_guard g(&ctx->ctx_lock);
        if (apt.queued) {
            bool on_queue = !list_empty(&r->wait.entry);
            bool cancel = false;
            if (!on_queue || r->work_scheduled) {
                // A wake-up got here first and completes the request.
                if (apt.error) cancel = true;
                // With both error and mask cleared, the wake-up alone ends the request; keeping
                // either would end it a second time.
                apt.error = 0;
                mask = 0;
            }
            if (mask || apt.error)
                list_del_init(&r->wait.entry);
            else if (cancel)
                WRITE_ONCE(r->cancelled, true);
            else if (on_queue) {
                list_add_tail(&req->ki_list, &ctx->active_reqs);
                req->ki_cancel = aio_poll_cancel_fn;
            }
        }
        if (mask) {
            // A queued entry has been taken off the wait queue above, so no wake-up can complete
            // the request as well.
            req->ki_res.res = mask & POLL_MANGLE_MASK;
            apt.error = 0;
        }
    }
    if (mask) aio_request_put(req);
    return apt.error;
}

// ---- submission ----

static int aio_submit_dispatch(kioctx* ctx, const aio_control_block* acb, user_ptr<aio_control_block> user,
                               aio_kiocb* req) {
    (void)ctx;
    // The file, and the eventfd below, are stored as soon as they are obtained, so that
    // aio_request_destroy can release them after any error return.
    req->ki_filp = fget(acb->aio_fildes);
    if (!req->ki_filp) return -EBADF;
    if (acb->aio_flags & IOCB_FLAG_RESFD) {
        eventfd_state* e = eventfd_get_from_fd((int)acb->aio_resfd);
        if (IS_ERR(e)) return (int)PTR_ERR(e);
        req->ki_eventfd = e;
    }
    u32 zero = 0;
    // io_cancel later refuses a control block whose key is not zero.
    if (copy_to_user(user_ptr_member(user, aio_key), &zero, sizeof(zero))) return -EFAULT;
    req->ki_res.obj = (u64)user_ptr_addr(user);
    req->ki_res.data = acb->aio_data;
    req->ki_res.res = req->ki_res.res2 = 0;
    switch (acb->aio_lio_opcode) {
    case IOCB_CMD_PREAD: return aio_rw(req, acb, false, 0);
    case IOCB_CMD_PWRITE: return aio_rw(req, acb, false, 1);
    case IOCB_CMD_PREADV: return aio_rw(req, acb, true, 0);
    case IOCB_CMD_PWRITEV: return aio_rw(req, acb, true, 1);
    case IOCB_CMD_FSYNC: return aio_fsync(req, acb, false);
    case IOCB_CMD_FDSYNC: return aio_fsync(req, acb, true);
    case IOCB_CMD_POLL: return aio_poll(req, acb);
    default: return -EINVAL;
    }
}

// Returns 0 once the operation has been started, even if it has already failed and says so in its
// event.
static int aio_submit_one(kioctx* ctx, user_ptr<aio_control_block> user) {
    aio_control_block acb;
    if (copy_from_user(&acb, user, sizeof(acb))) return -EFAULT;
    if (acb.aio_reserved2) return -EINVAL;
    // Buffers and counts must fit this machine's words.
    if ((acb.aio_buf >> 32) || (acb.aio_nbytes >> 32) || (long)acb.aio_nbytes < 0) return -EINVAL;
    aio_kiocb* req = (aio_kiocb*)kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL);
    if (!req) return -EAGAIN;
    if (!aio_reqs_get(ctx)) {
        aio_reqs_refill(ctx);
        if (!aio_reqs_get(ctx)) {
            kmem_cache_free(kiocb_cachep, req);
            return -EAGAIN;
        }
    }
    percpu_ref_get_one(&ctx->reqs);
    req->ki_ctx = ctx;
    INIT_LIST_HEAD(&req->ki_list);
    atomic_set(&req->ki_refcnt, 2);  // the submitter's and the completion's
    int err = aio_submit_dispatch(ctx, &acb, user, req);
    // Drops the submitter's reference. If the operation has already finished, the event is posted
    // from here.
    aio_request_put(req);
    if (err) {
        // After an error no completion will come. The put above left one reference and so posted
        // no event, and the request is destroyed directly.
        aio_request_destroy(req);
        aio_reqs_put(ctx, 1);
    }
    return err;
}

// ---- harvesting and waiting ----

static long aio_read_events_ring(kioctx* ctx, user_ptr<aio_event_record> event, long nr) {
    long ret = 0;
    mutex_lock(&ctx->ring_lock);
    aio_ring* ring = ring_header(ctx);
    unsigned head = READ_ONCE(ring->head);
    unsigned tail = READ_ONCE(ring->tail);
    if (head != tail) {
        // Both come from memory that user space can write; the modulo keeps the page index inside
        // the ring.
        head %= ctx->nr_events;
        tail %= ctx->nr_events;
        while (ret < nr && head != tail) {
            long avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
            unsigned pos = head + AIO_EVENTS_OFFSET;
            char* page = (char*)folio_address(ctx->ring_folios[pos / AIO_EVENTS_PER_PAGE]);
            pos %= AIO_EVENTS_PER_PAGE;
            avail = min(avail, nr - ret);
            avail = min(avail, (long)(AIO_EVENTS_PER_PAGE - pos));
            if (copy_to_user(event + ret, page + pos * sizeof(aio_event_record), avail * sizeof(aio_event_record))) {
                // head is then not moved, so the runs already copied stay in the ring and can be
                // read again.
                ret = -EFAULT;
                break;
            }
            ret += avail;
            head = (head + (unsigned)avail) % ctx->nr_events;
        }
        if (ret > 0) WRITE_ONCE(ring->head, head);
    }
    mutex_unlock(&ctx->ring_lock);
    return ret;
}

// True when the wait is over: an error or min events got.
static bool aio_events_harvest(kioctx* ctx, long min_nr, long nr, user_ptr<aio_event_record> event, long* got) {
    long ret = aio_read_events_ring(ctx, event + *got, nr - *got);
    if (ret > 0) *got += ret;
    if (READ_ONCE(ctx->dead)) ret = -EINVAL;
    // An error reaches the caller only if no event was collected. Otherwise the count is kept and
    // the error just ends the wait.
    if (!*got) *got = ret;
    return ret < 0 || *got >= min_nr;
}

// Reads the ring once, then sleeps until min_nr events have come, the time is up, a signal is
// pending or the context dies. A min_nr of 0 is met at once and never sleeps; a null timeout sets
// no limit.
static long aio_getevents_core(user_ptr<const u32> ctx_id, long min_nr, long nr, user_ptr<aio_event_record> events,
                               const s64* timeout_ns) {
    kioctx* ctx = aio_ctx_lookup(ctx_id);
    if (!ctx) return -EINVAL;
    long got = 0;
    if (min_nr > nr || min_nr < 0) {
        percpu_ref_put_one(&ctx->users);
        return -EINVAL;
    }
    bool done = aio_events_harvest(ctx, min_nr, nr, events, &got);
    if (!done && !(timeout_ns && *timeout_ns == 0)) {
        ktime_t deadline = 0;
        if (timeout_ns) deadline = ktime_add_saturating(ktime_get(), *timeout_ns);
        aio_waiter w;
        w.task = current;
        INIT_LIST_HEAD(&w.link);
        bool timed_out = false;
        for (;;) {
            {
                spinlock_irqsave_guard g(&ctx->completion_lock);
                // Queued before the ring is read again, so an event that arrives between that read
                // and the sleep takes the waiter off the list and is not missed. A waiter woken
                // too early joins the list again here.
                w.need = min_nr - got;
                if (list_empty(&w.link)) list_add_tail(&w.link, &ctx->waiters);
            }
            if (aio_events_harvest(ctx, min_nr, nr, events, &got)) break;
            // The ring has been read once more since the sleep ended, so events that came at the
            // last moment are still delivered.
            if (signal_pending(current) || timed_out) break;
            // Set before the list is tested: a wake-up after the test makes the task runnable
            // again, and the sleep then does not last.
            set_current_state(TASK_INTERRUPTIBLE);
            bool queued;
            {
                spinlock_irqsave_guard g(&ctx->completion_lock);
                queued = !list_empty(&w.link);
            }
            if (queued && !signal_pending(current))
                timed_out = sleep_until_hrtime_range(timeout_ns ? &deadline : nullptr, current->timer_slack_ns,
                                                     HRTIMER_MODE_ABS) == 0;
            __set_current_state(TASK_RUNNING);
        }
        spinlock_irqsave_guard g(&ctx->completion_lock);
        // The waiter is on this stack and must be off the list before the function returns.
        list_del_init(&w.link);
    }
    percpu_ref_put_one(&ctx->users);
    return got;
}

// ---- system calls ----

extern "C" long sys_io_setup_entry(register_frame* regs) {
    unsigned nr_events = (unsigned)regs->gpr[3];
    user_ptr<u32> uid = user_ptr_from_addr<u32>(regs->gpr[4]);
    u32 id;
    if (copy_from_user(&id, uid, sizeof(id))) return -EFAULT;
    if (id || !nr_events) return -EINVAL;
    kioctx* ctx = aio_ctx_create(nr_events);
    if (IS_ERR(ctx)) return PTR_ERR(ctx);
    u32 user_id = (u32)ctx->user_id;
    long ret = copy_to_user(uid, &user_id, sizeof(user_id)) ? -EFAULT : 0;
    // Without its id user space could not name the context, so it is taken down again.
    if (ret) aio_ctx_kill(current->mm, ctx, nullptr);
    percpu_ref_put_one(&ctx->users);
    return ret;
}

static long aio_destroy_call(user_ptr<const u32> ctx_id) {
    kioctx* ctx = aio_ctx_lookup(ctx_id);
    if (!ctx) return -EINVAL;
    aio_ctx_waiter wait;
    atomic_set(&wait.count, 1);
    init_completion(&wait.comp);
    int ret = aio_ctx_kill(current->mm, ctx, &wait);
    // Must come before the wait: reqs cannot run out while this users reference is held, so
    // waiting first would never end.
    percpu_ref_put_one(&ctx->users);
    // The context's requests have all finished once the waiter completes.
    if (!ret) wait_for_completion(&wait.comp);
    return ret;
}

extern "C" long sys_io_destroy_entry(register_frame* regs) { return aio_destroy_call(user_ptr_from_addr<const u32>(regs->gpr[3])); }

extern "C" long sys_io_submit_entry(register_frame* regs) {
    long nr = (long)regs->gpr[4];
    user_ptr<const u32> iocbpp = user_ptr_from_addr<const u32>(regs->gpr[5]);
    if (nr < 0) return -EINVAL;
    kioctx* ctx = aio_ctx_lookup(user_ptr_from_addr<const u32>(regs->gpr[3]));
    if (!ctx) return -EINVAL;
    // A longer list is cut to the number of ring slots, and the caller sees the shorter count.
    if (nr > (long)ctx->nr_events) nr = ctx->nr_events;
    long i = 0, ret = 0;
    for (; i < nr; i++) {
        u32 user;
        if (copy_from_user(&user, iocbpp + i, sizeof(user))) {
            ret = -EFAULT;
            break;
        }
        ret = aio_submit_one(ctx, user_ptr_from_addr<aio_control_block>(user));
        if (ret) break;
    }
    percpu_ref_put_one(&ctx->users);
    // An error after the first success is not reported: with 5 control blocks of which the third
    // is refused, the result is 2.
    return i ? i : ret;
}

extern "C" long sys_io_cancel_entry(register_frame* regs) {
    user_ptr<const aio_control_block> user = user_ptr_from_addr<const aio_control_block>(regs->gpr[4]);
    u32 key;
    if (copy_from_user(&key, user_ptr_member(user, aio_key), sizeof(key))) return -EFAULT;
    if (key) return -EINVAL;
    kioctx* ctx = aio_ctx_lookup(user_ptr_from_addr<const u32>(regs->gpr[3]));
    if (!ctx) return -EINVAL;
    // Stays so if the request is not on active_reqs, because it has finished or cannot be
    // cancelled.
    long ret = -EINVAL;
    {
        spinlock_irqsave_guard g(&ctx->ctx_lock);
        aio_kiocb* req;
        list_for_each_entry(req, &ctx->active_reqs, ki_list) {
            if (req->ki_res.obj != (u64)user_ptr_addr(user)) continue;
            ret = req->ki_cancel(&req->rw);
            list_del_init(&req->ki_list);
            break;
        }
    }
    // The event of a cancelled request still arrives through the ring.
    if (!ret) ret = -EINPROGRESS;
    percpu_ref_put_one(&ctx->users);
    return ret;
}

// Saturates instead of overflowing: from 9223372036 seconds upwards the result is the largest s64.
// 1 second and 500 nanoseconds give 1000000500.
static s64 aio_timeout_ns(s64 sec, s64 nsec) {
    if (sec >= 0x7fffffffffffffffll / 1000000000ll) return 0x7fffffffffffffffll;
    if (sec <= -0x7fffffffffffffffll / 1000000000ll) return -0x7fffffffffffffffll;
    return sec * 1000000000ll + nsec;
}

// Reads the old (32-bit) or the 64-bit time-out record; none: unlimited.
static int aio_read_timeout(user_ptr<const void> uts, bool wide, s64* ns, s64** out) {
    *out = nullptr;
    // The out pointer stays null and ns is not written; a null pointer is what aio_getevents_core
    // takes as no limit.
    if (!uts) return 0;
    if (wide) {
        s64 ts[2];
        if (copy_from_user(ts, uts, sizeof(ts))) return -EFAULT;
        *ns = aio_timeout_ns(ts[0], ts[1]);
    } else {
        s32 ts[2];
        if (copy_from_user(ts, uts, sizeof(ts))) return -EFAULT;
        *ns = aio_timeout_ns(ts[0], ts[1]);
    }
    *out = ns;
    return 0;
}

extern "C" long sys_io_getevents_entry(register_frame* regs) {
    s64 ns, *tp;
    if (int err = aio_read_timeout(user_ptr_from_addr<const void>(regs->gpr[7]), false, &ns, &tp)) return err;
    long ret = aio_getevents_core(user_ptr_from_addr<const u32>(regs->gpr[3]), (long)regs->gpr[4], (long)regs->gpr[5],
                                  user_ptr_from_addr<aio_event_record>(regs->gpr[6]), tp);
    // Events already copied out are reported as a count even if a signal is pending.
    if (!ret && signal_pending(current)) ret = -EINTR;
    return ret;
}

static long aio_pgetevents(register_frame* regs, bool wide) {
    s64 ns, *tp;
    if (int err = aio_read_timeout(user_ptr_from_addr<const void>(regs->gpr[7]), wide, &ns, &tp)) return err;
    // The last argument points to a pair, the address of a signal mask and its size. A null
    // argument leaves both zero.
    u32 rec[2] = {0, 0};
    if (user_ptr<const u32> usig = user_ptr_from_addr<const u32>(regs->gpr[8]); user_ptr_addr(usig))
        if (copy_from_user(rec, usig, sizeof(rec))) return -EFAULT;
    user_ptr<const signal_set> sigmask = user_ptr_from_addr<const signal_set>(rec[0]);
    if (int err = signal_install_user_mask(sigmask, rec[1])) return err;
    long ret = aio_getevents_core(user_ptr_from_addr<const u32>(regs->gpr[3]), (long)regs->gpr[4], (long)regs->gpr[5],
                                  user_ptr_from_addr<aio_event_record>(regs->gpr[6]), tp);
    bool interrupted = signal_pending(current);
    if (user_ptr_addr(sigmask)) {
        task_struct* t = current;
        // With a signal pending, its delivery puts the caller's mask back.
        if (!interrupted && (t->sigmask_flags & TASK_RESTORE_SIGMASK)) {
            t->sigmask_flags &= ~TASK_RESTORE_SIGMASK;
            signal_set_blocked_mask(&t->saved_sigmask);
        }
    }
    // Restarts the call if no handler runs for the signal; otherwise the caller sees -EINTR.
    if (interrupted && !ret) ret = -ERESTARTNOHAND;
    return ret;
}

extern "C" long sys_io_pgetevents_entry(register_frame* regs) { return aio_pgetevents(regs, false); }
extern "C" long sys_io_pgetevents_time64_entry(register_frame* regs) { return aio_pgetevents(regs, true); }

// ---- start-up ----

static int aio_setup() {
    spin_lock_init(&aio_nr_lock);
    spin_lock_init(&aio_mapping_lock);
    aio_inode_cachep = kmem_cache_create("aio_inode_cache", sizeof(aio_inode), 0, SLAB_PANIC, nullptr);
    register_filesystem(&aio_fs_type);
    // Comes after the inode cache is created, because this file system's inodes are allocated from
    // it by aio_alloc_inode.
    aio_mnt = kern_mount(&aio_fs_type);
    if (IS_ERR_OR_NULL(aio_mnt)) panic("Failed to create aio fs mount.");
    kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(aio_kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    return 0;
}
fs_initcall(aio_setup);
