// Namespace ids and the three ordered indexes of live namespaces: all of
// them, those of one type, and those a user namespace owns.
#include <orvex/kernel_calls.h>
#include <orvex/atomic64.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/pid.h>
#include <orvex/utsname.h>
#include <orvex/ns_common.h>
#include <orvex/nsfs.h>
#include <orvex/nsproxy.h>
#include <orvex/pid_namespace.h>
#include <orvex/proc_ns.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

// Gives namespaces their ids and keeps them findable by id. Each namespace can sit in three
// indexes at once, each a red-black tree for lookup paired with a list in the same order for
// walking. Writers bracket their changes with a sequence counter, and tree_find repeats a failed
// search if the counter moved. A separate active count, passed up the chain of owners, decides
// which namespaces sys_list_namespaces shows, and that call walks one index in batches.
static atomic64_t ns_id_counter = ATOMIC64_INIT(9);
// Odd while a change is under way and even otherwise, so a reader can tell both that it must wait
// and that something changed since it began.
static unsigned int ns_tree_seq;
static ns_tree ns_tree_all = {{nullptr}, LIST_HEAD_INIT(ns_tree_all.list)};

#define NS_TYPES 8
// Position i here belongs to ns_type_trees[i], so the two arrays must be extended together along
// with NS_TYPES.
static const u32 ns_type_flags[NS_TYPES] = {clone_new_ipc_ns,    clone_new_uts_ns,  clone_new_user_ns, clone_new_pid_ns,
                                            clone_new_cgroup_ns, clone_new_time_ns, clone_new_net_ns,  clone_new_mount_ns};
static ns_tree ns_type_trees[NS_TYPES] = {
    {{nullptr}, LIST_HEAD_INIT(ns_type_trees[0].list)}, {{nullptr}, LIST_HEAD_INIT(ns_type_trees[1].list)},
    {{nullptr}, LIST_HEAD_INIT(ns_type_trees[2].list)}, {{nullptr}, LIST_HEAD_INIT(ns_type_trees[3].list)},
    {{nullptr}, LIST_HEAD_INIT(ns_type_trees[4].list)}, {{nullptr}, LIST_HEAD_INIT(ns_type_trees[5].list)},
    {{nullptr}, LIST_HEAD_INIT(ns_type_trees[6].list)}, {{nullptr}, LIST_HEAD_INIT(ns_type_trees[7].list)}};

// Matches exactly one type; a combination of flags or an unknown type gives null, which callers
// have to handle.
static ns_tree* ns_tree_of_type(u32 type) {
    for (int i = 0; i < NS_TYPES; i++)
        if (ns_type_flags[i] == type) return &ns_type_trees[i];
    return nullptr;
}

// Leaves the namespace outside every index and with id 0. An inum of 0 asks for one to be
// allocated; if that fails the error is returned and there is nothing to undo.
extern "C" int ns_common_setup(ns_common* ns, u32 type, const ns_operations* ops, unsigned int inum) {
    refcount_set(&ns->count, 1);
    ns->ns_type = type;
    ns->stashed = nullptr;
    ns->ops = ops;
    ns->ns_id = 0;
    // Cleared nodes mark the namespace as not inserted, which tree_erase tests for.
    RB_CLEAR_NODE(&ns->in_all.node);
    RB_CLEAR_NODE(&ns->in_type.node);
    RB_CLEAR_NODE(&ns->in_owner.node);
    INIT_LIST_HEAD(&ns->in_all.entry);
    INIT_LIST_HEAD(&ns->in_type.entry);
    INIT_LIST_HEAD(&ns->in_owner.entry);
    ns->owned.root.rb_node = nullptr;
    INIT_LIST_HEAD(&ns->owned.list);
    if (!inum) {
        int err = proc_alloc_inum(&inum);
        if (err) return err;
    }
    ns->inum = inum;
    // Namespaces with an inode number in the fixed initial range start active. Others start at 0
    // and count as active only once ns_active_ref_take_chain has reached them.
    atomic_set(&ns->active, inum >= PROC_MNT_INIT_INO && inum <= PROC_IPC_INIT_INO ? 1 : 0);
    return 0;
}

// Must run before ns_tree_insert, since the id is the sort key. A nonzero id is used as given;
// zero takes the next from the counter, which starts at 9, so the first one handed out is 10.
extern "C" void ns_common_assign_id(ns_common* ns, u64 id) {
    ns->ns_id = id ? id : (u64)generic_atomic64_add_return(1, &ns_id_counter);
}

extern "C" void ns_common_release_inum(ns_common* ns) { proc_free_inum(ns->inum); }

// Preemption stays off until ns_tree_write_end, so on this CPU no reader can run and spin on an
// odd counter while the writer is suspended.
extern "C" void ns_tree_write_begin() {
    preempt_disable();
    WRITE_ONCE(ns_tree_seq, ns_tree_seq + 1);
    barrier();
}
extern "C" void ns_tree_write_end() {
    barrier();
    WRITE_ONCE(ns_tree_seq, ns_tree_seq + 1);
    preempt_enable();
}

// The namespace of a link, given which membership the link is.
static ns_common* ns_of(rb_tree_node* node, size_t link_offset) {
    return (ns_common*)((char*)node - link_offset - __builtin_offsetof(ns_tree_link, node));
}

// Descends by id and remembers the last node where it turned left, which is the one with the
// smallest larger id. Putting the list entry just before that node keeps list and tree in the same
// order. With 10, 20 and 30 present, 25 goes right at 20 and left at 30, so it is linked before
// 30; 40 finds no successor and goes to the end.
static void tree_insert(ns_tree* tree, ns_common* ns, size_t link_offset) {
    ns_tree_link* link = (ns_tree_link*)((char*)ns + link_offset);
    rb_tree_node** p = &tree->root.rb_node;
    rb_tree_node* parent = nullptr;
    rb_tree_node* successor = nullptr;
    while (*p) {
        parent = *p;
        if (ns->ns_id < ns_of(parent, link_offset)->ns_id) {
            successor = parent;
            p = &parent->rb_left;
        } else {
            p = &parent->rb_right;
        }
    }
    rb_link_node(&link->node, parent, p);
    rb_insert_color(&link->node, &tree->root);
    if (successor) {
        ns_tree_link* s = (ns_tree_link*)((char*)ns_of(successor, link_offset) + link_offset);
        list_add_tail(&link->entry, &s->entry);
    } else {
        list_add_tail(&link->entry, &tree->list);
    }
}

static void tree_erase(ns_tree* tree, ns_common* ns, size_t link_offset) {
    ns_tree_link* link = (ns_tree_link*)((char*)ns + link_offset);
    // Erasing a namespace that is not in this tree does nothing, so ns_tree_erase may be called
    // for one that was never inserted.
    if (RB_EMPTY_NODE(&link->node)) return;
    rb_erase(&link->node, &tree->root);
    RB_CLEAR_NODE(&link->node);
    list_del_init(&link->entry);
}

#define OFF_ALL __builtin_offsetof(ns_common, in_all)
#define OFF_TYPE __builtin_offsetof(ns_common, in_type)
#define OFF_OWNER __builtin_offsetof(ns_common, in_owner)

// Gives null for a namespace without an owner and also for one owned by init_user_ns, because
// ns_owner_common reports that owner as null. Such namespaces are found only in the other two
// indexes.
static ns_tree* owner_tree(ns_common* ns) {
    ns_common* owner = ns->ops && ns->ops->owner ? ns_owner_common(ns) : nullptr;
    return owner ? &owner->owned : nullptr;
}

extern "C" void ns_tree_insert(ns_common* ns) {
    ns_tree_write_begin();
    if (ns_tree* t = ns_tree_of_type(ns->ns_type)) tree_insert(t, ns, OFF_TYPE);
    tree_insert(&ns_tree_all, ns, OFF_ALL);
    if (ns_tree* o = owner_tree(ns)) tree_insert(o, ns, OFF_OWNER);
    ns_tree_write_end();
}

extern "C" void ns_tree_erase(ns_common* ns) {
    ns_tree_write_begin();
    if (ns_tree* t = ns_tree_of_type(ns->ns_type)) tree_erase(t, ns, OFF_TYPE);
    tree_erase(&ns_tree_all, ns, OFF_ALL);
    // The owner is looked up again here, so it has to be the same one, and still alive, as when
    // the namespace was inserted.
    if (ns_tree* o = owner_tree(ns)) tree_erase(o, ns, OFF_OWNER);
    ns_tree_write_end();
}

// Finds the exact id or, with next_above, the smallest id strictly greater. Among 10, 20 and 30,
// asking above 20 gives 30 and above 30 gives null. No reference is taken, so the caller must keep
// the result from going away.
static ns_common* tree_find(ns_tree* tree, u64 id, size_t off, bool next_above) {
    for (;;) {
        unsigned seq;
        while ((seq = READ_ONCE(ns_tree_seq)) & 1) barrier();
        barrier();
        rb_tree_node* n = READ_ONCE(tree->root.rb_node);
        ns_common* found = nullptr;
        while (n) {
            ns_common* ns = ns_of(n, off);
            if (next_above) {
                if (ns->ns_id > id) {
                    // This one qualifies, but a smaller id that also qualifies can only be to the
                    // left.
                    found = ns;
                    n = n->rb_left;
                } else {
                    n = n->rb_right;
                }
            } else if (id < ns->ns_id) {
                n = n->rb_left;
            } else if (id > ns->ns_id) {
                n = n->rb_right;
            } else {
                found = ns;
                break;
            }
        }
        barrier();
        // A miss counts only if no writer ran during the descent, since rebalancing can hide a
        // node that is present; otherwise the search starts again.
        if (found || READ_ONCE(ns_tree_seq) == seq) return found;
    }
}

extern "C" ns_common* ns_tree_lookup_in_type(u64 id, u32 type) {
    ns_tree* t = ns_tree_of_type(type);
    return t ? tree_find(t, id, OFF_TYPE, false) : nullptr;
}

extern "C" ns_common* ns_tree_lookup(u64 id, u32 type) {
    if (type) return ns_tree_lookup_in_type(id, type);
    return tree_find(&ns_tree_all, id, OFF_ALL, false);
}

// Steps along the list of the same type and returns -ENOENT as an error pointer at either end,
// never null. The namespace passed in must still be in its type index.
extern "C" ns_common* ns_tree_adjacent(ns_common* ns, bool previous) {
    ns_tree* t = ns_tree_of_type(ns->ns_type);
    if (!t) return (ns_common*)ERR_PTR(-ENOENT);
    list_head* e = previous ? ns->in_type.entry.prev : ns->in_type.entry.next;
    if (e == &t->list) return (ns_common*)ERR_PTR(-ENOENT);
    return container_of(e, ns_common, in_type.entry);
}

extern "C" ns_common* ns_owner_common(ns_common* ns) {
    if (!ns->ops || !ns->ops->owner) return nullptr;
    user_namespace* owner = ns->ops->owner(ns);
    if (!owner || owner == &init_user_ns) return nullptr;
    return &owner->ns;
}

// Only the step from 0 to 1 moves on to the owner, so an owner counts each active child once,
// however many tasks use that child. With a namespace and its owner both at 0, the first take
// makes both 1; a second makes the child 2 and stops there.
extern "C" void ns_active_ref_take_chain(ns_common* ns) {
    while (ns && !ns_is_initial(ns)) {
        if (atomic_fetch_add(1, &ns->active) != 0) break;
        ns = ns_owner_common(ns);
    }
}

// The mirror image: only the step from 1 to 0 goes on to the owner. Each drop has to match an
// earlier take, or the owner would become inactive too early.
extern "C" void ns_active_ref_drop_chain(ns_common* ns) {
    while (ns && !ns_is_initial(ns)) {
        if (atomic_fetch_add(-1, &ns->active) != 1) break;
        ns = ns_owner_common(ns);
    }
}

// Initial namespaces are not counted here, and ns_ref_put skips them likewise, so the two must be
// used as a pair.
extern "C" bool ns_ref_get_not_zero(ns_common* ns) {
    if (ns_is_initial(ns)) return true;
    return refcount_inc_not_zero(&ns->count);
}

static void ns_ref_put(ns_common* ns) {
    if (ns_is_initial(ns) || !ns->ops || !ns->ops->put) return;
    ns->ops->put(ns);
}

struct ns_list_request {
    u32 size;
    u32 spare;
    u64 ns_id;
    u32 ns_type;
    u32 spare2;
    u64 user_ns_id;
};
// The size is part of the system call's interface: the code below copies 32 bytes and treats
// whatever follows as an extension.
static_assert(sizeof(ns_list_request) == 32);

extern "C" long sys_list_namespaces(user_ptr<const void> ureq, user_ptr<u64> ids, unsigned long count, unsigned int flags) {
    if (flags) return -EINVAL;
    // The bound also keeps count * sizeof(u64) at 8,000,000 or less, so it cannot overflow a
    // 32-bit long.
    if (count > 1000000) return -EOVERFLOW;
    if (!access_ok(ids, count * sizeof(u64)) || !access_ok(ureq, 32)) return -EFAULT;
    u32 size;
    if (copy_from_user(&size, ureq, 4)) return -EFAULT;
    if (size > 4096) return -E2BIG;
    if (size < 32) return -EINVAL;
    // A longer request is accepted if the part unknown here is all zero. With a size of 40, bytes
    // 32 to 39 are read, and a nonzero one gives -E2BIG.
    for (u32 i = 32; i < size; i++) {
        u8 b;
        if (copy_from_user(&b, user_ptr_cast<const u8>(ureq) + i, 1)) return -EFAULT;
        if (b) return -E2BIG;
    }
    ns_list_request req;
    if (copy_from_user(&req, ureq, 32)) return -EFAULT;
    if (req.spare) return -EINVAL;
    if (req.ns_type & 0x81FDFF7Fu) return -EOPNOTSUPP;

    ns_tree* tree;
    size_t off;
    ns_common* owner = nullptr;
    if (req.user_ns_id) {
        if (req.user_ns_id == ~0ull) owner = &current_user_ns()->ns;
        else owner = ns_tree_lookup_in_type(req.user_ns_id, clone_new_user_ns);
        // The reference keeps the owner, and with it the tree being walked, in place until the
        // end, including the times when preemption is on.
        if (!owner || !atomic_read(&owner->active) || !ns_ref_get_not_zero(owner)) return -EINVAL;
        // Nothing is indexed under init_user_ns, so for it the walk uses the index of all
        // namespaces.
        tree = owner == &init_user_ns.ns ? &ns_tree_all : &owner->owned;
        off = owner == &init_user_ns.ns ? OFF_ALL : OFF_OWNER;
    } else if (req.ns_type && !(req.ns_type & (req.ns_type - 1))) {
        tree = ns_tree_of_type(req.ns_type);
        off = OFF_TYPE;
    } else {
        tree = &ns_tree_all;
        off = OFF_ALL;
    }

    // The walk runs with preemption off, which keeps the listed namespaces
    // in place but lets no page fault be served: the identifiers are taken
    // a batch at a time and copied out with preemption on, and the walk
    // resumes after the last one taken.
    long result = 0;
    bool admin = current_is_init_ns_admin();
    unsigned long stored = 0;
    u64 after = 0;
    for (bool start = true;; start = false) {
        u64 batch[32];
        unsigned taken = 0;
        list_head* e = nullptr;
        preempt_disable();
        if (start && req.ns_id) {
            // The given id is where an earlier listing stopped, so the walk starts strictly above
            // it, and the id itself need not exist any more.
            ns_common* first = tree_find(tree, req.ns_id, off, true);
            if (!first || !atomic_read(&first->active)) {
                preempt_enable();
                result = -ENOENT;
                break;
            }
            e = &((ns_tree_link*)((char*)first + off))->entry;
        } else if (start) {
            e = tree->list.next;
        } else if (ns_common* next = tree_find(tree, after, off, true)) {
            e = &((ns_tree_link*)((char*)next + off))->entry;
        } else {
            e = &tree->list;
        }
        for (; e != &tree->list && stored + taken < count && taken < ARRAY_SIZE(batch); e = e->next) {
            ns_common* ns = (ns_common*)((char*)e - off - __builtin_offsetof(ns_tree_link, entry));
            if (req.ns_type && !(req.ns_type & ns->ns_type)) continue;
            if (!atomic_read(&ns->active)) continue;
            // Callers other than an administrator in the initial pid namespace see only the
            // namespaces they are in themselves.
            if (!admin && !ns_is_current(ns)) continue;
            // A namespace whose count has already reached zero is being torn down and is left out.
            // The reference is only a test, as just the id is kept.
            if (!ns_ref_get_not_zero(ns)) continue;
            batch[taken++] = ns->ns_id;
            ns_ref_put(ns);
        }
        // If neither holds, the loop stopped on a full batch, so taken is 32 and the id to resume
        // from has been set. With a count of 50 and enough matches, the passes take 32 and then
        // 18. A count of 0 finishes at once with a result of 0.
        bool done = e == &tree->list || stored + taken >= count;
        preempt_enable();
        if (taken) after = batch[taken - 1];
        if (copy_to_user(ids + stored, batch, taken * sizeof(u64))) {
            // A fault in a later batch returns -EFAULT even though earlier batches are already in
            // the caller's array.
            result = -EFAULT;
            break;
        }
        stored += taken;
        result = (long)stored;
        if (done) break;
    }
    if (owner) ns_ref_put(owner);
    return result;
}
