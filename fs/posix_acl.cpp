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

posix_acl* posix_acl_from_mode(u16 mode, gfp_t gfp) {
    posix_acl* acl = posix_acl_alloc(3, gfp);
    if (!acl) return (posix_acl*)ERR_PTR(-ENOMEM);
    acl->entries[0] = {ACL_TAG_USER_OBJ, (u16)((mode >> 6) & 7), 0};
    acl->entries[1] = {ACL_TAG_GROUP_OBJ, (u16)((mode >> 3) & 7), 0};
    acl->entries[2] = {ACL_TAG_OTHER, (u16)(mode & 7), 0};
    return acl;
}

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

int acl_check_mask(inode* i, const posix_acl* acl, int want) {
    want &= ACC_READ | ACC_WRITE | ACC_EXEC;
    bool group_matched = false;
    kuid_t fsuid = current_fsuid();
    for (u32 k = 0; k < acl->count; k++) {
        const acl_entry& e = acl->entries[k];
        switch (e.tag) {
        case ACL_TAG_USER_OBJ:
            if (i->i_owner != INVALID_UID && i->i_owner == fsuid) return (e.perm & want) == want ? 0 : -EACCES;
            break;
        case ACL_TAG_USER:
            if (e.id != (u32)-1 && e.id == fsuid) return acl_entry_and_mask(acl, k, want);
            break;
        case ACL_TAG_GROUP_OBJ:
        case ACL_TAG_GROUP: {
            kgid_t g = e.tag == ACL_TAG_GROUP_OBJ ? i->i_group : e.id;
            if (in_group_p(g)) {
                group_matched = true;
                if ((e.perm & want) == want) return acl_entry_and_mask(acl, k, want);
            }
            break;
        }
        case ACL_TAG_MASK: break;
        case ACL_TAG_OTHER:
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

static bool is_uncached(void* v) { return ((unsigned long)v & 1) != 0; }

void set_cached_acl(inode* i, int kind, posix_acl* acl) {
    void** slot = acl_slot(i, kind);
    void* old = __atomic_exchange_n(slot, (void*)posix_acl_dup(acl), __ATOMIC_SEQ_CST);
    if (old && !is_uncached(old)) posix_acl_release((posix_acl*)old);
}

void forget_cached_acl(inode* i, int kind) {
    void** slot = acl_slot(i, kind);
    if (*slot == ACL_CACHE_NEVER) return;
    void* old = __atomic_exchange_n(slot, ACL_CACHE_UNKNOWN, __ATOMIC_SEQ_CST);
    if (old && !is_uncached(old)) posix_acl_release((posix_acl*)old);
}

void forget_all_cached_acls(inode* i) {
    forget_cached_acl(i, ACL_KIND_ACCESS);
    forget_cached_acl(i, ACL_KIND_DEFAULT);
}

// The inode's ACL of a kind, counted: from the cache, else from the file
// system, then cached unless a change raced with the read.
posix_acl* get_inode_acl(inode* i, int kind) {
    void** slot = acl_slot(i, kind);
    void* v = *slot;
    if (!is_uncached(v)) return posix_acl_dup((posix_acl*)v);
    if (!i->i_ops || !i->i_ops->get_inode_acl) {
        if (v == ACL_CACHE_UNKNOWN) set_cached_acl(i, kind, nullptr);
        return nullptr;
    }
    if (v == ACL_CACHE_NEVER) return (posix_acl*)i->i_ops->get_inode_acl(i, kind, false);
    void* claim = (void*)((unsigned long)current + 1);
    void* expected = ACL_CACHE_UNKNOWN;
    __atomic_compare_exchange_n(slot, &expected, claim, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    posix_acl* acl = (posix_acl*)i->i_ops->get_inode_acl(i, kind, false);
    if (IS_ERR(acl)) {
        expected = claim;
        __atomic_compare_exchange_n(slot, &expected, ACL_CACHE_UNKNOWN, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return acl;
    }
    expected = claim;
    if (__atomic_compare_exchange_n(slot, &expected, (void*)posix_acl_dup(acl), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST) == false)
        posix_acl_release(acl);  // the cache's reference was not taken
    return acl;
}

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
    size_t n = 4 + 8 * acl->count;
    u8* buf = (u8*)kmalloc(n, gfp);
    if (!buf) return nullptr;
    put_le32(buf, ACL_XATTR_VERSION);
    for (u32 k = 0; k < acl->count; k++) {
        const acl_entry& e = acl->entries[k];
        u8* p = buf + 4 + 8 * k;
        put_le16(p, e.tag);
        put_le16(p + 2, e.perm);
        put_le32(p + 4, (e.tag == ACL_TAG_USER || e.tag == ACL_TAG_GROUP) ? e.id : 0xffffffffu);
    }
    *size = n;
    return buf;
}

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
        case ACL_TAG_GROUP:
            e.id = get_le32(p + 4);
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
