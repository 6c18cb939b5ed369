// POSIX ACLs: validation, the permission algorithm, the conversions to and
// from mode bits and the attribute encoding, and the per-inode cache.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "namei.h"

// Moves access lists between four forms: the counted posix_acl object, mode bits, the attribute
// bytes, and the two cache slots of an inode. A read tries the slot first and then the file
// system's callback; a write is decoded, has its ids mapped, is checked under the inode lock and
// goes to the set_acl callback. The getters return an ACL with a reference for the caller, except
// get_cached_acl_rcu, and a slot holds a reference of its own. The conversions walk the entries in
// sequence and lean on the order that acl_valid enforces.
void posix_acl_init(posix_acl* acl, unsigned count) {
    atomic_set(&acl->refs, 1);
    acl->count = count;
    acl->rcu_next = nullptr;
}

posix_acl* posix_acl_alloc(unsigned count, gfp_t gfp) {
    size_t size = sizeof(posix_acl) + (size_t)count * sizeof(acl_entry);
    if (count > 0x10000000u) return nullptr;
    posix_acl* acl = (posix_acl*)kmalloc(size, gfp);
    if (acl) posix_acl_init(acl, count);
    return acl;
}

posix_acl* posix_acl_clone(const posix_acl* acl, gfp_t gfp) {
    if (!acl) return nullptr;
    size_t size = sizeof(posix_acl) + acl->count * sizeof(acl_entry);
    posix_acl* c = (posix_acl*)kmalloc(size, gfp);
    if (c) {
        // The header is copied along with the entries, so the reference count has to be set back
        // to 1 for the new owner.
        memcpy(c, acl, size);
        atomic_set(&c->refs, 1);
    }
    return c;
}

void posix_acl_release(posix_acl* acl) {
    if (acl && atomic_fetch_add(-1, &acl->refs) == 1) kfree(acl);
}

static posix_acl* posix_acl_dup(posix_acl* acl) {
    if (acl) atomic_inc(&acl->refs);
    return acl;
}

// Builds the three entries that say the same as mode: 0640 gives owner 6, group 4 and other 0.
// Failure is an ERR_PTR here, unlike the null from posix_acl_alloc.
posix_acl* posix_acl_from_mode(u16 mode, gfp_t gfp) {
    posix_acl* acl = posix_acl_alloc(3, gfp);
    if (!acl) return (posix_acl*)ERR_PTR(-ENOMEM);
    acl->entries[0] = {ACL_TAG_USER_OBJ, (u16)((mode >> 6) & 7), 0};
    acl->entries[1] = {ACL_TAG_GROUP_OBJ, (u16)((mode >> 3) & 7), 0};
    acl->entries[2] = {ACL_TAG_OTHER, (u16)(mode & 7), 0};
    return acl;
}

// The state tells what may come next: the owner, then named users up to the owning group, then
// named groups up to the mask or other, then the end. A named entry makes the mask compulsory, so
// owner, user, group, other is refused at its last entry, while owner, group, other passes. An
// empty list never leaves OWNER and fails.
int acl_valid(const posix_acl* acl) {
    enum { OWNER, USERS, GROUPS, OTHER, DONE } state = OWNER;
    bool needs_mask = false;
    for (u32 k = 0; k < acl->count; k++) {
        const acl_entry& e = acl->entries[k];
        if (e.perm > 7) return -EINVAL;
        switch (e.tag) {
        case ACL_TAG_USER_OBJ:
            if (state != OWNER) return -EINVAL;
            state = USERS;
            break;
        case ACL_TAG_USER:
            if (state != USERS || e.id == (u32)-1) return -EINVAL;
            needs_mask = true;
            break;
        case ACL_TAG_GROUP_OBJ:
            if (state != USERS) return -EINVAL;
            state = GROUPS;
            break;
        case ACL_TAG_GROUP:
            if (state != GROUPS || e.id == (u32)-1) return -EINVAL;
            needs_mask = true;
            break;
        case ACL_TAG_MASK:
            if (state != GROUPS) return -EINVAL;
            state = OTHER;
            break;
        case ACL_TAG_OTHER:
            if (state == OTHER || (state == GROUPS && !needs_mask)) {
                state = DONE;
                break;
            }
            return -EINVAL;
        default: return -EINVAL;
        }
        if (state == DONE && k + 1 < acl->count) return -EINVAL;
    }
    return state == DONE ? 0 : -EINVAL;
}

// Returns 0 when mode bits alone can express the list, 1 when a named entry or a mask goes beyond
// them, and a negative error for an unknown tag. A null list gives 0 and leaves mode_p untouched.
int posix_acl_equiv_mode(const posix_acl* acl, u16* mode_p) {
    if (!acl) return 0;
    u16 mode = 0;
    int not_equiv = 0;
    for (u32 k = 0; k < acl->count; k++) {
        const acl_entry& e = acl->entries[k];
        switch (e.tag) {
        case ACL_TAG_USER_OBJ: mode |= (e.perm & 7) << 6; break;
        case ACL_TAG_GROUP_OBJ: mode |= (e.perm & 7) << 3; break;
        case ACL_TAG_OTHER: mode |= e.perm & 7; break;
        case ACL_TAG_MASK:
            // The mask replaces the group bits instead of adding to them: owner 7, group 5, mask 4
            // and other 0 turn 0750 into 0740. This needs the mask to come after the owning group.
            mode = (u16)((mode & ~070) | ((e.perm & 7) << 3));
            not_equiv = 1;
            break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP: not_equiv = 1; break;
        default: return -EINVAL;
        }
    }
    if (mode_p) *mode_p = (u16)((*mode_p & ~0777) | mode);
    return not_equiv;
}

// Decides by entry k and the mask that follows it, if any.
static int acl_entry_and_mask(const posix_acl* acl, u32 k, int want) {
    for (u32 m = k + 1; m < acl->count; m++)
        if (acl->entries[m].tag == ACL_TAG_MASK)
            return (acl->entries[k].perm & acl->entries[m].perm & want) == want ? 0 : -EACCES;
    return (acl->entries[k].perm & want) == want ? 0 : -EACCES;
}

// Owners, groups and the entries' ids are compared as the mount shows them.
int acl_check_mask(mount_id_map* map, inode* i, const posix_acl* acl, int want) {
    want &= ACC_READ | ACC_WRITE | ACC_EXEC;
    bool group_matched = false;
    kuid_t fsuid = current_fsuid();
    user_namespace* fs_ns = i->i_sb->s_user_ns;
    // The first matching user entry decides: a named user who is refused does not fall through to
    // the groups, even if they would grant more. The owner is judged without the mask, named users
    // and groups with it.
    for (u32 k = 0; k < acl->count; k++) {
        const acl_entry& e = acl->entries[k];
        switch (e.tag) {
        case ACL_TAG_USER_OBJ: {
            vfsuid_t owner = inode_owner_mapped(map, i);
            if (owner != INVALID_UID && owner == fsuid) return (e.perm & want) == want ? 0 : -EACCES;
            break;
        }
        case ACL_TAG_USER: {
            vfsuid_t id = make_vfsuid(map, fs_ns, e.id);
            if (id != (u32)-1 && id == fsuid) return acl_entry_and_mask(acl, k, want);
            break;
        }
        case ACL_TAG_GROUP_OBJ:
        case ACL_TAG_GROUP: {
            vfsgid_t g = e.tag == ACL_TAG_GROUP_OBJ ? inode_group_mapped(map, i) : make_vfsgid(map, fs_ns, e.id);
            if (vfsgid_in_group_p(g)) {
                group_matched = true;
                // A group whose bits fall short does not end the search, as a later one may
                // suffice. Bits are not pooled: with one group giving 4 and another 2, a request
                // for 6 is refused.
                if ((e.perm & want) == want) return acl_entry_and_mask(acl, k, want);
            }
            break;
        }
        case ACL_TAG_MASK: break;
        case ACL_TAG_OTHER:
            // Belonging to a listed group rules out the other entry, which therefore cannot grant
            // what the groups withheld.
            if (group_matched) return -EACCES;
            return (e.perm & want) == want ? 0 : -EACCES;
        default: return -EIO;
        }
    }
    return -EIO;
}

static void** acl_slot(inode* i, int kind) {
    if (kind == ACL_KIND_ACCESS) return &i->i_acl_cache;
    if (kind == ACL_KIND_DEFAULT) return &i->i_default_acl_cache;
    panic("kernel BUG at fs/posix_acl line 42!");
}

// Markers are odd values, while a real ACL from kmalloc has an even address. Null is no marker: it
// is the cached answer that the inode has no ACL.
static bool is_uncached(void* v) { return ((unsigned long)v & 1) != 0; }

void set_cached_acl(inode* i, int kind, posix_acl* acl) {
    void** slot = acl_slot(i, kind);
    // The slot takes a reference of its own and the caller keeps the one it had. The exchange also
    // overwrites a claim marker, so a read in progress will not store its older result.
    void* old = __atomic_exchange_n(slot, (void*)posix_acl_dup(acl), __ATOMIC_SEQ_CST);
    if (old && !is_uncached(old)) posix_acl_release((posix_acl*)old);
}

static void acl_cache_forget_slot(inode* i, int kind) {
    void** slot = acl_slot(i, kind);
    // An ACL_CACHE_NEVER slot keeps its marker; turned into ACL_CACHE_UNKNOWN, it would let the
    // next read start caching.
    if (*slot == ACL_CACHE_NEVER) return;
    void* old = __atomic_exchange_n(slot, ACL_CACHE_UNKNOWN, __ATOMIC_SEQ_CST);
    if (old && !is_uncached(old)) posix_acl_release((posix_acl*)old);
}

void forget_cached_acl(inode* i, int kind) { acl_cache_forget_slot(i, kind); }

void forget_all_cached_acls(inode* i) {
    acl_cache_forget_slot(i, ACL_KIND_ACCESS);
    acl_cache_forget_slot(i, ACL_KIND_DEFAULT);
}

// The slot's ACL with a reference, or the slot's null or uncached value.
static posix_acl* acl_cached_get(inode* i, int kind) {
    rcu_read_lock();
    void* v = READ_ONCE(*acl_slot(i, kind));
    if (v && !is_uncached(v)) posix_acl_dup((posix_acl*)v);
    rcu_read_unlock();
    return (posix_acl*)v;
}

// Hands out the slot's value as it is, without taking a reference, so null or a marker can come
// back. For an ACL_CACHE_NEVER slot the file system is asked instead, and the marker is returned
// only if that gives an error.
void* get_cached_acl_rcu(inode* i, int kind) {
    void* v = READ_ONCE(*acl_slot(i, kind));
    if (v == ACL_CACHE_NEVER && i->i_ops && i->i_ops->get_inode_acl) {
        void* r = i->i_ops->get_inode_acl(i, kind, true);
        if (!IS_ERR(r)) return r;
    }
    return v;
}

// The inode's ACL of a kind, counted: from the cache, else from the file
// system, then cached unless a change raced with the read (the claim
// marker in the slot tells).
static posix_acl* acl_get_common(mount_id_map* map, dentry* d, inode* i, int kind) {
    posix_acl* acl = acl_cached_get(i, kind);
    // A cached null returns here too, so an inode known to have no ACL costs no call to the file
    // system.
    if (!is_uncached(acl)) return acl;
    if (!(i->i_sb->s_flags & SB_POSIXACL)) return nullptr;
    void** slot = acl_slot(i, kind);
    // The marker is odd and differs between tasks, so the exchange at the end succeeds only while
    // this task's own claim is still in the slot.
    void* claim = (void*)((unsigned long)current + 1);
    void* expected = ACL_CACHE_UNKNOWN;
    // The outcome needs no check: if another reader's claim or ACL_CACHE_NEVER is in the slot,
    // this read goes on and its result is just not cached.
    __atomic_compare_exchange_n(slot, &expected, claim, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (d && i->i_ops && i->i_ops->get_acl)
        acl = (posix_acl*)i->i_ops->get_acl(map, d, kind);
    else if (i->i_ops && i->i_ops->get_inode_acl)
        acl = (posix_acl*)i->i_ops->get_inode_acl(i, kind, false);
    else {
        set_cached_acl(i, kind, nullptr);
        return nullptr;
    }
    if (IS_ERR(acl)) {
        // Takes the claim back so that a later read can try again, but leaves alone a value that
        // someone else has stored meanwhile.
        expected = claim;
        __atomic_compare_exchange_n(slot, &expected, ACL_CACHE_UNKNOWN, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return acl;
    }
    expected = claim;
    // The slot's reference is taken before the exchange, because once the pointer is in the slot
    // another task may replace it and drop that reference.
    posix_acl_dup(acl);
    if (!__atomic_compare_exchange_n(slot, &expected, (void*)acl, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        posix_acl_release(acl);  // the cache's reference was not taken
    return acl;
}

posix_acl* get_inode_acl(inode* i, int kind) { return acl_get_common(&nop_mnt_idmap, nullptr, i, kind); }

// Swaps *acl for a private copy with mode written into it, since the original may be shared
// through the cache. The reference passed in is used up in every case, and *acl is null after a
// failure.
int acl_chmod_clone(posix_acl** acl, u16 mode) {
    posix_acl* c = posix_acl_clone(*acl, GFP_KERNEL);
    posix_acl_release(*acl);
    *acl = c;
    if (!c) return -ENOMEM;
    acl_entry* group = nullptr;
    acl_entry* mask = nullptr;
    for (u32 k = 0; k < c->count; k++) {
        acl_entry& e = c->entries[k];
        switch (e.tag) {
        case ACL_TAG_USER_OBJ: e.perm = (mode >> 6) & 7; break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP: break;
        case ACL_TAG_GROUP_OBJ: group = &e; break;
        case ACL_TAG_MASK: mask = &e; break;
        case ACL_TAG_OTHER: e.perm = mode & 7; break;
        default: goto bad;
        }
    }
    // With a mask present, the group bits of the mode go there and the owning group's entry keeps
    // its own: 0640 sets the mask to 4.
    if (mask)
        mask->perm = (mode >> 3) & 7;
    else if (group)
        group->perm = (mode >> 3) & 7;
    else
        goto bad;
    return 0;
bad:
    posix_acl_release(c);
    *acl = nullptr;
    return -EIO;
}

// Narrows list and mode to what both allow. Mode 0666 with owner 7, group 5 and other 0 leaves
// entries of 6, 4 and 0 and a mode of 0640. The result reads as in posix_acl_equiv_mode: 0 when
// the mode alone is enough, 1 when the list is still needed.
int acl_create_masq(posix_acl* acl, u16* mode_p) {
    u16 mode = *mode_p;
    acl_entry* group = nullptr;
    acl_entry* mask = nullptr;
    int not_equiv = 0;
    for (u32 k = 0; k < acl->count; k++) {
        acl_entry& e = acl->entries[k];
        switch (e.tag) {
        case ACL_TAG_USER_OBJ:
            e.perm &= (mode >> 6) & 7;
            // Or-ing in ~0700 keeps the bits outside the owner's class, the file type among them.
            mode &= (u16)((e.perm << 6) | ~0700);
            break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP: not_equiv = 1; break;
        case ACL_TAG_GROUP_OBJ: group = &e; break;
        case ACL_TAG_OTHER:
            e.perm &= mode & 7;
            mode &= (u16)(e.perm | ~07);
            break;
        case ACL_TAG_MASK:
            mask = &e;
            not_equiv = 1;
            break;
        default: return -EIO;
        }
    }
    // The group bits wait until the whole list has been read, because a mask, if there is one,
    // takes them in place of the owning group.
    acl_entry* g = mask ? mask : group;
    if (!g) return -EIO;
    g->perm &= (mode >> 3) & 7;
    mode &= (u16)((g->perm << 3) | ~070);
    *mode_p = mode;
    return not_equiv;
}

// Little-endian attribute encoding.
static void put_le16(u8* p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
static void put_le32(u8* p, u32 v) {
    for (int k = 0; k < 4; k++) p[k] = (u8)(v >> (8 * k));
}
static u16 get_le16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
static u32 get_le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

void* posix_acl_to_xattr(const posix_acl* acl, size_t* size, gfp_t gfp) {
    // Four bytes of version, then eight for each entry: tag, permissions and id. Three entries
    // take 28 bytes.
    size_t n = 4 + 8 * acl->count;
    u8* buf = (u8*)kmalloc(n, gfp);
    if (!buf) return nullptr;
    put_le32(buf, ACL_XATTR_VERSION);
    for (u32 k = 0; k < acl->count; k++) {
        const acl_entry& e = acl->entries[k];
        u8* p = buf + 4 + 8 * k;
        put_le16(p, e.tag);
        put_le16(p + 2, e.perm);
        // Named ids as the caller's namespace sees them.
        u32 id = 0xffffffffu;
        if (e.tag == ACL_TAG_USER) id = from_kuid(current_user_ns(), e.id);
        if (e.tag == ACL_TAG_GROUP) id = from_kgid(current_user_ns(), e.id);
        put_le32(p + 4, id);
    }
    *size = n;
    return buf;
}

// Checks the layout, tags and named ids; entry order and permission bits are left to acl_valid. A
// value holding just the version gives null, not an error, and the set path takes that as a
// removal.
posix_acl* posix_acl_from_xattr(const void* value, size_t size) {
    const u8* v = (const u8*)value;
    if (!v || size < 4) return (posix_acl*)ERR_PTR(-EINVAL);
    if (get_le32(v) != ACL_XATTR_VERSION) return (posix_acl*)ERR_PTR(-EOPNOTSUPP);
    if ((size - 4) % 8) return (posix_acl*)ERR_PTR(-EINVAL);
    unsigned count = (unsigned)((size - 4) / 8);
    if (!count) return nullptr;
    posix_acl* acl = posix_acl_alloc(count, GFP_NOFS);
    if (!acl) return (posix_acl*)ERR_PTR(-ENOMEM);
    for (unsigned k = 0; k < count; k++) {
        const u8* p = v + 4 + 8 * k;
        acl_entry& e = acl->entries[k];
        e.tag = get_le16(p);
        e.perm = get_le16(p + 2);
        switch (e.tag) {
        case ACL_TAG_USER_OBJ:
        case ACL_TAG_GROUP_OBJ:
        case ACL_TAG_MASK:
        case ACL_TAG_OTHER: e.id = 0; break;
        case ACL_TAG_USER:
            e.id = make_kuid(current_user_ns(), get_le32(p + 4));
            if (e.id == 0xffffffffu) goto bad;
            break;
        case ACL_TAG_GROUP:
            e.id = make_kgid(current_user_ns(), get_le32(p + 4));
            if (e.id == 0xffffffffu) goto bad;
            break;
        default: goto bad;
        }
    }
    return acl;
bad:
    posix_acl_release(acl);
    return (posix_acl*)ERR_PTR(-EINVAL);
}

// ---- the attribute names, get and set ----

int acl_type_from_name(const char* name) {
    if (!strcmp(name, "system.posix_acl_access")) return ACL_KIND_ACCESS;
    if (!strcmp(name, "system.posix_acl_default")) return ACL_KIND_DEFAULT;
    return -EINVAL;
}

// Turns the null that stands for no ACL into -ENODATA, so the caller gets either an error pointer
// or an ACL whose reference it must release.
posix_acl* vfs_get_acl(mount_id_map* map, dentry* d, const char* name) {
    int kind = acl_type_from_name(name);
    if (kind < 0) return (posix_acl*)ERR_PTR(kind);
    inode* i = d->d_inode_ref;
    if (!(i->i_sb->s_flags & SB_POSIXACL) || S_ISLNK(i->i_mode)) return (posix_acl*)ERR_PTR(-EOPNOTSUPP);
    posix_acl* acl = acl_get_common(map, d, i, kind);
    if (!acl) return (posix_acl*)ERR_PTR(-ENODATA);
    return acl;
}

static void acl_notify_change(dentry* d) { xattr_notify_change(d); }

static int acl_set_checked(mount_id_map* map, dentry* d, inode* i, posix_acl* acl, int kind) {
    if (!(i->i_sb->s_flags & SB_POSIXACL) || !i->i_ops || !i->i_ops->set_acl) return -EOPNOTSUPP;
    // Only a directory can have a default ACL: setting one elsewhere fails, while removing one
    // succeeds with nothing to do.
    if (kind == ACL_KIND_DEFAULT && !S_ISDIR(i->i_mode)) return acl ? -EACCES : 0;
    if (!inode_owner_or_capable(map, i)) return -EPERM;
    if (acl) {
        int err = acl_valid(acl);
        if (err) return err;
    }
    return i->i_ops->set_acl(map, d, acl, kind);
}

// Named entries between the mount's view of ids and the file system's.
static void acl_ids_from_mount(mount_id_map* map, user_namespace* fs_ns, posix_acl* acl) {
    for (u32 k = 0; k < acl->count; k++) {
        acl_entry& e = acl->entries[k];
        if (e.tag == ACL_TAG_USER) e.id = from_vfsuid(map, fs_ns, e.id);
        else if (e.tag == ACL_TAG_GROUP) e.id = from_vfsgid(map, fs_ns, e.id);
    }
}
static void acl_ids_to_mount(mount_id_map* map, user_namespace* fs_ns, posix_acl* acl) {
    for (u32 k = 0; k < acl->count; k++) {
        acl_entry& e = acl->entries[k];
        if (e.tag == ACL_TAG_USER) e.id = make_vfsuid(map, fs_ns, e.id);
        else if (e.tag == ACL_TAG_GROUP) e.id = make_vfsgid(map, fs_ns, e.id);
    }
}

// The ACL is the caller's: its named ids are rewritten in place.
int vfs_set_acl(mount_id_map* map, dentry* d, const char* name, posix_acl* acl) {
    int kind = acl_type_from_name(name);
    if (kind < 0) return kind;
    inode* i = d->d_inode_ref;
    // Done once and before the loop, as a retry after a delegation break must not map the ids a
    // second time. A named id that comes out as (u32)-1 is refused later by acl_valid.
    if (acl) acl_ids_from_mount(map, i->i_sb->s_user_ns, acl);
    for (;;) {
        inode* delegated = nullptr;
        inode_lock(i);
        int err = xattr_may_write(map, i);
        if (!err) err = xattr_break_deleg(i, &delegated);
        if (!err) err = is_bad_inode(i) ? -EIO : acl_set_checked(map, d, i, acl, kind);
        inode_unlock(i);
        // The wait runs with the inode unlocked, and the state may have changed by its end, so the
        // checks are all made again.
        if (delegated) {
            err = deleg_break_wait(&delegated);
            if (!err) continue;
        }
        if (!err) acl_notify_change(d);
        return err;
    }
}

int vfs_remove_acl(mount_id_map* map, dentry* d, const char* name) { return vfs_set_acl(map, d, name, nullptr); }

// Returns the encoded size; a null buf asks for nothing more, while one that is too small gives
// -ERANGE.
long acl_get_to_xattr_value(mount_id_map* map, dentry* d, const char* name, void* buf, size_t size) {
    posix_acl* acl = vfs_get_acl(map, d, name);
    if (IS_ERR(acl)) return PTR_ERR(acl);
    long need = 4 + 8 * (long)acl->count;
    if (buf) {
        if ((size_t)need > size) {
            posix_acl_release(acl);
            return -ERANGE;
        }
        // The cached ACL is shared: a mapped copy is encoded.
        posix_acl* shown = acl;
        if (map != &nop_mnt_idmap) {
            shown = posix_acl_clone(acl, GFP_KERNEL);
            if (!shown) {
                posix_acl_release(acl);
                return -ENOMEM;
            }
            acl_ids_to_mount(map, d->d_inode_ref->i_sb->s_user_ns, shown);
        }
        size_t n;
        void* v = posix_acl_to_xattr(shown, &n, GFP_KERNEL);
        if (shown != acl) posix_acl_release(shown);
        if (!v) {
            posix_acl_release(acl);
            return -ENOMEM;
        }
        memcpy(buf, v, n);
        kfree(v);
    }
    posix_acl_release(acl);
    return need;
}

int acl_set_from_xattr_value(mount_id_map* map, dentry* d, const char* name, const void* value, size_t size) {
    posix_acl* acl = nullptr;
    // An empty value leaves acl null, which removes the ACL.
    if (size) {
        acl = posix_acl_from_xattr(value, size);
        if (IS_ERR(acl)) return (int)PTR_ERR(acl);
    }
    int err = vfs_set_acl(map, d, name, acl);
    posix_acl_release(acl);
    return err;
}

static bool acl_xattr_list_allowed(dentry* d) { return d->d_super->s_flags & SB_POSIXACL; }

// The two names are reached only through the ACL code: their handlers just
// tell whether to list them.
const xattr_prefix_handler acl_access_xattr_handler = {"system.posix_acl_access", nullptr, ACL_KIND_ACCESS,
                                                       acl_xattr_list_allowed, nullptr, nullptr};
const xattr_prefix_handler acl_default_xattr_handler = {"system.posix_acl_default", nullptr, ACL_KIND_DEFAULT,
                                                        acl_xattr_list_allowed, nullptr, nullptr};

// With a null buf only the bytes needed are counted: both names with their terminating zeros take
// 24 + 25 = 49. On -ERANGE the first name may already be in the buffer.
long acl_list_names(inode* i, char* buf, size_t size) {
    if (!(i->i_sb->s_flags & SB_POSIXACL)) return 0;
    long used = 0;
    const char* names[2] = {nullptr, nullptr};
    if (READ_ONCE(i->i_acl_cache) && READ_ONCE(i->i_acl_cache) != ACL_CACHE_UNKNOWN) names[0] = "system.posix_acl_access";
    if (READ_ONCE(i->i_default_acl_cache) && READ_ONCE(i->i_default_acl_cache) != ACL_CACHE_UNKNOWN)
        names[1] = "system.posix_acl_default";
    for (const char* n : names) {
        if (!n) continue;
        long len = (long)strlen(n) + 1;
        if (buf) {
            if ((size_t)(used + len) > size) return -ERANGE;
            memcpy(buf + used, n, (size_t)len);
        }
        used += len;
    }
    return used;
}

// ---- modes ----

int posix_acl_update_mode(mount_id_map* map, inode* i, u16* mode_p, posix_acl** acl) {
    // Starts from the current mode, so a null ACL leaves the permission bits as they are. When the
    // bits say it all, *acl is set to null without a release, so the caller has to hold its
    // reference through another pointer.
    u16 mode = i->i_mode;
    int err = posix_acl_equiv_mode(*acl, &mode);
    if (err < 0) return err;
    if (err == 0) *acl = nullptr;
    if (!in_group_or_capable(map, i, inode_group_mapped(map, i)))
        mode &= ~S_ISGID;
    *mode_p = mode;
    return 0;
}

int posix_acl_chmod(mount_id_map* map, dentry* d, u16 mode) {
    inode* i = d->d_inode_ref;
    if (!(i->i_sb->s_flags & SB_POSIXACL)) return 0;
    if (!i->i_ops || !i->i_ops->set_acl) return -EOPNOTSUPP;
    posix_acl* acl = get_inode_acl(i, ACL_KIND_ACCESS);
    if (!acl || acl == ERR_PTR(-EOPNOTSUPP)) return 0;
    if (IS_ERR(acl)) return (int)PTR_ERR(acl);
    // A failure here has already released the reference and cleared acl, so the early return leaks
    // nothing.
    int err = acl_chmod_clone(&acl, mode);
    if (err) return err;
    err = i->i_ops->set_acl(map, d, acl, ACL_KIND_ACCESS);
    posix_acl_release(acl);
    return err;
}

// Works out what a new inode in dir inherits: *acl for its own access and *default_acl for a new
// directory to pass on. Each is null or carries a reference that the caller must release.
int posix_acl_create(inode* dir, u16* mode, posix_acl** default_acl, posix_acl** acl) {
    *default_acl = nullptr;
    *acl = nullptr;
    if (S_ISLNK(*mode) || !(dir->i_sb->s_flags & SB_POSIXACL)) return 0;
    posix_acl* p = get_inode_acl(dir, ACL_KIND_DEFAULT);
    // The umask is applied only when dir has no default ACL; otherwise the default list does the
    // limiting, in acl_create_masq.
    if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
        *mode &= (u16)~current_fs_ctx()->umask;
        return 0;
    }
    if (IS_ERR(p)) return (int)PTR_ERR(p);
    posix_acl* clone = posix_acl_clone(p, GFP_NOFS);
    if (!clone) {
        posix_acl_release(p);
        return -ENOMEM;
    }
    int r = acl_create_masq(clone, mode);
    if (r < 0) {
        posix_acl_release(clone);
        posix_acl_release(p);
        return r;
    }
    if (r == 0)
        posix_acl_release(clone);
    else
        *acl = clone;
    // The parent's list is passed on unnarrowed, and its reference goes with it to the caller.
    if (S_ISDIR(*mode))
        *default_acl = p;
    else
        posix_acl_release(p);
    return 0;
}

// In-memory file systems: the cache slots are the only store.
int memfs_acl_set(mount_id_map* map, dentry* d, void* vacl, int kind) {
    inode* i = d->d_inode_ref;
    posix_acl* acl = (posix_acl*)vacl;
    if (kind == ACL_KIND_ACCESS) {
        u16 mode;
        // This may set the local acl to null, but the caller's reference is not touched;
        // set_cached_acl takes a separate one for the slot.
        int err = posix_acl_update_mode(map, i, &mode, &acl);
        if (err) return err;
        i->i_mode = mode;
    }
    inode_set_ctime_current(i);
    if (i->i_sb->s_flags & SB_I_VERSION) i->i_version_counter++;
    set_cached_acl(i, kind, acl);
    return 0;
}

int memfs_acl_inherit(inode* dir, inode* i) {
    posix_acl *def, *acl;
    u16 mode = i->i_mode;
    int err = posix_acl_create(dir, &mode, &def, &acl);
    if (err) return err;
    i->i_mode = mode;
    // The slots take references of their own, so the two from posix_acl_create are dropped
    // afterwards. Either ACL may be null, which caches the fact that there is none.
    set_cached_acl(i, ACL_KIND_DEFAULT, def);
    set_cached_acl(i, ACL_KIND_ACCESS, acl);
    posix_acl_release(def);
    posix_acl_release(acl);
    return 0;
}
