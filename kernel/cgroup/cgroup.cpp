// Control groups: hierarchies of cgroups, the cgroup sets that tasks
// share, the life of a cgroup (mkdir, rmdir, release), the interface files
// of the default hierarchy, /proc/<pid>/cgroup, /sys/kernel/cgroup, the
// change notifications and the hooks of process creation and exit. No
// resource controller exists: cgroups carry membership, moves, the
// freezer, CPU statistics, kill and limits on the tree.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/sprintf.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/ktime.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/sysfs.h>
#include <orvex/timekeeping.h>

#include "cgroup-internal.h"

// Tasks point to shared cgroup sets, and link records tie a set to its cgroup in a hierarchy, so
// tasks are reached from a cgroup through its sets. cgroup_tree_mutex guards the tree and its
// counters, css_set_lock the task lists and populated counts; where both are needed the mutex
// comes first. A fork runs prepare, then commit or abort; a dying task leaves the live list in
// cgroup_task_exit and drops its set in cgroup_task_release. Removal first takes a cgroup offline,
// and its memory goes after the last reference, by way of a work item and an RCU grace period.
DEFINE_MUTEX(cgroup_tree_mutex);
DEFINE_SPINLOCK(css_set_lock);
LIST_HEAD(cgroup_roots);
bool cgrp_dfl_visible;
workqueue_struct* cgroup_offline_wq;
workqueue_struct* cgroup_release_wq;
workqueue_struct* cgroup_free_wq;
workqueue_struct* cgroup_pidlist_destroy_wq;
DECLARE_RWSEM(cgroup_threadgroup_rwsem);
bool cgroup_favordynmods_used;

cgroup_hierarchy cgrp_dfl_root;
task_cgroup_set initial_cgroup_set;

namespace {

// The root cgroup is embedded in its hierarchy and has no room behind it for an ancestor array, as
// cgroups made by cgroup_mkdir have, so its one entry lives here.
cgroup* dfl_root_ancestors[1];
// Static, so that cgroup_init_early can tie the initial set to the default root without allocating
// a link.
cgroup_set_link initial_dfl_link;
LIST_HEAD(css_sets);  // every cgroup set (all hash alike: no controllers)
// Starts at 1 for the initial set, which cgroup_init_early puts on the list without counting it.
int css_set_count = 1;
// Taken and advanced in cgroup_mkdir under cgroup_tree_mutex, so a later cgroup has a higher
// number.
u64 next_serial_nr = 1;
// Guards the node pointer and the time stamp of the notification records, so that a notification
// and a removal agree on whether the file still exists.
DEFINE_SPINLOCK(cgroup_file_kn_lock);

// Holds css_set_lock with interrupts off until the end of the enclosing block. Many functions open
// a bare block just to end the hold before they sleep, allocate or drop references.
struct irq_lock {
    unsigned long flags;
    irq_lock() { spin_lock_irqsave(&css_set_lock, flags); }
    ~irq_lock() { spin_unlock_irqrestore(&css_set_lock, flags); }
};

}  // namespace

// ---- small queries ----

bool cgroup_is_populated(const cgroup* c) {
    // The sum is turned into a bool: one populated set or one populated child of either kind is
    // enough.
    return c->nr_populated_csets + c->nr_populated_domain_children + c->nr_populated_threaded_children;
}

bool cgroup_is_thread_root(const cgroup* c) {
    if (cgroup_is_threaded(c)) return false;
    // A domain becomes a thread root by having threaded children; the root of a threaded subtree
    // is itself not threaded.
    return c->nr_threaded_children > 0;
}

bool cgroup_is_valid_domain(const cgroup* c) {
    if (cgroup_is_threaded(c)) return false;
    // The loop stops before the hierarchy's root, whose parent is null, so threaded children
    // directly under the root do not make its other children invalid. Under /a, by contrast, a
    // threaded child turns a domain sibling invalid.
    for (const cgroup* p = c->parent; p && p->parent; p = p->parent) {
        if (cgroup_is_thread_root(p) || cgroup_is_threaded(p)) return false;
    }
    return true;
}

bool cgroup_is_descendant(const cgroup* c, const cgroup* ancestor) {
    if (c->root != ancestor->root || c->level < ancestor->level) return false;
    // Needs no walk up the tree: for c at level 3 and an ancestor at level 1 it compares
    // c->ancestors[1]. A cgroup counts as a descendant of itself, as its own pointer is the last
    // entry.
    return c->ancestors[ancestor->level] == ancestor;
}

task_cgroup_state* task_cgroups(task_struct* t) { return &t->cgroups; }
// A task that has not been given a set yet is treated as a member of the initial one, so callers
// get a usable pointer either way.
task_cgroup_set* task_cset(task_struct* t) { return t->cgroups.cset ? t->cgroups.cset : &initial_cgroup_set; }

cgroup* cset_cgroup_on(task_cgroup_set* cset, const cgroup_hierarchy* root) {
    if (root == &cgrp_dfl_root) return cset->default_cgroup;
    cgroup_set_link* link;
    list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
        if (link->cgrp->root == root) return link->cgrp;
    // A set without a link to this hierarchy counts as being in its root cgroup.
    return const_cast<cgroup*>(&root->cgrp);
}

cgroup* task_cgroup_on(task_struct* t, const cgroup_hierarchy* root) { return cset_cgroup_on(task_cset(t), root); }

cgroup* cgroup_of_kn(kernfs_node* kn) {
    if (!kn) return nullptr;
    // A file node's private pointer is its cgroup_file_type; the cgroup hangs on the directory
    // above it, so a file has to be swapped for its parent first.
    if (kernfs_type(kn) != KERNFS_DIR) kn = kn->parent;
    return kn ? static_cast<cgroup*>(kn->priv) : nullptr;
}

// ---- references and release ----

void cgroup_get(cgroup* c) {
    // Root cgroups carry CSS_NO_REF: they are part of their hierarchy and are not counted, here or
    // in cgroup_put.
    if (!(c->self_flags & CSS_NO_REF)) __atomic_add_fetch(&c->refs, 1, __ATOMIC_RELAXED);
}

namespace {

void cgroup_free_rcu(rcu_head* head);

struct cgroup_free_record {
    rcu_head rcu;
    cgroup* c;
};

// Runs from the workqueue after the last put, because it takes a mutex and may sleep, which the
// context of that put may not allow.
void cgroup_release_fn(work_struct* w) {
    cgroup* c = container_of(w, cgroup, release_work);
    mutex_lock(&cgroup_tree_mutex);
    cgroup_stat_free(c);
    cgroup_v1_pidlists_destroy(c);
    cgroup_hierarchy* root = c->root;
    root->nr_cgrps--;
    // Undoes what cgroup_rmdir added: a removed cgroup counts as dying in each ancestor from rmdir
    // until this point.
    for (cgroup* p = c->parent; p; p = p->parent) p->nr_dying_descendants--;
    c->self_flags |= CSS_RELEASED;
    // Copied, like root above, because c may be freed as soon as the RCU callback is queued below.
    cgroup* parent = c->parent;
    // An unmounted hierarchy waited for its last removed cgroup.
    bool free_root = root->dying && !root->cgrp.nr_dying_descendants;
    mutex_unlock(&cgroup_tree_mutex);
    if (c->kn) kernfs_put(c->kn);
    // __GFP_NOFAIL makes the allocation wait rather than fail, so the result is used without a
    // test.
    auto* rec = static_cast<cgroup_free_record*>(kzalloc(sizeof(cgroup_free_record), GFP_KERNEL | __GFP_NOFAIL));
    rec->c = c;
    // The memory outlives a grace period, so an RCU reader that still holds the pointer does not
    // see it freed underneath.
    call_rcu(&rec->rcu, cgroup_free_rcu);
    // The child held this reference since cgroup_mkdir. Dropping it may queue the parent's own
    // release, so a dead branch is freed from the leaves upward.
    if (parent) cgroup_put(parent);
    if (free_root) cgroup_v1_hierarchy_free(root);
}

void cgroup_free_rcu(rcu_head* head) {
    auto* rec = container_of(head, cgroup_free_record, rcu);
    kfree(rec->c);
    kfree(rec);
}

}  // namespace

void cgroup_put(cgroup* c) {
    if (c->self_flags & CSS_NO_REF) return;
    // The release half makes earlier writes by other holders visible to whoever drops the last
    // reference; the acquire half lets that one see them before it tears the cgroup down.
    if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        INIT_WORK(&c->release_work, cgroup_release_fn);
        queue_work(cgroup_release_wq, &c->release_work);
    }
}

// The caller must already hold a reference or css_set_lock; otherwise the set could reach zero and
// be freed by put_cset before the increment.
void get_cset(task_cgroup_set* cset) { __atomic_add_fetch(&cset->refcount, 1, __ATOMIC_RELAXED); }

namespace {

// Under css_set_lock: the set is unused; unlink it and let its cgroups go
// once the lock is dropped.
void cset_unlink_locked(task_cgroup_set* cset, list_head* cgroups_to_put) {
    list_del(&cset->hlist);
    css_set_count--;
    cgroup_set_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &cset->cgrp_links, cgrp_link) {
        list_del(&link->cset_link);
        list_del(&link->cgrp_link);
        // The link record carries its cgroup to the put below.
        list_add_tail(&link->cgrp_link, cgroups_to_put);
    }
    // A set that is its own domain was never put on another set's list of threaded sets.
    if (cset->domain_set != cset) {
        list_del(&cset->threaded_csets_node);
    }
}

}  // namespace

void put_cset(task_cgroup_set* cset) {
    // The initial set is static storage: its count is kept, but reaching zero frees nothing.
    if (cset == &initial_cgroup_set) {
        __atomic_sub_fetch(&cset->refcount, 1, __ATOMIC_RELAXED);
        return;
    }
    LIST_HEAD(links);
    task_cgroup_set* domain = nullptr;
    {
        irq_lock g;
        // The count drops under css_set_lock, the lock under which cgroup_set_find_or_create
        // searches the list, so a search cannot pick up a set whose count has already reached
        // zero.
        if (--cset->refcount) return;
        cset_unlink_locked(cset, &links);
        // Read now because cset is freed before its domain set is put.
        if (cset->domain_set != cset) domain = cset->domain_set;
    }
    cgroup_set_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &links, cgrp_link) {
        // Done after the lock is dropped: the link records were moved to a private list, so no one
        // else reaches them any more.
        cgroup_put(link->cgrp);
        kfree(link);
    }
    kfree(cset);
    // A threaded set holds a reference on its domain set. The recursion stops at a set that is its
    // own domain.
    if (domain) put_cset(domain);
}

// ---- populated state and notifications ----

namespace {

void notify_timer_fn(wheel_timer* t) {
    // The timer reruns the whole notification, which again checks that the file is still there and
    // that the interval has passed.
    cgroup_notify_file* cfile = container_of(t, cgroup_notify_file, notify_timer);
    cgroup_notify(cfile);
}

// Under css_set_lock: a set of c gained its first or lost its last task,
// or a child's populated state flipped.
void cgroup_update_populated(cgroup* c, bool populated) {
    cgroup* child = nullptr;
    int adj = populated ? 1 : -1;
    do {
        bool was = cgroup_is_populated(c);
        // No child yet means this is the starting cgroup, where a set changed; further up, the
        // child's type picks the counter.
        if (!child)
            c->nr_populated_csets += adj;
        else if (cgroup_is_threaded(child))
            c->nr_populated_threaded_children += adj;
        else
            c->nr_populated_domain_children += adj;
        // The counter has moved but the yes-or-no answer is the same, so the ancestors and the
        // pollers have nothing to learn.
        if (was == cgroup_is_populated(c)) break;
        cgroup_v1_release_check(c);
        cgroup_notify(&c->events_notify);
        child = c;
        c = c->parent;
    } while (c);
}

void cset_update_populated(task_cgroup_set* cset, bool populated) {
    cgroup_set_link* link;
    list_for_each_entry(link, &cset->cgrp_links, cgrp_link) cgroup_update_populated(link->cgrp, populated);
}

// Tasks on the migration list still count, so a set does not look empty in the middle of a move;
// tasks on the dying list do not.
bool cset_has_tasks(const task_cgroup_set* cset) { return !list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks); }

}  // namespace

void cgroup_notify(cgroup_notify_file* cfile) {
    unsigned long flags;
    spin_lock_irqsave(&cgroup_file_kn_lock, flags);
    kernfs_node* kn = cfile->kn;
    // The node is null before the file is created and after clear_notify_nodes, and the change is
    // then dropped.
    if (!kn) {
        spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
        return;
    }
    unsigned long last = cfile->notified_at, next = last + 10;
    // With the last event at jiffy 100, a change at 104 arms the timer for 110 and a further
    // change at 106 finds it pending, so both end in one event. The first test lets a stamp that
    // lies ahead of jiffies through at once.
    if (time_after_eq(jiffies, last) && time_before(jiffies, next)) {
        if (!timer_pending(&cfile->notify_timer)) mod_timer(&cfile->notify_timer, next);
        spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
        return;
    }
    // The reference keeps the node alive once the lock is gone, when a removal may clear cfile->kn
    // and let go of the node.
    kernfs_node_hold(kn);
    cfile->notified_at = jiffies;
    spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
    kernfs_node_notify_change(kn);
    kernfs_put(kn);
}

// A walk standing in one set of a cgroup: that set and the set whose
// link to the cgroup it follows are pinned, and `pos` is the task list
// entry it visited last (the list head before the first), moved back by
// whoever unlinks that task. Tasks leaving while the walk is away from the
// lock make it skip none of those that stay, and tasks joining at the
// tail (children forked meanwhile) are still ahead of it.
struct cgroup_task_iter {
    cgroup* cgrp;
    bool threaded;
    task_cgroup_set* dom;   // linked to cgrp; its threaded sets follow it
    task_cgroup_set* cset;  // being walked: dom or one of its threaded sets
    list_head* head;        // cset's task list or its migration list
    list_head* pos;
    list_head node;         // in cset->task_iters
};

namespace {

// Under css_set_lock: the task at `entry` leaves `cset`.
void cset_iters_step_over(task_cgroup_set* cset, list_head* entry) {
    cgroup_task_iter* it;
    list_for_each_entry(it, &cset->task_iters, node)
        if (it->pos == entry) it->pos = entry->prev;
}

}  // namespace

// Under css_set_lock: t leaves from (when set) and joins to.
void cgroup_cset_move_task(task_struct* t, task_cgroup_set* from, task_cgroup_set* to, bool use_mg_tasks) {
    task_cgroup_state* st = &t->cgroups;
    if (from) {
        // Must come before the unlinking, which points the entry at itself and loses the neighbour
        // the walks are moved to.
        cset_iters_step_over(from, &st->cg_list);
        list_del_init(&st->cg_list);
        // Tested after the removal, while the test on the joining side comes before the insertion;
        // that way the populated state is updated just for the last task out and the first one in.
        if (!cset_has_tasks(from)) cset_update_populated(from, false);
    }
    if (to) {
        bool first = !cset_has_tasks(to);
        // With no target set the old pointer stays in place; cgroup_task_exit relies on this, as a
        // dying task keeps its set until its release.
        st->cset = to;
        list_add_tail(&st->cg_list, use_mg_tasks ? &to->mg_tasks : &to->tasks);
        if (first) cset_update_populated(to, true);
    }
}

// ---- finding or making cgroup sets ----

namespace {

// A set fits if it has the target in the target's hierarchy and the old set's cgroup in the
// others. Moving from {/a, /x} to /b in the first hierarchy looks for {/b, /x}.
bool cset_matches(task_cgroup_set* cset, task_cgroup_set* old, cgroup* target) {
    // cgroup_rmdir marks the sets of a removed cgroup dead, which keeps new tasks from joining one
    // of them.
    if (cset->dead) return false;
    cgroup_hierarchy* r;
    list_for_each_entry(r, &cgroup_roots, root_list) {
        cgroup* want = target->root == r ? target : cset_cgroup_on(old, r);
        if (cset_cgroup_on(cset, r) != want) return false;
    }
    return true;
}

// Links both ways and takes a reference on the cgroup, which put_cset gives back when the set
// dies.
int link_cset(task_cgroup_set* cset, cgroup* c) {
    auto* link = static_cast<cgroup_set_link*>(kzalloc(sizeof(cgroup_set_link), GFP_KERNEL));
    if (!link) return -ENOMEM;
    link->cset = cset;
    link->cgrp = c;
    cgroup_get(c);
    list_add_tail(&link->cgrp_link, &cset->cgrp_links);
    list_add_tail(&link->cset_link, &c->cset_links);
    // Cached because the default hierarchy is asked for most directly: cset_cgroup_on returns this
    // pointer without searching the links.
    if (c->root == &cgrp_dfl_root) cset->default_cgroup = c;
    return 0;
}

void cset_init(task_cgroup_set* cset) {
    cset->refcount = 1;
    cset->domain_set = cset;
    INIT_LIST_HEAD(&cset->tasks);
    INIT_LIST_HEAD(&cset->mg_tasks);
    INIT_LIST_HEAD(&cset->dying_tasks);
    INIT_LIST_HEAD(&cset->task_iters);
    INIT_LIST_HEAD(&cset->threaded_csets);
    INIT_LIST_HEAD(&cset->threaded_csets_node);
    INIT_LIST_HEAD(&cset->cgrp_links);
    INIT_LIST_HEAD(&cset->mg_src_preload_node);
    INIT_LIST_HEAD(&cset->mg_dst_preload_node);
    INIT_LIST_HEAD(&cset->mg_node);
    INIT_LIST_HEAD(&cset->hlist);
}

}  // namespace

// Returns a set with one reference for the caller, found or new, or null when memory runs out. The
// search runs under the spinlock, but making a set allocates and so happens after the lock is
// released; fork calls it under cgroup_tree_mutex.
task_cgroup_set* cgroup_set_find_or_create(task_cgroup_set* old, cgroup* target) {
    {
        irq_lock g;
        task_cgroup_set* cset;
        list_for_each_entry(cset, &css_sets, hlist) {
            if (cset_matches(cset, old, target)) {
                // Counted before the lock is released, so the set cannot be freed between finding
                // and returning it.
                cset->refcount++;
                return cset;
            }
        }
    }
    auto* cset = static_cast<task_cgroup_set*>(kzalloc(sizeof(task_cgroup_set), GFP_KERNEL));
    if (!cset) return nullptr;
    cset_init(cset);
    cgroup_hierarchy* r;
    list_for_each_entry(r, &cgroup_roots, root_list) {
        cgroup* c = target->root == r ? target : cset_cgroup_on(old, r);
        if (link_cset(cset, c)) {
            cset->refcount = 1;
            irq_lock g;
            LIST_HEAD(links);
            list_add(&cset->hlist, &css_sets);
            css_set_count++;
            cset_unlink_locked(cset, &links);
            // Freed below, outside the lock.
            cgroup_set_link *link, *tmp;
            list_for_each_entry_safe(link, tmp, &links, cgrp_link) {
                __atomic_sub_fetch(&link->cgrp->refs, 1, __ATOMIC_RELAXED);
                kfree(link);
            }
            kfree(cset);
            return nullptr;
        }
    }
    cgroup* dfl = cset->default_cgroup;
    // Checked once the links exist, since default_cgroup is filled in by link_cset.
    if (cgroup_is_threaded(dfl)) {
        // A threaded set belongs to the set of its domain cgroup.
        task_cgroup_set* domain = cgroup_set_find_or_create(cset, dfl->domain_cgroup);
        if (!domain) {
            put_cset(cset);
            return nullptr;
        }
        // The reference that the inner call returned is kept here for the life of the set and
        // dropped at the end of put_cset.
        cset->domain_set = domain;
        irq_lock g;
        list_add_tail(&cset->threaded_csets_node, &domain->threaded_csets);
    }
    irq_lock g;
    // Listed last, so a search by cset_matches meets the set with its links and domain already in
    // place.
    list_add_tail(&cset->hlist, &css_sets);
    css_set_count++;
    return cset;
}

// Every set links to the root cgroup of a new hierarchy.
int cgroup_v1_hierarchy_link_sets(cgroup_hierarchy* root) {
    task_cgroup_set* cset;
    list_for_each_entry(cset, &css_sets, hlist) {
        int err = link_cset(cset, &root->cgrp);
        if (err) return err;
    }
    return 0;
}

namespace {
void clear_notify_nodes(cgroup* c);
}  // namespace

// Under cgroup_tree_mutex: a hierarchy leaves the list, and no set links to
// its root cgroup any more.
void cgroup_v1_hierarchy_unlink(cgroup_hierarchy* root) {
    list_del_init(&root->root_list);
    clear_notify_nodes(&root->cgrp);
    LIST_HEAD(links);
    {
        irq_lock g;
        cgroup_set_link *link, *tmp;
        list_for_each_entry_safe(link, tmp, &root->cgrp.cset_links, cset_link) {
            list_del(&link->cset_link);
            list_del(&link->cgrp_link);
            // The record leaves both of its lists and is then carried to the freeing loop by
            // cgrp_link, which is free for reuse.
            list_add_tail(&link->cgrp_link, &links);
        }
    }
    // The root cgroup holds no references: the links go without a put.
    cgroup_set_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &links, cgrp_link) kfree(link);
}

// ---- walking ----

void cgroup_walk_pre(cgroup* c, bool (*fn)(cgroup*, void*), void* arg) {
    // A false return skips the cgroup's subtree but not its siblings. The start cgroup is visited
    // without a test for being dead, so callers pass a live one, and its children lists must stay
    // still during the recursion.
    if (!fn(c, arg)) return;
    cgroup* child;
    list_for_each_entry(child, &c->children, sibling)
        if (!cgroup_is_dead(child)) cgroup_walk_pre(child, fn, arg);
}

namespace {

// Under css_set_lock: the set after the iterator's current one (the first
// when there is none), or null at the end. A domain set's threaded sets
// follow it; the next linked set is found from the pinned one's own link,
// which lasts as long as that set is linked to the cgroup at all.
task_cgroup_set* iter_next_set(cgroup_task_iter* it) {
    task_cgroup_set* dom = it->dom;
    if (dom && it->threaded && dom->domain_set == dom) {
        // From the domain set go to its first threaded set, from a threaded set to the next one.
        // Coming back to the list head means this domain is finished.
        list_head* n = it->cset == dom ? dom->threaded_csets.next : it->cset->threaded_csets_node.next;
        if (n != &dom->threaded_csets) return container_of(n, task_cgroup_set, threaded_csets_node);
    }
    list_head* n = it->cgrp->cset_links.next;
    if (dom) {
        n = nullptr;
        cgroup_set_link* link;
        // The way onward starts at the pinned set's own link to this cgroup, not at a remembered
        // neighbour, which might have been freed while the lock was open.
        list_for_each_entry(link, &dom->cgrp_links, cgrp_link)
            if (link->cgrp == it->cgrp) n = link->cset_link.next;
        if (!n) return nullptr;  // the hierarchy let go of its sets
    }
    // Back at the head of the cgroup's list, so there are no more sets; an empty list ends here on
    // the first call.
    if (n == &it->cgrp->cset_links) return nullptr;
    it->dom = container_of(n, cgroup_set_link, cset_link)->cset;
    // The new set serves as domain and as current set at once; its threaded sets come up on later
    // calls.
    return it->dom;
}

// Under css_set_lock: the next task of the current set, with a reference,
// or null when the set is done (or there is none yet).
task_struct* iter_next_task(cgroup_task_iter* it, bool procs_only) {
    if (!it->cset) return nullptr;
    for (;;) {
        while (it->pos->next != it->head) {
            it->pos = it->pos->next;
            task_cgroup_state* st = container_of(it->pos, task_cgroup_state, cg_list);
            task_struct* t = container_of(st, task_struct, cgroups);
            // Skipped tasks still move the position forward, so they are not looked at again.
            if (procs_only && !thread_group_leader(t)) continue;
            // The caller uses the task after the lock is released, so it needs a reference of its
            // own; cgroup_for_each_task puts it.
            get_task_struct(t);
            return t;
        }
        if (it->head != &it->cset->tasks) return nullptr;
        // The ordinary list is done, so go on with the tasks being migrated; the walk ends when
        // that list is done too.
        it->head = it->pos = &it->cset->mg_tasks;
    }
}

}  // namespace

// Each round takes the lock to fetch either one task or the next set, then works without it, so fn
// may sleep and tasks may come and go meanwhile. The current set and the set it is linked through
// carry a reference each, two on the same set when they coincide.
void cgroup_for_each_task(cgroup* c, bool threaded, bool procs_only, bool (*fn)(task_struct*, void*), void* arg) {
    // Each task is visited without the lock; the iterator keeps the place.
    cgroup_task_iter it{c, threaded, nullptr, nullptr, nullptr, nullptr, {}};
    INIT_LIST_HEAD(&it.node);
    for (;;) {
        task_struct* t;
        task_cgroup_set* put[2] = {nullptr, nullptr};
        bool done = false;
        {
            irq_lock g;
            t = iter_next_task(&it, procs_only);
            if (!t) {
                // On to the next set, pinned (with the set it is linked
                // through) before the current ones are let go.
                task_cgroup_set* old_dom = it.dom;
                put[0] = it.cset;
                // Taken off the old set's list of walks before the pins are dropped, or a freed
                // set would still have this stack record linked in.
                list_del_init(&it.node);
                it.cset = iter_next_set(&it);
                if (!it.cset) {
                    put[1] = old_dom;
                    done = true;
                } else {
                    get_cset(it.cset);
                    // While the walk goes through threaded sets of one domain, the domain's pin is
                    // kept; it is replaced when the domain changes.
                    if (it.dom != old_dom) {
                        get_cset(it.dom);
                        put[1] = old_dom;
                    }
                    list_add(&it.node, &it.cset->task_iters);
                    it.head = it.pos = &it.cset->tasks;
                }
            }
        }
        // put_cset takes css_set_lock itself and may free memory, so the old pins are let go after
        // the block.
        for (task_cgroup_set* p : put)
            if (p) put_cset(p);
        if (done) return;
        // This round just moved to a new set; its tasks are fetched in the next one.
        if (!t) continue;
        bool go_on = fn(t, arg);
        put_task_struct(t);
        if (!go_on) break;
    }
    {
        // Reached when fn stopped the walk early: the record is still on the set's list and both
        // pins are still held.
        irq_lock g;
        list_del_init(&it.node);
    }
    put_cset(it.cset);
    put_cset(it.dom);
}

// Counts threads in the cgroup's own sets, tasks in migration included; dying tasks and child
// cgroups are left out.
int cgroup_task_count(const cgroup* c) {
    int count = 0;
    irq_lock g;
    cgroup_set_link* link;
    list_for_each_entry(link, &c->cset_links, cset_link) {
        task_cgroup_state* st;
        list_for_each_entry(st, &link->cset->tasks, cg_list) count++;
        list_for_each_entry(st, &link->cset->mg_tasks, cg_list) count++;
    }
    return count;
}

// ---- locking a cgroup by its node ----

cgroup* cgroup_lock_live(kernfs_node* kn) {
    cgroup* c = cgroup_of_kn(kn);
    // Removal must be able to go on while the writer waits.
    kernfs_active_guard_drop(kn);
    mutex_lock(&cgroup_tree_mutex);
    if (!c || cgroup_is_dead(c)) {
        // Undoes both steps, so after a null return the caller holds nothing and must not call
        // cgroup_unlock_node.
        cgroup_unlock_node(kn);
        return nullptr;
    }
    return c;
}

void cgroup_unlock_node(kernfs_node* kn) {
    // Reverse order of cgroup_lock_live. cgroup_rmdir waits for active users of the node while it
    // holds the mutex, so waiting for the mutex with an active reference could deadlock.
    mutex_unlock(&cgroup_tree_mutex);
    kernfs_active_guard_restore(kn);
}

// ---- paths ----

int cgroup_path_ns(cgroup* c, char* buf, size_t len, cgroup_namespace* ns) {
    cgroup* root = cset_cgroup_on(ns->root_cset, c->root);
    if (!c->kn || !root->kn) {
        strscpy(buf, "/", len);
        return 1;
    }
    return kernfs_path_between(c->kn, root->kn, buf, len);
}

// ---- the interface files ----



namespace {

const cgroup_file_type* cft_of(kernfs_node* kn) { return static_cast<const cgroup_file_type*>(kn->priv); }

int cgroup_file_open(kernfs_file_handle* of) {
    auto* ctx = static_cast<cgroup_file_ctx*>(kzalloc(sizeof(cgroup_file_ctx), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    // Namespace and credentials are fixed at open, so a descriptor handed to another process is
    // still judged by its opener's namespace in cgroup_interface_write. Both references are
    // dropped in cgroup_file_release.
    ctx->ns = cgroup_ns_get(current_cgroup_ns());
    ctx->opener = get_cred(current_cred());
    of->priv = ctx;
    return 0;
}

void cgroup_file_release(kernfs_file_handle* of) {
    auto* ctx = static_cast<cgroup_file_ctx*>(of->priv);
    cgroup_ns_put(ctx->ns);
    cred_put(ctx->opener);
    kfree(ctx);
}

int cgroup_seqfile_show(seq_file* sf, void*) {
    kernfs_file_handle* of = kernfs_handle_of(sf);
    const cgroup_file_type* cft = cft_of(of->kn);
    cgroup* c = cgroup_of_kn(of->kn);
    if (cft->seq_show) return cft->seq_show(sf, c);
    if (cft->read_u64) seq_printf(sf, "%llu\n", (unsigned long long)cft->read_u64(c));
    return 0;
}

bool ns_delegation_blocks(const cgroup_file_type* cft, cgroup* c, cgroup_namespace* ns) {
    if (!(c->root->flags & CGRP_ROOT_NS_DELEGATE) || (cft->flags & CFTYPE_NS_DELEGATABLE)) return false;
    // With ns_delegate set, a process whose namespace is rooted at this very cgroup may not write
    // files such as cgroup.max.depth there, since these limits belong to the parent. cgroup.procs
    // has the delegatable flag and passes, and so do cgroups below the root.
    return ns != &init_cgroup_ns && cset_cgroup_on(ns->root_cset, c->root) == c;
}

long cgroup_interface_write(kernfs_file_handle* of, char* buf, size_t n, s64) {
    const cgroup_file_type* cft = cft_of(of->kn);
    auto* ctx = static_cast<cgroup_file_ctx*>(of->priv);
    cgroup* c = cgroup_of_kn(of->kn);
    if (!n) return 0;
    if (ns_delegation_blocks(cft, c, ctx->ns)) return -EPERM;
    // A raw write handler wins over a numeric one; the number parsing is used just for files
    // without the former. A file with neither gives -EINVAL.
    if (cft->write) return cft->write(of, buf, n);
    if (cft->write_u64) {
        unsigned long long v;
        int err = kstrtoull(strim(buf), 0, &v);
        if (!err) err = cft->write_u64(c, v);
        return err ? err : (long)n;
    }
    return -EINVAL;
}

u32 cgroup_file_poll(kernfs_file_handle* of, poll_table* pt) { return kernfs_poll_generic(of, pt); }

const kernfs_file_ops cgroup_kf_ops = {
    .open = cgroup_file_open,
    .release = cgroup_file_release,
    .seq_show = cgroup_seqfile_show,
    .atomic_write_len = 4096,
    .write = cgroup_interface_write,
    .poll = cgroup_file_poll,
};

// ---- the default hierarchy's files ----

int type_show(seq_file* sf, cgroup* c) {
    // The order matters: a threaded cgroup also fails cgroup_is_valid_domain, so it has to be
    // recognised first or it would be shown as invalid.
    if (cgroup_is_threaded(c))
        seq_puts(sf, "threaded\n");
    else if (!cgroup_is_valid_domain(c))
        seq_puts(sf, "domain invalid\n");
    else if (cgroup_is_thread_root(c))
        seq_puts(sf, "domain threaded\n");
    else
        seq_puts(sf, "domain\n");
    return 0;
}

struct procs_show_arg {
    seq_file* sf;
    pid_namespace* ns;
};

bool show_one_pid(task_struct* t, void* arg) {
    auto* a = static_cast<procs_show_arg*>(arg);
    // Leaves out an exited task whose whole group is going, so zombies do not appear in the list.
    if (t->exit_state && (t->signal->flags & SIGNAL_GROUP_EXIT)) return true;
    int nr = task_pid_nr_ns(t, a->ns);
    // The number is 0 when the task has no pid in the reader's pid namespace, and such tasks are
    // left out.
    if (nr > 0) seq_printf(a->sf, "%d\n", nr);
    return true;
}

int procs_show(seq_file* sf, cgroup* c) {
    // A threaded cgroup may hold some threads of a process and not others, so whole processes are
    // listed at the domain, whose walk includes the threaded sets.
    if (cgroup_is_threaded(c)) return -EOPNOTSUPP;
    procs_show_arg a{sf, task_active_pid_ns(current)};
    cgroup_for_each_task(c, true, true, show_one_pid, &a);
    return 0;
}

int threads_show(seq_file* sf, cgroup* c) {
    procs_show_arg a{sf, task_active_pid_ns(current)};
    // Unlike procs_show, lists every thread but stays within the cgroup's own sets.
    cgroup_for_each_task(c, false, false, show_one_pid, &a);
    return 0;
}

long procs_write(kernfs_file_handle* of, char* buf, size_t n) { return cgroup_procs_file_write(of, buf, n, true); }
long threads_write(kernfs_file_handle* of, char* buf, size_t n) { return cgroup_procs_file_write(of, buf, n, false); }

int empty_show(seq_file* sf, cgroup*) {
    seq_puts(sf, "");
    return 0;
}

long subtree_control_write(kernfs_file_handle* of, char* buf, size_t n) {
    cgroup* c = cgroup_lock_live(of->kn);
    if (!c) return -ENODEV;
    long err = (long)n;
    // A write of blanks alone succeeds and changes nothing; the first other character ends the
    // scan with an error.
    for (char* p = buf; *p; p++) {
        if (*p != ' ' && *p != '\t' && *p != '\n') {
            err = -EINVAL;  // there is no controller to enable or disable
            break;
        }
    }
    cgroup_unlock_node(of->kn);
    return err;
}

int events_show(seq_file* sf, cgroup* c) {
    seq_printf(sf, "populated %d\n", cgroup_is_populated(c) ? 1 : 0);
    seq_printf(sf, "frozen %d\n", (c->flags & CGRP_FROZEN) ? 1 : 0);
    return 0;
}

int limit_show(seq_file* sf, int v) {
    // The largest value stands for no limit, so writing 2147483647 reads back as max.
    if (v == CGROUP_LIMIT_MAX)
        seq_puts(sf, "max\n");
    else
        seq_printf(sf, "%d\n", v);
    return 0;
}

long limit_write(kernfs_file_handle* of, char* buf, size_t n, bool depth) {
    char* s = strim(buf);
    int v;
    if (!strcmp(s, "max")) {
        v = CGROUP_LIMIT_MAX;
    } else {
        long long ll;
        int err = kstrtoll(s, 0, &ll);
        if (err) return err;
        // Checked in 64 bits before the narrowing below: -1 and 2147483648 are refused instead of
        // wrapping. Parsing is finished before the tree is locked.
        if (ll < 0 || ll > CGROUP_LIMIT_MAX) return -ERANGE;
        v = (int)ll;
    }
    cgroup* c = cgroup_lock_live(of->kn);
    if (!c) return -ENOENT;
    if (depth)
        c->depth_limit = v;
    else
        c->descendant_limit = v;
    cgroup_unlock_node(of->kn);
    return (long)n;
}

int max_descendants_show(seq_file* sf, cgroup* c) { return limit_show(sf, c->descendant_limit); }
int max_depth_show(seq_file* sf, cgroup* c) { return limit_show(sf, c->depth_limit); }
long max_descendants_write(kernfs_file_handle* of, char* buf, size_t n) { return limit_write(of, buf, n, false); }
long max_depth_write(kernfs_file_handle* of, char* buf, size_t n) { return limit_write(of, buf, n, true); }

int stat_show(seq_file* sf, cgroup* c) {
    seq_printf(sf, "nr_descendants %d\n", c->nr_descendants);
    seq_printf(sf, "nr_dying_descendants %d\n", c->nr_dying_descendants);
    return 0;
}

int stat_local_show(seq_file* sf, cgroup* c) {
    seq_printf(sf, "frozen_usec %llu\n", (unsigned long long)cgroup_frozen_usec(c));
    return 0;
}

int freeze_show(seq_file* sf, cgroup* c) {
    seq_printf(sf, "%d\n", c->freezer.freeze_requested);
    return 0;
}

long freeze_write(kernfs_file_handle* of, char* buf, size_t n) {
    int v;
    int err = kstrtoint(strim(buf), 0, &v);
    if (err) return err;
    if (v < 0 || v > 1) return -ERANGE;
    cgroup* c = cgroup_lock_live(of->kn);
    if (!c) return -ENOENT;
    cgroup_set_freeze(c, v);
    cgroup_unlock_node(of->kn);
    return (long)n;
}

bool kill_one(task_struct* t, void*) {
    // Kernel threads are passed over, and so are groups already exiting. Returning true keeps the
    // walk going to the remaining tasks.
    if (t->process_flags & PF_KTHREAD) return true;
    if (t->signal->flags & SIGNAL_GROUP_EXIT) return true;
    send_sig(SIGKILL, t, 1);
    return true;
}

bool kill_cgroup(cgroup* c, void*) {
    {
        irq_lock g;
        // Raised before the walk to catch forks in flight. A child committed before this is on the
        // task list and gets the signal; one committed later sees that the number differs from
        // kill_seen and is killed by cgroup_fork_commit.
        c->kill_generation++;
    }
    cgroup_for_each_task(c, true, false, kill_one, nullptr);
    return true;
}

long kill_write(kernfs_file_handle* of, char* buf, size_t n) {
    int v;
    int err = kstrtoint(strim(buf), 0, &v);
    if (err) return err;
    if (v != 1) return -ERANGE;
    cgroup* c = cgroup_lock_live(of->kn);
    if (!c) return -ENOENT;
    // A process may have threads outside a threaded cgroup, and the kill takes whole processes.
    if (cgroup_is_threaded(c)) {
        cgroup_unlock_node(of->kn);
        return -EOPNOTSUPP;
    }
    // The walk raises the generation of every live descendant as well, so a fork needs to compare
    // just its own cgroup's number.
    cgroup_walk_pre(c, kill_cgroup, nullptr);
    cgroup_unlock_node(of->kn);
    return (long)n;
}

int cpu_stat_show(seq_file* sf, cgroup* c) { return cgroup_cpu_stat_show(sf, c); }

// The columns are name, flags, offset of the notification record, seq_show, write, read_u64 and
// write_u64. An offset of 0 means the file has no record, which works because no record is the
// first member of cgroup.
const cgroup_file_type cgroup_base_files[] = {
    {"cgroup.type", CFTYPE_NOT_ON_ROOT, 0, type_show, cgroup_type_write, nullptr, nullptr},
    {"cgroup.procs", CFTYPE_NS_DELEGATABLE, offsetof(cgroup, procs_notify), procs_show, procs_write, nullptr, nullptr},
    {"cgroup.threads", CFTYPE_NS_DELEGATABLE, 0, threads_show, threads_write, nullptr, nullptr},
    {"cgroup.controllers", 0, 0, empty_show, nullptr, nullptr, nullptr},
    {"cgroup.subtree_control", CFTYPE_NS_DELEGATABLE, 0, empty_show, subtree_control_write, nullptr, nullptr},
    {"cgroup.events", CFTYPE_NOT_ON_ROOT, offsetof(cgroup, events_notify), events_show, nullptr, nullptr, nullptr},
    {"cgroup.max.descendants", 0, 0, max_descendants_show, max_descendants_write, nullptr, nullptr},
    {"cgroup.max.depth", 0, 0, max_depth_show, max_depth_write, nullptr, nullptr},
    {"cgroup.stat", 0, 0, stat_show, nullptr, nullptr, nullptr},
    {"cgroup.stat.local", CFTYPE_NOT_ON_ROOT, 0, stat_local_show, nullptr, nullptr, nullptr},
    {"cgroup.freeze", CFTYPE_NOT_ON_ROOT, 0, freeze_show, freeze_write, nullptr, nullptr},
    {"cgroup.kill", CFTYPE_NOT_ON_ROOT, 0, nullptr, kill_write, nullptr, nullptr},
    {"cpu.stat", 0, 0, cpu_stat_show, nullptr, nullptr, nullptr},
    {"cpu.stat.local", 0, 0, empty_show, nullptr, nullptr, nullptr},
};

}  // namespace

// On an error, files made so far are left in place; cgroup_mkdir then removes the whole directory
// node.
int cgroup_add_files(cgroup* c, const cgroup_file_type* files, unsigned count) {
    bool is_root = !c->parent;
    const cred* cr = current_cred();
    for (unsigned i = 0; i < count; i++) {
        const cgroup_file_type* cft = &files[i];
        if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && !is_root) continue;
        if ((cft->flags & CFTYPE_NOT_ON_ROOT) && is_root) continue;
        // The mode follows from the handlers: cgroup.events has just a show function and gets
        // 0444, cgroup.kill just a write and gets 0200, cgroup.procs both and gets 0644.
        u16 mode = 0;
        if (cft->seq_show || cft->read_u64) mode |= 0444;
        if (cft->write || cft->write_u64) mode |= (cft->flags & CFTYPE_WORLD_WRITABLE) ? 0222 : 0200;
        kernfs_node* kn = kernfs_file_create(c->kn, cft->name, mode, cr->fsuid, cr->fsgid, 0, &cgroup_kf_ops,
                                             const_cast<cgroup_file_type*>(cft), nullptr);
        if (IS_ERR(kn)) {
            int err = (int)PTR_ERR(kn);
            pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, err);
            return err;
        }
        if (cft->notify_offset) {
            // The offset leads to the record inside this cgroup. Storing the node there is what
            // switches on cgroup_notify for the file.
            auto* cfile = reinterpret_cast<cgroup_notify_file*>(reinterpret_cast<char*>(c) + cft->notify_offset);
            unsigned long flags;
            spin_lock_irqsave(&cgroup_file_kn_lock, flags);
            cfile->kn = kn;
            spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
        }
    }
    return 0;
}

int cgroup_populate_files(cgroup* c, bool v1) {
    if (v1) return cgroup_v1_files_populate(c);
    return cgroup_add_files(c, cgroup_base_files, ARRAY_SIZE(cgroup_base_files));
}

namespace {

void clear_notify_nodes(cgroup* c) {
    unsigned long flags;
    spin_lock_irqsave(&cgroup_file_kn_lock, flags);
    // Cleared before the timers are deleted: from here on cgroup_notify returns early under the
    // same lock, so it cannot arm a timer again afterwards.
    c->procs_notify.kn = nullptr;
    c->events_notify.kn = nullptr;
    spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
    timer_delete(&c->procs_notify.notify_timer);
    timer_delete(&c->events_notify.notify_timer);
}

void cgroup_struct_init(cgroup* c) {
    INIT_LIST_HEAD(&c->children);
    INIT_LIST_HEAD(&c->sibling);
    INIT_LIST_HEAD(&c->cset_links);
    INIT_LIST_HEAD(&c->pidlists);
    mutex_init(&c->pidlist_mutex);
    c->depth_limit = c->descendant_limit = CGROUP_LIMIT_MAX;
    // A new cgroup is its own domain, which is what cgroup_is_threaded takes as not threaded.
    c->domain_cgroup = c;
    timer_setup(&c->procs_notify.notify_timer, notify_timer_fn, 0);
    timer_setup(&c->events_notify.notify_timer, notify_timer_fn, 0);
}

}  // namespace

// ---- mkdir and rmdir ----

int cgroup_mkdir(kernfs_node* parent_kn, const char* name, u16 mode) {
    // Paths are printed one to a line in cgroup_task_paths_show, and a newline in a name would let
    // it forge extra lines.
    if (strchr(name, '\n')) return -EINVAL;
    cgroup* parent = cgroup_lock_live(parent_kn);
    if (!parent) return -ENODEV;
    int err = -EAGAIN;
    int depth = 0;
    for (cgroup* a = parent; a; a = a->parent, depth++) {
        // Every ancestor has a say. With depth_limit 1 on /a, making /a/b is tested at depth 0 and
        // passes; making /a/b/c reaches /a at depth 1 and fails with -EAGAIN. A limit of 0 forbids
        // children altogether.
        if (a->nr_descendants >= a->descendant_limit || depth >= a->depth_limit) goto out;
    }
    {
        // The variables live in a block of their own because C++ does not let a goto jump forward
        // over initialisations into their scope.
        int level = parent->level + 1;
        // The ancestor array follows the struct in the same allocation: a cgroup at level 2 needs
        // three entries, for the root, its parent and itself. One kfree releases both.
        auto* c = static_cast<cgroup*>(kzalloc(sizeof(cgroup) + (level + 1) * sizeof(cgroup*), GFP_KERNEL));
        err = -ENOMEM;
        if (!c) goto out;
        cgroup_struct_init(c);
        c->ancestors = reinterpret_cast<cgroup**>(c + 1);
        // The base reference, held while the cgroup is online and dropped at the end of
        // cgroup_rmdir.
        c->refs = 1;
        c->parent = parent;
        c->root = parent->root;
        c->level = level;
        for (int i = 0; i < level; i++) c->ancestors[i] = parent->ancestors[i];
        c->ancestors[level] = c;
        c->serial_nr = next_serial_nr++;
        // Just these two flags pass from parent to child; the online state and the freezer flags
        // are not copied here.
        c->flags = parent->flags & (CGRP_NOTIFY_ON_RELEASE | CGRP_CLONE_CHILDREN);
        err = cgroup_stat_alloc(c);
        if (err) {
            kfree(c);
            goto out;
        }
        const cred* cr = current_cred();
        kernfs_node* kn = kernfs_dir_create(parent->kn, name, mode | 0755, cr->fsuid, cr->fsgid, c, nullptr);
        if (IS_ERR(kn)) {
            err = (int)PTR_ERR(kn);
            cgroup_stat_free(c);
            kfree(c);
            goto out;
        }
        c->kn = kn;
        // Keeps the parent's memory for as long as the child exists, even if the child outlives
        // its own removal; cgroup_release_fn gives it back.
        cgroup_get(parent);
        // Has to come before the loop, which reads CGRP_FROZEN to decide whether the ancestors
        // gain a frozen descendant.
        cgroup_freezer_inherit(c, (u64)ktime_get());
        for (cgroup* a = parent; a; a = a->parent) {
            a->nr_descendants++;
            if (c->flags & CGRP_FROZEN) a->freezer.frozen_descendant_count++;
        }
        list_add_tail(&c->sibling, &parent->children);
        c->root->nr_cgrps++;
        c->self_flags |= CSS_ONLINE;
        err = cgroup_populate_files(c, !cgroup_on_dfl(c));
        if (err) {
            c->self_flags &= ~CSS_ONLINE;
            list_del(&c->sibling);
            for (cgroup* a = parent; a; a = a->parent) a->nr_descendants--;
            c->root->nr_cgrps--;
            clear_notify_nodes(c);
            kernfs_node_remove(kn);
            cgroup_stat_free(c);
            kfree(c);
            cgroup_put(parent);
            goto out;
        }
        // Activated last, when the directory has all its files.
        kernfs_activate_subtree(kn);
        err = 0;
    }
out:
    cgroup_unlock_node(parent_kn);
    return err;
}

int cgroup_rmdir(kernfs_node* kn) {
    cgroup* c = cgroup_lock_live(kn);
    // Someone else has removed the cgroup already, which counts as success; the base reference is
    // not dropped a second time.
    if (!c) return 0;
    int err = 0;
    bool busy = cgroup_is_populated(c) || c->nr_populated_csets;
    {
        irq_lock g;
        cgroup_set_link* link;
        list_for_each_entry(link, &c->cset_links, cset_link)
            if (cset_has_tasks(link->cset)) busy = true;
    }
    cgroup* child;
    // Even an empty live child blocks removal; dead ones do not.
    list_for_each_entry(child, &c->children, sibling)
        if (!cgroup_is_dead(child)) busy = true;
    if (busy) {
        err = -EBUSY;
    } else {
        // From here cgroup_lock_live refuses this cgroup, so writers that were waiting for the
        // mutex fail instead of changing it.
        c->self_flags &= ~CSS_ONLINE;
        {
            irq_lock g;
            cgroup_set_link* link;
            // Sets may outlive the removal through dying tasks; the mark stops cset_matches from
            // handing them to new ones.
            list_for_each_entry(link, &c->cset_links, cset_link) link->cset->dead = true;
        }
        clear_notify_nodes(c);
        // Keeps the node for the unlock below and for printing the path of a dying task; the
        // reference goes in cgroup_release_fn.
        kernfs_node_hold(kn);
        cgroup* parent = c->parent;
        if (cgroup_is_threaded(c)) c->domain_cgroup->nr_threaded_children--;
        // Removing /a/b moves one from descendants to dying descendants in both a and the root.
        // The release lowers the dying count later.
        for (cgroup* a = parent; a; a = a->parent) {
            a->nr_descendants--;
            a->nr_dying_descendants++;
            if (c->flags & CGRP_FROZEN) a->freezer.frozen_descendant_count--;
        }
        list_del_init(&c->sibling);
        cgroup_v1_release_check(parent);
        // While the caller's active reference is set aside: removal
        // waits for the node's active users to go.
        kernfs_node_remove(kn);
    }
    cgroup_unlock_node(kn);
    // The last put just queues the release, which takes the mutex for itself. A zombie's set may
    // still hold the cgroup, so the release can come much later.
    if (!err) cgroup_put(c);  // the base reference of the online cgroup
    return err;
}

// ---- process creation and exit ----

void cgroup_task_init(task_struct* t) {
    t->cgroups.cset = &initial_cgroup_set;
    INIT_LIST_HEAD(&t->cgroups.cg_list);
    t->cgroups.frozen = false;
}

namespace {

void link_initial_task(task_struct* t) {
    // Does something just for a task that was started before sets were in use; it joins the
    // initial set with a reference of its own.
    if (t->cgroups.cset) return;
    irq_lock g;
    t->cgroups.cset = &initial_cgroup_set;
    initial_cgroup_set.refcount++;
    INIT_LIST_HEAD(&t->cgroups.cg_list);
    cgroup_cset_move_task(t, nullptr, &initial_cgroup_set, false);
}

// The target cgroup of a creation into a cgroup, by its directory's
// descriptor.
int fork_target_cgroup(clone_request* args, cgroup** out) {
    file* f = fget((unsigned)args->cgroup);
    if (!f) return -EBADF;
    int err = -EBADF;
    bool ours = f->path.dentry && cgroup_sb_is_dfl(f->path.dentry->d_super);
    kernfs_node* kn = ours ? kernfs_node_of_dentry(f->path.dentry) : nullptr;
    // A descriptor of a file inside the directory, or of another file system, ends in -EBADF.
    cgroup* c = kn && kernfs_type(kn) == KERNFS_DIR ? static_cast<cgroup*>(kn->priv) : nullptr;
    if (c && cgroup_sb_is_dfl(f->path.dentry->d_super)) {
        err = cgroup_is_dead(c) ? -ENODEV : 0;
        if (!err) {
            task_cgroup_set* cset = task_cset(current);
            err = cgroup_attach_permission_check(cset->default_cgroup, c, f->path.dentry->d_super, true,
                                                 current_cgroup_ns());
        }
    }
    fput(f);
    // Written on success alone. The caller's cgroup_tree_mutex keeps the cgroup online after the
    // file is put, since removal needs that mutex.
    if (!err) *out = c;
    return err;
}

}  // namespace

extern "C" int cgroup_fork_prepare(task_struct* p, clone_request* args) {
    task_struct* me = current;
    // The list pointer is null until cgroup_root_init has run, so the set-up happens once, at the
    // first fork.
    if (!cgrp_dfl_root.root_list.next) cgroup_init_early();
    link_initial_task(me);
    cgroup_task_init(p);
    // Taken for reading and kept on success until cgroup_fork_commit or cgroup_fork_abort;
    // cgroup_prepared records that it is held.
    down_read(&cgroup_threadgroup_rwsem);
    args->cgroup_prepared = true;
    task_cgroup_set* cset = task_cset(me);
    cgroup* target = cset->default_cgroup;
    if (args->flags & clone_into_cgroup) {
        mutex_lock(&cgroup_tree_mutex);
        int err = fork_target_cgroup(args, &target);
        if (!err && target != cset->default_cgroup) {
            cset = cgroup_set_find_or_create(cset, target);
            if (!cset) err = -ENOMEM;
        } else if (!err) {
            // The target is the parent's own cgroup, so the parent's set is shared and just needs
            // another reference.
            get_cset(cset);
        }
        mutex_unlock(&cgroup_tree_mutex);
        if (err) {
            // Cleared so that a later abort does not release the semaphore or put a set a second
            // time.
            args->cgroup_prepared = false;
            up_read(&cgroup_threadgroup_rwsem);
            return err;
        }
    } else {
        get_cset(cset);
    }
    args->cset = cset;
    args->cgrp = target;
    // Remembered before the child becomes visible; a kill between here and the commit changes the
    // number and is noticed there.
    args->kill_seen = target->kill_generation;
    return 0;
}

void cgroup_fork_commit(task_struct* p, clone_request* args) {
    if (!args->cgroup_prepared) return;
    task_cgroup_set* cset = args->cset;
    cgroup* c = cset->default_cgroup;
    bool kill, freeze;
    {
        irq_lock g;
        p->cgroups.cset = cset;
        // The child joins the task list under the same lock that kill_cgroup takes for its
        // generation, so one of the two sees the other. The reference taken in prepare now belongs
        // to the task.
        cgroup_cset_move_task(p, nullptr, cset, false);
        kill = c->kill_generation != args->kill_seen;
        freeze = c->flags & CGRP_FREEZE;
    }
    // Signals and freezing are held back until the lock is released, and kernel threads get
    // neither.
    if (!(p->process_flags & PF_KTHREAD)) {
        if (freeze) cgroup_freeze_task(p, true);
        if (kill) send_sig(SIGKILL, p, 1);
    }
    args->cgroup_prepared = false;
    up_read(&cgroup_threadgroup_rwsem);
}

void cgroup_fork_abort(task_struct*, clone_request* args) {
    if (!args->cgroup_prepared) return;
    // The child never joined the set, so the reference from prepare is all there is to undo.
    put_cset(args->cset);
    args->cgroup_prepared = false;
    up_read(&cgroup_threadgroup_rwsem);
}

void cgroup_task_exit(task_struct* t) {
    task_cgroup_set* cset = t->cgroups.cset;
    if (!cset) return;
    cgroup* c = cset->default_cgroup;
    bool recompute = false;
    {
        irq_lock g;
        if (!list_empty(&t->cgroups.cg_list)) {
            cgroup_cset_move_task(t, cset, nullptr, false);
            // On the dying list the task no longer counts as populating the cgroup and is skipped
            // by walks, so the cgroup can be removed while a zombie still refers to it.
            list_add_tail(&t->cgroups.cg_list, &cset->dying_tasks);
        }
        if (t->cgroups.frozen) {
            t->cgroups.frozen = false;
            // The flag and the count change together under the lock; a task leaving while marked
            // frozen would otherwise be counted for good.
            c->freezer.frozen_task_count--;
        }
        recompute = c->flags & CGRP_FREEZE;
        if (recompute) cgroup_update_frozen(c);
    }
}

void cgroup_task_release(task_struct* t) {
    task_cgroup_set* cset = t->cgroups.cset;
    if (!cset) return;
    {
        irq_lock g;
        list_del_init(&t->cgroups.cg_list);
        t->cgroups.cset = nullptr;
    }
    // Drops the task's reference after the lock is released, as put_cset takes that lock itself.
    // This may be the last hold on a removed cgroup.
    put_cset(cset);
}

// ---- /proc/<pid>/cgroup ----

int cgroup_task_paths_show(seq_file* m, task_struct* t) {
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int err = 0;
    mutex_lock(&cgroup_tree_mutex);
    cgroup_hierarchy* root;
    list_for_each_entry(root, &cgroup_roots, root_list) {
        if (root == &cgrp_dfl_root && !cgrp_dfl_visible) continue;
        // A line reads like 0::/a/b for the default hierarchy, or 4:name=x:/y for a named one.
        seq_printf(m, "%d:", root->hierarchy_id);
        if (root != &cgrp_dfl_root && root->name[0]) seq_printf(m, "name=%s", root->name);
        seq_putc(m, ':');
        cgroup* c = task_cgroup_on(t, root);
        // An exiting task is shown at the root of other hierarchies, while the default one goes on
        // showing its last cgroup.
        if (root != &cgrp_dfl_root && (t->process_flags & PF_EXITING)) {
            seq_puts(m, "/");
        } else {
            int n = cgroup_path_ns(c, buf, 4096, current_cgroup_ns());
            // A result as large as the buffer means the path was cut, and the listing stops with
            // an error rather than show part of it. A negative result is printed as the root
            // instead.
            if (n >= 4096) {
                err = -ENAMETOOLONG;
                break;
            }
            seq_puts(m, n < 0 ? "/" : buf);
        }
        // Possible because a dying task keeps its set, and through it the removed cgroup, until it
        // is released.
        if (root == &cgrp_dfl_root && cgroup_is_dead(c))
            seq_puts(m, " (deleted)\n");
        else
            seq_putc(m, '\n');
    }
    mutex_unlock(&cgroup_tree_mutex);
    kfree(buf);
    return err;
}

// ---- start-up ----

namespace {

ssize_t delegate_show(kobject*, kobj_attribute*, char* buf) {
    size_t len = 0;
    for (const cgroup_file_type& cft : cgroup_base_files)
        if (cft.flags & CFTYPE_NS_DELEGATABLE) len += snprintf(buf + len, 4096 - len, "%s\n", cft.name);
    return (ssize_t)min(len, (size_t)4096);
}

ssize_t features_show(kobject*, kobj_attribute*, char* buf) {
    return snprintf(buf, 4096,
                    "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n"
                    "memory_hugetlb_accounting\npids_localevents\n");
}

kobj_attribute cgroup_delegate_attr = {{"delegate", 0444}, delegate_show, nullptr};
kobj_attribute cgroup_features_attr = {{"features", 0444}, features_show, nullptr};
sysfs_attribute* cgroup_sysfs_attrs[] = {&cgroup_delegate_attr.attr, &cgroup_features_attr.attr, nullptr};
const sysfs_attr_group cgroup_sysfs_attr_group = {.name = "cgroup", .attrs = cgroup_sysfs_attrs};

}  // namespace

// Sets up a root cgroup inside its hierarchy, online from the start and free of reference
// counting. The caller supplies a one-entry ancestor array and zeroed memory, since level and
// parent are not written here.
void cgroup_root_init(cgroup_hierarchy* root, cgroup** ancestors) {
    cgroup* c = &root->cgrp;
    cgroup_struct_init(c);
    c->self_flags = CSS_NO_REF | CSS_ONLINE;
    c->root = root;
    c->ancestors = ancestors;
    ancestors[0] = c;
    root->nr_cgrps = 1;
    INIT_LIST_HEAD(&root->root_list);
}

int cgroup_core_init() {
    cgroup_offline_wq = alloc_workqueue("cgroup_offline", 0, 1);
    cgroup_release_wq = alloc_workqueue("cgroup_release", 0, 1);
    cgroup_free_wq = alloc_workqueue("cgroup_free", 0, 1);
    cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
    // cgroup_put queues releases without checking the queue, so the boot stops here if one could
    // not be made.
    BUG_ON(!cgroup_offline_wq || !cgroup_release_wq || !cgroup_free_wq || !cgroup_pidlist_destroy_wq);
    return 0;
}
core_initcall(cgroup_core_init);

// The default hierarchy and the initial set, before the first fork.
void cgroup_init_early() {
    // Must come first: it empties the lists that the links below are added to, and sets root_list,
    // which tells cgroup_fork_prepare that this has run.
    cgroup_root_init(&cgrp_dfl_root, dfl_root_ancestors);
    cgrp_dfl_root.hierarchy_id = 0;
    list_add(&cgrp_dfl_root.root_list, &cgroup_roots);
    cset_init(&initial_cgroup_set);
    initial_cgroup_set.refcount = 1;
    initial_dfl_link.cset = &initial_cgroup_set;
    // Linked by hand in place of link_cset, which would allocate. The root needs no reference, so
    // none is taken.
    initial_dfl_link.cgrp = &cgrp_dfl_root.cgrp;
    list_add(&initial_dfl_link.cgrp_link, &initial_cgroup_set.cgrp_links);
    list_add(&initial_dfl_link.cset_link, &cgrp_dfl_root.cgrp.cset_links);
    initial_cgroup_set.default_cgroup = &cgrp_dfl_root.cgrp;
    list_add(&initial_cgroup_set.hlist, &css_sets);
    cgroup_stat_alloc(&cgrp_dfl_root.cgrp);
}

int cgroup_sysfs_init() { return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group); }
late_initcall(cgroup_sysfs_init);
