// I/O contexts: a task's I/O priority, shared or copied at fork, dropped
// at exit, and the links between a context and request queues for
// schedulers that keep per-task state.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/iocontext.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>

#include "elevator.h"

#define CLONE_IO 0x80000000ul

static kmem_cache* iocontext_cachep;
// Guards every task's context pointer (the task lock of this system).
static DEFINE_SPINLOCK(ioc_task_lock);

static void icq_destroy(io_ctx_link* icq);

static void ioc_release_fn(work_item* work) {
    task_io_ctx* ioc = container_of(work, task_io_ctx, release_work);
    spin_lock_irq(&ioc->lock);
    while (!hlist_empty(&ioc->icq_list)) {
        io_ctx_link* icq = hlist_entry(ioc->icq_list.first, io_ctx_link, ioc_node);
        request_queue* q = icq->q;
        if (spin_trylock(&q->queue_lock)) {
            icq_destroy(icq);
            spin_unlock(&q->queue_lock);
        } else {
            spin_unlock_irq(&ioc->lock);
            cond_resched();
            spin_lock_irq(&ioc->lock);
        }
    }
    spin_unlock_irq(&ioc->lock);
    kmem_cache_free(iocontext_cachep, ioc);
}

task_io_ctx* io_context_alloc(gfp_t gfp, int node) {
    auto* ioc = (task_io_ctx*)kmem_cache_alloc_node(iocontext_cachep, gfp | __GFP_ZERO, node);
    if (!ioc) return nullptr;
    atomic_set(&ioc->refcount, 1);
    atomic_set(&ioc->active_ref, 1);
    spin_lock_init(&ioc->lock);
    INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC);
    INIT_HLIST_HEAD(&ioc->icq_list);
    INIT_WORK(&ioc->release_work, ioc_release_fn);
    ioc->ioprio = 0;
    return ioc;
}

void ioc_get(task_io_ctx* ioc) {
    BUG_ON(atomic_read(&ioc->refcount) <= 0);
    atomic_inc(&ioc->refcount);
}

void put_io_context(task_io_ctx* ioc) {
    BUG_ON(atomic_read(&ioc->refcount) <= 0);
    if (!atomic_dec_and_test(&ioc->refcount)) return;
    bool has_links;
    {
        spinlock_irqsave_guard g(&ioc->lock);
        has_links = !hlist_empty(&ioc->icq_list);
        if (has_links) queue_work(system_power_efficient_wq, &ioc->release_work);
    }
    if (!has_links) kmem_cache_free(iocontext_cachep, ioc);
}

void ioc_task_exit(task_struct* t) {
    task_io_ctx* ioc;
    {
        spinlock_irq_guard g(&ioc_task_lock);
        ioc = t->io_context;
        t->io_context = nullptr;
    }
    if (!ioc) return;
    if (atomic_dec_and_test(&ioc->active_ref)) {
        spinlock_irq_guard g(&ioc->lock);
        io_ctx_link* icq;
        hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) {
            if (icq->flags & ICQ_EXITED) continue;
            elevator* e = icq->q->elv;
            if (e && e->type->ops.icq_exit) e->type->ops.icq_exit(icq);
            icq->flags |= ICQ_EXITED;
        }
    }
    put_io_context(ioc);
}

int ioc_task_fork(unsigned long clone_flags, task_struct* t) {
    task_io_ctx* ioc = current->io_context;
    t->io_context = nullptr;
    if (!ioc) return 0;
    if (clone_flags & CLONE_IO) {
        atomic_inc(&ioc->active_ref);
        atomic_inc(&ioc->refcount);
        t->io_context = ioc;
    } else if (ioprio_class_of(ioc->ioprio) != IOPRIO_CLASS_NONE) {
        task_io_ctx* n = io_context_alloc(GFP_KERNEL, NUMA_NO_NODE);
        if (!n) return -ENOMEM;
        n->ioprio = ioc->ioprio;
        t->io_context = n;
    }
    return 0;
}

int ioc_assign_task_priority(task_struct* t, unsigned ioprio) {
    const cred* c = current_cred();
    const cred* tc = t->real_cred;
    if (tc->uid != c->euid && tc->uid != c->uid && !capable(CAP_SYS_NICE)) return -EPERM;
    int err = cap_check_ioprio_change(t);
    if (err) return err;
    task_io_ctx* fresh = nullptr;
    if (!READ_ONCE(t->io_context)) {
        fresh = io_context_alloc(GFP_ATOMIC, NUMA_NO_NODE);
        if (!fresh) return -ENOMEM;
    }
    spinlock_irq_guard g(&ioc_task_lock);
    if (!t->io_context) {
        if (t->process_flags & PF_EXITING) {
            kmem_cache_free(iocontext_cachep, fresh);
            return 0;
        }
        t->io_context = fresh;
        fresh = nullptr;
    }
    if (fresh) kmem_cache_free(iocontext_cachep, fresh);
    t->io_context->ioprio = (u16)ioprio;
    return 0;
}

// ---- links to queues ----

static void icq_free_rcu(rcu_head* head) {
    io_ctx_link* icq = container_of(head, io_ctx_link, u.rcu);
    kmem_cache_free(icq->icq_cache, icq);
}

static void icq_destroy(io_ctx_link* icq) {
    task_io_ctx* ioc = icq->ioc;
    request_queue* q = icq->q;
    if (icq->flags & ICQ_DESTROYED) return;
    radix_tree_delete(&ioc->icq_tree, (u32)q->id);
    hlist_del_init(&icq->ioc_node);
    list_del_init(&icq->q_node);
    if (READ_ONCE(ioc->icq_hint) == icq) WRITE_ONCE(ioc->icq_hint, nullptr);
    elevator* e = q->elv;
    if (!(icq->flags & ICQ_EXITED) && e && e->type->ops.icq_exit) {
        e->type->ops.icq_exit(icq);
        icq->flags |= ICQ_EXITED;
    }
    icq->flags |= ICQ_DESTROYED;
    icq->icq_cache = e ? e->type->icq_cache : icq->icq_cache;
    call_rcu(&icq->u.rcu, icq_free_rcu);
}

void ioc_queue_unlink_all(request_queue* q) {
    spinlock_irq_guard g(&q->queue_lock);
    while (!list_empty(&q->icq_list)) {
        io_ctx_link* icq = list_first_entry(&q->icq_list, io_ctx_link, q_node);
        spinlock_guard ig(&icq->ioc->lock);
        icq_destroy(icq);
    }
}

io_ctx_link* ioc_lookup_icq(request_queue* q) {
    task_io_ctx* ioc = current->io_context;
    if (!ioc) return nullptr;
    rcu_read_lock();
    io_ctx_link* icq = READ_ONCE(ioc->icq_hint);
    if (!icq || icq->q != q) {
        icq = (io_ctx_link*)radix_tree_lookup(&ioc->icq_tree, (u32)q->id);
        if (icq && icq->q == q)
            WRITE_ONCE(ioc->icq_hint, icq);
        else
            icq = nullptr;
    }
    rcu_read_unlock();
    return icq;
}

io_ctx_link* ioc_find_get_icq(request_queue* q) {
    task_struct* t = current;
    task_io_ctx* ioc = t->io_context;
    if (!ioc) {
        task_io_ctx* n = io_context_alloc(GFP_ATOMIC, q->node);
        if (!n) return nullptr;
        {
            spinlock_irq_guard g(&ioc_task_lock);
            if (!t->io_context) {
                t->io_context = n;
                n = nullptr;
            }
            ioc = t->io_context;
        }
        if (n) kmem_cache_free(iocontext_cachep, n);
    }
    ioc_get(ioc);
    io_ctx_link* icq;
    {
        spinlock_irq_guard g(&q->queue_lock);
        icq = ioc_lookup_icq(q);
    }
    if (icq) return icq;
    elevator* e = q->elv;
    if (!e || !e->type->icq_cache) {
        put_io_context(ioc);
        return nullptr;
    }
    icq = (io_ctx_link*)kmem_cache_alloc_node(e->type->icq_cache, GFP_ATOMIC | __GFP_ZERO, q->node);
    if (!icq) {
        put_io_context(ioc);
        return nullptr;
    }
    icq->ioc = ioc;
    icq->q = q;
    icq->icq_cache = e->type->icq_cache;
    INIT_LIST_HEAD(&icq->q_node);
    INIT_HLIST_NODE(&icq->ioc_node);
    {
        spinlock_irq_guard g(&q->queue_lock);
        spinlock_guard ig(&ioc->lock);
        if (radix_tree_insert(&ioc->icq_tree, (u32)q->id, icq) == 0) {
            hlist_add_head(&icq->ioc_node, &ioc->icq_list);
            list_add(&icq->q_node, &q->icq_list);
            if (e->type->ops.icq_init) e->type->ops.icq_init(icq);
            return icq;
        }
    }
    kmem_cache_free(e->type->icq_cache, icq);
    icq = ioc_lookup_icq(q);
    if (!icq) {
        printk(KERN_ERR "cfq: icq link failed!\n");
        put_io_context(ioc);
    }
    return icq;
}

static int __init blk_ioc_init() {
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(task_io_ctx), 0, SLAB_PANIC, nullptr);
    return 0;
}
subsys_initcall(blk_ioc_init);
