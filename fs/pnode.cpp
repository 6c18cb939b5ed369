// Mount propagation: peer groups, slaves, the copies a mount event makes
// on every mount that receives from its place, and the unmounts that
// follow them.  Runs under mount_tree_sem (write) unless said otherwise.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/idr.h>
#include <orvex/mount.h>
#include <orvex/slab.h>

// Carries a mount, an unmount, a busy check or an unlock from the mount where it happens to the
// matching place on the mounts that receive from it. Two links make up the graph: mnt_share rings
// the peers of one group, and mnt_master with mnt_slave_list ties a slave to the mount it listens
// to. propagation_next flattens that graph into a sequence, and the event functions loop over it.
// Group ids have to be given by mount_group_ids_give before a mount is marked shared, since
// mount_change_propagation allocates none.
static DEFINE_IDA(mount_group_ida);

static mount* next_peer(const mount* m) { return list_entry(m->mnt_share.next, mount, mnt_share); }
static mount* first_slave(const mount* m) { return list_first_entry(&m->mnt_slave_list, mount, mnt_slave); }
static mount* next_slave(const mount* m) { return list_entry(m->mnt_slave.next, mount, mnt_slave); }
// Id 0 means no group, so two mounts without an id are peers only when they are the same mount.
static bool peers(const mount* a, const mount* b) { return a == b || (a->mnt_group_id && a->mnt_group_id == b->mnt_group_id); }
static bool mount_is_new(const mount* m) { return !m->mnt_ns; }

u64 vfsmount_to_propagation_flags(const mount* m) {
    u64 f = 0;
    if (mount_is_shared(m)) f |= MS_SHARED;
    if (mount_is_slave(m)) f |= MS_SLAVE;
    if (mount_is_unbindable(m)) f |= MS_UNBINDABLE;
    return f ? f : MS_PRIVATE;
}

void mount_group_id_release(mount* m) {
    if (m->mnt_group_id) ida_free(&mount_group_ida, (unsigned)m->mnt_group_id);
    m->mnt_group_id = 0;
}

void mount_group_ids_drop(mount* m, mount* stop) {
    for (mount* p = m; p && p != stop; p = mount_tree_next(p, m))
        if (p->mnt_group_id && !mount_is_shared(p)) mount_group_id_release(p);
}

// Ids start at 1 because 0 stands for none. When an allocation fails at p, the drop runs from m up
// to but not including p, so ids handed out by this call do not leak.
int mount_group_ids_give(mount* m, bool recursive) {
    for (mount* p = m; p; p = recursive ? mount_tree_next(p, m) : nullptr) {
        if (p->mnt_group_id) continue;
        int id = ida_alloc_min(&mount_group_ida, 1, GFP_KERNEL);
        if (id < 0) {
            mount_group_ids_drop(m, p);
            return id;
        }
        p->mnt_group_id = id;
    }
    return 0;
}

// The next mount that receives from origin's events: the peers of origin,
// their slaves, the slaves' peers, each once; new mounts are not descended.
static mount* propagation_next(mount* m, mount* origin) {
    // With A and B peers and C a slave of B, a walk from A gives B, goes down to C, climbs back to
    // B at the end of the slave list, and ends because B's next peer is A again.
    if (!mount_is_new(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
    for (;;) {
        mount* master = m->mnt_master;
        if (master == origin->mnt_master) {
            mount* n = next_peer(m);
            return n == origin ? nullptr : n;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
        m = master;
    }
}

// Makes m a slave of its former peers (or of its master when it had none),
// handing its own slaves over; returns the new master or null.
static mount* mount_make_slave_of_group(mount* m) {
    mount* candidate = nullptr;
    if (mount_is_shared(m)) {
        // A lone shared mount gives its id back; when peers remain, the id still belongs to them
        // and is only cleared in m.
        if (list_empty(&m->mnt_share)) {
            mount_group_id_release(m);
        } else {
            candidate = next_peer(m);
            list_del_init(&m->mnt_share);
            m->mnt_group_id = 0;
        }
        m->mnt_prop &= ~PROP_SHARED;
    }
    if (!candidate) candidate = m->mnt_master;
    mount *s, *n;
    // The slaves go on receiving from a remaining peer or from m's old master; with neither they
    // are cut loose. Each pass unlinks s, hence the safe loop.
    list_for_each_entry_safe(s, n, &m->mnt_slave_list, mnt_slave) {
        s->mnt_master = candidate;
        if (candidate)
            list_move_tail(&s->mnt_slave, &candidate->mnt_slave_list);
        else
            list_del_init(&s->mnt_slave);
    }
    list_del_init(&m->mnt_slave);
    m->mnt_master = nullptr;
    return candidate;
}

void mount_change_propagation(mount* m, unsigned type) {
    // Sharing leaves the master link alone, so a slave can become shared and still receive; the
    // other types first take the mount out of its group.
    if (type == MS_SHARED) {
        m->mnt_prop |= PROP_SHARED;
        m->mnt_prop &= ~PROP_UNBINDABLE;
        return;
    }
    mount* master = mount_make_slave_of_group(m);
    if (type == MS_SLAVE) {
        if (master) {
            m->mnt_master = master;
            list_add(&m->mnt_slave, &master->mnt_slave_list);
        }
        return;
    }
    if (type == MS_UNBINDABLE)
        m->mnt_prop |= PROP_UNBINDABLE;
    else
        m->mnt_prop &= ~PROP_UNBINDABLE;
}

// ---- copies made by a mount event ----

namespace {
// One peer group met by the walk and the copy made in it.
struct group_copy {
    mount* member;
    mount* copy;
};
// Remembers the peer groups met so far, so that later members of a group clone the copy made for
// its first. Growth moves the array (8 entries, then 16), so a pointer from find or add holds only
// until the next add.
struct group_walk {
    group_copy* groups;
    unsigned count, cap;
    group_copy* find(const mount* m) {
        for (unsigned i = 0; i < count; i++)
            if (peers(groups[i].member, m)) return &groups[i];
        return nullptr;
    }
    group_copy* add(mount* m) {
        if (count == cap) {
            unsigned ncap = cap ? cap * 2 : 8;
            group_copy* g = (group_copy*)kmalloc(sizeof(group_copy) * ncap, GFP_KERNEL);
            if (!g) return nullptr;
            for (unsigned i = 0; i < count; i++) g[i] = groups[i];
            kfree(groups);
            groups = g;
            cap = ncap;
        }
        groups[count] = {m, nullptr};
        return &groups[count++];
    }
};
}  // namespace

static bool place_under_root(const mount* n, const mount_point* mp) { return d_ancestor_of(n->mnt_root, mp->m_dentry); }

// Attaches copies of source at mp on the receivers of dest and puts each on list. After an error
// the copies already made stay attached and on list, for the caller to deal with.
int mount_propagate(mount* dest, mount_point* mp, mount* source, list_head* list) {
    group_walk w{};
    int err = 0;
    group_copy* dg = w.add(dest);
    if (!dg) return -ENOMEM;
    dg->copy = source;
    for (mount* n = propagation_next(dest, dest); n; n = propagation_next(n, dest)) {
        // The test for a null namespace has to come first, as the ones after it read through
        // mnt_ns.
        if (mount_is_new(n) || n->mnt_ns == MNT_NS_INTERNAL || n->mnt_ns->is_anon) continue;
        if (!place_under_root(n, mp)) continue;
        // With A and B in dest's group and C a slave of B, B gets a shared clone of source, while
        // C finds that group through its master and gets a slave clone.
        group_copy* g = w.find(n);
        mount* from;
        unsigned type;
        if (g && g->copy) {
            from = g->copy;
            type = MCOPY_MAKE_SHARED;
        } else {
            // The nearest master group that received a copy gives the one to clone.
            group_copy* mg = nullptr;
            for (mount* up = n->mnt_master; up && !mg; up = up->mnt_master) {
                mg = w.find(up);
                if (mg && !mg->copy) mg = nullptr;
            }
            // Read before the add below, which may free the array that mg points into.
            from = mg ? mg->copy : source;
            type = MCOPY_SLAVE | (mount_is_shared(n) ? MCOPY_MAKE_SHARED : 0);
            if (!g) g = w.add(n);
            if (!g) {
                err = -ENOMEM;
                break;
            }
        }
        mount* child = mount_copy_tree(from, from->mnt_root, type);
        if (IS_ERR(child)) {
            err = (int)PTR_ERR(child);
            break;
        }
        mount_seq_lock();
        mount_set_mountpoint(n, mp, child);
        mount_seq_unlock();
        if (!g->copy) g->copy = child;
        // Listed before the reservation, so that a copy whose reservation fails still reaches the
        // caller.
        list_add(&child->mnt_list, list);
        err = mount_count_reserve(n->mnt_ns, child);
        if (err) break;
    }
    kfree(w.groups);
    return err;
}

// ---- unmounts that follow ----

void mount_propagate_umount(list_head* set) {
    // Only the mounts selected by the caller spread; what they add does not.
    mount* last = list_empty(set) ? nullptr : list_last_entry(set, mount, mnt_list);
    mount* m;
    list_for_each_entry(m, set, mnt_list) {
        mount* parent = m->mnt_parent;
        if (parent != m)
            for (mount* q = propagation_next(parent, parent); q; q = propagation_next(q, parent)) {
                mount* child = mount_hash_lookup(q, m->mnt_mountpoint);
                if (!child || (child->mnt_flags & MF_UMOUNT)) continue;
                mount* over = child->overmount;
                // A copy with mounts of its own stays, unless its single child is the mount that
                // covers it, which can outlive the copy.
                bool only_over = !list_empty(&child->mnt_mounts) && list_is_singular(&child->mnt_mounts) &&
                                 over && list_first_entry(&child->mnt_mounts, mount, mnt_child) == over;
                if (!list_empty(&child->mnt_mounts) && !only_over) continue;
                child->mnt_flags |= MF_UMOUNT;
                list_del_init(&child->mnt_child);
                if (mount_ns_is_mounted(child)) mount_ns_remove(child);
                if (only_over && !(over->mnt_flags & MF_UMOUNT)) {
                    // The cover slides down to where the copy was attached.
                    mount_reattach(over, child->mnt_parent, child->mnt_mp);
                }
                list_add_tail(&child->mnt_list, set);
            }
        if (m == last) break;
    }
}

void mount_bulk_make_private(list_head* set) {
    mount* m;
    list_for_each_entry(m, set, mnt_list) mount_change_propagation(m, MS_PRIVATE);
}

// Mirrors the choice made by mount_propagate_umount: copies it would leave in place for their
// children are not counted as busy. A copy may hold one reference, m itself up to allowed.
bool mount_propagation_busy(mount* m, int allowed) {
    if (!list_empty(&m->mnt_mounts)) return true;
    if (m->mnt_count > allowed) return true;
    mount* parent = m->mnt_parent;
    if (parent == m) return false;
    for (mount* q = propagation_next(parent, parent); q; q = propagation_next(q, parent)) {
        mount* child = mount_hash_lookup(q, m->mnt_mountpoint);
        if (!child) continue;
        if (!list_empty(&child->mnt_mounts)) {
            bool only_over = list_is_singular(&child->mnt_mounts) && child->overmount &&
                             list_first_entry(&child->mnt_mounts, mount, mnt_child) == child->overmount;
            if (!only_over) continue;
        }
        if (child->mnt_count > 1) return true;
    }
    return false;
}

// Unlocks the copies but not m, since the walk starts at m's parent and never returns its origin.
void mount_propagate_unlock(mount* m) {
    mount* parent = m->mnt_parent;
    BUG_ON(parent == m);
    for (mount* q = propagation_next(parent, parent); q; q = propagation_next(q, parent)) {
        mount* child = mount_hash_lookup(q, m->mnt_mountpoint);
        if (child) child->mnt_flags &= ~MF_LOCKED;
    }
}

// Climbs the master chain and returns the id of the nearest group with a member in m's namespace
// that is reachable from root, or 0. Whichever peer matches, the id is the same.
int mount_dominating_group(mount* m, const path* root) {
    for (mount* master = m->mnt_master; master; master = master->mnt_master) {
        mount* p = master;
        do {
            if (p->mnt_ns == m->mnt_ns && path_reachable(p, p->mnt_root, root)) return p->mnt_group_id;
            p = next_peer(p);
        } while (p != master);
    }
    return 0;
}

// True only when from is shared, mp is the very root of to, and to receives from from's group, as
// a peer or through one or more masters.
bool mount_propagation_would_overmount(const mount* from, const mount* to, const mount_point* mp) {
    if (!mount_is_shared(from)) return false;
    if (to->mnt_root != mp->m_dentry) return false;
    for (const mount* m = to; m; m = m->mnt_master)
        if (peers(from, m)) return true;
    return false;
}
