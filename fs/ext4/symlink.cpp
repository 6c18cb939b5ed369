// Symbolic links: fast links keep their target in the inode's block map,
// slow links in their first data block; targets of encrypted links cannot
// be read here.
#include <orvex/errno.h>

#include "ext4.h"

// Runs as the delayed call once the path walk is done with the target, because the string lies
// inside the buffer and would go with it.
static void ext4_link_buffer_release(void* bh) {
    if (bh) __brelse((buffer_head*)bh);
}

static const char* ext4_get_link(dentry* d, inode* i, delayed_call* done) {
    buffer_head* bh;
    // The inline target is an allocated copy, so its delayed call is kfree_link rather than a
    // buffer release.
    if (ext4_inline_data_present(i)) {
        if (!d) return (const char*)ERR_PTR(-ECHILD);
        char* target = ext4_inline_link_target(i);
        if (IS_ERR(target)) return target;
        done->fn = kfree_link;
        done->arg = target;
        return target;
    }
    // A null dentry marks a walk that must not sleep. A cached, up-to-date block will do; anything
    // else returns -ECHILD, so that the walk is retried with a dentry.
    if (!d) {
        bh = ext4_getblk(nullptr, i, 0, EXT4_GET_BLOCKS_CACHED_NOWAIT);
        if (IS_ERR_OR_NULL(bh)) return (const char*)ERR_PTR(-ECHILD);
        if (!ext4_bh_uptodate_check(bh)) {
            __brelse(bh);
            return (const char*)ERR_PTR(-ECHILD);
        }
    } else {
        bh = ext4_inode_block_read(nullptr, i, 0, 0);
        if (IS_ERR(bh)) return (const char*)bh;
        if (!bh) {
            ext4_report_inode_error(i, "ext4_get_link", __LINE__, 0, EUCLEAN, "bad symlink.");
            return (const char*)ERR_PTR(-EUCLEAN);
        }
    }
    done->fn = ext4_link_buffer_release;
    done->arg = bh;
    // The terminator goes at the link's length or at the block's last byte, whichever comes first.
    // With 4096-byte blocks a size of 11 gives n = 11, and a size of 5000 gives n = 4095.
    s64 n = i->i_size < (s64)i->i_sb->s_blocksize - 1 ? i->i_size : (s64)i->i_sb->s_blocksize - 1;
    bh->b_bytes[n] = 0;
    return bh->b_bytes;
}

// Never yields a target. The block is still read, so an I/O error or a missing block is reported
// as such and not hidden behind -EOPNOTSUPP.
static const char* ext4_encrypted_get_link(dentry* d, inode* i, delayed_call* done) {
    (void)done;
    if (!d) return (const char*)ERR_PTR(-ECHILD);
    if (ext4_symlink_target_inline(i)) return (const char*)ERR_PTR(-EOPNOTSUPP);
    buffer_head* bh = ext4_inode_block_read(nullptr, i, 0, 0);
    if (IS_ERR(bh)) return (const char*)bh;
    if (!bh) {
        ext4_report_inode_error(i, "ext4_encrypted_get_link", __LINE__, 0, EUCLEAN, "bad symlink.");
        return (const char*)ERR_PTR(-EUCLEAN);
    }
    __brelse(bh);
    return (const char*)ERR_PTR(-EOPNOTSUPP);
}

static int ext4_encrypted_link_getattr(const path* p, stat_result* st, u32 mask, unsigned flags) {
    ext4_file_attributes_get(p, st, mask, flags);
    return -EOPNOTSUPP;
}

const inode_ops ext4_fast_symlink_inode_ops = {
    .get_link = simple_get_link,
    .setattr = ext4_setattr,
    .getattr = ext4_attributes_get,
    .listxattr = ext4_xattr_list,
};

const inode_ops ext4_symlink_inode_ops = {
    .get_link = ext4_get_link,
    .setattr = ext4_setattr,
    .getattr = ext4_attributes_get,
    .listxattr = ext4_xattr_list,
};

const inode_ops ext4_encrypted_symlink_inode_ops = {
    .get_link = ext4_encrypted_get_link,
    .getattr = ext4_encrypted_link_getattr,
};
