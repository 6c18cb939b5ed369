// Kernfs super blocks: one per (hierarchy, namespace tag) pair, their
// statistics and options, the dentry of a node, file handles, and the
// start-up of the kernfs caches.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>

#include "../internal.h"
#include "kernfs-internal.h"

// Mounts kernfs hierarchies and leads from super blocks, dentries and file handles back to nodes.
// kernfs_tree_obtain asks sget_fc for a super block with the same hierarchy and tag; a new one
// gets the root node's inode and joins the hierarchy's list, and kernfs_kill_super undoes that.
// s_fs_info points at the info member of a larger allocation, which is therefore freed through
// container_of. Comparing s_op with kernfs_sops tells whether a super block belongs to kernfs.
// kernfs_init makes the caches and mutexes that the node code draws on.
#define KERNFS_FILEID_GEN_INO 254
#define KERNFS_FILEID_INVALID 255

struct kernfs_super_extra {
    kernfs_mount_info info;
    // Random bytes drawn for each new super block; they serve to derive f_fsid.
    u8 uuid[16];
};

static int kernfs_fs_stat(dentry* d, statfs_result* buf) {
    int err = simple_statfs(d, buf);
    if (err) return err;
    kernfs_super_extra* x = container_of(kernfs_info(d->d_super), kernfs_super_extra, info);
    // Puts the lowest byte first whatever the byte order of the processor: 01 02 03 04 gives
    // 0x04030201.
    auto le32 = [&](int at) {
        return (u32)x->uuid[at] | (u32)x->uuid[at + 1] << 8 | (u32)x->uuid[at + 2] << 16 | (u32)x->uuid[at + 3] << 24;
    };
    // Folds 16 bytes into 8: bytes 0 to 3 with 8 to 11 here, then 4 to 7 with 12 to 15.
    buf->f_fsid[0] = le32(0) ^ le32(8);
    buf->f_fsid[1] = le32(4) ^ le32(12);
    return 0;
}

static int kernfs_show_options(seq_file* m, dentry* root) {
    kernfs_node* kn = kernfs_node_of_dentry(root);
    kernfs_hierarchy* hr = kernfs_root_of(kn);
    if (hr->syscall_ops && hr->syscall_ops->show_options) return hr->syscall_ops->show_options(m, hr);
    return 0;
}

// The path of a dentry as a mount table shows it.
int kernfs_show_path(seq_file* sf, dentry* d, dentry* root) {
    kernfs_node* kn = kernfs_node_of_dentry(d);
    kernfs_hierarchy* hr = kernfs_root_of(kn);
    if (hr->syscall_ops && hr->syscall_ops->show_path) return hr->syscall_ops->show_path(sf, kn, hr);
    // Blanks, tabs, newlines and backslashes are escaped, as they would break up a line of the
    // mount table.
    return seq_put_path_escaped(sf, d, " \t\n\\") < 0 ? -ENAMETOOLONG : 0;
    (void)root;
}

static const super_ops kernfs_sops = {
    .drop_inode = inode_just_drop,
    .evict_inode = kernfs_inode_evict,
    .statfs = kernfs_fs_stat,
    .show_options = kernfs_show_options,
};

// Null for the super block of another file system, whose s_fs_info has some other type.
kernfs_hierarchy* kernfs_root_of_super(super_block* sb) {
    if (sb->s_op == &kernfs_sops) return kernfs_info(sb)->root;
    return nullptr;
}

const void* kernfs_super_ns_tag(super_block* sb) { return kernfs_info(sb)->ns; }

// Null for a dentry of another file system, and for a negative one, which has no inode.
kernfs_node* kernfs_node_of_dentry(dentry* d) {
    if (d->d_super->s_op == &kernfs_sops && d_inode(d)) return (kernfs_node*)d_inode(d)->i_fs_private;
    return nullptr;
}

static int kernfs_fill_super(super_block* sb, kernfs_mount_ctx* kfc) {
    kernfs_mount_info* info = kernfs_info(sb);
    sb->s_flags |= SB_NOEXEC | SB_NODEV;
    // What a mount from a user namespace must promise.
    sb->s_iflags |= SBI_NOEXEC | SBI_NODEV;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = kfc->magic;
    sb->s_op = &kernfs_sops;
    sb->s_xattr = kernfs_xattr_handlers;
    sb->s_time_gran = 1;
    // 0xffffffff pages of 4096 bytes are 17592186040320 bytes, one page short of 16 TiB.
    sb->s_maxbytes = (s64)0xfffffffful << 12;
    kernfs_hierarchy* root = info->root;
    down_read(&root->kernfs_rwsem);
    inode* i = kernfs_inode_get(sb, root->kn);
    up_read(&root->kernfs_rwsem);
    if (!i) return -ENOMEM;
    // d_make_root uses up the inode reference even when it fails, so there is no iput on the error
    // path.
    sb->s_root = d_make_root(i);
    if (!sb->s_root) return -ENOMEM;
    set_default_d_op(sb, &kernfs_dops);
    // The default set above applies to dentries made later; the root already exists and needs its
    // operations and flag set by hand.
    sb->s_root->d_ops = &kernfs_dops;
    sb->s_root->d_flags |= DENTRY_OP_REVALIDATE;
    return 0;
}

// An existing super block of the same tree and tag is shared.
static bool kernfs_test_super(super_block* sb, fs_context* fc) {
    kernfs_mount_info* have = kernfs_info(sb);
    kernfs_mount_info* want = (kernfs_mount_info*)fc->s_fs_info;
    return have && have->root == want->root && have->ns == want->ns;
}

int kernfs_tree_obtain(fs_context* fc) {
    kernfs_mount_ctx* kfc = (kernfs_mount_ctx*)fc->fs_private;
    kernfs_hierarchy* root = kfc->root;
    kernfs_super_extra* x = (kernfs_super_extra*)kzalloc(sizeof(*x), GFP_KERNEL);
    if (!x) return -ENOMEM;
    x->info.root = root;
    x->info.ns = kfc->ns_tag;
    INIT_LIST_HEAD(&x->info.node);
    fc->s_fs_info = &x->info;
    super_block* sb = sget_fc(fc, kernfs_test_super, set_anon_super_fc);
    // sget_fc clears s_fs_info when a new super block takes it. If it is still set, an existing
    // super block matched or the call failed, and x is freed; the code below touches x for a new
    // super block only.
    if (fc->s_fs_info) {  // not taken by a new super block
        fc->s_fs_info = nullptr;
        kfree(x);
    }
    if (IS_ERR(sb)) return (int)PTR_ERR(sb);
    // A super block without a root dentry is a new one that still has to be filled.
    if (!sb->s_root) {
        kfc->ns_tag = nullptr;  // the super block has it now
        x->info.sb = sb;
        kfc->new_sb_created = true;
        int err = kernfs_fill_super(sb, kfc);
        if (err) {
            // This leads to the file system's kill_sb; kernfs_kill_super frees x there, so it must
            // not be freed here.
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE_BIT;
        get_random_bytes(x->uuid, sizeof(x->uuid));
        down_write(&root->kernfs_supers_rwsem);
        list_add(&x->info.node, &root->supers);
        up_write(&root->kernfs_supers_rwsem);
    }
    fc->root = dget(sb->s_root);
    return 0;
}

// Mount information a new super block did not take over.
void kernfs_free_mount_info(fs_context* fc) {
    kernfs_mount_info* info = (kernfs_mount_info*)fc->s_fs_info;
    if (info) kfree(container_of(info, kernfs_super_extra, info));
    // Cleared so that a second call finds nothing to free.
    fc->s_fs_info = nullptr;
}

void kernfs_kill_super(super_block* sb) {
    kernfs_mount_info* info = kernfs_info(sb);
    kernfs_hierarchy* root = info->root;
    down_write(&root->kernfs_supers_rwsem);
    // A super block whose filling failed was not added to the list; its node still points to
    // itself from INIT_LIST_HEAD.
    if (!list_empty(&info->node)) list_del_init(&info->node);
    up_write(&root->kernfs_supers_rwsem);
    kill_litter_super(sb);
    // Freed last, because s_fs_info refers to it while the super block is being shut down.
    kfree(container_of(info, kernfs_super_extra, info));
}

// ---- the dentry of a node, for hierarchies whose parents never change ----

static kernfs_node* find_next_ancestor(kernfs_node* child, kernfs_node* parent) {
    if (child == parent) {
        printk_once(KERN_ERR "BUG in find_next_ancestor: called with parent == child");
        return nullptr;
    }
    // Climbs until the parent matches: from c in /a/b/c with parent a the result is b. A null
    // parent yields the root, and a parent that is not above child yields null.
    while (child->parent != parent) {
        if (!child->parent) return nullptr;
        child = child->parent;
    }
    return child;
}

dentry* kernfs_node_to_dentry(kernfs_node* kn, super_block* sb) {
    BUG_ON(sb->s_op != &kernfs_sops);
    dentry* d = dget(sb->s_root);
    if (!kn->parent) return d;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    // The climbs below follow parent pointers without taking the lock, so they need a hierarchy in
    // which these stay put.
    if (WARN_ON_ONCE(!(root->flags & KERNFS_ROOT_INVARIANT_PARENT))) {
        dput(d);
        return (dentry*)ERR_PTR(-EINVAL);
    }
    kernfs_node* knparent = find_next_ancestor(kn, nullptr);
    if (WARN_ON(!knparent)) {
        dput(d);
        return (dentry*)ERR_PTR(-EINVAL);
    }
    // Goes down one level a round, looking up a, then b, then c for /a/b/c. Nodes link upwards, so
    // each round climbs from kn again to find the next step.
    for (;;) {
        kernfs_node* next = find_next_ancestor(kn, knparent);
        if (!next) {
            dput(d);
            return (dentry*)ERR_PTR(-EINVAL);
        }
        down_read(&root->kernfs_rwsem);
        // The copy keeps the name stable after the lock is released, so the lookup runs without
        // holding it.
        char* name = kstrdup(next->name, GFP_KERNEL);
        up_read(&root->kernfs_rwsem);
        if (!name) {
            dput(d);
            return (dentry*)ERR_PTR(-ENOMEM);
        }
        hashed_name q = {0, (u32)strlen(name), (const unsigned char*)name};
        dentry* dtmp = lookup_noperm_unlocked(&q, d);
        // The reference to the upper dentry goes whether or not the lookup worked; on success the
        // one from the lookup takes its place.
        dput(d);
        kfree(name);
        if (IS_ERR(dtmp)) return dtmp;
        if (d_is_negative(dtmp)) {
            dput(dtmp);
            return (dentry*)ERR_PTR(-ENOENT);
        }
        d = dtmp;
        knparent = next;
        if (next == kn) return d;
    }
}

// ---- file handles ----

int kernfs_encode_handle(kernfs_node* kn, u32* fh, int* max_len) {
    // The needed length is reported on failure too, so the caller can come back with room for two
    // words.
    if (*max_len < 2) {
        *max_len = 2;
        return KERNFS_FILEID_INVALID;
    }
    // Node 2 of generation 1 is stored as {1, 2}, which kernfs_decode_handle turns back into id
    // 0x100000002.
    fh[0] = kernfs_gen(kn);
    fh[1] = kernfs_ino(kn);
    *max_len = 2;
    return KERNFS_FILEID_GEN_INO;
}

dentry* kernfs_decode_handle(super_block* sb, const u32* fh, int fh_len, int fh_type, bool want_parent) {
    if (fh_len < 2) return nullptr;
    u64 id;
    // Types 1 and 2 carry the number first, so there {2, 1} gives the same id as {1, 2} does here.
    if (fh_type == KERNFS_FILEID_GEN_INO)
        id = (u64)fh[0] << 32 | fh[1];
    else if (fh_type == 1 || fh_type == 2)
        id = (u64)fh[1] << 32 | fh[0];
    else
        return nullptr;
    kernfs_hierarchy* root = kernfs_info(sb)->root;
    kernfs_node* kn = kernfs_node_by_id_ref(root, id);
    if (!kn) return (dentry*)ERR_PTR(-ESTALE);
    if (want_parent) {
        down_read(&root->kernfs_rwsem);
        kernfs_node* parent = kn->parent;
        kernfs_node_hold(parent);
        up_read(&root->kernfs_rwsem);
        kernfs_put(kn);
        kn = parent;
        // The root has no parent, so asking for it ends here.
        if (!kn) return (dentry*)ERR_PTR(-ESTALE);
    }
    inode* i = kernfs_inode_get(sb, kn);
    // A new inode took its own reference in kernfs_inode_get, so the one from the lookup goes in
    // either case.
    kernfs_put(kn);
    if (!i) return (dentry*)ERR_PTR(-ESTALE);
    dentry* d = dentry_alloc_anon(sb);
    if (!d) {
        iput(i);
        return (dentry*)ERR_PTR(-ENOMEM);
    }
    dentry* alias = d_splice_alias(i, d);
    if (alias) {
        dput(d);
        return alias;
    }
    return d;
}

// ---- start-up ----

static mutex* kernfs_open_file_mutexes;

mutex* kernfs_open_file_mutex_of(kernfs_node* kn) {
    static mutex fallback;
    // Used until kernfs_init sets the table, and for good if its allocation failed.
    if (!kernfs_open_file_mutexes) return &fallback;
    // The product wraps at 32 bits and its top bit, 0 or 1, picks one of the two mutexes. A given
    // node gets the same one each time, while unrelated nodes may share it.
    return &kernfs_open_file_mutexes[((u32)(unsigned long)kn * 0x61C88647u) >> 31];
}

void kernfs_init() {
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 8, 0, nullptr);
    kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_node_attrs), 8, 0, nullptr);
    mutex* table = (mutex*)kmalloc(2 * sizeof(mutex), GFP_KERNEL);
    if (!table) {
        // One shared mutex still serialises everything correctly.
        printk(KERN_WARNING "kernfs: open-file mutexes not allocated, sharing one\n");
        // The table is still null here, so the call returns the shared fallback.
        mutex_init(kernfs_open_file_mutex_of(nullptr));
        return;
    }
    mutex_init(&table[0]);
    mutex_init(&table[1]);
    // Set after both mutexes are initialised, since kernfs_open_file_mutex_of hands them out as
    // soon as it is not null.
    kernfs_open_file_mutexes = table;
}
