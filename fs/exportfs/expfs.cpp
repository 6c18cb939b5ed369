// The export library: file handles encoded and decoded through a super
// block's export operations.
#include <orvex/errno.h>
#include <orvex/exportfs.h>
#include <orvex/fs.h>
#include <orvex/least_form.h>

// Without an encoder of its own a file system's inodes are named by number
// and generation.
LEAST_FORM(exportfs_encode_inode_fh);
int exportfs_encode_inode_fh(inode* i, u32* fh, int* max_len, inode* parent, unsigned) {
    auto* ops = (const export_ops*)i->i_sb->s_export_op;
    if (ops && ops->encode_fh) return ops->encode_fh(i, fh, max_len, parent);
    if (*max_len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    fh[0] = (u32)i->i_number;
    fh[1] = i->i_gen;
    *max_len = 2;
    return 1;
}

LEAST_FORM(fh_encode_dentry);
int fh_encode_dentry(dentry* d, u32* fh, int* max_len, unsigned flags) {
    inode* parent = nullptr;
    if ((flags & EXPORT_FH_CONNECTABLE) && !IS_ROOT(d)) parent = d->d_parent_dentry->d_inode_ref;
    return exportfs_encode_inode_fh(d->d_inode_ref, fh, max_len, parent, flags);
}

// The decoded dentry is handed back only when the caller's test accepts it.
LEAST_FORM(fh_decode_to_dentry);
dentry* fh_decode_to_dentry(mount* m, const u32* fh, int len, int type, unsigned flags,
                            int (*acceptable)(void* ctx, dentry* d), void* ctx) {
    auto* ops = (const export_ops*)m->mnt_sb->s_export_op;
    if (!ops || !ops->fh_to_dentry) return (dentry*)ERR_PTR(-ESTALE);
    dentry* d = ops->fh_to_dentry(m->mnt_sb, fh, len, type);
    if (IS_ERR_OR_NULL(d)) return d;
    if ((flags & EXPORT_FH_DIR_ONLY) && !d_is_dir(d)) {
        dput(d);
        return (dentry*)ERR_PTR(-ENOTDIR);
    }
    if (acceptable && !acceptable(ctx, d)) {
        dput(d);
        return (dentry*)ERR_PTR(-EACCES);
    }
    return d;
}
