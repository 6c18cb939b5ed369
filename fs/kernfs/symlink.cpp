// Kernfs symbolic links: the text is computed on every read as the
// relative path from the link's directory to its target, so links stay
// right wherever the tree is moved or mounted.
#include <orvex/errno.h>
#include <orvex/string.h>

#include "kernfs-internal.h"

// Creates link nodes in the tree and turns one into text when it is read. Creation stores a held
// pointer to the target, not a string; reading climbs from the link's directory to a common
// ancestor, then writes the names down to the target. The climb and both name walks run under the
// hierarchy's read lock, into a buffer that is freed later through the delayed call.
#define KERNFS_LINK_MAX 4096

kernfs_node* kernfs_link_create(kernfs_node* parent, const char* name, kernfs_node* target) {
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    if (target->iattr) {
        uid = target->iattr->ia_uid;
        gid = target->iattr->ia_gid;
    }
    kernfs_node* kn = kernfs_node_create(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK, nullptr);
    if (!kn) return (kernfs_node*)ERR_PTR(-ENOMEM);
    if (kernfs_ns_enabled(parent)) kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_node_hold(target);
    int err = kernfs_node_link_in(kn);
    if (!err) return kn;
    kernfs_put(kn);
    return (kernfs_node*)ERR_PTR(err);
}

static bool kernfs_is_ancestor(const kernfs_node* base, const kernfs_node* target) {
    // The walk starts at the parent, so a node is not its own ancestor: a link in a/b to a becomes
    // ../../a.
    for (const kernfs_node* p = target->parent; p; p = p->parent)
        if (p == base) return true;
    return false;
}

// The shortest relative path from directory dir to target.
static int kernfs_link_target_path(kernfs_node* dir, kernfs_node* target, char* path) {
    kernfs_node* base = dir;
    char* s = path;
    size_t len = 0;
    while (base->parent) {
        if (kernfs_is_ancestor(base, target)) break;
        if (len + 3 >= KERNFS_LINK_MAX) return -ENAMETOOLONG;
        memcpy(s, "../", 3);
        s += 3;
        len += 3;
        base = base->parent;
    }
    size_t down = 0;
    for (kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent) down += strlen(kn->name) + 1;
    // The root as target leaves down at 0, since it adds no name.
    if (down < 2) return -EINVAL;
    down--;
    if (len + down >= KERNFS_LINK_MAX) return -ENAMETOOLONG;
    s[down] = 0;
    // Names come leaf first, so they fill backwards: net and eth0 give down 8, eth0 goes to 4..7,
    // the slash to 3 and net to 0..2.
    size_t end = down;
    for (kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent) {
        size_t n = strlen(kn->name);
        end -= n;
        memcpy(s + end, kn->name, n);
        if (end) s[--end] = '/';
    }
    return 0;
}


const char* kernfs_link_get_text(dentry* d, inode* i, delayed_call* done) {
    // Without a dentry the caller may not sleep, and both the allocation and the semaphore can;
    // -ECHILD makes it retry.
    if (!d) return (const char*)ERR_PTR(-ECHILD);
    char* body = (char*)kzalloc(KERNFS_LINK_MAX, GFP_KERNEL);
    if (!body) return (const char*)ERR_PTR(-ENOMEM);
    kernfs_node* kn = (kernfs_node*)i->i_fs_private;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_read(&root->kernfs_rwsem);
    int err = kernfs_link_target_path(kn->parent, kn->symlink.target_kn, body);
    up_read(&root->kernfs_rwsem);
    if (err) {
        kfree(body);
        return (const char*)ERR_PTR(err);
    }
    done->fn = kfree_link;
    done->arg = body;
    return body;
}

const inode_ops kernfs_symlink_iops = {
    .get_link = kernfs_link_get_text,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};
