// Generic netlink: the family registry with ids and multicast groups, the
// per-namespace kernel socket and its request dispatch, and the control
// family "nlctrl" that resolves names and describes policies.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/genetlink.h>
#include <orvex/idr.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/umh.h>
#include <orvex/wait.h>

#include "af_netlink.h"

// Every registered family in id order.
#define genl_for_each_family(f, id) \
    for (id = 0; ((f) = (genl_family_record*)idr_get_next(&genl_fam_idr, &(id))) != nullptr; id += 1)

namespace {

// Held over changes to the family table, and also around the callbacks of families that do not set
// parallel_ops, so two of their handlers do not run at once. Where both locks are needed, cb_lock
// is taken first.
DEFINE_MUTEX(genl_mutex);
// Request processing, group joins and leaves, and socket release hold this for reading;
// registering and unregistering a family hold it for writing. A family found by a request
// therefore stays in the table until that request has been handled.
DECLARE_RWSEM(cb_lock);
// Maps family id to family record. Entries are added and removed with both cb_lock (for writing)
// and genl_mutex held, so holding either lock is enough for a lookup.
DEFINE_IDR(genl_fam_idr);
// Socket releases that have begun and not yet ended. genl_unregister_family waits for zero before
// it frees the private data of the family's sockets.
int genl_sk_destructing_cnt;
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

// Used multicast ids: 0 and 1 reserved, 16-18 for the fixed families.
unsigned long mc_group_start = 0x70003;
// Points at the static word above until the first growth, then at a heap array.
// genl_allocate_reserve_groups compares the two so that it does not kfree the static word.
unsigned long* mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

// One private datum of a socket for a family.
struct genl_sk_priv {
    // Singly linked, with new nodes put at the head by genl_socket_private. There is at most one
    // node per socket in a family's list.
    genl_sk_priv* next;
    struct sock* sk;
    void* data;
};
// The list head hung on family->sock_privs. It exists while a family with a non-zero
// sock_priv_size is registered; the lock covers the links, while the data behind a node is built
// and destroyed outside it.
struct genl_sk_priv_store {
    spinlock_t lock;
    genl_sk_priv* head;
};

const nla_policy_entry genl_policy_reject_all[] = {{NLA_REJECT, 0, 0, {}}};

// A word holds 32 ids: id 17 is bit 17 of word 0, id 40 is bit 8 of word 1. There is no range
// check, so the caller must keep id below mc_groups_longs * 32.
bool mc_test(unsigned id) { return mc_groups[id / 32] & (1ul << (id % 32)); }
void mc_set(unsigned id, bool on) {
    if (on)
        mc_groups[id / 32] |= 1ul << (id % 32);
    else
        mc_groups[id / 32] &= ~(1ul << (id % 32));
}

// Builds the split form of one full operation for one kind. Starting from a zeroed record means a
// handler the family did not supply reads as null, and the hooks of the other kind stay null too:
// a do gets pre_doit and post_doit, a dump gets start and done.
void genl_op_from_full(const genl_family_record* family, unsigned i, genl_split_ops* op, u8 kind) {
    const genl_ops* o = &family->ops[i];
    memset(op, 0, sizeof(*op));
    if (kind == GENL_CMD_CAP_DO) {
        op->pre_doit = family->pre_doit;
        op->doit = o->doit;
        op->post_doit = family->post_doit;
    } else {
        op->start = o->start;
        op->dumpit = o->dumpit;
        op->done = o->done;
    }
    op->policy = o->policy;
    op->maxattr = o->maxattr;
    // The family-wide policy is a fallback for an operation that sets neither field. An operation
    // with a maxattr and no policy keeps its own pair, so the two values always come from the same
    // place.
    if (!op->policy && !op->maxattr) {
        op->policy = family->policy;
        op->maxattr = family->maxattr;
    }
    op->cmd = o->cmd;
    op->internal_flags = o->internal_flags;
    op->flags = o->flags;
    op->validate = o->validate;
}

// Small operations have no policy of their own, so the family's is used without a test, and a dump
// built from one has null start and done hooks.
void genl_op_from_small(const genl_family_record* family, unsigned i, genl_split_ops* op, u8 kind) {
    const genl_small_ops* o = &family->small_ops[i];
    memset(op, 0, sizeof(*op));
    if (kind == GENL_CMD_CAP_DO) {
        op->pre_doit = family->pre_doit;
        op->doit = o->doit;
        op->post_doit = family->post_doit;
    } else {
        op->dumpit = o->dumpit;
    }
    op->policy = family->policy;
    op->maxattr = family->maxattr;
    op->cmd = o->cmd;
    op->internal_flags = o->internal_flags;
    op->flags = o->flags;
    op->validate = o->validate;
}

// The operation of (command, kind): 0, or -ENOENT with an empty record.
int genl_get_cmd(u8 cmd, u8 kind, const genl_family_record* family, genl_split_ops* op) {
    // The tables are tried in the order full, small, split, and the first match ends the search.
    // Full and small entries match on the command number alone, so an entry lacking the wanted
    // handler ends in -ENOENT below rather than in a look at the later tables.
    bool found = false;
    for (unsigned i = 0; i < family->n_ops && !found; i++)
        if (family->ops[i].cmd == cmd) {
            genl_op_from_full(family, i, op, kind);
            found = true;
        }
    for (unsigned i = 0; i < family->n_small_ops && !found; i++)
        if (family->small_ops[i].cmd == cmd) {
            genl_op_from_small(family, i, op, kind);
            found = true;
        }
    // A split record serves one kind, so the kind bit is part of the match. For a command with a
    // do and a dump record, the dump request passes over the first and takes the second.
    for (unsigned i = 0; i < family->n_split_ops && !found; i++)
        if (family->split_ops[i].cmd == cmd && (family->split_ops[i].flags & kind)) {
            *op = family->split_ops[i];
            found = true;
        }
    if (!found || (kind == GENL_CMD_CAP_DO ? !op->doit : !op->dumpit)) {
        // Callers such as ctrl_dumppolicy ignore the return value and look at op->policy instead,
        // so a failed lookup has to leave every field null.
        memset(op, 0, sizeof(*op));
        return -ENOENT;
    }
    // With maxattr at 0, genl_family_rcv_msg_attrs_parse returns without looking at the
    // attributes, which is how a dump opts out of parsing.
    if (kind == GENL_CMD_CAP_DUMP && (op->validate & GENL_DONT_VALIDATE_DUMP)) {
        op->policy = nullptr;
        op->maxattr = 0;
    }
    if (!op->policy && op->cmd >= family->resv_start_op) {
        op->policy = genl_policy_reject_all;
        op->maxattr = 1;
    }
    // Full and small entries are matched without looking at a kind bit, so it is added here and
    // the result carries it whichever table it came from.
    op->flags |= kind;
    return 0;
}

// Iteration over a family's commands: full, small, then split operations,
// a split do form and its dump form counting as one entry.
struct genl_op_iter {
    const genl_family_record* family;
    genl_split_ops doit, dumpit;
    int cmd_idx;
    // Number for the next nested attribute in ctrl_fill_info, which advances it itself.
    // genl_op_iter_next leaves it alone.
    int entry_idx;
    u32 cmd;
    u8 flags;
};

void genl_op_iter_init(const genl_family_record* family, genl_op_iter* it) {
    it->family = family;
    it->cmd_idx = 0;
    it->entry_idx = 1;
}

// Loads the next command into doit and dumpit and returns false once cmd_idx has passed the three
// tables. A half that the command lacks is zeroed. cmd_idx counts records, not commands, so a
// split pair moves it by two.
bool genl_op_iter_next(genl_op_iter* it) {
    const genl_family_record* f = it->family;
    int idx = it->cmd_idx;
    memset(&it->doit, 0, sizeof(it->doit));
    memset(&it->dumpit, 0, sizeof(it->dumpit));
    if (idx < f->n_ops) {
        genl_op_from_full(f, (unsigned)idx, &it->doit, GENL_CMD_CAP_DO);
        genl_op_from_full(f, (unsigned)idx, &it->dumpit, GENL_CMD_CAP_DUMP);
        // A half without its handler is wiped whole, policy included, so users of the iterator can
        // test the policy pointer alone. If both halves are wiped, flags ends up 0, which
        // genl_validate_ops rejects.
        if (!it->doit.doit) memset(&it->doit, 0, sizeof(it->doit));
        else it->doit.flags |= GENL_CMD_CAP_DO;
        if (!it->dumpit.dumpit) memset(&it->dumpit, 0, sizeof(it->dumpit));
        else it->dumpit.flags |= GENL_CMD_CAP_DUMP;
        it->cmd_idx++;
    } else if (idx < f->n_ops + f->n_small_ops) {
        genl_op_from_small(f, (unsigned)(idx - f->n_ops), &it->doit, GENL_CMD_CAP_DO);
        genl_op_from_small(f, (unsigned)(idx - f->n_ops), &it->dumpit, GENL_CMD_CAP_DUMP);
        if (!it->doit.doit) memset(&it->doit, 0, sizeof(it->doit));
        else it->doit.flags |= GENL_CMD_CAP_DO;
        if (!it->dumpit.dumpit) memset(&it->dumpit, 0, sizeof(it->dumpit));
        else it->dumpit.flags |= GENL_CMD_CAP_DUMP;
        it->cmd_idx++;
    } else if (idx < f->n_ops + f->n_small_ops + f->n_split_ops) {
        // Index within the split table. With 2 full and 1 small operations, cmd_idx 3 is split
        // record 0.
        int s = idx - f->n_ops - f->n_small_ops;
        const genl_split_ops* op = &f->split_ops[s];
        if (op->flags & GENL_CMD_CAP_DO) {
            it->doit = *op;
            it->cmd_idx++;
            // A dump record is folded into the do record before it only if it follows directly and
            // has the same command. In the order dump, do, the two would come out as separate
            // entries with one command number, which genl_validate_ops refuses as a duplicate.
            if (s + 1 < f->n_split_ops && f->split_ops[s + 1].cmd == op->cmd &&
                (f->split_ops[s + 1].flags & GENL_CMD_CAP_DUMP)) {
                it->dumpit = f->split_ops[s + 1];
                it->cmd_idx++;
            }
        } else {
            it->dumpit = *op;
            it->cmd_idx++;
        }
    } else {
        return false;
    }
    // Each half holds either the same command or 0, so OR gives the number in all cases: 3 | 0 and
    // 3 | 3 are both 3.
    it->cmd = (u32)it->doit.cmd | it->dumpit.cmd;
    it->flags = it->doit.flags | it->dumpit.flags;
    return true;
}

// A linear search by exact name. The callers hold genl_mutex, and the record returned can be
// relied on only while they, or cb_lock, keep unregistration out.
genl_family_record* genl_family_find_byname(const char* name) {
    genl_family_record* f;
    int id;
    genl_for_each_family(f, id) if (!strcmp(f->name, name)) return f;
    return nullptr;
}

genl_family_record* genl_family_find_byid(unsigned id) { return (genl_family_record*)idr_find(&genl_fam_idr, id); }

// Checks a family's tables before any lock is taken. It refuses a count without a table, commands
// with no handler, duplicate commands and badly ordered split records, because genl_get_cmd and
// the iterator depend on these rules without testing them again.
int genl_validate_ops(const genl_family_record* family) {
    if ((family->n_ops && !family->ops) || (family->n_small_ops && !family->small_ops) ||
        (family->n_split_ops && !family->split_ops)) {
        WARN_ON(1);
        return -EINVAL;
    }
    genl_op_iter a;
    genl_op_iter_init(family, &a);
    while (genl_op_iter_next(&a)) {
        if (!(a.flags & (GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP))) return -EINVAL;
        // The validate bits are opt-outs from attribute checking, and commands from resv_start_op
        // on may not use them.
        if (a.cmd >= family->resv_start_op && (a.doit.validate || a.dumpit.validate)) {
            WARN_ON(1);
            return -EINVAL;
        }
        // The copy continues from the entry after a, so each pair of commands is compared once.
        // The iterator holds no resources, which makes a plain copy enough.
        genl_op_iter b = a;
        while (genl_op_iter_next(&b))
            if (b.cmd == a.cmd) return -EINVAL;
    }
    for (int i = 0; i < family->n_split_ops; i++) {
        const genl_split_ops* op = &family->split_ops[i];
        bool d = op->flags & GENL_CMD_CAP_DO, u = op->flags & GENL_CMD_CAP_DUMP;
        // Equal means that the record claims both kinds or neither; a split record must be exactly
        // one.
        if (d == u) {
            WARN_ON(1);
            return -EINVAL;
        }
        if (i) {
            const genl_split_ops* prev = &family->split_ops[i - 1];
            if (prev->cmd > op->cmd) {
                WARN_ON(1);
                return -EINVAL;
            }
            // Two neighbours with one command must be a do followed by its dump, with matching
            // flags apart from the kind. A third record of the same command fails here because the
            // one before it is not a do.
            if (prev->cmd == op->cmd &&
                (prev->internal_flags != op->internal_flags ||
                 (prev->flags & ~0x6) != (op->flags & ~0x6) || !(prev->flags & GENL_CMD_CAP_DO) || !u)) {
                WARN_ON(1);
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Finds n_groups consecutive free ids, marks them used and returns the first, growing the bitmap
// if the run does not fit. With the starting bitmap, 3 groups get ids 2 to 4. For 15 groups the
// run from 2 hits 16, the search resumes at 19, and 19 + 15 = 34 exceeds 32, so one word is added
// and ids 19 to 33 are taken.
int genl_allocate_reserve_groups(int n_groups, int* first_id) {
    unsigned total_bits = (unsigned)mc_groups_longs * 32;
    unsigned id = 0;
    for (;;) {
        while (id < total_bits && mc_test(id)) id++;
        bool fits = true;
        unsigned i;
        for (i = id; i < id + (unsigned)n_groups && i < total_bits; i++)
            if (mc_test(i)) {
                fits = false;
                break;
            }
        if (!fits) {
            // Bit i is taken, so no run starting at or before i can work, and the search jumps
            // past it.
            id = i + 1;
            continue;
        }
        // The free run reaches the end of the bitmap but is too short. The added words come zeroed
        // from kzalloc, and the retry from the same id then finds the rest of the run there.
        if (id + (unsigned)n_groups > total_bits) {
            unsigned long add = ((unsigned)n_groups + 31) / 32;
            unsigned long* n = (unsigned long*)kzalloc((mc_groups_longs + add) * sizeof(unsigned long), GFP_KERNEL);
            if (!n) return -ENOMEM;
            memcpy(n, mc_groups, mc_groups_longs * sizeof(unsigned long));
            if (mc_groups != &mc_group_start) kfree(mc_groups);
            mc_groups = n;
            mc_groups_longs += add;
            total_bits = (unsigned)mc_groups_longs * 32;
            continue;
        }
        for (i = id; i < id + (unsigned)n_groups; i++) mc_set(i, true);
        *first_id = (int)id;
        return 0;
    }
}

// Checks the group names, picks the ids and widens the kernel socket's group range to the size of
// the bitmap. It must run after family->id is set, because the fixed families are recognised by
// it.
int genl_validate_assign_mc_groups(genl_family_record* family) {
    int n = family->n_mcgrps;
    if (!n) return 0;
    for (int i = 0; i < n; i++) {
        const genl_multicast_group* g = &family->mcgrps[i];
        // The name must be non-empty and have its terminator within GENL_NAMSIZ bytes, since it is
        // later sent with nla_put_string.
        if (!g->name[0] || memchr(g->name, 0, GENL_NAMSIZ) == nullptr) {
            WARN_ON(1);
            return -EINVAL;
        }
    }
    int first_id;
    bool groups_allocated = false;
    if (family->id == GENL_ID_CTRL) {
        first_id = GENL_ID_CTRL;
        BUG_ON(n != 1);
    } else if (!strcmp(family->name, "NET_DM")) {
        first_id = 1;
        BUG_ON(n != 1);
    } else if (family->id == 17 || family->id == 18) {
        first_id = family->id;
        BUG_ON(n != 1);
    } else {
        int err = genl_allocate_reserve_groups(n, &first_id);
        if (err) return err;
        // Remembers that the bits were set by this call, so the error path gives back these and
        // leaves the permanently reserved ones alone.
        groups_allocated = true;
    }
    family->mcgrp_offset = (unsigned)first_id;
    net* ns = &init_net;
    // During start-up nlctrl registers before the first kernel socket exists. The ids are then
    // assigned and there is no socket to widen.
    if (!ns->nl.genl_sk) return 0;
    int err = netlink_grow_groups(ns->nl.genl_sk, (unsigned)mc_groups_longs * 32);
    if (err && groups_allocated)
        for (int i = 0; i < n; i++) mc_set((unsigned)first_id + (unsigned)i, false);
    return err;
}

void genl_unregister_mc_groups(const genl_family_record* family) {
    net* ns = &init_net;
    for (int i = 0; i < family->n_mcgrps; i++) {
        unsigned grp = family->mcgrp_offset + (unsigned)i;
        // Members are dropped before the id is freed; otherwise a later family given the same id
        // would have the old family's subscribers.
        if (ns->nl.genl_sk) netlink_clear_group_members(ns->nl.genl_sk, grp);
        if (grp != 1) mc_set(grp, false);
    }
}

// The event number is sent as the message's command. 1 and 2 describe the whole family and do not
// use grp or grp_id; 7 and 8 describe the one group passed in.
void genl_ctrl_event(int event, const genl_family_record* family, const genl_multicast_group* grp, int grp_id);

}  // namespace

void genl_sk_destructing_begin() { __atomic_add_fetch(&genl_sk_destructing_cnt, 1, __ATOMIC_SEQ_CST); }
void genl_sk_destructing_end() {
    // The call that brings the count to zero wakes a waiting genl_unregister_family.
    if (__atomic_sub_fetch(&genl_sk_destructing_cnt, 1, __ATOMIC_SEQ_CST) == 0) wake_up(&genl_sk_destructing_waitq);
}

// Publishes a family: name check, private-data store, id, then groups, with both locks held so
// that no request sees it half built. On failure the steps are undone in reverse. The record is
// kept by pointer, so it must outlive the registration.
extern "C" int genl_register_family(genl_family_record* family) {
    int err = genl_validate_ops(family);
    if (err) return err;
    down_write(&cb_lock);
    mutex_lock(&genl_mutex);
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        // Jumps past the kfree on purpose. If the same record is registered twice, its sock_privs
        // belongs to the first registration and must not be freed.
        goto unlock;
    }
    if (family->sock_priv_size) {
        genl_sk_priv_store* st = (genl_sk_priv_store*)kzalloc(sizeof(*st), GFP_KERNEL);
        if (!st) {
            err = -ENOMEM;
            goto unlock;
        }
        spin_lock_init(&st->lock);
        family->sock_privs = st;
    }
    {
        int start = 19, end = 1024;
        if (!strcmp(family->name, "nlctrl")) start = end = GENL_ID_CTRL;
        else if (!strcmp(family->name, "pmcraid")) start = end = 18;
        else if (!strcmp(family->name, "VFS_DQUOT")) start = end = 17;
        // The end of the range is exclusive, so a fixed id needs a range of one: 16 becomes 16 to
        // 17. Other families get an id from 19 to 1023.
        if (start == end) end = start + 1;
        family->id = idr_alloc_cyclic(&genl_fam_idr, family, start, end, GFP_KERNEL);
        if (family->id < 0) {
            err = family->id;
            goto errout_free;
        }
    }
    err = genl_validate_assign_mc_groups(family);
    if (err) goto errout_remove;
    mutex_unlock(&genl_mutex);
    up_write(&cb_lock);
    // Announced after the locks are dropped and the family can be used. The family goes first,
    // then one message for each group.
    genl_ctrl_event(1, family, nullptr, 0);
    for (int i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(7, family, &family->mcgrps[i], (int)family->mcgrp_offset + i);
    return 0;
errout_remove:
    idr_remove(&genl_fam_idr, (u32)family->id);
errout_free:
    kfree(family->sock_privs);
    family->sock_privs = nullptr;
unlock:
    mutex_unlock(&genl_mutex);
    up_write(&cb_lock);
    return err;
}

// Takes the family out of the table, waits for socket releases in progress, then frees the private
// data. The family record is read up to the last event, so the caller must keep it until this
// returns.
extern "C" int genl_unregister_family(const genl_family_record* family) {
    down_write(&cb_lock);
    mutex_lock(&genl_mutex);
    if (!genl_family_find_byid((unsigned)family->id)) {
        mutex_unlock(&genl_mutex);
        up_write(&cb_lock);
        return -ENOENT;
    }
    genl_unregister_mc_groups(family);
    // The group bits are already cleared, but mcgrp_offset still holds the old ids, which is what
    // the messages report.
    for (int i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(8, family, &family->mcgrps[i], (int)family->mcgrp_offset + i);
    idr_remove(&genl_fam_idr, (u32)family->id);
    // Released before the wait because genl_release needs cb_lock for reading: a release that is
    // under way could not finish, and the count would not reach zero. genl_mutex stays held, so no
    // other family can register meanwhile.
    up_write(&cb_lock);
    wait_event(genl_sk_destructing_waitq, __atomic_load_n(&genl_sk_destructing_cnt, __ATOMIC_SEQ_CST) == 0);
    genl_sk_priv_store* st = (genl_sk_priv_store*)family->sock_privs;
    if (st) {
        for (genl_sk_priv* p = st->head; p;) {
            genl_sk_priv* n = p->next;
            if (family->sock_priv_destroy) family->sock_priv_destroy(p->data);
            kfree(p->data);
            kfree(p);
            p = n;
        }
        kfree(st);
        ((genl_family_record*)family)->sock_privs = nullptr;
    }
    mutex_unlock(&genl_mutex);
    genl_ctrl_event(2, family, nullptr, 0);
    return 0;
}

// Returns the family's private data for the socket, creating it on first use. It returns an
// ERR_PTR on failure, not null, so callers must test with IS_ERR.
extern "C" void* genl_socket_private(const genl_family_record* family, struct sock* sk) {
    genl_sk_priv_store* st = (genl_sk_priv_store*)family->sock_privs;
    if (!st) {
        WARN_ON_ONCE(1);
        return ERR_PTR(-EINVAL);
    }
    {
        // The guard ends with this block, because the GFP_KERNEL allocations below may sleep and
        // cannot be made under a spinlock.
        spinlock_irqsave_guard g(&st->lock);
        for (genl_sk_priv* p = st->head; p; p = p->next)
            if (p->sk == sk) return p->data;
    }
    genl_sk_priv* n = (genl_sk_priv*)kzalloc(sizeof(*n), GFP_KERNEL);
    void* data = kzalloc(family->sock_priv_size, GFP_KERNEL);
    if (!n || !data) {
        kfree(n);
        kfree(data);
        return ERR_PTR(-ENOMEM);
    }
    if (family->sock_priv_init) family->sock_priv_init(data);
    n->sk = sk;
    n->data = data;
    spinlock_irqsave_guard g(&st->lock);
    // Another caller may have added a node for this socket while the lock was free. Its data then
    // wins and the new copy is destroyed, so all callers share one object.
    for (genl_sk_priv* p = st->head; p; p = p->next)
        if (p->sk == sk) {
            if (family->sock_priv_destroy) family->sock_priv_destroy(data);
            kfree(data);
            kfree(n);
            return p->data;
        }
    n->next = st->head;
    st->head = n;
    return data;
}

// Writes both headers and returns the address just after the generic one, where the family's own
// header of hdrsize bytes starts. Returns null if the buffer has no room.
extern "C" void* genlmsg_put(skbuff* skb, u32 portid, u32 seq, const genl_family_record* family, int flags, u8 cmd) {
    int payload = GENL_HDRLEN + (int)family->hdrsize;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, family->id, payload, flags);
    if (!nlh) return nullptr;
    genlmsghdr* hdr = (genlmsghdr*)nlmsg_data(nlh);
    hdr->cmd = cmd;
    hdr->version = (u8)family->version;
    hdr->reserved = 0;
    return (u8*)hdr + GENL_HDRLEN;
}

extern "C" void genl_message_cancel(skbuff* skb, void* hdr) {
    // Undoes the pointer arithmetic of genlmsg_put. With headers of 16 and 4 bytes, a message
    // starting at offset 0 gave hdr at 20, and 20 - 4 - 16 leads back to 0. A null hdr is
    // accepted, so callers may cancel after a failed put.
    if (hdr) nlmsg_cancel(skb, (nlmsghdr*)((u8*)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}

// Takes ownership of skb on every path. group is an index into the family's own groups and is
// turned into the global id first. The result is 0 if at least one namespace had a listener, and
// -ESRCH if none did.
extern "C" int genlmsg_multicast_allns(const genl_family_record* family, skbuff* skb, u32 portid, unsigned group) {
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    group = family->mcgrp_offset + group;
    // A copy for every namespace but the last, which takes the buffer.
    net_ns_list_lock();
    net* last = nullptr;
    net* ns;
    int err = 0, delivered = 0;
    for_each_net(ns) {
        if (!ns->nl.genl_sk) continue;
        // Sending lags one namespace behind the walk. With A, B and C, a clone goes to A when B is
        // reached, another to B when C is reached, and the original to C after the loop.
        if (last) {
            skbuff* tmp = skb_clone(skb, GFP_ATOMIC);
            if (!tmp) {
                err = -ENOMEM;
                break;
            }
            NETLINK_CB(tmp).dst_group = group;
            int e = netlink_group_send(last->nl.genl_sk, tmp, portid, group, GFP_ATOMIC);
            if (!e) delivered = 1;
            else if (e != -ESRCH) {
                err = e;
                break;
            }
        }
        last = ns;
    }
    if (!err && last) {
        NETLINK_CB(skb).dst_group = group;
        int e = netlink_group_send(last->nl.genl_sk, skb, portid, group, GFP_ATOMIC);
        // The send has taken the buffer, so the pointer is cleared to keep the kfree_skb below
        // from freeing it twice.
        skb = nullptr;
        if (!e) delivered = 1;
        else if (e != -ESRCH) err = e;
    }
    net_ns_list_unlock();
    if (skb) kfree_skb(skb);
    if (err) return err;
    return delivered ? 0 : -ESRCH;
}

extern "C" void genl_notify(const genl_family_record* family, skbuff* skb, genl_info* info, u32 group, unsigned flags) {
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return;
    }
    struct sock* sk = info->ns->nl.genl_sk;
    // A request with NLM_F_ECHO wants its own copy of the notification. nlhdr may be null, when no
    // request caused the event.
    int report = info->nlhdr && (info->nlhdr->nlmsg_flags & NLM_F_ECHO);
    netlink_notify_group(sk, skb, info->snd_portid, family->mcgrp_offset + group, report, flags);
}

int genlmsg_unicast(net* ns, skbuff* skb, u32 portid) { return netlink_unicast(ns->nl.genl_sk, skb, portid, 1); }

// A delivered reply is success: the byte count of the unicast is no
// error for the request's acknowledgement.
int genlmsg_reply(skbuff* skb, genl_info* info) {
    int err = genlmsg_unicast(info->ns, skb, info->snd_portid);
    return err < 0 ? err : 0;
}

// ---- receiving ----

namespace {

// Arguments for genl_start, passed through cb->data. This lives on the stack of
// genl_family_rcv_msg, as does the operation it points to, so genl_start must copy what later dump
// steps need.
struct genl_start_context {
    const genl_family_record* family;
    nlmsghdr* nlh;
    netlink_ext_ack* extack;
    const genl_split_ops* ops;
    int hdrlen;
};

nlattr** genl_family_rcv_msg_attrs_parse(const genl_family_record* family, nlmsghdr* nlh, netlink_ext_ack* extack,
                                         const genl_split_ops* ops, int hdrlen, bool liberal) {
    // Null here means that there is nothing to parse and is not an error, so callers test with
    // IS_ERR. The table is indexed by attribute type from 0 to maxattr, hence the extra slot:
    // maxattr 2 needs 3 pointers.
    if (!ops->maxattr) return nullptr;
    nlattr** attrbuf = (nlattr**)kzalloc(sizeof(nlattr*) * (ops->maxattr + 1), GFP_KERNEL);
    if (!attrbuf) return (nlattr**)ERR_PTR(-ENOMEM);
    int err = __nla_parse(attrbuf, (int)ops->maxattr, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
                          ops->policy, liberal ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT, extack);
    if (err) {
        kfree(attrbuf);
        return (nlattr**)ERR_PTR(err);
    }
    (void)family;
    return attrbuf;
}

// First step of a dump. It parses the attributes and swaps the short-lived context in cb->data for
// a heap genl_dumpit_info, which genl_dumpit uses on each step and genl_done frees.
int genl_start(netlink_callback* cb) {
    genl_start_context* ctx = (genl_start_context*)cb->data;
    const genl_split_ops* ops = ctx->ops;
    if (ops->validate & GENL_DONT_VALIDATE_DUMP) goto no_attrs;
    if (ctx->nlh->nlmsg_len < (u32)nlmsg_total_size(ctx->hdrlen) - 0) {
        if (ctx->nlh->nlmsg_len < (u32)NLMSG_LENGTH(ctx->hdrlen)) return -EINVAL;
    }
no_attrs:
    nlattr** attrs = genl_family_rcv_msg_attrs_parse(ctx->family, ctx->nlh, ctx->extack, ops, ctx->hdrlen,
                                                     ops->validate & GENL_DONT_VALIDATE_DUMP_STRICT);
    if (IS_ERR(attrs)) return (int)PTR_ERR(attrs);
    // The info and its copy of the operation share one allocation, so a single kfree(info)
    // releases both.
    genl_dumpit_info* info = (genl_dumpit_info*)kzalloc(sizeof(*info) + sizeof(genl_split_ops), GFP_KERNEL);
    if (!info) {
        kfree(attrs);
        return -ENOMEM;
    }
    info->op_storage = (genl_split_ops*)(info + 1);
    *info->op_storage = *ops;
    info->op_ptr = info->op_storage;
    info->info.family = ctx->family;
    info->info.snd_seq = cb->nlh->nlmsg_seq;
    info->info.snd_portid = NETLINK_CB(cb->skb).portid;
    info->info.nlhdr = cb->nlh;
    info->info.genlhdr = (genlmsghdr*)nlmsg_data(cb->nlh);
    info->info.attrs = attrs;
    info->info.ns = sock_net(cb->skb->sk);
    info->info.extack = cb->extack;
    // Must come before ops->start, since the family's start hook reads cb->data as a
    // genl_dumpit_info, as ctrl_dumppolicy_start does.
    cb->data = info;
    int rc = 0;
    if (ops->start) {
        if (!ctx->family->parallel_ops) mutex_lock(&genl_mutex);
        rc = ops->start(cb);
        if (!ctx->family->parallel_ops) mutex_unlock(&genl_mutex);
    }
    // When the start hook fails, the attributes and the info are released here and cb->data is
    // cleared, so no pointer to freed memory is left in the callback.
    if (rc) {
        kfree(attrs);
        kfree(info);
        cb->data = nullptr;
    }
    return rc;
}

int genl_dumpit(skbuff* skb, netlink_callback* cb) {
    genl_dumpit_info* info = (genl_dumpit_info*)cb->data;
    // Refreshed on each step so that the handler reports errors through the callback's current ack
    // and not the one from the start.
    info->info.extack = cb->extack;
    if (!info->info.family->parallel_ops) mutex_lock(&genl_mutex);
    int rc = info->op_ptr->dumpit(skb, cb);
    if (!info->info.family->parallel_ops) mutex_unlock(&genl_mutex);
    return rc;
}

int genl_done(netlink_callback* cb) {
    genl_dumpit_info* info = (genl_dumpit_info*)cb->data;
    int rc = 0;
    if (info->op_ptr->done) {
        if (!info->info.family->parallel_ops) mutex_lock(&genl_mutex);
        rc = info->op_ptr->done(cb);
        if (!info->info.family->parallel_ops) mutex_unlock(&genl_mutex);
    }
    kfree(info->info.attrs);
    kfree(info);
    return rc;
}

int genl_header_check(const genl_family_record* family, nlmsghdr* nlh, genlmsghdr* hdr, netlink_ext_ack* extack) {
    // Commands below resv_start_op skip these checks, so older commands still accept requests with
    // stray bits in the header.
    if (hdr->cmd < family->resv_start_op) return 0;
    if (hdr->reserved) {
        NL_SET_ERR_MSG(extack, "genlmsghdr.reserved field is not 0");
        return -EINVAL;
    }
    u16 flags = nlh->nlmsg_flags;
    // NLM_F_DUMP is two bits and is removed only when both are set. Flags 0x301 become 0x001 and
    // pass; 0x101 keeps 0x100 and is refused.
    if ((flags & NLM_F_DUMP) == NLM_F_DUMP) flags &= ~NLM_F_DUMP;
    if (flags & ~(NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO)) {
        NL_SET_ERR_MSG(extack, "ambiguous or reserved bits set in nlmsg_flags");
        return -EINVAL;
    }
    return 0;
}

// Handles one request: namespace and length checks, header check, operation lookup, permissions,
// then a dump start or a do. For a family without parallel_ops it is entered, and left, with
// genl_mutex held.
int genl_family_rcv_msg(const genl_family_record* family, skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    if (!family->netnsok && ns != &init_net) return -ENOENT;
    int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
    // The generic header is read right after this, so the length must cover it and the family's
    // own header first.
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(hdrlen)) return -EINVAL;
    genlmsghdr* hdr = (genlmsghdr*)nlmsg_data(nlh);
    int err = genl_header_check(family, nlh, hdr, extack);
    if (err) return err;
    u8 kind = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP ? GENL_CMD_CAP_DUMP : GENL_CMD_CAP_DO;
    genl_split_ops op;
    if (genl_get_cmd(hdr->cmd, kind, family, &op)) return -EOPNOTSUPP;
    // The two permission flags differ in scope: the second asks for the capability in the user
    // namespace that owns the request's network namespace, so an administrator there can pass it.
    if ((op.flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;
    if ((op.flags & GENL_UNS_ADMIN_PERM) && !netlink_sender_ns_capable(skb, ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    if (kind == GENL_CMD_CAP_DUMP) {
        genl_start_context ctx = {family, nlh, extack, &op, hdrlen};
        netlink_dump_control c{};
        c.start = genl_start;
        c.dump = genl_dumpit;
        c.done = genl_done;
        c.extack = extack;
        c.data = &ctx;
        c.module = family->module;
        // genl_start, genl_dumpit and genl_done take genl_mutex themselves, and netlink_start_dump
        // can call them before it returns. Keeping the mutex would deadlock; it is retaken because
        // genl_rcv_msg unlocks it.
        if (!family->parallel_ops) mutex_unlock(&genl_mutex);
        err = netlink_start_dump(ns->nl.genl_sk, skb, nlh, &c);
        if (!family->parallel_ops) mutex_lock(&genl_mutex);
        return err;
    }
    nlattr** attrbuf =
        genl_family_rcv_msg_attrs_parse(family, nlh, extack, &op, hdrlen, op.validate & GENL_DONT_VALIDATE_STRICT);
    if (IS_ERR(attrbuf)) return (int)PTR_ERR(attrbuf);
    genl_info info;
    memset(&info, 0, sizeof(info));
    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = NETLINK_CB(skb).portid;
    info.family = family;
    info.nlhdr = nlh;
    info.genlhdr = hdr;
    info.attrs = attrbuf;
    info.ns = ns;
    info.extack = extack;
    if (op.pre_doit) {
        err = op.pre_doit(&op, skb, &info);
        // If pre_doit fails, neither doit nor post_doit runs, so pre_doit must clean up after
        // itself. Once it succeeds, post_doit runs even when doit returns an error.
        if (err) goto out;
    }
    err = op.doit(skb, &info);
    if (op.post_doit) op.post_doit(&op, skb, &info);
out:
    kfree(attrbuf);
    return err;
}

int genl_rcv_msg(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    genl_family_record* family = genl_family_find_byid(nlh->nlmsg_type);
    if (!family) return -ENOENT;
    if (!family->parallel_ops) mutex_lock(&genl_mutex);
    int err = genl_family_rcv_msg(family, skb, nlh, extack);
    if (!family->parallel_ops) mutex_unlock(&genl_mutex);
    return err;
}

void genl_rcv(skbuff* skb) {
    // Held over the whole buffer, which may carry several requests. A handler that needs the write
    // side, for instance by loading a module that registers a family, has to drop it first, as
    // ctrl_getfamily does.
    down_read(&cb_lock);
    netlink_run_requests(skb, genl_rcv_msg);
    up_read(&cb_lock);
}

// Group joins and leaves of the protocol's sockets.
genl_family_record* genl_family_of_group(int group) {
    genl_family_record* f;
    int id;
    genl_for_each_family(f, id)
        if (f->n_mcgrps && group >= (int)f->mcgrp_offset && group < (int)f->mcgrp_offset + f->n_mcgrps) return f;
    return nullptr;
}

// Checks and reports a socket joining a group. Socket groups count from 1 and ids from 0: group 17
// is id 16, which is index 0 of nlctrl. A group that belongs to no family is accepted with 0.
int genl_bind(net* ns, int group) {
    down_read(&cb_lock);
    int ret = 0;
    genl_family_record* f = genl_family_of_group(group - 1);
    if (f) {
        int i = group - 1 - (int)f->mcgrp_offset;
        const genl_multicast_group* g = &f->mcgrps[i];
        if ((g->flags & GENL_MCAST_CAP_NET_ADMIN) && !ns_capable(ns->owner_ns, CAP_NET_ADMIN))
            ret = -EPERM;
        else if ((g->flags & GENL_MCAST_CAP_SYS_ADMIN) && !ns_capable(ns->owner_ns, CAP_SYS_ADMIN))
            ret = -EPERM;
        else if (f->bind)
            f->bind(i);
    }
    up_read(&cb_lock);
    return ret;
}

void genl_unbind(net*, int group) {
    down_read(&cb_lock);
    genl_family_record* f = genl_family_of_group(group - 1);
    if (f && f->unbind) f->unbind(group - 1 - (int)f->mcgrp_offset);
    up_read(&cb_lock);
}

// Frees the private data that each family holds for a closing socket. The node is unlinked under
// the spinlock, and the destroy hook runs after the lock is dropped, so the hook does not run with
// interrupts off on its account.
void genl_release(struct sock* sk, unsigned long*) {
    down_read(&cb_lock);
    genl_family_record* f;
    int id;
    genl_for_each_family(f, id) {
        genl_sk_priv_store* st = (genl_sk_priv_store*)f->sock_privs;
        if (!st) continue;
        genl_sk_priv* found = nullptr;
        {
            spinlock_irqsave_guard g(&st->lock);
            for (genl_sk_priv** pp = &st->head; *pp; pp = &(*pp)->next)
                if ((*pp)->sk == sk) {
                    found = *pp;
                    *pp = found->next;
                    break;
                }
        }
        if (found) {
            if (f->sock_priv_destroy) f->sock_priv_destroy(found->data);
            kfree(found->data);
            kfree(found);
        }
    }
    up_read(&cb_lock);
}

// ---- the control family ----

enum {
    CTRL_CMD_NEWFAMILY = 1, CTRL_CMD_DELFAMILY, CTRL_CMD_GETFAMILY, CTRL_CMD_NEWMCAST_GRP = 7,
    CTRL_CMD_DELMCAST_GRP, CTRL_CMD_GETMCAST_GRP, CTRL_CMD_GETPOLICY,
};
enum {
    CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_VERSION, CTRL_ATTR_HDRSIZE, CTRL_ATTR_MAXATTR,
    CTRL_ATTR_OPS, CTRL_ATTR_MCAST_GROUPS, CTRL_ATTR_POLICY, CTRL_ATTR_OP_POLICY, CTRL_ATTR_OP,
};

genl_family_record genl_ctrl;

// Writes one complete description of a family, or cancels it and returns -EMSGSIZE, so the buffer
// does not keep a partial message. The dump relies on this to stop at a full buffer and resume
// with the same family.
int ctrl_fill_info(const genl_family_record* family, u32 portid, u32 seq, int flags, skbuff* skb, u8 cmd) {
    void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (!hdr) return -EMSGSIZE;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
        nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) || nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;
    {
        genl_op_iter it;
        genl_op_iter_init(family, &it);
        // The first step only tests whether there is any command, so a family without one gets no
        // empty list. The iterator is then reset to bring that command back.
        if (genl_op_iter_next(&it)) {
            nlattr* nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
            if (!nla_ops) goto nla_put_failure;
            genl_op_iter_init(family, &it);
            while (genl_op_iter_next(&it)) {
                u32 op_flags = it.flags;
                if (it.doit.policy || it.dumpit.policy) op_flags |= GENL_CMD_CAP_HASPOL;
                // Entries are numbered from 1. Inside each one, attribute 1 is the command and 2
                // its flags.
                nlattr* nest = nla_nest_start_noflag(skb, it.entry_idx++);
                if (!nest || nla_put_u32(skb, 1, it.cmd) || nla_put_u32(skb, 2, op_flags)) goto nla_put_failure;
                nla_nest_end(skb, nest);
            }
            nla_nest_end(skb, nla_ops);
        }
    }
    if (family->n_mcgrps) {
        nlattr* nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps) goto nla_put_failure;
        for (int i = 0; i < family->n_mcgrps; i++) {
            nlattr* nest = nla_nest_start_noflag(skb, i + 1);
            if (!nest || nla_put_u32(skb, 2, family->mcgrp_offset + (unsigned)i) ||
                nla_put_string(skb, 1, family->mcgrps[i].name))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_grps);
    }
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(const genl_family_record* family, const genl_multicast_group* grp, int grp_id, u32 portid,
                         u32 seq, int flags, skbuff* skb, u8 cmd) {
    void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (!hdr) return -EMSGSIZE;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id))
        goto nla_put_failure;
    {
        nlattr* grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
        nlattr* nest = grps ? nla_nest_start_noflag(skb, 1) : nullptr;
        if (!nest || nla_put_u32(skb, 2, (u32)grp_id) || nla_put_string(skb, 1, grp->name)) goto nla_put_failure;
        nla_nest_end(skb, nest);
        nla_nest_end(skb, grps);
    }
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

// Sends the notice to nlctrl's own group in the initial namespace. It is best effort: a failed
// allocation or fill drops the notice, and the registration that caused it still succeeds. Nothing
// is sent before the kernel socket exists, which includes nlctrl's own registration.
void genl_ctrl_event(int event, const genl_family_record* family, const genl_multicast_group* grp, int grp_id) {
    net* ns = &init_net;
    if (!ns->nl.genl_sk) return;
    skbuff* skb = nlmsg_new(3840, GFP_KERNEL);
    if (!skb) return;
    int err = (event == 1 || event == 2) ? ctrl_fill_info(family, 0, 0, 0, skb, (u8)event)
                                         : ctrl_fill_mcgrp_info(family, grp, grp_id, 0, 0, 0, skb, (u8)event);
    if (err) {
        kfree_skb(skb);
        return;
    }
    NETLINK_CB(skb).dst_group = genl_ctrl.mcgrp_offset;
    netlink_group_send(ns->nl.genl_sk, skb, 0, genl_ctrl.mcgrp_offset, GFP_KERNEL);
}

// The same condition that genl_family_rcv_msg applies, so a lookup does not offer a family whose
// requests would then be refused with -ENOENT.
bool genl_reachable(const genl_family_record* f, net* ns) { return f->netnsok || ns == &init_net; }

// Finds a family by id or name and replies with its description. If both attributes are given, the
// name decides, because its result overwrites the first.
int ctrl_getfamily(skbuff* skb, genl_info* info) {
    genl_family_record* res = nullptr;
    if (info->attrs[CTRL_ATTR_FAMILY_ID]) res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        char name[GENL_NAMSIZ];
        nla_strscpy(name, info->attrs[CTRL_ATTR_FAMILY_NAME], sizeof(name));
        res = genl_family_find_byname(name);
        if (!res) {
            // Loading the module may register the family, which takes both locks, so both are
            // dropped here, in reverse order, and taken again in the usual one. The table may have
            // changed meanwhile, so the search is repeated.
            mutex_unlock(&genl_mutex);
            up_read(&cb_lock);
            request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name);
            down_read(&cb_lock);
            mutex_lock(&genl_mutex);
            res = genl_family_find_byname(name);
        }
    } else if (!info->attrs[CTRL_ATTR_FAMILY_ID]) {
        return -EINVAL;
    }
    if (!res) return -ENOENT;
    if (!genl_reachable(res, info->ns)) return -ENOENT;
    skbuff* msg = nlmsg_new(3840, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    int err = ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    err = genlmsg_reply(msg, info);
    return err > 0 ? 0 : err;
}

// Fills one buffer with as many families as fit. args[0] holds how many reachable families were
// already sent. If the third does not fit, n goes from 3 back to 2 and the next call skips two.
// When nothing is left, the length is 0 and the dump ends.
int ctrl_dumpfamily(skbuff* skb, netlink_callback* cb) {
    int n = 0, fams_to_skip = (int)cb->args[0];
    net* ns = sock_net(skb->sk);
    genl_family_record* rt;
    int id;
    genl_for_each_family(rt, id) {
        if (!genl_reachable(rt, ns)) continue;
        if (n++ < fams_to_skip) continue;
        if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                           CTRL_CMD_NEWFAMILY) < 0) {
            n--;
            break;
        }
    }
    cb->args[0] = n;
    return (int)skb->len;
}

// State of a policy dump between steps, laid over cb->args.
struct ctrl_dump_policy_ctx {
    policy_dump_state* state;
    const genl_family_record* rt;
    genl_op_iter* op_iter;
    u32 op;
    u16 fam_id;
    // dump_map stays set while the command-to-policy messages are still to be sent; the policies
    // themselves follow once it is 0. With single_op set, op is used and op_iter stays null.
    u8 dump_map : 1, single_op : 1;
};
// The structure is laid over cb->args and has to fit. With 4-byte pointers it takes four words,
// two bytes and the bit fields, padded to 20 bytes against a limit of 24.
static_assert(sizeof(ctrl_dump_policy_ctx) <= sizeof(long) * 6);

const nla_policy_entry ctrl_policy_family[] = {
    {},
    {NLA_U16, 0, 0, {}},
    {NLA_NUL_STRING, 0, GENL_NAMSIZ - 1, {}},
};
// Indexed by attribute type. The seven empty entries fill 3 to 9, so the last lands on 10, which
// is CTRL_ATTR_OP.
const nla_policy_entry ctrl_policy_policy[] = {
    {},
    {NLA_U16, 0, 0, {}},
    {NLA_NUL_STRING, 0, GENL_NAMSIZ - 1, {}},
    {}, {}, {}, {}, {}, {}, {},
    {NLA_U32, 0, 0, {}},
};

// Resolves the family and collects every policy to be described, so that the indexes are settled
// before the first message refers to them. If both id and name are given, the id decides here.
int ctrl_dumppolicy_start(netlink_callback* cb) {
    genl_dumpit_info* info = (genl_dumpit_info*)cb->data;
    ctrl_dump_policy_ctx* ctx = (ctrl_dump_policy_ctx*)cb->args;
    nlattr** tb = info->info.attrs;
    if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME]) return -EINVAL;
    if (tb[CTRL_ATTR_FAMILY_ID]) {
        ctx->fam_id = nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    } else {
        char name[GENL_NAMSIZ];
        nla_strscpy(name, tb[CTRL_ATTR_FAMILY_NAME], sizeof(name));
        genl_family_record* f = genl_family_find_byname(name);
        if (!f) return -ENOENT;
        ctx->fam_id = (u16)f->id;
    }
    const genl_family_record* rt = genl_family_find_byid(ctx->fam_id);
    if (!rt) return -ENOENT;
    ctx->rt = rt;
    if (tb[CTRL_ATTR_OP]) {
        ctx->single_op = 1;
        ctx->op = nla_get_u32(tb[CTRL_ATTR_OP]);
        genl_split_ops doit, dump;
        int e1 = genl_get_cmd((u8)ctx->op, GENL_CMD_CAP_DO, rt, &doit);
        int e2 = genl_get_cmd((u8)ctx->op, GENL_CMD_CAP_DUMP, rt, &dump);
        // It is enough for one of the two kinds to exist. The record of the failed lookup is
        // empty, so its null policy is passed over below.
        if (e1 && e2) {
            NL_SET_BAD_ATTR(cb->extack, tb[CTRL_ATTR_OP]);
            return -ENOENT;
        }
        if (doit.policy) {
            int err = policy_dump_add(&ctx->state, doit.policy, doit.maxattr);
            if (err) return err;
        }
        if (dump.policy) {
            int err = policy_dump_add(&ctx->state, dump.policy, dump.maxattr);
            if (err) return err;
        }
        if (!ctx->state) return -ENODATA;
        ctx->dump_map = 1;
        return 0;
    }
    ctx->op_iter = (genl_op_iter*)kmalloc(sizeof(genl_op_iter), GFP_KERNEL);
    if (!ctx->op_iter) return -ENOMEM;
    genl_op_iter it;
    genl_op_iter_init(rt, &it);
    while (genl_op_iter_next(&it)) {
        if (it.doit.policy) {
            int err = policy_dump_add(&ctx->state, it.doit.policy, it.doit.maxattr);
            if (err) goto err_free;
        }
        if (it.dumpit.policy) {
            int err = policy_dump_add(&ctx->state, it.dumpit.policy, it.dumpit.maxattr);
            if (err) goto err_free;
        }
    }
    if (!ctx->state) {
        kfree(ctx->op_iter);
        ctx->op_iter = nullptr;
        return -ENODATA;
    }
    ctx->dump_map = 1;
    genl_op_iter_init(rt, ctx->op_iter);
    // The stored iterator is moved onto the first command now, because ctrl_dumppolicy sends the
    // current entry before it advances.
    ctx->dump_map = genl_op_iter_next(ctx->op_iter) ? 1 : 0;
    return 0;
err_free:
    kfree(ctx->op_iter);
    ctx->op_iter = nullptr;
    return -ENOMEM;
}

void* ctrl_dumppolicy_prep(skbuff* skb, netlink_callback* cb) {
    ctrl_dump_policy_ctx* ctx = (ctrl_dump_policy_ctx*)cb->args;
    void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &genl_ctrl, NLM_F_MULTI,
                            CTRL_CMD_GETPOLICY);
    if (!hdr) return nullptr;
    if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->fam_id)) {
        genlmsg_cancel(skb, hdr);
        return nullptr;
    }
    return hdr;
}

// Sends one message that maps a command to policy indexes, attribute 1 for the do and 2 for the
// dump. A command without policies succeeds with nothing written, so the caller moves on; an error
// means that the buffer is full.
int ctrl_dumppolicy_put_op(skbuff* skb, netlink_callback* cb, genl_split_ops* doit, genl_split_ops* dumpit) {
    ctrl_dump_policy_ctx* ctx = (ctrl_dump_policy_ctx*)cb->args;
    if (!doit->policy && !dumpit->policy) return 0;
    void* hdr = ctrl_dumppolicy_prep(skb, cb);
    if (!hdr) return -ENOBUFS;
    nlattr* nest_pol = nla_nest_start_noflag(skb, CTRL_ATTR_OP_POLICY);
    nlattr* nest_op = nest_pol ? nla_nest_start_noflag(skb, doit->cmd | dumpit->cmd) : nullptr;
    if (!nest_op) goto err;
    if (doit->policy &&
        nla_put_u32(skb, 1, (u32)policy_dump_index(ctx->state, doit->policy, doit->maxattr)))
        goto err;
    if (dumpit->policy &&
        nla_put_u32(skb, 2, (u32)policy_dump_index(ctx->state, dumpit->policy, dumpit->maxattr)))
        goto err;
    nla_nest_end(skb, nest_op);
    nla_nest_end(skb, nest_pol);
    genlmsg_end(skb, hdr);
    return 0;
err:
    genlmsg_cancel(skb, hdr);
    return -ENOBUFS;
}

// Sends the command map first, then the policies, over as many calls as needed. Each return leaves
// ctx at the entry that did not fit, so the next call tries it again.
int ctrl_dumppolicy(skbuff* skb, netlink_callback* cb) {
    ctrl_dump_policy_ctx* ctx = (ctrl_dump_policy_ctx*)cb->args;
    void* hdr;
    if (ctx->dump_map) {
        if (ctx->single_op) {
            genl_split_ops doit, dumpit;
            genl_get_cmd((u8)ctx->op, GENL_CMD_CAP_DO, ctx->rt, &doit);
            genl_get_cmd((u8)ctx->op, GENL_CMD_CAP_DUMP, ctx->rt, &dumpit);
            if (ctrl_dumppolicy_put_op(skb, cb, &doit, &dumpit)) return (int)skb->len;
            // Cleared before the loop below, which would otherwise run for a single command and
            // use the null op_iter.
            ctx->dump_map = 0;
        }
        while (ctx->dump_map) {
            if (ctrl_dumppolicy_put_op(skb, cb, &ctx->op_iter->doit, &ctx->op_iter->dumpit)) return (int)skb->len;
            // Advances only after the entry was written, so a full buffer does not lose a command.
            ctx->dump_map = genl_op_iter_next(ctx->op_iter) ? 1 : 0;
        }
    }
    while (policy_dump_more(ctx->state)) {
        hdr = ctrl_dumppolicy_prep(skb, cb);
        if (!hdr) break;
        nlattr* nest = nla_nest_start_noflag(skb, CTRL_ATTR_POLICY);
        if (!nest || policy_dump_write_next(skb, ctx->state)) {
            genlmsg_cancel(skb, hdr);
            break;
        }
        nla_nest_end(skb, nest);
        genlmsg_end(skb, hdr);
    }
    return (int)skb->len;
}

int ctrl_dumppolicy_done(netlink_callback* cb) {
    ctrl_dump_policy_ctx* ctx = (ctrl_dump_policy_ctx*)cb->args;
    // op_iter is null for a single-command dump, which kfree accepts.
    kfree(ctx->op_iter);
    policy_dump_free(ctx->state);
    return 0;
}

genl_split_ops genl_ctrl_ops[3];

const genl_multicast_group genl_ctrl_groups[] = {{"notify", 0}};

// Opens the namespace's kernel socket and connects the receive, group and release hooks. The
// system cannot run without the initial namespace's socket, hence the panic; for another namespace
// the failure is returned.
int genl_pernet_init(net* ns) {
    netlink_kernel_config cfg{};
    cfg.input = genl_rcv;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.bind = genl_bind;
    cfg.unbind = genl_unbind;
    cfg.release = genl_release;
    ns->nl.genl_sk = netlink_kernel_sock_create(ns, NETLINK_GENERIC, nullptr, &cfg);
    if (!ns->nl.genl_sk && ns == &init_net) panic("GENL: Cannot initialize generic netlink\n");
    if (!ns->nl.genl_sk) return -ENOMEM;
    return 0;
}

void genl_pernet_exit(net* ns) {
    netlink_kernel_sock_close(ns->nl.genl_sk);
    // Cleared because genlmsg_multicast_allns uses a null pointer to skip a namespace.
    ns->nl.genl_sk = nullptr;
}

pernet_operations genl_pernet_ops = {{}, genl_pernet_init, genl_pernet_exit};

}  // namespace

// Fills in and registers nlctrl, then creates the per-namespace sockets. The family goes first so
// that it is in the table when the first request can arrive. Either failure stops the boot.
void genl_init() {
    genl_ctrl.hdrsize = 0;
    // Seven bytes are the six letters and the terminator.
    memcpy(genl_ctrl.name, "nlctrl", 7);
    genl_ctrl.version = 2;
    genl_ctrl.maxattr = CTRL_ATTR_OP;
    genl_ctrl.netnsok = 1;
    // CTRL_CMD_GETPOLICY is 10, so this is 11 and both of the family's commands keep the lenient
    // header checks. It is also what allows the validate bits below, which genl_validate_ops
    // refuses from resv_start_op on.
    genl_ctrl.resv_start_op = CTRL_CMD_GETPOLICY + 1;
    // The order matters to genl_validate_ops: commands must ascend, here 3, 3, 10, and the do of a
    // pair must stand directly before its dump. Fields left unset are null because the array is
    // static.
    genl_split_ops* o = genl_ctrl_ops;
    o[0].doit = ctrl_getfamily;
    o[0].policy = ctrl_policy_family;
    o[0].maxattr = 2;
    o[0].cmd = CTRL_CMD_GETFAMILY;
    o[0].flags = GENL_CMD_CAP_DO;
    o[0].validate = GENL_DONT_VALIDATE_STRICT;
    o[1].dumpit = ctrl_dumpfamily;
    o[1].policy = ctrl_policy_family;
    o[1].maxattr = 2;
    o[1].cmd = CTRL_CMD_GETFAMILY;
    o[1].flags = GENL_CMD_CAP_DUMP;
    o[1].validate = GENL_DONT_VALIDATE_DUMP;
    o[2].start = ctrl_dumppolicy_start;
    o[2].dumpit = ctrl_dumppolicy;
    o[2].done = ctrl_dumppolicy_done;
    o[2].policy = ctrl_policy_policy;
    o[2].maxattr = 10;
    o[2].cmd = CTRL_CMD_GETPOLICY;
    o[2].flags = GENL_CMD_CAP_DUMP;
    genl_ctrl.split_ops = o;
    genl_ctrl.n_split_ops = 3;
    genl_ctrl.mcgrps = genl_ctrl_groups;
    genl_ctrl.n_mcgrps = 1;
    int err = genl_register_family(&genl_ctrl);
    if (err < 0) panic("GENL: Cannot register controller: %d\n", err);
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err) panic("GENL: Cannot register controller: %d\n", err);
}
