// POSIX ACLs: validation, the permission algorithm with named entries and
// the mask, mode conversions and the attribute encoding.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/utility.h>

#include "../tests/ktest/as_uid.h"

namespace {
posix_acl* make(std::initializer_list<acl_entry> es) {
    posix_acl* a = posix_acl_alloc((unsigned)es.size(), GFP_KERNEL);
    unsigned k = 0;
    for (const acl_entry& e : es) a->entries[k++] = e;
    return a;
}
}  // namespace

KTEST(posix_acl, valid_equiv_and_encoding) {
    posix_acl* a = make({{ACL_TAG_USER_OBJ, 7, 0}, {ACL_TAG_USER, 6, 1000}, {ACL_TAG_GROUP_OBJ, 5, 0},
                         {ACL_TAG_MASK, 4, 0}, {ACL_TAG_OTHER, 0, 0}});
    KT_CHECK_EQ(acl_valid(a), 0);
    u16 mode = 0100000;
    KT_CHECK_EQ(posix_acl_equiv_mode(a, &mode), 1);
    KT_CHECK_EQ(mode, (u16)0100740);  // the mask stands for the group bits
    posix_acl* nomask = make({{ACL_TAG_USER_OBJ, 7, 0}, {ACL_TAG_USER, 6, 1000}, {ACL_TAG_GROUP_OBJ, 5, 0},
                              {ACL_TAG_OTHER, 0, 0}});
    KT_CHECK_EQ(acl_valid(nomask), -EINVAL);  // a named entry needs a mask
    posix_acl* m = posix_acl_from_mode(0751, GFP_KERNEL);
    KT_CHECK_EQ(acl_valid(m), 0);
    mode = 0;
    KT_CHECK_EQ(posix_acl_equiv_mode(m, &mode), 0);
    KT_CHECK_EQ(mode, (u16)0751);
    size_t size;
    u8* x = (u8*)posix_acl_to_xattr(a, &size, GFP_KERNEL);
    KT_ASSERT(x);
    KT_CHECK_EQ(size, 44u);
    KT_CHECK_EQ(x[0], 2);                          // version, little-endian
    KT_CHECK_EQ(x[4 + 8 + 4], (u8)(1000 & 0xff));  // the named user's id
    posix_acl* b = posix_acl_from_xattr(x, size);
    KT_ASSERT(!IS_ERR_OR_NULL(b));
    KT_CHECK_EQ(b->count, 5u);
    KT_CHECK_EQ(b->entries[1].id, 1000u);
    x[0] = 3;
    KT_CHECK(posix_acl_from_xattr(x, size) == ERR_PTR(-EOPNOTSUPP));
    x[0] = 2;
    KT_CHECK(posix_acl_from_xattr(x, 7) == ERR_PTR(-EINVAL));  // not a whole entry
    kfree(x);
    // chmod rewrites owner, mask and other.
    posix_acl* c = posix_acl_clone(a, GFP_KERNEL);
    KT_CHECK_EQ(acl_chmod_clone(&c, 0750), 0);
    KT_CHECK_EQ(c->entries[3].perm, (u16)5);
    KT_CHECK_EQ(c->entries[2].perm, (u16)5);  // the owning group keeps its bits under a mask
    // Creation with a default ACL masks it with the mode.
    mode = 0644;
    KT_CHECK_EQ(acl_create_masq(c, &mode), 1);
    KT_CHECK_EQ(mode, (u16)0640);
    posix_acl_release(a);
    posix_acl_release(nomask);
    posix_acl_release(m);
    posix_acl_release(b);
    posix_acl_release(c);
}

KTEST(posix_acl, permission_through_the_cache) {
    path root;
    get_fs_root(current_fs_ctx(), &root);
    inode* i = new_inode(root.dentry->d_super);
    path_put(&root);
    KT_ASSERT(i);
    i->i_mode = S_IFREG | 0640;
    i->i_owner = 0;
    i->i_group = 0;
    posix_acl* a = make({{ACL_TAG_USER_OBJ, 6, 0}, {ACL_TAG_USER, 6, 1000}, {ACL_TAG_GROUP_OBJ, 4, 0},
                         {ACL_TAG_MASK, 4, 0}, {ACL_TAG_OTHER, 0, 0}});
    set_cached_acl(i, ACL_KIND_ACCESS, a);
    {
        as_uid u(1000);
        KT_CHECK_EQ(inode_permission(&nop_mnt_idmap, i, ACC_READ), 0);        // named user, within the mask
        KT_CHECK_EQ(inode_permission(&nop_mnt_idmap, i, ACC_WRITE), -EACCES);  // the mask takes write away
    }
    {
        as_uid u(2000);
        KT_CHECK_EQ(inode_permission(&nop_mnt_idmap, i, ACC_READ), -EACCES);  // other: nothing
    }
    posix_acl_release(a);
    iput(i);  // releases the cached ACL
}
