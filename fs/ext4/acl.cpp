// POSIX ACLs of ext4 inodes: the access ACL (attribute index 2) and a
// directory's default ACL (index 3), both with an empty name, in ext4's
// compact encoding: a version word, then 4-byte entries for the owner,
// owning group, mask and other and 8-byte ones for named users and
// groups. The permission checks themselves are the VFS's.
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

#include "ext4.h"

namespace {

constexpr u32 kAclVersion = 1;

// The stored form: a header, then short entries (owner, owning group,
// mask, other) and long ones that also carry a user or group number.
struct ext4_acl_header {
    le32 ah_version;
} __attribute__((packed));
struct ext4_acl_entry_short {
    le16 e_tag;
    le16 e_perm;
} __attribute__((packed));
struct ext4_acl_entry {
    le16 e_tag;
    le16 e_perm;
    le32 e_id;
} __attribute__((packed));
static_assert(sizeof(ext4_acl_header) == 4 && sizeof(ext4_acl_entry_short) == 4 && sizeof(ext4_acl_entry) == 8);

// The encoded size of count entries: the first four taken as short ones.
size_t ext4_acl_size(u32 count) { return count <= 4 ? 4 + 4 * count : 8 * count - 12; }

// The entry count a value of size bytes holds, or -1.
int ext4_acl_count(size_t size) {
    if (size < 4) return -1;
    if (size < 20) return (size - 4) % 4 ? -1 : (int)((size - 4) / 4);
    return (size - 20) % 8 ? -1 : (int)(4 + (size - 20) / 8);
}

int acl_index(int type) { return type == ACL_KIND_ACCESS ? EXT4_XATTR_INDEX_POSIX_ACL_ACCESS : EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT; }

}  // namespace

posix_acl* ext4_acl_decode(const void* value, size_t size) {
    const u8* v = (const u8*)value;
    if (!v || size < sizeof(ext4_acl_header) || ((const ext4_acl_header*)v)->ah_version.get() != kAclVersion)
        return (posix_acl*)ERR_PTR(-EINVAL);
    int count = ext4_acl_count(size);
    if (count < 0) return (posix_acl*)ERR_PTR(-EINVAL);
    if (!count) return nullptr;
    posix_acl* acl = posix_acl_alloc((unsigned)count, GFP_NOFS);
    if (!acl) return (posix_acl*)ERR_PTR(-ENOMEM);
    const u8 *p = v + sizeof(ext4_acl_header), *end = v + size;
    for (int k = 0; k < count; k++) {
        if (end - p < (ptrdiff_t)sizeof(ext4_acl_entry_short)) goto bad;
        const auto* se = (const ext4_acl_entry_short*)p;
        acl_entry& e = acl->entries[k];
        e.tag = se->e_tag.get();
        e.perm = se->e_perm.get();
        switch (e.tag) {
        case ACL_TAG_USER_OBJ:
        case ACL_TAG_GROUP_OBJ:
        case ACL_TAG_MASK:
        case ACL_TAG_OTHER:
            e.id = 0;
            p += sizeof(ext4_acl_entry_short);
            break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP: {
            if (end - p < (ptrdiff_t)sizeof(ext4_acl_entry)) goto bad;
            u32 id = ((const ext4_acl_entry*)p)->e_id.get();
            e.id = e.tag == ACL_TAG_USER ? make_kuid(&init_user_ns, id) : make_kgid(&init_user_ns, id);
            p += sizeof(ext4_acl_entry);
            break;
        }
        default: goto bad;
        }
    }
    if (p != end) goto bad;
    return acl;
bad:
    posix_acl_release(acl);
    return (posix_acl*)ERR_PTR(-EINVAL);
}

void* ext4_acl_encode(const posix_acl* acl, size_t* size) {
    u8* buf = (u8*)kmalloc(sizeof(ext4_acl_header) + sizeof(ext4_acl_entry) * acl->count, GFP_NOFS);
    if (!buf) return ERR_PTR(-ENOMEM);
    ((ext4_acl_header*)buf)->ah_version = cpu_to_le32(kAclVersion);
    u8* p = buf + sizeof(ext4_acl_header);
    for (u32 k = 0; k < acl->count; k++) {
        const acl_entry& e = acl->entries[k];
        auto* le = (ext4_acl_entry*)p;
        le->e_tag = cpu_to_le16(e.tag);
        le->e_perm = cpu_to_le16(e.perm);
        switch (e.tag) {
        case ACL_TAG_USER:
            le->e_id = cpu_to_le32(from_kuid(&init_user_ns, e.id));
            p += sizeof(ext4_acl_entry);
            break;
        case ACL_TAG_GROUP:
            le->e_id = cpu_to_le32(from_kgid(&init_user_ns, e.id));
            p += sizeof(ext4_acl_entry);
            break;
        case ACL_TAG_USER_OBJ:
        case ACL_TAG_GROUP_OBJ:
        case ACL_TAG_MASK:
        case ACL_TAG_OTHER: p += sizeof(ext4_acl_entry_short); break;
        default: kfree(buf); return ERR_PTR(-EINVAL);
        }
    }
    *size = ext4_acl_size(acl->count);
    return buf;
}

void* ext4_acl_get(inode* i, int type, bool rcu) {
    if (rcu) return ERR_PTR(-ECHILD);
    int index = acl_index(type);
    int n = ext4_xattr_value_get(i, (u8)index, "", nullptr, 0);
    posix_acl* acl = nullptr;
    if (n > 0) {
        void* value = kmalloc((size_t)n, GFP_NOFS);
        if (!value) return ERR_PTR(-ENOMEM);
        n = ext4_xattr_value_get(i, (u8)index, "", value, (size_t)n);
        acl = n > 0 ? ext4_acl_decode(value, (size_t)n) : nullptr;
        kfree(value);
    }
    if (n == -ENODATA || n == -ENOSYS || n == 0) return nullptr;
    if (n < 0) return ERR_PTR(n);
    return acl;
}

// Stores (or, without an ACL, removes) the ACL of the given type in the
// caller's handle.
int ext4_acl_set_in_handle(handle_t* h, inode* i, int type, posix_acl* acl, int xflags) {
    if (type == ACL_KIND_DEFAULT && !S_ISDIR(i->i_mode)) return acl ? -EACCES : 0;
    if (type != ACL_KIND_ACCESS && type != ACL_KIND_DEFAULT) return -EINVAL;
    void* value = nullptr;
    size_t size = 0;
    if (acl) {
        value = ext4_acl_encode(acl, &size);
        if (IS_ERR(value)) return (int)PTR_ERR(value);
    }
    int err = ext4_xattr_set_in_handle(h, i, (u8)acl_index(type), "", value, size, xflags);
    // Removing an ACL that is not there is no error.
    if (err == -ENODATA && !acl) err = 0;
    kfree(value);
    if (!err) set_cached_acl(i, type, acl);
    return err;
}

int ext4_set_acl(mount_id_map* idmap, dentry* d, void* vacl, int type) {
    inode* i = d_inode(d);
    posix_acl* acl = (posix_acl*)vacl;
    int retries = 0, err;
    u16 mode = i->i_mode;
    bool update_mode = false;
    // The attribute's own credits: a value that goes to an EA inode needs
    // far more than a block's worth.
    size_t size = acl ? ext4_acl_size(acl->count) : 0;
    for (;;) {
        int credits;
        err = ext4_xattr_credits_for_set(i, size, false, &credits);
        if (err) return err;
        if (type == ACL_KIND_ACCESS && acl) {
            err = posix_acl_update_mode(idmap, i, &mode, &acl);
            if (err) return err;
            if (mode != i->i_mode) update_mode = true;
        }
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_xattr, credits, 8 * (1 << EXT4_SB(i->i_sb)->s_cluster_bits));
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        err = ext4_acl_set_in_handle(h, i, type, acl, 0);
        if (!err && update_mode) {
            i->i_mode = mode;
            inode_set_ctime_current(i);
            err = ext4_mark_inode_dirty(h, i);
        }
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
        if (err == -ENOSPC && ext4_alloc_retry_check(i->i_sb, &retries)) continue;
        return err;
    }
}

// A new inode's ACLs from its directory's default ACL (its mode was
// adjusted by the VFS already when it was given).
int ext4_acl_inherit(handle_t* h, inode* i, inode* dir) {
    posix_acl *def = nullptr, *acl = nullptr;
    u16 mode = i->i_mode;
    int err = posix_acl_create(dir, &mode, &def, &acl);
    if (err) return err;
    i->i_mode = mode;
    if (def) {
        err = ext4_acl_set_in_handle(h, i, ACL_KIND_DEFAULT, def, XATTR_CREATE);
        posix_acl_release(def);
    } else {
        set_cached_acl(i, ACL_KIND_DEFAULT, nullptr);
    }
    if (acl) {
        if (!err) err = ext4_acl_set_in_handle(h, i, ACL_KIND_ACCESS, acl, XATTR_CREATE);
        posix_acl_release(acl);
    } else {
        set_cached_acl(i, ACL_KIND_ACCESS, nullptr);
    }
    return err;
}
