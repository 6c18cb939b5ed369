// File handles of FAT: the generic (number, generation) handles while the
// inode stays cached, or handles naming the directory entry's position,
// from which a read-only volume rebuilds the inode.
#include <orvex/errno.h>

#include "fat.h"

namespace {

// A handle naming an entry by its position; in the machine's byte order.
struct fat_handle {
    u32 i_gen;
    u32 i_pos_low;
    u16 i_pos_hi;
    u16 parent_i_pos_hi;
    u32 parent_i_pos_low;
    u32 parent_i_gen;
};
static_assert(sizeof(fat_handle) == 20);

constexpr int FAT_FID_SIZE_WITHOUT_PARENT = 3;
constexpr int FAT_FID_SIZE_WITH_PARENT = 5;
constexpr int FILEID_FAT_WITHOUT_PARENT = 0x71;
constexpr int FILEID_FAT_WITH_PARENT = 0x72;

inode* fat_dget(super_block* sb, int i_logstart) {
    fat_volume* v = MSDOS_SB(sb);
    hlist_head* head = v->dir_hashtable + (((u32)i_logstart * 0x61C88647u) >> 24);
    inode* found = nullptr;
    spin_lock(&v->dir_hash_lock);
    fat_inode_info* fi;
    hlist_for_each_entry(fi, head, i_dir_hash) {
        if ((int)fi->i_logstart == i_logstart) {
            found = igrab(&fi->vfs_inode);
            if (found) break;
        }
    }
    spin_unlock(&v->dir_hash_lock);
    return found;
}

inode* fat_ilookup(super_block* sb, u64 ino, s64 i_pos) {
    if (MSDOS_SB(sb)->options.nfs == FAT_NFS_NOSTALE_RO) return fat_find_inode(sb, i_pos);
    if (ino < FAT_ROOT_INO || ino == FAT_FSINFO_INO) return nullptr;
    return ilookup(sb, ino);
}

inode* fat_handle_inode(super_block* sb, u64 ino, u32 generation, s64 i_pos) {
    inode* i = fat_ilookup(sb, ino, i_pos);
    if (i && generation && i->i_gen != generation) {
        iput(i);
        i = nullptr;
    }
    if (!i && MSDOS_SB(sb)->options.nfs == FAT_NFS_NOSTALE_RO) {
        fat_volume* v = MSDOS_SB(sb);
        u64 blocknr = (u64)i_pos >> v->dir_per_block_bits;
        buffer_head* bh = fat_sb_bread(sb, blocknr);
        if (!bh) {
            fat_log(sb, KERN_ERR, "unable to read block(%llu) for building NFS inode", (unsigned long long)blocknr);
            return nullptr;
        }
        fat_dir_entry* de = (fat_dir_entry*)bh->b_bytes;
        int offset = (int)(i_pos & (v->dir_per_block - 1));
        if (IS_FREE(de[offset].name)) i = nullptr;
        else i = fat_inode_for_entry(sb, &de[offset], i_pos);
        brelse(bh);
        if (IS_ERR(i)) i = nullptr;
    }
    return i;
}

inode* fat_nfs_get_inode(super_block* sb, u64 ino, u32 generation) {
    return fat_handle_inode(sb, ino, generation, 0);
}

int fat_encode_handle(inode* i, u32* fh, int* lenp, inode* parent) {
    int len = *lenp;
    fat_volume* v = MSDOS_SB(i->i_sb);
    auto* fid = (fat_handle*)fh;
    s64 i_pos;
    int type = FILEID_FAT_WITHOUT_PARENT;
    if (parent) {
        if (len < FAT_FID_SIZE_WITH_PARENT) {
            *lenp = FAT_FID_SIZE_WITH_PARENT;
            return FILEID_INVALID;
        }
    } else if (len < FAT_FID_SIZE_WITHOUT_PARENT) {
        *lenp = FAT_FID_SIZE_WITHOUT_PARENT;
        return FILEID_INVALID;
    }
    i_pos = MSDOS_I(i)->i_pos;
    *lenp = FAT_FID_SIZE_WITHOUT_PARENT;
    fid->i_gen = i->i_gen;
    fid->i_pos_low = (u32)i_pos;
    fid->i_pos_hi = (u16)((u64)i_pos >> 32);
    if (parent) {
        i_pos = MSDOS_I(parent)->i_pos;
        fid->parent_i_pos_hi = (u16)((u64)i_pos >> 32);
        fid->parent_i_pos_low = (u32)i_pos;
        fid->parent_i_gen = parent->i_gen;
        type = FILEID_FAT_WITH_PARENT;
        *lenp = FAT_FID_SIZE_WITH_PARENT;
    } else {
        fid->parent_i_pos_hi = 0;
    }
    (void)v;
    return type;
}

dentry* inode_dentry(inode* i) {
    if (!i) return (dentry*)ERR_PTR(-ESTALE);
    dentry* d = d_obtain_alias(i);
    return d ? d : (dentry*)ERR_PTR(-ENOMEM);
}

dentry* fat_handle_to_dentry(super_block* sb, const u32* fh, int fh_len, int fh_type) {
    auto* fid = (const fat_handle*)fh;
    s64 i_pos;
    switch (fh_type) {
    case FILEID_FAT_WITHOUT_PARENT:
        if (fh_len < FAT_FID_SIZE_WITHOUT_PARENT) return nullptr;
        break;
    case FILEID_FAT_WITH_PARENT:
        if (fh_len < FAT_FID_SIZE_WITH_PARENT) return nullptr;
        break;
    default: return nullptr;
    }
    i_pos = (s64)((u64)fid->i_pos_hi << 32 | fid->i_pos_low);
    return inode_dentry(fat_handle_inode(sb, 0, fid->i_gen, i_pos));
}

dentry* fat_handle_to_parent(super_block* sb, const u32* fh, int fh_len, int fh_type) {
    auto* fid = (const fat_handle*)fh;
    if (fh_type != FILEID_FAT_WITH_PARENT || fh_len <= FAT_FID_SIZE_WITHOUT_PARENT + 1) return nullptr;
    s64 i_pos = (s64)((u64)fid->parent_i_pos_hi << 32 | fid->parent_i_pos_low);
    return inode_dentry(fat_handle_inode(sb, 0, fid->parent_i_gen, i_pos));
}

// Rebuilds the directory whose first cluster is parent_logstart from its
// entry in the grandparent (nostale mode).
inode* fat_rebuild_parent(super_block* sb, int parent_logstart) {
    fat_volume* v = MSDOS_SB(sb);
    u64 blknr = fat_clus_to_blknr(v, (u32)parent_logstart);
    buffer_head* parent_bh = fat_sb_bread(sb, blknr);
    if (!parent_bh) {
        fat_log(sb, KERN_ERR, "unable to read cluster of parent directory");
        return nullptr;
    }
    auto* de = (fat_dir_entry*)parent_bh->b_bytes;  // "." then ".."
    int search_clus = (int)fat_get_start(v, &de[1]);
    int clus_to_match = (int)fat_get_start(v, &de[0]);
    inode* grandparent = search_clus ? fat_dget(sb, search_clus) : igrab(d_inode(sb->s_root));
    inode* dummy = nullptr;
    if (!grandparent) {
        dummy = new_inode(sb);
        if (dummy) {
            dummy->i_number = iunique(sb, FAT_ROOT_INO);
            dummy->i_mode = S_IFDIR | 0755;
            MSDOS_I(dummy)->i_start = MSDOS_I(dummy)->i_logstart = (u32)search_clus;
            MSDOS_I(dummy)->i_pos = -1;
            dummy->i_size = (s64)v->max_cluster << v->cluster_bits;
            dummy->i_block_count = (u64)dummy->i_size >> 9;
            grandparent = dummy;
        }
    }
    inode* parent = nullptr;
    fat_entry_loc sinfo;
    if (grandparent && !fat_find_by_start(grandparent, clus_to_match, &sinfo)) {
        parent = fat_inode_for_entry(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(parent)) parent = nullptr;
    }
    brelse(parent_bh);
    if (grandparent) iput(grandparent);  // the stand-in is never hashed: it goes now
    return parent;
}

dentry* fat_fh_to_dentry(super_block* sb, const u32* fh, int fh_len, int fh_type) {
    return generic_fh_to_dentry(sb, fh, fh_len, fh_type, fat_nfs_get_inode);
}

dentry* fat_fh_to_parent(super_block* sb, const u32* fh, int fh_len, int fh_type) {
    return generic_fh_to_parent(sb, fh, fh_len, fh_type, fat_nfs_get_inode);
}

// The parent of a directory: the cached directory its ".." entry names,
// or in the nostale mode one rebuilt from the parent's own entry in the
// grandparent.
dentry* fat_handle_parent(dentry* child_dir) {
    super_block* sb = child_dir->d_super;
    fat_volume* v = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    inode* parent_inode = nullptr;
    if (!fat_find_dotdot(d_inode(child_dir), &bh, &de)) {
        int parent_logstart = (int)fat_get_start(v, de);
        parent_inode = parent_logstart ? fat_dget(sb, parent_logstart) : igrab(d_inode(sb->s_root));
        if (!parent_inode && v->options.nfs == FAT_NFS_NOSTALE_RO) parent_inode = fat_rebuild_parent(sb, parent_logstart);
    }
    brelse(bh);
    return inode_dentry(parent_inode);
}

}  // namespace

const export_ops fat_export_ops = {
    .encode_fh = generic_encode_ino32_fh,
    .fh_to_dentry = fat_fh_to_dentry,
    .fh_to_parent = fat_fh_to_parent,
    .parent_of = fat_handle_parent,
};

const export_ops fat_export_ops_nostale = {
    .encode_fh = fat_encode_handle,
    .fh_to_dentry = fat_handle_to_dentry,
    .fh_to_parent = fat_handle_to_parent,
    .parent_of = fat_handle_parent,
};

// The cached directory whose first cluster is i_logstart (with a reference).
inode* fat_dir_by_start(super_block* sb, int i_logstart) { return fat_dget(sb, i_logstart); }
