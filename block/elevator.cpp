// The I/O scheduler framework: the registry of scheduler types, attaching,
// switching and detaching a queue's scheduler with the queue frozen, the
// "scheduler" attribute, the request hash and sector tree that schedulers
// share, and the merge decisions that consult a scheduler.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/iocontext.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/sysfs.h>
#include <orvex/umh.h>

#include "blk.h"
#include "elevator.h"

// Keeps a list of scheduler types under this lock and moves a queue from one type to another. A
// switch through elevator_replace allocates resources first, freezes the queue, swaps under its
// elevator_lock, unfreezes, and only then updates sysfs and frees the old scheduler. The switch
// context carries the old and new elevator and any resources not yet taken over between these
// steps. Module references keep a type loaded while an elevator uses it. The rest serves merging:
// requests are hashed for back merges and sorted by sector in trees, and the merge functions
// consult the attached scheduler, if there is one.
static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);

// ---- registry ----

static elv_sched_type* __elevator_find(const char* name) {
    elv_sched_type* e;
    // The caller must hold elv_list_lock; a type matches by its name or by its alias.
    list_for_each_entry(e, &elv_list, list) {
        if (!strcmp(e->elevator_name, name) || (e->elevator_alias && !strcmp(e->elevator_alias, name))) return e;
    }
    return nullptr;
}

// Takes no module reference, so a caller that goes on using the type needs another hold on it, as
// scheduler_attr_store has through elevator_lookup_get.
elv_sched_type* elevator_lookup(const char* name) {
    spinlock_guard g(&elv_list_lock);
    return __elevator_find(name);
}

elv_sched_type* elevator_lookup_get(const char* name) {
    spinlock_guard g(&elv_list_lock);
    elv_sched_type* e = __elevator_find(name);
    // Taken while the list lock is still held, so the type cannot be unlinked between the search
    // and the reference. A module that refuses the reference, for instance while unloading, is
    // reported as not found.
    if (e && e->elevator_owner && !try_module_get(e->elevator_owner)) e = nullptr;
    return e;
}

// Accepts null and types without an owner, so callers can drop the result of a failed lookup
// without a test.
void elevator_type_put(elv_sched_type* e) {
    if (e && e->elevator_owner) module_put(e->elevator_owner);
}

int elv_register(elv_sched_type* e) {
    // Finish, insert and dispatch are the callbacks a scheduler must supply; the merge hooks are
    // tested for null before use.
    if (WARN_ON_ONCE(!e->ops.request_finish)) return -EINVAL;
    if (WARN_ON_ONCE(!e->ops.requests_insert || !e->ops.request_dispatch)) return -EINVAL;
    if (e->icq_size) {
        // The per-context object must at least have room for the io_ctx_link.
        if (WARN_ON(e->icq_size < sizeof(io_ctx_link)) || WARN_ON(e->icq_align < 4)) return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
        e->icq_cache = kmem_cache_create(e->icq_cache_name, (unsigned)e->icq_size, (unsigned)e->icq_align, 0, nullptr);
        if (!e->icq_cache) return -ENOMEM;
    }
    {
        spinlock_guard g(&elv_list_lock);
        // Checked under the same lock hold as the insertion, so two registrations of one name
        // cannot both succeed. The alias of a listed type counts as taken too.
        if (__elevator_find(e->elevator_name)) {
            if (e->icq_cache) kmem_cache_destroy(e->icq_cache);
            e->icq_cache = nullptr;
            return -EBUSY;
        }
        list_add_tail(&e->list, &elv_list);
    }
    printk(KERN_INFO "io scheduler %s registered\n", e->elevator_name);
    return 0;
}

void elv_unregister(elv_sched_type* e) {
    {
        spinlock_guard g(&elv_list_lock);
        list_del_init(&e->list);
    }
    if (e->icq_cache) {
        // Waits for RCU callbacks already queued, which may still free objects into this cache,
        // before the cache goes away.
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}

// ---- the "iosched" directory ----

static ssize_t elv_sysfs_show(kobject* kobj, sysfs_attribute* attr, char* page) {
    auto* entry = container_of(attr, elv_fs_entry, attr);
    elevator* e = container_of(kobj, elevator, kobj);
    if (!entry->show) return -EIO;
    // elevator_detach holds this lock as well, so an attribute handler never runs in the middle of
    // a detach.
    mutex_guard g(&e->sysfs_lock);
    if (e->flags & ELEVATOR_FLAG_DYING) return -ENODEV;
    return entry->show(e, page);
}

static ssize_t elv_sysfs_store(kobject* kobj, sysfs_attribute* attr, const char* page, size_t length) {
    auto* entry = container_of(attr, elv_fs_entry, attr);
    elevator* e = container_of(kobj, elevator, kobj);
    if (!entry->store) return -EIO;
    mutex_guard g(&e->sysfs_lock);
    if (e->flags & ELEVATOR_FLAG_DYING) return -ENODEV;
    return entry->store(e, page, length);
}

static const sysfs_ops elv_sysfs_ops = {elv_sysfs_show, elv_sysfs_store};

// Runs when the last kobject reference goes. It drops the module reference from elevator_alloc,
// and must do so before the free because the type is read from e.
static void elevator_release(kobject* kobj) {
    elevator* e = container_of(kobj, elevator, kobj);
    elevator_type_put(e->type);
    kfree(e);
}

static const kobj_type elv_ktype = {elevator_release, &elv_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

elevator* elevator_alloc(request_queue* q, elv_sched_type* e, sched_tag_maps* et) {
    auto* eq = (elevator*)kzalloc_node(sizeof(elevator), GFP_KERNEL, q->node);
    if (!eq) return nullptr;
    // This form cannot fail, so the caller must already hold the module. The reference lasts until
    // elevator_release.
    if (e->elevator_owner) __module_get(e->elevator_owner);
    eq->type = e;
    eq->et = et;
    // From here on the elevator has to be dropped with kobject_put, not kfree, or its module
    // reference would be lost.
    kobject_init(&eq->kobj, &elv_ktype);
    mutex_init(&eq->sysfs_lock);
    for (auto& h : eq->hash) INIT_HLIST_HEAD(&h);
    return eq;
}

// ---- switching ----

static void elevator_detach(request_queue* q) {
    elevator* e = q->elv;
    ioc_queue_unlink_all(q);
    // Keeps the handlers of the scheduler's own attributes out while its data is torn down.
    mutex_guard g(&e->sysfs_lock);
    blk_mq_sched_detach(q, e);
}

// Both callers come with the queue frozen and elevator_lock held. On success ctx names the
// elevators that elevator_change_finish must clean up and publish after the unfreeze.
int elevator_swap_locked(request_queue* q, elv_switch_ctx* ctx) {
    WARN_ON_ONCE(!READ_ONCE(q->mq_freeze_depth));
    elv_sched_type* type = nullptr;
    int ret = 0;
    if (strcmp(ctx->name, "none")) {
        type = elevator_lookup_get(ctx->name);
        // Returns before anything is detached, so an unknown name leaves the current scheduler in
        // place.
        if (!type) return -EINVAL;
    }
    blk_mq_quiesce_queue(q);
    if (q->elv) {
        // Only remembered here; its sysfs directory, data and tags are removed by
        // elevator_change_finish, outside the freeze.
        ctx->old_e = q->elv;
        elevator_detach(q);
    }
    if (type) {
        ret = blk_mq_sched_attach(q, type, &ctx->res);
        if (!ret) {
            ctx->new_e = q->elv;
            // The attached scheduler now owns the resources. Clearing the context's pointers stops
            // elevator_replace from freeing them a second time.
            ctx->res.et = nullptr;
            ctx->res.data = nullptr;
        }
    } else {
        blk_queue_flag_clear(QUEUE_FLAG_SQ_SCHED, q);
        q->elv = nullptr;
        // With no scheduler the limits fall back to the tag set's own depth.
        q->nr_requests = q->tag_set->queue_depth;
        q->async_depth = q->tag_set->queue_depth;
    }
    blk_mq_unquiesce_queue(q);
    if (ret)
        printk(KERN_WARNING "elv: switch to \"%s\" failed, falling back to \"none\"\n",
               type ? type->elevator_name : ctx->name);
    // Drops only the reference from the lookup above; elevator_alloc takes a separate one for the
    // elevator's lifetime.
    elevator_type_put(type);
    return ret;
}

int elv_register_queue(request_queue* q, bool uevent) {
    elevator* e = q->elv;
    blk_disk* disk = q->disk;
    if (!disk) return 0;
    int err = kobject_add(&e->kobj, &disk->queue_kobj, "%s", "iosched");
    if (err) return err;
    if (const elv_fs_entry* attr = e->type->elevator_attrs) {
        // The table ends at an entry without a name. A file that cannot be created ends the loop
        // but does not fail the registration.
        for (; attr->attr.name; attr++)
            if (sysfs_create_file(&e->kobj, &attr->attr)) break;
    }
    if (uevent) kobject_uevent(&e->kobj, KOBJ_ADD);
    // Tells elv_unregister_elevator that there is a directory to remove; without the flag it does
    // nothing, so repeated calls are harmless.
    e->flags |= ELEVATOR_FLAG_REGISTERED;
    return 0;
}

static void elv_unregister_elevator(elevator* e) {
    if (e->flags & ELEVATOR_FLAG_REGISTERED) {
        e->flags &= ~ELEVATOR_FLAG_REGISTERED;
        kobject_uevent(&e->kobj, KOBJ_REMOVE);
        kobject_del(&e->kobj);
    }
}

void elv_unregister_queue(request_queue* q) {
    if (q->elv) elv_unregister_elevator(q->elv);
}

int elevator_change_finish(request_queue* q, elv_switch_ctx* ctx) {
    if (elevator* old = ctx->old_e) {
        // The directory goes first, so no attribute can be opened on data that is about to be
        // freed. The type stays usable until the final kobject_put, which may release its module.
        elv_unregister_elevator(old);
        if (old->type->ops.sched_data_free && old->elevator_data) old->type->ops.sched_data_free(old->elevator_data);
        blk_mq_sched_tags_free(old->et, q->tag_set);
        old->et = nullptr;
        kobject_put(&old->kobj);
        ctx->old_e = nullptr;
    }
    // A queue that is not registered has no place in sysfs yet, so the new elevator is left
    // unpublished.
    if (ctx->new_e && blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q)) {
        int err = elv_register_queue(q, !ctx->no_uevent);
        if (err) {
            // Failing to publish undoes the switch: the queue is frozen again for the detach, and
            // the tags are freed once it runs.
            blk_mq_freeze_queue_nomemsave(q);
            // Saved before the detach, because the elevator is still needed for the two releases
            // below.
            elevator* e = q->elv;
            elevator_detach(q);
            blk_mq_unfreeze_queue_nomemrestore(q);
            blk_mq_sched_tags_free(e->et, q->tag_set);
            kobject_put(&e->kobj);
            return err;
        }
    }
    return 0;
}

int elevator_replace(request_queue* q, elv_switch_ctx* ctx) {
    int ret = 0;
    elv_sched_type* type = nullptr;
    if (strcmp(ctx->name, "none")) {
        type = elevator_lookup(ctx->name);
        if (type) {
            // Allocated before the freeze, since memory reclaim could otherwise wait for I/O on
            // the very queue that is stopped. An unknown name skips this and fails later in
            // elevator_swap_locked.
            ret = blk_mq_sched_resources_create(q, type, &ctx->res, q->nr_hw_queues);
            if (ret) return ret;
        }
    }
    // Remembers whether the caller had already forbidden I/O during allocation, so that the flag
    // is cleared afterwards only if it was set here.
    unsigned int old = current->process_flags & PF_MEMALLOC_NOIO;
    current->process_flags |= PF_MEMALLOC_NOIO;
    blk_mq_freeze_queue_nomemsave(q);
    blk_mq_stop_all_work_pending(q);
    {
        mutex_guard g(&q->elevator_lock);
        // Asking for the current scheduler, or for "none" when there is none, skips the swap with
        // ret still 0. The context then holds no elevators, so the finish step does nothing.
        if (!(q->elv && !strcmp(ctx->name, q->elv->type->elevator_name)) &&
            !(!q->elv && !strcmp(ctx->name, "none")))
            ret = elevator_swap_locked(q, ctx);
    }
    blk_mq_unfreeze_queue_nomemrestore(q);
    if (!old) current->process_flags &= ~PF_MEMALLOC_NOIO;
    if (!ret) ret = elevator_change_finish(q, ctx);
    // Anything still in the context was not taken over, because the swap was skipped or failed.
    if (ctx->res.et || ctx->res.data) blk_mq_sched_resources_free(type, &ctx->res, q->tag_set);
    return ret;
}

// Expects a frozen queue and unfreezes it on every path, including those that attach nothing.
int elevator_reattach(request_queue* q, elv_switch_ctx* ctx) {
    WARN_ON_ONCE(!READ_ONCE(q->mq_freeze_depth));
    // Stays the result when no name is given or the queue is dying or unregistered.
    int ret = -ENODEV;
    if (ctx->name && !blk_queue_dying(q) && blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q)) {
        mutex_guard g(&q->elevator_lock);
        ret = elevator_swap_locked(q, ctx);
    }
    blk_mq_unfreeze_queue_nomemrestore(q);
    if (!ret) WARN_ON_ONCE(elevator_change_finish(q, ctx));
    // Without a new elevator nobody took the resources, so they are freed here.
    if (!ctx->new_e && (ctx->res.et || ctx->res.data))
        blk_mq_sched_resources_free(ctx->type, &ctx->res, q->tag_set);
    return ret;
}

void elevator_choose_default(request_queue* q) {
    blk_queue_flag_clear(QUEUE_FLAG_NO_ELV_SWITCH, q);
    if (q->tag_set->flags & BLK_MQ_F_NO_SCHED_BY_DEFAULT) return;
    elv_sched_type* e = elevator_lookup_get("mq-deadline");
    if (!e) return;
    // Only queues with a single hardware queue or with shared tags get a scheduler by default.
    if (q->nr_hw_queues == 1 || blk_mq_is_shared_tags(q->tag_set->flags)) {
        elv_switch_ctx ctx{};
        ctx.name = e->elevator_name;
        ctx.no_uevent = true;
        int err = elevator_replace(q, &ctx);
        if (err < 0)
            printk(KERN_WARNING "\"%s\" elevator initialization, failed %d, falling back to \"none\"\n",
                   e->elevator_name, err);
    }
    // Held until now because elevator_replace uses the type through elevator_lookup, which pins
    // nothing.
    elevator_type_put(e);
}

void elevator_set_none(request_queue* q) {
    elv_switch_ctx ctx{};
    ctx.name = "none";
    int err = elevator_replace(q, &ctx);
    if (err < 0) printk(KERN_WARNING "%s: set none elevator failed %d\n", "elevator_set_none", err);
}

// ---- the "scheduler" attribute ----

ssize_t scheduler_attr_show(blk_disk* disk, char* buf) {
    request_queue* q = disk->queue;
    int len = 0;
    // Keeps q->elv from changing during the listing. The registry lock nests inside this one.
    mutex_guard g(&q->elevator_lock);
    if (!q->elv)
        len += sysfs_emit_at(buf, len, "[none] ");
    else
        len += sysfs_emit_at(buf, len, "none ");
    spinlock_guard lg(&elv_list_lock);
    elv_sched_type* e;
    // The active choice is in brackets: with mq-deadline attached, the line contains "none
    // [mq-deadline] ".
    list_for_each_entry(e, &elv_list, list) {
        if (q->elv && q->elv->type == e)
            len += sysfs_emit_at(buf, len, "[%s] ", e->elevator_name);
        else
            len += sysfs_emit_at(buf, len, "%s ", e->elevator_name);
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

ssize_t scheduler_attr_store(blk_disk* disk, const char* buf, size_t count) {
    request_queue* q = disk->queue;
    if (!blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q)) return -ENOENT;
    char name[16];
    // Input longer than 15 characters is cut to fit; strim then removes the newline that a shell
    // write usually leaves.
    strscpy(name, buf, sizeof(name));
    char* n = strim(name);
    elv_switch_ctx ctx{};
    ctx.name = n;
    // Gives a scheduler built as a module the chance to register itself; the lookup that follows
    // decides whether it did.
    if (strcmp(n, "none") && !elevator_lookup(n)) request_module("%s-iosched", n);
    if (strcmp(n, "none")) ctx.type = elevator_lookup_get(n);
    int ret;
    blk_tag_set* set = q->tag_set;
    // Does not wait: if the lock is taken, the write fails with -EBUSY.
    if (!down_write_trylock(&set->update_nr_hwq_lock)) {
        ret = -EBUSY;
    } else {
        if (blk_queue_flag_test(QUEUE_FLAG_NO_ELV_SWITCH, q)) {
            ret = -ENOENT;
        } else {
            // Turns an alias into the registered name, because elevator_replace compares only that
            // name when it checks whether anything changes.
            if (ctx.type) ctx.name = ctx.type->elevator_name;
            ret = elevator_replace(q, &ctx);
        }
        up_write(&set->update_nr_hwq_lock);
    }
    elevator_type_put(ctx.type);
    return ret ? ret : (ssize_t)count;
}

// ---- request hash and sector tree ----

static unsigned rq_hash_bucket(sector_t key) { return ((u32)key * 0x61C88647u) >> (32 - ELV_HASH_BITS); }

void elv_rqhash_add(request_queue* q, blk_request* rq) {
    elevator* e = q->elv;
    // Linking a request twice would corrupt the bucket chains.
    BUG_ON(rq_hashed(rq));
    hlist_add_head(&rq->hash, &e->hash[rq_hash_bucket(rq_hash_key(rq))]);
    rq->rq_flags |= RQF_HASHED;
}

void elv_rqhash_del(request_queue*, blk_request* rq) {
    if (rq_hashed(rq)) {
        hlist_del_init(&rq->hash);
        rq->rq_flags &= ~RQF_HASHED;
    }
}

// A merge that moves the end of a request changes its key and so possibly its bucket; left where
// it was, the request would not be found.
void elv_rqhash_rehash(request_queue* q, blk_request* rq) {
    elv_rqhash_del(q, rq);
    elv_rqhash_add(q, rq);
}

// Finds a request that a bio starting at offset can extend at its back. A request covering sectors
// 100 to 107 is thus found with 108.
blk_request* elv_rqhash_lookup(request_queue* q, sector_t offset) {
    elevator* e = q->elv;
    hlist_node* pos = e->hash[rq_hash_bucket(offset)].first;
    while (pos) {
        // Read before the deletion below, which unlinks pos.
        hlist_node* next = pos->next;
        blk_request* rq = hlist_entry(pos, blk_request, hash);
        BUG_ON(!rq_hashed(rq));
        // Requests that can no longer merge are weeded out during the walk, so no separate cleanup
        // is needed for them.
        if (!rq_may_merge(rq)) {
            elv_rqhash_del(q, rq);
        } else if (rq_hash_key(rq) == offset) {
            return rq;
        }
        pos = next;
    }
    return nullptr;
}

void elv_rb_add(rb_tree_root* root, blk_request* rq) {
    rb_tree_node** p = &root->rb_node;
    rb_tree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        blk_request* r = rb_entry(parent, blk_request, rb_node);
        // Equal start sectors go right, so duplicates are kept and follow in order of insertion: a
        // second request at sector 100 comes after the first.
        if (blk_rq_pos(rq) < blk_rq_pos(r))
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&rq->rb_node, parent, p);
    rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(rb_tree_root* root, blk_request* rq) {
    BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
    rb_erase(&rq->rb_node, root);
    // Marks the node as unlinked, so that a second deletion trips the check above instead of
    // damaging the tree.
    RB_CLEAR_NODE(&rq->rb_node);
}

// Matches the start sector exactly; a sector inside a request does not find it. Among duplicates,
// the one met first on the way down is returned.
blk_request* elv_rb_find(rb_tree_root* root, sector_t sector) {
    rb_tree_node* n = root->rb_node;
    while (n) {
        blk_request* rq = rb_entry(n, blk_request, rb_node);
        if (sector < blk_rq_pos(rq))
            n = n->rb_left;
        else if (sector > blk_rq_pos(rq))
            n = n->rb_right;
        else
            return rq;
    }
    return nullptr;
}

// The neighbour in sector order, or null when rq is the first in its tree.
blk_request* elv_rb_former_request(request_queue*, blk_request* rq) {
    rb_tree_node* p = rb_prev(&rq->rb_node);
    return p ? rb_entry(p, blk_request, rb_node) : nullptr;
}

blk_request* elv_rb_latter_request(request_queue*, blk_request* rq) {
    rb_tree_node* n = rb_next(&rq->rb_node);
    return n ? rb_entry(n, blk_request, rb_node) : nullptr;
}

// ---- merges ----

bool elv_bio_merge_ok(blk_request* rq, bio* b) {
    if (!rq_bio_mergeable(rq, b)) return false;
    elevator* e = rq->q->elv;
    // The scheduler can only veto here; it is not asked about a merge that the general check has
    // already refused.
    if (e && e->type->ops.merge_allowed) return e->type->ops.merge_allowed(rq->q, rq, b);
    return true;
}

// Tries the cheapest candidate first: the request merged last, then the hash, then the scheduler's
// own search. The return value gives the kind of merge.
int elv_merge_find(request_queue* q, blk_request** req, bio* b) {
    if (blk_queue_nomerges(q) || (b->bi_opf & REQ_NOMERGE_FLAGS)) return ELEVATOR_NO_MERGE;
    if (q->last_merge && elv_bio_merge_ok(q->last_merge, b)) {
        int ret = rq_bio_merge_direction(q->last_merge, b);
        if (ret != ELEVATOR_NO_MERGE) {
            *req = q->last_merge;
            return ret;
        }
    }
    // This flag still allows the single try above but skips the searches.
    if (blk_queue_flag_test(QUEUE_FLAG_NOXMERGES, q)) return ELEVATOR_NO_MERGE;
    if (q->elv) {
        // The hash only yields requests that end where the bio begins, so front merges are left to
        // merge_candidate.
        blk_request* rq = elv_rqhash_lookup(q, b->bi_iter.bi_sector);
        if (rq && elv_bio_merge_ok(rq, b)) {
            *req = rq;
            return blk_discard_mergable(rq) ? ELEVATOR_DISCARD_MERGE : ELEVATOR_BACK_MERGE;
        }
        if (q->elv->type->ops.merge_candidate) return q->elv->type->ops.merge_candidate(q, req, b);
    }
    return ELEVATOR_NO_MERGE;
}

// Requests absorbed by a merge are put on free for the caller to release. The hash lookup reads
// q->elv, so a scheduler must be attached.
bool elv_insert_merge(request_queue* q, blk_request* rq, list_head* free) {
    if (blk_queue_nomerges(q)) return false;
    if (q->last_merge && rq_try_merge_next(q, q->last_merge, rq)) {
        list_add(&rq->queuelist, free);
        return true;
    }
    if (blk_queue_flag_test(QUEUE_FLAG_NOXMERGES, q)) return false;
    bool ret = false;
    // One merge may close a gap and allow another. With A at sectors 0 to 7, B at 8 to 15 and rq
    // at 16 to 23, rq joins B, then the grown B joins A, and free holds B and rq. Each pass
    // absorbs one request, so the loop ends.
    for (;;) {
        blk_request* prev = elv_rqhash_lookup(q, blk_rq_pos(rq));
        if (!prev || !rq_try_merge_next(q, prev, rq)) break;
        list_add(&rq->queuelist, free);
        rq = prev;
        ret = true;
    }
    return ret;
}

void elv_note_merged(request_queue* q, blk_request* rq, int type) {
    elevator* e = q->elv;
    if (e && e->type->ops.request_was_merged) e->type->ops.request_was_merged(q, rq, type);
    // Only a back merge moves the end that the hash key follows; a front merge moves the start and
    // leaves the bucket valid.
    if (type == ELEVATOR_BACK_MERGE && e) elv_rqhash_rehash(q, rq);
    // Sequential I/O tends to extend the same request again, so elv_merge_find tries this one
    // first.
    q->last_merge = rq;
}

void elv_note_requests_merged(request_queue* q, blk_request* rq, blk_request* next) {
    elevator* e = q->elv;
    if (e && e->type->ops.requests_were_merged) e->type->ops.requests_were_merged(q, rq, next);
    // Having absorbed next, rq ends further on and needs a new bucket.
    if (e) elv_rqhash_rehash(q, rq);
    q->last_merge = rq;
}

// Null means either that the scheduler knows no earlier neighbour, or that there is no scheduler
// or no hook to ask.
blk_request* elv_prev_request(request_queue* q, blk_request* rq) {
    elevator* e = q->elv;
    return e && e->type->ops.request_before ? e->type->ops.request_before(q, rq) : nullptr;
}

blk_request* elv_next_request(request_queue* q, blk_request* rq) {
    elevator* e = q->elv;
    return e && e->type->ops.request_after ? e->type->ops.request_after(q, rq) : nullptr;
}

static int __init elevator_setup(char*) {
    printk(KERN_WARNING "Kernel parameter elevator= does not have any effect anymore.\n"
                        "Please use sysfs to set IO scheduler for individual devices.\n");
    // Reports the option as handled, so it is not passed on to init as an unknown argument.
    return 1;
}
__setup("elevator=", elevator_setup);
